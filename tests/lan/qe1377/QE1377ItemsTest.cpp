/*
 * Exercises the named items of a QE1377 adapter: reading them as text from the image and writing
 * them back from text. The fixture puts a built record into the shared adapter 0, attaches the
 * family's services and builds their tables, which must happen before items can be found. A write
 * looks up size, mask, address and kind by the prefixed name and passes them on, while a read
 * needs just the name. Numbers are written as hexadecimal and mostly read back as decimal, which
 * explains many of the expected pairs. Some items sit at fixed bytes, others in descriptor blocks
 * or strings reached through the image's pointers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "lan/LanTables.h"
#include "tests/lan/qe1377/Fixtures.h"

namespace {

using qe1377_test::builtRecord;
using qe1377_test::stringAt;

// Adapter 0 holds an image the builder made; items are read and written as the item value
// services do: keys looked up in the adapter's tables, numbers cut to their low bytes.
class QE1377Items : public testing::Test {
protected:
    // The record is moved in first because the assignment replaces the family code and services as
    // well. Passing false for buildTables leaves the services without rows.
    void use(LanAdapterRecord record, bool buildTables = true) {
        LanAdapterRecord& adapter = lan_record(0);
        adapter = std::move(record);
        adapter.familyCode = LAN_FAMILY_QE1377;
        adapter.services.reset(new L3QE1377Services);
        if (buildTables) adapter.services->build_widget_tables(LAN_FAMILY_QE1377);
    }
    // Adapter 0 is global state, so it is emptied for the next test.
    void TearDown() override { lan_record(0) = LanAdapterRecord{}; }

    LanImage& image() { return lan_record(0).image; }
    L3LanServices& services() { return *lan_record(0).services; }

    // The preset text proves that a read overwrites the value, even for a name it does not know.
    std::string get(const std::string& name) {
        std::string value = "stale";
        EXPECT_EQ(services().get_widgets_value(0, name, value), 1);
        return value;
    }
    void set(const std::string& name, const std::string& value) {
        const std::string key = "QE1377_" + name;
        // Cuts a table entry to one byte, so a mask of -1 arrives as 0xFF. The kind is passed
        // uncut.
        const auto low = [&](LanWidgetMap& map) {
            return static_cast<std::uint8_t>(lan_widget_lookup(map, key));
        };
        services().set_widget_value(lan_record(0), name, value, low(services().get_widget_size_map()),
                                    low(services().get_widget_mask_map()),
                                    low(services().get_widget_address_map()),
                                    lan_widget_lookup(services().get_widget_kind_map(), key));
    }
};

TEST_F(QE1377Items, TablesAndNames) {
    use(builtRecord(0x1377));
    L3LanServices& s = services();
    // Written out here, not taken from the family's table, so that a slip in the table shows.
    const std::vector<std::string> names = {
        "macaddr", "usb2vid", "usb2pid", "usb2did", "usb3vid", "usb3pid", "usb3did", "langid",
        "manufacturer", "product", "serial", "configstring", "interfacestring", "enremwakeup",
        "enselfpower", "enbuspower", "eepromconfigflag0", "eepromconfigflag1", "eepromconfigflag2",
        "eepromconfigflag3", "eepromconfigflag4", "eepromconfigflag5", "FSmaxpower", "HSmaxpower",
        "SSmaxpower", "FSinterruptEPinterval", "HSinterruptEPinterval", "SSinterruptEPinterval",
        "SWModeSuspendNSelect", "SWModePolarity", "LED3Enable", "LED2Enable", "LED1Enable",
        "LED0Enable", "LED1Function", "LED0Function", "LED3Function", "LED2Function",
        "LED1Behavior", "LED2Behavior", "GPIOEnable", "GPIOBuffer", "GPIODirection", "GPIOData",
        "GPIOWake", "GPIOWakePolarity", "GPIOPMEEnable", "GPIOPMEConfiguration", "GPIOPMELength",
        "GPIOPMEPolarity", "GPIOBufferType", "GPIOPMEWOLSelect", "PMEMagicPacketEnable",
        "PMEPerfectDAEnable", "PMEBCPacketEnable", "PMEWUFFEnable",
    };
    // The list has 56 names while the maps hold 83 rows: items such as FilterEnable can be read
    // and written without being listed.
    EXPECT_EQ(s.m_widgetNames, names);
    EXPECT_EQ(s.get_widget_address_map().size(), 83u);
    EXPECT_EQ(s.get_widget_kind_map().size(), 83u);
    EXPECT_EQ(s.get_widget_mask_map().at("QE1377_eepromconfigflag0"), -1);
    // For this item the value equals the offset of idProduct in a USB device descriptor.
    EXPECT_EQ(s.get_widget_mask_map().at("QE1377_usb2pid"), 0x0A);
    EXPECT_TRUE(s.get_widget_image_byte_map().empty());
    // Building again for the same family adds no duplicates. Building for a different family
    // empties the names but leaves the rows in place.
    s.build_widget_tables(LAN_FAMILY_QE1377);
    EXPECT_EQ(s.get_widget_size_map().size(), 83u);
    s.build_widget_tables(LAN_FAMILY_QE1677);
    EXPECT_TRUE(s.m_widgetNames.empty());
    EXPECT_EQ(s.get_widget_size_map().size(), 83u);
}

// Plain numbers come out in decimal, for example vendor 0x0424 as 1060 and product 0x1377 as 4983,
// whereas the config flags come out as hexadecimal padded to their own width. An item without a
// row, or one whose block this image does not have, reads as 0.
TEST_F(QE1377Items, ReadFromABuiltImage) {
    use(builtRecord(0x1377));
    const struct { const char* name; const char* text; } cases[] = {
        {"macaddr", "00:80:0F:13:77:01"},
        {"langid", "1033"},
        {"usb2vid", "1060"},
        {"usb3pid", "4983"},
        {"usb2did", "256"},  // bcdDevice 1 is stored shifted into the high byte
        {"eepromconfigflag0", "07D18007"},
        {"eepromconfigflag1", "016780"},
        {"eepromconfigflag2", "00"},
        {"eepromconfigflag5", "4F008031"},
        {"HSmaxpower", "250"},
        {"FSmaxpower", "250"},
        {"SSmaxpower", "112"},
        {"HSinterruptEPinterval", "4"},
        {"enselfpower", "1"},
        {"enremwakeup", "1"},
        {"GPIOEnable", "65535"},  // the INI reader stores the complement
        {"LED0Function", "0"},
        {"manufacturer", "Maker"},
        {"serial", "0123456789"},
        {"interfacestring", "If"},
        {"FilterWakeUpConfig", "0"},
        {"SWModePolarity", "0"},
        {"noSuchItem", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(c.name), c.text) << c.name;
    }
    // Looking up an unknown name must not insert it into the map.
    EXPECT_EQ(services().get_widget_address_map().count("QE1377_noSuchItem"), 0u);
}

// Input is hexadecimal with or without 0x, so 32 becomes 50 and 10 becomes 16. Values are cut to
// the item's width: 100 for LED3Enable loses all but its low byte 0x00, 7 for GPIOPMELength keeps
// one bit, and -1 for GPIOWake becomes 0xFFFF. Writing SWModePolarity leaves its reading at 0.
TEST_F(QE1377Items, WrittenValuesReadBack) {
    const struct { const char* name; const char* written; const char* read; } cases[] = {
        {"macaddr", "02:11:22:33:44:55", "02:11:22:33:44:55"},
        {"macaddr", "0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F"},
        {"usb2vid", "0424", "1060"},
        {"usb2vid", "0x424", "1060"},
        {"usb3did", "1234", "4660"},
        {"langid", "0407", "1031"},
        {"LED1Function", "A", "10"},
        {"LED3Enable", "1", "1"},
        {"LED3Enable", "100", "0"},
        {"GPIOPMELength", "7", "1"},
        {"PMEWUFFEnable", "0x1", "1"},
        {"GPIOData", "FFF", "4095"},
        {"GPIOWake", "-1", "65535"},
        {"eepromconfigflag4", "1A2B3C4D", "1A2B3C4D"},
        {"eepromconfigflag3", "5", "05"},
        {"FSmaxpower", "32", "50"},
        {"SSmaxpower", "70", "112"},
        {"HSinterruptEPinterval", "10", "16"},
        {"LED2Behavior", "ff", "255"},
        {"product", "New product", "New product"},
        {"configstring", "", ""},
        {"SWModePolarity", "1", "0"},
    };
    for (const auto& c : cases) {
        // A fresh image for each case keeps one write from influencing the next.
        use(builtRecord(0x1377));
        set(c.name, c.written);
        EXPECT_EQ(get(c.name), c.read) << c.name << " = " << c.written;
    }
}

TEST_F(QE1377Items, DescriptorFieldsAreLittleEndianInTheirBlock) {
    use(builtRecord(0x1377));
    set("usb2vid", "0x4321");
    // The block is found through its pointer, which counts words; idVendor is at offset 8 of a
    // device descriptor.
    const std::size_t hsDevice = 2u * image()[QE1377_PAIR_HS_DEVICE + 1];
    EXPECT_EQ(image()[hsDevice + 8], 0x21);
    EXPECT_EQ(image()[hsDevice + 9], 0x43);
    EXPECT_EQ(get("usb3vid"), "1060");  // the SuperSpeed descriptor is its own block
}

// Byte 0x0C holds LED0's function in the low half and LED1's in the high half. A value is cut to
// four bits before it is merged, so 1F stores F and 37 stores 7, and the other half must not
// change.
TEST_F(QE1377Items, FourBitFieldsKeepTheirNeighbour) {
    use(builtRecord(0x1377));
    image()[0x0C] = 0xA5;
    set("LED0Function", "3");
    EXPECT_EQ(image()[0x0C], 0xA3);
    set("LED0Function", "1F");
    EXPECT_EQ(image()[0x0C], 0xAF);
    set("LED1Function", "0");
    EXPECT_EQ(image()[0x0C], 0x0F);
    set("LED1Function", "37");
    EXPECT_EQ(image()[0x0C], 0x7F);
}

TEST_F(QE1377Items, PowerAndWakeupFollowIntoBothConfigurations) {
    // Offset 7 of a configuration descriptor is bmAttributes. The two configurations begin at 138
    // and 174, each right after an 18-byte device descriptor.
    const std::size_t ssAttributes = 138 + 7, hsAttributes = 174 + 7;
    // Both names act on the same bits: bit 0 of byte 0x13 and the self-powered bit 0x40 of both
    // descriptors. Clearing it turns 0xE0 into 0xA0; bit 0x80 is always set in this USB field.
    for (const char* name : {"enselfpower", "enbuspower"}) {
        use(builtRecord(0x1377));
        set(name, "0");
        EXPECT_EQ(image()[0x13] & 0x01, 0) << name;
        EXPECT_EQ(image()[ssAttributes], 0xA0) << name;
        EXPECT_EQ(image()[hsAttributes], 0xA0) << name;
        set(name, "1");
        EXPECT_EQ(image()[0x13] & 0x01, 1) << name;
        EXPECT_EQ(image()[ssAttributes], 0xE0) << name;
        EXPECT_EQ(image()[hsAttributes], 0xE0) << name;
    }
    set("enremwakeup", "0");
    // Remote wake-up is bit 1 of byte 0x13 and 0x20 in the descriptors, so 0xE0 becomes 0xC0 while
    // the self-powered bit stays.
    EXPECT_EQ(image()[0x13] & 0x02, 0);
    EXPECT_EQ(image()[ssAttributes], 0xC0);
    EXPECT_EQ(image()[hsAttributes], 0xC0);

    // The QE1327 has no SuperSpeed block; nothing is written in its place.
    use(builtRecord(0x1327));
    const LanImage before = image();
    set("enremwakeup", "1");
    set("SSmaxpower", "10");
    EXPECT_EQ(image(), before);
    EXPECT_EQ(get("SSmaxpower"), "0");
    EXPECT_EQ(get("usb3vid"), "0");
}

// A string write goes through the full layout, so the neighbours move but keep their text.
TEST_F(QE1377Items, AStringIsLaidOutWithTheOthers) {
    use(builtRecord(0x1377));
    set("product", "A product name much longer than before");
    EXPECT_EQ(get("manufacturer"), "Maker");
    EXPECT_EQ(get("product"), "A product name much longer than before");
    EXPECT_EQ(get("serial"), "0123456789");
    EXPECT_EQ(get("configstring"), "Cfg");
    EXPECT_EQ(get("interfacestring"), "If");
    EXPECT_EQ(stringAt(image(), LAN_STRING_SERIAL),
              stringAt(image(), LAN_STRING_PRODUCT) + image()[QE1377_PAIR_PRODUCT]);

    // Offset 15 of a device descriptor is the product string index.
    const std::size_t ssIndex = 120 + 15, hsIndex = 156 + 15;
    set("product", "");
    // Through the item, an empty product removes the string: its pair length and both indexes
    // become 0, and the serial closes up behind the manufacturer. Writing a text again has to
    // restore index 2, or a host would not ask for the string.
    EXPECT_EQ(image()[QE1377_PAIR_PRODUCT], 0);
    EXPECT_EQ(image()[ssIndex], 0);
    EXPECT_EQ(image()[hsIndex], 0);
    EXPECT_EQ(get("product"), "");
    EXPECT_EQ(stringAt(image(), LAN_STRING_SERIAL),
              stringAt(image(), LAN_STRING_MANUFACTURER) + image()[QE1377_PAIR_MANUFACTURER]);
    set("product", "P");
    EXPECT_EQ(image()[ssIndex], 2);
    EXPECT_EQ(image()[hsIndex], 2);

    use(builtRecord(0x1327));
    set("manufacturer", "");
    // The QE1327's device descriptor starts at 110, with the manufacturer index at offset 14. With
    // that string gone, the product takes the start of the string area.
    EXPECT_EQ(image()[110 + 14], 0);
    EXPECT_EQ(stringAt(image(), LAN_STRING_PRODUCT), QE1377_STRINGS_QE1327);
}

TEST_F(QE1377Items, StringsThatDoNotFitAreRefused) {
    use(builtRecord(0x1377));
    set("product", std::string(126, 'p'));
    EXPECT_EQ(get("product"), std::string(126, 'p'));
    // The write reports nothing to the caller here, so an unchanged image is the sign of refusal.
    const LanImage before = image();
    set("manufacturer", std::string(127, 'm'));
    EXPECT_EQ(image(), before);
    set("manufacturer", std::string(126, 'm'));  // both would end past the image
    EXPECT_EQ(image(), before);
}

TEST_F(QE1377Items, SecondOtpImageResolvesPointersAbove0x80) {
    use(builtRecord(0x1377, [](LanAdapterRecord& r) { r.work.targetSignature = 0xF7; }));
    LanAdapterRecord& record = lan_record(0);
    record.work.targetSignature = 0xF7;
    // Builds the image again, now for OTP memory with the second signature, so that its pointers
    // carry the extra 0x80.
    ASSERT_EQ(build_image_from_ini(record, LAN_MEMORY_OTP), 0);
    EXPECT_EQ(image()[QE1377_PAIR_MANUFACTURER + 1], 0xE0);
    EXPECT_EQ(image()[0xC2], 'M');
    EXPECT_EQ(get("manufacturer"), "Maker");
    EXPECT_EQ(get("usb2vid"), "1060");
    set("serial", "42");
    EXPECT_EQ(get("serial"), "42");
    // The new layout caused by the shorter serial must keep the raised pointers.
    EXPECT_EQ(image()[QE1377_PAIR_MANUFACTURER + 1], 0xE0);
}

TEST_F(QE1377Items, WakeFilterFieldsLiveInItsBlock) {
    use(builtRecord(0x1377, [](LanAdapterRecord& r) {
        r.work.ini.pmeWuffEnable = 1;
        r.work.ini.filterAddressType = 2;
        r.work.ini.filterPatternOffset = 12;
    }));
    const std::size_t block = 2u * image()[QE1377_PAIR_WAKE_FILTER + 1];
    EXPECT_EQ(get("FilterEnable"), "1");
    EXPECT_EQ(get("FilterAddressType"), "2");
    EXPECT_EQ(get("FilterPatternOffset"), "12");
    // The CRC is stored low byte first at the start of the block.
    EXPECT_EQ(get("FilterCRC16"), std::to_string(image()[block] | image()[block + 1] << 8));
    // The top bit of this 32-bit value is set, and it is printed as a signed number.
    EXPECT_LT(std::stoll(get("FilterWakeUpConfig")), 0);

    // Changing fields, even switching the filter off, must leave the pairs alone, otherwise the
    // block could no longer be found.
    const std::vector<std::uint8_t> pairs(image().begin() + 0x3D, image().begin() + 0x43);
    set("FilterPatternOffset", "20");
    set("FilterAddressType", "1");
    set("FilterEnable", "0");
    // The offset was 12 in decimal from the INI values, but an item write parses hexadecimal, so
    // 20 is stored as 0x20.
    EXPECT_EQ(image()[block + 2], 0x20);
    EXPECT_EQ(image()[block + 3], 0x01);
    EXPECT_EQ(std::vector<std::uint8_t>(image().begin() + 0x3D, image().begin() + 0x43), pairs);
    set("FilterMaskPattern1", "0x01020304");
    EXPECT_EQ(image()[block + 8], 0x04);
    EXPECT_EQ(get("FilterMaskPattern1"), "16909060");

    // Without the option the image has no wake filter block, so writes have no target and must be
    // dropped.
    use(builtRecord(0x1377));
    const LanImage before = image();
    set("FilterEnable", "1");
    set("FilterMaskPattern0", "FF");
    EXPECT_EQ(image(), before);
    EXPECT_EQ(get("FilterAddressType"), "0");
}

// With no rows to look up, reads fall back to 0 and writes change nothing, strings and the MAC
// address included.
TEST_F(QE1377Items, NothingWithoutTables) {
    use(builtRecord(0x1377), false);
    const LanImage before = image();
    for (const char* name : {"macaddr", "manufacturer", "enselfpower", "LED0Function", "usb2vid"}) {
        EXPECT_EQ(get(name), "0") << name;
        set(name, "1");
    }
    EXPECT_EQ(image(), before);
}

TEST(QE1377Utf16, KeepsLowBytes) {
    // The high byte 0x30 is dropped, the NUL character stays inside the text, and the odd last
    // byte still counts as a character.
    const std::uint8_t bytes[] = {'a', 0, 'b', 0x30, 0, 0, 'c'};
    EXPECT_EQ(utf16_to_text(bytes, 7), std::string("ab\0c", 4));
    EXPECT_EQ(utf16_to_text(bytes, 0), "");
}

}  // namespace
