#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"

// Stand-in until configuration image decoding is built: decodes nothing, last error 0xFFFF.

void ServicesHelp::DecodeConfigImage(std::uint8_t hub, std::uint32_t, std::uint32_t,
                                     const std::uint8_t*, std::vector<std::string>&,
                                     std::vector<std::string>&, std::int32_t&,
                                     ConfigWriteRecord*) {
    NotAvailableYet(hub);
}
