#include "sim/pcie/PcieWake.h"

#include <algorithm>

#include "sim/Frame.h"
#include "sim/usb/UsbEthernetRecords.h"  // the wake CRC-16 and magic packet, as both controllers test them

namespace sim {

namespace {

// Wake control (0x140), PMT control (0x014), offload and SYN wake control (0x600) bits.
constexpr std::uint32_t kWakeMagicPacket = 1u << 1;
constexpr std::uint32_t kWakeFrames = 1u << 2;
constexpr std::uint32_t kOffloadArp = 1u << 2;
constexpr std::uint32_t kOffloadNs = 1u << 3;
constexpr std::uint32_t kSynWakeIpv4 = 1u << 0;
constexpr std::uint32_t kSynWakeIpv6 = 1u << 1;
constexpr std::uint32_t kPmtFrameWake = 1u << 3;
constexpr std::uint32_t kPmtSelectiveSuspend = 1u << 1;
// Wake status (0x144).
constexpr std::uint32_t kStatusWakeFrame = 1u << 8;
constexpr std::uint32_t kStatusAnyFrame = 1u << 9;
constexpr std::uint32_t kStatusMagicPacket = 1u << 10;
constexpr std::uint32_t kStatusSynIpv4 = 1u << 15;
constexpr std::uint32_t kStatusSynIpv6 = 1u << 16;

constexpr unsigned kWakeSlots = 32;
constexpr std::uint32_t kSlotCommand0 = 0x150;
constexpr std::uint32_t kSlotMask0 = 0x200;
constexpr std::uint32_t kSlotEnabled = 1u << 31;
constexpr std::uint32_t kSynIpv4Fields = 0x690;
constexpr std::uint32_t kSynIpv6Fields = 0x69C;
constexpr std::uint32_t kArpRemote = 0x6C0;
constexpr std::uint32_t kArpHost = 0x6C4;
constexpr std::uint32_t kNsBlocks[] = {0x610, 0x650};

constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint8_t kProtocolIcmpv6 = 58;
constexpr std::uint8_t kNeighbourSolicitation = 135;
constexpr std::uint8_t kNeighbourAdvertisement = 136;

// A field of the registers as the packet holds it: byte 0 in bits 7:0 of the first word.
std::vector<std::uint8_t> field(const WakeRegisters& read, std::uint32_t offset, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(read(offset + static_cast<std::uint32_t>(i & ~3u)) >> (8 * (i & 3)));
    return out;
}

bool allZero(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// A register field compared with the packet's bytes: all zero matches anything.
bool fieldMatches(std::span<const std::uint8_t> wanted, std::span<const std::uint8_t> actual) {
    return allZero(wanted) || std::ranges::equal(wanted, actual);
}

// The first enabled slot whose masked bytes give its CRC; a slot selecting nothing, or a byte
// past the frame's end, matches nothing.
std::optional<unsigned> matchingSlot(std::span<const std::uint8_t> frame, const WakeRegisters& read) {
    for (unsigned slot = 0; slot < kWakeSlots; ++slot) {
        const std::uint32_t command = read(kSlotCommand0 + 4 * slot);
        if (!(command & kSlotEnabled)) continue;
        const std::size_t offset = (command >> 16) & 0x7F;
        std::vector<std::uint8_t> selected;
        bool inFrame = true;
        for (unsigned k = 0; k < 128 && inFrame; ++k) {
            if (!(read(kSlotMask0 + 16 * slot + 4 * (k / 32)) >> (k % 32) & 1)) continue;
            inFrame = offset + k < frame.size();
            if (inFrame) selected.push_back(frame[offset + k]);
        }
        if (inFrame && !selected.empty() && wakeCrc16(selected) == (command & 0xFFFF)) return slot;
    }
    return std::nullopt;
}

// A TCP SYN (SYN set, ACK clear) of the IP version whose fields match the registers at `fields`.
bool isSynFor(std::span<const std::uint8_t> frame, bool ipv6, std::uint32_t fields, const WakeRegisters& read) {
    const auto l = ipLayout(frame);
    if (!l || l->ipv6 != ipv6 || l->protocol != kProtocolTcp || l->fragment || l->transport + 20 > l->end) return false;
    const std::uint8_t flags = frame[l->transport + 13];
    if (!(flags & 0x02) || (flags & 0x10)) return false;
    const std::size_t address = ipv6 ? 16 : 4;
    const std::size_t source = l->ip + (ipv6 ? 8 : 12);
    const auto ports = field(read, fields + static_cast<std::uint32_t>(2 * address), 4);
    return fieldMatches(field(read, fields, address), frame.subspan(source, address)) &&
           fieldMatches(field(read, fields + static_cast<std::uint32_t>(address), address), frame.subspan(source + address, address)) &&
           fieldMatches(std::span(ports).first(2), frame.subspan(l->transport, 2)) &&
           fieldMatches(std::span(ports).last(2), frame.subspan(l->transport + 2, 2));
}

bool isBroadcast(std::span<const std::uint8_t> address) {
    return std::ranges::all_of(address, [](std::uint8_t b) { return b == 0xFF; });
}

std::vector<std::uint8_t> ethernetHeader(std::span<const std::uint8_t> destination, const MacAddress& source,
                                         std::uint16_t type) {
    std::vector<std::uint8_t> f(destination.begin(), destination.end());
    f.insert(f.end(), source.begin(), source.end());
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
    return f;
}

// RFC 826: a request (Ethernet, IPv4) for the host address, from the remote address or any when
// that is 0, to broadcast or the station, gets a reply from the station to the asker.
std::optional<std::vector<std::uint8_t>> arpAnswer(std::span<const std::uint8_t> frame, const MacAddress& station,
                                                   const WakeRegisters& read) {
    if (frame.size() < 42 || get16(frame, 12) != kEtherTypeArp) return std::nullopt;
    const auto arp = frame.subspan(14, 28);
    if (get16(arp, 0) != 1 || get16(arp, 2) != kEtherTypeIpv4 || arp[4] != 6 || arp[5] != 4 || get16(arp, 6) != 1) {
        return std::nullopt;
    }
    if (!isBroadcast(frame.first(6)) && !std::ranges::equal(frame.first(6), station)) return std::nullopt;
    const auto senderHardware = arp.subspan(8, 6), senderAddress = arp.subspan(14, 4), target = arp.subspan(24, 4);
    const auto host = field(read, kArpHost, 4);
    if (!std::ranges::equal(target, host) || !fieldMatches(field(read, kArpRemote, 4), senderAddress)) return std::nullopt;
    std::vector<std::uint8_t> reply = ethernetHeader(senderHardware, station, kEtherTypeArp);
    reply.insert(reply.end(), {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02});
    reply.insert(reply.end(), station.begin(), station.end());
    reply.insert(reply.end(), host.begin(), host.end());
    reply.insert(reply.end(), senderHardware.begin(), senderHardware.end());
    reply.insert(reply.end(), senderAddress.begin(), senderAddress.end());
    return reply;
}

// RFC 4861: a valid solicitation (hop limit 255, code 0, good checksum, from a unicast source)
// for a target of an NS block, sent to the block's solicited-node address or to the target
// itself, from the block's remote address or any when that is all zero, gets a solicited
// advertisement with the override flag and the station as the target's link-layer address, to
// the source link-layer address it gave (else the frame's source).
std::optional<std::vector<std::uint8_t>> nsAnswer(std::span<const std::uint8_t> frame, const MacAddress& station,
                                                  const WakeRegisters& read) {
    const auto l = ipLayout(frame);
    if (!l || !l->ipv6 || l->protocol != kProtocolIcmpv6 || l->fragment || l->transport + 24 > l->end) return std::nullopt;
    const auto icmp = frame.subspan(l->transport, l->end - l->transport);
    const auto source = frame.subspan(l->ip + 8, 16), destination = frame.subspan(l->ip + 24, 16);
    if (icmp[0] != kNeighbourSolicitation || icmp[1] != 0 || frame[l->ip + 7] != 255 || allZero(source)) return std::nullopt;
    if (ipv6TransportChecksum(source.first<16>(), destination.first<16>(), kProtocolIcmpv6, icmp) != 0xFFFF) return std::nullopt;
    const bool toStation = std::ranges::equal(frame.first(6), station);
    const bool toGroup = frame[0] == 0x33 && frame[1] == 0x33 && std::ranges::equal(frame.subspan(2, 4), destination.last(4));
    if (!toStation && !toGroup) return std::nullopt;
    const auto target = icmp.subspan(8, 16);
    const bool answered = std::ranges::any_of(kNsBlocks, [&](std::uint32_t block) {
        const auto solicited = field(read, block, 16), remote = field(read, block + 0x10, 16);
        const auto t0 = field(read, block + 0x20, 16), t1 = field(read, block + 0x30, 16);
        const bool ours = (!allZero(t0) && std::ranges::equal(t0, target)) || (!allZero(t1) && std::ranges::equal(t1, target));
        return ours && (std::ranges::equal(destination, solicited) || std::ranges::equal(destination, target)) &&
               fieldMatches(remote, source);
    });
    if (!answered) return std::nullopt;
    std::span<const std::uint8_t> to = frame.subspan(6, 6);
    for (std::size_t at = 24; at + 8 <= icmp.size() && icmp[at + 1] != 0; at += 8u * icmp[at + 1]) {
        if (icmp[at] == 1 && icmp[at + 1] == 1) to = icmp.subspan(at + 2, 6);  // source link-layer address
    }
    std::vector<std::uint8_t> reply = ethernetHeader(to, station, kEtherTypeIpv6);
    reply.insert(reply.end(), {0x60, 0, 0, 0, 0, 32, kProtocolIcmpv6, 255});
    reply.insert(reply.end(), target.begin(), target.end());
    reply.insert(reply.end(), source.begin(), source.end());
    const std::size_t at = reply.size();
    reply.insert(reply.end(), {kNeighbourAdvertisement, 0, 0, 0, 0x60, 0, 0, 0});  // solicited, override
    reply.insert(reply.end(), target.begin(), target.end());
    reply.insert(reply.end(), {2, 1});  // target link-layer address
    reply.insert(reply.end(), station.begin(), station.end());
    const std::span<std::uint8_t> answer(reply);
    put16(answer, at + 2,
          ipv6TransportChecksum(answer.subspan(14 + 8).first<16>(), answer.subspan(14 + 24).first<16>(), kProtocolIcmpv6,
                                answer.subspan(at)));
    return reply;
}

}  // namespace

std::uint32_t frameWakeStatus(std::span<const std::uint8_t> frame, const MacAddress& station,
                              const WakeRegisters& read) {
    const std::uint32_t pmt = read(0x014), control = read(0x140), syn = read(0x600);
    std::uint32_t status = 0;
    if (pmt & kPmtFrameWake) {
        if ((control & kWakeMagicPacket) && isMagicPacket(frame, station)) status |= kStatusMagicPacket;
        if (control & kWakeFrames) {
            if (const auto slot = matchingSlot(frame, read)) status |= kStatusWakeFrame | *slot;
        }
        if ((syn & kSynWakeIpv4) && isSynFor(frame, false, kSynIpv4Fields, read)) status |= kStatusSynIpv4;
        if ((syn & kSynWakeIpv6) && isSynFor(frame, true, kSynIpv6Fields, read)) status |= kStatusSynIpv6;
    }
    if (pmt & kPmtSelectiveSuspend) status |= kStatusAnyFrame;
    return status;
}

std::optional<std::vector<std::uint8_t>> offloadAnswer(std::span<const std::uint8_t> frame, const MacAddress& station,
                                                       const WakeRegisters& read) {
    const std::uint32_t control = read(0x600);
    if (control & kOffloadArp) {
        if (auto reply = arpAnswer(frame, station, read)) return reply;
    }
    if (control & kOffloadNs) return nsAnswer(frame, station, read);
    return std::nullopt;
}

}  // namespace sim
