#include "hub/access/CLibUsbHub.h"

// Not built yet: until they are, these operations answer as failed, with 0xFFFF (not supported)
// where the result is a code and 0 where it is a count, a flag or a WinUSB result.

HubErrorCode CLibUsbHub::EnableHubController(std::uint8_t, std::int32_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::SetHubControllerVsm(std::int32_t, std::uint8_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::SendVSMCommand(std::uint8_t, std::uint8_t, std::uint8_t*, std::uint8_t,
                                        std::uint16_t, std::uint16_t, std::uint16_t) {
    return 0;
}
