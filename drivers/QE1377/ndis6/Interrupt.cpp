// The interrupt endpoint. The device reports events as a 4-byte status word; reads are kept
// posted on the endpoint only where they are needed: in the on-demand receive mode (a word with
// receive data pending lets bulk IN reads go again) or when AlwaysSubmitInts asks for it. Error
// bits make the status worker read and clear register 0x0C. Link changes are not taken from
// here: the watchdog polls the PHY.

#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
namespace nt = kern::status;

namespace {

// This is the register the status worker reads and writes back when the error condition bit is
// set.
constexpr std::uint16_t kErrorDetail = 0x114;
constexpr std::uint32_t kRxDataPending = 1u << 12;
constexpr std::uint32_t kFatal13 = 1u << 13;
// A status word can carry both fatal bits at once. The worker tests them one by one, so such a
// word is logged twice.
constexpr std::uint32_t kFatal14 = 1u << 14;
constexpr std::uint32_t kErrorCondition = 1u << 15;
constexpr std::uint32_t kResetRequest = 1u << 21;  // left for the USB error recovery to read
constexpr std::uint32_t kWorkerBits = 0xFFFFE000;  // bits 13-31

// Start and stop share this test, so both take the same view of whether a reader exists. Having
// the pool is not enough: one of the two modes must also ask for reads.
bool readerWanted(const UsbAdapter& adapter) {
    return adapter.anyFlag(flag::kInterruptResources) && (adapter.onDemandReceive != 0 || adapter.kw.alwaysSubmitInts != 0);
}

// Declared ahead because recycling a block can queue the submission worker, and that worker can
// itself recycle a block when a send fails.
void queueIcbSubmission(UsbAdapter& adapter);

// Runs as a work item queued by the interrupt completion. It reads the status register afresh
// instead of taking the word from the endpoint, so it acts on what is pending now.
void InterruptStatusWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, reg::kInterruptStatus, &value) == 0) {
        if (value & kErrorCondition) {
            std::uint32_t detail = 0;
            // Writing back the value just read clears the bits that were seen. If the read fails,
            // nothing is written.
            if (ReadMacRegister(adapter, kErrorDetail, &detail) == 0) WriteMacRegister(adapter, kErrorDetail, detail);
        }
        for (std::uint32_t fatal : {kFatal14, kFatal13}) {
            if (value & fatal) {
                LogEvent(adapter, message::kUnexpectedInterrupt, {value});
                // The hardware error is left unmarked when error recording is turned off, but the
                // event is logged either way.
                if (!adapter.anyFlag(flag::kNoErrorRecording)) adapter.setFlags(flag::kHardwareError);
            }
        }
        // The reset request bit is masked out of the write, so it stays pending in the register
        // for the USB error recovery.
        WriteMacRegister(adapter, reg::kInterruptStatus, value & ~kResetRequest);
    }
    adapter.irq.status.queued = 0;
    ++adapter.irq.statusRuns;
    ++adapter.workFinished[kWorkInterruptStatus];
    // Drops the reference taken when the work was queued. It must come last, because the adapter
    // is not to be touched after it.
    DereferenceAdapter(adapter);
}

void queueStatusWorker(UsbAdapter& adapter) {
    // The exchange comes last in the test, so the queued mark is set only when the work really
    // will be queued. If it is already 1, a run is outstanding and no second one is added.
    if (adapter.anyFlag(flag::kHalting) || !adapter.irq.status.handle || adapter.irq.status.queued.exchange(1) != 0) return;
    ++adapter.workQueued[kWorkInterruptStatus];
    // The reference keeps the adapter alive until the work item has run.
    ReferenceAdapter(adapter);
    ndis::queueIoWorkItem(adapter.irq.status.handle, InterruptStatusWorkItem, &adapter);
}

void RecycleIcb(UsbAdapter& adapter, Icb& icb) {
    InterruptState& irq = adapter.irq;
    wdf::RequestReuseParams params;
    // The request is made reusable before its block enters the free list, since the submission
    // worker may take the block as soon as the lock is released.
    wdf::requestReuse(*icb.request, params);
    const kern::Irql irql = irq.lock.acquire();
    listRemove(icb.link);
    --irq.doneCount;
    listInsertTail(irq.freeList, icb.link);
    irq.lock.release(irql);
    // Reads are posted again in batches. With a low watermark of 2 and 4 blocks in flight, the
    // first completion leaves 3 and queues nothing; the second leaves 2 and the worker posts both
    // free blocks. A watermark of 0 queues a submission after each recycle.
    if (!adapter.anyFlag(flag::kHalting | flag::kResetting) && adapter.anyFlag(flag::kInterruptReaderRunning) &&
        (adapter.kw.lowWatermarkIcbs == 0 || irq.inFlightCount.load() <= adapter.kw.lowWatermarkIcbs)) {
        queueIcbSubmission(adapter);
    }
}

// Moves a block from the in-flight list to the done list and drops its reference. Posting sets the
// count to 1, so the drop here normally recycles the block at once. The caller must not hold the
// lock, which is taken here and again in the recycling.
void toDone(UsbAdapter& adapter, Icb& icb) {
    InterruptState& irq = adapter.irq;
    const kern::Irql irql = irq.lock.acquire();
    listRemove(icb.link);
    --irq.inFlightCount;
    listInsertTail(irq.done, icb.link);
    ++irq.doneCount;
    irq.lock.release(irql);
    if (--icb.references == 0) RecycleIcb(adapter, icb);
}

void InterruptCompletion(wdf::Request&, wdf::IoTarget&, const wdf::RequestCompletionParams& params, void* context) {
    Icb& icb = *static_cast<Icb*>(context);
    UsbAdapter& adapter = *icb.adapter;
    InterruptState& irq = adapter.irq;
    const kern::UsbdStatus urbStatus = icb.urb->hdr.status;
    std::uint32_t status = 0;
    // Only a full 4-byte word counts as an event. A short transfer is treated as a failure even if
    // both status values report success.
    if (params.status >= 0 && urbStatus >= 0 && icb.urb->transferBufferLength == 4) {
        ++irq.completed;
        status = *icb.status;
    } else {
        // Clearing the running flag keeps the recycled block from being posted again. Reads resume
        // only after the reader is started anew.
        adapter.clearFlags(flag::kInterruptReaderRunning);
        ++irq.failed;
        // A cancelled read or a vanished device is an expected end, so neither triggers USB error
        // recovery.
        if (urbStatus != kern::kUsbdStatusCanceled && urbStatus != kern::kUsbdStatusDeviceGone && !adapter.anyFlag(flag::kGone)) {
            QueueUsbErrorRecovery(adapter);
        }
    }
    if (adapter.anyFlag(flag::kInterruptReaderRunning) && !adapter.anyFlag(flag::kHalting | flag::kResetting)) {
        if ((status & kRxDataPending) && adapter.onDemandReceive) {
            adapter.setFlags(flag::kRxPostingAllowed);
            // Bulk reads are submitted only once enough of them have drained; a watermark of 0
            // removes that limit.
            if (adapter.kw.lowWatermarkRcbs == 0 || adapter.rx.inFlightCount.load() <= adapter.kw.lowWatermarkRcbs) {
                QueueRxSubmission(adapter);
            }
        }
        if (status & kWorkerBits) queueStatusWorker(adapter);
    }
    // Handing the block back comes last, because it can be posted again at once and its status
    // word overwritten.
    toDone(adapter, icb);
}

void IcbSubmissionWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    InterruptState& irq = adapter.irq;
    // Cleared before the free list is examined, so a block freed during this run can queue another
    // run.
    irq.submission.queued = 0;
    kern::Irql irql = irq.lock.acquire();
    while (!adapter.anyFlag(flag::kNotReady) && !listEmpty(irq.freeList) && adapter.anyFlag(flag::kInterruptReaderRunning)) {
        Icb& icb = *blockOf<Icb>(listRemoveHead(irq.freeList));
        listInsertTail(irq.inFlight, icb.link);
        ++irq.inFlightCount;
        // The lock covers only the list move and the count. It is released before the request is
        // formatted and sent.
        irq.lock.release(irql);
        ++irq.posted;
        icb.references = 1;
        WriteTransferUrb(*icb.urb, irq.pipeHandle, icb.status, 4, kern::kUsbdTransferDirectionIn | kern::kUsbdShortTransferOk);
        bool sent = kern::ntSuccess(wdf::usbTargetPipeFormatRequestForUrb(*adapter.interruptPipe, *icb.request, *icb.urbMemory, nullptr));
        if (sent) {
            wdf::requestSetCompletionRoutine(*icb.request, InterruptCompletion, &icb);
            sent = wdf::requestSend(*icb.request, *irq.target, nullptr);
        }
        if (!sent) {
            // A block that could not be sent takes the same way back as a completed one, so the
            // counts stay balanced. The loop then ends instead of retrying at once.
            toDone(adapter, icb);
            // The lock is taken again because the code after the loop releases it.
            irql = irq.lock.acquire();
            break;
        }
        irql = irq.lock.acquire();
    }
    irq.lock.release(irql);
    ++irq.submissionRuns;
    ++adapter.workFinished[kWorkInterruptSubmission];
    DereferenceAdapter(adapter);
}

void queueIcbSubmission(UsbAdapter& adapter) {
    if (adapter.irq.submission.queued.exchange(1) != 0) return;
    ++adapter.workQueued[kWorkInterruptSubmission];
    ReferenceAdapter(adapter);
    ndis::queueIoWorkItem(adapter.irq.submission.handle, IcbSubmissionWorkItem, &adapter);
}

}  // namespace

kern::NtStatus AllocateIcbPool(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    // With neither mode configured no pool is built and the resources flag stays clear, which
    // turns the start, stop and free functions into no-ops.
    if (kw.operationalMode == 0 && kw.alwaysSubmitInts == 0) return nt::kSuccess;
    InterruptState& irq = adapter.irq;
    irq.target = &wdf::usbTargetPipeIoTarget(*adapter.interruptPipe);
    irq.pipeHandle = wdf::usbTargetPipeWdmGetPipeHandle(*adapter.interruptPipe);
    listInit(irq.freeList);
    listInit(irq.inFlight);
    listInit(irq.done);
    // Set before the allocations, so that FreeIcbPool also cleans up after a partial one.
    adapter.setFlags(flag::kInterruptResources);
    irq.status.handle = ndis::allocateIoWorkItem(adapter.adapterHandle);
    if (!irq.status.handle) {
        LogEvent(adapter, message::kWorkItemFailed, {6});
        // A missing work item does not fail the adapter. The block array is not allocated, and
        // StartInterruptReader does nothing without it.
        return nt::kSuccess;
    }
    irq.submission.handle = ndis::allocateIoWorkItem(adapter.adapterHandle);
    if (!irq.submission.handle) {
        LogEvent(adapter, message::kWorkItemFailed, {7});
        return nt::kSuccess;
    }
    irq.icbs = static_cast<Icb*>(
        ndis::allocateMemoryWithTagPriority(adapter.adapterHandle, kw.maxIcbs * sizeof(Icb), kTagIcbs, ndis::PoolPriority::Normal));
    if (!irq.icbs) {
        LogEvent(adapter, message::kOutOfMemory, {8});
        return nt::kInsufficientResources;
    }
    kern::NtStatus result = nt::kSuccess;
    for (std::uint32_t i = 0; i < kw.maxIcbs; ++i) {
        // The pool memory is raw, so each block is constructed in place and later destroyed by an
        // explicit destructor call.
        Icb& icb = *new (&irq.icbs[i]) Icb();
        icb.adapter = &adapter;
        // The transfer buffer lies inside the block itself, so the array must outlive every posted
        // read.
        icb.status = &icb.statusWord;
        const std::uint32_t failed =
            CreateTransferRequest(*adapter.interruptPipe, kern::kUsbdTransferDirectionIn, &icb.request, &icb.urbMemory, &icb.urb);
        if (failed == 1 || failed == 2) {
            LogEvent(adapter, message::kOutOfMemory, {failed == 1 ? 10u : 9u});
            return nt::kInsufficientResources;
        }
        // Unlike the two failures above, this one lets the loop go on. The block is still listed,
        // so FreeIcbPool can delete its request, and the failure is returned at the end.
        if (failed == 3) {
            LogEvent(adapter, message::kOutOfMemory, {34});
            result = nt::kInsufficientResources;
        }
        listInsertTail(irq.freeList, icb.link);
    }
    return result;
}

void FreeIcbPool(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kInterruptResources)) return;
    InterruptState& irq = adapter.irq;
    for (void** handle : {&irq.status.handle, &irq.submission.handle}) {
        if (*handle) ndis::freeIoWorkItem(*handle);
        *handle = nullptr;
    }
    // Only blocks on the free list have their requests deleted here, so the reader must be stopped
    // and its blocks returned first.
    while (ListEntry* entry = listRemoveHead(irq.freeList)) {
        Icb& icb = *blockOf<Icb>(entry);
        if (icb.request) wdf::objectDelete(*icb.request);
    }
    if (irq.icbs) {
        for (std::uint32_t i = 0; i < adapter.kw.maxIcbs; ++i) irq.icbs[i].~Icb();
        ndis::freeMemory(irq.icbs);
    }
    irq.icbs = nullptr;
    adapter.clearFlags(flag::kInterruptResources);
}

std::uint32_t StartInterruptReader(UsbAdapter& adapter) {
    if (!readerWanted(adapter) || !adapter.irq.icbs) return 0;
    // The pipe is reset before any read is posted; a failed reset is the one case that returns 1.
    if (!kern::ntSuccess(ResetPipe(adapter, adapter.interruptPipe))) return 1;
    // The flag must be set before the work is queued, because the submission loop ends as soon as
    // it finds it clear.
    adapter.setFlags(flag::kInterruptReaderRunning);
    if (!adapter.anyFlag(flag::kHalting)) queueIcbSubmission(adapter);
    return 0;
}

std::uint32_t StopInterruptReader(UsbAdapter& adapter) {
    // Without a reader there is nothing to stop, and nothing failed.
    if (!readerWanted(adapter) || !adapter.irq.icbs) return 0;
    InterruptState& irq = adapter.irq;
    // Cleared first, so that blocks coming back during the abort are not posted again.
    adapter.clearFlags(flag::kInterruptReaderRunning);
    const auto held = [&] { return irq.inFlightCount.load() + irq.doneCount.load(); };
    bool abort = true;
    // After a surprise removal the reads may come back by themselves. One short wait gives them
    // the chance, and the abort is skipped if none are left.
    if (adapter.anyFlag(flag::kSurpriseRemoved)) {
        Sleep(10 * kMs);
        abort = held() != 0;
    }
    if (abort) wdf::usbTargetPipeAbortSynchronously(*adapter.interruptPipe, nullptr, nullptr);
    // Checks up to 100 times with a sleep between checks, so 99 sleeps at most. Blocks still held
    // then are logged as leaked and 1 is returned.
    for (std::uint32_t poll = 1;; ++poll) {
        if (held() == 0) return 0;
        if (poll == 100) {
            LogEvent(adapter, message::kResourceLeaked, {1, irq.inFlightCount.load(), irq.doneCount.load()});
            return 1;
        }
        Sleep(10 * kMs);
    }
}

}  // namespace qe1377
