// Power: the adapter's IRP_MJ_POWER, the device power transitions NDIS makes of it, wake, and
// selective suspend.

#include <cstring>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/Power.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/NdisState.h"
#include "kernel/ndis/Protocol.h"

namespace kern::ndis {

namespace {

bool alive(HandleObject* object) { return ndisState().live.count(object) != 0; }

// NDIS asks for a device state as the power manager would: a request down the device's whole
// stack, from the top.
NtStatus requestDevicePower(Adapter& adapter, DevicePowerState state) {
    return sendPowerRequest(attachedDeviceTop(*adapter.physicalDevice), kIrpMnSetPower,
                            {PowerStateType::Device, static_cast<std::uint32_t>(state)});
}

NdisStatus setPowerOid(Adapter& adapter, DevicePowerState state) {
    auto value = static_cast<std::uint32_t>(state);
    OidRequest request;
    request.requestType = RequestType::SetInformation;
    request.oid = kOidPnpSetPower;
    request.informationBuffer = &value;
    request.informationBufferLength = sizeof value;
    return oidRequest(handleOf(adapter), request);
}

void tellProtocols(Adapter& adapter, DevicePowerState state) {
    for (ProtocolBinding* binding : adapter.bindings) binding->powerEvent(state);
}

// Back to D0 after a wake, from a work item: the device first, then the idle notification the
// wake ends.
void wakeUp(HandleObject* object) {
    if (!alive(object)) return;
    auto& adapter = static_cast<Adapter&>(*object);
    if (adapter.devicePower != DevicePowerState::D0) requestDevicePower(adapter, DevicePowerState::D0);
    if (alive(object) && adapter.idleNotified) cancelIdle(handleOf(adapter));
}

NtStatus waitWakeDone(DeviceObject*, Irp& irp, void* context) {
    auto* object = static_cast<HandleObject*>(context);
    const bool woke = irp.ioStatus.status == kern::status::kSuccess;
    freeIrp(&irp);
    if (alive(object)) {
        auto& adapter = static_cast<Adapter&>(*object);
        adapter.waitWake = nullptr;
        if (woke) {
            ++adapter.wakes;
            queueContext(ContextKind::WorkItem, adapter.name + " wake", [object] { wakeUp(object); });
        }
    }
    return kern::status::kMoreProcessingRequired;
}

// Sends NDIS's wait-wake request down to the bus, which holds it until the device wakes.
void armWake(Adapter& adapter) {
    if (adapter.waitWake) return;
    Irp* irp = allocateIrp(adapter.nextDevice->stackSize);
    if (!irp) return;
    IoStackLocation& next = irp->nextStackLocation();
    next.majorFunction = kIrpMjPower;
    next.minorFunction = kIrpMnWaitWake;
    setPowerParameters(next, {PowerStateType::System, static_cast<std::uint32_t>(SystemPowerState::Sleeping3)});
    irp->setCompletionRoutine(waitWakeDone, &adapter, true, true, true);
    adapter.waitWake = irp;
    callDriver(*adapter.nextDevice, *irp);
}

NtStatus setDevicePower(Adapter& adapter, DevicePowerState target, Irp& irp) {
    if (target == adapter.devicePower || adapter.state == AdapterState::Halted) {
        adapter.devicePower = target;
        return passDown(adapter, irp);
    }
    if (target != DevicePowerState::D0) {
        tellProtocols(adapter, target);
        const bool pauseFirst =
            !(adapter.registration->attributeFlags & attribute_flags::kNoPauseOnSuspend);
        if (pauseFirst && adapter.state == AdapterState::Running) {
            pauseAdapter(handleOf(adapter));
            adapter.pausedForPower = true;
        }
        if (adapter.wakeEnabled || adapter.idleConfirmed) armWake(adapter);
        setPowerOid(adapter, target);
        const NtStatus result = passDownAndWait(adapter, irp);
        adapter.devicePower = target;
        return completeWith(irp, result);
    }
    // Up: the bus powers the device before the miniport hears of it.
    const NtStatus result = passDownAndWait(adapter, irp);
    adapter.devicePower = DevicePowerState::D0;
    disarmWake(adapter);
    setPowerOid(adapter, DevicePowerState::D0);
    if (adapter.pausedForPower) {
        adapter.pausedForPower = false;
        restartAdapter(handleOf(adapter));
    }
    tellProtocols(adapter, DevicePowerState::D0);
    return completeWith(irp, result);
}

}  // namespace

NtStatus dispatchPower(Adapter& adapter, Irp& irp) {
    const IoStackLocation& location = irp.currentStackLocation();
    if (location.minorFunction != kIrpMnSetPower) return passDown(adapter, irp);
    const PowerParameters parameters = powerParameters(location);
    if (parameters.type == PowerStateType::Device) {
        return setDevicePower(adapter, static_cast<DevicePowerState>(parameters.state), irp);
    }
    // A system state: working needs the device in D0, every other state finds it in D3.
    const DevicePowerState target =
        parameters.state == static_cast<std::uint32_t>(SystemPowerState::Working) ? DevicePowerState::D0
                                                                                  : DevicePowerState::D3;
    if (target != adapter.devicePower) requestDevicePower(adapter, target);
    return passDown(adapter, irp);
}

void disarmWake(Adapter& adapter) {
    if (Irp* irp = adapter.waitWake) {
        cancelIrp(*irp);
        waitUntil([&] { return adapter.waitWake == nullptr; }, std::nullopt,
                  "NDIS waiting for its cancelled wait-wake request");
    }
}

DevicePowerState devicePower(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "devicePower").devicePower;
}

int wakeCount(NdisHandle adapterHandle) { return handleAs<Adapter>(adapterHandle, "wakeCount").wakes; }

// ---- selective suspend

NdisStatus notifyIdle(NdisHandle adapterHandle, bool forceIdle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "notifyIdle");
    const auto& ss = adapter.driver->selectiveSuspend;
    if (!ss || !ss->idleNotificationHandler || adapter.state != AdapterState::Running) {
        return status::kNotSupported;
    }
    if (adapter.idleNotified) return status::kPending;
    adapter.idleNotified = true;
    const NdisStatus result = callMiniport(
        "MiniportIdleNotification", [&] { return ss->idleNotificationHandler(adapter.context, forceIdle); });
    if (result != status::kPending) adapter.idleNotified = false;
    return result;
}

void cancelIdle(NdisHandle adapterHandle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "cancelIdle");
    if (!adapter.idleNotified) return;
    if (adapter.idleConfirmed && adapter.devicePower != DevicePowerState::D0) {
        requestDevicePower(adapter, DevicePowerState::D0);
    }
    adapter.idleConfirmed = false;
    const auto& ss = adapter.driver->selectiveSuspend;
    callMiniport("MiniportCancelIdleNotification", [&] { ss->cancelIdleNotificationHandler(adapter.context); });
    waitUntil([&] { return !adapter.idleNotified; }, std::nullopt,
              "NDIS waiting for a miniport to complete its idle notification");
}

void idleNotificationConfirm(NdisHandle adapterHandle, DevicePowerState idlePowerState) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMIdleNotificationConfirm");
    if (!adapter.idleNotified || adapter.idleConfirmed) {
        bugCheck("NdisMIdleNotificationConfirm of " + adapter.name + " without an idle notification to confirm");
    }
    adapter.idleConfirmed = true;
    // The device goes to low power soon, from a work item, armed for wake.
    HandleObject* object = &adapter;
    queueContext(ContextKind::WorkItem, adapter.name + " idle", [object, idlePowerState] {
        if (!alive(object)) return;
        auto& idle = static_cast<Adapter&>(*object);
        if (idle.idleConfirmed) requestDevicePower(idle, idlePowerState);
    });
}

void idleNotificationComplete(NdisHandle adapterHandle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMIdleNotificationComplete");
    if (!adapter.idleNotified) {
        bugCheck("NdisMIdleNotificationComplete of " + adapter.name + " without an idle notification");
    }
    adapter.idleNotified = false;
    adapter.idleConfirmed = false;
}

}  // namespace kern::ndis
