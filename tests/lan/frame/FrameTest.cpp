/*
 * Checks what the two adapter families share: name tables, the services a family overrides or
 * leaves to the base, the per-adapter records, the filtering of the last error, and the bytes
 * changed in an image before it is written. Tests that change the process-wide records, driver
 * handles and counts run under the AdapterTable fixture, whose teardown resets them for the next
 * test. The other tests work on objects of their own or only read shared tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "lan/ImageSignature.h"
#include "lan/L3LanServices.h"
#include "lan/LanErrors.h"
#include "lan/LanTables.h"

namespace {

// The process-wide table and handles as discovery leaves them, restored after each test.
class AdapterTable : public testing::Test {
protected:
    void TearDown() override {
        // Assigning a fresh record also destroys the services object that the old one owned, so no
        // family object outlives its test.
        for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
        g_qe1377Driver = g_qe1677Driver = LAN_INVALID_HANDLE;
        g_qe1377AdapterCount = g_qe1677AdapterCount = 0;
    }
};

TEST(LanTables, ErrorNamesPerFamily) {
    const std::vector<std::string> suffixes = {"SUCCESS", "FAIL", "DEVICE_NOT_FOUND",
                                               "INVALID_HANDLE", "INVALID_PARAMETER",
                                               "ACCESS_DENIED", "ADAPTER_BUSY"};
    // The position in `suffixes` is the error code itself, so reordering either table breaks the
    // lookup: code 2 must give "QE1677_ERROR_DEVICE_NOT_FOUND" in one and
    // "QE1377_ERROR_DEVICE_NOT_FOUND" in the other.
    for (std::size_t code = 0; code < suffixes.size(); ++code) {
        EXPECT_EQ(kQE1677ErrorNameTable[code], "QE1677_ERROR_" + suffixes[code]);
        EXPECT_EQ(kQE1377ErrorNameTable[code], "QE1377_ERROR_" + suffixes[code]);
    }
}

TEST(LanTables, ItemNameListsEndWithEnd) {
    // The sizes include the closing "END": 52 items and the end mark make 53 here, 56 and the mark
    // make 57 for the QE1377. An added item must go before "END", and these numbers move with it.
    EXPECT_EQ(std::size(kQE1677WidgetNameList), 53u);
    EXPECT_EQ(kQE1677WidgetNameList[0], "eepromConfig");
    EXPECT_EQ(kQE1677WidgetNameList[51], "userInitentry");
    EXPECT_EQ(kQE1677WidgetNameList[52], "END");
    EXPECT_EQ(std::size(kQE1377WidgetNameList), 57u);
    EXPECT_EQ(kQE1377WidgetNameList[0], "macaddr");
    EXPECT_EQ(kQE1377WidgetNameList[55], "PMEWUFFEnable");
    EXPECT_EQ(kQE1377WidgetNameList[56], "END");
}

TEST(LanServices, SkuMapHoldsTheFiveUsbSkus) {
    L3QE1677Services services;
    const std::map<std::string, std::string> expected = {
        {"QE1327", "HARTOSK"}, {"QE1374", "HARTOSK"}, {"QE1377", "HARTOSK"},
        {"QE3302", "HARTOSK"}, {"QE3308", "HARTOSK"}};
    EXPECT_EQ(services.m_skuFamilyMap, expected);
}

TEST(LanServices, MaskShiftOnlyInTheQE1677Family) {
    L3QE1677Services pcie;
    L3QE1377Services usb;
    // The shift is the position of the lowest set bit: 0x01C0 has bits 6, 7 and 8 set and gives 6.
    // A mask without bits gives 32, the width of the mask, so callers can tell it from a mask that
    // starts at bit 0.
    const struct { std::uint32_t mask; int shift; } cases[] = {
        {0x1, 0}, {0xF0, 4}, {0x80000000, 31}, {0, 32}, {0x01C0, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(pcie.get_mask_shift(c.mask), c.shift) << std::hex << c.mask;
        // The USB family inherits the base version, which answers 0 whatever the mask, even for
        // 0xF0.
        EXPECT_EQ(usb.get_mask_shift(c.mask), 0);
        EXPECT_EQ(g_lanServices.get_mask_shift(c.mask), 0);
    }
    EXPECT_EQ(lowest_bit_of_byte(0), 8);
    EXPECT_EQ(lowest_bit_of_byte(0x01), 0);
    EXPECT_EQ(lowest_bit_of_byte(0xF0), 4);
    EXPECT_EQ(lowest_bit_of_byte(0x80), 7);
}

TEST(LanServices, SlotsTheUsbFamilyLeavesToTheBaseFail) {
    L3QE1377Services usb;
    std::uint8_t bytes[4] = {};
    const std::uint32_t words[1] = {};
    std::string text = "untouched";
    // A result of 0 means failure in these slots. The output string must also keep its old text,
    // which is why it starts out as "untouched".
    EXPECT_EQ(usb.lan_pcie_reg_read(0, 0x2C, 2, bytes), 0);
    EXPECT_EQ(usb.lan_pcie_reg_write(0, 0x2C, 1, words), 0);
    EXPECT_EQ(usb.OrvLANSetLinkMode(0, "100fd"), 0);
    EXPECT_EQ(usb.OrvLANSetLinkState(0, "up"), 0);
    EXPECT_EQ(usb.OrvLANPing(0, "10.0.0.1", 0), 0);
    EXPECT_EQ(usb.get_src_ip(0, text), 0);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(usb.get_mask_shift(0xF0), 0);
}

TEST_F(AdapterTable, RecordsStartEmptyAndClearingReleasesTheFamilyObject) {
    // A local struct cannot use an automatic variable of the enclosing function, so the counter
    // has to be static.
    static int destroyed = 0;
    struct Counted : L3QE1377Services {
        ~Counted() override { ++destroyed; }
    };
    LanAdapterRecord& record = lan_record(3);
    EXPECT_EQ(record.services, nullptr);
    EXPECT_EQ(record.state, LAN_ADAPTER_NONE);
    EXPECT_EQ(record.image[0], 0);
    record.services.reset(new Counted);
    record.lastError = 0x6002;
    // The record owns its services, so overwriting it deletes the object through the base pointer.
    // That relies on the virtual destructor, and `destroyed` shows that the derived one ran.
    record = LanAdapterRecord{};
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(record.services, nullptr);
    EXPECT_EQ(record.lastError, 0u);
}

TEST_F(AdapterTable, LastErrorReflectsTheFamilysDriverAndCount) {
    struct Case {
        const char* what;
        LanFamilyCode family;
        LanDriverHandle usbDriver, pcieDriver;
        std::uint32_t usbCount, pcieCount;
        LanLastError stored, reported;
    };
    // A stored 0x6000 is passed on even when the driver is closed. Otherwise the family's own
    // driver must be open, with a handle that is neither 0 nor LAN_INVALID_HANDLE, and its count
    // must exceed the index. If not, a QE1377 reports 1 and a QE1677 reports 2. Several rows leave
    // the other family's driver open, so consulting the wrong family would show.
    const Case cases[] = {
        {"access denied survives a closed driver", LAN_FAMILY_QE1377, 0, 0, 0, 0, 0x6000, 0x6000},
        {"QE1377 after close-all", LAN_FAMILY_QE1377, 0, 7, 2, 2, 0x6001, 1},
        {"QE1377 never opened", LAN_FAMILY_QE1377, LAN_INVALID_HANDLE, 7, 2, 2, 0x6001, 1},
        {"QE1377 index beyond count", LAN_FAMILY_QE1377, 7, 0, 1, 0, 0x6001, 1},
        {"QE1377 found", LAN_FAMILY_QE1377, 7, 0, 2, 0, 0x6001, 0x6001},
        {"QE1677 after close-all", LAN_FAMILY_QE1677, 7, 0, 2, 2, 6, 2},
        {"QE1677 found", LAN_FAMILY_QE1677, 0, 9, 0, 2, 6, 6},
        {"chip not recognised", LAN_FAMILY_UNKNOWN, 7, 9, 2, 2, 6, 1},
    };
    for (const Case& c : cases) {
        g_qe1377Driver = c.usbDriver;
        g_qe1677Driver = c.pcieDriver;
        g_qe1377AdapterCount = c.usbCount;
        g_qe1677AdapterCount = c.pcieCount;
        // All cases use index 1, so a count of 1 leaves the adapter out and a count of 2 is the
        // smallest that includes it.
        lan_record(1).familyCode = c.family;
        lan_record(1).lastError = c.stored;
        EXPECT_EQ(GetOrvLANLastErr(1), c.reported) << c.what;
    }
    // An index one past the last record is answered with 1.
    EXPECT_EQ(GetOrvLANLastErr(LAN_MAX_ADAPTERS), 1u);
}

// Byte 0 and the pointer window of an image about to be written.
TEST(ImageSignature, MovesQE1377PointersOnly) {
    struct Case {
        const char* what;
        LanFamilyCode family;
        LanMemoryType target, inUse, selection;
        std::uint32_t otpImage, signature;
        std::uint8_t pointerBefore, signatureAfter, pointerAfter;
    };
    // Pointers count 16-bit words, so the second OTP image, 256 bytes further on, adds 0x80: 0x31
    // becomes 0xB1. Copying from that image to EEPROM takes it off again, 0xB1 to 0x31. The QE1677
    // rows keep byte 48 as it was, because there it is no pointer. Byte 0 takes `targetSignature`
    // for OTP, while the EEPROM targets get 0xA5 or, for the MAC-only one, 0xAA.
    const Case cases[] = {
        {"second OTP image", LAN_FAMILY_QE1377, LAN_MEMORY_OTP, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 1, 0xF7, 0x31, 0xF7, 0xB1},
        {"first OTP image", LAN_FAMILY_QE1377, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, 0, 0xF3, 0x31, 0xF3, 0x31},
        {"EEPROM from OTP image 2", LAN_FAMILY_QE1377, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, 2, 0, 0xB1, 0xA5, 0x31},
        {"EEPROM from OTP image 1", LAN_FAMILY_QE1377, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, 1, 0, 0x31, 0xA5, 0x31},
        {"QE1677 second OTP image", LAN_FAMILY_QE1677, LAN_MEMORY_OTP, LAN_MEMORY_OTP, LAN_MEMORY_OTP, 1, 0xF7, 0x31, 0xF7, 0x31},
        {"QE1677 from OTP image 2", LAN_FAMILY_QE1677, LAN_MEMORY_EEPROM, LAN_MEMORY_OTP, LAN_MEMORY_EEPROM, 2, 0, 0xB1, 0xA5, 0xB1},
        {"QE1677 MAC-only EEPROM", LAN_FAMILY_QE1677, LAN_MEMORY_EEPROM_MAC, LAN_MEMORY_EEPROM, LAN_MEMORY_EEPROM_MAC, 0, 0, 0x31, 0xAA, 0x31},
    };
    for (const Case& c : cases) {
        LanAdapterRecord record;
        record.familyCode = c.family;
        record.memoryInUse = c.inUse;
        record.memorySelection = c.selection;
        record.otpImage = c.otpImage;
        record.work.targetSignature = c.signature;
        record.image[48] = c.pointerBefore;  // the BOS pointer, or a user init byte
        set_image_signature(record, c.target);
        EXPECT_EQ(record.image[0], c.signatureAfter) << c.what;
        EXPECT_EQ(record.image[48], c.pointerAfter) << c.what;
        // A pointer of 0 marks a block that is not there; moving it by 0x80 would make it appear
        // present.
        EXPECT_EQ(record.image[50], 0) << c.what << ": an absent block stays absent";
    }
}

}  // namespace
