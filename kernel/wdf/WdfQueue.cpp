// Queues, requests and I/O targets.

#include "kernel/IoControl.h"
#include "kernel/wdf/WdfObjects.h"

namespace kern::wdf {

namespace {

// Frees the framework's record of a presented request and leaves the IRP alone. Callers take their
// reference to the IRP beforehand, because the request that led to it is gone afterwards.
void release(Request& request) { deleteInPool(&request); }

struct Buffer {
    void* address;
    std::size_t length;
};

NtStatus retrieve(Request& request, std::size_t minimumRequiredSize, bool output, void** buffer,
                  std::size_t* length) {
    *buffer = nullptr;
    Irp& irp = *request.irp;
    const auto& parameters = irp.currentStackLocation().parameters.deviceIoControl;
    const TransferMethod method = transferMethodOf(parameters.ioControlCode);
    // With this method the I/O manager passes the caller's raw addresses and makes no system
    // buffer, so there is nothing to hand out here.
    if (method == TransferMethod::Neither) return status::kInvalidDeviceRequest;

    // Input comes from the system buffer for the buffered and the direct methods alike. Buffered
    // output uses that same buffer, so a driver that writes its output first overwrites its input.
    Buffer found{irp.systemBuffer, parameters.inputBufferLength};
    if (output) {
        found.length = parameters.outputBufferLength;
        if (method != TransferMethod::Buffered) {
            // For the direct methods the output buffer is described by the MDL, which is absent
            // when the caller gave none; the null address is then refused below.
            found.address = irp.mdlAddress ? systemAddressForMdl(*irp.mdlAddress) : nullptr;
        }
    }
    // An empty buffer fails even with a minimum of 0. With a minimum of 16, a length of 8 fails
    // and a length of 64 succeeds and reports 64, not 16.
    if (!found.address || found.length == 0 || found.length < minimumRequiredSize) {
        return status::kBufferTooSmall;
    }
    *buffer = found.address;
    if (length) *length = found.length;
    return status::kSuccess;
}

}  // namespace

IoQueueConfig ioQueueConfigInitDefaultQueue(IoQueueDispatchType dispatchType) {
    IoQueueConfig config;
    config.dispatchType = dispatchType;
    config.defaultQueue = true;
    return config;
}

NtStatus ioQueueCreate(Device& device, const IoQueueConfig& config,
                       const ObjectAttributes* attributes, Queue** queue) {
    if (queue) *queue = nullptr;
    // Only a device's default queue is built so far.
    if (!config.defaultQueue || device.defaultQueue) return status::kInvalidParameter;
    auto* created = newInPool<Queue>(device.driver->tag);
    if (!created) return status::kInsufficientResources;
    const NtStatus result = created->allocateContext(attributes, device.driver->tag);
    // The device is linked to the queue only after this check, so a failure leaves it without a
    // default queue and the driver may try again.
    if (!ntSuccess(result)) {
        deleteInPool(created);
        return result;
    }
    created->device = &device;
    created->config = config;
    device.defaultQueue = created;
    if (queue) *queue = created;
    return status::kSuccess;
}

Device& ioQueueGetDevice(Queue& queue) { return *queue.device; }

bool presentDeviceControl(Device& device, Irp& irp) {
    Queue* queue = device.defaultQueue;
    // False leaves the IRP untouched, and dispatch goes on to pass it down or complete it.
    if (!queue || !queue->config.evtIoDeviceControl) return false;
    auto* request = newInPool<Request>(device.driver->tag);
    if (!request) {
        irp.ioStatus = {status::kInsufficientResources, 0};
        completeRequest(irp);
        return true;
    }
    request->irp = &irp;
    request->queue = queue;
    // Must come before the callback, which may complete the IRP at once; dispatch returns pending
    // for it, and the two have to agree.
    irp.markPending();
    const auto& parameters = irp.currentStackLocation().parameters.deviceIoControl;
    // A parallel queue without a limit presents every request at once, on the caller's thread.
    queue->config.evtIoDeviceControl(*queue, *request, parameters.outputBufferLength,
                                     parameters.inputBufferLength, parameters.ioControlCode);
    return true;
}

NtStatus requestRetrieveInputBuffer(Request& request, std::size_t minimumRequiredSize,
                                    void** buffer, std::size_t* length) {
    return retrieve(request, minimumRequiredSize, false, buffer, length);
}

NtStatus requestRetrieveOutputBuffer(Request& request, std::size_t minimumRequiredSize,
                                     void** buffer, std::size_t* length) {
    return retrieve(request, minimumRequiredSize, true, buffer, length);
}

bool requestCallerIsAdministrator(const Request& request) {
    // Kernel-mode callers pass without the administrator check.
    return request.irp->requestorMode == ProcessorMode::Kernel ||
           request.irp->callerIsAdministrator;
}

void requestComplete(Request& request, NtStatus status) {
    // Keeps the byte count already in the IRP, for a driver that set it there or has none to
    // report.
    requestCompleteWithInformation(request, status, request.irp->ioStatus.information);
}

void requestCompleteWithInformation(Request& request, NtStatus status,
                                    std::uintptr_t information) {
    // The request is released before the IRP completes, so neither may be used by the driver once
    // this is called.
    Irp& irp = *request.irp;
    release(request);
    irp.ioStatus = {status, information};
    completeRequest(irp);
}

void requestFormatRequestUsingCurrentType(Request& request) {
    // Gives the next driver a copy of the parameters. It has to precede requestSend, which passes
    // the IRP on without filling in the next stack location.
    request.irp->copyCurrentStackLocationToNext();
}

bool requestSend(Request& request, IoTarget& target, const RequestSendOptions* options) {
    if (request.driverCreated) return sendDriverRequest(request, target, options);
    const std::uint32_t flags = options ? options->flags : 0;
    // A request the framework presented can only be sent without waiting for its return. Each
    // refusal here leaves the reason for requestGetStatus, and the request stays with the driver,
    // which must still complete it.
    if (!(flags & kRequestSendOptionSendAndForget)) {
        request.status = status::kNotSupported;
        return false;
    }
    // A request sent and forgotten cannot be timed: nothing would be left to cancel it.
    if (flags & kRequestSendOptionTimeout) {
        request.status = status::kInvalidParameter;
        return false;
    }
    if (!target.started) {
        request.status = status::kInvalidDeviceState;
        return false;
    }
    Irp& irp = *request.irp;
    // From here the lower drivers own the IRP and will complete it. A true result therefore means
    // the request no longer exists and its status cannot be asked.
    release(request);
    callDriver(*target.device, irp);
    return true;
}

NtStatus requestGetStatus(const Request& request) { return request.status; }

// Sends are refused while this is false, so start sets it only after the devices below have
// started, and removal clears it before the device goes.
void ioTargetStart(IoTarget& target) { target.started = true; }

void ioTargetStop(IoTarget& target) { target.started = false; }

}  // namespace kern::wdf
