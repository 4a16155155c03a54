// The cost of the kernel's execution contexts on the host, which the data paths pay thousands of
// times per simulated second: "switch_ns" is one hand-over of the baton between two waiting
// contexts (the test's thread and a work item taking turns on two events), "deferred_call_ns" one
// DPC queued and run to its end, the baton back with its caller. Both should stay under 1000.

#include <benchmark/benchmark.h>

#include <chrono>

#include "kernel/Context.h"
#include "kernel/Deferred.h"
#include "kernel/Event.h"
#include "sim/Clock.h"

namespace {

using Host = std::chrono::steady_clock;

double nanosecondsEach(Host::duration spent, std::int64_t count) {
    return count ? std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(count) : 0.0;
}

void BM_Switch(benchmark::State& state) {
    sim::clock().reset();
    kern::resetContexts();
    constexpr int kRounds = 1000;
    kern::Event ping(kern::Event::Kind::Synchronization), pong(kern::Event::Kind::Synchronization);
    bool stop = false;
    kern::WorkItem partner("partner");
    partner.queue([&] {
        for (;;) {
            ping.wait();
            if (stop) return;
            pong.set();
        }
    });
    Host::duration spent{};
    std::int64_t switches = 0;
    for (auto _ : state) {
        const Host::time_point start = Host::now();
        for (int i = 0; i < kRounds; ++i) {
            ping.set();
            pong.wait();  // to the partner and back: two hand-overs
        }
        spent += Host::now() - start;
        switches += 2 * kRounds;
        kern::clearContextLog();
    }
    stop = true;
    ping.set();
    kern::sleepFor(0);
    state.counters["switch_ns"] = nanosecondsEach(spent, switches);
}
BENCHMARK(BM_Switch);

void BM_DeferredCall(benchmark::State& state) {
    sim::clock().reset();
    kern::resetContexts();
    constexpr int kCalls = 1000;
    std::int64_t ran = 0;
    kern::Dpc dpc("bench", [&] { ++ran; });
    Host::duration spent{};
    for (auto _ : state) {
        const Host::time_point start = Host::now();
        for (int i = 0; i < kCalls; ++i) {
            dpc.queue();
            kern::yieldToReady();
        }
        spent += Host::now() - start;
        kern::clearContextLog();
    }
    if (ran) state.counters["deferred_call_ns"] = nanosecondsEach(spent, ran);
}
BENCHMARK(BM_DeferredCall);

}  // namespace

BENCHMARK_MAIN();
