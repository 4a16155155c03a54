/*
 * Keeps one process-wide table of devices, symbolic links and drivers, and links devices into
 * stacks through attachedTo and attachedDevice. Names are brought to one canonical form before
 * they are stored or looked up. A deleted device loses its name at once, but its memory goes only
 * when no reference and no device above it remain, so deleting, dereferencing and detaching all
 * end in the same check. The table is read and changed under one mutex, while driver entry and
 * unload routines are called without it.
 */
#include "kernel/Device.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/AsciiCase.h"
#include "kernel/BugCheck.h"
#include "kernel/Irp.h"
#include "kernel/Pool.h"
#include "kernel/Reset.h"

namespace kern {

namespace {

constexpr PoolTag kDeviceTag = poolTag("Devi");
// Lookup gives up after this many link replacements, which is what ends a loop of links.
constexpr int kMaxLinkDepth = 16;

struct ObjectManager {
    std::recursive_mutex mutex;
    std::map<std::string, DeviceObject*> devices;  // by canonical name
    std::map<std::string, std::string> links;      // canonical link name -> target
    std::map<std::string, std::unique_ptr<DriverObject>> drivers;  // by lower-case service
};

ObjectManager& objects() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static ObjectManager& instance = *new ObjectManager;
    return instance;
}

// Names match without regard to case, and the three spellings of the link folder are one.
std::string canonicalName(std::string_view name) {
    std::string lower = asciiLower(name);
    for (std::string_view alias : {"\\dosdevices\\", "\\global??\\"}) {
        if (lower.starts_with(alias)) return "\\??\\" + lower.substr(alias.size());
    }
    return lower;
}

NtStatus refuseRequest(DeviceObject&, Irp& irp) {
    // The status goes into the request before it is completed, and the request is not touched
    // afterwards.
    irp.ioStatus = {status::kInvalidDeviceRequest, 0};
    completeRequest(irp);
    return status::kInvalidDeviceRequest;
}

// A driver without a power handler lets power requests through to the device below; at the
// bottom of a stack they succeed.
NtStatus passPowerDown(DeviceObject& device, Irp& irp) {
    if (device.attachedTo) {
        irp.skipCurrentStackLocation();
        return callDriver(*device.attachedTo, irp);
    }
    irp.ioStatus = {status::kSuccess, 0};
    completeRequest(irp);
    return status::kSuccess;
}

void freeDevice(DeviceObject* device) {
    // The extension goes first, because the only pointer to it is in the device object.
    if (device->deviceExtension) freePool(device->deviceExtension);
    deleteInPool(device);
}

}  // namespace

NtStatus createDevice(DriverObject& driver, std::size_t extensionSize, std::string_view name,
                      std::uint32_t deviceType, std::uint32_t characteristics,
                      DeviceObject*& device) {
    device = nullptr;
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    const std::string key = canonicalName(name);
    // An unnamed device skips this check and never enters the table, so there can be many of them.
    // Devices and links share one namespace, so a link of the same name collides too.
    if (!name.empty() && (om.devices.count(key) || om.links.count(key))) {
        return status::kObjectNameCollision;
    }
    auto* created = newInPool<DeviceObject>(kDeviceTag);
    if (!created) return status::kInsufficientResources;
    if (extensionSize) {
        created->deviceExtension = allocatePool(kDeviceTag, extensionSize);
        // Nothing has been registered at this point, so a failed allocation leaves the driver and
        // the namespace as they were, with `device` null.
        if (!created->deviceExtension) {
            deleteInPool(created);
            return status::kInsufficientResources;
        }
        std::memset(created->deviceExtension, 0, extensionSize);
    }
    created->driver = &driver;
    created->name = name;
    created->deviceType = deviceType;
    created->characteristics = characteristics;
    created->flags = kDoDeviceInitializing;
    if (!name.empty()) om.devices.emplace(key, created);
    driver.devices.push_back(created);
    device = created;
    return status::kSuccess;
}

namespace {

// A deleted device goes once no open file refers to it and nothing is attached above it.
void freeIfUnused(DeviceObject& device) {
    // The device may be gone after this call. Callers hold the object lock and make it their last
    // use of the device.
    if (device.deletePending && device.references == 0 && !device.attachedDevice) {
        freeDevice(&device);
    }
}

}  // namespace

void deleteDevice(DeviceObject& device) {
    // The device below still points up at this one, and freeing it would leave that pointer
    // dangling. Detach first, then delete.
    if (device.attachedTo) bugCheck("a device was deleted while still attached to a stack");
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    if (!device.name.empty()) om.devices.erase(canonicalName(device.name));
    // The device leaves its driver's list here, even when open files or a device above keep its
    // memory for longer.
    std::erase(device.driver->devices, &device);
    device.deletePending = true;
    freeIfUnused(device);
}

void referenceDevice(DeviceObject& device) {
    std::lock_guard lock(objects().mutex);
    ++device.references;
}

void dereferenceDevice(DeviceObject& device) {
    std::lock_guard lock(objects().mutex);
    --device.references;
    freeIfUnused(device);
}

DeviceObject* attachDeviceToDeviceStack(DeviceObject& source, DeviceObject& target) {
    std::lock_guard lock(objects().mutex);
    // `target` may be any device of the stack, since the new one goes on the top. With a physical
    // device of stack size 1, the first device attached gets 2 and the next 3, one location for
    // each driver the request passes.
    DeviceObject& top = attachedDeviceTop(target);
    if (top.deletePending) return nullptr;
    top.attachedDevice = &source;
    source.attachedTo = &top;
    source.stackSize = static_cast<std::uint8_t>(top.stackSize + 1);
    return &top;
}

void detachDevice(DeviceObject& lower) {
    std::lock_guard lock(objects().mutex);
    DeviceObject* upper = lower.attachedDevice;
    if (!upper) bugCheck("detaching from a device that has nothing attached");
    upper->attachedTo = nullptr;
    lower.attachedDevice = nullptr;
    // If the lower device was deleted earlier and only waited for this one to detach, it is freed
    // now.
    freeIfUnused(lower);
}

DeviceObject& attachedDeviceTop(DeviceObject& device) {
    DeviceObject* top = &device;
    while (top->attachedDevice) top = top->attachedDevice;
    return *top;
}

NtStatus createSymbolicLink(std::string_view link, std::string_view target) {
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    const std::string key = canonicalName(link);
    if (om.links.count(key) || om.devices.count(key)) return status::kObjectNameCollision;
    // The target is not looked up here but at each lookup, so a link can be made before its device
    // exists.
    om.links.emplace(key, std::string(target));
    return status::kSuccess;
}

NtStatus deleteSymbolicLink(std::string_view link) {
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    return om.links.erase(canonicalName(link)) ? status::kSuccess : status::kObjectNameNotFound;
}

DeviceObject* lookupDevice(std::string_view name) {
    std::string remainder;
    DeviceObject* device = lookupDeviceForOpen(name, remainder);
    // A name that goes on below a device is not the device's own name, so it gives null here.
    return remainder.empty() ? device : nullptr;
}

DeviceObject* lookupDeviceForOpen(std::string_view name, std::string& remainder) {
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    std::string key = canonicalName(name);
    for (int hop = 0; hop < kMaxLinkDepth; ++hop) {
        // The longest leading part of the name, ending at a '\\', that is a device or a link: a
        // device takes the rest of the name as its own, a link is replaced by its target.
        bool followed = false;
        for (std::size_t end = key.size(); end > 0 && !followed;) {
            const std::string part = key.substr(0, end);
            if (auto device = om.devices.find(part); device != om.devices.end()) {
                remainder = key.substr(end);
                return device->second;
            }
            if (auto link = om.links.find(part); link != om.links.end()) {
                key = canonicalName(link->second) + key.substr(end);
                followed = true;
            } else {
                // Searching from end - 1 makes the part shorter each time, and a slash at position
                // 0 gives end 0, which stops the loop.
                const std::size_t slash = key.rfind('\\', end - 1);
                end = slash == std::string::npos ? 0 : slash;
            }
        }
        if (!followed) return nullptr;
    }
    return nullptr;  // a loop of links
}

DriverObject* loadDriver(std::string_view serviceName, DriverEntry entry, NtStatus& status) {
    auto driver = std::make_unique<DriverObject>();
    driver->name = "\\Driver\\" + std::string(serviceName);
    // The defaults are in place before the entry runs, so a driver sets only the handlers it
    // needs.
    driver->majorFunction.fill(refuseRequest);
    driver->majorFunction[kIrpMjPower] = passPowerDown;
    status = entry(*driver, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                                std::string(serviceName));
    if (!ntSuccess(status)) {
        // The driver object is destroyed on return, and a device left behind would still point to
        // it.
        if (!driver->devices.empty()) bugCheck("a driver failed to load but left devices behind");
        if (driver->framework && driver->releaseFramework) driver->releaseFramework(*driver);
        return nullptr;
    }
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    DriverObject* loaded = driver.get();
    // Registered only after the entry succeeded, so findDriver does not see a driver that is still
    // loading.
    om.drivers[asciiLower(serviceName)] = std::move(driver);
    return loaded;
}

void unloadDriver(DriverObject& driver) {
    // Checked before the unload routine is called, so the devices must be gone by then; that
    // routine comes too late to delete them.
    if (!driver.devices.empty()) bugCheck("a driver was unloaded with devices left");
    if (driver.unload) driver.unload(driver);
    if (driver.framework && driver.releaseFramework) driver.releaseFramework(driver);
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    // This destroys the driver object, so the caller's reference is invalid afterwards.
    std::erase_if(om.drivers, [&](const auto& entry) { return entry.second.get() == &driver; });
}

DriverObject* findDriver(std::string_view serviceName) {
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    auto it = om.drivers.find(asciiLower(serviceName));
    return it == om.drivers.end() ? nullptr : it->second.get();
}

void resetObjectManager() {
    ObjectManager& om = objects();
    std::lock_guard lock(om.mutex);
    for (auto& [service, driver] : om.drivers) {
        // Devices are freed whatever their references or attachments. This must come before the
        // drivers are cleared, because the lists of devices are in the driver objects.
        for (DeviceObject* device : driver->devices) freeDevice(device);
    }
    om.devices.clear();
    om.links.clear();
    om.drivers.clear();
}

}  // namespace kern
