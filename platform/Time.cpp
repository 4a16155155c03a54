#include "platform/Time.h"

#include <chrono>
#include <ctime>

#include "kernel/Context.h"
#include "sim/Clock.h"
#include "sim/Machine.h"

namespace plat {

namespace {

using namespace std::chrono;

constexpr std::int64_t kCounterFrequency = 10'000'000;  // 100 ns counts, as the system's counter

// Local time at power-on, counted as if the local clock were UTC, so adding elapsed time is plain
// arithmetic on the calendar (a change of daylight saving during a run is not followed).
using LocalMs = time_point<system_clock, milliseconds>;

LocalMs fromCivil(int y, int mo, int d, int h, int mi, int s, int ms) {
    const sys_days date = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
    return LocalMs{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// Taken during static initialisation, i.e. when the process starts.
const LocalMs g_hostLocalAtStart = [] {
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const int ms = static_cast<int>(now.time_since_epoch().count() % 1000);
    return fromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}();

}  // namespace

// A sleeping program hands the baton on, so the drivers' timers and work items run meanwhile.
void sleepMs(std::uint32_t ms) { kern::sleepFor(static_cast<sim::Nanos>(ms) * sim::kMillisecond); }

std::uint32_t getTickCount() { return static_cast<std::uint32_t>(sim::clock().now() / sim::kMillisecond); }

std::int64_t queryPerformanceCounter() { return sim::clock().now() / (sim::kSecond / kCounterFrequency); }

std::int64_t queryPerformanceFrequency() { return kCounterFrequency; }

LocalTime localTime() {
    const std::optional<sim::CivilTime>& stated = sim::machine().localTimeAtPowerOn();
    const LocalMs atPowerOn =
        stated ? fromCivil(stated->year, stated->month, stated->day, stated->hour, stated->minute, stated->second, 0)
               : g_hostLocalAtStart;
    const LocalMs now = atPowerOn + milliseconds{sim::clock().now() / sim::kMillisecond};

    const sys_days date = floor<days>(now);
    const year_month_day ymd{date};
    const hh_mm_ss<milliseconds> tod{now - date};
    return LocalTime{static_cast<int>(ymd.year()),        static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(tod.hours().count()),
                     static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                     static_cast<int>(tod.subseconds().count())};
}

}  // namespace plat
