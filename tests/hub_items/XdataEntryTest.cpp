// The text of the "xdataentry" item, read in memory: groups of mode, address and data.

#include <gtest/gtest.h>

#include "hub/config/ItemText.h"

namespace {

TEST(XdataEntryTest, ReadsGroupsOfModeAddressAndData) {
    const auto writes =
        parse_xdata_entry("XMODE_SET_BITS+3C51+40+XMODE_WRITE_BYTE+412E+0A0B0C+XMODE_CLEAR_BITS+8+abc",
                          0xFFFF);
    ASSERT_TRUE(writes);
    ASSERT_EQ(writes->size(), 3u);
    EXPECT_EQ((*writes)[0].mode, kConfigSetBits);
    EXPECT_EQ((*writes)[0].address, 0x3C51u);
    EXPECT_EQ((*writes)[0].bytes, (std::vector<std::uint8_t>{0x40}));
    EXPECT_EQ((*writes)[1].mode, kConfigWrite);
    EXPECT_EQ((*writes)[1].bytes, (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ((*writes)[2].mode, kConfigClearBits);
    EXPECT_EQ((*writes)[2].address, 0x8u);
    // Pairs from the left; the last single digit is a byte of its own.
    EXPECT_EQ((*writes)[2].bytes, (std::vector<std::uint8_t>{0xAB, 0x0C}));
}

TEST(XdataEntryTest, TextWithoutPlusMakesNothing) {
    const auto writes = parse_xdata_entry("XMODE_WRITE_BYTE", 0xFFFF);
    ASSERT_TRUE(writes);
    EXPECT_TRUE(writes->empty());
}

TEST(XdataEntryTest, IncompleteOrMalformedGroupsAreRefused) {
    const std::string longest(510, 'F');
    ASSERT_TRUE(parse_xdata_entry("XMODE_WRITE_BYTE+4000+" + longest, 0xFFFF));
    for (const std::string text : {
             "XMODE_WRITE_BYTE+412E",                  // no data
             "XMODE_WRITE_BYTE+412E+01+XMODE_SET_BITS",  // a second group cut short
             "XMODE_WRITE_BYTES+412E+01",              // unknown mode
             "xmode_write_byte+412E+01",               // modes are exact
             "XMODE_WRITE_BYTE++01",                   // empty address
             "XMODE_WRITE_BYTE+10000+01",              // above the 16-bit space
             "XMODE_WRITE_BYTE+0x12+01",               // digits only
             "XMODE_WRITE_BYTE+412E+",                 // empty data
             "XMODE_WRITE_BYTE+412E+0G",               // not a digit
             "XMODE_WRITE_BYTE+412E+01 02",            // no blanks
             "+",                                      // two empty tokens
         }) {
        EXPECT_FALSE(parse_xdata_entry(text, 0xFFFF)) << text;
    }
    EXPECT_FALSE(parse_xdata_entry("XMODE_WRITE_BYTE+4000+" + longest + "0", 0xFFFF));
}

TEST(ItemTextTest, HexValueReadsLikeTheLibraryConversion) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    for (const Case c : {Case{"20", 0x20}, Case{" 0x1F", 0x1F}, Case{"0X1f", 0x1F},
                         Case{"12zz", 0x12}, Case{"zz", 0}, Case{"", 0}, Case{"0x", 0},
                         Case{"-1", 0xFFFFFFFF}, Case{"+A", 0xA},
                         Case{"123456789", 0xFFFFFFFF}}) {
        EXPECT_EQ(item_hex_value(c.text), c.value) << c.text;
    }
}

}  // namespace
