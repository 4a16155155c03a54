// The adapter's keywords as the driver key holds them: defaults, corrections of keywords that
// disagree, and what is derived from the USB speed and the device.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

using Events = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// One row of the table: `keys` and `at` describe the machine, `check` looks at the adapter that
// came up on it, and `events` is the log it must have left. Rows are brace-initialised by
// position, so a new member belongs at the end with a default, as `at` has.
struct KeywordCase {
    const char* name;
    // Lines of the form `name = value`, each ending in a newline. Those starting with `keyword.`
    // set a driver keyword; the others, such as `speed` or `multi_frame`, describe the device.
    std::string keys;  // of the adapter's section
    std::function<void(const UsbAdapter&)> check;
    Events events;  // every entry the initialisation logs
    const char* at = "1-2-1";  // where the adapter sits: a USB 3 port unless named
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeywordCase; a failing case then shows its name instead of raw bytes.
void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.name; }

class Qe1377Keywords : public ::testing::TestWithParam<KeywordCase> {};

// The keywords are in place before the adapter is brought up, so `check` sees values already
// corrected and derived. A null adapter ends the test first, because `check` takes a reference.
TEST_P(Qe1377Keywords, AsReadAndDerived) {
    const KeywordCase& c = GetParam();
    UsbMachine m(machineWith(c.keys, c.at));
    ASSERT_TRUE(m.ok()) << m.error();
    const UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    c.check(*adapter);
    // The whole list is compared, in order and with values, so an unexpected extra entry fails a
    // row just as a missing one does.
    EXPECT_EQ(UsbMachine::events(), c.events);
}

// The closing lambda makes each row's name part of the test's name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qe1377Keywords,
    ::testing::Values(
        KeywordCase{"NoValuesAtAll", "",
                    [](const UsbAdapter& a) {
                        EXPECT_EQ(a.kw.mediaType, 0u);
                        // 31 is 0x1F, five capability bits set; the full-speed row below keeps
                        // only the lowest two (3).
                        EXPECT_EQ(a.kw.advertisedCapabilities, 31u);
                        EXPECT_EQ(a.kw.flowControl, 1u);
                        EXPECT_EQ(a.kw.maxRcbs, 16u);
                        EXPECT_EQ(a.kw.mefBulkInDelay, 8192u);
                        EXPECT_EQ(a.kw.rxBurstCap, 0x8000u);  // SuperSpeed
                        EXPECT_EQ(a.kw.drvCmdMode, 1u);
                        // With no keywords set, all 18 low transmit bits and, below, all 11 low
                        // receive bits are on.
                        EXPECT_EQ(a.txOffloadMask, 0x3FFFFu);
                        EXPECT_EQ(a.rxOffloadMask, 0x7FFu);
                    },
                    {}},
        KeywordCase{"MediaTypeAgainstAutomaticSpeed", "keyword.MediaType = dword:6\n",
                    [](const UsbAdapter& a) {
                        // The first event carries the value read and its replacement, 6 and 0.
                        EXPECT_EQ(a.kw.mediaType, 0u);
                        EXPECT_EQ(a.kw.advertisedCapabilities, 31u);
                    },
                    // The repaired MediaType 0 then meets the unconfigured capabilities.
                    {{0x80070017, {6, 0}}, {0x80070012, {31}}}},
        KeywordCase{"SpeedDuplexWithoutMediaType", "keyword.*SpeedDuplex = dword:3\n",
                    [](const UsbAdapter& a) { EXPECT_EQ(a.kw.mediaType, 8u); }, {}},
        KeywordCase{"FlowControlAgainstStandard", "keyword.FlowControl = dword:2\nkeyword.*FlowControl = dword:2\n",
                    [](const UsbAdapter& a) { EXPECT_EQ(a.kw.flowControl, 3u); },
                    {{0x80070018, {2, 3}}}},
        KeywordCase{"OutOfRangeTakesTheDefault", "keyword.*JumboPacket = dword:9231\nkeyword.MaxTCBs = dword:1025\n",
                    [](const UsbAdapter& a) {
                        // A value out of range is not clamped to the nearest limit: 9231 gives
                        // 1514 and 1025 gives 4, with nothing logged.
                        EXPECT_EQ(a.kw.jumboPacket, 1514u);
                        EXPECT_EQ(a.kw.maxTcbs, 4u);
                    },
                    {}},
        KeywordCase{"JumboAtFullSpeedWithSmallBurstCap",
                    "speed = full\nkeyword.*JumboPacket = dword:9014\nkeyword.RxBurstCap = dword:8192\n",
                    [](const UsbAdapter& a) {
                        EXPECT_EQ(a.usbSpeed, kUsbFullSpeed);
                        // The configured 8192 could not hold a 9014-byte frame, so the cap is
                        // raised.
                        EXPECT_EQ(a.kw.rxBurstCap, 10240u);
                        EXPECT_EQ(a.kw.advertisedCapabilities, 3u);  // 10 Mb/s only
                    },
                    {{0x80070014, {}}},
                    "1-1-1"},
        KeywordCase{"MulticastNetworkAddressIgnored", "keyword.NetworkAddress = 01005E000001\n",
                    [](const UsbAdapter& a) { EXPECT_EQ(a.currentAddress, a.permanentAddress); },
                    {{0x80070011, {}}}},
        KeywordCase{"UniversalNetworkAddressUsed", "keyword.NetworkAddress = 001122334455\n",
                    [](const UsbAdapter& a) {
                        // The first byte, 0x00, has the multicast bit clear, unlike 0x01 in the
                        // row above, so the address is taken, though still with an event.
                        EXPECT_EQ(a.currentAddress, (std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
                    },
                    {{0x80070048, {}}}},
        KeywordCase{"MdioDisableBitOneAlone", "keyword.MdioDisable = dword:2\n",
                    [](const UsbAdapter& a) { EXPECT_EQ(a.kw.mdioDisable, 0u); }, {}},
        KeywordCase{"WakeWithoutRemoteWake", "remote_wake = no\n",
                    [](const UsbAdapter& a) {
                        // Summing lets one comparison cover all four settings.
                        EXPECT_EQ(a.kw.wolPmSettings + a.kw.wolMpSettings + a.kw.wolCSettings + a.kw.wakeAutoClear, 0u);
                    },
                    {{0x80070015, {0, 1, 1, 1}}}},
        KeywordCase{"NoMultiFrameBulkIn", "multi_frame = no\n",
                    [](const UsbAdapter& a) {
                        // One packet per RCB replaces bursts, so the cap is 0 even at SuperSpeed,
                        // where the default is 0x8000.
                        EXPECT_EQ(a.kw.rxOnePktperRcb, 1u);
                        EXPECT_EQ(a.kw.rxBurstCap, 0u);
                        EXPECT_EQ(a.kw.maxRxPkts, 0u);
                    },
                    {}},
        KeywordCase{"ChecksumsTransmitOnly", "keyword.*TCPUDPChecksumOffloadIPv4 = dword:1\nkeyword.*LsoV1IPv4 = dword:0\n",
                    [](const UsbAdapter& a) {
                        // The low six bits are on in both masks by default; the value 1 clears
                        // them for receive and leaves them for transmit.
                        EXPECT_EQ(a.rxOffloadMask & 0x3F, 0u);
                        EXPECT_EQ(a.txOffloadMask & 0x3F, 0x3Fu);
                        // Bits 11 to 13, set in the default 0x3FFFF, go off with `*LsoV1IPv4` at
                        // 0.
                        EXPECT_EQ(a.txOffloadMask & 0x3800, 0u);
                    },
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1377::test
