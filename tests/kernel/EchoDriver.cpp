/*
 * Answers control requests as the shared state's script says and notes there what each request
 * carried. Loading the driver clears that state, so a test writes its script afterwards. A control
 * request is recorded first, then given its output bytes, then completed at once, from a clock
 * callback, or by its cancel routine. Tap devices note their name in the same state, pass the
 * request down to the device they are attached to, and note their name again when it completes.
 */
#include "tests/kernel/EchoDriver.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "kernel/IoManager.h"
#include "sim/Clock.h"

namespace echo {

namespace {

using namespace kern;

// Finds where the device writes its answer. A direct request without an MDL has no output, so the
// result is null and the caller writes nothing.
std::uint8_t* outputOf(Irp& irp, TransferMethod method) {
    switch (method) {
    case TransferMethod::Buffered: return static_cast<std::uint8_t*>(irp.systemBuffer);
    case TransferMethod::InDirect:
    case TransferMethod::OutDirect:
        return irp.mdlAddress ? systemAddressForMdl(*irp.mdlAddress) : nullptr;
    case TransferMethod::Neither: return static_cast<std::uint8_t*>(irp.userBuffer);
    }
    return nullptr;
}

// The script is read at the moment of completion, so changing it while a request is pending
// changes how that request ends.
void complete(Irp& irp) {
    irp.ioStatus = {state().script.status, state().script.information};
    completeRequest(irp);
}

void cancelPending(DeviceObject&, Irp& irp) {
    irp.ioStatus = {status::kCancelled, 0};
    completeRequest(irp);
}

NtStatus control(DeviceObject&, Irp& irp) {
    State& s = state();
    s.order.push_back("echo");
    const IoStackLocation& location = irp.currentStackLocation();
    const auto& parameters = location.parameters.deviceIoControl;
    const TransferMethod method = transferMethodOf(parameters.ioControlCode);

    Seen& seen = s.seen;
    seen = Seen{};
    // A buffered request shares one buffer for both directions, so its size is the larger length:
    // 3 bytes in and 8 out give 8. The direct methods buffer the input alone, and the last method
    // buffers nothing.
    const std::uint32_t systemLength =
        method == TransferMethod::Buffered
            ? std::max(parameters.inputBufferLength, parameters.outputBufferLength)
            : (method == TransferMethod::Neither ? 0 : parameters.inputBufferLength);
    const auto* system = static_cast<const std::uint8_t*>(irp.systemBuffer);
    if (system) seen.systemBuffer.assign(system, system + systemLength);
    if (irp.mdlAddress) {
        seen.mdlAddress = systemAddressForMdl(*irp.mdlAddress);
        seen.mdlLength = irp.mdlAddress->byteCount;
    }
    seen.type3Input = parameters.type3InputBuffer;
    seen.userBuffer = irp.userBuffer;
    seen.irql = currentIrql();
    seen.callerIsAdministrator = irp.callerIsAdministrator;
    seen.mode = irp.requestorMode;

    // This must come after the recording above, because for a buffered request the output
    // overwrites the input. The copy stops at the caller's output length, whatever the script's
    // information says.
    if (std::uint8_t* output = outputOf(irp, method)) {
        const std::size_t n = std::min<std::size_t>(s.script.write.size(),
                                                    parameters.outputBufferLength);
        if (n) std::memcpy(output, s.script.write.data(), n);
    }
    if (s.script.pendUntilCancelled) {
        // A dispatch routine that returns the pending status must also have marked the request
        // pending.
        irp.markPending();
        irp.setCancelRoutine(cancelPending);
        return status::kPending;
    }
    if (s.script.completeAfterNs >= 0) {
        irp.markPending();
        // The callback keeps a reference to the request, which stays alive because nothing
        // completes it earlier. The raise makes the completion run at DISPATCH level, as it would
        // from a DPC.
        sim::clock().scheduleAfter(s.script.completeAfterNs, [&irp] {
            IrqlRaise asDpc(kDispatchLevel);
            complete(irp);
        });
        return status::kPending;
    }
    complete(irp);
    // The request may be gone once it is completed, so the status comes from the script and not
    // from the request.
    return state().script.status;
}

NtStatus create(DeviceObject&, Irp& irp) {
    // One allocation per open file, freed by close, lets a test count open files by the pool tag.
    irp.currentStackLocation().fileObject->context = allocatePool(kOpenTag, 16);
    irp.ioStatus = {status::kSuccess, 0};
    completeRequest(irp);
    return status::kSuccess;
}

NtStatus close(DeviceObject&, Irp& irp) {
    FileObject* file = irp.currentStackLocation().fileObject;
    freePool(file->context);
    file->context = nullptr;
    irp.ioStatus = {status::kSuccess, 0};
    completeRequest(irp);
    return status::kSuccess;
}

NtStatus succeed(DeviceObject&, Irp& irp) {
    irp.ioStatus = {status::kSuccess, 0};
    completeRequest(irp);
    return status::kSuccess;
}

NtStatus entry(DriverObject& driver, std::string_view) {
    driver.majorFunction[kIrpMjCreate] = create;
    driver.majorFunction[kIrpMjCleanup] = succeed;
    driver.majorFunction[kIrpMjClose] = close;
    driver.majorFunction[kIrpMjDeviceControl] = control;
    driver.majorFunction[kIrpMjInternalDeviceControl] = control;
    return status::kSuccess;
}

std::map<const DeviceObject*, std::string>& tapNames() {
    static std::map<const DeviceObject*, std::string> names;
    return names;
}

NtStatus tapCompletion(DeviceObject* device, Irp& irp, void*) {
    state().completions.push_back(tapNames()[device]);
    // Passes the pending mark up to the next level, so that the devices above also see that the
    // request was pending.
    if (irp.pendingReturned) irp.markPending();
    return status::kSuccess;
}

NtStatus tapDispatch(DeviceObject& device, Irp& irp) {
    state().order.push_back(tapNames()[&device]);
    irp.copyCurrentStackLocationToNext();
    // The routine is stored in the next stack location, so it is set after the copy. The three
    // flags ask for it on success, error and cancellation.
    irp.setCompletionRoutine(tapCompletion, nullptr, true, true, true);
    return callDriver(*device.attachedTo, irp);
}

NtStatus tapEntry(DriverObject& driver, std::string_view) {
    driver.majorFunction.fill(tapDispatch);
    return status::kSuccess;
}

}  // namespace

State& state() {
    static State instance;
    return instance;
}

kern::DriverObject* load() {
    state() = State{};
    NtStatus result = 0;
    DriverObject* driver = loadDriver("echo", entry, result);
    DeviceObject* device = nullptr;
    createDevice(*driver, 0, kDeviceName, kFileDeviceUnknown, 0, device);
    // While this flag is set the device still counts as initializing; clearing it is the last step
    // of making the device usable.
    device->flags &= ~kDoDeviceInitializing;
    createSymbolicLink(kLinkName, kDeviceName);
    return driver;
}

void unload(kern::DriverObject& driver) {
    deleteSymbolicLink(kLinkName);
    deleteDevice(*driver.devices.front());
    unloadDriver(driver);
}

kern::DeviceObject* attachTap(const std::string& name, kern::DeviceObject& target) {
    NtStatus result = 0;
    DriverObject* driver = loadDriver(name, tapEntry, result);
    DeviceObject* device = nullptr;
    createDevice(*driver, 0, "", kFileDeviceUnknown, 0, device);
    // The dispatch routine looks the name up by device, so it is entered before requests can reach
    // the tap.
    tapNames()[device] = name;
    attachDeviceToDeviceStack(*device, target);
    device->flags &= ~kDoDeviceInitializing;
    return device;
}

}  // namespace echo
