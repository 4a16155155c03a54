#pragma once
// Receive steering of the PCIe controller: which receive channel a frame the MAC accepted goes
// to, and the RSS hash the channel's descriptor carries. The receive engine asks once per frame
// (steerFrame) and writes the answer into the descriptor: the hash into word 3, its type code
// into status bits 31:28.
//
// The first rule that applies names the channel:
// 1. A MAC address filter k (0x400 + 8k high, 0x404 + 8k low, k = 0..32) that is valid (bit 31)
//    and a queue filter (bit 18) whose address equals the frame's destination, or its source with
//    bit 30, sends the frame to the channel of bits 17:16.
// 2. A tagged frame (the TPID of 0x008), with priority queue select (0x50C) bit 1, goes to the channel
//    bits 17 + 2p:16 + 2p name for its 802.1p priority p.
// 3. With RSS (0x554 not 0), the indirection table entry (0x580-0x5FC, entry n in byte n % 4 of
//    0x580 + 4 (n / 4)) of hash & (entries - 1), entries from 0x554's size code, low two bits.
// 4. Otherwise the default channel the caller names (0x508's).
//
// The hash: with 0x554 not 0, the Toeplitz hash over the key of 0x558-0x57C (key byte 4i in
// bits 7:0 of word i) and the frame's RSS input for the types 0x554 enables (0x100 IPv4, 0x200
// TCP/IPv4, 0x800 IPv6, 0x1000 TCP/IPv6, 0x4000 IPv6 with extension headers, 0x8000 TCP/IPv6 with
// extension headers). A frame no enabled type covers gets no hash (type code 0), and the table's
// entry 0.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sim {

// The RSS hash type codes of the receive status word, bits 31:28.
namespace rss_type {
constexpr std::uint32_t kNone = 0;
constexpr std::uint32_t kIpv4 = 1;
constexpr std::uint32_t kTcpIpv4 = 2;
constexpr std::uint32_t kIpv6 = 4;
constexpr std::uint32_t kTcpIpv6 = 5;
constexpr std::uint32_t kIpv6Ex = 7;
constexpr std::uint32_t kTcpIpv6Ex = 8;
}  // namespace rss_type

// The Toeplitz hash of `input` under `key` (at least input size + 4 bytes of key).
std::uint32_t toeplitzHash(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input);

// The bytes RSS hashes for a frame (Ethernet header first, any tag of `tpid` still in it) under the
// enabled type bits of 0x554, and the type code they stand for; no bytes and kNone when no
// enabled type applies.
struct RssInput {
    std::uint32_t type = rss_type::kNone;
    std::vector<std::uint8_t> bytes;
};
RssInput rssInput(std::span<const std::uint8_t> frame, std::uint32_t hashConfig, std::uint16_t tpid = 0x8100);

struct Steering {
    std::uint32_t channel = 0;
    std::uint32_t hash = 0;
    std::uint32_t hashType = rss_type::kNone;
};

// Reads one of the controller's registers as the receive engine sees it, without side effects.
using SteeringRegisters = std::function<std::uint32_t(std::uint32_t offset)>;

Steering steerFrame(std::span<const std::uint8_t> frame, std::uint32_t defaultChannel, std::uint16_t tpid,
                    const SteeringRegisters& read);

}  // namespace sim
