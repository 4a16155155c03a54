/*
 * Builds a simulated machine from a text description, registers the driver with a simulated kernel
 * and gives tests access to the running adapter, its error log and its leftover pool. A test calls
 * powerOn, then startBus, and only then asks for the adapter. The handle and the context are
 * looked up anew on each call, so they follow the adapter across restarts. Taking things down runs
 * from the bus to the kernel to the machine.
 */
#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "sim/pcie/PcieBus.h"

namespace qe1677::test {

std::string oneAdapter(std::string_view extra, std::string_view machineLines) {
    // Each image's tests run on the NDIS version it is built for, unless the test names one.
    const bool version = machineLines.find("ndis_version") != std::string_view::npos;
    return "[machine]\nadministrator = yes\n" + std::string(version ? "" : kImageNdisVersion) +
           std::string(machineLines) + "\n[pcie nic]\nat = 1:0.0\n" + std::string(extra);
}

void MiniportTest::TearDown() {
    stopBus();
    kern::resetKernel();
    machine_.reset();
}

void MiniportTest::powerOn(const std::string& description) {
    // Repeats the teardown so that one test can power on several times, each time with a fresh
    // kernel and log.
    stopBus();
    kern::resetKernel();
    machine_.reset();
    machine_.emplace(description);
    ASSERT_TRUE(machine_->ok()) << machine_->error();
    kern::registerDriverImage(kServiceName, DriverEntry);
}

kern::NtStatus MiniportTest::startBus() { return kern::startPciBus(sim::machine().pcie()); }

void MiniportTest::stopBus() {
    // Before the first powerOn there is no machine and so no bus to stop.
    if (machine_) kern::stopPciBus();
}

kern::ndis::NdisHandle MiniportTest::ndisAdapter(std::size_t i) const {
    return kern::ndis::adapterOf(device(i).physicalDevice());
}

PcieAdapter& MiniportTest::context(std::size_t i) const {
    return *static_cast<PcieAdapter*>(kern::ndis::adapterContext(ndisAdapter(i)));
}

int MiniportTest::askedResets() const {
    const int requested = kern::ndis::resetRequests(ndisAdapter());
    // An image with the hang check asks for a reset by reporting a hang, so the count comes from
    // there and direct requests must stay at 0.
    if (!kHangCheck) return requested;
    EXPECT_EQ(requested, 0) << "the NDIS 6.20 image called NdisMResetMiniport";
    return kern::ndis::hangsReported(ndisAdapter());
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> MiniportTest::events() {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
    for (const kern::ndis::ErrorLogEntry& e : kern::ndis::errorLog()) {
        out.emplace_back(e.errorCode, e.values);
    }
    return out;
}

std::map<std::string, std::size_t> MiniportTest::poolLeft() {
    std::map<std::string, std::size_t> left;
    for (const auto& [tag, count] : kern::outstandingPool()) left[kern::poolTagText(tag)] = count;
    return left;
}

}  // namespace qe1677::test
