#pragma once
// The clock as the program sees it: sleeps, tick counts, the performance counter and the local
// time. All of it runs on the simulated machine's virtual clock, so a fifteen-second reset delay
// costs no real time and every run sees the same sequence of times.

#include <cstdint>

namespace plat {

// Advances the virtual clock by `ms`, running every event of the machine that falls due.
void sleepMs(std::uint32_t ms);

// Milliseconds since the machine was powered on; wraps at 2^32 (about 49.7 days) like the
// system's own tick count.
std::uint32_t getTickCount();

// A counter of queryPerformanceFrequency() counts per second since power-on.
std::int64_t queryPerformanceCounter();
std::int64_t queryPerformanceFrequency();

struct LocalTime {
    int year;         // e.g. 2024
    int month;        // 1..12
    int day;          // 1..31
    int hour;         // 0..23
    int minute;       // 0..59
    int second;       // 0..59
    int millisecond;  // 0..999
};

// The local time at power-on plus the virtual time elapsed since. The time at power-on is the
// machine's stated `local_time` when its description gives one, else the host's local wall
// clock taken once when the process started.
LocalTime localTime();

}  // namespace plat
