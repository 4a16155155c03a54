#pragma once
// The data path's control blocks and the lists they move between: transmit control blocks (one
// bulk OUT transfer each), receive control blocks (one bulk IN read each) with the packet
// descriptors a burst is copied into, and interrupt control blocks (one interrupt read each).
//
// A block is on exactly one list of its kind at a time; the lists are guarded by the lock of their
// side, their counts are interlocked because other paths read them without it. Lists are
// intrusive, so moving a block never allocates.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kernel/Event.h"
#include "kernel/Locks.h"
#include "kernel/Pool.h"
#include "kernel/ndis/Dma.h"
#include "kernel/usb/Urb.h"
#include "kernel/wdf/Wdf.h"

namespace qe1377 {

struct UsbAdapter;

// ---- intrusive lists (circular, with a head entry)

struct ListEntry {
    ListEntry* flink = nullptr;
    ListEntry* blink = nullptr;
};

inline void listInit(ListEntry& head) { head.flink = head.blink = &head; }
inline bool listEmpty(const ListEntry& head) { return head.flink == &head || head.flink == nullptr; }
inline void listInsertTail(ListEntry& head, ListEntry& entry) {
    entry.flink = &head;
    entry.blink = head.blink;
    head.blink->flink = &entry;
    head.blink = &entry;
}
inline void listInsertHead(ListEntry& head, ListEntry& entry) {
    entry.blink = &head;
    entry.flink = head.flink;
    head.flink->blink = &entry;
    head.flink = &entry;
}
inline void listRemove(ListEntry& entry) {
    entry.blink->flink = entry.flink;
    entry.flink->blink = entry.blink;
    entry.flink = entry.blink = nullptr;
}
inline ListEntry* listRemoveHead(ListEntry& head) {
    if (listEmpty(head)) return nullptr;
    ListEntry* entry = head.flink;
    listRemove(*entry);
    return entry;
}
// The block whose first member is `entry`.
template <class T>
T* blockOf(ListEntry* entry) {
    return reinterpret_cast<T*>(entry);
}

// A work item queued at most once at a time: its word is exchanged to 1 before queueing and
// cleared by the worker.
struct WorkItemRecord {
    void* handle = nullptr;
    std::atomic<std::uint32_t> queued{0};
};

// ---- send

inline constexpr kern::PoolTag kTagTcbs = kern::poolTag("TcbS");
inline constexpr kern::PoolTag kTagTcbData = kern::poolTag("TcbD");

struct Tcb {
    ListEntry link;  // first: the lists hold it by this
    std::atomic<std::int32_t> references{0};
    std::uint32_t index = 0;
    UsbAdapter* adapter = nullptr;
    kern::UrbBulkOrInterruptTransfer* urb = nullptr;
    kern::wdf::Request* request = nullptr;
    kern::wdf::Memory* urbMemory = nullptr;
    std::uint8_t* buffer = nullptr;
    std::uint32_t used = 0;
    std::uint8_t full = 0;
    std::uint32_t frames = 0;
};

struct TxState {
    kern::wdf::RequestSendOptions sendOptions;
    kern::wdf::IoTarget* target = nullptr;
    kern::UsbdPipeHandle pipeHandle = nullptr;
    // The send queue, linked through the lists' miniport-reserved word 0.
    kern::ndis::NetBufferList* queueHead = nullptr;
    kern::ndis::NetBufferList* queueTail = nullptr;
    ListEntry freeList;
    ListEntry parked;
    ListEntry inFlight;
    std::atomic<std::uint32_t> parkedCount{0};
    kern::SpinLock lock;
    WorkItemRecord work;
    kern::Event workerIdle{kern::Event::Kind::Notification, false};
    Tcb* tcbs = nullptr;
    std::uint8_t* buffers = nullptr;
    std::atomic<std::uint32_t> outstanding{0};  // net buffers queued and not yet completed

    // Counters (the failed-frame count answers the transmit discards).
    std::atomic<std::uint32_t> accepted{0}, queued{0}, completed{0}, failed{0}, paused{0}, cancelled{0};
    std::atomic<std::uint64_t> netBuffers{0}, framesPacked{0}, bytesPacked{0}, framesSent{0}, bytesSent{0};
    std::atomic<std::uint32_t> submissions{0}, transfersDone{0}, framesFailed{0};
    std::atomic<std::uint32_t> workerQueued{0}, workerRuns{0};
};

// ---- receive

inline constexpr kern::PoolTag kTagRcbs = kern::poolTag("RcbS");
inline constexpr kern::PoolTag kTagRcbData = kern::poolTag("RcbD");
inline constexpr kern::PoolTag kTagPacketData = kern::poolTag("RpkD");
inline constexpr kern::PoolTag kTagRing = kern::poolTag("Bica");
inline constexpr kern::PoolTag kTagNblPool = kern::poolTag("Rnlp");

// A receive control block (one bulk IN read) or, without a URB, a packet descriptor.
struct RxRecord {
    ListEntry link;
    std::atomic<std::int32_t> references{0};
    UsbAdapter* adapter = nullptr;
    kern::UrbBulkOrInterruptTransfer* urb = nullptr;  // null: a packet descriptor
    kern::wdf::Request* request = nullptr;
    kern::wdf::Memory* urbMemory = nullptr;
    std::uint32_t sequence = 0;
    // A read that failed, was found corrupt or could not be sent: it keeps its place in the
    // posting order and goes to done when its turn comes.
    std::uint8_t failed = 0;
    kern::Mdl* mdl = nullptr;
    kern::ndis::NetBufferList* nbl = nullptr;
    std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 0;  // RCB: the read's length; packet: bytes copied into it
    std::uint32_t parseOffset = 0;
};

struct RxState {
    kern::wdf::IoTarget* target = nullptr;
    kern::UsbdPipeHandle pipeHandle = nullptr;
    ListEntry freeList, inFlight, completed, done;
    std::atomic<std::uint32_t> freeCount{0}, inFlightCount{0}, completedCount{0}, doneCount{0};
    kern::SpinLock lock;
    kern::SpinLock processingLock;
    RxRecord** ring = nullptr;
    std::uint32_t nextToAssign = 0;
    std::uint32_t nextExpected = 0;
    ListEntry packetFree, packetInUse;
    kern::SpinLock packetLock;
    std::atomic<std::uint32_t> packetFreeCount{0}, packetInUseCount{0};
    WorkItemRecord submission;
    kern::Event submissionIdle{kern::Event::Kind::Notification, false};
    WorkItemRecord processing;
    kern::Event processingIdle{kern::Event::Kind::Notification, false};
    RxRecord* records = nullptr;  // MaxRCBs RCBs, then MaxRxPkts packet descriptors
    std::uint8_t* rcbBuffers = nullptr;
    std::uint8_t* packetBuffers = nullptr;
    void* nblPool = nullptr;
    std::atomic<std::uint32_t> corruptedReads{0};

    std::atomic<std::uint32_t> submissions{0}, errors{0}, completions{0};
    std::atomic<std::uint64_t> bytesReceived{0};
    std::atomic<std::uint32_t> submissionQueued{0}, submissionRuns{0}, processingQueued{0}, processingRuns{0};
};

// ---- interrupt endpoint

inline constexpr kern::PoolTag kTagIcbs = kern::poolTag("IcbS");

struct Icb {
    ListEntry link;
    std::atomic<std::int32_t> references{0};
    UsbAdapter* adapter = nullptr;
    kern::UrbBulkOrInterruptTransfer* urb = nullptr;
    kern::wdf::Request* request = nullptr;
    kern::wdf::Memory* urbMemory = nullptr;
    std::uint32_t* status = nullptr;
    std::uint32_t statusWord = 0;
};

struct InterruptState {
    kern::wdf::IoTarget* target = nullptr;
    kern::UsbdPipeHandle pipeHandle = nullptr;
    ListEntry freeList, inFlight, done;
    std::atomic<std::uint32_t> inFlightCount{0}, doneCount{0};
    kern::SpinLock lock;
    WorkItemRecord submission;
    WorkItemRecord status;
    Icb* icbs = nullptr;
    std::atomic<std::uint32_t> posted{0}, completed{0}, failed{0}, submissionRuns{0}, statusRuns{0};
};

// ---- statistics totals the watchdog keeps from the device's counter block

inline constexpr std::uint32_t kStatisticsCounters = 47;

struct StatisticsTotals {
    // By the counter's index in the block (its offset / 4); counters without a total stay 0.
    std::uint64_t counter[kStatisticsCounters] = {};
    std::uint64_t rxFrames = 0, rxBytes = 0, txFrames = 0, txBytes = 0;
};

}  // namespace qe1377
