#pragma once
// What every device section of a machine description shares: byte lists, names, lists, and a
// reader that takes each key of one section once and complains, with the line, about a value
// it cannot use or a key nobody asked for.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sim/Ini.h"

namespace sim {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Pairs of hexadecimal digits, blanks between them allowed ("80 0F 11").
std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text);
// A device name: letters, digits, '-' and '_', not empty (it names the device's saved state).
bool validDeviceName(std::string_view name);
// The items of a comma-separated list, without their surrounding blanks.
std::vector<std::string_view> splitList(std::string_view text);

// Initial contents of a memory: (offset, bytes) pairs in the order of the description.
using MemoryContents = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// A value the description gives an adapter's driver key (keyword.NAME).
struct KeywordValue {
    std::string name;
    std::variant<std::string, std::uint32_t, std::vector<std::uint8_t>> value;
};

class SectionReader {
public:
    SectionReader(const IniSection& section, IniError& error) : section_(section), error_(error) {}

    const IniSection& section() const { return section_; }
    const IniEntry* find(std::string_view key);
    // Always false, with the error at `at` (the section's line when null).
    bool fail(const IniEntry* at, std::string message);
    bool number(std::string_view key, std::uint64_t max, std::uint64_t& out, bool required);
    template <typename T>
    bool number(std::string_view key, T& out, bool required, std::uint64_t max = std::numeric_limits<T>::max()) {
        std::uint64_t n = out;
        if (!number(key, max, n, required)) return false;
        out = static_cast<T>(n);
        return true;
    }
    bool text(std::string_view key, std::string& out);
    bool flag(std::string_view key, bool& out);
    // Entries "prefix.ADDRESS = hex bytes" within a memory whose last byte is at `limit`.
    bool contents(std::string_view prefix, std::uint64_t limit, MemoryContents& out);
    // The EEPROM a controller has fitted: "eeprom = " one of `sizes` (bytes) or none (`size` 0),
    // and its contents "eeprom.ADDRESS = hex bytes", which a controller without one cannot have.
    // `size` keeps its value when the key is absent.
    bool eeprom(std::initializer_list<unsigned> sizes, unsigned& size, MemoryContents& out);
    // Entries "keyword.NAME = text | dword:NUMBER | hex:BYTES", in the order of the section.
    bool keywords(std::vector<KeywordValue>& out);
    // Marks the entries whose key starts with `prefix` as read and returns them.
    std::vector<const IniEntry*> prefixed(std::string_view prefix);
    // False, naming the first key no reader asked for.
    bool allUsed();

private:
    const IniSection& section_;
    IniError& error_;
    std::vector<const IniEntry*> used_;
};

}  // namespace sim
