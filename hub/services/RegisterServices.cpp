#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

// Stand-ins until the register, role, Vantrel and port remapping services are built: each fails
// with last error 0xFFFF.

std::int32_t ServicesHelp::ReadRegister(std::uint8_t hub, const void*, std::uint16_t,
                                        std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t ServicesHelp::WriteRegister(std::uint8_t hub, const void*, std::uint16_t,
                                         const std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t ServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t) {
    return NotAvailableYet(hub);
}

std::int32_t CHubQH23XXServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH23XXServicesHelp::WriteVantrelConfig(std::uint8_t hub, const std::uint8_t*,
                                                        std::uint32_t, std::int32_t) {
    return NotAvailableYet(hub);
}

std::int32_t CHubQH65XXServicesHelp::ReadRegister(std::uint8_t hub, const void*, std::uint16_t,
                                                  std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH65XXServicesHelp::WriteRegister(std::uint8_t hub, const void*, std::uint16_t,
                                                   const std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH65XXServicesHelp::UsbRoleSwitch(std::uint8_t hub, std::uint8_t, std::uint16_t,
                                                   std::uint8_t, std::uint16_t) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH65XXServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH65XXServicesHelp::WriteVantrelConfig(std::uint8_t hub, const std::uint8_t*,
                                                        std::uint32_t, std::int32_t) {
    return NotAvailableYet(hub);
}

std::int32_t CHubQH17XXServicesHelp::ReadRegister(std::uint8_t hub, const void*, std::uint16_t,
                                                  std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::WriteRegister(std::uint8_t hub, const void*, std::uint16_t,
                                                   const std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::UsbRoleSwitch(std::uint8_t hub, std::uint8_t, std::uint16_t,
                                                   std::uint8_t, std::uint16_t) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::WriteVantrelConfig(std::uint8_t hub, const std::uint8_t*,
                                                        std::uint32_t, std::int32_t) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::DynamicPortRemapping(std::uint8_t hub, const std::uint8_t*,
                                                          const std::uint8_t*,
                                                          std::vector<std::string>&) {
    return NotAvailableYet(hub);
}
