/*
 * Converts GUIDs to and from text. Parsing tries a strict reader of the canonical form first and
 * falls back to sscanf for looser forms; writing produces the form the strict reader takes. Both
 * directions share one table of dash positions, counted with the opening brace as position 0.
 */
#include "kernel/Guid.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace kern {

namespace {

// Where the canonical text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" has its dashes.
constexpr std::size_t kGuidTextLength = 38;
constexpr std::size_t kDashes[] = {9, 14, 19, 24};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The canonical text read digit by digit; nothing when the text has another form.
std::optional<Guid> parseCanonical(std::string_view text) {
    if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}') {
        return std::nullopt;
    }
    std::uint8_t bytes[16] = {};
    std::size_t digits = 0;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (std::ranges::find(kDashes, i) != std::end(kDashes)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        // The first digit of a pair ends up in the high half: "1F" gives 1, then 0x1F. The 36
        // characters between the braces less 4 dashes are 32 digits, exactly filling the 16 bytes.
        bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] << 4 | d);
        ++digits;
    }
    Guid guid{static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                  static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3],
              static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]),
              static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]),
              {}};
    std::copy(bytes + 8, bytes + 16, guid.data4.begin());
    return guid;
}

}  // namespace

std::string guidText(const Guid& g, GuidCase letters) {
    const char* const digits = letters == GuidCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text(kGuidTextLength, '-');
    text.front() = '{';
    text.back() = '}';
    std::size_t at = 1;
    const auto put = [&](std::uint32_t value, int count) {
        // The text is prefilled with dashes, so they only need skipping. Each one falls between
        // two calls: after data1 `at` is 9, and the next call starts at 10.
        if (std::ranges::find(kDashes, at) != std::end(kDashes)) ++at;
        for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) {
            text[at++] = digits[(value >> shift) & 0xF];
        }
    };
    put(g.data1, 8);
    put(g.data2, 4);
    put(g.data3, 4);
    for (std::uint8_t b : g.data4) put(b, 2);
    return text;
}

std::optional<Guid> parseGuid(std::string_view text) {
    if (std::optional<Guid> guid = parseCanonical(text)) return guid;
    // Any other form as the C library's scanner reads it (blanks, fewer digits).
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    int consumed = 0;
    const std::string s(text);
    // %n is not counted among the 11 conversions. It stays 0 when the closing brace is missing,
    // and comparing it with the length refuses trailing text: a canonical GUID followed by "x"
    // consumes 38 of 39 characters.
    if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &consumed) != 11 ||
        consumed != static_cast<int>(s.size())) {
        return std::nullopt;
    }
    Guid guid{d1, static_cast<std::uint16_t>(d2), static_cast<std::uint16_t>(d3), {}};
    std::copy(std::begin(b), std::end(b), guid.data4.begin());
    return guid;
}

}  // namespace kern
