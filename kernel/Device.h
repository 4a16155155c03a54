#pragma once
// Drivers, device objects and device stacks, and the machine's one object namespace: device names
// ("\Device\...") and the symbolic links that lead to them ("\??\NAME", also written
// "\DosDevices\NAME" or "\GLOBAL??\NAME").
//
// A device stack is built bottom up: a bus creates the physical device object, and each driver
// above creates its own device and attaches it to the top of the stack. A request for any device
// of a stack goes to the top of it; each driver passes it on to the device below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/IoControl.h"
#include "kernel/Status.h"

namespace kern {

class Irp;
struct DeviceObject;
struct DriverObject;

using DispatchRoutine = NtStatus (*)(DeviceObject& device, Irp& irp);
// Plug and play: create the driver's device for the physical device object and attach it.
using AddDeviceRoutine = NtStatus (*)(DriverObject& driver, DeviceObject& physicalDevice);
using UnloadRoutine = void (*)(DriverObject& driver);
// A driver's entry point, called once when it is loaded.
using DriverEntry = NtStatus (*)(DriverObject& driver, std::string_view registryPath);

struct DriverObject {
    std::string name;  // "\Driver\<service>"
    // Every entry starts as a routine that refuses the request (invalid device request), but
    // IRP_MJ_POWER's, which passes the request to the device below (at the bottom: success).
    std::array<DispatchRoutine, kIrpMjMaximumFunction + 1> majorFunction{};
    AddDeviceRoutine addDevice = nullptr;
    UnloadRoutine unload = nullptr;
    // The driver framework's own object for a driver built on it; null for a plain driver. The
    // framework's part of the driver's image frees it when the driver's entry fails or after its
    // unload routine, unless the driver let it go itself.
    void* framework = nullptr;
    void (*releaseFramework)(DriverObject& driver) = nullptr;
    std::vector<DeviceObject*> devices;
};

// Device flags.
constexpr std::uint32_t kDoBufferedIo = 0x0004;
constexpr std::uint32_t kDoDirectIo = 0x0010;
constexpr std::uint32_t kDoDeviceInitializing = 0x0080;
constexpr std::uint32_t kDoPowerPagable = 0x2000;

// Device characteristics.
// Opens of names below the device ("\Device\NAME\more") are checked against the device's
// security; without it they are not.
constexpr std::uint32_t kFileDeviceSecureOpen = 0x100;

// Device types.
constexpr std::uint32_t kFileDeviceBusExtender = 0x2A;
constexpr std::uint32_t kFileDeviceUnknown = 0x22;

struct DeviceObject {
    DriverObject* driver = nullptr;
    std::string name;  // empty for an unnamed device
    std::uint32_t deviceType = 0;
    std::uint32_t characteristics = 0;
    std::uint32_t flags = 0;
    std::uint8_t stackSize = 1;  // stack locations a request for this device needs
    void* deviceExtension = nullptr;  // zeroed, of the size given at creation
    DeviceObject* attachedDevice = nullptr;  // the device attached right above this one
    DeviceObject* attachedTo = nullptr;      // the device this one sits on
    // The device's security: only administrators (and kernel mode) may open it.
    bool administratorsOnly = false;

    // References held by open files; a deleted device stays until the last one goes.
    int references = 0;
    bool deletePending = false;
};

// Creates a device of `driver` (named when `name` is not empty; a name in use is refused with
// status::kObjectNameCollision). The device starts with kDoDeviceInitializing set; the driver
// clears it once the device is ready.
NtStatus createDevice(DriverObject& driver, std::size_t extensionSize, std::string_view name,
                      std::uint32_t deviceType, std::uint32_t characteristics,
                      DeviceObject*& device);
// Removes the device's name; the device goes once its last open file is closed and the device
// above it (if any) has detached. The device must have detached from the one below first.
void deleteDevice(DeviceObject& device);

void referenceDevice(DeviceObject& device);
void dereferenceDevice(DeviceObject& device);

// Attaches `source` to the top of the stack `target` belongs to and returns the device it now
// sits on (the one to pass requests to); null when that device is being deleted.
DeviceObject* attachDeviceToDeviceStack(DeviceObject& source, DeviceObject& target);
// Detaches whatever sits right above `lower`.
void detachDevice(DeviceObject& lower);
// The top of the stack `device` belongs to: where the I/O manager sends requests for it.
DeviceObject& attachedDeviceTop(DeviceObject& device);

NtStatus createSymbolicLink(std::string_view link, std::string_view target);
NtStatus deleteSymbolicLink(std::string_view link);
// The device a name leads to, following symbolic links; null when none.
DeviceObject* lookupDevice(std::string_view name);
// The same for a name that may go on below a device ("\??\NAME\more"): the device the longest
// leading part leads to, with what follows it in `remainder` ("\more"; empty for the device
// itself).
DeviceObject* lookupDeviceForOpen(std::string_view name, std::string& remainder);

// Loads a driver: makes its driver object and calls `entry`. On failure (the status is the
// entry's) nothing stays loaded.
DriverObject* loadDriver(std::string_view serviceName, DriverEntry entry, NtStatus& status);
// Calls the driver's unload routine and drops the driver object; every device of the driver
// must have been deleted.
void unloadDriver(DriverObject& driver);
// The loaded driver of a service, or null.
DriverObject* findDriver(std::string_view serviceName);

}  // namespace kern
