// The PCIe miniport's data path on the simulated machine, with a loopback plug on the wire:
// ping-pong (one frame out, its completion and its return in, then the next) and bursts of 64
// frames in one chain, with MSI-X and with the line interrupt.
//
// Per frame: "mmio_per_needed", "doorbells_per_needed" and "interrupts_per_needed" compare what
// the driver did with what the sequences need, and must stay 1.00; "allocations_per_frame" counts
// the pool's allocations made during the exchanges (the binding's own included), and must stay 0; "sim_ns_per_frame" is the
// machine's time and "host_ns_per_frame" the host's. (The bursts' line-interrupt DPC reads the
// status once more each time a completion arrives while it runs, which this count of needed
// accesses does not foresee.)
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
//   DPC reads the status, clears each serviced queue's channel bit (0xC10 read and write), reads
//   the status again and enables (0x788).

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

namespace {

namespace ndis = kern::ndis;

constexpr std::uint32_t kRxTail = 0xC5C;
constexpr std::uint32_t kTxTail = 0xD5C;
constexpr std::uint32_t kRefillThreshold = 95;
// Register accesses of one interrupt's service, by the sequences.
constexpr std::uint64_t kTxService = 1;      // the unmask of its own vector
constexpr std::uint64_t kSharedService = 5;  // status, channel bit read and clear, status, unmask
constexpr std::uint64_t kLineIsr = 3;        // status, disable, flush
constexpr std::uint64_t kLineDpc = 5;        // status, channel bit read and clear, status, enable

// An adapter with a loopback plug, its link up, a protocol bound.
class Loopback {
public:
    explicit Loopback(bool msix) {
        std::string text =
            "[machine]\nadministrator = yes\n[pcie nic]\nat = 1:0.0\ntraffic = loopback\n"
            "keyword.IRQAbsDeassertionTime = dword:0\n";
        if (!msix) text += "msix_entries = 0\n";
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
    }
    ~Loopback() {
        binding_.reset();
        kern::stopPciBus();
        kern::resetKernel();
    }

    bool ok() const { return binding_ != nullptr; }
    ndis::NdisHandle handle() const { return handle_; }
    ndis::ProtocolBinding& binding() { return *binding_; }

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

void run(benchmark::State& state, bool msix, std::size_t batch) {
    Loopback loop(msix);
    if (!loop.ok()) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    Totals t;
    std::uint32_t used = 0;  // receive buffers used since the ring was last posted
    std::vector<ndis::SendList> lists(batch, loop.frame(1000));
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
            if (++used == kRefillThreshold) {
                used = 0;
                ++refills;
            }
        }
            t.frames += batch;
        ++t.batches;
        t.mmio += log.size();
        for (const ndis::RegisterAccess& a : log) t.doorbells += a.write && (a.offset == kTxTail || a.offset == kRxTail);
        t.interrupts += interrupts;
        t.neededDoorbells += 1 + refills;
        // Each interrupt of the exchange found a frame: the completion of one, the arrival of
        // another; half of them each.
        const std::uint64_t needed = std::min<std::uint64_t>(interrupts, 2 * batch);
        t.neededInterrupts += needed;
        const std::uint64_t services = msix ? kTxService + kSharedService : 2 * (kLineIsr + kLineDpc);
        t.neededMmio += 1 + refills + needed * services / 2;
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

void BM_PingPongMsix(benchmark::State& state) { run(state, true, 1); }
void BM_PingPongLine(benchmark::State& state) { run(state, false, 1); }
void BM_Burst64Msix(benchmark::State& state) { run(state, true, 64); }
void BM_Burst64Line(benchmark::State& state) { run(state, false, 64); }

}  // namespace

BENCHMARK(BM_PingPongMsix);
BENCHMARK(BM_PingPongLine);
BENCHMARK(BM_Burst64Msix);
BENCHMARK(BM_Burst64Line);
BENCHMARK_MAIN();
