#include "tests/lan/services/LanMachine.h"

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/UsbBus.h"
#include "lan/LanControlClient.h"

namespace lan_test {

std::string twoFamilies(std::string_view pcieKeys, std::string_view usbKeys, bool administrator) {
    std::string text = std::string("[machine]\nadministrator = ") + (administrator ? "yes" : "no") + "\n";
    if (!pcieKeys.empty()) text += "[pcie p]\nat = 1:0.0\n" + std::string(pcieKeys) + "\n";
    if (!usbKeys.empty()) {
        text += "[host controller 1]\nports = 4\n"
                "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
                "[usb ethernet u]\nat = 1-2-1\n" + std::string(usbKeys) + "\n";
    }
    return text;
}

LanMachine::LanMachine(std::string_view description) {
    kern::resetKernel();
    machine_ = std::make_unique<sim::TestMachine>(description);
    if (!machine_->ok()) {
        error_ = machine_->error();
        return;
    }
    kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
    kern::registerDriverImage(qe1377::kServiceName, qe1377::DriverEntry);
    if (kern::startPciBus(sim::machine().pcie()) != kern::status::kSuccess) error_ = "PCI bus";
    if (kern::startUsbBus(sim::machine().usb()) != kern::status::kSuccess) error_ = "USB bus";
    kern::waitForUsbPnp();
}

LanMachine::~LanMachine() {
    lan_close_driver(kQE1377Family);
    lan_close_driver(kQE1677Family);
    kern::stopUsbBus();
    kern::stopPciBus();
    kern::resetKernel();
    machine_.reset();
}

}  // namespace lan_test
