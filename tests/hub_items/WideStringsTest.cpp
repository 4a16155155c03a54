// The string groups of the QH65XX and QH17XX items: the texts a call stores, the completion of a
// group from the hub, where each group goes, and the builders each group reaches.

#include "tests/hub_items/ItemsFixture.h"

#include "hub/config/ItemProgrammer.h"
#include "hub/config/StringLayout.h"

namespace items {
namespace {

// Follows string items from the program call to the builders that write them, for both hub
// families. A call stores the given texts in the string sets of the hub record, reads the missing
// ones of a touched group from hub memory, settles where the group goes, and then reaches a
// builder whose group number lands in host.groups. The tests therefore look at two places: the
// sets for texts, addresses and given marks, and the host for the calls made. Helpers at the top
// write hub memory text for strings the hub already holds.
constexpr std::uint32_t kRelocation65 = 0xBFD242C8;
constexpr std::uint32_t kPrimaryPlace = 0xBFD23204;

// Gives one line of the memory text that open takes; address 0xBF803013 with the single byte 1
// becomes "memory.0xBF803013 = 01" and a newline.
std::string hex_line(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    char head[40];
    std::snprintf(head, sizeof head, "memory.0x%08X =", address);
    std::string line = head;
    for (std::uint8_t b : bytes) {
        // Exactly a space, two hex digits and the terminating NUL.
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", b);
        line += byte;
    }
    return line + "\n";
}

// A string the hub holds: its enable byte, its location record and its descriptor at `at`.
std::string hub_string(std::uint32_t enable, std::uint32_t location, std::uint32_t at,
                       const std::string& text) {
    // Two bytes for each character plus the two header bytes. The cast holds up to 126 characters,
    // or 254 bytes; 127 would give 256 and wrap to 0.
    const auto length = static_cast<std::uint8_t>(2 * text.size() + 2);
    std::vector<std::uint8_t> descriptor = {length, 0x03};
    for (char c : text) {
        descriptor.push_back(static_cast<std::uint8_t>(c));
        descriptor.push_back(0);
    }
    // The location record repeats length and type and then gives the address low byte first; it
    // must agree with the descriptor, or a reading would look elsewhere.
    return hex_line(enable, {1}) +
           hex_line(location, {0, 0, length, 3, static_cast<std::uint8_t>(at),
                               static_cast<std::uint8_t>(at >> 8),
                               static_cast<std::uint8_t>(at >> 16),
                               static_cast<std::uint8_t>(at >> 24)}) +
           hex_line(at, descriptor);
}

// Primary manufacturer and serial of the QH65XX hub, with `m` and `s` characters.
std::string primary_strings(std::size_t m, std::size_t s) {
    // The serial sits at 0xBFD23300, 252 bytes after the manufacturer, so `m` may be at most 125
    // before the two descriptors overlap. The product is left out for the tests to give.
    return hub_string(0xBF803013, 0xBFD23468, 0xBFD23204, std::string(m, 'M')) +
           hub_string(0xBF803015, 0xBFD23478, 0xBFD23400 - 0x100, std::string(s, 'S'));
}

class WideStringsTest : public ItemsTest {
protected:
    StringDescriptorSet& set(int index) { return record(hub_).stringSets[index]; }
};

// The 64-byte rule, by the settings file an offline call reads the hub's revision from.
TEST_F(WideStringsTest, OfflineRevisionDecidesTheNulCharacter) {
    struct Case {
        const char* settings;  // nullptr: no file
        std::size_t characters;
        std::size_t stored;
    };
    // A descriptor takes 2 * n + 2 bytes, and a NUL is added when that is a multiple of 64: 31
    // characters make 64 bytes and 95 make 192, while 30 make 62 and stay as they are. The legacy
    // setting TRUE turns this off, NO keeps it on, and without a settings file nothing is added.
    for (const Case& c : {
             Case{nullptr, 31, 31},
             Case{"[HUB_RESET_DELAY]\nDELAY=1\n", 31, 32},
             Case{"[HUB_RESET_DELAY]\nDELAY=1\n", 95, 96},
             Case{"[HUB_RESET_DELAY]\nDELAY=1\n", 30, 30},
             Case{"[HUB_RESET_DELAY]\nDELAY=1\n[LEGACY_STR_DESC]\nLEGACY_STRING_DESCRIPTOR=TRUE\n",
                  31, 31},
             Case{"[HUB_RESET_DELAY]\nDELAY=1\n[LEGACY_STR_DESC]\nLEGACY_STRING_DESCRIPTOR=\n", 31,
                  31},
             Case{"[HUB_RESET_DELAY]\nDELAY=1\n[LEGACY_STR_DESC]\nLEGACY_STRING_DESCRIPTOR=NO\n",
                  31, 32},
         }) {
        open(kQH65XX);
        // The file outlives a case, so the one that wants no file would otherwise see the settings
        // of an earlier run.
        std::remove(SettingsFilePath().c_str());
        if (c.settings != nullptr) writeSettings(c.settings);
        LogCapture::newText();
        ASSERT_NE(program({{"manufacturer", std::string(c.characters, 'a')}, {"hce1_macaddr",
                           std::string(31, 'b')}}, 0), 0);
        const std::string& stored = set(kPrimarySet).strings[0];
        EXPECT_EQ(stored.size(), c.stored) << (c.settings ? c.settings : "no file");
        if (c.stored > c.characters) {
            EXPECT_EQ(stored.back(), '\0');
        }
        // MAC texts never get the NUL.
        EXPECT_EQ(set(kHce1Set).strings[3].size(), 31u);
        EXPECT_EQ(LogCapture::newText().find("No valid key entry's present in the INI file") !=
                      std::string::npos,
                  c.settings == nullptr);
    }
}

TEST_F(WideStringsTest, StringsOver126CharactersAreRefused) {
    struct Case {
        const FamilyHub* family;
        const char* name;
        std::size_t characters;
        bool accepted;
    };
    // 126 characters make a descriptor of 254 bytes, the longest even length that fits its
    // one-byte length field; 127 would need 256.
    for (const Case& c : {Case{&kQH65XX, "product", 126, true},
                          Case{&kQH65XX, "product", 127, false},
                          Case{&kQH65XX, "hce2_macaddr", 127, false},
                          Case{&kQH17XX, "usb3serial", 127, false},
                          Case{&kQH17XX, "hce_serial", 126, true}}) {
        open(*c.family);
        std::remove(output().c_str());
        LogCapture::newText();
        record(hub_).lastError = 0;
        const int result = program({{c.name, std::string(c.characters, '1')}});
        EXPECT_EQ(result != 0, c.accepted) << c.name << " " << c.characters;
        if (!c.accepted) {
            EXPECT_EQ(record(hub_).lastError, 8u);
            EXPECT_NE(LogCapture::newText().find(
                          "Total string size execeeds Maximum supported limit\n"),
                      std::string::npos);
            EXPECT_FALSE(plat::fileExists(output()));
            EXPECT_TRUE(host.groups.empty());
        }
        // An accepted case leaves its group number here, which would spoil the emptiness check of
        // a later refused one.
        host.groups.clear();
    }
}

TEST_F(WideStringsTest, MacTextsAreStoredWithoutColons) {
    open(kQH65XX);
    ASSERT_NE(program({{"hce1_macaddr", "00:11:22:33:44:55"}}), 0);
    EXPECT_EQ(set(kHce1Set).strings[3], "001122334455");
    EXPECT_EQ(host.groups, std::vector<int>{5});
}

// Only the product given: the group is completed from the hub and stays at its place while its
// total is at most 91 characters.
TEST_F(WideStringsTest, QH65XXPrimaryGroupStaysOrMovesAtItsLimit) {
    struct Case {
        std::size_t manufacturer, product, serial;
        bool moves;
    };
    // 40 + 40 + 11 is 91 and stays; one more serial character makes 92 and moves the group.
    for (const Case& c : {Case{40, 40, 11, false}, Case{40, 40, 12, true}}) {
        open(kQH65XX, primary_strings(c.manufacturer, c.serial));
        host.groups.clear();
        ASSERT_NE(program({{"product", std::string(c.product, 'P')}}), 0);
        EXPECT_EQ(set(kPrimarySet).strings[0], std::string(c.manufacturer, 'M'));
        EXPECT_EQ(set(kPrimarySet).strings[2], std::string(c.serial, 'S'));
        EXPECT_EQ(set(kPrimarySet).descriptorBaseAddress, c.moves ? kRelocation65 : kPrimaryPlace);
        // A moved group is written anew as a whole, so the strings read from the hub count as
        // given too. In a group that stays, only the product does.
        const std::uint32_t given = c.moves ? 1 : 0;
        EXPECT_EQ(set(kPrimarySet).given[0], given);
        EXPECT_EQ(set(kPrimarySet).given[1], 1u);
        EXPECT_EQ(set(kPrimarySet).given[2], given);
        EXPECT_EQ(host.groups, std::vector<int>{1});
    }
}

TEST_F(WideStringsTest, QH65XXMovedGroupsArePackedInGroupOrder) {
    open(kQH65XX);
    // The controller product is listed first, yet the primary group takes the start of the
    // relocation area: packing goes by group, not by item order.
    ASSERT_NE(program({{"hce_product", std::string(53, 'h')},
                       {"manufacturer", std::string(2, 'm')},
                       {"product", std::string(90, 'p')},
                       {"secondary_product", "x"}}),
              0);
    // Primary 2 + 90 + 0 characters: (4 + 2) + (180 + 2) + 2 bytes.
    EXPECT_EQ(set(kPrimarySet).descriptorBaseAddress, kRelocation65);
    EXPECT_EQ(set(kHceSet).descriptorBaseAddress, kRelocation65 + 190);
    EXPECT_EQ(set(kSecondarySet).descriptorBaseAddress, 0xBFD23344u);
    EXPECT_EQ(set(kHce1Set).descriptorBaseAddress, 0u);
    EXPECT_EQ(host.groups, (std::vector<int>{1, 3, 4}));
}

// The relocation area's end: moved strings must end below 0xBFD25000.
TEST_F(WideStringsTest, QH65XXStringAreaEnd) {
    struct Case {
        std::uint32_t relocation;
        bool product92;  // the primary group moves, 190 bytes
        bool accepted;
    };
    // The limit is exclusive. A start of 0xBFD25000 is refused even though nothing moves, while
    // 0xBFD24FFF passes. The 190 bytes are 4 + 182 + 4; starting 190 below the limit they end
    // exactly on it and are refused, starting 192 below they end at 0xBFD24FFE and fit.
    for (const Case& c : {Case{0xBFD25000, false, false}, Case{0xBFD24FFF, false, true},
                          Case{0xBFD25000 - 190, true, false},
                          Case{0xBFD25000 - 192, true, true}}) {
        open(kQH65XX);
        g_hubServices.m_widgetAddressMap["QH65XX_newstrlocation"] = c.relocation;
        std::remove(output().c_str());
        LogCapture::newText();
        const int result =
            program({{"manufacturer", "m"}, {"product", std::string(c.product92 ? 90 : 1, 'p')},
                     {"serial", "s"}});
        EXPECT_EQ(result != 0, c.accepted) << std::hex << c.relocation;
        EXPECT_EQ(LogCapture::newText().find("Total string length exceeds mamimum supported limit") !=
                      std::string::npos,
                  !c.accepted);
        EXPECT_EQ(plat::fileExists(output()), c.accepted);
    }
}

TEST_F(WideStringsTest, NoStringItemsNoStringWork) {
    open(kQH65XX);
    failRead32(0xBF803013);  // a completion read would fail the call
    ASSERT_NE(program({{"vid", "0424"}}), 0);
    EXPECT_TRUE(host.groups.empty());
    open(kQH17XX);
    ASSERT_NE(program({{"vid", "0424"}}), 0);
    EXPECT_EQ(host.relocateCalls, 0);
}

TEST_F(WideStringsTest, QH65XXFailedCompletionOrBuilderFailsTheCall) {
    open(kQH65XX);
    std::remove(output().c_str());
    // This is the enable byte of the primary serial, which completing the group has to read when
    // only the product is given.
    failRead32(0xBF803015);
    EXPECT_EQ(program({{"product", "p"}}), 0);
    EXPECT_TRUE(host.groups.empty());
    host.stringResult = 0;
    EXPECT_EQ(program({{"product", "p"}}), 0);
    EXPECT_FALSE(plat::fileExists(output()));
    host.stringResult = 1;
}

// QH17XX: the sets with a given string take their own places, then the layout; the USB3 strings
// go to their own builder and need no layout.
TEST_F(WideStringsTest, QH17XXGroupsReachTheirBuilders) {
    open(kQH17XX);
    ASSERT_NE(program({{"hce_serial", "123"}}), 0);
    EXPECT_EQ(host.relocateCalls, 1);
    EXPECT_EQ(set(kHceSet).descriptorBaseAddress, 0xBFD228FCu);
    EXPECT_EQ(host.groups, std::vector<int>{4});

    host.groups.clear();
    host.relocateCalls = 0;
    ASSERT_NE(program({{"usb3product", "Hub"}, {"pstimeout", "1"}}), 0);
    EXPECT_EQ(host.relocateCalls, 0);
    EXPECT_EQ(host.usb3Calls, 1);
    // On this family the USB3 strings use the secondary set, at a place of their own.
    EXPECT_EQ(set(kSecondarySet).descriptorBaseAddress, 0xBFCF80B0u);
    EXPECT_TRUE(host.groups.empty());

    host.groups.clear();
    ASSERT_NE(program({{"hce2_product", "b"}, {"usb3serial", "1"}, {"manufacturer", "a"}}), 0);
    // Groups come in number order, not item order, and the USB3 serial does not appear because its
    // builder is counted in usb3Calls.
    EXPECT_EQ(host.groups, (std::vector<int>{1, 6}));

    std::remove(output().c_str());
    host.relocateResult = 0;
    EXPECT_EQ(program({{"serial", "1"}}), 0);
    EXPECT_FALSE(plat::fileExists(output()));
    host.relocateResult = 1;
}

// The QH17XX layout: the hce serial is a group of its own.
TEST_F(WideStringsTest, QH17XXLayoutOfTheControllerSerial) {
    struct Case {
        std::size_t serial;
        std::uint32_t place;
    };
    // The two lengths sit on either side of the switch between places: 29 characters need 60
    // bytes, 30 need 62.
    for (const Case& c : {Case{29, 0xBFD24124}, Case{30, 0xBFCF8C00}}) {
        open(kQH17XX);
        for (StringDescriptorSet& s : record(hub_).stringSets) s = {};
        set(kHceSet).strings[2] = std::string(c.serial, '9');
        set(kHceSet).given[2] = 1;
        ItemCall call(host, hub_, record(hub_), "test");
        // Called directly, without program. The callback stands in for reading missing strings
        // from the hub: it reports success with an empty text, so the serial alone decides the
        // layout.
        ASSERT_TRUE(lay_out_strings(call, [](const std::string&, std::string& text) {
            text = "";
            return true;
        }));
        EXPECT_EQ(set(kHceSet).controllerSerialAddress, c.place) << c.serial;
        // The serial is placed through controllerSerialAddress and not counted in the set, so with
        // no other string the base address and total stay 0.
        EXPECT_EQ(set(kHceSet).descriptorBaseAddress, 0u);
        EXPECT_EQ(set(kHceSet).totalLength, 0u);
    }
}

}  // namespace
}  // namespace items
