// The string records of the QH65XX and QH17XX families on described hubs: which records a set
// gives, and the strings a hub reads after it applied the block a call built.

#include <fstream>
#include <iterator>

#include "hub/access/CHubClassVirtual.h"
#include "hub/config/ConfigItems.h"
#include "hub/services/FamilyHelpers.h"
#include "sim/usb/ConfigArea.h"
#include "sim/usb/HubFirmware.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

// Descriptor "ABC" at 0xBFD23204, "Hub" at 0xBFD2320C, "123" at 0xBFD23214, each with its
// location record and id; USB3 strings "Orv" at offset 0x100 and "USB" at 0x108.
constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 4
[hub qh65]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2651
family = QH65XX
sku = QH6512
memory.0xBF803013 = 01 02 03
memory.0xBFD23468 = 01 07 08 00 04 32 D2 BF
memory.0xBFD23470 = 01 08 08 00 0C 32 D2 BF
memory.0xBFD23478 = 01 09 08 00 14 32 D2 BF
memory.0xBFD23204 = 08 03 41 00 42 00 43 00 08 03 48 00 75 00 62 00 08 03 31 00 32 00 33 00
[hub qh17]
at = 1-2
ports = 7
vid = 0x0424
pid = 0x2729
family = QH17XX
sku = QH1729
memory.0xBFCF8014 = 08 00 00 01 08 00 08 01 00 00 00 00
memory.0xBFCF804E = 01 02 00
memory.0xBFCF8100 = 08 03 4F 00 72 00 76 00 08 03 55 00 53 00 42 00
memory.0xBFD232CC = 10 01
)";

// An address and the bytes written there, which is what the tests compare. The comparison needs
// the defaulted operator, and leaves out the other fields of a ConfigWriteRecord.
struct Written {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Written&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it in failure messages, so records
// show as hex addresses and bytes.
void PrintTo(const Written& w, std::ostream* os) {
    char text[24];
    std::snprintf(text, sizeof text, "%08X:", w.address);
    *os << text;
    for (std::uint8_t b : w.bytes) {
        std::snprintf(text, sizeof text, " %02X", b);
        *os << text;
    }
}

class WideStringRecordsTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        boot(kMachine);
    }
    void TearDown() override {
        std::remove("bConfig.cfg");
        ServicesTest::TearDown();
    }

    // All sets are cleared, not only the one returned, so strings left from opening the hub can't
    // add records. The result refers into the hub's record: what a test stores there is what the
    // helper reads. Base addresses are cleared too and must be set again where they matter.
    StringDescriptorSet& fresh(std::uint8_t hub, int set) {
        for (StringDescriptorSet& s : record(hub).stringSets) s = {};
        return record(hub).stringSets[set];
    }

    // The records one UpdateHubString32 call makes, or nothing when it failed.
    std::optional<std::vector<Written>> build(std::uint8_t hub, int kind) {
        // The vector starts zeroed, and written() relies on this: a record the helper didn't fill
        // keeps length 0 and is dropped.
        std::vector<ConfigWriteRecord> records(64);
        std::int32_t counter = 0;
        if (FamilyHelperOf(hub)->UpdateHubString32(hub, kind, counter, records.data()) == 0) {
            return std::nullopt;
        }
        return written(records);
    }
    std::optional<std::vector<Written>> buildUsb3(std::uint8_t hub) {
        std::vector<ConfigWriteRecord> records(64);
        std::int32_t counter = 0;
        if (FamilyHelperOf(hub)->UpdateHub3String(hub, counter, records.data()) == 0) {
            return std::nullopt;
        }
        return written(records);
    }
    // Records are picked by their length and not by the counter, because the counter may be left
    // on the last record instead of behind it. The order is kept, since the tests compare it as
    // well.
    static std::vector<Written> written(const std::vector<ConfigWriteRecord>& records) {
        std::vector<Written> out;
        for (const ConfigWriteRecord& r : records) {
            if (r.length != 0) out.push_back({r.address, {r.data, r.data + r.length}});
        }
        return out;
    }

    // Programs the items into a block, lets the hub apply it, and reads `name` back.
    void applyBlock(const std::string& name) {
        std::ifstream in("bConfig.cfg", std::ios::binary);
        const std::vector<std::uint8_t> block{std::istreambuf_iterator<char>(in), {}};
        // A missing file gives an empty block and stops here. The assertion leaves only this
        // function, so the calling test runs on and its reads then fail too.
        ASSERT_FALSE(block.empty());
        sim::applyConfigBlock(block, true, usb().hub(name)->firmware->memory());
    }
    std::string read(std::uint8_t hub, const std::string& name) {
        // The return value is ignored; if the helper stores nothing, this text remains and fails
        // the comparison.
        std::string text = "failed";
        FamilyHelperOf(hub)->read_widget_values(hub, name, text);
        return text;
    }
};

TEST_F(WideStringRecordsTest, OnlyTheSerialGiven) {
    const std::uint8_t hub = openHubAt("1-1");
    StringDescriptorSet& set = fresh(hub, 0);
    set.descriptorBaseAddress = 0xBFD23204;
    set.strings[2] = "98";
    set.given[2] = 1;
    // Nothing in front of the serial changes, so it stays at 0xBFD23214, written low byte first as
    // 14 32 D2 BF. Two characters and the two-byte header give length 6. The location record
    // already has its id 01 09, so no id record appears.
    EXPECT_EQ(build(hub, 1), (std::vector<Written>{
                                 {0xBF803015, {0x03}},
                                 {0xBFD2347A, {0x06, 0x00}},
                                 {0xBFD2347C, {0x14, 0x32, 0xD2, 0xBF}},
                                 {0xBFD23214, {0x06, 0x03, 0x39, 0x00, 0x38, 0x00}},
                             }));
}

TEST_F(WideStringRecordsTest, AGivenManufacturerMovesTheStringsBehindIt) {
    const std::uint8_t hub = openHubAt("1-1");
    StringDescriptorSet& set = fresh(hub, 0);
    set.descriptorBaseAddress = 0xBFD23204;
    // Given but empty: the index becomes 0 and the descriptor shrinks to its two-byte header. The
    // next string then moves forward, from 0xBFD2320C to 0xBFD23206, and the one after it to
    // 0xBFD2320E, 8 bytes further. The moved strings get new id, length and address records, but
    // no index record, as their indexes stay the same.
    set.strings[0] = "";
    set.strings[1] = "Hub";
    set.strings[2] = "123";
    set.given[0] = 1;
    EXPECT_EQ(build(hub, 1), (std::vector<Written>{
                                 {0xBF803013, {0x00}},
                                 {0xBFD2346A, {0x02, 0x00}},
                                 {0xBFD2346C, {0x04, 0x32, 0xD2, 0xBF}},
                                 {0xBFD23204, {0x02, 0x03}},
                                 {0xBFD23470, {0x01, 0x08}},
                                 {0xBFD23472, {0x08, 0x00}},
                                 {0xBFD23474, {0x06, 0x32, 0xD2, 0xBF}},
                                 {0xBFD23206, {0x08, 0x03, 'H', 0, 'u', 0, 'b', 0}},
                                 {0xBFD23478, {0x01, 0x09}},
                                 {0xBFD2347A, {0x08, 0x00}},
                                 {0xBFD2347C, {0x0E, 0x32, 0xD2, 0xBF}},
                                 {0xBFD2320E, {0x08, 0x03, '1', 0, '2', 0, '3', 0}},
                             }));
}

// A location record without its id gets one; a string over 126 characters makes no record.
TEST_F(WideStringRecordsTest, IdRecordOnlyWhenItDiffersAndTheLengthLimit) {
    const std::uint8_t hub = openHubAt("1-1");
    StringDescriptorSet& set = fresh(hub, 1);
    set.descriptorBaseAddress = 0xBFD228DC;
    set.strings[0] = "A";
    set.given[0] = 1;
    const auto records = build(hub, 4);
    ASSERT_TRUE(records);
    // The described memory has nothing at 0xBFD234B8, so the id differs and is written, right
    // behind the index record.
    EXPECT_EQ(records->at(1), (Written{0xBFD234B8, {0x04, 0x07}}));

    // The descriptor's length is a single byte: 126 characters give 126 * 2 + 2 = 254, while 127
    // would give 256 and no longer fit. The set is cleared first, so this string alone causes the
    // refusal.
    fresh(hub, 1).strings[1] = std::string(127, 'x');
    record(hub).stringSets[1].given[1] = 1;
    LogCapture::newText();
    EXPECT_FALSE(build(hub, 4));
    EXPECT_EQ(record(hub).lastError, 8u);
    EXPECT_NE(LogCapture::newText().find("Total string size execeeds Maximum supported limit"),
              std::string::npos);
}

// The controller's serial has an address of its own, apart from the chain that starts at the base
// address. New strings in front of it therefore don't move it, and without a given serial nothing
// may be written there.
TEST_F(WideStringRecordsTest, QH17XXControllerSerialOnlyWhenGiven) {
    const std::uint8_t hub = openHubAt("1-2");
    StringDescriptorSet& set = fresh(hub, 1);
    set.descriptorBaseAddress = 0xBFD228FC;
    set.controllerSerialAddress = 0xBFD24124;
    set.strings[0] = "M";
    set.strings[1] = "P";
    set.given[0] = 1;
    set.given[1] = 1;
    auto records = build(hub, 4);
    ASSERT_TRUE(records);
    for (const Written& w : *records) EXPECT_NE(w.address, 0xBFD24124u);

    set.given[2] = 1;
    set.strings[2] = "S";
    records = build(hub, 4);
    ASSERT_TRUE(records);
    // Once given, the serial comes last, as a descriptor of 4 bytes: the header and one character.
    EXPECT_EQ(records->back(), (Written{0xBFD24124, {0x04, 0x03, 'S', 0}}));
}

// USB3 descriptors start on 4-byte boundaries; the free-offset word follows the last one.
TEST_F(WideStringRecordsTest, Usb3StringsAlignedWithTheFreeOffset) {
    const std::uint8_t hub = openHubAt("1-2");
    StringDescriptorSet& set = fresh(hub, 2);
    // The product isn't given, but it lies behind the manufacturer, so it is read from the hub and
    // written again. "Abc" takes 8 bytes from offset 0x100, "USB" 8 from 0x108 and "7" 4 from
    // 0x110, which leaves 0x114 as the free offset. The offsets count from 0xBFCF8000, and each
    // location record holds the length and then the offset, both low byte first.
    set.strings[0] = "Abc";
    set.given[0] = 1;
    set.strings[2] = "7";
    set.given[2] = 1;
    EXPECT_EQ(buildUsb3(hub), (std::vector<Written>{
                                  {0xBFCF804E, {0x01}},
                                  {0xBFCF8014, {0x08, 0x00, 0x00, 0x01}},
                                  {0xBFCF8100, {0x08, 0x03, 'A', 0, 'b', 0, 'c', 0}},
                                  {0xBFCF8018, {0x08, 0x00, 0x08, 0x01}},
                                  {0xBFCF8108, {0x08, 0x03, 'U', 0, 'S', 0, 'B', 0}},
                                  {0xBFCF8050, {0x03}},
                                  {0xBFCF801C, {0x04, 0x00, 0x10, 0x01}},
                                  {0xBFCF8110, {0x04, 0x03, '7', 0}},
                                  {0xBFD232CC, {0x14, 0x01}},
                              }));
}

// Whole calls: the hub applies the block and reads the new texts and the moved ones back.
TEST_F(WideStringRecordsTest, ProgrammedStringsReadBack) {
    // The new product has 16 characters, so its descriptor takes 34 bytes from 0xBFD2320C up to
    // 0xBFD2322E. This covers the old serial at 0xBFD23214, which must be read before the block is
    // built and moved behind the product.
    const std::uint8_t qh65 = openHubAt("1-1");
    ASSERT_NE(FamilyHelperOf(qh65)->program_widgets_values(
                  qh65, {"product", "hce_serial"}, {"A longer product", "42"}, 1, "bConfig.cfg"),
              0);
    applyBlock("qh65");
    EXPECT_EQ(read(qh65, "manufacturer"), "ABC");
    EXPECT_EQ(read(qh65, "product"), "A longer product");
    EXPECT_EQ(read(qh65, "serial"), "123");
    EXPECT_EQ(read(qh65, "hce_serial"), "42");

    // The names are given out of chain order and belong to three different sets, which one block
    // has to hold together. "Orvane Ltd" takes 22 bytes from offset 0x100 and ends at 0x116, so
    // the product behind it starts at the next 4-byte boundary, 0x118.
    const std::uint8_t qh17 = openHubAt("1-2");
    ASSERT_NE(FamilyHelperOf(qh17)->program_widgets_values(
                  qh17, {"usb3manufacturer", "hce_serial", "manufacturer"},
                  {"Orvane Ltd", "77", "Maker"}, 1, "bConfig.cfg"),
              0);
    applyBlock("qh17");
    EXPECT_EQ(read(qh17, "usb3manufacturer"), "Orvane Ltd");
    EXPECT_EQ(read(qh17, "usb3product"), "USB");
    EXPECT_EQ(read(qh17, "hce_serial"), "77");
    EXPECT_EQ(read(qh17, "manufacturer"), "Maker");
}

}  // namespace
}  // namespace services
