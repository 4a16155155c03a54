/*
 * Events and threads are both a flag behind a handle: setEvent or the return of a thread's routine
 * sets it, and waitForSingleObject waits for it on the virtual clock. The handle is a small heap
 * object holding a shared reference to that flag. createEvent and createThread allocate it and
 * closeHandle deletes it, so a handle is closed once and not used afterwards.
 */
#include "platform/Threads.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kernel/Context.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Clock.h"

namespace plat {

namespace {

// What a handle names; a thread holds its own reference, so it outlives a closed handle.
struct Signal {
    // The kind decides whether setEvent and resetEvent accept the handle and whether a successful
    // wait clears the flag.
    enum class Kind { ManualEvent, AutoEvent, Thread };
    Signal(Kind k, bool initiallySet) : kind(k), set(initiallySet) {}
    Kind kind;
    std::atomic<bool> set;
};

bool isEvent(const Signal& s) { return s.kind != Signal::Kind::Thread; }

}  // namespace

struct WaitObject {
    std::shared_ptr<Signal> signal;
};

WaitHandle createEvent(bool manualReset, bool initiallySet) {
    if (failsByInjection("CreateEvent")) return nullptr;
    const auto kind = manualReset ? Signal::Kind::ManualEvent : Signal::Kind::AutoEvent;
    return new WaitObject{std::make_shared<Signal>(kind, initiallySet)};
}

namespace {

// Sets or clears an event; anything else is an invalid handle.
bool setEventState(WaitHandle event, bool state) {
    // Thread handles are refused, so a thread can be marked as ended only by its own routine
    // returning.
    if (event == nullptr || !isEvent(*event->signal)) {
        setLastError(err::kInvalidHandle);
        return false;
    }
    event->signal->set = state;
    return true;
}

}  // namespace

bool setEvent(WaitHandle event) { return setEventState(event, true); }

bool resetEvent(WaitHandle event) { return setEventState(event, false); }

WaitHandle createThread(std::function<void()> routine) {
    if (failsByInjection("CreateThread")) return nullptr;
    static std::atomic<unsigned> s_created{0};
    auto ended = std::make_shared<Signal>(Signal::Kind::Thread, false);
    kern::queueContext(kern::ContextKind::User, "thread " + std::to_string(++s_created),
                       [ended, routine = std::move(routine)] {
                           routine();
                           ended->set = true;
                       });
    return new WaitObject{std::move(ended)};
}

std::uint32_t waitForSingleObject(WaitHandle handle, std::uint32_t timeoutMs) {
    if (handle == nullptr) {
        setLastError(err::kInvalidHandle);
        return kWaitFailed;
    }
    // This is a reference and not a shared copy, so the handle has to stay open until the wait is
    // over.
    Signal& signal = *handle->signal;
    std::optional<sim::Nanos> deadline;
    // The deadline is fixed once, in virtual time: 500 ms asked at 2 s ends at 2.5 s. With
    // kInfinite it stays empty, which means no limit.
    if (timeoutMs != kInfinite) deadline = sim::clock().now() + sim::Nanos{timeoutMs} * sim::kMillisecond;
    // A zero time-out reads the flag once without entering waitUntil, so it gives no other context
    // a turn.
    const bool signalled = timeoutMs == 0 ? signal.set.load()
                                          : kern::waitUntil([&signal] { return signal.set.load(); },
                                                            deadline, "waiting for an object");
    if (!signalled) return kWaitTimeout;
    // Only an auto-reset event is used up by the wait. A manual-reset event or an ended thread
    // stays set, and later waits on it succeed at once.
    if (signal.kind == Signal::Kind::AutoEvent) signal.set = false;
    return kWaitObject0;
}

bool closeHandle(WaitHandle handle) {
    if (handle == nullptr) {
        setLastError(err::kInvalidHandle);
        return false;
    }
    delete handle;
    return true;
}

}  // namespace plat
