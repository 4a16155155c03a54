// The controller's receive steering and RSS hash, with literal registers and frames. The hashes
// are the published RSS verification values for the verification key.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/pcie/PcieSteering.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The Toeplitz hash XORs in a 32-bit window of the key for each set input bit and slides it one
// bit per input bit. The longest input here is two IPv6 addresses and two ports, 36 bytes or 288
// bits, so 288 + 32 = 320 key bits are needed: these 40 bytes.
constexpr std::array<std::uint8_t, 40> kVerificationKey = {
    0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
    0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
    0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// A register file: what is not set reads 0.
struct Registers {
    std::map<std::uint32_t, std::uint32_t> values;
    // The returned function holds a pointer to this object and looks the value up when called, so
    // the Registers must outlive it, and writes made after reader() are still seen.
    sim::SteeringRegisters reader() const {
        return [this](std::uint32_t offset) {
            auto it = values.find(offset);
            return it == values.end() ? 0u : it->second;
        };
    }
    void key(const std::array<std::uint8_t, 40>& bytes) {
        // Ten registers from 0x558 to 0x57C take the key four bytes at a time, the first byte
        // lowest: 6d 5a 56 da becomes 0xda565a6d at 0x558. The next register, 0x580, already
        // belongs to the indirection table. The bytes are widened before the shift so that << 24
        // cannot run into a sign bit.
        for (std::uint32_t i = 0; i < 10; ++i) {
            values[0x558 + 4 * i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                                    std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
        }
    }
};

// Builds a header of 14 bytes, or 18 with a tag. A priority of -1 means no tag, while 0 still
// inserts one, with priority 0.
Bytes ethernet(std::uint16_t etherType, std::uint8_t lastDestination = 0x01, int priority = -1) {
    Bytes frame = {0x02, 0x00, 0x00, 0x00, 0x00, lastDestination, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    if (priority >= 0) {
        // The priority fills the top three bits of the tag, so priority 5 gives 0xA0; the VLAN ID
        // is 5 whatever the priority. The tag must go in before the EtherType, which then follows
        // it.
        frame.insert(frame.end(), {0x81, 0x00, static_cast<std::uint8_t>(priority << 5), 0x05});
    }
    frame.push_back(static_cast<std::uint8_t>(etherType >> 8));
    frame.push_back(static_cast<std::uint8_t>(etherType));
    return frame;
}

// Appends the ports in network byte order right where the transport header starts, so it has to be
// called after the IP header and any extensions are complete.
void ports(Bytes& frame, std::uint16_t source, std::uint16_t destination) {
    frame.insert(frame.end(), {static_cast<std::uint8_t>(source >> 8), static_cast<std::uint8_t>(source),
                               static_cast<std::uint8_t>(destination >> 8), static_cast<std::uint8_t>(destination)});
    // Four port bytes and 16 zeros make 20 bytes. UDP frames get the same 20 bytes; the tests use
    // nothing of them but the ports.
    frame.resize(frame.size() + 16);  // the rest of a TCP header
}

Bytes ipv4Frame(std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination,
                std::uint8_t protocol, std::uint16_t sourcePort, std::uint16_t destinationPort,
                int priority = -1) {
    Bytes frame = ethernet(0x0800, 0x01, priority);
    // Version 4 with a header of five words, total length 40 = 20 + 20, don't fragment set, TTL
    // 64. The header checksum stays 0, and the expected hashes hold regardless.
    frame.insert(frame.end(), {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, protocol, 0, 0});
    frame.insert(frame.end(), source.begin(), source.end());
    frame.insert(frame.end(), destination.begin(), destination.end());
    ports(frame, sourcePort, destinationPort);
    return frame;
}

using Address6 = std::array<std::uint8_t, 16>;

// `next` names whatever follows the fixed 40-byte header: 6 when `extensions` is empty, otherwise
// the type of the first extension header. The caller chains the remaining headers itself.
Bytes ipv6Frame(const Address6& source, const Address6& destination, std::uint8_t next,
                const Bytes& extensions, std::uint16_t sourcePort, std::uint16_t destinationPort) {
    Bytes frame = ethernet(0x86DD);
    frame.insert(frame.end(), {0x60, 0, 0, 0, 0, 20, next, 64});
    frame.insert(frame.end(), source.begin(), source.end());
    frame.insert(frame.end(), destination.begin(), destination.end());
    frame.insert(frame.end(), extensions.begin(), extensions.end());
    ports(frame, sourcePort, destinationPort);
    return frame;
}

// The verification addresses.
constexpr Address6 kV6Source1 = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x1f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x07};
constexpr Address6 kV6Destination1 = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01};
constexpr Address6 kV6Source2 = {0x3f, 0xfe, 0x05, 0x01, 0x00, 0x08, 0, 0, 0x02, 0x60, 0x97, 0xff, 0xfe, 0x40, 0xef, 0xab};
constexpr Address6 kV6Destination2 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

constexpr std::uint32_t kAllTypes = 0x100 | 0x200 | 0x800 | 0x1000;

TEST(PcieEthernetRss, HashesTheVerificationFlowsOverIpv4) {
    struct Case {
        std::array<std::uint8_t, 4> source, destination;
        std::uint16_t sourcePort, destinationPort;
        // ipOnly is the hash over the 8 address bytes, withTcp the one over the same bytes
        // followed by the two ports, 12 in all.
        std::uint32_t ipOnly, withTcp;
    };
    const Case cases[] = {
        {{66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, 0x323e8fc2, 0x51ccc178},
        {{199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739, 0xd718262a, 0xc626b0ea},
        {{24, 19, 198, 95}, {12, 22, 207, 184}, 12898, 38024, 0xd2d0a5de, 0x5c2b394a},
        {{38, 27, 205, 30}, {209, 142, 163, 6}, 48228, 2217, 0x82989176, 0xafc7327f},
        {{153, 39, 163, 191}, {202, 188, 127, 2}, 44251, 1303, 0x5d1809c5, 0x10e828a2},
    };
    for (const Case& c : cases) {
        const Bytes tcp = ipv4Frame(c.source, c.destination, 6, c.sourcePort, c.destinationPort);
        const Bytes udp = ipv4Frame(c.source, c.destination, 17, c.sourcePort, c.destinationPort);
        // 0x100 enables the IPv4 type and 0x200 TCP over IPv4. With both on, a TCP segment takes
        // the more specific one.
        const sim::RssInput both = sim::rssInput(tcp, 0x100 | 0x200);
        EXPECT_EQ(both.type, sim::rss_type::kTcpIpv4);
        EXPECT_EQ(sim::toeplitzHash(kVerificationKey, both.bytes), c.withTcp);
        // Without the TCP type the same segment falls back to its addresses, and the ports must
        // not enter the hash.
        const sim::RssInput ipOnly = sim::rssInput(tcp, 0x100);
        EXPECT_EQ(ipOnly.type, sim::rss_type::kIpv4);
        EXPECT_EQ(sim::toeplitzHash(kVerificationKey, ipOnly.bytes), c.ipOnly);
        // UDP has no type of its own: the addresses alone.
        const sim::RssInput udpInput = sim::rssInput(udp, 0x100 | 0x200);
        EXPECT_EQ(udpInput.type, sim::rss_type::kIpv4);
        EXPECT_EQ(sim::toeplitzHash(kVerificationKey, udpInput.bytes), c.ipOnly);
        // With just the TCP type enabled there is nothing for UDP to fall back to.
        EXPECT_EQ(sim::rssInput(udp, 0x200).type, sim::rss_type::kNone);
    }
}

TEST(PcieEthernetRss, HashesTheVerificationFlowsOverIpv6) {
    struct Case {
        Address6 source, destination;
        std::uint16_t sourcePort, destinationPort;
        std::uint32_t ipOnly, withTcp;
    };
    const Case cases[] = {
        {kV6Source1, kV6Destination1, 2794, 1766, 0x2cc18cd5, 0x40207d3d},
        {kV6Source2, kV6Destination2, 14230, 4739, 0x0f0c461c, 0xdde51bbf},
    };
    for (const Case& c : cases) {
        const Bytes tcp = ipv6Frame(c.source, c.destination, 6, {}, c.sourcePort, c.destinationPort);
        // 0x800 and 0x1000 are the IPv6 counterparts of 0x100 and 0x200, with the same preference
        // for TCP. The input is 32 address bytes, plus 4 port bytes for TCP.
        const sim::RssInput both = sim::rssInput(tcp, 0x800 | 0x1000);
        EXPECT_EQ(both.type, sim::rss_type::kTcpIpv6);
        EXPECT_EQ(sim::toeplitzHash(kVerificationKey, both.bytes), c.withTcp);
        const sim::RssInput ipOnly = sim::rssInput(tcp, 0x800);
        EXPECT_EQ(ipOnly.type, sim::rss_type::kIpv6);
        EXPECT_EQ(sim::toeplitzHash(kVerificationKey, ipOnly.bytes), c.ipOnly);
    }
}

TEST(PcieEthernetRss, ExtensionHeaderKindsHashTheHomeAndRoutedAddresses) {
    // A destination options header with a home address option (0xC9) naming kV6Source1, then a
    // type 2 routing header naming kV6Destination1, in a packet between two other addresses:
    // with the extension-header types the hash is the verification flow's.
    Bytes extensions = {43, 2, 0xC9, 16};  // next: routing; 24 bytes
    extensions.insert(extensions.end(), kV6Source1.begin(), kV6Source1.end());
    extensions.insert(extensions.end(), {1, 2, 0, 0});  // PadN to 24 bytes
    // The last header in the chain: next is TCP (6), length 2 means (2 + 1) * 8 = 24 bytes, type
    // 2, one segment left. These 8 bytes and the 16 of the address fill it.
    const Bytes routing = {6, 2, 2, 1, 0, 0, 0, 0};
    extensions.insert(extensions.end(), routing.begin(), routing.end());
    extensions.insert(extensions.end(), kV6Destination1.begin(), kV6Destination1.end());
    // The chain runs 60 (destination options), 43 (routing), 6 (TCP). The ports belong to the
    // first verification flow, but the fixed header carries the second flow's addresses, so
    // hashing the wrong pair shows up at once.
    const Bytes frame = ipv6Frame(kV6Source2, kV6Destination2, 60, extensions, 2794, 1766);

    // 0x8000 and 0x4000 are the extension-header variants for TCP and for addresses alone. The
    // plain types are enabled as well, which shows that the variants take precedence.
    const sim::RssInput tcpEx = sim::rssInput(frame, 0x8000 | 0x4000 | 0x1000 | 0x800);
    EXPECT_EQ(tcpEx.type, sim::rss_type::kTcpIpv6Ex);
    EXPECT_EQ(sim::toeplitzHash(kVerificationKey, tcpEx.bytes), 0x40207d3du);
    const sim::RssInput ipEx = sim::rssInput(frame, 0x4000 | 0x800);
    EXPECT_EQ(ipEx.type, sim::rss_type::kIpv6Ex);
    EXPECT_EQ(sim::toeplitzHash(kVerificationKey, ipEx.bytes), 0x2cc18cd5u);
    // Without them, the header's own addresses.
    const sim::RssInput tcp = sim::rssInput(frame, 0x1000);
    EXPECT_EQ(tcp.type, sim::rss_type::kTcpIpv6);
    const Bytes plain = ipv6Frame(kV6Source2, kV6Destination2, 6, {}, 2794, 1766);
    // The inputs match byte for byte, so the parser has to walk over 48 bytes of extension headers
    // to find the ports while leaving the addresses in them aside.
    EXPECT_EQ(tcp.bytes, sim::rssInput(plain, 0x1000).bytes);
}

TEST(PcieEthernetRss, TheIndirectionEntryOfTheHashNamesTheChannel) {
    Registers regs;
    regs.key(kVerificationKey);
    // 0x554: TCP/IPv4 and IPv4, 128 entries (0xE0), enabled (0x7). Entry n names channel n % 4.
    regs.values[0x554] = 0x300 | 0xE0 | 0x7;
    // 32 registers of four one-byte entries cover the 128 entries. Entry 0 is the lowest byte, so
    // 0x03020100 names channels 0, 1, 2, 3 in turn.
    for (std::uint32_t r = 0; r < 32; ++r) regs.values[0x580 + 4 * r] = 0x03020100;
    const Bytes frame = ipv4Frame({66, 9, 149, 187}, {161, 142, 100, 80}, 6, 2794, 1766);
    const sim::Steering s = sim::steerFrame(frame, 0, 0x8100, regs.reader());
    EXPECT_EQ(s.hash, 0x51ccc178u);
    EXPECT_EQ(s.hashType, sim::rss_type::kTcpIpv4);
    EXPECT_EQ(s.channel, (0x51ccc178u & 127) % 4);  // entry 0x78: channel 0

    // A table of 2 entries (0x20) naming channels 3 and 2: entry hash & 1.
    regs.values[0x554] = 0x300 | 0x20 | 0x7;
    regs.values[0x580] = 0x00000203;
    const Bytes odd = ipv4Frame({38, 27, 205, 30}, {209, 142, 163, 6}, 6, 48228, 2217);  // 0xafc7327f
    // 0xafc7327f is odd and picks entry 1, the second byte of 0x00000203: channel 2.
    EXPECT_EQ(sim::steerFrame(odd, 0, 0x8100, regs.reader()).channel, 2u);
    EXPECT_EQ(sim::steerFrame(frame, 0, 0x8100, regs.reader()).channel, 3u);  // 0x51ccc178: entry 0
}

TEST(PcieEthernetRss, OffAndUncoveredFramesCarryNoHash) {
    Registers regs;
    regs.key(kVerificationKey);
    const Bytes frame = ipv4Frame({66, 9, 149, 187}, {161, 142, 100, 80}, 6, 2794, 1766);
    // The second argument is the channel for frames that nothing else steers. It is 1 here so that
    // it differs from an unset register's 0.
    sim::Steering s = sim::steerFrame(frame, 1, 0x8100, regs.reader());  // 0x554 = 0
    EXPECT_EQ(s.channel, 1u);
    EXPECT_EQ(s.hash, 0u);
    EXPECT_EQ(s.hashType, sim::rss_type::kNone);
    // IPv6 only enabled: an IPv4 frame and an ARP frame take entry 0 without a hash.
    regs.values[0x554] = 0x800 | 0x40 | 0x7;
    regs.values[0x580] = 0x02;
    s = sim::steerFrame(frame, 1, 0x8100, regs.reader());
    EXPECT_EQ(s.hashType, sim::rss_type::kNone);
    // Entry 0 names channel 2 and the default is 1, so the result shows that with RSS on a frame
    // without a hash still goes through the table.
    EXPECT_EQ(s.channel, 2u);
    Bytes arp = ethernet(0x0806);
    arp.resize(60);
    EXPECT_EQ(sim::steerFrame(arp, 1, 0x8100, regs.reader()).hashType, sim::rss_type::kNone);
}

// Each stage names a different channel from the one it must beat, so the channel alone tells which
// stage decided.
TEST(PcieEthernetSteering, FiltersThenPrioritiesThenRssThenTheDefault) {
    Registers regs;
    regs.key(kVerificationKey);
    regs.values[0x554] = 0x300 | 0x20 | 0x7;
    regs.values[0x580] = 0x00000101;  // both entries: channel 1
    // Slot 0: the station address, valid without bit 18: no steering.
    regs.values[0x404] = 0x00000002;
    // The address is spread over two registers, lowest byte first: 0x404 holds bytes 0 to 3, the
    // low half of 0x400 bytes 4 and 5. 0x00000002 and 0x0100 give 02-00-00-00-00-01, the address
    // toStation is sent to.
    regs.values[0x400] = 0x80000100;
    // Slot 5: 02-00-00-00-00-07 to channel 2; slot 9: from 02-11-22-33-44-55 to channel 3.
    regs.values[0x404 + 8 * 5] = 0x00000002;
    // Bit 31 makes the slot valid, bit 18 makes it steer, and bits 16 and 17 hold the channel.
    regs.values[0x400 + 8 * 5] = 0x80000000 | 1u << 18 | 2u << 16 | 0x0700;
    // Priority select: priority 5 to channel 3, enabled.
    regs.values[0x50C] = 0x2 | 3u << (16 + 2 * 5);

    Bytes toStation = ipv4Frame({1, 2, 3, 4}, {5, 6, 7, 8}, 6, 1, 2);
    Bytes toFilter = toStation;
    toFilter[5] = 0x07;
    EXPECT_EQ(sim::steerFrame(toFilter, 0, 0x8100, regs.reader()).channel, 2u);
    EXPECT_EQ(sim::steerFrame(toStation, 0, 0x8100, regs.reader()).channel, 1u);  // RSS
    // Priority 5 reads its channel at bit 16 + 2 * 5 = 26. The destination matches slot 0, which
    // does not steer, so the select register decides ahead of RSS, which would give channel 1.
    const sim::Steering tagged = sim::steerFrame(ipv4Frame({1, 2, 3, 4}, {5, 6, 7, 8}, 6, 1, 2, 5), 0, 0x8100, regs.reader());
    EXPECT_EQ(tagged.channel, 3u);
    EXPECT_EQ(tagged.hashType, sim::rss_type::kTcpIpv4);  // hashed all the same
    // Another priority names channel 0 in the select register.
    EXPECT_EQ(sim::steerFrame(ipv4Frame({1, 2, 3, 4}, {5, 6, 7, 8}, 6, 1, 2, 2), 0, 0x8100, regs.reader()).channel, 0u);

    // A source filter: bit 30.
    regs.values[0x404 + 8 * 9] = 0x33221102;
    regs.values[0x400 + 8 * 9] = 0xC0000000 | 1u << 18 | 3u << 16 | 0x5544;
    // The destination still matches slot 0, which is valid but does not steer. That match must not
    // end the search before slot 9 is tried.
    EXPECT_EQ(sim::steerFrame(toStation, 0, 0x8100, regs.reader()).channel, 3u);
    // Invalid filters and a disabled select fall through to the default channel.
    regs.values[0x400 + 8 * 9] &= ~0x80000000u;
    // The mapping of priority 5 to channel 3 stays and just the enable bit 0x2 goes, so the tagged
    // frame below must ignore a filled-in but disabled register.
    regs.values[0x50C] = 3u << (16 + 2 * 5);
    regs.values[0x554] = 0;
    // Slot 5 is still valid, but its address is not this frame's. The default is now 2, which
    // neither RSS (1) nor slot 9 (3) would have given.
    EXPECT_EQ(sim::steerFrame(toStation, 2, 0x8100, regs.reader()).channel, 2u);
    EXPECT_EQ(sim::steerFrame(ipv4Frame({1, 2, 3, 4}, {5, 6, 7, 8}, 6, 1, 2, 5), 2, 0x8100, regs.reader()).channel, 2u);
}

}  // namespace
