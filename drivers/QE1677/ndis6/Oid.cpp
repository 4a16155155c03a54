// OID requests: the dispatch under the adapter spin lock, and the packet filter set, validated
// there and applied by a work item at PASSIVE level (the receive filter's multicast table is
// written through the controller's data port, which waits). Every other request is answered as
// not supported.

#include <cstring>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677 {

namespace ndis = kern::ndis;
using ndis::OidRequest;
using ndis::RequestType;

namespace {

constexpr ndis::Oid kOidCurrentPacketFilter = 0x0001010E;
constexpr ndis::Oid kOidMulticastList = 0x01010103;

// The packet filter types this adapter takes: directed, multicast, all multicast, broadcast and
// promiscuous.
constexpr std::uint32_t kSupportedFilters = 0x2F;

PcieAdapter& adapterOf(NdisHandle context) { return *static_cast<PcieAdapter*>(context); }

std::uint32_t valueOf(const OidRequest& request) {
    std::uint32_t value = 0;
    std::memcpy(&value, request.informationBuffer, sizeof value);
    return value;
}

}  // namespace

NdisStatus MpOidRequest(NdisHandle adapterContext, OidRequest* request) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    const kern::Irql irql = adapter.lock.acquire();
    NdisStatus status = ndis::status::kNotSupported;
    if (adapter.anyFlag(flag::kSurpriseRemoved)) {
        status = ndis::status::kNotAccepted;
    } else if (adapter.anyFlag(flag::kResetting | flag::kHalting)) {
        status = ndis::status::kRequestAborted;
    } else if (request->requestType == RequestType::SetInformation) {
        status = HandleOidSet(adapter, *request);
    }
    adapter.lock.release(irql);
    return status;
}

void MpCancelOidRequest(NdisHandle adapterContext, void* requestId) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    const kern::Irql irql = adapter.lock.acquire();
    const auto* pending = static_cast<const OidRequest*>(adapter.pendingOid);
    if (pending && pending->requestId == requestId) adapter.setFlags(flag::kOidCancelled);
    adapter.lock.release(irql);
}

NdisStatus ValidatePacketFilter(PcieAdapter& adapter, std::uint32_t filter) {
    if (filter & ~kSupportedFilters) return ndis::status::kNotSupported;
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return ndis::status::kNotAccepted;
    return filter == adapter.packetFilter ? ndis::status::kSuccess : ndis::status::kPending;
}

NdisStatus HandleOidSet(PcieAdapter& adapter, OidRequest& request) {
    request.bytesRead = request.bytesNeeded = 0;
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return ndis::status::kNotAccepted;
    NdisStatus status = ndis::status::kNotSupported;
    if (request.oid == kOidCurrentPacketFilter) {
        if (request.informationBufferLength != 4) {
            request.bytesNeeded = 4;
            return ndis::status::kInvalidLength;
        }
        request.bytesRead = 4;
        status = ValidatePacketFilter(adapter, valueOf(request));
    }
    if (status != ndis::status::kPending) return status;

    // The work item finishes it at PASSIVE level, holding a reference on the adapter.
    if (adapter.anyFlag(flag::kNotReady) ||
        (request.oid != kOidMulticastList && request.informationBufferLength == 0)) {
        return ndis::status::kNotAccepted;
    }
    adapter.setFlags(flag::kOidPending);
    ReferenceAdapter(adapter);
    adapter.pendingOid = &request;
    ndis::queueIoWorkItem(adapter.deferredOidWork, DeferredOidSetWorkItem, &adapter);
    return ndis::status::kPending;
}

void DeferredOidSetWorkItem(void* context, NdisHandle) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(context);
    auto& request = *static_cast<OidRequest*>(adapter.pendingOid);
    const bool isSet = request.requestType == RequestType::SetInformation;
    NdisStatus status = ndis::status::kSuccess;
    if ((adapter.flags & (flag::kOidPending | flag::kOidCancelled)) ==
            (flag::kOidPending | flag::kOidCancelled) &&
        isSet) {
        status = ndis::status::kRequestAborted;
    } else {
        kern::Irql irql = adapter.lock.acquire();
        const bool resetting = adapter.anyFlag(flag::kResetting) || adapter.resetWork.busy != 0;
        adapter.lock.release(irql);
        if (resetting) {
            status = request.oid == ndis::kOidPnpSetPower ? ndis::status::kSuccess
                                                          : ndis::status::kFailure;
        } else if (isSet) {
            if (request.oid == kOidCurrentPacketFilter) {
                if (ApplyPacketFilter(adapter, valueOf(request)) != 0) status = ndis::status::kFailure;
            } else {
                status = ndis::status::kInvalidOid;
            }
        }
    }
    // A cancel that came while the set was applied is answered by its completion.
    adapter.clearFlags(flag::kOidPending | flag::kOidCancelled);
    adapter.pendingOid = nullptr;
    ndis::oidRequestComplete(adapter.adapterHandle, &request, status);
    DereferenceAdapter(adapter);
}

// Only a held query is completed here, and no query is held yet: a pending set is the work
// item's.
void CompletePendingOidRequest(PcieAdapter&) {}

}  // namespace qe1677
