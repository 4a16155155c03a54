#include "tests/drivers/qe1677/HwFixture.h"

#include <string>

#include "kernel/Kernel.h"
#include "kernel/pci/PciBus.h"
#include "sim/Clock.h"
#include "sim/pcie/PcieBus.h"

namespace qe1677::test {

std::string machineWith(std::string_view extra) {
    return "[pcie nic]\nat = 1:0.0\n" + std::string(extra);
}

HwFixture::HwFixture(std::string_view description) : machine_(description) {
    if (!machine_.ok() || kern::startPciBus(sim::machine().pcie()) != kern::status::kSuccess) return;
    kern::PciDevice& device = *kern::pciDevices().at(0);
    adapter_ = std::make_unique<PcieAdapter>();
    adapter_->physicalDevice = &device.physicalDevice();
    const std::uint64_t bar0 = device.controller().barAddress(sim::PcieBar::Registers);
    if (kern::mapIoSpace(bar0, sim::kRegisterBarSize, adapter_->registers) != kern::status::kSuccess) return;
    adapter_->idRev = adapter_->registers.read32(0x000);
    adapter_->fpgaRev = adapter_->registers.read32(0x004);
    adapter_->phyAddressInUse = device.controller().phy().address();
    start_ = sim::clock().now();
    ok_ = true;
}

HwFixture::~HwFixture() {
    adapter_.reset();
    kern::stopPciBus();
    kern::resetKernel();
}

sim::PcieController& HwFixture::nic() { return *sim::machine().pcie().controllers().at(0); }

sim::Nanos HwFixture::elapsed() const { return sim::clock().now() - start_; }

std::uint32_t HwFixture::reg(std::uint32_t offset) { return adapter_->registers.read32(offset); }

}  // namespace qe1677::test
