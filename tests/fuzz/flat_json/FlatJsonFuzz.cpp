// Flat JSON configuration files are written by hand and by other programs. Whatever a file
// holds, reading stays inside the text, and every pair it gives was there between quotes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/services/FlatJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = ReadFlatJson(text);
    if (!pairs) return 0;
    for (const FlatJsonPair& pair : *pairs) {
        if (pair.name.find('"') != std::string::npos || pair.value.find('"') != std::string::npos ||
            text.find("\"" + pair.name + "\"") == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
