#pragma once
// The task offload record both Ethernet miniports hand NDIS (NDIS_OFFLOAD), and how a driver's
// offload masks reduce its hardware capabilities to the default configuration.
//
// The masks: transmit T and receive R, bit 0x1 IPv4 on, 0x2 IP options, 0x4 TCP options, 0x8
// TCP checksum, 0x10 UDP checksum, 0x20 IP checksum; 0x40 IPv6 on, 0x80 extension headers, 0x100
// TCP options, 0x200 TCP checksum, 0x400 UDP checksum; T only: 0x800 large send v1 (0x1000 its
// TCP options, 0x2000 its IP options), 0x4000 large send v2 IPv4, 0x8000 large send v2 IPv6
// (0x10000 its extension headers, 0x20000 its TCP options).

#include <cstdint>

#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace lan_offload {

// One checksum offload group (IPv4 or IPv6, one direction): 1 means supported. For IPv6,
// `options` is the extension-header support and `ipChecksum` stays 0.
struct ChecksumGroup {
    std::uint32_t encapsulation;
    std::uint32_t options;
    std::uint32_t tcpOptions;
    std::uint32_t tcpChecksum;
    std::uint32_t udpChecksum;
    std::uint32_t ipChecksum;
};

struct LsoGroup {
    std::uint32_t encapsulation;
    std::uint32_t maxOffloadSize;
    std::uint32_t minSegmentCount;
    std::uint32_t tcpOptions;
    std::uint32_t options;  // IP options (IPv4) or extension headers (IPv6)
};

struct OffloadRecord {
    kern::ndis::ObjectHeader header;
    ChecksumGroup ipv4Transmit;
    ChecksumGroup ipv4Receive;
    ChecksumGroup ipv6Transmit;
    ChecksumGroup ipv6Receive;
    LsoGroup lsoV1IPv4;
    LsoGroup lsoV2IPv4;
    LsoGroup lsoV2IPv6;
};
static_assert(sizeof(OffloadRecord) >= 0x70);  // what its header says NDIS may read

// Everything the families offer: every checksum in both directions, and the three large sends
// with segments up to `lsoMaxSize`, all under `encapsulation`.
inline OffloadRecord fullOffload(std::uint32_t encapsulation, std::uint32_t lsoMaxSize) {
    OffloadRecord record{};
    record.header = {kern::ndis::object_type::kOffload, 1, 0x70};
    record.ipv4Transmit = record.ipv4Receive = {encapsulation, 1, 1, 1, 1, 1};
    record.ipv6Transmit = record.ipv6Receive = {encapsulation, 1, 1, 1, 1, 0};
    record.lsoV1IPv4 = {encapsulation, lsoMaxSize, 2, 1, 1};
    record.lsoV2IPv4 = {encapsulation, lsoMaxSize, 2, 0, 0};
    record.lsoV2IPv6 = {encapsulation, lsoMaxSize, 2, 1, 1};
    return record;
}

// The capabilities with what the masks leave out switched off.
inline OffloadRecord reduceOffload(const OffloadRecord& capabilities, std::uint32_t t, std::uint32_t r) {
    OffloadRecord current = capabilities;
    const auto reduceV4 = [](ChecksumGroup& g, std::uint32_t mask) {
        if (!(mask & 0x1)) {
            g = {};
            return;
        }
        if (!(mask & 0x2)) g.options = 0;
        if (!(mask & 0x4)) g.tcpOptions = 0;
        if (!(mask & 0x8)) g.tcpChecksum = 0;
        if (!(mask & 0x10)) g.udpChecksum = 0;
        if (!(mask & 0x20)) g.ipChecksum = 0;
    };
    const auto reduceV6 = [](ChecksumGroup& g, std::uint32_t mask) {
        if (!(mask & 0x40)) {
            g = {};
            return;
        }
        if (!(mask & 0x80)) g.options = 0;
        if (!(mask & 0x100)) g.tcpOptions = 0;
        if (!(mask & 0x200)) g.tcpChecksum = 0;
        if (!(mask & 0x400)) g.udpChecksum = 0;
    };
    reduceV4(current.ipv4Transmit, t);
    reduceV4(current.ipv4Receive, r);
    reduceV6(current.ipv6Transmit, t);
    reduceV6(current.ipv6Receive, r);
    if (!(t & 0x800)) {
        current.lsoV1IPv4 = {};
    } else {
        if (!(t & 0x1000)) current.lsoV1IPv4.tcpOptions = 0;
        if (!(t & 0x2000)) current.lsoV1IPv4.options = 0;
    }
    if (!(t & 0x4000)) current.lsoV2IPv4 = {};
    if (!(t & 0x8000)) {
        current.lsoV2IPv6 = {};
    } else {
        if (!(t & 0x10000)) current.lsoV2IPv6.options = 0;
        if (!(t & 0x20000)) current.lsoV2IPv6.tcpOptions = 0;
    }
    return current;
}

// The adapter's offload attributes: its hardware capabilities (`encapsulation`, large sends of
// up to `lsoMaxSize` bytes) and the default configuration the masks reduce them to, kept in the
// adapter's own records (NDIS and the OID requests answer from them).
inline kern::ndis::NdisStatus setOffloadAttributes(kern::ndis::NdisHandle adapterHandle, OffloadRecord& hardware,
                                                   OffloadRecord& current, std::uint32_t encapsulation,
                                                   std::uint32_t lsoMaxSize, std::uint32_t t, std::uint32_t r) {
    namespace ndis = kern::ndis;
    hardware = fullOffload(encapsulation, lsoMaxSize);
    current = reduceOffload(hardware, t, r);
    ndis::MiniportAdapterOffloadAttributes a;
    a.header = {ndis::object_type::kMiniportAdapterOffloadAttributes, 1, 40};
    a.defaultOffloadConfiguration = &current.header;
    a.hardwareOffloadCapabilities = &hardware.header;
    return ndis::setMiniportAttributes(adapterHandle, &a.header);
}

}  // namespace lan_offload
