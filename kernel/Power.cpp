#include "kernel/Power.h"

#include <map>

#include "kernel/Event.h"
#include "kernel/Reset.h"

namespace kern {

namespace {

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
    if (takeWaitWake(physicalDevice) != &irp) return;
    irp.ioStatus = {status::kCancelled, 0};
    completeRequest(irp);
}

}  // namespace

void resetWaitWakes() { heldWaitWakes().clear(); }

void setPowerParameters(IoStackLocation& location, PowerParameters parameters) {
    location.parameters.others.argument1 = reinterpret_cast<void*>(static_cast<std::uintptr_t>(parameters.type));
    location.parameters.others.argument2 = reinterpret_cast<void*>(static_cast<std::uintptr_t>(parameters.state));
}

PowerParameters powerParameters(const IoStackLocation& location) {
    return {static_cast<PowerStateType>(reinterpret_cast<std::uintptr_t>(location.parameters.others.argument1)),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(location.parameters.others.argument2))};
}

NtStatus sendPowerRequest(DeviceObject& device, std::uint8_t minor, PowerParameters parameters) {
    Event done;
    IoStatusBlock iosb;
    Irp* irp = buildSynchronousRequest(kIrpMjPower, device, done, iosb);
    if (!irp) return status::kInsufficientResources;
    irp->nextStackLocation().minorFunction = minor;
    setPowerParameters(irp->nextStackLocation(), parameters);
    callDriver(device, *irp);
    done.wait();
    return iosb.status;
}

NtStatus holdWaitWake(DeviceObject& physicalDevice, Irp& irp) {
    if (heldWaitWakes().count(&physicalDevice)) {
        irp.ioStatus = {status::kInvalidDeviceState, 0};
        completeRequest(irp);
        return status::kInvalidDeviceState;
    }
    heldWaitWakes()[&physicalDevice] = &irp;
    irp.markPending();
    irp.setCancelRoutine(cancelWaitWake);
    return status::kPending;
}

bool pmeReachedHost(DeviceObject& physicalDevice) {
    Irp* irp = takeWaitWake(physicalDevice);
    if (!irp) return false;
    irp->setCancelRoutine(nullptr);
    irp->ioStatus = {status::kSuccess, 0};
    completeRequest(*irp);
    return true;
}

}  // namespace kern
