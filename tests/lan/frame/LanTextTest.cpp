/*
 * Pins how the text helpers turn hexadecimal numbers, numbers with their own base and MAC
 * addresses into values, and a MAC back into text. The helpers return a value for malformed input
 * too, so the tables concentrate on where parsing stops and what overflow gives.
 */
#include <gtest/gtest.h>

#include "lan/LanText.h"

namespace {

TEST(LanText, HexNumbersReadLikeTheCLibraryWithA32BitLong) {
    // Overflow saturates before the sign matters: "-123456789" has nine digits and gives
    // 0xFFFFFFFF unsigned. "-80000001" still fits 32 bits, so unsigned it is negated modulo 2^32
    // to 0x7FFFFFFF, while signed it clamps to INT32_MIN.
    const struct { const char* text; std::int32_t asSigned; std::uint32_t asUnsigned; } cases[] = {
        {"19", 0x19, 0x19},
        {"  0x424", 0x424, 0x424},
        {"0X1f", 0x1F, 0x1F},
        {"+ab zz", 0xAB, 0xAB},
        {"-1", -1, 0xFFFFFFFF},
        {"0x", 0, 0},
        {"xyz", 0, 0},
        {"", 0, 0},
        {"7FFFFFFF", INT32_MAX, 0x7FFFFFFF},
        {"80000000", INT32_MAX, 0x80000000},
        {"-80000000", INT32_MIN, 0x80000000},
        {"-80000001", INT32_MIN, 0x7FFFFFFF},
        {"FFFFFFFF", INT32_MAX, 0xFFFFFFFF},
        {"123456789", INT32_MAX, 0xFFFFFFFF},
        {"-123456789", INT32_MIN, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lan_parse_hex_signed(c.text), c.asSigned) << c.text;
        EXPECT_EQ(lan_parse_hex_unsigned(c.text), c.asUnsigned) << c.text;
    }
}

// Numbers with the base the text names, as verification reads item values.
TEST(LanText, NumbersWithTheirOwnBase) {
    const struct { const char* text; std::uint32_t value; } cases[] = {
        {"25", 25},
        {" +0x1F", 0x1F},
        {"0X1fg", 0x1F},
        {"017", 15},
        {"019", 1},          // octal stops at the 9
        {"0x", 0},           // no hexadecimal digit: the 0 alone
        {"0xg", 0},
        {"1A2B3C4D", 1},
        {"-1", 0xFFFFFFFF},
        {"4294967295", 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF},  // saturates
        {"", 0},
        {"NULL", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lan_parse_number_unsigned(c.text), c.value) << c.text;
    }
}

TEST(LanText, MacGroups) {
    // A group keeps its low byte, so "123" gives 0x23. Groups after the sixth are ignored and
    // missing ones stay 0.
    const struct { const char* text; LanMac mac; } cases[] = {
        {"02:11:22:33:44:55", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"aa:bb:cc:dd:ee:ff:77", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6}},
        {"123:0x45", {0x23, 0x45, 0, 0, 0, 0}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lan_parse_mac_groups(c.text), c.mac) << c.text;
    }
    // Formatting pads to two digits and uses capitals, whatever the input looked like.
    const LanMac mac = {0x0a, 0x1b, 0, 0xff, 0x10, 0x01};
    EXPECT_EQ(lan_format_mac(mac.data()), "0A:1B:00:FF:10:01");
}

}  // namespace
