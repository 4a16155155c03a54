#include "hub/access/CLibUsbHub.h"

// Not built yet: until they are, these operations answer as failed, with 0xFFFF (not supported)
// where the result is a code and 0 where it is a count, a flag or a WinUSB result.

std::int32_t CLibUsbHub::LoadDefaultValueList(const std::string&) {
    return 0;
}

std::int32_t CLibUsbHub::UpdateHubString(std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t,
                                         const std::uint8_t*, std::vector<std::string>&,
                                         std::vector<std::string>&) {
    return 0;
}
