#include "kernel/Event.h"

#include <limits>

#include "kernel/BugCheck.h"
#include "kernel/Irql.h"
#include "sim/Clock.h"

namespace kern {

NtStatus Event::satisfied() {
    if (kind_ == Kind::Synchronization) set_ = false;
    return status::kSuccess;
}

NtStatus Event::wait(std::optional<std::chrono::nanoseconds> timeout) {
    if (set_) return satisfied();
    if (timeout && timeout->count() <= 0) return status::kTimeout;
    checkMayWait("waiting on an event");

    sim::Clock& clock = sim::clock();
    const sim::Nanos deadline =
        timeout ? clock.now() + timeout->count() : std::numeric_limits<sim::Nanos>::max();
    while (!set_) {
        if (clock.runNext(deadline)) continue;
        if (!timeout) bugCheck("waiting without a time-out for an event that nothing will set");
        clock.advanceTo(deadline);
        return status::kTimeout;
    }
    return satisfied();
}

}  // namespace kern
