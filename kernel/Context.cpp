#include "kernel/Context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>

#include "kernel/BugCheck.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELTRA_FIBER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTRA_FIBER_ANNOTATIONS 1
#endif
#endif

#ifdef KELTRA_FIBER_ANNOTATIONS
extern "C" {
void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, std::size_t size);
void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld, std::size_t* sizeOld);
}
#endif

namespace kern {

namespace {

namespace ctx = boost::context;

// A stack contexts run on: a host thread's own, or a fiber's that runs one deferred context after
// another (a worker), so no thread and no stack is made per DPC, timer run, work item or ISR.
struct Stack {
    ctx::fiber resumeAt;  // where it goes on while it is switched away from
    bool hostThread = false;
    // Its bounds, for the sanitizer's fiber switches (a host thread's: learnt at its first switch).
    const void* bottom = nullptr;
    std::size_t size = 0;
    void* fakeStack = nullptr;
};

struct Context {
    Context(ContextKind kind, std::string name, std::function<void()> body)
        : kind(kind), name(std::make_shared<const std::string>(std::move(name))), body(std::move(body)) {}

    ContextKind kind = ContextKind::User;
    // Shared with the log's entries, which a context adds several of in its life.
    std::shared_ptr<const std::string> name;
    std::function<void()> body;
    Stack* stack = nullptr;  // set once it started
    bool root = false;       // a host thread's own context, on that thread's stack
    HeldLocks held;
    Irql irql = kPassiveLevel;
    std::uint32_t lastError = 0;
    // While the context waits: what ends the wait.
    const std::function<bool()>* done = nullptr;
    std::optional<sim::Nanos> deadline;
    bool tornDown = false;  // the machine went away while it waited: its stack unwinds
    std::uint32_t processor = 0;  // what currentProcessor answers in it
};

// Thrown in a waiting context whose machine is torn down; its worker catches it.
struct TornDown {};

constexpr std::size_t kWorkerStackBytes = 1024 * 1024;

// Contexts of a higher level run before those of a lower one; within a level, in the order they
// got there.
int rank(const Context& context) {
    switch (context.kind) {
    case ContextKind::Interrupt: return 0;
    case ContextKind::Dpc:
    case ContextKind::Timer: return 1;
    case ContextKind::User:
    case ContextKind::WorkItem: break;
    }
    return 2;
}

struct Worker;

// Only the baton's holder touches the queue, the log, the workers and the contexts; the mutex
// orders the hand-over between host threads.
struct Baton {
    std::mutex mutex;
    std::condition_variable handedOver;
    std::atomic<Context*> holder = nullptr;
    std::deque<Context*> queue;  // never started, or waiting; in the order they got there
    int queuedAbovePassive = 0;  // of them, interrupts, DPCs and timers (never waiting)
    struct Noted {
        sim::Nanos time;
        ContextEvent::What what;
        std::shared_ptr<const std::string> name;
    };
    std::vector<Noted> log;
    std::vector<Worker*> idleWorkers;
    Context* tearingDown = nullptr;  // the root unwinding the waiting contexts
};

void preemptionPoint();

Baton& baton() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while a context still waits on it.
    static Baton& instance = [] () -> Baton& {
        sim::clock().setPreemptionHook(preemptionPoint);
        return *new Baton;
    }();
    return instance;
}

// What the host thread runs now, and its own context. Reached only through these functions, kept
// out of line: a fiber may go on on another host thread after a switch, and a thread-local
// address computed before it would be the old thread's.
thread_local Context* t_running = nullptr;
thread_local Context* t_root = nullptr;
thread_local Stack* t_switchedFrom = nullptr;

[[gnu::noinline]] Context* running() { return t_running; }
[[gnu::noinline]] void setRunning(Context* context) { t_running = context; }
[[gnu::noinline]] Context* threadRoot() { return t_root; }
[[gnu::noinline]] Stack*& switchedFrom() { return t_switchedFrom; }

// A host thread's context goes with the thread; the baton is free again if it held it.
struct RootOwner {
    Context* root = nullptr;
    ~RootOwner() {
        if (!root) return;
        Baton& b = baton();
        {
            std::lock_guard lock(b.mutex);
            if (b.holder == root) b.holder = nullptr;
        }
        b.handedOver.notify_all();
        std::erase(b.queue, root);
        delete root->stack;
        delete root;
        t_root = nullptr;
        t_running = nullptr;
    }
};
thread_local RootOwner t_rootOwner;

void note(ContextEvent::What what, const Context& context) {
    baton().log.push_back({sim::clock().now(), what, context.name});
}

// ---- switching stacks

void startSwitch([[maybe_unused]] Stack* from, [[maybe_unused]] const Stack& to) {
#ifdef KELTRA_FIBER_ANNOTATIONS
    __sanitizer_start_switch_fiber(from ? &from->fakeStack : nullptr, to.bottom, to.size);
#endif
}

// On arriving on `self` from whichever stack switched to it (whose continuation `from` is).
void arrived([[maybe_unused]] Stack& self, ctx::fiber&& from) {
    Stack* previous = switchedFrom();
#ifdef KELTRA_FIBER_ANNOTATIONS
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(self.fakeStack, &bottom, &size);
    if (previous && !previous->bottom) {
        previous->bottom = bottom;
        previous->size = size;
    }
#endif
    if (previous) previous->resumeAt = std::move(from);
}

// Leaves `self` for `to` on this host thread; returns when something switches back to `self`.
void switchStacks(Stack& self, Stack& to) {
    switchedFrom() = &self;
    startSwitch(&self, to);
    ctx::fiber from = std::move(to.resumeAt).resume();
    arrived(self, std::move(from));
}

struct Worker {
    Stack stack;
    Context* context = nullptr;  // the one it runs, or is given to run next
};

// Makes a worker's stack, with a guard page below it (an overflow faults at once), and records
// its bounds. Our own, not the library's stack classes: those bring code that a shared library
// cannot take from the static Boost.Context we link.
struct WorkerStackAllocator {
    Worker* worker;
    ctx::stack_context allocate() {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t size = kWorkerStackBytes + page;
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED || ::mprotect(base, page, PROT_NONE) != 0) throw std::bad_alloc();
        ctx::stack_context s;
        s.size = size;
        s.sp = static_cast<char*>(base) + size;
        worker->stack.bottom = base;
        worker->stack.size = size;
        return s;
    }
    void deallocate(ctx::stack_context& s) noexcept { ::munmap(static_cast<char*>(s.sp) - s.size, s.size); }
};

void runWorker(Worker& worker);

Worker& idleWorker() {
    Baton& b = baton();
    if (!b.idleWorkers.empty()) {
        Worker* worker = b.idleWorkers.back();
        b.idleWorkers.pop_back();
        return *worker;
    }
    auto* worker = new Worker;
    worker->stack.resumeAt = ctx::fiber(std::allocator_arg, WorkerStackAllocator{worker},
                                        [worker](ctx::fiber&& from) {
                                            arrived(worker->stack, std::move(from));
                                            runWorker(*worker);
                                            return ctx::fiber{};  // never reached
                                        });
    return *worker;
}

// Waits on this host thread until the baton is `self`'s (a host thread's context only).
void park(Context& self) {
    Baton& b = baton();
    if (b.holder == &self) return;
    std::unique_lock lock(b.mutex);
    b.handedOver.wait(lock, [&] { return b.holder == &self; });
}

// Gives the baton to `next`, starting it on a worker when it never ran. `self` is the context
// handing it on, or null when it ended (its worker then waits to be given another). Returns when
// the baton is back with `self` and `self` runs again.
void handTo(Context* next, Stack& from, Context* self) {
    note(next->stack ? ContextEvent::What::Resume : ContextEvent::What::Start, *next);
    Baton& b = baton();
    if (!next->stack) {
        Worker& worker = idleWorker();
        worker.context = next;
        next->stack = &worker.stack;
    }
    Context* root = threadRoot();
    if (next->root) {
        // A host thread's context: a thread arriving at the machine waits for one to hold the
        // baton (current()), so the hand-over is announced.
        {
            std::lock_guard lock(b.mutex);
            b.holder = next;
        }
        b.handedOver.notify_all();
    } else {
        b.holder = next;
    }
    if (next->root && next != root) {
        // Another host thread's context: that thread goes on; this one waits, on its own stack.
        if (&from != root->stack) switchStacks(from, *root->stack);
    } else if (next->stack != &from) {
        switchStacks(from, *next->stack);
    }
    // Back on a host thread's own stack: its context may only have come back to wait there
    // while another host thread has the baton.
    if (from.hostThread) park(*root);
    if (self) {
        setRunning(self);
        if (self->tornDown) throw TornDown{};
    }
}

std::string irqlText(Irql irql) { return std::to_string(static_cast<int>(irql)); }

// `routine()` names the routine for the bug check; it is asked only when one is due.
template <class Name>
void checkReturn(const Name& routine, Irql enteredAt, const HeldLocks& entered) {
    const HeldLocks& now = heldLocks();
    if (now.spinLocks > entered.spinLocks) bugCheck(routine() + " returned with a spin lock held");
    if (now.mutexes > entered.mutexes) bugCheck(routine() + " returned with a mutex held");
    if (now.spinLocks < entered.spinLocks || now.mutexes < entered.mutexes) {
        bugCheck(routine() + " released a lock it did not take");
    }
    if (currentIrql() != enteredAt) {
        bugCheck(routine() + " returned at IRQL " + irqlText(currentIrql()) + ", entered at " +
                 irqlText(enteredAt));
    }
}

bool canRun(const Context& context) {
    if (!context.stack) return true;
    if (context.deadline && sim::clock().now() >= *context.deadline) return true;
    return context.done && (*context.done)();
}

void dequeue(std::deque<Context*>::iterator it) {
    Baton& b = baton();
    if (rank(**it) < 2) --b.queuedAbovePassive;
    b.queue.erase(it);
}

// The first context of the highest level that can run, taken from the queue.
Context* takeFirstThatCanRun() {
    std::deque<Context*>& queue = baton().queue;
    auto best = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if ((best == queue.end() || rank(**it) < rank(**best)) && canRun(**it)) best = it;
        if (best != queue.end() && rank(**best) == 0) break;
    }
    if (best == queue.end()) return nullptr;
    Context* next = *best;
    dequeue(best);
    return next;
}

void enqueue(Context* context, bool atFront = false) {
    Baton& b = baton();
    if (rank(*context) < 2) ++b.queuedAbovePassive;
    if (atFront) {
        b.queue.push_front(context);
    } else {
        b.queue.push_back(context);
    }
}

void runWorker(Worker& worker) {
    Baton& b = baton();
    for (;;) {
        Context* context = worker.context;
        setRunning(context);
        const Irql level = contextIrql(context->kind);
        context->irql = level;
        try {
            context->body();
            checkReturn([context] { return "the " + *context->name + " context"; }, level, HeldLocks{});
            note(ContextEvent::What::End, *context);
        } catch (const TornDown&) {
        }
        // The first context that can run goes on; when none can, the first waiting one does, and
        // runs the machine until one can.
        Context* next = b.tearingDown;
        if (!next) next = takeFirstThatCanRun();
        if (!next) {
            if (b.queue.empty()) bugCheck("a context ended with no context left to run");
            next = b.queue.front();
            dequeue(b.queue.begin());
        }
        delete context;
        worker.context = nullptr;
        b.idleWorkers.push_back(&worker);
        handTo(next, worker.stack, nullptr);
    }
}

// The running context; a host thread that is none yet (the program's, a test's, a caller of the
// Java library) becomes a user context of its own. A host thread whose context does not hold the
// baton takes it once no other context runs: calls from two host threads in turn run as from
// one (their callers make one call at a time).
Context& current() {
    Context* self = running();
    Baton& b = baton();
    if (self && b.holder == self) return *self;
    if (!self) {
        self = new Context(ContextKind::User, "user", {});
        self->root = true;
        self->stack = new Stack;
        self->stack->hostThread = true;
        t_rootOwner.root = self;
        t_root = self;
        setRunning(self);
    }
    std::unique_lock lock(b.mutex);
    b.handedOver.wait(lock, [&] { 
        Context* holder = b.holder;
        return !holder || holder->root;
    });
    b.holder = self;
    return *self;
}

void suspend(Context& self, Context* next) {
    note(ContextEvent::What::Wait, self);
    handTo(next, *self.stack, &self);
}

// A context below DISPATCH level that moves the clock lets the interrupts that fell due run
// first, then the DPCs and timers; it goes on before any other context of its level.
void preemptionPoint() {
    Baton& b = baton();
    if (b.queuedAbovePassive == 0 || b.tearingDown) return;
    Context& self = current();
    if (self.irql >= kDispatchLevel) return;
    Context* next = takeFirstThatCanRun();
    if (!next) return;
    static const std::function<bool()> kAlways = [] { return true; };
    self.done = &kAlways;
    enqueue(&self, true);
    suspend(self, next);
    self.done = nullptr;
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
    auto* context = new Context(kind, std::move(name), std::move(body));
    context->processor = processor;
    enqueue(context);
}

bool waitUntil(const std::function<bool()>& done, std::optional<sim::Nanos> deadline,
               const char* what) {
    if (done()) return true;
    checkMayWait(what);
    Context& self = current();
    // Unwinding because the machine goes (a destructor waiting): nothing is left to wait for.
    if (self.tornDown) return false;
    Baton& b = baton();
    sim::Clock& clock = sim::clock();
    for (;;) {
        if (done()) return true;
        if (Context* next = takeFirstThatCanRun()) {
            self.done = &done;
            self.deadline = deadline;
            enqueue(&self);
            suspend(self, next);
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
        std::optional<sim::Nanos> limit = deadline;
        for (const Context* waiting : b.queue) {
            if (waiting->deadline && (!limit || *waiting->deadline < *limit)) limit = waiting->deadline;
        }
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
    enqueue(&self);
    suspend(self, next);
    self.done = nullptr;
}

void stallExecution(sim::Nanos delay) { sim::clock().advance(delay); }

HeldLocks& heldLocks() { return current().held; }

Irql& runningIrql() { return current().irql; }

std::uint32_t& runningLastError() { return current().lastError; }

const void* currentContextId() { return &current(); }

const std::string& currentContextName() { return *current().name; }

std::uint32_t currentProcessor() { return current().processor; }

ReturnCheck::ReturnCheck(const char* routine)
    : routine_(routine), irql_(currentIrql()), held_(heldLocks()) {}

ReturnCheck::~ReturnCheck() {
    // A context unwinding because its machine went away returns from nothing.
    if (std::uncaught_exceptions() == 0) checkReturn([this] { return std::string(routine_); }, irql_, held_);
}

std::vector<ContextEvent> contextLog() {
    std::vector<ContextEvent> log;
    for (const Baton::Noted& e : baton().log) log.push_back({e.time, e.what, *e.name});
    return log;
}

void clearContextLog() { baton().log.clear(); }

void resetContexts() {
    Context& root = current();
    Baton& b = baton();
    // A context that never started goes; one that waits unwinds its stack (its worker goes back
    // to the idle ones) and goes too. Other host threads' contexts are outside the machine.
    b.tearingDown = &root;
    std::deque<Context*> queue;
    queue.swap(b.queue);
    b.queuedAbovePassive = 0;
    for (Context* c : queue) {
        if (c->root) continue;
        if (!c->stack) {
            delete c;
            continue;
        }
        c->tornDown = true;
        handTo(c, *root.stack, &root);
    }
    b.tearingDown = nullptr;
    b.log.clear();
    root.held = {};
    root.irql = kPassiveLevel;
    std::lock_guard lock(b.mutex);
    b.holder = &root;
}

}  // namespace kern
