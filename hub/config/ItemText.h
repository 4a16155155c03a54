#pragma once
// The value texts of configuration items, as programming takes them in.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hub/config/ConfigWriteRecord.h"

// The hex value of an item: leading blanks, an optional sign and an optional "0x", then
// hexadecimal digits up to the first other character, read as an unsigned 32-bit number (a
// minus negates it, a number too large gives 0xFFFFFFFF); no digits give 0.
std::uint32_t item_hex_value(std::string_view text);

// The leading decimal digits of a text as a number (0 without any); saturates at 0xFFFFFFFF.
std::uint32_t item_decimal_value(std::string_view text);

// One raw memory write of an "xdataentry" text.
struct XdataWrite {
    ConfigWriteMode mode;
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;  // 1 to 255
};

// Reads an "xdataentry" text: tokens joined by "+", in groups of a mode token
// ("XMODE_WRITE_BYTE", "XMODE_SET_BITS", "XMODE_CLEAR_BITS"), a hexadecimal address of at most
// `lastAddress` and hexadecimal data bytes (pairs of digits from the left; a last single digit is
// a byte of its own). A text without "+" holds no writes. Nothing when a group is incomplete or
// malformed.
std::optional<std::vector<XdataWrite>> parse_xdata_entry(std::string_view text,
                                                         std::uint32_t lastAddress);
