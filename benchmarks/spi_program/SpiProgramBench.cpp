// Programming a firmware image into the SPI flash beside a hub that runs from its ROM, with the
// read-back that proves it: 64 KB on a QH9207 with a generic part (the 16-bit command script,
// page programs), 64 KB on a QH21XX with an auto-address-increment part (the same script, two
// bytes a program), and 256 KB on a QH17XX with a quad part that the hub waits for itself.
//
// Each image starts at 0 and is written without the erase flag.
//
// "transfers_per_needed" is the control transfers issued, less the status reads that found the
// part busy (each is a status command and the fetch of its answer), over the transfers the
// programming's steps need when every wait is answered by its first status read. The needed
// counts are worked out step by step below; the figure must stay 1.00. "chip_ms" is the time the
// part itself spent erasing, programming and writing its status; "sim_ms" is the simulated time
// of the whole programming.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/support/OpenedHub.h"
#include "hub/services/SpiFlash.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/usb/HubFirmware.h"
#include "sim/usb/UsbTree.h"

namespace {

struct Case {
    const char* label;
    const char* family;
    const char* sku;
    const char* part;  // JEDEC ID
    const char* revision;
    std::uint32_t size;
    std::uint32_t (*needed)(std::uint32_t size);
};

// ---- the transfers the steps need, one control transfer per pass-through request, register
// read or register write; a change of register bits is a read and a write.

// A poll of the 16-bit script: the status command, then the command again and its answer until
// the part is ready, then the answer once more.
constexpr std::uint32_t kPoll = 1 + 2 + 1;

// Enter, the 0xFF reset, the ID (command and answer), leave: the 16-bit check for a part before
// the writer runs.
constexpr std::uint32_t kCheck16 = 1 + 1 + 2 + 1;

// The 16-bit writer around its program phase: enter, the ID; the script's ID, write enable and
// poll, status write and poll, four erase groups (write enable, poll, erase, poll), write enable
// and poll; after the program phase its closing poll, leave.
constexpr std::uint32_t kScriptB = 1 + 2 + 2 + (1 + kPoll) + (1 + kPoll) + 4 * (1 + kPoll + 1 + kPoll) +
                                   (1 + kPoll) + kPoll + 1;

// The 16-bit read-back of `size` bytes: enter, the ID, the reader's ID, write enable and its
// fetch, the status write, a fast read and its fetch per 512 bytes, leave.
constexpr std::uint32_t readBack16(std::uint32_t size) { return 1 + 2 + 2 + 2 + 1 + 2 * (size / 512) + 1; }

// Page programs of 256 bytes: the ready poll (status, answer), write enable, one status read
// (command, answer), the program.
std::uint32_t pages16(std::uint32_t size) { return kCheck16 + kScriptB + 6 * (size / 256) + readBack16(size); }

// Two bytes a program: the first word with write enable, a ready poll and the addressed
// command; every later word a ready poll and the command; then write disable and a ready poll.
std::uint32_t words16(std::uint32_t size) {
    const std::uint32_t words = size / 2;
    return kCheck16 + kScriptB + (1 + 2 + 1) + 3 * (words - 1) + (1 + 2) + readBack16(size);
}

// The QH17XX pins for the part: the pin mode written, the hold and protect pins read and set.
constexpr std::uint32_t kPins = 1 + 2 + 2;

// A transaction in the headed form, which the hub completes once the part is ready: its header
// carries the hub's duplex flag, read from the hub's quad register each time, then the request.
constexpr std::uint32_t kHeaded = 1 + 1;

// The QH17XX with a quad part it waits for (the status polls are the hub's own):
std::uint32_t quad32(std::uint32_t size) {
    // Enter: the quad register read, the pins (the hub is not in quad mode yet), enter; the
    // 0xFF reset.
    const std::uint32_t enter = 1 + kPins + 1;
    // The ID: the duplex read, one read of the quad register for the opcode and the pins, the
    // pins, command and answer.
    const std::uint32_t id = 1 + 1 + kPins + 2;
    // Quad mode: the pins, 0x38, the quad pin mode, the quad bit set; the ID again in quad
    // (the duplex read, the quad register read, command and answer).
    const std::uint32_t quad = kPins + 1 + 1 + 2 + (1 + 1 + 2);
    // The mode and the duplex read again; the hub told to wait for the part.
    const std::uint32_t detect = id + quad + 1 + 1 + 2;
    // Two unprotects (write enable, global unlock) and eight block erases (write enable, erase):
    // 8 KB at 0 to 0x6000, 32 KB at 0x8000, 64 KB at 0x10000 to 0x30000.
    const std::uint32_t erase = 2 * (1 + kHeaded) + 8 * (1 + kHeaded);
    // Write enable and a program of 256 bytes each.
    const std::uint32_t program = (1 + kHeaded) * (size / 256);
    // Leaving: 0xFF, leave, the quad bit cleared.
    const std::uint32_t leave = 1 + 1 + 2;
    // The read-back: the hub clocks the flash only in pass-through, so the reader enters it
    // (as above, pins included) and leaves it; quad mode as for the ID, a fast read and its
    // fetch per 512 bytes, then 0xFF and the quad bit cleared.
    const std::uint32_t readBack = (1 + kPins + 1) + (kPins + 1 + 1 + 2) + (kHeaded + 1) * (size / 512) + (1 + 2) + 1;
    return enter + 1 + detect + erase + program + leave + readBack;
}

const Case kCases[] = {
    {"QH9207 generic 64K", "QH9207", "QH9207", "EF 30 14", nullptr, 0x10000, pages16},
    {"QH21XX AAI 64K", "QH21XX", "QH2166", "BF 25 8C", nullptr, 0x10000, words16},
    {"QH17XX quad 256K", "QH17XX", "QH1779", "BF 26 42", "0xB0", 0x40000, quad32},
};

std::string machineWith(const Case& c) {
    std::string text = std::string("[host controller 1]\nports = 1\n[hub h]\nat = 1-1\nports = 4\nvid = 0x0424\n") +
                       "pid = 0x1234\nfamily = " + c.family + "\nsku = " + c.sku + "\nspi_flash = " + c.part + "\n";
    if (c.revision != nullptr) text += std::string("revision = ") + c.revision + "\n";
    return text;
}

// A capture read of the 16-bit families (0x4A10) or of the 32-bit ones (0xBFD22310).
bool isCaptureRead(const sim::TransferRecord& t) {
    return (t.setup.bmRequestType & 0x80) != 0 && t.setup.bRequest == 0x04 &&
           ((t.setup.wValue == 0x4A10 && t.setup.wIndex == 0) || (t.setup.wValue == 0x2310 && t.setup.wIndex == 0xBFD2));
}

// The SPI command of a transaction request, without the header of the headed form.
std::vector<std::uint8_t> commandOf(const sim::TransferRecord& t) {
    const std::size_t header = t.setup.wIndex == 0x0400 ? 8 : 0;
    if (t.data.size() <= header) return {};
    return {t.data.begin() + static_cast<std::ptrdiff_t>(header), t.data.end()};
}

// Transfers issued, less each status read that found the part busy with the command before it.
// The busy bit (0) is the second byte of the answer: the full-duplex layout of the replies.
std::uint64_t countedTransfers(const std::vector<sim::TransferRecord>& log) {
    std::uint64_t issued = 0, busyReads = 0;
    std::vector<std::uint8_t> lastCommand;
    for (const sim::TransferRecord& t : log) {
        if (t.endpoint != 0) continue;
        ++issued;
        if (t.setup.bRequest == 0x61 && (t.setup.bmRequestType & 0x80) == 0) lastCommand = commandOf(t);
        if (isCaptureRead(t) && !lastCommand.empty() && lastCommand[0] == 0x05 && t.data.size() >= 2 &&
            (t.data[1] & 0x01) != 0) {
            ++busyReads;
        }
    }
    return issued - 2 * busyReads;
}

std::vector<std::uint8_t> imageOf(std::uint32_t size) {
    std::vector<std::uint8_t> image(0x42000, 0xFF);
    for (std::uint32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 13 + i / 256) | 1);
    return image;
}

void BM_SpiProgram(benchmark::State& state) {
    const Case& c = kCases[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.label);
    // The part makes every program durable before it goes on: its state folder lives in memory.
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    const std::vector<std::uint8_t> image = imageOf(c.size);
    std::uint64_t counted = 0, runs = 0;
    sim::Nanos simulated = 0, chip = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<bench::OpenedHub>(machineWith(c));
        if (!machine->opened()) {
            state.SkipWithError("the hub did not open");
            break;
        }
        std::vector<std::uint8_t> buffer = image;
        std::uint8_t hub = 0;
        const sim::SpiNorFlash& part = sim::machine().usb().hub("h")->firmware->flash();
        const sim::Nanos chipBefore = part.workTime();
        sim::machine().usb().clearTransferLog();
        const sim::Nanos start = sim::clock().now();
        state.ResumeTiming();

        const std::int32_t written = WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, c.size);

        state.PauseTiming();
        if (written == 0) {
            state.SkipWithError("the programming failed");
            break;
        }
        simulated += sim::clock().now() - start;
        chip += part.workTime() - chipBefore;
        counted += countedTransfers(sim::machine().usb().transferLog());
        ++runs;
        machine.reset();
        state.ResumeTiming();
    }
    if (runs == 0) return;
    const double perRun = 1.0 / static_cast<double>(runs);
    state.counters["transfers_per_needed"] = static_cast<double>(counted) * perRun / c.needed(c.size);
    state.counters["sim_ms"] = static_cast<double>(simulated) / 1e6 * perRun;
    state.counters["chip_ms"] = static_cast<double>(chip) / 1e6 * perRun;
}

BENCHMARK(BM_SpiProgram)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
