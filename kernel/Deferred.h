#pragma once
// Deferred work of the kernel: DPCs, timers and work items. Each run of a routine is a context of
// its own (Context.h): a DPC and a timer's routine at DISPATCH level, a work item's at PASSIVE.
//
// The objects live in the driver's memory. Freeing one whose routine is queued or whose timer is
// set would leave the kernel calling into freed memory: that is a bug check, as the verifier
// makes it.

#include <functional>
#include <string>

#include "sim/Clock.h"

namespace kern {

class Dpc {
public:
    Dpc(std::string name, std::function<void()> routine);
    ~Dpc();
    Dpc(const Dpc&) = delete;
    Dpc& operator=(const Dpc&) = delete;

    // Queues the routine; false when it is queued already (it runs once for both).
    bool queue();
    bool queued() const { return queued_; }
    // The processor its routine runs on from the next queueing on (0 until set).
    void setTargetProcessor(std::uint32_t processor) { processor_ = processor; }

private:
    std::string name_;
    std::function<void()> routine_;
    std::uint32_t processor_ = 0;
    bool queued_ = false;
};

class Timer {
public:
    Timer(std::string name, std::function<void()> routine);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Sets the timer to expire `dueIn` from now and, with a period, every `period` after that;
    // true when it was set already (the earlier setting is replaced).
    bool set(sim::Nanos dueIn, sim::Nanos period = 0);
    // True when the timer was set and now is not. A routine whose expiry has come runs all the
    // same.
    bool cancel();
    bool isSet() const { return event_ != 0; }
    // An expiry whose routine has not started yet. Expiries that come while it is queued run
    // with it: the routine runs once for all of them.
    bool routineQueued() const { return routineQueued_; }

private:
    void expire(sim::Nanos due);

    std::string name_;
    std::function<void()> routine_;
    sim::Nanos period_ = 0;
    sim::Clock::EventId event_ = 0;
    bool routineQueued_ = false;
};

class WorkItem {
public:
    explicit WorkItem(std::string name);
    ~WorkItem();
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    // Runs `routine` at PASSIVE level in a context of its own. Queuing the item again before its
    // routine has started is a bug check. The routine may free the item.
    void queue(std::function<void()> routine);
    bool queued() const { return queued_; }

private:
    std::string name_;
    bool queued_ = false;
};

}  // namespace kern
