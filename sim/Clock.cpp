/*
 * Keeps a virtual time and a heap of timed actions, and runs each action after jumping the time to
 * it. Scheduling pushes onto the heap; every way of advancing or stepping fetches its work through
 * takeDue, which changes heap and time together under the lock, and then calls the action through
 * run after that lock is released. An action may therefore schedule, cancel or advance again.
 * DeviceEvents builds on this, tying a model's events to the model's own lock and list.
 */
#include "sim/Clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim {

Nanos Clock::now() const {
    return now_.load(std::memory_order_acquire);
}

Clock::EventId Clock::scheduleAfter(Nanos delay, Action action) {
    return scheduleAt(now() + std::max<Nanos>(delay, 0), std::move(action));
}

Clock::EventId Clock::scheduleAt(Nanos due, Action action) {
    std::lock_guard lock(mutex_);
    const EventId id = nextId_++;
    // A due time already past is raised to the present: due 40 at time 100 is stored as 100. The
    // relaxed load is enough because now_ is stored only under this lock.
    events_.push_back({{std::max(due, now_.load(std::memory_order_relaxed)), id}, std::move(action)});
    std::push_heap(events_.begin(), events_.end(), later);
    return id;
}

bool Clock::cancel(EventId id) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(events_, id, [](const Event& e) { return e.key.seq; });
    if (it == events_.end()) return false;
    if (it != events_.end() - 1) {
        *it = std::move(events_.back());
        events_.pop_back();
        // The element moved into the gap may belong higher or lower than the one it replaces, so
        // the whole heap is rebuilt.
        std::make_heap(events_.begin(), events_.end(), later);
    } else {
        events_.pop_back();
    }
    return true;
}

bool Clock::pending(EventId id) const {
    std::lock_guard lock(mutex_);
    // An event leaves the heap before its action runs, so it no longer counts as pending inside
    // its own action.
    return std::ranges::find(events_, id, [](const Event& e) { return e.key.seq; }) != events_.end();
}

void Clock::checkLimit(Nanos when) const {
    if (limit_ == 0 || when <= limit_) return;
    std::fprintf(stderr,
                 "sim: the virtual clock was to pass its limit of %lld ms (now %lld ms, asked for %lld ms): "
                 "something waits for ever; a test that needs longer raises sim::clock().setLimit\n",
                 static_cast<long long>(limit_ / kMillisecond), static_cast<long long>(now() / kMillisecond),
                 static_cast<long long>(when / kMillisecond));
    std::fflush(stderr);
    std::abort();
}

void Clock::setLimit(Nanos limit) {
    std::lock_guard lock(mutex_);
    limit_ = std::max<Nanos>(limit, 0);
}

Nanos Clock::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

bool Clock::takeDue(Nanos until, Key& key, Action& action, bool reach) {
    std::lock_guard lock(mutex_);
    if (events_.empty() || events_.front().key.due > until) {
        if (reach) {
            checkLimit(until);
            // Only a later time is stored, so an `until` in the past leaves the clock where it is.
            if (until > now()) now_.store(until, std::memory_order_release);
        }
        return false;
    }
    std::pop_heap(events_.begin(), events_.end(), later);
    Event& first = events_.back();
    checkLimit(first.key.due);
    key = first.key;
    action = std::move(first.action);
    events_.pop_back();
    // The time is set before the caller runs the action: with the clock at 10 and an event due at
    // 40, the action reads 40 from now().
    if (key.due > now()) now_.store(key.due, std::memory_order_release);
    return true;
}

void Clock::run(Action& action) {
    ++eventDepth_;
    action();
    --eventDepth_;
}

void Clock::preemptionPoint() {
    // Inside an event the advance is the device's own (a model charging bus time): nothing else
    // runs in the middle of it.
    if (eventDepth_ == 0 && preemptionHook_) preemptionHook_();
}

void Clock::advanceTo(Nanos when) {
    if (Nanos* spent = tally_.load(std::memory_order_relaxed)) {
        *spent += std::max<Nanos>(when - now(), 0);
        return;
    }
    // An event may schedule further events or advance the clock itself (a device charging bus
    // time); each is taken under the lock and run outside it. The last look finds none due and
    // moves the clock to `when`.
    Key key{};
    Action action;
    for (;;) {
        // The hook comes before the look at the heap, so an event it schedules within `when` is
        // still found by this pass.
        preemptionPoint();
        if (!takeDue(when, key, action, true)) break;
        run(action);
    }
}

void Clock::advance(Nanos delta) {
    advanceTo(now() + std::max<Nanos>(delta, 0));
}

void Clock::runUntilIdle(Nanos limit) {
    Key key{};
    Action action;
    for (;;) {
        preemptionPoint();
        // Without `reach` the clock stays at the last event run instead of moving on to `limit`.
        if (!takeDue(limit, key, action)) break;
        run(action);
    }
}

bool Clock::runNext(Nanos limit) {
    Key key{};
    Action action;
    if (!takeDue(limit, key, action)) return false;
    run(action);
    return true;
}

void Clock::reset() {
    std::lock_guard lock(mutex_);
    now_.store(0, std::memory_order_release);
    // nextId_ keeps counting, so an ID handed out before the reset can't match a later event.
    events_.clear();
}

void Clock::setPreemptionHook(Action hook) {
    std::lock_guard lock(mutex_);
    preemptionHook_ = std::move(hook);
}

Clock::Tally::Tally(Clock& clock, Nanos& spent) : clock_(clock) {
    clock_.tally_.store(&spent, std::memory_order_relaxed);
}

Clock::Tally::~Tally() {
    clock_.tally_.store(nullptr, std::memory_order_relaxed);
}

Clock& clock() {
    // Never destroyed: the machine, which is destroyed at process exit too, cancels its devices'
    // events on the way out.
    static Clock& instance = *new Clock;
    return instance;
}

void DeviceEvents::after(Nanos delay, Clock::Action action) {
    if (delay == 0) return action();
    // The action needs its own ID to leave the list, but the ID exists only once scheduleAfter
    // returns, hence the shared slot filled afterwards. The caller's hold on the model's lock
    // keeps an event run by another thread waiting until the ID is both stored and listed.
    auto id = std::make_shared<Clock::EventId>();
    *id = clock().scheduleAfter(delay, [this, id, action = std::move(action)] {
        std::lock_guard lock(mutex_);
        std::erase(events_, *id);
        action();
    });
    events_.push_back(*id);
}

void DeviceEvents::cancelAll() {
    for (Clock::EventId id : events_) clock().cancel(id);
    events_.clear();
}

}  // namespace sim
