// Ethernet commands run by the command handler on a fresh machine for every run: one QE1607 with
// a 512-byte EEPROM holding an image (signature 0xA5, byte 256 erased), no USB adapter, through
// the real driver. "issued" counts the control requests of one command, "needed" those it cannot
// do without, and "issued_per_needed" must stay 1.00; "sim_ms" is the machine's time a command
// took.
//
// What a command needs:
// - Finding the PCIe adapter: its location, the EEPROM probe's reads of bytes 0 and 256 (they
//   differ: 512 bytes; byte 0 is the signature, no read of its own), the MAC address registers
//   0x118 and 0x11C, the subsystem vendor and subsystem IDs, the driver key (which names the
//   adapter's own device node, so a PCI restart removes this adapter and no other), and the
//   location asked for the next slot, which has no adapter: 9. The USB family's control device
//   is not there: nothing is sent.
// - le: the finding: 9.
// - Selecting the one adapter (the PCIe family is looked for after the USB family, no index is
//   needed) and opening it (register 0 for the chip): 10; then gl_v the driver version, gl_b the
//   presence masks, ls_down the link state: one request each, 11; rrl_20 (/rrl 0x0 /len 20) one
//   request a register: 30.
// - ping (/ping 192.0.2.1 to a partner with traffic = host, the adapter at 192.0.2.10/24): three
//   passes over the host's IP stand-in, read from the wire's capture: "icmp_per_ping" the echo
//   requests a pass sends (1), "arp_per_resolution" the ARP requests of the one resolution (1).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/ConsoleOutput.h"
#include "main/LanAdapters.h"
#include "main/LanCommand.h"
#include "platform/Net.h"
#include "platform/Time.h"
#include "sim/Clock.h"
#include "tests/lan/services/LanMachine.h"

namespace {

struct Case {
    std::vector<std::string> args;
    std::uint64_t needed;
};

// Runs the command with standard output going nowhere: the dumps and lines are not measured.
int runQuietly(const std::vector<std::string>& args) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    g_silentMode = 0;
    g_pcieFamilyInUse = 0;
    const int code = RunLanCommand(args);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(nowhere);
    close(saved);
    return code;
}

void BM_LanCommand(benchmark::State& state, const Case& c) {
    std::uint64_t issued = 0, needed = 0, runs = 0;
    sim::Nanos simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lan_test::LanMachine m(lan_test::twoFamilies("eeprom.0 = A5 00 80 0F 16 07 01\n", ""));
        if (!m.ok()) {
            state.SkipWithError("the machine did not start");
            break;
        }
        lan_test::takeSent();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();
        const int code = runQuietly(c.args);
        state.PauseTiming();
        if (code != 0) {
            state.SkipWithError(("the command failed: " + std::to_string(code)).c_str());
            break;
        }
        issued += lan_test::takeSent().size();
        needed += c.needed;
        simulated += sim::clock().now() - start;
        ++runs;
        state.ResumeTiming();
    }
    if (runs == 0) return;
    state.counters["issued"] = static_cast<double>(issued) / static_cast<double>(runs);
    state.counters["needed"] = static_cast<double>(needed) / static_cast<double>(runs);
    state.counters["issued_per_needed"] = static_cast<double>(issued) / static_cast<double>(needed);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

// The frames of a pcap file: echo requests and ARP requests among them.
struct WireCount {
    std::uint64_t echoRequests = 0;
    std::uint64_t arpRequests = 0;
};
WireCount countWire(const std::filesystem::path& capture) {
    std::ifstream in(capture, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    WireCount count;
    for (std::size_t at = 24; at + 16 <= bytes.size();) {  // the file header, then records
        const std::size_t length = bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16 | bytes[at + 11] << 24;
        const std::uint8_t* frame = bytes.data() + at + 16;
        at += 16 + length;
        if (at > bytes.size() || length < 42) break;
        if (frame[12] == 0x08 && frame[13] == 0x06 && frame[21] == 1) ++count.arpRequests;
        if (frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 1 && frame[34] == 8) ++count.echoRequests;
    }
    return count;
}

void BM_Ping(benchmark::State& state) {
    const std::filesystem::path capture = std::filesystem::temp_directory_path() / "lan_command_bench_ping.pcap";
    const std::string wire = "traffic = host\nhost_ip = 192.0.2.1\nip = 192.0.2.10/24\ncapture = " + capture.string() + "\n";
    std::uint64_t echoes = 0, arps = 0, runs = 0;
    sim::Nanos simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plat::net::resetIpStack();
        lan_test::LanMachine m(lan_test::twoFamilies("eeprom.0 = A5 00 80 0F 16 07 01\n" + wire, ""));
        if (!m.ok()) {
            state.SkipWithError("the machine did not start");
            break;
        }
        plat::sleepMs(3000);  // the negotiation the machine's bring-up started has ended
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();
        const int code = runQuietly({"/ping", "192.0.2.1"});
        state.PauseTiming();
        simulated += sim::clock().now() - start;
        plat::net::resetIpStack();
        if (code != 0) {
            state.SkipWithError(("the ping failed: " + std::to_string(code)).c_str());
            break;
        }
        const WireCount count = countWire(capture);
        echoes += count.echoRequests;
        arps += count.arpRequests;
        ++runs;
        state.ResumeTiming();
    }
    std::filesystem::remove(capture);
    if (runs == 0) return;
    state.counters["icmp_per_ping"] = static_cast<double>(echoes) / 3.0 / static_cast<double>(runs);
    state.counters["arp_per_resolution"] = static_cast<double>(arps) / static_cast<double>(runs);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 / static_cast<double>(runs);
}

const Case kList{{"/le"}, 9};
const Case kDriverVersion{{"/gl", "/v"}, 11};
const Case kAdapterMasks{{"/gl", "/b"}, 11};
const Case kLinkDown{{"/ls", "down"}, 11};
const Case kRegisters{{"/rrl", "0x0", "/len", "20"}, 30};

BENCHMARK_CAPTURE(BM_LanCommand, le, kList)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanCommand, gl_v, kDriverVersion)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanCommand, gl_b, kAdapterMasks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanCommand, ls_down, kLinkDown)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LanCommand, rrl_20, kRegisters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ping)->Name("BM_LanCommand/ping")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
