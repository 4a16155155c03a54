/*
 * Checks sleeping, tick count, performance counter and local time against a simulated machine
 * whose virtual clock they all follow. Each test creates its machine first, moves the clock by
 * sleeping or advancing it, and then expects exact values. Tests that cover weeks or months lift
 * the clock's limit before they move it.
 */
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

#include "sim/Clock.h"
#include "sim/Machine.h"

namespace {

using sim::kMillisecond;

// Flattens calendar fields to milliseconds since 1970 without any time zone, so two readings can
// be subtracted across midnight or a month's end. 1970-01-02 00:00:01.500 gives 86,401,500.
std::int64_t epochMs(const plat::LocalTime& t) {
    using namespace std::chrono;
    const sys_days date = year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)};
    return duration_cast<milliseconds>(date.time_since_epoch()).count() +
           ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

TEST(Time, SleepAdvancesTheMachineClockAndRunsWhatFallsDue) {
    sim::TestMachine machine("");
    std::vector<std::uint32_t> ticksSeen;
    sim::clock().scheduleAfter(250 * kMillisecond, [&] { ticksSeen.push_back(plat::getTickCount()); });
    sim::clock().scheduleAfter(900 * kMillisecond, [&] { ticksSeen.push_back(plat::getTickCount()); });
    plat::sleepMs(500);
    // The callback reads 250, not 500: it runs at its own due moment within the sleep.
    EXPECT_EQ(ticksSeen, std::vector<std::uint32_t>{250});
    EXPECT_EQ(plat::getTickCount(), 500u);
    plat::sleepMs(15000);
    EXPECT_EQ(ticksSeen, (std::vector<std::uint32_t>{250, 900}));
    EXPECT_EQ(plat::getTickCount(), 15500u);
}

TEST(Time, TickCountWrapsAt32BitsAndPerformanceCounterDoesNot) {
    sim::TestMachine machine("");
    sim::clock().setLimit(0);  // weeks of virtual time
    const std::int64_t wrapMs = std::int64_t{1} << 32;
    sim::clock().advance((wrapMs + 7) * kMillisecond);
    // 2^32 + 7 ms leaves 7 in 32 bits.
    EXPECT_EQ(plat::getTickCount(), 7u);
    EXPECT_EQ(plat::queryPerformanceCounter() / plat::queryPerformanceFrequency(), (wrapMs + 7) / 1000);

    const std::int64_t before = plat::queryPerformanceCounter();
    sim::clock().advance(1500 * sim::kMicrosecond);
    // 1500 microseconds are 15/10000 of a second; multiplying first keeps the integer division
    // exact.
    EXPECT_EQ(plat::queryPerformanceCounter() - before, plat::queryPerformanceFrequency() * 15 / 10000);
}

TEST(Time, LocalTimeIsTheStatedPowerOnTimePlusVirtualTime) {
    sim::TestMachine machine("[machine]\nlocal_time = 2023-12-31 23:59:59\n");
    ASSERT_TRUE(machine.ok()) << machine.error();
    sim::clock().setLimit(0);  // two months of virtual time
    plat::LocalTime t = plat::localTime();
    EXPECT_EQ((std::array{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              (std::array{2023, 12, 31, 23, 59, 59, 0}));
    plat::sleepMs(1250);
    t = plat::localTime();
    EXPECT_EQ((std::array{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              (std::array{2024, 1, 1, 0, 0, 0, 250}));
    // 2,592,000,000 ms fits 32 unsigned bits, but sixty days would not, hence two sleeps.
    const std::uint32_t thirtyDays = 30u * 24 * 3600 * 1000;
    plat::sleepMs(thirtyDays);
    plat::sleepMs(thirtyDays - 1000);
    t = plat::localTime();
    // January's 31 and February's 29 days make sixty, so one second less ends on the leap day.
    EXPECT_EQ((std::array{t.year, t.month, t.day, t.hour}), (std::array{2024, 2, 29, 23}));
    plat::sleepMs(1000);
    t = plat::localTime();
    EXPECT_EQ((std::array{t.year, t.month, t.day, t.hour}), (std::array{2024, 3, 1, 0}));
}

TEST(Time, LocalTimeWithoutAStatedTimeFollowsTheVirtualClockFromTheHostsTime) {
    sim::TestMachine machine("");
    const plat::LocalTime start = plat::localTime();
    EXPECT_GE(start.year, 2024);
    plat::sleepMs(90'500);
    EXPECT_EQ(epochMs(plat::localTime()) - epochMs(start), 90'500);
}

}  // namespace
