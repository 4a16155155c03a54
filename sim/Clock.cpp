#include "sim/Clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sim {

Nanos Clock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::EventId Clock::scheduleAfter(Nanos delay, Action action) {
    std::lock_guard lock(mutex_);
    return scheduleAt(now_ + std::max<Nanos>(delay, 0), std::move(action));
}

Clock::EventId Clock::scheduleAt(Nanos due, Action action) {
    std::lock_guard lock(mutex_);
    const EventId id = nextId_++;
    due = std::max(due, now_);
    events_.emplace(Key{due, id}, std::move(action));
    dueOf_.emplace(id, due);
    return id;
}

bool Clock::cancel(EventId id) {
    std::lock_guard lock(mutex_);
    auto it = dueOf_.find(id);
    if (it == dueOf_.end()) return false;
    events_.erase(Key{it->second, id});
    dueOf_.erase(it);
    return true;
}

bool Clock::pending(EventId id) const {
    std::lock_guard lock(mutex_);
    return dueOf_.count(id) != 0;
}

void Clock::checkLimit(Nanos when) const {
    if (limit_ == 0 || when <= limit_) return;
    std::fprintf(stderr,
                 "sim: the virtual clock was to pass its limit of %lld ms (now %lld ms, asked for %lld ms): "
                 "something waits for ever; a test that needs longer raises sim::clock().setLimit\n",
                 static_cast<long long>(limit_ / kMillisecond), static_cast<long long>(now_ / kMillisecond),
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

bool Clock::takeDue(Nanos until, Key& key, Action& action) {
    std::lock_guard lock(mutex_);
    if (events_.empty() || events_.begin()->first.due > until) return false;
    auto first = events_.begin();
    checkLimit(first->first.due);
    key = first->first;
    action = std::move(first->second);
    events_.erase(first);
    dueOf_.erase(key.seq);
    now_ = std::max(now_, key.due);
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
    {
        std::lock_guard lock(mutex_);
        if (tally_) {
            *tally_ += std::max<Nanos>(when - now_, 0);
            return;
        }
    }
    // An event may schedule further events or advance the clock itself (a device charging bus
    // time); each is taken under the lock and run outside it.
    Key key{};
    Action action;
    for (;;) {
        preemptionPoint();
        if (!takeDue(when, key, action)) break;
        run(action);
    }
    std::lock_guard lock(mutex_);
    checkLimit(when);
    now_ = std::max(now_, when);
}

void Clock::advance(Nanos delta) {
    advanceTo(now() + std::max<Nanos>(delta, 0));
}

void Clock::runUntilIdle(Nanos limit) {
    Key key{};
    Action action;
    for (;;) {
        preemptionPoint();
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
    now_ = 0;
    events_.clear();
    dueOf_.clear();
}

void Clock::setPreemptionHook(Action hook) {
    std::lock_guard lock(mutex_);
    preemptionHook_ = std::move(hook);
}

Clock::Tally::Tally(Clock& clock, Nanos& spent) : clock_(clock) {
    std::lock_guard lock(clock_.mutex_);
    clock_.tally_ = &spent;
}

Clock::Tally::~Tally() {
    std::lock_guard lock(clock_.mutex_);
    clock_.tally_ = nullptr;
}

Clock& clock() {
    // Never destroyed: the machine, which is destroyed at process exit too, cancels its devices'
    // events on the way out.
    static Clock& instance = *new Clock;
    return instance;
}

void DeviceEvents::after(Nanos delay, Clock::Action action) {
    if (delay == 0) return action();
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
