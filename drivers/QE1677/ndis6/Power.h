#pragma once
// What the adapter keeps for sleep and wake: the power state, the wake flags NDIS enabled, the
// wake patterns and protocol offloads NDIS handed down (written to the controller only just
// before it sleeps), and the NDIS records they arrive in, by their byte offsets (x64 layout).

#include <array>
#include <cstdint>

#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

// Statuses of the power management OIDs and indications.
namespace pm_status {
inline constexpr kern::ndis::NdisStatus kWolPatternListFull = static_cast<kern::ndis::NdisStatus>(0xC0232003);
inline constexpr kern::ndis::NdisStatus kProtocolOffloadListFull = static_cast<kern::ndis::NdisStatus>(0xC0232004);
inline constexpr kern::ndis::NdisStatus kWakeReason = 0x40030055;
}  // namespace pm_status

// Wake flags (from OID_PM_PARAMETERS).
namespace wake_flag {
inline constexpr std::uint32_t kFrame = 0x2;         // a bitmap pattern or TCP SYN
inline constexpr std::uint32_t kMagicPacket = 0x4;
inline constexpr std::uint32_t kLinkChange = 0x20;
inline constexpr std::uint32_t kSelectiveSuspend = 0x40;  // set with kLinkChange
inline constexpr std::uint32_t kAny = 0x7E;
}  // namespace wake_flag

// Protocol offload enables.
inline constexpr std::uint32_t kOffloadArp = 0x1;
inline constexpr std::uint32_t kOffloadNs = 0x2;

// WoL packet types and protocol offload types as NDIS numbers them.
inline constexpr std::uint32_t kWolBitmap = 1;
inline constexpr std::uint32_t kWolMagicPacket = 2;
inline constexpr std::uint32_t kWolIpv4TcpSyn = 3;
inline constexpr std::uint32_t kWolIpv6TcpSyn = 4;
inline constexpr std::uint32_t kOffloadTypeArp = 1;
inline constexpr std::uint32_t kOffloadTypeNs = 2;

// NDIS_PM_WOL_PATTERN and NDIS_PM_PROTOCOL_OFFLOAD: their sizes and the offsets read here.
namespace wol_pattern {
inline constexpr std::uint32_t kSize = 196;
inline constexpr std::uint32_t kType = 12;
inline constexpr std::uint32_t kPatternId = 148;
inline constexpr std::uint32_t kNextOffset = 152;
inline constexpr std::uint32_t kParameters = 156;  // the union: flags first
inline constexpr std::uint32_t kMaskOffset = 160;  // bitmap: offsets from the record's start
inline constexpr std::uint32_t kMaskSize = 164;
inline constexpr std::uint32_t kPatternOffset = 168;
inline constexpr std::uint32_t kPatternSize = 172;
inline constexpr std::uint32_t kIpv4SynBytes = 16;  // flags, addresses, ports
inline constexpr std::uint32_t kIpv6SynBytes = 40;
}  // namespace wol_pattern

namespace protocol_offload {
inline constexpr std::uint32_t kSize = 240;
inline constexpr std::uint32_t kType = 12;
inline constexpr std::uint32_t kOffloadId = 148;
inline constexpr std::uint32_t kNextOffset = 152;
inline constexpr std::uint32_t kParameters = 160;  // the union: flags first
}  // namespace protocol_offload

inline constexpr std::uint32_t kWakePatternBytes = 2048;
inline constexpr std::uint32_t kWakeMaskBytes = 256;

// A wake-frame filter slot in the wake-pattern storage ('WolM').
struct WakeSlot {
    std::uint32_t valid;
    std::uint8_t index;
    std::uint16_t firstMaskBit;
    std::uint32_t patternLength;
    std::uint32_t lastMaskBit;
    std::uint32_t maskLength;
    std::uint8_t* pattern;  // kWakePatternBytes
    std::uint8_t* mask;     // kWakeMaskBytes
};

// Entries 0-31: the bitmap pattern of wake-frame slot i; then the two TCP SYN patterns and the
// magic packet.
inline constexpr std::uint32_t kPatternIpv4Syn = 32;
inline constexpr std::uint32_t kPatternIpv6Syn = 33;
inline constexpr std::uint32_t kPatternMagic = 34;
inline constexpr std::uint32_t kPatternEntries = 35;

struct PatternEntry {
    std::uint32_t inUse = 0;
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    WakeSlot* slot = nullptr;  // bitmap patterns
};

struct ArpOffload {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 4> remote{};  // 0.0.0.0: any
    std::array<std::uint8_t, 4> host{};
    std::array<std::uint8_t, 6> mac{};
};

struct NsOffload {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 16> remote{};
    std::array<std::uint8_t, 16> solicitedNode{};
    std::array<std::uint8_t, 6> mac{};
    std::array<std::array<std::uint8_t, 16>, 2> targets{};
};

// Entry 0 the ARP offload, entries 1 and 2 the two NS offloads.
struct OffloadEntry {
    std::uint32_t inUse = 0;
    std::uint32_t type = 0;
    std::uint32_t id = 0;
};

struct PowerRecords {
    std::uint32_t stateCode = 0;       // 0 D0 ... 3 D3
    std::uint32_t wakeFlags = 0;       // wake_flag
    std::uint32_t offloadEnables = 0;  // kOffloadArp, kOffloadNs
    std::uint8_t energyDetectOn = 0;   // the PHY's energy-detect power-down was switched on for sleep

    // Wake patterns.
    std::uint32_t slotsInUse = 0;
    std::uint32_t slotMask = 0;  // bit i: slot i
    std::array<PatternEntry, kPatternEntries> patterns{};
    bool magicPresent = false;
    bool ipv4SynPresent = false;
    bool ipv6SynPresent = false;
    std::array<std::uint8_t, wol_pattern::kIpv4SynBytes> ipv4Syn{};
    std::array<std::uint8_t, wol_pattern::kIpv6SynBytes> ipv6Syn{};

    // Protocol offloads.
    std::array<OffloadEntry, 3> offloads{};
    bool arpPresent = false;
    std::array<bool, 2> nsPresent{};
    ArpOffload arp;
    std::array<NsOffload, 2> ns;
};

}  // namespace qe1677
