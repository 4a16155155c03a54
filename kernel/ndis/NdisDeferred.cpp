// Sleeps, events, timer objects and I/O work items.

#include <chrono>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/ndis/NdisState.h"

namespace kern::ndis {

namespace {

// The adapter a driver-or-adapter handle names, for the objects it must free by its halt; null
// for a driver handle.
Adapter* owningAdapter(NdisHandle handle, const char* call) {
    // The pointer is only compared with the live set until it is found there; reading its kind
    // before that could touch freed memory.
    auto* object = static_cast<HandleObject*>(handle);
    if (!handle || !ndisState().live.count(object)) {
        bugCheck(std::string(call) + " was called with a handle NDIS did not give out");
    }
    if (object->kind() == HandleObject::Kind::Adapter) return static_cast<Adapter*>(object);
    if (object->kind() != HandleObject::Kind::Driver) {
        bugCheck(std::string(call) + " was called with a handle of neither a driver nor an adapter");
    }
    return nullptr;
}

// A timer handle around a kernel timer. The kernel timer's routine captures this object's address,
// so the object must stay in place and outlive any queued callback.
class TimerObject : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Timer;
    TimerObject(const TimerCharacteristics& characteristics, Adapter* owner)
        : HandleObject(kKind),
          function_(characteristics.timerFunction),
          context_(characteristics.functionContext),
          owner_(owner),
          timer_("timer", [this] { function_(nullptr, context_, nullptr, nullptr); }) {}

    kern::Timer& timer() { return timer_; }
    // The callback reads the context when it runs, so a new one also applies to a callback that is
    // queued but has not started.
    void setContext(void* context) { context_ = context; }
    Adapter* owner() const { return owner_; }

private:
    decltype(TimerCharacteristics::timerFunction) function_;
    void* context_;
    Adapter* owner_;
    kern::Timer timer_;
};

class IoWorkItem : public HandleObject {
public:
    static constexpr Kind kKind = Kind::WorkItem;
    explicit IoWorkItem(Adapter* owner) : HandleObject(kKind), owner_(owner), item_("work item") {}

    kern::WorkItem& item() { return item_; }
    Adapter* owner() const { return owner_; }

private:
    Adapter* owner_;
    kern::WorkItem item_;
};

}  // namespace

void mSleep(std::uint32_t microseconds) {
    // The check comes before the sleep so that a caller in a context that may not wait is caught
    // whatever the length asked for.
    checkMayWait("NdisMSleep");
    sleepFor(static_cast<sim::Nanos>(microseconds) * sim::kMicrosecond);
}

bool waitEvent(Event& event, std::uint32_t milliseconds) {
    // Zero milliseconds passes no timeout at all, which is different from a timeout of zero.
    std::optional<std::chrono::nanoseconds> timeout;
    if (milliseconds) timeout = std::chrono::milliseconds(milliseconds);
    // Any status other than success, such as a timeout, comes back as false.
    return event.wait(timeout) == kern::status::kSuccess;
}

NdisStatus allocateTimerObject(NdisHandle handle, const TimerCharacteristics* characteristics,
                               NdisHandle* timerObject) {
    *timerObject = nullptr;
    Adapter* owner = owningAdapter(handle, "NdisAllocateTimerObject");
    if (!headerAccepted(&characteristics->header, object_type::kTimerCharacteristics) ||
        !characteristics->timerFunction) {
        return status::kInvalidParameter;
    }
    auto* timer = newInPool<TimerObject>(characteristics->allocationTag, *characteristics, owner);
    if (!timer) return status::kResources;
    // Counted only once the timer exists; freeTimerObject takes the count back. A timer allocated
    // with a driver handle has no owner and is not counted.
    if (owner) ++owner->objects.timers;
    *timerObject = handleOf(*timer);
    return status::kSuccess;
}

bool setTimerObject(NdisHandle timerObject, std::int64_t dueTime, std::uint32_t periodMs,
                    void* functionContext) {
    auto& timer = handleAs<TimerObject>(timerObject, "NdisSetTimerObject");
    // A null context keeps the one from the allocation or from the last set that named one.
    if (functionContext) timer.setContext(functionContext);
    // 100 ns units: negative counts from now, positive is a point of the clock.
    const sim::Nanos due = dueTime < 0 ? -dueTime * 100 : dueTime * 100 - sim::clock().now();
    // A dueTime of -10000 makes due 1,000,000 ns, one millisecond from now, while the period is
    // given in whole milliseconds.
    return timer.timer().set(due, static_cast<sim::Nanos>(periodMs) * sim::kMillisecond);
}

bool cancelTimerObject(NdisHandle timerObject) {
    return handleAs<TimerObject>(timerObject, "NdisCancelTimerObject").timer().cancel();
}

void freeTimerObject(NdisHandle timerObject) {
    auto& timer = handleAs<TimerObject>(timerObject, "NdisFreeTimerObject");
    // Like the system, it cancels the timer and lets a callback already due run first.
    timer.timer().cancel();
    // The queued routine holds the timer's address, so deleting before it has run would leave it
    // calling into freed memory. The wait has no time limit.
    waitUntil([&] { return !timer.timer().routineQueued(); }, std::nullopt,
              "NdisFreeTimerObject waiting for its callback");
    // The owner is read from the timer, so the count must go down before the timer is deleted.
    if (Adapter* owner = timer.owner()) --owner->objects.timers;
    deleteInPool(&timer);
}

NdisHandle allocateIoWorkItem(NdisHandle handle) {
    Adapter* owner = owningAdapter(handle, "NdisAllocateIoWorkItem");
    auto* item = newInPool<IoWorkItem>(kWorkItemTag, owner);
    if (!item) return nullptr;
    // The adapter's count is matched by freeIoWorkItem; an item allocated with a driver handle
    // belongs to no adapter and is left out.
    if (owner) ++owner->objects.workItems;
    return handleOf(*item);
}

void queueIoWorkItem(NdisHandle workItem, IoWorkItemRoutine routine, void* context) {
    auto& item = handleAs<IoWorkItem>(workItem, "NdisQueueIoWorkItem");
    // Routine, context and handle are captured by value, so nothing of this call's frame is needed
    // when the routine runs. The routine gets the work item's handle as its second argument.
    item.item().queue([routine, context, workItem] { routine(context, workItem); });
}

void freeIoWorkItem(NdisHandle workItem) {
    auto& item = handleAs<IoWorkItem>(workItem, "NdisFreeIoWorkItem");
    // Done before the deletion, because the owner pointer lives in the item.
    if (Adapter* owner = item.owner()) --owner->objects.workItems;
    deleteInPool(&item);
}

}  // namespace kern::ndis
