#pragma once
// Events and threads, as the program uses them: a worker thread that waits on an event with a
// time-out, and the thread that started it, which sets the event to stop it and waits for it to
// end.
//
// A thread is a context of the kernel (kernel/Context.h): one runs at a time, and it runs until
// it waits (an event, a sleep, another thread's end) or blocks in a transfer, when the others
// whose wait is over take their turn. So a timed wait ends at the exact virtual moment it would
// end on the machine and costs no real time, and a run repeats exactly. A new thread starts at
// its creator's next wait or transfer.
//
// Fault injection names: "CreateEvent", "CreateThread".

#include <cstdint>
#include <functional>

namespace plat {

struct WaitObject;
using WaitHandle = WaitObject*;  // null: none

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

// An event, set from the start when `initiallySet`. A manual-reset event stays set until reset;
// an auto-reset one is reset again by the wait it ends. Null with the last error set on failure.
WaitHandle createEvent(bool manualReset, bool initiallySet);
// False with last error 6 for a handle that is not an event.
bool setEvent(WaitHandle event);
bool resetEvent(WaitHandle event);

// A thread running `routine`; its handle is signalled once the routine has returned. Null with
// the last error set on failure.
WaitHandle createThread(std::function<void()> routine);

// Waits until `handle` is signalled (an event set, a thread ended) or `timeoutMs` of virtual time
// has passed (kInfinite: no limit): kWaitObject0 or kWaitTimeout; kWaitFailed with last error 6
// for no handle.
std::uint32_t waitForSingleObject(WaitHandle handle, std::uint32_t timeoutMs);

// Gives the handle up. A thread runs on whether or not its handle is still open.
bool closeHandle(WaitHandle handle);

}  // namespace plat
