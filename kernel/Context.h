#pragma once
// Execution contexts. A user request, a DPC, a timer callback, a work item and an interrupt each
// run in a context of their own, and one baton lets exactly one context run at a time. A context
// keeps the baton until it waits (an event, a sleep, a mutex another context holds), is
// preempted or returns; then the baton goes to the first context that can run (one never
// started, or one whose wait is over), interrupts before DPCs and timers before the rest, each
// level in the order they were queued or began to wait. When none can, the waiting context
// itself runs the machine's next scheduled event on the virtual clock, so time moves only while
// everyone waits, and a run of the same workload repeats exactly.
//
// So a mutex held across a sleep blocks the others as it would on the machine (they wait, the
// clock moves to the end of the sleep) instead of hanging it, and a work item that waits for a
// DPC lets the DPC run.
//
// Every clock advance made by a context below DISPATCH level (a register access, a transfer
// charging its bus time, a stall) is a preemption point: the interrupts that fell due run first,
// then the DPCs and timers, and the preempted context goes on before any other of its level. So
// a PCIe interrupt raised in the middle of a long USB sequence gets its ISR at once, and a
// missing lock between a DPC and a work item shows as it would on the machine.
//
// A host thread that reaches the machine (the program's, a test's, a caller of the Java
// library) is a user context of its own, running on the thread's stack; it takes the baton when
// no other context runs, so calls from two host threads in turn run as from one. Deferred
// contexts run on fibers, a few stacks reused one context after another: no host thread is
// made for any of them. Device models' scheduled events still run inline, in whichever context
// moves the clock: they stand for the hardware, not for driver code; an event that completes
// driver work queues a context for it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Irql.h"
#include "sim/Clock.h"

namespace kern {

enum class ContextKind : std::uint8_t { User, Dpc, Timer, WorkItem, Interrupt };

// The IRQL a context of `kind` starts and must end at.
Irql contextIrql(ContextKind kind);

// Queues `body` to run in a context of its own once the baton reaches it (after every context of
// its level queued before it), on `processor` (the number the running code is told it runs on;
// the baton still runs one context at a time). Returning from `body` with a raised IRQL or with a
// spin lock or a mutex held is a bug check.
void queueContext(ContextKind kind, std::string name, std::function<void()> body, std::uint32_t processor = 0);
// The processor the running context runs on: 0 for user contexts and what was not queued for
// another.
std::uint32_t currentProcessor();

// The calling context waits until `done()` holds (true) or the virtual clock reaches `deadline`
// (false). The other contexts and the machine's events run meanwhile. `what` names the wait for
// the bug checks: waiting at DISPATCH level, and waiting without a deadline for what nothing will
// ever bring about (every context waits and nothing is scheduled). `done` is evaluated by
// whichever context holds the baton.
bool waitUntil(const std::function<bool()>& done, std::optional<sim::Nanos> deadline,
               const char* what);

// Sleeps for `delay` of virtual time, handing the baton on (a bug check at DISPATCH level).
void sleepFor(sim::Nanos delay);
// Lets every context that can run now (one never started, or one whose wait is over) run before
// the calling context goes on; the clock does not move for it. A user-mode call that blocks on
// the machine (a transfer) ends with it, so another thread whose time-out ran out meanwhile runs
// as it would have.
void yieldToReady();
// Spins for `delay` without giving up the baton: the clock moves and the devices' events run, but
// no other context does. Allowed at any level.
void stallExecution(sim::Nanos delay);

// Spin locks and mutexes held by the running context; the locks count them.
struct HeldLocks {
    int spinLocks = 0;
    int mutexes = 0;
    friend bool operator==(const HeldLocks&, const HeldLocks&) = default;
};
HeldLocks& heldLocks();
// The running context's IRQL (Irql.h reads and sets it) and last error (the system keeps one per
// thread; a context stands for a thread).
Irql& runningIrql();
std::uint32_t& runningLastError();
// An identity of the running context, for lock ownership.
const void* currentContextId();
// The name of the running context ("user" for the root).
const std::string& currentContextName();

// Checks that a driver's routine returns as it was entered: at the same IRQL, holding the same
// locks. `routine` names it in the bug check ("MiniportHaltEx returned with a spin lock held").
class ReturnCheck {
public:
    explicit ReturnCheck(const char* routine);
    ~ReturnCheck();
    ReturnCheck(const ReturnCheck&) = delete;
    ReturnCheck& operator=(const ReturnCheck&) = delete;

private:
    const char* routine_;
    Irql irql_;
    HeldLocks held_;
};

// What the baton did, for tests: contexts starting, waiting, resuming and ending, in order.
struct ContextEvent {
    enum class What : std::uint8_t { Start, Wait, Resume, End };
    sim::Nanos time = 0;
    What what = What::Start;
    std::string name;
    friend bool operator==(const ContextEvent&, const ContextEvent&) = default;
};
std::vector<ContextEvent> contextLog();
void clearContextLog();

// Drops every queued context and unwinds the waiting ones, whose stacks are used again (a new
// machine; from a host thread's context, never while a request is under way).
void resetContexts();

}  // namespace kern
