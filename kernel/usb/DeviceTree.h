#pragma once
// The machine's device tree as the configuration manager shows it to user mode: device nodes
// with their instance IDs and properties, under one root, and the device interfaces their drivers
// register. Bus stand-ins add a node for every physical device object they create and remove it
// (with everything below it) when the device leaves.
//
// A node is named by a number that stays valid while the node exists; a device that leaves and
// comes back is a new node, with the same instance ID when it returns at the same place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/Status.h"

namespace kern {

using DevInst = std::uint32_t;  // 0 names no node

// The device power states of the power data property.
enum class DevicePowerState : std::uint32_t { Unspecified = 0, D0 = 1, D1 = 2, D2 = 3, D3 = 4 };

struct DeviceNodeInfo {
    std::string instanceId;   // "USB\VID_0424&PID_2740\5&2A3B4C5D&0&3"
    std::string description;  // the device description property
    std::string driverKey;    // the driver property; empty while no driver is installed
    DevicePowerState powerState = DevicePowerState::D0;
    std::string service = {};  // its function driver's service; empty while it has none
};

// The root: "HTREE\ROOT\0", present from power-on.
DevInst rootDeviceNode();
// A node below `parent`, after its other children. `pdo` (may be null) is the physical device
// object the node stands for; its interfaces are named after `info.instanceId`.
DevInst addDeviceNode(DevInst parent, DeviceNodeInfo info, DeviceObject* pdo);
// Removes the node and everything below it, with their interfaces.
void removeDeviceNode(DevInst node);

std::optional<DeviceNodeInfo> deviceNode(DevInst node);
bool deviceNodeExists(DevInst node);
// Reads the node where it is, under the tree's lock, for a question that needs a part of it
// without a copy of the whole; false when there is no such node. `read` must not change the tree.
bool readDeviceNode(DevInst node, const std::function<void(const DeviceNodeInfo&)>& read);
DevInst deviceNodeOf(const DeviceObject& pdo);  // 0 when none
// The node with this instance ID (letters of either case); 0 when none.
DevInst findDeviceNode(std::string_view instanceId);
// The physical device object the node stands for; null for none.
DeviceObject* physicalDeviceOfNode(DevInst node);
// The node and every node below it, each after those below it; empty when it does not exist.
std::vector<DevInst> deviceSubtree(DevInst node);
DevInst firstChild(DevInst node);   // 0 when none
DevInst nextSibling(DevInst node);  // 0 when none
void setDriverKey(DevInst node, std::string driverKey);
void setPowerState(DevInst node, DevicePowerState state);
void setService(DevInst node, std::string service);

// A device interface: "\??\<instance ID with '\' as '#'>#{guid in lower case}". Registering
// gives the name; enabling makes the name lead to the node's physical device object.
NtStatus registerDeviceInterface(DeviceObject& pdo, const Guid& interfaceClass,
                                 std::string& symbolicLink);
NtStatus setDeviceInterfaceState(std::string_view symbolicLink, bool enable);

struct DeviceInterface {
    std::string symbolicLink;
    DevInst node = 0;
};
// The enabled interfaces of a class, in the order they were registered.
std::vector<DeviceInterface> presentDeviceInterfaces(const Guid& interfaceClass);

// A tree with the root alone: a new machine.
void resetDeviceTree();

}  // namespace kern
