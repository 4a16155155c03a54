#pragma once
// Ethernet frames and the checksums inside them, as the machine's devices compute them: the
// frame check sequence a MAC appends, and the Internet checksums of IPv4, ICMP, TCP and UDP.
// The device models and the link partner use these; the product has its own.
//
// Multi-byte fields of the headers are in network order (most significant byte first); the FCS is
// sent least significant byte first, as IEEE 802.3 3.2.9 sends the CRC's complement.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

constexpr std::size_t kFcsSize = 4;
constexpr std::size_t kMinFrameSize = 60;  // without FCS: shorter frames are padded with zeros
constexpr std::size_t kEthernetHeaderSize = 14;

// CRC-32 of IEEE 802.3 (polynomial 0x04C11DB7, reflected, initial and final value all ones):
// the CRC of "123456789" is 0xCBF43926.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// A frame as a MAC puts it on the wire: padded with zeros to 60 bytes, the FCS appended.
std::vector<std::uint8_t> frameWithFcs(std::span<const std::uint8_t> frame);
// Whether the last four bytes are the FCS of the bytes before them (false for fewer than five).
bool fcsGood(std::span<const std::uint8_t> frameWithFcs);

// The Internet checksum (RFC 1071) of `bytes` as 16-bit words in network order, a trailing odd
// byte as a word's high byte, `sum` added: the ones' complement of the folded ones' complement sum.
// Over data that holds its own correct checksum it gives 0.
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
// The checksum of a TCP or UDP segment behind an IPv4 header: over the pseudo-header (source,
// destination, protocol, length) and the segment. UDP sends a result of 0 as 0xFFFF.
std::uint16_t ipv4TransportChecksum(std::span<const std::uint8_t, 4> source, std::span<const std::uint8_t, 4> destination,
                                    std::uint8_t protocol, std::span<const std::uint8_t> segment);

// Network-order fields.
inline std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
inline void put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace sim
