#include "hub/access/CLibUsbHub.h"

// Not built yet: until they are, these operations answer as failed, with 0xFFFF (not supported)
// where the result is a code and 0 where it is a count, a flag or a WinUSB result.

std::int32_t CLibUsbHub::I2CPassthroughEnterExit(std::uint8_t, std::int32_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::I2CReadWrite(std::uint8_t, std::int32_t, std::uint8_t, std::uint8_t*,
                                      std::uint32_t, std::uint32_t*) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::I2CTransfer(std::uint8_t, std::int32_t, std::uint8_t*, std::uint32_t,
                                     std::uint8_t, std::int32_t, std::int32_t, std::int32_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::UartSendData(std::uint8_t, const std::uint8_t*, std::uint32_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::UartSetConfig(std::uint8_t, const std::uint8_t*) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::UartReceiveData(UartReadContext*, std::uint32_t) {
    return hub_error::kNotSupported;
}
