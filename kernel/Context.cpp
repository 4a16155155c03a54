#include "kernel/Context.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/BugCheck.h"

namespace kern {

namespace {

struct Context {
    ContextKind kind = ContextKind::User;
    std::string name;
    std::function<void()> body;
    bool started = false;
    HeldLocks held;
    // While the context waits: what ends the wait.
    const std::function<bool()>* done = nullptr;
    std::optional<sim::Nanos> deadline;
    std::uint32_t processor = 0;  // what currentProcessor answers in it
};

// Only the baton's holder touches the queue, the log and the contexts; the mutex orders the
// hand-over between the threads.
struct Baton {
    std::mutex mutex;
    std::condition_variable handedOver;
    Context* holder = nullptr;
    std::deque<Context*> queue;  // never started, or waiting; in the order they got there
    std::vector<ContextEvent> log;
};

Baton& baton() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while a context's thread still waits on it.
    static Baton& instance = *new Baton;
    return instance;
}

thread_local Context* t_current = nullptr;

// The running context; a thread that is none yet (the program's, a test's) is the root user
// context, and holds the baton whenever no other context runs.
Context& current() {
    if (!t_current) {
        t_current = new Context{ContextKind::User, "user", {}, true, {}, nullptr, std::nullopt};
        Baton& b = baton();
        std::lock_guard lock(b.mutex);
        if (!b.holder) b.holder = t_current;
    }
    return *t_current;
}

void note(ContextEvent::What what, const Context& context) {
    baton().log.push_back({sim::clock().now(), what, context.name});
}

bool canRun(const Context& context) {
    if (!context.started) return true;
    if (context.deadline && sim::clock().now() >= *context.deadline) return true;
    return context.done && (*context.done)();
}

Context* takeFirstThatCanRun() {
    std::deque<Context*>& queue = baton().queue;
    auto it = std::find_if(queue.begin(), queue.end(), [](Context* c) { return canRun(*c); });
    if (it == queue.end()) return nullptr;
    Context* next = *it;
    queue.erase(it);
    return next;
}

std::optional<sim::Nanos> earliestDeadline(std::optional<sim::Nanos> own) {
    for (const Context* waiting : baton().queue) {
        if (waiting->deadline && (!own || *waiting->deadline < *own)) own = waiting->deadline;
    }
    return own;
}

void run(Context* context);

// Gives the baton to `next` (starting its thread when it never ran); the caller's thread then
// sleeps until the baton comes back to `self`, or for good when `self` is null.
void handTo(Context* next, Context* self) {
    note(next->started ? ContextEvent::What::Resume : ContextEvent::What::Start, *next);
    Baton& b = baton();
    std::unique_lock lock(b.mutex);
    b.holder = next;
    if (!next->started) {
        next->started = true;
        std::thread(run, next).detach();
    }
    b.handedOver.notify_all();
    if (self) b.handedOver.wait(lock, [&] { return b.holder == self; });
}

std::string irqlText(Irql irql) { return std::to_string(static_cast<int>(irql)); }

void checkReturn(const std::string& routine, Irql enteredAt, const HeldLocks& entered) {
    const HeldLocks& now = heldLocks();
    if (now.spinLocks > entered.spinLocks) bugCheck(routine + " returned with a spin lock held");
    if (now.mutexes > entered.mutexes) bugCheck(routine + " returned with a mutex held");
    if (now.spinLocks < entered.spinLocks || now.mutexes < entered.mutexes) {
        bugCheck(routine + " released a lock it did not take");
    }
    if (currentIrql() != enteredAt) {
        bugCheck(routine + " returned at IRQL " + irqlText(currentIrql()) + ", entered at " +
                 irqlText(enteredAt));
    }
}

void run(Context* context) {
    Baton& b = baton();
    {
        std::unique_lock lock(b.mutex);
        b.handedOver.wait(lock, [&] { return b.holder == context; });
    }
    t_current = context;
    const Irql level = contextIrql(context->kind);
    raiseIrql(level);
    context->body();
    checkReturn("the " + context->name + " context", level, HeldLocks{});
    note(ContextEvent::What::End, *context);

    // The first context that can run goes on; when none can, the first waiting one does, and
    // runs the machine until one can (the root always waits while another context runs).
    Context* next = takeFirstThatCanRun();
    if (!next) {
        if (b.queue.empty()) bugCheck("a context ended with no context left to run");
        next = b.queue.front();
        b.queue.pop_front();
    }
    delete context;
    handTo(next, nullptr);
}

}  // namespace

Irql contextIrql(ContextKind kind) {
    switch (kind) {
    case ContextKind::Dpc:
    case ContextKind::Timer: return kDispatchLevel;
    case ContextKind::Interrupt: return kDeviceLevel;
    case ContextKind::User:
    case ContextKind::WorkItem: break;
    }
    return kPassiveLevel;
}

void queueContext(ContextKind kind, std::string name, std::function<void()> body, std::uint32_t processor) {
    current();
    auto* context = new Context{kind, std::move(name), std::move(body), false, {}, nullptr, std::nullopt};
    context->processor = processor;
    baton().queue.push_back(context);
}

bool waitUntil(const std::function<bool()>& done, std::optional<sim::Nanos> deadline,
               const char* what) {
    if (done()) return true;
    checkMayWait(what);
    Context& self = current();
    Baton& b = baton();
    sim::Clock& clock = sim::clock();
    for (;;) {
        if (done()) return true;
        if (Context* next = takeFirstThatCanRun()) {
            self.done = &done;
            self.deadline = deadline;
            b.queue.push_back(&self);
            note(ContextEvent::What::Wait, self);
            handTo(next, &self);
            self.done = nullptr;
            self.deadline.reset();
            // Given the baton because the time-out is over: the wait ends now, rather than the
            // baton going on to another context that can run (which may be waiting to be given
            // it back).
            if (deadline && clock.now() >= *deadline) return done();
            continue;
        }
        // Nobody else can run: this context moves the machine, never past the moment another
        // waiting context's time-out ends its wait.
        const std::optional<sim::Nanos> limit = earliestDeadline(deadline);
        if (clock.runNext(limit.value_or(std::numeric_limits<sim::Nanos>::max()))) continue;
        if (!limit) bugCheck(std::string(what) + " without a time-out for what nothing will set");
        clock.advanceTo(*limit);
        if (deadline && clock.now() >= *deadline) return done();
    }
}

void sleepFor(sim::Nanos delay) {
    checkMayWait("sleeping");
    const sim::Nanos deadline = sim::clock().now() + std::max<sim::Nanos>(delay, 0);
    waitUntil([] { return false; }, deadline, "sleeping");
}

void yieldToReady() {
    std::deque<Context*>& queue = baton().queue;
    if (std::none_of(queue.begin(), queue.end(), [](Context* c) { return canRun(*c); })) return;
    checkMayWait("yielding");
    static const std::function<bool()> kAlways = [] { return true; };
    Context& self = current();
    Context* next = takeFirstThatCanRun();
    self.done = &kAlways;
    queue.push_back(&self);
    note(ContextEvent::What::Wait, self);
    handTo(next, &self);
    self.done = nullptr;
}

void stallExecution(sim::Nanos delay) { sim::clock().advance(delay); }

HeldLocks& heldLocks() { return current().held; }

const void* currentContextId() { return &current(); }

const std::string& currentContextName() { return current().name; }

std::uint32_t currentProcessor() { return current().processor; }

ReturnCheck::ReturnCheck(const char* routine)
    : routine_(routine), irql_(currentIrql()), held_(heldLocks()) {}

ReturnCheck::~ReturnCheck() { checkReturn(routine_, irql_, held_); }

std::vector<ContextEvent> contextLog() { return baton().log; }

void clearContextLog() { baton().log.clear(); }

void resetContexts() {
    Context& root = current();
    Baton& b = baton();
    // A context that never started goes; one that waits is abandoned where it waits: its thread
    // sleeps until the process ends, since the baton never comes back to it.
    for (Context* c : b.queue) {
        if (!c->started) delete c;
    }
    b.queue.clear();
    b.log.clear();
    root.held = {};
    std::lock_guard lock(b.mutex);
    b.holder = &root;
}

}  // namespace kern
