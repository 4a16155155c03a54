// Events and threads on the virtual clock: a timed wait ends at its exact virtual moment, a set
// event or an ended thread releases its waiter at once, and the order of what runs repeats.

#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "sim/Machine.h"

namespace {

// One finished wait: the tick at which it ended and what it returned. The defaulted comparison
// lets a whole vector be checked at once, so the number and order of wake-ups count too.
struct Seen {
    std::uint32_t tick;
    std::uint32_t result;
    bool operator==(const Seen&) const = default;
};

// A worker that waits once on `event` for `timeoutMs` and notes when and how the wait ended.
plat::WaitHandle startWaiter(plat::WaitHandle event, std::uint32_t timeoutMs, std::vector<Seen>& seen) {
    // The event and time-out are copied into the thread, but `seen` is a reference: the vector
    // must live until the worker has ended.
    return plat::createThread([event, timeoutMs, &seen] {
        const std::uint32_t result = plat::waitForSingleObject(event, timeoutMs);
        seen.push_back({plat::getTickCount(), result});
    });
}

TEST(Threads, ATimedWaitEndsAtItsVirtualMomentAndASetEventEndsItAtOnce) {
    struct Case {
        const char* name;
        std::uint32_t setAfterMs;  // kInfinite: never set
        Seen expected;
    };
    // With no event set, the 300 ms wait runs out at tick 300. Set at 120, the same wait ends at
    // tick 120 with the other result.
    const Case cases[] = {
        {"time-out", plat::kInfinite, {300, plat::kWaitTimeout}},
        {"set first", 120, {120, plat::kWaitObject0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh machine, so ticks count from 0 again and the expected values are
        // absolute.
        sim::TestMachine machine("");
        std::vector<Seen> seen;
        plat::WaitHandle event = plat::createEvent(true, false);
        ASSERT_NE(event, nullptr);
        plat::WaitHandle thread = startWaiter(event, 300, seen);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(seen.empty()) << "a new thread starts at its creator's next wait";
        if (c.setAfterMs != plat::kInfinite) {
            plat::sleepMs(c.setAfterMs);
            EXPECT_TRUE(plat::setEvent(event));
        }
        // The handle is signalled once the worker's body has returned, so `seen` is complete after
        // this. In the time-out case it is also this wait that moves the clock to 300.
        EXPECT_EQ(plat::waitForSingleObject(thread, plat::kInfinite), plat::kWaitObject0);
        EXPECT_EQ(seen, std::vector<Seen>{c.expected});
        EXPECT_EQ(plat::getTickCount(), c.expected.tick);
        EXPECT_TRUE(plat::closeHandle(thread));
        EXPECT_TRUE(plat::closeHandle(event));
    }
}

TEST(Threads, ManualEventsStaySetAutoEventsAreTakenByTheWaitTheyEnd) {
    sim::TestMachine machine("");
    plat::WaitHandle manual = plat::createEvent(true, true);
    plat::WaitHandle automatic = plat::createEvent(false, true);
    EXPECT_EQ(plat::waitForSingleObject(manual, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::waitForSingleObject(manual, 0), plat::kWaitObject0);
    // The first poll takes the automatic event's signal, so the next one times out though nobody
    // reset it.
    EXPECT_EQ(plat::waitForSingleObject(automatic, 0), plat::kWaitObject0);
    EXPECT_EQ(plat::waitForSingleObject(automatic, 0), plat::kWaitTimeout);
    EXPECT_TRUE(plat::resetEvent(manual));
    EXPECT_EQ(plat::waitForSingleObject(manual, 50), plat::kWaitTimeout);
    // The 50 ms come from the last wait alone: the four polls with a time-out of 0 took no virtual
    // time.
    EXPECT_EQ(plat::getTickCount(), 50u);
    plat::closeHandle(manual);
    plat::closeHandle(automatic);
}

TEST(Threads, AThreadOutlivesItsClosedHandleAndTwoWaitersWakeInDeadlineOrder) {
    sim::TestMachine machine("");
    std::vector<Seen> seen;
    plat::WaitHandle event = plat::createEvent(true, false);
    // The longer wait is started first, so an order of 200 before 700 can come from the deadlines
    // but not from the order of creation.
    plat::closeHandle(startWaiter(event, 700, seen));
    plat::WaitHandle early = startWaiter(event, 200, seen);
    // 1000 ms passes both deadlines, so both workers have written to `seen` before it is read.
    plat::sleepMs(1000);
    EXPECT_EQ(seen, (std::vector<Seen>{{200, plat::kWaitTimeout}, {700, plat::kWaitTimeout}}));
    EXPECT_EQ(plat::waitForSingleObject(early, 0), plat::kWaitObject0);
    plat::closeHandle(early);
    plat::closeHandle(event);
}

TEST(Threads, FailuresAndHandlesThatAreNone) {
    sim::TestMachine machine("");
    plat::faults().failNext("CreateEvent", 8);
    EXPECT_EQ(plat::createEvent(true, false), nullptr);
    EXPECT_EQ(plat::getLastError(), 8u);
    plat::faults().failNext("CreateThread", 8);
    EXPECT_EQ(plat::createThread([] {}), nullptr);

    // Cleared so that the invalid-handle code below must come from setEvent and not from an
    // earlier failure.
    plat::setLastError(0);
    EXPECT_FALSE(plat::setEvent(nullptr));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);
    EXPECT_EQ(plat::waitForSingleObject(nullptr, 10), plat::kWaitFailed);
    EXPECT_FALSE(plat::closeHandle(static_cast<plat::WaitHandle>(nullptr)));

    // A thread's handle is no event.
    plat::WaitHandle thread = plat::createThread([] {});
    plat::setLastError(0);
    EXPECT_FALSE(plat::setEvent(thread));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);
    EXPECT_EQ(plat::waitForSingleObject(thread, plat::kInfinite), plat::kWaitObject0);
    plat::closeHandle(thread);
}

}  // namespace
