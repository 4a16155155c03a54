// Programming one configuration block into the configuration area of each hub family on the
// simulated machine. The area is read, written and read back in 1024-byte pieces, nothing more:
// the "otp_transfers_per_needed" counter is the OTP transfers issued over those needed and must
// stay 1.00. "requests" counts every control transfer of the programming and "sim_ms" the
// simulated time it took.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/support/OpenedHub.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/L3Services.h"
#include "kernel/Kernel.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

struct Family {
    const char* name;
    const char* sku;
    std::uint32_t areaSize;
    std::vector<std::uint8_t> block;
};

const std::array<Family, 5> kFamilies = {{
    {"QH9207", "QH9207", 0x800, {0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF}},
    {"QH21XX", "QH2166", 0x2000, {0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF}},
    {"QH23XX", "QH2371", 0x2000, {0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF}},
    {"QH65XX", "QH6512", 0x2000, {0x80, 0xBF, 0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF}},
    {"QH17XX", "QH1729", 0x2000, {0x80, 0xBF, 0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF}},
}};

constexpr std::uint32_t kPiece = 1024;

std::string machineWith(const Family& family) {
    return std::string("[host controller 1]\nports = 1\n[hub hub]\nat = 1-1\nports = 5\nvid = 0x0424\npid = 0x2166\n") +
           "family = " + family.name + "\nsku = " + family.sku + "\n";
}

bool isOtpTransfer(const sim::TransferRecord& t) {
    return (t.setup.bmRequestType & 0x60) == 0x40 && (t.setup.bRequest == 0x00 || t.setup.bRequest == 0x01);
}

void BM_ProgramOneBlock(benchmark::State& state) {
    const Family& family = kFamilies[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(family.name);
    std::uint64_t issued = 0, requests = 0, runs = 0;
    sim::Nanos simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh chip each time: an area only fills up.
        auto machine = std::make_unique<bench::OpenedHub>(machineWith(family));
        if (!machine->opened()) {
            state.SkipWithError("the hub did not open");
            break;
        }
        sim::machine().usb().clearTransferLog();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();

        const HubErrorCode result =
            OTPProgramHandler(family.block.data(), 0, static_cast<std::uint16_t>(family.block.size()));

        state.PauseTiming();
        if (result != 0) {
            state.SkipWithError("the programming failed");
            break;
        }
        simulated += sim::clock().now() - start;
        for (const sim::TransferRecord& t : sim::machine().usb().transferLog()) {
            ++requests;
            issued += isOtpTransfer(t) ? 1 : 0;
        }
        ++runs;
        machine.reset();
        state.ResumeTiming();
    }
    if (runs == 0) return;
    const double needed = 3.0 * ((family.areaSize + kPiece - 1) / kPiece) * static_cast<double>(runs);
    state.counters["otp_transfers_per_needed"] = static_cast<double>(issued) / needed;
    state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(runs);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

BENCHMARK(BM_ProgramOneBlock)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
