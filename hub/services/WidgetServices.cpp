#include "hub/services/L3Services.h"

// Stand-in until the widget services are built: fails with last error 0xFFFF.

std::int32_t L3Services::program_json_file(const std::string&, std::uint8_t hub) {
    return NotAvailableYet(hub);
}
