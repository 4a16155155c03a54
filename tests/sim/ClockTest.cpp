#include "sim/Clock.h"
#include "sim/Machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Clock, RunsEventsInDueOrderThenSchedulingOrder) {
    sim::Clock c;
    std::vector<int> order;
    std::vector<sim::Nanos> seenAt;
    auto note = [&](int tag) { return [&, tag] { order.push_back(tag); seenAt.push_back(c.now()); }; };
    c.scheduleAfter(30, note(3));
    c.scheduleAfter(10, note(1));
    c.scheduleAfter(10, note(2));
    c.scheduleAfter(31, note(4));
    c.advance(30);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seenAt, (std::vector<sim::Nanos>{10, 10, 30}));
    EXPECT_EQ(c.now(), 30);
}

TEST(Clock, CancelledEventNeverRuns) {
    sim::Clock c;
    bool ran = false;
    auto id = c.scheduleAfter(5, [&] { ran = true; });
    EXPECT_TRUE(c.pending(id));
    EXPECT_TRUE(c.cancel(id));
    EXPECT_FALSE(c.cancel(id));
    c.advance(10);
    EXPECT_FALSE(ran);
}

// Cancelling events anywhere among the pending ones (the first, the last, some between) leaves
// the others to run in due order, then in the order they were scheduled.
TEST(Clock, CancelsAmongManyKeepTheOthersInOrder) {
    sim::Clock c;
    std::vector<int> order;
    std::vector<sim::Clock::EventId> ids;
    // Tags 0..19 fall due at 50, 10, 30, 40, 20 in turn: four events share each time.
    const sim::Nanos due[] = {50, 10, 30, 40, 20};
    for (int tag = 0; tag < 20; ++tag) {
        ids.push_back(c.scheduleAfter(due[tag % 5], [&order, tag] { order.push_back(tag); }));
    }
    for (int tag : {1, 19, 7, 12, 0, 6}) EXPECT_TRUE(c.cancel(ids[static_cast<std::size_t>(tag)]));
    EXPECT_FALSE(c.pending(ids[7]));
    EXPECT_TRUE(c.pending(ids[8]));
    c.advance(100);
    EXPECT_EQ(order, (std::vector<int>{11, 16, 4, 9, 14, 2, 17, 3, 8, 13, 18, 5, 10, 15}));
}

TEST(Clock, EventsMayScheduleAndAdvance) {
    sim::Clock c;
    std::vector<sim::Nanos> at;
    c.scheduleAfter(10, [&] {
        at.push_back(c.now());
        c.scheduleAfter(5, [&] { at.push_back(c.now()); });
        c.advance(2);  // a device charging bus time inside its own event
    });
    c.advance(100);
    EXPECT_EQ(at, (std::vector<sim::Nanos>{10, 15}));
    EXPECT_EQ(c.now(), 100);
}

TEST(Clock, RunUntilIdleStopsAtLimit) {
    sim::Clock c;
    int runs = 0;
    c.scheduleAfter(sim::kSecond, [&] { ++runs; });
    c.scheduleAfter(3 * sim::kSecond, [&] { ++runs; });
    c.runUntilIdle(2 * sim::kSecond);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(c.now(), sim::kSecond);
}

// A test machine's clock stops the process with a message once it would pass its limit, whether
// an advance or an event takes it there; a test may set another limit.
TEST(ClockDeathTest, ATestMachineStopsPastItsClockLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using sim::clock;
    using sim::kSecond;
    {
        sim::TestMachine m("");
        EXPECT_EQ(clock().limit(), 10 * 60 * kSecond);
    }
    EXPECT_EQ(clock().limit(), 0);  // only while a test machine lives
    EXPECT_DEATH(
        {
            sim::TestMachine m("");
            clock().advance(9 * 60 * kSecond);
            clock().advance(2 * 60 * kSecond);
        },
        "virtual clock was to pass its limit of 600000 ms");
    EXPECT_DEATH(
        {
            sim::TestMachine m("");
            clock().setLimit(kSecond);
            clock().scheduleAfter(2 * kSecond, [] {});
            clock().runUntilIdle(3 * kSecond);
        },
        "limit of 1000 ms");
    sim::TestMachine m("");
    clock().setLimit(20 * 60 * kSecond);
    clock().advance(15 * 60 * kSecond);
    EXPECT_EQ(clock().now(), 15 * 60 * kSecond);
}

// The preemption hook runs where an advance is outside every event: before each event it runs
// and after the last, never inside an event's own advance.
TEST(Clock, PreemptionPointsLieOutsideEvents) {
    sim::Clock c;
    std::vector<sim::Nanos> points;
    int depth = 0;
    c.setPreemptionHook([&] {
        EXPECT_EQ(depth, 0);
        points.push_back(c.now());
    });
    c.scheduleAfter(10, [&] {
        ++depth;
        c.advance(5);  // a device charging its bus time
        --depth;
    });
    c.advance(20);
    EXPECT_EQ(points, (std::vector<sim::Nanos>{0, 15}));
    EXPECT_EQ(c.now(), 20);
}

// Under a tally an advance moves nothing and runs nothing: it adds up.
TEST(Clock, ATallyCountsAdvancesInsteadOfMakingThem) {
    sim::Clock c;
    bool ran = false;
    c.scheduleAfter(3, [&] { ran = true; });
    sim::Nanos spent = 0;
    {
        sim::Clock::Tally tally(c, spent);
        c.advance(5);
        c.advance(7);
    }
    EXPECT_EQ(spent, 12);
    EXPECT_EQ(c.now(), 0);
    EXPECT_FALSE(ran);
    c.advance(5);
    EXPECT_TRUE(ran);
}

}  // namespace
