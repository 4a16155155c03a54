#pragma once
// What both Ethernet miniports tell NDIS about an adapter alike: the general attributes' common
// fields, the same fields again in the restart attributes NDIS passes at each restart, and the
// adapter's own copy of its supported OID list for those.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace lan_driver {

inline constexpr std::uint64_t kMaxLinkSpeed = 1'000'000'000;
inline constexpr std::uint32_t kSupportedPacketFilters = 0x2F;  // directed, multicast, all, broadcast, promiscuous
inline constexpr std::uint32_t kMaxMulticastListSize = 512;
inline constexpr std::uint32_t kAccessBroadcast = 2;
inline constexpr std::uint32_t kConnectionDedicated = 1;
inline constexpr std::uint32_t kSupportedStatistics = 0x087FFFFF;

// The resolved link speed codes both drivers keep.
inline constexpr std::uint32_t kSpeedCode10 = 1;
inline constexpr std::uint32_t kSpeedCode100 = 2;
inline constexpr std::uint32_t kSpeedCode1000Master = 4;
inline constexpr std::uint32_t kSpeedCode1000Slave = 8;

// The link speed NDIS is told, in units of 100 bit/s; a link that is down counts as 100 Mb/s.
inline std::uint64_t linkSpeedUnits(bool linkDown, std::uint32_t speedCode) {
    if (linkDown) return 1'000'000;
    switch (speedCode) {
    case kSpeedCode1000Master:
    case kSpeedCode1000Slave: return 10'000'000;
    case kSpeedCode100: return 1'000'000;
    default: return 100'000;
    }
}

// Copy lookahead data, transfers do not pend, no loopback, MAC address overwrite; with priority
// and VLAN tags also 802.1p and 802.1Q.
inline constexpr std::uint32_t macOptions(bool priorityVlanTag) { return priorityVlanTag ? 0x2CD : 0x8D; }

// The adapter's values behind the common fields.
struct AdapterValues {
    std::uint32_t mtu = 0;
    std::uint32_t lookahead = 0;
    bool priorityVlanTag = false;
    // Speed and pause functions are unknown while the link is negotiated or the adapter resets.
    bool unresolved = false;
    std::uint64_t linkSpeed = 0;  // bit/s
    bool txPause = false;
    bool rxPause = false;
    const std::array<std::uint8_t, 6>* permanentAddress = nullptr;
    const std::array<std::uint8_t, 6>* currentAddress = nullptr;
    bool autoNegotiated = false;           // *SpeedDuplex 0
    bool pauseAutoNegotiated = false;      // and FlowControl non-zero
    const kern::ndis::Oid* supportedOids = nullptr;
    std::uint32_t supportedOidsLength = 0;  // bytes
};

// The values of an adapter context with the fields both drivers keep alike (keywords, pause,
// addresses, supported OID length); the others come from the driver.
template <class Adapter>
AdapterValues adapterValues(const Adapter& adapter, std::uint32_t lookahead, bool unresolved, std::uint64_t linkSpeed,
                            const kern::ndis::Oid* supportedOids) {
    AdapterValues v;
    v.mtu = adapter.kw.jumboPacket - 14;
    v.lookahead = lookahead;
    v.priorityVlanTag = adapter.kw.priorityVlanTag != 0;
    v.unresolved = unresolved;
    v.linkSpeed = linkSpeed;
    v.txPause = adapter.txPause != 0;
    v.rxPause = adapter.rxPause != 0;
    v.permanentAddress = &adapter.permanentAddress;
    v.currentAddress = &adapter.currentAddress;
    v.autoNegotiated = adapter.kw.speedDuplex == 0;
    v.pauseAutoNegotiated = adapter.kw.flowControl != 0;
    v.supportedOids = supportedOids;
    v.supportedOidsLength = adapter.supportedOidsLength;
    return v;
}

// The general attributes' fields both drivers give alike (the driver adds its header, power
// management and receive scaling).
inline void fillGeneralAttributes(kern::ndis::MiniportAdapterGeneralAttributes& g, const AdapterValues& v) {
    g.flags = 0;
    g.mediaType = 0;           // 802.3
    g.physicalMediumType = 14;  // 802.3
    g.mtuSize = v.mtu;
    g.maxXmitLinkSpeed = g.maxRcvLinkSpeed = kMaxLinkSpeed;
    g.xmitLinkSpeed = g.rcvLinkSpeed = v.unresolved ? kern::ndis::kLinkSpeedUnknown : v.linkSpeed;
    g.mediaConnectState = kern::ndis::MediaConnectState::Unknown;
    g.mediaDuplexState = kern::ndis::MediaDuplexState::Unknown;
    g.lookaheadSize = v.lookahead;
    g.macOptions = macOptions(v.priorityVlanTag);
    g.supportedPacketFilters = kSupportedPacketFilters;
    g.maxMulticastListSize = kMaxMulticastListSize;
    g.macAddressLength = 6;
    if (v.permanentAddress) std::copy(v.permanentAddress->begin(), v.permanentAddress->end(), g.permanentMacAddress.begin());
    if (v.currentAddress) std::copy(v.currentAddress->begin(), v.currentAddress->end(), g.currentMacAddress.begin());
    g.accessType = kAccessBroadcast;
    g.directionType = 0;  // send and receive
    g.connectionType = kConnectionDedicated;
    g.ifType = 6;  // Ethernet CSMA/CD
    g.ifConnectorPresent = true;
    g.supportedStatistics = kSupportedStatistics;
    g.supportedPauseFunctions = v.unresolved ? 4u : (v.txPause ? 1u : 0u) | (v.rxPause ? 2u : 0u);
    g.dataBackFillSize = 0;
    g.contextBackFillSize = 0;
    g.supportedOidList = v.supportedOids;
    g.supportedOidListLength = v.supportedOidsLength;
    g.autoNegotiationFlags = v.autoNegotiated ? (v.pauseAutoNegotiated ? 0xFu : 0x7u) : 0u;
}

// Calls `rewrite` with each general record of the restart attributes that the driver may bring
// to its values: one long enough for its header's size, of revision 1 or later.
template <class Rewrite>
void forEachRestartGeneral(kern::ndis::MiniportRestartParameters* parameters, Rewrite rewrite) {
    for (kern::ndis::RestartAttributes* entry = parameters ? parameters->restartAttributes : nullptr; entry;
         entry = entry->next) {
        if (entry->oid != kern::ndis::kOidGenMiniportRestartAttributes || !entry->data) continue;
        auto* general = static_cast<kern::ndis::RestartGeneralAttributes*>(entry->data);
        if (entry->dataLength < general->header.size || general->header.revision < 1) continue;
        rewrite(*general);
    }
}

// Brings the restart record's common fields to the adapter's values, writing only those that
// differ (the supported OID list is the driver's own business).
inline void rewriteRestartGeneral(kern::ndis::RestartGeneralAttributes& general, const AdapterValues& v) {
    const auto set = [](auto& field, auto value) {
        if (field != value) field = value;
    };
    set(general.mtuSize, v.mtu);
    set(general.maxXmitLinkSpeed, kMaxLinkSpeed);
    set(general.maxRcvLinkSpeed, kMaxLinkSpeed);
    set(general.lookaheadSize, v.lookahead);
    set(general.macOptions, macOptions(v.priorityVlanTag));
    set(general.supportedPacketFilters, kSupportedPacketFilters);
    set(general.maxMulticastListSize, kMaxMulticastListSize);
    set(general.accessType, kAccessBroadcast);
    set(general.connectionType, kConnectionDedicated);
    set(general.supportedStatistics, kSupportedStatistics);
    set(general.dataBackFillSize, 0u);
    set(general.contextBackFillSize, 0u);
}

// Whether the restart record already lists exactly `length` bytes of `oids`.
inline bool listsOids(const kern::ndis::RestartGeneralAttributes& general, const kern::ndis::Oid* oids,
                      std::uint32_t length) {
    return general.supportedOidList && general.supportedOidListLength == length &&
           std::memcmp(general.supportedOidList, oids, length) == 0;
}

// The adapter's own copy of its supported OID list for NDIS to point at: made anew from `oids`
// (tag `tag`), the old one freed. Allocation failing leaves the old copy as it was (false).
struct OwnedOidList {
    void* list = nullptr;
    std::uint32_t length = 0;

    bool replace(kern::ndis::NdisHandle adapterHandle, kern::PoolTag tag, const kern::ndis::Oid* oids,
                 std::uint32_t bytes) {
        void* copy = kern::ndis::allocateMemoryWithTagPriority(adapterHandle, bytes, tag, kern::ndis::PoolPriority::Normal);
        if (!copy) return false;
        std::memcpy(copy, oids, bytes);
        free();
        list = copy;
        length = bytes;
        return true;
    }
    bool holds(const kern::ndis::Oid* oids, std::uint32_t bytes) const {
        return list && length == bytes && std::memcmp(list, oids, bytes) == 0;
    }
    void free() {
        if (list) kern::ndis::freeMemory(list);
        list = nullptr;
        length = 0;
    }
    void pointAt(kern::ndis::RestartGeneralAttributes& general) const {
        general.supportedOidList = static_cast<const kern::ndis::Oid*>(list);
        general.supportedOidListLength = length;
    }
};

}  // namespace lan_driver
