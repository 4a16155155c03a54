// Virtual machine queues: NDIS receive queues allocated on the RX queues after the default one,
// their MAC-address or 802.1p priority filters, the completion of their allocation, and their
// release; and the method requests that reach them.
//
// A queue's state: 0 free, 1 allocated without a filter, 2 allocated with filters, allocation
// not complete, 3 complete with its filters programmed (running), 4 complete without a filter
// (paused). Filters are written to the controller only once the allocation is complete.

#include <algorithm>
#include <cstring>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Oid.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
namespace oid = kern::ndis::oid;

namespace {

// Filter slot k has its register pair at 8 * k past these two bases: for k = 3 the high word is at
// 0x418 and the low word at 0x41C.
constexpr std::uint32_t kFilterHigh = 0x400;
constexpr std::uint32_t kFilterLow = 0x404;
constexpr std::uint32_t kPrioritySelect = 0x50C;
constexpr std::uint32_t kVmQueue = 1;
constexpr std::uint32_t kPacketHeaderFilter = 1;
constexpr std::uint32_t kDestinationAddress = 1;
constexpr std::uint32_t kSourceAddress = 2;
constexpr std::uint32_t kPriority = 5;
constexpr std::uint32_t kMacSlots = 32;  // 1 to 32; slot 0 is the station address
constexpr std::uint32_t kPriorities = 8;

// Setting a filter moves 1 to 2 and 4 to 3; completing the allocation moves 1 to 4 and 2 to 3;
// clearing a queue's last filter moves 2 to 1 and 3 to 4. A queue can be freed from 1 or 4, so its
// filters have to go first.
enum : std::uint32_t { kFree = 0, kAllocated = 1, kFiltered = 2, kRunning = 3, kPaused = 4 };

// Copies a request structure out of the buffer instead of casting, so alignment does not matter. A
// short buffer leaves the remaining bytes zero: with 4 bytes given, later fields read as 0, and
// the caller's check of length then refuses the request. Callers must make that check before
// relying on the fields.
template <typename T>
T record(const void* buffer, std::uint32_t length) {
    T value{};
    if (length != 0) std::memcpy(&value, buffer, std::min<std::size_t>(length, sizeof value));
    return value;
}

// This setting decides how slots are numbered: MAC filters use slot k directly, while priority p
// is kept in slot p + 1.
bool priorityFilters(const PcieAdapter& adapter) { return adapter.kw.vmqMacfilterType == 2; }

// The allocated queue (in use, not free) with the id, from queue 1 on; null when none.
RxQueue* findQueue(PcieAdapter& adapter, std::uint32_t queueId, std::uint32_t* index = nullptr) {
    // Starts at 1 because queue 0 is the default queue. Both limits are needed, since the count is
    // a run-time value and the array is fixed.
    for (std::uint32_t i = 1; i < adapter.rxQueueCount && i < kMaxRxQueues; ++i) {
        RxQueue* queue = adapter.rxQueues[i];
        // The in-use bit and the state must agree, so a queue being freed stops being found as
        // soon as either is cleared.
        if (!queue || !(adapter.oid.vmqInUse >> i & 1) || queue->queueState == kFree) continue;
        if (adapter.oid.vmq[i].parameters.queueId != queueId) continue;
        if (index) *index = i;
        return queue;
    }
    return nullptr;
}

// The filter registers have two bits for the queue, so the channel is cut to 0 to 3; channel 5
// would give 1.
std::uint32_t hardwareIndex(const RxQueue& queue) { return queue.params.channel & 0x3; }

// Writes slot k from the stored copy in adapter.filters, which must be filled in beforehand. The
// programmed mark is set after both halves are written.
void programMacSlot(PcieAdapter& adapter, std::uint32_t k) {
    WriteMacRegister(adapter, kFilterLow + 8 * k, adapter.filters[k].low);
    WriteMacRegister(adapter, kFilterHigh + 8 * k, adapter.filters[k].high);
    adapter.oid.slots[k].programmed = true;
}

// Puts the queue of priority p into its two-bit field at 16 + 2 * p, keeping the other priorities.
// For p = 3 and queue 2 it ORs in 0x800000 and 0x2. As it only sets bits, the field must be zero
// beforehand, which ClearReceiveFilter sees to when a priority is given up.
void programPrioritySlot(PcieAdapter& adapter, std::uint32_t p) {
    const std::uint32_t select = MacRegister(adapter, kPrioritySelect);
    WriteMacRegister(adapter, kPrioritySelect, select | (adapter.filters[p + 1].queue & 0x3) << (16 + 2 * p) | 0x2);
    adapter.oid.slots[p + 1].programmed = true;
}

// Queue parameters checked for length: revision 1 ends after the queue name, revision 2 after
// the interrupt coalescing domain.
bool queueParametersShort(const NdisReceiveQueueParameters& p, std::uint32_t length) {
    // Both the buffer and the size claimed in the header must reach the minimum, so a revision 2
    // request of 1084 bytes is refused.
    const std::uint32_t minimum = p.header.revision >= 2 ? 1092 : 1084;
    return length < minimum || p.header.size < minimum;
}

// Copies the queue name within its field, ending it with a zero.
void copyName(std::uint8_t (&to)[kQueueNameBytes], const std::uint8_t (&from)[kQueueNameBytes]) {
    std::memcpy(to, from, kQueueNameBytes);
    // Two zero bytes are written because the name may be 16-bit text, where a single zero byte
    // would not end it.
    to[kQueueNameBytes - 2] = to[kQueueNameBytes - 1] = 0;
}

bool moveVector(PcieAdapter& adapter, RxQueue& queue, std::uint64_t processors) {
    return MoveRxQueueVector(adapter, queue, processors);  // a failed move leaves it where it was
}

// Picks a free queue in two passes: first one whose interrupt vector already runs on a wanted
// processor, then any free one, whose vector it tries to move. The queue starts in state 1,
// without filters, and waits for setFilter and completeAllocation.
NdisStatus allocateQueue(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    const auto p = record<NdisReceiveQueueParameters>(buffer, length);
    if (queueParametersShort(p, length)) return ndis::status::kInvalidLength;
    // The mask must name at least one processor and none that is inactive: with active processors
    // 0xF, a mask of 0x10 is refused.
    if (p.queueType != kVmQueue || p.affinityGroup != 0 || p.affinityMask == 0 ||
        (p.affinityMask & ~adapter.activeProcessorMask)) {
        return ndis::status::kInvalidParameter;
    }
    // Zero can stand for "none chosen" because queue 0 is not a candidate.
    std::uint32_t chosen = 0;
    for (std::uint32_t i = 1; i < adapter.rxQueueCount && i < kMaxRxQueues && !chosen; ++i) {
        RxQueue* queue = adapter.rxQueues[i];
        if (queue && !(adapter.oid.vmqInUse >> i & 1) && (RxQueueAffinity(adapter, *queue) & p.affinityMask)) chosen = i;
    }
    for (std::uint32_t i = 1; i < adapter.rxQueueCount && i < kMaxRxQueues && !chosen; ++i) {
        RxQueue* queue = adapter.rxQueues[i];
        if (!queue || (adapter.oid.vmqInUse >> i & 1)) continue;
        chosen = i;
        moveVector(adapter, *queue, p.affinityMask);
    }
    if (!chosen) return ndis::status::kFailure;
    adapter.oid.vmqInUse |= 1u << chosen;
    VmqQueue& vmq = adapter.oid.vmq[chosen];
    // The record is reset before it is filled, so filter masks from an earlier owner of this queue
    // cannot carry over.
    vmq = {};
    vmq.parameters = p;
    copyName(vmq.parameters.queueName, p.queueName);
    copyName(vmq.parameters.vmName, p.vmName);
    adapter.rxQueues[chosen]->vmqId = p.queueId;
    SetReceiveQueueState(*adapter.rxQueues[chosen], kAllocated);
    return ndis::status::kSuccess;
}

// Checks the request, then records the filter in a free slot. If the allocation is not yet
// complete, the filter stays in memory and completeAllocation writes it to the controller;
// otherwise it is written here.
NdisStatus setFilter(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    const auto f = record<NdisReceiveFilterParameters>(buffer, length);
    const std::uint32_t minimum = f.header.revision >= 2 ? 44 : 36;
    if (length < minimum || f.header.size < minimum) return ndis::status::kInvalidLength;
    // The field parameters must lie inside the request, each a whole record.
    if (f.fieldParametersArrayNumElements != 0 &&
        (f.fieldParametersArrayElementSize < sizeof(NdisReceiveFilterFieldParameters) ||
         std::uint64_t{f.fieldParametersArrayOffset} +
                 std::uint64_t{f.fieldParametersArrayNumElements} * f.fieldParametersArrayElementSize >
             length)) {
        // The end is computed in 64 bits, so a huge count or offset cannot wrap round to a small
        // sum and pass.
        return ndis::status::kInvalidLength;
    }
    if (f.filterType != kPacketHeaderFilter || f.fieldParametersArrayNumElements != 1) {
        return ndis::status::kInvalidParameter;
    }
    // Exactly one field is accepted by now, and the checks above put it inside the buffer, so this
    // read needs no further test.
    const auto field = record<NdisReceiveFilterFieldParameters>(
        static_cast<const std::uint8_t*>(buffer) + f.fieldParametersArrayOffset, sizeof(NdisReceiveFilterFieldParameters));
    const std::uint32_t type = adapter.kw.vmqMacfilterType;
    // The adapter matches on one kind of field at a time, so a filter on another field is refused,
    // not ignored.
    const std::uint32_t wanted = type == 0 ? kDestinationAddress : type == 1 ? kSourceAddress : kPriority;
    const bool room = type == 2 ? adapter.priorityFilterCount < kPriorities : adapter.macFilterCount < kVmqFilterSlots;
    if (field.headerField != wanted || !room) return ndis::status::kFailure;
    std::uint32_t index = 0;
    RxQueue* queue = findQueue(adapter, f.queueId, &index);
    if (!queue) return ndis::status::kInvalidParameter;
    VmqQueue& vmq = adapter.oid.vmq[index];
    const std::uint32_t hw = hardwareIndex(*queue);

    if (type != 2) {
        // Takes the lowest clear bit from 1 on, so slots given up by ClearReceiveFilter are used
        // again.
        std::uint32_t k = 1;
        while (k <= kMacSlots && (adapter.macFilterMask >> k & 1)) ++k;
        if (k > kMacSlots) return ndis::status::kSuccess;
        const auto& a = field.fieldValue;
        // The address goes in with its first byte lowest. For 02:11:22:33:44:55 the low word is
        // 0x33221102; on hardware queue 1 the high word is 0x80055544 for a destination filter and
        // 0xC0055544 for a source filter. The cast keeps the shift by 24 out of the sign bit of
        // int.
        adapter.filters[k].low = a[0] | a[1] << 8 | a[2] << 16 | static_cast<std::uint32_t>(a[3]) << 24;
        adapter.filters[k].high = a[4] | a[5] << 8 | hw << 16 | 1u << 18 | 1u << 31 | (type == 1 ? 1u << 30 : 0);
        adapter.filters[k].queue = hw;
        adapter.oid.slots[k] = {f.filterId, f.queueId, field, false};
        // The masks are 64 bits wide because slot 32 needs bit 32.
        adapter.macFilterMask |= std::uint64_t{1} << k;
        vmq.macMask |= std::uint64_t{1} << k;
        ++adapter.macFilterCount;
        // A queue already in state 2 matches neither branch: the slot is recorded and the state
        // stays as it is.
        if (queue->queueState == kAllocated) {
            SetReceiveQueueState(*queue, kFiltered);
        } else if (queue->queueState == kRunning || queue->queueState == kPaused) {
            programMacSlot(adapter, k);
            SetReceiveQueueState(*queue, kRunning);
        }
        return ndis::status::kSuccess;
    }

    // Only the low three bits count, giving 0 to 7. A priority can belong to one filter at a time,
    // so a second request for it fails before anything is changed.
    const std::uint32_t p = field.fieldValue[0] & 0x7;
    if (adapter.priorityFilterMask >> p & 1) return ndis::status::kFailure;
    adapter.filters[p + 1].queue = hw;
    adapter.oid.slots[p + 1] = {f.filterId, f.queueId, field, false};
    adapter.priorityFilterMask |= 1u << p;
    vmq.priorityMask |= 1u << p;
    ++adapter.priorityFilterCount;
    if (queue->queueState == kAllocated) {
        SetReceiveQueueState(*queue, kFiltered);
    } else if (queue->queueState == kRunning || queue->queueState == kPaused) {
        // A running queue takes a new priority at once, as it takes a new address.
        programPrioritySlot(adapter, p);
        SetReceiveQueueState(*queue, kRunning);
    }
    return ndis::status::kSuccess;
}

// Finishes the allocation of the listed queues, writing their stored filters to the controller.
// Each element gets its own status in the caller's buffer, so the call succeeds even when some
// queues are refused.
NdisStatus completeAllocation(PcieAdapter& adapter, void* buffer, std::uint32_t length) {
    const auto a = record<NdisReceiveQueueAllocationCompleteArray>(buffer, length);
    if (length < sizeof a || a.header.size < sizeof a) return ndis::status::kInvalidLength;
    if (a.numElements == 0) return ndis::status::kSuccess;
    // Every element inside the request, its status word too.
    constexpr std::uint32_t kElementRead = 12;  // through QueueId
    const std::uint64_t first = a.firstElementOffset;
    const std::uint64_t size = a.elementSize;
    // numElements - 1 cannot wrap, as zero has already returned. The second test covers the last
    // element's whole record, since the loop copies a full structure even where the stride between
    // elements is smaller.
    if (size < kElementRead || first + a.numElements * size > length ||
        first + (a.numElements - 1) * size + sizeof(NdisReceiveQueueAllocationComplete) > length) {
        return ndis::status::kInvalidLength;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < a.numElements; ++i) {
        std::uint8_t* element = bytes + first + i * size;
        NdisReceiveQueueAllocationComplete e{};
        std::memcpy(&e, element, sizeof e);
        std::uint32_t index = 0;
        RxQueue* queue = findQueue(adapter, e.queueId, &index);
        // Stays in place for an unknown queue or one already complete. If a queue is listed twice,
        // the first element succeeds and the second gets this status, because the state has moved
        // on to 3 or 4.
        NdisStatus status = ndis::status::kNotAccepted;
        if (queue && (queue->queueState == kAllocated || queue->queueState == kFiltered)) {
            status = ndis::status::kSuccess;
            if (queue->queueState == kAllocated) {
                SetReceiveQueueState(*queue, kPaused);
            } else {
                // Slots belong to the adapter as a whole, so the queue id picks out this queue's
                // own. Both loops share the slots array, and the filter type decides which of them
                // may program anything.
                for (std::uint32_t k = 1; k <= kMacSlots; ++k) {
                    if ((adapter.macFilterMask >> k & 1) && adapter.oid.slots[k].queueId == e.queueId &&
                        !priorityFilters(adapter)) {
                        programMacSlot(adapter, k);
                    }
                }
                for (std::uint32_t p = 0; p < kPriorities; ++p) {
                    if ((adapter.priorityFilterMask >> p & 1) && adapter.oid.slots[p + 1].queueId == e.queueId &&
                        priorityFilters(adapter)) {
                        programPrioritySlot(adapter, p);
                    }
                }
                SetReceiveQueueState(*queue, kRunning);
            }
        }
        // Only the status word is written back; the rest of the element keeps what the caller
        // sent.
        std::memcpy(element + offsetof(NdisReceiveQueueAllocationComplete, completionStatus), &status, sizeof status);
    }
    return ndis::status::kSuccess;
}

}  // namespace

void SetReceiveQueueState(RxQueue& queue, std::uint32_t state) { queue.queueState = state; }

// Translates the internal state into the value reported to NDIS: 1 for running, 2 for paused, 0
// for the states before completion and for a free queue.
std::uint32_t GetQueueOperationalState(const RxQueue& queue) {
    switch (queue.queueState) {
    case kRunning: return 1;
    case kPaused: return 2;
    default: return 0;
    }
}

// Reports a queue state to NDIS. Passing 4 asks for the queue's current operational state; other
// values are sent as given. The id is a parameter, so a caller can report a queue it has already
// marked free.
void IndicateReceiveQueueState(PcieAdapter& adapter, RxQueue& queue, std::uint32_t state, std::uint32_t queueId) {
    NdisReceiveQueueState s{};
    s.header = {ndis::object_type::kDefault, 1, sizeof s};
    s.queueId = queueId;
    s.queueState = state == 4 ? GetQueueOperationalState(queue) : state;
    ndis::StatusIndication indication;
    indication.header = {ndis::object_type::kStatusIndication, 1, 112};
    indication.sourceHandle = adapter.adapterHandle;
    indication.statusCode = ndis::status::kReceiveQueueState;
    // The indication points at a local structure, which is valid only until this function returns.
    indication.statusBuffer = &s;
    indication.statusBufferSize = sizeof s;
    ndis::indicateStatusEx(adapter.adapterHandle, &indication);
}

// Releases a queue that has no filters; states 2 and 3 are refused, so the filters must be cleared
// beforehand.
NdisStatus FreeReceiveQueue(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    if (adapter.kw.vmq == 0) return ndis::status::kNotSupported;
    const auto p = record<NdisReceiveQueueFreeParameters>(buffer, length);
    if (length < sizeof p || p.header.size < sizeof p) return ndis::status::kInvalidLength;
    std::uint32_t index = 0;
    RxQueue* queue = findQueue(adapter, p.queueId, &index);
    if (!queue || (queue->queueState != kAllocated && queue->queueState != kPaused)) {
        return ndis::status::kInvalidParameter;
    }
    // The state and the in-use bit are cleared before the indication, so by the time NDIS hears of
    // it findQueue no longer returns this queue.
    SetReceiveQueueState(*queue, kFree);
    adapter.oid.vmqInUse &= ~(1u << index);
    IndicateReceiveQueueState(adapter, *queue, 3, p.queueId);  // DMA stopped
    adapter.oid.vmq[index] = {};
    queue->vmqId = 0;
    return ndis::status::kSuccess;
}

// Changes only the parameters whose flag bit is set: flags of 0x60000 update the affinity and the
// suggested buffer count and leave the name alone.
NdisStatus SetReceiveQueueParameters(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    if (adapter.kw.vmq == 0) return ndis::status::kNotSupported;
    const auto p = record<NdisReceiveQueueParameters>(buffer, length);
    if (queueParametersShort(p, length)) return ndis::status::kInvalidLength;
    if (p.queueType != kVmQueue) return ndis::status::kInvalidParameter;
    std::uint32_t index = 0;
    RxQueue* queue = findQueue(adapter, p.queueId, &index);
    if (!queue) return ndis::status::kInvalidParameter;
    NdisReceiveQueueParameters& kept = adapter.oid.vmq[index].parameters;
    if (p.flags & 0x20000) {
        // The vector is moved only if it shares no processor with the new mask, which spares a
        // move when the present place will do.
        if ((RxQueueAffinity(adapter, *queue) & p.affinityMask) == 0) moveVector(adapter, *queue, p.affinityMask);
        kept.affinityMask = p.affinityMask;
        kept.affinityGroup = p.affinityGroup;
    }
    if (p.flags & 0x10000) kept.flags = p.flags;
    if (p.flags & 0x40000) kept.numSuggestedReceiveBuffers = p.numSuggestedReceiveBuffers;
    if (p.flags & 0x80000) copyName(kept.queueName, p.queueName);
    return ndis::status::kSuccess;
}

// Removes a filter from the controller, the slot table and the queue's own mask, and steps the
// queue back a state when its last filter goes.
NdisStatus ClearReceiveFilter(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    if (adapter.kw.vmq == 0) return ndis::status::kNotSupported;
    const auto c = record<NdisReceiveFilterClearParameters>(buffer, length);
    if (length < sizeof c || c.header.size < 12 || (c.header.revision == 1 && c.header.size < sizeof c)) {
        return ndis::status::kInvalidLength;
    }
    const bool priority = priorityFilters(adapter);
    if (priority ? adapter.priorityFilterCount == 0 : adapter.macFilterCount <= 1) return ndis::status::kNotAccepted;
    const std::uint32_t last = priority ? kPriorities : kMacSlots;
    for (std::uint32_t k = 1; k <= last; ++k) {
        VmqFilterSlot& slot = adapter.oid.slots[k];
        // Filter id and queue id must both match. Empty slots hold zeros and could match ids of
        // zero, so the in-use masks are tested as well before a slot is touched.
        if (slot.filterId != c.filterId || slot.queueId != c.queueId) continue;
        const std::uint32_t p = k - 1;
        if (!priority && (adapter.macFilterMask >> k & 1)) {
            WriteMacRegister(adapter, kFilterLow + 8 * k, 0);
            WriteMacRegister(adapter, kFilterHigh + 8 * k, 0);
            slot = {};
            adapter.filters[k] = {};
            adapter.macFilterMask &= ~(std::uint64_t{1} << k);
            --adapter.macFilterCount;
        } else if (priority && (adapter.priorityFilterMask >> p & 1)) {
            slot = {};
            adapter.filters[k] = {};
            --adapter.priorityFilterCount;
            adapter.priorityFilterMask &= ~(1u << p);
            const std::uint32_t select = MacRegister(adapter, kPrioritySelect);
            // When the last priority filter goes, the whole register is zeroed, including the 0x2
            // bit set with each one. Otherwise just the two queue bits are cleared: for p = 3 the
            // mask is 0xC00000.
            WriteMacRegister(adapter, kPrioritySelect,
                             adapter.priorityFilterCount == 0 ? 0 : select & ~(0x3u << (16 + 2 * p)));
        } else {
            continue;
        }
        std::uint32_t index = 0;
        RxQueue* queue = findQueue(adapter, c.queueId, &index);
        // The slot has been released by this point whatever the queue's state; what follows only
        // updates the queue's own record.
        if (!queue || (queue->queueState != kFiltered && queue->queueState != kRunning)) continue;
        VmqQueue& vmq = adapter.oid.vmq[index];
        if (priority) {
            vmq.priorityMask &= ~(1u << p);
        } else {
            vmq.macMask &= ~(std::uint64_t{1} << k);
        }
        if (vmq.macMask == 0 && vmq.priorityMask == 0) {
            // A queue whose allocation is not complete returns to 1 and a running one becomes
            // paused; FreeReceiveQueue accepts both.
            SetReceiveQueueState(*queue, queue->queueState == kFiltered ? kAllocated : kPaused);
        }
    }
    return ndis::status::kSuccess;
}

// Runs a method request and sets its byte counts. The handlers work in the request's own buffer,
// so the reply is as long as the input.
NdisStatus HandleOidMethod(PcieAdapter& adapter, ndis::OidRequest& request) {
    request.bytesWritten = request.bytesRead = request.bytesNeeded = 0;
    // Once the device has been removed by surprise, requests stop here, before a handler could
    // reach its registers.
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return ndis::status::kNotAccepted;
    void* buffer = request.informationBuffer;
    const std::uint32_t input = request.informationBufferLength;
    NdisStatus status = ndis::status::kInvalidOid;
    switch (request.oid) {
    case oid::kReceiveFilterAllocateQueue:
        status = adapter.kw.vmq ? allocateQueue(adapter, buffer, input) : ndis::status::kNotSupported;
        break;
    case oid::kReceiveFilterSetFilter:
        status = adapter.kw.vmq ? setFilter(adapter, buffer, input) : ndis::status::kNotSupported;
        break;
    case oid::kReceiveFilterQueueAllocationComplete:
        status = adapter.kw.vmq ? completeAllocation(adapter, buffer, input) : ndis::status::kNotSupported;
        break;
    default: break;
    }
    if (status != ndis::status::kSuccess) return status;
    if (request.outputBufferLength < input) {
        request.bytesNeeded = input;  // the work is done all the same
        return ndis::status::kBufferTooShort;
    }
    request.bytesRead = request.bytesWritten = input;
    return ndis::status::kSuccess;
}

}  // namespace qe1677
