#pragma once
// The simulated machine's one virtual clock and event scheduler.
//
// Time is a count of nanoseconds since the machine was powered on. It moves only when someone
// advances it: a sleep, a USB transfer or register access charging its bus time, a test.
// Advancing runs every event that falls due, in order of due time and, for equal times, in the
// order the events were scheduled, each with the clock set to its own due time. So a fifteen
// second reset delay costs no real time and every run of a test sees the same order of events.
//
// An advance made outside every event is a point where the kernel may let other work run first
// (an interrupt that fell due preempts the code that moves the clock): the clock calls its
// preemption hook there: before each event it runs and, after the last, before the clock moves
// on to the advance's end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

using Nanos = std::int64_t;

constexpr Nanos kMicrosecond = 1'000;
constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kSecond = 1'000'000'000;

class Clock {
public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    Nanos now() const;

    // Runs `action` when the clock reaches now() + delay (a negative delay counts as 0).
    EventId scheduleAfter(Nanos delay, Action action);
    EventId scheduleAt(Nanos due, Action action);
    // True when the event was still pending and is now dropped.
    bool cancel(EventId id);
    bool pending(EventId id) const;

    // Moves the clock forward by `delta`, running what falls due on the way.
    void advance(Nanos delta);
    void advanceTo(Nanos when);
    // Runs pending events, jumping the clock to each, until none is left or `limit` is reached.
    void runUntilIdle(Nanos limit);
    // Runs the earliest event due at or before `limit`, the clock jumping to it; false when none
    // is. A waiter steps with it so that it stops as soon as what it waits for has happened.
    bool runNext(Nanos limit);

    // Back to power-on: time 0 and nothing pending. For a new machine, never mid-run. The limit
    // stays.
    void reset();

    // A time the clock may not pass (none: 0). Moving past it stops the process with a message
    // on standard error: a test that waits for ever on the virtual clock fails at once instead
    // of running into its real-time time-out.
    void setLimit(Nanos limit);
    Nanos limit() const;
    // Called at each preemption point of an advance (see above); null: none.
    void setPreemptionHook(Action hook);

    // While one lives, advances add to `spent` instead of moving the clock, and run nothing: a
    // bus stand-in learns what a transfer costs on the bus and completes it at that time from an
    // event, while its caller waits. Not nested; only the context holding the baton uses one.
    class Tally {
    public:
        Tally(Clock& clock, Nanos& spent);
        ~Tally();
        Tally(const Tally&) = delete;
        Tally& operator=(const Tally&) = delete;

    private:
        Clock& clock_;
    };

private:
    struct Key {
        Nanos due;
        EventId seq;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
    };
    struct Event {
        Key key;
        Action action;
    };
    // Orders events_ as a heap whose top is the earliest event.
    static bool later(const Event& a, const Event& b) { return b.key < a.key; }
    // Takes the earliest event due at or before `until`, or returns false; with `reach`, when
    // none is, the clock moves on to `until` in the same step.
    bool takeDue(Nanos until, Key& key, Action& action, bool reach = false);
    // Stops the process when `when` lies past the limit. Called under the lock.
    void checkLimit(Nanos when) const;
    void run(Action& action);
    void preemptionPoint();

    // The lock guards the events and every change of the time; now() reads the time without it.
    // Recursive: a cancelled event's captures are destroyed under it, and may reach the clock.
    mutable std::recursive_mutex mutex_;
    std::atomic<Nanos> now_{0};
    Nanos limit_ = 0;
    EventId nextId_ = 1;
    // Pending events: a heap (a vector, no allocation per event). The few pending at a time make
    // the linear search of a cancel cheaper than a tree's allocations.
    std::vector<Event> events_;
    int eventDepth_ = 0;  // events running now, one inside another's advance
    Action preemptionHook_;
    std::atomic<Nanos*> tally_{nullptr};
};

// The process-wide clock of the simulated machine.
Clock& clock();

// The events one device model has on the process-wide clock: each runs under the model's lock
// and leaves the list when it runs; cancelAll drops those still pending (the model going away, or
// powering on afresh). The model holds its lock while it calls these.
class DeviceEvents {
public:
    explicit DeviceEvents(std::recursive_mutex& mutex) : mutex_(mutex) {}
    ~DeviceEvents() { cancelAll(); }
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    // Runs `action` `delay` from now, at once when `delay` is 0.
    void after(Nanos delay, Clock::Action action);
    void cancelAll();

private:
    std::recursive_mutex& mutex_;
    std::vector<Clock::EventId> events_;
};

}  // namespace sim
