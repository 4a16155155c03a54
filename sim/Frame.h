#pragma once
// Ethernet frames and the checksums inside them, as the machine's devices compute them: the
// frame check sequence a MAC appends, and the Internet checksums of IPv4, ICMP, TCP and UDP.
// The device models and the link partner use these; the product has its own.
//
// Multi-byte fields of the headers are in network order (most significant byte first); the FCS is
// sent least significant byte first, as IEEE 802.3 3.2.9 sends the CRC's complement.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The checksum of a TCP or UDP segment behind an IPv6 header: over the pseudo-header (source,
// destination, upper-layer length, next header) and the segment. A result of 0 is sent as 0xFFFF.
std::uint16_t ipv6TransportChecksum(std::span<const std::uint8_t, 16> source, std::span<const std::uint8_t, 16> destination,
                                    std::uint8_t protocol, std::span<const std::uint8_t> segment);

// ---- what a MAC's offloads do to a frame (without FCS)

constexpr std::uint16_t kVlanTpid = 0x8100;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

// Where the IP packet of a frame lies: behind the Ethernet header and one VLAN tag of `tpid` when
// the frame has one. IPv6 extension headers (hop-by-hop, routing, destination options) are
// walked to the transport header; a fragment header ends the walk. The transport header is at
// `transport` and the packet ends at `end` (as the IP length says, within the frame).
struct IpLayout {
    bool ipv6 = false;
    std::size_t ip = 0;         // offset of the IP header
    std::size_t transport = 0;  // offset of the TCP/UDP header (or whatever `protocol` names)
    std::size_t end = 0;        // one past the packet's last byte
    std::uint8_t protocol = 0;
    bool fragment = false;      // an IPv4 fragment (offset or more-fragments) or an IPv6 one
};
// Nothing when the frame carries no IPv4 or IPv6 packet, or its headers do not fit in it.
std::optional<IpLayout> ipLayout(std::span<const std::uint8_t> frame, std::uint16_t tpid = kVlanTpid);

// Whether the IPv4 header holds its correct checksum.
bool ipv4HeaderChecksumGood(std::span<const std::uint8_t> frame, const IpLayout& layout);
// Whether a whole (unfragmented) TCP or UDP segment holds its correct checksum; a UDP datagram
// over IPv4 whose checksum field is 0 carries none and counts as good.
bool transportChecksumGood(std::span<const std::uint8_t> frame, const IpLayout& layout);

// Computes and stores the IPv4 header checksum; false (nothing changed) for a frame without an
// IPv4 header.
bool insertIpv4HeaderChecksum(std::span<std::uint8_t> frame, std::uint16_t tpid = kVlanTpid);
// Computes and stores the TCP or UDP checksum over the whole segment (IPv4 or IPv6); false
// (nothing changed) for a frame without a whole TCP or UDP segment.
bool insertTransportChecksum(std::span<std::uint8_t> frame, std::uint16_t tpid = kVlanTpid);

// The frame with a VLAN tag (`tpid`, then `tci`) inserted behind the two addresses.
std::vector<std::uint8_t> withVlanTag(std::span<const std::uint8_t> frame, std::uint16_t tpid, std::uint16_t tci);
// Takes a VLAN tag of `tpid` out of the frame and returns its TCI; nothing, and the frame as it
// was, when it has none.
std::optional<std::uint16_t> stripVlanTag(std::vector<std::uint8_t>& frame, std::uint16_t tpid = kVlanTpid);

// TCP segmentation: cuts a TCP segment (IPv4 or IPv6, the frame's headers followed by a payload of
// any size) into frames whose payloads hold at most `segmentSize` bytes each. Every frame repeats
// the headers with its own IP length (IPv4: total length; IPv6: payload length), an IPv4
// identification counting up from the original's, its sequence number, the original's flags
// with FIN and PSH on the last frame only and CWR on the first only, and its IPv4 header and TCP
// checksums computed anew. A frame whose payload fits one segment gives itself, checksums
// computed. Nothing for a frame without a whole TCP segment or with a segment size of 0.
std::optional<std::vector<std::vector<std::uint8_t>>> segmentTcp(std::span<const std::uint8_t> frame,
                                                                 std::size_t segmentSize,
                                                                 std::uint16_t tpid = kVlanTpid);

// Network-order fields.
inline std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
inline void put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}
inline std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(get16(bytes, at)) << 16 | get16(bytes, at + 2);
}
inline void put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

}  // namespace sim
