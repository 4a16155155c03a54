#include "sim/usb/UsbEthernetRecords.h"

#include <algorithm>

#include "sim/Frame.h"

namespace sim {

namespace {

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::size_t padTo4(std::size_t n) { return (kRecordAlignment - n % kRecordAlignment) % kRecordAlignment; }

constexpr std::uint16_t kTypeIpv4 = 0x0800;
constexpr std::uint16_t kTypeIpv6 = 0x86DD;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

bool tagged(const RxFilter& filter, std::span<const std::uint8_t> frame) {
    return frame.size() >= kEthernetHeaderSize + 4 && get16(frame, 12) == filter.vlanType;
}

// The ones' complement check of a TCP or UDP segment over its pseudo-header: true when good. A
// UDP checksum of 0 means the sender computed none.
bool transportChecksumGood(std::span<const std::uint8_t> pseudoAddresses, std::uint8_t protocol,
                           std::span<const std::uint8_t> segment) {
    if (protocol == kProtocolUdp && segment.size() >= 8 && get16(segment, 6) == 0) return true;
    std::vector<std::uint8_t> bytes(pseudoAddresses.begin(), pseudoAddresses.end());
    const std::uint8_t tail[] = {static_cast<std::uint8_t>(segment.size() >> 24), static_cast<std::uint8_t>(segment.size() >> 16),
                                 static_cast<std::uint8_t>(segment.size() >> 8), static_cast<std::uint8_t>(segment.size()), 0, 0,
                                 0, protocol};
    bytes.insert(bytes.end(), std::begin(tail), std::end(tail));
    bytes.insert(bytes.end(), segment.begin(), segment.end());
    return internetChecksum(bytes) == 0;
}

// Word A's classification and check bits for the packet behind an Ethernet header of type `type`.
std::uint32_t classify(const RxFilter& filter, std::uint16_t type, std::span<const std::uint8_t> packet) {
    const bool checkIp = filter.control & filterbit::kIpCheck;
    const bool checkTransport = filter.control & filterbit::kTransportCheck;
    std::uint32_t a = checkTransport ? 0 : rxbit::kChecksumNotValid;
    std::span<const std::uint8_t> segment;
    std::uint8_t protocol = 0;
    std::vector<std::uint8_t> addresses;
    if (type == kTypeIpv4 && packet.size() >= 20 && (packet[0] >> 4) == 4) {
        const std::size_t headerLength = (packet[0] & 0xF) * 4u;
        const std::size_t total = get16(packet, 2);
        if (headerLength < 20 || headerLength > packet.size() || total < headerLength || total > packet.size()) {
            return a | 3u << rxbit::kProtocolShift;
        }
        protocol = packet[9];
        a |= static_cast<std::uint32_t>(protocol == kProtocolTcp ? 1 : protocol == kProtocolUdp ? 2 : 3) << rxbit::kProtocolShift;
        if (checkIp && internetChecksum(packet.first(headerLength)) != 0) a |= rxbit::kIpChecksumError;
        if ((get16(packet, 6) & 0x3FFF) != 0) return a | rxbit::kChecksumNotValid;  // a fragment: no whole segment
        segment = packet.subspan(headerLength, total - headerLength);
        addresses.assign(packet.begin() + 12, packet.begin() + 20);
    } else if (type == kTypeIpv6 && packet.size() >= 40 && (packet[0] >> 4) == 6) {
        a |= rxbit::kIpv6;
        protocol = packet[6];
        const std::size_t payload = get16(packet, 4);
        if (protocol != kProtocolTcp && protocol != kProtocolUdp) return a;
        a |= static_cast<std::uint32_t>(protocol == kProtocolTcp ? 1 : 2) << rxbit::kProtocolShift;
        if (40 + payload > packet.size()) return a | rxbit::kChecksumNotValid;
        segment = packet.subspan(40, payload);
        addresses.assign(packet.begin() + 8, packet.begin() + 40);
    } else {
        return a;
    }
    if (protocol != kProtocolTcp && protocol != kProtocolUdp) return a;
    if (segment.size() < (protocol == kProtocolTcp ? 20u : 8u)) return a | rxbit::kChecksumNotValid;
    if (checkTransport && !transportChecksumGood(addresses, protocol, segment)) a |= rxbit::kTransportChecksumError;
    return a;
}

}  // namespace

TxTransfer decodeTxTransfer(std::span<const std::uint8_t> transfer) {
    TxTransfer out;
    std::size_t at = 0;
    while (at < transfer.size()) {
        const std::size_t pad = padTo4(at);
        if (transfer.size() - at <= pad) break;  // the transfer ends in the gap
        at += pad;
        bool good = transfer.size() - at >= kTxHeaderSize;
        TxRecord record;
        if (good) {
            record.wordA = le32(transfer, at);
            record.wordB = le32(transfer, at + 4);
            const std::size_t length = record.wordA & txbit::kLengthMask;
            good = (record.wordA & txbit::kAlwaysOne) && !(record.wordA & txbit::kMustBeZero) && length != 0 &&
                   length <= transfer.size() - at - kTxHeaderSize;
            if (good) record.frame = transfer.subspan(at + kTxHeaderSize, length);
        }
        if (!good) {
            out.badBytes = transfer.size() - at;
            break;
        }
        out.records.push_back(record);
        at += kTxHeaderSize + record.frame.size();
    }
    return out;
}

unsigned multicastHashIndex(std::span<const std::uint8_t, 6> address) {
    const std::uint32_t reflected = ~crc32(address);  // before the final inversion
    unsigned index = 0;
    for (unsigned i = 0; i < 9; ++i) index |= ((reflected >> i) & 1u) << (8 - i);
    return index;
}

bool rxFilterPasses(const RxFilter& filter, std::span<const std::uint8_t> frame) {
    const std::uint32_t c = filter.control;
    const std::span<const std::uint8_t, 6> destination = frame.first<6>();
    bool pass;
    if (std::ranges::all_of(destination, [](std::uint8_t b) { return b == 0xFF; })) {
        pass = c & filterbit::kBroadcast;
    } else if (destination[0] & 1) {
        const unsigned index = multicastHashIndex(destination);
        pass = (c & filterbit::kAllMulticast) ||
               ((c & filterbit::kHash) && ((filter.hashTable[index / 32] >> (index % 32)) & 1));
    } else {
        const bool perfect = (filter.perfectHigh & 0x80000000u) &&
                             le32(destination, 0) == filter.perfectLow &&
                             static_cast<std::uint32_t>(destination[4] | destination[5] << 8) == (filter.perfectHigh & 0xFFFF);
        pass = (c & filterbit::kAllUnicast) || ((c & filterbit::kPerfect) && perfect);
    }
    if (pass && (c & filterbit::kVlanFilter) == filterbit::kVlanFilter && tagged(filter, frame)) {
        const unsigned id = get16(frame, 14) & 0xFFF;
        pass = (filter.vlanTable[id / 32] >> (id % 32)) & 1;
    }
    return pass;
}

std::vector<std::uint8_t> encodeRxRecord(const RxFilter& filter, std::span<const std::uint8_t> frame,
                                         std::uint32_t errors) {
    std::vector<std::uint8_t> body(frame.begin(), frame.end() - static_cast<std::ptrdiff_t>(kFcsSize));
    std::uint32_t a = 0, b = 0;
    std::uint16_t type = get16(body, 12);
    std::size_t network = kEthernetHeaderSize;
    if (tagged(filter, frame)) {
        if (filter.control & filterbit::kStripTag) {
            b = get16(body, 14);
            a |= rxbit::kTagStripped;
            body.erase(body.begin() + 12, body.begin() + 16);
            type = get16(body, 12);
        } else {
            type = get16(body, 16);
            network += 4;
        }
    }
    std::vector<std::uint8_t> withFcs = body;
    if (a & rxbit::kTagStripped) {
        // The frame the host gets is shorter by the tag: it carries that frame's own FCS.
        const std::uint32_t fcs = crc32(body);
        for (unsigned i = 0; i < 4; ++i) withFcs.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    } else {
        withFcs.insert(withFcs.end(), frame.end() - static_cast<std::ptrdiff_t>(kFcsSize), frame.end());
    }
    if (body[0] & 1) {
        a |= std::ranges::all_of(std::span(body).first(6), [](std::uint8_t x) { return x == 0xFF; }) ? rxbit::kBroadcast
                                                                                                  : rxbit::kMulticast;
    }
    if (body.size() > network) a |= classify(filter, type, std::span(body).subspan(network));
    if (errors) a |= errors | rxbit::kErrored;
    a |= static_cast<std::uint32_t>(withFcs.size()) & 0x3FFF;
    std::vector<std::uint8_t> record;
    record.reserve(kRxHeaderSize + withFcs.size());
    putLe32(record, a);
    putLe32(record, b);
    record.push_back(0);
    record.push_back(0);
    record.insert(record.end(), withFcs.begin(), withFcs.end());
    return record;
}

std::uint16_t wakeCrc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        for (unsigned i = 0; i < 8; ++i) {
            const bool feedback = ((byte >> i) & 1) != ((crc >> 15) & 1);
            crc = static_cast<std::uint16_t>(crc << 1);
            if (feedback) crc ^= 0x8005;
        }
    }
    return crc;
}

bool isMagicPacket(std::span<const std::uint8_t> frame, std::span<const std::uint8_t, 6> address) {
    constexpr std::size_t kSize = 6 + 16 * 6;
    for (std::size_t start = 0; start + kSize <= frame.size(); ++start) {
        const auto sync = frame.subspan(start, 6);
        if (!std::ranges::all_of(sync, [](std::uint8_t b) { return b == 0xFF; })) continue;
        bool match = true;
        for (std::size_t k = 0; k < 16 && match; ++k) {
            match = std::ranges::equal(frame.subspan(start + 6 + 6 * k, 6), address);
        }
        if (match) return true;
    }
    return false;
}

}  // namespace sim
