// Passes of batch programming (/bp) on the QH9207 of the built-in simulated machine, one pass per
// command: with its standard input at its end, the batch stops after the first pass. A pass lists
// the hubs once and opens a hub whose controller function is on, which needs no further listing:
// "walks_per_needed", the USB tree walks issued over those the pass needs, must stay 1.00.
// "sim_ms" is the simulated time of a pass, the hub's bus time and the programming's waits; the
// second the operator takes to answer the prompt between passes is not in it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/HubRecord.h"
#include "kernel/IoManager.h"
#include "kernel/Kernel.h"
#include "kernel/usb/UsbBus.h"
#include "kernel/usb/UsbIoctl.h"
#include "main/HubCommand.h"
#include "platform/DeviceIo.h"
#include "platform/Time.h"
#include "sim/Clock.h"
#include "sim/DefaultMachine.h"
#include "sim/Machine.h"

namespace {

// The built-in machine's QH9207, and the blocks its configuration area takes before it is full.
const std::vector<std::string> kPass = {"/bp", "bench.cfg", "/id", "0"};
constexpr int kPassesPerMachine = 8;
constexpr int kHostControllers = 2;
constexpr std::uint32_t kOperatorMs = 1000;

// A tree walk asks each host controller for its driver key name once: two requests, the first
// for the name's length.
std::uint64_t treeWalks() {
    std::uint64_t asked = 0;
    for (const kern::TransferRecord& t : kern::transferLog()) {
        asked += t.code == kern::kIoctlGetHcdDriverKeyName ? 1 : 0;
    }
    return asked / (2 * kHostControllers);
}

// A fresh built-in machine each time its QH9207's area is full.
struct Bench {
    std::unique_ptr<sim::TestMachine> machine;
    int passes = 0;

    ~Bench() { powerOff(); }

    // The hub records let go of the machine's devices before the machine goes.
    void powerOff() {
        if (!machine) return;
        CHubClassVirtual& hubs = *GetHubInstance();
        for (std::uint8_t hub = 0; hub < kMaxHubs; ++hub) {
            hubs.CloseHubController(hub);
            HubRecord& record = *hubs.GetHubRecord(hub);
            if (record.hubDeviceHandle != 0) plat::closeHandle(record.hubDeviceHandle);
            record.hubDeviceHandle = 0;
        }
        kern::stopUsbBus();
        kern::resetKernel();
        machine.reset();
    }

    void boot() {
        powerOff();
        machine = std::make_unique<sim::TestMachine>(sim::kDefaultMachine);
        std::filesystem::current_path(machine->folder());
        const char block[] = {'\x80', '\x30', '\xF0', '\x01', '\x5A', '\xFF'};
        std::ofstream("bench.cfg", std::ios::binary).write(block, sizeof block);
        kern::startUsbBus(sim::machine().usb());
        passes = 0;
    }
};

void BM_BatchPass(benchmark::State& state) {
    Bench bench;
    std::uint64_t walks = 0, runs = 0;
    sim::Nanos simulated = 0;
    std::ostringstream shown;
    for (auto _ : state) {
        state.PauseTiming();
        if (bench.passes == kPassesPerMachine || !bench.machine) bench.boot();
        // The operator's answer at the batch prompt: the hub the pass before reset is back.
        plat::sleepMs(kOperatorMs);
        kern::clearTransferLog();
        const sim::Nanos start = sim::clock().now();
        std::streambuf* const console = std::cout.rdbuf(shown.rdbuf());
        state.ResumeTiming();

        const int code = RunUsbHubCommand(kPass);

        state.PauseTiming();
        std::cout.rdbuf(console);
        if (code != 0) {
            state.SkipWithError(("the pass failed:\n" + shown.str()).c_str());
            break;
        }
        shown.str("");
        simulated += sim::clock().now() - start;
        walks += treeWalks();
        ++runs;
        ++bench.passes;
        state.ResumeTiming();
    }
    if (runs == 0) return;
    state.counters["walks_per_needed"] = static_cast<double>(walks) / static_cast<double>(runs);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

BENCHMARK(BM_BatchPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A batch asks for the next device between passes: with no input the first pass is the last.
    if (std::freopen("/dev/null", "r", stdin) == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
