#include "hub/access/CLibUsbHub.h"

// Not built yet: until they are, these operations answer as failed, with 0xFFFF (not supported)
// where the result is a code and 0 where it is a count, a flag or a WinUSB result.

std::int32_t CLibUsbHub::SendVendorRequest(std::uint8_t, std::uint16_t, std::uint8_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::SendVendorCommand(HubRecord*, std::uint8_t, std::uint16_t, std::uint16_t) {
    return 0;
}

std::int32_t CLibUsbHub::SendVantrelRequest(std::uint8_t, std::uint16_t) {
    return 0;
}

std::int32_t CLibUsbHub::ReadMemory(std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*,
                                    std::uint32_t, std::uint32_t*, std::int32_t) {
    return 0;
}

std::int32_t CLibUsbHub::WriteMemory(std::uint8_t, std::uint16_t, std::uint16_t,
                                     const std::uint8_t*, std::uint32_t, std::uint32_t*,
                                     std::int32_t) {
    return 0;
}

HubErrorCode CLibUsbHub::ReadOtp(std::uint8_t, std::uint16_t, std::uint8_t*, std::uint32_t,
                                 std::uint32_t*) {
    return hub_error::kNotSupported;
}

HubErrorCode CLibUsbHub::WriteOtp(std::uint8_t, std::uint16_t, const std::uint8_t*, std::uint32_t,
                                  std::uint32_t*) {
    return hub_error::kNotSupported;
}

HubErrorCode CLibUsbHub::ResetViaRegisters(std::uint8_t) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::ResetViaRequest(std::uint8_t) {
    return hub_error::kNotSupported;
}

HubErrorCode CLibUsbHub::ReadCodeMemory(std::uint8_t, std::uint16_t, std::uint8_t*, std::uint32_t,
                                        std::uint32_t*) {
    return hub_error::kNotSupported;
}

HubErrorCode CLibUsbHub::ReadBank3(HubRecord*, std::uint16_t, std::uint8_t*, std::uint32_t,
                                   std::uint32_t*) {
    return hub_error::kNotSupported;
}

HubErrorCode CLibUsbHub::WriteBank3(HubRecord*, std::uint16_t, const std::uint8_t*, std::uint32_t,
                                    std::uint32_t*) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::ControlTransfer(std::uint8_t, std::uint8_t, std::uint8_t*, std::uint8_t,
                                         std::uint16_t, std::uint16_t, std::uint16_t) {
    return hub_error::kNotSupported;
}

HubErrorCode CLibUsbHub::ReadCodeMemoryAlt(HubRecord*, std::uint16_t, std::uint8_t*, std::uint32_t,
                                           std::uint32_t*) {
    return hub_error::kNotSupported;
}

std::int32_t CLibUsbHub::VendorOut(HubRecord*, std::uint8_t, std::uint16_t, std::uint16_t,
                                   const std::uint8_t*, std::uint32_t, std::uint32_t*,
                                   std::int32_t) {
    return 0;
}

std::int32_t CLibUsbHub::VendorIn(HubRecord*, std::uint8_t, std::uint16_t, std::uint16_t,
                                  std::uint8_t*, std::uint32_t, std::uint32_t*, std::int32_t) {
    return 0;
}

std::int32_t CLibUsbHub::ModifyRegisterBits(HubRecord*, std::uint32_t, std::uint8_t, std::int32_t,
                                            std::int32_t) {
    return 0;
}

std::int32_t CLibUsbHub::ReadMemory32(HubRecord*, std::uint32_t, std::uint8_t*, std::uint32_t,
                                      std::uint32_t*) {
    return 0;
}

std::int32_t CLibUsbHub::WriteMemory32(HubRecord*, std::uint32_t, const std::uint8_t*,
                                       std::uint32_t, std::uint32_t*) {
    return 0;
}

std::int32_t CLibUsbHub::GetHubInfo(HubRecord*, std::uint32_t*) {
    return 0;
}
