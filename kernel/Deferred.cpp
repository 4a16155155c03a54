/*
 * Turns a DPC, a timer expiry or a work item into one queueContext call whose body clears the
 * queued flag and then runs the routine. A timer first goes through the virtual clock: set
 * schedules an event, and that event calls expire, which queues the context. Queued bodies and
 * clock events hold the object's address, so the object must outlive them; the destructors check
 * this.
 */
#include "kernel/Deferred.h"

#include "kernel/BugCheck.h"
#include "kernel/Context.h"

namespace kern {

Dpc::Dpc(std::string name, std::function<void()> routine)
    : name_(std::move(name)), routine_(std::move(routine)) {}

Dpc::~Dpc() {
    if (queued_) bugCheck("the DPC " + name_ + " was freed while queued");
}

bool Dpc::queue() {
    if (queued_) return false;
    queued_ = true;
    queueContext(
        ContextKind::Dpc, name_,
        [this] {
            // Cleared before the routine runs, so the routine can queue its own DPC again.
            queued_ = false;
            routine_();
        },
        processor_);
    return true;
}

Timer::Timer(std::string name, std::function<void()> routine)
    : name_(std::move(name)), routine_(std::move(routine)) {}

Timer::~Timer() {
    if (event_) bugCheck("the timer " + name_ + " was freed while set");
    if (routineQueued_) bugCheck("the timer " + name_ + " was freed while its routine was queued");
}

bool Timer::set(sim::Nanos dueIn, sim::Nanos period) {
    const bool wasSet = cancel();
    period_ = period;
    const sim::Nanos due = sim::clock().now() + std::max<sim::Nanos>(dueIn, 0);
    event_ = sim::clock().scheduleAt(due, [this, due] { expire(due); });
    return wasSet;
}

bool Timer::cancel() {
    if (!event_) return false;
    sim::clock().cancel(event_);
    event_ = 0;
    return true;
}

void Timer::expire(sim::Nanos due) {
    event_ = 0;
    // A periodic timer keeps its beat from the time it was due, however late its routine runs.
    if (period_ > 0) {
        // Due at 100 with period 50, the next expiry is 150 even if the routine runs at 170.
        const sim::Nanos next = due + period_;
        event_ = sim::clock().scheduleAt(next, [this, next] { expire(next); });
    }
    // Its DPC is one object: queued already, it is not queued again, and runs once for both.
    if (routineQueued_) return;
    routineQueued_ = true;
    queueContext(ContextKind::Timer, name_, [this] {
        routineQueued_ = false;
        routine_();
    });
}

WorkItem::WorkItem(std::string name) : name_(std::move(name)) {}

WorkItem::~WorkItem() {
    if (queued_) bugCheck("the work item " + name_ + " was freed while queued");
}

void WorkItem::queue(std::function<void()> routine) {
    if (queued_) bugCheck("the work item " + name_ + " was queued again before it ran");
    queued_ = true;
    queueContext(ContextKind::WorkItem, name_, [this, routine = std::move(routine)] {
        // The routine may free the item, so the item is not touched after it starts; the closure
        // holds the routine itself.
        queued_ = false;
        routine();
    });
}

}  // namespace kern
