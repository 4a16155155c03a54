// The PCIe miniport's data path on the simulated machine, with a loopback plug on the wire:
// ping-pong (one frame out, its completion and its return in, then the next) and bursts of 64
// frames in one chain, with MSI-X and with the line interrupt; and bursts of 64 TCP flows spread
// by receive side scaling over four receive queues, one for each of four processors.
//
// Per frame: "mmio_per_needed", "doorbells_per_needed" and "interrupts_per_needed" compare what
// the driver did with what the sequences need, and must stay 1.00; "allocations_per_frame" counts
// the pool's allocations made during the exchanges (the binding's own included), and must stay 0; "sim_ns_per_frame" is the
// machine's time and "host_ns_per_frame" the host's.
//
// What the sequences need, for the run's batches, refills and interrupts (interrupt moderation
// off):
// - a send batch (a chain handed over at once) needs one tail write;
// - the ring of 128 receive descriptors holds 127 posted buffers; once 95 of them are used
//   (the refill threshold, 127 x 75 / 100) one tail write posts them again;
// - an interrupt is needed when its service finds a finished frame: here each frame's send
//   completion and its arrival are apart by the wire's round trip, so a ping-pong frame needs two
//   interrupts and a burst frame two at most;
// - with MSI-X the transmit queue has a vector of its own that masks itself when it fires: its
//   service needs one write, the unmask (0x794). The first receive queue asks for the lowest
//   processor's message, which the default message holds, so it shares the default message's
//   path: the status (0x780), its channel bit read and cleared (0xC10), the status again, and
//   the unmask;
// - the line interrupt's ISR reads the status (0x780), disables (0x78C) and flushes (0x780); its
//   DPC reads the status and, while that shows a source, services the queues it shows (each
//   one's channel bit read and cleared, 0xC10) and reads the status again; then it enables
//   (0x788). How many passes a DPC makes follows from what the device answered: a frame finished
//   while the DPC runs shows in its next read and is serviced without an interrupt of its own;
// - with RSS over four queues each receive queue has the message of its processor to itself
//   (one write to service it, the unmask), and the transmit queue shares the default message,
//   whose DPC reads the status like the line interrupt's and unmasks at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/pci/PciBus.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "tests/support/Toeplitz.h"

namespace {

namespace ndis = kern::ndis;

constexpr std::uint32_t kRxTail = 0xC5C;  // receive channel n: + 0x40 n
constexpr std::uint32_t kTxTail = 0xD5C;
constexpr std::uint32_t kRefillThreshold = 95;
// Register accesses of one interrupt's service, by the sequences.
constexpr std::uint64_t kTxService = 1;      // the unmask of its own vector
constexpr std::uint64_t kSharedService = 5;  // status, channel bit read and clear, status, unmask
constexpr std::uint64_t kLineIsr = 3;        // status, disable, flush
constexpr std::uint32_t kStatus = 0x780;
constexpr std::uint32_t kDisable = 0x78C;
constexpr std::uint32_t kQueueSources = 0x0F010000;  // receive channels 0-3, transmit
constexpr std::uint32_t kAllSources = kQueueSources | 0x400;

// What the status reads of a DPC that loops on the status (0x780) need, by the device's
// answers: a read showing any of `sources` starts a pass that clears the channel bit of each
// queue it shows (a read and a write of 0xC10); a read showing none ends the DPC with one more
// write (enable or unmask). The reads that follow a disable are the line ISR's flush, not a
// DPC's. Also how many DPCs ended.
struct StatusPasses {
    std::uint64_t accesses = 0;
    std::uint64_t ends = 0;
};
StatusPasses statusPasses(const std::vector<ndis::RegisterAccess>& log, std::uint32_t sources) {
    StatusPasses p;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const ndis::RegisterAccess& a = log[i];
        if (a.write || a.offset != kStatus) continue;
        const bool isr = i + 1 < log.size() && log[i + 1].write && log[i + 1].offset == kDisable;
        const bool flush = i > 0 && log[i - 1].write && log[i - 1].offset == kDisable;
        if (isr || flush) continue;
        const std::uint32_t shown = a.value & sources;
        if (shown) {
            p.accesses += 1 + 2 * static_cast<std::uint64_t>(__builtin_popcount(shown & kQueueSources));
        } else {
            p.accesses += 2;
            ++p.ends;
        }
    }
    return p;
}

enum class Mode { Msix, Line, Rss };

using keltra_test::toeplitz;

// An adapter with a loopback plug, its link up, a protocol bound.
class Loopback {
public:
    explicit Loopback(Mode mode) {
        std::string text =
            "[machine]\nadministrator = yes\nprocessors = 4\n[pcie nic]\nat = 1:0.0\ntraffic = loopback\n"
            "keyword.IRQAbsDeassertionTime = dword:0\n";
        if (mode == Mode::Line) text += "msix_entries = 0\n";
        if (mode == Mode::Rss) text += "keyword.*RSS = dword:1\nkeyword.*NumRSSQueues = dword:4\n";
        machine_.emplace(text);
        kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
        if (!machine_->ok() || kern::startPciBus(sim::machine().pcie()) != kern::status::kSuccess) return;
        handle_ = ndis::adapterOf(kern::pciDevices().at(0)->physicalDevice());
        context_ = static_cast<qe1677::PcieAdapter*>(ndis::adapterContext(handle_));
        if (!kern::waitUntil([&] { return context_->lastMediaState == qe1677::kMediaConnected; },
                             sim::clock().now() + 10 * sim::kSecond, "the link")) {
            return;
        }
        binding_ = ndis::ProtocolBinding::open(handle_);
        std::uint32_t directed = 0x1;
        ndis::OidRequest request;
        request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = 0x0001010E;
        request.informationBuffer = &directed;
        request.informationBufferLength = sizeof directed;
        if (binding_ && binding_->request(request) != ndis::status::kSuccess) binding_.reset();
        if (binding_ && mode == Mode::Rss && !spread()) binding_.reset();
    }
    ~Loopback() {
        binding_.reset();
        kern::stopPciBus();
        kern::resetKernel();
    }

    bool ok() const { return binding_ != nullptr; }
    ndis::NdisHandle handle() const { return handle_; }
    ndis::ProtocolBinding& binding() { return *binding_; }

    // RSS with the key over TCP/IPv4, a table of 128 entries naming processors 0 to 3 in turn.
    bool spread() {
        std::vector<std::uint8_t> p(40 + 40 + 512, 0);
        p[0] = 0x80;
        p[1] = 2;
        p[2] = 40;
        const std::uint32_t information = 0x1 | 0x200;
        const std::uint16_t tableSize = 512, keySize = 40;
        const std::uint32_t tableOffset = 80, keyOffset = 40;
        std::memcpy(&p[8], &information, 4);
        std::memcpy(&p[12], &tableSize, 2);
        std::memcpy(&p[16], &tableOffset, 4);
        std::memcpy(&p[20], &keySize, 2);
        std::memcpy(&p[24], &keyOffset, 4);
        std::memcpy(&p[40], keltra_test::kRssVerificationKey.data(), 40);
        for (std::size_t n = 0; n < 128; ++n) p[80 + 4 * n + 2] = static_cast<std::uint8_t>(n % 4);
        ndis::OidRequest request;
        request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = 0x00010204;
        request.informationBuffer = p.data();
        request.informationBufferLength = static_cast<std::uint32_t>(p.size());
        return binding_->request(request) == ndis::status::kSuccess;
    }

    // A TCP segment from 10.0.0.2:`port` to 10.0.0.1:80 of `length` bytes; the processor its
    // hash's entry names.
    ndis::SendList flow(std::size_t length, std::uint16_t port, unsigned& processor) const {
        ndis::SendList list = frame(length);
        std::vector<std::uint8_t>& b = list.frames[0].bytes;
        b[12] = 0x08;
        b[13] = 0x00;
        const std::uint8_t ip[20] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
        std::memcpy(&b[14], ip, sizeof ip);
        b[16] = static_cast<std::uint8_t>((length - 14) >> 8);
        b[17] = static_cast<std::uint8_t>(length - 14);
        const std::uint8_t ports[4] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 80};
        std::memcpy(&b[34], ports, 4);
        std::memset(&b[38], 0, 8);
        b[46] = 0x50;  // header length 20
        b[47] = 0x10;  // ACK
        const std::vector<std::uint8_t> input = {10, 0, 0, 2, 10, 0, 0, 1, ports[0], ports[1], 0, 80};
        processor = (toeplitz(input) & 127) % 4;
        return list;
    }

    ndis::SendList frame(std::size_t length) const {
        std::vector<std::uint8_t> bytes(length, 0x5A);
        std::memcpy(bytes.data(), context_->currentAddress.data(), 6);
        bytes[6] = 0x02;
        bytes[12] = 0x88;
        bytes[13] = 0xB5;
        ndis::SendList list;
        list.frames.push_back({std::move(bytes), {}, 0});
        return list;
    }

    // Sends `lists` as one chain and runs until each has completed and come back.
    bool exchange(const std::vector<ndis::SendList>& lists) {
        const std::size_t received = binding_->received().size() + lists.size();
        binding_->send(lists);
        binding_->waitForSends();
        return kern::waitUntil([&] { return binding_->received().size() >= received; },
                               sim::clock().now() + sim::kSecond, "the frames back");
    }

private:
    std::optional<sim::TestMachine> machine_;
    ndis::NdisHandle handle_ = nullptr;
    qe1677::PcieAdapter* context_ = nullptr;
    std::unique_ptr<ndis::ProtocolBinding> binding_;
};

struct Totals {
    std::uint64_t frames = 0, batches = 0;
    std::uint64_t mmio = 0, doorbells = 0, interrupts = 0, allocations = 0;
    std::uint64_t neededMmio = 0, neededDoorbells = 0, neededInterrupts = 0;
    sim::Nanos simulated = 0;
    double host = 0;
};

void run(benchmark::State& state, Mode mode, std::size_t batch) {
    Loopback loop(mode);
    if (!loop.ok()) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    Totals t;
    // Receive buffers used since each queue's ring was last posted, and the queue each frame of
    // a batch arrives on (the first, without RSS).
    std::uint32_t used[4] = {};
    std::vector<unsigned> queueOf(batch, 0);
    std::vector<ndis::SendList> lists(batch, loop.frame(1000));
    if (mode == Mode::Rss) {
        // Flows in turn for the four processors, so that each queue gets a quarter of a burst.
        std::uint16_t port = 1024;
        for (std::size_t i = 0; i < batch; ++i) {
            for (unsigned processor = 4; processor != i % 4; ++port) lists[i] = loop.flow(1000, port, processor);
            queueOf[i] = static_cast<unsigned>(i % 4);
        }
    }
    for (auto _ : state) {
        ndis::recordRegisterAccesses(loop.handle(), true);
        const std::uint64_t isrs = ndis::interruptsServiced(loop.handle());
        const std::uint64_t allocations = kern::poolAllocationsMade();
        const sim::Nanos start = sim::clock().now();
        const auto started = std::chrono::steady_clock::now();
        if (!loop.exchange(lists)) {
            state.SkipWithError("frames did not come back");
            break;
        }
        t.host += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        t.simulated += sim::clock().now() - start;
        t.allocations += kern::poolAllocationsMade() - allocations;
        ndis::recordRegisterAccesses(loop.handle(), false);
        const std::vector<ndis::RegisterAccess> log = ndis::registerAccesses(loop.handle());
        const std::uint64_t interrupts = ndis::interruptsServiced(loop.handle()) - isrs;
        std::uint64_t refills = 0;
        for (std::size_t i = 0; i < batch; ++i) {
            if (++used[queueOf[i]] == kRefillThreshold) {
                used[queueOf[i]] = 0;
                ++refills;
            }
        }
        t.frames += batch;
        ++t.batches;
        t.mmio += log.size();
        for (const ndis::RegisterAccess& a : log) {
            const bool rxTail = a.offset >= kRxTail && a.offset <= kRxTail + 0xC0 && (a.offset - kRxTail) % 0x40 == 0;
            t.doorbells += a.write && (a.offset == kTxTail || rxTail);
        }
        t.interrupts += interrupts;
        t.neededDoorbells += 1 + refills;
        // Each interrupt of the exchange found a frame: the completion of one, the arrival of
        // another; half of them each.
        const std::uint64_t needed = std::min<std::uint64_t>(interrupts, 2 * batch);
        t.neededInterrupts += needed;
        t.neededMmio += 1 + refills;
        if (mode == Mode::Msix) {
            t.neededMmio += needed * (kTxService + kSharedService) / 2;
        } else if (mode == Mode::Line) {
            t.neededMmio += interrupts * kLineIsr + statusPasses(log, kAllSources).accesses;
        } else {
            // The transmit channel and the DMA event on the default message; the receive queues
            // on their own, each service one unmask.
            const StatusPasses shared = statusPasses(log, 0x00010400);
            t.neededMmio += shared.accesses + (interrupts - shared.ends);
        }
    }
    if (t.frames == 0) return;
    const auto per = [&](std::uint64_t a, std::uint64_t b) {
        return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
    };
    state.counters["mmio_per_needed"] = per(t.mmio, t.neededMmio);
    state.counters["doorbells_per_needed"] = per(t.doorbells, t.neededDoorbells);
    state.counters["interrupts_per_needed"] = per(t.interrupts, t.neededInterrupts);
    state.counters["allocations_per_frame"] = per(t.allocations, t.frames);
    state.counters["sim_ns_per_frame"] = static_cast<double>(t.simulated) / static_cast<double>(t.frames);
    state.counters["host_ns_per_frame"] = t.host * 1e9 / static_cast<double>(t.frames);
}

void BM_PingPongMsix(benchmark::State& state) { run(state, Mode::Msix, 1); }
void BM_PingPongLine(benchmark::State& state) { run(state, Mode::Line, 1); }
void BM_Burst64Msix(benchmark::State& state) { run(state, Mode::Msix, 64); }
void BM_Burst64Line(benchmark::State& state) { run(state, Mode::Line, 64); }
void BM_Burst64Rss4(benchmark::State& state) { run(state, Mode::Rss, 64); }

}  // namespace

BENCHMARK(BM_PingPongMsix);
BENCHMARK(BM_PingPongLine);
BENCHMARK(BM_Burst64Msix);
BENCHMARK(BM_Burst64Line);
BENCHMARK(BM_Burst64Rss4);
BENCHMARK_MAIN();
