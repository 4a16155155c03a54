#include "kernel/usb/UsbBus.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/AsciiCase.h"
#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/Power.h"
#include "kernel/Registry.h"
#include "kernel/Reset.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/Dispatch.h"
#include "kernel/usb/Urb.h"
#include "kernel/usb/UsbIoctl.h"
#include "kernel/usb/UsbRequests.h"
#include "kernel/usb/WinUsbDevice.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace kern {

namespace {

using usb::completeWith;

enum class Role : std::uint8_t { HostController, Pdo, HubFdo };

// Zeroed at creation and freed without a destructor: plain data only.
struct BusExtension {
    Role role;
    sim::UsbNode* node;
    const sim::HostController* controller;
    DeviceObject* lower;
};

struct Node {
    DeviceObject* device = nullptr;
    DevInst devInst = 0;
};

// The kernel side of one simulated device: its own node and, for a composite device, one per
// interface in the order of the device's interfaces.
struct BusDevice {
    Node self;
    std::vector<Node> interfaces;
    int hubNumber = 0;  // a hub's, in the order hubs arrived; 0 for other devices
    std::function<void()> onRemoteWake;  // armed by whoever waits for wake on the device
    bool remoteWakeOn = false;           // the feature enabled on the device
};

struct Bus {
    sim::UsbTree* tree = nullptr;
    DriverObject* driver = nullptr;
    std::vector<Node> controllers;
    std::map<const sim::UsbNode*, BusDevice> devices;
    int nextPdo = 0;
    int nextHub = 1;
    int queuedPnp = 0;  // stack builds and removals queued, not yet run
};

Bus& bus() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static Bus& instance = *new Bus;
    return instance;
}

BusExtension& extensionOf(const DeviceObject& device) {
    return *static_cast<BusExtension*>(device.deviceExtension);
}

DeviceObject* createBusDevice(const std::string& name, BusExtension extension) {
    DeviceObject* device = nullptr;
    if (!ntSuccess(createDevice(*bus().driver, sizeof(BusExtension), name, kFileDeviceUnknown, 0,
                                device))) {
        bugCheck("the USB bus could not create the device " + name);
    }
    extensionOf(*device) = extension;
    device->flags = (device->flags | kDoBufferedIo) & ~kDoDeviceInitializing;
    return device;
}

DeviceObject* createPdo(sim::UsbNode& node) {
    const std::string name = "\\Device\\USBPDO-" + std::to_string(bus().nextPdo++);
    return createBusDevice(name, {Role::Pdo, &node, nullptr, nullptr});
}

void enableInterface(DeviceObject& pdo, const Guid& interfaceClass) {
    std::string link;
    if (!ntSuccess(registerDeviceInterface(pdo, interfaceClass, link)) ||
        !ntSuccess(setDeviceInterfaceState(link, true))) {
        bugCheck("the USB bus could not enable the device interface " + link);
    }
}

NtStatus addHubFdo(sim::UsbNode& hub, DeviceObject& pdo) {
    DeviceObject* fdo = createBusDevice("", {Role::HubFdo, &hub, nullptr, nullptr});
    extensionOf(*fdo).lower = attachDeviceToDeviceStack(*fdo, pdo);
    return status::kSuccess;
}

// What the plug and play manager puts on the stack of a device with a WinUSB interface class.
std::function<NtStatus(DeviceObject&)> winUsbFunction(sim::UsbNode& device, int interfaceNumber,
                                                      const std::optional<std::string>& interfaceClass) {
    if (!interfaceClass) return {};
    const std::optional<Guid> guid = parseGuid(*interfaceClass);
    if (!guid) bugCheck("a WinUSB interface class that is not a GUID: " + *interfaceClass);
    return [&device, interfaceNumber, guid = *guid](DeviceObject& pdo) {
        return addWinUsbDevice(pdo, device, interfaceNumber, guid);
    };
}

// The stack of a device whose driver is installed: `addFunction`'s device, then the upper
// filters of the device itself and of its class, which its driver key names. A stack that
// cannot start leaves the device without one.
void startStack(DeviceObject& pdo, const std::string& instanceId, const std::string& driverKey,
                std::function<NtStatus(DeviceObject&)> addFunction, std::string location = {},
                std::optional<std::uint32_t> address = {}, std::string service = {}) {
    const std::optional<Guid> deviceClass = parseGuid(driverKey.substr(0, driverKey.find('\\')));
    if (!deviceClass) bugCheck("a driver key without its class: " + driverKey);
    // The device ID part of the instance ID: "USB\VID_0424&PID_2734".
    PnpDevice device{.hardwareIds = {instanceId.substr(0, instanceId.rfind('\\'))},
                     .deviceClass = *deviceClass,
                     .addFunctionDevice = std::move(addFunction),
                     .location = std::move(location),
                     .address = address,
                     .driverKey = driverKey,
                     .instanceId = instanceId,
                     .service = std::move(service)};
    startDeviceStack(pdo, std::move(device));
}

// Where the device sits, as the hub driver names it: "Port_#0001.Hub_#0003".
std::string locationOf(const sim::UsbNode& node) {
    if (!node.parent()) return {};
    const auto parent = bus().devices.find(node.parent());
    const int hub = parent == bus().devices.end() ? 0 : parent->second.hubNumber;
    char text[32];
    std::snprintf(text, sizeof text, "Port_#%04d.Hub_#%04d", node.port(), hub);
    return text;
}

// The function driver of an Ethernet adapter, when the machine holds its image.
std::function<NtStatus(DeviceObject&)> ethernetFunction() {
    if (!driverImageRegistered(kUsbEthernetService)) return {};
    return [](DeviceObject& pdo) { return addServiceDevice(kUsbEthernetService, pdo); };
}

// The description's keyword values in an adapter's driver key, where its driver reads them.
void writeKeywords(const sim::UsbEthernetAdapter& adapter, const std::string& driverKey) {
    const std::string key = std::string(kMachineSystemKey) + "\\Control\\Class\\" + driverKey;
    createRegistryKey(key);
    for (const sim::KeywordValue& k : adapter.spec.keywords) {
        const RegistryValue value = std::visit([](const auto& v) { return RegistryValue(v); }, k.value);
        if (!setRegistryValue(key, k.name, value)) bugCheck("the USB bus could not store keyword " + k.name);
    }
}

// The stack of the device itself.
void startDeviceStack(sim::UsbNode& node, const Node& self) {
    const std::string driverKey = node.driverKey().value_or("");
    setDriverKey(self.devInst, driverKey);
    std::function<NtStatus(DeviceObject&)> function;
    std::string service;
    if (node.isHub()) {
        function = [&node](DeviceObject& pdo) { return addHubFdo(node, pdo); };
    } else if (node.kind() == sim::UsbNode::Kind::Ethernet) {
        if (node.ethernet() && !driverKey.empty()) writeKeywords(*node.ethernet(), driverKey);
        function = ethernetFunction();
        if (function) service = kUsbEthernetService;
    } else {
        function = winUsbFunction(node, kAllInterfaces, node.deviceInterfaceClass());
    }
    startStack(*self.device, node.instanceId(), driverKey, std::move(function), locationOf(node),
               node.port(), std::move(service));
}

// The stack of one interface of a composite device.
void startInterfaceStack(sim::UsbNode& node, std::size_t i, const Node& function) {
    const sim::UsbInterfaceNode& in = node.interfaces()[i];
    const std::string key = in.driverKey().value_or("");
    setDriverKey(function.devInst, key);
    startStack(*function.device, in.instanceId(), key, winUsbFunction(node, in.number(), in.deviceInterfaceClass()));
}

// The device's driver is there: its driver keys, and the stacks of the device and of its
// interfaces.
void installDriver(sim::UsbNode& node) {
    BusDevice& d = bus().devices.at(&node);
    startDeviceStack(node, d.self);
    for (std::size_t i = 0; i < d.interfaces.size(); ++i) startInterfaceStack(node, i, d.interfaces[i]);
}

// An adapter's stack runs a network driver, whose start and removal wait (for the device, for
// its own work): the plug and play manager does that work in a context of its own, never in the
// middle of the tree's event that told of the device.
void queuePnp(std::string name, std::function<void()> work) {
    ++bus().queuedPnp;
    queueContext(ContextKind::WorkItem, std::move(name), [work = std::move(work)] {
        work();
        --bus().queuedPnp;
    });
}

bool deferredStacks(const sim::UsbNode& node) { return node.kind() == sim::UsbNode::Kind::Ethernet; }

void arrive(sim::UsbNode& node, bool inline_) {
    Bus& b = bus();
    const DevInst parent = node.parent() ? b.devices.at(node.parent()).self.devInst
                                         : b.controllers.at(node.controllerNumber() - 1).devInst;
    BusDevice d;
    d.self.device = createPdo(node);
    // A hub described in a low-power state shows it in its power data.
    const int power = node.isHub() && node.hub() ? node.hub()->spec.powerState : 0;
    d.self.devInst = addDeviceNode(
        parent,
        {node.instanceId(), std::string(node.description()), "",
         static_cast<DevicePowerState>(static_cast<int>(DevicePowerState::D0) + power)},
        d.self.device);
    for (const sim::UsbInterfaceNode& function : node.interfaces()) {
        DeviceObject* pdo = createPdo(node);
        const DevInst devInst = addDeviceNode(
            d.self.devInst,
            {function.instanceId(), std::string(function.description()), "", DevicePowerState::D0},
            pdo);
        d.interfaces.push_back({pdo, devInst});
    }
    if (node.isHub()) d.hubNumber = b.nextHub++;
    b.devices[&node] = std::move(d);
    if (!node.driverInstalled()) return;
    if (inline_ || !deferredStacks(node)) {
        installDriver(node);
        return;
    }
    const DeviceObject* pdo = b.devices.at(&node).self.device;
    queuePnp("PnP start " + node.chain(), [&node, pdo] {
        // Gone again before its turn came: nothing to start.
        auto it = bus().devices.find(&node);
        if (it != bus().devices.end() && it->second.self.device == pdo) installDriver(node);
    });
}

void removeStack(DeviceObject& pdo) {
    removeDeviceStack(pdo);
    deleteDevice(pdo);
}

bool isBelow(const sim::UsbNode* node, const sim::UsbNode& ancestor) {
    for (; node; node = node->parent()) {
        if (node == &ancestor) return true;
    }
    return false;
}

// The device and every device of the bus below it, deepest first.
void leave(const sim::UsbNode& node, bool inline_) {
    Bus& b = bus();
    std::vector<const sim::UsbNode*> going;
    for (const auto& [device, _] : b.devices) {
        if (isBelow(device, node)) going.push_back(device);
    }
    std::ranges::sort(going, std::greater{}, [](const sim::UsbNode* n) { return n->chain().size(); });
    for (const sim::UsbNode* device : going) {
        BusDevice& d = b.devices.at(device);
        // The bus stopping takes the stacks down first, so their drivers end their own transfers;
        // a device that left has none to end.
        if (!inline_) usbDeviceLeft(*device);
        for (const Node& function : d.interfaces) removeStack(*function.device);
        removeDeviceNode(d.self.devInst);
        DeviceObject* pdo = d.self.device;
        b.devices.erase(device);
        if (inline_ || !deferredStacks(*device)) {
            removeStack(*pdo);
            usbDeviceLeft(*device);
            continue;
        }
        // A device that leaves without warning: surprise removal, then removal.
        queuePnp("PnP removal " + device->chain(), [pdo] {
            surpriseRemoveDeviceStack(*pdo);
            deleteDevice(*pdo);
        });
    }
}

void follow(sim::UsbNode& node, sim::UsbTreeEvent event) {
    if (!bus().tree) return;  // the kernel was reset under a tree that lives on
    switch (event) {
        case sim::UsbTreeEvent::Arrived: arrive(node, false); break;
        case sim::UsbTreeEvent::Left: leave(node, false); break;
        case sim::UsbTreeEvent::DriverInstalled: installDriver(node); break;
        case sim::UsbTreeEvent::InReady: usbDeviceInReady(node); break;
        case sim::UsbTreeEvent::Resumed: usbDeviceResumed(node, {}); break;
        case sim::UsbTreeEvent::RemoteWake: {
            const auto it = bus().devices.find(&node);
            usbDeviceResumed(node, it == bus().devices.end() ? nullptr : std::exchange(it->second.onRemoteWake, {}));
            break;
        }
    }
}

void arriveWithPresentChildren(sim::UsbNode& node) {
    arrive(node, true);
    for (int port = 1; port <= node.portCount(); ++port) {
        if (sim::UsbNode* child = node.device(port)) arriveWithPresentChildren(*child);
    }
}

NtStatus dispatchDeviceControl(DeviceObject& device, Irp& irp) {
    BusExtension& ext = extensionOf(device);
    switch (ext.role) {
        case Role::HostController: return answerHostControllerRequest(*ext.controller, irp);
        case Role::HubFdo: return answerHubRequest(*ext.node, irp);
        case Role::Pdo: break;
    }
    return completeWith(irp, status::kInvalidDeviceRequest);
}

// A hub's function device passes them to its physical device object, which answers a submitted
// URB with a transfer on the device and refuses anything else.
NtStatus dispatchInternalDeviceControl(DeviceObject& device, Irp& irp) {
    BusExtension& ext = extensionOf(device);
    if (ext.role == Role::HubFdo) return usb::passDown(*ext.lower, irp);
    const std::uint32_t code = irp.currentStackLocation().parameters.deviceIoControl.ioControlCode;
    if (ext.role != Role::Pdo) return completeWith(irp, status::kInvalidDeviceRequest);
    if (code == kIoctlInternalUsbSubmitUrb) return answerSubmitUrb(*ext.node, ext.node->present(), irp);
    return answerPortRequest(*ext.node, ext.node->present(), irp);
}

NtStatus dispatchPnp(DeviceObject& device, Irp& irp) {
    BusExtension& ext = extensionOf(device);
    if (ext.role == Role::HubFdo) {
        return usb::functionPnp(device, *ext.lower, kGuidDeviceInterfaceUsbHub, irp);
    }
    return completeWith(irp, status::kSuccess);
}

NtStatus suspendUsbPort(sim::UsbNode& node);
NtStatus resumeUsbPort(sim::UsbNode& node);
NtStatus armRemoteWake(sim::UsbNode& node, std::function<void()> onWake);
void disarmRemoteWake(sim::UsbNode& node);

// A device's power, as the hub driver drives its port: a device state below D0 suspends the
// port, D0 resumes it. A wait-wake request enables the device's remote wake-up while it is held;
// the device's wake (its port resumed) completes it, and D0 ends the remote wake-up.
NtStatus dispatchPower(DeviceObject& device, Irp& irp) {
    BusExtension& ext = extensionOf(device);
    if (ext.role == Role::HubFdo) return usb::passDown(*ext.lower, irp);
    const IoStackLocation& location = irp.currentStackLocation();
    if (ext.role != Role::Pdo) return completeWith(irp, status::kSuccess);
    sim::UsbNode& node = *ext.node;
    if (location.minorFunction == kIrpMnWaitWake) {
        disarmRemoteWake(node);  // a wait-wake cancelled earlier left it on
        DeviceObject* pdo = &device;
        const NtStatus armed = armRemoteWake(node, [pdo] { pmeReachedHost(*pdo); });
        if (!ntSuccess(armed)) return completeWith(irp, armed);
        return holdWaitWake(device, irp);
    }
    NtStatus result = status::kSuccess;
    const PowerParameters parameters = powerParameters(location);
    if (location.minorFunction == kIrpMnSetPower && parameters.type == PowerStateType::Device) {
        if (parameters.state == static_cast<std::uint32_t>(DevicePowerState::D0)) {
            result = resumeUsbPort(node);
            disarmRemoteWake(node);
        } else {
            result = suspendUsbPort(node);
        }
    }
    return completeWith(irp, result);
}

NtStatus busEntry(DriverObject& driver, std::string_view) {
    usb::setDispatch(driver, dispatchDeviceControl, dispatchInternalDeviceControl, dispatchPnp);
    driver.majorFunction[kIrpMjPower] = dispatchPower;
    return status::kSuccess;
}

}  // namespace

NtStatus startUsbBus(sim::UsbTree& tree) {
    Bus& b = bus();
    if (b.tree) bugCheck("a second USB bus was started");
    NtStatus s = status::kSuccess;
    b.driver = findDriver("UsbBus");
    if (!b.driver) b.driver = loadDriver("UsbBus", busEntry, s);
    if (!b.driver) return s;
    b.tree = &tree;
    for (const sim::HostController& controller : tree.controllers()) {
        const std::string name = "\\Device\\USBFDO-" + std::to_string(controller.number - 1);
        DeviceObject* device =
            createBusDevice(name, {Role::HostController, nullptr, &controller, nullptr});
        const DevInst devInst = addDeviceNode(
            rootDeviceNode(),
            {controller.instanceId, controller.description, controller.driverKey, DevicePowerState::D0},
            device);
        b.controllers.push_back({device, devInst});
        enableInterface(*device, kGuidDeviceInterfaceUsbHostController);
        startStack(*device, controller.instanceId, controller.driverKey, {});
    }
    for (const sim::HostController& controller : tree.controllers()) {
        arriveWithPresentChildren(*controller.rootHub);
    }
    tree.setWatcher(follow);
    return status::kSuccess;
}

void stopUsbBus() {
    Bus& b = bus();
    if (!b.tree) return;
    b.tree->setWatcher({});
    for (const sim::HostController& controller : b.tree->controllers()) leave(*controller.rootHub, true);
    for (const Node& controller : b.controllers) {
        removeDeviceNode(controller.devInst);
        removeStack(*controller.device);
    }
    b = Bus{};
}

bool restartUsbDevice(std::string_view instanceId) {
    Bus& b = bus();
    const auto same = [&](const std::string& id) { return asciiLower(id) == asciiLower(instanceId); };
    for (auto& [node, d] : b.devices) {
        sim::UsbNode& device = *const_cast<sim::UsbNode*>(node);
        if (!device.driverInstalled()) continue;
        if (same(device.instanceId())) {
            removeDeviceStack(*d.self.device);
            startDeviceStack(device, d.self);
            return true;
        }
        for (std::size_t i = 0; i < d.interfaces.size(); ++i) {
            if (!same(device.interfaces()[i].instanceId())) continue;
            removeDeviceStack(*d.interfaces[i].device);
            startInterfaceStack(device, i, d.interfaces[i]);
            return true;
        }
    }
    return false;
}

void waitForUsbPnp() {
    waitUntil([] { return bus().queuedPnp == 0; }, std::nullopt,
              "waiting for the USB bus's plug and play work");
}

namespace {

// The device of a physical device object of the bus; null for any other device object.
sim::UsbNode* nodeOf(DeviceObject& pdo) {
    if (!bus().driver || pdo.driver != bus().driver) return nullptr;
    const BusExtension& ext = extensionOf(pdo);
    return ext.role == Role::Pdo ? ext.node : nullptr;
}

// SET_FEATURE (or its clearing) of remote wake-up, in the form of the device's speed.
NtStatus remoteWakeFeature(sim::UsbNode& node, bool enable) {
    constexpr std::uint8_t kClearFeature = 0x01, kSetFeature = 0x03;
    constexpr std::uint16_t kFunctionSuspend = 0, kDeviceRemoteWakeup = 1, kFunctionRemoteWake = 0x0200;
    const std::uint16_t options = enable ? kFunctionRemoteWake : 0;
    const std::uint8_t request = enable ? kSetFeature : kClearFeature;
    const sim::SetupPacket setup = node.speed() == sim::LinkSpeed::Super
                                       ? sim::SetupPacket{0x01, kSetFeature, kFunctionSuspend, options, 0}
                                       : sim::SetupPacket{0x00, request, kDeviceRemoteWakeup, 0, 0};
    const sim::TransferResult result = node.controlTransfer(setup, {});
    if (result.status == sim::TransferStatus::Stall) return status::kNotSupported;
    return usb::statusOfTransfer(result.status);
}

NtStatus suspendUsbPort(sim::UsbNode& node) {
    if (!node.present()) return status::kDeviceNotConnected;
    bus().tree->suspendPort(node);
    return status::kSuccess;
}

NtStatus resumeUsbPort(sim::UsbNode& node) {
    bus().tree->resumePort(node);
    sim::UsbNode* n = &node;
    waitUntil([n] { return !n->present() || !n->suspended(); }, std::nullopt, "waiting for a USB port to resume");
    return node.present() ? status::kSuccess : status::kDeviceNotConnected;
}

NtStatus armRemoteWake(sim::UsbNode& node, std::function<void()> onWake) {
    const auto it = bus().devices.find(&node);
    if (!node.present() || it == bus().devices.end()) return status::kDeviceNotConnected;
    if (it->second.onRemoteWake) return status::kInvalidDeviceState;
    const NtStatus result = remoteWakeFeature(node, true);
    if (ntSuccess(result)) {
        it->second.onRemoteWake = std::move(onWake);
        it->second.remoteWakeOn = true;
    }
    return result;
}

// Drops the listener uncalled and disables the feature, also after a wake took the listener.
void disarmRemoteWake(sim::UsbNode& node) {
    const auto it = bus().devices.find(&node);
    if (it == bus().devices.end() || !it->second.remoteWakeOn) return;
    it->second.onRemoteWake = {};
    it->second.remoteWakeOn = false;
    if (node.present()) remoteWakeFeature(node, false);
}

}  // namespace

bool queryUsbBusInformation(DeviceObject& pdo, UsbBusInformation& information) {
    const sim::UsbNode* node = nodeOf(pdo);
    if (!node) return false;
    information.highSpeed = node->speed() == sim::LinkSpeed::High;
    information.bcdUsb = node->deviceDescriptor().bcdUsb;
    return true;
}

NtStatus suspendUsbDevice(DeviceObject& pdo) {
    sim::UsbNode* node = nodeOf(pdo);
    return node ? suspendUsbPort(*node) : status::kInvalidParameter;
}

NtStatus resumeUsbDevice(DeviceObject& pdo) {
    sim::UsbNode* node = nodeOf(pdo);
    return node ? resumeUsbPort(*node) : status::kInvalidParameter;
}

NtStatus armUsbRemoteWake(DeviceObject& pdo, std::function<void()> onWake) {
    sim::UsbNode* node = nodeOf(pdo);
    return node ? armRemoteWake(*node, std::move(onWake)) : status::kInvalidParameter;
}

void disarmUsbRemoteWake(DeviceObject& pdo) {
    if (sim::UsbNode* node = nodeOf(pdo)) disarmRemoteWake(*node);
}

void ensureUsbBus() {
    if (!bus().tree) startUsbBus(sim::machine().usb());
}

void resetUsbBus() {
    bus() = Bus{};
    resetDeviceTree();
}

}  // namespace kern
