// OID requests: the dispatch under the adapter spin lock, and the sets that need PASSIVE level
// (the packet filter, the VLAN id, the multicast list: the receive filter's tables are written
// through the controller's data port, which waits), validated there and applied by a work item.
// The pending request and its flags are read and changed under the adapter spin lock only.

#include <cstring>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/ndis/Oid.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
using ndis::OidRequest;
using ndis::RequestType;

namespace {

constexpr ndis::Oid kOidCurrentPacketFilter = kern::ndis::oid::kGenCurrentPacketFilter;
constexpr ndis::Oid kOidMulticastList = kern::ndis::oid::k8023MulticastList;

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
    } else if (request->requestType == RequestType::QueryInformation ||
               request->requestType == RequestType::QueryStatistics) {
        status = HandleOidQuery(adapter, *request);
    } else if (request->requestType == RequestType::SetInformation) {
        status = HandleOidSet(adapter, *request);
    } else if (request->requestType == RequestType::Method) {
        status = HandleOidMethod(adapter, *request);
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
    } else {
        status = SetOidInformation(adapter, request);
    }
    if (status != ndis::status::kPending) return status;

    // The work item finishes it at PASSIVE level, holding a reference on the adapter.
    if (adapter.anyFlag(flag::kNotReady) ||
        (request.oid != kOidMulticastList && request.informationBufferLength == 0)) {
        return ndis::status::kNotAccepted;
    }
    adapter.clearFlags(flag::kOidCancelled);  // a new pending request starts uncancelled
    adapter.setFlags(flag::kOidPending);
    ReferenceAdapter(adapter);
    adapter.pendingOid = &request;
    ndis::queueIoWorkItem(adapter.deferredOidWork, DeferredOidSetWorkItem, &adapter);
    return ndis::status::kPending;
}

void DeferredOidSetWorkItem(void* context, NdisHandle) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(context);
    kern::Irql irql = adapter.lock.acquire();
    auto& request = *static_cast<OidRequest*>(adapter.pendingOid);
    const bool isSet = request.requestType == RequestType::SetInformation;
    const bool cancelled = adapter.anyFlag(flag::kOidCancelled);
    const bool resetting = adapter.anyFlag(flag::kResetting) || adapter.resetWork.busy != 0;
    adapter.lock.release(irql);
    NdisStatus status = ndis::status::kSuccess;
    if (cancelled && isSet) {
        status = ndis::status::kRequestAborted;
    } else if (resetting) {
        status = request.oid == ndis::kOidPnpSetPower ? ndis::status::kSuccess : ndis::status::kFailure;
    } else if (isSet) {
        if (request.oid == kOidCurrentPacketFilter) {
            if (ApplyPacketFilter(adapter, valueOf(request)) != 0) status = ndis::status::kFailure;
        } else {
            status = ApplyDeferredOidSet(adapter, request);
        }
    }
    // A cancel that came while the set was applied is answered by its completion.
    irql = adapter.lock.acquire();
    adapter.clearFlags(flag::kOidPending | flag::kOidCancelled);
    adapter.pendingOid = nullptr;
    adapter.lock.release(irql);
    ndis::oidRequestComplete(adapter.adapterHandle, &request, status);
    DereferenceAdapter(adapter);
}

}  // namespace qe1677
