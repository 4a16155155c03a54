/*
 * Checks how the five USB strings of a QE1377 image are found, laid out and replaced, and how a
 * MAC address and serial number are written over a finished image. A pair in the image's low bytes
 * holds a string's length and its pointer, and the pointer counts 16-bit words. Reading goes from
 * pair to descriptor to text, while layout goes the other way and packs the descriptors one behind
 * the other. The serial tests start from a built record and compare the whole image with an
 * expected copy, so a stray write to an unrelated byte shows up too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QE1377/QE1377Image.h"
#include "lan/LanErrors.h"
#include "tests/lan/qe1377/Fixtures.h"

namespace {

using qe1377_test::builtRecord;
using qe1377_test::stringAt;

// "AB" as a string descriptor at byte 0xC0.
LanImage imageWithManufacturer(std::uint8_t signature, std::uint8_t length, std::uint8_t pointer) {
    // The rest of the image stays zero, so the product pair is 0/0 and must read as absent.
    LanImage image{};
    image[0] = signature;
    image[QE1377_PAIR_MANUFACTURER] = length;
    image[QE1377_PAIR_MANUFACTURER + 1] = pointer;
    // Length 6 is the 2-byte header plus two UTF-16LE characters; 3 is the USB string descriptor
    // type.
    const std::uint8_t descriptor[] = {0x06, 0x03, 'A', 0, 'B', 0};
    std::copy(std::begin(descriptor), std::end(descriptor), image.begin() + 0xC0);
    return image;
}

// Pointer 0x60 means byte 2 * 0x60 = 0xC0. Under signature 0xF7 the pointer carries an extra 0x80,
// so 0xE0 leads to the same byte and 0x60 is no valid pointer. Under 0xF3 nothing is subtracted:
// 0xE0 leads to byte 0x1C0, where the image is zero, and the pair's length of 6 yields two NUL
// characters. The text length therefore comes from the pair, not from the descriptor's own header.
// Lengths 1 to 3 hold no whole character and give an empty string, while length 0 means no string.
TEST(QE1377Strings, PointerRuleAndBounds) {
    const struct {
        const char* what;
        std::uint8_t signature, length, pointer;
        std::optional<std::string> text;
    } cases[] = {
        {"EEPROM image", 0xA5, 6, 0x60, "AB"},
        {"second OTP image", 0xF7, 6, 0xE0, "AB"},
        {"second OTP image, pointer below 0x80", 0xF7, 6, 0x60, std::nullopt},
        {"first OTP image, pointer with 0x80", 0xF3, 6, 0xE0, std::string(2, '\0')},
        {"pointer 0", 0xA5, 6, 0, std::nullopt},
        {"length 0", 0xA5, 0, 0x60, std::nullopt},
        {"length 2", 0xA5, 2, 0x60, ""},
        {"length 3", 0xA5, 3, 0x60, ""},
        {"length 1", 0xA5, 1, 0x60, ""},
        {"runs past the image", 0xA5, 0xFE, 0xFF, std::nullopt},
        {"second image, last word", 0xF7, 2, 0xFF, ""},
    };
    for (const auto& c : cases) {
        const LanImageStrings strings =
            qe1377_read_strings(imageWithManufacturer(c.signature, c.length, c.pointer));
        EXPECT_EQ(strings[LAN_STRING_MANUFACTURER], c.text) << c.what;
        EXPECT_FALSE(strings[LAN_STRING_PRODUCT].has_value()) << c.what;
    }
}

// Layout takes the image kind from byte 0 of the image, as nothing else in the record differs
// between the two passes. The descriptors start at 0xC0, 0xCC, 0xDA and 0xDC and end at 0xE2.
TEST(QE1377Strings, LayoutOneBehindTheOther) {
    for (std::uint8_t signature : {0xA5, 0xF7}) {
        LanAdapterRecord record;
        record.image[0] = signature;
        record.work.capacity = 512;
        record.work.strings = {"Maker", "Bridge", std::nullopt, "", "If"};
        ASSERT_TRUE(layout_image_strings(record, QE1377_STRINGS_QE1377));

        const LanImage& image = record.image;
        const std::uint8_t base = signature == 0xF7 ? 0x80 : 0;
        EXPECT_EQ(image[QE1377_PAIR_MANUFACTURER + 1], 0x60 + base);  // 0xE0 in a second image
        EXPECT_EQ(image[QE1377_PAIR_MANUFACTURER], 12);
        EXPECT_EQ(image[QE1377_PAIR_PRODUCT], 14);
        EXPECT_EQ(image[QE1377_PAIR_PRODUCT + 1], 0x66 + base);
        // A missing string gets a 0/0 pair and takes no space, so the next one starts where it
        // would have been.
        EXPECT_EQ(image[QE1377_PAIR_SERIAL], 0);
        EXPECT_EQ(image[QE1377_PAIR_SERIAL + 1], 0);
        // An empty string is not a missing one: it keeps a bare 2-byte header and a pointer.
        EXPECT_EQ(image[QE1377_PAIR_CONFIGURATION], 2);
        EXPECT_EQ(image[QE1377_PAIR_CONFIGURATION + 1], 0x6D + base);
        EXPECT_EQ(image[QE1377_PAIR_INTERFACE + 1], 0x6E + base);
        EXPECT_EQ(record.work.bytesUsed, 0xC0u + 12 + 14 + 2 + 6);
        EXPECT_EQ(stringAt(image, LAN_STRING_PRODUCT), 0xCCu);
        // The text begins after the 2-byte header at 0xCC, low byte first.
        EXPECT_EQ(image[0xCE], 'B');
        EXPECT_EQ(image[0xCF], 0);
        EXPECT_EQ(qe1377_read_strings(image), record.work.strings);
    }
}

// The length must fit one byte: 126 characters need 2 + 252 = 254, but 127 would need 256. The 28
// characters of the second string need 58 bytes, so the exact capacity is 0xC0 + 254 + 58 = 504.
// With 128 bytes even the start of the string area lies outside.
TEST(QE1377Strings, LayoutThatDoesNotFitChangesNothing) {
    const struct { const char* what; std::uint32_t capacity; std::size_t length; bool fits; } cases[] = {
        {"128-byte EEPROM", 128, 1, false},
        {"126 characters", 512, 126, true},
        {"127 characters", 512, 127, false},
        {"up to the last byte", 0xC0 + 254 + 58, 126, true},
        {"one byte short", 0xC0 + 254 + 57, 126, false},
    };
    for (const auto& c : cases) {
        LanAdapterRecord record;
        record.work.capacity = c.capacity;
        record.work.strings = {std::string(c.length, 'x'), std::string(28, 'y'), std::nullopt,
                               std::nullopt, std::nullopt};
        const LanImage before = record.image;
        EXPECT_EQ(layout_image_strings(record, QE1377_STRINGS_QE1377), c.fits) << c.what;
        // A refused layout is all or nothing: neither the image nor the used byte count may
        // change.
        if (!c.fits) {
            EXPECT_EQ(record.image, before) << c.what;
            EXPECT_EQ(record.work.bytesUsed, 0u) << c.what;
        }
    }
}

// The 20-byte wake filter block and the 24-byte LTM block sit directly behind the interface
// string, so a change in string length has to move both and update their pointers.
TEST(QE1377Strings, OptionalBlocksMoveWithTheStrings) {
    LanAdapterRecord record = builtRecord(0x1377, [](LanAdapterRecord& r) {
        r.work.ini.pmeWuffEnable = 1;
        r.work.ini.filterPattern[0] = 0x1A;
        r.work.ini.ltmBeltGiven = true;
        r.work.ini.ltmBelt = {1, 2, 3, 4, 5, 6};
    });
    LanImage& image = record.image;
    const std::size_t wakeAt = 2u * image[QE1377_PAIR_WAKE_FILTER + 1];
    const std::size_t ltmAt = 2u * image[QE1377_PAIR_LTM + 1];
    // The contents are copied before the first move, since the pointers read above go stale with
    // it.
    const std::vector<std::uint8_t> wake(image.begin() + wakeAt, image.begin() + wakeAt + 20);
    const std::vector<std::uint8_t> ltm(image.begin() + ltmAt, image.begin() + ltmAt + 24);
    const std::uint32_t before = record.work.bytesUsed;

    // Growing comes first, then shrinking. The long name adds 20 characters, or 40 bytes, so the
    // strings run over the old places of both blocks; a layout that wrote strings before picking
    // up the blocks would lose them.
    for (const char* product : {"A much longer product name", "B"}) {
        record.work.strings[LAN_STRING_PRODUCT] = product;
        ASSERT_TRUE(layout_image_strings(record, QE1377_STRINGS_QE1377));
        const std::size_t interfaceEnd = stringAt(image, LAN_STRING_INTERFACE) + image[QE1377_PAIR_INTERFACE];
        const std::size_t newWake = 2u * image[QE1377_PAIR_WAKE_FILTER + 1];
        const std::size_t newLtm = 2u * image[QE1377_PAIR_LTM + 1];
        EXPECT_EQ(newWake, interfaceEnd) << product;
        EXPECT_EQ(newLtm, newWake + 20) << product;
        EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + newWake, image.begin() + newWake + 20), wake);
        EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + newLtm, image.begin() + newLtm + 24), ltm);
        EXPECT_EQ(record.work.bytesUsed, newLtm + 24);
        EXPECT_EQ(qe1377_read_strings(image), record.work.strings);
    }
    // Five characters fewer at two bytes each.
    EXPECT_EQ(record.work.bytesUsed, before - 10);  // "Bridge" became "B"
}

TEST(QE1377Serial, SameLengthIsWrittenInPlace) {
    LanAdapterRecord record = builtRecord(0x1377);
    LanImage expected = record.image;
    const std::size_t at = stringAt(expected, LAN_STRING_SERIAL);
    const std::string serial = "ABCDEFGHIJ";
    // Only the low byte of each character changes; the header, the pair and the other strings stay
    // as they are.
    for (std::size_t k = 0; k < serial.size(); ++k) expected[at + 2 + 2 * k] = serial[k];
    const std::uint8_t mac[6] = {2, 3, 4, 5, 6, 7};
    std::copy(mac, mac + 6, expected.begin() + 1);
    record.work.capacity = 128;  // not consulted for a serial of the stored length
    EXPECT_TRUE(overwrite_mac_and_serial(record, mac, serial));
    EXPECT_EQ(record.image, expected);
}

// A second OTP image keeps its pointers 0x80 higher: the serial and the device descriptors are
// found by the same rule as in an EEPROM image, and nothing outside them moves.
TEST(QE1377Serial, SecondOtpImageResolvesItsPointers) {
    LanAdapterRecord record = builtRecord(0x1377);
    const LanImage eeprom = record.image;
    record.image[0] = LAN_SIGNATURE_OTP_SECOND;
    // Pointers are the second byte of each pair, hence the step of 2. A zero pointer marks an
    // absent block and must stay zero.
    for (std::size_t at = QE1377_PAIR_MANUFACTURER + 1; at <= QE1377_PAIR_TEST_BUS + 1; at += 2) {
        if (record.image[at] != 0) record.image[at] += 0x80;
    }
    // Taken from the EEPROM copy: only pointers were raised, so the descriptor is still at the
    // same byte.
    const std::size_t serialAt = stringAt(eeprom, LAN_STRING_SERIAL);

    LanImage expected = record.image;
    const std::string serial = "ZYXWVUTSRQ";
    for (std::size_t k = 0; k < serial.size(); ++k) expected[serialAt + 2 + 2 * k] = serial[k];
    EXPECT_TRUE(overwrite_mac_and_serial(record, nullptr, serial));
    EXPECT_EQ(record.image, expected);

    expected[QE1377_PAIR_SERIAL] = expected[QE1377_PAIR_SERIAL + 1] = 0;
    // These are the serial string indexes at offset 16 of the two device descriptors: 120 + 16 =
    // 0x88 and 156 + 16 = 0xAC. Index 0 tells a USB host that there is no such string.
    expected[0x88] = expected[0xAC] = 0;
    EXPECT_TRUE(overwrite_mac_and_serial(record, nullptr, std::nullopt));
    EXPECT_EQ(record.image, expected);
}

// Sixteen characters do not fit the stored descriptor, so the strings are laid out afresh from the
// chip's own start. The other four must survive with their text unchanged.
TEST(QE1377Serial, OtherLengthLaysAllStringsAgain) {
    for (std::uint16_t chip : {0x1377, 0x1327}) {
        LanAdapterRecord record = builtRecord(chip);
        const LanImageStrings before = qe1377_read_strings(record.image);
        EXPECT_TRUE(overwrite_mac_and_serial(record, nullptr, std::string("SN-0000000000042")));
        LanImageStrings expected = before;
        expected[LAN_STRING_SERIAL] = "SN-0000000000042";
        EXPECT_EQ(qe1377_read_strings(record.image), expected);
        const std::size_t start = chip == 0x1327 ? QE1377_STRINGS_QE1327 : QE1377_STRINGS_QE1377;
        EXPECT_EQ(stringAt(record.image, LAN_STRING_MANUFACTURER), start);
        EXPECT_EQ(stringAt(record.image, LAN_STRING_SERIAL),
                  stringAt(record.image, LAN_STRING_PRODUCT) + record.image[QE1377_PAIR_PRODUCT]);
        EXPECT_EQ(record.work.bytesUsed, stringAt(record.image, LAN_STRING_INTERFACE) +
                                             record.image[QE1377_PAIR_INTERFACE]);
    }
}

// The serial's descriptor bytes stay in the image; only its pair and the index bytes that refer to
// it are zeroed. The QE1327 has one such index, at 110 + 16 = 0x7E.
TEST(QE1377Serial, NoSerialClearsItsPairAndIndexes) {
    const struct { std::uint16_t chip; std::vector<std::size_t> indexBytes; } cases[] = {
        {0x1377, {0x88, 0xAC}},
        {0x1327, {0x7E}},
    };
    for (const auto& c : cases) {
        LanAdapterRecord record = builtRecord(c.chip);
        LanImage expected = record.image;
        expected[QE1377_PAIR_SERIAL] = expected[QE1377_PAIR_SERIAL + 1] = 0;
        for (std::size_t at : c.indexBytes) {
            EXPECT_EQ(expected[at], 3);
            expected[at] = 0;
        }
        EXPECT_TRUE(overwrite_mac_and_serial(record, nullptr, std::nullopt));
        EXPECT_EQ(record.image, expected) << std::hex << c.chip;
        EXPECT_FALSE(record.work.strings[LAN_STRING_SERIAL].has_value());
    }
}

// A one-character serial differs in length from the stored one and forces a new layout. That fails
// first for lack of capacity, then because of a chip id other than the two the layout tests use.
TEST(QE1377Serial, LayoutFailureLeavesError1) {
    LanAdapterRecord record = builtRecord(0x1377);
    record.work.capacity = 128;
    EXPECT_FALSE(overwrite_mac_and_serial(record, nullptr, std::string("X")));
    EXPECT_EQ(record.lastError, QE1377_ERROR_FAIL);

    LanAdapterRecord unknownChip = builtRecord(0x1377);
    unknownChip.chipId = 0x137A;
    EXPECT_FALSE(overwrite_mac_and_serial(unknownChip, nullptr, std::string("X")));
    EXPECT_EQ(unknownChip.lastError, QE1377_ERROR_FAIL);
}

}  // namespace
