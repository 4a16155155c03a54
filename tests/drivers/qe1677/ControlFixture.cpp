/*
 * Runs the driver against a simulated machine and plays the user-mode caller of its control
 * device. Construction builds the machine, then start() resets the kernel, registers the driver
 * image and starts the PCI bus, which must succeed for ok_ to become true. send() passes one
 * buffer both ways, by default over a lazily opened handle that removeAll() closes before the bus
 * stops.
 */
#include "tests/drivers/qe1677/ControlFixture.h"

#include <cstring>

#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "platform/LastError.h"
#include "sim/pcie/PcieBus.h"

namespace qe1677::test {

LanIoctlRequest request(LanIoctlCommand command, std::uint32_t slot) {
    LanIoctlRequest r{};
    r.version = LAN_IOCTL_VERSION;
    r.command = command;
    r.slot = slot;
    return r;
}

ControlMachine::ControlMachine(std::string_view description, bool started) : description_(description) {
    machine_ = std::make_unique<sim::TestMachine>(description_);
    if (!machine_->ok()) {
        error_ = machine_->error();
        return;
    }
    folder_ = machine_->folder() / "state";
    if (started) start();
}

ControlMachine::~ControlMachine() {
    // Teardown goes from the outside in: handle and bus first, then kernel state, and last the
    // machine whose controllers the bus was started on.
    removeAll();
    kern::resetKernel();
    machine_.reset();
}

void ControlMachine::start() {
    kern::resetKernel();
    kern::registerDriverImage(kServiceName, DriverEntry);
    const kern::NtStatus status = kern::startPciBus(sim::machine().pcie());
    ok_ = status == kern::status::kSuccess;
    if (!ok_) error_ = "the PCI bus did not start";
}

void ControlMachine::removeAll() {
    if (handle_) plat::closeHandle(handle_);
    handle_ = 0;
    kern::stopPciBus();
}

void ControlMachine::restart() {
    removeAll();
    std::string error;
    auto next = sim::Machine::fromText(description_, "m", folder_, error);
    // On failure the bus is already stopped and the previous machine stays installed, with ok_
    // false.
    if (!next) {
        ok_ = false;
        error_ = error;
        return;
    }
    sim::installMachine(std::move(next));
    start();
}

plat::Handle ControlMachine::open(bool write) {
    const std::uint32_t access = plat::kGenericRead | (write ? plat::kGenericWrite : 0);
    const plat::Handle h = plat::createFile(LAN_QE1677_OPEN_NAME, access, 3, 3, 0x80);
    // Failure becomes 0, which send() reads as no handle, so the next send() tries to open again.
    return h == plat::kInvalidHandleValue ? 0 : h;
}

Reply ControlMachine::send(LanIoctlRequest req, std::uint32_t in, std::uint32_t out, plat::Handle handle) {
    if (!handle) {
        if (!handle_) handle_ = open();
        handle = handle_;
    }
    Reply reply;
    reply.buffer = req;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&reply.buffer);
    // With in = 16, bytes 16 to 4095 become 0xCC; a full-size request is left whole.
    if (in < sizeof reply.buffer) std::memset(bytes + in, 0xCC, sizeof reply.buffer - in);
    reply.ok = plat::deviceIoControl(handle, IOCTL_LAN_CONTROL, &reply.buffer, in, &reply.buffer, out,
                                     &reply.returned);
    if (!reply.ok) reply.error = plat::getLastError();
    return reply;
}

PcieAdapter* ControlMachine::adapter(std::size_t i) {
    const auto devices = kern::pciDevices();
    if (i >= devices.size()) return nullptr;
    kern::ndis::NdisHandle handle = kern::ndis::adapterOf(devices[i]->physicalDevice());
    return handle ? static_cast<PcieAdapter*>(kern::ndis::adapterContext(handle)) : nullptr;
}

}  // namespace qe1677::test
