// The IPv4 texts the ping test accepts, the loopback neighbour it makes up, and the ICMP echo
// request it builds by hand. Checksums are worked out from RFC 1071 and the packet layout.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "QE1677/ping/CPing.h"
#include "lan/IpText.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "sim/Machine.h"

namespace {

// A CPing takes its library from the machine's system folder: a machine of the test's own, so
// that no state folder but a temporary one is touched.
class PingPackets : public ::testing::Test {
protected:
    sim::TestMachine machine_{"[machine]\n"};
};

TEST(PingText, DottedIpv4Texts) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"192.0.2.1", true},          {"1.0.0.1", true},           {"255.255.255.255", true},
        {"010.000.002.001", true},    {"0.1.2.3", false},          {"10.0.0.0", false},
        {"1.2.3.4.5", false},         {"1.2.3", false},            {"1..2.3", false},
        {".1.2.3", false},            {"1.2.3.", false},           {"256.1.1.1", false},
        {"1.2.3.1000", false},        {"1.2.3.0001", false},       {"192.0.2.1 ", false},
        {"192.0.2.-1", false},        {"0x1.2.3.4", false},        {"", false},
        {"1234.1.1.1", false},        {"1.2.3.4444444444444", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_ipv4_text(c.text), c.valid) << c.text;
    // Leading zeros are decimal: "010" is 10, not octal 8.
    EXPECT_EQ(ipv4_parts("192.0.2.010"), (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
}

TEST(PingText, LoopbackDestinationDiffersFromTheSource) {
    const struct {
        const char* source;
        std::optional<std::string> destination;
    } cases[] = {
        {"192.0.2.22", "192.0.2.21"}, {"192.0.2.10", "192.0.2.22"}, {"192.0.2.122", "192.0.2.22"},
        {"192.0.2.220", "192.0.2.22"}, {"192.0.2.21", "192.0.2.22"}, {"192.0.2", std::nullopt},
        {"192.0.2.300", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(get_loopback_dest_ip(c.source), c.destination) << c.source;
}

TEST_F(PingPackets, EchoRequestAndItsChecksum) {
    CPing ping;
    // RFC 1071's example bytes, added as little-endian words: 0x0100 + 0x03F2 + 0xF5F4 + 0xF7F6
    // = 0x1F2DC, folded 0xF2DD, complemented 0x0D22 (RFC 1071's 0x220D with its bytes swapped).
    const std::uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(ping.IcmpChecksum(rfc, sizeof rfc), 0x0D22);
    // An odd byte counts as its value.
    const std::uint8_t odd[] = {0x08, 0x00, 0x01};
    EXPECT_EQ(ping.IcmpChecksum(odd, sizeof odd), static_cast<std::uint16_t>(~0x0009));

    std::vector<std::uint8_t> packet(40, 0xEE);
    const std::uint16_t checksum = ping.FillIcmpEcho(packet.data(), packet.size(), 0x0102, 0xA1B2);
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[2] | packet[3] << 8, checksum);
    EXPECT_EQ((std::vector<std::uint8_t>(packet.begin() + 4, packet.begin() + 8)),
              (std::vector<std::uint8_t>{0xB2, 0xA1, 0x02, 0x01}));
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.end()), std::vector<std::uint8_t>(28, 0x45));
    // A packet with its checksum in place sums to all ones.
    EXPECT_EQ(ping.IcmpChecksum(packet.data(), packet.size()), 0);
}

TEST_F(PingPackets, PayloadBehindTheIpHeader) {
    CPing ping;
    std::vector<std::uint8_t> packet(52, 0x00);
    packet[0] = 0x45;  // version 4, a header of 5 words
    ping.FillPayload(packet.data(), packet.size());
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 1, packet.begin() + 20), std::vector<std::uint8_t>(19, 0x00));
    const std::vector<std::uint8_t> expected(32, 0x45);
    EXPECT_TRUE(ping.ComparePayload(packet.data(), packet.size(), expected.data(), expected.size()));
    packet[51] = 0x44;
    EXPECT_FALSE(ping.ComparePayload(packet.data(), packet.size(), expected.data(), expected.size()));
    plat::setLastError(0);
    EXPECT_FALSE(ping.ComparePayload(packet.data(), 51, expected.data(), expected.size()));
    EXPECT_EQ(plat::getLastError(), 59u);

    std::uint8_t mac[6] = {};
    EXPECT_EQ(get_loopback_arp_mac(mac), 0);
    EXPECT_EQ((std::array<std::uint8_t, 6>{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}),
              (std::array<std::uint8_t, 6>{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
}

TEST_F(PingPackets, AnEchoReplyOfThisProcessToTheSequence) {
    CPing ping;
    // A 20-byte IPv4 header, then type, code, checksum, identifier and sequence in the machine's
    // order.
    std::vector<std::uint8_t> packet(32, 0x00);  // h + 12: the tick count too
    packet[0] = 0x45;
    const std::uint16_t process = static_cast<std::uint16_t>(plat::getCurrentProcessId());
    packet[24] = static_cast<std::uint8_t>(process);
    packet[25] = static_cast<std::uint8_t>(process >> 8);
    packet[26] = 0x07;
    int mismatch = -1;
    EXPECT_TRUE(ping.CheckIcmpReply(packet.data(), packet.size(), 7, mismatch));
    EXPECT_EQ(mismatch, 0);
    EXPECT_FALSE(ping.CheckIcmpReply(packet.data(), packet.size(), 8, mismatch));  // another sequence
    EXPECT_EQ(mismatch, 1);
    packet[20] = 8;  // an echo request: ours, but not a reply
    plat::setLastError(0);
    EXPECT_FALSE(ping.CheckIcmpReply(packet.data(), packet.size(), 7, mismatch));
    EXPECT_EQ(mismatch, 0);
    EXPECT_EQ(plat::getLastError(), 59u);
    packet[24] ^= 1;  // another process
    EXPECT_FALSE(ping.CheckIcmpReply(packet.data(), packet.size(), 7, mismatch));
    EXPECT_EQ(mismatch, 1);
    plat::setLastError(0);
    EXPECT_FALSE(ping.CheckIcmpReply(packet.data(), 31, 7, mismatch));  // shorter than h + 12
    EXPECT_EQ(plat::getLastError(), 59u);
}

}  // namespace
