#include "kernel/usb/Urb.h"

#include <functional>
#include <map>
#include <mutex>
#include <span>

#include "kernel/Irql.h"
#include "sim/Clock.h"
#include "sim/usb/UsbDevice.h"

namespace kern {

namespace {

struct Planned {
    UrbPlan plan;
    int remaining;
};

struct Plans {
    std::mutex mutex;
    std::map<const sim::UsbDevice*, Planned> byDevice;
};

Plans& plans() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static Plans& instance = *new Plans;
    return instance;
}

UrbPlan nextPlan(const sim::UsbDevice& device) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    auto it = p.byDevice.find(&device);
    if (it == p.byDevice.end()) return {};
    const UrbPlan plan = it->second.plan;
    if (it->second.remaining > 0 && --it->second.remaining == 0) p.byDevice.erase(it);
    return plan;
}

UrbControlVendorOrClassRequest& urbOf(Irp& irp) {
    return *static_cast<UrbControlVendorOrClassRequest*>(
        irp.currentStackLocation().parameters.others.argument1);
}

NtStatus completeUrb(Irp& irp, NtStatus status, UsbdStatus usbdStatus,
                     std::uint32_t transferred = 0) {
    UrbControlVendorOrClassRequest& urb = urbOf(irp);
    urb.hdr.status = usbdStatus;
    urb.transferBufferLength = transferred;
    irp.ioStatus = {status, transferred};
    completeRequest(irp);
    return status;
}

// The pending request's scheduled completion, kept in the request while it is under way.
void rememberEvent(Irp& irp, sim::Clock::EventId id) {
    irp.driverContext[0] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

sim::Clock::EventId scheduledEvent(const Irp& irp) {
    return static_cast<sim::Clock::EventId>(reinterpret_cast<std::uintptr_t>(irp.driverContext[0]));
}

// Work the host controller finishes later runs as its DPC does: at DISPATCH level.
sim::Clock::EventId atDispatchAfter(std::int64_t delayNs, std::function<void()> work) {
    return sim::clock().scheduleAfter(delayNs, [work = std::move(work)] {
        IrqlRaise asDpc(kDispatchLevel);
        work();
    });
}

// The host controller gives the transfer up: its completion, if one was due, is dropped.
void abort(Irp& irp) {
    if (const sim::Clock::EventId due = scheduledEvent(irp)) sim::clock().cancel(due);
    atDispatchAfter(kUrbAbortTimeNs,
                    [&irp] { completeUrb(irp, status::kCancelled, kUsbdStatusCanceled); });
}

void cancelTransfer(DeviceObject&, Irp& irp) { abort(irp); }

// Leaves the request pending, cancellable, with `completion` (0: none) scheduled.
NtStatus pend(Irp& irp, sim::Clock::EventId completion) {
    irp.markPending();
    rememberEvent(irp, completion);
    irp.setCancelRoutine(cancelTransfer);
    // Cancelled before the routine was in place: nobody else will call it.
    if (irp.cancel && irp.setCancelRoutine(nullptr)) abort(irp);
    return status::kPending;
}

// The transfer on the device, and the request's completion with its outcome.
NtStatus transfer(sim::UsbDevice& device, Irp& irp) {
    UrbControlVendorOrClassRequest& urb = urbOf(irp);
    const bool in = urb.transferFlags & kUsbdTransferDirectionIn;
    const sim::SetupPacket setup{static_cast<std::uint8_t>(in ? 0xC0 : 0x40), urb.request,
                                 urb.value, urb.index,
                                 static_cast<std::uint16_t>(urb.transferBufferLength)};
    auto* buffer = static_cast<std::uint8_t*>(urb.transferBuffer);
    if (!buffer && urb.transferBufferMdl) buffer = systemAddressForMdl(*urb.transferBufferMdl);
    const sim::TransferResult result =
        device.controlTransfer(setup, {buffer, buffer ? urb.transferBufferLength : 0});
    switch (result.status) {
    case sim::TransferStatus::Ok:
        return completeUrb(irp, status::kSuccess, kUsbdStatusSuccess, result.length);
    case sim::TransferStatus::Stall:
        return completeUrb(irp, status::kUnsuccessful, kUsbdStatusStallPid);
    case sim::TransferStatus::NoDevice:
        return completeUrb(irp, status::kDeviceNotConnected, kUsbdStatusDeviceGone);
    case sim::TransferStatus::Timeout: return pend(irp, 0);
    }
    return completeUrb(irp, status::kUnsuccessful, kUsbdStatusStallPid);
}

}  // namespace

NtStatus answerSubmitUrb(sim::UsbDevice& device, Irp& irp) {
    auto* header =
        static_cast<UrbHeader*>(irp.currentStackLocation().parameters.others.argument1);
    if (!header || header->length < sizeof(UrbControlVendorOrClassRequest)) {
        irp.ioStatus = {status::kInvalidParameter, 0};
        completeRequest(irp);
        return status::kInvalidParameter;
    }
    if (header->function != kUrbFunctionVendorDevice) {
        return completeUrb(irp, status::kNotSupported, kUsbdStatusInvalidUrbFunction);
    }
    const UrbControlVendorOrClassRequest& urb = urbOf(irp);
    if (urb.transferBufferLength && !urb.transferBuffer && !urb.transferBufferMdl) {
        return completeUrb(irp, status::kInvalidParameter, kUsbdStatusInvalidParameter);
    }

    const UrbPlan plan = nextPlan(device);
    switch (plan.kind) {
    case UrbPlan::Kind::Transfer: return transfer(device, irp);
    case UrbPlan::Kind::Fail: return completeUrb(irp, plan.status, kUsbdStatusStallPid);
    case UrbPlan::Kind::NeverComplete: return pend(irp, 0);
    case UrbPlan::Kind::TransferAfter:
        return pend(irp, atDispatchAfter(plan.delayNs, [&device, &irp] {
                        if (irp.setCancelRoutine(nullptr)) transfer(device, irp);
                    }));
    }
    return status::kPending;
}

void planUrbs(const sim::UsbDevice& device, UrbPlan plan, int count) {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    if (count == 0) {
        p.byDevice.erase(&device);
    } else {
        p.byDevice[&device] = {plan, count};
    }
}

void clearUrbPlans() {
    Plans& p = plans();
    std::lock_guard lock(p.mutex);
    p.byDevice.clear();
}

}  // namespace kern
