// The USB Ethernet miniport on the simulated machine: bringing an adapter up through plug and
// play, and a 512-byte EEPROM image written as the tools write it. Every register access is one
// vendor control transfer; "transfers_per_needed" is the control transfers issued over those the
// sequences need and must stay 1.00. "transfers" counts them, "sim_ms" is the machine's time the
// work took and "host_us_per_transfer" the host's.
//
// What the sequences need: a bring-up without a failed transfer repeats none, so every transfer
// it issues is one of its sequence's steps (a repeated one would be a retry). A byte of the
// EEPROM write needs its four steps (the shared pins' read of register 0x10, the time-out clear,
// the data, the command) and the busy polls the part's write cycle takes; the block's write
// enable and disable need the same around their commands.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace {

using qe1377::test::UsbMachine;

std::uint16_t wIndexOf(const sim::TransferRecord& t) { return t.setup.wIndex; }

bool isRead(const sim::TransferRecord& t, std::uint16_t address) {
    return t.endpoint == 0 && t.setup.bRequest == 0xA1 && wIndexOf(t) == address;
}

// A transfer that repeats the one before it after that one failed.
std::uint64_t retries(const std::vector<sim::TransferRecord>& log) {
    std::uint64_t n = 0;
    for (std::size_t i = 1; i < log.size(); ++i) {
        const sim::TransferRecord& a = log[i - 1];
        const sim::TransferRecord& b = log[i];
        if (a.status != sim::TransferStatus::Ok && a.endpoint == b.endpoint &&
            std::memcmp(&a.setup, &b.setup, sizeof a.setup) == 0) {
            ++n;
        }
    }
    return n;
}

void report(benchmark::State& state, std::uint64_t issued, std::uint64_t needed, sim::Nanos simulated,
            double hostSeconds, std::uint64_t runs) {
    if (runs == 0 || issued == 0) return;
    state.counters["transfers_per_needed"] = static_cast<double>(issued) / static_cast<double>(needed);
    state.counters["transfers"] = static_cast<double>(issued) / static_cast<double>(runs);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
    state.counters["host_us_per_transfer"] = hostSeconds * 1e6 / static_cast<double>(issued);
}

void BM_BringUp(benchmark::State& state) {
    std::uint64_t issued = 0, needed = 0, runs = 0;
    sim::Nanos simulated = 0;
    double host = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        UsbMachine m(qe1377::test::machineWith());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!m.adapter()) {
            state.SkipWithError("the adapter did not come up");
            break;
        }
        state.PauseTiming();
        const std::vector<sim::TransferRecord>& log = m.tree().transferLog();
        std::uint64_t control = 0;
        for (const sim::TransferRecord& t : log) control += t.endpoint == 0 && (t.setup.bmRequestType & 0x60) == 0x40;
        issued += control;
        needed += control - retries(log);
        simulated += sim::clock().now();
        host += seconds;
        ++runs;
        state.ResumeTiming();
    }
    report(state, issued, needed, simulated, host, runs);
}

void BM_EepromWrite512(benchmark::State& state) {
    std::uint64_t issued = 0, needed = 0, runs = 0;
    sim::Nanos simulated = 0;
    double host = 0;
    std::vector<std::uint8_t> image(512);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    image[0] = 0xA5;
    for (auto _ : state) {
        state.PauseTiming();
        UsbMachine m(qe1377::test::machineWith(qe1377::test::kToolsMayWrite));
        qe1377::StopWatchdog(*m.adapter());
        m.tree().clearTransferLog();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const bool written = m.tools().eepromWrite(0, image);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        if (!written) {
            state.SkipWithError("the write failed");
            break;
        }
        std::uint64_t control = 0, polls = 0, pinWrites = 0;
        for (const sim::TransferRecord& t : m.tree().transferLog()) {
            if (t.endpoint != 0) continue;
            ++control;
            polls += isRead(t, 0x40);
            pinWrites += t.setup.bRequest == 0xA0 && wIndexOf(t) == 0x10;
        }
        // Each request's chip check (the block, the enable and the disable: 3); per byte the
        // pins' read, the time-out clear, the data and the command; per enable and disable the
        // same without the data; the busy polls; and the pins' release and return where the
        // LEDs held them.
        const std::uint64_t steps = 3 + 512 * 4 + 2 * 3;
        issued += control;
        needed += steps + polls + pinWrites;
        simulated += sim::clock().now() - start;
        host += seconds;
        ++runs;
        state.ResumeTiming();
    }
    report(state, issued, needed, simulated, host, runs);
}

BENCHMARK(BM_BringUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EepromWrite512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
