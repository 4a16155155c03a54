/*
 * Picks the receive channel for a frame and computes its RSS hash from register values obtained
 * through the caller's read function. steerFrame hashes first: rssInput finds the IP header and
 * gathers the bytes the enabled types cover, and toeplitzHash runs over them with the key from the
 * registers. It then tries the address filters, the tag priority and the indirection table in
 * turn. No state is kept between calls. The parsers check lengths before reading, so a truncated
 * packet falls back to an address-only hash or to none.
 */
#include "sim/pcie/PcieSteering.h"

#include <algorithm>
#include <array>
#include <optional>

#include "sim/Frame.h"

namespace sim {

namespace {

constexpr std::uint32_t kFilterHigh = 0x400;
constexpr std::uint32_t kFilterLow = 0x404;
constexpr std::uint32_t kFilterCount = 33;
constexpr std::uint32_t kPrioritySelect = 0x50C;
constexpr std::uint32_t kHashConfig = 0x554;
constexpr std::uint32_t kHashKey = 0x558;
constexpr std::uint32_t kIndirection = 0x580;

constexpr std::uint32_t kFilterValid = 1u << 31;
constexpr std::uint32_t kFilterSource = 1u << 30;
constexpr std::uint32_t kFilterQueue = 1u << 18;

// Hash type bits of 0x554.
constexpr std::uint32_t kTypeIpv4 = 0x100;
constexpr std::uint32_t kTypeTcpIpv4 = 0x200;
constexpr std::uint32_t kTypeIpv6 = 0x800;
constexpr std::uint32_t kTypeTcpIpv6 = 0x1000;
constexpr std::uint32_t kTypeIpv6Ex = 0x4000;
constexpr std::uint32_t kTypeTcpIpv6Ex = 0x8000;

constexpr std::uint8_t kProtocolTcp = 6;

using Bytes = std::span<const std::uint8_t>;

void append(std::vector<std::uint8_t>& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Where the IP header starts: after the Ethernet header and any 802.1Q tag.
std::size_t networkOffset(Bytes frame, std::uint16_t tpid, std::uint16_t& etherType) {
    // The EtherType follows two six-byte MAC addresses. Success returns 14, or 18 with a tag,
    // which leaves 0 free to mean a frame too short.
    std::size_t at = 12;
    if (frame.size() < at + 2) return 0;
    etherType = get16(frame, at);
    if (etherType == tpid) {
        // One tag is skipped at most. Behind a second one the EtherType read is not an IP type, so
        // rssInput yields no hash.
        at += 4;
        if (frame.size() < at + 2) return 0;
        etherType = get16(frame, at);
    }
    return at + 2;
}

RssInput ipv4Input(Bytes ip, std::uint32_t config) {
    RssInput in;
    if (ip.size() < 20 || (ip[0] >> 4) != 4) return in;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options raise it to 60
    // at most.
    const std::size_t headerLength = (ip[0] & 0xFu) * 4u;
    if (headerLength < 20 || ip.size() < headerLength) return in;
    // The mask keeps the more-fragments bit and the 13-bit offset but drops don't-fragment: 0x4000
    // is a whole packet, 0x2000 a first fragment. All fragments lose the TCP treatment, since
    // later ones carry no ports and would hash differently from the first.
    const bool fragment = (get16(ip, 6) & 0x3FFF) != 0;
    const bool tcp = ip[9] == kProtocolTcp && !fragment && ip.size() >= headerLength + 4;
    if (tcp && (config & kTypeTcpIpv4)) {
        in.type = rss_type::kTcpIpv4;
        // Source and destination addresses are adjacent, so eight bytes cover both; the two ports
        // then bring the input to 12 bytes.
        append(in.bytes, ip.subspan(12, 8));
        append(in.bytes, ip.subspan(headerLength, 4));
    } else if (config & kTypeIpv4) {
        in.type = rss_type::kIpv4;
        append(in.bytes, ip.subspan(12, 8));
    }
    return in;
}

// An IPv6 header's addresses and transport as the extension headers leave them: the home address
// of a destination options header and the address of a type 2 routing header stand in for the
// source and destination when RSS hashes with extension headers.
struct Ipv6Walk {
    // These are views into the packet, not copies, so a walk must not outlive the frame.
    Bytes source, destination;
    std::optional<Bytes> home, routed;
    bool tcp = false;
    // Read only when tcp is true, which also guarantees four bytes of ports at this offset.
    std::size_t transport = 0;
};

std::optional<Ipv6Walk> walkIpv6(Bytes ip) {
    if (ip.size() < 40 || (ip[0] >> 4) != 6) return std::nullopt;
    Ipv6Walk walk;
    walk.source = ip.subspan(8, 16);
    walk.destination = ip.subspan(24, 16);
    std::uint8_t next = ip[6];
    std::size_t at = 40;
    for (;;) {
        if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
            // A cut-off extension header ends the walk with tcp still false, so the packet can
            // still be hashed by its addresses.
            if (ip.size() < at + 8) return walk;
            // The length byte counts eight-byte units beyond the first, so 2 means 24 bytes: just
            // enough for a routing header with one address. Each pass advances by at least eight
            // bytes, which bounds the loop.
            const std::size_t length = (ip[at + 1] + 1u) * 8u;
            if (ip.size() < at + length) return walk;
            if (next == 43 && ip[at + 2] == 2 && length >= 24) walk.routed = ip.subspan(at + 8, 16);
            if (next == 60) {
                for (std::size_t o = at + 2; o + 2 <= at + length;) {
                    const std::uint8_t type = ip[o];
                    if (type == 0) {  // Pad1
                        ++o;
                        continue;
                    }
                    const std::size_t optionLength = ip[o + 1];
                    // An option running past its header ends the option scan, but a home address
                    // found earlier is kept and the walk goes on to the next header.
                    if (o + 2 + optionLength > at + length) break;
                    if (type == 0xC9 && optionLength == 16) walk.home = ip.subspan(o + 2, 16);
                    o += 2 + optionLength;
                }
            }
            next = ip[at];
            at += length;
        } else if (next == 44) {  // fragment: no transport header to hash
            return walk;
        } else {
            walk.tcp = next == kProtocolTcp && ip.size() >= at + 4;
            walk.transport = at;
            return walk;
        }
    }
}

RssInput ipv6Input(Bytes ip, std::uint32_t config) {
    RssInput in;
    const std::optional<Ipv6Walk> walk = walkIpv6(ip);
    if (!walk) return in;
    // Without the matching extension header these fall back to the plain addresses, so the
    // extended types then hash the same bytes as the ordinary ones but report their own type code.
    const Bytes exSource = walk->home.value_or(walk->source);
    const Bytes exDestination = walk->routed.value_or(walk->destination);
    const auto addresses = [&](Bytes source, Bytes destination) {
        append(in.bytes, source);
        append(in.bytes, destination);
    };
    // TCP types are tried before address-only ones, and within each the extended type wins when
    // both bits are set. A TCP packet with no TCP type enabled drops to the address-only branches,
    // which return before the ports are added.
    if (walk->tcp && (config & kTypeTcpIpv6Ex)) {
        in.type = rss_type::kTcpIpv6Ex;
        addresses(exSource, exDestination);
    } else if (walk->tcp && (config & kTypeTcpIpv6)) {
        in.type = rss_type::kTcpIpv6;
        addresses(walk->source, walk->destination);
    } else if (config & kTypeIpv6Ex) {
        in.type = rss_type::kIpv6Ex;
        addresses(exSource, exDestination);
        return in;
    } else if (config & kTypeIpv6) {
        in.type = rss_type::kIpv6;
        addresses(walk->source, walk->destination);
        return in;
    } else {
        return in;
    }
    append(in.bytes, ip.subspan(walk->transport, 4));
    return in;
}

std::array<std::uint8_t, 40> hashKey(const SteeringRegisters& read) {
    std::array<std::uint8_t, 40> key{};
    for (std::uint32_t i = 0; i < 10; ++i) {
        const std::uint32_t word = read(kHashKey + 4 * i);
        // Each word is unpacked low byte first: 0x04030201 gives key bytes 01 02 03 04.
        for (std::uint32_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return key;
}

std::optional<std::uint32_t> filterChannel(Bytes frame, const SteeringRegisters& read) {
    if (frame.size() < 12) return std::nullopt;
    for (std::uint32_t k = 0; k < kFilterCount; ++k) {
        const std::uint32_t high = read(kFilterHigh + 8 * k);
        // The lowest-numbered match wins. Valid filters without the queue bit have no say in
        // steering and are passed over.
        if (!(high & kFilterValid) || !(high & kFilterQueue)) continue;
        const std::uint32_t low = read(kFilterLow + 8 * k);
        const std::array<std::uint8_t, 6> address = {
            static_cast<std::uint8_t>(low),        static_cast<std::uint8_t>(low >> 8),
            static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 24),
            static_cast<std::uint8_t>(high),       static_cast<std::uint8_t>(high >> 8)};
        const Bytes field = frame.subspan((high & kFilterSource) ? 6 : 0, 6);
        // A high word of 0x80060000 has the valid and queue bits set, and its bits 17:16 name
        // channel 2.
        if (std::equal(field.begin(), field.end(), address.begin())) return (high >> 16) & 0x3;
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t toeplitzHash(Bytes key, Bytes input) {
    std::uint32_t result = 0;
    // The 32 key bits that line up with the input bit in hand, moved on one bit per input bit.
    std::uint32_t window = 0;
    for (std::size_t i = 0; i < 4 && i < key.size(); ++i) window |= std::uint32_t{key[i]} << (24 - 8 * i);
    for (std::size_t byte = 0; byte < input.size(); ++byte) {
        // Past the end of the key, zeros shift in. The longest input gathered here, 32 address
        // bytes and 4 port bytes, uses exactly the 40 key bytes.
        const std::uint8_t nextKey = byte + 4 < key.size() ? key[byte + 4] : 0;
        for (int bit = 7; bit >= 0; --bit) {
            // Input bits are taken from the top down, and each set bit folds in the 32 key bits
            // starting at its own position: a lone 0x80 hashes to key bits 0 to 31, a lone 0x40 to
            // key bits 1 to 32.
            if (input[byte] & (1u << bit)) result ^= window;
            window = window << 1 | ((nextKey >> bit) & 1u);
        }
    }
    return result;
}

RssInput rssInput(Bytes frame, std::uint32_t hashConfig, std::uint16_t tpid) {
    std::uint16_t etherType = 0;
    const std::size_t at = networkOffset(frame, tpid, etherType);
    if (at == 0) return {};
    if (etherType == 0x0800) return ipv4Input(frame.subspan(at), hashConfig);
    if (etherType == 0x86DD) return ipv6Input(frame.subspan(at), hashConfig);
    return {};
}

Steering steerFrame(Bytes frame, std::uint32_t defaultChannel, std::uint16_t tpid, const SteeringRegisters& read) {
    Steering result;
    result.channel = defaultChannel;
    const std::uint32_t config = read(kHashConfig);
    if (config != 0) {
        const RssInput in = rssInput(frame, config, tpid);
        if (in.type != rss_type::kNone) {
            result.hashType = in.type;
            result.hash = toeplitzHash(hashKey(read), in.bytes);
        }
    }
    // The hash is computed before this, so a frame placed by a filter or by priority still carries
    // its hash and type.
    if (const auto channel = filterChannel(frame, read)) {
        result.channel = *channel;
        return result;
    }
    const std::uint32_t priority = read(kPrioritySelect);
    if ((priority & 0x2) && frame.size() >= 16 && get16(frame, 12) == tpid) {
        // The priority is the top three bits of the tag's first byte: 0xA0 gives 5, which selects
        // bits 27:26. The length check above covers both tag bytes.
        const std::uint32_t p = frame[14] >> 5;
        result.channel = (priority >> (16 + 2 * p)) & 0x3;
        return result;
    }
    if (config != 0) {
        const std::uint32_t sizeCode = (config >> 5) & 0x7;
        // The count is a power of two, so subtracting one makes a mask. Code 7 gives 128 entries,
        // filling the 32 table words; code 0 gives one entry, so every hash lands on entry 0.
        const std::uint32_t entries = sizeCode ? 1u << sizeCode : 1u;
        const std::uint32_t n = result.hash & (entries - 1);
        // Entry 6 is in the second word, 0x584, at bits 23:16, of which the low two name the
        // channel.
        result.channel = (read(kIndirection + 4 * (n / 4)) >> (8 * (n % 4))) & 0x3;
    }
    return result;
}

}  // namespace sim
