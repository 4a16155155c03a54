// The string records of the families with 16-bit addresses on described hubs: what a programmed
// string does to the hub once the hub applied the block with its own decoder, the records of the
// moves, the limits, and reading the controller's strings.

#include <fstream>
#include <iterator>

#include "hub/services/FamilyHelpers.h"
#include "sim/DefaultMachine.h"
#include "sim/usb/ConfigArea.h"
#include "sim/usb/HubFirmware.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Tests build a block through the services, then have the simulated hub decode it into its memory,
// and read the strings back through the services. An error in the records therefore shows as a
// wrong string, without the test knowing their layout.
class StringRecordsTest : public ServicesTest {
protected:
    // Several tests take a missing bConfig.cfg as proof that no block was built, so a file left by
    // an earlier test would make them fail.
    void TearDown() override {
        std::remove("bConfig.cfg");
        ServicesTest::TearDown();
    }

    // The built-in machine, whose hubs hold their factory strings; the hub at `chain` open.
    std::uint8_t openBuiltIn(const char* chain) {
        boot(sim::kDefaultMachine);
        const std::uint8_t hub = openHubAt(chain);
        // The tests take the block from bConfig.cfg and apply it to the hub's memory themselves,
        // so the call only has to produce the file.
        record(hub).widgetFileOnly = 1;
        return hub;
    }

    // Builds the block of the items and lets the hub at `name` apply it: 1, or 0 when the
    // block could not be built.
    int program(std::uint8_t hub, const char* name, const Items& items) {
        std::vector<std::string> names, values;
        for (const auto& [n, v] : items) {
            names.push_back(n);
            values.push_back(v);
        }
        // Returning before the file is opened keeps a block from an earlier call from being
        // applied in place of the one that failed.
        if (g_hubServices.set_widgets_values(hub, names, values) == 0) return 0;
        std::ifstream in("bConfig.cfg", std::ios::binary);
        const std::vector<std::uint8_t> block{std::istreambuf_iterator<char>(in), {}};
        // The flag is false for these families with 16-bit addresses; the tests of the 32-bit
        // families pass true.
        sim::applyConfigBlock(block, false, usb().hub(name)->firmware->memory());
        return 1;
    }

    // A failed read marks the test as failed but doesn't stop it; the caller then compares
    // whatever values were stored.
    std::vector<std::string> read(std::uint8_t hub, const std::vector<std::string>& names) {
        std::vector<std::string> values;
        EXPECT_EQ(g_hubServices.get_widgets_values(names, values, hub), 1);
        return values;
    }
};

// "Orvane" takes 12 bytes from 0x3016, so the product starts at 0x3022. The new name has 16
// characters, or 32 bytes, and would run over it; the product has to be read first and written
// again from 0x3036. It isn't among the items, so it must come back unchanged.
TEST_F(StringRecordsTest, QH9207StringsBehindANewOneMoveWithIt) {
    const std::uint8_t hub = openBuiltIn("1-1");
    ASSERT_EQ(program(hub, "qh9207", {{"manufacturer", "Acme Corporation"}, {"serial", "S-1"}}), 1);
    EXPECT_EQ(read(hub, {"manufacturer", "product", "serial"}),
              (std::vector<std::string>{"Acme Corporation", "USB2 Hub", "S-1"}));
}

TEST_F(StringRecordsTest, QH9207SerialAloneGoesBehindTheStringsThere) {
    const std::uint8_t hub = openBuiltIn("1-1");
    HubRecord& r = record(hub);
    // The set is emptied and only index 2, the serial, is marked as given. The helper has to fetch
    // the other two strings from the hub to find where the serial goes.
    r.stringSets[0] = {};
    r.stringSets[0].strings[2] = "S1";
    r.stringSets[0].given[2] = 1;
    std::vector<ConfigWriteRecord> records(2048);
    std::int32_t counter = 0;
    ASSERT_EQ(FamilyHelperOf(hub)->UpdateHubString(hub, counter, records.data()), 1);
    // "Orvane" and "USB2 Hub": 14 characters from 0x3016.
    ASSERT_EQ(counter, 2) << "left on the enable record";
    // 14 characters take 28 bytes, and 0x3016 + 28 = 0x3032. The data is plain two-byte characters
    // without a descriptor header.
    EXPECT_EQ(records[0].address, 0x3032u);
    EXPECT_EQ(std::vector<std::uint8_t>(records[0].data, records[0].data + records[0].length),
              (std::vector<std::uint8_t>{'S', 0, '1', 0}));
    EXPECT_EQ(records[1].address, 0x3015u);
    // The length counts characters, so "S1" gives 2 although its data has 4 bytes.
    EXPECT_EQ(records[1].data[0], 2);
    EXPECT_EQ(records[2].address, 0x3008u);
    // This record sets bit 0 instead of writing the whole byte, so the other bits of 0x3008 keep
    // their values.
    EXPECT_EQ(records[2].mode, kConfigSetBits);
    EXPECT_EQ(records[2].data[0], 0x01);
    // The strings fetched from the hub are left in the set, with their lengths in characters:
    // "USB2 Hub" has 8.
    EXPECT_EQ(r.stringSets[0].strings[0], "Orvane");
    EXPECT_EQ(r.stringSets[0].currentLength[1], 8u);
}

// Both chains change in one block. The 19-character manufacturer pushes the product back, while in
// the USB3 chain the manufacturer stays and the strings behind it change. The serial was not given
// and reads empty, so a move must not invent one.
TEST_F(StringRecordsTest, QH21XXAndQH23XXPrimaryAndUsb3StringsMoveAndStay) {
    struct Case {
        const char* chain;
        const char* name;
    };
    for (const Case c : {Case{"1-2", "qh21xx"}, Case{"1-3-2", "qh23xx"}}) {
        const std::uint8_t hub = openBuiltIn(c.chain);
        ASSERT_EQ(program(hub, c.name, {{"manufacturer", "A longer maker name"},
                                        {"usb3product", "Fast Hub"},
                                        {"usb3serial", "U3-0001"}}),
                  1)
            << c.name;
        EXPECT_EQ(read(hub, {"manufacturer", "product", "serial", "usb3manufacturer",
                             "usb3product", "usb3serial"}),
                  (std::vector<std::string>{"A longer maker name", "USB2 Hub", "", "Orvane",
                                            "Fast Hub", "U3-0001"}))
            << c.name;
    }
}

TEST_F(StringRecordsTest, AQH23XXProductOffsetOutsideTheStringAreaIsRefused) {
    // The product's place follows the manufacturer: "productoffset" (0x4277) says where it is.
    const struct {
        // High byte first, as it lies in memory. The cases mark the limits: 0x4328 is refused,
        // 0x4329 and 0x43FF are accepted, and 0x4400 is refused again.
        std::vector<std::uint8_t> offset;
        bool usable;
    } cases[] = {
        {{0x00, 0x00}, false},  // an empty string table
        {{0x43, 0x28}, false},
        {{0x44, 0x00}, false},  // the USB3 strings
        {{0x43, 0x29}, true},
        {{0x43, 0xFF}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.offset[0] << 8 | c.offset[1]));
        const std::uint8_t hub = openBuiltIn("1-3-2");
        // The offset is changed in the hub's memory after it was opened, so the helper must read
        // it when the strings are set.
        usb().hub("qh23xx")->firmware->memory().write(0x4277, c.offset);
        LogCapture::newText();
        // The file is removed for each case, so that a block from an earlier one can't be taken
        // for the result of this one.
        std::remove("bConfig.cfg");
        EXPECT_EQ(g_hubServices.set_widgets_values(hub, {"product"}, {"P"}), c.usable ? 1 : 0);
        if (!c.usable) {
            EXPECT_EQ(record(hub).lastError, 8u);
            EXPECT_FALSE(std::ifstream("bConfig.cfg").good());
            EXPECT_NE(LogCapture::newText().find("Invalid product string offset"), std::string::npos);
        }
    }
}

// The first block leaves the product out, and it reads empty with the serial directly behind the
// manufacturer. The second block gives only the product, so the helper must fetch the serial from
// the hub and write it again further back. Language id 1033 is 0x0409, US English.
TEST_F(StringRecordsTest, ControllerStringsTakeTheirPlaceInTheChain) {
    const std::uint8_t hub = openBuiltIn("1-2");
    ASSERT_EQ(program(hub, "qh21xx", {{"hce_manufacturer", "Maker"}, {"hce_serial", "C-7"}}), 1);
    EXPECT_EQ(read(hub, {"hce_languageid", "hce_manufacturer", "hce_product", "hce_serial"}),
              (std::vector<std::string>{"1033", "Maker", "", "C-7"}));
    // Then a product between them: the serial moves behind it.
    ASSERT_EQ(program(hub, "qh21xx", {{"hce_product", "Function"}}), 1);
    EXPECT_EQ(read(hub, {"hce_manufacturer", "hce_product", "hce_serial"}),
              (std::vector<std::string>{"Maker", "Function", "C-7"}));
}

TEST_F(StringRecordsTest, LimitsRefuseBeforeAnyBlock) {
    struct Case {
        const char* chain;
        Items items;
        bool fits;
    };
    const std::string s30(30, 'a'), s31(31, 'b');
    // Three strings of 30 make 90 characters and fit, while 91 are refused, in the primary and the
    // USB3 set alike. For the controller's strings 60 fit and 61 don't. A single QH9207 string may
    // have 127 characters, but not 128.
    for (const Case& c : {
             Case{"1-2", {{"manufacturer", s30}, {"product", s30}, {"serial", s30}}, true},
             Case{"1-2", {{"manufacturer", s30}, {"product", s30}, {"serial", s31}}, false},
             Case{"1-2", {{"usb3manufacturer", s30}, {"usb3product", s30}, {"usb3serial", s31}}, false},
             Case{"1-2", {{"hce_manufacturer", s30}, {"hce_product", s30}}, true},
             Case{"1-2", {{"hce_manufacturer", s30}, {"hce_product", s31}}, false},
             // Beyond 90 the total refuses first; QH9207's strings have no total.
             Case{"1-2", {{"usb3serial", std::string(127, 'c')}}, false},
             Case{"1-1", {{"serial", std::string(127, 'c')}}, true},
             Case{"1-1", {{"serial", std::string(128, 'c')}}, false},
         }) {
        // The machine boots anew for each case, so strings set by an earlier case don't count
        // towards the total.
        const std::uint8_t hub = openBuiltIn(c.chain);
        LogCapture::newText();
        std::vector<std::string> names, values;
        for (const auto& [n, v] : c.items) {
            names.push_back(n);
            values.push_back(v);
        }
        EXPECT_EQ(g_hubServices.set_widgets_values(hub, names, values), c.fits ? 1 : 0)
            << c.items.back().second.size();
        if (!c.fits) {
            EXPECT_EQ(record(hub).lastError, 8u);
            EXPECT_NE(LogCapture::newText().find("Total string size crossed maximum size"),
                      std::string::npos);
        }
    }
}

TEST_F(StringRecordsTest, ADescriptorOf64BytesGetsANul) {
    const std::uint8_t hub = openBuiltIn("1-2");
    // 31 characters take 62 bytes, and the two-byte header brings the descriptor to exactly 64.
    // One NUL character is added, so the stored length becomes 66.
    ASSERT_EQ(program(hub, "qh21xx", {{"manufacturer", std::string(31, 'm')}}), 1);
    std::uint8_t length[2] = {};
    ASSERT_EQ(hubs().ReadMemory(hub, 0x426F, 0, length, 2, nullptr, 0), 1);
    EXPECT_EQ(length[1], 66);
}

TEST_F(StringRecordsTest, AChainThatStopsOrIndexZeroReadsEmpty) {
    boot(std::string(sim::kDefaultMachine));
    const std::uint8_t hub = openHubAt("1-2");
    // Product index 2, but the chain holds a 0 length after the language descriptor.
    ASSERT_TRUE(usb().hub("qh21xx") != nullptr);
    sim::HubMemory& memory = usb().hub("qh21xx")->firmware->memory();
    // The manufacturer index is 0, which means no string, whatever the chain holds. The product
    // index is 2, so finding it means walking the chain, and the 0 length at 0x4198 must end that
    // walk. Both read as empty strings, and the call still succeeds.
    memory.write(0x42DC, 0x00);
    memory.write(0x42DD, 0x02);
    memory.write(0x4198, 0x00);
    EXPECT_EQ(read(hub, {"hce_manufacturer", "hce_product"}),
              (std::vector<std::string>{"", ""}));
}

TEST_F(StringRecordsTest, AFailedReadInAMoveFailsTheBlock) {
    const std::uint8_t hub = openBuiltIn("1-1");
    // The product is read back to move it behind a new manufacturer; that read fails.
    usb().failTransfers(sim::TransferStatus::Stall, 1,
                        [](const sim::UsbNode&, const sim::SetupPacket& setup) {
                            // A memory read carries its address in wValue, and 0x3022 is where the
                            // product starts, 12 bytes behind the start of "Orvane". Matching the
                            // address lets the other reads of the call succeed.
                            return setup.bRequest == 0x04 && setup.wValue == 0x3022;
                        });
    EXPECT_EQ(g_hubServices.set_widgets_values(hub, {"manufacturer"}, {"New"}), 0);
    // Without the old product the move can't be written in full, so no file may be left that would
    // lose it.
    EXPECT_FALSE(std::ifstream("bConfig.cfg").good());
}

}  // namespace
}  // namespace services
