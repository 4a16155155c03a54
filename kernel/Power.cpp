/*
 * Sends power requests down device stacks and waits for their answers, moves the machine between
 * awake and asleep, and keeps the wait-wake requests that buses hold. Sleeping and waking record
 * the new state first and then send a system set-power request to the top of each stack. A wake
 * and a cancel both take the held request out of the map before completing it, so only one of them
 * completes it. A wake that finds the machine asleep also queues a work item that wakes it.
 */
#include "kernel/Power.h"

#include <map>
#include <set>

#include "kernel/Context.h"
#include "kernel/Event.h"
#include "kernel/Pnp.h"
#include "kernel/Reset.h"

namespace kern {

namespace {

// The machine's system state, and the stacks whose device set-power request is under way (by
// their bottom device). Touched only by the context holding the baton.
struct PowerManager {
    SystemPowerState state = SystemPowerState::Working;
    bool waking = false;  // a wake from a device is queued
    std::set<DeviceObject*> busyStacks;
};

PowerManager& manager() {
    static PowerManager& instance = *new PowerManager;
    return instance;
}

// Follows attachedTo until a device is attached to nothing; a device standing alone is its own
// bottom. Every device of one stack therefore gives the same key for busyStacks.
DeviceObject& stackBottom(DeviceObject& device) {
    DeviceObject* bottom = &device;
    while (bottom->attachedTo) bottom = bottom->attachedTo;
    return *bottom;
}

NtStatus sendAndWait(DeviceObject& device, std::uint8_t minor, PowerParameters parameters) {
    Event done;
    IoStatusBlock iosb;
    Irp* irp = buildSynchronousRequest(kIrpMjPower, device, done, iosb);
    if (!irp) return status::kInsufficientResources;
    irp->nextStackLocation().minorFunction = minor;
    setPowerParameters(irp->nextStackLocation(), parameters);
    callDriver(device, *irp);
    // The answer is read from iosb, not from callDriver, since a driver may still be working when
    // that returns. The wait also keeps done and iosb, locals of this frame, alive until the
    // request completes.
    done.wait();
    return iosb.status;
}

NtStatus sendToEveryStack(SystemPowerState state) {
    NtStatus result = status::kSuccess;
    for (DeviceObject* physicalDevice : deviceStacks()) {
        const NtStatus one = sendPowerRequest(attachedDeviceTop(*physicalDevice), kIrpMnSetPower,
                                              {PowerStateType::System, static_cast<std::uint32_t>(state)});
        // Keeps the first failure and carries on with the remaining stacks. A warning counts as a
        // failure too, because ntSuccess accepts only values of zero or more.
        if (!ntSuccess(one) && ntSuccess(result)) result = one;
    }
    return result;
}

// The wait-wake requests buses hold, by physical device object. Touched only by the context
// holding the baton.
std::map<DeviceObject*, Irp*>& heldWaitWakes() {
    static std::map<DeviceObject*, Irp*>& instance = *new std::map<DeviceObject*, Irp*>;
    return instance;
}

Irp* takeWaitWake(DeviceObject& physicalDevice) {
    auto& held = heldWaitWakes();
    const auto it = held.find(&physicalDevice);
    if (it == held.end()) return nullptr;
    Irp* irp = it->second;
    held.erase(it);
    return irp;
}

void cancelWaitWake(DeviceObject& physicalDevice, Irp& irp) {
    // When a wake has already taken the request out, nothing is found here and the wake completes
    // it.
    if (takeWaitWake(physicalDevice) != &irp) return;
    irp.ioStatus = {status::kCancelled, 0};
    completeRequest(irp);
}

}  // namespace

void resetWaitWakes() {
    heldWaitWakes().clear();
    manager() = {};
}

// The numbers themselves are stored as pointer values, not addresses: system state Sleeping3 gives
// argument1 = 0 and argument2 = 4. powerParameters reverses exactly this.
void setPowerParameters(IoStackLocation& location, PowerParameters parameters) {
    location.parameters.others.argument1 = reinterpret_cast<void*>(static_cast<std::uintptr_t>(parameters.type));
    location.parameters.others.argument2 = reinterpret_cast<void*>(static_cast<std::uintptr_t>(parameters.state));
}

PowerParameters powerParameters(const IoStackLocation& location) {
    return {static_cast<PowerStateType>(reinterpret_cast<std::uintptr_t>(location.parameters.others.argument1)),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(location.parameters.others.argument2))};
}

NtStatus sendPowerRequest(DeviceObject& device, std::uint8_t minor, PowerParameters parameters) {
    DeviceObject* serialised = nullptr;
    if (minor == kIrpMnSetPower && parameters.type == PowerStateType::Device) {
        serialised = &stackBottom(device);
        waitUntil([serialised] { return manager().busyStacks.count(serialised) == 0; }, std::nullopt,
                  "a device power request waiting for the one before it");
        manager().busyStacks.insert(serialised);
    }
    const NtStatus result = sendAndWait(device, minor, parameters);
    // Runs even when the request failed or could not be built; otherwise the next device set-power
    // request to this stack would wait forever.
    if (serialised) manager().busyStacks.erase(serialised);
    return result;
}

NtStatus sleepMachine(SystemPowerState state) {
    PowerManager& pm = manager();
    if (state == SystemPowerState::Working || state == SystemPowerState::Unspecified || state > SystemPowerState::Shutdown) {
        return status::kInvalidParameter;
    }
    if (pm.state != SystemPowerState::Working) return status::kInvalidDeviceState;
    // Set before the requests go out, so a second sleep is refused and a wake arriving meanwhile
    // already sees a sleeping machine. It stays set even if a driver fails its request.
    pm.state = state;
    return sendToEveryStack(state);
}

NtStatus wakeMachine() {
    PowerManager& pm = manager();
    if (pm.state == SystemPowerState::Working) return status::kSuccess;
    pm.state = SystemPowerState::Working;
    return sendToEveryStack(SystemPowerState::Working);
}

SystemPowerState machinePowerState() { return manager().state; }

NtStatus holdWaitWake(DeviceObject& physicalDevice, Irp& irp) {
    if (heldWaitWakes().count(&physicalDevice)) {
        irp.ioStatus = {status::kInvalidDeviceState, 0};
        completeRequest(irp);
        return status::kInvalidDeviceState;
    }
    // Entered before the cancel routine is set, because cancelWaitWake completes only a request it
    // finds in the map.
    heldWaitWakes()[&physicalDevice] = &irp;
    irp.markPending();
    irp.setCancelRoutine(cancelWaitWake);
    return status::kPending;
}

bool pmeReachedHost(DeviceObject& physicalDevice) {
    Irp* irp = takeWaitWake(physicalDevice);
    if (!irp) return false;
    // The request is about to complete, so a cancel must no longer reach it.
    irp->setCancelRoutine(nullptr);
    irp->ioStatus = {status::kSuccess, 0};
    completeRequest(*irp);
    // A device's wake wakes a sleeping machine, once, at PASSIVE level.
    PowerManager& pm = manager();
    if (pm.state != SystemPowerState::Working && !pm.waking) {
        // Wakes from several devices before the work item runs queue just one of them.
        pm.waking = true;
        queueContext(ContextKind::WorkItem, "machine wake", [] {
            manager().waking = false;
            wakeMachine();
        });
    }
    return true;
}

}  // namespace kern
