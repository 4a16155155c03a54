// The controller's wake logic and protocol offloads, driven through its registers and the wire as
// the register descriptions lay them out: each wake kind and its near miss, PME, the kept wake
// frame, main power lost in D3, and the ARP and neighbour solicitation answers, which the test
// builds itself and finds on the wire's capture (read also by tcpdump).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "sim/HostMemory.h"
#include "tests/sim_pcie/PcieFixture.h"
#include "tests/support/ProgramRun.h"

namespace pcietest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPmcsr = 0x44;
constexpr std::uint32_t kD3 = 3;
constexpr std::uint32_t kPmeEnable = 1u << 8;
constexpr std::uint32_t kPmeStatus = 1u << 15;

const Bytes kStation = {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01};
const Bytes kPartner = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};  // the description's default host_mac
const Bytes kBroadcast(6, 0xFF);
const Bytes kHostIp = {192, 0, 2, 10}, kPartnerIp = {192, 0, 2, 1};
// fe80::280:fff:fe16:701 (the adapter), fe80::2 (the partner), the adapter's solicited-node group.
const Bytes kHostIp6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x80, 0x0F, 0xFF, 0xFE, 0x16, 0x07, 0x01};
const Bytes kPartnerIp6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
const Bytes kSolicitedNode = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0x16, 0x07, 0x01};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A register word holding `bytes` from `at` as the packet holds them: the first in bits 7:0.
std::uint32_t word(const Bytes& bytes, std::size_t at = 0) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The wake filters' CRC-16, written from its description: register 0xFFFF, bits from each byte's
// least significant, polynomial 0x8005 when the bit differs from the register's top bit.
std::uint16_t crc16(const Bytes& bytes) {
    std::uint32_t c = 0xFFFF;
    for (std::uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) c = ((c << 1) & 0xFFFF) ^ ((((b >> i) ^ (c >> 15)) & 1) ? 0x8005 : 0);
    }
    return static_cast<std::uint16_t>(c);
}

// RFC 1071 over `bytes`.
std::uint16_t checksum(const Bytes& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) sum += bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Bytes magicPacket(const Bytes& mac) {
    Bytes f = cat({kBroadcast, kPartner, {0x08, 0x42}, Bytes(6, 0xFF)});
    for (int i = 0; i < 16; ++i) f.insert(f.end(), mac.begin(), mac.end());
    return f;
}

// A TCP segment with `flags` from the partner's port 1234 to `port`, over IPv4 or IPv6.
Bytes tcp(std::uint8_t flags, std::uint16_t port) {
    return {0x04, 0xD2, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0, 0, 1, 0, 0, 0, 0,
            0x50, flags, 0x20, 0x00, 0, 0, 0, 0};
}
Bytes ipv4Tcp(std::uint8_t flags, std::uint16_t port, const Bytes& destination = kHostIp) {
    return cat({kStation, kPartner, {0x08, 0x00, 0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0}, kPartnerIp, destination,
                tcp(flags, port)});
}
Bytes ipv6Tcp(std::uint8_t flags, std::uint16_t port, const Bytes& destination = kHostIp6) {
    return cat({kStation, kPartner, {0x86, 0xDD, 0x60, 0, 0, 0, 0, 20, 6, 64}, kPartnerIp6, destination, tcp(flags, port)});
}

Bytes arpRequest(const Bytes& target) {
    return cat({kBroadcast, kPartner, {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1}, kPartner, kPartnerIp, Bytes(6, 0), target});
}

// ICMPv6 in IPv6 with its checksum over the pseudo-header.
Bytes icmpv6(const Bytes& ethernetDestination, const Bytes& ethernetSource, const Bytes& source, const Bytes& destination,
             Bytes message) {
    const auto length = static_cast<std::uint8_t>(message.size());
    const std::uint16_t sum = checksum(cat({source, destination, {0, 0, 0, length, 0, 0, 0, 58}, message}));
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return cat({ethernetDestination, ethernetSource, {0x86, 0xDD, 0x60, 0, 0, 0, 0, length, 58, 255}, source, destination,
                message});
}
Bytes neighbourSolicitation(const Bytes& target) {
    return icmpv6({0x33, 0x33, 0xFF, 0x16, 0x07, 0x01}, kPartner, kPartnerIp6, kSolicitedNode,
                  cat({{135, 0, 0, 0, 0, 0, 0, 0}, target, {1, 1}, kPartner}));
}

// The frames of a pcap file (nanosecond format), without their FCS.
std::vector<Bytes> captured(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const Bytes all{std::istreambuf_iterator<char>(in), {}};
    std::vector<Bytes> frames;
    for (std::size_t at = 24; at + 16 <= all.size();) {
        const std::uint32_t length = word(all, at + 8);
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at + 16),
                            all.begin() + static_cast<std::ptrdiff_t>(at + 16 + length - 4));
        at += 16 + length;
    }
    return frames;
}

// The capture's folder, made before the machine that writes into it.
struct WakeFolder {
    keltra_test::TempFolder folder_{"pcie-wake"};
};

class PcieEthernetWake : protected WakeFolder, public PcieFixture {
protected:
    explicit PcieEthernetWake(const std::string& keys = "")
        : PcieFixture("partner = 1000fd\ncapture = " + (folder_.path() / "wire.pcap").string() + "\n" + keys) {
        nic().setInterruptSink({.line = {}, .message = {}, .pme = [this] { ++pmeMessages; }});
        advance(sim::kAutoNegotiationTime);
        setReg(0x11C, word(kStation));
        setReg(0x118, 0x0107);
        setReg(0x404, word(kStation));  // the station address admitted by filter entry 0
        setReg(0x400, 0x80000107);
        setReg(0x508, 0x402);  // station and broadcast frames
        setReg(0x104, 0x1 | 1522u << 16);
    }

    void sleep() { setConfig32(kPmcsr, kPmeEnable | kD3); }
    void wakeUp() { setConfig32(kPmcsr, kPmeStatus); }  // D0, PME status cleared, PME off
    void arrive(const Bytes& frame) {
        nic().phy().wire().partnerSend(frame);
        advance(100 * sim::kMicrosecond);
    }
    std::string capture() const { return (folder_.path() / "wire.pcap").string(); }

    int pmeMessages = 0;
};

using SetReg = std::function<void(std::uint32_t offset, std::uint32_t value)>;

struct WakeCase {
    const char* name;
    std::function<void(const SetReg&)> arm;
    Bytes frame;
    std::uint32_t status;  // of 0x144; 0: no wake
};

TEST_F(PcieEthernetWake, EachWakeKindWakesOnItsFrameOnlyAndSendsOnePme) {
    ASSERT_EQ(crc16({'a', 'b', 'c'}), 0x92EA);
    const Bytes pattern = ipv4Tcp(0x18, 80);  // bytes 14-20 its IPv4 header's start
    const Bytes selected(pattern.begin() + 14, pattern.begin() + 21);
    Bytes missed = pattern;
    missed[20] ^= 1;
    const auto magic = [](const SetReg& t) { t(0x014, 0x8), t(0x140, 0x2); };
    const auto slot3 = [&](const SetReg& t) {
        t(0x014, 0x8);
        t(0x140, 0x4);
        t(0x150 + 4 * 3, 0x81000000 | 14u << 16 | crc16(selected));
        t(0x200 + 16 * 3, 0x7F);
    };
    const auto syn4 = [](const SetReg& t) {
        t(0x014, 0x8);
        t(0x600, 0x11);
        t(0x690, word(kPartnerIp));
        t(0x694, 0);         // any destination
        t(0x698, 0x50000000);  // any source port, destination port 80
    };
    const auto syn6 = [](const SetReg& t) {
        t(0x014, 0x8);
        t(0x600, 0x22);
        for (std::uint32_t i = 0; i < 4; ++i) t(0x6AC + 4 * i, word(kHostIp6, 4 * i));
        t(0x6BC, 0);
    };
    const auto selectiveSuspend = [](const SetReg& t) { t(0x014, 0x2), t(0x140, 0x6AF0); };
    const WakeCase cases[] = {
        {"magic packet", magic, magicPacket(kStation), 0x400},
        {"magic packet for another", magic, magicPacket(kPartner), 0},
        {"magic packet not enabled", [](const SetReg& t) { t(0x014, 0x8); }, magicPacket(kStation), 0},
        {"magic packet not armed in 0x014", [](const SetReg& t) { t(0x140, 0x2); }, magicPacket(kStation), 0},
        {"wake frame of slot 3", slot3, pattern, 0x100 | 3},
        {"wake frame with a selected byte changed", slot3, missed, 0},
        {"IPv4 TCP SYN", syn4, ipv4Tcp(0x02, 80), 0x8000},
        {"IPv4 TCP SYN ACK", syn4, ipv4Tcp(0x12, 80), 0},
        {"IPv4 TCP SYN to another port", syn4, ipv4Tcp(0x02, 81), 0},
        {"IPv6 TCP SYN", syn6, ipv6Tcp(0x02, 443), 0x10000},
        {"IPv6 TCP SYN to another address", syn6, ipv6Tcp(0x02, 443, kPartnerIp6), 0},
        {"selective suspend: any frame", selectiveSuspend, ipv4Tcp(0x18, 80), 0x200},
        {"selective suspend: a frame the filter refuses",
         selectiveSuspend, cat({kPartner, kPartner, {0x88, 0xB5}, Bytes(46, 0)}), 0},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t offset : {0x014u, 0x140u, 0x600u}) setReg(offset, 0);
        setReg(0x144, ~0u);
        ASSERT_EQ(reg(0x144) & ~0x7Fu, 0u);
        c.arm([this](std::uint32_t offset, std::uint32_t value) { setReg(offset, value); });
        pmeMessages = 0;
        sleep();
        arrive(c.frame);
        EXPECT_EQ(pmeMessages, c.status ? 1 : 0);
        EXPECT_EQ(config32(kPmcsr) & kPmeStatus, c.status ? kPmeStatus : 0);
        wakeUp();
        EXPECT_EQ(reg(0x144) & (c.status ? ~0u : ~0x7Fu), c.status);
    }
}

TEST_F(PcieEthernetWake, StatusBitsSixToZeroAreRewrittenByEachWakeTheOthersClearedByOnes) {
    setReg(0x014, 0x8);
    setReg(0x140, 0x6);
    setReg(0x150 + 4 * 5, 0x81000000 | crc16(kBroadcast));
    setReg(0x200 + 16 * 5, 0x3F);  // bytes 0-5: any broadcast frame
    sleep();
    arrive(cat({kBroadcast, kPartner, {0x88, 0xB5}, Bytes(46, 0)}));
    arrive(magicPacket(kStation));  // broadcast too: slot 5 again, and the magic packet
    wakeUp();
    EXPECT_EQ(reg(0x144), 0x500u | 5);
    setReg(0x144, 0xFFF3FF80);  // what a driver writes: everything but 6:0 and 19:18 cleared
    EXPECT_EQ(reg(0x144), 5u);
    setReg(0x150 + 4 * 5, 0);
    sleep();
    arrive(magicPacket(kStation));
    wakeUp();
    EXPECT_EQ(reg(0x144), 0x400u);  // no slot this time: bits 4:0 rewritten to 0
}

struct PcieEthernetWakeNoPme : PcieEthernetWake {
    PcieEthernetWakeNoPme() : PcieEthernetWake("pme = none\n") {}
};

TEST_F(PcieEthernetWakeNoPme, AWakeFrameSetsTheWakeStatusButNoPme) {
    setReg(0x014, 0x8);
    setReg(0x140, 0x2);
    sleep();
    arrive(magicPacket(kStation));
    EXPECT_EQ(pmeMessages, 0);
    EXPECT_EQ(config32(kPmcsr) & kPmeStatus, 0u);
    wakeUp();
    EXPECT_EQ(reg(0x144), 0x400u);
}

// Receive channel 2 on a ring of four 16-byte descriptors, each with a 256-byte buffer.
struct Channel2 {
    explicit Channel2(SetReg set) : t(std::move(set)) {
        ring.resize(4 * 16 + 4);
        buffers.resize(4 * 256);
        ringAt = sim::hostMemory().place(ring.data(), static_cast<std::uint32_t>(ring.size()), 16);
        buffersAt = sim::hostMemory().place(buffers.data(), static_cast<std::uint32_t>(buffers.size()), 16);
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint64_t at = buffersAt + 256 * i;
            const std::uint32_t w[] = {0x8000 | 256, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at >> 32)};
            for (int k = 0; k < 3; ++k) std::memcpy(&ring[16 * i + 4 * k], &w[k], 4);
        }
    }
    ~Channel2() {
        sim::hostMemory().remove(ringAt);
        sim::hostMemory().remove(buffersAt);
    }
    void start() {
        t(0xCC8, static_cast<std::uint32_t>(ringAt >> 32));
        t(0xCCC, static_cast<std::uint32_t>(ringAt));
        t(0xCD0, static_cast<std::uint32_t>((ringAt + 64) >> 32));
        t(0xCD4, static_cast<std::uint32_t>(ringAt + 64));
        t(0xCC4, 4);
        t(0xCDC, 3);
        t(0x0AC, 0x40000000);
        t(0xC0C, 0x40);
        sim::clock().advance(100 * sim::kMicrosecond);
    }
    std::uint32_t descriptor(std::uint32_t index, int w) const {
        std::uint32_t v = 0;
        std::memcpy(&v, &ring[16 * index + 4 * w], 4);
        return v;
    }
    Bytes data(std::uint32_t index, std::size_t size) const {
        return Bytes(buffers.begin() + 256 * index, buffers.begin() + static_cast<std::ptrdiff_t>(256 * index + size));
    }
    SetReg t;
    Bytes ring, buffers;
    std::uint64_t ringAt = 0, buffersAt = 0;
};

TEST_F(PcieEthernetWake, TheKeptWakeFrameIsWrittenToItsChannelWhenThatRunsInD0AndNothingElseIsReceived) {
    setReg(0x508, 0x20402);  // default channel 2
    setReg(0x014, 0x8);
    setReg(0x140, 0x102);
    sleep();
    const Bytes other = cat({kBroadcast, kPartner, {0x88, 0xB5}, Bytes(46, 0x5A)});
    arrive(other);
    const Bytes magic = magicPacket(kStation);
    arrive(magic);
    arrive(other);
    wakeUp();
    EXPECT_EQ(reg(0x144), 0x400u | 0x80 | 2u << 5);
    Channel2 channel([this](std::uint32_t offset, std::uint32_t value) { setReg(offset, value); });
    channel.start();
    const std::size_t length = magic.size() + 4;
    EXPECT_EQ(channel.descriptor(0, 0), 0xC0000000 | static_cast<std::uint32_t>(length << 16 | length));
    EXPECT_EQ(channel.descriptor(0, 1), (1u << 19) | (1u << 11) | 0x1u);  // wake frame, broadcast, no checksum
    EXPECT_EQ(channel.data(0, magic.size()), magic);  // then its FCS
    EXPECT_EQ(channel.descriptor(1, 0) & 0x80000000, 0u);  // nothing else
    EXPECT_EQ(reg(0xCD8), 1u);

    // In D0 frames are received again, without the mark.
    arrive(other);
    EXPECT_EQ(channel.descriptor(1, 1), (1u << 11) | 0x1u);
}

TEST_F(PcieEthernetWake, MainPowerLostInD3KeepsTheWakeBlockAndLosesTheRest) {
    setReg(0x074, 0x5EED1234);  // a driver's marker
    setReg(0x014, 0x8);
    setReg(0x140, 0x102);
    setReg(0x150, 0x81001234);
    setReg(0x600, 0xF0);
    setReg(0x6C4, word(kHostIp));
    nic().losePowerInD3();
    sleep();
    arrive(magicPacket(kStation));  // the wake logic works on, on auxiliary power
    EXPECT_EQ(pmeMessages, 1);
    setConfig32(kPmcsr, 0);
    EXPECT_EQ(reg(0x074), 0u);
    EXPECT_EQ(reg(0x104), 0x2u);  // power-on value
    EXPECT_EQ(reg(0x508), 0u);
    EXPECT_EQ(reg(0x014), 0x88u);
    EXPECT_EQ(reg(0x140), 0x102u);
    EXPECT_EQ(reg(0x144), 0x480u);
    EXPECT_EQ(reg(0x150), 0x81001234u);
    EXPECT_EQ(reg(0x600), 0xF0u);
    EXPECT_EQ(reg(0x6C4), word(kHostIp));
    EXPECT_EQ(nic().phy().read(0) & 0xFFFF, 0xFFFFu);  // the PHY is in its power-on reset
    advance(sim::kHardwareResetTime);
    EXPECT_EQ(nic().phy().read(0), 0x1140);
    EXPECT_FALSE(nic().phy().wire().carrying());
    // The kept frame went with main power.
    Channel2 channel([this](std::uint32_t offset, std::uint32_t value) { setReg(offset, value); });
    setReg(0x508, 0x20402);
    setReg(0x104, 0x1 | 1522u << 16);
    channel.start();
    EXPECT_EQ(channel.descriptor(0, 0) & 0x80000000, 0u);

    // Once only: the next stay in D3 keeps everything.
    setReg(0x074, 0x5EED1234);
    sleep();
    setConfig32(kPmcsr, 0);
    EXPECT_EQ(reg(0x074), 0x5EED1234u);
}

// ---- protocol offloads

class PcieEthernetOffload : public PcieEthernetWake {
protected:
    PcieEthernetOffload() {
        setReg(0x108, 0x1);  // transmitter on
        setReg(0x6C0, 0);    // any remote
        setReg(0x6C4, word(kHostIp));
        for (std::uint32_t i = 0; i < 4; ++i) {
            setReg(0x610 + 4 * i, word(kSolicitedNode, 4 * i));
            setReg(0x630 + 4 * i, word(kHostIp6, 4 * i));  // target 0
        }
    }
    // What the partner received since `from` (the capture's frames to it: those from the station).
    std::vector<Bytes> answers() {
        std::vector<Bytes> out;
        for (const Bytes& f : captured(capture())) {
            if (std::equal(kStation.begin(), kStation.end(), f.begin() + 6)) out.push_back(f);
        }
        return out;
    }
    static Bytes padded(Bytes f) {
        f.resize(std::max<std::size_t>(f.size(), 60), 0);
        return f;
    }
};

TEST_F(PcieEthernetOffload, ArpAndNeighbourSolicitationsAreAnsweredInD0AndD3WhileEnabled) {
    const Bytes arpReply = cat({kPartner, kStation, {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2}, kStation, kHostIp, kPartner,
                                kPartnerIp});
    const Bytes advertisement = icmpv6(kPartner, kStation, kHostIp6, kPartnerIp6,
                                       cat({{136, 0, 0, 0, 0x60, 0, 0, 0}, kHostIp6, {2, 1}, kStation}));
    setReg(0x600, 0xCC);
    arrive(arpRequest(kHostIp));
    arrive(neighbourSolicitation(kHostIp6));
    setReg(0x014, 0x2);  // selective suspend: an answered frame wakes nothing
    sleep();
    arrive(arpRequest(kHostIp));
    arrive(neighbourSolicitation(kHostIp6));
    EXPECT_EQ(pmeMessages, 0);
    // Not for us, or not enabled: no answer.
    arrive(arpRequest(kPartnerIp));
    arrive(neighbourSolicitation(kPartnerIp6));
    wakeUp();
    setReg(0x144, ~0u);
    setReg(0x600, 0x0);
    setReg(0x014, 0);
    arrive(arpRequest(kHostIp));
    arrive(neighbourSolicitation(kHostIp6));
    setReg(0x600, 0x44);
    setReg(0x108, 0);  // transmitter off
    arrive(arpRequest(kHostIp));

    const std::vector<Bytes> expected = {padded(arpReply), advertisement, padded(arpReply), advertisement};
    EXPECT_EQ(answers(), expected);

    const keltra_test::ProgramRun run =
        keltra_test::runProgram("/usr/bin/tcpdump", {"-r", capture(), "-vv", "-n"}, folder_.path());
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output.find("bad"), std::string::npos) << run.output;
    for (const char* line : {"ARP, Ethernet (len 6), IPv4 (len 4), Reply 192.0.2.10 is-at 00:80:0f:16:07:01",
                             "fe80::280:fff:fe16:701 > fe80::2: [icmp6 sum ok] ICMP6, neighbor advertisement, length 32, "
                             "tgt is fe80::280:fff:fe16:701, Flags [solicited, override]",
                             "destination link-address option (2), length 8 (1): 00:80:0f:16:07:01"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
}

TEST_F(PcieEthernetOffload, TheRemoteAddressLimitsTheArpAnswerAndBlockTwoAnswersForItsTargets) {
    setReg(0x600, 0xCC);
    setReg(0x6C0, word({192, 0, 2, 99}));  // only this asker is answered
    for (std::uint32_t i = 0; i < 4; ++i) {
        setReg(0x610 + 4 * i, 0);  // block 1 answers nothing
        setReg(0x630 + 4 * i, 0);
        setReg(0x650 + 4 * i, word(kSolicitedNode, 4 * i));
        setReg(0x680 + 4 * i, word(kHostIp6, 4 * i));  // block 2, target 1
    }
    arrive(arpRequest(kHostIp));
    arrive(neighbourSolicitation(kHostIp6));
    const std::vector<Bytes> got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][12], 0x86);
}

}  // namespace
}  // namespace pcietest
