/*
 * Checks dotted IPv4 texts strictly and derives a neighbour address from one. The rules sit in
 * ipv4_parts, and get_loopback_dest_ip puts its source through them before cutting the text at the
 * last dot.
 */
#include "lan/IpText.h"

#include <algorithm>

#include "hub/access/Log.h"

namespace {

constexpr std::size_t kLongestText = 15;  // "255.255.255.255"
constexpr std::size_t kLongestPart = 3;

}  // namespace

std::optional<std::array<std::uint8_t, 4>> ipv4_parts(std::string_view text) {
    if (text.size() > kLongestText) return std::nullopt;
    if (!std::ranges::all_of(text, [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) return std::nullopt;
    if (std::ranges::count(text, '.') != 3) return std::nullopt;
    std::array<std::uint8_t, 4> parts{};
    std::size_t start = 0;
    for (std::uint8_t& part : parts) {
        // The last part has no dot after it, so find gives npos and the end of the text is taken.
        // In "1.2.3." the fourth part starts at the end, comes out empty and is refused.
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view digits = text.substr(start, dot - start);
        if (digits.empty() || digits.size() > kLongestPart) return std::nullopt;
        unsigned value = 0;
        for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
        part = static_cast<std::uint8_t>(value);
        start = dot + 1;
    }
    // The sum is an int, so 128 + 128 does not wrap to 0.
    if (parts[0] == 0 || parts[1] + parts[2] + parts[3] == 0) return std::nullopt;
    return parts;
}

bool is_valid_ipv4_text(std::string_view text) { return ipv4_parts(text).has_value(); }

std::optional<std::string> get_loopback_dest_ip(std::string_view source) {
    if (!is_valid_ipv4_text(source)) {
        LogMessage(0, "Invalid source ip address\n");
        return std::nullopt;
    }
    const std::size_t lastDot = source.rfind('.');
    std::string destination(source.substr(0, lastDot + 1));
    destination += source.substr(lastDot + 1) == "22" ? "21" : "22";
    LogMessage(0, "Dest ip address=%s\n", destination.c_str());
    return destination;
}
