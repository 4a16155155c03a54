// What the built-in machine's hubs hold from the factory, read through the items, and the
// default configuration block the tree ships.

#include "sim/DefaultMachine.h"
#include "tests/hub_items/ItemsFixture.h"

namespace items {
namespace {

// Boots the built-in machine, points the fixture at one of its hubs and compares the item texts it
// reads with fixed expectations. openBuiltIn() has to run before read(), which depends on the
// family, the hub and the loaded maps. A separate test compares a shipped block file byte for byte
// and needs no machine.
class FactoryStringsTest : public ItemsTest {
protected:
    void openBuiltIn(const FamilyHub& family, std::string_view chain) {
        family_ = family;
        boot(sim::kDefaultMachine);
        hub_ = openAt(chain);
        HubRecord& r = record(hub_);
        r.familyCode = family.code;
        r.chipNumber = family.chip;
        // The maps live in the shared g_hubServices, so they are loaded again whenever the family
        // changes.
        load_widget_map(family.family, static_cast<std::int32_t>(family.code),
                        g_hubServices.m_widgetAddressMap, g_hubServices.m_widgetMaskMap,
                        g_hubServices.m_widgetNameList);
    }
};

TEST_F(FactoryStringsTest, TheBuiltInHubsReadTheirFactoryStrings) {
    struct Case {
        const FamilyHub& family;
        const char* chain;
        std::vector<std::pair<const char*, const char*>> texts;
    };
    // An empty serial is a successful read of no text; a failing read would give "failed" instead.
    const std::vector<std::pair<const char*, const char*>> usb3 = {
        {"manufacturer", "Orvane"}, {"product", "USB2 Hub"},    {"serial", ""},
        {"usb3manufacturer", "Orvane"}, {"usb3product", "USB3 Hub"}, {"usb3serial", ""},
        {"languageid", "1033"}};
    // The QH9207 case lists no usb3 items, while the other two hubs share one list.
    for (const Case& c : {Case{kQH9207, "1-1",
                               {{"manufacturer", "Orvane"}, {"product", "USB2 Hub"},
                                {"serial", ""}, {"languageid", "1033"}}},
                          Case{kQH21XX, "1-2", usb3}, Case{kQH23XX, "1-3-2", usb3}}) {
        openBuiltIn(c.family, c.chain);
        for (const auto& [name, text] : c.texts) {
            EXPECT_EQ(read(name), text) << c.family.name << " " << name;
        }
        std::uint8_t language[4] = {};
        // These bytes are a USB string descriptor: length 4, type 3, then the language 0x0409 in
        // little-endian order, which is the 1033 that languageid reads as.
        ASSERT_EQ(hubs().ReadMemory(hub_, 0x4194, 0, language, 4, nullptr, 0), 1);
        EXPECT_EQ(std::vector<std::uint8_t>(language, language + 4),
                  (std::vector<std::uint8_t>{0x04, 0x03, 0x09, 0x04}));
    }
}

TEST(DefaultBlockFileTest, TheTreeShipsTheQH21XXDefaultBlock) {
    std::ifstream in(std::string(KELTRA_TEST_DATA) +
                         "/../../hub/config/DefaultBin/QH21X6_SSDisable_V1.06.bin",
                     std::ios::binary);
    // A file that cannot be opened yields an empty vector, so the comparison below fails in that
    // case too.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x80, 0x3C, 0x00, 0xFE, 0x01, 0x01, 0x20, 0x83,
                                                0x01, 0x20, 0x83, 0x01, 0x20, 0x83, 0x01, 0x20,
                                                0xFF}));
}

}  // namespace
}  // namespace items
