/*
 * Answers device queries in two ways: the setupDi calls work on a heap-allocated list taken at one
 * moment, while the cm calls go straight to the kernel's device tree by node number.
 * setupDiGetClassDevs brings up the buses its class needs and fills the list; the enumeration
 * calls then read it by index. Property and instance ID calls take only the node number from the
 * caller and fetch the node afresh, so a device that left after the list was made is noticed. Each
 * setupDi and cm call asks fault injection first, so an injected failure changes neither the
 * machine nor the outputs.
 */
#include "platform/DeviceSetup.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/UsbBus.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieController.h"
#include "sim/phy/Phy.h"

namespace plat {

// Allocated by setupDiGetClassDevs and owned by the caller until setupDiDestroyDeviceInfoList
// deletes it. Nothing alters the vectors after they are filled, which keeps an index or a
// DeviceInterfaceData::position valid for the list's whole life.
struct DeviceInfoList {
    Guid interfaceClass;
    std::vector<kern::DeviceInterface> interfaces;
    std::vector<DevInst> devices;  // each once, in the order of their first interface
};

namespace {

bool fail(std::uint32_t error) {
    setLastError(error);
    return false;
}

// The device's node as it is now; fails as the system does for a device that has left.
std::optional<kern::DeviceNodeInfo> liveDevice(DevInfoHandle list, const DeviceInfoData& device) {
    if (!list) {
        setLastError(err::kInvalidHandle);
        return std::nullopt;
    }
    // The lookup goes by devInst alone, in the tree as it is now rather than in the list.
    std::optional<kern::DeviceNodeInfo> node = kern::deviceNode(device.devInst);
    if (!node) setLastError(err::kNoSuchDevinst);
    return node;
}

// The result refers into `node`, so callers must copy the text while that node info is still
// alive.
const std::string& propertyOf(const kern::DeviceNodeInfo& node, DeviceProperty property) {
    switch (property) {
    case DeviceProperty::Driver: return node.driverKey;
    case DeviceProperty::Service: return node.service;
    case DeviceProperty::DeviceDescription: break;
    }
    return node.description;
}

// The configuration manager reports an injected failure as its own code.
std::optional<ConfigRet> injectedConfigRet(const char* call) {
    // Takes the fault directly instead of through failsByInjection, which would set the last
    // error. A planned 0 has to be replaced because 0 is kCrSuccess and the caller would read the
    // failure as success.
    std::optional<std::uint32_t> error = faults().take(call);
    if (!error) return std::nullopt;
    return *error ? *error : kCrFailure;
}

// How long a program waits at most for the links of the machine it meets.
constexpr sim::Nanos kNegotiationWait = 3 * sim::kSecond;

}  // namespace

// The hold is placed only on the first look, and before the bus comes up. On a machine already met
// the network stacks may be running, so a later call leaves them as they are.
void bringUpUsbBus() {
    if (!kern::machineMet()) {
        kern::meetMachine();
        kern::holdNetworkStacks();
    }
    kern::ensureUsbBus();
}

void bringUpBuses() {
    kern::meetMachine();
    kern::startHeldStacks();
    kern::ensureUsbBus();
    // Sampled before ensurePciBus, as afterwards it could not tell whether this call started the
    // devices. A repeated call therefore returns without letting the clock run.
    const bool running = !kern::pciDevices().empty();
    kern::ensurePciBus();
    if (running) return;
    // An adapter without a cable counts as finished, since its link would never come up and the
    // wait would last the full 3 s. With no PCI devices the condition holds at once.
    const auto negotiated = [] {
        return std::ranges::all_of(kern::pciDevices(), [](kern::PciDevice* device) {
            sim::PcieController& controller = device->controller();
            return !controller.spec().phy.cable || controller.phy().link().up;
        });
    };
    // The deadline is in simulated time. The outcome is not looked at: a link still down after 3 s
    // does not fail the bring-up, and callers meet it in that state.
    kern::waitUntil(negotiated, sim::clock().now() + kNegotiationWait, "link negotiation");
}

DevInfoHandle setupDiGetClassDevs(const Guid& interfaceClass) {
    if (failsByInjection("SetupDiGetClassDevs")) return nullptr;
    // Only the network adapters' stacks register network interfaces.
    if (interfaceClass == kGuidDevInterfaceNet) {
        bringUpBuses();
    } else {
        bringUpUsbBus();
    }
    auto* list = new DeviceInfoList{interfaceClass, kern::presentDeviceInterfaces(interfaceClass), {}};
    // A device with several interfaces is listed once: interfaces on nodes 7, 9, 7 give the
    // devices 7, 9. A class with no interfaces still gives a list, whose first enumeration reports
    // no more items.
    for (const kern::DeviceInterface& i : list->interfaces) {
        if (std::find(list->devices.begin(), list->devices.end(), i.node) == list->devices.end()) {
            list->devices.push_back(i.node);
        }
    }
    return list;
}

bool setupDiEnumDeviceInterfaces(DevInfoHandle list, const Guid& interfaceClass,
                                 std::uint32_t index, DeviceInterfaceData& data) {
    if (failsByInjection("SetupDiEnumDeviceInterfaces")) return false;
    if (!list) return fail(err::kInvalidHandle);
    // Asking for another class than the list was made for looks like an empty list, not like a bad
    // argument.
    if (interfaceClass != list->interfaceClass || index >= list->interfaces.size()) {
        return fail(err::kNoMoreItems);
    }
    data = {interfaceClass, index};
    return true;
}

bool setupDiGetDeviceInterfaceDetail(DevInfoHandle list, const DeviceInterfaceData& data,
                                     std::string& devicePath, DeviceInfoData* device) {
    if (failsByInjection("SetupDiGetDeviceInterfaceDetail")) return false;
    if (!list) return fail(err::kInvalidHandle);
    if (data.position >= list->interfaces.size()) return fail(err::kInvalidParameter);
    // The path conversion below relies on the link starting with that four-character prefix.
    // createFile maps the result back to the same kernel name.
    const kern::DeviceInterface& i = list->interfaces[data.position];
    // The kernel's "\??\" folder is what user mode writes as "\\?\".
    devicePath = "\\\\?\\" + i.symbolicLink.substr(4);
    if (device) device->devInst = i.node;
    return true;
}

bool setupDiEnumDeviceInfo(DevInfoHandle list, std::uint32_t index, DeviceInfoData& device) {
    if (failsByInjection("SetupDiEnumDeviceInfo")) return false;
    if (!list) return fail(err::kInvalidHandle);
    if (index >= list->devices.size()) return fail(err::kNoMoreItems);
    device.devInst = list->devices[index];
    return true;
}

bool setupDiGetDeviceRegistryProperty(DevInfoHandle list, const DeviceInfoData& device,
                                      DeviceProperty property, std::string& value) {
    if (failsByInjection("SetupDiGetDeviceRegistryProperty")) return false;
    std::optional<kern::DeviceNodeInfo> node = liveDevice(list, device);
    if (!node) return false;
    const std::string& text = propertyOf(*node, property);
    // Empty text stands for a property the device lacks; `value` keeps its old content then.
    if (text.empty()) return fail(err::kInvalidData);
    value = text;
    return true;
}

bool setupDiGetDeviceRegistryProperty(DevInfoHandle list, const DeviceInfoData& device,
                                      CmPowerData& value) {
    if (failsByInjection("SetupDiGetDeviceRegistryProperty")) return false;
    std::optional<kern::DeviceNodeInfo> node = liveDevice(list, device);
    if (!node) return false;
    // Clears whatever the caller's struct held, so every field but the power state reads as its
    // default and `size` is right.
    value = CmPowerData{};
    value.mostRecentPowerState = node->powerState;
    return true;
}

bool setupDiGetDeviceInstanceId(DevInfoHandle list, const DeviceInfoData& device,
                                std::string& instanceId) {
    if (failsByInjection("SetupDiGetDeviceInstanceId")) return false;
    std::optional<kern::DeviceNodeInfo> node = liveDevice(list, device);
    if (!node) return false;
    instanceId = node->instanceId;
    return true;
}

// The handle dangles after success. After an injected failure the list still exists and the caller
// still has to destroy it.
bool setupDiDestroyDeviceInfoList(DevInfoHandle list) {
    if (failsByInjection("SetupDiDestroyDeviceInfoList")) return false;
    if (!list) return fail(err::kInvalidHandle);
    delete list;
    return true;
}

// The only cm call that brings up the bus, so a walk of the tree starts here or from a node of a
// device list.
ConfigRet cmLocateDevNode(DevInst& node, std::string_view instanceId) {
    if (auto injected = injectedConfigRet("CM_Locate_DevNode")) return *injected;
    bringUpUsbBus();
    if (instanceId.empty()) {
        node = kern::rootDeviceNode();
        return kCrSuccess;
    }
    // Node number 0 means none was found; `node` is then left unchanged.
    const DevInst found = kern::findDeviceNode(instanceId);
    if (!found) return kCrNoSuchDevNode;
    node = found;
    return kCrSuccess;
}

ConfigRet cmGetChild(DevInst& child, DevInst node) {
    if (auto injected = injectedConfigRet("CM_Get_Child")) return *injected;
    // Tested separately because firstChild's 0 alone could not tell a node that is gone from one
    // without children. In the latter case `child` is set to 0.
    if (!kern::deviceNodeExists(node)) return kCrInvalidDevNode;
    child = kern::firstChild(node);
    return child ? kCrSuccess : kCrNoSuchDevNode;
}

ConfigRet cmGetSibling(DevInst& sibling, DevInst node) {
    if (auto injected = injectedConfigRet("CM_Get_Sibling")) return *injected;
    if (!kern::deviceNodeExists(node)) return kCrInvalidDevNode;
    sibling = kern::nextSibling(node);
    return sibling ? kCrSuccess : kCrNoSuchDevNode;
}

ConfigRet cmGetDevNodeRegistryProperty(DevInst node, DeviceProperty property, std::string& value) {
    if (auto injected = injectedConfigRet("CM_Get_DevNode_Registry_Property")) return *injected;
    // `exists` and `found` keep a missing node apart from a missing property. The text is copied
    // inside the callback, where `info` is valid.
    bool found = false;
    const bool exists = kern::readDeviceNode(node, [&](const kern::DeviceNodeInfo& info) {
        const std::string& text = propertyOf(info, property);
        found = !text.empty();
        if (found) value = text;
    });
    if (!exists) return kCrInvalidDevNode;
    return found ? kCrSuccess : kCrNoSuchValue;
}

ConfigRet cmGetDeviceId(DevInst node, std::string& instanceId) {
    if (auto injected = injectedConfigRet("CM_Get_Device_ID")) return *injected;
    const bool exists = kern::readDeviceNode(
        node, [&](const kern::DeviceNodeInfo& info) { instanceId = info.instanceId; });
    return exists ? kCrSuccess : kCrInvalidDevNode;
}


ConfigRet cmQueryAndRemoveSubTree(DevInst node, std::uint32_t flags) {
    if (auto injected = injectedConfigRet("CM_Query_And_Remove_SubTree")) return *injected;
    if (!sim::machine().administrator()) return kCrAccessDenied;
    // Only the no-restart bit counts: flags 0x3 act like 0x2, and 0x1 like 0.
    return kern::removeDeviceSubtree(node, flags & kCmRemoveNoRestart) ? kCrSuccess : kCrInvalidDevNode;
}

ConfigRet cmSetupDevNode(DevInst node, std::uint32_t) {
    if (auto injected = injectedConfigRet("CM_Setup_DevNode")) return *injected;
    return kern::setupDeviceNode(node) ? kCrSuccess : kCrInvalidDevNode;
}

ConfigRet cmReenumerateDevNode(DevInst node, std::uint32_t) {
    if (auto injected = injectedConfigRet("CM_Reenumerate_DevNode")) return *injected;
    return kern::reenumerateDeviceNode(node) ? kCrSuccess : kCrInvalidDevNode;
}

}  // namespace plat
