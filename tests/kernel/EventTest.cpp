/*
 * Checks how event waits drive the simulated clock and which waits and level changes stop the
 * machine. Callbacks scheduled on the clock run inside the wait, which moves time from one to the
 * next until the event is set or the deadline comes. The fixture puts the clock back to 0 so that
 * end times can be compared exactly.
 */
#include "kernel/Event.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kernel/Irql.h"
#include "sim/Clock.h"

namespace {

using namespace std::chrono_literals;
using kern::Event;
namespace status = kern::status;

class EventTest : public testing::Test {
protected:
    void SetUp() override { sim::clock().reset(); }
    void TearDown() override { sim::clock().reset(); }
};

TEST_F(EventTest, WaitEndsAtTheMomentTheEventIsSetAndRunsNothingBeyond) {
    Event event;
    bool laterRan = false;
    sim::clock().scheduleAfter(3 * sim::kMillisecond, [&] { event.set(); });
    sim::clock().scheduleAfter(7 * sim::kMillisecond, [&] { laterRan = true; });

    // The wait runs the callback at 3 ms, finds the event set and returns, leaving the clock at 3
    // and the callback at 7 still to come.
    EXPECT_EQ(event.wait(10ms), status::kSuccess);
    EXPECT_EQ(sim::clock().now(), 3 * sim::kMillisecond);
    EXPECT_FALSE(laterRan);
    EXPECT_TRUE(event.isSet());  // a notification event stays set
}

TEST_F(EventTest, TimeOutEndsExactlyAtTheDeadline) {
    Event event;
    bool dueAtDeadline = false;
    bool dueAfter = false;
    sim::clock().scheduleAfter(10 * sim::kMillisecond, [&] { dueAtDeadline = true; });
    sim::clock().scheduleAfter(11 * sim::kMillisecond, [&] { dueAfter = true; });

    // A callback due exactly at the deadline still runs before the wait gives up; the one 1 ms
    // later does not.
    EXPECT_EQ(event.wait(10ms), status::kTimeout);
    EXPECT_EQ(sim::clock().now(), 10 * sim::kMillisecond);
    EXPECT_TRUE(dueAtDeadline);
    EXPECT_FALSE(dueAfter);
}

TEST_F(EventTest, SynchronizationEventIsClearedByTheWaitItSatisfies) {
    // The event starts set. The first wait uses the signal up, the second finds none, and neither
    // moves the clock.
    Event event(Event::Kind::Synchronization, true);
    EXPECT_EQ(event.wait(0ns), status::kSuccess);
    EXPECT_FALSE(event.isSet());
    EXPECT_EQ(event.wait(0ns), status::kTimeout);
    EXPECT_EQ(sim::clock().now(), 0);
}

TEST_F(EventTest, ZeroTimeOutOnlyTestsAndIsAllowedAtDispatchLevel) {
    Event event;
    // The guard lowers the level again when the test leaves its scope.
    kern::IrqlRaise atDispatch(kern::kDispatchLevel);
    EXPECT_EQ(event.wait(0ns), status::kTimeout);
}

using EventDeathTest = EventTest;

TEST_F(EventDeathTest, WaitingAtDispatchLevelStopsTheMachine) {
    EXPECT_DEATH(
        {
            Event event;
            kern::IrqlRaise atDispatch(kern::kDispatchLevel);
            event.wait(1ms);
        },
        "DISPATCH level");
}

TEST_F(EventDeathTest, WaitingForeverForWhatNothingWillSetStopsTheMachine) {
    EXPECT_DEATH(
        {
            Event event;
            event.wait();
        },
        "nothing will set");
}

TEST(IrqlDeathTest, RaisingBelowOrLoweringAboveTheCurrentLevelStopsTheMachine) {
    EXPECT_DEATH(
        {
            kern::IrqlRaise atDispatch(kern::kDispatchLevel);
            kern::raiseIrql(kern::kPassiveLevel);
        },
        "raised to a level below");
    // The test runs at PASSIVE level, so lowering to DISPATCH would in fact raise it.
    EXPECT_DEATH(kern::lowerIrql(kern::kDispatchLevel), "lowered to a level above");
}

}  // namespace
