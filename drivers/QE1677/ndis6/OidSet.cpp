// OID sets other than the packet filter: the cheap ones applied at once under the adapter spin
// lock, the VLAN id and multicast list validated there and applied by the OID work item at
// PASSIVE level (both are written through the controller's table data port, which waits), the
// link parameters that turn into a reset, and the checksum and large-send offload sets.

#include <cstring>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Oid.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
namespace oid = kern::ndis::oid;
using ndis::OidRequest;

namespace {

// Changed by both the VLAN and the offload sets. Each reads the register, alters its own bits
// (0x60 for VLAN, 0x1000 and 0x800 for receive checksums) and writes it back, which keeps the
// other's bits.
constexpr std::uint32_t kReceiveFilterControl = 0x508;
// The highest id falls in the table's last word: 4095 / 32 = 127 and 4095 % 32 = 31.
constexpr std::uint32_t kMaxVlanId = 4095;

// Copies the record out of the request, so the buffer needs no particular alignment. The length
// isn't checked here: a caller must first have made sure that the buffer holds sizeof(T) bytes.
template <typename T>
T read(const OidRequest& request) {
    T value{};
    std::memcpy(&value, request.informationBuffer, sizeof value);
    return value;
}

// Refuses a request and tells the caller which size would do. bytesRead is left as it was.
NdisStatus invalidLength(OidRequest& request, std::uint32_t needed) {
    request.bytesNeeded = needed;
    return ndis::status::kInvalidLength;
}

NdisStatus setLookahead(PcieAdapter& adapter, OidRequest& request) {
    if (request.informationBufferLength != 4) return invalidLength(request, 4);
    adapter.currentLookahead = read<std::uint32_t>(request);
    request.bytesRead = 4;
    return ndis::status::kSuccess;
}

// Validated here; the id changes when the work item applies it, so a refused or cancelled set
// leaves the table and the ids as they were.
NdisStatus validateVlanId(PcieAdapter& adapter, OidRequest& request) {
    // Checked before the length, so with tagging turned off a request of the wrong size also gets
    // kNotSupported.
    if (adapter.kw.priorityVlanTag == 0) return ndis::status::kNotSupported;
    if (request.informationBufferLength != 4) return invalidLength(request, 4);
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return ndis::status::kNotAccepted;
    // An id past 4095 would name a word past the VLAN table's 128.
    if (read<std::uint32_t>(request) > kMaxVlanId) return ndis::status::kInvalidData;
    request.bytesRead = 4;
    // Pending, not success: the controller hasn't been touched yet, and ApplyDeferredOidSet reads
    // the id from the same request later.
    return ndis::status::kPending;
}

// Moves the filter from the old id to the new one and returns 0, or the first nonzero result of a
// table access, which ends the work there. Going from id 100 to 35 clears bit 4 of word 3, then
// sets bit 3 of word 1.
std::uint32_t applyVlanId(PcieAdapter& adapter, std::uint32_t id) {
    adapter.oid.previousVlanId = adapter.kw.vlanId;
    adapter.kw.vlanId = id;
    std::uint32_t word = 0;
    const std::uint32_t previous = adapter.oid.previousVlanId;
    if (previous != 0) {
        // A word covers 32 ids, so it is read first and only the one bit is changed.
        if (std::uint32_t r = ReadVlanTableEntry(adapter, previous / 32, &word)) return r;
        if (std::uint32_t r = WriteVlanTableEntry(adapter, previous / 32, word & ~(1u << (previous % 32)))) return r;
    }
    if (adapter.kw.priorityVlanTag == 0) return 0;
    std::uint32_t control = MacRegister(adapter, kReceiveFilterControl);
    if (id != 0) {
        control |= 0x60;
        // Read afresh, not reused from above: ids 100 and 101 share word 3, and this read has to
        // see it with the old bit already cleared.
        if (std::uint32_t r = ReadVlanTableEntry(adapter, id / 32, &word)) return r;
        if (std::uint32_t r = WriteVlanTableEntry(adapter, id / 32, word | 1u << (id % 32))) return r;
    } else {
        control &= ~0x60u;
    }
    // Written last, so the 0x60 bits go on only when the new id is already in the table. With id 0
    // they go off.
    WriteMacRegister(adapter, kReceiveFilterControl, control);
    return 0;
}

// Translates the requested speed, duplex and pause setting into the driver's own keyword values;
// it doesn't touch the link itself. For example, 100000000 bit/s, half duplex and no negotiation
// flags give mbits 100, mediaType 8 and speedDuplex 3.
NdisStatus setLinkParameters(PcieAdapter& adapter, OidRequest& request) {
    if (request.informationBufferLength < sizeof(NdisLinkParameters)) {
        return invalidLength(request, sizeof(NdisLinkParameters));
    }
    request.bytesRead = sizeof(NdisLinkParameters);
    const auto p = read<NdisLinkParameters>(request);
    const std::uint64_t mbits = p.xmitLinkSpeed / 1000000;
    const bool half = p.mediaDuplexState == 1;
    Keywords& kw = adapter.kw;
    std::uint32_t speedDuplex = 0;
    std::uint32_t mediaType = 0;
    std::uint32_t advertised = kw.advertisedCapabilities;
    // With negotiation on, speedDuplex stays 0. A speed of 10 or 100 picks a media type from 1 to
    // 4; another speed leaves the type at 0 and advertises 0x1F instead.
    if (p.autoNegotiationFlags != 0) {
        if (mbits == 10) {
            mediaType = half ? 1 : 2;
        } else if (mbits == 100) {
            mediaType = half ? 3 : 4;
        } else {
            advertised = 0x1F;
        }
    } else if (mbits == 10) {
        mediaType = half ? 6 : 7;
        speedDuplex = half ? 1 : 2;
    } else if (mbits == 100) {
        mediaType = half ? 8 : 9;
        speedDuplex = half ? 3 : 4;
    } else {
        mediaType = half ? 11 : 10;
        speedDuplex = half ? 5 : 6;
    }
    // The keyword numbers the pause settings differently from the record: 0 stays 0, 1 becomes 2,
    // 2 becomes 3, and any other value becomes 1.
    const std::uint32_t flowControl = p.pauseFunctions == 0   ? 0
                                      : p.pauseFunctions == 1 ? 2
                                      : p.pauseFunctions == 2 ? 3
                                                              : 1;
    kw.advertisedCapabilities = advertised;
    // Asking for what is already set succeeds without a reset, so a repeated request doesn't take
    // the link down.
    if (speedDuplex == kw.speedDuplex && mediaType == kw.mediaType && flowControl == kw.flowControl) {
        return ndis::status::kSuccess;
    }
    // Stored before the reset flag is raised, because the reset works from these fields.
    kw.speedDuplex = speedDuplex;
    kw.mediaType = mediaType;
    kw.flowControl = flowControl;
    // The watchdog resets the adapter, which negotiates the link anew from these values.
    if (!adapter.anyFlag(flag::kGone)) adapter.setFlags(flag::kResetNeeded);
    return ndis::status::kSuccess;
}

// Reports the offload settings now in force. The indication points at adapter.currentOffload
// itself, so a caller has to finish updating that record first; the request id ties the report to
// the set that caused it.
void indicateOffload(PcieAdapter& adapter, const OidRequest& request) {
    ndis::StatusIndication indication;
    indication.header = {ndis::object_type::kStatusIndication, 1, 112};
    indication.sourceHandle = adapter.adapterHandle;
    indication.statusCode = ndis::status::kTaskOffloadCurrentConfig;
    indication.requestId = request.requestId;
    indication.statusBuffer = &adapter.currentOffload;
    indication.statusBufferSize = kNdisMinorVersion == 30 ? 156 : 144;  // NDIS 6.20's offload record
    ndis::indicateStatusEx(adapter.adapterHandle, &indication);
}

// The masks hold just the bits that setEncapsulation can turn on: 0x8000 + 0x4000 + 0x800 + 0x40 +
// 0x1 = 0xC841 for transmit and 0x40 + 0x1 for receive. Checksum bits alone don't count, so a
// transmit value of 0x28 with receive 0 gives false.
bool anyOffload(std::uint32_t transmit, std::uint32_t receive) {
    return (transmit & 0xC841) || (receive & 0x41);
}

// Turns on the configured offloads for each enabled family and records the encapsulation type for
// them. It only adds: a family whose enabled field isn't 1 keeps its present bits and types.
NdisStatus setEncapsulation(PcieAdapter& adapter, OidRequest& request) {
    if (!anyOffload(adapter.configuredTxOffload, adapter.configuredRxOffload)) return ndis::status::kNotSupported;
    if (request.informationBufferLength < sizeof(NdisOffloadEncapsulation)) {
        return invalidLength(request, sizeof(NdisOffloadEncapsulation));
    }
    const auto e = read<NdisOffloadEncapsulation>(request);
    // An enabled family must name at least one type within 0x1A. Type 0x1 is refused, while 0x3
    // passes because of its 0x2 bit; a family that isn't enabled may hold any type.
    const auto badType = [](const auto& family) { return family.enabled == 1 && (family.encapsulationType & 0x1A) == 0; };
    // The size stated in the header is checked as well as the buffer length, since the two come
    // separately from the caller.
    if (e.header.type != 0xA8 || e.header.revision == 0 || e.header.size < sizeof e || badType(e.ipv4) ||
        badType(e.ipv6)) {
        return ndis::status::kInvalidData;
    }
    request.bytesRead = sizeof e;
    // (NDIS's request carries no SupportedRevision field on this machine: nothing to answer there.)
    adapter.oid.encapsulation = e;
    OffloadRecord& current = adapter.currentOffload;
    // Sets one offload bit and its type field, but only if the adapter was configured with that
    // bit. With configuredTxOffload at 0x4001, an IPv4 request sets 0x1 and 0x4000 and passes over
    // 0x800, leaving the LSO v1 record untouched.
    const auto enable = [&](bool transmit, std::uint32_t bit, std::uint32_t& field, std::uint32_t type) {
        const std::uint32_t capabilities = transmit ? adapter.configuredTxOffload : adapter.configuredRxOffload;
        if (!(capabilities & bit)) return;
        (transmit ? adapter.currentTxOffload : adapter.currentRxOffload) |= bit;
        field = type;
    };
    if (e.ipv4.enabled == 1) {
        enable(true, 0x1, current.ipv4Transmit.encapsulation, e.ipv4.encapsulationType);
        enable(false, 0x1, current.ipv4Receive.encapsulation, e.ipv4.encapsulationType);
        enable(true, 0x800, current.lsoV1IPv4.encapsulation, e.ipv4.encapsulationType);
        enable(true, 0x4000, current.lsoV2IPv4.encapsulation, e.ipv4.encapsulationType);
    }
    if (e.ipv6.enabled == 1) {
        enable(true, 0x40, current.ipv6Transmit.encapsulation, e.ipv6.encapsulationType);
        enable(false, 0x40, current.ipv6Receive.encapsulation, e.ipv6.encapsulationType);
        enable(true, 0x8000, current.lsoV2IPv6.encapsulation, e.ipv6.encapsulationType);
    }
    indicateOffload(adapter, request);
    return ndis::status::kSuccess;
}

// Switches single checksum and large-send offloads on or off, keeping three things in step: the tx
// and rx bit masks, the record reported to NDIS and, for receive checksums, the controller's
// register. The first test looks at the current masks, not the configured ones, so one of the bits
// anyOffload looks for has to be on already.
NdisStatus setOffloadParameters(PcieAdapter& adapter, OidRequest& request) {
    if (!anyOffload(adapter.currentTxOffload, adapter.currentRxOffload)) return ndis::status::kNotSupported;
    if (request.informationBufferLength < sizeof(NdisOffloadParameters)) {
        return invalidLength(request, sizeof(NdisOffloadParameters));
    }
    const auto p = read<NdisOffloadParameters>(request);
    if (p.header.type != ndis::object_type::kDefault || p.header.revision == 0 || p.header.size < sizeof p) {
        return ndis::status::kInvalidData;
    }
    request.bytesRead = sizeof p;
    OffloadRecord& current = adapter.currentOffload;
    std::uint32_t& tx = adapter.currentTxOffload;
    std::uint32_t& rx = adapter.currentRxOffload;

    // 1 both off, 2 transmit on only, 3 receive on only, 4 both on; anything else: no change.
    const auto checksum = [&](std::uint8_t value, std::uint32_t bit, std::uint32_t& txField, std::uint32_t& rxField) {
        if (value < 1 || value > 4) return;
        const bool txOn = value == 2 || value == 4;
        const bool rxOn = value == 3 || value == 4;
        // With value 2 and bit 0x20, tx gains 0x20 and rx loses it, whatever they held before.
        tx = txOn ? (tx | bit) : (tx & ~bit);
        rx = rxOn ? (rx | bit) : (rx & ~bit);
        // In the record, on is 1 and off is 2; off isn't written as 0.
        txField = txOn ? 1 : 2;
        rxField = rxOn ? 1 : 2;
    };
    checksum(p.ipv4Checksum, 0x20, current.ipv4Transmit.ipChecksum, current.ipv4Receive.ipChecksum);
    checksum(p.tcpIpv4Checksum, 0x8, current.ipv4Transmit.tcpChecksum, current.ipv4Receive.tcpChecksum);
    checksum(p.udpIpv4Checksum, 0x10, current.ipv4Transmit.udpChecksum, current.ipv4Receive.udpChecksum);
    checksum(p.tcpIpv6Checksum, 0x200, current.ipv6Transmit.tcpChecksum, current.ipv6Receive.tcpChecksum);
    checksum(p.udpIpv6Checksum, 0x400, current.ipv6Transmit.udpChecksum, current.ipv6Receive.udpChecksum);

    // The arithmetic is unsigned, so lsoPayloadMax must be at least 1024. A value of 65536 gives
    // 64512.
    const std::uint32_t maxOffload = adapter.kw.lsoPayloadMax - 1024;
    const std::uint32_t ipv4Type = adapter.oid.encapsulation.ipv4.encapsulationType;
    const std::uint32_t ipv6Type = adapter.oid.encapsulation.ipv6.encapsulationType;
    // For the three large-send settings 1 is off and 2 is on; other values change nothing. Off
    // clears the whole record as well as the bit, so the report shows no leftover sizes or types.
    if (p.lsoV1 == 1) {
        current.lsoV1IPv4 = {};
        tx &= ~0x800u;
    } else if (p.lsoV1 == 2) {
        current.lsoV1IPv4 = {ipv4Type, maxOffload, 2, (tx & 0x1000) ? 1u : 0u, (tx & 0x2000) ? 1u : 0u};
        tx |= 0x800;
    }
    if (p.lsoV2Ipv4 == 1) {
        current.lsoV2IPv4 = {};
        tx &= ~0x4000u;
    } else if (p.lsoV2Ipv4 == 2) {
        // The braces are evaluated before the assignment, so the last two fields carry over what
        // the record held until now.
        current.lsoV2IPv4 = {ipv4Type, maxOffload, 2, current.lsoV2IPv4.tcpOptions, current.lsoV2IPv4.options};
        tx |= 0x4000;
    }
    if (p.lsoV2Ipv6 == 1) {
        current.lsoV2IPv6 = {};
        tx &= ~0x8000u;
    } else if (p.lsoV2Ipv6 == 2) {
        current.lsoV2IPv6 = {ipv6Type, maxOffload, 2, (tx & 0x20000) ? 1u : 0u, (tx & 0x10000) ? 1u : 0u};
        tx |= 0x8000;
    }

    std::uint32_t control = MacRegister(adapter, kReceiveFilterControl);
    // One register bit serves the four TCP and UDP receive checksums, so it stays on while any of
    // them is on: dropping UDP over IPv4 (0x10) with TCP over IPv4 (0x8) still set leaves 0x1000
    // set.
    control = (rx & (0x8 | 0x10 | 0x200 | 0x400)) ? (control | 0x1000) : (control & ~0x1000u);
    // This bit follows the IPv4 header checksum alone.
    control = (rx & 0x20) ? (control | 0x800) : (control & ~0x800u);
    WriteMacRegister(adapter, kReceiveFilterControl, control);
    // Sent after the record is complete, even if each setting in the request meant no change.
    indicateOffload(adapter, request);
    return ndis::status::kSuccess;
}

// BytesRead is the whole buffer when a receive scaling or queue set succeeds.
NdisStatus readAllOnSuccess(OidRequest& request, NdisStatus status) {
    // The handler has already run as an argument of this call. On failure bytesRead keeps its
    // earlier value.
    if (status == ndis::status::kSuccess) request.bytesRead = request.informationBufferLength;
    return status;
}

}  // namespace

// Runs the reflected Ethernet CRC-32 over the address, without the usual final inversion, and
// turns its low nine bits into an index from 0 to 511. The hash therefore needs 16 words of 32
// bits.
std::uint32_t MulticastHashIndex(const std::uint8_t* address, std::uint32_t length) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint32_t i = 0; i < length; ++i) {
        crc ^= address[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    std::uint32_t index = 0;
    // The nine bits are taken in reverse order: CRC bit 0 becomes index bit 8, so low bits of
    // 0x001 give 256 and 0x100 gives 1.
    for (std::uint32_t bit = 0; bit < 9; ++bit) index |= ((crc >> bit) & 1u) << (8 - bit);
    return index;
}

// Judges a list by its length alone and doesn't look at the addresses. An empty list is valid and
// later clears the filter.
NdisStatus ValidateMulticastList(std::uint32_t length, std::uint32_t* bytesRead, std::uint32_t* bytesNeeded) {
    *bytesNeeded = 0;
    *bytesRead = length;
    // Tested before the limit, so 3073 bytes is an invalid length, while 3078 bytes, a whole 513
    // addresses, is a full list.
    if (length % 6 != 0) return ndis::status::kInvalidLength;
    if (length <= kMulticastListBytes) return ndis::status::kPending;
    *bytesNeeded = kMulticastListBytes;
    return ndis::status::kMulticastFull;
}

// Rebuilds the hash from nothing on each call. Several addresses can share a bit, so the bit of a
// dropped address can't simply be cleared while another may still need it.
std::uint32_t SetMulticastList(PcieAdapter& adapter, std::uint32_t count, const std::uint8_t* addresses) {
    adapter.multicastHash.fill(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t n = MulticastHashIndex(addresses + 6 * i, 6);
        // Index 300 lands in word 9, bit 12, since 9 * 32 = 288.
        adapter.multicastHash[n / 32] |= 1u << (n % 32);
    }
    // Zero words are written too; otherwise bits from the former list would stay in the
    // controller. The first failed write ends the loop with the later words unwritten.
    for (std::uint32_t word = 0; word < kMulticastHashWords; ++word) {
        if (std::uint32_t r = WriteMulticastHashEntry(adapter, word, adapter.multicastHash[word])) return r;
    }
    return 0;
}

// Runs the handler for the OID and returns its status. A set that answers kPending here also needs
// a case in ApplyDeferredOidSet, whose default would refuse it.
NdisStatus SetOidInformation(PcieAdapter& adapter, OidRequest& request) {
    switch (request.oid) {
    case oid::kGenCurrentLookahead: return setLookahead(adapter, request);
    case oid::kGenReceiveScaleParameters:
        return readAllOnSuccess(request, SetRssParameters(adapter, request.informationBuffer, request.informationBufferLength));
    case oid::kGenReceiveHash:
        return readAllOnSuccess(request, SetReceiveHash(adapter, request.informationBuffer, request.informationBufferLength));
    case oid::kGenLinkParameters: return setLinkParameters(adapter, request);
    // The OID is known, but any value for it is refused.
    case oid::kGenInterruptModeration: return ndis::status::kInvalidData;
    case oid::kGenVlanId: return validateVlanId(adapter, request);
    case oid::kReceiveFilterFreeQueue:
        return readAllOnSuccess(request, FreeReceiveQueue(adapter, request.informationBuffer, request.informationBufferLength));
    case oid::kReceiveFilterQueueParameters:
        return readAllOnSuccess(request,
                                SetReceiveQueueParameters(adapter, request.informationBuffer, request.informationBufferLength));
    case oid::kReceiveFilterClearFilter:
        return readAllOnSuccess(request, ClearReceiveFilter(adapter, request.informationBuffer, request.informationBufferLength));
    // Only the length goes in; the addresses stay in the request until the deferred step copies
    // them.
    case oid::k8023MulticastList:
        return ValidateMulticastList(request.informationBufferLength, &request.bytesRead, &request.bytesNeeded);
    case oid::kOffloadEncapsulation: return setEncapsulation(adapter, request);
    case oid::kTcpOffloadParameters: return setOffloadParameters(adapter, request);
    // These OIDs are recognised but not offered, which the caller can tell apart from the
    // default's kInvalidOid.
    case oid::kTcpTaskOffload:
    case oid::kTcpConnectionOffloadHardwareCapabilities:
    case oid::kPnpAddWakeUpPattern:
    case oid::kPnpRemoveWakeUpPattern:
    case oid::kPnpEnableWakeUp: return ndis::status::kNotSupported;
    case oid::kPnpSetPower: return ValidateSetPower(adapter, request);
    case oid::kPmParameters: return SetPmParameters(adapter, request);
    case oid::kPmAddWolPattern: return SetAddWolPattern(adapter, request);
    case oid::kPmRemoveWolPattern: return SetRemoveWolPattern(adapter, request);
    case oid::kPmAddProtocolOffload: return SetAddProtocolOffload(adapter, request);
    case oid::kPmRemoveProtocolOffload: return SetRemoveProtocolOffload(adapter, request);
    default: return ndis::status::kInvalidOid;
    }
}

// Second half of the sets that were left pending. Lengths and values aren't checked again, so a
// request may come here only after SetOidInformation has accepted it: the VLAN case reads four
// bytes, and the multicast case copies the full length into a 3072-byte array.
NdisStatus ApplyDeferredOidSet(PcieAdapter& adapter, OidRequest& request) {
    switch (request.oid) {
    case oid::kGenVlanId:
        return applyVlanId(adapter, read<std::uint32_t>(request)) == 0 ? ndis::status::kSuccess : ndis::status::kFailure;
    case oid::k8023MulticastList: {
        const std::uint32_t length = request.informationBufferLength;
        // Clears addresses left from a longer list, which would otherwise remain behind the new
        // ones.
        adapter.oid.multicastList.fill(0);
        // An empty list may come without a buffer, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (length != 0) std::memcpy(adapter.oid.multicastList.data(), request.informationBuffer, length);
        adapter.oid.multicastCount = length / 6;
        // The hash is built from the adapter's own copy, not from the request's buffer.
        return SetMulticastList(adapter, adapter.oid.multicastCount, adapter.oid.multicastList.data()) == 0
                   ? ndis::status::kSuccess
                   : ndis::status::kFailure;
    }
    case oid::kPnpSetPower: return ApplySetPower(adapter, request);
    default: return ndis::status::kInvalidOid;
    }
}

}  // namespace qe1677
