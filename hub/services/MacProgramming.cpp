#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"

// Stand-in until MAC address programming is built: fails with last error 0xFFFF.

std::int32_t ServicesHelp::ProgramMacAddress(std::uint8_t hub, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             std::int32_t) {
    return NotAvailableYet(hub);
}
