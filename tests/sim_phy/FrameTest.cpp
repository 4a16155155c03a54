// The frame check sequence and the Internet checksums the device models and the partner use.
// Every expected value comes from the standards' check values or an independent computation.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sim
