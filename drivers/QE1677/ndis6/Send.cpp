// The send path: net buffers queued per frame, mapped for DMA through NDIS's scatter-gather
// lists, written as descriptors into the transmit ring and completed once the controller's head
// has passed them; cancellation; and the start, stop, drain and reset of the transmit channel.
//
// A list (NBL) holds one reference for its submission and one per queued net buffer; the last
// reference dropped completes it, once, with the status last set.

#include <algorithm>
#include <atomic>
#include <optional>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Irql.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
using ndis::NetBuffer;
using ndis::NetBufferList;

namespace {

// Ten milliseconds, the step of both waiting loops below: 100 drain rounds take about a second of
// sleep, 20 polls of the transmitter about 200 ms.
constexpr std::uint32_t kSleepUs = 10'000;

// Word 0 of a transmit descriptor.
constexpr std::uint32_t kFirstDescriptor = 0x20020000;
constexpr std::uint32_t kLargeSendFirst = 0x28020000;
// Contains kEndOfFrame, the bit by which ProcessTxCompletions recognises a frame's last data
// descriptor.
constexpr std::uint32_t kLastDescriptor = 0x14000000;
constexpr std::uint32_t kEndOfFrame = 0x10000000;
constexpr std::uint32_t kExtensionDescriptor = 0x40200000;
constexpr std::uint32_t kInsertVlanTag = 0xC0000;
constexpr std::uint32_t kInsertL4Checksum = 0x100000;
constexpr std::uint32_t kInsertIpChecksum = 0x200000;
constexpr std::uint32_t kMaxPiece = 0xFFFF;

// The adapter's transmit offload bits (as the OID requests set them).
constexpr std::uint32_t kOffloadIpv4 = 0x1;
constexpr std::uint32_t kOffloadTcpIpv4 = 0x8;
constexpr std::uint32_t kOffloadUdpIpv4 = 0x10;
constexpr std::uint32_t kOffloadIpv4Header = 0x20;
constexpr std::uint32_t kOffloadIpv6 = 0x40;
constexpr std::uint32_t kOffloadTcpIpv6 = 0x200;
constexpr std::uint32_t kOffloadUdpIpv6 = 0x400;

// ---- the lists' miniport-reserved words: an NBL's net buffer count and references; a net
// buffer's pending-list links and its owner

std::uintptr_t addReferences(NetBufferList& list, std::intptr_t delta) {
    // The count lives in a pointer-sized word of the list and is changed atomically, since sender,
    // mapping and completion paths drop references without a common lock. A failed exchange
    // reloads `old`, so the sum is formed again. The new value is returned, and the caller that
    // gets 0 owns the completion.
    std::atomic_ref<void*> word(list.miniportReserved[1]);
    void* old = word.load();
    void* now = nullptr;
    do {
        now = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(old) + delta);
    } while (!word.compare_exchange_weak(old, now));
    return reinterpret_cast<std::uintptr_t>(now);
}

std::uintptr_t netBufferCount(const NetBufferList& list) {
    return reinterpret_cast<std::uintptr_t>(list.miniportReserved[0]);
}

// The links are kept in the net buffer's own reserved words, so queuing a frame needs no
// allocation and cannot fail. The accessors return references, which lets the list code assign
// through them.
NetBuffer*& nextPending(NetBuffer& nb) {
    return reinterpret_cast<NetBuffer*&>(nb.miniportReserved[0]);
}
NetBuffer*& previousPending(NetBuffer& nb) {
    return reinterpret_cast<NetBuffer*&>(nb.miniportReserved[1]);
}
NetBufferList*& ownerOf(NetBuffer& nb) {
    return reinterpret_cast<NetBufferList*&>(nb.miniportReserved[2]);
}

// The pending list (queue lock held).
void appendPending(TxQueue& queue, NetBuffer& nb) {
    nextPending(nb) = nullptr;
    previousPending(nb) = queue.pendingLast;
    (queue.pendingLast ? nextPending(*queue.pendingLast) : queue.pendingFirst) = &nb;
    queue.pendingLast = &nb;
}

// Works at either end or in the middle, which MpCancelSend relies on. Both links are cleared, so a
// walk has to read the next link before it unlinks.
void unlinkPending(TxQueue& queue, NetBuffer& nb) {
    NetBuffer* next = nextPending(nb);
    NetBuffer* previous = previousPending(nb);
    (previous ? nextPending(*previous) : queue.pendingFirst) = next;
    (next ? previousPending(*next) : queue.pendingLast) = previous;
    nextPending(nb) = previousPending(nb) = nullptr;
}

NetBuffer* takePending(TxQueue& queue) {
    NetBuffer* nb = queue.pendingFirst;
    if (nb) unlinkPending(queue, *nb);
    return nb;
}

// Returns a net buffer to the front, where takePending found it, so that frames keep their order
// when no TCB is free.
void putPendingBack(TxQueue& queue, NetBuffer& nb) {
    previousPending(nb) = nullptr;
    nextPending(nb) = queue.pendingFirst;
    (queue.pendingFirst ? previousPending(*queue.pendingFirst) : queue.pendingLast) = &nb;
    queue.pendingFirst = &nb;
}

// The answer may be out of date once the lock is released. It serves as a hint, and MapQueuedSends
// looks again under the lock.
bool anyPending(TxQueue& queue) {
    const kern::Irql irql = queue.lock.acquire();
    const bool any = queue.pendingFirst != nullptr;
    queue.lock.release(irql);
    return any;
}

// Runs `work` at DISPATCH level, raising to it when the caller is below.
template <class Work>
void atDispatch(Work&& work) {
    // The raise is undone when this object goes out of scope, after `work` has returned. A caller
    // already at DISPATCH leaves it empty.
    std::optional<kern::IrqlRaise> raise;
    if (kern::currentIrql() < kern::kDispatchLevel) raise.emplace(kern::kDispatchLevel);
    work();
}

void clearPerSend(Tcb& tcb) {
    tcb.netBuffer = nullptr;
    tcb.netBufferList = nullptr;
    tcb.sgList = nullptr;
    tcb.firstDescriptor = tcb.lastDescriptor = 0;
    tcb.largeSendInfo = 0;
}

// Ends a TCB's send: its scatter-gather list freed, its net buffer's reference dropped (with
// `status` set first when given), the TCB free again. Called with the queue lock held, which it
// releases around the NDIS calls.
void releaseTcb(TxQueue& queue, Tcb& tcb, kern::Irql& irql,
                std::optional<NdisStatus> status = std::nullopt) {
    PcieAdapter& adapter = *queue.adapter;
    // The lock has to be dropped because completing a list can lead straight into another send,
    // which takes the same lock. Meanwhile the TCB is on no list: the caller must have taken it
    // off, and must look at the queue afresh afterwards.
    queue.lock.release(irql);
    atDispatch([&] {
        // Freed before the reference is dropped: once the list completes, its net buffer no longer
        // belongs to the driver.
        if (tcb.sgList) ndis::freeNetBufferSgList(adapter.dmaHandle, tcb.sgList, tcb.netBuffer);
        if (status) tcb.netBufferList->status = *status;
        CompleteSendNetBufferLists(adapter, *tcb.netBufferList);
    });
    irql = queue.lock.acquire();
    clearPerSend(tcb);
    append(queue.freeTcbs, tcb);
}

// Where a frame's data starts in its scatter-gather list, and how many descriptors it takes.
struct FramePlan {
    std::uint32_t firstElement = 0;
    std::uint32_t offset = 0;  // into the first element
    std::uint32_t descriptors = 0;
};

// Rounds up: 70000 bytes need two descriptors, 65535 and 4465. A length of 0 needs none.
std::uint32_t piecesOf(std::uint32_t length) { return (length + kMaxPiece - 1) / kMaxPiece; }

// The list begins at the start of the net buffer's current MDL: what lies before the data's
// offset in it is skipped. No element left: no plan.
std::optional<FramePlan> planFrame(const Tcb& tcb) {
    const ndis::ScatterGatherList& sg = *tcb.sgList;
    FramePlan plan;
    std::uint32_t skip = tcb.netBuffer->currentMdlOffset;
    // With an offset of 100 and elements of 60 and 1500 bytes, the first is passed over, 40
    // remains, and the data starts 40 bytes into the second. Because `>=` also passes an element
    // that is used up exactly, the first piece has at least one byte, so writeFrame has a
    // descriptor to mark as last.
    while (plan.firstElement < sg.numberOfElements && skip >= sg.elements[plan.firstElement].length) {
        skip -= sg.elements[plan.firstElement].length;
        ++plan.firstElement;
    }
    if (plan.firstElement == sg.numberOfElements) return std::nullopt;
    plan.offset = skip;
    for (std::uint32_t i = plan.firstElement; i < sg.numberOfElements; ++i) {
        plan.descriptors += piecesOf(sg.elements[i].length - (i == plan.firstElement ? skip : 0));
    }
    if (tcb.largeSendInfo != 0) ++plan.descriptors;  // the extension descriptor
    return plan;
}

// Byte `at` of the net buffer's data; nullopt when its MDLs end before it.
std::optional<std::uint8_t> dataByte(const NetBuffer& nb, std::uint64_t at) {
    // From here `at` counts from the start of the current MDL and shrinks by each MDL passed, so a
    // header split over several MDLs is still found.
    at += nb.currentMdlOffset;
    for (const kern::Mdl* mdl = nb.currentMdl; mdl; mdl = mdl->next) {
        if (at < mdl->byteCount) return kern::systemAddressForMdl(*mdl)[at];
        at -= mdl->byteCount;
    }
    return std::nullopt;
}

// The TCP payload of a large-send (version 1) frame, as its completion reports it.
std::uint32_t tcpPayloadLength(const NetBuffer& nb, std::uint32_t headerOffset) {
    // Byte 12 of a TCP header holds its length in 32-bit words in the upper four bits: 0x50 is 5
    // words, 20 bytes. With headers starting at 34 and 14654 bytes of data, the payload is 14654 -
    // 34 - 20 = 14600. An unreachable byte counts as a header length of 0.
    const std::optional<std::uint8_t> dataOffsetByte = dataByte(nb, std::uint64_t{headerOffset} + 12);
    const std::uint32_t headerLength = dataOffsetByte ? 4u * (*dataOffsetByte >> 4) : 0;
    return nb.dataLength - headerOffset - headerLength;
}

struct OffloadBits {
    std::uint32_t word0 = 0;
    std::uint32_t segmentSize = 0;  // large send only
    std::uint32_t vlanTag = 0;
};

// The offload bits of a frame's first descriptor, its segment size and its VLAN tag. A large
// send's information is rewritten for its completion here.
OffloadBits BuildTxOffloadFlags(Tcb& tcb) {
    // Called from writeFrame once a frame is sure of its place on the ring. It works from
    // tcb.largeSendInfo, saved at mapping time, because the list's own large-send word is
    // overwritten here.
    PcieAdapter& adapter = *tcb.adapter;
    NetBufferList& list = *tcb.netBufferList;
    OffloadBits bits;
    if (adapter.kw.priorityVlanTag) {
        const std::uintptr_t info = list.infoOf(ndis::NblInfo::Ieee8021Q);
        const std::uint32_t vlanId = (info >> ndis::ieee8021q_info::kVlanIdShift) & 0xFFF;
        // Priority goes to bits 13 to 15, the format bit to 12 and the VLAN id below: priority 5
        // with id 100 gives 0xA064.
        bits.vlanTag = static_cast<std::uint32_t>(
            ((info >> ndis::ieee8021q_info::kUserPriorityShift) & 7) << 13 |
            ((info >> ndis::ieee8021q_info::kCanonicalFormatIdShift) & 1) << 12 | vlanId);
        // A frame that names no VLAN gets the configured id and keeps its own priority.
        if (vlanId == 0) bits.vlanTag |= adapter.kw.vlanId & 0xFFF;
    }
    if (tcb.largeSendInfo != 0) {
        const std::uint64_t info = tcb.largeSendInfo;
        bits.segmentSize = static_cast<std::uint32_t>(info & 0xFFFFF);
        // What the completion reports: version 2 its type alone, version 1 the TCP payload.
        if (info & (1u << ndis::large_send_info::kTypeShift)) {
            list.infoOf(ndis::NblInfo::TcpLargeSend) = info & 0xC0000000u;
        } else {
            list.infoOf(ndis::NblInfo::TcpLargeSend) = tcpPayloadLength(
                *tcb.netBuffer,
                static_cast<std::uint32_t>(info >> ndis::large_send_info::kTcpHeaderOffsetShift) & 0x3FF);
        }
        // word0 stays 0 here because writeFrame uses kLargeSendFirst in its place for a large
        // send. The tag and segment size still reach word 3.
        return bits;
    }
    // The id decides alone: a tag with a priority but id 0 does not ask for insertion.
    if (bits.vlanTag & 0xFFF) bits.word0 |= kInsertVlanTag;
    const std::uintptr_t checksum = list.infoOf(ndis::NblInfo::TcpIpChecksum);
    const std::uint32_t enabled = adapter.currentTxOffload;
    namespace ci = ndis::checksum_info;
    // A checksum is inserted when the list asks for it and the adapter has both the address family
    // and that protocol enabled. TCP and UDP share one descriptor bit. IPv6 has no header
    // checksum, so its branch sets just that bit.
    if ((checksum & ci::kIsIpv4) && (enabled & kOffloadIpv4)) {
        if ((checksum & ci::kIpHeaderChecksum) && (enabled & kOffloadIpv4Header)) {
            bits.word0 |= kInsertIpChecksum;
        }
        if (((checksum & ci::kTcpChecksum) && (enabled & kOffloadTcpIpv4)) ||
            ((checksum & ci::kUdpChecksum) && (enabled & kOffloadUdpIpv4))) {
            bits.word0 |= kInsertL4Checksum;
        }
    } else if ((checksum & ci::kIsIpv6) && (enabled & kOffloadIpv6)) {
        if (((checksum & ci::kTcpChecksum) && (enabled & kOffloadTcpIpv6)) ||
            ((checksum & ci::kUdpChecksum) && (enabled & kOffloadUdpIpv6))) {
            bits.word0 |= kInsertL4Checksum;
        }
    }
    return bits;
}

// Writes the frame's descriptors from the tail on (queue lock held; the plan fits the ring).
void writeFrame(TxQueue& queue, Tcb& tcb, const FramePlan& plan) {
    const std::uint32_t size = queue.params.descriptorCount;
    const std::uint32_t stride = queue.adapter->descriptorStride;
    const OffloadBits bits = BuildTxOffloadFlags(tcb);
    const bool largeSend = tcb.largeSendInfo != 0;
    const ndis::ScatterGatherList& sg = *tcb.sgList;
    tcb.firstDescriptor = queue.tail;
    // Null until the first piece is written, which is how the loop knows the descriptor that
    // carries the offload bits, the size and the tag.
    std::uint8_t* last = nullptr;
    for (std::uint32_t i = plan.firstElement; i < sg.numberOfElements; ++i) {
        const std::uint32_t skip = i == plan.firstElement ? plan.offset : 0;
        std::uint64_t address = sg.elements[i].address + skip;
        std::uint32_t length = sg.elements[i].length - skip;
        while (length > 0) {
            const std::uint32_t piece = std::min(length, kMaxPiece);
            std::uint8_t* d = descriptorAt(queue.ringStart, stride, queue.tail);
            std::uint32_t word0 = piece;
            std::uint32_t word3 = 0;
            if (!last) {
                word0 |= largeSend ? kLargeSendFirst : (bits.word0 | kFirstDescriptor);
                const std::uint32_t size29 = largeSend ? bits.segmentSize : tcb.netBuffer->dataLength;
                // An ordinary frame of 1514 bytes, 0x5EA, with tag 0xA064 gives 0x05EAA064. A
                // large send puts its segment size here, and its total length goes into the
                // extension descriptor.
                word3 = (size29 & 0x3FFF) << 16 | (bits.vlanTag & 0xFFFF);
            }
            setDescriptorWord(d, 0, word0);
            setDescriptorWord(d, 1, static_cast<std::uint32_t>(address));
            setDescriptorWord(d, 2, static_cast<std::uint32_t>(address >> 32));
            setDescriptorWord(d, 3, word3);
            tcb.lastDescriptor = queue.tail;
            queue.tail = (queue.tail + 1) % size;
            // The extension goes straight after the first data descriptor and takes a slot of its
            // own, the one planFrame adds to its count. `last` is not moved to it, since the end
            // mark belongs on a data descriptor.
            if (!last && largeSend) {
                std::uint8_t* extension = descriptorAt(queue.ringStart, stride, queue.tail);
                setDescriptorWord(extension, 0,
                                  kExtensionDescriptor | (tcb.netBuffer->dataLength & 0xFFFFF));
                queue.tail = (queue.tail + 1) % size;
            }
            last = d;
            address += piece;
            length -= piece;
        }
    }
    // In a large send of one piece the marked descriptor comes before the extension, so the
    // frame's end is not its last slot. ProcessTxCompletions allows for this.
    setDescriptorWord(last, 0, descriptorWord(last, 0) | kLastDescriptor);
}

// Writes the tail register (queue lock held), with the bit that unmasks the channel's vector when
// asked.
void ringDoorbell(TxQueue& queue, bool reenable) {
    // One write publishes the new tail and, when asked, unmasks the vector, which saves a separate
    // unmask. The descriptors up to the tail must be complete by then.
    WriteMacRegister(*queue.adapter, queue.params.registers[channel_reg::kTail],
                     queue.tail | (reenable ? kTailReenable : 0));
    queue.doorbellOwed = 0;
}

}  // namespace

void CompleteSendNetBufferLists(PcieAdapter& adapter, NetBufferList& list) {
    if (addReferences(list, -1) != 0) return;
    // The whole list is taken off the outstanding count at once, matching the one addition in
    // MpSendNetBufferLists. The count is read before the list goes back to NDIS, after which the
    // list must not be touched.
    adapter.sendsOutstanding -= static_cast<std::int32_t>(netBufferCount(list));
    list.next = nullptr;
    const bool dispatch = kern::currentIrql() >= kern::kDispatchLevel;
    ndis::sendNetBufferListsComplete(adapter.adapterHandle, &list,
                                     dispatch ? ndis::kSendCompleteFlagsDispatchLevel : 0);
}

void MpSendNetBufferLists(NdisHandle adapterContext, NetBufferList* lists, std::uint32_t,
                          std::uint32_t sendFlags) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(adapterContext);
    TxQueue* queue = adapter.txQueues[0];
    const bool dispatch = sendFlags & ndis::kSendFlagsDispatchLevel;
    NdisStatus refusal = ndis::status::kSuccess;
    // A refused chain is completed list by list without touching reference or outstanding counts,
    // as nothing has been added to them yet.
    if (adapter.anyFlag(flag::kNotReady | flag::kLinkDown) || !queue ||
        !adapter.anyFlag(queue->params.runningFlag)) {
        refusal = ndis::status::kFailure;
    } else if (adapter.dataPathState != kDataPathRunning) {
        refusal = ndis::status::kPaused;
    }
    if (refusal != ndis::status::kSuccess) {
        while (NetBufferList* list = lists) {
            lists = list->next;
            list->next = nullptr;
            list->status = refusal;
            ndis::sendNetBufferListsComplete(adapter.adapterHandle, list,
                                             dispatch ? ndis::kSendCompleteFlagsDispatchLevel : 0);
        }
        return;
    }

    bool queued = false;
    while (NetBufferList* list = lists) {
        lists = list->next;
        list->next = nullptr;
        list->status = ndis::status::kSuccess;
        list->miniportReserved[0] = nullptr;
        // The submission's own reference keeps the list alive while its net buffers are queued:
        // another processor may finish the first before the second is linked. Three net buffers
        // give 1 + 3 = 4 references, and the last call in this loop body drops the submission's.
        list->miniportReserved[1] = reinterpret_cast<void*>(std::uintptr_t{1});
        std::uintptr_t count = 0;
        for (NetBuffer* nb = list->firstNetBuffer; nb; nb = nb->next) ++count;
        list->miniportReserved[0] = reinterpret_cast<void*>(count);
        // Counted before a net buffer can be seen on the pending list, so a quick completion does
        // not subtract what has not been added.
        adapter.sendsOutstanding += static_cast<std::int32_t>(count);
        addReferences(*list, static_cast<std::intptr_t>(count));
        for (NetBuffer* nb = list->firstNetBuffer; nb; nb = nb->next) {
            ownerOf(*nb) = list;
            const kern::Irql irql = queue->lock.acquire();
            appendPending(*queue, *nb);
            queue->lock.release(irql);
            queued = true;
        }
        // A list without net buffers has just the submission's reference, so the next call
        // completes it at once with this failure.
        if (count == 0) list->status = ndis::status::kFailure;
        CompleteSendNetBufferLists(adapter, *list);
    }
    if (queued && anyPending(*queue)) MapQueuedSends(*queue, dispatch, 0);
}

bool MapQueuedSends(TxQueue& queue, bool, std::uint64_t startTime) {
    PcieAdapter& adapter = *queue.adapter;
    kern::Irql irql = queue.lock.acquire();
    // One run at a time. A second caller gets true and maps nothing. The flag also tells
    // FillTxDescriptors to leave the doorbell to the run, so a batch of frames costs one tail
    // write.
    if (queue.mappingInProgress) {
        queue.lock.release(irql);
        return true;
    }
    queue.mappingInProgress = 1;
    while (adapter.anyFlag(queue.params.runningFlag)) {
        NetBuffer* nb = takePending(queue);
        if (!nb) break;
        NetBufferList& list = *ownerOf(*nb);
        // A large send may exceed the packet limit because the controller cuts it into segments.
        // Its segment size is checked in FillTxDescriptors.
        const bool tooLong = nb->dataLength > adapter.kw.jumboPacket &&
                             list.infoOf(ndis::NblInfo::TcpLargeSend) == 0;
        // Once one net buffer has given the list a bad status, the list's others still pending are
        // dropped unsent, and the earlier status is kept unless this one is too long as well.
        if (list.status != ndis::status::kSuccess || tooLong) {
            if (tooLong) list.status = ndis::status::kInvalidLength;
            queue.lock.release(irql);
            CompleteSendNetBufferLists(adapter, list);
            irql = queue.lock.acquire();
            continue;
        }
        Tcb* tcb = takeFirst<Tcb>(queue.freeTcbs);
        if (!tcb) {
            // Stops here instead of failing the frame. ProcessTxCompletions frees TCBs and starts
            // another run when net buffers are pending.
            putPendingBack(queue, *nb);
            break;
        }
        tcb->netBuffer = nb;
        tcb->netBufferList = &list;
        tcb->largeSendInfo = list.infoOf(ndis::NblInfo::TcpLargeSend);
        // The TCB must be filled in and on this list before the mapping call, because the callback
        // gets it as its context and FillTxDescriptors takes it off this very list.
        append(queue.awaitingSgList, *tcb);
        queue.lock.release(irql);
        // The list may reach MpProcessSGList before this call returns.
        NdisStatus mapped = ndis::status::kSuccess;
        // NDIS requires DISPATCH level for this call. The queue lock is free at this point since
        // the callback takes it.
        atDispatch([&] {
            mapped = ndis::allocateNetBufferSgList(adapter.dmaHandle, nb, tcb,
                                                   ndis::kSgListWriteToDevice, tcb->sgBuffer,
                                                   adapter.sgListSize);
        });
        // On success the TCB, net buffer and list are left alone: the callback may already have
        // sent and completed them. On failure no callback follows, so the reference is dropped and
        // the TCB recovered here.
        if (mapped != ndis::status::kSuccess) {
            list.status = ndis::status::kResources;
            CompleteSendNetBufferLists(adapter, list);
            irql = queue.lock.acquire();
            take(queue.awaitingSgList, *tcb);
            clearPerSend(*tcb);
            append(queue.freeTcbs, *tcb);
        } else {
            irql = queue.lock.acquire();
        }
        if (budgetSpent(startTime)) break;
    }
    const bool stopped = !adapter.anyFlag(queue.params.runningFlag);
    queue.lock.release(irql);
    // The channel stopped during the run, so nothing would map what is still pending.
    // FailQueuedSends takes the lock itself, hence the release before it.
    if (stopped) FailQueuedSends(queue);
    irql = queue.lock.acquire();
    // The owed doorbell is rung and the flag cleared under one hold of the lock. A concurrent
    // FillTxDescriptors therefore either leaves its doorbell in time for this test or finds the
    // flag clear and rings for itself.
    if (queue.doorbellOwed) ringDoorbell(queue, false);
    queue.mappingInProgress = 0;
    queue.lock.release(irql);
    return false;
}

void MpProcessSGList(void*, void*, void* scatterGatherList, void* context) {
    Tcb& tcb = *static_cast<Tcb*>(context);
    tcb.sgList = static_cast<ndis::ScatterGatherList*>(scatterGatherList);
    FillTxDescriptors(*tcb.queue, &tcb, false, 0);
}

// Moves frames from mapped to the ring in order and stops at the first that does not fit. Called
// by the mapping callback with its TCB, and by ProcessTxCompletions without one when ring space
// has come free. True means the doorbell also unmasked the vector, so the caller owes no unmask.
bool FillTxDescriptors(TxQueue& queue, Tcb* mappedTcb, bool doorbell, std::uint64_t startTime) {
    PcieAdapter& adapter = *queue.adapter;
    const std::uint32_t size = queue.params.descriptorCount;
    kern::Irql irql = queue.lock.acquire();
    const std::uint32_t tailAtEntry = queue.tail;
    if (mappedTcb) {
        take(queue.awaitingSgList, *mappedTcb);
        append(queue.mapped, *mappedTcb);
    }
    // The frame is looked at and not yet removed, so one that has to wait for ring space stays
    // first and later frames do not overtake it.
    while (Tcb* tcb = first<Tcb>(queue.mapped)) {
        NetBufferList& list = *tcb->netBufferList;
        std::optional<NdisStatus> failure;
        std::optional<FramePlan> plan;
        if (!adapter.anyFlag(queue.params.runningFlag)) {
            // A frame the channel never took has not been sent.
            if (list.status == ndis::status::kSuccess) failure = ndis::status::kFailure;
        } else if (list.status == ndis::status::kSuccess) {
            plan = planFrame(*tcb);
            // One slot always stays empty, so that equal head and tail mean an empty ring: 512
            // descriptors hold a frame of at most 511.
            if (!plan || plan->descriptors > size - 1) {
                // Nothing to send, or more than the ring ever has free: it would wait for good.
                failure = ndis::status::kFailure;
            } else if (tcb->largeSendInfo != 0) {
                const std::uint32_t segment = tcb->largeSendInfo & 0xFFFFF;
                // With a jumboPacket of 1514 the accepted segment sizes run from 8 to 1500.
                if (segment < 8 || segment > adapter.kw.jumboPacket - 14) {
                    failure = ndis::status::kInvalidLength;
                }
            }
        }
        // Also reached without a new failure when the list already carries a bad status, from a
        // cancelled net buffer for instance. releaseTcb then leaves that status as it is.
        if (!plan || failure) {
            take(queue.mapped, *tcb);
            releaseTcb(queue, *tcb, irql, failure);
            continue;
        }
        if (freeSlots(queue.head, queue.tail, size) < plan->descriptors) break;
        take(queue.mapped, *tcb);
        writeFrame(queue, *tcb, *plan);
        append(queue.onRing, *tcb);
        if (budgetSpent(startTime)) break;
    }
    bool reenabled = false;
    if (queue.tail != tailAtEntry || queue.doorbellOwed) {
        // A caller that wants the vector unmasked passes `doorbell` and rings even during a
        // mapping run, because the run's own doorbell does not unmask.
        if (queue.mappingInProgress && !doorbell) {
            // A mapping run is under way: it rings the doorbell once for the whole batch.
            queue.doorbellOwed = 1;
        } else {
            ringDoorbell(queue, doorbell);
            reenabled = doorbell;
        }
    }
    queue.lock.release(irql);
    return reenabled;
}

void ProcessTxCompletions(TxQueue& queue, ndis::ReceiveThrottleParameters& throttle,
                          std::uint64_t time) {
    PcieAdapter& adapter = *queue.adapter;
    const std::uint32_t size = queue.params.descriptorCount;
    ++queue.completing;
    if (queue.softwareClear) ClearChannelStatusBit(adapter, queue.params);
    kern::Irql irql = queue.lock.acquire();
    while (!isEmpty(queue.onRing)) {
        // The controller writes its head position to host memory, so no register read is needed.
        // When the two heads agree, nothing further has been sent and no work is left for another
        // pass.
        if (queue.head == writtenBackHead(queue.headWriteBack)) {
            throttle.moreNblsPending = false;
            break;
        }
        const std::uint8_t* d = descriptorAt(queue.ringStart, adapter.descriptorStride, queue.head);
        const std::uint32_t word0 = descriptorWord(d, 0);
        // After the budget is spent the loop goes on past an extension descriptor, whose word is
        // at least 0x40000000, and stops at the next data descriptor. This way the extension
        // behind a one-piece large send is consumed with its frame.
        if (throttle.moreNblsPending && word0 < 0x40000000) break;
        queue.head = (queue.head + 1) % size;
        if (!(word0 & kEndOfFrame)) continue;
        // Frames join onRing in the order their descriptors were written, so the first TCB belongs
        // to the end mark just passed.
        Tcb& tcb = *takeFirst<Tcb>(queue.onRing);
        releaseTcb(queue, tcb, irql);
        if (budgetSpent(time)) throttle.moreNblsPending = true;
    }
    const bool waitingForRing = !isEmpty(queue.mapped);
    queue.lock.release(irql);
    if (!waitingForRing) {
        // Frames already mapped go before pending ones. This branch has none waiting, so new net
        // buffers can be mapped, and as that run does not unmask, the unmask is owed unless more
        // work remains.
        if (anyPending(queue)) MapQueuedSends(queue, true, time);
        queue.unmaskOwed = !throttle.moreNblsPending;
    } else {
        // Unmasking through the doorbell is allowed when this pass found the end of the finished
        // work and the queue uses that method. If no doorbell was rung, the unmask is still owed.
        const bool reenabled = FillTxDescriptors(
            queue, nullptr, !throttle.moreNblsPending && queue.doorbellReenable, time);
        queue.unmaskOwed = !reenabled;
    }
    --queue.completing;
}

void MpCancelSend(NdisHandle adapterContext, void* cancelId) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(adapterContext);
    TxQueue* queue = adapter.txQueues[0];
    if (!queue) return;
    // The matches move onto a list of their own under the lock and complete after it: a
    // completion may free what the walk would read next.
    NetBuffer* cancelled = nullptr;
    kern::Irql irql = queue->lock.acquire();
    for (NetBuffer* nb = queue->pendingFirst; nb;) {
        // Read before unlinkPending clears it.
        NetBuffer* next = nextPending(*nb);
        const NetBufferList& list = *ownerOf(*nb);
        if (reinterpret_cast<void*>(list.infoOf(ndis::NblInfo::CancelId)) == cancelId) {
            unlinkPending(*queue, *nb);
            // The pending link is reused to chain the matches, which needs no allocation and
            // reverses their order.
            nextPending(*nb) = cancelled;
            cancelled = nb;
        }
        nb = next;
    }
    queue->lock.release(irql);
    while (NetBuffer* nb = cancelled) {
        cancelled = nextPending(*nb);
        nextPending(*nb) = nullptr;
        NetBufferList& list = *ownerOf(*nb);
        // Net buffers of the same list that are mapped but not on the ring see this status in
        // FillTxDescriptors and are dropped there. Frames already on the ring are left to finish.
        list.status = kSendAborted;
        CompleteSendNetBufferLists(adapter, list);
    }
}

void FailQueuedSends(TxQueue& queue) {
    while (true) {
        // The lock is taken anew for each net buffer because the completion has to run without it.
        const kern::Irql irql = queue.lock.acquire();
        NetBuffer* nb = takePending(queue);
        queue.lock.release(irql);
        if (!nb) return;
        NetBufferList& list = *ownerOf(*nb);
        list.status = ndis::status::kFailure;
        CompleteSendNetBufferLists(*queue.adapter, list);
    }
}

void FailMappedSends(TxQueue& queue, ControlBlockList& list) {
    kern::Irql irql = queue.lock.acquire();
    // releaseTcb drops the lock, so the list is read from its front each time and no position is
    // carried over.
    while (Tcb* tcb = takeFirst<Tcb>(list)) {
        releaseTcb(queue, *tcb, irql, ndis::status::kFailure);
    }
    queue.lock.release(irql);
}

void FailSendsOnRemoval(PcieAdapter& adapter) {
    for (TxQueue* queue : adapter.txQueues) {
        if (!queue) continue;
        // Clearing the flag comes first: MpSendNetBufferLists then refuses new lists, a mapping
        // run stops, and a mapping still on its way is failed by FillTxDescriptors when its
        // callback arrives. That is why awaitingSgList is not emptied here.
        adapter.clearFlags(queue->params.runningFlag);
        FailQueuedSends(*queue);
        FailMappedSends(*queue, queue->mapped);
        FailMappedSends(*queue, queue->onRing);
    }
}

// ---- the transmit channel

std::uint32_t ConfigureTxChannel(TxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    const Keywords& kw = adapter.kw;
    const ChannelParameters& p = queue.params;
    // A channel already enabled is refused with 1, before its ring addresses are rewritten under a
    // running controller.
    if (MacRegister(adapter, dma_reg::kChannelEnable) & p.enableBit) return 1;
    ProgramRing(adapter, p, queue.ringStartPhysical, queue.headWriteBackPhysical);
    WriteMacRegister(adapter, p.registers[channel_reg::kConfiguration],
                     ((kw.dmaConfig >> 12) & 3) << 28 | kw.dmaTxPrefetchPriThreshold << 8 |
                         kw.dmaTxPrefetchThreshold << 16 | kw.dmaTxHpWritebackThreshold | 0x20 |
                         ((kw.dmaConfig & (1u << 11)) ? 0x80 : 0) |
                         ((kw.dmaConfig & (1u << 7)) ? 0x10 : 0) |
                         ((kw.dmaConfig & (1u << 8)) ? 1u << 30 : 0));
    WriteMacRegister(adapter, p.registers[channel_reg::kRingSize],
                     kw.dmaBurstLen << 16 |
                         ((kw.dmaConfig >> (24 + p.channel)) & 1 ? 1u << 23 : 0) |
                         p.descriptorCount);
    queue.head = queue.tail = 0;
    if (kw.dmaConfig & (1u << 9)) WriteMacRegister(adapter, dma_reg::kTxRelTimer, kw.dmaTxRelTmr);
    if (kw.dmaConfig & (1u << 10)) WriteMacRegister(adapter, dma_reg::kTxAbsTimer, kw.dmaTxAbsTmr);
    WriteMacRegister(adapter, dma_reg::kChannelIntEnableSet, p.channelInterruptBit);
    WriteMacRegister(adapter, dma_reg::kInterruptEnableSet, p.interruptBit);
    WriteMacRegister(adapter, dma_reg::kChannelStatus, p.idleBit);
    WriteMacRegister(adapter, dma_reg::kChannelEnable, p.enableBit);
    // The bit is read back to confirm that the channel came up. The running flag is set after
    // that, since it is what lets senders use the ring.
    if (!(MacRegister(adapter, dma_reg::kChannelEnable) & p.enableBit)) return 1;
    adapter.setFlags(p.runningFlag);
    return 0;
}

std::uint32_t StartTxChannel(TxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    // The FIFO register is shared between channels, so the other fields are read and written back
    // unchanged.
    WriteMacRegister(adapter, dma_reg::kTxFifo,
                     (MacRegister(adapter, dma_reg::kTxFifo) & ~p.fifoFieldMask) |
                         (p.fifoSizeCode & p.fifoFieldMask));
    WriteMacRegister(adapter, dma_reg::kDmaStatus, p.stoppedBit);
    WriteMacRegister(adapter, dma_reg::kTxDmaCommand, p.startBit);
    return ConfigureTxChannel(queue);
}

std::uint32_t StartTransmit(PcieAdapter& adapter) {
    std::uint32_t result = 0;
    for (TxQueue* queue : adapter.txQueues) {
        // A failed channel does not stop the loop, but the transmitter is switched on below only
        // when no channel failed.
        if (queue && StartTxChannel(*queue) != 0) result = 1;
    }
    if (result == 0) {
        WriteMacRegister(adapter, dma_reg::kMacTxControl,
                         MacRegister(adapter, dma_reg::kMacTxControl) | 3);
    }
    return result;
}

std::uint32_t DrainTxChannel(TxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    // Cleared first, so no new frame reaches the ring while it is emptied and late mappings end as
    // failures.
    adapter.clearFlags(p.runningFlag);
    const std::uint32_t result = DisableChannel(adapter, p, true);
    const std::uint32_t size = p.descriptorCount;
    // Repeated because mappings and completions under way on other processors may still hand back
    // net buffers or TCBs. The rounds sleep, so the caller must be at PASSIVE level.
    for (int round = 0; round < 100; ++round) {
        FailQueuedSends(queue);
        FailMappedSends(queue, queue.mapped);
        const kern::Irql irql = queue.lock.acquire();
        const std::uint32_t head = MacRegister(adapter, p.registers[channel_reg::kHead]);
        // Head, tail and written-back head are made equal before the TCBs on the ring are failed.
        // A completion pass at the same time then finds nothing finished and does not walk
        // descriptors whose TCBs are going away.
        WriteMacRegister(adapter, p.registers[channel_reg::kTail], head);
        *queue.headWriteBack = head;
        // A head the ring cannot have (a device that answers all ones) leaves the ring empty.
        queue.head = queue.tail = head < size ? head : 0;
        queue.lock.release(irql);
        FailMappedSends(queue, queue.onRing);
        ndis::mSleep(kSleepUs);
        const kern::Irql check = queue.lock.acquire();
        // Empty lists are not enough: during releaseTcb a TCB is on none of them. Comparing the
        // free count with the total catches that moment.
        const bool drained =
            (adapter.anyFlag(flag::kLowPowerTransition) || isEmpty(queue.awaitingSgList)) &&
            !queue.pendingFirst && isEmpty(queue.mapped) && isEmpty(queue.onRing) &&
            queue.freeTcbs.count == queue.params.controlBlockCount;
        queue.lock.release(check);
        if (drained) break;
    }
    WriteMacRegister(adapter, dma_reg::kChannelEnable,
                     MacRegister(adapter, dma_reg::kChannelEnable) | p.drainBit);
    ndis::mSleep(kSleepUs);
    queue.head = queue.tail = 0;
    return result;
}

std::uint32_t StopTxChannel(TxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    std::uint32_t result = DrainTxChannel(queue);
    // The channel's DMA is stopped after the drain, and just when its start bit is still set.
    if ((MacRegister(adapter, dma_reg::kTxDmaCommand) & p.startBit) &&
        !StopChannelDma(adapter, dma_reg::kTxDmaCommand, p)) {
        result = 1;
    }
    return result;
}

std::uint32_t StopTransmit(PcieAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxQueuesSetUp)) return 1;
    std::uint32_t result = 0;
    for (TxQueue* queue : adapter.txQueues) {
        if (queue) result |= StopTxChannel(*queue);
    }
    const std::uint32_t control = MacRegister(adapter, dma_reg::kMacTxControl);
    // The transmitter is left on when a channel failed to stop. Otherwise bit 1 is written as 1,
    // then both low bits as 0, and the loop waits for bit 1 to read as 1 again, which counts as
    // disabled.
    if (result == 0 && (control & 1)) {
        WriteMacRegister(adapter, dma_reg::kMacTxControl, control | 2);
        WriteMacRegister(adapter, dma_reg::kMacTxControl, control & ~3u);
        bool disabled = false;
        for (int poll = 0; poll < 20 && !disabled; ++poll) {
            ndis::mSleep(kSleepUs);
            disabled = MacRegister(adapter, dma_reg::kMacTxControl) & 2;
        }
        if (!disabled) result = 1;
    }
    return result;
}

std::uint32_t ResetTxChannel(TxQueue& queue) {
    return ResetChannelDma(*queue.adapter, dma_reg::kTxDmaCommand, queue.params);
}

std::uint32_t ResetTxChannels(PcieAdapter& adapter) {
    std::uint32_t result = 0;
    for (TxQueue* queue : adapter.txQueues) {
        // The results are combined, so one failing channel does not keep the others from being
        // reset.
        if (queue) result |= ResetTxChannel(*queue);
    }
    return result;
}

std::uint32_t StopAndResetTransmit(PcieAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxQueuesSetUp)) return 1;
    // The plain `|` evaluates both calls, so the channels are reset even when the stop reports a
    // failure; `||` would skip one.
    return StopTransmit(adapter) | ResetTxChannels(adapter);
}

}  // namespace qe1677
