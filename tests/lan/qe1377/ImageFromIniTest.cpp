/*
 * Builds EEPROM and OTP images from settings put straight into a record, and checks bytes at fixed
 * offsets. A test takes valid settings, changes a few, builds, and then looks at the image, the
 * log or bytesUsed. Descriptors, strings and optional blocks are found through pairs in the image:
 * a length in bytes, then a pointer that counts 16-bit words. So a pointer of 0x31 means byte 98,
 * and a pair of zeros means that there is no such block.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "QE1377/ImageFromIni.h"
#include "QE1377/QE1377Image.h"
#include "tests/lan/common/LanTestLog.h"
#include "tests/lan/qe1377/Fixtures.h"

namespace {

using lan_test::capture;
using qe1377_test::builtRecord;
using qe1377_test::setValidSettings;

std::vector<std::uint8_t> bytes(const LanImage& image, std::size_t at, std::size_t count) {
    return {image.begin() + at, image.begin() + at + count};
}

// Reads four bytes with the lowest first, so 0E 01 00 00 gives 0x10E.
std::uint32_t usb2ExtensionAttributes(const LanImage& image) {
    return image[106] | image[107] << 8 | image[108] << 16 | image[109] << 24;
}

TEST(WakeFilter, CrcCheckValues) {
    // The CRC function gets a pointer and no length, so the array has the full 128 bytes even
    // where three are used.
    std::array<std::uint8_t, 128> pattern{};
    EXPECT_EQ(wake_filter_crc16(pattern.data()), 0x7FDF);
    pattern[0] = 'a';
    pattern[1] = 'b';
    pattern[2] = 'c';
    EXPECT_EQ(wake_filter_crc16(pattern.data()), 0xD81D);
}

TEST(WakeFilter, BlockFromThePattern) {
    LanAdapterRecord record = builtRecord(0x1377, [](LanAdapterRecord& r) {
        r.work.ini.pmeWuffEnable = 1;
        r.work.ini.filterPatternOffset = 12;
        r.work.ini.filterAddressType = 2;
        // The non-zero bytes are at 0, 1, 3 and 8, and the block's mask has a bit for each: bits
        // 0, 1 and 3 give 0x0B in its first byte, bit 8 gives 0x01 in its second.
        const std::uint8_t pattern[] = {0x1A, 0x1B, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x55};
        std::copy(std::begin(pattern), std::end(pattern), r.work.ini.filterPattern.begin());
    });
    const LanImage& image = record.image;
    EXPECT_EQ(image[QE1377_PAIR_WAKE_FILTER], 20);
    const std::size_t at = 2u * image[QE1377_PAIR_WAKE_FILTER + 1];
    const std::uint16_t crc = wake_filter_crc16(record.work.ini.filterPattern.data());
    // The CRC comes first, low byte before high. 0x0C is the pattern offset 12, the low bits of
    // 0x82 hold address type 2, and the resize below fills the rest of the 20 bytes with zeros.
    std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                          0x0C, 0x82, 0x0B, 0x01};
    expected.resize(20);
    EXPECT_EQ(bytes(image, at, 20), expected);
    EXPECT_EQ(record.work.bytesUsed, at + 20);
}

TEST(ImageFromIni, QE1377Defaults) {
    const LanAdapterRecord record = builtRecord(0x1377);
    const LanImage& image = record.image;
    EXPECT_EQ(image[0], 0xA5);
    EXPECT_EQ(bytes(image, 19, 4), (std::vector<std::uint8_t>{0x07, 0x80, 0xD1, 0x07}));
    EXPECT_EQ(bytes(image, 23, 4), (std::vector<std::uint8_t>{0x80, 0x67, 0x01, 0x00}));
    EXPECT_EQ(bytes(image, 31, 4), (std::vector<std::uint8_t>{0x0A, 0x00, 0x1E, 0x00}));
    EXPECT_EQ(bytes(image, 94, 4), (std::vector<std::uint8_t>{0x31, 0x80, 0x00, 0x4F}));
    EXPECT_EQ(bytes(image, 35, 2), (std::vector<std::uint8_t>{0x09, 0x04}));
    // The blocks lie without a gap: 22 bytes at 0x31 * 2 = 98 end at 120, which is 0x3C * 2, and
    // the 18 bytes there end at 138. The last one, at 0x57 * 2 = 174, ends at 192, where the
    // strings start.
    EXPECT_EQ(bytes(image, 47, 20), (std::vector<std::uint8_t>{22, 0x31, 18, 0x3C, 18, 0x45, 18, 0x4E, 18, 0x57,
                                                               18, 0x4E, 18, 0x57, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(usb2ExtensionAttributes(image), 0x10Eu);
    EXPECT_EQ(image[113], 0x02);  // SuperSpeed capability attributes
    EXPECT_EQ(bytes(image, 114, 6), (std::vector<std::uint8_t>{0x0E, 0x00, 0x01, 0x0A, 0xDC, 0x05}));
    // The closing 0x09 is an exponent, a packet size of 2^9 = 512 bytes; the high-speed descriptor
    // at 156 holds its 64 bytes directly as 0x40.
    EXPECT_EQ(bytes(image, 120, 8), (std::vector<std::uint8_t>{0x12, 0x01, 0x10, 0x03, 0xFF, 0x00, 0xFF, 0x09}));
    // SuperSpeed power counts in units of 8 mA, so 112 is 896 mA.
    EXPECT_EQ(bytes(image, 138, 9), (std::vector<std::uint8_t>{0x09, 0x02, 0x39, 0x00, 0x01, 0x01, 4, 0xE0, 112}));
    EXPECT_EQ(bytes(image, 156, 8), (std::vector<std::uint8_t>{0x12, 0x01, 0x10, 0x02, 0xFF, 0x00, 0xFF, 0x40}));
    // High-speed power counts in units of 2 mA, so 250 is 500 mA.
    EXPECT_EQ(image[174 + 8], 250);
    EXPECT_EQ(bytes(image, 78, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(image[QE1377_PAIR_MANUFACTURER + 1], 0x60);
    // Behind byte 192 come the five string descriptors. One takes a 2-byte header and 2 bytes a
    // character, so 12 bytes hold five characters.
    EXPECT_EQ(record.work.bytesUsed, 192u + 12 + 14 + 22 + 8 + 6);
}

TEST(ImageFromIni, QE1327HasNoSuperSpeedDescriptors) {
    const LanAdapterRecord record = builtRecord(0x1327);
    const LanImage& image = record.image;
    EXPECT_EQ(bytes(image, 19, 4), (std::vector<std::uint8_t>{0x07, 0x80, 0x11, 0x00}));
    EXPECT_EQ(bytes(image, 23, 4), (std::vector<std::uint8_t>{0x80, 0x00, 0x01, 0x00}));
    EXPECT_EQ(bytes(image, 31, 4), (std::vector<std::uint8_t>{0x0A, 0x00, 0x00, 0x00}));
    // The two SuperSpeed pairs are zero, and the other blocks move up: 12 bytes at 98 end at 110 =
    // 0x37 * 2, and the strings start at 0x49 * 2 = 146.
    EXPECT_EQ(bytes(image, 47, 14), (std::vector<std::uint8_t>{12, 0x31, 0, 0, 0, 0, 18, 0x37, 18, 0x40, 18, 0x37, 18, 0x40}));
    EXPECT_EQ(bytes(image, 98, 5), (std::vector<std::uint8_t>{0x05, 0x0F, 0x0C, 0x00, 0x01}));
    EXPECT_EQ(bytes(image, 110, 4), (std::vector<std::uint8_t>{0x12, 0x01, 0x01, 0x02}));
    EXPECT_EQ(image[18], 0);
    EXPECT_EQ(image[QE1377_PAIR_MANUFACTURER + 1], 0x49);
}

TEST(ImageFromIni, SettingsInTheFixedBytes) {
    struct Case {
        const char* what;
        void (*adjust)(LanAdapterRecord&);
        std::size_t at;
        std::vector<std::uint8_t> expected;
    };
    // ~0x0123 = 0xFEDC is stored as DC FE, and LED functions 9 and 6 share the byte 0x96.
    // GenCLK125 sets or clears the bits 0x30 of byte 25 whatever the override holds: on, 0x01
    // becomes 0x31; off, 0xFF becomes 0xCF. An exit latency of 0x1234 loses bit 12 and is stored
    // as 0x0234.
    const Case cases[] = {
        {"GPIO enable complemented", [](LanAdapterRecord& r) { r.work.ini.gpioEnable = 0x123; }, 78, {0xDC, 0xFE}},
        {"no remote wake-up, bus powered", [](LanAdapterRecord& r) { r.work.ini.remoteWakeupEnable = 0; r.work.ini.selfPower = 0; }, 19, {0x04}},
        {"suspend select and polarity", [](LanAdapterRecord& r) { r.work.ini.swModeSuspendNSelect = 2; r.work.ini.swModePolarity = 1; }, 21, {0xDB}},
        {"GenCLK125 over an override", [](LanAdapterRecord& r) { r.work.ini.configFlags1 = 0x00010000; r.work.ini.genClk125Enable = 1; }, 23, {0x00, 0x00, 0x31, 0x00}},
        {"GenCLK125 off clears its bits", [](LanAdapterRecord& r) { r.work.ini.configFlags1 = 0x00FF0000; }, 25, {0xCF}},
        {"bcdDevice 12", [](LanAdapterRecord& r) { r.work.ini.bcdDevice = 0x0012; }, 156 + 12, {0x00, 0x12}},
        {"bcdDevice 100", [](LanAdapterRecord& r) { r.work.ini.bcdDevice = 0x0100; }, 156 + 12, {0x00, 0x00}},
        {"LED functions", [](LanAdapterRecord& r) { r.work.ini.led1Function = 9; r.work.ini.led0Function = 6; }, 12, {0x96}},
        {"wake filter off", [](LanAdapterRecord& r) { r.work.ini.filterPattern[0] = 1; }, 61, {0, 0}},
        {"test buses", [](LanAdapterRecord& r) { r.work.ini.usb3PllTestBus = 0x1234; r.work.ini.usb2AfeTestBus = 0x56; }, 67, {0x34, 0x12, 0x56}},
        {"SuperSpeed capability", [](LanAdapterRecord& r) { r.work.ini.speedsSupported = 0x1F; r.work.ini.u2ExitLatency = 0x1234; }, 114, {0x0F, 0x00, 0x01, 0x0A, 0x34, 0x02}},
    };
    for (const Case& c : cases) {
        const LanAdapterRecord record = builtRecord(0x1377, c.adjust);
        EXPECT_EQ(bytes(record.image, c.at, c.expected.size()), c.expected) << c.what;
    }
}

TEST(ImageFromIni, LpmAndSuperSpeedBitsFollowConfigFlags0) {
    // Bit 22 alone switches the SuperSpeed attribute 0x02. Clearing bit 2 takes two bits, 0x06,
    // out of the USB 2.0 attributes: 0x10E becomes 0x108.
    const struct { std::uint32_t override, attributes; std::uint8_t ssAttributes; } cases[] = {
        {0x07D18007, 0x10E, 0x02},
        {0x07918007, 0x10E, 0x00},  // bit 22 clear
        {0x07D18003, 0x108, 0x02},  // bit 2 clear
    };
    for (const auto& c : cases) {
        const LanAdapterRecord record = builtRecord(0x1377, [&](LanAdapterRecord& r) { r.work.ini.configFlags0 = c.override; });
        EXPECT_EQ(usb2ExtensionAttributes(record.image), c.attributes) << std::hex << c.override;
        EXPECT_EQ(record.image[113], c.ssAttributes) << std::hex << c.override;
    }
}

TEST(ImageFromIni, SecondOtpImagePointers) {
    LanAdapterRecord eeprom = builtRecord(0x1377, [](LanAdapterRecord& r) { r.work.ini.commonTestBus = 7; });
    LanAdapterRecord otp;
    setValidSettings(otp, 0x1377);
    otp.work.ini.commonTestBus = 7;
    otp.work.targetSignature = 0xF7;
    ASSERT_EQ(build_image_from_ini(otp, LAN_MEMORY_OTP), 0);
    EXPECT_EQ(otp.image[0], 0xF7);
    for (std::size_t pointer = 38; pointer <= 66; pointer += 2) {
        // The second image lies 256 bytes further on, which is 0x80 words. A zero pointer means no
        // block and must stay zero.
        const std::uint8_t expected = eeprom.image[pointer] == 0 ? 0 : eeprom.image[pointer] + 0x80;
        EXPECT_EQ(otp.image[pointer], expected) << pointer;
    }
    // With the signature and the pointers put back the whole images must be equal, so a difference
    // at another byte fails here.
    otp.image[0] = eeprom.image[0];
    for (std::size_t pointer = 38; pointer <= 66; pointer += 2) otp.image[pointer] = eeprom.image[pointer];
    EXPECT_EQ(otp.image, eeprom.image);
}

TEST(ImageFromIni, Refusals) {
    struct Case {
        const char* what;
        std::uint16_t chip;
        void (*adjust)(LanAdapterRecord&);
        std::vector<std::string> log;
    };
    // In the capacity case the strings start at byte 192 and the first takes 12 bytes, so it would
    // end at 204, past 200. That is refused without a message.
    const Case cases[] = {
        {"no SuperSpeed interval", 0x1377, [](LanAdapterRecord& r) { r.work.ini.ssPollInterval = 0; }, {"Super speed interrupt polling interval cannot be 0.\n"}},
        {"SuperSpeed interval 17", 0x1374, [](LanAdapterRecord& r) { r.work.ini.ssPollInterval = 17; }, {"Super speed interrupt polling interval cannot exceed 16.\n"}},
        {"QE1327 with a SuperSpeed interval", 0x1327, [](LanAdapterRecord& r) { r.work.ini.ssPollInterval = 5; }, {"Super speed parameter SSPollInterval specified, probably the wrong ini file for the device\n"}},
        {"SuperSpeed power 4", 0x1377, [](LanAdapterRecord& r) { r.work.ini.ssMaxPower = 4; }, {"SSMaxPower cannot be less than 8mA\n"}},
        {"SuperSpeed power 904", 0x1377, [](LanAdapterRecord& r) { r.work.ini.ssMaxPower = 904; }, {"SSMaxPower exceed 896mA\n"}},
        {"QE1327 with SuperSpeed power", 0x1327, [](LanAdapterRecord& r) { r.work.ini.ssMaxPower = 8; }, {"Super speed parameter SSMaxPower specified, probably wrong ini file used for this device\n"}},
        {"strings past the capacity", 0x1377, [](LanAdapterRecord& r) { r.work.capacity = 200; }, {}},
        {"chip outside the family's builders", 0x137A, [](LanAdapterRecord&) {}, {"Invalid sku"}},
    };
    for (const Case& c : cases) {
        LanAdapterRecord record;
        // 0x137A gets the settings of a 0x1377, so the chip ID alone causes its refusal.
        setValidSettings(record, c.chip == 0x137A ? 0x1377 : c.chip);
        record.chipId = c.chip;
        c.adjust(record);
        int result = 0;
        const lan_test::Said said = capture([&] { result = build_image_from_ini(record, LAN_MEMORY_EEPROM); });
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(said.log, c.log) << c.what;
    }
}

// A refused SuperSpeed power stops the build behind the SuperSpeed configuration descriptor's
// bmAttributes: what came before is written, bMaxPower and everything after is not.
TEST(ImageFromIni, RefusedSuperSpeedPowerStopsAtItsField) {
    LanAdapterRecord record;
    setValidSettings(record, 0x1377);
    record.work.ini.ssMaxPower = 904;
    // 0xEE marks bytes that the build did not write; with a zero fill they would look like written
    // zeros.
    record.image.fill(0xEE);
    int result = 0;
    capture([&] { result = build_image_from_ini(record, LAN_MEMORY_EEPROM); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(bytes(record.image, 120, 4), (std::vector<std::uint8_t>{0x12, 0x01, 0x10, 0x03}));
    EXPECT_EQ(bytes(record.image, 138, 8), (std::vector<std::uint8_t>{0x09, 0x02, 0x39, 0x00, 0x01, 0x01, 4, 0xE0}));
    EXPECT_EQ(bytes(record.image, 146, 46), std::vector<std::uint8_t>(46, 0xEE));
    // The pairs of the five strings are still untouched, since the strings are placed after the
    // descriptors.
    EXPECT_EQ(bytes(record.image, 37, 10), std::vector<std::uint8_t>(10, 0xEE));
}

// Strings that end at byte 500, then one optional block.
TEST(ImageFromIni, BlocksMustFitTheCapacity) {
    const char* tooLarge = "Eeprom content (%d bytes) is larger than the actual size (512 bytes) of the EEPROM\n";
    const char* hint = "Probably you can reduce the strings sizes and try.\n";
    struct Case {
        std::uint16_t chip;
        void (*block)(LanIniSettings&);
        int result;
        int reported;
    };
    // From byte 500 the wake filter's 20 bytes reach 520 and the LTM block's 24 reach 524, both
    // past 512. The test bus takes 4 and fits at 504.
    const Case cases[] = {
        {0x1377, [](LanIniSettings& ini) { ini.pmeWuffEnable = 1; }, -1, 520},
        {0x1377, [](LanIniSettings& ini) { ini.ltmBeltGiven = true; }, -1, 524},
        {0x1377, [](LanIniSettings& ini) { ini.commonTestBus = 0xA5A5A5A5; }, 0, 0},
        {0x1327, [](LanIniSettings& ini) { ini.pmeWuffEnable = 1; }, -1, 520},
    };
    for (const Case& c : cases) {
        LanAdapterRecord record;
        setValidSettings(record, c.chip);
        const std::size_t start = c.chip == 0x1327 ? QE1377_STRINGS_QE1327 : QE1377_STRINGS_QE1377;
        // 126 characters take 254 bytes, near the most that a one-byte length can give. For the
        // QE1377 the second string gets (500 - 192 - 254) / 2 - 1 = 26 characters, so 54 bytes,
        // and 192 + 254 + 54 = 500.
        record.work.strings = {std::string(126, 'm'), std::string((500 - start - 254) / 2 - 1, 'p'),
                               std::nullopt, std::nullopt, std::nullopt};
        c.block(record.work.ini);
        int result = 0;
        const lan_test::Said said = capture([&] { result = build_image_from_ini(record, LAN_MEMORY_EEPROM); });
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(record.work.bytesUsed, 504u);
            EXPECT_EQ(bytes(record.image, 500, 4), (std::vector<std::uint8_t>{0xA5, 0xA5, 0xA5, 0xA5}));
            EXPECT_EQ(record.image[QE1377_PAIR_TEST_BUS + 1], 250);
            continue;
        }
        char message[128];
        // The format has a single %d, filled with the size that the case expects to be reported.
        std::snprintf(message, sizeof message, tooLarge, c.reported);
        std::vector<std::string> expected = {message};
        if (c.chip != 0x1327) expected.push_back(hint);
        EXPECT_EQ(said.log, expected);
    }
}

}  // namespace
