// The QH23XX items on a described hub: seven ports with USB2 and USB3 rows, port splitting and
// the USB3 port map.

#include "tests/hub_items/ItemsFixture.h"

namespace items {
namespace {

using QH23XXProgramTest = ProgramRulesTest<kQH23XX>;

// The fixture's check() runs one case of the table below: its items are programmed on a hub with
// the given memory and the resulting records compared.
TEST_P(QH23XXProgramTest, MakesTheRecordsOfItsRules) { check(); }

// The first four cases show where a USB3 port's number comes from; number n is bit n of 0x44AA. A
// map in the list gives 5, hence 0x20. With 0x3858 at 0 the hub numbers the ports that are on, and
// with port 2 off port 3 is 2, hence 0x04. With 0x3858 at 1 the hub's map counts, and the 06 at
// 0x3861 gives 0x40. A count without a map gives 0, hence 0x01. Fields are written as a set and a
// clear that together cover the field: map 2 of port 7 sets 0x02 and clears 0x0D.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH23XXProgramTest,
    ::testing::Values(
        ProgramCase{"USB3 number from the list",
                    {{"usb3nrdeviceport3", "1"}, {"usb3numberofports", "1"},
                     {"usb3port3mapping", "5"}}, "",
                    {SET(0x3858, 0x01), SET(0x3861, 0x05), CLR(0x3861, 0x0A), CLR(0x3864, 0x01),
                     WR(0x3864, 0x01), WR(0x3865, 0x00), SET(0x3C08, 0x10), CLR(0x3C08, 0x20),
                     SET(0x4134, 0x40), WR(0x44A2, 0x01), SET(0x44A3, 0x04), SET(0x44AA, 0x20)}},
        ProgramCase{"USB3 number from the hub's numbering in order",
                    {{"usb3nrdeviceport3", "1"}, {"usb3port3mapping", "5"}},
                    "memory.0x3858 = 00\nmemory.0x3C04 = 20\n",
                    {SET(0x3861, 0x05), CLR(0x3861, 0x0A), CLR(0x3864, 0x01), WR(0x3864, 0x01),
                     WR(0x3865, 0x00), SET(0x3C08, 0x10), CLR(0x3C08, 0x20), SET(0x44A3, 0x04),
                     SET(0x44AA, 0x04)}},
        ProgramCase{"USB3 number from the hub's port map",
                    {{"usb3nrdeviceport3", "1"}},
                    "memory.0x3858 = 01\nmemory.0x3860 = 00 06\n",
                    {SET(0x3C08, 0x10), SET(0x44A3, 0x04), SET(0x44AA, 0x40)}},
        ProgramCase{"a USB3 port count without a map gives number 0",
                    {{"usb3nrdeviceport3", "1"}, {"usb3numberofports", "2"}}, "",
                    {SET(0x3858, 0x01), SET(0x3C08, 0x10), SET(0x4134, 0x40), WR(0x44A2, 0x02),
                     SET(0x44A3, 0x04), SET(0x44AA, 0x01)}},
        ProgramCase{"ports not given never clear the USB3 compound bit",
                    {{"usb3numberofports", "1"}, {"usb3nrdeviceport1", "0"}}, "",
                    {SET(0x3858, 0x01), CLR(0x3C00, 0x10), SET(0x4134, 0x40), WR(0x44A2, 0x01),
                     CLR(0x44AA, 0x01)}},
        ProgramCase{"no fixed USB2 port, controller given off: compound cleared",
                    {{"nrdeviceport1", "0"}, {"hceenable", "0"}}, "",
                    {CLR(0x3007, 0x08), CLR(0x3009, 0x02)}},
        ProgramCase{"no fixed USB2 port, controller given on: compound set",
                    {{"nrdeviceport1", "0"}, {"hceenable", "1"}}, "",
                    {SET(0x3007, 0x08), CLR(0x3009, 0x02)}},
        ProgramCase{"no fixed USB2 port, controller disabled in the hub: compound cleared",
                    {{"nrdeviceport1", "0"}}, "memory.0x411C = 04\n",
                    {CLR(0x3007, 0x08), CLR(0x3009, 0x02)}},
        ProgramCase{"a fixed port 7 alone does not count",
                    {{"nrdeviceport7", "1"}}, "",
                    {SET(0x3007, 0x08), SET(0x3009, 0x80)}},
        ProgramCase{"the controller enable follows bit 0 of 0x4130",
                    {{"hceenable", "0"}}, "memory.0x4130 = 01\n", {SET(0x411C, 0x04)}},
        ProgramCase{"port 7 splitting by the generic rule", {{"port7splitting", "1"}}, "",
                    {SET(0x3C48, 0x80)}},
        ProgramCase{"port 6 splitting on", {{"port6splitting", "1"}}, "",
                    {SET(0x3C48, 0x40), SET(0x4141, 0x01)}},
        ProgramCase{"port 6 splitting off with the hub's split port power 6",
                    {{"port6splitting", "0"}}, "memory.0x416F = 06\n",
                    {WR(0x0A1B, 0x02), CLR(0x3C48, 0x40)}},
        ProgramCase{"port 6 splitting on with split port power 6 in the list",
                    {{"prtpwr6usb3split", "6"}, {"port6splitting", "1"}}, "",
                    {WR(0x0A1B, 0x00), SET(0x3C48, 0x40), SET(0x4141, 0x01), WR(0x416F, 0x06)}},
        ProgramCase{"port 5 splitting never touches GPIO 6", {{"port5splitting", "0"}},
                    "memory.0x416F = 06\n", {CLR(0x3C48, 0x20)}},
        ProgramCase{"hub controller power", {{"hubcmaxpowerself", "1"}}, "",
                    {WR(0x300E, 0x01), WR(0x44A6, 0x00)}},
        ProgramCase{"battery charging of port 7", {{"downstreamBCsettingport7", "2"},
                                                   {"downstreamBCsettingport6", "3"}}, "",
                    {SET(0x411D, 0x80), WR(0x417E, 0xD5)}},
        ProgramCase{"vantrel sets bit 3 of 0x4177 whatever its text", {{"vantrel", "2"}}, "",
                    {CLR(0x318E, 0x01), SET(0x4177, 0x08)}},
        ProgramCase{"port count 0", {{"numberofports", "0"}}, "",
                    {SET(0x3008, 0x08), CLR(0x44AA, 0x7F)}},
        ProgramCase{"power-saving time-out", {{"pstimeout", "5"}}, "", {WR(0x4171, 0x05)}},
        ProgramCase{"language id little-endian", {{"languageid", "0409"}}, "",
                    {WR(0x4327, 0x09), WR(0x4328, 0x04)}},
        ProgramCase{"USB2 map of port 7", {{"port7mapping", "2"}}, "",
                    {CLR(0x300A, 0x80), CLR(0x300B, 0x80), SET(0x30FE, 0x02), CLR(0x30FE, 0x0D)}},
        ProgramCase{"rise and fall time of port 7", {{"downstreamport7HsRiseFall", "3"}}, "",
                    {SET(0x7CC8, 0x0C), CLR(0x7CC8, 0xF3)}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Offline (real-device flag 0), the hub's bytes come from the simulated register map, here all 0.
TEST_F(ItemsTest, QH23XXCompoundOverTheFilterIsAlwaysSet) {
    open(kQH23XX);
    // Replaces the transport after open(), because the record belongs to the opened hub.
    record(hub_).transport = kTransportVsm;
    ASSERT_NE(program({{"nrdeviceport1", "0"}, {"hceenable", "0"}}, 0), 0);
    // The second argument of program() ends up in the record as the real-device flag.
    EXPECT_EQ(record(hub_).realDevice, 0u);
    // The same two items clear bit 3 of 0x3007 in the table above; over this transport the bit is
    // set although no port is fixed and the controller is given off.
    EXPECT_EQ(host.entries, (std::vector<Entry>{SET(0x3007, 0x08), CLR(0x3009, 0x02)}));
    // The USB3 compound bit is cleared only over the filter, when no port counts.
    ASSERT_NE(program({{"usb3nrdeviceport1", "0"}, {"usb3nrdeviceport2", "0"},
                       {"usb3nrdeviceport3", "0"}, {"usb3nrdeviceport4", "0"},
                       {"usb3nrdeviceport5", "0"}, {"usb3nrdeviceport6", "0"},
                       {"usb3nrdeviceport7", "0"}, {"usb3numberofports", "0"}},
                      0),
              0);
    // The list gives seven ports, so no port is left to be looked up in the hub. The clear is
    // counted, not compared with the whole vector, because the other records do not matter here.
    EXPECT_EQ(std::count(host.entries.begin(), host.entries.end(), CLR(0x44A3, 0x04)), 1);
    // Ends the override, so whatever runs after the test body sees the WinUSB transport.
    record(hub_).transport = kTransportWinUsb;
}

TEST_F(FailingReadsTest, QH23XXFailedReadsFailTheCall) {
    // The rows follow the ways to a port's number. 0x3858 is read first; at 1 it leads to the map
    // byte 0x3861, at 0 to the port registers. Port n has its register at 0x3C00 + 4 * (n - 1), so
    // 0x3C18 is port 7, and numbering needs it even when port 1 is asked for. The long row gives
    // ports 1 to 6 and leaves out port 7, which then has to come from the hub, again at 0x3C18.
    // Port 6 splitting depends on the split port power at 0x416F when the list does not give it.
    check(kQH23XX, "CHubQH23XXServicesHelp::program_widgets_values",
          {
              {{{"usb3nrdeviceport1", "1"}}, "", 0x3858},
              {{{"usb3nrdeviceport1", "1"}}, "memory.0x3858 = 01\n", 0x3861},
              {{{"usb3nrdeviceport1", "1"}}, "", 0x3C18},
              {{{"usb3nrdeviceport1", "1"}, {"usb3numberofports", "1"}}, "", 0x44AA},
              {{{"nrdeviceport1", "1"}}, "", 0x3009},
              {{{"nrdeviceport1", "0"}}, "", 0x411C},
              {{{"usb3numberofports", "1"}, {"usb3nrdeviceport1", "0"}, {"usb3nrdeviceport2", "0"},
                {"usb3nrdeviceport3", "0"}, {"usb3nrdeviceport4", "0"}, {"usb3nrdeviceport5", "0"},
                {"usb3nrdeviceport6", "0"}},
               "",
               0x3C18},
              {{{"hceenable", "1"}}, "", 0x4130},
              {{{"port6splitting", "0"}}, "", 0x416F},
          });
}

using QH23XXReadTest = ReadRulesTest<kQH23XX>;

TEST_P(QH23XXReadTest, ReadsTheText) { check(); }

// Several items rest on two bytes. hceenable reads 1 with bit 0 of 0x4130 set and bit 2 of 0x411C
// clear, and port7splitting stays 0 until 0x4141 agrees with 0x3C48. Two USB3 maps share a byte:
// 0x35 at 0x3861 holds port 4 in the high half, 3, and port 3 in the low half, 5. Of the time-out
// byte the low three bits count, so 0x0D reads as 5. A battery byte of 0x15 reads as 2 here, where
// QH21XX gives 21.
INSTANTIATE_TEST_SUITE_P(
    Rules, QH23XXReadTest,
    ::testing::Values(
        ReadCase{"port7splitting", "memory.0x3C48 = 80\n", "0"},
        ReadCase{"port7splitting", "memory.0x3C48 = 80\nmemory.0x4141 = 01\n", "1"},
        ReadCase{"downstreamBCsettingport7", "memory.0x417E = 15\n", "2"},
        ReadCase{"hceenable", "memory.0x4130 = 00\nmemory.0x411C = 00\n", "0"},
        ReadCase{"hceenable", "memory.0x4130 = 01\nmemory.0x411C = 00\n", "1"},
        ReadCase{"hceenable", "memory.0x4130 = 01\nmemory.0x411C = 04\n", "0"},
        ReadCase{"pstimeout", "memory.0x4171 = 07\n", "7"},
        ReadCase{"pstimeout", "memory.0x4171 = 0D\n", "5"},
        ReadCase{"usb3port3mapping", "memory.0x3858 = 01\nmemory.0x3861 = 05\n", "5"},
        ReadCase{"usb3port4mapping", "memory.0x3858 = 01\nmemory.0x3861 = 35\n", "3"},
        ReadCase{"usb3port3mapping", "memory.0x3858 = 00\nmemory.0x3C04 = 20\n", "2"},
        ReadCase{"usb3uuid", "memory.0x448E = AB CD\n", "0000000000000000000000000000cdab"},
        ReadCase{"languageid", "memory.0x4327 = 09 04\n", "1033"},
        ReadCase{"lpmenable", "memory.0x3108 = 02 10\nmemory.0x3008 = 04\n", "0"},
        ReadCase{"noofdownstreamports", "", "4"},
        ReadCase{"enableport7", "memory.0x30FE = 02\n", "1"},
        ReadCase{"downstreamport7HsRiseFall", "memory.0x7CC8 = 0C\n", "3"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace items
