// The partner wakes the sleeping adapter: each wake kind brings one PME, D0 from the system and
// the wake reason with the frame that woke it; frames that match nothing, a controller that
// cannot signal PME and a kind not enabled leave it asleep; power lost in D3 brings it up anew.

#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "sim/phy/Phy.h"
#include "tests/drivers/qe1677_power/PowerFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;
namespace st = ndis::status;
using D = kern::DevicePowerState;

constexpr std::uint32_t kReasonPacket = 1;

class Qe1677WakeTest : public Qe1677PowerTest {
protected:
    // The one wake reason indicated: its reason, pattern id and frame.
    struct Reason {
        std::uint32_t reason = 0;
        std::uint32_t patternId = 0;
        std::uint32_t original = 0;
        Bytes frame;
    };
    Reason onlyReason() {
        const std::vector<Bytes> reasons = wakeReasons();
        EXPECT_EQ(reasons.size(), 1u);
        if (reasons.empty() || reasons[0].size() < 24) return {};
        const Bytes& r = reasons[0];
        Reason out{le32(r, 8), 0, 0, {}};
        if (le32(r, 12) != 24) return out;
        EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 28), (Bytes{0x80, 1, 156, 0}));
        out.patternId = le32(r, 32);
        out.original = le32(r, 168);
        EXPECT_EQ(le32(r, 176), 160u);
        EXPECT_EQ(le32(r, 16), le32(r, 172) + 160);
        out.frame.assign(r.begin() + 184, r.begin() + 184 + le32(r, 172));
        return out;
    }
    // Woken once, by the frame; NDIS 6.20 hears of no wake reason.
    void expectWokenBy(const Bytes& frame, std::uint32_t patternId) {
        ASSERT_TRUE(waitForD0());
        EXPECT_EQ(kern::pciPmeCount(device()), 1);
        if (!kWakeReason) {
            EXPECT_TRUE(wakeReasons().empty());
            return;
        }
        const Reason r = onlyReason();
        EXPECT_EQ(r.reason, kReasonPacket);
        EXPECT_EQ(r.patternId, patternId);
        EXPECT_EQ(r.frame, padded(frame));
        EXPECT_EQ(r.original, padded(frame).size());
    }
};

TEST_F(Qe1677WakeTest, AMagicPacketWakesTheAdapter) {
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(2, 77)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x2, 0, 0)), st::kSuccess);
    sleep();
    partnerSends(magicPacketFor(Bytes(6, 0x12)));  // another adapter's
    run(50);
    EXPECT_EQ(devicePower(), D::D3);
    partnerSends(magicPacketFor(station()));
    expectWokenBy(magicPacketFor(station()), 77);
    EXPECT_TRUE(waitConnected());
}

TEST_F(Qe1677WakeTest, ABitmapPatternWakesTheAdapter) {
    upWithCapture("traffic = none\n");
    // The destination and the EtherType 0x88B5.
    const Bytes frame = cat({station(), kPartnerMac, {0x88, 0xB5}, Bytes(46, 0x5A)});
    const Bytes pattern(frame.begin(), frame.begin() + 16);
    ASSERT_EQ(set(kOidAddWolPattern, bitmapPattern(5, {0x3F, 0x30}, pattern)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x1, 0, 0)), st::kSuccess);
    sleep();
    Bytes other = frame;
    other[13] = 0xB6;
    partnerSends(other);
    run(50);
    EXPECT_EQ(devicePower(), D::D3);
    partnerSends(frame);
    expectWokenBy(frame, 5);
}

struct SynCase {
    const char* name;
    bool ipv6;
};
void PrintTo(const SynCase& c, std::ostream* os) { *os << c.name; }

class Qe1677WakeSynTest : public Qe1677WakeTest, public ::testing::WithParamInterface<SynCase> {};

TEST_P(Qe1677WakeSynTest, ATcpSynToThePortWakesTheAdapter) {
    const bool ipv6 = GetParam().ipv6;
    upWithCapture("traffic = none\n");
    // Any source, the host's address, port 80 (as the packet holds them).
    const Bytes parameters = ipv6 ? cat({Bytes(4, 0), Bytes(16, 0), kHostIp6, {0, 0, 0, 80}})
                                  : cat({Bytes(4, 0), Bytes(4, 0), kHostIp, {0, 0, 0, 80}});
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(ipv6 ? 4 : 3, 9)), st::kSuccess);
    ASSERT_EQ(set(kOidRemoveWolPattern, Bytes{9, 0, 0, 0}), st::kSuccess);
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(ipv6 ? 4 : 3, 90, parameters)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(ipv6 ? 0x8 : 0x4, 0, 0)), st::kSuccess);
    sleep();
    const auto segment = [&](std::uint8_t flags, std::uint16_t port) {
        return ipv6 ? ipv6Tcp(station(), flags, port) : ipv4Tcp(station(), flags, port);
    };
    partnerSends(segment(0x12, 80));  // SYN with ACK
    partnerSends(segment(0x02, 81));  // another port
    run(50);
    EXPECT_EQ(devicePower(), D::D3);
    partnerSends(segment(0x02, 80));
    expectWokenBy(segment(0x02, 80), 90);
}

INSTANTIATE_TEST_SUITE_P(Versions, Qe1677WakeSynTest,
                         ::testing::Values(SynCase{"ipv4", false}, SynCase{"ipv6", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The link going down while the link was up wakes with reason 2; coming up while it was down,
// with reason 3. Neither carries a frame. (NDIS 6.20 hears of no reason.)
TEST_F(Qe1677WakeTest, LinkChangesWakeTheAdapterWithTheirReasons) {
    upWithCapture(std::string("traffic = none\n") + kLinkChangeWake);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x1)), st::kSuccess);
    sleep();
    nic().phy().unplug();
    ASSERT_TRUE(waitForD0());
    if (kWakeReason) {
        EXPECT_EQ(onlyReason().reason, 2u);
    }
    EXPECT_EQ(kern::pciPmeCount(device()), 1);

    ASSERT_TRUE(kern::waitUntil([&] { return context().lastMediaState == kMediaDisconnected; },
                                sim::clock().now() + 3 * sim::kSecond, "the link down"));
    binding_->statuses();
    const std::size_t before = wakeReasons().size();
    sleep();
    nic().phy().plug();
    ASSERT_TRUE(waitForD0());
    EXPECT_EQ(kern::pciPmeCount(device()), 2);
    if (kWakeReason) {
        ASSERT_EQ(wakeReasons().size(), before + 1);
        EXPECT_EQ(le32(wakeReasons().back(), 8), 3u);
    } else {
        EXPECT_TRUE(wakeReasons().empty());
    }
    EXPECT_TRUE(waitConnected());
}

// Asleep with the link down and SleepPhyOnLinkDown, the PHY's energy-detect power-down is on;
// the link coming back wakes the adapter and switches it off again. The NDIS 6.20 image then
// restarts auto-negotiation itself (0x1200 to register 0); the NDIS 6.30 image does not.
TEST_F(Qe1677WakeTest, EnergyDetectOffAfterALinkWakeRestartsNegotiationOnlyInNdis620) {
    upWithCapture(std::string("traffic = none\nkeyword.SleepPhyOnLinkDown = dword:1\n") + kLinkChangeWake);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x1)), st::kSuccess);
    nic().phy().unplug();
    ASSERT_TRUE(kern::waitUntil([&] { return context().lastMediaState == kMediaDisconnected; },
                                sim::clock().now() + 3 * sim::kSecond, "the link down"));
    sleep();
    EXPECT_EQ(context().power.energyDetectOn, 1);
    nic().phy().logMdioCycles(true);
    nic().phy().plug();
    ASSERT_TRUE(waitForD0());
    EXPECT_EQ(context().power.energyDetectOn, 0);
    const std::vector<sim::MdioCycle> cycles = nic().phy().takeMdioLog();
    const auto restart = std::ranges::count_if(cycles, [](const sim::MdioCycle& c) {
        return c.write && c.reg == 0 && c.value == 0x1200;
    });
    EXPECT_EQ(restart, kNdisMinorVersion < 30 ? 1 : 0);
    EXPECT_TRUE(waitConnected());
}

// A kind not enabled wakes nothing.
TEST_F(Qe1677WakeTest, NothingWakesWhatIsNotArmed) {
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(2, 77)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x1, 0, 0)), st::kSuccess);  // bitmap only
    sleep();
    partnerSends(magicPacketFor(station()));
    run(100);
    EXPECT_EQ(devicePower(), D::D3);
    EXPECT_EQ(kern::pciPmeCount(device()), 0);
}

// A controller that cannot signal PME offers no wake: its patterns are refused, and a magic
// packet for it leaves it asleep.
TEST_F(Qe1677WakeTest, AControllerWithoutPmeStaysAsleep) {
    upWithCapture("traffic = none\npme = none\n");
    EXPECT_EQ(set(kOidAddWolPattern, wolPattern(2, 77)), st::kNotSupported);
    EXPECT_EQ(set(kOidPmParameters, pmParameters(0x2, 0, 0)), st::kInvalidData);
    sleep();
    partnerSends(magicPacketFor(station()));
    run(100);
    EXPECT_EQ(devicePower(), D::D3);
}

// Main power lost in D3: the controller is brought up anew and no wake packet is reported.
TEST_F(Qe1677WakeTest, PowerLostInD3BringsTheControllerUpAnew) {
    upWithCapture("traffic = loopback\n");
    ASSERT_EQ(set(kOidAddWolPattern, wolPattern(2, 77)), st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0x2, 0, 0)), st::kSuccess);
    sleep();
    nic().losePowerInD3();
    partnerSends(magicPacketFor(station()));
    ASSERT_TRUE(waitForD0());
    EXPECT_TRUE(wakeReasons().empty());  // no wake packet from a controller that lost its state
    // Brought up anew: the rings, the address filter and the link work again.
    ASSERT_TRUE(waitConnected());
    const Bytes frame = cat({station(), kPartnerMac, {0x88, 0xB5}, Bytes(50, 3)});
    EXPECT_EQ(sendAndWait({oneFrame(frame)}), std::vector<ndis::NdisStatus>{st::kSuccess});
    run(10);
    ASSERT_FALSE(receivedFrames().empty());
    EXPECT_EQ(receivedFrames().back(), padded(frame));
}

}  // namespace
}  // namespace qe1677::test
