#pragma once
// The device installation functions and the configuration manager: the present device interfaces
// of an interface class with their paths, the devices behind them with their properties, and the
// device tree walked from its root by first child and next sibling.
//
// The first list of interfaces or walk from the root brings up the machine's USB bus
// (kern::ensureUsbBus), as the devices are there when a program starts.
//
// Outcomes as the program tells them apart:
//   - the installation functions (setupDi...) return false with the last error set: 6 for a list
//     that is not open, 259 (no more items) past the last entry, 13 (invalid data) for a property
//     the device does not have (no driver key while no driver is installed), 0xE000020B (no such
//     device instance) for a device that has left since the list was made;
//   - the configuration manager functions (cm...) return their own code, below, and leave the
//     last error alone.
//
// Fault injection names: "SetupDiGetClassDevs", "SetupDiEnumDeviceInterfaces",
// "SetupDiGetDeviceInterfaceDetail", "SetupDiEnumDeviceInfo", "SetupDiGetDeviceRegistryProperty",
// "SetupDiGetDeviceInstanceId", "SetupDiDestroyDeviceInfoList", "CM_Locate_DevNode",
// "CM_Get_Child", "CM_Get_Sibling", "CM_Get_DevNode_Registry_Property", "CM_Get_Device_ID",
// "CM_Query_And_Remove_SubTree", "CM_Setup_DevNode", "CM_Reenumerate_DevNode". An injected
// configuration manager failure returns the injected number as its code (0 gives kCrFailure)
// and does nothing else.

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/Guid.h"
#include "kernel/usb/DeviceTree.h"

namespace plat {

using Guid = kern::Guid;
using DevInst = kern::DevInst;
using DevicePowerState = kern::DevicePowerState;

// The network adapters' interfaces: one for each adapter whose driver runs it.
inline constexpr Guid kGuidDevInterfaceNet = kern::kGuidDeviceInterfaceNet;

// A list of the present interfaces of one class, taken when it is made; null when none could be
// made. Closed with setupDiDestroyDeviceInfoList.
struct DeviceInfoList;
using DevInfoHandle = DeviceInfoList*;

struct DeviceInterfaceData {
    Guid interfaceClass;
    std::uint32_t position = 0;  // in its list
};

struct DeviceInfoData {
    DevInst devInst = 0;
};

// The description, the driver key ("{class}\\0000") and the function driver's service.
enum class DeviceProperty { DeviceDescription, Driver, Service };

// The power data property; the program reads the most recent power state.
struct CmPowerData {
    std::uint32_t size = sizeof(CmPowerData);
    DevicePowerState mostRecentPowerState = DevicePowerState::Unspecified;
    std::uint32_t capabilities = 0;
    std::uint32_t d1Latency = 0;
    std::uint32_t d2Latency = 0;
    std::uint32_t d3Latency = 0;
    DevicePowerState powerStateMapping[7] = {};
    std::uint32_t deepestSystemWake = 0;
};
static_assert(sizeof(CmPowerData) == 56);

// A program meets a running machine: the USB and PCI buses are brought up (once), and when that
// started the PCI devices, the clock runs until each cabled PCIe adapter's link negotiation (which
// the drivers' bring-up restarted) has ended, 3 s at most. The first look at the machine's network
// side does it, and starts the network adapters' stacks a look at the USB side alone held back.
void bringUpBuses();
// A look at the machine's USB side alone (its host controllers, hubs and USB devices): when it is
// the program's first look, the USB bus is brought up with the network adapters' stacks held
// back (see kern::holdNetworkStacks) until a look at the network side.
void bringUpUsbBus();

// The present interfaces of `interfaceClass` (the list of a present-devices, device-interface
// query).
DevInfoHandle setupDiGetClassDevs(const Guid& interfaceClass);
bool setupDiEnumDeviceInterfaces(DevInfoHandle list, const Guid& interfaceClass,
                                 std::uint32_t index, DeviceInterfaceData& data);
// The interface's path for opening ("\\?\usb#vid_...#{guid}"), and the device it belongs to.
bool setupDiGetDeviceInterfaceDetail(DevInfoHandle list, const DeviceInterfaceData& data,
                                     std::string& devicePath, DeviceInfoData* device);
// The devices of the list, each once, in the order of their first interface.
bool setupDiEnumDeviceInfo(DevInfoHandle list, std::uint32_t index, DeviceInfoData& device);
bool setupDiGetDeviceRegistryProperty(DevInfoHandle list, const DeviceInfoData& device,
                                      DeviceProperty property, std::string& value);
bool setupDiGetDeviceRegistryProperty(DevInfoHandle list, const DeviceInfoData& device,
                                      CmPowerData& value);
bool setupDiGetDeviceInstanceId(DevInfoHandle list, const DeviceInfoData& device,
                                std::string& instanceId);
bool setupDiDestroyDeviceInfoList(DevInfoHandle list);

using ConfigRet = std::uint32_t;
constexpr ConfigRet kCrSuccess = 0x00;
constexpr ConfigRet kCrInvalidDevNode = 0x05;  // the node is gone (or never was)
constexpr ConfigRet kCrNoSuchDevNode = 0x0D;   // no child, or no further sibling
constexpr ConfigRet kCrFailure = 0x13;
constexpr ConfigRet kCrNoSuchValue = 0x25;  // the node lacks the property
constexpr ConfigRet kCrAccessDenied = 0x33;  // the caller lacks administrator rights

// Flags of cmQueryAndRemoveSubTree: the removed devices do not start again until
// cmSetupDevNode made them ready (without it, the next re-enumeration starts them).
constexpr std::uint32_t kCmRemoveNoRestart = 0x2;

// The node with this device instance ID (letters of either case; kCrNoSuchDevNode when none);
// with none given, the root of the device tree.
ConfigRet cmLocateDevNode(DevInst& node, std::string_view instanceId = {});
ConfigRet cmGetChild(DevInst& child, DevInst node);
ConfigRet cmGetSibling(DevInst& sibling, DevInst node);
ConfigRet cmGetDevNodeRegistryProperty(DevInst node, DeviceProperty property, std::string& value);
ConfigRet cmGetDeviceId(DevInst node, std::string& instanceId);

// Removes the node's device and every device below it: their drivers halt and leave, the nodes
// stay (kern::removeDeviceSubtree). Administrators only (kCrAccessDenied otherwise, nothing
// removed); kCrInvalidDevNode for a node that does not exist. No driver vetoes the removal.
ConfigRet cmQueryAndRemoveSubTree(DevInst node, std::uint32_t flags);
// Makes the removed devices at and below the node ready to start again (flags: 0, ready).
ConfigRet cmSetupDevNode(DevInst node, std::uint32_t flags);
// Asks the buses to look at the node's subtree again: its ready removed devices start again a
// moment later, asynchronously, at the same place (kern::reenumerateDeviceNode).
ConfigRet cmReenumerateDevNode(DevInst node, std::uint32_t flags);

}  // namespace plat
