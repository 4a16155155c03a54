/*
 * Turns the text values of configuration items into numbers and memory writes. The two number
 * readers are lenient: they stop at the first character that does not fit and clamp what is too
 * large, so a caller cannot tell bad input from a real value. The entry parser is strict: it
 * splits at "+", checks each group of three with hex_token and data_token, and drops the whole
 * text at the first bad group.
 */
#include "hub/config/ItemText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct ModeToken {
    std::string_view name;
    ConfigWriteMode mode;
};

constexpr std::array<ModeToken, 3> kModeTokens = {{
    {"XMODE_CLEAR_BITS", kConfigClearBits},
    {"XMODE_SET_BITS", kConfigSetBits},
    {"XMODE_WRITE_BYTE", kConfigWrite},
}};

// A token made of hexadecimal digits only, as a number no larger than `limit`.
std::optional<std::uint32_t> hex_token(std::string_view token, std::uint32_t limit) {
    // Without this an empty token would pass as 0, since the loop below would not run.
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : token) {
        const int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked per digit, so `value` stays within 32 bits before the next multiplication and
        // cannot overflow however long the token is.
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<std::uint8_t>> data_token(std::string_view token) {
    constexpr std::size_t kMostBytes = 255;
    // Rounds up for a last single digit: 510 digits make 255 bytes and pass, 511 would make 256
    // and are refused.
    if (token.empty() || (token.size() + 1) / 2 > kMostBytes) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < token.size(); i += 2) {
        // substr stops at the end of the token, so "ABC" gives 0xAB and then 0x0C.
        const std::optional<std::uint32_t> byte = hex_token(token.substr(i, 2), 0xFF);
        if (!byte) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    return bytes;
}

}  // namespace

std::uint32_t item_hex_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A "0x" without digits behind it reads as 0 either way.
    if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") i += 2;
    std::uint64_t value = 0;
    bool tooLarge = false;
    for (; i < text.size() && hex_digit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<std::uint64_t>(hex_digit(text[i]));
        if (value > 0xFFFF'FFFFULL) {
            tooLarge = true;
            value = 0xFFFF'FFFFULL;
        }
    }
    // Comes before the sign is applied: "-100000000" gives 0xFFFFFFFF, while "-FFFFFFFF" still
    // fits and gives 1.
    if (tooLarge) return 0xFFFF'FFFFU;
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? 0U - result : result;
}

std::uint32_t item_decimal_value(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'),
                                        0xFFFF'FFFFULL);
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<XdataWrite>> parse_xdata_entry(std::string_view text,
                                                         std::uint32_t lastAddress) {
    std::vector<XdataWrite> writes;
    if (text.find('+') == std::string_view::npos) return writes;

    std::vector<std::string_view> tokens;
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        // For the last token `plus` is npos; the length is then larger than the rest and substr
        // cuts it at the end.
        tokens.push_back(text.substr(start, plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Empty tokens between two "+" count here too, and fail the checks below.
    if (tokens.size() % 3 != 0) return std::nullopt;

    for (std::size_t i = 0; i < tokens.size(); i += 3) {
        const ModeToken* mode = nullptr;
        for (const ModeToken& candidate : kModeTokens) {
            if (candidate.name == tokens[i]) mode = &candidate;
        }
        const std::optional<std::uint32_t> address = hex_token(tokens[i + 1], lastAddress);
        std::optional<std::vector<std::uint8_t>> bytes = data_token(tokens[i + 2]);
        if (mode == nullptr || !address || !bytes) return std::nullopt;
        writes.push_back({mode->mode, *address, std::move(*bytes)});
    }
    return writes;
}
