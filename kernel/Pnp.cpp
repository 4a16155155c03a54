#include "kernel/Pnp.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kernel/AsciiCase.h"
#include "kernel/Context.h"
#include "kernel/Event.h"
#include "kernel/Irp.h"
#include "kernel/Registry.h"
#include "kernel/Reset.h"

namespace kern {

namespace {

// A device whose stack the configuration manager removed, kept to start it again.
struct RemovedDevice {
    enum class Stage { Held, Ready, Scheduled };
    PnpDevice device;
    Stage stage = Stage::Held;
};

struct PnpState {
    std::recursive_mutex mutex;
    // By lower-case service: the images a service's package holds, each with what tells whether
    // the package installs it on this machine (none: always).
    std::map<std::string, std::vector<std::pair<DriverEntry, bool (*)()>>> images;
    std::set<std::string> loaded;               // services loaded for a stack
    std::map<DeviceObject*, PnpDevice> devices;  // with a stack
    std::map<DeviceObject*, RemovedDevice> removed;
    // Network adapters reported while their stacks are held back, in the order they came; each is
    // also in `devices` (its properties are there), but has no stack.
    bool holding = false;
    std::vector<DeviceObject*> held;
    bool met = false;  // a program has looked at the machine
    // Restarts scheduled or under way, read by waiters (one context runs at a time).
    int restartsUnderWay = 0;
    unsigned generation = 0;  // a reset kernel ignores the restarts scheduled before
};

PnpState& pnp() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static PnpState& instance = *new PnpState;
    return instance;
}

std::vector<std::string> upperFilters(const std::string& key) {
    const std::optional<RegistryValue> value = registryValue(key, "UpperFilters");
    if (!value) return {};
    if (auto* list = std::get_if<std::vector<std::string>>(&*value)) return *list;
    if (auto* one = std::get_if<std::string>(&*value)) return {*one};
    return {};
}

// The service's driver, loaded from its image when it is not loaded yet.
NtStatus driverOf(const std::string& service, DriverObject*& driver) {
    PnpState& state = pnp();
    driver = findDriver(service);
    if (driver) return status::kSuccess;
    auto images = state.images.find(asciiLower(service));
    if (images == state.images.end()) return status::kObjectNameNotFound;
    auto image = std::ranges::find_if(images->second, [](const auto& i) { return !i.second || i.second(); });
    if (image == images->second.end()) return status::kObjectNameNotFound;
    NtStatus result = status::kSuccess;
    driver = loadDriver(service, image->first, result);
    if (driver) state.loaded.insert(asciiLower(service));
    return result;
}

NtStatus addUpperFilters(DeviceObject& physicalDevice, const std::string& instanceId, const Guid& deviceClass) {
    std::vector<std::string> services;
    if (!instanceId.empty()) services = upperFilters(deviceKey(instanceId));
    for (std::string& service : upperFilters(classKey(deviceClass))) services.push_back(std::move(service));
    std::set<std::string> added;
    for (const std::string& service : services) {
        if (service.empty() || !registryKeyExists(serviceKey(service))) continue;
        if (!added.insert(asciiLower(service)).second) continue;
        DriverObject* driver = nullptr;
        NtStatus result = driverOf(service, driver);
        if (!ntSuccess(result)) return result;
        if (!driver->addDevice) return status::kInvalidDeviceRequest;
        result = driver->addDevice(*driver, physicalDevice);
        if (!ntSuccess(result)) return result;
    }
    return status::kSuccess;
}

// A plug and play request to the top of the stack, waited for.
NtStatus sendPnp(DeviceObject& physicalDevice, std::uint8_t minorFunction) {
    DeviceObject& top = attachedDeviceTop(physicalDevice);
    Event done;
    IoStatusBlock iosb;
    Irp* irp = buildSynchronousRequest(kIrpMjPnp, top, done, iosb);
    if (!irp) return status::kInsufficientResources;
    irp->nextStackLocation().minorFunction = minorFunction;
    irp->ioStatus.status = status::kNotSupported;  // what no driver has answered yet
    callDriver(top, *irp);
    done.wait();
    return iosb.status;
}

void unloadIdleDrivers() {
    PnpState& state = pnp();
    std::erase_if(state.loaded, [](const std::string& service) {
        DriverObject* driver = findDriver(service);
        if (driver && !driver->devices.empty()) return false;
        if (driver) unloadDriver(*driver);
        return true;
    });
}

// Called without the state's lock, which is never held across a request down a stack: a
// driver's start or removal waits (handing the baton on), and a context that runs meanwhile and
// asks here (a driver reading a device property) must not find it taken.
void takeDownStack(DeviceObject& physicalDevice) {
    if (physicalDevice.attachedDevice) sendPnp(physicalDevice, kIrpMnRemoveDevice);
    std::lock_guard lock(pnp().mutex);
    unloadIdleDrivers();
}

}  // namespace

std::string serviceKey(std::string_view service) {
    return std::string(kMachineSystemKey) + "\\Services\\" + std::string(service);
}

std::string deviceKey(std::string_view instanceId) {
    return std::string(kMachineSystemKey) + "\\Enum\\" + std::string(instanceId);
}

std::string classKey(const Guid& deviceClass) {
    return std::string(kMachineSystemKey) + "\\Control\\Class\\" + guidText(deviceClass);
}

void registerDriverImage(std::string_view service, DriverEntry entry) {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    state.images[asciiLower(service)] = {{entry, nullptr}};
}

void registerDriverImage(std::string_view service, DriverEntry entry, bool (*installed)()) {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    auto& images = state.images[asciiLower(service)];
    std::erase_if(images, [&](const auto& i) { return i.first == entry; });
    images.emplace_back(entry, installed);
}

bool driverImageRegistered(std::string_view service) {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    return state.images.count(asciiLower(service)) != 0;
}

NtStatus addServiceDevice(std::string_view service, DeviceObject& physicalDevice) {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    DriverObject* driver = nullptr;
    const NtStatus result = driverOf(std::string(service), driver);
    if (!ntSuccess(result)) return result;
    if (!driver->addDevice) return status::kInvalidDeviceRequest;
    return driver->addDevice(*driver, physicalDevice);
}

NtStatus startDeviceStack(DeviceObject& physicalDevice, PnpDevice device) {
    PnpState& state = pnp();
    NtStatus result = status::kSuccess;
    {
        std::lock_guard lock(state.mutex);
        if (!device.service.empty()) {
            if (const DevInst node = deviceNodeOf(physicalDevice)) setService(node, device.service);
        }
        const bool hold = state.holding && device.deviceClass == kGuidDevClassNet;
        state.devices[&physicalDevice] = device;
        if (hold) {
            state.held.push_back(&physicalDevice);
            return status::kSuccess;
        }
        if (device.addFunctionDevice) result = device.addFunctionDevice(physicalDevice);
        if (ntSuccess(result)) result = addUpperFilters(physicalDevice, device.instanceId, device.deviceClass);
    }
    if (ntSuccess(result)) result = sendPnp(physicalDevice, kIrpMnStartDevice);
    if (!ntSuccess(result)) takeDownStack(physicalDevice);
    return result;
}

std::vector<DeviceObject*> deviceStacks() {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    std::vector<DeviceObject*> stacks;
    for (const auto& [physicalDevice, reported] : state.devices) {
        if (std::ranges::find(state.held, physicalDevice) == state.held.end()) stacks.push_back(physicalDevice);
    }
    return stacks;
}

void holdNetworkStacks() {
    std::lock_guard lock(pnp().mutex);
    pnp().holding = true;
}

bool machineMet() {
    std::lock_guard lock(pnp().mutex);
    return pnp().met;
}

void meetMachine() {
    std::lock_guard lock(pnp().mutex);
    pnp().met = true;
}

bool networkStacksHeld() {
    std::lock_guard lock(pnp().mutex);
    return pnp().holding;
}

void startHeldStacks() {
    PnpState& state = pnp();
    std::vector<DeviceObject*> held;
    {
        std::lock_guard lock(state.mutex);
        state.holding = false;
        held = std::exchange(state.held, {});
    }
    for (DeviceObject* physicalDevice : held) {
        std::optional<PnpDevice> device;
        {
            std::lock_guard lock(state.mutex);
            auto it = state.devices.find(physicalDevice);
            if (it == state.devices.end()) continue;
            device = std::move(it->second);
            state.devices.erase(it);
        }
        startDeviceStack(*physicalDevice, std::move(*device));
    }
}

void removeDeviceStack(DeviceObject& physicalDevice) {
    takeDownStack(physicalDevice);
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    state.devices.erase(&physicalDevice);
    state.removed.erase(&physicalDevice);  // the bus takes it away: nothing to start again
    std::erase(state.held, &physicalDevice);
}

void surpriseRemoveDeviceStack(DeviceObject& physicalDevice) {
    if (physicalDevice.attachedDevice) sendPnp(physicalDevice, kIrpMnSurpriseRemoval);
    removeDeviceStack(physicalDevice);
}

namespace {

// Calls `visit` with the physical device object of the node and of each node below it, deepest
// first; false when the node does not exist.
bool forEachInSubtree(DevInst node, const std::function<void(DeviceObject&)>& visit) {
    const std::vector<DevInst> nodes = deviceSubtree(node);
    for (DevInst n : nodes) {
        if (DeviceObject* pdo = physicalDeviceOfNode(n)) visit(*pdo);
    }
    return !nodes.empty();
}

// The stage of each removed device in the subtree moves from `from` to `to`.
bool advanceRemoved(DevInst node, RemovedDevice::Stage from, RemovedDevice::Stage to,
                    const std::function<void(DeviceObject&)>& then = {}) {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    return forEachInSubtree(node, [&](DeviceObject& pdo) {
        auto it = state.removed.find(&pdo);
        if (it == state.removed.end() || it->second.stage != from) return;
        it->second.stage = to;
        if (then) then(pdo);
    });
}

void startRemoved(DeviceObject* pdo, unsigned generation) {
    PnpState& state = pnp();
    std::optional<PnpDevice> device;
    {
        std::lock_guard lock(state.mutex);
        if (generation != state.generation) return;
        auto it = state.removed.find(pdo);
        // The bus may have taken the device away before its turn came.
        if (it != state.removed.end() && it->second.stage == RemovedDevice::Stage::Scheduled) {
            device = std::move(it->second.device);
            state.removed.erase(it);
        }
    }
    if (device) startDeviceStack(*pdo, std::move(*device));
    --state.restartsUnderWay;
}

}  // namespace

bool removeDeviceSubtree(DevInst node, bool noRestart) {
    PnpState& state = pnp();
    std::vector<DeviceObject*> stacks;
    const bool exists = forEachInSubtree(node, [&](DeviceObject& pdo) {
        std::lock_guard lock(state.mutex);
        auto it = state.devices.find(&pdo);
        if (it == state.devices.end()) return;
        state.removed[&pdo] = {std::move(it->second),
                               noRestart ? RemovedDevice::Stage::Held : RemovedDevice::Stage::Ready};
        state.devices.erase(it);
        std::erase(state.held, &pdo);  // started again, it is held again while holding lasts
        stacks.push_back(&pdo);
    });
    for (DeviceObject* pdo : stacks) takeDownStack(*pdo);
    return exists;
}

bool setupDeviceNode(DevInst node) {
    return advanceRemoved(node, RemovedDevice::Stage::Held, RemovedDevice::Stage::Ready);
}

bool reenumerateDeviceNode(DevInst node) {
    return advanceRemoved(node, RemovedDevice::Stage::Ready, RemovedDevice::Stage::Scheduled, [](DeviceObject& pdo) {
        PnpState& state = pnp();
        ++state.restartsUnderWay;
        sim::clock().scheduleAfter(kPnpRestartDelay, [pdo = &pdo, generation = state.generation] {
            queueContext(ContextKind::WorkItem, "PnP restart", [pdo, generation] { startRemoved(pdo, generation); });
        });
    });
}

void waitForPnpRestarts() {
    waitUntil([] { return pnp().restartsUnderWay == 0; }, std::nullopt,
              "waiting for the plug and play manager's restarts");
}

NtStatus getDeviceProperty(DeviceObject& physicalDevice, DeviceProperty property,
                           std::vector<std::uint8_t>& value) {
    PnpState& state = pnp();
    std::lock_guard lock(state.mutex);
    auto device = state.devices.find(&physicalDevice);
    if (device == state.devices.end()) return status::kInvalidDeviceRequest;
    const PnpDevice& d = device->second;
    // These texts are ASCII: each character is one UTF-16 code unit.
    auto append = [&value](const std::string& text) {
        for (char c : text) value.insert(value.end(), {static_cast<std::uint8_t>(c), 0});
        value.insert(value.end(), {0, 0});
    };
    auto utf16 = [&](const std::string& text) {
        if (text.empty()) return status::kObjectNameNotFound;
        value.clear();
        append(text);
        return status::kSuccess;
    };
    switch (property) {
    case DeviceProperty::HardwareId: {
        if (d.hardwareIds.empty()) return status::kObjectNameNotFound;
        value.clear();
        for (const std::string& id : d.hardwareIds) append(id);
        value.insert(value.end(), {0, 0});
        return status::kSuccess;
    }
    case DeviceProperty::LocationInformation: return utf16(d.location);
    case DeviceProperty::PhysicalDeviceObjectName: return utf16(physicalDevice.name);
    case DeviceProperty::DriverKeyName: return utf16(d.driverKey);
    case DeviceProperty::Address: {
        if (!d.address) return status::kObjectNameNotFound;
        value.clear();
        for (int i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(*d.address >> (8 * i)));
        return status::kSuccess;
    }
    }
    return status::kInvalidParameter;
}

void resetPnp() {
    PnpState& state = pnp();
    std::vector<DeviceObject*> stacks;
    {
        std::lock_guard lock(state.mutex);
        for (auto& [physicalDevice, reported] : state.devices) stacks.push_back(physicalDevice);
    }
    // The stacks go as they would at removal, so their drivers let go of what they hold.
    for (DeviceObject* physicalDevice : stacks) takeDownStack(*physicalDevice);
    std::lock_guard lock(state.mutex);
    state.devices.clear();
    state.removed.clear();
    state.holding = false;
    state.held.clear();
    state.met = false;
    state.restartsUnderWay = 0;
    ++state.generation;
    state.images.clear();
    state.loaded.clear();
}

}  // namespace kern
