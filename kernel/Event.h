#pragma once
// A kernel event. A waiting context hands the baton on (Context.h): other contexts and the
// machine's scheduled events run on the virtual clock until the event is set or the time-out has
// passed, so a wait costs no real time and ends at the exact virtual moment it would end on the
// machine.

#include <atomic>
#include <chrono>
#include <optional>

#include "kernel/Status.h"

namespace kern {

class Event {
public:
    enum class Kind {
        Notification,     // stays set until cleared; releases every waiter
        Synchronization,  // a satisfied wait clears it again
    };

    explicit Event(Kind kind = Kind::Notification, bool set = false) : kind_(kind), set_(set) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set() { set_ = true; }
    void clear() { set_ = false; }
    bool isSet() const { return set_; }

    // status::kSuccess once set, status::kTimeout when `timeout` passed first. No time-out waits
    // for as long as it takes; a wait nothing can end then is a bug check (the machine would
    // hang). A synchronization event releases one waiter: the first to see it set. A zero time-out only tests the event and may be used at any level; any other wait at
    // DISPATCH level is a bug check.
    NtStatus wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

private:
    NtStatus satisfied();

    Kind kind_;
    std::atomic<bool> set_;
};

}  // namespace kern
