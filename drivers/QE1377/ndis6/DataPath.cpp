// The data path (bulk OUT sends, bulk IN receives, the interrupt endpoint's reader) is not served
// yet. These keep its place in the adapter's life: the pools hold nothing, starting and stopping
// touch no device, and every send goes back at once, failed.

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "kernel/ndis/Dma.h"

namespace qe1377 {

namespace ndis = kern::ndis;

void MpSendNetBufferLists(NdisHandle adapterContext, ndis::NetBufferList* lists, std::uint32_t, std::uint32_t) {
    for (ndis::NetBufferList* list = lists; list; list = list->next) list->status = ndis::status::kFailure;
    ndis::sendNetBufferListsComplete(static_cast<UsbAdapter*>(adapterContext)->adapterHandle, lists, 0);
}

void MpReturnNetBufferLists(NdisHandle, ndis::NetBufferList*, std::uint32_t) {}
void MpCancelSend(NdisHandle, void*) {}

kern::NtStatus AllocateIcbPool(UsbAdapter&) { return kern::status::kSuccess; }
kern::NtStatus AllocateTcbPool(UsbAdapter&) { return kern::status::kSuccess; }
kern::NtStatus AllocateRcbPool(UsbAdapter&) { return kern::status::kSuccess; }
void FreeIcbPool(UsbAdapter&) {}
void FreeTcbPool(UsbAdapter&) {}
void FreeRcbPool(UsbAdapter&) {}

std::uint32_t StartTransmit(UsbAdapter&) { return 0; }
std::uint32_t StartReceive(UsbAdapter&) { return 0; }
std::uint32_t StartInterruptReader(UsbAdapter&) { return 0; }
std::uint32_t StopInterruptReader(UsbAdapter&) { return 0; }
std::uint32_t StopReceive(UsbAdapter&) { return 0; }
void DisableReceive(UsbAdapter&) {}
void ResetTransmit(UsbAdapter&) {}
void FailQueuedSends(UsbAdapter&) {}
void ReleasePartialTcbs(UsbAdapter&) {}
void QueueRxSubmission(UsbAdapter&) {}

}  // namespace qe1377
