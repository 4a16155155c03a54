// "xdataentry" texts come from configuration files. Whatever a text holds, reading it stays
// inside the text, and what it accepts is a list of writes the record array can hold: 1 to 255
// bytes each, at addresses of the space it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/config/ItemText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto writes = parse_xdata_entry(text, 0xFFFF);
    if (!writes) return 0;
    if (text.find('+') == std::string_view::npos && !writes->empty()) std::abort();
    for (const XdataWrite& write : *writes) {
        if (write.address > 0xFFFF || write.bytes.empty() || write.bytes.size() > 255) std::abort();
        if (write.mode != kConfigWrite && write.mode != kConfigSetBits &&
            write.mode != kConfigClearBits) {
            std::abort();
        }
    }
    item_hex_value(text);
    return 0;
}
