// Keywords as the adapter's driver key holds them, read at initialisation: the values and
// repairs the driver ends up with, and the complaints it logs.

#include <functional>

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

namespace qe1677::test {
namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// One row per keyword situation: the lines go into the simulated machine's description, and the
// check and the events are compared once the adapter runs.
struct KeywordCase {
    const char* name;
    const char* lines;  // lines of the controller's section
    std::function<void(const PcieAdapter&)> check;
    // The complete log in order, not a selection; an empty list demands that the driver accepts or
    // repairs the value silently.
    Entries events;
};

void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.name; }

class Qe1677KeywordTest : public MiniportTest, public ::testing::WithParamInterface<KeywordCase> {};

// Running is required before anything is compared, because a bad keyword must be repaired or
// refused without keeping the adapter from starting. The log is compared whole, so an extra
// complaint fails a case just as a missing one does.
TEST_P(Qe1677KeywordTest, ReadRepairedAndReported) {
    const KeywordCase& c = GetParam();
    powerOn(oneAdapter(c.lines));
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    ASSERT_TRUE(ndisAdapter());
    ASSERT_EQ(kern::ndis::adapterState(ndisAdapter()), kern::ndis::AdapterState::Running);
    c.check(context());
    EXPECT_EQ(events(), c.events);
}

// The top two bits of these codes give the severity, as in NTSTATUS: 0x8 starts a warning, 0xC an
// error. Only the refused network address is an error.
constexpr std::uint32_t kMediaTypeOverwritten = 0x80070017;
constexpr std::uint32_t kFlowControlOverwritten = 0x80070018;
constexpr std::uint32_t kAdvertisedOverridden = 0x80070012;
constexpr std::uint32_t kWakeNotSupported = 0x80070015;
constexpr std::uint32_t kWakeDisabled = 0x80070016;
constexpr std::uint32_t kNotLocal = 0x80070048;
constexpr std::uint32_t kNetworkAddress = 0xC0001390;

// Each row departs from the Defaults row by one or two lines, so a changed default can break rows
// that do not name it. Some repairs follow from others: a MediaType of 11 against an automatic
// *SpeedDuplex becomes 0, which in turn forces the advertisement to 0x1F, and the two events come
// in that order.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qe1677KeywordTest,
    ::testing::Values(
        KeywordCase{"Defaults", "",
                    [](const PcieAdapter& a) {
                        EXPECT_EQ(a.kw.mediaType, 0u);
                        EXPECT_EQ(a.kw.advertisedCapabilities, 0x1Fu);
                        EXPECT_EQ(a.kw.flowControl, 1u);
                        // The same value that the threshold test at the end expects from
                        // FCTFlowReg for 1514-byte frames and a FIFO of 32768, so a change to the
                        // formula has to be made in both places.
                        EXPECT_EQ(a.kw.fctFlowReg, 0x36B9u);
                        EXPECT_EQ(a.kw.fcPause, 0xFFFFu);
                        EXPECT_EQ(a.rxRefillThreshold, 95u);
                        EXPECT_EQ(a.wakePatternSlots, 32u);
                        EXPECT_EQ(a.kw.noAutoDuplex, 0u);  // the QE1607
                        EXPECT_EQ(a.kw.lowestDxWakeState, 4u);
                        EXPECT_EQ(a.kw.vmq, 0u);
                    },
                    {}},
        KeywordCase{"MediaTypeAgainstSpeedDuplex",
                    "keyword.*SpeedDuplex = dword:4\nkeyword.MediaType = dword:2\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.mediaType, 9u); },
                    {{kMediaTypeOverwritten, {2, 9}}}},
        KeywordCase{"MediaTypeAgainstAutomatic",
                    "keyword.*SpeedDuplex = dword:0\nkeyword.MediaType = dword:11\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.mediaType, 0u); },
                    // The automatic mode then needs an advertisement as well.
                    {{kMediaTypeOverwritten, {11, 0}}, {kAdvertisedOverridden, {0x1F}}}},
        KeywordCase{"MediaTypeFromSpeedDuplex", "keyword.*SpeedDuplex = dword:6\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.mediaType, 5u); }, {}},
        KeywordCase{"AutomaticMediaTypeAdvertisesAll", "keyword.MediaType = dword:0\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.advertisedCapabilities, 0x1Fu); },
                    {{kAdvertisedOverridden, {0x1F}}}},
        KeywordCase{"MdioDisableBit1AloneIsCleared", "keyword.MdioDisable = dword:2\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.mdioDisable, 0u); }, {}},
        KeywordCase{"NoPhyManagementForcesALink", "keyword.MdioDisable = dword:1\n",
                    [](const PcieAdapter& a) {
                        // With PHY management off nothing can negotiate, so the automatic mode
                        // gives way to a forced one. *SpeedDuplex 4 maps to media type 9, just as
                        // in MediaTypeAgainstSpeedDuplex, but here no event is logged.
                        EXPECT_EQ(a.kw.speedDuplex, 4u);
                        EXPECT_EQ(a.kw.mediaType, 9u);
                        EXPECT_EQ(a.kw.eee, 0u);
                    },
                    {}},
        KeywordCase{"FlowControlFollowsTheStandardKeyword", "keyword.FlowControl = dword:2\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.flowControl, 1u); },
                    {{kFlowControlOverwritten, {2, 1}}}},
        KeywordCase{"NoTransmitPauseNoThresholds", "keyword.*FlowControl = dword:2\n",
                    [](const PcieAdapter& a) {
                        // The standard keyword's 2 turns into 3 in the driver's own setting, so
                        // the two numberings must not be mixed. With no pause frames to send, the
                        // thresholds and the pause time drop to 0 from the 0x36B9 and 0xFFFF of
                        // the Defaults row.
                        EXPECT_EQ(a.kw.flowControl, 3u);
                        EXPECT_EQ(a.kw.fctFlowReg, 0u);
                        EXPECT_EQ(a.kw.fcPause, 0u);
                    },
                    {}},
        KeywordCase{"WolPatternsFew", "keyword.NumOfWolPatterns = dword:8\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.wakePatternSlots, 8u); }, {}},
        KeywordCase{"WolPatternsMany", "keyword.NumOfWolPatterns = dword:100\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.wakePatternSlots, 32u); }, {}},
        KeywordCase{"RssWinsOverVmq",
                    "keyword.*RSS = dword:1\nkeyword.*VMQ = dword:1\n",
                    [](const PcieAdapter& a) {
                        // Both features are asked for, yet only RSS stays on; the conflict is
                        // settled without an event.
                        EXPECT_EQ(a.kw.rss, 1u);
                        EXPECT_EQ(a.kw.vmq, 0u);
                    },
                    {}},
        KeywordCase{"ChecksumTransmitOnly", "keyword.*TCPUDPChecksumOffloadIPv4 = dword:1\n",
                    [](const PcieAdapter& a) {
                        // The value 1 enables the transmit side alone. The mask 0x3F limits the
                        // comparison to the low six bits, so other offloads cannot disturb it: all
                        // six are set for transmit and all six clear for receive.
                        EXPECT_EQ(a.configuredTxOffload & 0x3F, 0x3Fu);
                        EXPECT_EQ(a.configuredRxOffload & 0x3F, 0u);
                    },
                    {}},
        KeywordCase{"DeviceThatCannotWake", "pme = none\n",
                    [](const PcieAdapter& a) {
                        // The settings end at 0, while the expected event holds 1s: it carries the
                        // values from before the repair.
                        EXPECT_EQ(a.kw.wolPmSettings, 0u);
                        EXPECT_EQ(a.kw.wolMpSettings, 0u);
                        EXPECT_EQ(a.kw.wolCSettings, 0u);
                        EXPECT_EQ(a.kw.selectiveSuspend, 0u);
                    },
                    // The NDIS 6.20 image has no selective suspend, and wake on link change
                    // goes already with the device not sleeping on disconnect.
                    kNdisMinorVersion == 30 ? Entries{{kWakeNotSupported, {1, 1, 1, 1}}}
                                            : Entries{{kWakeNotSupported, {1, 1, 0}}}},
        KeywordCase{"PowerManagementOff", "keyword.PowerManagement = dword:0\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.wakeCapabilities & 0x93, 0u); },
                    kNdisMinorVersion == 30 ? Entries{{kWakeDisabled, {0, 1, 1, 1, 1}}}
                                            : Entries{{kWakeDisabled, {0, 1, 1, 0}}}},
        KeywordCase{"GroupAddressRefused", "keyword.NetworkAddress = 01-00-5E-00-00-01\n",
                    // The adapter goes on with its permanent address.
                    [](const PcieAdapter& a) { EXPECT_EQ(a.currentAddress, a.permanentAddress); },
                    {{kNetworkAddress, {}}}},
        KeywordCase{"UniversalAddressTakenWithAWarning",
                    "keyword.NetworkAddress = 00-11-22-33-44-55\n",
                    [](const PcieAdapter& a) {
                        // The low bits of the first byte decide these address cases. In 01 bit 0
                        // is set, a group address, which is refused; in 00 bit 1 is clear, a
                        // universal address, taken with a warning; in 02 bit 1 is set, a local
                        // address, taken silently.
                        EXPECT_EQ(a.currentAddress,
                                  (std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
                    },
                    {{kNotLocal, {}}}},
        KeywordCase{"LocalAddressTaken", "keyword.NetworkAddress = 02-11-22-33-44-55\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.currentAddress[0], 0x02); }, {}},
        KeywordCase{"ShortTestRssKeyIsNoted",
                    "keyword.TestRssHashKey = hex:" 
                    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223242526\n",
                    [](const PcieAdapter& a) {
                        // The keyword holds 39 bytes, 00 to 26 hex, one short of the 40-byte RSS
                        // key. Its presence is recorded, but the key in use does not begin with
                        // the keyword's first byte, 0x00.
                        EXPECT_TRUE(a.testRssKeyPresent);
                        EXPECT_EQ(RssKey()[0], 0x6D);
                    },
                    {}},
        KeywordCase{"OutOfRangeTakesTheDefault", "keyword.*JumboPacket = dword:100\n",
                    [](const PcieAdapter& a) { EXPECT_EQ(a.kw.jumboPacket, 1514u); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// In the nonzero results the high byte is one threshold and the low seven bits are the other, with
// 0x80 as the enable bit. From a FIFO of 8192 to one of 32768 they rise from 6 and 9 to 54 and 57:
// 48 steps for 24576 bytes, or one step per 512 bytes.
TEST(Qe1677FlowThresholdTest, FifoThresholdsForTheFrameAllowance) {
    EXPECT_EQ(FCTFlowReg(1514, 32768), 0x36B9u);
    // A FIFO smaller than three frames gives no thresholds, not a wrapped value.
    EXPECT_EQ(FCTFlowReg(9014, 16384), 0u);
    // 9 KB left above two frames, 6 KB above three, and the enable bit.
    EXPECT_EQ(FCTFlowReg(1514, 8192), 0x0689u);
    // Three frames of 1514 bytes take 4542, so they do fit, but the 66 bytes to spare are too few
    // for a threshold, and the result is 0 here too.
    EXPECT_EQ(FCTFlowReg(1514, 4608), 0u);
}

}  // namespace
}  // namespace qe1677::test
