/*
 * Gives NDIS's records as plain structs whose natural alignment reproduces the system layout, so a
 * request buffer can be copied straight into one; static_asserts hold the larger ones to their
 * sizes. OidRecords is the state that outlives a request. A VLAN set leaves the former id there so
 * that its table bit can be cleared, and an encapsulation set leaves the types that a later
 * offload parameter set copies into its large-send records. Filter state is split between a table
 * by queue and a table by slot, joined by the bits of macMask.
 */
#pragma once
// What the OID requests keep in the adapter (multicast list, VLAN ids, offload, receive scaling
// and queue filters) and the NDIS records they read and write, in the system's x64 layout.

#include <array>
#include <cstdint>

#include "drivers/QE1677/ndis6/Image.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

// ---- NDIS records

struct NdisLinkParameters {  // NDIS_LINK_PARAMETERS
    kern::ndis::ObjectHeader header;
    std::uint32_t mediaDuplexState;
    // Both speeds are in bits per second, so 100 Mbit/s arrives as 100000000. The header and the
    // 32-bit state fill the first eight bytes, which aligns the speeds without padding.
    std::uint64_t xmitLinkSpeed;
    std::uint64_t rcvLinkSpeed;
    std::uint32_t pauseFunctions;
    std::uint32_t autoNegotiationFlags;
};
static_assert(sizeof(NdisLinkParameters) == 32);

struct NdisStatisticsInfo {  // NDIS_STATISTICS_INFO
    kern::ndis::ObjectHeader header;
    std::uint32_t supportedStatistics;
    // Eighteen 64-bit counters follow eight bytes of header and mask: 8 + 18 * 8 = 152. Their
    // order is part of the layout, so a counter can't be moved or inserted.
    std::uint64_t ifInDiscards, ifInErrors, ifHCInOctets, ifHCInUcastPkts, ifHCInMulticastPkts,
        ifHCInBroadcastPkts, ifHCOutOctets, ifHCOutUcastPkts, ifHCOutMulticastPkts,
        ifHCOutBroadcastPkts, ifOutErrors, ifOutDiscards, ifHCInUcastOctets,
        ifHCInMulticastOctets, ifHCInBroadcastOctets, ifHCOutUcastOctets, ifHCOutMulticastOctets,
        ifHCOutBroadcastOctets;
};
static_assert(sizeof(NdisStatisticsInfo) == 152);

struct NdisOffloadEncapsulation {  // NDIS_OFFLOAD_ENCAPSULATION
    kern::ndis::ObjectHeader header;
    // Twelve bytes for each family after the four of the header give 28. setEncapsulation looks at
    // a family's type only when its enabled field is 1.
    struct {
        std::uint32_t enabled, encapsulationType, headerSize;
    } ipv4, ipv6;
};
static_assert(sizeof(NdisOffloadEncapsulation) == 28);

struct NdisOffloadParameters {  // NDIS_OFFLOAD_PARAMETERS, revision 1
    kern::ndis::ObjectHeader header;
    // Eleven one-byte settings end at offset 15, and one padding byte puts flags at 16. A zero in
    // a checksum or large-send byte makes setOffloadParameters leave that setting alone.
    std::uint8_t ipv4Checksum, tcpIpv4Checksum, udpIpv4Checksum, tcpIpv6Checksum, udpIpv6Checksum;
    std::uint8_t lsoV1, ipsecV1, lsoV2Ipv4, lsoV2Ipv6, tcpConnectionIpv4, tcpConnectionIpv6;
    std::uint32_t flags;
};
static_assert(sizeof(NdisOffloadParameters) == 20);

struct NdisReceiveScaleParameters {  // NDIS_RECEIVE_SCALE_PARAMETERS, revision 2
    kern::ndis::ObjectHeader header;
    std::uint16_t flags;
    std::uint16_t baseCpuNumber;
    std::uint32_t hashInformation;
    // Two padding bytes follow this 16-bit size, and two more follow the key size, so that the
    // offsets after them are aligned. Packing the struct would shift each later field.
    std::uint16_t indirectionTableSize;
    std::uint32_t indirectionTableOffset;
    std::uint16_t hashSecretKeySize;
    std::uint32_t hashSecretKeyOffset;
    std::uint32_t processorMasksOffset;
    std::uint32_t numberOfProcessorMasks;
    std::uint32_t processorMasksEntrySize;
};
static_assert(sizeof(NdisReceiveScaleParameters) == 40);

struct NdisReceiveHashParameters {  // NDIS_RECEIVE_HASH_PARAMETERS
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t hashInformation;
    std::uint16_t hashSecretKeySize;
    std::uint32_t hashSecretKeyOffset;
};
static_assert(sizeof(NdisReceiveHashParameters) == 20);

// Two bytes of length and 257 two-byte characters: 2 + 514 = 516.
inline constexpr std::uint32_t kQueueNameBytes = 516;  // a counted string of 257 characters

struct NdisReceiveQueueParameters {  // NDIS_RECEIVE_QUEUE_PARAMETERS, revision 2
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t queueType;
    std::uint32_t queueId;
    std::uint32_t queueGroupId;
    // queueGroupId ends at offset 20, so four padding bytes come first and the mask sits at 24.
    // This 64-bit field also gives the struct its alignment of eight, hence the tail padding.
    std::uint64_t affinityMask;
    std::uint16_t affinityGroup;
    std::uint16_t affinityReserved[3];
    std::uint32_t numSuggestedReceiveBuffers;
    std::uint32_t msixTableEntry;
    std::uint32_t lookaheadSize;
    std::uint8_t vmName[kQueueNameBytes];
    std::uint8_t queueName[kQueueNameBytes];
    std::uint32_t portId;
    std::uint32_t interruptCoalescingDomainId;
};
static_assert(offsetof(NdisReceiveQueueParameters, queueName) == 568);
static_assert(sizeof(NdisReceiveQueueParameters) == 1096);  // 1092 and the tail padding

struct NdisReceiveFilterParameters {  // NDIS_RECEIVE_FILTER_PARAMETERS, revision 2
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t filterType;
    std::uint32_t queueId;
    std::uint32_t filterId;
    // The field tests lie outside this fixed part, at an offset and with an element size given by
    // the record, so a walk over them steps by that element size and not by sizeof.
    std::uint32_t fieldParametersArrayOffset;
    std::uint32_t fieldParametersArrayNumElements;
    std::uint32_t fieldParametersArrayElementSize;
    std::uint32_t requestedFilterIdBitCount;
    std::uint32_t maxCoalescingDelay;
    std::uint32_t vPortId;
};
static_assert(sizeof(NdisReceiveFilterParameters) == 44);

struct NdisReceiveFilterFieldParameters {  // NDIS_RECEIVE_FILTER_FIELD_PARAMETERS
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t frameHeader;
    std::uint32_t receiveFilterTest;
    std::uint32_t headerField;
    std::uint32_t reserved;
    std::array<std::uint8_t, 16> fieldValue;
    std::array<std::uint8_t, 16> resultValue;
};
static_assert(sizeof(NdisReceiveFilterFieldParameters) == 56);

struct NdisReceiveQueueAllocationCompleteArray {
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t numElements;
    std::uint32_t firstElementOffset;
    std::uint32_t elementSize;
};
static_assert(sizeof(NdisReceiveQueueAllocationCompleteArray) == 20);

struct NdisReceiveQueueAllocationComplete {
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t queueId;
    kern::ndis::NdisStatus completionStatus;
};

struct NdisReceiveFilterClearParameters {
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t queueId;
    std::uint32_t filterId;
};

struct NdisReceiveQueueFreeParameters {
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t queueId;
};

struct NdisReceiveQueueState {
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t queueId;
    std::uint32_t queueState;
};

// ---- what the adapter keeps

inline constexpr std::uint32_t kMulticastListBytes = 3072;  // 512 addresses
// The slots are numbered 0 to 32, one more than a 32-bit mask can name.
inline constexpr std::uint32_t kVmqFilterSlots = 33;        // slot 0 is the station address

// One receive filter: the ids it goes by and the field test it was given, kept so that it can be
// matched to its queue later.
struct VmqFilterSlot {
    std::uint32_t filterId = 0;
    std::uint32_t queueId = 0;
    NdisReceiveFilterFieldParameters field{};
    bool programmed = false;  // its registers are written (the values: the adapter's filters)
};

struct VmqQueue {
    NdisReceiveQueueParameters parameters{};
    // Slot 32 needs bit 32, so the mask has 64 bits and a shift that builds a bit must start from
    // a 64-bit one.
    std::uint64_t macMask = 0;       // bit k: filter slot k
    std::uint32_t priorityMask = 0;  // bit p: 802.1p priority p
};

struct OidRecords {
    std::uint32_t multicastCount = 0;
    // Addresses are packed six bytes apart with no gaps; the first multicastCount * 6 bytes are in
    // use and the rest are zero after a set.
    std::array<std::uint8_t, kMulticastListBytes> multicastList{};
    // Written by applyVlanId just before the id changes. Zero means there is no earlier table bit
    // to clear.
    std::uint32_t previousVlanId = 0;
    // Zero until the first encapsulation set is accepted, and so are the types taken from it.
    NdisOffloadEncapsulation encapsulation{};

    // Receive scaling.
    kern::ndis::ReceiveScaleCapabilities rssCapabilities{};
    NdisReceiveScaleParameters rssParameters{};  // header size 0 before any set
    NdisReceiveHashParameters hashParameters{};
    std::array<std::uint8_t, 40> hashKey{};
    std::array<std::uint8_t, 128> queueTable{};
    std::uint32_t entriesUsed = 0;

    // Queues and their filters, by RX queue index.
    std::uint32_t vmqInUse = 0;
    std::array<VmqQueue, 4> vmq{};
    std::array<VmqFilterSlot, kVmqFilterSlots> slots{};
};

}  // namespace qe1677
