// The send path. Frames are copied, never mapped: each transmit control block (TCB) owns one
// buffer into which several frames are packed, each behind an 8-byte command header, so one bulk
// OUT transfer carries a burst. A list goes back to NDIS as soon as its last frame is copied; the
// transfer's completion only recycles the TCB. A TCB not yet full waits (parked) while another
// transfer is under way, so that the frames that follow can join it; it goes out as soon as the
// pipe is idle.

#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
namespace nt = kern::status;
using ndis::NetBuffer;
using ndis::NetBufferList;

namespace {

constexpr std::uint16_t kTxFifoEnd = 0xCC;
constexpr std::uint16_t kTxControl = 0xC4;
constexpr std::uint32_t kTxEnable = 0x80000000;
constexpr std::uint32_t kTxStopped = 0x100000;  // write one to clear
constexpr std::uint32_t kTxFlush = 0x40000000;
constexpr std::uint32_t kMacTxEnable = 0x1;
// Handled like kTxStopped: StopTransmit writes it as one to clear an old value, then polls until
// it is set again.
constexpr std::uint32_t kMacTxStopped = 0x2;
constexpr std::uint16_t kMacTransmit = 0x108;
constexpr std::uint32_t kHeaderBytes = 8;
// Compared with txBurstMax minus the bytes used once a frame is packed: 135 bytes left marks the
// TCB full, 136 leaves it open.
constexpr std::uint32_t kFullBelow = 136;  // a TCB with less room than this takes no more frames
constexpr std::uint32_t kWorkerWaitMs = 15'000;

// Word A of the command header.
constexpr std::uint32_t kCmdAlways = 1u << 22;
constexpr std::uint32_t kCmdInsertTag = 3u << 23;
constexpr std::uint32_t kCmdL4Checksum = 1u << 25;
constexpr std::uint32_t kCmdIpChecksum = 1u << 26;
constexpr std::uint32_t kCmdLargeSend = 1u << 27;

// While one of these bits is set, new sends are refused and a worker run leaves the queue alone.
constexpr std::uint32_t kNotReadyOrDown = flag::kNotReady | flag::kLinkDown;  // 0x100001F

// The per-list and per-net-buffer bookkeeping in the miniport-reserved words.
NetBufferList*& queueLink(NetBufferList* list) { return reinterpret_cast<NetBufferList*&>(list->miniportReserved[0]); }
// Held as the pointer-sized word it is: an integer lvalue over it would break aliasing rules.
std::uintptr_t nbCount(const NetBufferList* list) { return reinterpret_cast<std::uintptr_t>(list->firstNetBuffer->miniportReserved[0]); }
// The count lives in the list's first net buffer, so that pointer must not be null;
// MpSendNetBufferLists turns empty lists away before it calls this. Completion paths later
// subtract the stored count from tx.outstanding without walking the net buffers again.
void setNbCount(NetBufferList* list, std::uintptr_t count) { list->firstNetBuffer->miniportReserved[0] = reinterpret_cast<void*>(count); }
NetBuffer*& nextToPack(NetBufferList* list) { return reinterpret_cast<NetBuffer*&>(list->firstNetBuffer->miniportReserved[1]); }

std::uint32_t countNetBuffers(const NetBufferList* list) {
    std::uint32_t count = 0;
    for (const NetBuffer* nb = list->firstNetBuffer; nb; nb = nb->next) ++count;
    return count;
}

// Stores the low byte first, whatever the alignment of `at`: 0x044005EA becomes EA 05 40 04.
void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Walks the net buffer's data: calls `piece(bytes, length)` for each MDL's share of
// [offset, + length) past the data offset. False when an MDL of the range has no address.
template <class F>
bool forEachPiece(const NetBuffer* nb, std::uint32_t offset, std::uint32_t length, F&& piece) {
    // `skip` counts the bytes still to pass over. With 20 to skip and MDLs of 16 and 100 bytes,
    // the first MDL is passed whole, 4 remain, and the first piece starts 4 bytes into the second
    // MDL.
    std::uint32_t skip = nb->dataOffset + offset;
    for (const kern::Mdl* mdl = nb->mdlChain; mdl && length != 0; mdl = mdl->next) {
        if (mdl->byteCount <= skip) {
            skip -= mdl->byteCount;
            continue;
        }
        const std::uint8_t* bytes = kern::systemAddressForMdl(*mdl);
        if (!bytes) return false;
        const std::uint32_t take = std::min(mdl->byteCount - skip, length);
        piece(bytes + skip, take);
        length -= take;
        skip = 0;
    }
    // Also false when the chain ends before `length` bytes were found. `piece` may have run for
    // the earlier part by then, so a caller must be able to discard what it got.
    return length == 0;
}

// The defaults describe a plain frame: no tag, no checksum work, no segmentation.
struct TxCommand {
    std::uint32_t flags = 0;
    std::uint32_t mss = 0;
    std::uint32_t vlan = 0;
    bool largeSend = false;
};

// The header fields a list asks for. A large send's information is turned into its completion
// form here, once, for the list's first frame.
TxCommand BuildTxCommand(UsbAdapter& adapter, NetBufferList* list) {
    const Keywords& kw = adapter.kw;
    TxCommand command;
    if (kw.priorityVlanTag != 0) {
        const std::uintptr_t tag = list->infoOf(ndis::NblInfo::Ieee8021Q);
        const std::uint32_t priority = (tag >> ndis::ieee8021q_info::kUserPriorityShift) & 7;
        const std::uint32_t cfi = (tag >> ndis::ieee8021q_info::kCanonicalFormatIdShift) & 1;
        std::uint32_t vlanId = (tag >> ndis::ieee8021q_info::kVlanIdShift) & 0xFFF;
        // A tag with VLAN id 0 carries a priority alone, so the configured id takes its place. If
        // that is 0 too, the insert flag stays off.
        if (vlanId == 0) vlanId = kw.vlanId & 0xFFF;
        // Priority 5, format bit 0 and VLAN 100 give 5 << 13 | 100 = 0xA064.
        command.vlan = priority << 13 | cfi << 12 | vlanId;
        if (vlanId != 0) command.flags = kCmdInsertTag;
    }
    // A reference, not a copy: the assignments to `lso` below change the list itself. The mss and
    // flags are therefore taken out first.
    std::uintptr_t& lso = list->infoOf(ndis::NblInfo::TcpLargeSend);
    if (lso != 0) {
        command.largeSend = true;
        command.mss = lso & 0xFFFFF;
        command.flags |= kCmdLargeSend;
        const std::uint32_t low = static_cast<std::uint32_t>(lso);
        const std::uintptr_t high = lso & ~std::uintptr_t{0xFFFFFFFF};
        if (low & 0x40000000) {
            // Bit 30 marks the version 2 form of large send; its completion form keeps the type
            // bits and clears the rest of the low word.
            lso = high | ((low & 0xC0000000) | 0x40000000);
        } else {
            const NetBuffer* nb = list->firstNetBuffer;
            const std::uint32_t headerOffset = (low >> 20) & 0x3FF;
            std::uint32_t headerLength = 20;
            // The high four bits of byte 12 of the TCP header give its length in 32-bit words:
            // 0x50 means 5 words, 20 bytes. With the header at offset 34 and 60,054 bytes of data,
            // the payload reported is 60,054 - 34 - 20 = 60,000.
            forEachPiece(nb, headerOffset + 12, 1, [&](const std::uint8_t* b, std::uint32_t) { headerLength = 4u * (*b >> 4); });
            const std::uint32_t payload = nb->dataLength - headerOffset - headerLength;
            lso = high | ((payload & 0x3FFFFFFF) | (low & 0x40000000));
        }
        // A large send leaves here, so its checksum word is not consulted.
        return command;
    }
    const std::uintptr_t checksum = list->infoOf(ndis::NblInfo::TcpIpChecksum);
    namespace ci = ndis::checksum_info;
    const lan_offload::OffloadRecord& offload = adapter.currentOffload;
    // The stack's request is not enough by itself: the offload must also be on in the adapter's
    // current settings. TCP and UDP share one command bit, as a frame carries just one of them.
    if ((checksum & ci::kIsIpv4) && offload.ipv4Transmit.encapsulation != 0) {
        if ((checksum & ci::kIpHeaderChecksum) && offload.ipv4Transmit.ipChecksum) command.flags |= kCmdIpChecksum;
        if ((checksum & ci::kTcpChecksum) && offload.ipv4Transmit.tcpChecksum) command.flags |= kCmdL4Checksum;
        if ((checksum & ci::kUdpChecksum) && offload.ipv4Transmit.udpChecksum) command.flags |= kCmdL4Checksum;
    } else if ((checksum & ci::kIsIpv6) && offload.ipv6Transmit.encapsulation != 0) {
        if (((checksum & ci::kTcpChecksum) && offload.ipv6Transmit.tcpChecksum) ||
            ((checksum & ci::kUdpChecksum) && offload.ipv6Transmit.udpChecksum)) {
            command.flags |= kCmdL4Checksum;
        }
    }
    return command;
}

void reuseRequest(wdf::Request* request) {
    wdf::RequestReuseParams params;
    wdf::requestReuse(*request, params);
}

// Completions say whether they are made at DISPATCH_LEVEL (a cancel or a send handler may run
// there), as NDIS checks.
void completeSends(UsbAdapter& adapter, NetBufferList* chain, std::uint32_t flags) {
    if (kern::currentIrql() >= kern::kDispatchLevel) flags |= ndis::kSendCompleteFlagsDispatchLevel;
    if (chain) ndis::sendNetBufferListsComplete(adapter.adapterHandle, chain, flags);
}

void queueSendWorker(UsbAdapter& adapter);

// Expects the TCB to be linked in a list and counted in sendsInFlight, because it unlinks it and
// lowers that count. The fields and the request are reset before the lock is taken, since another
// thread may pick the TCB up as soon as it is on the free list.
void ReleaseTcb(UsbAdapter& adapter, Tcb& tcb) {
    tcb.used = 0;
    tcb.full = 0;
    tcb.frames = 0;
    reuseRequest(tcb.request);
    TxState& tx = adapter.tx;
    const kern::Irql irql = tx.lock.acquire();
    listRemove(tcb.link);
    --adapter.sendsInFlight;
    listInsertTail(tx.freeList, tcb.link);
    tx.lock.release(irql);
}

// The reference is taken by PackNetBuffer with the first frame and given back once: by the
// completion, by a failed submission, or by ReleasePartialTcbs.
void dropTcbReference(UsbAdapter& adapter, Tcb& tcb) {
    if (--tcb.references == 0) ReleaseTcb(adapter, tcb);
}

// Counts the result, recycles the TCB and restarts the worker if frames are waiting. A failed
// transfer clears kTxStarted, which turns new sends away and keeps the worker from submitting more
// to the pipe.
void BulkOutCompletion(wdf::Request&, wdf::IoTarget&, const wdf::RequestCompletionParams& params, void* context) {
    Tcb& tcb = *static_cast<Tcb*>(context);
    UsbAdapter& adapter = *tcb.adapter;
    TxState& tx = adapter.tx;
    const kern::UsbdStatus urbStatus = tcb.urb->hdr.status;
    if (params.status < 0 || urbStatus < 0) {
        adapter.clearFlags(flag::kTxStarted);
        tx.framesFailed += tcb.frames;
        // Our own aborts end as cancelled; a transfer the time-out cancelled ends as a time-out
        // and needs the recovery as much as any other failure.
        const bool aborted = urbStatus == kern::kUsbdStatusCanceled && params.status != nt::kIoTimeout;
        if (!aborted && urbStatus != kern::kUsbdStatusDeviceGone && !adapter.anyFlag(flag::kGone)) {
            QueueUsbErrorRecovery(adapter);
        }
    } else {
        ++tx.transfersDone;
        tx.framesSent += tcb.frames;
        tx.bytesSent += tcb.urb->transferBufferLength;
    }
    // Must follow the statistics, because ReleaseTcb zeroes `frames`, and come before the check
    // below, so that this transfer no longer counts in sendsInFlight. Otherwise a lone parked TCB
    // would see a busy pipe and nobody would send it.
    dropTcbReference(adapter, tcb);
    if (adapter.anyFlag(flag::kHalting)) return;
    const kern::Irql irql = tx.lock.acquire();
    const bool more = tx.queueHead != nullptr || (!listEmpty(tx.parked) && adapter.sendsInFlight.load() == 0);
    tx.lock.release(irql);
    if (more) queueSendWorker(adapter);
}

// Once requestSend succeeds, the completion routine owns the TCB and may already have recycled it.
// A failure means no completion will come, and the caller has to drop the reference.
NdisStatus SubmitTcb(UsbAdapter& adapter, Tcb& tcb) {
    TxState& tx = adapter.tx;
    WriteTransferUrb(*tcb.urb, tx.pipeHandle, tcb.buffer, tcb.used, 0);
    if (!kern::ntSuccess(wdf::usbTargetPipeFormatRequestForUrb(*adapter.bulkOutPipe, *tcb.request, *tcb.urbMemory, nullptr))) {
        return nt::kInsufficientResources;
    }
    wdf::requestSetCompletionRoutine(*tcb.request, BulkOutCompletion, &tcb);
    if (!wdf::requestSend(*tcb.request, *tx.target, &tx.sendOptions)) return nt::kInsufficientResources;
    return ndis::status::kSuccess;
}

// Sends `tcb` (or, with none, the oldest parked one) unless it is better parked: a TCB not yet
// full waits while another transfer is under way.
NdisStatus SubmitOrParkTcb(UsbAdapter& adapter, Tcb* tcb) {
    // A null `tcb` skips the busy check, so the oldest parked TCB goes out even with other
    // transfers under way; SubmitParkedTcbs needs this to empty the list. Null is valid just when
    // txOnePktperTcb is 0.
    TxState& tx = adapter.tx;
    kern::Irql irql = tx.lock.acquire();
    if (adapter.kw.txOnePktperTcb == 0) {
        if (!tcb || !tcb->full) {
            if (tcb) {
                // The TCB joins the tail and the head is then taken, so an older parked TCB leaves
                // first. With nothing else parked and the pipe idle, the same TCB comes straight
                // back out.
                listInsertTail(tx.parked, tcb->link);
                ++tx.parkedCount;
                if (adapter.sendsInFlight.load() != 0) {
                    tx.lock.release(irql);
                    return ndis::status::kPending;
                }
            }
            ListEntry* head = listRemoveHead(tx.parked);
            if (!head) {
                tx.lock.release(irql);
                return ndis::status::kSuccess;
            }
            --tx.parkedCount;
            tcb = blockOf<Tcb>(head);
        }
    }
    // A TCB whose frames were all refused holds no reference and is not counted in flight, so it
    // goes to the free list here and not through ReleaseTcb.
    if (tcb->used == 0) {
        tcb->frames = 0;
        tcb->full = 0;
        reuseRequest(tcb->request);
        listInsertTail(tx.freeList, tcb->link);
        tx.lock.release(irql);
        return ndis::status::kFailure;
    }
    // Counted and linked before the request is sent, as the completion may run before SubmitTcb
    // returns and will undo both. The lock is released first because that completion takes it as
    // well.
    ++adapter.sendsInFlight;
    listInsertTail(tx.inFlight, tcb->link);
    tx.lock.release(irql);
    ++tx.submissions;
    const NdisStatus result = SubmitTcb(adapter, *tcb);
    // No completion follows a failed submission, so the loss is counted and the TCB recycled here.
    // After a success the TCB must not be touched again.
    if (result != ndis::status::kSuccess) {
        tx.framesFailed += tcb->frames;
        dropTcbReference(adapter, *tcb);
    }
    return result;
}

enum class Packed { Yes, Full, Failed };

// Appends one frame to the TCB. Full means nothing of this frame was stored and the caller must
// retry it with another TCB; Failed means the frame is given up and the TCB is as it was before.
Packed PackNetBuffer(UsbAdapter& adapter, Tcb& tcb, NetBufferList* list, NetBuffer* nb) {
    const Keywords& kw = adapter.kw;
    const std::uint32_t usedAtEntry = tcb.used;
    const std::uint32_t remaining = kw.txBurstMax - tcb.used;
    std::uint32_t pad = 0;
    if (tcb.used == 0) {
        // The first frame takes the reference that stands for the coming transfer; later frames
        // share it.
        ++tcb.references;
    } else {
        // Headers start on 4-byte boundaries. After a 1514-byte frame `used` is 1522, so the pad
        // is 2 and the next header starts at 1524.
        pad = (0u - tcb.used) & 3;
        if (pad + kHeaderBytes + nb->dataLength > remaining) {
            tcb.full = 1;
            return Packed::Full;
        }
    }
    // Putting `used` back also discards the pad and whatever was copied behind it. The reference
    // is lowered directly, since dropTcbReference would unlink a TCB that is in no list at this
    // point.
    const auto fail = [&] {
        list->status = ndis::status::kFailure;
        nextToPack(list) = nb->next;
        tcb.used = usedAtEntry;
        if (tcb.used == 0) --tcb.references;
        return Packed::Failed;
    };
    std::memset(tcb.buffer + tcb.used, 0, pad);
    tcb.used += pad;
    const TxCommand command = BuildTxCommand(adapter, list);
    // A frame must fit an empty TCB: large send turned on later may have outgrown TxBurstMax.
    if (tcb.used + kHeaderBytes + nb->dataLength > kw.txBurstMax) return fail();
    if (command.largeSend) {
        // A large send may exceed jumboPacket as a whole; its segment size is what has to fit. The
        // 14 bytes are the Ethernet header: a jumboPacket of 1514 allows an mss from 8 to 1500.
        if (command.mss < 8 || command.mss > kw.jumboPacket - 14) return fail();
    } else if (nb->dataLength > kw.jumboPacket) {
        return fail();
    }
    std::uint8_t* header = tcb.buffer + tcb.used;
    // The low 20 bits hold the frame length, without header or pad. 1514 bytes with the IP
    // checksum flag give 0x5EA | 1 << 26 | 1 << 22 = 0x044005EA.
    put32(header, (nb->dataLength & 0xFFFFF) | command.flags | kCmdAlways);
    // The mss is cut to 14 bits: 1460 with VLAN 100 gives 0x05B40064.
    put32(header + 4, (command.mss % 16384) << 16 | command.vlan);
    std::uint8_t* out = header + kHeaderBytes;
    std::uint32_t copied = 0;
    if (!forEachPiece(nb, 0, nb->dataLength, [&](const std::uint8_t* b, std::uint32_t n) {
            std::memcpy(out + copied, b, n);
            copied += n;
        })) {
        return fail();
    }
    tcb.used += kHeaderBytes + copied;
    ++adapter.tx.framesPacked;
    adapter.tx.bytesPacked += copied;
    if (kw.txBurstMax - tcb.used < kFullBelow) tcb.full = 1;
    return Packed::Yes;
}

// Takes the head of the send queue (null when empty); under the send lock.
NetBufferList* popQueue(TxState& tx) {
    NetBufferList* list = tx.queueHead;
    if (list) {
        tx.queueHead = queueLink(list);
        if (!tx.queueHead) tx.queueTail = nullptr;
        queueLink(list) = nullptr;
    }
    return list;
}

// Packs queued lists into TCBs until the queue is empty or no TCB is left. One TCB stays open
// across lists, which is how small sends from different lists share a transfer. The lock covers
// the queue and TCB lists alone, not the copying.
void FillTcbsFromSendQueue(UsbAdapter& adapter) {
    TxState& tx = adapter.tx;
    const Keywords& kw = adapter.kw;
    Tcb* tcb = nullptr;
    NetBufferList* chain = nullptr;
    NetBufferList** chainEnd = &chain;
    std::uint32_t chainNetBuffers = 0;
    // The count is read before the list is completed, because the list then belongs to NDIS again.
    // Unless singleNblPerTxComplete is set, lists are chained and completed together at the end.
    const auto finish = [&](NetBufferList* list) {
        list->next = nullptr;
        const std::uint32_t count = static_cast<std::uint32_t>(nbCount(list));
        if (kw.singleNblPerTxComplete) {
            tx.outstanding -= count;
            completeSends(adapter, list, 0);
        } else {
            *chainEnd = list;
            chainEnd = &list->next;
            chainNetBuffers += count;
        }
    };
    for (;;) {
        kern::Irql irql = tx.lock.acquire();
        NetBufferList* list = popQueue(tx);
        tx.lock.release(irql);
        if (!list) break;
        bool stalled = false;
        // Starts at the saved position, so a list put back for want of a TCB does not send its
        // earlier frames twice.
        for (NetBuffer* nb = nextToPack(list); nb;) {
            nb->miniportReserved[2] = &list->status;
            if (!tcb) {
                irql = tx.lock.acquire();
                // A parked TCB is preferred to a free one: it has room left, and filling it keeps
                // its frames ahead of the new ones.
                ListEntry* entry = listRemoveHead(tx.parked);
                if (entry) {
                    --tx.parkedCount;
                } else {
                    entry = listRemoveHead(tx.freeList);
                }
                if (!entry) {
                    // No TCB: the list keeps its place and its next frame.
                    queueLink(list) = tx.queueHead;
                    tx.queueHead = list;
                    if (!tx.queueTail) tx.queueTail = list;
                    tx.lock.release(irql);
                    stalled = true;
                    break;
                }
                tx.lock.release(irql);
                tcb = blockOf<Tcb>(entry);
            }
            // Gives up the rest of the list, while frames of it that were already packed still go
            // out. The TCB stays open for the next list.
            if (nb->dataLength > kw.jumboPacket && list->infoOf(ndis::NblInfo::TcpLargeSend) == 0) {
                list->status = ndis::status::kFailure;
                ++tx.failed;
                nextToPack(list) = nullptr;
                break;
            }
            // On Full, `nb` does not move: the TCB is submitted below and the loop packs the same
            // frame into the next one.
            const Packed packed = PackNetBuffer(adapter, *tcb, list, nb);
            if (packed == Packed::Yes) {
                nextToPack(list) = nb->next;
                ++tcb->frames;
                nb = nb->next;
            } else if (packed == Packed::Failed) {
                nb = nb->next;
            }
            if (tcb->full || kw.txOnePktperTcb) {
                // The result can be ignored: the frames are copied, so the lists do not depend on
                // it, and SubmitOrParkTcb counts failures itself.
                SubmitOrParkTcb(adapter, tcb);
                tcb = nullptr;
            }
        }
        if (stalled) break;
        ++tx.completed;
        finish(list);
    }
    // The last TCB is usually not full, so this call either sends it or parks it behind a running
    // transfer.
    if (tcb) SubmitOrParkTcb(adapter, tcb);
    if (chain) {
        tx.outstanding -= chainNetBuffers;
        completeSends(adapter, chain, 0);
    }
}

// Runs do not overlap as long as the wait succeeds: workerIdle is cleared for the length of a run,
// and a run queued meanwhile waits for it. After 15 seconds the wait is logged and the run goes
// on.
void SendWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    TxState& tx = adapter.tx;
    if (!ndis::waitEvent(tx.workerIdle, kWorkerWaitMs)) {
        LogEvent(adapter, message::kEventTimedOut, {5, adapter.flags.load(), tx.workerQueued.load(), tx.workerRuns.load()});
    }
    tx.workerIdle.clear();
    // Cleared before the queue is looked at. A list added after the look can then queue another
    // run; if this were cleared at the end, that request would be swallowed and the list could be
    // left waiting.
    tx.work.queued = 0;
    if (!adapter.anyFlag(kNotReadyOrDown) && adapter.anyFlag(flag::kTxStarted)) {
        kern::Irql irql = tx.lock.acquire();
        const bool parkedAlone = !listEmpty(tx.parked) && adapter.sendsInFlight.load() == 0;
        tx.lock.release(irql);
        // Goes before the fill, so that an idle pipe gets the oldest frames first.
        if (parkedAlone) SubmitOrParkTcb(adapter, nullptr);
        irql = tx.lock.acquire();
        const bool fill = static_cast<std::uint32_t>(adapter.sendsInFlight.load()) < adapter.kw.maxTcbs && tx.queueHead;
        tx.lock.release(irql);
        if (fill) FillTcbsFromSendQueue(adapter);
    }
    ++tx.workerRuns;
    tx.workerIdle.set();
    ++adapter.workFinished[kWorkSend];
    // Has to be the last use of the adapter, as it gives back the reference that queueSendWorker
    // took for this run.
    DereferenceAdapter(adapter);
}

void queueSendWorker(UsbAdapter& adapter) {
    // The exchange lets one caller through until the worker clears the flag, so the single work
    // item is not queued twice.
    if (adapter.tx.work.queued.exchange(1) != 0) return;
    ++adapter.tx.workerQueued;
    ++adapter.workQueued[kWorkSend];
    // Taken before queueing, because the worker may run and drop it at once.
    ReferenceAdapter(adapter);
    ndis::queueIoWorkItem(adapter.tx.work.handle, SendWorkItem, &adapter);
}

// Every queued list goes back with `status`; the lock is not held across the completion.
void completeQueued(UsbAdapter& adapter, NetBufferList* chain, NdisStatus status, std::atomic<std::uint32_t>& counter) {
    // The chain is linked through `next`, not through the queue link. It may be null, in which
    // case nothing is counted or completed.
    std::uint32_t netBuffers = 0;
    for (NetBufferList* list = chain; list; list = list->next) {
        list->status = status;
        ++counter;
        netBuffers += static_cast<std::uint32_t>(nbCount(list));
    }
    adapter.tx.outstanding -= netBuffers;
    completeSends(adapter, chain, 0);
}

}  // namespace

// Needs bulkOutPipe to be configured already. A failure returns with part of the pool built and
// leaves the cleanup to FreeTcbPool.
kern::NtStatus AllocateTcbPool(UsbAdapter& adapter) {
    TxState& tx = adapter.tx;
    const Keywords& kw = adapter.kw;
    tx.sendOptions.flags = wdf::kRequestSendOptionTimeout;
    // Negative means relative to now, in units of 100 ns.
    tx.sendOptions.timeout = -300'000'000;  // 30 s
    tx.target = &wdf::usbTargetPipeIoTarget(*adapter.bulkOutPipe);
    tx.pipeHandle = wdf::usbTargetPipeWdmGetPipeHandle(*adapter.bulkOutPipe);
    listInit(tx.freeList);
    listInit(tx.parked);
    listInit(tx.inFlight);
    tx.queueHead = tx.queueTail = nullptr;
    // Set before the first allocation, so that FreeTcbPool does its work even after an early
    // failure.
    adapter.setFlags(flag::kTxResources);
    tx.work.handle = ndis::allocateIoWorkItem(adapter.adapterHandle);
    if (!tx.work.handle) {
        LogEvent(adapter, message::kWorkItemFailed, {10});
        return nt::kInsufficientResources;
    }
    tx.workerIdle.set();
    tx.tcbs = static_cast<Tcb*>(ndis::allocateMemoryWithTagPriority(adapter.adapterHandle, kw.maxTcbs * sizeof(Tcb),
                                                                     kTagTcbs, ndis::PoolPriority::Normal));
    if (!tx.tcbs) {
        LogEvent(adapter, message::kOutOfMemory, {2});
        return nt::kInsufficientResources;
    }
    for (std::uint32_t i = 0; i < kw.maxTcbs; ++i) new (&tx.tcbs[i]) Tcb();
    tx.buffers = static_cast<std::uint8_t*>(ndis::allocateMemoryWithTagPriority(
        adapter.adapterHandle, kw.maxTcbs * kw.txBurstMax, kTagTcbData, ndis::PoolPriority::Normal));
    if (!tx.buffers) {
        LogEvent(adapter, message::kOutOfMemory, {3});
        return nt::kInsufficientResources;
    }
    std::memset(tx.buffers, 0, std::size_t{kw.maxTcbs} * kw.txBurstMax);
    kern::NtStatus result = nt::kSuccess;
    for (std::uint32_t i = 0; i < kw.maxTcbs; ++i) {
        Tcb& tcb = tx.tcbs[i];
        tcb.adapter = &adapter;
        // The buffers are slices of one block, txBurstMax bytes apart. PackNetBuffer checks
        // against the same keyword, so it must not grow while the pool exists, or a TCB would
        // write into its neighbour's slice.
        tcb.buffer = tx.buffers + std::size_t{i} * kw.txBurstMax;
        tcb.index = i + 1;
        const std::uint32_t failed = CreateTransferRequest(*adapter.bulkOutPipe, 0, &tcb.request, &tcb.urbMemory, &tcb.urb);
        if (failed == 1 || failed == 2) {
            LogEvent(adapter, message::kOutOfMemory, {failed == 1 ? 7u : 6u});
            return nt::kInsufficientResources;
        }
        // The loop goes on and the TCB is still listed, so FreeTcbPool can find its request, but
        // the call as a whole reports failure.
        if (failed == 3) {
            LogEvent(adapter, message::kOutOfMemory, {33});
            result = nt::kInsufficientResources;
        }
        listInsertTail(tx.freeList, tcb.link);
    }
    return result;
}

// Finds requests through the free list alone, so transfers must have been drained and parked TCBs
// released before the call.
void FreeTcbPool(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxResources)) return;
    TxState& tx = adapter.tx;
    if (tx.work.handle) ndis::freeIoWorkItem(tx.work.handle);
    tx.work.handle = nullptr;
    while (ListEntry* entry = listRemoveHead(tx.freeList)) {
        Tcb* tcb = blockOf<Tcb>(entry);
        if (tcb->request) wdf::objectDelete(*tcb->request);  // its URB memory goes with it
    }
    if (tx.buffers) ndis::freeMemory(tx.buffers);
    if (tx.tcbs) {
        // maxTcbs must be the value the pool was built with.
        for (std::uint32_t i = 0; i < adapter.kw.maxTcbs; ++i) tx.tcbs[i].~Tcb();
        ndis::freeMemory(tx.tcbs);
    }
    tx.buffers = nullptr;
    tx.tcbs = nullptr;
    adapter.clearFlags(flag::kTxResources);
}

// Queues the lists and leaves the packing to the worker. When sending is not possible the whole
// chain is completed at once: as failed if the adapter is not ready, the link is down or transmit
// is stopped, as paused if just the data path is not running.
void MpSendNetBufferLists(NdisHandle adapterContext, NetBufferList* lists, std::uint32_t, std::uint32_t sendFlags) {
    if (!lists) return;
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    TxState& tx = adapter.tx;
    const auto refuseAll = [&](NdisStatus status, std::atomic<std::uint32_t>& counter) {
        for (NetBufferList* list = lists; list; list = list->next) {
            list->status = status;
            ++counter;
            ++tx.accepted;
        }
        completeSends(adapter, lists, sendFlags & ndis::kSendFlagsDispatchLevel ? ndis::kSendCompleteFlagsDispatchLevel : 0);
    };
    if (adapter.anyFlag(kNotReadyOrDown) || !adapter.anyFlag(flag::kTxStarted)) return refuseAll(ndis::status::kFailure, tx.failed);
    if (adapter.dataPathState != kDataPathRunning) return refuseAll(ndis::status::kPaused, tx.paused);
    bool queuedAny = false;
    for (NetBufferList* list = lists, *next = nullptr; list; list = next) {
        // Read first, because once the list is queued the worker may complete it and rewrite
        // `next`.
        next = list->next;
        ++tx.accepted;
        const std::uint32_t count = countNetBuffers(list);
        if (count == 0) {
            list->status = ndis::status::kFailure;
            list->next = nullptr;
            ++tx.failed;
            completeSends(adapter, list, 0);
            continue;
        }
        setNbCount(list, count);
        nextToPack(list) = list->firstNetBuffer;
        list->status = ndis::status::kSuccess;
        // Raised before the list is visible to the worker, whose subtraction could otherwise come
        // first and take the counter below zero.
        tx.outstanding += count;
        tx.netBuffers += count;
        ++tx.queued;
        const kern::Irql irql = tx.lock.acquire();
        queueLink(list) = nullptr;
        if (tx.queueTail) {
            queueLink(tx.queueTail) = list;
        } else {
            tx.queueHead = list;
        }
        tx.queueTail = list;
        tx.lock.release(irql);
        queuedAny = true;
    }
    // With all TCBs in flight a worker run could do nothing; the next completion sees the queue
    // and starts one.
    if (queuedAny && static_cast<std::uint32_t>(adapter.sendsInFlight.load()) < adapter.kw.maxTcbs &&
        !adapter.anyFlag(flag::kHalting)) {
        queueSendWorker(adapter);
    }
}

// Reaches lists still in the queue. One that was put back half packed can be among them: it is
// completed as aborted, though the frames already copied are still sent.
void MpCancelSend(NdisHandle adapterContext, void* cancelId) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    TxState& tx = adapter.tx;
    NetBufferList* chain = nullptr;
    NetBufferList** chainEnd = &chain;
    const kern::Irql irql = tx.lock.acquire();
    NetBufferList* previous = nullptr;
    for (NetBufferList* list = tx.queueHead; list;) {
        NetBufferList* following = queueLink(list);
        if (list->infoOf(ndis::NblInfo::CancelId) == reinterpret_cast<std::uintptr_t>(cancelId)) {
            if (previous) {
                queueLink(previous) = following;
            } else {
                tx.queueHead = following;
            }
            // If the tail is removed, the last list kept becomes the tail, or null when none is
            // left, so the next send links correctly.
            if (tx.queueTail == list) tx.queueTail = previous;
            queueLink(list) = nullptr;
            list->next = nullptr;
            *chainEnd = list;
            chainEnd = &list->next;
        } else {
            previous = list;
        }
        list = following;
    }
    tx.lock.release(irql);
    completeQueued(adapter, chain, ndis::status::kRequestAborted, tx.cancelled);
}

// Empties the queue under the lock and completes the lists after releasing it. Frames already
// packed are left to ReleasePartialTcbs.
void FailQueuedSends(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxResources)) return;
    TxState& tx = adapter.tx;
    NetBufferList* chain = nullptr;
    NetBufferList** chainEnd = &chain;
    const kern::Irql irql = tx.lock.acquire();
    while (NetBufferList* list = popQueue(tx)) {
        list->next = nullptr;
        *chainEnd = list;
        chainEnd = &list->next;
    }
    tx.lock.release(irql);
    completeQueued(adapter, chain, ndis::status::kFailure, tx.failed);
}

void ReleasePartialTcbs(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxResources)) return;
    TxState& tx = adapter.tx;
    for (;;) {
        kern::Irql irql = tx.lock.acquire();
        ListEntry* entry = listRemoveHead(tx.parked);
        if (!entry) {
            tx.lock.release(irql);
            return;
        }
        --tx.parkedCount;
        Tcb& tcb = *blockOf<Tcb>(entry);
        // The TCB is not sent, but is counted and linked as if it were, because ReleaseTcb takes
        // it out of a list and lowers sendsInFlight.
        ++adapter.sendsInFlight;
        listInsertTail(tx.inFlight, tcb.link);
        tx.lock.release(irql);
        // Its lists went back as sent: frames that never leave count as failed transfers.
        tx.framesFailed += tcb.frames;
        dropTcbReference(adapter, tcb);
    }
}

// Each pass takes one TCB off the parked list, whether its submission succeeds or not, so the loop
// comes to an end.
void SubmitParkedTcbs(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxResources)) return;
    while (adapter.tx.parkedCount.load() != 0) {
        if (adapter.kw.txOnePktperTcb != 0) break;  // nothing is ever parked then
        SubmitOrParkTcb(adapter, nullptr);
    }
}

// Returns 0 once no TCB is parked or in flight, 1 if some remain. It waits and sleeps, so it needs
// PASSIVE_LEVEL. kTxStarted is cleared first, so a worker that starts later submits nothing.
std::uint32_t DrainTransmit(UsbAdapter& adapter) {
    TxState& tx = adapter.tx;
    adapter.clearFlags(flag::kTxStarted);
    if (!ndis::waitEvent(tx.workerIdle, kWorkerWaitMs)) {
        LogEvent(adapter, message::kEventTimedOut, {6, adapter.flags.load(), tx.workerQueued.load(), tx.workerRuns.load()});
    }
    const auto pending = [&] { return tx.parkedCount.load() + static_cast<std::uint32_t>(adapter.sendsInFlight.load()); };
    bool abort = true;
    // After a surprise removal, transfers may end by themselves; they get 10 ms, and the abort is
    // skipped if none is left.
    if (adapter.anyFlag(flag::kSurpriseRemoved)) {
        Sleep(10 * kMs);
        abort = pending() != 0;
    }
    if (abort) wdf::usbTargetPipeAbortSynchronously(*adapter.bulkOutPipe, nullptr, nullptr);
    ReleasePartialTcbs(adapter);
    for (std::uint32_t poll = 1;; ++poll) {
        // Submission moves a TCB from one counter to the other under this lock; without it the sum
        // could miss a TCB halfway between them.
        const kern::Irql irql = tx.lock.acquire();
        const std::uint32_t left = pending();
        tx.lock.release(irql);
        if (left == 0) return 0;
        // 99 sleeps of 10 ms come before this, so the TCBs get about one second.
        if (poll == 100) {
            LogEvent(adapter, message::kResourceLeaked,
                     {3, static_cast<std::uint32_t>(adapter.sendsInFlight.load()), tx.parkedCount.load()});
            return 1;
        }
        Sleep(10 * kMs);
    }
}

// Enables the MAC transmitter before the FIFO that feeds it. The stopped bits are written along
// with the enable bits to clear what an earlier stop left behind. Returns 0 on success, 1 on
// failure.
std::uint32_t StartTransmit(UsbAdapter& adapter) {
    if (WriteMacRegister(adapter, kTxFifoEnd, adapter.txFifoEndCode) != 0) return 1;
    if (ModifyMacRegister(adapter, kMacTransmit, 0, kMacTxEnable | kMacTxStopped) != 0) return 1;
    if (ModifyMacRegister(adapter, kTxControl, 0, kTxEnable | kTxStopped) != 0) return 1;
    // The pipe is reset just when transmit was not running. If that fails, the hardware enabled
    // above is stopped again.
    if (!adapter.anyFlag(flag::kTxStarted)) {
        if (!kern::ntSuccess(ResetPipe(adapter, adapter.bulkOutPipe))) {
            StopTransmit(adapter);
            return 1;
        }
        adapter.setFlags(flag::kTxStarted);
    }
    // With no transfer under way there is no completion to send parked TCBs, so the worker is
    // started for them.
    if (adapter.tx.parkedCount.load() != 0) queueSendWorker(adapter);
    adapter.tx.workerIdle.set();
    return 0;
}

// Stops the FIFO first and the MAC after it, the reverse of StartTransmit. The result of the drain
// is not used: the hardware is stopped even if some TCBs did not come back.
std::uint32_t StopTransmit(UsbAdapter& adapter) {
    DrainTransmit(adapter);
    std::uint32_t value = 0;
    std::uint32_t polls = 0;
    if (ReadMacRegister(adapter, kTxControl, &value) != 0) return 1;
    if (value & kTxEnable) {
        // Clears an old stopped bit while the transmitter is still enabled. The next write turns
        // enable off and leaves the stopped bit at zero, so the poll below sees a newly set bit.
        if (WriteMacRegister(adapter, kTxControl, value | kTxStopped) != 0) return 1;
        if (WriteMacRegister(adapter, kTxControl, value & ~(kTxEnable | kTxStopped)) != 0) return 1;
        for (;;) {
            if (ReadMacRegister(adapter, kTxControl, &value) != 0) return 1;
            if (value & kTxStopped) break;
            // Three sleeps of 10 ms are allowed; the fourth read without the bit gives up.
            if (++polls > 3) return 1;
            Sleep(10 * kMs);
        }
    }
    if (ReadMacRegister(adapter, kMacTransmit, &value) != 0) return 1;
    if (value & kMacTxEnable) {
        if (WriteMacRegister(adapter, kMacTransmit, value | kMacTxStopped) != 0) return 1;
        if (WriteMacRegister(adapter, kMacTransmit, value & ~(kMacTxEnable | kMacTxStopped)) != 0) return 1;
        for (;;) {
            if (ReadMacRegister(adapter, kMacTransmit, &value) != 0) return 1;
            if (value & kMacTxStopped) break;
            // `polls` carries on from the FIFO loop: from 0 it allows 19 sleeps, about 190 ms, and
            // from 3 it allows 16.
            if (++polls >= 20) return 1;
            Sleep(10 * kMs);
        }
    }
    return 0;
}

// Stops transmit, flushes the FIFO and enables it again. kTxStarted stays clear afterwards, so
// sends are refused until StartTransmit runs.
std::uint32_t ResetTransmit(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxResources)) return 1;
    std::uint32_t result = StopTransmit(adapter);
    // Tried even if the stop failed; that failure stays in `result` and is still returned.
    result |= WriteMacRegister(adapter, kTxControl, kTxFlush | kTxStopped);
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, kTxControl, &value) != 0) return 1;
    // The hardware clears the flush bit when it is done. It is read once, and a flush still
    // running counts as failure with transmit left disabled.
    if (value & kTxFlush) return 1;
    return result | WriteMacRegister(adapter, kTxControl, value | kTxEnable);
}

}  // namespace qe1377
