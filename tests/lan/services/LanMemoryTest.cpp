// The memory an adapter configures from, the signature gates before programming, and images
// loaded, written and verified, on the machine of two adapters of each family.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lan/LanErrors.h"
#include "platform/Faults.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/usb/UsbEthernet.h"
#include "sim/usb/UsbTree.h"
#include "tests/lan/services/LanLog.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

const LanFamilyRow& familyOf(const std::string& adapter) {
    return adapter[0] == 'p' ? kQE1677Family : kQE1377Family;
}
int indexOf(const std::string& adapter) {
    return adapter[1] - '0';
}

// What each adapter configures from, and what get_lan_memory leaves in its record.
TEST(LanDiscoveryMemory, MemoryInUseOfEachAdapter) {
    const struct {
        std::string adapter;
        AdapterKeys keys;
        int result;
        const char* text;
        LanMemoryType inUse;
        std::uint32_t otpImage, eepromSize;
        LanLastError code;
    } cases[] = {
        {"p0", {}, 1, "EEPROM", LAN_MEMORY_EEPROM, 0, 512, 0},
        {"p1", {}, 1, "OTP_0x01", LAN_MEMORY_OTP, 1, 0, 0},
        {"u0", {}, 1, "EEPROM", LAN_MEMORY_EEPROM, 0, 256, 0},
        {"u1", {}, 1, "OTP_0x101", LAN_MEMORY_OTP, 2, 0, 0},
        {"p0", {{"p0", "eeprom.0 = AA"}}, 1, "EEPROM_MAC", LAN_MEMORY_EEPROM_MAC, 0, 512, 0},
        // A configured EEPROM wins over the OTP.
        {"p0", {{"p0", "otp.0 = F3"}}, 1, "EEPROM", LAN_MEMORY_EEPROM, 0, 512, 0},
        // The USB family has no MAC-only EEPROM: 0xAA is an EEPROM not configured.
        {"u0", {{"u0", "eeprom.0 = AA"}}, 0, "", LAN_MEMORY_NONE, 0, 256, 0x6007},
        {"p1", {{"p1", "otp.0 = 00"}}, 0, "", LAN_MEMORY_NONE, 0, 0, 0x6003},
        {"p1", {{"p1", "otp.0 = 01"}}, 0, "", LAN_MEMORY_NONE, 0, 0, 0x6003},
        {"p1", {{"p1", "otp.0 = FF"}}, 0, "", LAN_MEMORY_NONE, 0, 0, 0x6009},
        {"p0", {{"p0", "eeprom.0 = FF"}}, 0, "", LAN_MEMORY_NONE, 0, 512, 0x6007},
        {"p0", {{"p0", "eeprom.0 = FF\notp.0 = 12"}}, 0, "", LAN_MEMORY_NONE, 0, 512, 0x6008},
    };
    for (const auto& c : cases) {
        const std::string what = c.adapter + (c.keys.empty() ? "" : " " + c.keys.begin()->second);
        FoundAdapters m(fourAdapters(c.keys), familyOf(c.adapter));
        ASSERT_TRUE(m.ok()) << m.error();
        const int index = indexOf(c.adapter);
        std::string text = "untouched";
        EXPECT_EQ(m.services(index).get_lan_memory(index, text), c.result) << what;
        EXPECT_EQ(text, c.text) << what;
        const LanAdapterRecord& record = lan_record(index);
        EXPECT_EQ(record.memoryInUse, c.inUse) << what;
        EXPECT_EQ(record.otpImage, c.otpImage) << what;
        EXPECT_EQ(record.eepromSize, c.eepromSize) << what;
        EXPECT_EQ(record.lastError, c.code) << what;
    }
}

// A USB driver that only reads (DrvCmdMode 1, its default) still finds its EEPROM, and byte 0 is
// never written on the way; the OTP it cannot read.
TEST(LanDiscoveryMemory, ReadOnlyDriverFindsItsEeprom) {
    FoundAdapters m(fourAdapters({{"u0", "keyword.DrvCmdMode = dword:1\neeprom.0 = 5A"},
                                  {"u1", "keyword.DrvCmdMode = dword:1"}}),
                    kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    takeSent();
    std::string text;
    EXPECT_EQ(m.services(0).get_lan_memory(0, text), 0);
    EXPECT_EQ(lan_record(0).eepromSize, 256u);
    EXPECT_EQ(eepromOf("u0")[0], 0x5A);
    for (const SentRequest& request : takeSent()) {
        EXPECT_FALSE(request.command == LAN_CMD_EEPROM_WRITE_BYTE && (request.argument & 0xFFFF) == 0);
    }
    EXPECT_EQ(m.services(1).get_lan_memory(1, text), 0);
    EXPECT_EQ(lan_record(1).eepromSize, 0u);
    EXPECT_EQ(lan_record(1).lastError, 0x6002u);
}

// The target memory each family accepts, and the OTP refused while the device configures from
// its EEPROM.
TEST(LanDiscoveryMemory, TargetMemorySelection) {
    const struct {
        const LanFamilyRow& family;
        std::uint32_t asked;
        int result;
        LanMemoryType stored;
    } cases[] = {
        {kQE1377Family, 1, 1, LAN_MEMORY_EEPROM}, {kQE1377Family, 2, 1, LAN_MEMORY_OTP},
        {kQE1377Family, 3, 0, LAN_MEMORY_NONE},   {kQE1377Family, 4, 0, LAN_MEMORY_NONE},
        {kQE1677Family, 1, 1, LAN_MEMORY_EEPROM}, {kQE1677Family, 4, 1, LAN_MEMORY_EEPROM},
        {kQE1677Family, 2, 1, LAN_MEMORY_OTP},    {kQE1677Family, 3, 1, LAN_MEMORY_EEPROM_MAC},
        {kQE1677Family, 5, 1, LAN_MEMORY_EEPROM_MAC}, {kQE1677Family, 6, 0, LAN_MEMORY_NONE},
    };
    for (const auto& c : cases) {
        FoundAdapters m(fourAdapters(), c.family);
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.services(0).select_memory(0, static_cast<LanMemoryType>(c.asked)), c.result) << c.asked;
        EXPECT_EQ(lan_record(0).memorySelection, c.stored) << c.asked;
    }
    FoundAdapters m(fourAdapters(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    LanAdapterRecord& record = lan_record(0);
    record.memoryInUse = LAN_MEMORY_EEPROM;
    record.memorySelection = LAN_MEMORY_OTP;
    EXPECT_EQ(m.services(0).check_memory_selection(0), 0);
    EXPECT_EQ(record.lastError, 0x600Bu);
    record.memorySelection = LAN_MEMORY_EEPROM;
    EXPECT_EQ(m.services(0).check_memory_selection(0), 1);
    EXPECT_EQ(m.services(0).check_memory_selection(3), 0);
    EXPECT_EQ(lan_record(3).lastError, 4u);
}

// The signature gate before programming, decided on the record (read flag 0): the first row of
// the rules that matches applies.
TEST(LanOtpSignature, GateDecidesOnTheRecord) {
    struct Case {
        const char* what;
        const LanFamilyRow& family;
        LanMemoryType inUse, selected;
        std::uint32_t eepromSize;
        std::uint8_t image0, otp0;
        int result;
        LanLastError code;  // 0xFFFF: unchanged
        std::uint8_t image0After;
        std::uint32_t target, writeStart;
    };
    const Case cases[] = {
        {"same EEPROM", kQE1377Family, LAN_MEMORY_EEPROM, LAN_MEMORY_EEPROM, 256, 0x12, 0, 1, 0xFFFF, 0x12, 0, 0},
        {"OTP in use, blank", kQE1677Family, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 0, 0, 0x01, 1, 0xFFFF, 0xF3, 0xF3, 1},
        {"OTP in use, first image", kQE1377Family, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 0, 0, 0xF3, 1, 0xFFFF, 0xF7, 0xF7, 257},
        {"OTP in use, full", kQE1377Family, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 0, 0, 0xF7, 0, 0x6005, 0, 0, 0},
        {"OTP in use, full, EEPROM", kQE1677Family, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 512, 0, 0xF7, 0, 0x6006, 0, 0, 0},
        {"OTP in use, invalid", kQE1677Family, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 0, 0, 0x33, 0, 0x6009, 0, 0, 0},
        {"OTP in use, invalid, EEPROM", kQE1377Family, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 256, 0, 0x33, 0, 0x6008, 0, 0, 0},
        {"EEPROM target", kQE1377Family, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, 256, 0xF3, 0xF3, 1, 0xFFFF, 0xA5, 0, 0},
        {"MAC-only target", kQE1677Family, LAN_MEMORY_EEPROM, LAN_MEMORY_EEPROM_MAC, 512, 0xA5, 0, 1, 0xFFFF, 0xAA, 0, 0},
        {"no EEPROM, OTP blank", kQE1677Family, LAN_MEMORY_NONE, LAN_MEMORY_EEPROM, 0, 0x00, 0, 0, 0x6003, 0x00, 0, 0},
        {"no EEPROM, OTP full", kQE1377Family, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, 0, 0xF7, 0, 0, 0x6005, 0xF7, 0, 0},
        {"no EEPROM, OTP room", kQE1677Family, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, 0, 0xF3, 0, 0, 0x6004, 0xF3, 0, 0},
        {"no EEPROM, OTP invalid", kQE1377Family, LAN_MEMORY_NONE, LAN_MEMORY_EEPROM, 0, 0x5A, 0, 0, 0x6009, 0x5A, 0, 0},
        {"OTP target, blank", kQE1377Family, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, 256, 0xA5, 0x00, 1, 0xFFFF, 0xF3, 0xF3, 1},
        {"OTP target, first image, EEPROM", kQE1677Family, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, 512, 0xA5, 0xF3, 0, 0x6006, 0xA5, 0, 0},
        {"OTP target, first image, no EEPROM", kQE1677Family, LAN_MEMORY_NONE, LAN_MEMORY_OTP, 0, 0, 0xF3, 1, 0xFFFF, 0xF7, 0xF7, 257},
        {"OTP target, full", kQE1377Family, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, 256, 0xA5, 0xF7, 0, 0x6006, 0xA5, 0, 0},
        {"OTP target, invalid", kQE1677Family, LAN_MEMORY_NONE, LAN_MEMORY_OTP, 0, 0, 0x80, 0, 0x6009, 0, 0, 0},
        {"no selection", kQE1377Family, LAN_MEMORY_EEPROM, LAN_MEMORY_NONE, 256, 0xA5, 0, 0, 0xFFFF, 0xA5, 0, 0},
    };
    for (const Case& c : cases) {
        FoundAdapters m(fourAdapters(), c.family);
        ASSERT_TRUE(m.ok()) << m.error();
        LanAdapterRecord& record = lan_record(0);
        record.memoryInUse = c.inUse;
        record.memorySelection = c.selected;
        record.eepromSize = c.eepromSize;
        record.image[0] = c.image0;
        record.otpBuffer[0] = c.otp0;
        record.lastError = 0xFFFF;
        takeSent();
        EXPECT_EQ(m.services(0).check_image_signature(0, 0), c.result) << c.what;
        EXPECT_EQ(record.lastError, c.code) << c.what;
        EXPECT_EQ(record.image[0], c.image0After) << c.what;
        EXPECT_EQ(record.work.targetSignature, c.target) << c.what;
        EXPECT_EQ(record.otpWriteStart, c.writeStart) << c.what;
        EXPECT_TRUE(takeSent().empty()) << c.what;
    }
}

// The room a first image leaves for a second one, by the QE1377 sum of its lengths (158 fits,
// 159 does not), read from the OTP itself (read flag 1).
TEST(LanOtpSignature, RoomForSecondImageOfQE1377) {
    for (const int extra : {0, 1}) {
        // Lengths at 37 (0x64, 100) and 70 (0x3A, 58, or 59): 100 + 58 = 158.
        const std::string keys = std::string("otp.0 = F3\notp.37 = 64\notp.70 = ") + (extra ? "3B" : "3A");
        FoundAdapters m(fourAdapters({{"u1", keys}}), kQE1377Family);
        ASSERT_TRUE(m.ok()) << m.error();
        LanAdapterRecord& record = lan_record(1);
        record.memorySelection = LAN_MEMORY_OTP;
        EXPECT_EQ(m.services(1).check_image_signature(1, 1), extra ? 0 : 1) << extra;
        EXPECT_EQ(record.lastError, extra ? 0x6005u : 0u) << extra;
        EXPECT_EQ(record.otpBuffer[70], 58 + extra) << extra;
    }
}

// The OTP that could not be read refuses programming rather than deciding on stale bytes.
TEST(LanOtpSignature, UnreadableOtpRefuses) {
    FoundAdapters m(fourAdapters(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    LanAdapterRecord& record = lan_record(1);
    record.memorySelection = LAN_MEMORY_OTP;
    record.otpBuffer[0] = 0x00;  // stale: blank
    plat::faults().failNext("DeviceIoControl", 31, 1, 1);
    const std::string said = logOf([&] { EXPECT_EQ(m.services(1).check_image_signature(1, 1), 0); });
    plat::faults().clearAll();
    EXPECT_EQ(record.lastError, 0x0Bu);
    EXPECT_TRUE(logged(said, "Failed to read OTP Block")) << said;
}

// Whether the OTP takes an image and which: its signature and, for a first image, the end of its
// farthest string.
TEST(LanOtpSignature, WritableOtpAndWhichImage) {
    const struct {
        const char* what;
        std::string keys;  // of p1, which has no EEPROM unless told
        int result;
        LanLastError code;
        std::uint32_t target, dataStart;
    } cases[] = {
        {"blank", "otp.0 = 01", 1, 0xFFFF, 0xF3, 0},
        // The farthest string is the one at the greatest word address; it ends at its length
        // plus twice its address.
        {"strings end at 256", "otp.37 = 1A 73\notp.70 = 20 10", 1, 0xFFFF, 0xF7, 257},
        {"strings end at 257", "otp.37 = 1B 73", 0, 0x6005, 0, 0},
        // The pair at 70 is taken first; an equal address later does not replace it.
        {"equal address keeps the pair at 70", "otp.37 = 1B 73\notp.70 = 10 73", 1, 0xFFFF, 0xF7, 257},
        {"greatest address, not longest end", "otp.41 = 30 70\notp.63 = 02 71", 1, 0xFFFF, 0xF7, 257},
        {"full", "otp.0 = F7", 0, 0x6005, 0, 0},
        {"full, EEPROM", "eeprom = 256\notp.0 = F7", 0, 0x6006, 0, 0},
        {"erased byte", "otp.0 = FF", 0, 0x6009, 0, 0},
        {"invalid, EEPROM", "eeprom = 512\notp.0 = FF", 0, 0x6008, 0, 0},
    };
    for (const auto& c : cases) {
        FoundAdapters m(fourAdapters({{"p1", c.keys}}), kQE1677Family);
        ASSERT_TRUE(m.ok()) << m.error();
        LanAdapterRecord& record = lan_record(1);
        std::uint32_t size = 0;
        const LanLastError probed = lan_probe_eeprom_size(kQE1677Family, 1, size);
        ASSERT_EQ(probed == 0, size != 0) << c.what;
        record.eepromSize = size;
        record.lastError = 0xFFFF;
        EXPECT_EQ(m.services(1).check_otp_writable(1, record), c.result) << c.what;
        EXPECT_EQ(record.lastError, c.code) << c.what;
        EXPECT_EQ(record.work.targetSignature, c.target) << c.what;
        EXPECT_EQ(record.work.otpDataStart, c.dataStart) << c.what;
        // The OTP's bytes are left in the image, whatever the answer.
        EXPECT_TRUE(std::equal(record.image.begin(), record.image.begin() + 512, otpOf("p1").begin()))
            << c.what;
    }
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    if (size) bytes[0] = first;
    return bytes;
}

// An image file loaded online and written into the EEPROM: its signature set for the target,
// the whole capacity written (bytes past the file keep the image's), read back unchanged.
TEST(LanEepromImage, WrittenOverTheWholeCapacity) {
    const struct {
        const char* what;
        std::string adapter;
        LanMemoryType target;
        std::size_t fileSize, capacity;
        std::uint8_t signature;
    } cases[] = {
        {"usb 256", "u0", LAN_MEMORY_EEPROM, 200, 256, 0xA5},
        {"pcie 512", "p0", LAN_MEMORY_EEPROM, 300, 512, 0xA5},
        {"pcie MAC only", "p0", LAN_MEMORY_EEPROM_MAC, 7, 512, 0xAA},
    };
    for (const auto& c : cases) {
        FoundAdapters m(fourAdapters(), familyOf(c.adapter));
        ASSERT_TRUE(m.ok()) << m.error();
        const int index = indexOf(c.adapter);
        LanAdapterRecord& record = lan_record(index);
        record.memorySelection = c.target;
        for (std::size_t i = 0; i < record.image.size(); ++i) record.image[i] = 0x5C;
        // Online the file's own first byte is not looked at.
        const std::string path = m.file("image.bin", pattern(c.fileSize, 0xFF));
        ASSERT_EQ(m.services(index).load_input_file(index, 0, c.target, path), 1) << c.what;
        EXPECT_EQ(record.work.capacity, c.capacity) << c.what;
        EXPECT_EQ(record.work.bytesUsed, c.fileSize) << c.what;
        ASSERT_EQ(m.services(index).program_image_block(index, c.target), 1) << c.what;
        std::vector<std::uint8_t> expected = pattern(c.fileSize, c.signature);
        expected.resize(c.capacity, 0x5C);
        const std::vector<std::uint8_t> eeprom = eepromOf(c.adapter);
        EXPECT_EQ(std::vector<std::uint8_t>(eeprom.begin(), eeprom.begin() + c.capacity), expected)
            << c.what;
    }
}

// Refusals before anything is written: a file larger than the EEPROM, a file type other than
// "bin" (case counts), a missing or empty file, an INI file for the PCIe family.
TEST(LanEepromImage, RefusedBeforeWriting) {
    FoundAdapters m(fourAdapters(), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    LanAdapterRecord& record = lan_record(0);
    record.memorySelection = LAN_MEMORY_EEPROM;
    const std::vector<std::uint8_t> before = eepromOf("u0");
    ASSERT_EQ(m.services(0).load_input_file(0, 0, LAN_MEMORY_EEPROM, m.file("big.bin", pattern(257, 0xA5))), 1);
    takeSent();
    EXPECT_EQ(m.services(0).program_image_block(0, LAN_MEMORY_EEPROM), 0);
    EXPECT_EQ(record.lastError, 0x1002u);
    EXPECT_TRUE(takeSent().empty());
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
        LanLastError code;  // 0xFFFF: unchanged
    } files[] = {
        {"image.BIN", pattern(10, 0xA5), 0x12},
        {"image", pattern(10, 0xA5), 0x12},
        {"empty.bin", {}, 0},  // the probe's code
    };
    for (const auto& f : files) {
        const std::string path = m.file(f.name, f.bytes);
        record.lastError = 0xFFFF;
        EXPECT_EQ(m.services(0).load_input_file(0, 0, LAN_MEMORY_EEPROM, path), 0) << f.name;
        EXPECT_EQ(record.lastError, f.code) << f.name;
    }
    EXPECT_EQ(m.services(0).load_input_file(0, 0, LAN_MEMORY_EEPROM, m.file("x.bin", {}) + "-gone.bin"), 0);
    EXPECT_EQ(eepromOf("u0"), before);
    FoundAdapters pcie(fourAdapters(), kQE1677Family);
    lan_record(0).lastError = 0;
    EXPECT_EQ(pcie.services(0).load_input_file(0, 1, LAN_MEMORY_EEPROM, pcie.file("c.ini", {'[', ']'})), 0);
    EXPECT_EQ(lan_record(0).lastError, 0x12u);
}

// An image written into the OTP: the data first, at 1 for a first image or 0x101 for a second
// one, then the signature, then read back byte for byte.
TEST(LanOtpImage, DataBeforeSignatureForEitherImage) {
    const struct {
        const char* what;
        std::string keys;  // of p1
        std::size_t fileSize;
        std::uint8_t signature;
        std::uint16_t dataStart;
    } cases[] = {
        {"first image", "otp.0 = 00", 40, 0xF3, 1},
        {"first image, whole OTP", "otp.0 = 00", 512, 0xF3, 1},
        {"second image", "otp.0 = F3 00 80 0F 16 07 02", 40, 0xF7, 0x101},
        {"second image, 255 data bytes", "otp.0 = F3", 256, 0xF7, 0x101},
    };
    for (const auto& c : cases) {
        FoundAdapters m(fourAdapters({{"p1", c.keys}}), kQE1677Family);
        ASSERT_TRUE(m.ok()) << m.error();
        LanAdapterRecord& record = lan_record(1);
        const std::vector<std::uint8_t> otpBefore = otpOf("p1");
        const std::vector<std::uint8_t> file = pattern(c.fileSize, 0x00);
        ASSERT_EQ(m.services(1).load_input_file(1, 0, LAN_MEMORY_OTP, m.file("otp.bin", file)), 1) << c.what;
        takeSent();
        ASSERT_EQ(m.services(1).program_image_block(1, LAN_MEMORY_OTP), 1) << c.what << record.lastError;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        for (const SentRequest& r : takeSent()) {
            if (r.command == LAN_CMD_OTP_WRITE_BLOCK) writes.emplace_back(r.argument & 0xFFFF, r.argument >> 16);
        }
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> expectedWrites = {
            {c.dataStart, static_cast<std::uint32_t>(c.fileSize - 1)}, {0, 1}};
        EXPECT_EQ(writes, expectedWrites) << c.what;
        const std::vector<std::uint8_t> otp = otpOf("p1");
        EXPECT_EQ(otp[0], c.signature) << c.what;
        EXPECT_TRUE(std::equal(file.begin() + 1, file.end(), otp.begin() + c.dataStart)) << c.what;
        if (c.dataStart == 0x101) {
            EXPECT_TRUE(std::equal(otp.begin() + 1, otp.begin() + 0x101, otpBefore.begin() + 1)) << c.what;
        }
    }
}

// Sizes the OTP cannot take are refused unwritten: no data beside the signature, more data than
// the image's room.
TEST(LanOtpImage, SizesRefusedUnwritten) {
    const struct {
        const char* what;
        std::string keys;
        std::size_t fileSize;
    } cases[] = {
        {"signature alone", "otp.0 = 00", 1},
        {"first image of 513", "otp.0 = 00", 513},
        {"second image of 257", "otp.0 = F3", 257},
    };
    for (const auto& c : cases) {
        FoundAdapters m(fourAdapters({{"p1", c.keys}}), kQE1677Family);
        ASSERT_TRUE(m.ok()) << m.error();
        const std::vector<std::uint8_t> before = otpOf("p1");
        ASSERT_EQ(m.services(1).load_input_file(1, 0, LAN_MEMORY_OTP, m.file("otp.bin", pattern(c.fileSize, 0))), 1);
        takeSent();
        EXPECT_EQ(m.services(1).program_image_block(1, LAN_MEMORY_OTP), 0) << c.what;
        EXPECT_EQ(lan_record(1).lastError, 0x1002u) << c.what;
        EXPECT_TRUE(takeSent().empty()) << c.what;
        EXPECT_EQ(otpOf("p1"), before) << c.what;
    }
}

// Memories that take a write but do not keep it fail the read-back with last error 1: an EEPROM
// cycle lost, an OTP bit stuck clear in the last data byte.
TEST(LanFaultsImage, VerifyCatchesWhatTheMemoryDidNotKeep) {
    {
        FoundAdapters m(fourAdapters(), kQE1677Family);
        ASSERT_TRUE(m.ok()) << m.error();
        lan_record(0).memorySelection = LAN_MEMORY_EEPROM;
        ASSERT_EQ(m.services(0).load_input_file(0, 0, LAN_MEMORY_EEPROM, m.file("e.bin", pattern(64, 0xA5))), 1);
        pcieController("p0").injectFault(sim::PcieFault::EepromWriteLost, -1);
        EXPECT_EQ(m.services(0).program_image_block(0, LAN_MEMORY_EEPROM), 0);
        EXPECT_EQ(lan_record(0).lastError, 1u);
    }
    {
        FoundAdapters m(fourAdapters({{"u0", "keyword.DrvCmdMode = dword:2"}}), kQE1377Family);
        ASSERT_TRUE(m.ok()) << m.error();
        lan_record(0).memorySelection = LAN_MEMORY_EEPROM;
        ASSERT_EQ(m.services(0).load_input_file(0, 0, LAN_MEMORY_EEPROM, m.file("e.bin", pattern(64, 0xA5))), 1);
        usbController("u0").setFault(sim::UsbEthernetFault::EepromWriteLost);
        EXPECT_EQ(m.services(0).program_image_block(0, LAN_MEMORY_EEPROM), 0);
        EXPECT_EQ(lan_record(0).lastError, 1u);
    }
    for (const std::string adapter : {"p1", "u1"}) {
        // A blank OTP; the file's last data byte has bit 0 set, which the cell cannot take.
        FoundAdapters m(fourAdapters({{adapter, "otp.0 = 00"}}), familyOf(adapter));
        ASSERT_TRUE(m.ok()) << m.error();
        std::vector<std::uint8_t> file = pattern(20, 0);
        file[19] = 0x81;
        ASSERT_EQ(m.services(1).load_input_file(1, 0, LAN_MEMORY_OTP, m.file("o.bin", file)), 1);
        if (adapter == "p1") {
            pcieController(adapter).setOtpBitsStuckClear(19, 0x01);
        } else {
            usbController(adapter).setOtpBitsStuckClear(19, 0x01);
        }
        EXPECT_EQ(m.services(1).program_image_block(1, LAN_MEMORY_OTP), 0) << adapter;
        EXPECT_EQ(lan_record(1).lastError, 1u) << adapter;
        EXPECT_EQ(otpOf(adapter)[19], 0x80) << adapter;
    }
}

}  // namespace
}  // namespace lan_test
