// The PCIe miniport's sleep and wake on the simulated machine: the system puts the adapter to
// sleep armed for a magic packet, a wake-frame pattern and a link change; the partner's magic
// packet wakes it; then the partner sends a frame and the protocol receives it.
//
// "mmio_per_needed" compares the driver's accesses to the registers only the power sequence
// touches in such a cycle (0x010, 0x014, 0x074, 0x140-0x3FC, 0x508, 0x600-0x6FC, 0x798, 0x90C,
// 0xC00) with what the sequence needs, and must stay 1.00; "wake_to_receive_us" is the machine's
// time from the magic packet on the wire to the next frame's indication.
//
// What the sequence needs, for one slot in use, the wake reason indicated (the wake frame kept)
// and the link up at sleep, without offloads, GPIO wake or overrides:
// - sleep: 0x014, 0x010, 0x140, 0x600 read; the 32 filter command words and 128 mask words
//   written; 0x508 read and written (the wake frame kept); 0x140 written with 0x100 before the
//   arming; 0x600, 0x140, 0x014, 0x010 written; 0x90C read and written (the electrical idle
//   filter); the offloads' 0x600 read and written; 0x798 written: 176;
// - resume: 0x014 and 0x140 read; 0x140 written with 0x100, then 0x600, 0x014, 0x140; 0x074 and
//   0x144 read; 0x600, 0x140, 0x144, 0x014 written; 0x010 read and written (the wake frame bits);
//   0x508 read and written; 0x014 written with 1: 17.

#include <benchmark/benchmark.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Power.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/pci/PciBus.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/phy/Phy.h"
#include "sim/phy/Wire.h"

namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kNeededSleep = 176;
constexpr std::uint64_t kNeededResume = 17;

bool powerRegister(std::uint32_t offset) {
    return offset == 0x010 || offset == 0x014 || offset == 0x074 || (offset >= 0x140 && offset <= 0x3FC) ||
           offset == 0x508 || (offset >= 0x600 && offset <= 0x6FC) || offset == 0x798 || offset == 0x90C ||
           offset == 0xC00;
}

Bytes record(std::uint8_t type, std::uint16_t size, std::size_t total) {
    Bytes b(total, 0);
    b[0] = 0x80;
    b[1] = 1;
    std::memcpy(&b[2], &size, 2);
    b[12] = type;
    return b;
}

class Sleeper {
public:
    Sleeper() {
        machine_.emplace("[machine]\nadministrator = yes\n[pcie nic]\nat = 1:0.0\ntraffic = none\n");
        kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
        // Each cycle passes the machine's time of a wake: many of them pass the usual limit.
        if (machine_->ok()) sim::clock().setLimit(std::numeric_limits<sim::Nanos>::max() / 2);
        if (!machine_->ok() || kern::startPciBus(sim::machine().pcie()) != kern::status::kSuccess) return;
        device_ = kern::pciDevices().at(0);
        handle_ = ndis::adapterOf(device_->physicalDevice());
        context_ = static_cast<qe1677::PcieAdapter*>(ndis::adapterContext(handle_));
        if (!kern::waitUntil([&] { return context_->lastMediaState == qe1677::kMediaConnected; },
                             sim::clock().now() + 10 * sim::kSecond, "the link")) {
            return;
        }
        binding_ = ndis::ProtocolBinding::open(handle_);
        if (!binding_) return;
        station_.assign(context_->currentAddress.begin(), context_->currentAddress.end());
        // A magic packet, one bitmap pattern (the destination), link change wake.
        Bytes magic = record(2, 196, 196);
        magic[148] = 1;
        Bytes bitmap = record(1, 196, 196 + 1 + 6);
        bitmap[148] = 2;
        const std::uint32_t fields[] = {196, 1, 197, 6};  // mask offset and size, pattern offset and size
        std::memcpy(&bitmap[160], fields, sizeof fields);
        bitmap[196] = 0x3F;
        std::memcpy(&bitmap[197], station_.data(), 6);
        Bytes parameters = {0x80, 1, 16, 0, 0x3, 0, 0, 0, 0, 0, 0, 0, 0x1, 0, 0, 0};
        std::uint32_t filter = 0xB;
        ok_ = set(0xFD01010A, magic) && set(0xFD01010A, bitmap) && set(0xFD010109, parameters) &&
              set(0x0001010E, Bytes(reinterpret_cast<std::uint8_t*>(&filter), reinterpret_cast<std::uint8_t*>(&filter) + 4));
    }
    ~Sleeper() {
        binding_.reset();
        kern::stopPciBus();
        kern::resetKernel();
    }

    bool ok() const { return ok_; }
    ndis::NdisHandle handle() const { return handle_; }

    bool system(kern::SystemPowerState state) {
        return kern::sendPowerRequest(kern::attachedDeviceTop(device_->physicalDevice()), kern::kIrpMnSetPower,
                                      {kern::PowerStateType::System, static_cast<std::uint32_t>(state)}) ==
               kern::status::kSuccess;
    }

    // The magic packet on the wire; true once the adapter is back in D0 and the next frame the
    // partner sends is received. `elapsed`: the machine's time from the magic packet to then.
    bool wakeAndReceive(sim::Nanos& elapsed) {
        Bytes magic = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0x0A, 0x08, 0x42};
        magic.insert(magic.end(), 6, 0xFF);
        for (int i = 0; i < 16; ++i) magic.insert(magic.end(), station_.begin(), station_.end());
        const std::size_t received = binding_->received().size();
        const std::size_t events = binding_->powerEvents().size();
        const sim::Nanos start = sim::clock().now();
        device_->controller().phy().wire().partnerSend(magic);
        // The protocol hears of D0 last, once the miniport is back and restarted.
        if (!kern::waitUntil([&] { return binding_->powerEvents().size() == events + 1; },
                             start + sim::kSecond, "the wake")) {
            return false;
        }
        Bytes frame = station_;
        frame.insert(frame.end(), {0x02, 0, 0, 0, 0, 0x0A, 0x88, 0xB5});
        frame.resize(100, 0x5A);
        device_->controller().phy().wire().partnerSend(frame);
        if (!kern::waitUntil([&] { return binding_->received().size() > received; }, start + 2 * sim::kSecond,
                             "the frame after the wake")) {
            return false;
        }
        elapsed = sim::clock().now() - start;
        return true;
    }

private:
    bool set(ndis::Oid oid, Bytes buffer) {
        ndis::OidRequest request;
        request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = oid;
        request.informationBuffer = buffer.data();
        request.informationBufferLength = static_cast<std::uint32_t>(buffer.size());
        return binding_->request(request) == ndis::status::kSuccess;
    }

    std::optional<sim::TestMachine> machine_;
    kern::PciDevice* device_ = nullptr;
    ndis::NdisHandle handle_ = nullptr;
    qe1677::PcieAdapter* context_ = nullptr;
    std::unique_ptr<ndis::ProtocolBinding> binding_;
    Bytes station_;
    bool ok_ = false;
};

void BM_SleepWakeCycle(benchmark::State& state) {
    Sleeper sleeper;
    if (!sleeper.ok()) {
        state.SkipWithError("the adapter did not come up");
        return;
    }
    std::uint64_t cycles = 0, mmio = 0;
    sim::Nanos simulated = 0;
    for (auto _ : state) {
        ndis::recordRegisterAccesses(sleeper.handle(), true);
        sim::Nanos elapsed = 0;
        const bool slept = sleeper.system(kern::SystemPowerState::Sleeping3);
        if (!slept || !sleeper.wakeAndReceive(elapsed)) {
            state.SkipWithError("the cycle did not complete");
            break;
        }
        ndis::recordRegisterAccesses(sleeper.handle(), false);
        for (const ndis::RegisterAccess& a : ndis::registerAccesses(sleeper.handle())) mmio += powerRegister(a.offset);
        simulated += elapsed;
        ++cycles;
    }
    if (cycles == 0) return;
    state.counters["mmio_per_needed"] =
        static_cast<double>(mmio) / static_cast<double>(cycles * (kNeededSleep + kNeededResume));
    state.counters["wake_to_receive_us"] =
        static_cast<double>(simulated) / static_cast<double>(cycles) / static_cast<double>(sim::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_SleepWakeCycle)->Iterations(50);
BENCHMARK_MAIN();
