// Programming a whole firmware image (0xFFFF bytes) into the SPI flash of a device reached only
// through the hub class filter, over its mailbox. Each 256-byte page of the image takes one page
// program and no more: "page_programs_per_image_page" is the page programs issued over the
// image's pages and must stay 1.00. "sim_ms" is the simulated time the programming took and
// "requests" the control transfers it issued.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "drivers/filter/PellamHubFilter.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/access/VsmProgramming.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"
#include "kernel/usb/UsbBus.h"
#include "platform/DeviceIo.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

constexpr char kMachine[] = R"(
[machine]
administrator = yes
[host controller 1]
ports = 2
[hub box]
at = 1-1
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
)";

constexpr std::size_t kImageSize = 0xFFFF, kPage = 256;

// A mailbox SPI page program: a 0x02 command in the buffer write that carries its data.
bool isPageProgram(const sim::TransferRecord& t) {
    return t.setup.bmRequestType == 0x40 && t.setup.bRequest == 0x02 && t.data.size() > 12 && t.data[0] == 0 &&
           t.data[1] == 4 && t.data[2] == 0x02;
}

std::string writeImage() {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vsm-program-spi-bench-" + std::to_string(::getpid()))).string();
    std::vector<char> image(kImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 13 + i / 256) | 1);
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return path;
}

void BM_VsmProgramSpi(benchmark::State& state) {
    const std::string image = writeImage();
    std::uint64_t pagePrograms = 0, requests = 0, runs = 0;
    sim::Nanos simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<sim::TestMachine>(kMachine);
        kern::registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
        kern::createRegistryKey(kern::serviceKey(pellam::kServiceName));
        kern::setRegistryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters",
                               std::vector<std::string>{pellam::kServiceName});
        kern::startUsbBus(sim::machine().usb());
        CHubClassVirtual& hubs = *GetHubInstance();
        if (hubs.EnumerateHubs(nullptr) != 1) {
            state.SkipWithError("the device was not found");
            break;
        }
        const std::string devicePath = hubs.GetHubRecord(0)->devicePath;
        sim::machine().usb().clearTransferLog();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();

        const std::int32_t result = VsmProgramSpi(devicePath, image);

        state.PauseTiming();
        if (result != 0) {
            state.SkipWithError("the programming failed");
            break;
        }
        simulated += sim::clock().now() - start;
        for (const sim::TransferRecord& t : sim::machine().usb().transferLog()) {
            ++requests;
            pagePrograms += isPageProgram(t) ? 1 : 0;
        }
        ++runs;
        HubRecord& record = *hubs.GetHubRecord(0);
        if (record.hubDeviceHandle != 0) plat::closeHandle(record.hubDeviceHandle);
        record.hubDeviceHandle = 0;
        kern::stopUsbBus();
        kern::resetKernel();
        machine.reset();
        state.ResumeTiming();
    }
    std::remove(image.c_str());
    if (runs == 0) return;
    const double imagePages = static_cast<double>((kImageSize + kPage - 1) / kPage) * static_cast<double>(runs);
    state.counters["page_programs_per_image_page"] = static_cast<double>(pagePrograms) / imagePages;
    state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(runs);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

BENCHMARK(BM_VsmProgramSpi)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
