/*
 * Converts between raw bytes and the bridge's transmit and receive records, and decides which
 * frames from the wire are let through. Outgoing transfers are cut into records that view the
 * caller's bytes; an incoming frame is first judged by the filter and then built into a new
 * record, with the same RxFilter steering both steps. The wake helpers stand apart and work on
 * plain bytes. Nothing here keeps state between calls.
 */
#include "sim/usb/UsbEthernetRecords.h"

#include <algorithm>
#include <optional>

#include "sim/Frame.h"

namespace sim {

namespace {

// The caller makes sure four bytes exist at the offset. The cast keeps a top byte of 0x80 or more
// from being shifted into the sign of an int.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::size_t padTo4(std::size_t n) { return (kRecordAlignment - n % kRecordAlignment) % kRecordAlignment; }

// The size test also leaves room for the tag control information at bytes 14-15, which the VLAN
// filter reads next.
bool tagged(const RxFilter& filter, std::span<const std::uint8_t> frame) {
    return frame.size() >= kEthernetHeaderSize + 4 && get16(frame, 12) == filter.vlanType;
}

// Word A's classification and check bits for a frame (FCS excluded).
std::uint32_t classify(const RxFilter& filter, std::span<const std::uint8_t> frame) {
    const bool checkTransport = filter.control & filterbit::kTransportCheck;
    std::uint32_t a = checkTransport ? 0 : rxbit::kChecksumNotValid;
    const std::optional<IpLayout> layout = ipLayout(frame, filter.vlanType);
    if (!layout) return a;
    const bool transport = layout->protocol == kProtocolTcp || layout->protocol == kProtocolUdp;
    // Shifted by 27, TCP gives 0x08000000, UDP 0x10000000 and other IPv4 0x18000000. IPv6 with
    // another protocol leaves the field 0 and sets only its own bit.
    const std::uint32_t protocol = layout->protocol == kProtocolTcp ? 1 : layout->protocol == kProtocolUdp ? 2 : 3;
    if (layout->ipv6) {
        a |= rxbit::kIpv6;
        if (transport) a |= protocol << rxbit::kProtocolShift;
    } else {
        a |= protocol << rxbit::kProtocolShift;
        if ((filter.control & filterbit::kIpCheck) && !ipv4HeaderChecksumGood(frame, *layout)) a |= rxbit::kIpChecksumError;
    }
    if (!transport) return a;
    if (layout->fragment) return a | rxbit::kChecksumNotValid;  // no whole segment to check
    if (checkTransport && !transportChecksumGood(frame, *layout)) a |= rxbit::kTransportChecksumError;
    return a;
}

}  // namespace

TxTransfer decodeTxTransfer(std::span<const std::uint8_t> transfer) {
    TxTransfer out;
    std::size_t at = 0;
    while (at < transfer.size()) {
        const std::size_t pad = padTo4(at);
        // Trailing padding is not an error: a 61-byte frame's record ends at 69, so a transfer of
        // up to 72 bytes stops here with badBytes still 0.
        if (transfer.size() - at <= pad) break;  // the transfer ends in the gap
        at += pad;
        // This test comes first because the header reads and the subtraction in the length check
        // below need those 8 bytes to exist.
        bool good = transfer.size() - at >= kTxHeaderSize;
        TxRecord record;
        if (good) {
            record.wordA = le32(transfer, at);
            record.wordB = le32(transfer, at + 4);
            const std::size_t length = record.wordA & txbit::kLengthMask;
            good = (record.wordA & txbit::kAlwaysOne) && !(record.wordA & txbit::kMustBeZero) && length != 0 &&
                   length <= transfer.size() - at - kTxHeaderSize;
            // The frame is a view, so the transfer's bytes must outlive the records.
            if (good) record.frame = transfer.subspan(at + kTxHeaderSize, length);
        }
        if (!good) {
            // The gap before the bad record is already skipped and not counted: one starting at 72
            // in an 80-byte transfer gives 8.
            out.badBytes = transfer.size() - at;
            break;
        }
        out.records.push_back(record);
        at += kTxHeaderSize + record.frame.size();
    }
    return out;
}

unsigned multicastHashIndex(std::span<const std::uint8_t, 6> address) {
    // Inverting again undoes the final inversion. The register is bit-reversed, so its low nine
    // bits, read backwards, are the top nine: if only bit 0 of them is set, the index is 256,
    // which is word 8, bit 0 of the hash table.
    const std::uint32_t reflected = ~crc32(address);  // before the final inversion
    unsigned index = 0;
    for (unsigned i = 0; i < 9; ++i) index |= ((reflected >> i) & 1u) << (8 - i);
    return index;
}

bool rxFilterPasses(const RxFilter& filter, std::span<const std::uint8_t> frame) {
    const std::uint32_t c = filter.control;
    const std::span<const std::uint8_t, 6> destination = frame.first<6>();
    bool pass;
    // Tested before multicast, since a broadcast address has the group bit set too.
    if (std::ranges::all_of(destination, [](std::uint8_t b) { return b == 0xFF; })) {
        pass = c & filterbit::kBroadcast;
    } else if (destination[0] & 1) {
        const unsigned index = multicastHashIndex(destination);
        pass = (c & filterbit::kAllMulticast) ||
               ((c & filterbit::kHash) && ((filter.hashTable[index / 32] >> (index % 32)) & 1));
    } else {
        // For 00:11:22:33:44:55 the low register must hold 0x33221100 and the high one 0x80005544.
        const bool perfect = (filter.perfectHigh & 0x80000000u) &&
                             le32(destination, 0) == filter.perfectLow &&
                             static_cast<std::uint32_t>(destination[4] | destination[5] << 8) == (filter.perfectHigh & 0xFFFF);
        pass = (c & filterbit::kAllUnicast) || ((c & filterbit::kPerfect) && perfect);
    }
    const auto body = frame.first(frame.size() - kFcsSize);
    // Both filter bits must be set. The VLAN table can only reject a frame that already passed,
    // and untagged frames skip it. ID 100 is looked up in word 3, bit 4.
    if (pass && (c & filterbit::kVlanFilter) == filterbit::kVlanFilter && tagged(filter, body)) {
        const unsigned id = get16(frame, 14) & 0xFFF;
        pass = (filter.vlanTable[id / 32] >> (id % 32)) & 1;
    }
    return pass;
}

std::vector<std::uint8_t> encodeRxRecord(const RxFilter& filter, std::span<const std::uint8_t> frame,
                                         std::uint32_t errors) {
    std::vector<std::uint8_t> body(frame.begin(), frame.end() - static_cast<std::ptrdiff_t>(kFcsSize));
    std::uint32_t a = 0, b = 0;
    std::vector<std::uint8_t> withFcs;
    std::optional<std::uint16_t> tci;
    if (filter.control & filterbit::kStripTag) tci = stripVlanTag(body, filter.vlanType);
    if (tci) {
        b = *tci;
        a |= rxbit::kTagStripped;
        // The frame the host gets is shorter by the tag: it carries that frame's own FCS.
        withFcs = body;
        const std::uint32_t fcs = crc32(body);
        for (unsigned i = 0; i < 4; ++i) withFcs.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    } else {
        // Without a stripped tag the FCS goes on as it arrived, even if it is wrong.
        withFcs.assign(frame.begin(), frame.end());
    }
    if (body[0] & 1) {
        a |= std::ranges::all_of(std::span(body).first(6), [](std::uint8_t x) { return x == 0xFF; }) ? rxbit::kBroadcast
                                                                                                  : rxbit::kMulticast;
    }
    // Runs on the body after any stripping, so the checks see the frame the host will get.
    a |= classify(filter, body);
    if (errors) a |= errors | rxbit::kErrored;
    // A 60-byte body counts as 64 here and makes a 74-byte record; padding to the next record is
    // not added.
    a |= static_cast<std::uint32_t>(withFcs.size()) & 0x3FFF;
    std::vector<std::uint8_t> record;
    record.reserve(kRxHeaderSize + withFcs.size());
    putLe32(record, a);
    putLe32(record, b);
    // The zero halfword makes the header 10 bytes, so what follows a 14-byte Ethernet header
    // starts at offset 24, a multiple of 4.
    record.push_back(0);
    record.push_back(0);
    record.insert(record.end(), withFcs.begin(), withFcs.end());
    return record;
}

std::uint16_t wakeCrc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        for (unsigned i = 0; i < 8; ++i) {
            // Data bits enter lowest first while the register shifts out its top bit. From 0xFFFF,
            // a 0 bit gives 0x7FFB and a 1 bit 0xFFFE; no bytes at all return 0xFFFF.
            const bool feedback = ((byte >> i) & 1) != ((crc >> 15) & 1);
            crc = static_cast<std::uint16_t>(crc << 1);
            if (feedback) crc ^= 0x8005;
        }
    }
    return crc;
}

bool isMagicPacket(std::span<const std::uint8_t> frame, std::span<const std::uint8_t, 6> address) {
    constexpr std::size_t kSize = 6 + 16 * 6;
    // Each offset is tried, so extra 0xFF bytes ahead of the pattern do no harm. A frame under 102
    // bytes never enters the loop.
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
