#pragma once
// What the send, receive and interrupt paths share: the control-block lists, the channel
// registers, the descriptor ring arithmetic and the interrupt time the DPCs pass on.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/QE1677/ndis6/Adapter.h"

namespace qe1677::inline QE1677_IMAGE {

// ---- control-block lists (the queue lock guards each)

inline void initList(ListEntry& head) { head.flink = head.blink = &head; }
inline void initList(ControlBlockList& list) {
    initList(list.head);
    list.count = 0;
}
inline bool isEmpty(const ControlBlockList& list) { return list.head.flink == &list.head; }

inline void appendTail(ListEntry& head, ListEntry& entry) {
    entry.flink = &head;
    entry.blink = head.blink;
    head.blink->flink = &entry;
    head.blink = &entry;
}

inline void unlink(ListEntry& entry) {
    entry.blink->flink = entry.flink;
    entry.flink->blink = entry.blink;
    entry.flink = entry.blink = nullptr;
}

inline ListEntry* removeHead(ListEntry& head) {
    if (head.flink == &head) return nullptr;
    ListEntry* entry = head.flink;
    unlink(*entry);
    return entry;
}

template <class Block>
Block* blockOf(ListEntry* entry) {
    return entry ? reinterpret_cast<Block*>(reinterpret_cast<std::uint8_t*>(entry) -
                                            offsetof(Block, link))
                 : nullptr;
}

template <class Block>
void append(ControlBlockList& list, Block& block) {
    appendTail(list.head, block.link);
    ++list.count;
}

template <class Block>
void prepend(ControlBlockList& list, Block& block) {
    ListEntry& head = list.head;
    block.link.blink = &head;
    block.link.flink = head.flink;
    head.flink->blink = &block.link;
    head.flink = &block.link;
    ++list.count;
}

template <class Block>
Block* first(ControlBlockList& list) {
    return isEmpty(list) ? nullptr : blockOf<Block>(list.head.flink);
}

template <class Block>
Block* takeFirst(ControlBlockList& list) {
    Block* block = blockOf<Block>(removeHead(list.head));
    if (block) --list.count;
    return block;
}

template <class Block>
void take(ControlBlockList& list, Block& block) {
    unlink(block.link);
    --list.count;
}

// ---- channel registers: the ten of a channel's block, by their place in it

namespace channel_reg {
inline constexpr std::size_t kConfiguration = 0;
inline constexpr std::size_t kRingSize = 1;
inline constexpr std::size_t kRingBaseHigh = 2;
inline constexpr std::size_t kRingBaseLow = 3;
inline constexpr std::size_t kWriteBackHigh = 4;
inline constexpr std::size_t kWriteBackLow = 5;
inline constexpr std::size_t kHead = 6;
inline constexpr std::size_t kTail = 7;
}  // namespace channel_reg

// Shared registers of the DMA channels.
namespace dma_reg {
inline constexpr std::uint32_t kDmaStatus = 0x0A0;
inline constexpr std::uint32_t kRxDmaCommand = 0x0AC;
inline constexpr std::uint32_t kRxFifo = 0x0B0;
inline constexpr std::uint32_t kTxDmaCommand = 0x0C4;
inline constexpr std::uint32_t kTxFifo = 0x0C8;
inline constexpr std::uint32_t kMacRxControl = 0x104;
inline constexpr std::uint32_t kMacTxControl = 0x108;
inline constexpr std::uint32_t kInterruptStatus = 0x780;
inline constexpr std::uint32_t kInterruptEnableSet = 0x788;
inline constexpr std::uint32_t kInterruptEnableClear = 0x78C;
inline constexpr std::uint32_t kChannelEnable = 0xC0C;
inline constexpr std::uint32_t kChannelStatus = 0xC10;
inline constexpr std::uint32_t kChannelIntEnableSet = 0xC14;
inline constexpr std::uint32_t kChannelIntEnableClear = 0xC18;
inline constexpr std::uint32_t kRxAbsTimer = 0xC1C;
inline constexpr std::uint32_t kRxRelTimer = 0xC20;
inline constexpr std::uint32_t kTxRelTimer = 0xC24;
inline constexpr std::uint32_t kTxAbsTimer = 0xC28;
}  // namespace dma_reg

// The tail write that also unmasks the channel's vector.
inline constexpr std::uint32_t kTailReenable = 0x20000000;

// ---- channel control both directions share

// Points the channel at its ring and head write-back word; head and tail 0.
void ProgramRing(PcieAdapter& adapter, const ChannelParameters& p, std::uint64_t ring,
                 std::uint64_t writeBack);
// Clears the channel's interrupt bit in the channel status when it is set: what a queue whose
// message does not clear it (the software-clear flag) does before its completions.
void ClearChannelStatusBit(PcieAdapter& adapter, const ChannelParameters& p);
// Disables a channel that is enabled and waits 20 ms for it to go idle; its interrupt source is
// masked (with its channel interrupt too when asked). 1 when it did not go idle or stayed
// enabled, else 0.
std::uint32_t DisableChannel(PcieAdapter& adapter, const ChannelParameters& p,
                             bool maskChannelInterrupt);
// Stops the channel's DMA through its command register `command`: its stopped bit cleared, its
// stop bit written, the DMA status read until it shows the channel stopped (four reads, 10 ms
// apart). False when it never did.
bool StopChannelDma(PcieAdapter& adapter, std::uint32_t command, const ChannelParameters& p);
// Resets the channel's DMA and starts it again: 1 when the reset bit stayed set, else 0.
std::uint32_t ResetChannelDma(PcieAdapter& adapter, std::uint32_t command, const ChannelParameters& p);

// ---- descriptor rings

// Descriptor i of a ring: four little-endian words, `stride` bytes apart.
inline std::uint8_t* descriptorAt(void* ringStart, std::uint32_t stride, std::uint32_t i) {
    return static_cast<std::uint8_t*>(ringStart) + std::size_t{i} * stride;
}
inline std::uint32_t descriptorWord(const std::uint8_t* descriptor, int word) {
    std::uint32_t value;
    std::memcpy(&value, descriptor + 4 * word, 4);
    return value;
}
inline void setDescriptorWord(std::uint8_t* descriptor, int word, std::uint32_t value) {
    std::memcpy(descriptor + 4 * word, &value, 4);
}

// Slots the driver may fill between head H and tail T: one always stays empty, so that a full
// ring is told apart from an empty one.
inline std::uint32_t freeSlots(std::uint32_t head, std::uint32_t tail, std::uint32_t size) {
    return tail < head ? head - tail - 1 : size - (tail - head) - 1;
}

// The head write-back word as the controller last wrote it.
inline std::uint32_t writtenBackHead(const std::uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

// The interrupt time the DPCs read once and pass on, in 100 ns units; the data-path work they
// start stops after more than kDpcBudget of it, and leaves the rest for the next run.
std::uint64_t InterruptTime();
inline constexpr std::uint64_t kDpcBudget = 1000;
inline bool budgetSpent(std::uint64_t start) {
    return start != 0 && InterruptTime() - start > kDpcBudget;
}

}  // namespace qe1677
