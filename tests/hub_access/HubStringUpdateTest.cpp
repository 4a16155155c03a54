// The simulated register map's two feeds: a configuration block run against it (with the string
// descriptors it writes picked out) and default value files.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "sim/Machine.h"
#include "tests/hub_access/LogCapture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Map = std::map<std::uint32_t, std::uint8_t>;
using Texts = std::vector<std::string>;

class SimulatedMapTest : public testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::open(); }

    void SetUp() override {
        ASSERT_TRUE(machine_.ok()) << machine_.error();
        g_simulatedRegisterMap.clear();
        g_logLevel = 2;
        LogCapture::newText();
    }

    void TearDown() override {
        g_simulatedRegisterMap.clear();
        for (std::uint8_t hub = 0; hub < 2; ++hub) *hubs().GetHubRecord(hub) = HubRecord{};
    }

    static CHubClassVirtual& hubs() { return *GetHubInstance(); }
    static HubRecord& record(std::uint8_t hub) { return *hubs().GetHubRecord(hub); }

    // Runs the whole block against hub 1, a real device of `family`.
    void run(HubFamilyCode family, const Bytes& block) {
        record(1).familyCode = family;
        record(1).realDevice = 1;
        hubs().UpdateHubString(1, 1, 0, static_cast<std::uint32_t>(block.size()), block.data(),
                               names_, values_);
    }

    sim::TestMachine machine_{"[machine]\n"};
    Texts names_, values_;
};

using UpdateHubStringTest = SimulatedMapTest;

TEST_F(UpdateHubStringTest, FirstGenerationLengthsPlaceTheStringsFrom0x3016) {
    // Lengths 2 and 1: "AB" at 0x3016, "C" at 0x301A, one character in two block bytes.
    run(kFamilyQH9207, {0x80, 0x30, 0x13, 0x02, 0x02, 0x01,  //
                        0x80, 0x30, 0x16, 0x06, 'A', 0x00, 'B', 0x00, 'C', 0x00, 0xFF});
    EXPECT_EQ(names_, (Texts{"manufacturer", "product"}));
    EXPECT_EQ(values_, (Texts{"AB", "C"}));
    EXPECT_EQ(record(1).stringSets[0].given[0], 1u);
    EXPECT_EQ(record(1).stringSets[0].given[1], 1u);
    EXPECT_EQ(g_simulatedRegisterMap,
              (Map{{0x3013, 0x02}, {0x3014, 0x01}, {0x3016, 'A'}, {0x3017, 0}, {0x3018, 'B'},
                   {0x3019, 0}, {0x301A, 'C'}, {0x301B, 0}}));

    // Length 5 alone: the product would start at 0x3020, ten bytes on.
    names_.clear();
    values_.clear();
    run(kFamilyQH9207, {0x80, 0x30, 0x13, 0x01, 0x05, 0x80, 0x30, 0x20, 0x01, 'P', 0xFF});
    EXPECT_EQ(SimulatedRegisterByte(0x3013), 0x05);
    EXPECT_TRUE(names_.empty());  // 0x3020 is the product's place, but no product length was set

    // A manufacturer length of 0 records an empty manufacturer, and the product moves to 0x3016.
    names_.clear();
    values_.clear();
    run(kFamilyQH9207, {0x80, 0x30, 0x13, 0x02, 0x00, 0x01, 0x81, 0x01, 'Q', 0xFF});
    EXPECT_EQ(names_, (Texts{"manufacturer", "product"}));
    EXPECT_EQ(values_, (Texts{"", "Q"}));
}

TEST_F(UpdateHubStringTest, FirstGenerationProductAloneTakesTheManufacturerLengthFromTheHub) {
    // Hub 1 has no open controller function, so the read fails: logged, and length 0 assumed.
    run(kFamilyQH9207, {0x80, 0x30, 0x14, 0x01, 0x02, 0x80, 0x30, 0x16, 0x03, 'x', 0, 'y', 0xFF});
    EXPECT_NE(LogCapture::newText().find("UpdateHubString(),Addr : 3013 XDATA Read Failed;"),
              std::string::npos);
    EXPECT_EQ(names_, (Texts{"product"}));
    EXPECT_EQ(values_, (Texts{"xy"}));

    names_.clear();
    values_.clear();
    run(kFamilyQH9207, {0x80, 0x30, 0x14, 0x01, 0x00, 0xFF});
    EXPECT_EQ(names_, (Texts{"product"}));
    EXPECT_EQ(values_, (Texts{""}));
}

TEST_F(UpdateHubStringTest, LaterGenerationsFollowTheDescriptorTables) {
    const Bytes block = {
        0x80, 0x30, 0x13, 0x02, 0x01, 0x02,              // manufacturer and product enabled
        0x80, 0x42, 0x6F, 0x04, 0x00, 0x06, 0x43, 0x00,  // manufacturer: 6 bytes at 0x4300
        0x80, 0x42, 0x75, 0x04, 0x00, 0x04, 0x43, 0x10,  // product: 4 bytes at 0x4310
        0x80, 0x44, 0x18, 0x04, 0x04, 0x00, 0x50, 0x00,  // USB3 manufacturer: 4 bytes at 0x4450
        0x80, 0x44, 0x4E, 0x01, 0x02,                    // USB3 manufacturer enabled
        0x80, 0x43, 0x00, 0x06, 0x06, 0x03, 'M', 0x00, 'N', 0x00,
        0x80, 0x43, 0x10, 0x04, 0x04, 0x03, 'P', 0x00,
        0x80, 0x44, 0x50, 0x04, 0x04, 0x03, 'U', 0x00,
        0xFF};
    for (const HubFamilyCode family : {kFamilyQH21XX, kFamilyQH2201, kFamilyQH23XX}) {
        names_.clear();
        values_.clear();
        run(family, block);
        EXPECT_EQ(names_, (Texts{"manufacturer", "product", "usb3manufacturer"})) << family;
        EXPECT_EQ(values_, (Texts{"MN", "P", "U"})) << family;
        EXPECT_EQ(record(1).stringSets[2].given[0], 1u);
        EXPECT_EQ(record(1).stringSets[2].given[1], 0u);
    }
    // An enable byte other than the string's own number enables nothing, and a table entry met
    // before its string is enabled places nothing.
    names_.clear();
    run(kFamilyQH21XX, {0x80, 0x30, 0x13, 0x01, 0x05,                          //
                        0x80, 0x42, 0x6F, 0x04, 0x00, 0x04, 0x43, 0x00,        //
                        0x80, 0x43, 0x00, 0x04, 0x04, 0x03, 'M', 0x00, 0xFF});
    EXPECT_TRUE(names_.empty());
    // QH17XX reads the same addresses from its 4-byte address records.
    run(kFamilyQH17XX, {0x80, 0, 0, 0x30, 0x13, 0x01, 0x01,                      //
                        0x80, 0, 0, 0x42, 0x6F, 0x04, 0x00, 0x04, 0x43, 0x00,    //
                        0x80, 0, 0, 0x43, 0x00, 0x04, 0x04, 0x03, 'M', 0x00, 0xFF});
    EXPECT_EQ(names_, (Texts{"manufacturer"}));
    // QH65XX tracks nothing, and neither does a record that is not a real device.
    names_.clear();
    run(kFamilyQH65XX, {0x80, 0, 0, 0x30, 0x13, 0x01, 0x01,                      //
                        0x80, 0, 0, 0x42, 0x6F, 0x04, 0x00, 0x04, 0x43, 0x00,    //
                        0x80, 0, 0, 0x43, 0x00, 0x04, 0x04, 0x03, 'M', 0x00, 0xFF});
    EXPECT_TRUE(names_.empty());
    record(1).familyCode = kFamilyQH21XX;
    record(1).realDevice = 0;
    hubs().UpdateHubString(1, 1, 0, static_cast<std::uint32_t>(block.size()), block.data(), names_,
                           values_);
    EXPECT_TRUE(names_.empty());
    EXPECT_EQ(SimulatedRegisterByte(0x4300), 0x06);  // the writes land all the same
}

TEST_F(UpdateHubStringTest, ModesSetAndClearOnlyTheGivenBitsAndSkipsAdvanceTheAddress) {
    g_simulatedRegisterMap = {{0x4000, 0xF0}, {0x4001, 0x0F}};
    run(kFamilyQH21XX, {0x80, 0x40, 0x00, 0xFE, 0x01, 0x01, 0x03,  // 0x4000 |= 0x03
                        0xFE, 0x02, 0x01, 0x0E,                    // 0x4001 &= ~0x0E
                        0xFE, 0x03, 0x55, 0x55, 0x55,              // extended record: passed over
                        0xFE, 0x00, 0x82, 0x01, 0x77,              // skip 2: 0x4004 = 0x77
                        0xFF, 0x01, 0x99});                        // nothing after the end
    EXPECT_EQ(g_simulatedRegisterMap, (Map{{0x4000, 0xF3}, {0x4001, 0x01}, {0x4004, 0x77}}));

    g_simulatedRegisterMap.clear();
    run(kFamilyQH17XX, {0x80, 0xBF, 0xD2, 0x34, 0x09, 0x01, 0xAB, 0xFF});
    EXPECT_EQ(g_simulatedRegisterMap, (Map{{0xBFD23409, 0xAB}}));
}

TEST_F(UpdateHubStringTest, PatchEntriesFillTheirTablesUpToTheirLimits) {
    // One entry of each kind in one run, then a byte written at the address after them.
    run(kFamilyQH17XX, {0x80, 0xBF, 0xCF, 0x00, 0x00, 0xFE, 0x04,
                        0x13,                                                  // 19 bytes:
                        0x15, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,                    // kind 1
                        0x2E, 0xB1, 0xB2,                                      // kind 2
                        0x3F, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,  // kind 3
                        0xFE, 0x00, 0x01, 0x5A, 0xFF});
    EXPECT_EQ(g_simulatedRegisterMap,
              (Map{{0xBFCF9900, 0xA4}, {0xBFCF9901, 0xA3}, {0xBFCF9902, 0xA2}, {0xBFCF9903, 0xA1},
                   {0xBFCF9904, 0xA5}, {0xBFCF9905, 0x05}, {0xBFCF99F4, 1},
                   {0xBFCF99DC, 0xB1}, {0xBFCF99DD, 0xB2}, {0xBFCF99DE, 0x06}, {0xBFCF99FC, 1},
                   {0xBFCF9978, 0xC8}, {0xBFCF9979, 0xC7}, {0xBFCF997A, 0xC6}, {0xBFCF997B, 0xC5},
                   {0xBFCF997C, 0xC4}, {0xBFCF997D, 0xC3}, {0xBFCF997E, 0xC2}, {0xBFCF997F, 0xC1},
                   {0xBFCF9980, 0xC9}, {0xBFCF9981, 0x07}, {0xBFCF99F8, 1},
                   {0xBFCF0013, 0x5A}}));

    // 21 kind-1 entries: the twenty-first is taken and not written; a kind-0 byte takes itself.
    g_simulatedRegisterMap.clear();
    Bytes block = {0x80, 0xBF, 0xCF, 0x00, 0x00, 0xFE, 0x04};
    for (int i = 0; i < 21; ++i) {
        block.insert(block.end(), {0x06, 0x10, 1, 2, 3, 4, static_cast<std::uint8_t>(i)});
    }
    block.insert(block.end(), {0x01, 0x0F, 0xFE, 0x00, 0x01, 0x5A, 0xFF});
    run(kFamilyQH17XX, block);
    EXPECT_EQ(SimulatedRegisterByte(0xBFCF99F4), 20);
    EXPECT_EQ(SimulatedRegisterByte(0xBFCF9900 + 6 * 19 + 4), 19);
    EXPECT_FALSE(g_simulatedRegisterMap.contains(0xBFCF9900 + 6 * 20 + 4));
    EXPECT_EQ(SimulatedRegisterByte(0xBFCF0000 + 21 * 6 + 1), 0x5A);
}

TEST_F(UpdateHubStringTest, NothingIsReadPastTheBlocksLength) {
    const struct {
        const char* what;
        Bytes block;  // the walk is given all but the last byte of it
        Map written;
    } cases[] = {
        {"no end byte: the walk stops at the length", {0x80, 0x30, 0x00, 0x01, 0x11, 0x82},
         {{0x3000, 0x11}}},
        {"a run cut by the length", {0x80, 0x30, 0x00, 0x02, 0x11, 0x22}, {}},
        {"an address cut by the length", {0x01, 0x11, 0x80, 0x30, 0x00}, {{0x0000, 0x11}}},
        {"a mode cut by the length", {0x01, 0x11, 0xFE, 0x01}, {{0x0000, 0x11}}},
        {"an extended record cut by the length", {0x01, 0x11, 0xFE, 0x03, 0x00, 0x00, 0xAA},
         {{0x0000, 0x11}}},
    };
    for (const auto& c : cases) {
        g_simulatedRegisterMap.clear();
        record(1).familyCode = kFamilyQH21XX;
        hubs().UpdateHubString(1, 1, 0, static_cast<std::uint32_t>(c.block.size() - 1),
                               c.block.data(), names_, values_);
        EXPECT_EQ(g_simulatedRegisterMap, c.written) << c.what;
    }
    // A patch entry running past its run ends the walk.
    g_simulatedRegisterMap.clear();
    run(kFamilyQH17XX, {0x80, 0xBF, 0xCF, 0x00, 0x00, 0xFE, 0x04, 0x03, 0x10, 1, 2,  //
                        0x03, 4, 5, 6, 0xFE, 0x00, 0x01, 0x5A, 0xFF});
    EXPECT_TRUE(g_simulatedRegisterMap.empty());
    // A string whose characters run past the length is taken as far as the block goes.
    run(kFamilyQH9207, {0x80, 0x30, 0x13, 0x01, 0x03, 0x80, 0x30, 0x16, 0x03, 'a', 0, 'b'});
    EXPECT_EQ(values_, (Texts{"ab"}));
}

TEST_F(UpdateHubStringTest, StartsAtTheOffsetClearsTheStringSetsAndOfflineTakesRecordZero) {
    record(0).stringSets[3].strings[2] = "old";
    record(0).stringSets[0].given[4] = 1;
    record(0).realDevice = 1;
    const Bytes file = {0xEE, 0xEE, 0x80, 0x30, 0x13, 0x01, 0x00, 0xFF};
    EXPECT_EQ(hubs().UpdateHubString(kFamilyQH9207, 0, 2, 6, file.data(), names_, values_), 1);
    EXPECT_EQ(record(0).familyCode, kFamilyQH9207);
    EXPECT_EQ(record(0).stringSets[3].strings[2], "");
    EXPECT_EQ(record(0).stringSets[0].given[4], 0u);
    EXPECT_EQ(names_, (Texts{"manufacturer"}));
    EXPECT_EQ(g_simulatedRegisterMap, (Map{{0x3013, 0x00}}));

    EXPECT_EQ(hubs().UpdateHubString(20, 1, 0, 6, file.data(), names_, values_), 0);
}

// A default value file in the current directory with `body` below its section line.
std::string writeDefaultValueFile(const std::string& name, const std::string& body) {
    std::ofstream(name, std::ios::binary) << "[DEFAULT_VALUE_LIST]\n" << body;
    return name;
}

using DefaultValueListTest = SimulatedMapTest;

TEST_F(DefaultValueListTest, EachKeyIsAStartAddressAndItsValueTheBytesFromThere) {
    g_simulatedRegisterMap = {{0x3001, 0xEE}, {0x7000, 0x42}};
    const std::string path = writeDefaultValueFile("values.ini",
                                                   "0x00003000=0a0b0c\n"
                                                   "00004000=FF\n"
                                                   "0xBFD23400=123\n"          // odd last digit
                                                   "zz=11\n"                   // not an address
                                                   "0x100000000=11\n"          // beyond 32 bits
                                                   "0x5000=01zz02\n"           // stops at zz
                                                   "0xFFFFFFFF=0102\n"         // no wrap to 0
                                                   "0x6000=\n"
                                                   "0x7000=EMPTY\n");
    EXPECT_EQ(hubs().LoadDefaultValueList(path), 1);
    EXPECT_EQ(g_simulatedRegisterMap,
              (Map{{0x3000, 0x0A}, {0x3001, 0x0B}, {0x3002, 0x0C}, {0x4000, 0xFF},
                   {0xBFD23400, 0x12}, {0x5000, 0x01}, {0xFFFFFFFF, 0x01}, {0x7000, 0x42}}));

    // Loading another file merges: later values replace earlier ones.
    EXPECT_EQ(hubs().LoadDefaultValueList(writeDefaultValueFile("more.ini", "0x3001=99\n")), 1);
    EXPECT_EQ(SimulatedRegisterByte(0x3000), 0x0A);
    EXPECT_EQ(SimulatedRegisterByte(0x3001), 0x99);
}

TEST_F(DefaultValueListTest, AMissingFileOrSectionIsLoggedAndLeavesTheMapAlone) {
    g_simulatedRegisterMap = {{0x3000, 0x01}};
    std::ofstream("other.ini") << "[SOMETHING_ELSE]\n0x3000=ff\n";
    for (const std::string path : {"missing.ini", "other.ini"}) {
        EXPECT_EQ(hubs().LoadDefaultValueList(path), 0);
        EXPECT_NE(LogCapture::newText().find(
                      " - Error: " + path +
                      " file not found or DEFAULT_VALUE_LIST section not found in the ini file.\n"),
                  std::string::npos);
    }
    EXPECT_EQ(g_simulatedRegisterMap, (Map{{0x3000, 0x01}}));
}

}  // namespace
