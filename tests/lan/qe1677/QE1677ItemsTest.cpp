/*
 * Exercises the named items of a QE1677 adapter against an image and a simulated controller, plus
 * the text form of its user init entries. The offline flag in the record decides where a read
 * goes: to the image bytes, or to registers and PCI configuration space. Writes go into the image
 * in both tests that make them, using the image byte and mask, and some also set a flag bit in
 * another byte. User init entries have a listed name but no table row, so separate functions scan
 * and store them as text. The fixture shares the global adapter 0 and empties it after each test.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "QE1677/L3QE1677Services.h"
#include "lan/LanTables.h"

namespace {

// A controller behind the family object: registers and PCI configuration space as maps, every
// read noted with the slot it named.
class FakeController : public L3QE1677Services {
public:
    std::map<std::uint32_t, std::uint32_t> registers;
    std::map<std::uint32_t, std::uint8_t> config;
    std::vector<int> slots;

    int lan_reg_read(int index, std::uint32_t address, std::uint32_t count,
                     std::uint32_t* values) override {
        slots.push_back(index);
        // Registers lie 4 bytes apart. One missing address fails the whole read, so a test must
        // supply the full run an item asks for, not just the register it uses.
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto found = registers.find(address + 4 * i);
            if (found == registers.end()) return 0;
            values[i] = found->second;
        }
        return 1;
    }
    int lan_pcie_reg_read(int index, std::uint32_t offset, std::uint16_t count,
                          std::uint8_t* bytes) override {
        slots.push_back(index);
        // Indexing the map creates absent bytes as 0, so unlike a register read this cannot fail.
        for (std::uint16_t i = 0; i < count; ++i) bytes[i] = config[offset + i];
        return 1;
    }
};

// Adapter 0 as the item value services use it: tables built, items read from the image when the
// record is offline, stored into the image with the image byte and mask.
class QE1677Items : public testing::Test {
protected:
    void SetUp() override {
        LanAdapterRecord& record = lan_record(0);
        record.familyCode = LAN_FAMILY_QE1677;
        record.offline = 1;
        // Differs from adapter index 0 on purpose, so that a read passing the index in place of
        // the slot is noticed.
        record.slot = 5;
        // The record owns the object; the plain pointer only gives the tests access to the
        // simulated state and is valid until TearDown.
        record.services.reset(controller_ = new FakeController);
        controller_->build_widget_tables(LAN_FAMILY_QE1677);
    }
    void TearDown() override { lan_record(0) = LanAdapterRecord{}; }

    LanImage& image() { return lan_record(0).image; }

    // The item's text; `read` is what the read answers (0 when the device did not answer).
    std::string get(const std::string& name, int read = 1) {
        // Preset so that a read which leaves the text untouched is caught.
        std::string value = "stale";
        EXPECT_EQ(controller_->get_widgets_value(0, name, value), read);
        return value;
    }
    void set(const std::string& name, const std::string& value) {
        const std::string key = "QE1677_" + name;
        // The image byte and mask are passed here, not the register address and mask, because the
        // value is stored in the image.
        const auto low = [&](LanWidgetMap& map) {
            return static_cast<std::uint8_t>(lan_widget_lookup(map, key));
        };
        controller_->set_widget_value(lan_record(0), name, value, low(controller_->get_widget_size_map()),
                                      low(controller_->get_widget_image_mask_map()),
                                      low(controller_->get_widget_image_byte_map()),
                                      lan_widget_lookup(controller_->get_widget_kind_map(), key));
    }

    FakeController* controller_ = nullptr;
};

TEST_F(QE1677Items, TablesAndNames) {
    // Written out here, not taken from the family's table, so that a slip in the table shows.
    const std::vector<std::string> names = {
        "eepromConfig", "macaddr", "subsystemvid", "subsystemid", "auxcurrent", "pmeSupport",
        "ClkPowerEnable", "ASPMControl", "L1Latency", "L0Latency", "LTRSupport", "OBFFSupport",
        "L1PMSubstates", "PciPmL1", "PciPmL2", "ASPML2", "ASPML1", "LED0Enable", "LED1Enable",
        "LED2Enable", "LED3Enable", "LED0Function", "LED1Function", "LED2Function", "LED3Function",
        "LED0CombineEnable", "LED1CombineEnable", "LED2CombineEnable", "LED3CombineEnable", "LED0",
        "LED1", "LED2", "LED3", "LED0Polarity", "LED1Polarity", "LED2Polarity", "LED3Polarity",
        "LEDActivity", "LEDRate", "LEDPulsing", "macSpeedDetect", "macConfiguration",
        "macDuplexMode", "macDuplexDetection", "macDuplexPolarity", "macEEETxClkStopEnable",
        "macRgmiiTxDelayEnable", "macRgmiiRxEnable", "macRefClk25Enable", "macClk125Enable",
        "macEEEEnable", "userInitentry",
    };
    EXPECT_EQ(controller_->m_widgetNames, names);
    for (LanWidgetMap* map : {&controller_->m_widgetAddressMap, &controller_->m_widgetMaskMap,
                              &controller_->m_widgetSizeMap, &controller_->m_widgetKindMap,
                              &controller_->m_widgetImageByteMap, &controller_->m_widgetImageMaskMap,
                              &controller_->m_widgetFlagByteMap, &controller_->m_widgetFlagBitMap}) {
        // There are 52 names but 51 rows, the difference being userInitentry.
        EXPECT_EQ(map->size(), 51u);
        EXPECT_EQ(map->count("QE1677_userInitentry"), 0u);
    }
    // Masks are kept as signed 32-bit numbers, so a mask for bit 31 is negative and has to be
    // compared through the cast.
    EXPECT_EQ(controller_->m_widgetMaskMap.at("QE1677_LED3Polarity"), static_cast<std::int32_t>(0x80000000));
    EXPECT_EQ(controller_->m_widgetFlagBitMap.at("QE1677_L1PMSubstates"), 0x40);
    // For a different family the names are emptied while the rows stay.
    controller_->build_widget_tables(LAN_FAMILY_QE1377);
    EXPECT_TRUE(controller_->m_widgetNames.empty());
    EXPECT_EQ(controller_->m_widgetAddressMap.size(), 51u);
}

// Several items share a byte. From 0xC9 in byte 15, the low three bits give auxcurrent 1 and the
// upper five give pmeSupport 25. In byte 24, 0xD5 has bit 7 set for ASPMControl and 5 in bits 4 to
// 6 for L1Latency. Bytes 11 and 12 form 0x12AB, or 4779, low byte first.
TEST_F(QE1677Items, OfflineReadsTheImage) {
    const std::uint8_t mac[] = {0x00, 0x80, 0x0F, 0x16, 0x07, 0xAB};
    std::copy(std::begin(mac), std::end(mac), image().begin() + 1);
    image()[11] = 0xAB;
    image()[12] = 0x12;
    image()[15] = 0xC9;
    image()[24] = 0xD5;
    image()[29] = 0x5A;
    image()[32] = 0x4D;
    lan_record(0).memoryInUse = LAN_MEMORY_EEPROM;
    const struct { const char* name; const char* text; } cases[] = {
        {"macaddr", "00:80:0F:16:07:AB"},
        {"subsystemvid", "4779"},
        {"auxcurrent", "1"},
        {"pmeSupport", "25"},
        {"ASPMControl", "1"},
        {"L1Latency", "5"},
        {"L0Latency", "5"},
        {"LED1Enable", "1"},
        {"LED0Enable", "0"},
        {"LED2Polarity", "1"},
        {"LED3", "1"},
        {"LEDRate", "3"},
        {"LEDActivity", "1"},
        {"eepromConfig", "0"},
        {"userInitentry", ""},
        {"noSuchItem", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.name), c.text) << c.name;
    }
    // No slot was noted, so none of these reads went to the controller.
    EXPECT_TRUE(controller_->slots.empty());
    EXPECT_EQ(controller_->m_widgetAddressMap.count("QE1677_noSuchItem"), 0u);
}

// A write merges the value under the item's mask and, for items that have one, sets a flag bit in
// bytes 7 to 10. For pmeSupport, 0x19 shifted by 3 is 0xC8, and the kept low bits make it 0xC9.
// The flag is set even when the field keeps its old value or is written as 0, and a flag already
// set stays set. Oversized values are cut: F for auxcurrent becomes 7, and 7 for macConfiguration
// becomes 3.
TEST_F(QE1677Items, WritesChangeTheirBitsAndSetLoadFlags) {
    struct Case {
        const char* name;
        const char* value;
        std::vector<std::pair<std::size_t, std::uint8_t>> before, after;
    };
    const Case cases[] = {
        {"pmeSupport", "19", {{15, 0xC9}}, {{15, 0xC9}, {7, 0x08}}},
        {"auxcurrent", "F", {{15, 0xC8}}, {{15, 0xCF}, {7, 0x04}}},
        {"ASPMControl", "0", {{24, 0xFF}}, {{24, 0x7F}, {10, 0x10}}},
        {"L1Latency", "5", {{24, 0x8F}}, {{24, 0xDF}, {10, 0x08}}},
        {"OBFFSupport", "1", {{20, 0x02}}, {{20, 0x06}, {9, 0x01}}},
        {"subsystemvid", "12AB", {}, {{11, 0xAB}, {12, 0x12}, {7, 0x01}}},
        {"subsystemid", "0x0001ffff", {}, {{13, 0xFF}, {14, 0xFF}, {7, 0x02}}},
        {"macConfiguration", "7", {{27, 0x80}}, {{27, 0x83}}},
        {"LED3Function", "A", {{30, 0x05}}, {{30, 0xA5}}},
        {"LED0", "1", {{33, 0x01}}, {{33, 0x21}}},
        {"pmeSupport", "0", {{7, 0x08}, {15, 0xFF}}, {{7, 0x08}, {15, 0x07}}},
        {"eepromConfig", "1AA", {}, {{0, 0xAA}}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, because a flag left by an earlier write would hide a missing one.
        image() = {};
        for (const auto& [at, byte] : c.before) image()[at] = byte;
        // The expected image starts from the prepared bytes, so the comparison also covers the
        // bits a write must keep.
        LanImage expected = image();
        for (const auto& [at, byte] : c.after) expected[at] = byte;
        set(c.name, c.value);
        EXPECT_EQ(image(), expected) << c.name << " = " << c.value;
    }
}

// Numbers are written in hexadecimal and read in decimal. A MAC address may have single-digit
// parts, and parts after the sixth are ignored.
TEST_F(QE1677Items, WrittenValuesReadBack) {
    const struct { const char* name; const char* written; const char* read; } cases[] = {
        {"macaddr", "00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"macaddr", "a:b:c:d:e:f:10:11", "0A:0B:0C:0D:0E:0F"},
        {"subsystemvid", "12AB", "4779"},
        {"pmeSupport", "19", "25"},
        {"LEDRate", "2", "2"},
        {"macDuplexPolarity", "1", "1"},
    };
    for (const auto& c : cases) {
        image() = {};
        set(c.name, c.written);
        EXPECT_EQ(get(c.name), c.read) << c.name;
    }
}

TEST_F(QE1677Items, NamesWithoutRowsChangeNothing) {
    // Byte 40 is 0x28, the very offset named in the entry below, so storing that entry would
    // change this value.
    image()[40] = 0x11;
    const LanImage before = image();
    set("userInitentry", "START_OFFSET+28+1+2+3+4+5+6");
    set("noSuchItem", "FF");
    EXPECT_EQ(image(), before);
    EXPECT_EQ(controller_->m_widgetFlagByteMap.count("QE1677_noSuchItem"), 0u);
}

TEST_F(QE1677Items, OnlineReadsTheController) {
    lan_record(0).offline = 0;
    // Items read `size` consecutive registers and use the first.
    controller_->registers = {{0x011C, 0x33221100}, {0x0118, 0xFFFF5544}, {0x0010, 0x00A00000},
                              {0x0014, 0}, {0x0018, 0}, {0x001C, 0x00000C00}, {0x0020, 0},
                              {0x0100, 0x00000006}, {0x0104, 0}, {0x0108, 0}, {0x010C, 0}};
    // Bytes 0x42 and 0x43 form 0xC9C0: bits 6 to 8 give auxcurrent 7 and bits 11 to 15 give
    // pmeSupport 25. The layout differs from the image, where both items sit in a single byte. In
    // 0x50, bit 6 gives ASPMControl 1 and bits 3 to 5 give L1Latency 2.
    controller_->config = {{0x2C, 0xAB}, {0x2D, 0x12}, {0x42, 0xC0}, {0x43, 0xC9}, {0x70F, 0x50}};
    const struct { const char* name; const char* text; } cases[] = {
        {"macaddr", "00:11:22:33:44:55"},
        {"subsystemvid", "4779"},
        {"auxcurrent", "7"},
        {"pmeSupport", "25"},
        {"ASPMControl", "1"},
        {"L1Latency", "2"},
        {"LED1Enable", "1"},
        {"LED2Enable", "0"},
        {"LED3Enable", "1"},
        {"LEDRate", "3"},
        {"macConfiguration", "3"},
        {"macEEEEnable", "0"},
        {"LTRSupport", "0"},   // configuration bytes never given read as 0
        {"LED0Polarity", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.name), c.text) << c.name;
    }
    // The reads must name the record's slot.
    for (int slot : controller_->slots) EXPECT_EQ(slot, 5);

    controller_->registers.clear();  // a failing read leaves zeros and answers 0
    EXPECT_EQ(get("macaddr", 0), "00:00:00:00:00:00");
    EXPECT_EQ(get("LED1Enable", 0), "0");
    lan_record(0).memoryInUse = LAN_MEMORY_OTP;
    // Although the record is online, eepromConfig is answered without asking the controller, so
    // the count of noted reads must not grow.
    const std::size_t reads = controller_->slots.size();
    EXPECT_EQ(get("eepromConfig"), "0");
    EXPECT_EQ(controller_->slots.size(), reads);
}

// The scan starts at byte 38 (0x26) and steps over zero bytes one at a time. A non-zero byte opens
// a 6-byte entry, printed as its offset and six bytes in hexadecimal, the last one in lower case.
// After the entry at 38 the scan goes on at 44 and finds the next at 50, or 0x32. An entry may
// begin no later than 506, since 506 + 6 = 512 is the end of the image; non-zero bytes from 507 on
// are ignored.
TEST(QE1677UserInit, Scan) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> bytes;
        const char* text;
    };
    const Case cases[] = {
        {"two entries", {{38, {0x01, 0x10, 0x00, 0x20, 0x00, 0xAB}}, {50, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}}},
         "START_OFFSET+26+01+10+00+20+00+ab+START_OFFSET+32+02+00+00+00+00+01"},
        {"zero bytes start no entry", {{38, {0x00, 0x05}}}, "START_OFFSET+27+05+00+00+00+00+00"},
        {"entry at 506", {{506, {0x7E, 1, 2, 3, 4, 0xCD}}}, "START_OFFSET+1FA+7E+01+02+03+04+cd"},
        {"three digits from 0x100", {{256, {0xEE}}}, "START_OFFSET+100+EE+00+00+00+00+00"},
        {"no room for an entry", {{507, {1, 2, 3, 4, 5}}}, ""},
        {"only zeros", {}, ""},
        {"bytes before the area", {{37, {9}}}, ""},
    };
    for (const Case& c : cases) {
        LanImage image{};
        for (const auto& [at, run] : c.bytes) std::copy(run.begin(), run.end(), image.begin() + at);
        EXPECT_EQ(user_init_text(image), c.text) << c.what;
    }
}

// The offset and the six bytes are hexadecimal, with or without 0x, and the offset must lie from
// 0x26 to 0x1FA. Parts ahead of a START_OFFSET are skipped. If one entry is out of range nothing
// is stored, not even the valid entry before it, so a caller never gets a half-written set.
TEST(QE1677UserInit, EntriesMustLieInTheArea) {
    struct Case {
        const char* what;
        const char* text;
        bool stored;
        std::size_t at;
    };
    const Case cases[] = {
        {"one entry", "START_OFFSET+40+1+2+3+4+5+6", true, 0x40},
        {"prefixed hexadecimal", "START_OFFSET+0x26+0x1+2+3+4+5+6", true, 38},
        {"last place", "START_OFFSET+1FA+1+2+3+4+5+6", true, 506},
        {"entry after other parts", "x+START_OFFSET+100+1+2+3+4+5+6", true, 0x100},
        {"inside the fixed bytes", "START_OFFSET+25+1+2+3+4+5+6", false, 37},
        {"running past the image", "START_OFFSET+1FB+1+2+3+4+5+6", false, 507},
        {"one bad of two", "START_OFFSET+40+1+2+3+4+5+6+START_OFFSET+0+1+2+3+4+5+6", false, 0x40},
    };
    for (const Case& c : cases) {
        LanAdapterRecord record;
        EXPECT_EQ(set_user_init_entries(record, c.text), c.stored) << c.what;
        const std::vector<std::uint8_t> expected = c.stored ? std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}
                                                            : std::vector<std::uint8_t>(6, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(record.image.begin() + c.at, record.image.begin() + c.at + 6),
                  expected) << c.what;
    }
    LanAdapterRecord record;
    // Text without a complete entry counts as success and leaves the image as it was.
    EXPECT_TRUE(set_user_init_entries(record, "START_OFFSET"));
    EXPECT_TRUE(set_user_init_entries(record, "START_OFFSET+40+1+2"));
    EXPECT_EQ(record.image, LanImage{});
}

}  // namespace
