// The receive path. A set of bulk IN reads stays posted, each into the buffer of a receive control
// block (RCB); the device fills a read with a burst of records, each a 10-byte header and a frame.
// Completed reads are processed strictly in the order they were posted (the ordering ring), every
// record is checked and filtered, and the frames are indicated: a read holding one frame from its
// own buffer, a burst copied frame by frame into packet descriptors and indicated as one chain.
// In the on-demand mode reads are posted only after the interrupt endpoint reports data.

#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "kernel/Kernel.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
namespace nt = kern::status;
using ndis::NetBufferList;

namespace {

constexpr std::uint16_t kRxFifoEnd = 0xC8;
constexpr std::uint32_t kRxEnable = 0x80000000;
constexpr std::uint32_t kRxStopped = 0x100000;  // write one to clear
constexpr std::uint32_t kRxFlush = 0x40000000;
// Word A is at offset 0, word B at 4 and a halfword at 8, all little-endian; the frame starts
// right behind them.
constexpr std::uint32_t kHeaderBytes = 10;
constexpr std::uint32_t kWorkerWaitMs = 15'000;
constexpr std::uint32_t kNotReadyOrDown = flag::kNotReady | flag::kLinkDown;
constexpr std::uint32_t kIndicateFlags = ndis::receive_flags::kSingleEtherType | ndis::receive_flags::kPerfectFiltered;

// Indications made from a completion routine run at DISPATCH_LEVEL and must say so.
std::uint32_t levelFlag() { return kern::currentIrql() >= kern::kDispatchLevel ? ndis::receive_flags::kDispatchLevel : 0; }

// Word A of a record.
constexpr std::uint32_t kLengthMask = 0x3FFF;
constexpr std::uint32_t kChecksumNotValid = 1u << 14;
// These six bits count as an error in AcceptRxFrame only together with kErrored.
constexpr std::uint32_t kErrorBits = 0x3Fu << 16;
constexpr std::uint32_t kErrored = 1u << 22;
constexpr std::uint32_t kTagStripped = 1u << 23;
constexpr std::uint32_t kMulticast = 1u << 24;
constexpr std::uint32_t kBroadcast = 1u << 25;
constexpr std::uint32_t kIpv6 = 1u << 29;
constexpr std::uint32_t kL4ChecksumError = 1u << 30;
constexpr std::uint32_t kIpChecksumError = 1u << 31;
// The subset of kErrorBits that readLooksCorrupt tests, there without asking for kErrored.
constexpr std::uint32_t kPreCheckErrors = (1u << 16) | (1u << 19) | (1u << 20);

// Put together byte by byte, so neither the alignment of the record nor the byte order of the
// processor matters.
std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The FPGA builds of revision 1 to 26 count the halfword in the length field: their records and
// frames are 2 bytes shorter than the field says.
std::uint32_t lengthShift(const UsbAdapter& adapter) {
    // The low byte of the register is the revision: 1 and 26 give a shift of 2, 0 and 27 give
    // none.
    const std::uint32_t r = adapter.register4 & 0xFF;
    return r >= 1 && r <= 26 ? 2 : 0;
}
// The field covers the frame and its 4-byte check sequence but not the header: l = 64 makes a
// record of 74 bytes, or 72 on the builds with the shift.
std::uint32_t recordLength(const UsbAdapter& adapter, std::uint32_t l) { return l + kHeaderBytes - lengthShift(adapter); }
// The frame without its check sequence; negative lengths are caught by the 14-byte minimum.
std::int64_t frameLength(const UsbAdapter& adapter, std::uint32_t l) {
    // Widened to signed before subtracting: l = 2 gives -2, where unsigned arithmetic would wrap
    // to a huge value and pass the minimum check. l = 64 gives 60, or 58 with the shift.
    return static_cast<std::int64_t>(l) - 4 - lengthShift(adapter);
}
constexpr std::int64_t kMinimumFrame = 14;  // an Ethernet header

bool setFlagIfAllowed(UsbAdapter& adapter, std::uint32_t bit) {
    if (adapter.anyFlag(flag::kNoErrorRecording)) return false;
    adapter.setFlags(bit);
    return true;
}

// The comparison is strict: with resetOnCorruptedRx at 5 the sixth corrupt read raises
// kHardwareError, and with 0 the first one does. Reads, not records, are counted, since each
// caller gives up on the read after one call.
void countCorruptRead(UsbAdapter& adapter) {
    if (++adapter.rx.corruptedReads > adapter.kw.resetOnCorruptedRx) setFlagIfAllowed(adapter, flag::kHardwareError);
}

// The checks run in order of precedence and the first that applies decides. The caller must
// already have checked that the record holds at least an Ethernet header, because the destination
// address is read from behind the record header.
bool AcceptRxFrame(const UsbAdapter& adapter, const std::uint8_t* record) {
    const std::uint32_t a = get32(record);
    const std::uint16_t half = static_cast<std::uint16_t>(record[8] | record[9] << 8);
    const std::uint32_t filter = adapter.packetFilter;
    // A frame marked bad is kept or dropped by the rxBadPkts setting alone; the packet filter is
    // not consulted, not even in promiscuous mode.
    if ((a & kErrored) && (a & kErrorBits)) return adapter.kw.rxBadPkts != 0;
    // The filter bits are the NDIS packet types: 0x20 promiscuous, 0x1 directed, 0x2 multicast by
    // list, 0x4 all multicast.
    if (filter & 0x20) return true;
    if ((half & 0xC000) == 0xC000) return false;
    // With neither group bit set in word A the frame is a directed one, so its address needs no
    // comparison here.
    if ((a & (kMulticast | kBroadcast)) == 0) return (filter & 0x1) != 0;
    if ((a & kBroadcast) || (filter & 0x4)) return true;
    if (!(filter & 0x2)) return false;
    const std::uint8_t* destination = record + kHeaderBytes;
    // The hardware's multicast bit says nothing about membership, so the address is compared
    // exactly with the list. This is what lets the indications claim kPerfectFiltered.
    for (std::uint32_t i = 0; i < adapter.multicastCount; ++i) {
        if (std::memcmp(adapter.multicastList[i].data(), destination, 6) == 0) return true;
    }
    return false;
}

// Turns the two header words into the out-of-band data of a list. The lists are reused for frame
// after frame, so values left from the previous frame have to be overwritten before the list is
// indicated.
void SetRxNblInfo(const UsbAdapter& adapter, NetBufferList* list, std::uint32_t a, std::uint32_t b) {
    namespace ci = ndis::checksum_info;
    const Keywords& kw = adapter.kw;
    if (kw.priorityVlanTag != 0) {
        std::uintptr_t& tag = list->infoOf(ndis::NblInfo::Ieee8021Q);
        if (a & kTagStripped) {
            // The low 16 bits of word B are the 802.1Q tag control field: 3 bits of priority, 1
            // canonical format bit, 12 bits of VLAN ID. For example 0x6005 gives priority 3,
            // format 0 and VLAN 5.
            tag = ((b >> 13) & 7) << ndis::ieee8021q_info::kUserPriorityShift |
                  ((b >> 12) & 1) << ndis::ieee8021q_info::kCanonicalFormatIdShift |
                  (b & 0xFFF) << ndis::ieee8021q_info::kVlanIdShift;
        } else if (kw.vlanId == 0) {
            tag = 0;
        }
    }
    std::uintptr_t& checksum = list->infoOf(ndis::NblInfo::TcpIpChecksum);
    // With no bit set the stack is told of no hardware verdict and checks the sums itself, so each
    // early exit below is a valid result.
    checksum = 0;
    list->nblFlags = 0;
    // 1 stands for TCP and 2 for UDP, as the lambda below uses it; other values get no layer 4
    // verdict.
    const std::uint32_t protocol = (a >> 27) & 3;
    const bool l4Valid = !(a & kChecksumNotValid);
    // A verdict is given only if the hardware checked the sum and the matching offload is switched
    // on. A failed sum does not drop the frame, it is passed up marked as failed.
    const auto l4 = [&](const lan_offload::ChecksumGroup& group) {
        if (!l4Valid) return;
        if (protocol == 1 && group.tcpChecksum) {
            checksum |= (a & kL4ChecksumError) ? ci::kTcpChecksumFailed : ci::kTcpChecksumSucceeded;
        } else if (protocol == 2 && group.udpChecksum) {
            checksum |= (a & kL4ChecksumError) ? ci::kUdpChecksumFailed : ci::kUdpChecksumSucceeded;
        }
    };
    const lan_offload::OffloadRecord& offload = adapter.currentOffload;
    if (a & kIpv6) {
        // IPv6 has no header checksum, so this branch ends after the layer 4 verdict.
        if (offload.ipv6Receive.encapsulation != 0) l4(offload.ipv6Receive);
        return;
    }
    if (offload.ipv4Receive.encapsulation == 0) return;
    l4(offload.ipv4Receive);
    if (protocol != 0 && offload.ipv4Receive.ipChecksum) {
        checksum |= (a & kIpChecksumError) ? ci::kIpChecksumFailed : ci::kIpChecksumSucceeded;
    }
}

void queueProcessing(UsbAdapter& adapter);
void ReleaseRxRecord(UsbAdapter& adapter, RxRecord& record);

// A read holds one reference for the driver from posting until its processing ends, and one more
// while NDIS has its list. A packet descriptor has just the one for NDIS. Whoever drops the last
// one releases the record, on whatever thread that happens.
void dropRecordReference(UsbAdapter& adapter, RxRecord& record) {
    if (--record.references == 0) ReleaseRxRecord(adapter, record);
}

// Moves an RCB to the done list; under the receive lock.
void toDoneLocked(RxState& rx, RxRecord& rcb, std::atomic<std::uint32_t>& fromCount) {
    // fromCount must be the counter of the list the record is on now, or the sums DrainReceive
    // waits for never reach zero. A read has to pass through the done list before its last
    // reference goes, because ReleaseRxRecord takes it off there and lowers doneCount.
    listRemove(rcb.link);
    --fromCount;
    listInsertTail(rx.done, rcb.link);
    ++rx.doneCount;
}

void toDone(UsbAdapter& adapter, RxRecord& rcb, std::atomic<std::uint32_t>& fromCount) {
    const kern::Irql irql = adapter.rx.lock.acquire();
    toDoneLocked(adapter.rx, rcb, fromCount);
    adapter.rx.lock.release(irql);
}

// A watermark of 0 means refill at each chance. With 8, nine reads in flight are enough and eight
// ask for more, which lets reposting happen in batches.
bool lowOnReads(const UsbAdapter& adapter) {
    return adapter.kw.lowWatermarkRcbs == 0 || adapter.rx.inFlightCount.load() <= adapter.kw.lowWatermarkRcbs;
}

// Hands the read's own buffer to NDIS without a copy. Each way out moves the RCB from the
// completed to the done list, and the caller then drops the driver's reference: a rejected read is
// free at once, an indicated one when NDIS has returned it too.
void IndicateRcbInPlace(UsbAdapter& adapter, RxRecord& rcb, std::uint32_t length) {
    RxState& rx = adapter.rx;
    std::uint32_t flags = kIndicateFlags | levelFlag();
    if (adapter.dataPathState != kDataPathRunning || adapter.anyFlag(flag::kRxStopped)) return toDone(adapter, rcb, rx.completedCount);
    // The header is read only when the read is long enough to hold one; a shorter read gets 0 here
    // and fails the check below.
    const std::uint32_t a = length >= kHeaderBytes ? get32(rcb.buffer) : 0;
    const std::uint32_t l = a & kLengthMask;
    // The single record must fill the read exactly: l = 64 needs a read of 74 bytes, 72 on the
    // shifted builds. The limit on l also keeps the frame inside the memory the MDL describes.
    if (length < kHeaderBytes || recordLength(adapter, l) != length || l > adapter.kw.rxBurstMax - kHeaderBytes ||
        frameLength(adapter, l) < kMinimumFrame) {
        LogEvent(adapter, message::kReceiveSingleFailed,
                 {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&rcb)), l, length});
        countCorruptRead(adapter);
        return toDone(adapter, rcb, rx.completedCount);
    }
    if (!AcceptRxFrame(adapter, rcb.buffer)) return toDone(adapter, rcb, rx.completedCount);
    NetBufferList* list = rcb.nbl;
    SetRxNblInfo(adapter, list, a, get32(rcb.buffer + 4));
    // The MDL starts behind the record header, so setting the length is enough and no offset is
    // needed.
    list->firstNetBuffer->dataLength = static_cast<std::uint32_t>(frameLength(adapter, l));
    list->miniportReserved[0] = &rcb;
    // NDIS's reference is taken before the call, since the list can come back on another processor
    // before the indication returns.
    ++rcb.references;
    list->next = nullptr;
    kern::Irql irql = rx.lock.acquire();
    toDoneLocked(rx, rcb, rx.completedCount);
    // doneCount includes this read and those NDIS still holds. Once it reaches the watermark,
    // kResources makes NDIS copy what it needs and leave the buffer with the driver, so the device
    // does not run short of posted reads.
    if (adapter.kw.lowWatermarkRcbs != 0 && rx.doneCount.load() >= adapter.kw.lowWatermarkRcbs) {
        flags |= ndis::receive_flags::kResources;
    }
    rx.lock.release(irql);
    ++adapter.rxListsIndicated;
    ndis::indicateReceiveNetBufferLists(adapter.adapterHandle, list, 0, 1, flags);
    // For a list indicated with kResources NDIS does not call the return handler, so the driver
    // calls it to drop the reference taken above.
    if (flags & ndis::receive_flags::kResources) MpReturnNetBufferLists(&adapter, list, 0);
}

// Moves a descriptor to the in-use list and returns it, or null when all are out. The in-use count
// includes the new one, which the comparisons with maxRxPkts in SplitBurst rely on.
RxRecord* takePacket(RxState& rx) {
    const kern::Irql irql = rx.packetLock.acquire();
    ListEntry* entry = listRemoveHead(rx.packetFree);
    if (entry) {
        --rx.packetFreeCount;
        listInsertTail(rx.packetInUse, *entry);
        ++rx.packetInUseCount;
    }
    rx.packetLock.release(irql);
    return entry ? blockOf<RxRecord>(entry) : nullptr;
}

// Splits a burst into frames; false when it ran out of packet descriptors and must resume later.
bool SplitBurst(UsbAdapter& adapter, RxRecord& rcb, std::uint32_t remaining) {
    // Progress is kept in rcb.parseOffset, not in a local, so a later call goes on at the record
    // where this one stopped; remaining must be the read's length less that offset.
    RxState& rx = adapter.rx;
    const Keywords& kw = adapter.kw;
    std::uint32_t flags = kIndicateFlags | levelFlag();
    NetBufferList* chain = nullptr;
    NetBufferList** chainEnd = &chain;
    std::uint32_t chained = 0;
    bool finished = true;
    const std::uint32_t longest = (kw.rxBadPkts ? kw.rxBurstMax : kw.jumboPacket) + 512;
    if (adapter.dataPathState == kDataPathRunning && !adapter.anyFlag(flag::kRxStopped)) {
        while (remaining != 0) {
            // Collects the reasons for rejecting a record as bits, so that one log entry can show
            // several at once. Any bit ends the whole burst.
            std::uint32_t e = 0;
            const std::uint32_t total = rcb.bytes;
            if (remaining > total) e |= 0x1;
            if (rcb.parseOffset > total) e |= 0x2;
            // Records start on 4-byte boundaries of the buffer: behind a 74-byte record at offset
            // 0 the pad is 2 and the next one starts at 76.
            const std::uint32_t pad = (0u - rcb.parseOffset) & 3;
            // A tail too short for the padding, or used up by it, is the normal end of a burst and
            // not an error.
            if (remaining < pad) break;
            if (rcb.parseOffset + pad > total) e |= 0x4;
            remaining -= pad;
            rcb.parseOffset += pad;
            if (remaining == 0) break;
            if (remaining <= kHeaderBytes) e |= 0x8;
            RxRecord* packet = nullptr;
            if (e == 0) {
                packet = takePacket(rx);
                if (!packet) {
                    // The padding has already been added to parseOffset, so on resuming the pad
                    // comes out as 0 and the same record is taken again.
                    finished = false;
                    break;
                }
                // ReleaseRxRecord zeroes the byte count, so a fresh descriptor that is not empty
                // means the bookkeeping is broken.
                if (packet->bytes != 0) e |= 0x10;
                if (rx.packetInUseCount.load() > kw.maxRxPkts) e |= 0x20;
            }
            const std::uint8_t* record = rcb.buffer + rcb.parseOffset;
            std::uint32_t a = 0, n = 0, l = 0;
            // The header is touched only after the offsets have passed, since it could otherwise
            // lie outside the read.
            if (e == 0) {
                a = get32(record);
                l = a & kLengthMask;
                n = recordLength(adapter, l);
                if (frameLength(adapter, l) < kMinimumFrame) e |= 0x400;
                if (n > longest) e |= 0x40;
                if (n > remaining) e |= 0x80;
                if (rcb.parseOffset + n > total) e |= 0x100;
                // Guards the copy below: a descriptor's buffer slice and its MDL are sized for a
                // record of jumboPacket + 512 bytes, also when rxBadPkts lets longest be greater.
                if (packet->bytes + n > kw.jumboPacket + 512) e |= 0x200;
            }
            if (e != 0) {
                LogEvent(adapter, message::kReceiveMultiFailed,
                         {e, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&rcb)), rcb.parseOffset});
                // The descriptor has not been given a reference yet, so it is released directly
                // instead of through dropRecordReference.
                if (packet) ReleaseRxRecord(adapter, *packet);
                countCorruptRead(adapter);
                // The next record can be found only through this one's length, so the rest of the
                // burst is given up. The read still counts as finished and goes back for posting.
                break;
            }
            if (adapter.dataPathState == kDataPathRunning && AcceptRxFrame(adapter, record)) {
                // The header is copied along with the frame, which puts the frame kHeaderBytes
                // into the buffer, where the descriptor's MDL starts.
                std::memcpy(packet->buffer + packet->bytes, record, n);
                rcb.parseOffset += n;
                packet->bytes += n;
                remaining -= n;
                NetBufferList* list = packet->nbl;
                SetRxNblInfo(adapter, list, a, get32(record + 4));
                list->firstNetBuffer->dataLength = static_cast<std::uint32_t>(frameLength(adapter, l));
                list->miniportReserved[0] = packet;
                // This is the descriptor's only reference, so the return of the list releases it.
                ++packet->references;
                list->next = nullptr;
                if (kw.singleNblPerRxIndicate) {
                    // The last free descriptor has just been taken, so NDIS must not keep it. The
                    // flag stays set for the frames that follow in this burst.
                    if (rx.packetInUseCount.load() == kw.maxRxPkts) flags |= ndis::receive_flags::kResources;
                    ++adapter.rxListsIndicated;
                    ndis::indicateReceiveNetBufferLists(adapter.adapterHandle, list, 0, 1, flags);
                    if (flags & ndis::receive_flags::kResources) MpReturnNetBufferLists(&adapter, list, 0);
                } else {
                    *chainEnd = list;
                    chainEnd = &list->next;
                    ++chained;
                }
            } else {
                rcb.parseOffset += n;
                remaining -= n;
                // A frame the filter refused was never copied; its descriptor goes straight back
                // to the free list.
                ReleaseRxRecord(adapter, *packet);
            }
        }
        // Reached after an error or a shortage of descriptors too, so the good frames split off
        // before it are still delivered.
        if (chain) {
            // kSingleEtherType is left out because the frames of a chain may be of different
            // types.
            std::uint32_t chainFlags = ndis::receive_flags::kPerfectFiltered | levelFlag();
            // With all descriptors out, the chain is taken back as soon as the call returns. That
            // frees descriptors, and a burst that stalled for want of them can go on in the same
            // pass.
            if (rx.packetInUseCount.load() == kw.maxRxPkts) chainFlags |= ndis::receive_flags::kResources;
            adapter.rxListsIndicated += chained;
            ndis::indicateReceiveNetBufferLists(adapter.adapterHandle, chain, 0, chained, chainFlags);
            if (chainFlags & ndis::receive_flags::kResources) MpReturnNetBufferLists(&adapter, chain, 0);
        }
    }
    const kern::Irql irql = rx.lock.acquire();
    if (finished) {
        toDoneLocked(rx, rcb, rx.completedCount);
    } else {
        // The extra reference offsets the one the caller drops after this call, so the read
        // survives until it is resumed. At the head of the list it stays ahead of reads posted
        // later, which keeps the frames in order.
        ++rcb.references;
        listRemove(rcb.link);
        listInsertHead(rx.completed, rcb.link);
    }
    rx.lock.release(irql);
    return finished;
}

}  // namespace

// Works through the completed list from its head until it is empty, descriptors run out or the
// time is up. Takes rx.lock itself, so it must be called without it.
void ProcessCompletedRcbs(UsbAdapter& adapter) {
    RxState& rx = adapter.rx;
    const bool fromCompletion = adapter.kw.rxIndFromCompletion != 0;
    // A pass gives the processor back after a second (interrupt time counts 100 ns units); the
    // processing worker takes up what is left on the completed list.
    const std::uint64_t started = kern::interruptTime();
    constexpr std::uint64_t kPassLimit = 10'000'000;
    bool yielded = false;
    kern::Irql processing{};
    // Completion routines can run on several processors at once, and this lock keeps their
    // indications in order. In worker mode the processingIdle event does that job. A list returned
    // during an indication merely queues the worker, so the lock is not taken twice.
    if (fromCompletion) processing = rx.processingLock.acquire();
    for (;;) {
        kern::Irql irql = rx.lock.acquire();
        if (listEmpty(rx.completed)) {
            rx.lock.release(irql);
            break;
        }
        // The read is looked at but not unlinked; IndicateRcbInPlace or SplitBurst moves it while
        // its counters are adjusted under the lock.
        RxRecord& rcb = *blockOf<RxRecord>(rx.completed.flink);
        rx.lock.release(irql);
        const std::uint32_t length = rcb.bytes;
        bool stalled = false;
        // In this mode no packet descriptors are allocated, so splitting is not possible and a
        // read that is not one record is rejected.
        if (adapter.kw.rxOnePktperRcb) {
            // A fresh read filled by one record needs no copy. With a single RCB the frame is
            // copied all the same, as nothing could be posted while NDIS held the only buffer.
            IndicateRcbInPlace(adapter, rcb, length);
        } else if (rcb.parseOffset == 0 && length >= kHeaderBytes &&
                   recordLength(adapter, get32(rcb.buffer) & kLengthMask) == length && adapter.kw.maxRcbs > 1) {
            IndicateRcbInPlace(adapter, rcb, length);
        } else {
            stalled = !SplitBurst(adapter, rcb, length - rcb.parseOffset);
        }
        dropRecordReference(adapter, rcb);
        // Nothing can go on without a descriptor; ReleaseRxRecord queues the worker when one comes
        // back. If one was returned in the meantime, the loop carries on with the same read.
        if (stalled && rx.packetFreeCount.load() == 0) break;
        if (kern::interruptTime() - started > kPassLimit) {
            yielded = true;
            break;
        }
    }
    if (fromCompletion) rx.processingLock.release(processing);
    // Queued after the lock is released, so a worker that starts at once does not have to spin for
    // it.
    if (yielded) queueProcessing(adapter);
}

namespace {

void RxProcessingWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    RxState& rx = adapter.rx;
    // A second run can be queued while one is still working, because queued is cleared early, so
    // it waits for the first to finish. After a timeout it logs and goes on.
    if (adapter.kw.rxIndFromCompletion == 0 && !ndis::waitEvent(rx.processingIdle, kWorkerWaitMs)) {
        LogEvent(adapter, message::kEventTimedOut, {1, adapter.flags.load(), rx.processingQueued.load(), rx.processingRuns.load()});
    }
    if (adapter.anyFlag(flag::kRxStopped)) {
        rx.processing.queued = 0;
    } else {
        rx.processingIdle.clear();
        // Cleared before the list is processed: a read completed during the pass can then queue
        // another run. Cleared afterwards, that request would be lost and the read left lying.
        rx.processing.queued = 0;
        ProcessCompletedRcbs(adapter);
        rx.processingIdle.set();
    }
    ++rx.processingRuns;
    ++adapter.workFinished[kWorkRxProcessing];
    // Gives back the reference queueProcessing took; the adapter must not be touched after this.
    DereferenceAdapter(adapter);
}

void queueProcessing(UsbAdapter& adapter) {
    // The exchange lets one caller through, so the work item is never queued twice before its
    // routine has begun.
    if (adapter.anyFlag(flag::kHalting) || adapter.rx.processing.queued.exchange(1) != 0) return;
    ++adapter.rx.processingQueued;
    ++adapter.workQueued[kWorkRxProcessing];
    ReferenceAdapter(adapter);
    ndis::queueIoWorkItem(adapter.rx.processing.handle, RxProcessingWorkItem, &adapter);
}

// Takes every read whose turn has come out of the ring; from a completion or a failed submission.
void handleInOrder(UsbAdapter& adapter, RxRecord& rcb) {
    RxState& rx = adapter.rx;
    // The ring has a slot for each RCB, so the reads in flight never share a sequence number. With
    // a single RCB there is no order to keep and the ring is not used.
    const std::uint32_t slots = adapter.kw.maxRcbs;
    kern::Irql irql = rx.lock.acquire();
    if (slots > 1) {
        rx.ring[rcb.sequence] = &rcb;
        // Not its turn yet: the read stays in its slot and on the in-flight list. If 3 is expected
        // and 4 and 5 complete first, both wait here, and the completion of 3 then takes all
        // three.
        if (rcb.sequence != rx.nextExpected) {
            rx.lock.release(irql);
            if (!adapter.anyFlag(flag::kHalting | flag::kResetting) && adapter.anyFlag(flag::kRxPostingAllowed) &&
                lowOnReads(adapter)) {
                QueueRxSubmission(adapter);
            }
            return;
        }
    }
    bool process = false;
    // The lock is held whenever the loop condition is evaluated; each pass through the body
    // releases it for the work and takes it again at the end.
    for (RxRecord* next = slots > 1 ? rx.ring[rx.nextExpected] : &rcb; next;
         next = slots > 1 ? rx.ring[rx.nextExpected] : nullptr) {
        if (slots > 1) {
            rx.ring[rx.nextExpected] = nullptr;
            rx.nextExpected = (rx.nextExpected + 1) % slots;
        }
        RxRecord& read = *next;
        // A failed read takes its turn without its data being looked at. Dropping its one
        // reference puts it back on the free list.
        if (read.failed) {
            toDoneLocked(rx, read, rx.inFlightCount);
            rx.lock.release(irql);
            dropRecordReference(adapter, read);
        } else {
            // The USB stack has replaced the requested size with the number of bytes received.
            read.bytes = read.urb->transferBufferLength;
            ++rx.completions;
            if (read.bytes != 0) {
                rx.bytesReceived += read.bytes;
                // Data suggests there is more to fetch, so in on-demand mode posting goes on until
                // a read comes back empty.
                if (adapter.onDemandReceive) adapter.setFlags(flag::kRxPostingAllowed);
                if (adapter.anyFlag(flag::kRxStopped)) {
                    toDoneLocked(rx, read, rx.inFlightCount);
                    rx.lock.release(irql);
                    dropRecordReference(adapter, read);
                } else {
                    listRemove(read.link);
                    --rx.inFlightCount;
                    listInsertTail(rx.completed, read.link);
                    ++rx.completedCount;
                    rx.lock.release(irql);
                    process = true;
                }
            } else {
                // Must come before the reference is dropped, because ReleaseRxRecord posts new
                // reads while this flag is set.
                if (adapter.onDemandReceive) adapter.clearFlags(flag::kRxPostingAllowed);
                toDoneLocked(rx, read, rx.inFlightCount);
                rx.lock.release(irql);
                dropRecordReference(adapter, read);
            }
        }
        // Done with the lock released, since processing takes it again. The read on the completed
        // list keeps its reference until then.
        if (process) {
            process = false;
            if (adapter.kw.rxIndFromCompletion) {
                ProcessCompletedRcbs(adapter);
            } else {
                queueProcessing(adapter);
            }
        }
        irql = rx.lock.acquire();
    }
    rx.lock.release(irql);
}

// Whether a read's bytes hold whole records that look sane (the pre-check some setups ask for).
bool readLooksCorrupt(const UsbAdapter& adapter, const std::uint8_t* data, std::uint32_t length) {
    const Keywords& kw = adapter.kw;
    std::uint32_t remaining = length, position = 0, previous = 0;
    while (remaining > kHeaderBytes) {
        // Each record starts aligned, so the length of the previous one is enough to find the
        // padding: 74 gives 2, 72 gives 0.
        const std::uint32_t pad = (0u - previous) & 3;
        if (pad > remaining) return true;
        position += pad;
        remaining -= pad;
        if (remaining <= kHeaderBytes) break;
        const std::uint32_t a = get32(data + position);
        const std::uint32_t b = get32(data + position + 4);
        const std::uint32_t l = a & kLengthMask;
        const std::uint32_t n = recordLength(adapter, l);
        if (n < kHeaderBytes || n > remaining || frameLength(adapter, l) < kMinimumFrame) return true;
        // The size limits hold for the length field (a 60-byte frame at least): on the builds whose
        // field counts the halfword the record itself is 2 bytes shorter than l + 10.
        const std::uint32_t counted = l + kHeaderBytes;
        // With jumboPacket at 1514 the length field may run from 64 to 1540. When bad frames are
        // wanted, neither the sizes nor the error bits count against the read.
        if (kw.rxBadPkts == 0 && (counted > kw.jumboPacket + 36 || counted < 74 || (a & kPreCheckErrors))) return true;
        // The tag bits of word B must be zero unless word A says a tag was stripped.
        if (!(a & kTagStripped) && (b & 0xFFFF) != 0) return true;
        position += n;
        remaining -= n;
        previous = n;
    }
    // The records must use up the read to the last byte, so a short tail counts as corrupt. An
    // empty read passes.
    return !(remaining == 0 && position == length);
}

void BulkInCompletion(wdf::Request&, wdf::IoTarget&, const wdf::RequestCompletionParams& params, void* context) {
    RxRecord& rcb = *static_cast<RxRecord*>(context);
    UsbAdapter& adapter = *rcb.adapter;
    RxState& rx = adapter.rx;
    // The request and its URB carry separate statuses, and either can report the failure.
    const kern::UsbdStatus urbStatus = rcb.urb->hdr.status;
    if (params.status < 0 || urbStatus < 0) {
        rcb.failed = 1;
        // Posting is switched off before handleInOrder frees this read, or the release would ask
        // for new reads on a failing pipe.
        adapter.clearFlags(flag::kRxPostingAllowed);
        adapter.setFlags(flag::kRxStopped);
        ++rx.errors;
        // A cancelled read is the expected outcome of the abort in DrainReceive, and a device that
        // is gone cannot be recovered.
        if (urbStatus != kern::kUsbdStatusCanceled && urbStatus != kern::kUsbdStatusDeviceGone &&
            !adapter.anyFlag(flag::kGone)) {
            QueueUsbErrorRecovery(adapter);
        }
    } else if (adapter.kw.preProcessRcbCorruptCheck && readLooksCorrupt(adapter, rcb.buffer, rcb.urb->transferBufferLength)) {
        // The whole read is discarded through the failed path, but reception goes on, unlike after
        // a transfer error.
        rcb.failed = 1;
        countCorruptRead(adapter);
    }
    // Failed reads go through the ring as well; otherwise the reads behind them would wait for a
    // sequence number that never arrives.
    handleInOrder(adapter, rcb);
}

void RxSubmissionWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    RxState& rx = adapter.rx;
    if (!ndis::waitEvent(rx.submissionIdle, kWorkerWaitMs)) {
        LogEvent(adapter, message::kEventTimedOut, {3, adapter.flags.load(), rx.submissionQueued.load(), rx.submissionRuns.load()});
    }
    rx.submissionIdle.clear();
    // Cleared before the free list is examined, so a read freed during the loop can queue another
    // run.
    rx.submission.queued = 0;
    kern::Irql irql = rx.lock.acquire();
    // Evaluated under the lock before each read, so clearing kRxPostingAllowed stops the posting
    // after the current read at the latest.
    while (!adapter.anyFlag(kNotReadyOrDown) && !listEmpty(rx.freeList) && adapter.anyFlag(flag::kRxPostingAllowed)) {
        RxRecord& rcb = *blockOf<RxRecord>(listRemoveHead(rx.freeList));
        --rx.freeCount;
        listInsertTail(rx.inFlight, rcb.link);
        ++rx.inFlightCount;
        // The read's place in the posting order is taken with it, under the lock.
        rcb.sequence = rx.nextToAssign;
        // With four RCBs the numbers run 0, 1, 2, 3, 0, in step with nextExpected on the
        // completion side.
        rx.nextToAssign = (rx.nextToAssign + 1) % adapter.kw.maxRcbs;
        rx.lock.release(irql);
        ++rx.submissions;
        // Set before the request is sent, because the completion can run before requestSend
        // returns.
        rcb.references = 1;
        rcb.failed = 0;
        // The URB is written anew for each posting, since the last completion left the received
        // length in it.
        WriteTransferUrb(*rcb.urb, rx.pipeHandle, rcb.buffer, adapter.kw.rxBurstMax,
                         kern::kUsbdTransferDirectionIn | kern::kUsbdShortTransferOk);
        bool sent = kern::ntSuccess(wdf::usbTargetPipeFormatRequestForUrb(*adapter.bulkInPipe, *rcb.request, *rcb.urbMemory, nullptr));
        if (sent) {
            wdf::requestSetCompletionRoutine(*rcb.request, BulkInCompletion, &rcb);
            sent = wdf::requestSend(*rcb.request, *rx.target, nullptr);
        }
        if (!sent) {
            // Its sequence number stays taken: it goes through the ring as a failed read, so the
            // reads posted after it are not held up.
            rcb.failed = 1;
            handleInOrder(adapter, rcb);
            // The common exit releases the lock, so it is taken again before leaving the loop.
            irql = rx.lock.acquire();
            break;
        }
        irql = rx.lock.acquire();
    }
    rx.lock.release(irql);
    ++rx.submissionRuns;
    rx.submissionIdle.set();
    ++adapter.workFinished[kWorkRxSubmission];
    DereferenceAdapter(adapter);
}

// Puts a record whose last reference is gone back on its free list. Having a URB tells a read from
// a packet descriptor. Called without rx.lock and rx.packetLock, as it takes both itself, one
// after the other.
void ReleaseRxRecord(UsbAdapter& adapter, RxRecord& record) {
    RxState& rx = adapter.rx;
    if (record.urb) {
        wdf::RequestReuseParams params;
        // A completed request has to be reset before it can be formatted and sent again.
        wdf::requestReuse(*record.request, params);
        record.parseOffset = 0;
        kern::Irql irql = rx.lock.acquire();
        listRemove(record.link);
        --rx.doneCount;
        listInsertTail(rx.freeList, record.link);
        ++rx.freeCount;
        rx.lock.release(irql);
        // Replaces the reads that were used up, unless the adapter is going down or posting is
        // off.
        if (!adapter.anyFlag(flag::kHalting | flag::kResetting) && adapter.anyFlag(flag::kRxPostingAllowed) &&
            lowOnReads(adapter)) {
            QueueRxSubmission(adapter);
        }
        return;
    }
    kern::Irql irql = rx.packetLock.acquire();
    listRemove(record.link);
    --rx.packetInUseCount;
    listInsertTail(rx.packetFree, record.link);
    ++rx.packetFreeCount;
    // Reset while the lock is still held, so that the next taker cannot see the old count.
    record.bytes = 0;
    rx.packetLock.release(irql);
    if (adapter.anyFlag(flag::kHalting | flag::kResetting)) return;
    irql = rx.lock.acquire();
    // A burst that ran out of descriptors waits at the head of this list, and the one just freed
    // lets it continue.
    const bool waiting = !listEmpty(rx.completed);
    rx.lock.release(irql);
    if (waiting) queueProcessing(adapter);
}

kern::NtStatus allocationFailed(UsbAdapter& adapter, std::uint32_t code, std::uint32_t value) {
    LogEvent(adapter, code, {value});
    return nt::kInsufficientResources;
}

// The list goes before the MDL it refers to. Clearing both pointers keeps the second sweep in
// FreeRcbPool from freeing them again.
void freeNbl(RxRecord& record) {
    if (record.nbl) ndis::freeNetBufferList(record.nbl);
    if (record.mdl) ndis::freeMdl(record.mdl);
    record.nbl = nullptr;
    record.mdl = nullptr;
}

}  // namespace

// Builds the work items, the records and their buffers. On failure it returns with what exists so
// far still in place; FreeRcbPool is able to release a half-built pool.
kern::NtStatus AllocateRcbPool(UsbAdapter& adapter) {
    RxState& rx = adapter.rx;
    const Keywords& kw = adapter.kw;
    rx.target = &wdf::usbTargetPipeIoTarget(*adapter.bulkInPipe);
    rx.pipeHandle = wdf::usbTargetPipeWdmGetPipeHandle(*adapter.bulkInPipe);
    listInit(rx.freeList);
    listInit(rx.inFlight);
    listInit(rx.completed);
    listInit(rx.done);
    listInit(rx.packetFree);
    listInit(rx.packetInUse);
    // Set after the lists are initialised and before the first allocation: FreeRcbPool does
    // nothing without this flag and walks the lists when it is set.
    adapter.setFlags(flag::kRxResources);
    rx.submission.handle = ndis::allocateIoWorkItem(adapter.adapterHandle);
    if (!rx.submission.handle) return allocationFailed(adapter, message::kWorkItemFailed, 8);
    // No worker is running yet; unset, the first one would wait out its whole timeout.
    rx.submissionIdle.set();
    rx.processing.handle = ndis::allocateIoWorkItem(adapter.adapterHandle);
    if (!rx.processing.handle) return allocationFailed(adapter, message::kWorkItemFailed, 9);
    if (kw.rxIndFromCompletion == 0) rx.processingIdle.set();

    const std::uint32_t packets = kw.rxOnePktperRcb ? 0 : kw.maxRxPkts;
    // One array holds both kinds: the first maxRcbs entries are reads, the rest packet
    // descriptors.
    const std::uint32_t records = kw.maxRcbs + packets;
    rx.records = static_cast<RxRecord*>(
        ndis::allocateMemoryWithTagPriority(adapter.adapterHandle, records * sizeof(RxRecord), kTagRcbs, ndis::PoolPriority::Normal));
    if (!rx.records) return allocationFailed(adapter, message::kOutOfMemory, 11);
    for (std::uint32_t i = 0; i < records; ++i) new (&rx.records[i]) RxRecord();
    rx.ring = static_cast<RxRecord**>(
        ndis::allocateMemoryWithTagPriority(adapter.adapterHandle, kw.maxRcbs * 8, kTagRing, ndis::PoolPriority::Normal));
    if (!rx.ring) return allocationFailed(adapter, message::kOutOfMemory, 12);
    // An empty slot means that the read of that number has not completed.
    std::memset(static_cast<void*>(rx.ring), 0, std::size_t{kw.maxRcbs} * 8);
    rx.rcbBuffers = static_cast<std::uint8_t*>(ndis::allocateMemoryWithTagPriority(
        adapter.adapterHandle, kw.maxRcbs * kw.rxBurstMax, kTagRcbData, ndis::PoolPriority::Normal));
    if (!rx.rcbBuffers) return allocationFailed(adapter, message::kOutOfMemory, 13);
    ndis::NetBufferListPoolParameters pool;
    pool.header = {0x80, 1, 16};
    pool.allocateNetBuffer = true;
    pool.poolTag = kTagNblPool;
    rx.nblPool = ndis::allocateNetBufferListPool(adapter.adapterHandle, &pool);
    if (!rx.nblPool) return allocationFailed(adapter, message::kOutOfMemory, 14);

    kern::NtStatus result = nt::kSuccess;
    for (std::uint32_t i = 0; i < kw.maxRcbs; ++i) {
        RxRecord& rcb = rx.records[i];
        rcb.buffer = rx.rcbBuffers + std::size_t{i} * kw.rxBurstMax;
        rcb.adapter = &adapter;
        // The MDL leaves out the record header, so NDIS sees the frame from its first byte.
        rcb.mdl = ndis::allocateMdl(adapter.adapterHandle, rcb.buffer + kHeaderBytes, kw.rxBurstMax - kHeaderBytes);
        if (!rcb.mdl) return allocationFailed(adapter, message::kOutOfMemory, 15);
        rcb.nbl = ndis::allocateNetBufferAndNetBufferList(rx.nblPool, 0, 0, rcb.mdl, 0, 0);
        if (!rcb.nbl) return allocationFailed(adapter, message::kOutOfMemory, 16);
        rcb.nbl->sourceHandle = adapter.adapterHandle;
        rcb.nbl->miniportReserved[0] = &rcb;
        const std::uint32_t failed = CreateTransferRequest(*adapter.bulkInPipe, kern::kUsbdTransferDirectionIn | kern::kUsbdShortTransferOk,
                                                           &rcb.request, &rcb.urbMemory, &rcb.urb);
        if (failed == 1 || failed == 2) return allocationFailed(adapter, message::kOutOfMemory, failed == 1 ? 17 : 18);
        // Code 3 is remembered as a failure, but the RCB still goes on the free list and the loop
        // continues; FreeRcbPool finds it there.
        if (failed == 3) {
            LogEvent(adapter, message::kOutOfMemory, {19});
            result = nt::kInsufficientResources;
        }
        ++rx.freeCount;
        listInsertTail(rx.freeList, rcb.link);
    }
    if (packets != 0) {
        // Rounded up to 8 bytes plus 512 spare: a jumboPacket of 1514 gives 1520 + 512 = 2032,
        // enough for the largest record SplitBurst then copies, 2026 bytes.
        const std::uint32_t slice = ((kw.rxBadPkts ? kw.rxBurstMax : kw.jumboPacket) + 7) / 8 * 8 + 512;
        rx.packetBuffers = static_cast<std::uint8_t*>(ndis::allocateMemoryWithTagPriority(
            adapter.adapterHandle, packets * slice, kTagPacketData, ndis::PoolPriority::Normal));
        if (!rx.packetBuffers) return allocationFailed(adapter, message::kOutOfMemory, 22);
        for (std::uint32_t i = 0; i < packets; ++i) {
            RxRecord& packet = rx.records[kw.maxRcbs + i];
            packet.buffer = rx.packetBuffers + std::size_t{i} * slice;
            packet.adapter = &adapter;
            // The 502 is the 512 spare bytes less the 10-byte record header in front of the MDL.
            packet.mdl = ndis::allocateMdl(adapter.adapterHandle, packet.buffer + kHeaderBytes, kw.jumboPacket + 502);
            if (!packet.mdl) return allocationFailed(adapter, message::kOutOfMemory, 23);
            packet.nbl = ndis::allocateNetBufferAndNetBufferList(rx.nblPool, 0, 0, packet.mdl, 0, 0);
            if (!packet.nbl) return allocationFailed(adapter, message::kOutOfMemory, 24);
            packet.nbl->sourceHandle = adapter.adapterHandle;
            packet.nbl->miniportReserved[0] = &packet;
            ++rx.packetFreeCount;
            listInsertTail(rx.packetFree, packet.link);
        }
    }
    return result;
}

// Releases the pool, complete or half built; a second call returns at the flag. Only the two free
// lists are walked, so reads and packets must have come back before this runs.
void FreeRcbPool(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kRxResources)) return;
    RxState& rx = adapter.rx;
    for (void** handle : {&rx.submission.handle, &rx.processing.handle}) {
        if (*handle) ndis::freeIoWorkItem(*handle);
        *handle = nullptr;
    }
    while (ListEntry* entry = listRemoveHead(rx.freeList)) {
        RxRecord& rcb = *blockOf<RxRecord>(entry);
        freeNbl(rcb);
        if (rcb.request) wdf::objectDelete(*rcb.request);
        rcb.request = nullptr;
    }
    // Records whose set-up stopped half way are on no list yet.
    const std::uint32_t records = rx.records ? adapter.kw.maxRcbs + (adapter.kw.rxOnePktperRcb ? 0 : adapter.kw.maxRxPkts) : 0;
    for (std::uint32_t i = 0; i < records; ++i) {
        RxRecord& record = rx.records[i];
        // A record that was never linked has a null link; those freed by the walk above have no
        // list or request left.
        if (!record.link.flink && (record.nbl || record.request)) {
            freeNbl(record);
            if (record.request) wdf::objectDelete(*record.request);
            record.request = nullptr;
        }
    }
    while (ListEntry* entry = listRemoveHead(rx.packetFree)) freeNbl(*blockOf<RxRecord>(entry));
    // The memory goes after the MDLs that describe it, and the list pool after the lists taken
    // from it.
    if (rx.rcbBuffers) ndis::freeMemory(rx.rcbBuffers);
    if (rx.ring) ndis::freeMemory(static_cast<void*>(rx.ring));
    if (rx.packetBuffers) ndis::freeMemory(rx.packetBuffers);
    if (rx.nblPool) ndis::freeNetBufferListPool(rx.nblPool);
    if (rx.records) {
        // The records were constructed in raw memory, so their destructors are called by hand,
        // before that memory is freed.
        for (std::uint32_t i = 0; i < records; ++i) rx.records[i].~RxRecord();
        ndis::freeMemory(rx.records);
    }
    rx.rcbBuffers = rx.packetBuffers = nullptr;
    rx.ring = nullptr;
    rx.nblPool = nullptr;
    rx.records = nullptr;
    adapter.clearFlags(flag::kRxResources);
}

// Takes lists back from NDIS, and from the driver itself after an indication with kResources. A
// chain may mix lists of any records, as each is found through its own reserved field.
void MpReturnNetBufferLists(NdisHandle adapterContext, NetBufferList* lists, std::uint32_t) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    for (NetBufferList* list = lists, *next = nullptr; list; list = next) {
        // Read before the reference is dropped: after that the record may already be in use for
        // another frame and its link overwritten.
        next = list->next;
        list->next = nullptr;
        ++adapter.rxListsReturned;
        dropRecordReference(adapter, *static_cast<RxRecord*>(list->miniportReserved[0]));
    }
}

void QueueRxSubmission(UsbAdapter& adapter) {
    // One submission run is queued at a time, and none while halting. The adapter reference taken
    // below is given back at the end of the work item.
    if (adapter.anyFlag(flag::kHalting) || adapter.rx.submission.queued.exchange(1) != 0) return;
    ++adapter.rx.submissionQueued;
    ++adapter.workQueued[kWorkRxSubmission];
    ReferenceAdapter(adapter);
    ndis::queueIoWorkItem(adapter.rx.submission.handle, RxSubmissionWorkItem, &adapter);
}

// Prepares the driver first, then the FIFO and the receiver last, so frames do not arrive before
// there is somewhere to put them. Returns 0 on success and nonzero on failure.
std::uint32_t StartReceive(UsbAdapter& adapter) {
    RxState& rx = adapter.rx;
    const Keywords& kw = adapter.kw;
    // After a stop no reads are outstanding, so both ends of the ring start again at 0. If posting
    // is still allowed, reads may be in flight and their numbers must stand.
    if (!adapter.anyFlag(flag::kRxPostingAllowed)) {
        if (!kern::ntSuccess(ResetPipe(adapter, adapter.bulkInPipe))) return 1;
        rx.nextExpected = rx.nextToAssign = 0;
    }
    // Must precede the first posting, as a read completing with this flag set is thrown away.
    adapter.clearFlags(flag::kRxStopped);
    if (adapter.onDemandReceive == 0) {
        adapter.setFlags(flag::kRxPostingAllowed);
        rx.submissionIdle.set();
        if (kw.rxIndFromCompletion == 0) rx.processingIdle.set();
        QueueRxSubmission(adapter);
    } else {
        // In on-demand mode nothing is posted here and kRxPostingAllowed is left as it was.
        rx.submissionIdle.set();
        if (kw.rxIndFromCompletion == 0) rx.processingIdle.set();
    }
    if (WriteMacRegister(adapter, kRxFifoEnd, adapter.rxFifoEndCode) != 0) return 1;
    if (ModifyMacRegister(adapter, reg::kFifoControl, 0, kRxEnable | kRxStopped) != 0) return 1;
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, reg::kMacReceive, &value) != 0) return 1;
    // Bits 16 to 29 take the longest frame with its check sequence, bit 5 the watchdog truncation,
    // and the remaining bits keep their values. For a jumboPacket of 1514 the field is 1518, or
    // 0x05EE0000. Bit 0 switches the receiver on and is set together with bit 1, the stop report.
    value = (((kw.jumboPacket + 4) << 16) & 0x3FFF0000) | (kw.rxWatchdogTruncation ? 0x20 : 0) | (value & 0xC000FFDF) | 0x3;
    return WriteMacRegister(adapter, reg::kMacReceive, value);
}

// Brings the reads back to the free list: first no new work, then the workers idle, then the pipe
// aborted, then the leftovers collected. Time limits are logged or passed over, and the result is
// 0 in each case.
std::uint32_t DrainReceive(UsbAdapter& adapter) {
    RxState& rx = adapter.rx;
    // The flags come before the waits, so a worker still running sees them and finishes early.
    adapter.clearFlags(flag::kRxPostingAllowed);
    adapter.setFlags(flag::kRxStopped);
    if (adapter.kw.rxIndFromCompletion == 0 && !ndis::waitEvent(rx.processingIdle, kWorkerWaitMs)) {
        LogEvent(adapter, message::kEventTimedOut, {2, adapter.flags.load(), rx.processingQueued.load(), rx.processingRuns.load()});
    }
    if (!ndis::waitEvent(rx.submissionIdle, kWorkerWaitMs)) {
        LogEvent(adapter, message::kEventTimedOut, {4, adapter.flags.load(), rx.submissionQueued.load(), rx.submissionRuns.load()});
    }
    // Counts the reads that are not on the free list; packet descriptors are not included,
    // DisableReceive waits for those.
    const auto held = [&] { return rx.completedCount.load() + rx.doneCount.load() + rx.inFlightCount.load(); };
    bool abort = true;
    // With the device gone the reads may have come back by themselves, so the abort is made only
    // if some are still out after 10 ms.
    if (adapter.anyFlag(flag::kSurpriseRemoved)) {
        Sleep(10 * kMs);
        abort = held() != 0;
    }
    if (abort) wdf::usbTargetPipeAbortSynchronously(*adapter.bulkInPipe, nullptr, nullptr);
    // At most 100 rounds of 10 ms, about a second, for NDIS to return its lists.
    for (int round = 0; round < 100; ++round) {
        // Reads still waiting in the ring and reads completed but not processed give up their
        // turn; what NDIS still holds comes back through the return handler.
        for (;;) {
            kern::Irql irql = rx.lock.acquire();
            RxRecord* rcb = nullptr;
            // Order no longer matters, so any occupied slot is taken, not just the expected one.
            // StartReceive resets the ring positions afterwards.
            for (std::uint32_t i = 0; i < adapter.kw.maxRcbs && !rcb; ++i) {
                if (rx.ring[i]) {
                    rcb = rx.ring[i];
                    rx.ring[i] = nullptr;
                    toDoneLocked(rx, *rcb, rx.inFlightCount);
                }
            }
            if (!rcb && !listEmpty(rx.completed)) {
                rcb = blockOf<RxRecord>(rx.completed.flink);
                toDoneLocked(rx, *rcb, rx.completedCount);
            }
            rx.lock.release(irql);
            if (!rcb) break;
            // One read per round of the lock, because releasing it takes the same lock.
            dropRecordReference(adapter, *rcb);
        }
        if (held() == 0) break;
        Sleep(10 * kMs);
    }
    return 0;
}

// Stops the receiver and then collects the reads and packets. A register failure is reported in
// the result but does not skip the draining.
std::uint32_t DisableReceive(UsbAdapter& adapter) {
    std::uint32_t result = 0;
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, reg::kMacReceive, &value) != 0) {
        result = 1;
    } else if (value & 0x1) {
        // Writing bit 1 back as one clears an old stop report; the second write then switches bit
        // 0 off. A set bit 1 seen afterwards belongs to this stop.
        result = WriteMacRegister(adapter, reg::kMacReceive, value | 0x2);
        result |= WriteMacRegister(adapter, reg::kMacReceive, value & ~0x3u);
        bool stopped = false;
        for (int read = 0; read < 20 && !stopped && result == 0; ++read) {
            if (ReadMacRegister(adapter, reg::kMacReceive, &value) != 0) result = 1;
            stopped = (value & 0x2) != 0;
        }
        if (!stopped) result = 1;
    }
    if (adapter.anyFlag(flag::kRxResources)) {
        DrainReceive(adapter);
        if (adapter.kw.rxOnePktperRcb == 0) {
            // Waits up to 99 times 10 ms for NDIS to return the copied frames. In the one-packet
            // mode there are none.
            for (int sleep = 0; sleep < 99 && adapter.rx.packetInUseCount.load() != 0; ++sleep) Sleep(10 * kMs);
        }
    }
    return result;
}

// Stops the FIFO if it is running, flushes it and leaves it enabled again. Returns nonzero if an
// access fails, the stop is not reported within 20 reads, or the flush bit is still set.
std::uint32_t ResetRxFifo(UsbAdapter& adapter) {
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, reg::kFifoControl, &value) != 0) return 1;
    if (value & kRxEnable) {
        // The enable bit stays set in this write, which just clears an old stop report; the next
        // write does the disabling.
        if (WriteMacRegister(adapter, reg::kFifoControl, value | kRxStopped) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kFifoControl, value & ~(kRxEnable | kRxStopped)) != 0) return 1;
        bool stopped = false;
        for (int read = 0; read < 20 && !stopped; ++read) {
            if (ReadMacRegister(adapter, reg::kFifoControl, &value) != 0) return 1;
            stopped = (value & kRxStopped) != 0;
        }
        if (!stopped) return 1;
    }
    if (WriteMacRegister(adapter, reg::kFifoControl, value | kRxFlush | kRxStopped) != 0) return 1;
    if (ReadMacRegister(adapter, reg::kFifoControl, &value) != 0) return 1;
    // The bit clears itself when the flush is done, and it is read back once.
    if (value & kRxFlush) return 1;
    return WriteMacRegister(adapter, reg::kFifoControl, value | kRxEnable);
}

// Stops the receiver before flushing the FIFO, so no new frames enter behind the flush. The FIFO
// is reset even if the first step failed, and either failure shows in the result.
std::uint32_t StopReceive(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kRxResources)) return 1;
    const std::uint32_t result = DisableReceive(adapter);
    return result | ResetRxFifo(adapter);
}

}  // namespace qe1377
