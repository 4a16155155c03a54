// The QH21XX items on a described hub: USB2 and USB3 sides of four ports, the USB3 strings and
// the default configuration block in front of a block that changes the port layout.

#include <filesystem>

#include "hub/access/FamilySeam.h"
#include "tests/hub_items/ItemsFixture.h"

namespace items {
namespace {

// The default block of the family, as the build ships it: bit 5 (USB3 side off) of the four
// port registers.
const std::vector<std::uint8_t> kDefaultBlock = {0x80, 0x3C, 0x00, 0xFE, 0x01, 0x01,
                                                 0x20, 0x83, 0x01, 0x20, 0x83, 0x01,
                                                 0x20, 0x83, 0x01, 0x20, 0xFF};

// USB3 sides of ports 2 and 4 switched off: the ports on are numbered 1 (port 1), 2 (port 3).
constexpr const char* kPorts2And4Off =
    "memory.0x3C00 = 00 00 00 00 20 00 00 00 00 00 00 00 20\n";

// For tests that need the default block as a real file in the working directory or set hooks of
// the family. Both outlive a test body, so they are undone here, and remove_all also accepts that
// the directory was never made.
class QH21XXItemsTest : public ItemsTest {
protected:
    void TearDown() override {
        std::filesystem::remove_all("DefaultBin");
        // Without this reset, the area size installed by the search test would reach the tests
        // after it.
        familyHooks() = {};
        ItemsTest::TearDown();
    }
    // Puts the 17 bytes where the code under test looks for them. Call it before program(), which
    // reads the file while it runs; the test of a missing file leaves the call out.
    static void installDefaultBlock() {
        std::filesystem::create_directory("DefaultBin");
        std::ofstream("DefaultBin/QH21X6_SSDisable_V1.06.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(kDefaultBlock.data()),
                   static_cast<std::streamsize>(kDefaultBlock.size()));
    }
};

using QH21XXProgramTest = ProgramRulesTest<kQH21XX>;

TEST_P(QH21XXProgramTest, MakesTheRecordsOfItsRules) { check(); }

// Records are compared in order of address. A USB3 port's number n selects bit n of 0x44AA: with
// ports 2 and 4 off, port 3 is number 2, hence 0x04, while a count without a map gives number 0,
// hence 0x01. Port count 0 clears bits 1 to 4, 0x1E. In the controller power case 0x32 (50)
// becomes 0x0D (13) and 0xFF (255) becomes 0x40 (64), a quarter rounded up; both writes to 0x44A6
// stay, in item order. Test names carry the position in the table, so a case put in the middle
// renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH21XXProgramTest,
    ::testing::Values(
        ProgramCase{"USB3 port numbers come from the hub without a port count",
                    {{"usb3nrdeviceport3", "1"}, {"usb3port3mapping", "4"}}, kPorts2And4Off,
                    {SET(0x3C08, 0x10), CLR(0x3C08, 0x20), SET(0x44A3, 0x04), SET(0x44AA, 0x04)}},
        ProgramCase{"with a port count and no map the number is 0",
                    {{"numberofports", "4"}, {"usb3numberofports", "4"},
                     {"usb3nrdeviceport2", "1"}}, "",
                    {SET(0x3008, 0x08), SET(0x3C04, 0x10), WR(0x44A2, 0x04), SET(0x44A3, 0x04),
                     CLR(0x44AA, 0x00), SET(0x44AA, 0x01)}},
        ProgramCase{"port counts 2 and 2, one USB3 port fixed off",
                    {{"numberofports", "2"}, {"usb3numberofports", "2"},
                     {"usb3nrdeviceport1", "0"}}, "memory.0x4175 = 00\n",
                    {SET(0x3008, 0x08), WR(0x44A2, 0x02), CLR(0x44AA, 0x19)}},
        ProgramCase{"all four USB3 ports off: only the count",
                    {{"numberofports", "2"}, {"usb3numberofports", "2"},
                     {"usb3nrdeviceport1", "0"}, {"usb3nrdeviceport2", "0"},
                     {"usb3nrdeviceport3", "0"}, {"usb3nrdeviceport4", "0"}},
                    "memory.0x4175 = 10\n",
                    // Tried at every item: four records each, of which merging leaves two.
                    {SET(0x3008, 0x08), WR(0x44A2, 0x02), SET(0x44A3, 0x04), SET(0x44A3, 0x04),
                     CLR(0x44AA, 0x01), CLR(0x44AA, 0x01)}},
        ProgramCase{"port count 0 and the chip's own count",
                    {{"numberofports", "0"}}, "",
                    {SET(0x3008, 0x08), CLR(0x44AA, 0x1E)}},
        ProgramCase{"battery charging enable once, for a port switched off",
                    {{"enableport2", "0"}, {"enableport4", "0"},
                     {"downstreamBCsettingport2", "1"}, {"downstreamBCsettingport4", "2"}}, "",
                    {CLR(0x411D, 0x80), SET(0x411D, 0xC0), WR(0x413D, 0xA1), WR(0x413F, 0xD5)}},
        ProgramCase{"battery charging without port enables",
                    {{"downstreamBCsettingport1", "1"}}, "",
                    {CLR(0x411D, 0x80), WR(0x413C, 0xA1)}},
        ProgramCase{"hub power on both sides, USB3 inverted", {{"hubpower", "0"}}, "",
                    {CLR(0x3006, 0x80), SET(0x3840, 0x08)}},
        ProgramCase{"compound on both sides", {{"compound", "0"}}, "",
                    {CLR(0x3007, 0x08), CLR(0x44A3, 0x04)}},
        ProgramCase{"a USB3 compound record before the USB2 one stops it",
                    {{"usb3nrdeviceport1", "1"}, {"nrdeviceport1", "1"}}, "",
                    {SET(0x3009, 0x02), SET(0x3C00, 0x10), SET(0x44A3, 0x04), SET(0x44AA, 0x02)}},
        ProgramCase{"the non-removable bit is written where it changes",
                    {{"usb3nrdeviceport1", "1"}, {"usb3nrdeviceport2", "0"}},
                    "memory.0x3C00 = 10\n",
                    {SET(0x3C00, 0x10), SET(0x44A3, 0x04), SET(0x44AA, 0x02), CLR(0x44AA, 0x04)}},
        ProgramCase{"hub controller power on the USB3 side",
                    {{"hubcmaxpowerself", "32"}, {"hubcmaxpowerbus", "FF"}}, "",
                    {WR(0x300E, 0x32), WR(0x300F, 0xFF), WR(0x44A6, 0x0D), WR(0x44A6, 0x40)}},
        ProgramCase{"vantrel on a hub not running from SPI flash", {{"vantrel", "1"}}, "",
                    {SET(0x318E, 0x01)}},
        ProgramCase{"cdcenable 2 writes 1", {{"cdcenable", "2"}, {"hceenable", "3"}}, "",
                    {WR(0x4140, 0x01)}},
        ProgramCase{"uuid from the end of the text", {{"usb3uuid", "1234"}}, "",
                    {WR(0x448E, 0x34), WR(0x448F, 0x12), WR(0x4490, 0), WR(0x4491, 0),
                     WR(0x4492, 0), WR(0x4493, 0), WR(0x4494, 0), WR(0x4495, 0), WR(0x4496, 0),
                     WR(0x4497, 0), WR(0x4498, 0), WR(0x4499, 0), WR(0x449A, 0), WR(0x449B, 0),
                     WR(0x449C, 0), WR(0x449D, 0)}},
        ProgramCase{"language little-endian, vcd big-endian",
                    {{"languageid", "0409"}, {"usbvcd", "0210"}}, "",
                    {WR(0x3108, 0x02), WR(0x3109, 0x10), WR(0x4327, 0x09), WR(0x4328, 0x04)}},
        ProgramCase{"lpm on", {{"lpmenable", "1"}, {"lpmenable", "7"}}, "",
                    {CLR(0x3008, 0x04), CLR(0x3104, 0x02), WR(0x3108, 0x02), WR(0x3109, 0x10)}},
        ProgramCase{"USB2 map 0 switches the port off",
                    {{"port3mapping", "0"}, {"usb3port3mapping", "0"}}, "",
                    {SET(0x300A, 0x08), SET(0x300B, 0x08), SET(0x30FC, 0x00), CLR(0x30FC, 0x0F),
                     SET(0x3C08, 0x20)}},
        ProgramCase{"port enables make no record",
                    {{"enableport1", "1"}, {"usb3enableport1", "1"}, {"hubpower", "1"}}, "",
                    {SET(0x3006, 0x80), CLR(0x3840, 0x08)}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(QH21XXItemsTest, VantrelOnAHubRunningFromSpiFlashSetsTheBootBits) {
    open(kQH21XX, "spi_boot = yes\nmemory.0x411C = 02\n");
    ASSERT_NE(program({{"vantrel", "1"}}), 0);
    // On this hub vantrel also drives 0x411C, which the table's case without spi_boot leaves
    // alone. Bit 1 goes off and bit 0 comes on, which takes two records for the one byte.
    EXPECT_EQ(host.entries,
              (std::vector<Entry>{SET(0x318E, 0x01), CLR(0x411C, 0x02), SET(0x411C, 0x01)}));
    ASSERT_NE(program({{"vantrel", "0"}}), 0);
    // Off clears both bits in one record, 0x01 | 0x02 = 0x03. The vector holds this call's records
    // alone, not those of the call before.
    EXPECT_EQ(host.entries, (std::vector<Entry>{CLR(0x318E, 0x01), CLR(0x411C, 0x03)}));
}

// Three USB2 ports against two USB3 ports make the two sides differ, which is what calls for the
// join.
TEST_F(QH21XXItemsTest, DifferingPortLayoutsJoinTheDefaultBlockInFront) {
    installDefaultBlock();
    open(kQH21XX);
    ASSERT_NE(program({{"numberofports", "3"}, {"usb3numberofports", "2"}}), 0);
    // The default block is joined to the encoded bytes, not to the records, so nothing of it
    // appears here.
    EXPECT_EQ(host.entries, (std::vector<Entry>{SET(0x3008, 0x08), WR(0x4175, 0x00)}));
    // The kept bytes leave the hub in set-bits mode: a write mode record goes between.
    std::vector<std::uint8_t> expected(kDefaultBlock.begin(), kDefaultBlock.end() - 1);
    // The default block without its final 0xFF leaves 16 bytes, and these 17 follow: the file has
    // 33 bytes and a single 0xFF, at its end.
    for (const std::uint8_t b : {0xFE, 0x00, 0x80, 0x30, 0x08, 0xFE, 0x01, 0x01, 0x08, 0x80, 0x41,
                                 0x75, 0xFE, 0x00, 0x01, 0x00, 0xFF}) {
        expected.push_back(b);
    }
    EXPECT_EQ(file(output()), expected);
    // The hub's own decoder applies both.
    applyOutput();
    // Neither new record touches a port register, so both zeros come from the default block. With
    // bit 5 clear a port reads 1, as port 3 does in the read table.
    EXPECT_EQ(read("usb3enableport4"), "0");
    EXPECT_EQ(read("usb3enableport1"), "0");
}

// Each pass leaves one reason for not joining: equal counts without spi_boot, then spi_boot with
// counts that would otherwise be joined. The default block is on disk in both, so a missing file
// cannot be the cause.
TEST_F(QH21XXItemsTest, MatchingLayoutsOrAHubRunningFromSpiFlashGetNoJoin) {
    installDefaultBlock();
    for (const char* spi : {"", "spi_boot = yes\n"}) {
        open(kQH21XX, spi);
        const Items items = *spi == 0 ? Items{{"numberofports", "2"}, {"usb3numberofports", "2"}}
                                      : Items{{"numberofports", "3"}, {"usb3numberofports", "2"}};
        ASSERT_NE(program(items), 0);
        EXPECT_EQ(file(output())[0], 0x80);
        // Byte 0 is 0x80 either way, so byte 1 decides: 0x30 is the high byte of the first
        // record's address, 0x3008, where a joined file has the 0x3C of the default block.
        EXPECT_EQ(file(output())[1], 0x30) << "no default block in front";
    }
}

// The default block is not installed here. Equal counts do not need it, so the first call
// succeeds; differing counts do, and the second call fails as a whole instead of writing a block
// without it.
TEST_F(QH21XXItemsTest, AnUnreadableDefaultBlockFailsOnlyWhenTheJoinApplies) {
    open(kQH21XX);
    ASSERT_NE(program({{"numberofports", "2"}, {"usb3numberofports", "2"}, {"hubpower", "1"}}),
              0);
    EXPECT_EQ(host.entries.size(), 5u) << "the items after the port count still count";
    // Takes away the first call's file, so that the absence checked below belongs to the second
    // call.
    std::remove(output().c_str());
    EXPECT_EQ(program({{"numberofports", "3"}, {"usb3numberofports", "2"}}), 0);
    EXPECT_EQ(record(hub_).lastError, 0x1000u);
    EXPECT_FALSE(plat::fileExists(output()));
    EXPECT_NE(LogCapture::newText().find("Could not Read Input file"), std::string::npos);
}

// OTP area of 8 KB: a block at 0x10 and its index record at the top.
std::string storedBlock(const std::vector<std::uint8_t>& block) {
    std::string text = "otp.0x0010 =";
    for (const std::uint8_t b : block) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b);
        text += hex;
    }
    char idx[64];
    // The record fills the last 8 bytes of an area of 0x2000. It ends with the block's offset, 00
    // 10, and its length, 11 for the 17 bytes of the default block. The length is written as one
    // byte, so a block must stay below 256 bytes. The leading line break ends the line of block
    // bytes.
    std::snprintf(idx, sizeof idx, "\notp.0x1FF8 = 49 44 58 00 00 10 00 %02zX\n", block.size());
    return text + idx;
}

// A hub that already stores the default block gets no second copy in front. The same differing
// counts run against an equal block and then against one that is a single byte off.
TEST_F(QH21XXItemsTest, TheSearchFindsTheDefaultBlockAmongTheStoredOnes) {
    installDefaultBlock();
    // Has to agree with the place storedBlock() gives the index record: 0x2000 - 8 = 0x1FF8.
    familyHooks().configAreaSize = [](const HubRecord&) { return std::uint16_t{0x2000}; };
    host.storedBlocks = 1;

    open(kQH21XX, storedBlock(kDefaultBlock));
    ASSERT_NE(program({{"numberofports", "2"}, {"usb3numberofports", "2"}}), 0);
    EXPECT_EQ(record(hub_).defaultMatch, 1u);
    EXPECT_EQ(host.entries, (std::vector<Entry>{SET(0x3008, 0x08), WR(0x4175, 0x01)}));
    ASSERT_NE(program({{"numberofports", "3"}, {"usb3numberofports", "2"}}), 0);
    EXPECT_EQ(file(output())[1], 0x30) << "found: no join";

    std::vector<std::uint8_t> other = kDefaultBlock;
    // One byte changes from 0x20 to 0x10. The length and the index record stay the same, so the
    // contents have to be compared to tell the two blocks apart.
    other[6] = 0x10;
    open(kQH21XX, storedBlock(other));
    // Plants a stale match, so the 0 expected below must come from the new search and not from a
    // fresh record.
    record(hub_).defaultMatch = 1;
    ASSERT_NE(program({{"numberofports", "3"}, {"usb3numberofports", "2"}}), 0);
    EXPECT_EQ(record(hub_).defaultMatch, 0u);
    EXPECT_EQ(file(output())[1], 0x3C) << "differs: joined";
}

// A USB string descriptor has a 2-byte header and 2 bytes for each UTF-16 unit. 31 letters make 2
// + 62 = 64 bytes and get a NUL; 30 make 62 and 32 make 66, so both stay as given.
TEST_F(QH21XXItemsTest, StringsOfAMultipleOf64BytesGetANul) {
    open(kQH21XX);
    const std::string thirtyOne(31, 'a');
    ASSERT_NE(program({{"manufacturer", thirtyOne}, {"usb3serial", std::string(30, 'b')},
                       {"hce_product", std::string(32, 'c')}, {"hubpower", "1"}}),
              0);
    const HubRecord& r = record(hub_);
    EXPECT_EQ(r.stringSets[0].strings[0], thirtyOne + '\0');
    // The first index picks the side (0 primary, 1 controller, 2 USB3), the second the text (0
    // manufacturer, 1 product, 2 serial).
    EXPECT_EQ(r.stringSets[2].strings[2], std::string(30, 'b'));
    EXPECT_EQ(r.stringSets[1].strings[1], std::string(32, 'c'));
    EXPECT_EQ(host.primaryCalls, 1);
    EXPECT_EQ(host.controllerCalls, 1);
    EXPECT_EQ(host.usb3Calls, 1);
}

TEST_F(FailingReadsTest, QH21XXFailedReadsFailTheCall) {
    // Rows hold the items, the hub's memory and the address whose read fails. Items and memory
    // steer the code to that read: 0x3C08 is needed even with no items, 0x411C takes vantrel on a
    // hub running from SPI flash, and 0x4175 is reached with all four USB3 ports given as 0.
    check(kQH21XX, "CHubQH21XXServicesHelp::program_widgets_values",
          {
              {{}, "", 0x3C08},
              {{{"numberofports", "2"}, {"vantrel", "1"}}, "spi_boot = yes\n", 0x411C},
              {{{"nrdeviceport1", "0"}}, "", 0x3009},
              {{{"nrdeviceport1", "0"}}, "", 0x4130},
              {{{"usb3nrdeviceport1", "0"}}, "", 0x3C00},
              {{{"numberofports", "2"}, {"usb3nrdeviceport1", "0"}, {"usb3nrdeviceport2", "0"},
                {"usb3nrdeviceport3", "0"}, {"usb3nrdeviceport4", "0"}},
               "",
               0x4175},
              {{{"numberofports", "2"}}, "", 0x4130, false},
              {{{"numberofports", "2"}, {"usb3numberofports", "2"}}, "", 0x4176, false},
          });
}

using QH21XXReadTest = ReadRulesTest<kQH21XX>;

TEST_P(QH21XXReadTest, ReadsTheText) { check(); }

// Numbers come back as decimal text: 09 04 at 0x4327 is 0x0409, 1033, and 02 10 at 0x3108 is
// 0x0210, 528. A listed battery byte gives its setting, 0xD5 giving 2, and an unlisted one gives
// the byte itself, 0x15 giving 21. In the first product case the 04 at 0x426F steps over the first
// descriptor at 0x4329, and the 06 at 0x4275 is the length of the second, a 2-byte header and two
// characters. compound needs the USB3 bit as well as the USB2 one.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH21XXReadTest,
    ::testing::Values(
        ReadCase{"usb3manufacturer",
                 "memory.0x444E = 02\nmemory.0x4418 = 08 00 10 00\n"
                 "memory.0x4410 = 08 03 41 00 62 00 63 00\n",
                 "Abc"},
        ReadCase{"usb3manufacturer", "memory.0x444E = 00\nmemory.0x4418 = 08 00 10 00\n", ""},
        ReadCase{"product",
                 "memory.0x3014 = 02\nmemory.0x426F = 00 04\nmemory.0x4275 = 00 06\n"
                 "memory.0x4329 = 04 03 41 00 06 03 78 00 79 00\n",
                 "xy"},
        ReadCase{"product", "memory.0x3014 = 00\nmemory.0x4275 = 00 06\n", ""},
        ReadCase{"manufacturer", "memory.0x3013 = 01\nmemory.0x426F = 01 00\n", "failed"},
        ReadCase{"downstreamBCsettingport2", "memory.0x413D = D5\n", "2"},
        ReadCase{"downstreamBCsettingport2", "memory.0x413D = 15\n", "21"},
        ReadCase{"cdcenable", "memory.0x4140 = 04\n", "1"},
        ReadCase{"cdcenable", "memory.0x4140 = 03\n", "0"},
        ReadCase{"cdcenable", "memory.0x4140 = 05\n", "5"},
        ReadCase{"hceenable", "memory.0x4130 = 03\n", "3"},
        ReadCase{"vantrel", "memory.0x318E = 02\n", "0"},
        ReadCase{"usb3uuid", "memory.0x448E = 34 12\n", "00000000000000000000000000001234"},
        ReadCase{"compound", "memory.0x3007 = 08\nmemory.0x44A3 = 04\n", "1"},
        ReadCase{"compound", "memory.0x3007 = 08\n", "0"},
        ReadCase{"usb3port3mapping", kPorts2And4Off, "2"},
        ReadCase{"usb3enableport2", kPorts2And4Off, "0"},
        ReadCase{"usb3enableport3", kPorts2And4Off, "1"},
        ReadCase{"usb3nrdeviceport1", "memory.0x3C00 = 10\nmemory.0x44AA = 00\n", "1"},
        ReadCase{"lpmenable", "memory.0x3108 = 02 10\n", "1"},
        ReadCase{"suspendindication", "memory.0x3008 = 10\n", "2"},
        ReadCase{"languageid", "memory.0x4327 = 09 04\n", "1033"},
        ReadCase{"usbvcd", "memory.0x3108 = 02 10\n", "528"},
        ReadCase{"noofdownstreamports", "", "4"},
        ReadCase{"numberofports", "", "0"},
        ReadCase{"usb3numberofports", "", "0"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The values go into a block, the hub's decoder puts the block into memory and reading takes them
// out again, so a byte order that differs between writing and reading would show here.
TEST_F(QH21XXItemsTest, ValuesRoundTripThroughTheHubsOwnDecoder) {
    open(kQH21XX);
    ASSERT_NE(program({{"usb3uuid", "00112233445566778899AABBCCDDEEFF"},
                       {"languageid", "0409"},
                       {"cdcenable", "1"},
                       {"compound", "1"},
                       {"lpmenable", "1"},
                       {"downstreamBCsettingport3", "2"}}),
              0);
    applyOutput();
    EXPECT_EQ(read("usb3uuid"), "00112233445566778899aabbccddeeff");
    // Given as hex text and read back in decimal: 0x0409 is 1033.
    EXPECT_EQ(read("languageid"), "1033");
    EXPECT_EQ(read("cdcenable"), "1");
    EXPECT_EQ(read("compound"), "1");
    EXPECT_EQ(read("lpmenable"), "1");
    EXPECT_EQ(read("downstreamBCsettingport3"), "2");
}

}  // namespace
}  // namespace items
