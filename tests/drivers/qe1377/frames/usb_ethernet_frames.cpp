// usb_ethernet_frames: a test utility (never installed) that sends frames through the USB
// Ethernet driver and shows what crossed each boundary. It runs the machine KELTRA_SIM_MACHINE
// describes (state in KELTRA_SIM_STATE), whose first USB Ethernet adapter is to have its link
// partner in loopback (traffic = loopback), waits (at most 20 s of machine time) for the adapter
// to run with its link up, binds a protocol with packet filter 0x9 and reads a script from
// standard input, one command a line:
//
//   frame HEX     a frame to send (its bytes in hex)
//   send          the frames since the last send, as one chain of lists of one net buffer each;
//                 waits until every list came back
//   wait MS       lets MS milliseconds of machine time pass
//   cable out     unplugs the adapter's cable
//   cable in      plugs it back in
//
// Two seconds after the script it prints, each kind in the order of occurrence:
//
//   status CODE HEX    the status indications, with their buffers
//   out HEX            the bulk OUT transfers
//   bulkin HEX         the bulk IN transfers that carried data
//   in HEX [vlan TCI]  the frames indicated (the tag's control information when not 0)
//   sent N STATUS      each list sent, numbered from 0 in script order
//
// Hex is lower case; CODE and STATUS have 8 digits, TCI 4. Exit status 1, with a message, when
// the adapter does not come up; 2 for a script it cannot read.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPacketFilter = 0x9;  // directed and broadcast
constexpr sim::Nanos kBringUpLimit = 20 * sim::kSecond;

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

bool parseHex(const std::string& text, Bytes& bytes) {
    if (text.size() % 2) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// The NDIS adapter of the machine's first USB Ethernet adapter, once NDIS made one.
ndis::NdisHandle findAdapter() {
    for (int n = 0; n < 256; ++n) {
        kern::DeviceObject* pdo = kern::lookupDevice("\\Device\\USBPDO-" + std::to_string(n));
        if (const ndis::NdisHandle handle = pdo ? ndis::adapterOf(*pdo) : nullptr) return handle;
    }
    return nullptr;
}

std::uint32_t query32(ndis::ProtocolBinding& binding, ndis::Oid oid) {
    std::uint32_t value = 0;
    ndis::OidRequest request;
    request.oid = oid;
    request.informationBuffer = &value;
    request.informationBufferLength = 4;
    return binding.request(request) == ndis::status::kSuccess ? value : 0xFFFFFFFF;
}

int fail(const char* message) {
    std::fprintf(stderr, "usb_ethernet_frames: %s\n", message);
    return 1;
}

}  // namespace

int main() {
    sim::Machine& machine = sim::machine();
    sim::UsbTree& tree = machine.usb();
    if (tree.ethernetAdapters().empty()) return fail("the machine has no USB Ethernet adapter");
    sim::UsbEthernetAdapter& device = *tree.ethernetAdapters().front();

    kern::registerDriverImage(qe1377::kServiceName, qe1377::DriverEntry);
    if (kern::startUsbBus(tree) != kern::status::kSuccess) return fail("the USB bus did not start");
    kern::waitForUsbPnp();

    // Up: running, bound, its link connected (the connect query is held until the link is known).
    const sim::Nanos deadline = sim::clock().now() + kBringUpLimit;
    std::unique_ptr<ndis::ProtocolBinding> binding;
    bool up = false;
    while (!up && sim::clock().now() < deadline) {
        const ndis::NdisHandle handle = findAdapter();
        if (handle && ndis::adapterState(handle) == ndis::AdapterState::Running) {
            if (!binding) binding = ndis::ProtocolBinding::open(handle);
            up = binding && query32(*binding, 0x0001028A) == 1;  // media connected
        }
        if (!up) kern::sleepFor(100 * sim::kMillisecond);
    }
    if (!up) return fail("the adapter did not come up with its link within 20 s");
    std::uint32_t filter = kPacketFilter;
    ndis::OidRequest set;
    set.requestType = ndis::RequestType::SetInformation;
    set.oid = 0x0001010E;
    set.informationBuffer = &filter;
    set.informationBufferLength = 4;
    if (binding->request(set) != ndis::status::kSuccess) return fail("the packet filter was refused");

    const ndis::NdisHandle adapter = findAdapter();
    const std::size_t statusesBefore = ndis::statusIndications(adapter).size();
    tree.clearTransferLog();

    std::vector<ndis::SendList> pending;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        if (line.rfind("frame ", 0) == 0) {
            ndis::SendList list;
            list.frames.emplace_back();
            if (!parseHex(line.substr(6), list.frames.back().bytes)) {
                std::fprintf(stderr, "usb_ethernet_frames: bad frame: %s\n", line.c_str());
                return 2;
            }
            pending.push_back(std::move(list));
        } else if (line == "send") {
            if (!pending.empty()) binding->send(pending);
            pending.clear();
            binding->waitForSends();
        } else if (line.rfind("wait ", 0) == 0) {
            kern::sleepFor(std::stoll(line.substr(5)) * sim::kMillisecond);
        } else if (line == "cable out") {
            device.controller->phy().unplug();
        } else if (line == "cable in") {
            device.controller->phy().plug();
        } else {
            std::fprintf(stderr, "usb_ethernet_frames: unknown command: %s\n", line.c_str());
            return 2;
        }
    }
    kern::sleepFor(2 * sim::kSecond);

    const std::vector<ndis::Indication> statuses = ndis::statusIndications(adapter);
    for (std::size_t i = statusesBefore; i < statuses.size(); ++i) {
        std::printf("status %08x %s\n", static_cast<std::uint32_t>(statuses[i].statusCode), hex(statuses[i].buffer).c_str());
    }
    const std::vector<std::uint8_t> endpoints = device.controller->endpointAddresses();
    const auto kindOf = [&](std::uint8_t endpoint) {
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            if (endpoints[i] == endpoint) return device.spec.endpoints[i];
        }
        return sim::EndpointKind::InterruptIn;
    };
    const std::string chain = device.node ? device.node->chain() : std::string();
    for (const sim::TransferRecord& r : tree.transferLog()) {
        if (r.chain == chain && r.endpoint != 0 && kindOf(r.endpoint) == sim::EndpointKind::BulkOut) {
            std::printf("out %s\n", hex(r.data).c_str());
        }
    }
    for (const sim::TransferRecord& r : tree.transferLog()) {
        if (r.chain == chain && r.endpoint != 0 && kindOf(r.endpoint) == sim::EndpointKind::BulkIn && !r.data.empty()) {
            std::printf("bulkin %s\n", hex(r.data).c_str());
        }
    }
    for (const ndis::ReceivedList& list : binding->received()) {
        const std::uintptr_t tag = list.info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)];
        const unsigned tci = static_cast<unsigned>(((tag >> ndis::ieee8021q_info::kUserPriorityShift) & 7) << 13 |
                                                   ((tag >> ndis::ieee8021q_info::kCanonicalFormatIdShift) & 1) << 12 |
                                                   ((tag >> ndis::ieee8021q_info::kVlanIdShift) & 0xFFF));
        for (const Bytes& frame : list.frames) {
            if (tci != 0) {
                std::printf("in %s vlan %04x\n", hex(frame).c_str(), tci);
            } else {
                std::printf("in %s\n", hex(frame).c_str());
            }
        }
    }
    std::vector<ndis::SendCompletion> completions = binding->completions();
    std::sort(completions.begin(), completions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const ndis::SendCompletion& c : completions) {
        std::printf("sent %d %08x\n", c.id - 1, static_cast<std::uint32_t>(c.status));
    }
    std::fflush(stdout);
    binding.reset();
    kern::stopUsbBus();
    return 0;
}
