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

struct HexNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;  // capped just above 32 bits, enough to tell an overflow
};

HexNumber readHex(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    HexNumber n;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        n.negative = text[i] == '-';
        ++i;
    }
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    constexpr std::uint64_t cap = 0x1'0000'0000ULL;
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        n.magnitude = n.magnitude * 16 + static_cast<std::uint64_t>(hexDigit(text[i]));
        if (n.magnitude > cap) n.magnitude = cap;
    }
    return n;
}

}  // namespace

std::int32_t lan_parse_hex_signed(std::string_view text) {
    const HexNumber n = readHex(text);
    if (n.negative) {
        return n.magnitude >= 0x8000'0000ULL ? INT32_MIN
                                             : -static_cast<std::int32_t>(n.magnitude);
    }
    return n.magnitude > 0x7FFF'FFFFULL ? INT32_MAX : static_cast<std::int32_t>(n.magnitude);
}

std::uint32_t lan_parse_hex_unsigned(std::string_view text) {
    const HexNumber n = readHex(text);
    if (n.magnitude > 0xFFFF'FFFFULL) {
        return 0xFFFF'FFFFU;
    }
    const auto value = static_cast<std::uint32_t>(n.magnitude);
    return n.negative ? 0U - value : value;
}

LanMac lan_parse_mac_groups(std::string_view text) {
    const std::string groups = std::string(text) + ":";
    LanMac mac{};
    std::size_t start = 0;
    for (int group = 0; group < 7; ++group) {
        const std::size_t colon = groups.find(':', start);
        if (colon == std::string::npos) break;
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
