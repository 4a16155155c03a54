// OID requests reach the driver from protocols: any request type, OID, buffer and length, on an
// adapter that is up (one with receive side scaling, one with virtual machine queues). Whatever
// comes, the driver reads and writes only inside the buffer (it gets exactly its length, so the
// address sanitizer sees a byte past it), completes each request once (a second completion stops
// the machine) and leaves no pool allocated by it.
//
// Input: byte 0 the request type (bits 1:0: query, set, statistics, method) and the adapter (bit
// 7); bytes 1-4 the OID, little-endian; when byte 0 bit 6 is set, byte 1 instead picks one of the
// OIDs the driver answers; bytes 5-6 a method's output length; the rest is the buffer. A power
// set that succeeds is followed by one to D0, as NDIS would send before anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Oid.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/pci/PciBus.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"

namespace {

namespace ndis = kern::ndis;
namespace oid = kern::ndis::oid;

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr ndis::Oid kOids[] = {
    oid::kGenSupportedList, oid::kGenCurrentLookahead, oid::kGenLinkSpeed, oid::kGenLinkState,
    oid::kGenVendorDescription, oid::kGenCurrentPacketFilter, oid::kGenStatistics, oid::kGenXmitOk,
    oid::kGenLinkParameters, oid::kGenVlanId, oid::k8023MulticastList, oid::kOffloadEncapsulation,
    oid::kTcpOffloadParameters, oid::kGenReceiveScaleParameters, oid::kGenReceiveHash,
    oid::kGenReceiveScaleCapabilities, oid::kReceiveFilterAllocateQueue, oid::kReceiveFilterSetFilter,
    oid::kReceiveFilterQueueAllocationComplete, oid::kReceiveFilterFreeQueue,
    oid::kReceiveFilterQueueParameters, oid::kReceiveFilterClearFilter, oid::kPnpQueryPower,
    oid::kPmParameters, oid::kPnpSetPower, oid::kGenInterruptModeration, oid::kPmAddWolPattern,
    oid::kPmRemoveWolPattern, oid::kPmAddProtocolOffload, oid::kPmRemoveProtocolOffload};

struct Machine {
    std::optional<sim::TestMachine> machine;
    std::vector<ndis::NdisHandle> adapters;
    std::vector<std::unique_ptr<ndis::ProtocolBinding>> bindings;
    std::size_t poolAfterBringUp = 0;
};

std::size_t poolInUse() {
    std::size_t n = 0;
    for (const auto& [tag, count] : kern::outstandingPool()) n += count;
    return n;
}

Machine& machine() {
    static Machine m;
    if (!m.bindings.empty()) return m;
    m.machine.emplace(
        "[machine]\nadministrator = yes\n"
        "[pcie rss]\nat = 1:0.0\nkeyword.*RSS = dword:1\nkeyword.*PriorityVlanTag = dword:3\n"
        "[pcie vmq]\nat = 2:0.0\nkeyword.*RssOrVmqPreference = dword:1\n");
    check(m.machine->ok());
    // Every input runs the clock on (held queries, resets): the run has no end in sight.
    sim::clock().setLimit(std::numeric_limits<sim::Nanos>::max() / 2);
    kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
    check(kern::startPciBus(sim::machine().pcie()) == kern::status::kSuccess);
    kern::sleepFor(4 * sim::kSecond);
    for (std::size_t i = 0; i < 2; ++i) {
        const ndis::NdisHandle handle = ndis::adapterOf(kern::pciDevices().at(i)->physicalDevice());
        m.adapters.push_back(handle);
        m.bindings.push_back(ndis::ProtocolBinding::open(handle));
        check(m.bindings.back() != nullptr);
    }
    m.poolAfterBringUp = poolInUse();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    Machine& m = machine();
    constexpr ndis::RequestType kTypes[] = {ndis::RequestType::QueryInformation, ndis::RequestType::SetInformation,
                                            ndis::RequestType::QueryStatistics, ndis::RequestType::Method};
    ndis::OidRequest request;
    request.requestType = kTypes[data[0] & 3];
    std::memcpy(&request.oid, data + 1, 4);
    if (data[0] & 0x40) request.oid = kOids[data[1] % std::size(kOids)];
    std::uint16_t output = 0;
    std::memcpy(&output, data + 5, 2);
    const std::size_t length = size - 7;
    // Exactly the length, on the heap: a byte past it is outside the allocation.
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(length ? length : 1));
    check(buffer != nullptr);
    std::memcpy(buffer, data + 7, length);
    request.informationBuffer = length ? buffer : nullptr;
    request.informationBufferLength = static_cast<std::uint32_t>(length);
    request.outputBufferLength = request.requestType == ndis::RequestType::Method ? std::min<std::uint32_t>(output, static_cast<std::uint32_t>(length)) : 0;
    request.timeout = 2;  // a held query is cancelled after 2 s
    ndis::ProtocolBinding& binding = *m.bindings[(data[0] >> 7) & 1];
    const ndis::NdisStatus status = binding.request(request);
    check(request.bytesWritten <= length);
    std::free(buffer);
    // NDIS sends nothing but power requests to an adapter in low power, and brings it back to D0
    // before anything else: so does this protocol, before the next input.
    if (status == ndis::status::kSuccess && request.requestType == ndis::RequestType::SetInformation &&
        request.oid == oid::kPnpSetPower) {
        std::uint32_t d0 = 1;
        ndis::OidRequest back;
        back.requestType = ndis::RequestType::SetInformation;
        back.oid = oid::kPnpSetPower;
        back.informationBuffer = &d0;
        back.informationBufferLength = sizeof d0;
        binding.request(back);
    }
    // A set may start a reset: let it finish before counting the pool.
    const auto settled = [&] {
        for (ndis::NdisHandle handle : m.adapters) {
            const auto& a = *static_cast<qe1677::PcieAdapter*>(ndis::adapterContext(handle));
            if (a.anyFlag(qe1677::flag::kResetPendingOrRunning | qe1677::flag::kOidPending)) return false;
        }
        return true;
    };
    kern::waitUntil(settled, sim::clock().now() + 30 * sim::kSecond, "the adapters settling");
    check(poolInUse() == m.poolAfterBringUp);
    // The machine runs on from input to input: the log of its contexts' switches, which no one
    // here reads, would grow without end (power sets and resets switch a lot).
    kern::clearContextLog();
    return 0;
}
