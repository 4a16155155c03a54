#pragma once
// The bridge's side of its data protocol: the transmit records a bulk OUT transfer carries, and
// the receive records and their filter, as the bridge itself decodes and builds them. The model
// (UsbEthernet.cpp) keeps the registers; these functions are given what they read.
//
// Transmit record, 4-aligned from the start of the transfer: word A (bits 0-19 the frame's length,
// bit 22 always 1, bits 23-24 insert a tag, 25 the TCP/UDP checksum, 26 the IPv4 header checksum,
// 27 segmentation; 20-21 and 28-31 zero), word B (bits 0-15 the tag control information, 16-29
// the maximum segment size), then the frame.
//
// Receive record, 4-aligned in a burst: word A (bits 0-13 the frame's length with its FCS, 14
// checksum result not valid, 16-21 receive errors with 22, 23 tag stripped, 24 multicast, 25
// broadcast, 27-28 protocol 1 TCP 2 UDP 3 other IPv4, 29 IPv6, 30 TCP/UDP checksum error, 31 IPv4
// header checksum error), word B (bits 0-15 the stripped tag), halfword 0, the frame and its FCS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

namespace txbit {
constexpr std::uint32_t kLengthMask = 0xFFFFF;
constexpr std::uint32_t kAlwaysOne = 1u << 22;
constexpr std::uint32_t kInsertTag = 3u << 23;
constexpr std::uint32_t kTransportChecksum = 1u << 25;
constexpr std::uint32_t kIpChecksum = 1u << 26;
constexpr std::uint32_t kSegment = 1u << 27;
constexpr std::uint32_t kMustBeZero = 0xF0300000;
}  // namespace txbit

namespace rxbit {
constexpr std::uint32_t kChecksumNotValid = 1u << 14;
constexpr std::uint32_t kFcsError = 1u << 16;
constexpr std::uint32_t kErrored = 1u << 22;
constexpr std::uint32_t kTagStripped = 1u << 23;
constexpr std::uint32_t kMulticast = 1u << 24;
constexpr std::uint32_t kBroadcast = 1u << 25;
constexpr unsigned kProtocolShift = 27;
constexpr std::uint32_t kIpv6 = 1u << 29;
constexpr std::uint32_t kTransportChecksumError = 1u << 30;
constexpr std::uint32_t kIpChecksumError = 1u << 31;
}  // namespace rxbit

constexpr std::size_t kTxHeaderSize = 8;
constexpr std::size_t kRxHeaderSize = 10;
constexpr std::size_t kRecordAlignment = 4;

struct TxRecord {
    std::uint32_t wordA = 0;
    std::uint32_t wordB = 0;
    std::span<const std::uint8_t> frame;
};

struct TxTransfer {
    std::vector<TxRecord> records;  // the well-formed records before the first malformed one
    std::size_t badBytes = 0;       // from the malformed record to the end of the transfer
};

// The records of one bulk OUT transfer. A record is malformed when its header does not fit, word
// A has bit 22 clear or any of bits 20-21, 28-31 set, the length is 0, or the frame runs past the
// transfer's end; it and everything after it are dropped.
TxTransfer decodeTxTransfer(std::span<const std::uint8_t> transfer);

// What the receive filter (register 0xB0) and its tables hold.
struct RxFilter {
    std::uint32_t control = 0;                 // 0xB0
    std::uint32_t perfectHigh = 0;             // 0x400: bytes 4-5, bit 31 valid
    std::uint32_t perfectLow = 0;              // 0x404: bytes 0-3
    std::span<const std::uint32_t> vlanTable;  // 128 words
    std::span<const std::uint32_t> hashTable;  // 16 words
    std::uint16_t vlanType = 0x8100;           // 0xB4
};

namespace filterbit {
constexpr std::uint32_t kPerfect = 1u << 1;
constexpr std::uint32_t kHash = 1u << 3;
constexpr std::uint32_t kVlanFilter = 3u << 5;
constexpr std::uint32_t kStripTag = 1u << 7;
constexpr std::uint32_t kAllUnicast = 1u << 8;
constexpr std::uint32_t kAllMulticast = 1u << 9;
constexpr std::uint32_t kBroadcast = 1u << 10;
constexpr std::uint32_t kIpCheck = 1u << 11;
constexpr std::uint32_t kTransportCheck = 1u << 12;
}  // namespace filterbit

// The multicast hash index of a destination address: the top 9 bits of the CRC-32 of IEEE 802.3
// over the six bytes, before its final inversion.
unsigned multicastHashIndex(std::span<const std::uint8_t, 6> address);

// Whether the filter passes a frame (FCS included, at least 14 bytes before it).
bool rxFilterPasses(const RxFilter& filter, std::span<const std::uint8_t> frame);

// The receive record of a frame the filter passed (FCS included): tag stripped when the filter
// says so, the classification and checks in word A, `errors` (receive error bits 16-21, with 22
// added when any is set) or-ed in.
std::vector<std::uint8_t> encodeRxRecord(const RxFilter& filter, std::span<const std::uint8_t> frame,
                                         std::uint32_t errors);

// The CRC-16 a wake filter holds: polynomial 0x8005, register 0xFFFF, each byte's bits from the
// least significant, no reflection of the result and no final inversion.
std::uint16_t wakeCrc16(std::span<const std::uint8_t> bytes);

// Whether `frame` (FCS excluded) is a magic packet for `address`: somewhere six bytes 0xFF
// followed by the address sixteen times.
bool isMagicPacket(std::span<const std::uint8_t> frame, std::span<const std::uint8_t, 6> address);

}  // namespace sim
