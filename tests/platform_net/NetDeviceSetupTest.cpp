// The network devices as the tools see them through the device installation functions, and the
// configuration manager's removal, set-up and re-enumeration of a device node, on a machine
// whose adapters the real drivers run.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/LanIoctl.h"
#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/UsbBus.h"
#include "kernel/usb/UsbIoctl.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceSetup.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

using plat::DevInst;

constexpr char kNetKey[] = "{4d36e972-e325-11ce-bfc1-08002be10318}\\";

std::string machineText(int pcieAdapters, bool usbAdapter, bool administrator = true) {
    std::string text = std::string("[machine]\nadministrator = ") + (administrator ? "yes" : "no") + "\n";
    for (int i = 0; i < pcieAdapters; ++i) {
        text += "[pcie p" + std::to_string(i) + "]\nat = 1:" + std::to_string(i) + ".0\n";
    }
    if (usbAdapter) {
        text += "[host controller 1]\nports = 4\n"
                "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
                "[usb ethernet u]\nat = 1-2-1\n";
    }
    return text;
}

// A machine with both Ethernet drivers installed, whose PCI and USB buses run; with `met`
// false, one a program meets itself: nothing is brought up before the program's first look.
class NetMachine {
public:
    explicit NetMachine(const std::string& text, bool met = true) {
        kern::resetKernel();
        machine_ = std::make_unique<sim::TestMachine>(text);
        kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
        kern::registerDriverImage(qe1377::kServiceName, qe1377::DriverEntry);
        if (!met) return;
        kern::startPciBus(sim::machine().pcie());
        kern::startUsbBus(sim::machine().usb());
        kern::waitForUsbPnp();
    }
    ~NetMachine() {
        for (plat::Handle h : handles_) plat::closeHandle(h);
        plat::faults().clearAll();
        kern::stopUsbBus();
        kern::stopPciBus();
        kern::resetKernel();
    }
    bool ok() const { return machine_->ok(); }

    // The control device opened as the tools open it; 0 when that fails (the last error tells).
    plat::Handle open(const char* name) {
        const plat::Handle h = plat::createFile(name, plat::kGenericRead | plat::kGenericWrite,
                                                plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                                plat::kFileAttributeNormal);
        if (h == plat::kInvalidHandleValue) return 0;
        handles_.push_back(h);
        return h;
    }

private:
    std::unique_ptr<sim::TestMachine> machine_;
    std::vector<plat::Handle> handles_;
};

// A property answer of the driver (location, driver key) for one slot, as ASCII; empty when the
// request failed.
std::string driverAnswer(plat::Handle handle, LanIoctlCommand command, std::uint32_t slot = 0) {
    auto request = std::make_unique<LanIoctlRequest>();
    request->version = LAN_IOCTL_VERSION;
    request->command = command;
    request->slot = slot;
    std::uint32_t returned = 0;
    if (!plat::deviceIoControl(handle, IOCTL_LAN_CONTROL, request.get(), LAN_IOCTL_BUFFER_SIZE, request.get(),
                               LAN_IOCTL_BUFFER_SIZE, &returned) ||
        request->status() != LAN_STATUS_SUCCESS) {
        return {};
    }
    std::string text;
    for (std::size_t i = 0; i + 1 < LAN_IOCTL_DATA_SIZE && request->data[i]; i += 2) {
        text += static_cast<char>(request->data[i]);
    }
    return text;
}

struct NetDevice {
    std::string instanceId, service, driverKey;
    friend bool operator==(const NetDevice&, const NetDevice&) = default;
};

void PrintTo(const NetDevice& d, std::ostream* os) { *os << d.instanceId << " / " << d.service << " / " << d.driverKey; }

// The present network devices, in enumeration order.
std::vector<NetDevice> netDevices() {
    std::vector<NetDevice> devices;
    plat::DevInfoHandle list = plat::setupDiGetClassDevs(plat::kGuidDevInterfaceNet);
    EXPECT_NE(list, nullptr);
    plat::DeviceInfoData device;
    for (std::uint32_t i = 0; plat::setupDiEnumDeviceInfo(list, i, device); ++i) {
        NetDevice d;
        EXPECT_TRUE(plat::setupDiGetDeviceInstanceId(list, device, d.instanceId));
        EXPECT_TRUE(plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::Service, d.service));
        EXPECT_TRUE(plat::setupDiGetDeviceRegistryProperty(list, device, plat::DeviceProperty::Driver, d.driverKey));
        devices.push_back(d);
    }
    EXPECT_EQ(plat::getLastError(), plat::err::kNoMoreItems);
    plat::setupDiDestroyDeviceInfoList(list);
    return devices;
}

std::string usbAdapterId() { return sim::machine().usb().node("1-2-1")->instanceId(); }
std::string pcieAdapterId(std::size_t i) { return kern::pciDevices().at(i)->instanceId(); }

// Each adapter is one network device with its driver's service and a driver key of its own,
// which is also what its driver answers for its slot, whichever bus it is on.
TEST(NetDevices, EachHasItsServiceAndADriverKeyOfItsOwn) {
    NetMachine m(machineText(2, true));
    ASSERT_TRUE(m.ok());
    const std::vector<NetDevice> expected = {
        {pcieAdapterId(0), "QE1677", std::string(kNetKey) + "0000"},
        {pcieAdapterId(1), "QE1677", std::string(kNetKey) + "0001"},
        {usbAdapterId(), "QE1377", std::string(kNetKey) + "0002"},
    };
    EXPECT_EQ(netDevices(), expected);

    const plat::Handle pcie = m.open(LAN_QE1677_OPEN_NAME);
    const plat::Handle usb = m.open(LAN_QE1377_OPEN_NAME);
    ASSERT_NE(pcie, 0u);
    ASSERT_NE(usb, 0u);
    EXPECT_EQ(driverAnswer(pcie, LAN_CMD_DRIVER_KEY, 0), expected[0].driverKey);
    EXPECT_EQ(driverAnswer(pcie, LAN_CMD_DRIVER_KEY, 1), expected[1].driverKey);
    EXPECT_EQ(driverAnswer(usb, LAN_CMD_DRIVER_KEY, 0), expected[2].driverKey);
}

TEST(NetDevices, ANodeIsLocatedByItsInstanceIdInEitherCase) {
    NetMachine m(machineText(1, false));
    ASSERT_TRUE(m.ok());
    const std::string id = pcieAdapterId(0);
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    DevInst node = 0;
    ASSERT_EQ(plat::cmLocateDevNode(node, lower), plat::kCrSuccess);
    std::string found;
    EXPECT_EQ(plat::cmGetDeviceId(node, found), plat::kCrSuccess);
    EXPECT_EQ(found, id);

    EXPECT_EQ(plat::cmLocateDevNode(node, "PCI\\VEN_FFFF&DEV_0000\\0"), plat::kCrNoSuchDevNode);
    ASSERT_EQ(plat::cmLocateDevNode(node), plat::kCrSuccess);
    EXPECT_EQ(plat::cmGetDeviceId(node, found), plat::kCrSuccess);
    EXPECT_EQ(found, "HTREE\\ROOT\\0");
}

// The tools' PCI restart: remove the adapter's subtree, set its node up, re-enumerate from the
// root. The adapter's driver leaves at once, and with it the control device's name, which the
// returning adapter creates anew while the tools still hold the old handle.
TEST(PnpRestart, TheAdapterComesBackAtTheSamePlaceWithANewControlDevice) {
    const struct {
        const char* name;
        int pcie;
        bool usb;
        const char* controlDevice;
    } cases[] = {
        {"PCIe", 1, false, LAN_QE1677_OPEN_NAME},
        {"USB", 0, true, LAN_QE1377_OPEN_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetMachine m(machineText(c.pcie, c.usb));
        ASSERT_TRUE(m.ok());
        const std::vector<NetDevice> before = netDevices();
        ASSERT_EQ(before.size(), 1u);
        const plat::Handle old = m.open(c.controlDevice);
        ASSERT_NE(old, 0u);
        const std::string location = driverAnswer(old, LAN_CMD_LOCATION);
        ASSERT_FALSE(location.empty());

        DevInst node = 0, root = 0;
        ASSERT_EQ(plat::cmLocateDevNode(node, before[0].instanceId), plat::kCrSuccess);
        ASSERT_EQ(plat::cmLocateDevNode(root), plat::kCrSuccess);
        ASSERT_EQ(plat::cmQueryAndRemoveSubTree(node, plat::kCmRemoveNoRestart), plat::kCrSuccess);
        EXPECT_EQ(driverAnswer(old, LAN_CMD_LOCATION), "");
        EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);  // its device is being deleted
        EXPECT_EQ(m.open(c.controlDevice), 0u);
        EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
        EXPECT_TRUE(netDevices().empty());
        std::string id;
        EXPECT_EQ(plat::cmGetDeviceId(node, id), plat::kCrSuccess);  // the node stays
        EXPECT_EQ(id, before[0].instanceId);

        // Not set up: a re-enumeration leaves it removed.
        ASSERT_EQ(plat::cmReenumerateDevNode(root, 0), plat::kCrSuccess);
        kern::waitForPnpRestarts();
        kern::sleepFor(2 * sim::kSecond);
        EXPECT_TRUE(netDevices().empty());

        ASSERT_EQ(plat::cmSetupDevNode(node, 0), plat::kCrSuccess);
        EXPECT_TRUE(netDevices().empty());  // ready, not started
        ASSERT_EQ(plat::cmReenumerateDevNode(root, 0), plat::kCrSuccess);
        EXPECT_EQ(m.open(c.controlDevice), 0u);  // the start comes later, on the clock
        kern::waitForPnpRestarts();

        EXPECT_EQ(netDevices(), before);
        const plat::Handle fresh = m.open(c.controlDevice);
        ASSERT_NE(fresh, 0u);
        EXPECT_EQ(driverAnswer(fresh, LAN_CMD_LOCATION), location);
        EXPECT_EQ(driverAnswer(fresh, LAN_CMD_DRIVER_KEY), before[0].driverKey);
        EXPECT_EQ(driverAnswer(old, LAN_CMD_LOCATION), "");  // the old handle stays dead
    }
}

// A removed adapter leaves its driver's slot; the others keep theirs, and it takes its slot again.
TEST(PnpRestart, ARemovedAdapterLeavesItsSlotAndTakesItAgain) {
    NetMachine m(machineText(2, false));
    ASSERT_TRUE(m.ok());
    const plat::Handle h = m.open(LAN_QE1677_OPEN_NAME);
    ASSERT_NE(h, 0u);
    const std::string first = driverAnswer(h, LAN_CMD_LOCATION, 0), second = driverAnswer(h, LAN_CMD_LOCATION, 1);
    ASSERT_NE(first, second);
    DevInst node = 0;
    ASSERT_EQ(plat::cmLocateDevNode(node, pcieAdapterId(0)), plat::kCrSuccess);
    ASSERT_EQ(plat::cmQueryAndRemoveSubTree(node, 0), plat::kCrSuccess);
    EXPECT_EQ(driverAnswer(h, LAN_CMD_LOCATION, 0), "");
    EXPECT_EQ(driverAnswer(h, LAN_CMD_LOCATION, 1), second);

    // Removed without "no restart": ready for the next re-enumeration.
    ASSERT_EQ(plat::cmReenumerateDevNode(node, 0), plat::kCrSuccess);
    kern::waitForPnpRestarts();
    EXPECT_EQ(driverAnswer(h, LAN_CMD_LOCATION, 0), first);
    EXPECT_EQ(driverAnswer(h, LAN_CMD_LOCATION, 1), second);
}

// The tools may ask the other adapter's driver while one adapter is starting again.
TEST(PnpRestart, TheOtherAdaptersAnswerWhileOneStartsAgain) {
    NetMachine m(machineText(2, false));
    ASSERT_TRUE(m.ok());
    const plat::Handle h = m.open(LAN_QE1677_OPEN_NAME);
    ASSERT_NE(h, 0u);
    const std::string second = driverAnswer(h, LAN_CMD_LOCATION, 1);
    DevInst node = 0;
    ASSERT_EQ(plat::cmLocateDevNode(node, pcieAdapterId(0)), plat::kCrSuccess);
    ASSERT_EQ(plat::cmQueryAndRemoveSubTree(node, 0), plat::kCrSuccess);
    ASSERT_EQ(plat::cmReenumerateDevNode(node, 0), plat::kCrSuccess);
    kern::sleepFor(kern::kPnpRestartDelay + sim::kMillisecond);  // the start is under way
    EXPECT_EQ(driverAnswer(h, LAN_CMD_LOCATION, 1), second);
    kern::waitForPnpRestarts();
    EXPECT_FALSE(driverAnswer(h, LAN_CMD_LOCATION, 0).empty());
}

TEST(PnpRestart, WithoutAdministratorRightsRemovalIsDeniedAndNothingChanges) {
    NetMachine m(machineText(1, false, false));
    ASSERT_TRUE(m.ok());
    const std::vector<NetDevice> before = netDevices();
    ASSERT_EQ(before.size(), 1u);
    DevInst node = 0;
    ASSERT_EQ(plat::cmLocateDevNode(node, before[0].instanceId), plat::kCrSuccess);
    EXPECT_EQ(plat::cmQueryAndRemoveSubTree(node, plat::kCmRemoveNoRestart), plat::kCrAccessDenied);
    EXPECT_EQ(plat::kCrAccessDenied, 51u);
    EXPECT_EQ(netDevices(), before);
}

// Each call of the restart fails alone when a test says so, with the code it was given; the
// sequence stops there, as the tools stop it, and the adapter is where that step left it.
TEST(PnpRestart, AnInjectedFailureStopsTheSequenceWhereItHappens) {
    const struct {
        const char* call;
        bool running;  // the adapter afterwards
    } cases[] = {
        {"CM_Locate_DevNode", true},
        {"CM_Query_And_Remove_SubTree", true},
        {"CM_Setup_DevNode", false},
        {"CM_Reenumerate_DevNode", false},
    };
    constexpr plat::ConfigRet kInjected = 0x17;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        NetMachine m(machineText(1, false));
        ASSERT_TRUE(m.ok());
        const std::string id = pcieAdapterId(0);
        plat::faults().failNext(c.call, kInjected);
        DevInst node = 0, root = 0;
        std::string failed;
        const std::pair<const char*, std::function<plat::ConfigRet()>> steps[] = {
            {"CM_Locate_DevNode", [&] { return plat::cmLocateDevNode(node, id); }},
            {"CM_Query_And_Remove_SubTree", [&] { return plat::cmQueryAndRemoveSubTree(node, plat::kCmRemoveNoRestart); }},
            {"CM_Setup_DevNode", [&] { return plat::cmSetupDevNode(node, 0); }},
            {"CM_Locate_DevNode", [&] { return plat::cmLocateDevNode(root); }},
            {"CM_Reenumerate_DevNode", [&] { return plat::cmReenumerateDevNode(root, 0); }},
        };
        for (const auto& [call, step] : steps) {
            const plat::ConfigRet result = step();
            if (result == plat::kCrSuccess) continue;
            EXPECT_EQ(result, kInjected);
            failed = call;
            break;
        }
        EXPECT_EQ(failed, c.call);
        kern::waitForPnpRestarts();
        kern::sleepFor(sim::kSecond);
        EXPECT_EQ(netDevices().size(), c.running ? 1u : 0u);
    }
}

// What the hub tools look at first: the USB host controllers' interfaces.
void lookAtTheUsbSide() {
    const plat::DevInfoHandle list = plat::setupDiGetClassDevs(kern::kGuidDeviceInterfaceUsbHostController);
    ASSERT_NE(list, nullptr);
    plat::setupDiDestroyDeviceInfoList(list);
}

std::string nodeProperty(const std::string& instanceId, plat::DeviceProperty property) {
    DevInst node = 0;
    if (plat::cmLocateDevNode(node, instanceId) != plat::kCrSuccess) return "(no node)";
    std::string value;
    return plat::cmGetDevNodeRegistryProperty(node, property, value) == plat::kCrSuccess ? value : "(none)";
}

// A program that looks only at the USB side never starts the network adapters' drivers (the
// PCI bus stays down, the USB adapter has its node, service and driver key but no driver); its
// first look at the network side starts them, each with the driver key it had.
TEST(FirstLook, TheUsbSideAloneLeavesTheNetworkAdaptersDown) {
    NetMachine m(machineText(1, true), false);
    ASSERT_TRUE(m.ok());
    lookAtTheUsbSide();
    EXPECT_TRUE(kern::ndis::allAdapters().empty());
    EXPECT_TRUE(kern::pciDevices().empty());
    EXPECT_TRUE(kern::networkStacksHeld());
    const std::string service = nodeProperty(usbAdapterId(), plat::DeviceProperty::Service);
    const std::string driverKey = nodeProperty(usbAdapterId(), plat::DeviceProperty::Driver);
    EXPECT_EQ(service, "QE1377");
    EXPECT_EQ(driverKey.substr(0, driverKey.size() - 4), kNetKey);

    const std::vector<NetDevice> devices = netDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(kern::ndis::allAdapters().size(), 2u);
    EXPECT_FALSE(kern::networkStacksHeld());
    EXPECT_TRUE(std::ranges::find(devices, NetDevice{usbAdapterId(), service, driverKey}) != devices.end());
}

// The other ways to the network side: an open of a held adapter's control device starts the held
// stacks and finds it; an open before any other look brings up the whole machine.
TEST(FirstLook, AnOpenReachesTheNetworkSide) {
    {
        NetMachine m(machineText(1, true), false);
        ASSERT_TRUE(m.ok());
        lookAtTheUsbSide();
        const plat::Handle usb = m.open(LAN_QE1377_OPEN_NAME);
        ASSERT_NE(usb, 0u);
        EXPECT_EQ(driverAnswer(usb, LAN_CMD_DRIVER_KEY), nodeProperty(usbAdapterId(), plat::DeviceProperty::Driver));
        EXPECT_EQ(kern::ndis::allAdapters().size(), 2u);
        // A name no device has, once nothing is held, fails as it always did.
        EXPECT_EQ(m.open("\\\\.\\NoSuchDevice"), 0u);
        EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
    }
    {
        NetMachine m(machineText(1, true), false);
        ASSERT_TRUE(m.ok());
        EXPECT_NE(m.open(LAN_QE1677_OPEN_NAME), 0u);
        EXPECT_EQ(kern::ndis::allAdapters().size(), 2u);
        EXPECT_FALSE(kern::networkStacksHeld());
    }
}

// A held adapter that leaves is forgotten: the network side finds the other adapter only, and the
// adapter plugged in again starts at once.
TEST(FirstLook, AHeldAdapterThatLeftIsNotStarted) {
    NetMachine m(machineText(1, true), false);
    ASSERT_TRUE(m.ok());
    lookAtTheUsbSide();
    sim::UsbEthernetAdapter& adapter = *sim::machine().usb().node("1-2-1")->ethernet();
    sim::machine().usb().unplug(adapter);
    kern::waitForUsbPnp();
    const std::vector<NetDevice> devices = netDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].service, "QE1677");

    sim::machine().usb().replug(adapter);
    kern::waitForUsbPnp();
    EXPECT_EQ(netDevices().size(), 2u);
}

}  // namespace
