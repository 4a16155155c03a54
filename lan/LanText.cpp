/*
 * Turns item texts into numbers and MAC address bytes, and writes an address back as text. The
 * number parsers share one scanner that yields a sign and a capped magnitude, and each then fits
 * the result to its own range. The address parser cuts its text into groups and sends each through
 * the unsigned hexadecimal parser. Malformed input is not reported: scanning stops at the first
 * character that is no digit of the base and keeps what was read.
 */
#include "lan/LanText.h"

#include <cstdio>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Number {
    bool negative = false;
    std::uint64_t magnitude = 0;  // capped just above 32 bits, enough to tell an overflow
};

// Base 16, or 0 for the base the text names: "0x" hexadecimal, a leading 0 octal, else decimal.
Number readNumber(std::string_view text, int base) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    Number n;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        n.negative = text[i] == '-';
        ++i;
    }
    const bool prefix = i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
    // With base 0 the prefix counts only when a hexadecimal digit follows: "0x1F" gives 31, while
    // "0xG" is taken as octal, reads the 0 and stops at the x.
    if (base == 16) {
        if (prefix) i += 2;
    } else if (prefix && i + 2 < text.size() && hexDigit(text[i + 2]) >= 0) {
        i += 2;
        base = 16;
    } else {
        base = i < text.size() && text[i] == '0' ? 8 : 10;
    }
    constexpr std::uint64_t cap = 0x1'0000'0000ULL;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0 || digit >= base) break;
        n.magnitude = n.magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Capping after each digit keeps the next multiplication within 64 bits however long the
        // text is, and the capped value still exceeds 0xFFFFFFFF, so callers can see the overflow.
        if (n.magnitude > cap) n.magnitude = cap;
    }
    return n;
}

std::uint32_t toUnsigned(const Number& n) {
    // Range is tested before the sign: "-1" wraps to 0xFFFFFFFF, and "-100000000" gives the same
    // value by saturating.
    if (n.magnitude > 0xFFFF'FFFFULL) {
        return 0xFFFF'FFFFU;
    }
    const auto value = static_cast<std::uint32_t>(n.magnitude);
    return n.negative ? 0U - value : value;
}

}  // namespace

std::int32_t lan_parse_hex_signed(std::string_view text) {
    const Number n = readNumber(text, 16);
    if (n.negative) {
        // Magnitude 0x80000000 must be caught here, since it does not fit an int32_t that could
        // then be negated.
        return n.magnitude >= 0x8000'0000ULL ? INT32_MIN
                                             : -static_cast<std::int32_t>(n.magnitude);
    }
    return n.magnitude > 0x7FFF'FFFFULL ? INT32_MAX : static_cast<std::int32_t>(n.magnitude);
}

std::uint32_t lan_parse_hex_unsigned(std::string_view text) {
    return toUnsigned(readNumber(text, 16));
}

std::uint32_t lan_parse_number_unsigned(std::string_view text) {
    return toUnsigned(readNumber(text, 0));
}

LanMac lan_parse_mac_groups(std::string_view text) {
    const std::string groups = std::string(text) + ":";
    LanMac mac{};
    std::size_t start = 0;
    for (int group = 0; group < 7; ++group) {
        const std::size_t colon = groups.find(':', start);
        if (colon == std::string::npos) break;
        // Overflow is settled before the cut to a byte: "1FF" gives FF, and "001122334455" without
        // colons is one saturated group, giving FF:00:00:00:00:00.
        const auto byte = static_cast<std::uint8_t>(
            lan_parse_hex_unsigned(std::string_view(groups).substr(start, colon - start)));
        if (group < 6) mac[group] = byte;
        start = colon + 1;
    }
    return mac;
}

std::string lan_format_mac(const std::uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}
