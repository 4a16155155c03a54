/*
 * Waits by testing the event's flag, at once or through waitUntil, and clears a synchronization
 * event on success.
 */
#include "kernel/Event.h"

#include "kernel/Context.h"
#include "kernel/Irql.h"
#include "sim/Clock.h"

namespace kern {

NtStatus Event::satisfied() {
    if (kind_ == Kind::Synchronization) set_ = false;
    return status::kSuccess;
}

NtStatus Event::wait(std::optional<std::chrono::nanoseconds> timeout) {
    if (set_) return satisfied();
    // The flag was tested first, so a zero time-out still succeeds on a set event.
    if (timeout && timeout->count() <= 0) return status::kTimeout;
    std::optional<sim::Nanos> deadline;
    if (timeout) deadline = sim::clock().now() + timeout->count();
    if (!waitUntil([this] { return set_.load(); }, deadline, "waiting on an event")) {
        return status::kTimeout;
    }
    return satisfied();
}

}  // namespace kern
