// Power: the adapter's IRP_MJ_POWER, the device power transitions NDIS makes of it, wake, the
// sends held while the adapter sleeps, and selective suspend with its idle timer.

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/Power.h"
#include "kernel/Registry.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/NdisState.h"
#include "kernel/ndis/Oid.h"
#include "kernel/ndis/Protocol.h"

namespace kern::ndis {

namespace {

// NDIS_PM_PARAMETERS: its WakeUpFlags field, the selective suspend flag there, and the record NDIS
// sends when no protocol set one (revision 2, 20 bytes: selective suspend is NDIS 6.30's).
constexpr std::size_t kPmWakeUpFlags = 12;
constexpr std::uint32_t kPmSelectiveSuspendEnabled = 0x10;
constexpr std::uint8_t kPmParametersRevision2 = 2;
constexpr std::uint16_t kPmParametersSize2 = 20;
// NDIS_PM_CAPABILITIES flags: selective suspend supported.
constexpr std::uint32_t kPmSelectiveSuspendSupported = 0x2;
// Selective suspend's idle time when the driver key does not say.
constexpr std::uint32_t kDefaultIdleSeconds = 10;

bool alive(HandleObject* object) { return ndisState().live.count(object) != 0; }

void sendHeldSends(Adapter& adapter);
void endIdleCycle(Adapter& adapter);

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
        adapter.asleep = true;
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
    adapter.asleep = false;
    adapter.lastActivity = sim::clock().now();
    tellProtocols(adapter, DevicePowerState::D0);
    sendHeldSends(adapter);
    return completeWith(irp, result);
}

// What protocols sent while the adapter slept goes down, in the order it came, once the adapter
// runs in D0 again.
void sendHeldSends(Adapter& adapter) {
    if (adapter.asleep || adapter.idleConfirmed || adapter.heldSends.empty()) return;
    for (auto [list, binding] : std::exchange(adapter.heldSends, {})) {
        list->next = nullptr;
        sendFromBinding(adapter, *binding, list);
    }
}

// NDIS's own OID_PM_PARAMETERS: the protocols' record (or an empty one) with `wakeUpFlags` added.
void sendPmParameters(Adapter& adapter, std::uint32_t wakeUpFlags) {
    std::vector<std::uint8_t> record = adapter.pmParameters;
    if (record.empty()) {
        record.assign(kPmParametersSize2, 0);
        record[0] = object_type::kDefault;
        record[1] = kPmParametersRevision2;
        std::memcpy(&record[2], &kPmParametersSize2, 2);
    }
    std::uint32_t flags = 0;
    std::memcpy(&flags, &record[kPmWakeUpFlags], 4);
    flags |= wakeUpFlags;
    std::memcpy(&record[kPmWakeUpFlags], &flags, 4);
    OidRequest request;
    request.requestType = RequestType::SetInformation;
    request.oid = oid::kPmParameters;
    request.informationBuffer = record.data();
    request.informationBufferLength = static_cast<std::uint32_t>(record.size());
    const std::vector<std::uint8_t> kept = adapter.pmParameters;
    const bool wakeEnabled = adapter.wakeEnabled;
    oidRequest(handleOf(adapter), request);
    adapter.pmParameters = kept;  // NDIS's own record is not a protocol's
    adapter.wakeEnabled = wakeEnabled;
}

// The idle timer's expiry: idle long enough, NDIS tells the miniport (from a work item); else it
// looks again when the adapter will have been idle that long.
void idleTimerExpired(HandleObject* object) {
    if (!alive(object)) return;
    auto& adapter = static_cast<Adapter&>(*object);
    const sim::Nanos idleSince = sim::clock().now() - adapter.lastActivity;
    if (idleSince < adapter.idleTimeout) {
        adapter.idleTimer->set(adapter.idleTimeout - idleSince);
        return;
    }
    queueContext(ContextKind::WorkItem, adapter.name + " idle notification", [object] {
        if (!alive(object)) return;
        auto& idle = static_cast<Adapter&>(*object);
        const bool quiet = sim::clock().now() - idle.lastActivity >= idle.idleTimeout;
        if (quiet && !idle.asleep && idle.devicePower == DevicePowerState::D0 &&
            notifyIdle(handleOf(idle), false) == status::kPending) {
            return;  // the cycle's end arms the timer again
        }
        if (idle.idleTimer) idle.idleTimer->set(idle.idleTimeout);
    });
}

// A driver key value read as a number: a string of decimal digits or a 32-bit number.
std::optional<std::uint32_t> keyNumber(const Adapter& adapter, const char* name) {
    const std::string key = adapterDriverKeyPath(adapter);
    if (key.empty()) return std::nullopt;
    const std::optional<RegistryValue> value = registryValue(key, name);
    if (!value) return std::nullopt;
    if (const auto* number = std::get_if<std::uint32_t>(&*value)) return *number;
    if (const auto* text = std::get_if<std::string>(&*value)) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(text->c_str(), &end, 10);
        if (!text->empty() && *end == '\0') return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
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

void startSelectiveSuspend(Adapter& adapter) {
    if (adapter.idleTimer || !adapter.driver->selectiveSuspend ||
        !(adapter.pmCapabilityFlags & kPmSelectiveSuspendSupported) || keyNumber(adapter, "*SelectiveSuspend") != 1u) {
        return;
    }
    const std::uint32_t seconds = keyNumber(adapter, "*SSIdleTimeout").value_or(0);
    adapter.idleTimeout = (seconds ? seconds : kDefaultIdleSeconds) * sim::kSecond;
    adapter.lastActivity = sim::clock().now();
    HandleObject* object = &adapter;
    adapter.idleTimer = std::make_unique<kern::Timer>(adapter.name + " idle", [object] { idleTimerExpired(object); });
    adapter.idleTimer->set(adapter.idleTimeout);
}

void stopSelectiveSuspend(Adapter& adapter) {
    if (!adapter.idleTimer) return;
    adapter.idleTimer->cancel();
    waitUntil([&] { return !adapter.idleTimer->routineQueued(); }, std::nullopt,
              "NDIS waiting for its idle timer to end");
    adapter.idleTimer.reset();
    adapter.idleTimeout = 0;
}

void noteActivity(Adapter& adapter) {
    adapter.lastActivity = sim::clock().now();
    if (!adapter.idleNotified || adapter.idleCancelQueued) return;
    // Activity ends the idle notification, from a work item: the cancel waits for the miniport.
    adapter.idleCancelQueued = true;
    HandleObject* object = &adapter;
    queueContext(ContextKind::WorkItem, adapter.name + " idle cancel", [object] {
        if (!alive(object)) return;
        auto& adapter = static_cast<Adapter&>(*object);
        adapter.idleCancelQueued = false;
        cancelIdle(handleOf(adapter));
    });
}

bool holdSend(Adapter& adapter, ProtocolBinding& binding, NetBufferList* lists) {
    if (!adapter.asleep && !adapter.idleConfirmed) {
        noteActivity(adapter);
        return false;
    }
    for (NetBufferList* l = lists; l;) {
        NetBufferList* next = l->next;
        adapter.heldSends.emplace_back(l, &binding);
        l = next;
    }
    noteActivity(adapter);
    return true;
}

void completeHeldSends(Adapter& adapter, NdisStatus result) {
    for (auto [list, binding] : std::exchange(adapter.heldSends, {})) {
        list->next = nullptr;
        list->status = result;
        binding->sendComplete(list, currentIrql() == kDispatchLevel ? kSendCompleteFlagsDispatchLevel : 0);
    }
}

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
    // A device still on its way down reads D0 until it gets there: the D0 request waits for that
    // request (a stack takes one at a time) and brings it back.
    const bool goingDown = adapter.idleGoingDown;
    if (std::exchange(adapter.idleConfirmed, false) && (goingDown || adapter.devicePower != DevicePowerState::D0)) {
        requestDevicePower(adapter, DevicePowerState::D0);
    }
    const auto& ss = adapter.driver->selectiveSuspend;
    callMiniport("MiniportCancelIdleNotification", [&] { ss->cancelIdleNotificationHandler(adapter.context); });
    waitUntil([&] { return !adapter.idleNotified; }, std::nullopt,
              "NDIS waiting for a miniport to complete its idle notification");
    endIdleCycle(adapter);
}

namespace {

// The idle cycle is over: the miniport gets the protocols' PM parameters back, what was held goes
// down, and the idle time counts again from now.
void endIdleCycle(Adapter& adapter) {
    if (std::exchange(adapter.idleParametersSent, false)) sendPmParameters(adapter, 0);
    sendHeldSends(adapter);
    adapter.lastActivity = sim::clock().now();
    if (adapter.idleTimer) adapter.idleTimer->set(adapter.idleTimeout);
}

}  // namespace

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
        if (!idle.idleConfirmed) return;
        // The miniport arms its wake logic for selective suspend, then the device goes down.
        idle.idleParametersSent = true;
        sendPmParameters(idle, kPmSelectiveSuspendEnabled);
        if (!idle.idleConfirmed) return;
        idle.idleGoingDown = true;
        requestDevicePower(idle, idlePowerState);
        if (alive(object)) idle.idleGoingDown = false;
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
