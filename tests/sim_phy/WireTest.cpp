// The wire between a PHY and its link partner: frames on the virtual clock, the partner's
// traffic, the capture file, the fault hooks, and the link as the PHY resolves it.
//
// Expected frames, checksums and FCS values were worked out apart from the model (by hand and
// with an independent CRC-32), and times from the frame's length at the link's speed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/Frame.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/phy/Phy.h"
#include "tests/sim/ScopedEnv.h"
#include "tests/support/ProgramRun.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame padded with zeros to 60 bytes and followed by `fcs`.
Bytes padded(Bytes frame, const Bytes& fcs) {
    frame.resize(std::max<std::size_t>(frame.size(), 60), 0);
    return concat({frame, fcs});
}

// A 23-byte frame of a test device (EtherType 0x88B5, for local experiments) and its FCS.
const Bytes kDeviceFrame = concat({hex("02 00 00 00 00 0A 00 80 0F 16 07 01 88 B5"), Bytes{'w', 'i', 'r', 'e', ' ', 't', 'e', 's', 't'}});
const Bytes kDeviceFcs = hex("B1 52 A1 B0");

// Preamble (8), 64 bytes of frame with FCS, inter-frame gap (12): 672 bits.
constexpr Nanos kMinimumFrameBits = 672;

struct Arrival {
    Nanos at;
    Bytes frame;
    bool operator==(const Arrival&) const = default;
};

class WireFixture : public ::testing::Test {
protected:
    static PhySpec spec(std::uint32_t partner, PartnerTraffic traffic = PartnerTraffic::None) {
        PhySpec s;
        s.partner = partner;
        s.wire.traffic = traffic;
        s.wire.hostIp = {192, 168, 1, 10};
        return s;
    }
    // A PHY whose link is up, its MAC side recording what arrives.
    Phy& linked(PhySpec s) {
        phy = std::make_unique<Phy>(s, clock);
        phy->wire().setReceiver([this](std::span<const std::uint8_t> f) { arrived.push_back({clock.now(), {f.begin(), f.end()}}); });
        clock.advance(kAutoNegotiationTime);
        EXPECT_TRUE(phy->wire().carrying());
        return *phy;
    }
    std::vector<Arrival> take() { return std::exchange(arrived, {}); }

    Clock clock;
    std::unique_ptr<Phy> phy;
    std::vector<Arrival> arrived;
};

class WireLoopback : public WireFixture {};

// A loopback partner sends each frame back as it came: padded, with the MAC's FCS, after its time
// on the wire both ways at the negotiated speed.
TEST_F(WireLoopback, AFrameComesBackByteForByteAfterItsTimeAtTheLinkSpeed) {
    const struct {
        std::uint32_t partner;
        Nanos oneWay;
    } speeds[] = {{kPartner1000Full, 672}, {kPartner100Full, 6'720}, {kPartner10Full, 67'200}};
    for (const auto& s : speeds) {
        Phy& p = linked(spec(s.partner, PartnerTraffic::Loopback));
        const Nanos sent = clock.now();
        p.wire().transmit(kDeviceFrame);
        EXPECT_EQ(p.wire().framesSent(WireDirection::ToPartner), 1u);
        clock.advance(2 * s.oneWay - 1);
        EXPECT_TRUE(arrived.empty()) << s.oneWay;
        clock.advance(1);
        EXPECT_EQ(take(), (std::vector<Arrival>{{sent + 2 * s.oneWay, padded(kDeviceFrame, kDeviceFcs)}})) << s.oneWay;
    }
}

// Frames sent at once leave one behind the other; a long frame takes its own time.
TEST_F(WireLoopback, FramesQueueBehindEachOther) {
    Phy& p = linked(spec(kPartner1000Full, PartnerTraffic::Loopback));
    const Nanos sent = clock.now();
    Bytes big(1514, 0x5A);
    std::copy(kDeviceFrame.begin(), kDeviceFrame.begin() + 14, big.begin());
    p.wire().transmit(kDeviceFrame);
    p.wire().transmit(big);
    clock.advance(kSecond);
    const std::vector<Arrival> got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at, sent + 2 * kMinimumFrameBits);
    // The long one reaches the partner after the short one and its own 8 + 1518 + 12 bytes.
    EXPECT_EQ(got[1].at, sent + kMinimumFrameBits + 2 * 12'304);
    EXPECT_EQ(got[1].frame.size(), 1518u);
    EXPECT_TRUE(fcsGood(got[1].frame));
}

class WireLinkDown : public WireFixture {};

// No link, no frames: one sent before the link is up, or while the PHY is isolated, never
// arrives, and one on the wire when the link drops is lost with it.
TEST_F(WireLinkDown, FramesWithoutALinkAreLost) {
    phy = std::make_unique<Phy>(spec(kPartnerSpeeds, PartnerTraffic::Loopback), clock);
    phy->wire().setReceiver([this](std::span<const std::uint8_t> f) { arrived.push_back({clock.now(), {f.begin(), f.end()}}); });
    EXPECT_FALSE(phy->wire().carrying());
    phy->wire().transmit(kDeviceFrame);
    clock.advance(kAutoNegotiationTime + kSecond);
    EXPECT_TRUE(arrived.empty());
    EXPECT_EQ(phy->wire().framesSent(WireDirection::ToPartner), 0u);

    phy->wire().transmit(kDeviceFrame);
    clock.advance(kMinimumFrameBits + 10);  // at the partner, on its way back
    phy->unplug();
    phy->plug();
    clock.advance(kAutoNegotiationTime + kSecond);
    EXPECT_TRUE(arrived.empty());

    phy->write(0, 0x1540);  // isolate: the link stays, frames do not pass
    EXPECT_TRUE(phy->link().up);
    EXPECT_FALSE(phy->wire().carrying());
    phy->wire().transmit(kDeviceFrame);
    clock.advance(kSecond);
    EXPECT_TRUE(arrived.empty());
    phy->write(0, 0x1140);  // back on the wire (renegotiating: a change of bit 12 is not made)
    phy->wire().transmit(kDeviceFrame);
    clock.advance(kSecond);
    EXPECT_EQ(arrived.size(), 1u);
}

class WireHost : public WireFixture {};

const Bytes kArpRequest = hex("FF FF FF FF FF FF 00 80 0F 16 07 01 08 06 00 01 08 00 06 04 00 01 00 80 0F 16 07 01 "
                              "C0 A8 01 14 00 00 00 00 00 00 C0 A8 01 0A");
const Bytes kArpReply = hex("00 80 0F 16 07 01 02 00 00 00 00 0A 08 06 00 01 08 00 06 04 00 02 02 00 00 00 00 0A "
                            "C0 A8 01 0A 00 80 0F 16 07 01 C0 A8 01 14");
const Bytes kArpReplyFcs = hex("82 2F E5 F3");
// 192.168.1.20 pings 192.168.1.10: identifier 1, sequence 7, 32 bytes of 0x45.
const Bytes kEchoRequest = concat({hex("02 00 00 00 00 0A 00 80 0F 16 07 01 08 00 45 00 00 3C 12 34 00 00 80 01 A5 1E "
                                       "C0 A8 01 14 C0 A8 01 0A 08 00 A3 A3 00 01 00 07"),
                                   Bytes(32, 0x45)});
const Bytes kEchoReply = concat({hex("00 80 0F 16 07 01 02 00 00 00 00 0A 08 00 45 00 00 3C 00 00 00 00 40 01 F7 52 "
                                     "C0 A8 01 0A C0 A8 01 14 00 00 AB A3 00 01 00 07"),
                                 Bytes(32, 0x45)});
const Bytes kEchoReplyFcs = hex("A5 A3 43 81");

// The host answers an ARP request and an ICMP echo request for its address, each once it has the
// request, after the reply's own time on the wire.
TEST_F(WireHost, AnswersArpAndEchoRequestsWithCorrectChecksums) {
    Phy& p = linked(spec(kPartner1000Full, PartnerTraffic::Host));
    const Nanos sent = clock.now();
    p.wire().transmit(kArpRequest);
    clock.advance(kMillisecond);
    EXPECT_EQ(take(), (std::vector<Arrival>{{sent + 2 * kMinimumFrameBits, padded(kArpReply, kArpReplyFcs)}}));

    p.wire().transmit(kEchoRequest);
    clock.advance(kMillisecond);
    const std::vector<Arrival> got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, concat({kEchoReply, kEchoReplyFcs}));
    // 74 bytes and the FCS: (8 + 78 + 12) * 8 bits each way.
    EXPECT_EQ(got[0].at, sent + kMillisecond + 2 * 784);
}

// Everything else is absorbed: requests for another address, broken or damaged requests, other
// kinds of frames.
TEST_F(WireHost, AbsorbsWhatIsNotARequestForIt) {
    Phy& p = linked(spec(kPartner1000Full, PartnerTraffic::Host));
    auto with = [](Bytes frame, std::size_t at, std::uint8_t value) {
        frame[at] = value;
        return frame;
    };
    const struct {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"ARP for another address", with(kArpRequest, 41, 0x0B)},
        {"ARP reply", with(kArpRequest, 21, 0x02)},
        {"echo to another address", with(kEchoRequest, 33, 0x0B)},
        {"echo to another MAC", with(kEchoRequest, 5, 0x0B)},
        {"bad IP header checksum", with(kEchoRequest, 25, 0x1F)},
        {"bad ICMP checksum", with(kEchoRequest, 37, 0xA4)},
        {"a fragment", with(kEchoRequest, 20, 0x20)},
        {"echo reply", with(kEchoRequest, 34, 0x00)},
        {"IPv4 length past the frame", with(kEchoRequest, 17, 0x50)},
        {"test device frame", kDeviceFrame},
    };
    for (const auto& c : cases) {
        p.wire().transmit(c.frame);
        clock.advance(kMillisecond);
        EXPECT_TRUE(take().empty()) << c.what;
    }
    // Nor does it answer a request whose FCS the wire damaged.
    p.wire().corruptFcs(WireDirection::ToPartner, p.wire().framesSent(WireDirection::ToPartner) + 1);
    p.wire().transmit(kEchoRequest);
    clock.advance(kMillisecond);
    EXPECT_TRUE(take().empty());
}

class WireCapture : public WireFixture {};

// The capture holds every frame of the wire, both ways, with the virtual time; tcpdump reads it
// and finds every checksum good.
TEST_F(WireCapture, TcpdumpReadsTheCaptureAndFindsNoBadChecksum) {
    keltra_test::TempFolder folder("wire-capture");
    PhySpec s = spec(kPartner1000Full, PartnerTraffic::Host);
    s.wire.capture = (folder.path() / "wire.pcap").string();
    phy = std::make_unique<Phy>(s, clock);
    std::string error;
    ASSERT_TRUE(phy->wire().openCapture(error)) << error;
    clock.advance(kAutoNegotiationTime);
    phy->wire().transmit(kArpRequest);
    clock.advance(kMillisecond);
    phy->wire().transmit(kEchoRequest);
    clock.advance(kMillisecond);
    phy.reset();

    const keltra_test::ProgramRun run = keltra_test::runProgram(
        "/usr/bin/tcpdump", {"-r", s.wire.capture, "-vv", "-n", "-tt", "--time-stamp-precision=nano"}, folder.path());
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output.find("bad"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("wrong"), std::string::npos) << run.output;
    const std::string expected[] = {
        "2.000000672 ARP, Ethernet (len 6), IPv4 (len 4), Request who-has 192.168.1.10 tell 192.168.1.20",
        "2.000001344 ARP, Ethernet (len 6), IPv4 (len 4), Reply 192.168.1.10 is-at 02:00:00:00:00:0a",
        "2.001000784 IP (tos 0x0, ttl 128, id 4660, offset 0, flags [none], proto ICMP (1), length 60)",
        "192.168.1.20 > 192.168.1.10: ICMP echo request, id 1, seq 7, length 40",
        "2.001001568 IP (tos 0x0, ttl 64, id 0, offset 0, flags [none], proto ICMP (1), length 60)",
        "192.168.1.10 > 192.168.1.20: ICMP echo reply, id 1, seq 7, length 40",
    };
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const std::size_t found = run.output.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << run.output;
        at = found + line.size();
    }
}

class WireFaults : public WireFixture {};

// Each hook hits the frame it names, in the direction it names, and that frame only.
TEST_F(WireFaults, EachHookDoesWhatItSays) {
    Bytes corrupted = padded(kDeviceFrame, kDeviceFcs);
    for (std::size_t i = corrupted.size() - 4; i < corrupted.size(); ++i) corrupted[i] ^= 0xFF;
    const Bytes good = padded(kDeviceFrame, kDeviceFcs);
    const Bytes half(good.begin(), good.begin() + 32);
    const struct {
        const char* what;
        void (Wire::*hook)(WireDirection, unsigned);
        WireDirection direction;
        std::vector<Bytes> back;  // of the three frames sent
    } cases[] = {
        {"drop the second going out", &Wire::dropFrame, WireDirection::ToPartner, {good, good}},
        {"drop the second coming back", &Wire::dropFrame, WireDirection::FromPartner, {good, good}},
        {"corrupt the second going out", &Wire::corruptFcs, WireDirection::ToPartner, {good, corrupted, good}},
        {"corrupt the second coming back", &Wire::corruptFcs, WireDirection::FromPartner, {good, corrupted, good}},
        // The link drops under the second: its first half comes back no more (the partner had
        // only half of it), the third goes out on no link.
        {"link down in the second going out", &Wire::dropLinkDuring, WireDirection::ToPartner, {good}},
        // Coming back, the MAC gets the first half, without a good FCS.
        {"link down in the second coming back", &Wire::dropLinkDuring, WireDirection::FromPartner, {good, half}},
    };
    for (const auto& c : cases) {
        Phy& p = linked(spec(kPartner1000Full, PartnerTraffic::Loopback));
        (p.wire().*c.hook)(c.direction, 2);
        for (int i = 0; i < 3; ++i) {
            p.wire().transmit(kDeviceFrame);
            clock.advance(10 * kMicrosecond);
        }
        std::vector<Bytes> back;
        for (const Arrival& a : take()) back.push_back(a.frame);
        EXPECT_EQ(back, c.back) << c.what;
        if (c.hook == &Wire::dropLinkDuring) {
            EXPECT_FALSE(p.link().up) << c.what;
            clock.advance(kAutoNegotiationTime);
            EXPECT_TRUE(p.link().up) << c.what << ": negotiated again";
        }
    }
}

// The cut comes when half of the frame's bits are through.
TEST_F(WireFaults, TheLinkDropsHalfwayThroughTheFrame) {
    Phy& p = linked(spec(kPartner100Full, PartnerTraffic::None));
    p.wire().dropLinkDuring(WireDirection::FromPartner, 1);
    const Nanos sent = clock.now();
    p.wire().partnerSend(kDeviceFrame);
    // Preamble and 32 of the 64 bytes at 100 Mb/s: 320 bits, 3.2 µs.
    clock.advance(3'200 - 1);
    EXPECT_TRUE(p.link().up);
    clock.advance(1);
    EXPECT_FALSE(p.link().up);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].at, sent + 3'200);
    EXPECT_EQ(arrived[0].frame.size(), 32u);
}

class WireLink : public WireFixture {};

// The link bit latches only a loss (IEEE 802.3 22.2.4.2.13): power-on and every drop of the link
// read 0 once; after that read the bit is the present state, so a link that comes up later shows
// on the next read.
TEST_F(WireLink, LinkStatusLatchesOnlyTheLoss) {
    phy = std::make_unique<Phy>(spec(kPartnerSpeeds), clock);
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(phy->read(1) & 0x0004, 0) << "power-on counts as a loss";
    EXPECT_EQ(phy->read(1) & 0x0004, 0x0004);

    phy->unplug();
    EXPECT_EQ(phy->read(1) & 0x0004, 0);  // read while down
    EXPECT_EQ(phy->read(1) & 0x0004, 0);
    phy->plug();
    clock.advance(kAutoNegotiationTime - 1);
    EXPECT_EQ(phy->read(1) & 0x0004, 0);
    clock.advance(1);
    EXPECT_EQ(phy->read(1) & 0x0004, 0x0004) << "up on the first read once negotiated";

    // A reset by the reset line is a power-on: the loss is latched again.
    phy->hardwareReset();
    clock.advance(kHardwareResetTime + kAutoNegotiationTime);
    ASSERT_TRUE(phy->link().up);
    EXPECT_EQ(phy->read(1) & 0x0004, 0);
    EXPECT_EQ(phy->read(1) & 0x0004, 0x0004);
}

// A partner that does not negotiate: auto-negotiation here finds its speed by parallel detection
// and takes half duplex, so a partner forced to full duplex is a duplex mismatch. No pages came:
// the partner ability register stays 0, expansion bit 0 (partner able to negotiate) clear,
// negotiation complete. A forced gigabit partner gives no link; one forced here as well, the
// duplex this end is set to.
TEST_F(WireLink, AForcedPartnerResolvesByParallelDetection) {
    const struct {
        const char* what;
        std::uint32_t partner;
        std::uint16_t control;
        bool up;
        int speed;
        bool full;
    } cases[] = {
        {"100 full forced, negotiating here", kPartner100Full | kPartnerForced, 0x1140, true, 100, false},
        {"10 full forced, negotiating here", kPartner10Full | kPartnerForced, 0x1140, true, 10, false},
        {"100 half forced, negotiating here", kPartner100Half | kPartnerForced, 0x1140, true, 100, false},
        {"1000 full forced, negotiating here", kPartner1000Full | kPartnerForced, 0x1140, false, 0, false},
        {"100 full forced, 100 full forced here", kPartner100Full | kPartnerForced, 0x2100, true, 100, true},
    };
    for (const auto& c : cases) {
        phy = std::make_unique<Phy>(spec(c.partner), clock);
        phy->write(0, c.control);
        clock.advance(kAutoNegotiationTime);
        const LinkState link = phy->link();
        EXPECT_EQ(link.up, c.up) << c.what;
        EXPECT_EQ(link.speed, c.speed) << c.what;
        EXPECT_EQ(link.fullDuplex, c.full) << c.what;
        EXPECT_FALSE(link.pauseTransmit || link.pauseReceive || link.eee) << c.what;
        EXPECT_EQ(phy->read(5), 0) << c.what;
        EXPECT_EQ(phy->read(6) & 0x0001, 0) << c.what;
        if (c.control & 0x1000) {
            EXPECT_EQ((phy->read(1) & 0x0020) != 0, c.up) << c.what;
        }
    }
}

class WireMachine : public ::testing::Test {
protected:
    void SetUp() override { resetMachine(); }
    void TearDown() override { resetMachine(); }
    fs::path describe(const std::string& text) {
        const fs::path ini = folder.path() / "m.ini";
        std::ofstream(ini) << text;
        env.set("KELTRA_SIM_MACHINE", ini.c_str()).set("KELTRA_SIM_STATE", (folder.path() / "state").c_str());
        return ini;
    }
    keltra_test::TempFolder folder{"wire-machine"};
    ScopedEnv env;
};

// A bad value of a wire key stops the machine like any fault of its description; a capture that
// cannot be written stops it when the adapter powers on.
TEST_F(WireMachine, BadKeysStopTheMachine) {
    describe("[pcie nic]\nat = 1:0.0\ntraffic = bridge\n");
    EXPECT_EXIT(machine(), ::testing::ExitedWithCode(kMachineFailureExit),
                "^keltra-sim: .*m\\.ini:3: traffic must be none, loopback or host\n$");
    describe("[pcie nic]\nat = 1:0.0\n\nscript = " + (folder.path() / "none.txt").string() + "\n");
    EXPECT_EXIT(machine(), ::testing::ExitedWithCode(kMachineFailureExit),
                "^keltra-sim: .*m\\.ini:4: cannot read script .*none\\.txt: No such file or directory\n$");
    describe("[pcie nic]\nat = 1:0.0\ncapture = " + (folder.path() / "no" / "w.pcap").string() + "\n");
    EXPECT_EXIT(machine().pcie(), ::testing::ExitedWithCode(kMachineFailureExit),
                "^keltra-sim: .*m\\.ini: cannot write capture .*w\\.pcap: .*\n$");
}

// The manual's worked example: an adapter with a loopback partner and a capture file. A frame the
// controller's MAC sends is on the wire twice, out and back, and tcpdump reads both.
TEST_F(WireMachine, LoopbackAdapterWithACapture) {
    TestMachine m("[pcie lab]\nat = 3:0.0\npartner = 1000fd, pause\ntraffic = loopback\ncapture = lab.pcap\n");
    ASSERT_TRUE(m.ok()) << m.error();
    Wire& wire = m.machine().pcie().controller("lab")->phy().wire();
    Bytes back;
    wire.setReceiver([&](std::span<const std::uint8_t> f) { back.assign(f.begin(), f.end()); });
    clock().advance(kAutoNegotiationTime);
    const Bytes frame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x88, 0xB5};
    wire.transmit(frame);
    clock().advance(kMillisecond);
    EXPECT_EQ(back.size(), 64u);

    const keltra_test::ProgramRun run = keltra_test::runProgram(
        "/usr/bin/tcpdump", {"-r", (fs::current_path() / "lab.pcap").string(), "-e", "-n"}, folder.path());
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::string line = "00:80:0f:16:07:01 > 02:00:00:00:00:0a, ethertype Unknown (0x88b5), length 64";
    const std::size_t first = run.output.find(line);
    ASSERT_NE(first, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(line, first + 1), std::string::npos) << run.output;
}

}  // namespace
}  // namespace sim
