// Reading one string item and building one configuration file with serial numbers on the
// built-in machine's QH17XX (its factory strings). Every read the item rules call for is one
// memory read transfer, nothing more: "reads_per_needed" is the memory reads issued over the
// reads the rules name and must stay 1.00. "sim_ms" is the simulated bus time of one operation.
//
// The reads the rules name, for the built-in hub:
//  - one enabled string: its enable byte, its location record, its descriptor: 3;
//  - a file with serials (no input file, the block file only): the layout reads back every
//    string not given (3 for each enabled one, 2 for a MAC string, 1 for an empty one): primary
//    manufacturer and product 6, controller manufacturer and product 6, controller serial 1,
//    hce1 and hce2 10 each; the primary records read the manufacturer's location head, the
//    product's location and, for the serial, its enable byte and location id: 4; the USB3
//    records read the first location word, the manufacturer's length, the product read back (3)
//    and its length: 6. 43 in all.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "kernel/Kernel.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Clock.h"
#include "sim/DefaultMachine.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

constexpr const char* kChain = "1-4";

bool isMemoryRead(const sim::TransferRecord& t) {
    return (t.setup.bmRequestType & 0xE0) == 0xC0 && t.setup.bRequest == 0x04;
}

// Runs `operation` on the built-in QH17XX, `needed` memory reads each time.
template <typename Operation>
void measure(benchmark::State& state, double needed, Operation operation) {
    auto machine = std::make_unique<sim::TestMachine>(sim::kDefaultMachine);
    kern::startUsbBus(sim::machine().usb());
    std::vector<std::string> hubs;
    g_hubServices.get_usb_hubs(hubs);
    std::uint8_t hub = 255;
    std::string chain = kChain;
    if (g_hubServices.GetHubIndexOrPortChain(hub, chain) == 0 || g_hubServices.OrvUsbOpen(hub, 0, 0) == 0) {
        state.SkipWithError("the hub did not open");
        return;
    }
    GetHubInstance()->GetHubRecord(hub)->blockFileOnly = 1;
    std::uint64_t reads = 0, runs = 0;
    sim::Nanos simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::machine().usb().clearTransferLog();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();
        const bool ok = operation(hub);
        state.PauseTiming();
        if (!ok) {
            state.SkipWithError("the operation failed");
            break;
        }
        simulated += sim::clock().now() - start;
        for (const sim::TransferRecord& t : sim::machine().usb().transferLog()) reads += isMemoryRead(t) ? 1 : 0;
        ++runs;
        state.ResumeTiming();
    }
    g_hubServices.OrvUsbCloseAllHubs();
    kern::stopUsbBus();
    kern::resetKernel();
    machine.reset();
    std::remove("bConfig.cfg");
    if (runs == 0) return;
    state.counters["reads_per_needed"] = static_cast<double>(reads) / (needed * static_cast<double>(runs));
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

void BM_ReadOneStringItem(benchmark::State& state) {
    measure(state, 3, [](std::uint8_t hub) {
        std::string text;
        return GetHubInstance()->GetHubRecord(hub)->familyHelper->read_widget_values(hub, "product", text) != 0 &&
               text == "USB2 Hub";
    });
}

void BM_ProgramFileWithSerials(benchmark::State& state) {
    measure(state, 43, [](std::uint8_t hub) {
        return g_hubServices.program_file("missing.cfg", hub, "SN-0001", "SN-0002") == 1;
    });
}

BENCHMARK(BM_ReadOneStringItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramFileWithSerials)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
