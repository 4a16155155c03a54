// The system puts the adapter to sleep and wakes it: traffic before and after, what the driver
// writes on the way down, a controller that does not answer on the way back, and each PHY step
// of both ways failing.

#include <algorithm>
#include <map>

#include "kernel/ndis/AdapterControl.h"
#include "sim/phy/Phy.h"
#include "tests/drivers/qe1677_power/PowerFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;
using D = kern::DevicePowerState;

constexpr std::uint32_t kPowerStateFailed = 0x80070047;
constexpr ndis::Oid kOidPnpSetPower = 0xFD010101;

std::vector<Bytes> numbered(const Bytes& station, std::uint8_t from, int count) {
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i) {
        Bytes f = cat({station, kPartnerMac, {0x88, 0xB5}, Bytes(100, static_cast<std::uint8_t>(from + i))});
        frames.push_back(f);
    }
    return frames;
}

std::uint64_t query64(ndis::ProtocolBinding& binding, ndis::Oid oid) {
    std::uint64_t value = 0;
    ndis::OidRequest request;
    request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
    request.requestType = ndis::RequestType::QueryInformation;
    request.oid = oid;
    request.informationBuffer = &value;
    request.informationBufferLength = sizeof value;
    EXPECT_EQ(binding.request(request), ndis::status::kSuccess);
    return value;
}

TEST_F(Qe1677PowerTest, TrafficGoesOnBothWaysAfterASleep) {
    upWithCapture("traffic = loopback\n");
    std::vector<ndis::SendList> lists;
    const std::vector<Bytes> before = numbered(station(), 1, 3);
    for (const Bytes& f : before) lists.push_back(oneFrame(f));
    EXPECT_EQ(sendAndWait(lists), std::vector<ndis::NdisStatus>(3, ndis::status::kSuccess));
    run(10);
    const std::uint64_t sentBefore = query64(*binding_, 0x00020101);  // OID_GEN_XMIT_OK

    sleep();
    EXPECT_EQ(devicePower(), D::D3);
    EXPECT_EQ(binding_->powerEvents(), (std::vector<D>{D::D3}));
    wakeBySystem();
    EXPECT_EQ(devicePower(), D::D0);
    ASSERT_TRUE(waitConnected());

    lists.clear();
    const std::vector<Bytes> after = numbered(station(), 10, 3);
    for (const Bytes& f : after) lists.push_back(oneFrame(f));
    EXPECT_EQ(sendAndWait(lists), std::vector<ndis::NdisStatus>(3, ndis::status::kSuccess));
    run(10);
    std::vector<Bytes> expected;
    for (const Bytes& f : before) expected.push_back(padded(f));
    for (const Bytes& f : after) expected.push_back(padded(f));
    EXPECT_EQ(receivedFrames(), expected);
    // Each list came back once.
    std::map<int, int> completions;
    for (const ndis::SendCompletion& c : binding_->completions()) ++completions[c.id];
    EXPECT_EQ(completions.size(), 6u);
    EXPECT_TRUE(std::ranges::all_of(completions, [](const auto& c) { return c.second == 1; }));
    // Every frame crossed the wire once each way, and the counters went on.
    std::size_t onWire = 0;
    for (const Bytes& f : captured(capturePath())) onWire += std::ranges::count(expected, f);
    EXPECT_EQ(onWire, 12u);
    EXPECT_GE(query64(*binding_, 0x00020101), sentBefore + 3);
    EXPECT_TRUE(events().empty());

    binding_.reset();
    stopBus();
    EXPECT_TRUE(poolLeft().empty());
}

// What the protocol sends while the adapter sleeps goes on the wire once after the way back, each
// list completed once, and comes back through the loopback plug.
TEST_F(Qe1677PowerTest, SendsWhileAsleepGoOutAfterTheWake) {
    upWithCapture(std::string("traffic = loopback\n") + kLinkChangeWake);
    // Armed for link changes, the resume keeps the link as it is (without, the link is negotiated
    // again and a send before it is up fails).
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x1)), ndis::status::kSuccess);
    sleep();
    const std::vector<Bytes> frames = numbered(station(), 20, 2);
    binding_->send({oneFrame(frames[0]), oneFrame(frames[1])});
    run(10);
    EXPECT_TRUE(binding_->completions().empty());
    EXPECT_TRUE(captured(capturePath()).empty());
    wakeBySystem();
    ASSERT_TRUE(waitConnected());
    binding_->waitForSends();
    run(10);
    ASSERT_EQ(binding_->completions().size(), 2u);
    for (const ndis::SendCompletion& c : binding_->completions()) EXPECT_EQ(c.status, ndis::status::kSuccess);
    EXPECT_EQ(receivedFrames(), (std::vector<Bytes>{padded(frames[0]), padded(frames[1])}));
    std::size_t onWire = 0;
    for (const Bytes& f : captured(capturePath())) onWire += f == padded(frames[0]) || f == padded(frames[1]);
    EXPECT_EQ(onWire, 4u);  // each out and back once
}

// Without any wake enabled the sleep turns the wake logic off, tells NDIS the media is unknown
// and masks every vector; the resume writes the wake registers back to their running values.
TEST_F(Qe1677PowerTest, ASleepWithoutWakeArmsNothing) {
    upWithCapture("traffic = loopback\n");
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    sleep();
    std::map<std::uint32_t, std::uint32_t> last;
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) {
        if (a.write) last[a.offset] = a.value;
    }
    EXPECT_EQ(last[0x798], 0xFFu);
    EXPECT_EQ(last[0x140] & 0x4006, 0u);
    EXPECT_EQ(last[0x14] & 0xC, 0u);
    EXPECT_EQ(last[0x600] & 0xF, 0u);
    EXPECT_EQ(context().lastMediaState, kMediaUnknown);

    ndis::recordRegisterAccesses(ndisAdapter(), false);
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    wakeBySystem();
    last.clear();
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) {
        if (a.write && !last.count(a.offset)) last[a.offset] = a.value;
    }
    EXPECT_EQ(last[0x600], 0xF0u);
    EXPECT_EQ(last[0x140], 0x2AF0u);
    EXPECT_EQ(last[0x144], 0xFFF3FF80u);
    EXPECT_EQ(last[0x14], 0x5003u);
    EXPECT_TRUE(waitConnected());
}

// A controller that does not answer on the way back: three tries, 10 ms apart, then the event
// with the state the adapter is in (3) and the one asked for (0); NDIS still gets its D0.
TEST_F(Qe1677PowerTest, AControllerNotAnsweringOnResumeIsTriedThreeTimesAndLogged) {
    upWithCapture("traffic = loopback\n");
    sleep();
    nic().injectFault(sim::PcieFault::RegisterReadTimeout, -1);
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    wakeBySystem();
    std::size_t identifications = 0;
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) identifications += !a.write && a.offset == 0;
    nic().clearFaults();
    EXPECT_EQ(identifications, 3u);
    EXPECT_EQ(devicePower(), D::D0);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back(), (std::pair<std::uint32_t, std::vector<std::uint32_t>>{kPowerStateFailed, {3, 0}}));
}

// The identification on the way back failing once (its read, and the two before it, answer all
// ones): that attempt fails, the second brings the adapter back, nothing is logged.
TEST_F(Qe1677PowerTest, AnIdentificationFailingOnceOnResumeIsTriedAgain) {
    upWithCapture("traffic = loopback\n");
    sleep();
    nic().injectFault(sim::PcieFault::RegisterReadTimeout, 3);
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    wakeBySystem();
    std::size_t identifications = 0;
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) identifications += !a.write && a.offset == 0;
    EXPECT_EQ(identifications, 2u);
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(waitConnected());
    const Bytes frame = numbered(station(), 30, 1)[0];
    EXPECT_EQ(sendAndWait({oneFrame(frame)}), std::vector<ndis::NdisStatus>{ndis::status::kSuccess});
    run(10);
    EXPECT_EQ(receivedFrames(), std::vector<Bytes>{padded(frame)});
}

// A PHY access of the wake arming that fails once fails the attempt (no success from it); the
// second attempt arms the link-change wake, and nothing is logged.
TEST_F(Qe1677PowerTest, APhyStepFailingOnceIsTriedAgain) {
    upWithCapture(std::string("traffic = loopback\n") + kLinkChangeWake);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0, 0x1)), ndis::status::kSuccess);
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    nic().phy().delayMdioCycles(1, 50 * sim::kMillisecond);
    sleep();
    std::size_t offloadWrites = 0;
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) offloadWrites += a.write && a.offset == 0x600;
    EXPECT_GE(offloadWrites, 2u);  // the arming ran twice
    EXPECT_EQ(devicePower(), D::D3);
    EXPECT_TRUE(events().empty());
}

// Each PHY step of the way down and of the way back, and the re-initialisation after main power
// was lost, failing once (its management cycle, or the indirect window's, never done), then every
// time. Once: that attempt fails, the next one
// succeeds and nothing is logged; every time: three attempts and the power-state event with the
// present and the requested state code. The link read on the way back is no failure: the adapter
// is brought up afresh instead. An attempt is counted by a write only it makes (0xFF to 0x798 on
// the way down, 0x5003 to 0x14 on the way back). The way down is NDIS's request itself, whose
// answer shows: success after a retry, NDIS_STATUS_NOT_ACCEPTED after three failures. The
// re-initialisation after main power was lost in D3 fails only every time: a soft reset that
// never finishes keeps the controller busy.
TEST_F(Qe1677PowerTest, EachPhyStepOfSleepAndResumeFailing) {
    enum class Way { Down, Back };
    constexpr unsigned kIndirectWindow = 32;  // the controller's indirect PHY register window
    constexpr unsigned kSoftReset = 33;       // the controller's soft reset, main power lost in D3
    struct Row {
        const char* step;
        Way way;
        bool linkChangeWake;  // else magic packet wake
        bool linkDown;        // the cable out before the sleep
        const char* keywords;
        unsigned reg;  // the PHY register whose cycles fail, or kIndirectWindow, kSoftReset
        bool write;
        int count;
        std::size_t attempts;
        bool logged;
    };
    constexpr int kAll = sim::kEveryCycle;
    const char* energyDetect = "keyword.SleepPhyOnLinkDown = dword:1\n";
    const char* rxAtb1 = "keyword.RX_ATB1 = dword:0x10\n";
    const Row rows[] = {
        {"link read for the link-change wake", Way::Down, true, false, "", 1, false, 1, 2, false},
        {"link read for the link-change wake", Way::Down, true, false, "", 1, false, kAll, 3, true},
        {"link-down interrupt armed", Way::Down, true, false, "", 25, true, 1, 2, false},
        {"link-down interrupt armed", Way::Down, true, false, "", 25, true, kAll, 3, true},
        {"link-up interrupt armed", Way::Down, true, true, "", 25, true, 1, 2, false},
        {"link-up interrupt armed", Way::Down, true, true, "", 25, true, kAll, 3, true},
        {"energy-detect power-down on", Way::Down, true, true, energyDetect, 28, true, 1, 2, false},
        {"energy-detect power-down on", Way::Down, true, true, energyDetect, 28, true, kAll, 3, true},
        {"PHY interrupt disarmed", Way::Down, false, false, "", 25, true, 1, 2, false},
        {"PHY interrupt disarmed", Way::Down, false, false, "", 25, true, kAll, 3, true},
        {"receive tuning written to the PHY", Way::Down, false, false, rxAtb1, kIndirectWindow, true, 1, 2, false},
        {"receive tuning written to the PHY", Way::Down, false, false, rxAtb1, kIndirectWindow, true, kAll, 3, true},
        {"link read", Way::Back, true, false, "", 1, false, 1, 1, false},
        {"re-initialisation after power lost", Way::Back, true, false, "", kSoftReset, true, kAll, 3, true},
        {"PHY interrupt disarmed", Way::Back, true, false, "", 25, true, 1, 2, false},
        {"PHY interrupt disarmed", Way::Back, true, false, "", 25, true, kAll, 3, true},
        {"energy-detect power-down off", Way::Back, true, true, energyDetect, 28, true, 1, 2, false},
        {"energy-detect power-down off", Way::Back, true, true, energyDetect, 28, true, kAll, 3, true},
        {"auto-negotiation restarted", Way::Back, false, false, "", 0, true, 1, 2, false},
        {"auto-negotiation restarted", Way::Back, false, false, "", 0, true, kAll, 3, true},
    };
    for (const Row& r : rows) {
        const std::string label = std::string(r.way == Way::Down ? "down: " : "back: ") + r.step +
                                  (r.linkDown ? ", link down" : "") + (r.count == 1 ? ", once" : ", every time");
        upWithCapture(std::string("traffic = none\n") + kLinkChangeWake + r.keywords);
        ASSERT_EQ(set(kOidPmParameters, r.linkChangeWake ? pmParameters(0, 0, 0x1) : pmParameters(0x2, 0, 0)),
                  ndis::status::kSuccess);
        if (r.linkDown) {
            nic().phy().unplug();
            ASSERT_TRUE(kern::waitUntil([&] { return context().lastMediaState != kMediaConnected; },
                                        sim::clock().now() + 5 * sim::kSecond, "the link down"))
                << label;
        }
        if (r.reg == kSoftReset) nic().losePowerInD3();
        if (r.way == Way::Back) sleep();
        // The link watchdog reads the link every second: one of its reads still under way would
        // take the failure meant for the step. Each ends well within this wait.
        kern::sleepFor(100 * sim::kMillisecond);
        ndis::recordRegisterAccesses(ndisAdapter(), true);
        if (r.reg == kIndirectWindow) {
            nic().injectFault(sim::PcieFault::IndirectBusy, r.count);
        } else if (r.reg == kSoftReset) {
            nic().injectFault(sim::PcieFault::ResetBusy, r.count);
        } else {
            nic().phy().failMdioCycles(r.reg, r.write, r.count);
        }
        // The way down as NDIS asks for it, so that its answer shows (the system goes to sleep
        // whatever the miniport answers); the way back from a real sleep.
        if (r.way == Way::Down) {
            EXPECT_EQ(set(kOidPnpSetPower, Bytes{4, 0, 0, 0}), r.logged ? ndis::status::kNotAccepted : ndis::status::kSuccess)
                << label;
        } else {
            wakeBySystem();
        }
        std::size_t attempts = 0;
        for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) {
            attempts += a.write && (r.way == Way::Down ? a.offset == 0x798 && a.value == 0xFF
                                                       : a.offset == 0x14 && a.value == 0x5003);
        }
        EXPECT_EQ(attempts, r.attempts) << label;
        if (r.logged) {
            // The way back has set the state code to D0's before its PHY steps; a failed
            // re-initialisation puts the one before back.
            const std::vector<std::uint32_t> codes = r.way == Way::Down     ? std::vector<std::uint32_t>{0, 3}
                                                     : r.reg == kSoftReset ? std::vector<std::uint32_t>{3, 0}
                                                                           : std::vector<std::uint32_t>{0, 0};
            // (A failed re-initialisation logs its own events before.)
            const auto logged = events();
            ASSERT_FALSE(logged.empty()) << label;
            EXPECT_EQ(logged.back(), std::make_pair(kPowerStateFailed, codes)) << label;
            EXPECT_EQ(std::ranges::count(logged, kPowerStateFailed, &decltype(logged)::value_type::first), 1) << label;
        } else {
            EXPECT_TRUE(events().empty()) << label;
        }
        if (r.way == Way::Back) {
            EXPECT_EQ(devicePower(), D::D0) << label;
        }
        nic().phy().clearFaults();
        nic().clearFaults();
        binding_.reset();
    }
}

// OidSetPowerRetSts answers the power set at once, without a transition; a pending answer would
// leave the request with no one to complete it, so it answers a failure.
TEST_F(Qe1677PowerTest, AForcedPowerSetStatusIsAnsweredAtOnce) {
    struct Case {
        const char* value;
        ndis::NdisStatus status;
    };
    for (const Case c : {Case{"0x0", ndis::status::kSuccess}, Case{"0xC0010017", ndis::status::kInvalidOid},
                         Case{"0x103", ndis::status::kFailure}}) {
        upWithCapture(std::string("traffic = none\nkeyword.OidSetPowerRetSts = dword:") + c.value + "\n");
        ndis::recordRegisterAccesses(ndisAdapter(), true);
        EXPECT_EQ(set(kOidPnpSetPower, Bytes{4, 0, 0, 0}), c.status) << c.value;
        EXPECT_TRUE(ndis::registerAccesses(ndisAdapter()).empty()) << c.value;
        binding_.reset();
    }
}

}  // namespace
}  // namespace qe1677::test
