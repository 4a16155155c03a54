#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"

// Stand-in until the string descriptor records are built: fails with last error 0xFFFF.

std::int32_t ServicesHelp::UpdateHub3String(std::uint8_t hub, std::int32_t&, ConfigWriteRecord*) {
    return NotAvailableYet(hub);
}
