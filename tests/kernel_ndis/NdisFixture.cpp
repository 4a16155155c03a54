/*
 * Builds a simulated machine with a fake bus and one network device, and takes it apart again
 * between tests. powerOn clears whatever the last machine left, then loads the bus driver and
 * plugs in the device. startAdapter builds the device stack on it and loads the test miniport on
 * demand, and removeAdapter reverses that. An idle miniport is unloaded before the kernel is
 * reset, while it can still be looked up.
 */
#include "tests/kernel_ndis/NdisFixture.h"

#include "kernel/Event.h"
#include "kernel/Irp.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Power.h"
#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "kernel/usb/DeviceTree.h"

namespace ndistest {

namespace {

kern::NtStatus completeBusRequest(kern::DeviceObject& device, kern::Irp& irp) {
    const kern::IoStackLocation& location = irp.currentStackLocation();
    if (location.majorFunction == kern::kIrpMjPower && location.minorFunction == kern::kIrpMnWaitWake) {
        return kern::holdWaitWake(device, irp);
    }
    if (location.majorFunction == kern::kIrpMjPnp || location.majorFunction == kern::kIrpMjPower) {
        irp.ioStatus = {kern::status::kSuccess, 0};
    }
    // The status is copied first because the request may be gone once it is completed. Requests
    // that are neither plug and play nor power keep the status they arrived with.
    const kern::NtStatus result = irp.ioStatus.status;
    kern::completeRequest(irp);
    return result;
}

kern::NtStatus busEntry(kern::DriverObject& driver, std::string_view) {
    driver.majorFunction.fill(completeBusRequest);
    return kern::status::kSuccess;
}

kern::NtStatus sendRemoval(kern::DeviceObject& pdo, std::uint8_t minor) {
    // The event and the status block live on this stack frame, so the wait must not be skipped:
    // the request writes to both when it completes.
    kern::Event done;
    kern::IoStatusBlock iosb;
    kern::DeviceObject& top = kern::attachedDeviceTop(pdo);
    kern::Irp* irp = kern::buildSynchronousRequest(kern::kIrpMjPnp, top, done, iosb);
    irp->nextStackLocation().minorFunction = minor;
    kern::callDriver(top, *irp);
    done.wait();
    return iosb.status;
}

// A driver whose device never came up is still loaded: it unloads as the system would.
void unloadIdleMiniport() {
    kern::DriverObject* miniport = kern::findDriver(testmp::kService);
    if (miniport && miniport->devices.empty()) kern::unloadDriver(*miniport);
}

}  // namespace

std::string driverKeyPath() {
    return std::string(kern::kMachineSystemKey) + "\\Control\\Class\\" + kDriverKey;
}

void NdisTest::SetUp() { powerOn(); }

void NdisTest::TearDown() {
    unloadIdleMiniport();
    kern::resetKernel();
    kern::resetDeviceTree();
    machine_.reset();
}

void NdisTest::powerOn(const char* description) {
    unloadIdleMiniport();
    miniport_ = nullptr;
    kern::resetKernel();
    kern::resetDeviceTree();
    machine_.reset();
    machine_.emplace(description);
    ASSERT_TRUE(machine_->ok()) << machine_->error();
    // Anything a test scripts for the miniport has to be set after powerOn and before
    // startAdapter.
    testmp::reset();
    kern::NtStatus result = 0;
    ASSERT_TRUE(kern::loadDriver("FakeBus", busEntry, result));
    pdo_ = plugDevice(0);
    ASSERT_TRUE(pdo_);
}

kern::DeviceObject* NdisTest::plugDevice(int index) {
    kern::DriverObject* bus = kern::findDriver("FakeBus");
    kern::DeviceObject* pdo = nullptr;
    const std::string n = std::to_string(index);
    if (!bus || kern::createDevice(*bus, 0, "\\Device\\FakeNic" + n, kern::kFileDeviceUnknown, 0, pdo) !=
                    kern::status::kSuccess) {
        return nullptr;
    }
    // A driver that creates a device outside its entry routine has to clear this flag itself, or
    // nothing can attach to the device.
    pdo->flags &= ~kern::kDoDeviceInitializing;
    // The first device's driver key is kDriverKey; the others follow it.
    std::string key = kDriverKey;
    // Only the last character moves: index 1 gives 0008 and index 2 gives 0009, the last one that
    // is still a digit.
    key.back() = static_cast<char>(key.back() + index);
    kern::DeviceNodeInfo node{"FAKE\\NIC\\" + n, "Fake network adapter", key, kern::DevicePowerState::D0};
    kern::addDeviceNode(kern::rootDeviceNode(), node, pdo);
    kern::createRegistryKey(std::string(kern::kMachineSystemKey) + "\\Control\\Class\\" + key);
    return pdo;
}

kern::NtStatus NdisTest::startAdapter(kern::DeviceObject* pdo) {
    kern::PnpDevice device;
    device.hardwareIds = {"FAKE\\NIC"};
    device.addFunctionDevice = [this](kern::DeviceObject& pdo) {
        kern::NtStatus result = 0;
        miniport_ = kern::findDriver(testmp::kService);
        // A second adapter reuses the loaded miniport, so its entry routine runs once. If loading
        // fails, its status becomes the result of adding the device.
        if (!miniport_) miniport_ = kern::loadDriver(testmp::kService, testmp::driverEntry, result);
        return miniport_ ? miniport_->addDevice(*miniport_, pdo) : result;
    };
    return kern::startDeviceStack(pdo ? *pdo : *pdo_, device);
}

void NdisTest::removeAdapter(bool surprise) {
    if (surprise) sendRemoval(*pdo_, kern::kIrpMnSurpriseRemoval);
    kern::removeDeviceStack(*pdo_);
    // Another device may still be using the miniport, which then stays loaded.
    if (miniport_ && miniport_->devices.empty()) {
        kern::unloadDriver(*miniport_);
        miniport_ = nullptr;
    }
}

std::map<std::string, std::size_t> NdisTest::poolLeft() {
    std::map<std::string, std::size_t> left;
    for (const auto& [tag, count] : kern::outstandingPool()) left[kern::poolTagText(tag)] = count;
    // One device object belongs to the bus and outlives the adapter. If it were missing, the
    // unsigned count would wrap to a huge number and still be reported.
    if (--left["Devi"] == 0) left.erase("Devi");
    return left;
}

kern::ndis::NdisHandle NdisTest::adapter() const { return kern::ndis::adapterOf(*pdo_); }

}  // namespace ndistest
