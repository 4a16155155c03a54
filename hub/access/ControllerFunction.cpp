#include "hub/access/CLibUsbHub.h"

// Not built yet: until they are, these operations answer as failed, with 0xFFFF (not supported)
// where the result is a code and 0 where it is a count, a flag or a WinUSB result.

std::int32_t CLibUsbHub::OrvUsbClose(std::uint8_t) {
    return 0;
}

std::int32_t CLibUsbHub::OpenHubByVid(std::uint16_t, std::uint16_t, std::uint8_t*) {
    return 0;
}

std::int32_t CLibUsbHub::OrvUsbOpen(std::uint8_t) {
    return 0;
}

void CLibUsbHub::CloseHubController(std::uint8_t) {}

std::int32_t CLibUsbHub::CloseHceDevice(HceDevice&) {
    return 0;
}

std::int32_t CLibUsbHub::IsHubControllerPresent(std::uint8_t) {
    return 0;
}

std::int32_t CLibUsbHub::HCEOpen(std::uint16_t, std::uint16_t, std::int32_t, std::int32_t) {
    return -1;
}

std::int32_t CLibUsbHub::OpenHubByIndex(std::uint8_t) {
    return 0;
}
