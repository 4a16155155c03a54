/*
 * Turns the entries of one description section into checked, typed values and remembers which
 * entries were asked for. Lookups go through find and prefixed, which record what they hand out in
 * used_; allUsed compares the section with that list, so it belongs after all the other reads. A
 * reader that meets a bad value returns the false of fail, which has put the line and message into
 * the caller's error object. An absent optional key counts as success and leaves the output as it
 * was, so callers set their defaults beforehand.
 */
#include "sim/SectionReader.h"

#include <algorithm>
#include <cctype>

namespace sim {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The first digit of a pair waits in `high` until its partner arrives. Blanks are skipped even
// inside a pair, so "8 0 0F" gives the bytes 80 and 0F.
std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text) {
    // Pairs of digits, blanks anywhere between them.
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit still waiting means an odd count ("80 1"), which is refused, as is text without any
    // digit. A result is therefore never empty, and contents() relies on that when it subtracts 1
    // from the size.
    if (bytes.empty() || high >= 0) return std::nullopt;
    return bytes;
}

bool validDeviceName(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char above 127
        // can have.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// Empty items are kept: "a, ,b" gives "a", "" and "b", and an empty text gives one empty item. The
// items are views into `text`, so its characters must outlive them.
std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> items;
    while (true) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        items.push_back(item);
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

const IniEntry* SectionReader::find(std::string_view key) {
    const IniEntry* e = section_.find(key);
    if (e) used_.push_back(e);
    return e;
}

// Returning false lets a reader report and leave in one statement.
bool SectionReader::fail(const IniEntry* at, std::string message) {
    error_ = IniError{at ? at->line : section_.line, std::move(message)};
    return false;
}

bool SectionReader::number(std::string_view key, std::uint64_t max, std::uint64_t& out, bool required) {
    const IniEntry* e = find(key);
    if (!e) return required ? fail(nullptr, "[" + section_.name + "] needs " + std::string(key)) : true;
    const auto n = parseIniNumber(e->value);
    if (!n || *n > max) return fail(e, std::string(key) + " must be a number up to " + std::to_string(max));
    out = *n;
    return true;
}

// No text is refused, so this always succeeds; the bool lets it be chained with the other readers.
bool SectionReader::text(std::string_view key, std::string& out) {
    if (const IniEntry* e = find(key)) out = e->value;
    return true;
}

bool SectionReader::flag(std::string_view key, bool& out) {
    const IniEntry* e = find(key);
    if (!e) return true;
    const auto b = parseIniBool(e->value);
    if (!b) return fail(e, std::string(key) + " must be yes or no");
    out = *b;
    return true;
}

bool SectionReader::contents(std::string_view prefix, std::uint64_t limit, MemoryContents& out) {
    for (const IniEntry* e : prefixed(prefix)) {
        const auto address = parseIniNumber(std::string_view(e->key).substr(prefix.size()));
        const auto bytes = parseHexBytes(e->value);
        if (!address || !bytes) return fail(e, std::string(prefix) + "ADDRESS = hexadecimal bytes expected");
        // Compares by subtraction, because address plus length could wrap around. With limit 255,
        // two bytes at 254 pass (1 > 1 is false) and three fail (2 > 1).
        if (*address > limit || bytes->size() - 1 > limit - *address) {
            return fail(e, "'" + e->key + "' runs past the end of the memory");
        }
        out.emplace_back(static_cast<std::uint32_t>(*address), std::move(*bytes));
    }
    return true;
}

bool SectionReader::eeprom(std::initializer_list<unsigned> sizes, unsigned& size, MemoryContents& out) {
    // "none" becomes size 0, and a number has to equal one of `sizes`. The list for the message is
    // built with a trailing ", ", which is cut off again when the message is put together.
    if (const IniEntry* e = find("eeprom")) {
        std::string allowed;
        for (unsigned n : sizes) allowed += std::to_string(n) + ", ";
        const auto n = parseIniNumber(e->value);
        if (equalsIgnoringCase(e->value, "none")) size = 0;
        else if (n && std::ranges::find(sizes, *n) != sizes.end()) size = static_cast<unsigned>(*n);
        else return fail(e, "eeprom must be " + allowed.substr(0, allowed.size() - 2) + " or none");
    }
    // Size 0 may come from "none" or from the caller's default. It has to be handled here, since
    // size - 1u below would wrap to the largest unsigned value and let contents through.
    if (size == 0) {
        if (auto given = prefixed("eeprom."); !given.empty()) {
            return fail(given.front(), "a controller without an EEPROM has no EEPROM contents");
        }
        return true;
    }
    return contents("eeprom.", size - 1u, out);
}

bool SectionReader::keywords(std::vector<KeywordValue>& out) {
    constexpr std::string_view kPrefix = "keyword.";
    for (const IniEntry* e : prefixed(kPrefix)) {
        // The value starts as the plain text and stays so unless one of the two prefixes below
        // replaces it with a number or bytes.
        KeywordValue k{e->key.substr(kPrefix.size()), e->value};
        if (k.name.empty()) return fail(e, "keyword.NAME needs a name");
        const std::string_view v = e->value;
        if (startsWithIgnoringCase(v, "dword:")) {
            const auto n = parseIniNumber(v.substr(6));
            if (!n || *n > 0xFFFFFFFFu) return fail(e, "dword: must be followed by a 32-bit number");
            k.value = static_cast<std::uint32_t>(*n);
        } else if (startsWithIgnoringCase(v, "hex:")) {
            // Exactly "hex:" (4 characters) stands for an empty byte list, which parseHexBytes
            // would refuse.
            auto bytes = v.size() == 4 ? std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{})
                                       : parseHexBytes(v.substr(4));
            if (!bytes) return fail(e, "hex: must be followed by hexadecimal bytes");
            k.value = std::move(*bytes);
        }
        out.push_back(std::move(k));
    }
    return true;
}

// The pointers lead into section_.entries, so the section must stay alive and unchanged while the
// reader is in use.
std::vector<const IniEntry*> SectionReader::prefixed(std::string_view prefix) {
    std::vector<const IniEntry*> entries;
    for (const IniEntry& e : section_.entries) {
        if (!startsWithIgnoringCase(e.key, prefix)) continue;
        used_.push_back(&e);
        entries.push_back(&e);
    }
    return entries;
}

bool SectionReader::allUsed() {
    for (const IniEntry& e : section_.entries) {
        // Compares addresses rather than key text: an entry counts as used only if that very entry
        // was handed out.
        if (std::ranges::find(used_, &e) == used_.end()) {
            return fail(&e, "[" + section_.name + "] has no key '" + e.key + "'");
        }
    }
    return true;
}

}  // namespace sim
