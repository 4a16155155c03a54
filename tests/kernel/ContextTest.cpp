// The execution contexts: one baton, a defined order, waits that hand it on.

#include "kernel/Context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/Deferred.h"
#include "kernel/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Locks.h"
#include "sim/Clock.h"

namespace {

using namespace std::chrono_literals;
using kern::ContextKind;
using sim::kMillisecond;

// The tests run work items, DPCs and timers against the simulated clock and compare what happened
// with exact expected lines. Queuing only makes a context ready; it gets the baton once the test
// body waits or sleeps, so each test queues first, then waits, then looks at the lines. Every
// context appends to the same list through trace, with no lock, because one context runs at a
// time. The clock and the contexts are reset around each test, so times count from 0. The last
// tests check that breaking a locking or waiting rule ends the process.
class ContextTest : public testing::Test {
protected:
    void SetUp() override {
        sim::clock().reset();
        kern::resetContexts();
    }
    void TearDown() override {
        sim::clock().reset();
        kern::resetContexts();
    }

    // "<ms> <context>: <what>" lines, in the order things happened.
    void trace(const std::string& what) {
        lines_.push_back(std::to_string(sim::clock().now() / kMillisecond) + " " +
                         kern::currentContextName() + ": " + what);
    }

    std::vector<std::string> lines_;
};

TEST_F(ContextTest, InterruptTimeIsTheClockIn100NanosecondUnits) {
    EXPECT_EQ(kern::interruptTime(), 0u);
    // 3 ms and 250 ns are 3,000,250 ns, or 30002.5 units of 100 ns; the half unit is dropped,
    // giving 30002.
    sim::clock().advance(3 * kMillisecond + 250);
    EXPECT_EQ(kern::interruptTime(), 30002u);
}

// The first item sleeps at time 0 with the mutex held, which hands the baton to the second; that
// one traces its wish and blocks in acquire. At 10 ms the first wakes and releases, and only then
// can the second go on, still at 10 ms.
TEST_F(ContextTest, MutexHeldAcrossASleepBlocksTheOtherContextUntilReleased) {
    kern::KernelMutex phy;
    kern::Event bothDone;
    int finished = 0;
    kern::WorkItem first("first"), second("second");
    first.queue([&] {
        phy.acquire();
        trace("has the mutex");
        kern::sleepFor(10 * kMillisecond);
        trace("releases");
        phy.release();
        // Whichever item ends last sets the event. The plain counter is enough because the baton
        // changes hands only at waits, and there is none between the increment and the test.
        if (++finished == 2) bothDone.set();
    });
    second.queue([&] {
        trace("wants the mutex");
        phy.acquire();
        trace("has the mutex");
        phy.release();
        if (++finished == 2) bothDone.set();
    });

    // This wait is what lets the two items run at all. The second is virtual time, so a deadlock
    // would show as a failed status and not as a hanging test.
    ASSERT_EQ(bothDone.wait(1s), kern::status::kSuccess);
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "0 first: has the mutex",
                          "0 second: wants the mutex",
                          "10 first: releases",
                          "10 second: has the mutex",
                      }));
    EXPECT_FALSE(phy.held());
}

// The item is queued before the DPC and so runs first, although the DPC runs at the higher level.
// The line from the user context comes before both, which shows that queuing alone runs nothing.
TEST_F(ContextTest, ContextsRunInTheOrderQueuedAtTheirLevelsAndOnlyWhileTheRootWaits) {
    std::vector<kern::Irql> levels;
    kern::Dpc dpc("dpc", [&] {
        trace("runs");
        levels.push_back(kern::currentIrql());
    });
    kern::WorkItem item("item");
    item.queue([&] {
        trace("runs");
        levels.push_back(kern::currentIrql());
    });
    EXPECT_TRUE(dpc.queue());
    EXPECT_FALSE(dpc.queue());  // queued already: it runs once
    trace("queued both");

    // A sleep of no length still gives up the baton: both contexts run and the clock stays at 0.
    kern::sleepFor(0);
    EXPECT_EQ(lines_, (std::vector<std::string>{"0 user: queued both", "0 item: runs",
                                                "0 dpc: runs"}));
    EXPECT_EQ(levels, (std::vector<kern::Irql>{kern::kPassiveLevel, kern::kDispatchLevel}));
}

// First due at 1000 ms and then every 1000 ms, the timer ticks three times before the sleep ends
// at 3500. Cancelling there drops the tick due at 4000, and the further sleep to 5500 proves it.
// The second cancel returns false, as the timer is no longer set.
TEST_F(ContextTest, PeriodicTimerKeepsItsBeatAndStopsWhenCancelled) {
    kern::Timer timer("watchdog", [&] { trace("tick"); });
    EXPECT_FALSE(timer.set(1000 * kMillisecond, 1000 * kMillisecond));
    kern::sleepFor(3500 * kMillisecond);
    EXPECT_TRUE(timer.cancel());
    kern::sleepFor(2000 * kMillisecond);
    EXPECT_EQ(lines_, (std::vector<std::string>{"1000 watchdog: tick", "2000 watchdog: tick",
                                                "3000 watchdog: tick"}));
    EXPECT_FALSE(timer.cancel());
}

// Both items wait on one event that clears itself when it satisfies a wait, so each set lets a
// single item go, in the order they were queued: a at 1 ms, b at 2 ms.
TEST_F(ContextTest, SynchronizationEventReleasesOneWaiterPerSet) {
    kern::Event ready(kern::Event::Kind::Synchronization);
    kern::WorkItem a("a"), b("b");
    for (kern::WorkItem* item : {&a, &b}) {
        item->queue([&] {
            ready.wait();
            trace("released");
        });
    }
    kern::sleepFor(1 * kMillisecond);  // both wait now
    ready.set();
    // The released item needs the baton to trace its line, so the body sleeps before it looks. The
    // line still says 1 ms, since the item runs before the clock moves on.
    kern::sleepFor(1 * kMillisecond);
    EXPECT_EQ(lines_, (std::vector<std::string>{"1 a: released"}));
    ready.set();
    kern::sleepFor(1 * kMillisecond);
    EXPECT_EQ(lines_.back(), "2 b: released");
}

// A workload of every kind of context meeting on a mutex, events and a spin lock: the log of the
// baton and the driver-side trace are the same on every run.
std::vector<kern::ContextEvent> runMixedWorkload(std::vector<std::string>& lines) {
    // The workload runs twice in one test. Without this reset the second run would start at 26.5
    // ms, where the first one ends, and no time would match.
    sim::clock().reset();
    kern::resetContexts();
    auto trace = [&](const std::string& what) {
        lines.push_back(std::to_string(sim::clock().now() / 1000) + "us " +
                        kern::currentContextName() + ": " + what);
    };
    kern::KernelMutex mutex;
    kern::SpinLock lock;
    kern::Event linkUp, done;
    int counter = 0;
    kern::Dpc dpc("dpc", [&] {
        // A DPC already runs at DISPATCH level, so it takes the lock without raising the level;
        // the link item below starts at PASSIVE and has to use acquire, keeping the old level for
        // release.
        lock.acquireAtDpcLevel();
        trace("dpc counter " + std::to_string(++counter));
        lock.releaseFromDpcLevel();
        linkUp.set();
    });
    kern::WorkItem reset("reset"), link("link");
    kern::Timer timer("timer", [&] {
        trace("tick");
        // The item stops counting as queued once its run starts, so the tick at 4 ms can queue it
        // again while the run from 2 ms still sleeps with the mutex.
        if (!reset.queued()) {
            reset.queue([&] {
                mutex.acquire();
                trace("reset holds the mutex");
                kern::sleepFor(3 * kMillisecond);
                mutex.release();
                dpc.queue();
            });
        }
    });
    link.queue([&] {
        // The first DPC sets this event at 1 ms, before the first tick at 2 ms, so the mutex is
        // still free and the link item sees counter 1.
        linkUp.wait();
        mutex.acquire();
        const kern::Irql old = lock.acquire();
        trace("link sees counter " + std::to_string(counter));
        lock.release(old);
        mutex.release();
        done.set();
    });
    timer.set(2 * kMillisecond, 2 * kMillisecond);
    sim::clock().scheduleAfter(1 * kMillisecond, [&] { dpc.queue(); });
    EXPECT_EQ(done.wait(100ms), kern::status::kSuccess);
    // The wait above ends at 1 ms, so this sleep ends at 6.5 ms: the ticks at 2, 4 and 6 ms have
    // run and the one at 8 ms is cancelled.
    kern::sleepFor(5500 * sim::kMicrosecond);
    timer.cancel();
    // The third reset holds the mutex from 8 to 11 ms and then queues the last DPC. These lambdas
    // refer to locals of this function, so it must not return before they have run.
    kern::sleepFor(20 * kMillisecond);  // every queued reset ends
    return kern::contextLog();
}

TEST_F(ContextTest, MixedWorkloadRunsTheSameWayEveryTime) {
    std::vector<std::string> firstLines, secondLines;
    const std::vector<kern::ContextEvent> first = runMixedWorkload(firstLines);
    const std::vector<kern::ContextEvent> second = runMixedWorkload(secondLines);
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstLines, secondLines);
    // A tick queues the reset again once its last run has started; each run waits for the
    // mutex the one before holds across its sleep.
    EXPECT_EQ(firstLines, (std::vector<std::string>{
                              "1000us dpc: dpc counter 1",
                              "1000us link: link sees counter 1",
                              "2000us timer: tick",
                              "2000us reset: reset holds the mutex",
                              "4000us timer: tick",
                              "5000us reset: reset holds the mutex",
                              "5000us dpc: dpc counter 2",
                              "6000us timer: tick",
                              "8000us reset: reset holds the mutex",
                              "8000us dpc: dpc counter 3",
                              "11000us dpc: dpc counter 4",
                          }));
}

using ContextDeathTest = ContextTest;

// Each body runs in the child process that EXPECT_DEATH starts, so a stopped machine or a lock
// left held there does not touch the next case. The message is a pattern looked for in the child's
// error output.
TEST_F(ContextDeathTest, VerifierStopsTheMachine) {
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"DPC returning with a spin lock held",
         [] {
             // Being static, the lock can be named by a lambda that captures nothing.
             static kern::SpinLock lock;
             kern::Dpc dpc("dpc", [] { lock.acquireAtDpcLevel(); });
             dpc.queue();
             kern::sleepFor(0);
         },
         "dpc context returned with a spin lock held"},
        {"work item returning with a mutex held",
         [] {
             static kern::KernelMutex mutex;
             kern::WorkItem item("item");
             item.queue([] { mutex.acquire(); });
             kern::sleepFor(0);
         },
         "item context returned with a mutex held"},
        {"sleeping in a DPC",
         [] {
             kern::Dpc dpc("dpc", [] { kern::sleepFor(1); });
             dpc.queue();
             kern::sleepFor(0);
         },
         "sleeping called at DISPATCH level"},
        {"a DPC-level acquire at PASSIVE level",
         [] {
             kern::SpinLock lock;
             lock.acquireAtDpcLevel();
         },
         "acquired for DISPATCH level at another level"},
        {"a mutex taken at DISPATCH level",
         [] {
             kern::KernelMutex mutex;
             kern::SpinLock lock;
             (void)lock.acquire();
             // Acquiring the spin lock has raised the level to DISPATCH, where a wait for a mutex
             // is not allowed.
             mutex.acquire();
         },
         "acquiring a mutex called at DISPATCH level"},
        {"waiting for a mutex its holder never gives back",
         [] {
             static kern::KernelMutex mutex;
             kern::Event never;
             mutex.acquire();
             kern::WorkItem item("item");
             item.queue([] { mutex.acquire(); });
             // The body keeps the mutex while it waits, the item blocks on that mutex, and no
             // timer or clock callback is due, so nothing could ever wake either of them.
             never.wait();
         },
         "without a time-out for what nothing will set"},
        {"a timer freed while set",
         [] {
             kern::Timer timer("watchdog", [] {});
             // The timer goes out of scope 1000 ns before it is due.
             timer.set(1000);
         },
         "timer watchdog was freed while set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.body(), c.message);
    }
}

}  // namespace
