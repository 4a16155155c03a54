// Any value (and address) of a raw memory entry of an INI file: the record it becomes holds
// exactly the bytes of the value's tokens, never more than a record takes.
//
// Input: one byte choosing the key's prefix, the address text up to the first '=', the value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/services/FileHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    constexpr std::string_view kPrefixes[] = {"XWRE_", "XSET_", "XCLR_", "XBAD_"};
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t equals = text.find('=');
    const std::string key = std::string(kPrefixes[data[0] & 3]) +
                            std::string(text.substr(0, equals == std::string_view::npos ? 0 : equals));
    const std::string_view value = equals == std::string_view::npos ? text : text.substr(equals + 1);

    ConfigWriteRecord record;
    record.length = 0x5A;
    if (!ParseXdataEntry(key, value, record)) {
        if (record.length != 0x5A) std::abort();  // a refused entry leaves the record alone
        return 0;
    }
    if ((data[0] & 3) == 3) std::abort();
    if (record.mode != static_cast<ConfigWriteMode>(data[0] & 3)) std::abort();
    // Every token is one byte: the count of tokens is the length.
    std::size_t tokens = 0;
    bool inToken = false;
    for (const char c : value) {
        const bool separator = c == ' ' || c == ',' || c == '\t';
        if (!separator && !inToken) ++tokens;
        inToken = !separator;
    }
    if (tokens != record.length) std::abort();
    return 0;
}
