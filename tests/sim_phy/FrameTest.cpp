// The frame check sequence, the Internet checksums and the offloads the device models and the
// partner use.
// Every expected value comes from the standards' check values or an independent computation.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "sim/Frame.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WireFrames, Crc32AndTheFcs) {
    const std::string_view check = "123456789";
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926u);

    // Padded to 60 bytes with zeros, then the FCS least significant byte first.
    const Bytes frame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x88, 0xB5,
                         'w',  'i',  'r',  'e',  ' ',  't',  'e',  's',  't'};
    Bytes expected = frame;
    expected.resize(60);
    expected.insert(expected.end(), {0xB1, 0x52, 0xA1, 0xB0});
    const Bytes sent = frameWithFcs(frame);
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(fcsGood(sent));
    for (std::size_t bit = 0; bit < 8 * sent.size(); bit += 37) {
        Bytes damaged = sent;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(fcsGood(damaged)) << bit;
    }
    EXPECT_FALSE(fcsGood(Bytes{0x00, 0x00, 0x00, 0x00}));
    // A long frame is not padded.
    EXPECT_EQ(frameWithFcs(Bytes(100, 0x11)).size(), 104u);
}

TEST(WireFrames, InternetChecksums) {
    // An IPv4 header whose checksum field (bytes 10-11) is 0 and must be 0xB861.
    Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(internetChecksum(header), 0xB861);
    put16(header, 10, 0xB861);
    EXPECT_EQ(internetChecksum(header), 0);  // a header with its checksum sums to zero
    EXPECT_EQ(internetChecksum(Bytes{0x01, 0x02, 0x03}), 0xFBFD);  // the odd byte as a high byte

    const std::uint8_t source[4] = {192, 168, 0, 1};
    const std::uint8_t destination[4] = {192, 168, 0, 199};
    const Bytes udp = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0D, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(ipv4TransportChecksum(source, destination, 17, udp), 0x418B);
    const Bytes tcp = {0xC3, 0x50, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                       0x00, 0x00, 0x50, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ipv4TransportChecksum(source, destination, 6, tcp), 0x4A28);
}

// A TCP/IPv4 frame: 192.168.0.1:1234 to 192.168.0.2:80, identification 0x1234, sequence
// 0x01020304, flags PSH ACK, both checksum fields 0, `payload` behind the headers.
Bytes tcpIpv4Frame(std::string_view payload) {
    Bytes f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x08, 0x00,
               0x45, 0x00, 0x00, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 192,  168,
               0,    1,    192,  168,  0,    2,    0x04, 0xD2, 0x00, 0x50, 0x01, 0x02, 0x03, 0x04,
               0x00, 0x00, 0x00, 0x00, 0x50, 0x18, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    put16(f, 16, static_cast<std::uint16_t>(40 + payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(FrameOffloads, ChecksumsInsertedAndChecked) {
    Bytes f = tcpIpv4Frame("0123456789");
    ASSERT_TRUE(insertIpv4HeaderChecksum(f));
    ASSERT_TRUE(insertTransportChecksum(f));
    EXPECT_EQ(get16(f, 24), 0xA73E);
    EXPECT_EQ(get16(f, 50), 0x003D);
    const auto layout = ipLayout(f);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->ipv6);
    EXPECT_EQ(layout->protocol, 6);
    EXPECT_EQ(layout->transport, 34u);
    EXPECT_EQ(layout->end, f.size());
    EXPECT_TRUE(ipv4HeaderChecksumGood(f, *layout));
    EXPECT_TRUE(transportChecksumGood(f, *layout));
    f[60] ^= 1;  // a payload byte
    EXPECT_FALSE(transportChecksumGood(f, *layout));
    f[22] ^= 1;  // the TTL
    EXPECT_FALSE(ipv4HeaderChecksumGood(f, *layout));

    // The same behind a VLAN tag: the offsets move, the sums do not.
    Bytes tagged = withVlanTag(tcpIpv4Frame("0123456789"), kVlanTpid, 0xA005);
    EXPECT_EQ(Bytes(tagged.begin() + 12, tagged.begin() + 16), (Bytes{0x81, 0x00, 0xA0, 0x05}));
    ASSERT_TRUE(insertIpv4HeaderChecksum(tagged));
    ASSERT_TRUE(insertTransportChecksum(tagged));
    EXPECT_EQ(get16(tagged, 28), 0xA73E);
    EXPECT_EQ(get16(tagged, 54), 0x003D);
    EXPECT_EQ(stripVlanTag(tagged), 0xA005);
    EXPECT_EQ(tagged.size(), 64u);
    EXPECT_EQ(stripVlanTag(tagged), std::nullopt);
    // Another TPID is not a tag of 0x8100.
    Bytes other = withVlanTag(tcpIpv4Frame(""), 0x88A8, 5);
    EXPECT_EQ(ipLayout(other), std::nullopt);
    EXPECT_TRUE(ipLayout(other, 0x88A8));

    // UDP/IPv4: 192.168.0.1:53 to 192.168.0.2:53, "abcd"; a checksum field of 0 means none.
    Bytes udp = tcpIpv4Frame("");
    udp.resize(34);
    udp[23] = 17;
    put16(udp, 16, 32);
    udp.insert(udp.end(), {0x00, 0x35, 0x00, 0x35, 0x00, 0x0C, 0x00, 0x00, 'a', 'b', 'c', 'd'});
    EXPECT_TRUE(transportChecksumGood(udp, *ipLayout(udp)));
    ASSERT_TRUE(insertTransportChecksum(udp));
    EXPECT_EQ(get16(udp, 40), 0xB951);

    // TCP/IPv6 fe80::1 to fe80::2.
    Bytes v6 = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x86, 0xDD,
                0x60, 0x00, 0x00, 0x00, 0x00, 30,   0x06, 0x40};
    for (std::uint8_t last : {1, 2}) {
        v6.insert(v6.end(), {0xFE, 0x80});
        v6.insert(v6.end(), 13, 0);
        v6.push_back(last);
    }
    const Bytes v4 = tcpIpv4Frame("0123456789");
    v6.insert(v6.end(), v4.begin() + 34, v4.end());
    ASSERT_TRUE(insertTransportChecksum(v6));
    EXPECT_EQ(get16(v6, 54 + 16), 0x848C);
    EXPECT_FALSE(insertIpv4HeaderChecksum(v6));

    // Neither ARP nor a truncated IPv4 header is a packet to sum.
    Bytes arp(42, 0);
    put16(arp, 12, 0x0806);
    EXPECT_FALSE(insertTransportChecksum(arp));
    Bytes shortIp = tcpIpv4Frame("");
    shortIp.resize(30);
    EXPECT_EQ(ipLayout(shortIp), std::nullopt);
}

TEST(FrameOffloads, TcpSegmentation) {
    // 10 payload bytes at segment size 4: three frames of 4, 4 and 2 bytes.
    const auto segments = segmentTcp(tcpIpv4Frame("0123456789"), 4);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 3u);
    const struct {
        std::uint16_t totalLength, identification;
        std::uint32_t sequence;
        std::uint8_t flags;
        std::uint16_t ipChecksum, tcpChecksum;
        std::string_view payload;
    } expected[] = {
        {44, 0x1234, 0x01020304, 0x10, 0xA744, 0xA2F0, "0123"},
        {44, 0x1235, 0x01020308, 0x10, 0xA743, 0x9AE4, "4567"},
        {42, 0x1236, 0x0102030C, 0x18, 0xA744, 0xCD0D, "89"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes& s = (*segments)[i];
        const auto& e = expected[i];
        ASSERT_EQ(s.size(), 54 + e.payload.size()) << i;
        EXPECT_EQ(get16(s, 16), e.totalLength) << i;
        EXPECT_EQ(get16(s, 18), e.identification) << i;
        EXPECT_EQ(get32(s, 38), e.sequence) << i;
        EXPECT_EQ(s[47], e.flags) << i;
        EXPECT_EQ(get16(s, 24), e.ipChecksum) << i;
        EXPECT_EQ(get16(s, 50), e.tcpChecksum) << i;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(s.data()) + 54, e.payload.size()), e.payload) << i;
    }
    // A payload that fits one segment is sent as it is, its checksums computed.
    const auto one = segmentTcp(tcpIpv4Frame("0123456789"), 1460);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(get16((*one)[0], 50), 0x003D);
    // Not TCP, or no segment size: nothing.
    Bytes udp = tcpIpv4Frame("0123456789");
    udp[23] = 17;
    EXPECT_EQ(segmentTcp(udp, 4), std::nullopt);
    EXPECT_EQ(segmentTcp(tcpIpv4Frame("0123"), 0), std::nullopt);
}

}  // namespace
}  // namespace sim
