// Descriptor rings, control blocks and buffers of the DMA channels, set up once at
// initialisation and freed at halt; and the wake storage. Nothing here starts a channel.

#include <cstddef>
#include <cstring>
#include <string>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// These are lower bounds, not exact sizes: newZeroed takes the larger of the recorded size and
// sizeof the queue type, so a type that outgrows its figure still gets enough memory.
constexpr std::uint32_t kTxQueueObjectSize = 384;
constexpr std::uint32_t kRxQueueObjectSize = 1568;
constexpr std::uint32_t kTcbSize = sizeof(Tcb);
constexpr std::uint32_t kRcbSize = sizeof(Rcb);
constexpr std::uint32_t kWakeMaskSize = kWakeMaskBytes;
constexpr std::uint32_t kWakePatternSize = kWakePatternBytes;

// The value tells in the event log which allocation failed: 770 to 773 belong to a transmit queue,
// 774 to 777 with 806 and 807 to a receive queue, 783 to the wake storage and 800 to the wake
// frame buffer. A new allocation needs a number that is not yet taken.
void logOutOfResources(PcieAdapter& adapter, std::uint32_t value) {
    ndis::writeErrorLogEntry(adapter.adapterHandle, ndis::error_code::kOutOfResources, {value});
}

// The array is cleared first, so a short name is followed by zeros. A name as long as the array or
// longer is cut to fit and then has no terminator, so readers must go by the array's size.
void setName(ChannelParameters& p, const std::string& name) {
    p.name.fill(0);
    std::memcpy(p.name.data(), name.data(), std::min(name.size(), p.name.size()));
}

// Masks and offsets are plain constants because there is one transmit channel, while rxRecord
// derives its own from the channel number. The bits are chosen to lie clear of the receive ones:
// the enable bit is 0x100000 here and 0x10 to 0x80 for receive channels 0 to 3.
ChannelParameters txRecord(const PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    ChannelParameters p;
    p.objectSize = kTxQueueObjectSize;
    p.channel = kw.txDefaultChannel;
    setName(p, "TX_DEFAULT");
    p.interruptBit = 0x10000;
    p.stoppedBit = 0x1;
    p.enableBit = 0x100000;
    p.disableBit = 0x10000;
    p.drainBit = 0x1000000;
    p.idleBit = 0x100;
    p.channelInterruptBit = 0x1;
    p.startBit = 0x10000000;
    p.stopBit = 0x1000000;
    p.resetBit = 0x100000;
    p.fifoFieldMask = 0x3F;
    p.runningFlag = flag::kTxChannelRunning;
    // Ten registers four bytes apart, 0xD40 to 0xD64, later picked by the channel_reg indexes.
    // This block follows directly on the one rxRecord computes for channel 3.
    for (std::uint32_t i = 0; i < 10; ++i) p.registers[i] = 0xD40 + 4 * i;
    p.controlBlockCount = kw.maxTcbs;
    p.descriptorCount = kw.maxTxDmaDesc;
    p.fifoSizeCode = adapter.txFifoSizeCode;
    return p;
}

// Builds the record of receive channel n by shifting the bits of channel 0. The channel must be 0
// to 3: at 3 the start bit reaches 0x80000000 and the FIFO field starts at bit 24, so a higher
// number would run out of the 32-bit masks.
ChannelParameters rxRecord(const PcieAdapter& adapter, std::uint32_t n, bool isDefault) {
    const Keywords& kw = adapter.kw;
    ChannelParameters p;
    p.objectSize = kRxQueueObjectSize;
    p.channel = n;
    setName(p, isDefault ? std::string("RX_DEFAULT") : "RX" + std::to_string(n));
    // One bit per channel in each mask, so channel 2 has interrupt bit 0x4000000, enable bit 0x40
    // and start bit 0x40000000.
    p.interruptBit = 0x1000000u << n;
    p.stoppedBit = 0x10u << n;
    p.enableBit = 0x10u << n;
    p.disableBit = 0x1u << n;
    p.drainBit = 0x100u << n;
    p.idleBit = 0x1000u << n;
    p.channelInterruptBit = 0x10000u << n;
    p.coalescingEnableBit = 0x1000000u << n;
    p.channelSelect = n << 16;
    p.startBit = 0x10000000u << n;
    p.stopBit = 0x1000000u << n;
    p.resetBit = 0x100000u << n;
    // Each channel owns one byte of the FIFO register and uses its low six bits. For channel 2 the
    // mask is 0x3F0000, and the size code below is shifted by the same 16 bits so that
    // StartRxChannel can merge it under this mask.
    p.fifoFieldMask = 0x3Fu << (8 * n);
    p.runningFlag = flag::kRxChannel0Running << n;
    // The channels' register blocks are 0x40 bytes apart: channel 0 starts at 0xC40, channel 1 at
    // 0xC80 and channel 3 at 0xD00.
    for (std::uint32_t i = 0; i < 10; ++i) p.registers[i] = 0xC40 + 0x40 * n + 4 * i;
    p.queueRegister = 0xB4 + 4 * n;
    p.controlBlockCount = kw.maxRcbs;
    p.descriptorCount = kw.maxRxDmaDesc;
    p.fifoSizeCode = adapter.rxFifoSizeCode << (8 * n);
    return p;
}

// A ring of `count` descriptors of the adapter's stride and its head write-back word, in one
// zeroed block aligned to the stride.
bool allocateRing(PcieAdapter& adapter, std::uint32_t count, SharedBlock& ring, void*& start,
                  std::uint64_t& startPhysical, std::uint32_t*& headWriteBack,
                  std::uint64_t& headWriteBackPhysical) {
    // The stride must be a power of two, because the padding below is computed with d - 1 as a
    // mask.
    const std::uint32_t d = adapter.descriptorStride;
    // Room for the descriptors, the four-byte head word behind them, and up to d - 1 bytes lost to
    // alignment wherever the block happens to start.
    ring.size = d * count + 4 + (d - 1);
    ndis::allocateSharedMemory(adapter.adapterHandle, ring.size, false, &ring.virtualAddress,
                               &ring.physicalAddress);
    // A size of 0 together with the null address marks the block as absent, and freeShared then
    // has nothing to release.
    if (!ring.virtualAddress) {
        ring.size = 0;
        return false;
    }
    std::memset(ring.virtualAddress, 0, ring.size);
    // Distance from the physical start to the next multiple of the stride. With a stride of 16 and
    // an address ending in 0x8 it is 15 & 8 = 8; with an address already aligned it is 15 & 16 =
    // 0, which is what the mask is for.
    const std::uint32_t pad =
        (d - 1) & (d - static_cast<std::uint32_t>(ring.physicalAddress % d));
    start = static_cast<std::uint8_t*>(ring.virtualAddress) + pad;
    startPhysical = ring.physicalAddress + pad;
    // The head word sits directly behind the last descriptor. The virtual and physical addresses
    // are advanced by the same offsets, so both keep naming the same memory for driver and
    // controller.
    headWriteBack = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(start) +
                                                     std::size_t{count} * d);
    headWriteBackPhysical = startPhysical + std::uint64_t{count} * d;
    return true;
}

// Needs the size and both addresses exactly as allocated, which is why SharedBlock keeps the
// unpadded start. Clearing the block afterwards makes a second call harmless.
void freeShared(PcieAdapter& adapter, SharedBlock& block) {
    if (block.virtualAddress) {
        ndis::freeSharedMemory(adapter.adapterHandle, block.size, false, block.virtualAddress,
                               block.physicalAddress);
    }
    block = {};
}

// The size is narrowed to 32 bits for the allocation but used in full for the clearing, so callers
// must keep it below 4 GiB.
void* allocateZeroed(PcieAdapter& adapter, std::size_t size, kern::PoolTag tag) {
    void* memory = ndis::allocateMemoryWithTagPriority(
        adapter.adapterHandle, static_cast<std::uint32_t>(size), tag, ndis::PoolPriority::Normal);
    if (memory) std::memset(memory, 0, size);
    return memory;
}

// Constructs the object in zeroed pool memory. Such an object has to be released with
// deleteObject, which runs the destructor and returns the memory to NDIS; an ordinary delete would
// go to the wrong heap.
template <class T>
T* newZeroed(PcieAdapter& adapter, std::size_t size, kern::PoolTag tag) {
    void* memory = allocateZeroed(adapter, std::max(size, sizeof(T)), tag);
    return memory ? new (memory) T : nullptr;
}

template <class T>
void deleteObject(T* object) {
    object->~T();
    ndis::freeMemory(object);
}

// Frame allowance of a receive buffer, rounded to the DMA alignment, then limited by the mode.
std::uint32_t receiveBufferSize(const PcieAdapter& adapter) {
    // With a jumboPacket of 1514 and enableVlanFse off the frame takes 1514 + 4 + 8 = 1526 bytes,
    // which an alignment of 64 rounds up to 1536. Mode 1 can only lower that figure, mode 2
    // replaces it altogether.
    const Keywords& kw = adapter.kw;
    std::uint32_t size = kw.jumboPacket + 4 + (kw.enableVlanFse ? 0 : 8);
    // An alignment of 0 counts as 1, which avoids a division by zero in the rounding.
    const std::uint32_t a = std::max<std::uint32_t>(adapter.dmaAlignment, 1);
    size = (size + a - 1) / a * a;
    switch (kw.rcbDataSizeMode) {
    case 1: return std::min(size, kw.rcbDataSize);
    case 2: return kw.rcbDataSize;
    default: return size;
    }
}

}  // namespace

std::uint32_t ReceiveBufferSize(const PcieAdapter& adapter) { return receiveBufferSize(adapter); }

// Builds one transmit queue completely or not at all: on failure everything obtained so far is
// released, the output stays null and the caller has nothing to undo.
kern::NtStatus AllocateTxQueue(PcieAdapter& adapter, const ChannelParameters& record,
                               TxQueue** out) {
    *out = nullptr;
    auto* queue = newZeroed<TxQueue>(adapter, record.objectSize, kTagTxQueue);
    std::uint32_t failure = 0;
    if (!queue) {
        failure = 770;
    } else {
        // The adapter pointer and the empty lists come before any further allocation, because the
        // failure path hands the half-built queue to FreeTxQueue, which reads both.
        queue->adapter = &adapter;
        queue->params = record;
        for (ControlBlockList* list :
             {&queue->freeTcbs, &queue->awaitingSgList, &queue->mapped, &queue->onRing}) {
            initList(*list);
        }
        queue->message = adapter.messageCount;
        // No frame could ever move without a control block: 0 counts as one.
        const std::uint32_t tcbs = std::max<std::uint32_t>(record.controlBlockCount, 1);
        queue->params.controlBlockCount = tcbs;
        if (!allocateRing(adapter, record.descriptorCount, queue->ring, queue->ringStart,
                          queue->ringStartPhysical, queue->headWriteBack,
                          queue->headWriteBackPhysical)) {
            failure = 773;
        } else if (!(queue->tcbs = static_cast<Tcb*>(
                         allocateZeroed(adapter, std::size_t{tcbs} * kTcbSize, kTagTcb)))) {
            failure = 771;
        } else {
            queue->tcbArraySize = tcbs * kTcbSize;
            // One block holds the scatter-gather buffers of all TCBs, sgListSize bytes each. With
            // a list size of 128, TCB 3 gets the bytes from offset 384. A list size of 0 means no
            // block at all, and then the TCBs carry a null buffer rather than this being a
            // failure.
            queue->sgBlockSize = tcbs * adapter.sgListSize;
            queue->sgBlock = queue->sgBlockSize
                                 ? allocateZeroed(adapter, queue->sgBlockSize, kTagTxSgBuffers)
                                 : nullptr;
            if (queue->sgBlockSize && !queue->sgBlock) failure = 772;
        }
    }
    if (failure) {
        logOutOfResources(adapter, failure);
        if (queue) FreeTxQueue(*queue);
        return kern::status::kInsufficientResources;
    }
    // Control blocks are constructed only after every allocation has succeeded, so the failure
    // path above never meets a TCB. All of them start on the free list.
    for (std::uint32_t i = 0; i < queue->params.controlBlockCount; ++i) {
        Tcb& tcb = *new (&queue->tcbs[i]) Tcb;
        tcb.index = i;
        tcb.adapter = &adapter;
        tcb.queue = queue;
        tcb.sgBuffer = queue->sgBlock ? static_cast<std::uint8_t*>(queue->sgBlock) +
                                            std::size_t{i} * adapter.sgListSize
                                      : nullptr;
        append(queue->freeTcbs, tcb);
    }
    *out = queue;
    return kern::status::kSuccess;
}

// Emptying the free list releases no memory, since the TCBs live inside the tcbs array. The queue
// object goes last because it holds the pointers to everything else, and the adapter is fetched
// from it beforehand.
void FreeTxQueue(TxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    while (takeFirst<Tcb>(queue.freeTcbs)) {
    }
    if (queue.sgBlock) ndis::freeMemory(queue.sgBlock);
    if (queue.tcbs) ndis::freeMemory(queue.tcbs);
    freeShared(adapter, queue.ring);
    deleteObject(&queue);
}

// Follows the same all-or-nothing scheme as AllocateTxQueue, but has a second failure exit inside
// the RCB loop, because each RCB needs an MDL and a net buffer list of its own.
kern::NtStatus AllocateRxQueue(PcieAdapter& adapter, const ChannelParameters& record,
                               RxQueue** out) {
    *out = nullptr;
    auto* queue = newZeroed<RxQueue>(adapter, record.objectSize, kTagRxQueue);
    std::uint32_t failure = 0;
    if (!queue) {
        failure = 774;
    } else {
        queue->adapter = &adapter;
        queue->params = record;
        for (ControlBlockList* list : {&queue->freeRcbs, &queue->posted, &queue->ready,
                                       &queue->inProgress, &queue->chained, &queue->indicated}) {
            initList(*list);
        }
        queue->queueState = 0;
        queue->message = adapter.messageCount;
        const std::uint32_t rcbs = std::max<std::uint32_t>(record.controlBlockCount, 1);
        queue->params.controlBlockCount = rcbs;
        if (!allocateRing(adapter, record.descriptorCount, queue->ring, queue->ringStart,
                          queue->ringStartPhysical, queue->headWriteBack,
                          queue->headWriteBackPhysical)) {
            failure = 776;
        } else if (!(queue->rcbs = static_cast<Rcb*>(
                         allocateZeroed(adapter, std::size_t{rcbs} * kRcbSize, kTagRcb)))) {
            failure = 775;
        } else {
            queue->rcbArraySize = rcbs * kRcbSize;
            queue->bufferSize = receiveBufferSize(adapter);
            const std::uint32_t a = std::max<std::uint32_t>(adapter.dmaAlignment, 1);
            // All receive buffers lie back to back in one shared block, with a - 1 spare bytes so
            // that the first can be moved up to an aligned address.
            queue->buffers.size = queue->bufferSize * rcbs + a - 1;
            ndis::allocateSharedMemory(adapter.adapterHandle, queue->buffers.size, false,
                                       &queue->buffers.virtualAddress,
                                       &queue->buffers.physicalAddress);
            if (!queue->buffers.virtualAddress || !queue->buffers.physicalAddress) {
                failure = 777;
            } else {
                std::memset(queue->buffers.virtualAddress, 0, queue->buffers.size);
                ndis::NetBufferListPoolParameters pool;
                pool.header = {ndis::object_type::kDefault, 1, 0x20};
                pool.protocolId = 0;
                pool.allocateNetBuffer = true;
                pool.contextSize = 0;
                pool.poolTag = kTagRxNblPool;
                // The pool supplies lists with a net buffer but no data space, since each list is
                // attached to an MDL over the RCB's own DMA buffer. The same pool later serves the
                // reassembled lists of multi-buffer frames.
                pool.dataSize = 0;
                queue->nblPool = ndis::allocateNetBufferListPool(adapter.adapterHandle, &pool);
                if (!queue->nblPool) failure = 806;
            }
        }
    }
    if (failure) {
        logOutOfResources(adapter, failure);
        if (queue) FreeRxQueue(*queue);
        return kern::status::kInsufficientResources;
    }
    const std::uint32_t a = std::max<std::uint32_t>(adapter.dmaAlignment, 1);
    // The physical address decides the alignment, and the virtual one is advanced by the same
    // skip. With an alignment of 64 and a block at 0x1010, first is 0x1040 and skip is 0x30.
    const std::uint64_t first = (queue->buffers.physicalAddress + a - 1) / a * a;
    const std::uint64_t skip = first - queue->buffers.physicalAddress;
    for (std::uint32_t i = 0; i < queue->params.controlBlockCount; ++i) {
        Rcb& rcb = *new (&queue->rcbs[i]) Rcb;
        rcb.index = i;
        rcb.adapter = &adapter;
        rcb.queue = queue;
        rcb.buffer = static_cast<std::uint8_t*>(queue->buffers.virtualAddress) + skip +
                     std::size_t{i} * queue->bufferSize;
        rcb.bufferPhysical = first + std::uint64_t{i} * queue->bufferSize;
        auto* mdl = ndis::allocateMdl(adapter.adapterHandle, rcb.buffer, queue->bufferSize);
        ndis::NetBufferList* list =
            mdl ? ndis::allocateNetBufferAndNetBufferList(queue->nblPool, 0, 0, mdl, 0,
                                                          queue->bufferSize)
                : nullptr;
        if (!list) {
            // This RCB is not on the free list yet, so FreeRxQueue cannot find its MDL and it is
            // freed here. The RCBs finished in earlier rounds are on the list and are cleaned up
            // there.
            if (mdl) ndis::freeMdl(mdl);
            logOutOfResources(adapter, mdl ? 807 : 806);
            FreeRxQueue(*queue);
            return kern::status::kInsufficientResources;
        }
        // NDIS expects the miniport's adapter handle as the source of every list that is
        // indicated. It is set once, as the list stays with its RCB.
        list->sourceHandle = adapter.adapterHandle;
        rcb.mdl = mdl;
        rcb.netBufferList = list;
        append(queue->freeRcbs, rcb);
    }
    *out = queue;
    return kern::status::kSuccess;
}

// Lists and MDLs are released only for RCBs on the free list, so the channel must have been
// stopped without keep first; that drain moves posted, ready and unfinished buffers back here.
// Lists go before the pool they came from, and MDLs before the memory they describe.
void FreeRxQueue(RxQueue& queue) {
    PcieAdapter& adapter = *queue.adapter;
    while (Rcb* rcb = takeFirst<Rcb>(queue.freeRcbs)) {
        if (rcb->netBufferList) ndis::freeNetBufferList(rcb->netBufferList);
        if (rcb->mdl) ndis::freeMdl(rcb->mdl);
        rcb->netBufferList = nullptr;
        rcb->mdl = nullptr;
    }
    freeShared(adapter, queue.buffers);
    if (queue.rcbs) ndis::freeMemory(queue.rcbs);
    if (queue.nblPool) ndis::freeNetBufferListPool(queue.nblPool);
    queue.nblPool = nullptr;
    freeShared(adapter, queue.ring);
    deleteObject(&queue);
}

NdisStatus SetUpTxQueues(PcieAdapter& adapter) {
    // The flag goes up before the allocation, because FreeTxQueues does nothing without it.
    adapter.setFlags(flag::kTxQueuesSetUp);
    TxQueue* queue = nullptr;
    const kern::NtStatus result = AllocateTxQueue(adapter, txRecord(adapter), &queue);
    if (result != kern::status::kSuccess) return result;
    queue->softwareClear = 1;
    queue->doorbellReenable = 0;
    adapter.txQueues[0] = queue;
    adapter.txQueueCount = 1;
    return ndis::status::kSuccess;
}

// The default channel always takes array slot 0, whatever its channel number, and later code
// relies on that to recognise the default queue. Queues made before a failure stay in the array
// for FreeRxQueues to release.
NdisStatus SetUpRxQueues(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    adapter.setFlags(flag::kRxQueuesSetUp);
    const std::uint32_t defaultChannel = kw.rxDefaultChannel;
    RxQueue* queue = nullptr;
    kern::NtStatus result = AllocateRxQueue(adapter, rxRecord(adapter, defaultChannel, true), &queue);
    if (result != kern::status::kSuccess) return result;
    queue->softwareClear = 1;
    queue->doorbellReenable = 0;
    queue->queueState = 1;
    adapter.rxQueues[0] = queue;
    adapter.rxQueueCount = 1;
    adapter.rxChannelMask = 1u << defaultChannel;

    std::uint32_t wanted = 1;
    std::uint32_t wantedChannels = 0;
    if (kw.vmq) {
        wanted = kMaxRxQueues;
    } else if (kw.rss) {
        wanted = std::min(adapter.activeProcessors, kw.numRssQueues);
    } else if (kw.forceRfePriSelRegValue & 0x6) {
        // Eight two-bit channel numbers are read from bit 16 upwards. With 0x00040002 and default
        // channel 0, field 1 holds 1 and the others 0, so wantedChannels becomes 0x2 and two
        // queues are wanted. Repeated channels fall on the same bit and count once.
        for (std::uint32_t j = 0; j < 8; ++j) {
            const std::uint32_t channel = (kw.forceRfePriSelRegValue >> (16 + 2 * j)) & 3;
            if (channel != defaultChannel) wantedChannels |= 1u << channel;
        }
        wanted = 1 + static_cast<std::uint32_t>(std::popcount(wantedChannels));
    }
    wanted = std::clamp<std::uint32_t>(wanted, 1, kMaxRxQueues);
    adapter.rxQueueCount = wanted;

    for (std::uint32_t made = 1; made < wanted; ++made) {
        // Channels already in use are masked out and the lowest remaining one is taken. With no
        // forced value and default channel 2 the candidates are 0xB, so the further queues get
        // channels 0, 1 and 3 in that order.
        const std::uint32_t candidates =
            (kw.forceRfePriSelRegValue ? wantedChannels : 0xFu) & ~adapter.rxChannelMask;
        if (candidates == 0) break;
        const std::uint32_t channel = LowestSetBitIndex(candidates);
        RxQueue* further = nullptr;
        result = AllocateRxQueue(adapter, rxRecord(adapter, channel, false), &further);
        if (result != kern::status::kSuccess) return result;
        further->softwareClear = 1;
        further->doorbellReenable = 0;
        adapter.rxQueues[made] = further;
        adapter.rxChannelMask |= 1u << channel;
    }

    // Room for one wake frame and what the wake report puts in front of it.
    adapter.wakePacketSize = kw.jumboPacket + 192;
    adapter.wakePacket = allocateZeroed(adapter, adapter.wakePacketSize, kTagWakePacket);
    if (!adapter.wakePacket) {
        adapter.wakePacketSize = 0;
        logOutOfResources(adapter, 800);
        return kern::status::kInsufficientResources;
    }
    return ndis::status::kSuccess;
}

// The flag makes a second call do nothing. Slots without a queue are skipped, so this also cleans
// up after a setup that stopped halfway.
void FreeRxQueues(PcieAdapter& adapter) {
    if (!adapter.anyFlag(flag::kRxQueuesSetUp)) return;
    for (std::uint32_t i = 0; i < adapter.rxQueueCount && i < kMaxRxQueues; ++i) {
        if (adapter.rxQueues[i]) FreeRxQueue(*adapter.rxQueues[i]);
        adapter.rxQueues[i] = nullptr;
    }
    if (adapter.wakePacket) ndis::freeMemory(adapter.wakePacket);
    adapter.wakePacket = nullptr;
    adapter.wakePacketSize = 0;
    adapter.clearFlags(flag::kRxQueuesSetUp);
}

void FreeTxQueues(PcieAdapter& adapter) {
    if (!adapter.anyFlag(flag::kTxQueuesSetUp)) return;
    for (std::uint32_t i = 0; i < adapter.txQueueCount && i < adapter.txQueues.size(); ++i) {
        if (adapter.txQueues[i]) FreeTxQueue(*adapter.txQueues[i]);
        adapter.txQueues[i] = nullptr;
    }
    adapter.clearFlags(flag::kTxQueuesSetUp);
}

// Compares the hardware channel number, not the array position: the two differ as soon as the
// default channel is not 0. Returns null when no queue uses the channel.
RxQueue* FindRxQueueById(PcieAdapter& adapter, std::uint32_t id) {
    for (RxQueue* queue : adapter.rxQueues) {
        if (queue && queue->params.channel == id) return queue;
    }
    return nullptr;
}

kern::NtStatus AllocateWakePatternStorage(PcieAdapter& adapter) {
    // A single block holds, in this order, the slots, one mask per slot, one pattern per slot, a
    // spare mask and a spare pattern. The slots come first so that they get the alignment of the
    // block; the byte arrays behind them need none.
    const std::size_t size = kWakeSlots * (sizeof(WakeSlot) + kWakeMaskSize + kWakePatternSize) +
                             kWakeMaskSize + kWakePatternSize;
    auto* block = static_cast<std::uint8_t*>(allocateZeroed(adapter, size, kTagWakeStorage));
    if (!block) {
        adapter.wakeStorageSize = 0;
        logOutOfResources(adapter, 783);
        return kern::status::kInsufficientResources;
    }
    adapter.wakeStorage = block;
    adapter.wakeStorageSize = static_cast<std::uint32_t>(size);
    auto* slots = reinterpret_cast<WakeSlot*>(block);
    std::uint8_t* masks = block + kWakeSlots * sizeof(WakeSlot);
    std::uint8_t* patterns = masks + kWakeSlots * kWakeMaskSize;
    for (std::uint32_t i = 0; i < kWakeSlots; ++i) {
        slots[i].index = static_cast<std::uint8_t>(i);
        slots[i].pattern = patterns + std::size_t{i} * kWakePatternSize;
        slots[i].mask = masks + std::size_t{i} * kWakeMaskSize;
    }
    adapter.spareWakeMask = patterns + kWakeSlots * kWakePatternSize;
    adapter.spareWakePattern = static_cast<std::uint8_t*>(adapter.spareWakeMask) + kWakeMaskSize;
    return kern::status::kSuccess;
}

// One call releases everything, since slots, masks, patterns and the spare pair are all pointers
// into the same block. The spare pointers are cleared with it so that none is left dangling.
void FreeWakePatternStorage(PcieAdapter& adapter) {
    if (adapter.wakeStorage) ndis::freeMemory(adapter.wakeStorage);
    adapter.wakeStorage = nullptr;
    adapter.wakeStorageSize = 0;
    adapter.spareWakeMask = adapter.spareWakePattern = nullptr;
}

}  // namespace qe1677
