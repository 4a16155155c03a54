#pragma once
// The ICMP packets of the ping test built and checked by hand: the echo request, its checksum,
// and the payload that must come back.

#include <cstddef>
#include <cstdint>

// What a successful ping learned of the reply.
struct PingReplyInfo {
    std::uint32_t address;      // the replying address, in network byte order
    std::uint32_t roundTripMs;
    std::uint32_t status;       // 0
};

// The echo data: 0x45 in every byte.
inline constexpr std::uint8_t kPingPayloadByte = 0x45;
// The IPv4 header a received packet starts with, when the host hands it over whole.
inline constexpr std::size_t kIpv4HeaderBytes = 20;

class CPing {
public:
    CPing() = default;
    virtual ~CPing() = default;
    CPing(const CPing&) = delete;
    CPing& operator=(const CPing&) = delete;

    // An echo request of `size` bytes (at least 12): type 8, code 0, the checksum, the
    // identifier and sequence, the millisecond tick count, then 0x45 bytes. Multi-byte fields are
    // stored in the machine's order. Returns the checksum it stored.
    virtual std::uint16_t FillIcmpEcho(std::uint8_t* packet, std::size_t size, std::uint16_t sequence,
                                       std::uint16_t identifier);
    // Whether the `count` bytes behind the packet's IPv4 header (its length from the low four bits
    // of byte 0) are `expected`. A packet too short for them sets the thread's last error to 59.
    virtual bool ComparePayload(const std::uint8_t* packet, std::size_t length, const std::uint8_t* expected,
                                std::size_t count);
    // The Internet checksum: 16-bit words in memory order, a trailing odd byte as its value, the
    // carries folded in, complemented.
    virtual std::uint16_t IcmpChecksum(const std::uint8_t* bytes, std::size_t length);
    // Bytes 20 to size - 1 (behind a 20-byte IPv4 header) set to 0x45.
    virtual void FillPayload(std::uint8_t* packet, std::size_t size);
};

// The made-up neighbour's hardware address of the loopback test, 00-AA-BB-CC-DD-EE. Returns 0.
int get_loopback_arp_mac(std::uint8_t mac[6]);
