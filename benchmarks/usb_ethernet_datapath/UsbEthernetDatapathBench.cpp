// The USB Ethernet miniport's data path on the simulated machine, with a loopback plug on the
// wire: chains of 32 frames of 64 and of 1514 bytes, each chain sent at once and run until every
// frame has come back.
//
// Per exchange, what the driver did against what the exchange needs (each must stay 1.00):
// - "bulk_out_per_needed": bulk OUT transfers over the transmit buffers the packing fills. A
//   buffer of TxBurstMax bytes takes frames, each behind its 8-byte command and after the pad
//   that aligns it to 4, until the next one does not fit or fewer than 136 bytes are left; every
//   buffer filled is one transfer, and nothing else needs one.
// - "bulk_in_per_needed": bulk IN reads that completed over those that carried records (a read
//   that ends empty or a frame that needs a read of its own in a burst is waste).
// - "control_per_needed": control transfers over what the watchdog's runs take in the time the
//   exchanges ran (its control transfers a run measured on the idle adapter first, each window
//   starting and ending between two runs): frames need none. With no run in the window, any
//   control transfer shows as more than 1.
// "allocations_per_frame" counts the pool's allocations during the exchanges and must stay 0;
// "ns_per_frame" is the host's time and "sim_ns_per_frame" the machine's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Pool.h"
#include "kernel/ndis/Protocol.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace {

namespace ndis = kern::ndis;
using qe1377::test::UsbMachine;

constexpr std::size_t kChain = 32;
constexpr std::uint32_t kCommandBytes = 8;
constexpr std::uint32_t kFullBelow = 136;

struct Traffic {
    std::uint64_t bulkOut = 0, bulkIn = 0, bulkInWithRecords = 0, control = 0;
};

// What the transfer log holds since it was last cleared, and clears it.
Traffic takeTraffic(UsbMachine& m) {
    const std::vector<std::uint8_t> endpoints = m.nic().endpointAddresses();  // bulk IN, bulk OUT, interrupt IN
    Traffic t;
    for (const sim::TransferRecord& r : m.tree().transferLog()) {
        if (r.status != sim::TransferStatus::Ok) continue;  // a nak is the same read tried again
        if (r.endpoint == 0) {
            ++t.control;
        } else if (r.endpoint == endpoints[1]) {
            ++t.bulkOut;
        } else if (r.endpoint == endpoints[0]) {
            ++t.bulkIn;
            t.bulkInWithRecords += !r.data.empty();
        }
    }
    m.tree().clearTransferLog();
    return t;
}

// The transmit buffers the packing fills with `count` frames of `length` bytes.
std::uint64_t buffersFilled(std::size_t count, std::uint32_t length, std::uint32_t burst) {
    std::uint64_t buffers = 0;
    std::uint32_t used = 0;
    bool open = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (open) {
            const std::uint32_t pad = (0u - used) & 3;
            if (pad + kCommandBytes + length > burst - used) {
                ++buffers;
                open = false;
            } else {
                used += pad;
            }
        }
        if (!open) {
            open = true;
            used = 0;
        }
        used += kCommandBytes + length;
        if (burst - used < kFullBelow) {
            ++buffers;
            open = false;
        }
    }
    return buffers + (open ? 1 : 0);
}

class Loopback {
public:
    Loopback() : m_(qe1377::test::machineWith("traffic = loopback\n")) {
        if (!m_.ok() || !m_.adapter()) return;
        kern::sleepFor(3 * sim::kSecond);  // the link negotiated, the watchdog saw it
        binding_ = ndis::ProtocolBinding::open(m_.ndisAdapter());
        std::uint32_t directed = 0x1;
        ndis::OidRequest request;
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = 0x0001010E;
        request.informationBuffer = &directed;
        request.informationBufferLength = sizeof directed;
        if (binding_ && binding_->request(request) != ndis::status::kSuccess) binding_.reset();
    }
    ~Loopback() {
        binding_.reset();
        m_.stop();
    }

    bool ok() const { return binding_ != nullptr; }
    UsbMachine& machine() { return m_; }
    std::uint32_t txBurstMax() { return m_.adapter()->kw.txBurstMax; }
    std::uint64_t watchdogRuns() { return m_.adapter()->workFinished[qe1377::kWorkWatchdog]; }
    // Runs the machine until a watchdog run has just ended (none under way): a window's edge.
    bool betweenWatchdogRuns() {
        const std::uint64_t runs = watchdogRuns();
        return kern::waitUntil([&] { return watchdogRuns() > runs && !m_.adapter()->anyFlag(qe1377::flag::kWatchdogWorkRunning); },
                               sim::clock().now() + 2 * sim::kSecond, "a watchdog run");
    }
    bool watchdogIdle() {
        return kern::waitUntil([&] { return !m_.adapter()->anyFlag(qe1377::flag::kWatchdogWorkRunning); },
                               sim::clock().now() + sim::kSecond, "the watchdog's run");
    }

    // A frame to the adapter's own address, as the model holds it.
    ndis::SendList frame(std::size_t length) {
        std::vector<std::uint8_t> bytes(length, 0x5A);
        const std::uint32_t low = m_.nic().peekRegister(0x11C), high = m_.nic().peekRegister(0x118);
        std::memcpy(bytes.data(), &low, 4);
        std::memcpy(bytes.data() + 4, &high, 2);
        bytes[6] = 0x02;
        bytes[12] = 0x88;
        bytes[13] = 0xB5;
        ndis::SendList list;
        list.frames.push_back({std::move(bytes), {}, 0});
        return list;
    }

    bool exchange(const std::vector<ndis::SendList>& lists) {
        const std::size_t received = frames() + lists.size();
        binding_->send(lists);
        binding_->waitForSends();
        return kern::waitUntil([&] { return frames() >= received; }, sim::clock().now() + sim::kSecond, "the frames back");
    }

private:
    std::size_t frames() const {
        std::size_t n = 0;
        for (const ndis::ReceivedList& list : binding_->received()) n += list.frames.size();
        return n;
    }

    UsbMachine m_;
    std::unique_ptr<ndis::ProtocolBinding> binding_;
};

void run(benchmark::State& state, std::uint32_t length) {
    Loopback loop;
    if (!loop.ok()) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    UsbMachine& m = loop.machine();
    // Every transmit buffer has been sent once (its request's first send allocates its IRP).
    const std::vector<ndis::SendList> lists(kChain, loop.frame(length));
    for (int i = 0; i < 8; ++i) {
        if (!loop.exchange(lists)) {
            state.SkipWithError("frames did not come back");
            return;
        }
    }
    // The watchdog's control transfers a run, on the idle adapter.
    if (!loop.betweenWatchdogRuns()) {
        state.SkipWithError("the watchdog does not run");
        return;
    }
    takeTraffic(m);
    const std::uint64_t idleRuns = loop.watchdogRuns();
    kern::sleepFor(5 * sim::kSecond);
    loop.watchdogIdle();
    const Traffic idle = takeTraffic(m);
    const double controlPerRun =
        static_cast<double>(idle.control) / static_cast<double>(loop.watchdogRuns() - idleRuns);
    loop.betweenWatchdogRuns();
    takeTraffic(m);
    const std::uint64_t windowRuns = loop.watchdogRuns();

    Traffic t;
    std::uint64_t frames = 0, neededOut = 0, allocations = 0;
    sim::Nanos simulated = 0;
    double host = 0;
    for (auto _ : state) {
        const std::uint64_t allocated = kern::poolAllocationsMade();
        const sim::Nanos start = sim::clock().now();
        const auto started = std::chrono::steady_clock::now();
        if (!loop.exchange(lists)) {
            state.SkipWithError("frames did not come back");
            break;
        }
        host += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        simulated += sim::clock().now() - start;
        allocations += kern::poolAllocationsMade() - allocated;
        state.PauseTiming();
        const Traffic one = takeTraffic(m);
        t.bulkOut += one.bulkOut;
        t.bulkIn += one.bulkIn;
        t.bulkInWithRecords += one.bulkInWithRecords;
        t.control += one.control;
        neededOut += buffersFilled(kChain, length, loop.txBurstMax());
        frames += kChain;
        state.ResumeTiming();
    }
    if (frames == 0) return;
    loop.watchdogIdle();
    t.control += takeTraffic(m).control;
    const std::uint64_t watchdog = loop.watchdogRuns() - windowRuns;
    const auto per = [](double a, double b) { return b != 0 ? a / b : 1.0 + a; };
    state.counters["bulk_out_per_needed"] = per(static_cast<double>(t.bulkOut), static_cast<double>(neededOut));
    state.counters["bulk_in_per_needed"] = per(static_cast<double>(t.bulkIn), static_cast<double>(t.bulkInWithRecords));
    state.counters["control_per_needed"] =
        per(static_cast<double>(t.control), static_cast<double>(watchdog) * controlPerRun);
    state.counters["allocations_per_frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
    state.counters["sim_ns_per_frame"] = static_cast<double>(simulated) / static_cast<double>(frames);
    state.counters["ns_per_frame"] = host * 1e9 / static_cast<double>(frames);
}

void BM_Chain32Of64(benchmark::State& state) { run(state, 64); }
void BM_Chain32Of1514(benchmark::State& state) { run(state, 1514); }

}  // namespace

BENCHMARK(BM_Chain32Of64);
BENCHMARK(BM_Chain32Of1514);
BENCHMARK_MAIN();
