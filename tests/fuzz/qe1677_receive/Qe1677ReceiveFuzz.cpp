// What the controller writes into the receive ring reaches the driver from the device: any
// write-backs and any frame bytes, in the ring of an adapter that is up, with its link and a
// protocol bound in promiscuous mode. Whatever comes back, the driver indicates only frames that
// lie within its buffers, keeps every receive control block accounted for, and the machine stays
// whole.
//
// Input: records of 17 bytes, one per descriptor from the ring's head on: its four words as
// written back (little-endian; the owned bit is cleared, as the controller clears it) and a
// count of frame bytes (x 16) put into its buffer. At most the descriptors posted are written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/pci/PciBus.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"

namespace {

namespace ndis = kern::ndis;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Adapter {
    std::optional<sim::TestMachine> machine;
    qe1677::PcieAdapter* context = nullptr;
    sim::PcieController* nic = nullptr;
    std::unique_ptr<ndis::ProtocolBinding> binding;
    int inputs = 0;
};

Adapter& adapter() {
    static Adapter a;
    if (a.context) return a;
    a.machine.emplace("[machine]\nadministrator = yes\n[pcie nic]\nat = 1:0.0\n");
    check(a.machine->ok());
    kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
    check(kern::startPciBus(sim::machine().pcie()) == kern::status::kSuccess);
    kern::PciDevice& device = *kern::pciDevices().at(0);
    a.nic = &device.controller();
    const ndis::NdisHandle handle = ndis::adapterOf(device.physicalDevice());
    a.context = static_cast<qe1677::PcieAdapter*>(ndis::adapterContext(handle));
    check(kern::waitUntil([&] { return a.context->lastMediaState == qe1677::kMediaConnected; },
                          sim::clock().now() + 10 * sim::kSecond, "the link"));
    a.binding = ndis::ProtocolBinding::open(handle);
    check(a.binding != nullptr);
    std::uint32_t promiscuous = 0x2F;
    ndis::OidRequest request;
    request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
    request.requestType = ndis::RequestType::SetInformation;
    request.oid = 0x0001010E;
    request.informationBuffer = &promiscuous;
    request.informationBufferLength = sizeof promiscuous;
    check(a.binding->request(request) == ndis::status::kSuccess);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Adapter& a = adapter();
    qe1677::RxQueue& queue = *a.context->rxQueues[0];
    const std::uint32_t ringSize = queue.params.descriptorCount;
    const std::uint32_t stride = a.context->descriptorStride;

    std::uint32_t head = queue.head;
    qe1677::ListEntry* posted = queue.posted.head.flink;
    std::size_t at = 0;
    for (; at + 17 <= size && posted != &queue.posted.head; at += 17, posted = posted->flink) {
        auto& rcb = *qe1677::blockOf<qe1677::Rcb>(posted);
        std::uint32_t words[4];
        std::memcpy(words, data + at, sizeof words);
        words[0] &= ~0x8000u;
        const std::size_t bytes = std::min<std::size_t>(data[at + 16] * 16u, queue.bufferSize);
        for (std::size_t i = 0; i < bytes; ++i) {
            static_cast<std::uint8_t*>(rcb.buffer)[i] = static_cast<std::uint8_t>(i + data[at]);
        }
        std::uint8_t* d = qe1677::descriptorAt(queue.ringStart, stride, head);
        for (int w = 0; w < 4; ++w) qe1677::setDescriptorWord(d, w, words[w]);
        head = (head + 1) % ringSize;
    }
    if (at == 0) return 0;
    *queue.headWriteBack = head;
    a.nic->raiseChannelStatus(0x10000u << queue.params.channel);
    kern::sleepFor(2 * sim::kMillisecond);

    // Every frame indicated lay within the buffers of its control blocks (the binding copied it).
    for (const ndis::ReceivedList& list : a.binding->received()) {
        for (const auto& frame : list.frames) check(frame.size() <= 0x3FFF);
    }
    // Every control block is somewhere, none indicated once the protocol returned them all.
    check(queue.indicated.count == 0);
    check(queue.freeRcbs.count + queue.posted.count + queue.ready.count + queue.inProgress.count +
              queue.chained.count ==
          queue.params.controlBlockCount);
    // One binding would keep every frame received: a new one now and then.
    if (++a.inputs % 256 == 0) {
        a.binding.reset();
        a.binding = ndis::ProtocolBinding::open(ndis::adapterOf(kern::pciDevices().at(0)->physicalDevice()));
        check(a.binding != nullptr);
    }
    return 0;
}
