// The QH9207 items on a described hub: the records each rule makes (after sorting and merging,
// as the block encoder receives them), the texts reading gives, and the failures.

#include "tests/hub_items/ItemsFixture.h"

namespace items {
namespace {

using QH9207ProgramTest = ProgramRulesTest<kQH9207>;

TEST_P(QH9207ProgramTest, MakesTheRecordsOfItsRules) { check(); }

// Two port maps share 0x30FB, port 1 in the low half and port 2 in the high half: maps 3 and 2
// merge to set 0x23 and clear 0x0C | 0xD0 = 0xDC. Port n has bit n in 0x3009, so the hub's 0x10 is
// a fixed port 4, which keeps the compound bit set although port 1 is given as 0. DRAVEX 5 sets
// 0x05 and clears the one remaining bit of its three, 0x02. Raw writes are mode, address and data
// joined by plus signs, with 0102 going to two addresses; the clear comes out first because
// records are sorted by address.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH9207ProgramTest,
    ::testing::Values(
        ProgramCase{"a write before a clear at a higher address",
                    {{"hubpower", "0"}, {"vid", "1234"}}, "",
                    {WR(0x3000, 0x34), WR(0x3001, 0x12), CLR(0x3006, 0x80)}},
        ProgramCase{"languageid big-endian, did little-endian",
                    {{"languageid", "409"}, {"did", "409"}}, "",
                    {WR(0x3004, 0x09), WR(0x3005, 0x04), WR(0x3011, 0x04), WR(0x3012, 0x09)}},
        ProgramCase{"port2mapping 3", {{"port2mapping", "3"}}, "",
                    {SET(0x30FB, 0x30), CLR(0x30FB, 0xC0), CLR(0x3C04, 0x20)}},
        ProgramCase{"port1mapping 0", {{"port1mapping", "0"}}, "",
                    {SET(0x30FB, 0x00), CLR(0x30FB, 0x0F), SET(0x3C00, 0x20)}},
        ProgramCase{"two port maps of one byte merge",
                    {{"port1mapping", "3"}, {"port2mapping", "2"}}, "",
                    {SET(0x30FB, 0x23), CLR(0x30FB, 0xDC), CLR(0x3C00, 0x20), CLR(0x3C04, 0x20)}},
        ProgramCase{"rise and fall time", {{"downstreamport2HsRiseFall", "1"}}, "",
                    {SET(0x68C8, 0x04), CLR(0x68C8, 0xFB)}},
        ProgramCase{"a fixed port sets the compound bit", {{"nrdeviceport1", "1"}},
                    "memory.0x3009 = 00\n", {SET(0x3007, 0x08), SET(0x3009, 0x02)}},
        ProgramCase{"no fixed port, controller off: compound cleared", {{"nrdeviceport1", "0"}},
                    "memory.0x3009 = 00\nmemory.0x4130 = 02\n",
                    {CLR(0x3007, 0x08), CLR(0x3009, 0x02)}},
        ProgramCase{"no fixed port, controller on: compound set", {{"nrdeviceport1", "0"}},
                    "memory.0x3009 = 00\nmemory.0x4130 = 01\n",
                    {SET(0x3007, 0x08), CLR(0x3009, 0x02)}},
        ProgramCase{"ports not given come from the hub", {{"nrdeviceport1", "0"}},
                    "memory.0x3009 = 10\nmemory.0x4130 = 02\n",
                    {SET(0x3007, 0x08), CLR(0x3009, 0x02)}},
        ProgramCase{"an unlisted text and an unknown item make nothing",
                    {{"downstreamBCsettingport3", "5"}, {"nosuchitem", "1"}, {"hubpower", "1"}},
                    "", {SET(0x3006, 0x80)}},
        ProgramCase{"battery charging settings", {{"downstreamBCsettingport1", "2"},
                                                  {"upstreambatterysettings", "3"}}, "",
                    {WR(0x412E, 0x01), WR(0x412F, 0x02), WR(0x413C, 0xD7)}},
        ProgramCase{"hceenable 0 writes 2", {{"hceenable", "0"}}, "", {WR(0x4130, 0x02)}},
        ProgramCase{"suspend indication 1", {{"suspendindication", "1"}}, "",
                    {CLR(0x3008, 0x10), SET(0x3C51, 0x40), SET(0x3C52, 0x01)}},
        ProgramCase{"lpm on", {{"lpmenable", "1"}}, "",
                    {CLR(0x0804, 0x20), SET(0x0804, 0x40), CLR(0x3104, 0x02), WR(0x3108, 0x02),
                     WR(0x3109, 0x01)}},
        ProgramCase{"vantrel off", {{"vantrel", "0"}}, "", {CLR(0x318E, 0x03)}},
        ProgramCase{"port count with the controller given on",
                    {{"numberofports", "2"}, {"hceenable", "1"}}, "memory.0x4130 = 01\n",
                    {SET(0x3008, 0x08), SET(0x3009, 0x20), WR(0x30FD, 0x03), SET(0x3C10, 0x10),
                     WR(0x4130, 0x01)}},
        ProgramCase{"port count 0 on a 92 chip whose controller reads 0",
                    {{"numberofports", "0"}}, "memory.0x4130 = 00\n",
                    {SET(0x3008, 0x08), WR(0x30FD, 0x01), WR(0x4130, 0x02)}},
        ProgramCase{"port count with the controller read as off",
                    {{"numberofports", "3"}}, "memory.0x4130 = 02\n",
                    {SET(0x3008, 0x08), WR(0x30FD, 0x00)}},
        ProgramCase{"three-bit field from bit 0", {{"DRAVEX", "5"}}, "",
                    {SET(0x60CA, 0x05), CLR(0x60CA, 0x02)}},
        ProgramCase{"a field above bit 0 takes the value in place", {{"nrdeviceport2pmap", "35"}},
                    "", {SET(0x30FB, 0x30), CLR(0x30FB, 0xC0)}},
        ProgramCase{"hce_serial has no row", {{"hce_serial", "X"}, {"hubpower", "1"}}, "",
                    {SET(0x3006, 0x80)}},
        ProgramCase{"raw memory writes", {{"xdataentry", "XMODE_WRITE_BYTE+412E+0102+"
                                                        "XMODE_CLEAR_BITS+3C51+C0"}}, "",
                    {CLR(0x3C51, 0xC0), WR(0x412E, 0x01), WR(0x412F, 0x02)}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ItemsTest, QH9207BlockFileHoldsTheEncodedRecords) {
    open(kQH9207);
    ASSERT_NE(program({{"hubpower", "0"}, {"vid", "1234"}}), 0);
    // The two vid bytes have neighbouring addresses and share one run: address 0x3000, count 2,
    // then 0x34 and 0x12. The hubpower record follows without its address 0x3006 being written out
    // in full.
    EXPECT_EQ(file(output()), (std::vector<std::uint8_t>{0x80, 0x30, 0x00, 0x02, 0x34, 0x12, 0x84,
                                                          0xFE, 0x02, 0x01, 0x80, 0xFF}));
    EXPECT_NE(LogCapture::newText().find("otp config block generated successfully"),
              std::string::npos);
}

TEST_F(ItemsTest, QH9207MaxPowerSelfIsOneLowerOnFirmwareFromSpiFlashButNeverBelowZero) {
    open(kQH9207, "spi_boot = yes\n");
    ASSERT_NE(program({{"maxpowerself", "32"}, {"maxpowerbus", "32"}}), 0);
    // The texts are hex, so 32 is 0x32. The self-powered value drops to 0x31 and the bus-powered
    // one stays.
    EXPECT_EQ(host.entries, (std::vector<Entry>{WR(0x300C, 0x31), WR(0x300D, 0x32)}));
    // Zero has to be kept as it is: one less would wrap to 0xFF in a byte.
    ASSERT_NE(program({{"maxpowerself", "0"}}), 0);
    EXPECT_EQ(host.entries, (std::vector<Entry>{WR(0x300C, 0x00)}));
}

TEST_F(ItemsTest, QH9207StringsGoToTheRecordAndTheirBuilders) {
    open(kQH9207);
    ASSERT_NE(program({{"manufacturer", "Acme"}, {"hce_product", "Ctl"}, {"hubpower", "1"}}), 0);
    // A reference, so the checks after the second call below see what that call stored.
    const HubRecord& r = record(hub_);
    EXPECT_EQ(r.stringSets[0].strings[0], "Acme");
    // The given flags tell a string that was in the list from one that was not: manufacturer was,
    // product was not.
    EXPECT_EQ(r.stringSets[0].given[0], 1u);
    EXPECT_EQ(r.stringSets[0].given[1], 0u);
    EXPECT_EQ(r.stringSets[1].strings[1], "Ctl");
    EXPECT_EQ(host.primaryCalls, 1);
    EXPECT_EQ(host.controllerCalls, 1);
    // No USB3 string was given, so that builder is not called.
    EXPECT_EQ(host.usb3Calls, 0);

    // A failing builder fails the call; the string stays in the record.
    host.stringResult = 0;
    std::remove(output().c_str());
    EXPECT_EQ(program({{"manufacturer", "Other"}, {"hubpower", "1"}}), 0);
    // The string is stored before its builder runs, and the failure does not put Acme back.
    EXPECT_EQ(r.stringSets[0].strings[0], "Other");
    EXPECT_FALSE(plat::fileExists(output()));
}

TEST_F(ItemsTest, QH9207FailuresLeaveNoFile) {
    open(kQH9207);
    // Nothing to program.
    EXPECT_EQ(program({}), 0);
    EXPECT_NE(LogCapture::newText().find("otp config block generation failed"), std::string::npos);
    EXPECT_FALSE(plat::fileExists(output()));

    // A malformed raw memory write.
    EXPECT_EQ(program({{"hubpower", "1"}, {"xdataentry", "XMODE_WRITE_BYTE+412E"}}), 0);
    EXPECT_EQ(record(hub_).lastError, 0x1012u);
    EXPECT_FALSE(plat::fileExists(output()));
}

// The user's file is copied first and the copy is what gets read. The host keeps the path and the
// text it was given, so the test can tell that the path differs, the text is the same and the copy
// is gone afterwards.
TEST_F(ItemsTest, QH9207RawMemoryFileIsReadFromAPrivateCopy) {
    open(kQH9207);
    const std::string user = "entries.ini";
    std::ofstream(user) << "XWRE_412E=07\n";
    ASSERT_NE(program({{"xdataprogram", user}}), 0);
    EXPECT_EQ(host.entries, (std::vector<Entry>{WR(0x412E, 0x07)}));
    EXPECT_NE(host.xdataPath, user);
    EXPECT_EQ(host.xdataText, "XWRE_412E=07\n");
    EXPECT_FALSE(plat::fileExists(host.xdataPath));
    // The user's own file is still there with its 13 bytes, 12 characters and a line break.
    EXPECT_EQ(file(user).size(), 13u);

    // A file that cannot be read gives the same error as a malformed raw write.
    EXPECT_EQ(program({{"xdataprogram", "missing.ini"}}), 0);
    EXPECT_EQ(record(hub_).lastError, 0x1012u);
    std::remove(user.c_str());
}

TEST_F(ItemsTest, QH9207OverfullRecordArrayFailsWithError8) {
    open(kQH9207);
    // Each item takes one place; the array holds 2047.
    const Items fits(2047, {"hubpower", "1"});
    ASSERT_NE(program(fits), 0);
    // Removes the file of the call that succeeded, so it cannot be taken for a result of the
    // failing one.
    std::remove(output().c_str());
    const Items tooMany(2048, {"hubpower", "1"});
    EXPECT_EQ(program(tooMany), 0);
    EXPECT_EQ(record(hub_).lastError, 8u);
    EXPECT_FALSE(plat::fileExists(output()));
}

// With 0x3009 at 00 and port 1 given as 0 no port is fixed, so the compound rule goes on to ask
// for the controller at 0x4130. That makes both reads necessary, and a failure of either one has
// to stop the call before a file is written.
TEST_F(ItemsTest, QH9207CompoundReadFailuresFailTheCall) {
    for (const std::uint16_t address : {0x3009, 0x4130}) {
        // Opened again for each address, so that every pass starts from the same description
        // before its read is made to fail.
        open(kQH9207, "memory.0x3009 = 00\nmemory.0x4130 = 02\n");
        failRead(address);
        EXPECT_EQ(program({{"nrdeviceport1", "0"}}), 0) << address;
        EXPECT_NE(LogCapture::newText().find(
                      "Failed : CHubQH9207ServicesHelp::program_widgets_values"),
                  std::string::npos);
        EXPECT_FALSE(plat::fileExists(output()));
    }
}

using QH9207ReadTest = ReadRulesTest<kQH9207>;

TEST_P(QH9207ReadTest, ReadsTheText) { check(); }

// vid is stored low byte first, 34 12 giving 0x1234 = 4660, and languageid high byte first, 04 09
// giving 0x0409 = 1033. The string lengths at 0x3013 count characters of two bytes, and the text
// begins at 0x3016, so after a manufacturer of 5 the product starts at 0x3016 + 10 = 0x3020. With
// 0x3008 at 00 the manufacturer is empty although its length says 5. enableport follows the port
// map: 0x30 at 0x30FB has 3 for port 2, read as 1, and 0 for port 1. DRAVEX keeps three bits of
// 0xFD, which is 5.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH9207ReadTest,
    ::testing::Values(
        ReadCase{"vid", "memory.0x3000 = 34 12\n", "4660"},
        ReadCase{"languageid", "memory.0x3011 = 04 09\n", "1033"},
        ReadCase{"hubpower", "memory.0x3006 = 80\n", "1"},
        ReadCase{"hubpower", "memory.0x3006 = 7F\n", "0"},
        ReadCase{"downstreamport1HsRiseFall", "memory.0x64C8 = 0C\n", "3"},
        ReadCase{"port2mapping", "memory.0x30FB = 30\n", "3"},
        ReadCase{"port1mapping", "memory.0x30FB = 30\n", "0"},
        ReadCase{"enableport2", "memory.0x30FB = 30\n", "1"},
        ReadCase{"enableport1", "memory.0x30FB = 30\n", "0"},
        ReadCase{"manufacturer", "memory.0x3008 = 00\nmemory.0x3013 = 05\n", ""},
        ReadCase{"product",
                 "memory.0x3008 = 01\nmemory.0x3013 = 05 03\n"
                 "memory.0x3020 = 41 00 62 00 63 00\n",
                 "Abc"},
        ReadCase{"downstreamBCsettingport2", "memory.0x413D = 05\n", "5"},
        ReadCase{"downstreamBCsettingport2", "memory.0x413D = D7\n", "2"},
        ReadCase{"upstreambatterysettings", "memory.0x30E2 = B6\n", "2"},
        ReadCase{"suspendindication", "memory.0x3C51 = 40\nmemory.0x3C52 = 01\n"
                                      "memory.0x3008 = 10\n", "2"},
        ReadCase{"lpmenable", "memory.0x3108 = 02 01\nmemory.0x0804 = 40\n", "1"},
        ReadCase{"vantrel", "memory.0x318E = 03\n", "1"},
        ReadCase{"hceenable", "memory.0x4130 = 00\n", "0"},
        ReadCase{"DRAVEX", "memory.0x60CA = FD\n", "5"},
        ReadCase{"noofdownstreamports", "", "7"},
        ReadCase{"numberofports", "", "0"},
        ReadCase{"hce_manufacturer", "", "Maker"},
        ReadCase{"hce_product", "", "failed"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ItemsTest, QH9207ReadFailuresNameTheirAddress) {
    struct Case {
        const char* name;
        std::uint16_t failing;
        const char* message;
    };
    // Lengths 5, 3 and 2 put the serial behind 8 characters, at 0x3016 + 16 = 0x3026, the address
    // that the last case makes fail.
    const char* const memory = "memory.0x3008 = 01\nmemory.0x3013 = 05 03 02\n";
    for (const Case c : {
             Case{"vid", 0x3000, "Failed : CHubQH9207ServicesHelp::read_widget_values"},
             Case{"manufacturer", 0x3008, "Failed : CHubQH9207ServicesHelp::read_widget_values"},
             Case{"serial", 0x3015, "read_widget_values() : Addr : 3015, XDATA Read Failed;"},
             Case{"serial", 0x3013, "read_widget_values() : Addr : 3013,  XDATA Read Failed;"},
             Case{"serial", 0x3014, "read_widget_values() : Addr : 3014, XDATA Read Failed;"},
             Case{"serial", 0x3026, "read_widget_values() : Addr : 3026, XDATA Read Failed;"},
         }) {
        open(kQH9207, memory);
        failRead(c.failing);
        EXPECT_EQ(read(c.name), "failed") << c.name << " " << c.failing;
        // The texts have to match to the blank: the one for 0x3013 has two blanks before XDATA,
        // the other serial messages one.
        EXPECT_NE(LogCapture::newText().find(c.message), std::string::npos) << c.message;
    }
}

TEST_F(ItemsTest, QH9207ValuesRoundTripThroughTheHubsOwnDecoder) {
    open(kQH9207, "memory.0x3009 = 00\nmemory.0x4130 = 01\n");
    // Numeric texts go in as hex and come out in decimal, so vid 1234 returns as 4660 and
    // maxpowerbus 32 as 50.
    const Items items = {{"vid", "1234"},         {"languageid", "409"}, {"hubpower", "0"},
                         {"port2mapping", "3"},   {"nrdeviceport3", "1"}, {"DRAVEX", "5"},
                         {"maxpowerbus", "32"},   {"downstreamport4HsRiseFall", "2"}};
    ASSERT_NE(program(items), 0);
    applyOutput();
    // compound was not in the list. It reads 1 because the fixed port 3 makes the compound record
    // along with its own.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"vid", "4660"}, {"languageid", "1033"}, {"hubpower", "0"}, {"port2mapping", "3"},
        {"nrdeviceport3", "1"}, {"DRAVEX", "5"}, {"maxpowerbus", "50"},
        {"downstreamport4HsRiseFall", "2"}, {"compound", "1"}};
    for (const auto& [name, text] : expected) EXPECT_EQ(read(name), text) << name;
}

}  // namespace
}  // namespace items
