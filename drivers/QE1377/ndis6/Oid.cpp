// NDIS's OID requests. Queries are answered under the adapter lock from what the adapter knows;
// a link query made while the link is not known yet (negotiation or a reset under way) is held
// until it is. Every set that touches the device goes to the deferred worker at PASSIVE_LEVEL:
// vendor requests block, and the dispatcher holds a spin lock.

#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace st = ndis::status;

namespace {

namespace oid {
// The identifiers are grouped by their leading digits. A new one has to be given a case in query
// or handleSet, because both fall through to an error for a number they don't list.
constexpr ndis::Oid kSupportedList = 0x00010101, kHardwareStatus = 0x00010102, kMediaSupported = 0x00010103,
                    kMediaInUse = 0x00010104, kMaximumLookahead = 0x00010105, kMaximumFrameSize = 0x00010106,
                    kLinkSpeed = 0x00010107, kTransmitBufferSpace = 0x00010108, kReceiveBufferSpace = 0x00010109,
                    kTransmitBlockSize = 0x0001010A, kReceiveBlockSize = 0x0001010B, kVendorId = 0x0001010C,
                    kVendorDescription = 0x0001010D, kCurrentPacketFilter = 0x0001010E, kCurrentLookahead = 0x0001010F,
                    kDriverVersion = 0x00010110, kMaximumTotalSize = 0x00010111, kMacOptions = 0x00010113,
                    kMediaConnectStatus = 0x00010114, kMaximumSendPackets = 0x00010115, kVendorDriverVersion = 0x00010116,
                    kPhysicalMedium = 0x00010202, kLinkState = 0x00010207, kLinkParameters = 0x00010208,
                    kInterruptModeration = 0x00010209, kVlanId = 0x0001021C, kMediaConnectStatusEx = 0x0001028A,
                    kStatistics = 0x00020106;
// Each identifier in this group, and in the 0x0102 group further down, is answered by
// statisticsCounter as a single 64-bit number. kStatistics above is the exception: it returns the
// whole block that statisticsInfo builds.
constexpr ndis::Oid kXmitOk = 0x00020101, kRcvOk = 0x00020102, kXmitError = 0x00020103, kRcvError = 0x00020104,
                    kRcvNoBuffer = 0x00020105, kDirectedBytesXmit = 0x00020201, kDirectedFramesXmit = 0x00020202,
                    kMulticastBytesXmit = 0x00020203, kMulticastFramesXmit = 0x00020204, kBroadcastBytesXmit = 0x00020205,
                    kBroadcastFramesXmit = 0x00020206, kDirectedBytesRcv = 0x00020207, kDirectedFramesRcv = 0x00020208,
                    kMulticastBytesRcv = 0x00020209, kMulticastFramesRcv = 0x0002020A, kBroadcastBytesRcv = 0x0002020B,
                    kBroadcastFramesRcv = 0x0002020C, kRcvCrcError = 0x0002020D, kTransmitQueueLength = 0x0002020E,
                    kBytesRcv = 0x00020219, kBytesXmit = 0x0002021A, kRcvDiscards = 0x0002021B, kXmitDiscards = 0x0002021C;
constexpr ndis::Oid kPermanentAddress = 0x01010101, kCurrentAddress = 0x01010102, kMulticastList = 0x01010103,
                    kMaximumListSize = 0x01010104, kOffloadEncapsulation = 0x0101010A;
constexpr ndis::Oid kRcvErrorAlignment = 0x01020101, kXmitOneCollision = 0x01020102, kXmitMoreCollisions = 0x01020103,
                    kXmitDeferred = 0x01020201, kXmitMaxCollisions = 0x01020202, kRcvOverrun = 0x01020203,
                    kXmitUnderrun = 0x01020204, kXmitHeartbeatFailure = 0x01020205, kXmitTimesCrsLost = 0x01020206,
                    kXmitLateCollisions = 0x01020207;
constexpr ndis::Oid kTcpTaskOffload = 0xFC010201, kTcpOffloadParameters = 0xFC01020C,
                    kTcpConnectionOffloadHardwareCapabilities = 0xFC01020F;
constexpr ndis::Oid kPnpCapabilities = 0xFD010100, kPnpSetPower = 0xFD010101, kPnpQueryPower = 0xFD010102,
                    kPnpAddWakeUpPattern = 0xFD010103, kPnpRemoveWakeUpPattern = 0xFD010104, kPnpEnableWakeUp = 0xFD010106;
}  // namespace oid

constexpr std::uint32_t kFilterMulticast = 0x2;
constexpr std::uint32_t kFilterAllMulticast = 0x4;
constexpr std::uint32_t kFilterBroadcast = 0x8;
constexpr std::uint32_t kFilterPromiscuous = 0x20;
// This is 0x20 | 0x8 | 0x4 | 0x2 | 0x1. Bit 0x1 has no constant of its own because
// ApplyPacketFilter doesn't act on it, but a set carrying it is still accepted. A bit outside the
// mask makes handleSet refuse the whole filter.
constexpr std::uint32_t kSupportedFilters = 0x2F;
constexpr std::uint32_t kReceiverEnable = 0x1;
constexpr std::uint32_t kReceiverStopped = 0x2;  // write one to clear
constexpr std::uint32_t kVlanReceive = 0x4;
// An address takes six bytes, so this is the longest list handleSet lets through and the bound
// that the copy in applySet relies on.
constexpr std::uint32_t kMulticastListBytes = lan_driver::kMaxMulticastListSize * 6;
constexpr std::uint32_t kGone = flag::kSurpriseRemoved | flag::kDetaching;  // 0x1000010
constexpr NdisStatus kTaskOffloadCurrentConfig = 0x40020006;
// 4 bytes of header, 4 of the supported mask and 18 counters of 8 bytes: 4 + 4 + 144 = 152. It is
// also the size of Answer's own buffer, so it sets the limit for every answer built there.
constexpr std::uint32_t kStatisticsInfoBytes = 152;
constexpr char kVendorText[] = "Orvane Technology Inc.";

// Stops the MAC receiver, waits for it to say so, and starts it again with the VLAN bit turned.
std::uint32_t toggleVlanReceive(UsbAdapter& adapter, std::uint32_t receive) {
    // Writing the stopped bit as one clears an old indication, so the loop below sees only a stop
    // caused by this write. With receive at 0x5 the value written is 0x6: enable off, VLAN bit
    // kept, stopped cleared.
    if (WriteMacRegister(adapter, reg::kMacReceive, (receive & ~kReceiverEnable) | kReceiverStopped) != 0) return 1;
    // The wait is bounded at 20 reads. Only a failed register access leaves early with 1; running
    // out of reads goes on to the restart.
    for (int read = 0; read < 20; ++read) {
        std::uint32_t value = 0;
        if (ReadMacRegister(adapter, reg::kMacReceive, &value) != 0) return 1;
        if (value & kReceiverStopped) break;
    }
    // The VLAN bit is flipped relative to the value the caller read, not set to a wanted state, so
    // call this only when the bit is known to be wrong. From 0x5 this writes 0x3: VLAN bit off,
    // receiver on, stopped cleared.
    return WriteMacRegister(adapter, reg::kMacReceive, (receive ^ kVlanReceive) | kReceiverEnable | kReceiverStopped);
}

// An answer to a query: up to 152 bytes of its own, or bytes the adapter holds.
struct Answer {
    std::uint8_t own[kStatisticsInfoBytes] = {};
    // data starts out pointing into the same object, so a copied Answer would still point at the
    // first one's buffer. Pass it by reference, as the functions here do.
    const void* data = own;
    std::uint32_t length = 0;
    NdisStatus status = st::kSuccess;

    void u32(std::uint32_t value) { put(&value, 4); }
    void u64(std::uint64_t value) { put(&value, 8); }
    void put(const void* bytes, std::uint32_t size) {
        // The size is not checked here: a caller must stay within the 152 bytes of own. Longer
        // data, such as the OID list, is answered by pointing data at the adapter's storage.
        std::memcpy(own, bytes, size);
        data = own;
        length = size;
    }
};

std::uint64_t total(const UsbAdapter& adapter, unsigned index) { return adapter.statistics.counter[index]; }
std::uint64_t transferFailures(const UsbAdapter& adapter) { return adapter.tx.framesFailed.load(); }

// The statistics OIDs; false for any other.
bool statisticsCounter(const UsbAdapter& adapter, ndis::Oid id, std::uint64_t* value) {
    // The result has two uses. query takes the value from it, and handleQuery calls it again just
    // to learn that the OID is a 64-bit counter with its own length rule.
    const auto t = [&](unsigned index) { return total(adapter, index); };
    switch (id) {
        case oid::kXmitOk: *value = adapter.statistics.txFrames; return true;
        case oid::kRcvOk: *value = adapter.statistics.rxFrames; return true;
        // The same sum appears in statisticsInfo, as does the receive one below. Change both
        // places together or the single counters and the block will disagree.
        case oid::kXmitError: *value = transferFailures(adapter) + t(24) + t(25) + t(29) + t(30); return true;
        case oid::kRcvError: *value = t(4) + t(6) + t(1) + t(0); return true;
        // Both OIDs report counter 6, which is also one of the terms of kRcvError.
        case oid::kRcvNoBuffer:
        case oid::kRcvDiscards: *value = t(6); return true;
        case oid::kDirectedBytesXmit: *value = t(31); return true;
        case oid::kDirectedFramesXmit: *value = t(34); return true;
        case oid::kMulticastBytesXmit: *value = t(33); return true;
        case oid::kMulticastFramesXmit: *value = t(36); return true;
        case oid::kBroadcastBytesXmit: *value = t(32); return true;
        case oid::kBroadcastFramesXmit: *value = t(35); return true;
        case oid::kDirectedBytesRcv: *value = t(7); return true;
        case oid::kDirectedFramesRcv: *value = t(10); return true;
        case oid::kMulticastBytesRcv: *value = t(9); return true;
        case oid::kMulticastFramesRcv: *value = t(12); return true;
        case oid::kBroadcastBytesRcv: *value = t(8); return true;
        case oid::kBroadcastFramesRcv: *value = t(11); return true;
        case oid::kRcvCrcError: *value = t(0); return true;
        case oid::kTransmitQueueLength: *value = adapter.tx.outstanding.load(); return true;
        case oid::kBytesRcv: *value = adapter.statistics.rxBytes; return true;
        case oid::kBytesXmit: *value = adapter.statistics.txBytes; return true;
        case oid::kXmitDiscards: *value = transferFailures(adapter); return true;
        case oid::kRcvErrorAlignment: *value = t(1); return true;
        case oid::kXmitOneCollision: *value = t(27); return true;
        case oid::kXmitMoreCollisions: *value = t(28); return true;
        case oid::kXmitMaxCollisions: *value = t(29); return true;
        case oid::kXmitHeartbeatFailure:
        case oid::kXmitTimesCrsLost: *value = t(25); return true;
        case oid::kXmitLateCollisions: *value = t(30); return true;
        // These are answered with zero rather than refused, so a caller that asks for them gets a
        // success.
        case oid::kXmitDeferred:
        case oid::kRcvOverrun:
        case oid::kXmitUnderrun: *value = 0; return true;
        default: return false;
    }
}

void statisticsInfo(const UsbAdapter& adapter, Answer& answer) {
    const auto t = [&](unsigned index) { return total(adapter, index); };
    const ndis::ObjectHeader header{ndis::object_type::kDefault, 1, kStatisticsInfoBytes};
    // The mask has 18 bits set, as many as there are entries in fields.
    const std::uint32_t supported = 0x003F87FF;
    // The position in this array is the layout the caller reads: entry n lands at byte 8 + 8 * n.
    // Receive entries and transmit entries are interleaved, so don't sort or insert.
    const std::uint64_t fields[18] = {
        t(6), t(4) + t(1) + t(0) + t(6), adapter.statistics.rxBytes, t(10), t(12), t(11), adapter.statistics.txBytes,
        t(34), t(36), t(35), t(24) + t(25) + t(30) + t(29) + transferFailures(adapter), transferFailures(adapter),
        t(7), t(9), t(8), t(31), t(33), t(32),
    };
    std::memcpy(answer.own, &header, 4);
    std::memcpy(answer.own + 4, &supported, 4);
    std::memcpy(answer.own + 8, fields, sizeof fields);
    answer.data = answer.own;
    answer.length = kStatisticsInfoBytes;
}

bool heldOid(ndis::Oid id) {
    // Each OID named here needs a case in linkAnswer, which produces the late answer; without one
    // the held request would end in kFailure. It also needs the right size in handleQuery's length
    // check.
    return id == oid::kLinkSpeed || id == oid::kMediaConnectStatus || id == oid::kMediaConnectStatusEx || id == oid::kLinkState;
}

bool wakeKeywords(const Keywords& kw) { return kw.wolPmSettings || kw.wolMpSettings || kw.wolCSettings; }

// The answer to a held link query, now that the link is known.
void linkAnswer(const UsbAdapter& adapter, ndis::Oid id, Answer& answer) {
    // Used on both paths: by query at once when the link is known, and by
    // CompletePendingOidRequest for a request that was held. The caller holds the adapter lock in
    // both cases.
    const bool down = adapter.anyFlag(flag::kLinkDown);
    switch (id) {
        case oid::kLinkSpeed: answer.u32(static_cast<std::uint32_t>(GetLinkSpeed(adapter))); break;
        // Here zero stands for connected and one for disconnected, unlike the next case, which
        // uses the kMedia constants.
        case oid::kMediaConnectStatus: answer.u32(down ? 1 : 0); break;
        case oid::kMediaConnectStatusEx: answer.u32(down ? kMediaDisconnected : kMediaConnected); break;
        case oid::kLinkState: {
            const ndis::LinkState record = LinkStateRecord(adapter, down ? kMediaDisconnected : kMediaConnected);
            answer.put(&record, sizeof record);
            break;
        }
        default: answer.status = st::kFailure;
    }
}

void query(UsbAdapter& adapter, ndis::OidRequest& request, Answer& answer) {
    // In this switch a return keeps the answer's initial kSuccess, while a break leads to the
    // kNotSupported at the end. The caller's buffer is neither checked nor written here;
    // handleQuery does both afterwards.
    const Keywords& kw = adapter.kw;
    // The default is filled in on first use: a jumboPacket of 1514 gives 1500. A set of zero
    // brings the default back at the next query.
    if (adapter.lookaheadSize == 0 && (request.oid == oid::kMaximumLookahead || request.oid == oid::kCurrentLookahead)) {
        adapter.lookaheadSize = kw.jumboPacket - 14;
    }
    std::uint64_t counter = 0;
    switch (request.oid) {
        case oid::kSupportedList:
            // The answer points into the adapter instead of copying. That holds because
            // handleQuery copies it out before the dispatcher lets go of the lock.
            answer.data = adapter.supportedOids.data();
            answer.length = adapter.supportedOidsLength;
            return;
        case oid::kHardwareStatus:
        case oid::kMediaSupported:
        case oid::kMediaInUse:
        case oid::kOffloadEncapsulation: return answer.u32(0);
        case oid::kMaximumLookahead:
        case oid::kCurrentLookahead: return answer.u32(adapter.lookaheadSize);
        case oid::kMaximumFrameSize: return answer.u32(kw.jumboPacket - 14);
        case oid::kTransmitBufferSpace: return answer.u32(kw.txBurstMax * kw.maxTcbs);
        case oid::kReceiveBufferSpace: return answer.u32(kw.rxBurstMax * kw.maxRcbs);
        case oid::kTransmitBlockSize:
        case oid::kReceiveBlockSize:
        case oid::kMaximumTotalSize: return answer.u32(kw.jumboPacket);
        case oid::kVendorId: {
            std::uint32_t id = 0;
            // The first address byte becomes the low byte of the number. An address starting 00 11
            // 22 04 reads as 0x04221100, and with 0x13000000 merged in it becomes 0x17221100.
            std::memcpy(&id, adapter.permanentAddress.data(), 4);
            id |= 0x13000000;
            return answer.u32(id == 0 ? 0x1300800F : id);
        }
        case oid::kVendorDescription: return answer.put(kVendorText, sizeof kVendorText);
        case oid::kVendorDriverVersion: return answer.u32(0x00030005);
        case oid::kCurrentPacketFilter: return answer.u32(adapter.packetFilter);
        case oid::kDriverVersion: {
            // This answer is two bytes long, not four, so a caller's two-byte buffer is enough.
            const std::uint16_t version = 0x0600;
            return answer.put(&version, 2);
        }
        // The two values differ by 0x240, the bits that are reported only when priorityVlanTag is
        // nonzero.
        case oid::kMacOptions: return answer.u32(kw.priorityVlanTag != 0 ? 0x2CD : 0x8D);
        // The transmit buffer space counted in full-size packets, rounded down. With txBurstMax
        // 16384, maxTcbs 4 and jumboPacket 1514 it is 65536 / 1514 = 43.
        case oid::kMaximumSendPackets: return answer.u32(kw.txBurstMax * kw.maxTcbs / kw.jumboPacket);
        case oid::kPhysicalMedium: return answer.u32(14);
        case oid::kLinkSpeed:
        case oid::kMediaConnectStatus:
        case oid::kMediaConnectStatusEx:
        case oid::kLinkState: return linkAnswer(adapter, request.oid, answer);
        case oid::kLinkParameters: {
            const ndis::LinkState link = LinkStateRecord(adapter, kMediaConnected);
            // The fields sit at the offsets that applyLinkParameters reads back from a set: duplex
            // at 4, transmit speed at 8, pause at 24 and flags at 28. Keep the two in step.
            std::uint8_t record[32] = {};
            const ndis::ObjectHeader header{ndis::object_type::kDefault, 1, 32};
            const std::uint32_t flags = 15;
            std::memcpy(record, &header, 4);
            std::memcpy(record + 4, &link.mediaDuplexState, 4);
            std::memcpy(record + 8, &link.xmitLinkSpeed, 8);
            std::memcpy(record + 16, &link.rcvLinkSpeed, 8);
            std::memcpy(record + 24, &link.pauseFunctions, 4);
            std::memcpy(record + 28, &flags, 4);
            return answer.put(record, sizeof record);
        }
        case oid::kInterruptModeration: {
            const std::uint32_t record[3] = {0x000C0180, 0, 1};  // header 0x80, revision 1, size 12
            return answer.put(record, sizeof record);
        }
        case oid::kVlanId:
            if (kw.priorityVlanTag == 0) break;
            return answer.u32(kw.vlanId);
        case oid::kStatistics: return statisticsInfo(adapter, answer);
        case oid::kPermanentAddress: return answer.put(adapter.permanentAddress.data(), 6);
        case oid::kCurrentAddress: return answer.put(adapter.currentAddress.data(), 6);
        case oid::kMulticastList:
            answer.data = adapter.multicastList.data();
            answer.length = adapter.multicastCount * 6;
            return;
        case oid::kMaximumListSize: return answer.u32(lan_driver::kMaxMulticastListSize);
        case oid::kPnpCapabilities: {
            if (kw.powerManagement == 0) break;
            // A wake kind whose keyword is off is reported as zero, the others with the configured
            // lowest state. The first word is always zero.
            const std::uint32_t record[4] = {0, kw.wolMpSettings ? kw.lowestDxWakeState : 0,
                                             kw.wolPmSettings ? kw.lowestDxWakeState : 0, kw.wolCSettings ? kw.lowestDxWakeState : 0};
            return answer.put(record, sizeof record);
        }
        case oid::kPnpQueryPower:
            // The length is tested before the keyword, so an empty buffer gets kInvalidLength even
            // where power management is off.
            if (request.informationBufferLength == 0) {
                answer.status = st::kInvalidLength;
                return;
            }
            if (kw.powerManagement == 0) break;
            return answer.u32(0);
        case oid::kPnpEnableWakeUp:
            if (!wakeKeywords(kw)) break;
            // Turns the adapter's own wake bits back into the request's numbering: 0x4 to 1, 0x2
            // to 2, 0x20 to 4. A wakeFlags of 0x24 is reported as 5. The set in handleSet does the
            // reverse, so the two mappings must match.
            return answer.u32((adapter.wakeFlags & 0x4 ? 1u : 0u) | (adapter.wakeFlags & 0x2 ? 2u : 0u) |
                              (adapter.wakeFlags & 0x20 ? 4u : 0u));
        default:
            if (statisticsCounter(adapter, request.oid, &counter)) {
                answer.u64(counter);
                return;
            }
            break;
    }
    answer.status = st::kNotSupported;
}

NdisStatus handleQuery(UsbAdapter& adapter, ndis::OidRequest& request) {
    request.bytesWritten = 0;
    request.bytesNeeded = 0;
    if (adapter.anyFlag(kGone)) return st::kNotAccepted;
    // Only the four link OIDs wait; other queries are answered from the current state whatever the
    // link is doing.
    if (heldOid(request.oid) && (adapter.autoNegPending || adapter.anyFlag(flag::kResetting))) {
        const std::uint32_t need = request.oid == oid::kLinkState ? sizeof(ndis::LinkState) : 4;
        // The size has to be checked before the request is held, because CompletePendingOidRequest
        // copies the answer without looking at the length again.
        if (request.informationBufferLength < need) {
            request.bytesNeeded = need;
            return st::kBufferTooShort;
        }
        adapter.setFlags(flag::kOidPending);
        // There is a single slot for held queries and deferred sets alike, which is enough because
        // NDIS hands a miniport one OID request at a time. No work item is queued: the request
        // stays here until CompletePendingOidRequest takes it.
        adapter.pendingOid = &request;
        return st::kPending;
    }
    Answer answer;
    query(adapter, request, answer);
    if (answer.status != st::kSuccess) return answer.status;
    std::uint32_t length = answer.length;
    std::uint64_t counter = 0;
    if (statisticsCounter(adapter, request.oid, &counter)) {
        // A 64-bit counter: 4 to 7 bytes take its low half.
        request.bytesNeeded = 8;
        if (request.informationBufferLength < 4) return st::kBufferTooShort;
        // A 6-byte buffer gets 4 bytes and a success, with bytesNeeded left at 8 to tell the
        // caller the full width. A counter of 0x100000005 then reads as 5. The copy takes the low
        // half because the value is stored low byte first.
        length = request.informationBufferLength >= 8 ? 8 : 4;
    } else if (length > request.informationBufferLength) {
        request.bytesNeeded = length;
        return st::kBufferTooShort;
    }
    // An empty answer copies nothing: the caller's buffer may then be absent.
    if (length) std::memcpy(request.informationBuffer, answer.data, length);
    request.bytesWritten = length;
    return st::kSuccess;
}

// ---- sets

// What a set leaves for the deferred worker, stored with the pending request.
NdisStatus defer(UsbAdapter& adapter, ndis::OidRequest& request) {
    // The worker reads parameters straight from the buffer, so an empty one is refused here. The
    // multicast list is the exception, since an empty list is a valid request to clear it.
    if (adapter.anyFlag(flag::kNotReady) || (request.informationBufferLength == 0 && request.oid != oid::kMulticastList)) {
        return st::kNotAccepted;
    }
    adapter.setFlags(flag::kOidPending);
    // The reference belongs to the queued work item and keeps the adapter alive until
    // DeferredOidSetWorkItem gives it back. It has to be taken before the queueing, as the worker
    // may start at once.
    ReferenceAdapter(adapter);
    // Must be stored before the work item is queued: the worker picks the request up from this
    // slot as its first step, before it takes the lock.
    adapter.pendingOid = &request;
    ndis::queueIoWorkItem(adapter.deferredOidWork, DeferredOidSetWorkItem, &adapter);
    return st::kPending;
}

std::uint32_t u32At(const ndis::OidRequest& request, std::uint32_t offset = 0) {
    std::uint32_t value = 0;
    // memcpy is used because the buffer need not be aligned for a 32-bit read. The caller must
    // already have checked that offset + 4 bytes are there.
    std::memcpy(&value, static_cast<const std::uint8_t*>(request.informationBuffer) + offset, 4);
    return value;
}

bool offloadsConfigured(const UsbAdapter& adapter) {
    // The masks are the bits that setEncapsulation tests: 0x1, 0x40, 0x800, 0x4000 and 0x8000 make
    // 0xC841 for transmit, 0x1 and 0x40 make 0x41 for receive. If none is on, both encapsulation
    // and offload parameter sets are refused.
    return (adapter.txOffloadMask & 0xC841) || (adapter.rxOffloadMask & 0x41);
}

NdisStatus setEncapsulation(UsbAdapter& adapter, ndis::OidRequest& request) {
    // This set changes only the adapter's records and never touches the device, so it finishes
    // under the lock instead of going through defer.
    if (!offloadsConfigured(adapter)) return st::kNotSupported;
    if (request.informationBufferLength < 28) {
        request.bytesNeeded = 28;
        return st::kInvalidLength;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(request.informationBuffer);
    ndis::ObjectHeader header;
    std::memcpy(&header, bytes, 4);
    const std::uint32_t v4Enabled = u32At(request, 4), v4Type = u32At(request, 8);
    const std::uint32_t v6Enabled = u32At(request, 16), v6Type = u32At(request, 20);
    // A type must contain at least one of the bits 0x10 and 0x2. It is checked only for a family
    // whose enabled word is exactly 1; the type of any other is ignored.
    const auto typeOk = [](std::uint32_t type) { return (type & 0x12) != 0; };
    if (header.type != 0xA8 || header.revision < 1 || header.size < 28 || (v4Enabled == 1 && !typeOk(v4Type)) ||
        (v6Enabled == 1 && !typeOk(v6Type))) {
        return st::kInvalidData;
    }
    request.bytesRead = 28;
    // The raw 28 bytes are kept because applyOffloadParameters later takes the types from offsets
    // 8 and 20 when it switches large send on.
    std::memcpy(adapter.encapsulation.data(), bytes, 28);
    lan_offload::OffloadRecord& c = adapter.currentOffload;
    const std::uint32_t t = adapter.txOffloadMask, r = adapter.rxOffloadMask;
    // Only groups whose offload bit is on take the new type. A family that isn't enabled keeps
    // what its groups held before.
    if (v4Enabled == 1) {
        if (t & 0x1) c.ipv4Transmit.encapsulation = v4Type;
        if (r & 0x1) c.ipv4Receive.encapsulation = v4Type;
        if (t & 0x800) c.lsoV1IPv4.encapsulation = v4Type;
        if (t & 0x4000) c.lsoV2IPv4.encapsulation = v4Type;
    }
    if (v6Enabled == 1) {
        if (t & 0x40) c.ipv6Transmit.encapsulation = v6Type;
        if (r & 0x40) c.ipv6Receive.encapsulation = v6Type;
        if (t & 0x8000) c.lsoV2IPv6.encapsulation = v6Type;
    }
    return st::kSuccess;
}

// The offload parameters applied to copies of the masks and the configuration; the caller keeps
// them only when the set is accepted.
void applyOffloadParameters(const UsbAdapter& adapter, const std::uint8_t* p, std::uint32_t& t, std::uint32_t& r,
                            lan_offload::OffloadRecord& c) {
    struct Checksum {
        std::uint8_t value;
        std::uint32_t bit;
        std::uint32_t* tx;
        std::uint32_t* rx;
    };
    // Each row ties one parameter byte to its mask bit and to the two fields that report it. The
    // same bit is used in the transmit and the receive mask.
    const Checksum checksums[] = {
        {p[4], 0x20, &c.ipv4Transmit.ipChecksum, &c.ipv4Receive.ipChecksum},
        {p[5], 0x8, &c.ipv4Transmit.tcpChecksum, &c.ipv4Receive.tcpChecksum},
        {p[6], 0x10, &c.ipv4Transmit.udpChecksum, &c.ipv4Receive.udpChecksum},
        {p[7], 0x200, &c.ipv6Transmit.tcpChecksum, &c.ipv6Receive.tcpChecksum},
        {p[8], 0x400, &c.ipv6Transmit.udpChecksum, &c.ipv6Receive.udpChecksum},
    };
    for (const Checksum& k : checksums) {
        // 1 turns both directions off, 2 leaves transmit only, 3 receive only, 4 both; zero and
        // anything above 4 change nothing. With p[5] at 3, bit 0x8 is cleared in t and set in r,
        // and the IPv4 TCP fields become 0 and 1.
        if (k.value < 1 || k.value > 4) continue;
        const bool txOn = k.value == 2 || k.value == 4, rxOn = k.value == 3 || k.value == 4;
        t = txOn ? t | k.bit : t & ~k.bit;
        r = rxOn ? r | k.bit : r & ~k.bit;
        *k.tx = txOn;
        *k.rx = rxOn;
    }
    // The subtraction is unsigned, so lsoBurstMax has to be at least 1024.
    const std::uint32_t size = adapter.kw.lsoBurstMax - 1024;
    std::uint32_t v4Type = 0, v6Type = 0;
    std::memcpy(&v4Type, adapter.encapsulation.data() + 8, 4);
    std::memcpy(&v6Type, adapter.encapsulation.data() + 20, 4);
    const auto lso = [&](std::uint8_t value, std::uint32_t bit, lan_offload::LsoGroup& group, std::uint32_t type,
                         std::uint32_t options, std::uint32_t tcpOptions) {
        // 1 switches the offload off and empties its group, 2 switches it on and refills the
        // group; any other value leaves both alone. Refilling also picks up the latest
        // encapsulation type.
        if (value == 1) {
            t &= ~bit;
            group = {};
        } else if (value == 2) {
            t |= bit;
            // The initializer is positional, and the two option values go in the opposite order to
            // the lambda's parameters: tcpOptions first, then options.
            group = {type, size, 2, tcpOptions, options};
        }
    };
    // Byte 10 of the parameters is not read here, hence the jump from p[9] to p[11].
    lso(p[9], 0x800, c.lsoV1IPv4, v4Type, (t & 0x1000) ? 1 : 0, (t & 0x2000) ? 1 : 0);
    lso(p[11], 0x4000, c.lsoV2IPv4, v4Type, 0, 0);
    lso(p[12], 0x8000, c.lsoV2IPv6, v6Type, (t & 0x10000) ? 1 : 0, (t & 0x20000) ? 1 : 0);
}

NdisStatus handleSet(UsbAdapter& adapter, ndis::OidRequest& request) {
    request.bytesRead = 0;
    request.bytesNeeded = 0;
    if (adapter.anyFlag(kGone)) return st::kNotAccepted;
    const Keywords& kw = adapter.kw;
    const std::uint32_t length = request.informationBufferLength;
    // Accepts one exact length and otherwise leaves the wanted size in bytesNeeded, so that the
    // caller can return kInvalidLength directly.
    const auto needExactly = [&](std::uint32_t size) {
        if (length == size) return true;
        request.bytesNeeded = size;
        return false;
    };
    switch (request.oid) {
        case oid::kCurrentPacketFilter: {
            if (!needExactly(4)) return st::kInvalidLength;
            request.bytesRead = 4;
            const std::uint32_t filter = u32At(request);
            if (filter & ~kSupportedFilters) return st::kNotSupported;
            // packetFilter is updated only after the device has taken a filter in full. A filter
            // that failed can therefore be sent again and won't be mistaken for the current one.
            if (filter == adapter.packetFilter) return st::kSuccess;
            return defer(adapter, request);
        }
        case oid::kCurrentLookahead:
            if (!needExactly(4)) return st::kInvalidLength;
            request.bytesRead = 4;
            adapter.lookaheadSize = u32At(request);
            return st::kSuccess;
        case oid::kLinkParameters:
            if (length < 32) {
                request.bytesNeeded = 32;
                return st::kInvalidLength;
            }
            request.bytesRead = 32;
            return defer(adapter, request);
        case oid::kVlanId: {
            if (kw.priorityVlanTag == 0) return st::kNotSupported;
            if (!needExactly(4)) return st::kInvalidLength;
            request.bytesRead = 4;
            // A VLAN ID has 12 bits: a larger value would set a bit past the device's table.
            if (u32At(request) > 4095) return st::kInvalidData;
            const NdisStatus result = defer(adapter, request);
            // Storing after defer is in time: the dispatcher still holds the lock, and the worker
            // has to take it before it applies anything. A refused request leaves both IDs as they
            // were. The old ID is kept so that applyVlanId can remove its table bit.
            if (result == st::kPending) {
                adapter.previousVlanId = kw.vlanId;
                adapter.kw.vlanId = u32At(request);
            }
            return result;
        }
        case oid::kMulticastList:
            request.bytesRead = length;
            // Zero passes this test and means an empty list; 20 bytes leave a remainder of 2 and
            // are refused.
            if (length % 6) return st::kInvalidLength;
            if (length > kMulticastListBytes) {
                request.bytesNeeded = kMulticastListBytes;
                return st::kMulticastFull;
            }
            return defer(adapter, request);
        case oid::kOffloadEncapsulation: return setEncapsulation(adapter, request);
        case oid::kTcpOffloadParameters: {
            if (!offloadsConfigured(adapter)) return st::kNotSupported;
            if (length < 20) {
                request.bytesNeeded = 20;
                return st::kInvalidLength;
            }
            const auto* p = static_cast<const std::uint8_t*>(request.informationBuffer);
            // Bytes 2 and 3 are the header's size, low byte first: 0x14 0x00 is 20, the smallest
            // accepted.
            if (p[0] != ndis::object_type::kDefault || p[1] < 1 || (p[2] | p[3] << 8) < 20) return st::kInvalidData;
            request.bytesRead = 20;
            // The changes are worked out on copies, so that a request which defer turns down
            // leaves the masks and the reported configuration untouched.
            std::uint32_t t = adapter.txOffloadMask, r = adapter.rxOffloadMask;
            lan_offload::OffloadRecord c = adapter.currentOffload;
            applyOffloadParameters(adapter, p, t, r, c);
            const NdisStatus result = defer(adapter, request);
            if (result == st::kPending) {
                adapter.txOffloadMask = t;
                adapter.rxOffloadMask = r;
                adapter.currentOffload = c;
            }
            return result;
        }
        case oid::kPnpEnableWakeUp: {
            if (!needExactly(4)) return st::kInvalidLength;
            request.bytesRead = 4;
            if (kw.powerManagement == 0 || !wakeKeywords(kw)) return st::kNotSupported;
            // In low power the request is reported as done, and the wake flags stay as they are.
            if (adapter.anyFlag(flag::kLowPower)) return st::kSuccess;
            const std::uint32_t wanted = u32At(request);
            // A kind is taken only when its keyword is on. A request for 0x7 with just
            // wolPmSettings on stores 0x2; with all three on it stores 0x26.
            adapter.wakeFlags = (wanted & 0x1 && kw.wolMpSettings ? 0x4u : 0u) | (wanted & 0x2 && kw.wolPmSettings ? 0x2u : 0u) |
                                (wanted & 0x4 && kw.wolCSettings ? 0x20u : 0u);
            return st::kSuccess;
        }
        case oid::kTcpTaskOffload:
        case oid::kTcpConnectionOffloadHardwareCapabilities: return st::kNotSupported;
        case oid::kInterruptModeration: return st::kInvalidData;
        case oid::kPnpSetPower:
            // A configured status ends the request here with no power change. kPending must not be
            // returned this way: nothing would have been queued, so the request would never be
            // completed. It therefore takes the normal path, as 0xFFFFFFFF does.
            if (kw.oidSetPowerRetSts != 0xFFFFFFFF && kw.oidSetPowerRetSts != static_cast<std::uint32_t>(st::kPending)) {
                return static_cast<NdisStatus>(kw.oidSetPowerRetSts);
            }
            if (!needExactly(4)) return st::kInvalidLength;
            request.bytesRead = 4;
            if (adapter.anyFlag(flag::kSurpriseRemoved)) return st::kNotAccepted;
            if (kw.powerManagement == 0) return st::kNotSupported;
            return defer(adapter, request);
        // Both pattern calls run with the adapter lock held, unlike the sets that go through
        // defer.
        case oid::kPnpAddWakeUpPattern: return AddWakePattern(adapter, request);
        case oid::kPnpRemoveWakeUpPattern: return RemoveWakePattern(adapter, request);
        default: return st::kInvalidOid;
    }
}

// ---- the deferred worker

NdisStatus applyLinkParameters(UsbAdapter& adapter, const ndis::OidRequest& request) {
    Keywords& kw = adapter.kw;
    const auto* p = static_cast<const std::uint8_t*>(request.informationBuffer);
    // handleSet has made sure that 32 bytes are present. Only the speed at offset 8 is used; the
    // second one, at offset 16, is not read.
    std::uint32_t duplex = 0, pause = 0, flags = 0;
    std::uint64_t speed = 0;
    std::memcpy(&duplex, p + 4, 4);
    std::memcpy(&speed, p + 8, 8);
    std::memcpy(&pause, p + 24, 4);
    std::memcpy(&flags, p + 28, 4);
    // The request gives bits per second: 100'000'000 becomes 100. Below, any speed other than 10
    // or 100, zero included, lands in the last branch.
    const std::uint64_t mbits = speed / 1'000'000;
    const bool half = duplex == 1;
    std::uint32_t mediaType = 0, speedDuplex = 0, advertised = kw.advertisedCapabilities;
    // Nonzero flags leave speedDuplex at 0 and use the low media types; zero flags force a mode.
    // For 100 Mbit half duplex the first gives mediaType 3, the second mediaType 8 with
    // speedDuplex 3.
    if (flags != 0) {
        if (mbits == 10) {
            mediaType = half ? 1 : 2;
        } else if (mbits == 100) {
            mediaType = half ? 3 : 4;
        } else {
            mediaType = 0;
            advertised = 0x1F;
        }
    } else if (mbits == 10) {
        mediaType = half ? 6 : 7;
        speedDuplex = half ? 1 : 2;
    } else if (mbits == 100) {
        mediaType = half ? 8 : 9;
        speedDuplex = half ? 3 : 4;
    } else {
        mediaType = half ? 0xB : 0xA;
        speedDuplex = half ? 5 : 6;
    }
    // The numbering differs from the request's: 0 stays 0, 1 becomes 2, 2 becomes 3, and any other
    // value becomes 1.
    const std::uint32_t flowControl = pause == 0 ? 0 : pause == 1 ? 2 : pause == 2 ? 3 : 1;
    // Nothing here writes to the device. Settings equal to the current ones return without asking
    // for a reset, so repeating a request doesn't disturb the link.
    if (mediaType != kw.mediaType || speedDuplex != kw.speedDuplex || flowControl != kw.flowControl ||
        advertised != kw.advertisedCapabilities) {
        kw.mediaType = mediaType;
        kw.speedDuplex = speedDuplex;
        kw.flowControl = flowControl;
        kw.advertisedCapabilities = advertised;
        // The reset applies them.
        if (!adapter.anyFlag(flag::kNoErrorRecording)) adapter.setFlags(flag::kHardwareError);
    }
    return st::kSuccess;
}

std::uint32_t setVlanBit(UsbAdapter& adapter, std::uint32_t id, bool on) {
    // The table has one bit per VLAN ID, 32 to a word, so the word is read first to keep its other
    // IDs. ID 100 is word 3, bit 4. IDs must not exceed 4095, which handleSet ensures for new
    // ones.
    std::uint32_t word = 0;
    if (ReadVlanTableEntry(adapter, id / 32, &word) != 0) return 1;
    word = on ? word | 1u << (id % 32) : word & ~(1u << (id % 32));
    return WriteVlanTableEntry(adapter, id / 32, word);
}

NdisStatus applyVlanId(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    // The old bit has to go before the new one is set. When the same ID is set again, the opposite
    // order would remove the bit just written.
    if (adapter.previousVlanId != 0 && setVlanBit(adapter, adapter.previousVlanId, false) != 0) return st::kFailure;
    if (kw.priorityVlanTag == 0) return st::kSuccess;
    std::uint32_t filter = 0;
    if (ReadMacRegister(adapter, reg::kReceiveFilter, &filter) != 0) return st::kFailure;
    if (kw.vlanId != 0) {
        // The filter bits 0x60 go with a nonzero ID, the same rule that ApplyPacketFilter follows.
        // The register is written last, after the table holds the new ID, so filtering doesn't
        // start against a table without it.
        filter |= 0x60;
        if (setVlanBit(adapter, kw.vlanId, true) != 0) return st::kFailure;
    } else {
        filter &= ~0x60u;
    }
    return WriteMacRegister(adapter, reg::kReceiveFilter, filter) == 0 ? st::kSuccess : st::kFailure;
}

NdisStatus applyOffloads(UsbAdapter& adapter, ndis::OidRequest& request) {
    const std::uint32_t r = adapter.rxOffloadMask;
    // 0x618 combines the TCP and UDP checksum bits 0x8, 0x10, 0x200 and 0x400, while 0x20 is the
    // IPv4 header one. A receive mask of 0x28 sets both register bits, 0x1800; a mask with none of
    // them clears both.
    if (ModifyMacRegister(adapter, reg::kReceiveFilter, 0x1800, (r & 0x618 ? 0x1000 : 0) | (r & 0x20 ? 0x800 : 0)) != 0) {
        return st::kFailure;
    }
    ndis::StatusIndication indication;
    indication.header = {ndis::object_type::kStatusIndication, 1, 112};
    indication.sourceHandle = adapter.adapterHandle;
    indication.statusCode = kTaskOffloadCurrentConfig;
    // The indication carries the ID of the request that caused the change. It is sent only after
    // the register write has succeeded, and before the request itself is completed.
    indication.requestId = request.requestId;
    indication.statusBuffer = &adapter.currentOffload;
    indication.statusBufferSize = 112;
    ndis::indicateStatusEx(adapter.adapterHandle, &indication);
    return st::kSuccess;
}

NdisStatus applySet(UsbAdapter& adapter, ndis::OidRequest& request) {
    // Runs in the worker without the lock, since the register calls can block. Every OID that
    // handleSet defers needs a case here, or its request ends in kInvalidOid.
    if (request.requestType != ndis::RequestType::SetInformation) return st::kSuccess;
    switch (request.oid) {
        case oid::kCurrentPacketFilter:
            return ApplyPacketFilter(adapter, u32At(request)) == 0 ? st::kSuccess : st::kFailure;
        case oid::kLinkParameters: return applyLinkParameters(adapter, request);
        case oid::kVlanId: return applyVlanId(adapter);
        case oid::kMulticastList:
            // Cleared first so that entries beyond a shorter new list don't keep old addresses.
            adapter.multicastList = {};
            // An empty list (no buffer at all) clears the table.
            if (request.informationBufferLength != 0) {
                std::memcpy(adapter.multicastList.data(), request.informationBuffer, request.informationBufferLength);
            }
            // 18 bytes make 3 addresses. The count has to be in place before SetMulticastList,
            // which hashes exactly that many entries.
            adapter.multicastCount = request.informationBufferLength / 6;
            return SetMulticastList(adapter) == 0 ? st::kSuccess : st::kFailure;
        case oid::kTcpOffloadParameters: return applyOffloads(adapter, request);
        case oid::kPnpSetPower: return SetPowerFromOid(adapter, u32At(request));
        default: return st::kInvalidOid;
    }
}

void completePending(UsbAdapter& adapter, ndis::OidRequest* request, NdisStatus status) {
    ndis::oidRequestComplete(adapter.adapterHandle, request, status);
}

}  // namespace

void DeferredOidSetWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    ndis::OidRequest* request = adapter.pendingOid;
    NdisStatus result = st::kSuccess;
    kern::Irql irql = adapter.lock.acquire();
    // Cancellation is looked at before any device work begins. A request cancelled by then is
    // taken out of the slot and completed as aborted, without applying anything.
    const bool cancelled = adapter.anyFlag(flag::kOidCancelled);
    if (cancelled) {
        adapter.clearFlags(flag::kOidPending | flag::kOidCancelled);
        adapter.pendingOid = nullptr;
    }
    adapter.lock.release(irql);
    if (cancelled) {
        // Completion happens outside the lock because it can let NDIS send the next request, and
        // MpOidRequest takes the same spin lock. The slot is emptied beforehand so that the next
        // request finds it free.
        completePending(adapter, request, st::kRequestAborted);
    } else {
        const auto recoveryBusy = [&] { return adapter.recoveryWork.queued.load() != 0 || adapter.anyFlag(flag::kRecoveryRunning); };
        // Waits for USB recovery to finish, at most 100 sleeps of 10 ms, about a second. Sleeping
        // is possible because this is a work item and the lock is not held.
        for (int sleep = 0; sleep < 100 && recoveryBusy(); ++sleep) Sleep(10 * kMs);
        irql = adapter.lock.acquire();
        // Checked again under the lock, as the wait may have run out. A reset that is running or
        // queued also rules the set out, and drops the deferred recovery along with it.
        bool skip = recoveryBusy();
        if (adapter.anyFlag(flag::kResetting) || adapter.resetWork.queued.load() != 0) {
            skip = true;
            adapter.clearFlags(flag::kRecoveryDeferred);
        }
        adapter.lock.release(irql);
        if (skip) {
            // A set that could not be applied is reported as failed, except a power change, which
            // is reported as done.
            result = request->oid == oid::kPnpSetPower ? st::kSuccess : st::kFailure;
        } else {
            result = applySet(adapter, *request);
        }
        irql = adapter.lock.acquire();
        adapter.clearFlags(flag::kOidPending);
        adapter.pendingOid = nullptr;
        adapter.lock.release(irql);
        completePending(adapter, request, result);
    }
    DereferenceAdapter(adapter);
    irql = adapter.lock.acquire();
    const bool recover = adapter.anyFlag(flag::kRecoveryDeferred) && !adapter.anyFlag(flag::kLowPower);
    adapter.clearFlags(flag::kRecoveryDeferred);
    adapter.lock.release(irql);
    if (recover && !adapter.anyFlag(flag::kSurpriseRemoved | flag::kHalting)) QueueUsbErrorRecovery(adapter);
}

std::uint64_t GetLinkSpeed(const UsbAdapter& adapter) {
    return lan_driver::linkSpeedUnits(adapter.anyFlag(flag::kLinkDown), adapter.linkSpeed);
}

std::uint32_t ApplyPacketFilter(UsbAdapter& adapter, std::uint32_t filter) {
    const Keywords& kw = adapter.kw;
    const bool promiscuous = (filter & kFilterPromiscuous) != 0;
    std::uint32_t control = 0;
    // Returns 0 or 1, not an NDIS status; applySet translates it. The register is read first
    // because bits outside the ones handled here must keep their values.
    if (ReadMacRegister(adapter, reg::kReceiveFilter, &control) != 0) return 1;
    if (promiscuous) {
        // Switches off 0x2, the hash filter 0x8 and the VLAN bits 0x60, and opens 0x100, 0x200 and
        // 0x400.
        control = (control & ~0x6Au) | 0x700;
    } else {
        // First undoes what promiscuous mode opened, then adds back what is asked for. From a
        // register of 0 and with no VLAN, a filter of 0xB (0x8, 0x2 and 0x1) gives 0x40A.
        control = (control & ~0x708u) | 0x2;
        if (filter & kFilterBroadcast) control |= 0x400;
        // All-multicast takes precedence over the hash table, so with both bits requested the
        // table is not written.
        if (filter & kFilterAllMulticast) {
            control |= 0x200;
        } else if (filter & kFilterMulticast) {
            // The table is loaded from the adapter's copy, which SetMulticastList builds, before
            // bit 0x8 puts it to use.
            for (std::uint32_t i = 0; i < kMulticastHashWords; ++i) {
                if (WriteMulticastHashEntry(adapter, i, adapter.multicastHash[i]) != 0) return 1;
            }
            control |= 0x8;
        }
        control = kw.priorityVlanTag != 0 && kw.vlanId != 0 ? control | 0x60 : control & ~0x60u;
    }
    if (WriteMacRegister(adapter, reg::kReceiveFilter, control) != 0) return 1;
    std::uint32_t receive = 0;
    if (ReadMacRegister(adapter, reg::kMacReceive, &receive) != 0) return 1;
    const bool vlanReceive = (receive & kVlanReceive) != 0;
    // Promiscuous mode needs the VLAN receive bit on; otherwise it is turned off only when tagging
    // is not configured. The conditions also make sure that the bit is wrong before the call,
    // since toggleVlanReceive flips it.
    if ((promiscuous && !vlanReceive) || (!promiscuous && kw.priorityVlanTag == 0 && vlanReceive)) {
        if (toggleVlanReceive(adapter, receive) != 0) return 1;
    }
    if (ModifyMacRegister(adapter, reg::kFifoControl, 0x2000000, kw.rxBadPkts != 0 ? 0x2000000 : 0) != 0) return 1;
    // Last on purpose: an earlier failure leaves the old value, so handleSet won't take the new
    // filter for one already applied.
    adapter.packetFilter = filter;
    return 0;
}

std::uint32_t MulticastHashIndex(const std::uint8_t* address) {
    // The usual reflected CRC-32 over the six address bytes, started from all ones but without the
    // final inversion.
    std::uint32_t crc = 0xFFFFFFFF;
    for (int i = 0; i < 6; ++i) {
        crc ^= address[i];
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    std::uint32_t index = 0;
    // Takes the low nine CRC bits in reverse order, so CRC bit 0 alone gives index 256. The range
    // is 0 to 511, which needs 16 words of 32 bits in the hash table.
    for (int bit = 0; bit < 9; ++bit) index |= ((crc >> bit) & 1) << (8 - bit);
    return index;
}

std::uint32_t SetMulticastList(UsbAdapter& adapter) {
    // Rebuilt from nothing each time, because several addresses can share a bit and one can't be
    // removed on its own. Index 256 goes to word 8, bit 0.
    adapter.multicastHash.fill(0);
    for (std::uint32_t i = 0; i < adapter.multicastCount; ++i) {
        const std::uint32_t index = MulticastHashIndex(adapter.multicastList[i].data());
        adapter.multicastHash[index / 32] |= 1u << (index % 32);
    }
    for (std::uint32_t i = 0; i < kMulticastHashWords; ++i) {
        if (WriteMulticastHashEntry(adapter, i, adapter.multicastHash[i]) != 0) return 1;
    }
    return 0;
}

NdisStatus MpOidRequest(NdisHandle adapterContext, ndis::OidRequest* request) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    // The lock is held across the whole dispatch, so the handlers must not block or complete a
    // request themselves. A result of kPending means that the request is completed later, by the
    // worker or by CompletePendingOidRequest.
    const kern::Irql irql = adapter.lock.acquire();
    NdisStatus result = st::kNotSupported;
    // Tested before the reset flags, so a removed or detaching adapter answers kNotAccepted even
    // if it is also resetting or halting.
    if (adapter.anyFlag(kGone)) {
        result = st::kNotAccepted;
    } else if (adapter.anyFlag(flag::kResetting | flag::kHalting)) {
        result = st::kRequestAborted;
    } else if (request->requestType == ndis::RequestType::QueryInformation ||
               request->requestType == ndis::RequestType::QueryStatistics) {
        result = handleQuery(adapter, *request);
    } else if (request->requestType == ndis::RequestType::SetInformation) {
        result = handleSet(adapter, *request);
    }
    adapter.lock.release(irql);
    return result;
}

void MpCancelOidRequest(NdisHandle adapterContext, void* requestId) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    const kern::Irql irql = adapter.lock.acquire();
    // This only marks the request; whoever owns the slot completes it. An ID that doesn't match
    // the pending request, or an empty slot, changes nothing.
    if (adapter.pendingOid && adapter.pendingOid->requestId == requestId) adapter.setFlags(flag::kOidCancelled);
    adapter.lock.release(irql);
}

void CompletePendingOidRequest(UsbAdapter& adapter) {
    const kern::Irql irql = adapter.lock.acquire();
    ndis::OidRequest* request = adapter.pendingOid;
    // Pending sets are left alone because the worker completes them; finishing one here as well
    // would complete it twice. With nothing pending the call has no effect, so it can be made
    // whenever the link state settles.
    if (!request || !adapter.anyFlag(flag::kOidPending) || request->requestType == ndis::RequestType::SetInformation) {
        adapter.lock.release(irql);
        return;
    }
    NdisStatus status = st::kSuccess;
    // Cancellation wins over removal, and the link is read only when neither applies.
    if (adapter.anyFlag(flag::kOidCancelled)) {
        status = st::kRequestAborted;
    } else if (adapter.anyFlag(kGone)) {
        status = st::kFailure;
    } else {
        Answer answer;
        linkAnswer(adapter, request->oid, answer);
        status = answer.status;
        if (status == st::kSuccess) {
            // No length check is needed at this point: handleQuery held the request only after
            // finding room for this answer.
            std::memcpy(request->informationBuffer, answer.data, answer.length);
            request->bytesWritten = answer.length;
        }
    }
    // Emptying the slot under the lock makes this caller the only one to complete the request; a
    // second call finds no request and returns.
    adapter.clearFlags(flag::kOidPending | flag::kOidCancelled);
    adapter.pendingOid = nullptr;
    adapter.lock.release(irql);
    completePending(adapter, request, status);
}

}  // namespace qe1377
