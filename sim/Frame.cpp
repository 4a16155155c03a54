/*
 * Works on Ethernet frames as raw bytes: it adds and checks the frame check sequence, inserts and
 * strips VLAN tags, computes the Internet checksums and cuts a large TCP send into segments.
 * parseIp does the bounds checking and yields an IpLayout of offsets, from which the checksum and
 * segmentation code then reads and writes. An IpLayout therefore has to be used with the frame it
 * was made from, or with one whose headers lie at the same offsets and whose end has been set to
 * match. Apart from the constant CRC table the functions share no state.
 */
#include "sim/Frame.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {

// Entry n is what remains after shifting the byte n out low bit first, so crc32 can take a byte
// per step. For n = 128 seven shifts leave 1, and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// Adds big-endian 16-bit words and leaves the carries in the upper half for internetChecksum to
// fold. An odd last byte counts as a high byte: 12 34 56 gives 0x1234 + 0x5600 = 0x6834. When sums
// are chained, only the last piece may have an odd length.
std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
    return sum;
}

constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

// The layout, the packet's end taken from its IP length (`toFrameEnd` false) or from the end of
// the frame (a large send, whose length fields the segmentation writes).
std::optional<IpLayout> parseIp(std::span<const std::uint8_t> frame, std::uint16_t tpid, bool toFrameEnd) {
    if (frame.size() < kEthernetHeaderSize) return std::nullopt;
    std::size_t at = 12;
    // One tag with this TPID is stepped over, which moves the type field from offset 12 to 16 and
    // the IP header from 14 to 18.
    if (get16(frame, at) == tpid) at += 4;
    if (frame.size() < at + 2) return std::nullopt;
    const std::uint16_t type = get16(frame, at);
    IpLayout l;
    l.ip = at + 2;
    if (type == kEtherTypeIpv4) {
        if (frame.size() < l.ip + 20 || frame[l.ip] >> 4 != 4) return std::nullopt;
        // The low nibble counts 32-bit words, so 0x45 means a 20-byte header; a count below 5 is
        // refused further down.
        const std::size_t headerSize = 4u * (frame[l.ip] & 0xF);
        const std::size_t total = get16(frame, l.ip + 2);
        l.transport = l.ip + headerSize;
        // Taking the end from the IP length keeps Ethernet padding out of the checksums: an
        // untagged 60-byte frame with a total length of 40 ends at 54.
        l.end = toFrameEnd ? frame.size() : l.ip + total;
        if (headerSize < 20 || l.transport > frame.size() || l.end > frame.size() || l.end < l.transport) {
            return std::nullopt;
        }
        l.protocol = frame[l.ip + 9];
        // The mask takes in the more-fragments bit and the 13-bit offset but not the
        // don't-fragment bit, so 0x4000 isn't a fragment.
        l.fragment = (get16(frame, l.ip + 6) & 0x3FFF) != 0;
        return l;
    }
    if (type != kEtherTypeIpv6) return std::nullopt;
    if (frame.size() < l.ip + kIpv6HeaderSize || frame[l.ip] >> 4 != 6) return std::nullopt;
    l.ipv6 = true;
    // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 total length.
    l.end = toFrameEnd ? frame.size() : l.ip + kIpv6HeaderSize + get16(frame, l.ip + 4);
    if (l.end > frame.size()) return std::nullopt;
    std::uint8_t next = frame[l.ip + 6];
    std::size_t header = l.ip + kIpv6HeaderSize;
    while (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (header + 8 > l.end) return std::nullopt;
        next = frame[header];
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16.
        // Each pass thus moves on by at least 8, and the loop ends at the packet's end at the
        // latest.
        header += 8u * (frame[header + 1] + 1u);
    }
    // A fragment header isn't walked: `transport` stays on it and `protocol` stays 44, and the
    // flag makes the transport checksum and segmentation functions turn the packet down.
    if (next == 44) l.fragment = true;
    if (header > l.end) return std::nullopt;
    l.transport = header;
    l.protocol = next;
    return l;
}

// Offset of the checksum within the transport header. Callers have already made sure that the
// protocol is TCP or UDP.
std::size_t checksumField(std::uint8_t protocol) { return protocol == kProtocolTcp ? 16 : 6; }

// A whole TCP or UDP segment, long enough for its header.
bool wholeSegment(const IpLayout& l) {
    if (l.fragment) return false;
    const std::size_t size = l.end - l.transport;
    return (l.protocol == kProtocolTcp && size >= kTcpHeaderSize) || (l.protocol == kProtocolUdp && size >= kUdpHeaderSize);
}

// The Internet checksum over the pseudo-header and the segment as it stands: 0 when the segment
// holds its correct checksum, the value to store when its checksum field is 0.
std::uint16_t transportSum(std::span<const std::uint8_t> frame, const IpLayout& l) {
    const auto segment = frame.subspan(l.transport, l.end - l.transport);
    std::uint32_t sum = 0;
    if (l.ipv6) {
        // The two addresses lie side by side, 32 bytes from offset 8 here and 8 bytes from offset
        // 12 in IPv4, so one sum covers both.
        sum = onesComplementSum(frame.subspan(l.ip + 8, 32), 0);
        // The IPv6 pseudo-header has a 32-bit length, added as two 16-bit halves.
        sum += static_cast<std::uint32_t>(segment.size() >> 16) + static_cast<std::uint32_t>(segment.size() & 0xFFFF);
    } else {
        sum = onesComplementSum(frame.subspan(l.ip + 12, 8), 0);
        sum += static_cast<std::uint32_t>(segment.size() & 0xFFFF);
    }
    sum += l.protocol;
    return internetChecksum(segment, sum);
}

void storeTransportChecksum(std::span<std::uint8_t> frame, const IpLayout& l) {
    const std::size_t field = l.transport + checksumField(l.protocol);
    // The field lies inside the summed bytes, so an old value left in it would spoil the result.
    put16(frame, field, 0);
    std::uint16_t sum = transportSum(frame, l);
    if (sum == 0 && l.protocol == kProtocolUdp) sum = 0xFFFF;  // 0 would mean "no checksum"
    put16(frame, field, sum);
}

void storeIpv4HeaderChecksum(std::span<std::uint8_t> frame, const IpLayout& l) {
    put16(frame, l.ip + 10, 0);
    // The range runs up to the transport header and so takes in IPv4 options.
    put16(frame, l.ip + 10, internetChecksum(frame.subspan(l.ip, l.transport - l.ip)));
}

}  // namespace

// Starts from all ones and inverts at the end; empty input gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> frameWithFcs(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> out(frame.begin(), frame.end());
    // Padding comes before the CRC because the check sequence covers it too.
    out.resize(std::max(out.size(), kMinFrameSize), 0);
    const std::uint32_t fcs = crc32(out);
    // The low byte goes first: 0x11223344 is appended as 44 33 22 11, the order fcsGood compares.
    for (std::size_t i = 0; i < kFcsSize; ++i) out.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return out;
}

bool fcsGood(std::span<const std::uint8_t> frame) {
    if (frame.size() <= kFcsSize) return false;
    const std::uint32_t fcs = crc32(frame.first(frame.size() - kFcsSize));
    const auto tail = frame.last(kFcsSize);
    return std::ranges::equal(tail, std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(fcs),
                                                                static_cast<std::uint8_t>(fcs >> 8),
                                                                static_cast<std::uint8_t>(fcs >> 16),
                                                                static_cast<std::uint8_t>(fcs >> 24)});
}

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    // The sum is 64 bits wide so that adding the caller's part can't overflow. Folding repeats
    // because a fold can carry again: 0x2FFFE becomes 0x10000, then 1, and the result is 0xFFFE.
    // Data that includes its correct checksum folds to 0xFFFF and returns 0.
    std::uint64_t s = onesComplementSum(bytes, 0) + static_cast<std::uint64_t>(sum);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

std::uint16_t ipv4TransportChecksum(std::span<const std::uint8_t, 4> source, std::span<const std::uint8_t, 4> destination,
                                    std::uint8_t protocol, std::span<const std::uint8_t> segment) {
    // The checksum field inside `segment` has to be 0 for the result to be the value to store.
    std::uint32_t sum = onesComplementSum(source, 0);
    sum = onesComplementSum(destination, sum);
    sum += protocol;
    sum += static_cast<std::uint32_t>(segment.size() & 0xFFFF);
    std::uint16_t result = internetChecksum(segment, sum);
    if (result == 0 && protocol == 17) result = 0xFFFF;
    return result;
}

std::uint16_t ipv6TransportChecksum(std::span<const std::uint8_t, 16> source, std::span<const std::uint8_t, 16> destination,
                                    std::uint8_t protocol, std::span<const std::uint8_t> segment) {
    std::uint32_t sum = onesComplementSum(source, 0);
    sum = onesComplementSum(destination, sum);
    sum += static_cast<std::uint32_t>(segment.size() >> 16) + static_cast<std::uint32_t>(segment.size() & 0xFFFF);
    sum += protocol;
    const std::uint16_t result = internetChecksum(segment, sum);
    // Here 0 turns into 0xFFFF for every protocol, not just UDP. In ones' complement both stand
    // for zero, so a receiver's sum comes out the same.
    return result == 0 ? 0xFFFF : result;
}

std::optional<IpLayout> ipLayout(std::span<const std::uint8_t> frame, std::uint16_t tpid) {
    return parseIp(frame, tpid, false);
}

bool ipv4HeaderChecksumGood(std::span<const std::uint8_t> frame, const IpLayout& layout) {
    return !layout.ipv6 && internetChecksum(frame.subspan(layout.ip, layout.transport - layout.ip)) == 0;
}

bool transportChecksumGood(std::span<const std::uint8_t> frame, const IpLayout& layout) {
    // False also means "can't be checked": a fragment, another protocol or a segment shorter than
    // its header.
    if (!wholeSegment(layout)) return false;
    // A zero field means the sender computed no checksum, which passes for UDP over IPv4 but gets
    // no such exemption over IPv6.
    if (layout.protocol == kProtocolUdp && !layout.ipv6 && get16(frame, layout.transport + 6) == 0) return true;
    return transportSum(frame, layout) == 0;
}

bool insertIpv4HeaderChecksum(std::span<std::uint8_t> frame, std::uint16_t tpid) {
    const auto l = ipLayout(frame, tpid);
    if (!l || l->ipv6) return false;
    storeIpv4HeaderChecksum(frame, *l);
    return true;
}

bool insertTransportChecksum(std::span<std::uint8_t> frame, std::uint16_t tpid) {
    const auto l = ipLayout(frame, tpid);
    // On false the frame is left unchanged.
    if (!l || !wholeSegment(*l)) return false;
    storeTransportChecksum(frame, *l);
    return true;
}

std::vector<std::uint8_t> withVlanTag(std::span<const std::uint8_t> frame, std::uint16_t tpid, std::uint16_t tci) {
    std::vector<std::uint8_t> out(frame.begin(), frame.end());
    const std::uint8_t tag[4] = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                                 static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)};
    // The tag goes right after the two MAC addresses; a frame shorter than 12 bytes gets it at its
    // end.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(12, out.size())), std::begin(tag), std::end(tag));
    return out;
}

std::optional<std::uint16_t> stripVlanTag(std::vector<std::uint8_t>& frame, std::uint16_t tpid) {
    // Sixteen bytes hold the addresses and the whole tag. Without a matching tag the frame stays
    // as it was.
    if (frame.size() < 16 || get16(frame, 12) != tpid) return std::nullopt;
    const std::uint16_t tci = get16(frame, 14);
    frame.erase(frame.begin() + 12, frame.begin() + 16);
    return tci;
}

std::optional<std::vector<std::vector<std::uint8_t>>> segmentTcp(std::span<const std::uint8_t> frame,
                                                                 std::size_t segmentSize, std::uint16_t tpid) {
    const auto l = parseIp(frame, tpid, true);
    if (!l || segmentSize == 0 || l->protocol != kProtocolTcp || l->fragment || l->end - l->transport < kTcpHeaderSize) {
        return std::nullopt;
    }
    // The high nibble counts 32-bit words, so 0x50 means 20 bytes. Everything before `headers`,
    // including a VLAN tag and any IP or TCP options, is copied into each segment.
    const std::size_t headers = l->transport + 4u * (frame[l->transport + 12] >> 4);
    if (headers < l->transport + kTcpHeaderSize || headers > frame.size()) return std::nullopt;
    const auto payload = frame.subspan(headers);
    const std::uint32_t sequence = get32(frame, l->transport + 4);
    const std::uint16_t identification = l->ipv6 ? 0 : get16(frame, l->ip + 4);
    const std::uint8_t flags = frame[l->transport + 13];
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t offset = 0;
    // The body runs at least once, so a send without payload still yields one segment. A payload
    // of 3000 with a segment size of 1460 gives 1460, 1460 and 80 bytes, at sequence offsets 0,
    // 1460 and 2920.
    do {
        const std::size_t size = std::min(segmentSize, payload.size() - offset);
        const bool first = offset == 0, last = offset + size == payload.size();
        std::vector<std::uint8_t> segment(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(headers));
        segment.insert(segment.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                       payload.begin() + static_cast<std::ptrdiff_t>(offset + size));
        IpLayout sl = *l;
        // The checksum covers the bytes up to `end`, so each segment needs its own instead of the
        // large frame's.
        sl.end = segment.size();
        if (l->ipv6) {
            put16(segment, l->ip + 4, static_cast<std::uint16_t>(segment.size() - l->ip - kIpv6HeaderSize));
        } else {
            put16(segment, l->ip + 2, static_cast<std::uint16_t>(segment.size() - l->ip));
            // out.size() is this segment's index, as the segment is added only at the end of the
            // pass; the cast lets the identification wrap at 16 bits.
            put16(segment, l->ip + 4, static_cast<std::uint16_t>(identification + out.size()));
            storeIpv4HeaderChecksum(segment, sl);
        }
        put32(segment, l->transport + 4, sequence + static_cast<std::uint32_t>(offset));
        std::uint8_t f = flags;
        // FIN and PSH stay only on the last segment and CWR only on the first: flags 0x99 over
        // three segments become 0x90, 0x10 and 0x19.
        if (!last) f &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
        if (!first) f &= static_cast<std::uint8_t>(~kTcpCwr);
        segment[l->transport + 13] = f;
        // Has to follow the sequence number and flag changes, since the checksum covers both.
        storeTransportChecksum(segment, sl);
        out.push_back(std::move(segment));
        offset += size;
    } while (offset < payload.size());
    return out;
}

}  // namespace sim
