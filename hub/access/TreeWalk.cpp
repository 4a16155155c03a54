#include "hub/access/CLibUsbHub.h"

// Not built yet: until they are, these operations answer as failed, with 0xFFFF (not supported)
// where the result is a code and 0 where it is a count, a flag or a WinUSB result.

std::int32_t CLibUsbHub::EnumerateHubs(HubRecord**) {
    return 0;
}

std::int32_t CLibUsbHub::EnumerateHubsByVid(std::uint16_t) {
    return 0;
}
