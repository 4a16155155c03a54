#pragma once
// The plug and play manager: builds the driver stack of a device its bus reports, and takes it
// down again. Above the bus's physical device object come the function driver's device, then
// the upper filters that the registry names for the device itself (value "UpperFilters" of its
// key under Enum), then those it names for the device's class (the same value of the class key),
// each whose service is installed (its key under Services exists) and each once. Each filter's
// driver is loaded from the machine's driver images when first needed and unloaded once it has
// no device left. Then the start request travels down the stack.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/Status.h"
#include "kernel/usb/DeviceTree.h"
#include "sim/Clock.h"

namespace kern {

// The USB device class: host controllers, hubs and composite devices.
constexpr Guid kGuidDevClassUsb{
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// The network adapter device class.
constexpr Guid kGuidDevClassNet{
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// "\Registry\Machine\System\CurrentControlSet\Services\<service>"
std::string serviceKey(std::string_view service);
// "\Registry\Machine\System\CurrentControlSet\Control\Class\{GUID}"
std::string classKey(const Guid& deviceClass);

// The driver images the machine holds: what loading the service's driver runs. A service whose
// image the machine lacks cannot be loaded.
void registerDriverImage(std::string_view service, DriverEntry entry);
// One of several images of the service's package, which installs the first of them whose
// `installed` answers true on the machine when the driver is loaded (a driver built for each
// version of the system). Registering the service's image without it replaces them all.
void registerDriverImage(std::string_view service, DriverEntry entry, bool (*installed)());
bool driverImageRegistered(std::string_view service);
// Loads the service's driver from its image when it is not loaded yet and lets it add its device
// for `physicalDevice` (its AddDevice routine): a bus's function driver named by its service.
// The driver is unloaded with the other stack drivers once it has no device left.
NtStatus addServiceDevice(std::string_view service, DeviceObject& physicalDevice);

// "\Registry\Machine\System\CurrentControlSet\Enum\<instance ID>": the device's own key,
// whose "UpperFilters" value names filters of that device alone.
std::string deviceKey(std::string_view instanceId);

// What a bus reports about a device it found.
struct PnpDevice {
    std::vector<std::string> hardwareIds;  // most specific first
    Guid deviceClass;
    // Puts the function driver's device on the stack of the physical device object; empty for a
    // device that runs without one.
    std::function<NtStatus(DeviceObject& physicalDevice)> addFunctionDevice;
    // What the device property requests answer; empty: the bus tells none.
    std::string location = {};
    std::optional<std::uint32_t> address = {};  // the bus's address of the device
    std::string driverKey = {};            // "{class}\\0000"
    std::string instanceId = {};           // names its key under Enum; empty: it has none
    // The function driver's service, which the device node shows as its service property.
    std::string service = {};
};

// Builds the stack of `physicalDevice` and starts it. When a driver's device add or the start
// fails, whatever was built is removed again (the device stays without a stack) and the
// failure is returned: a filter that cannot add its device keeps the whole device from working.
NtStatus startDeviceStack(DeviceObject& physicalDevice, PnpDevice device);
// The physical device objects whose stacks the plug and play manager started (and has not
// removed): what a system power request goes to.
std::vector<DeviceObject*> deviceStacks();

// A program that looks only at the machine's USB side (its hubs) has no use for the network
// adapters' drivers, whose start is most of what a start of the machine costs. From
// holdNetworkStacks on, a device of the network class that its bus reports gets its device node's
// service but no stack: the plug and play manager keeps it, and its device properties, until
// startHeldStacks builds and starts the kept stacks in the order their devices came and ends the
// holding. A kept device that leaves is forgotten.
void holdNetworkStacks();
void startHeldStacks();
// Whether stacks are held back (holding has not ended).
bool networkStacksHeld();
// A program's first look at the machine decides what of it comes up (plat::bringUpBuses); the
// kernel remembers that the look happened until it is reset.
bool machineMet();
void meetMachine();

// Sends the remove request down the stack (each driver leaves it and deletes its device), then
// unloads the drivers left without devices. The physical device object stays: it is the bus's.
void removeDeviceStack(DeviceObject& physicalDevice);
// A device that went away without warning: the surprise removal request travels down the stack
// first, then the stack comes down as removeDeviceStack takes it.
void surpriseRemoveDeviceStack(DeviceObject& physicalDevice);

// ---- what the configuration manager asks of the plug and play manager

// How long after a re-enumeration a removed device that may start again begins its start.
constexpr sim::Nanos kPnpRestartDelay = 100 * sim::kMillisecond;

// Removes the stacks of the device node and of every node below it, deepest first, as
// removeDeviceStack does (each driver halts and deletes its device). The nodes stay, and the
// plug and play manager keeps what each bus reported, to start the device again at the same
// place: with `noRestart` not before setupDeviceNode made it ready, otherwise at the next
// re-enumeration. False when the node does not exist.
bool removeDeviceSubtree(DevInst node, bool noRestart);
// Makes the removed devices at and below the node ready to start again. False when the node
// does not exist.
bool setupDeviceNode(DevInst node);
// The bus looks at the node's subtree again: every removed device there that is ready starts
// kPnpRestartDelay later on the clock, in a plug and play context of its own. False when the
// node does not exist.
bool reenumerateDeviceNode(DevInst node);
// Waits (handing the baton on) until the starts that re-enumerations scheduled have run.
void waitForPnpRestarts();

enum class DeviceProperty {
    HardwareId,  // the hardware IDs as UTF-16 strings, each NUL-ended, with one more NUL at the end
    LocationInformation,       // UTF-16, NUL-ended
    PhysicalDeviceObjectName,  // UTF-16, NUL-ended
    DriverKeyName,             // UTF-16, NUL-ended
    Address,                   // u32, little-endian
};
// status::kInvalidDeviceRequest for a device no bus reported, status::kObjectNameNotFound for
// a property the device does not have.
NtStatus getDeviceProperty(DeviceObject& physicalDevice, DeviceProperty property,
                           std::vector<std::uint8_t>& value);

}  // namespace kern
