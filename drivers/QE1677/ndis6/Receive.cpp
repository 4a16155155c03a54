// The receive path: the ring kept filled with the RCBs' buffers, frames collected from the
// controller's write-backs (one buffer, or several joined into one reassembled list), filtered
// and indicated to NDIS with their checksum, VLAN and hash information, and their buffers posted
// again when NDIS returns them; and the start, stop, drain and reset of the receive channels.
//
// An RCB is free, posted, in progress (part of an unfinished frame), ready (or chained behind a
// ready first buffer), indicated, and free again.

#include <algorithm>
#include <cstring>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Context.h"
#include "kernel/Irql.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
using ndis::NetBufferList;

namespace {

// Ten milliseconds per wait. The waits that use it can sleep, so their callers must run at passive
// level.
constexpr std::uint32_t kSleepUs = 10'000;

// Receive descriptor word 0.
constexpr std::uint32_t kOwned = 0x8000;
// Fourteen bits, applied to word 0 twice: to the low half for the bytes placed in this buffer, and
// to bits 29:16 for the length of the whole frame.
constexpr std::uint32_t kPlacedMask = 0x3FFF;
// The upper bit of the code means that a frame begins here and the lower one that it ends here, so
// a single buffer has both and a middle buffer is 0. That is why testing against kFirstBuffer also
// catches single buffers.
constexpr std::uint32_t kSingleBuffer = 3;  // bits 31:30
constexpr std::uint32_t kFirstBuffer = 2;
constexpr std::uint32_t kLastBuffer = 1;
constexpr std::uint32_t kFcsLength = 4;

// The status word (descriptor word 1 as written back).
namespace rx_status {
constexpr std::uint32_t kNoL4Result = 1u << 0;
constexpr std::uint32_t kError = 1u << 8;
constexpr std::uint32_t kTagRemoved = 1u << 9;
constexpr std::uint32_t kMulticast = 1u << 10;
constexpr std::uint32_t kBroadcast = 1u << 11;
constexpr std::uint32_t kIpv6 = 1u << 15;
constexpr std::uint32_t kL4ChecksumError = 1u << 16;
constexpr std::uint32_t kIpChecksumError = 1u << 17;
// A two-bit field that counts only when both bits are set, so it has to be compared with the whole
// mask and not merely tested for non-zero.
constexpr std::uint32_t kDrop = 3u << 18;
}  // namespace rx_status

// Packet filter bits.
constexpr std::uint32_t kDirected = 0x1;
constexpr std::uint32_t kMulticastFilter = 0x2;
constexpr std::uint32_t kAllMulticast = 0x4;
constexpr std::uint32_t kPromiscuous = 0x20;

// Receive offload bits (as the OID requests set them).
constexpr std::uint32_t kOffloadIpv4 = 0x1;
constexpr std::uint32_t kOffloadTcpIpv4 = 0x8;
constexpr std::uint32_t kOffloadUdpIpv4 = 0x10;
constexpr std::uint32_t kOffloadIpv4Header = 0x20;
constexpr std::uint32_t kOffloadIpv6 = 0x40;
constexpr std::uint32_t kOffloadTcpIpv6 = 0x200;
constexpr std::uint32_t kOffloadUdpIpv6 = 0x400;

// The hash information of a received list: the type (bits 23:8) and the function (7:0).
constexpr std::uintptr_t kHashToeplitz = 0x1;

// Reads the copy kept in the RCB, not the ring. After assembleFrame the first RCB of a joined
// frame carries the words of the last buffer, so the kind is then that of the last buffer and the
// length that of the entire frame.
std::uint32_t kindOf(const Rcb& rcb) { return rcb.descriptor[0] >> 30; }
std::uint32_t frameLengthOf(const Rcb& rcb) { return (rcb.descriptor[0] >> 16) & kPlacedMask; }

ndis::NetBuffer& netBufferOf(const Rcb& rcb) { return *rcb.netBufferList->firstNetBuffer; }

// The own net buffer of an RCB (its list may be a reassembled one while a frame is out).
ndis::NetBuffer& ownNetBufferOf(const Rcb& rcb) {
    // While a frame is joined, ownNetBufferList remembers the list made for this RCB; otherwise it
    // is null and netBufferList is the own one.
    const NetBufferList* own = rcb.ownNetBufferList ? rcb.ownNetBufferList : rcb.netBufferList;
    return *own->firstNetBuffer;
}

// The caller must hold the queue lock and must already have taken the RCB off its former list.
// Clearing the net buffer's link matters because assembleFrame chains net buffers together, and a
// leftover link would drag a foreign buffer into the next frame.
void recycle(RxQueue& queue, Rcb& rcb) {
    rcb.descriptor = {};
    rcb.firstWords = {};
    ownNetBufferOf(rcb).next = nullptr;
    rcb.nextInFrame = nullptr;
    append(queue.freeRcbs, rcb);
}

// NDIS wants to be told when a receive call is made at dispatch level, so the IRQL is looked up at
// the moment of the call.
std::uint32_t receiveFlagsHere() {
    return kern::currentIrql() >= kern::kDispatchLevel ? ndis::receive_flags::kDispatchLevel : 0;
}

}  // namespace

// ---- reassembled lists

NetBufferList* AllocateReassembledNbl(NetBufferList* list, NdisHandle pool) {
    return ndis::allocateReassembledNetBufferList(list, pool, 0, 0, 0, 0);
}

void FreeReassembledNbl(NetBufferList* list) { ndis::freeReassembledNetBufferList(list); }

// ---- posting

bool RepostRxDescriptor(RxQueue& queue, bool doorbell) {
    // Runs under the queue lock. It fills as many descriptors as there are free slots and free
    // RCBs, then publishes them with a single tail write. The result is true only if the tail was
    // written with the re-enable bit, so a caller that asked for it learns whether it still has to
    // unmask the interrupt itself.
    PcieAdapter& adapter = *queue.adapter;
    const std::uint32_t size = queue.params.descriptorCount;
    const std::uint32_t tailAtEntry = queue.tail;
    // The running flag is checked in every round, so once DrainRxChannel has cleared it no further
    // buffers go to the controller.
    while (adapter.anyFlag(queue.params.runningFlag)) {
        if (freeSlots(queue.head, queue.tail, size) == 0) break;
        Rcb* rcb = takeFirst<Rcb>(queue.freeRcbs);
        if (!rcb) break;
        std::uint8_t* d = descriptorAt(queue.ringStart, adapter.descriptorStride, queue.tail);
        // A descriptor still marked as owned has not been given back by the controller. The RCB
        // returns to the front of the free list and posting ends there.
        if (descriptorWord(d, 0) & kOwned) {
            prepend(queue.freeRcbs, *rcb);
            break;
        }
        // Size and ownership bit share word 0, so the buffer size must stay below 0x8000. Words 1
        // and 2 take the low and high halves of the physical address.
        rcb->descriptor = {queue.bufferSize | kOwned, static_cast<std::uint32_t>(rcb->bufferPhysical),
                           static_cast<std::uint32_t>(rcb->bufferPhysical >> 32), 0};
        for (int w = 0; w < 4; ++w) setDescriptorWord(d, w, rcb->descriptor[w]);
        rcb->firstDescriptor = rcb->lastDescriptor = queue.tail;
        queue.tail = (queue.tail + 1) % size;
        // The posted list has the same order as the ring, which lets CollectRxFrames pair its
        // first entry with the descriptor at the head.
        append(queue.posted, *rcb);
    }
    // Without new buffers the register is left alone, and a requested re-enable has not happened
    // either.
    if (queue.tail == tailAtEntry) return false;
    WriteMacRegister(adapter, queue.params.registers[channel_reg::kTail],
                     queue.tail | (doorbell ? kTailReenable : 0));
    return doorbell;
}

// ---- frames

void ReleaseReassembledNbl(Rcb& rcb, RxQueue& queue) {
    // Gives a frame's buffers back, for a single buffer as well as a joined frame, under the queue
    // lock. A joined list is freed and the RCB's own one restored first. If the two are equal,
    // joining had failed and there is nothing to free.
    if (rcb.ownNetBufferList) {
        if (rcb.netBufferList != rcb.ownNetBufferList) FreeReassembledNbl(rcb.netBufferList);
        rcb.netBufferList = rcb.ownNetBufferList;
        rcb.ownNetBufferList = nullptr;
    }
    // The link has to be read before recycle clears it; the loop does the same for each chained
    // RCB.
    Rcb* next = rcb.nextInFrame;
    recycle(queue, rcb);
    while (Rcb* chained = next) {
        next = chained->nextInFrame;
        take(queue.chained, *chained);
        recycle(queue, *chained);
    }
}

namespace {

// The last buffer of a frame has come: the in-progress RCBs from its first buffer on become one
// frame over one reassembled list (queue lock held).
void assembleFrame(RxQueue& queue, Rcb& last) {
    // Buffers ahead of the frame's first one belong to no frame.
    while (Rcb* stray = first<Rcb>(queue.inProgress)) {
        // If no first buffer is waiting, this loop recycles everything including the last buffer
        // itself, and the frame is dropped at the null check that follows.
        if (kindOf(*stray) == kFirstBuffer) break;
        take(queue.inProgress, *stray);
        recycle(queue, *stray);
    }
    Rcb* head = takeFirst<Rcb>(queue.inProgress);
    if (!head) return;
    // For buffers A, B and C this links A to B and B to C twice, through the net buffers for NDIS
    // and through nextInFrame for the driver. A stays as the head, while B and C move to the
    // chained list.
    for (Rcb* previous = head; Rcb* next = takeFirst<Rcb>(queue.inProgress); previous = next) {
        netBufferOf(*previous).next = &netBufferOf(*next);
        previous->nextInFrame = next;
        append(queue.chained, *next);
    }
    head->lastDescriptor = last.firstDescriptor;
    head->firstWords = head->descriptor;
    // Length, status, tag and hash of the frame are taken from the last buffer's write-back, so
    // they replace the head's words, which are kept in firstWords.
    head->descriptor = last.descriptor;
    head->ownNetBufferList = head->netBufferList;
    NetBufferList* joined = AllocateReassembledNbl(head->netBufferList, queue.nblPool);
    if (joined) {
        head->netBufferList = joined;
        append(queue.ready, *head);
    } else {
        // Without a joined list the frame is lost, but all its buffers return to the free list.
        ReleaseReassembledNbl(*head, queue);
    }
}

}  // namespace

// Moves finished buffers from the posted list to ready or in progress, under the queue lock. It
// ends when the controller has nothing more, which clears moreNblsPending, or when the time budget
// is spent, which sets it.
void CollectRxFrames(RxQueue& queue, ndis::ReceiveThrottleParameters& throttle, std::uint64_t time) {
    PcieAdapter& adapter = *queue.adapter;
    const std::uint32_t size = queue.params.descriptorCount;
    while (!isEmpty(queue.posted)) {
        const std::uint8_t* d = descriptorAt(queue.ringStart, adapter.descriptorStride, queue.head);
        // A descriptor counts as done only when the written-back head has moved past it and its
        // ownership bit is clear. This test comes before the pending one, so a budget that ran out
        // on the very last frame does not leave a needless pending mark.
        if (queue.head == writtenBackHead(queue.headWriteBack) ||
            (descriptorWord(d, 0) & kOwned)) {
            throttle.moreNblsPending = false;
            break;
        }
        if (throttle.moreNblsPending) break;
        Rcb& rcb = *takeFirst<Rcb>(queue.posted);
        for (int w = 0; w < 4; ++w) rcb.descriptor[w] = descriptorWord(d, w);
        rcb.firstDescriptor = rcb.lastDescriptor = queue.head;
        // For now this is the number of bytes placed in the one buffer. frameIsWhole adds these up
        // later, before the length to indicate is stored.
        netBufferOf(rcb).dataLength = rcb.descriptor[0] & kPlacedMask;
        // A buffer that begins a frame (a first or a single buffer) leaves an unfinished frame
        // ahead of it lost: its buffers go back, rather than wait to be joined to a later one.
        if (kindOf(rcb) & kFirstBuffer) {
            while (Rcb* unfinished = takeFirst<Rcb>(queue.inProgress)) recycle(queue, *unfinished);
        }
        switch (kindOf(rcb)) {
        case kSingleBuffer: append(queue.ready, rcb); break;
        case kFirstBuffer: append(queue.inProgress, rcb); break;
        case kLastBuffer:
            append(queue.inProgress, rcb);
            assembleFrame(queue, rcb);
            break;
        default: append(queue.inProgress, rcb); break;
        }
        // The positions wrap at the ring size: in a ring of 256, slot 255 is followed by slot 0.
        queue.head = (queue.head + 1) % size;
        if (budgetSpent(time)) throttle.moreNblsPending = true;
    }
}

// One pass over a channel: collect, refill the ring, then indicate. unmaskOwed tells the code that
// ends the interrupt whether the channel still has to be unmasked.
void ProcessRxCompletions(RxQueue& queue, ndis::ReceiveThrottleParameters& throttle,
                          std::uint64_t time) {
    PcieAdapter& adapter = *queue.adapter;
    const std::uint32_t size = queue.params.descriptorCount;
    ++queue.completing;
    // The status bit is cleared before the ring is read. Cleared afterwards, it could wipe out the
    // sign of a frame that completed in between.
    if (queue.softwareClear) ClearChannelStatusBit(adapter, queue.params);
    kern::Irql irql = queue.lock.acquire();
    CollectRxFrames(queue, throttle, time);
    // Refilling waits until enough slots are free, which saves a register write for every few
    // frames.
    if (freeSlots(queue.head, queue.tail, size) < adapter.rxRefillThreshold) {
        queue.unmaskOwed = !throttle.moreNblsPending;
    } else {
        // The tail write may itself re-enable the interrupt, but this is asked for only when no
        // work is left over. If it happened, no separate unmask is owed.
        const bool reenabled =
            RepostRxDescriptor(queue, !throttle.moreNblsPending && queue.doorbellReenable);
        queue.unmaskOwed = !reenabled;
    }
    // Looked up while the lock is held, which is then dropped because IndicateReceivedFrames takes
    // it itself.
    const bool anyReady = !isEmpty(queue.ready);
    queue.lock.release(irql);
    if (anyReady) IndicateReceivedFrames(queue, &throttle, time);
    --queue.completing;
}

namespace {

// A frame whose write-backs contradict themselves (shorter than its FCS, a buffer overfilled, more
// bytes to indicate than were placed) is damaged and never indicated. The FCS itself need not
// have been placed: it is not indicated.
bool frameIsWhole(const RxQueue& queue, const Rcb& rcb) {
    // With 1536-byte buffers, a frame of length 3000 needs 2996 placed bytes: 1536 + 1460 is
    // accepted, 1536 + 1459 is not. The own net buffers are read because the head's current list
    // may be the joined one.
    std::uint64_t placed = 0;
    for (const Rcb* part = &rcb; part; part = part->nextInFrame) {
        const std::uint32_t bytes = ownNetBufferOf(*part).dataLength;
        if (bytes > queue.bufferSize) return false;
        placed += bytes;
    }
    const std::uint32_t length = frameLengthOf(rcb);
    return length > kFcsLength && length - kFcsLength <= placed;
}

// The list the multicast list request last stored.
bool inMulticastList(const PcieAdapter& adapter, const std::uint8_t* destination) {
    // The stored count is capped at the number of six-byte addresses the array can hold, so the
    // loop stays inside it.
    const std::uint32_t count = std::min<std::uint32_t>(adapter.oid.multicastCount, kMulticastListBytes / 6);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(adapter.oid.multicastList.data() + 6 * i, destination, 6) == 0) return true;
    }
    return false;
}

// Decides whether a frame goes up. The order matters: damaged frames are refused before anything
// else, and frames with the error bit depend on rxBadPkts alone, so even promiscuous mode does not
// let them through by itself.
bool frameFilter(const RxQueue& queue, const Rcb& rcb) {
    const PcieAdapter& adapter = *queue.adapter;
    if (frameLengthOf(rcb) == 0 || !frameIsWhole(queue, rcb)) return false;
    // With VMQ, a queue other than the default one delivers nothing until its state is 3.
    if (adapter.kw.vmq && &queue != adapter.rxQueues[0] && queue.queueState != 3) return false;
    const std::uint32_t status = rcb.descriptor[1];
    if (status & rx_status::kError) return adapter.kw.rxBadPkts != 0;
    const std::uint32_t filter = adapter.packetFilter;
    if (filter & kPromiscuous) return true;
    if ((status & rx_status::kDrop) == rx_status::kDrop) return false;
    const bool multicast = status & rx_status::kMulticast;
    const bool broadcast = status & rx_status::kBroadcast;
    // A frame with neither bit set is unicast. Broadcast is tested ahead of multicast, so a frame
    // with both bits counts as broadcast.
    if (!multicast && !broadcast) return filter & kDirected;
    if (broadcast) return true;
    if (filter & kAllMulticast) return true;
    return (filter & kMulticastFilter) &&
           inMulticastList(adapter, static_cast<const std::uint8_t*>(rcb.buffer));
}

// Translates the controller's four-bit code into the NDIS hash type. The result 0 means that there
// is no usable hash, and the caller then reports neither type nor value.
std::uintptr_t hashTypeOf(std::uint32_t code) {
    switch (code) {
    case 1: return 0x100;   // IPv4
    case 2: return 0x200;   // TCP over IPv4
    case 4: return 0x400;   // IPv6
    case 5: return 0x1000;  // TCP over IPv6
    case 7: return 0x800;   // IPv6 with extension headers
    case 8: return 0x2000;  // TCP over IPv6 with extension headers
    default: return 0;
    }
}

// The lists are reused from frame to frame, so values of an earlier frame have to be overwritten
// or cleared here even when the new frame has nothing to report.
void fillNblInformation(const RxQueue& queue, const Rcb& rcb) {
    const PcieAdapter& adapter = *queue.adapter;
    NetBufferList& list = *rcb.netBufferList;
    const std::uint32_t status = rcb.descriptor[1];
    if (adapter.kw.priorityVlanTag) {
        if (status & rx_status::kTagRemoved) {
            // The removed tag is split into the fields NDIS expects. For 0x6005 the priority is 3,
            // the format bit 0 and the VLAN 5.
            const std::uint32_t tci = rcb.descriptor[2] & 0xFFFF;
            list.infoOf(ndis::NblInfo::Ieee8021Q) =
                std::uintptr_t{tci >> 13} << ndis::ieee8021q_info::kUserPriorityShift |
                std::uintptr_t{(tci >> 12) & 1} << ndis::ieee8021q_info::kCanonicalFormatIdShift |
                std::uintptr_t{tci & 0xFFF} << ndis::ieee8021q_info::kVlanIdShift;
        } else if (adapter.kw.vlanId == 0) {
            list.infoOf(ndis::NblInfo::Ieee8021Q) = 0;
        }
    }

    namespace ci = ndis::checksum_info;
    namespace nf = ndis::nbl_flags;
    std::uintptr_t checksum = 0;
    list.nblFlags &= ~(nf::kIsIpv4 | nf::kIsIpv6 | nf::kIsTcp | nf::kIsUdp);
    const std::uint32_t enabled = adapter.currentRxOffload;
    // Bits 14:13 of the status: 1 stands for TCP and 2 for UDP, and other values get no transport
    // result.
    const std::uint32_t protocol = (status >> 13) & 3;
    const bool l4Result = !(status & rx_status::kNoL4Result);
    const bool l4Failed = status & rx_status::kL4ChecksumError;
    const bool ipv6 = status & rx_status::kIpv6;
    const bool offloaded = enabled & (ipv6 ? kOffloadIpv6 : kOffloadIpv4);
    list.nblFlags |= ipv6 ? nf::kIsIpv6 : nf::kIsIpv4;
    if (offloaded) {
        const std::uint32_t tcpOn = ipv6 ? kOffloadTcpIpv6 : kOffloadTcpIpv4;
        const std::uint32_t udpOn = ipv6 ? kOffloadUdpIpv6 : kOffloadUdpIpv4;
        if (protocol == 1) {
            list.nblFlags |= nf::kIsTcp;
            // A result is reported only if the offload is enabled and the controller has checked
            // the frame. With neither bit set the stack verifies the checksum itself.
            if ((enabled & tcpOn) && l4Result) {
                checksum |= l4Failed ? ci::kTcpChecksumFailed : ci::kTcpChecksumSucceeded;
            }
        } else if (protocol == 2) {
            list.nblFlags |= nf::kIsUdp;
            if ((enabled & udpOn) && l4Result) {
                checksum |= l4Failed ? ci::kUdpChecksumFailed : ci::kUdpChecksumSucceeded;
            }
        }
        if (!ipv6 && protocol != 0 && (enabled & kOffloadIpv4Header)) {
            checksum |= (status & rx_status::kIpChecksumError) ? ci::kIpChecksumFailed
                                                                : ci::kIpChecksumSucceeded;
        }
    }
    // Stored even when it is 0, so that no result of an earlier frame survives in the list.
    list.infoOf(ndis::NblInfo::TcpIpChecksum) = checksum;

    if (adapter.kw.rss) {
        // The code is in the top four bits of the status. Code 2 gives 0x200, reported as 0x201
        // with the Toeplitz function bit, and word 3 holds the hash itself.
        const std::uintptr_t type = hashTypeOf(status >> 28);
        list.infoOf(ndis::NblInfo::HashInfo) = type ? (type | kHashToeplitz) : 0;
        list.infoOf(ndis::NblInfo::HashValue) = type ? rcb.descriptor[3] : 0;
    } else if (adapter.kw.vmq) {
        list.infoOf(ndis::NblInfo::FilteringInfo) =
            ndis::filtering_info::make(0, static_cast<std::uint16_t>(queue.vmqId));
    }
}

}  // namespace

// Takes ready frames, filters them and passes the good ones to NDIS as one chain. The caller must
// not hold the queue lock. A null throttle means no limit on the number of lists.
void IndicateReceivedFrames(RxQueue& queue, ndis::ReceiveThrottleParameters* throttle,
                            std::uint64_t time) {
    PcieAdapter& adapter = *queue.adapter;
    kern::Irql irql = queue.lock.acquire();
    // While the link is not connected the frames stay on the ready list. ConfigureRxChannel calls
    // this function again when the channel is started with the link up.
    if (adapter.lastMediaState != kMediaConnected) {
        queue.lock.release(irql);
        return;
    }
    NetBufferList* chainFirst = nullptr;
    NetBufferList* chainLast = nullptr;
    std::uint32_t count = 0;
    while (!isEmpty(queue.ready)) {
        if (throttle && throttle->maxNblsToIndicate == 0) {
            throttle->moreNblsPending = true;
            break;
        }
        Rcb& rcb = *takeFirst<Rcb>(queue.ready);
        if (adapter.dataPathState == kDataPathRunning &&
            adapter.anyFlag(queue.params.runningFlag) && frameFilter(queue, rcb)) {
            // The FCS is cut off, so a frame of 1518 bytes is indicated with 1514. In a joined
            // frame this sets the length in the joined list, not in the single buffers.
            netBufferOf(rcb).dataLength = frameLengthOf(rcb) - kFcsLength;
            NetBufferList& list = *rcb.netBufferList;
            // The way back from the list to its RCB. MpReturnNetBufferLists relies on it, also for
            // joined lists.
            list.miniportReserved[0] = &rcb;
            ++rcb.references;
            fillNblInformation(queue, rcb);
            list.next = nullptr;
            // The value for all lists is a marker and not a count, so it must not be counted down.
            if (throttle && throttle->maxNblsToIndicate != kern::ndis::kIndicateAllNbls) {
                --throttle->maxNblsToIndicate;
            }
            (chainLast ? chainLast->next : chainFirst) = &list;
            chainLast = &list;
            ++count;
            append(queue.indicated, rcb);
        } else {
            ReleaseReassembledNbl(rcb, queue);
        }
        if (budgetSpent(time)) {
            if (throttle && !isEmpty(queue.ready)) throttle->moreNblsPending = true;
            break;
        }
    }
    std::uint32_t flags = ndis::receive_flags::kPerfectFiltered;
    if (queue.singleQueue) flags |= ndis::receive_flags::kSingleQueue;
    // With no free buffer left, NDIS is asked to copy the data and give the lists back at once;
    // otherwise the ring could run dry while the stack holds on to them.
    if (isEmpty(queue.freeRcbs)) flags |= ndis::receive_flags::kResources;
    // The lock has to be released before the call, as the stack may return lists on the same
    // thread and MpReturnNetBufferLists takes the same lock.
    queue.lock.release(irql);
    if (count == 0) return;
    ndis::indicateReceiveNetBufferLists(adapter.adapterHandle, chainFirst, 0, count,
                                        flags | receiveFlagsHere());
    // With the resources flag the lists are ours again at once.
    if (flags & ndis::receive_flags::kResources) {
        MpReturnNetBufferLists(&adapter, chainFirst, receiveFlagsHere() ? ndis::kReturnFlagsDispatchLevel : 0);
    }
}

// Lists from different queues may come back in one chain, so the queue and its lock are looked up
// for each list.
void MpReturnNetBufferLists(NdisHandle adapterContext, NetBufferList* lists, std::uint32_t) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(adapterContext);
    while (NetBufferList* list = lists) {
        // The link is read first because releasing the RCB may free the list, when it is a joined
        // one.
        lists = list->next;
        list->next = nullptr;
        Rcb& rcb = *static_cast<Rcb*>(list->miniportReserved[0]);
        RxQueue& queue = *rcb.queue;
        if (--rcb.references != 0) continue;
        const kern::Irql irql = queue.lock.acquire();
        take(queue.indicated, rcb);
        ReleaseReassembledNbl(rcb, queue);
        // Returned buffers go back to the ring from here once enough slots are free. The tail is
        // written without the re-enable bit, as interrupts are the business of the completion
        // pass.
        if (freeSlots(queue.head, queue.tail, queue.params.descriptorCount) >=
            adapter.rxRefillThreshold) {
            RepostRxDescriptor(queue, false);
        }
        queue.lock.release(irql);
    }
}

// ---- the receive channels

std::uint32_t ConfigureRxChannel(RxQueue& queue, bool keep, bool enableInterrupt) {
    // Returns 0 once the channel reads back as enabled, and 1 if it does not or if it was enabled
    // already. With keep set, the ring registers, positions and posted buffers of the earlier run
    // are used as they stand.
    PcieAdapter& adapter = *queue.adapter;
    const Keywords& kw = adapter.kw;
    const ChannelParameters& p = queue.params;
    // The flag must be set before frames are indicated or buffers posted, since both check it:
    // without it ready frames would be discarded and the ring would stay empty.
    adapter.setFlags(p.runningFlag);
    if (adapter.lastMediaState == kMediaConnected) IndicateReceivedFrames(queue, nullptr, 0);
    // The ring registers must not be changed under a running channel.
    if (MacRegister(adapter, dma_reg::kChannelEnable) & p.enableBit) return 1;
    if (!keep) {
        ProgramRing(adapter, p, queue.ringStartPhysical, queue.headWriteBackPhysical);
        WriteMacRegister(adapter, p.registers[channel_reg::kConfiguration],
                         kw.dmaRxPrefetchPriThreshold << 8 | kw.dmaRxWritebackThreshold << 24 |
                             kw.dmaRxPrefetchThreshold << 16 | (kw.dmaConfig & 1) << 30 | 0x20);
        WriteMacRegister(adapter, p.registers[channel_reg::kRingSize],
                         kw.dmaBurstLen << 16 |
                             ((kw.dmaConfig >> (20 + p.channel)) & 1 ? 1u << 23 : 0) |
                             p.descriptorCount);
        queue.head = queue.tail = 0;
        // The channels share one timer register, so the bits above the low 19 are kept. Of the
        // keyword's enable bits only the one of this channel passes the mask, and channelSelect
        // names the channel the value is meant for.
        if (kw.dmaConfig & 0x2) {
            WriteMacRegister(adapter, dma_reg::kRxRelTimer,
                             (MacRegister(adapter, dma_reg::kRxRelTimer) & ~0x7FFFFu) |
                                 (kw.dmaRxRelTmr & (0xFFFF | p.coalescingEnableBit)) |
                                 p.channelSelect | 0x80000);
        }
        if (kw.dmaConfig & 0x4) {
            WriteMacRegister(adapter, dma_reg::kRxAbsTimer,
                             (MacRegister(adapter, dma_reg::kRxAbsTimer) & ~0x7FFFFu) |
                                 (kw.dmaRxAbsTmr & 0xFFFF) | p.channelSelect | 0x80000);
        }
    }
    if (enableInterrupt) {
        WriteMacRegister(adapter, dma_reg::kChannelIntEnableSet, p.channelInterruptBit);
        WriteMacRegister(adapter, dma_reg::kInterruptEnableSet, p.interruptBit);
    }
    // Buffers are posted before the channel is enabled, so that it finds somewhere to put its
    // first frame.
    const kern::Irql irql = queue.lock.acquire();
    RepostRxDescriptor(queue, false);
    queue.lock.release(irql);
    WriteMacRegister(adapter, dma_reg::kChannelStatus, p.idleBit);
    WriteMacRegister(adapter, dma_reg::kChannelEnable, p.enableBit);
    return (MacRegister(adapter, dma_reg::kChannelEnable) & p.enableBit) ? 0 : 1;
}

std::uint32_t StartRxChannel(RxQueue& queue, bool keep) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    const std::uint32_t result = ConfigureRxChannel(queue, keep, true);
    if (!keep) {
        // The FIFO register is shared, so only this channel's byte field is exchanged and the
        // others keep their sizes.
        WriteMacRegister(adapter, dma_reg::kRxFifo,
                         (MacRegister(adapter, dma_reg::kRxFifo) & ~p.fifoFieldMask) |
                             (p.fifoSizeCode & p.fifoFieldMask));
        WriteMacRegister(adapter, dma_reg::kDmaStatus, p.stoppedBit);
        WriteMacRegister(adapter, dma_reg::kRxDmaCommand, p.startBit);
    }
    return result;
}

// Starts every channel and only then the MAC, so that frames have somewhere to go when they begin
// to arrive. A non-zero result means that at least one channel failed.
std::uint32_t StartReceive(PcieAdapter& adapter, std::uint32_t keep) {
    const Keywords& kw = adapter.kw;
    std::uint32_t result = 0;
    for (RxQueue* queue : adapter.rxQueues) {
        if (queue) result |= StartRxChannel(*queue, keep != 0);
    }
    if (keep) return result;
    // The same sum that receive buffers are sized by, before rounding. For 1514 + 4 + 8 it is
    // 1526, or 0x5F6, and goes into bits 29:16, which the mask below has cleared together with bit
    // 5.
    const std::uint32_t frame = kw.jumboPacket + 4 + (kw.enableVlanFse ? 0 : 8);
    std::uint32_t control = (MacRegister(adapter, dma_reg::kMacRxControl) & 0xC000FFDF) |
                            (kw.rxWatchdogTruncation ? 0x20 : 0) | (frame & 0x3FFF) << 16;
    control = (control & ~0x48u) | (kw.rxLenFldCheckDisable ? 0x8 : 0) |
              (kw.rxLenFldLtCheckEnable ? 0x40 : 0);
    WriteMacRegister(adapter, dma_reg::kMacRxControl, control);
    // The MAC is switched on by a second write, after its settings are in place.
    WriteMacRegister(adapter, dma_reg::kMacRxControl, control | 3);
    return result;
}

// Stops new frames and brings the RCBs home. With keep, posted buffers and ring positions stay as
// they are for a later start with keep; without it, all RCBs the driver holds end up free and the
// ring is empty.
std::uint32_t DrainRxChannel(RxQueue& queue, bool keep) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    // Cleared first, so that lists returned during the wait below are not posted again and no
    // further frame is indicated.
    adapter.clearFlags(p.runningFlag);
    const std::uint32_t result = DisableChannel(adapter, p, false);
    if (!adapter.anyFlag(flag::kLowPowerTransition)) {
        // Waits up to 100 times 10 ms, about a second, for the stack to return its lists. The lock
        // is dropped between looks, as returning a list needs it. When the time is up the drain
        // goes on regardless.
        for (int wait = 0; wait < 100; ++wait) {
            const kern::Irql irql = queue.lock.acquire();
            const bool returned = isEmpty(queue.indicated);
            queue.lock.release(irql);
            if (returned) break;
            ndis::mSleep(kSleepUs);
        }
    }
    kern::Irql irql = queue.lock.acquire();
    while (Rcb* rcb = takeFirst<Rcb>(queue.ready)) ReleaseReassembledNbl(*rcb, queue);
    while (Rcb* rcb = takeFirst<Rcb>(queue.inProgress)) recycle(queue, *rcb);
    if (!keep) {
        WriteMacRegister(adapter, dma_reg::kChannelEnable,
                         MacRegister(adapter, dma_reg::kChannelEnable) | p.drainBit);
        kern::stallExecution(5 * sim::kMicrosecond);
        WriteMacRegister(adapter, p.registers[channel_reg::kTail], 0);
        queue.head = queue.tail = 0;
        *queue.headWriteBack = 0;
        // Wiping the descriptors removes leftover ownership bits, at which RepostRxDescriptor
        // would otherwise stop when the ring is filled again.
        for (std::uint32_t i = 0; i < p.descriptorCount; ++i) {
            std::uint8_t* d = descriptorAt(queue.ringStart, adapter.descriptorStride, i);
            for (int w = 0; w < 4; ++w) setDescriptorWord(d, w, 0);
        }
        while (Rcb* rcb = takeFirst<Rcb>(queue.posted)) recycle(queue, *rcb);
    }
    queue.lock.release(irql);
    return result;
}

std::uint32_t StopRxChannel(RxQueue& queue, bool keep) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    std::uint32_t result = DrainRxChannel(queue, keep);
    // The DMA engine is stopped only if it was started, and only after the drain. With keep it
    // runs on.
    if (!keep && (MacRegister(adapter, dma_reg::kRxDmaCommand) & p.startBit) &&
        !StopChannelDma(adapter, dma_reg::kRxDmaCommand, p)) {
        result = 1;
    }
    return result;
}

std::uint32_t StopReceive(PcieAdapter& adapter, std::uint32_t keep) {
    if (!adapter.anyFlag(flag::kRxQueuesSetUp)) return 1;
    std::uint32_t result = 0;
    for (RxQueue* queue : adapter.rxQueues) {
        if (queue) result |= StopRxChannel(*queue, keep != 0);
    }
    const std::uint32_t control = MacRegister(adapter, dma_reg::kMacRxControl);
    // The MAC is shut down only after all channels have stopped without error, and only if bit 0
    // shows it to be on.
    if (!keep && result == 0 && (control & 1)) {
        WriteMacRegister(adapter, dma_reg::kMacRxControl, control | 2);
        WriteMacRegister(adapter, dma_reg::kMacRxControl, control & ~3u);
        // Bit 1 read as one is taken as the sign that the MAC has stopped. Two more looks follow,
        // 10 ms apart, before this counts as a failure.
        bool disabled = MacRegister(adapter, dma_reg::kMacRxControl) & 2;
        for (int poll = 0; poll < 2 && !disabled; ++poll) {
            ndis::mSleep(kSleepUs);
            disabled = MacRegister(adapter, dma_reg::kMacRxControl) & 2;
        }
        if (!disabled) result = 1;
    }
    return result;
}

std::uint32_t ResetRxChannel(RxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    const ChannelParameters& p = queue.params;
    // A running engine has to stop before it is reset. If it will not stop, the reset is left out
    // and the channel reports failure.
    if ((MacRegister(adapter, dma_reg::kRxDmaCommand) & p.startBit) &&
        !StopChannelDma(adapter, dma_reg::kRxDmaCommand, p)) {
        return 1;
    }
    return ResetChannelDma(adapter, dma_reg::kRxDmaCommand, p);
}

std::uint32_t ResetRxChannels(PcieAdapter& adapter) {
    std::uint32_t result = 0;
    for (RxQueue* queue : adapter.rxQueues) {
        if (queue) result |= ResetRxChannel(*queue);
    }
    return result;
}

std::uint32_t StopAndResetReceive(PcieAdapter& adapter) {
    if (!adapter.anyFlag(flag::kRxQueuesSetUp)) return 1;
    // The operator does not short-circuit, so the channels are reset even when the stop reports an
    // error, and either failure shows in the result.
    return StopReceive(adapter, 0) | ResetRxChannels(adapter);
}

}  // namespace qe1677
