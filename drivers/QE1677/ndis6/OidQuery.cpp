// OID queries: what the adapter answers, its statistics, and the link queries held while the
// link is still being negotiated, completed once its state is known.
//
// The pending request and the pending and cancelled flags are read and changed only under the
// adapter spin lock: whoever completes a held request takes it out under the lock and completes
// it after releasing, and a cancel marks only the request still held. (Under two locks, a late
// cancel could mark the request that came after the one it meant.)

#include <algorithm>
#include <cstring>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Oid.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
namespace oid = kern::ndis::oid;
using ndis::OidRequest;
using ndis::RequestType;

namespace {

constexpr char kVendorDescription[] = "Orvane Technology Inc.";
// The bound reported for k8023MaximumListSize. It is independent of multicastCount, which sizes
// the answer to k8023MulticastList.
constexpr std::uint32_t kMaximumListSize = 512;

// The configured frame size, Ethernet header included. Queries about payload take off the 14
// header bytes: 1514 here is reported as a maximum frame size of 1500 and a total size of 1514.
std::uint32_t jumbo(const PcieAdapter& adapter) { return adapter.kw.jumboPacket; }

// These are the four OIDs that answerQuery may hold. CompletePendingOidRequest fails a held query
// this test rejects, so a new link OID has to be added here, to the link case of answerQuery and
// to the completion together.
bool isLinkQuery(ndis::Oid id) {
    return id == oid::kGenLinkSpeed || id == oid::kGenMediaConnectStatus ||
           id == oid::kGenLinkState || id == oid::kGenMediaConnectStatusEx;
}

// Counters are recognised by inclusive ranges of OID numbers, so this relies on their numeric
// order. An id inside a range that QueryEthernetCounter has no case for ends as kNotSupported and
// never reaches answerQuery.
bool isCounter(ndis::Oid id) {
    return (id >= oid::kGenXmitOk && id <= oid::kGenRcvNoBuffer) ||
           (id >= oid::kGenDirectedBytesXmit && id <= oid::kGenTransmitQueueLength) ||
           (id >= oid::kGenBytesRcv && id <= oid::kGenXmitDiscards) ||
           (id >= oid::k8023RcvErrorAlignment && id <= oid::k8023XmitMoreCollisions) ||
           (id >= oid::k8023XmitDeferred && id <= oid::k8023XmitLateCollisions);
}

// The first term is widened so that the whole sum is done in 64 bits and can't wrap at 32. The
// result serves both the kGenRcvError counter and ifInErrors, which keeps the two in agreement.
std::uint64_t receiveErrors(const StatisticsTotals& s) {
    // CRC, alignment, dropped, overruns (none counted) and the runt counter (0x1210).
    return std::uint64_t{s.rxCrcErrors} + s.rxAlignmentErrors + s.rxDropped + s.rxRuntErrors;
}

std::uint64_t transmitErrors(const StatisticsTotals& s) {
    // Excessive and late collisions, underruns (none counted), carrier errors and 0x1284.
    return std::uint64_t{s.txExcessiveCollisions} + s.txLateCollisions + s.txCarrierErrors +
           s.txExcessiveDeferral;
}

// NDIS numbers the pause functions so that they combine as bits: 1 is send only, 2 is receive
// only, and both together give 3. Neither gives 0.
std::uint32_t pauseFunctions(const PcieAdapter& adapter) {
    return (adapter.txPause ? 1u : 0u) | (adapter.rxPause ? 2u : 0u);
}

ndis::LinkState linkState(const PcieAdapter& adapter) {
    ndis::LinkState state;
    state.header = {ndis::object_type::kDefault, 1, sizeof(ndis::LinkState)};
    state.mediaConnectState = GetMediaConnectState(adapter);
    // NDIS counts half duplex as 1 and full as 2. Whatever is not kDuplexFull is reported as half,
    // so unknown is not reported.
    state.mediaDuplexState = adapter.linkDuplex == kDuplexFull ? 2 : 1;
    // GetLinkSpeed counts in units of 100 bit/s, as kGenLinkSpeed wants it, while this record
    // takes bit/s. At 1 Gbit/s, 10,000,000 becomes 1,000,000,000.
    state.xmitLinkSpeed = state.rcvLinkSpeed = GetLinkSpeed(adapter) * 100;
    state.pauseFunctions = pauseFunctions(adapter);
    // The flags name what was negotiated: 0x1 and 0x2 for the transmit and receive speeds, 0x4 for
    // duplex, 0x8 for pause. Only a speedDuplex of 0 counts as negotiating, and the pause bit is
    // added only when flow control is configured.
    if (adapter.kw.speedDuplex == 0) {
        state.autoNegotiationFlags = adapter.kw.flowControl ? 0xF : 0x7;
    }
    return state;
}

// The answer of one query: its bytes, or a status that is not success.
struct Answer {
    NdisStatus status = ndis::status::kSuccess;
    std::array<std::uint8_t, sizeof(NdisStatisticsInfo)> bytes{};
    // Points either into this object's own bytes or at memory owned by the adapter. A copied
    // Answer would still point into the original's bytes, so it is handed around by reference.
    const void* data = bytes.data();
    std::uint32_t length = 0;

    // Copies a small value into the answer itself, so locals and temporaries may be passed. T has
    // to be trivially copyable, and the assertion bounds it by the statistics record, the size the
    // buffer is given.
    template <typename T>
    void value(const T& v) {
        static_assert(sizeof(T) <= sizeof(bytes));
        std::memcpy(bytes.data(), &v, sizeof v);
        data = bytes.data();
        length = sizeof v;
    }
    // Keeps only the pointer, which suits records longer than the buffer, such as the list of
    // supported OIDs. The memory must stay valid and unchanged until HandleOidQuery copies it,
    // which happens under the same hold of the adapter lock.
    void record(const void* at, std::uint32_t size) {
        data = at;
        length = size;
    }
};

void statisticsInfo(PcieAdapter& adapter, Answer& answer) {
    // Refreshes the totals first; the fields below are read from the adapter's stored statistics.
    UpdateStatistics(adapter);
    const StatisticsTotals& s = adapter.stats;
    NdisStatisticsInfo info{};
    info.header = {ndis::object_type::kDefault, 1, sizeof info};
    // Tells NDIS which fields of the record carry valid values, so it must be kept in step with
    // the assignments below.
    info.supportedStatistics = 0x003F87FF;
    info.ifInDiscards = s.rxDropped;
    info.ifInErrors = receiveErrors(s);
    info.ifHCInOctets = s.rxBytes;
    // These counters are loaded one at a time, so the record as a whole is not a single atomic
    // snapshot of them.
    info.ifHCInUcastPkts = s.rxUnicastFrames.load();
    info.ifHCInMulticastPkts = s.rxMulticastFrames.load();
    info.ifHCInBroadcastPkts = s.rxBroadcastFrames.load();
    info.ifHCOutOctets = s.txBytes;
    info.ifHCOutUcastPkts = s.txUnicastFrames.load();
    info.ifHCOutMulticastPkts = s.txMulticastFrames.load();
    info.ifHCOutBroadcastPkts = s.txBroadcastFrames.load();
    info.ifOutErrors = transmitErrors(s);
    info.ifOutDiscards = 0;
    info.ifHCInUcastOctets = s.rxUnicastBytes.load();
    info.ifHCInMulticastOctets = s.rxMulticastBytes.load();
    info.ifHCInBroadcastOctets = s.rxBroadcastBytes.load();
    info.ifHCOutUcastOctets = s.txUnicastBytes.load();
    info.ifHCOutMulticastOctets = s.txMulticastBytes.load();
    info.ifHCOutBroadcastOctets = s.txBroadcastBytes.load();
    answer.value(info);
}

// The answer to a query other than a counter; held link queries come back as kPending.
void answerQuery(PcieAdapter& adapter, const OidRequest& request, Answer& answer) {
    const Keywords& kw = adapter.kw;
    // Held while the negotiation the driver started has not given a link state yet.
    const bool held = adapter.pendingLinkMode != 0 || adapter.anyFlag(flag::kResetting);
    switch (request.oid) {
    case oid::kGenSupportedList:
        answer.record(adapter.supportedOids, adapter.supportedOidsLength);
        return;
    case oid::kGenHardwareStatus:
    case oid::kGenMediaSupported:
    case oid::kGenMediaInUse:
    case oid::kGenTransmitBufferSpace:
    case oid::kGenReceiveBufferSpace:
    case oid::kGenMaximumSendPackets:
    case oid::kOffloadEncapsulation:
        // A four byte zero fits all of these: for the hardware status it means ready, and for the
        // media queries it means 802.3.
        answer.value(std::uint32_t{0});
        return;
    case oid::kGenMaximumLookahead:
    case oid::kGenCurrentLookahead:
        // Filled in by the first query that finds it zero, and kept in the adapter. This makes the
        // query a writer of adapter state, covered by the lock the dispatch holds.
        if (adapter.currentLookahead == 0) adapter.currentLookahead = jumbo(adapter) - 14;
        answer.value(adapter.currentLookahead);
        return;
    case oid::kGenMaximumFrameSize:
        answer.value(jumbo(adapter) - 14);
        return;
    case oid::kGenTransmitBlockSize:
    case oid::kGenReceiveBlockSize:
    case oid::kGenMaximumTotalSize:
        answer.value(jumbo(adapter));
        return;
    case oid::kGenVendorId: {
        std::uint32_t id = 0;
        // Takes the first four address bytes in little-endian order. The high byte is then merged
        // by OR, not replaced: 00 11 22 33 reads as 0x33221100 and is answered as 0x37221100. If
        // the four bytes are all zero, the fallback gives 0x1600800F.
        std::memcpy(&id, adapter.permanentAddress.data(), sizeof id);
        answer.value((id == 0 ? 0x0000800Fu : id) | 0x16000000u);
        return;
    }
    case oid::kGenVendorDescription:
        answer.record(kVendorDescription, sizeof kVendorDescription);
        return;
    case oid::kGenCurrentPacketFilter:
        answer.value(adapter.packetFilter);
        return;
    case oid::kGenDriverVersion:
        // Major version in the high byte, minor in the low: 0x061E is 6.30 and 0x0614 is 6.20. The
        // type matters, as it makes the answer two bytes long.
        answer.value(std::uint16_t{kNdisMinorVersion == 30 ? 0x061E : 0x0614});
        return;
    case oid::kGenMacOptions:
        // The two values differ by 0x240, the NDIS option bits for 802.1p priority (0x40) and
        // 802.1Q VLAN (0x200).
        answer.value(kw.priorityVlanTag ? 0x2CDu : 0x8Du);
        return;
    case oid::kGenVendorDriverVersion:
        answer.value(0x00010001u);
        return;
    case oid::kGenPhysicalMedium:
        // NDIS's number for the 802.3 physical medium.
        answer.value(14u);
        return;
    case oid::kGenLinkSpeed:
    case oid::kGenMediaConnectStatus:
    case oid::kGenMediaConnectStatusEx:
    case oid::kGenLinkState: {
        // 40 is the size of the link state record and must match sizeof(ndis::LinkState); the
        // other three answers are four bytes.
        const std::uint32_t needed = request.oid == oid::kGenLinkState ? 40 : 4;
        if (held) {
            // A buffer that is too small is refused at once instead of being held, because
            // CompletePendingOidRequest copies the answer without checking the length again. The
            // null data is never read, since HandleOidQuery stops at the length test.
            if (request.informationBufferLength < needed) {
                answer.length = needed;  // the tail turns it into BUFFER_TOO_SHORT
                answer.data = nullptr;
                return;
            }
            answer.status = ndis::status::kPending;
            return;
        }
        if (request.oid == oid::kGenLinkSpeed) answer.value(static_cast<std::uint32_t>(GetLinkSpeed(adapter)));
        if (request.oid == oid::kGenMediaConnectStatus) answer.value(GetMediaState(adapter));
        if (request.oid == oid::kGenMediaConnectStatusEx) answer.value(GetMediaConnectState(adapter));
        if (request.oid == oid::kGenLinkState) answer.value(linkState(adapter));
        return;
    }
    case oid::kGenReceiveScaleCapabilities:
        // With the feature configured off, the break leads to kNotSupported at the end of the
        // function, as for an unknown OID. The other keyword tests in this switch work the same
        // way.
        if (!kw.rss) break;
        // The length comes from the record's own header, so whoever fills the record decides how
        // many bytes are answered.
        answer.record(&adapter.oid.rssCapabilities, adapter.oid.rssCapabilities.header.size);
        return;
    case oid::kGenReceiveScaleParameters:
        if (!kw.rss) break;
        answer.record(&adapter.oid.rssParameters, adapter.oid.rssParameters.header.size);
        return;
    case oid::kGenReceiveHash:
        if (!kw.rss) break;
        answer.record(&adapter.oid.hashParameters, adapter.oid.hashParameters.header.size);
        return;
    case oid::kGenLinkParameters: {
        NdisLinkParameters p{};
        p.header = {ndis::object_type::kDefault, 1, sizeof p};
        p.mediaDuplexState = adapter.linkDuplex == kDuplexFull ? 2 : 1;
        p.xmitLinkSpeed = p.rcvLinkSpeed = GetLinkSpeed(adapter) * 100;
        p.pauseFunctions = pauseFunctions(adapter);
        p.autoNegotiationFlags = 0xF;
        answer.value(p);
        return;
    }
    case oid::kGenInterruptModeration: {
        struct {
            // The 12 is the size of the whole struct, a 4 byte header and two 4 byte fields, and
            // has to follow any change to them.
            ndis::ObjectHeader header{ndis::object_type::kDefault, 1, 12};
            std::uint32_t flags = 0;
            std::uint32_t moderation = 1;  // not supported
        } parameters;
        answer.value(parameters);
        return;
    }
    case oid::kGenVlanId:
        if (!kw.priorityVlanTag) break;
        answer.value(kw.vlanId);
        return;
    case oid::kGenStatistics:
        // Checked before the record is built, so a caller only probing for the size gets it in
        // bytesNeeded without a statistics update.
        if (request.informationBufferLength < sizeof(NdisStatisticsInfo)) {
            answer.length = sizeof(NdisStatisticsInfo);
            answer.data = nullptr;
            return;
        }
        statisticsInfo(adapter, answer);
        return;
    case oid::k8023PermanentAddress:
        answer.value(adapter.permanentAddress);
        return;
    case oid::k8023CurrentAddress:
        answer.value(adapter.currentAddress);
        return;
    case oid::k8023MulticastList:
        // Six bytes for each address, so three entries answer 18 bytes. An empty list gives length
        // 0, which HandleOidQuery reports as success with nothing copied.
        answer.record(adapter.oid.multicastList.data(), adapter.oid.multicastCount * 6);
        return;
    case oid::k8023MaximumListSize:
        answer.value(kMaximumListSize);
        return;
    case oid::kPnpQueryPower:
        if (request.informationBufferLength == 0) {
            answer.status = ndis::status::kInvalidLength;
            return;
        }
        if (!kw.powerManagement) break;
        answer.value(std::uint32_t{0});
        return;
    case oid::kPmParameters:
        // NDIS 6.20's record ends before the media specific wake-up events.
        answer.record(&adapter.supportedPm, kNdisMinorVersion == 30 ? sizeof(PmParameters) : 16);
        return;
    default:
        break;
    }
    // Reached by unknown OIDs and by the cases that broke out because their feature is off; the
    // answered cases return before it.
    answer.status = ndis::status::kNotSupported;
}

// Holds `request` as the adapter's pending request, uncancelled. Adapter spin lock held.
void holdRequest(PcieAdapter& adapter, OidRequest& request) {
    // A cancel mark left from an earlier request would otherwise abort this one on completion.
    adapter.clearFlags(flag::kOidCancelled);
    adapter.setFlags(flag::kOidPending);
    // There is one slot, shared with the deferred sets of HandleOidSet. The request is not copied,
    // so it must stay valid until it is completed, which returning kPending to NDIS ensures.
    adapter.pendingOid = &request;
}

}  // namespace

// The older encoding, where 0 is connected and 1 disconnected. GetMediaConnectState reads the same
// flag but answers with different constants, so the two are not interchangeable.
std::uint32_t GetMediaState(const PcieAdapter& adapter) { return adapter.anyFlag(flag::kLinkDown) ? 1 : 0; }

std::uint32_t GetMediaConnectState(const PcieAdapter& adapter) {
    return adapter.anyFlag(flag::kLinkDown) ? kMediaDisconnected : kMediaConnected;
}

// Reads the stored totals without refreshing them; HandleOidQuery calls UpdateStatistics first. An
// id without a case returns kNotSupported with the value left at 0.
NdisStatus QueryEthernetCounter(PcieAdapter& adapter, ndis::Oid id, std::uint64_t* value) {
    *value = 0;
    const StatisticsTotals& s = adapter.stats;
    switch (id) {
    case oid::kGenXmitOk: *value = s.txGoodFrames; break;
    case oid::kGenRcvOk: *value = s.rxGoodFrames; break;
    case oid::kGenXmitError: *value = transmitErrors(s); break;
    case oid::kGenRcvError: *value = receiveErrors(s); break;
    case oid::kGenRcvNoBuffer:
    case oid::kGenRcvDiscards: *value = s.rxDropped; break;
    case oid::kGenDirectedBytesXmit: *value = s.txUnicastBytes; break;
    case oid::kGenDirectedFramesXmit: *value = s.txUnicastFrames; break;
    case oid::kGenMulticastBytesXmit: *value = s.txMulticastBytes; break;
    case oid::kGenMulticastFramesXmit: *value = s.txMulticastFrames; break;
    case oid::kGenBroadcastBytesXmit: *value = s.txBroadcastBytes; break;
    case oid::kGenBroadcastFramesXmit: *value = s.txBroadcastFrames; break;
    case oid::kGenDirectedBytesRcv: *value = s.rxUnicastBytes; break;
    case oid::kGenDirectedFramesRcv: *value = s.rxUnicastFrames; break;
    case oid::kGenMulticastBytesRcv: *value = s.rxMulticastBytes; break;
    case oid::kGenMulticastFramesRcv: *value = s.rxMulticastFrames; break;
    case oid::kGenBroadcastBytesRcv: *value = s.rxBroadcastBytes; break;
    case oid::kGenBroadcastFramesRcv: *value = s.rxBroadcastFrames; break;
    case oid::kGenRcvCrcError: *value = s.rxCrcErrors; break;
    case oid::kGenTransmitQueueLength: *value = 0; break;  // the send path keeps none queued yet
    case oid::kGenBytesRcv: *value = s.rxBytes; break;
    case oid::kGenBytesXmit: *value = s.txBytes; break;
    case oid::kGenXmitDiscards: *value = 0; break;
    case oid::k8023RcvErrorAlignment: *value = s.rxAlignmentErrors; break;
    case oid::k8023XmitOneCollision: *value = s.txSingleCollisions; break;
    case oid::k8023XmitMoreCollisions: *value = s.txMultipleCollisions; break;
    case oid::k8023XmitDeferred: *value = 0; break;  // no counter of the controller's
    case oid::k8023XmitMaxCollisions: *value = s.txExcessiveCollisions; break;
    case oid::k8023RcvOverrun: *value = 0; break;
    case oid::k8023XmitUnderrun: *value = 0; break;
    case oid::k8023XmitHeartbeatFailure:
    case oid::k8023XmitTimesCrsLost: *value = s.txCarrierErrors; break;
    case oid::k8023XmitLateCollisions: *value = s.txLateCollisions; break;
    default: return ndis::status::kNotSupported;
    }
    return ndis::status::kSuccess;
}

// Runs with the adapter lock held by MpOidRequest. Counters are answered directly and may be cut
// to the caller's buffer; everything else goes through an Answer, which is copied whole or not at
// all.
NdisStatus HandleOidQuery(PcieAdapter& adapter, OidRequest& request) {
    request.bytesWritten = request.bytesNeeded = 0;
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return ndis::status::kNotAccepted;

    if (isCounter(request.oid)) {
        UpdateStatistics(adapter);
        std::uint64_t value = 0;
        const NdisStatus status = QueryEthernetCounter(adapter, request.oid, &value);
        // Set even when the query succeeds, so a caller that passed four bytes learns that a
        // 64-bit value is available.
        request.bytesNeeded = 8;
        if (status != ndis::status::kSuccess) return status;
        if (request.informationBufferLength < 4) return ndis::status::kBufferTooShort;
        // A shorter buffer gets the low bytes of the little-endian value. For 0x100000005, a four
        // byte buffer receives 5 and an eight byte one the full count; bytesWritten tells which.
        const std::uint32_t length = std::min<std::uint32_t>(request.informationBufferLength, 8);
        std::memcpy(request.informationBuffer, &value, length);
        request.bytesWritten = length;
        return ndis::status::kSuccess;
    }

    Answer answer;
    answerQuery(adapter, request, answer);
    // Must come before the success test, which would return kPending without recording the
    // request, and nothing would then complete it. The lock is still held here, so completion
    // can't begin before the request is in place.
    if (answer.status == ndis::status::kPending) {
        holdRequest(adapter, request);
        return ndis::status::kPending;
    }
    if (answer.status != ndis::status::kSuccess) return answer.status;
    // bytesWritten stays 0 from the start of the function, so a refused query reports only the
    // size it needs.
    if (answer.length > request.informationBufferLength) {
        request.bytesNeeded = answer.length;
        return ndis::status::kBufferTooShort;
    }
    // An empty answer skips the copy, as the caller's buffer may then be null and memcpy does not
    // allow a null pointer even for zero bytes.
    if (answer.length != 0) std::memcpy(request.informationBuffer, answer.data, answer.length);
    request.bytesWritten = answer.length;
    return ndis::status::kSuccess;
}

// Takes the adapter lock itself, so it must be called without it. Calling it with nothing held is
// harmless: it returns without completing anything.
void CompletePendingOidRequest(PcieAdapter& adapter) {
    const kern::Irql irql = adapter.lock.acquire();
    auto* request = static_cast<OidRequest*>(adapter.pendingOid);
    const bool isQuery = request && (request->requestType == RequestType::QueryInformation ||
                                     request->requestType == RequestType::QueryStatistics);
    // The slot may hold a set instead, which DeferredOidSetWorkItem will read and complete. Taking
    // it here would leave the work item with a null request.
    if (!isQuery || !adapter.anyFlag(flag::kOidPending)) {
        adapter.lock.release(irql);  // none, or a deferred set: the work item's
        return;
    }
    NdisStatus status = ndis::status::kSuccess;
    // Tested first, so a cancelled query is aborted even if its answer is now known.
    if (adapter.anyFlag(flag::kOidCancelled)) {
        status = ndis::status::kRequestAborted;
    } else if (adapter.anyFlag(flag::kSurpriseRemoved) || !isLinkQuery(request->oid)) {
        status = ndis::status::kFailure;
        request->bytesWritten = 0;
    } else {
        // The answer is worked out from the link state now, not from when the query arrived, and
        // with the same helpers as an immediate answer.
        Answer answer;
        if (request->oid == oid::kGenLinkSpeed) answer.value(static_cast<std::uint32_t>(GetLinkSpeed(adapter)));
        if (request->oid == oid::kGenMediaConnectStatus) answer.value(GetMediaState(adapter));
        if (request->oid == oid::kGenMediaConnectStatusEx) answer.value(GetMediaConnectState(adapter));
        if (request->oid == oid::kGenLinkState) answer.value(linkState(adapter));
        // The query was held only with room for its answer.
        std::memcpy(request->informationBuffer, answer.data, answer.length);
        request->bytesWritten = answer.length;
    }
    // The slot is emptied before the lock is released, so a late cancel finds no request and a
    // second call here can't complete the same one twice.
    adapter.clearFlags(flag::kOidPending | flag::kOidCancelled);
    adapter.pendingOid = nullptr;
    adapter.lock.release(irql);
    // Called without the spin lock, since NDIS may send the next request from within it and
    // MpOidRequest would take the lock again. The request belongs to NDIS from here on and must
    // not be touched.
    ndis::oidRequestComplete(adapter.adapterHandle, request, status);
}

}  // namespace qe1677
