#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

std::int32_t ServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH9207ServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH23XXServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t*) {
    return NotAvailableYet(hub);
}
std::int32_t ServicesHelp::InvalidateSPIImage(std::uint8_t hub) { return NotAvailableYet(hub); }
std::int32_t CHubQH9207ServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH65XXServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    return NotAvailableYet(hub);
}
std::int32_t CHubQH17XXServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    return NotAvailableYet(hub);
}
