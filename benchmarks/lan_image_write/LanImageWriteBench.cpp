// Programming an image file into an open Ethernet adapter (program_file, no PCI restart), on a
// fresh machine for every run, through the real drivers. "issued" counts the control requests
// of one run, "needed" those the operation cannot do without, and "issued_per_needed" must stay
// 1.00; "sim_ms" is the machine's time one run took.
//
// What a run needs, per case:
// - qe1677_eeprom (512-byte EEPROM, byte 256 unlike byte 0): the probe's two reads, the image
//   read, write enable, block, write disable, the read-back, the reset's register read and
//   write: 9.
// - qe1377_eeprom256 (256-byte EEPROM): the probe's four reads, its mark (write enable, byte,
//   write disable), the read of byte 255 and the restore (three more), the image read, the
//   block between its enable and disable, the read-back and the reset's two: 18.
// - qe1677_otp_first (no EEPROM, blank OTP): the probe's one read, the OTP read once (its
//   command, the block, power down), the data and the signature (three requests each), the
//   read-back of the signature and of the data (three each) and the reset's two: 18.
// - qe1377_otp_second (no EEPROM, a first OTP image with room): as qe1677_otp_first: 18.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "sim/Clock.h"
#include "tests/lan/services/LanMachine.h"

namespace {

struct Case {
    bool usb;
    const char* keys;
    LanMemoryType target;
    std::uint64_t needed;
};

constexpr Case kQe1677Eeprom{false, "eeprom.0 = A5 00 80 0F 16 07 01 00 00 00 00\n", LAN_MEMORY_EEPROM, 9};
constexpr Case kQe1377Eeprom256{
    true, "eeprom = 256\neeprom.0 = A5 00 80 0F 37 70 01\neeprom.54 = 40\nkeyword.DrvCmdMode = dword:2\n",
    LAN_MEMORY_EEPROM, 18};
constexpr Case kQe1677OtpFirst{false, "eeprom = none\n", LAN_MEMORY_OTP, 18};
constexpr Case kQe1377OtpSecond{
    true, "eeprom = none\notp.0 = F3 00 80 0F 37 70 01\nkeyword.DrvCmdMode = dword:2\n",
    LAN_MEMORY_OTP, 18};

void BM_ProgramFile(benchmark::State& state, const Case& c) {
    std::uint64_t issued = 0, needed = 0, runs = 0;
    sim::Nanos simulated = 0;
    std::vector<char> image(64);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 11 + 1);
    for (auto _ : state) {
        state.PauseTiming();
        lan_test::LanMachine m(c.usb ? lan_test::twoFamilies("", c.keys)
                                     : lan_test::twoFamilies(c.keys, ""));
        const std::vector<std::string> devices = c.usb ? get_qe1377_devices() : get_QE1677_devices();
        L3LanServices* services = lan_record(0).services.get();
        if (!m.ok() || devices.size() != 1 || !services || !services->OrvLANOpen(0)) {
            state.SkipWithError("the adapter is not there");
            break;
        }
        const std::string path = (m.machine().folder() / "image.bin").string();
        std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
        lan_test::takeSent();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();
        const int programmed = services->program_file(0, c.target, path, nullptr);
        state.PauseTiming();
        if (!programmed) {
            state.SkipWithError("programming failed");
            break;
        }
        issued += lan_test::takeSent().size();
        needed += c.needed;
        simulated += sim::clock().now() - start;
        ++runs;
        c.usb ? OrvLANCloseAll() : OrvPCIECloseAll();
        state.ResumeTiming();
    }
    if (runs == 0) return;
    state.counters["issued"] = static_cast<double>(issued) / static_cast<double>(runs);
    state.counters["needed"] = static_cast<double>(needed) / static_cast<double>(runs);
    state.counters["issued_per_needed"] = static_cast<double>(issued) / static_cast<double>(needed);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

BENCHMARK_CAPTURE(BM_ProgramFile, qe1677_eeprom, kQe1677Eeprom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramFile, qe1377_eeprom256, kQe1377Eeprom256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramFile, qe1677_otp_first, kQe1677OtpFirst)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgramFile, qe1377_otp_second, kQe1377OtpSecond)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
