// Requests a driver creates and sends itself: formatted as internal device controls for a target,
// sent with a completion routine, timed, cancelled, reused; and the synchronous sends built on
// them.

#include <algorithm>
#include <new>
#include <utility>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/wdf/WdfObjects.h"

namespace kern::wdf {

namespace {

// A relative time-out in 100 ns units (negative) as virtual time.
sim::Nanos relativeTimeout(std::int64_t timeout) { return -timeout * 100; }

// Ends each send of a driver-created request: it disarms the timer, works out the result, gives
// the request back and calls the driver's routine. It may run inside callDriver, before the send
// has returned.
NtStatus onTargetCompletion(DeviceObject*, Irp& irp, void* context) {
    Request& request = *static_cast<Request*>(context);
    if (request.timer) sim::clock().cancel(request.timer);
    request.timer = 0;
    // Cancelling the timer does not recall a DPC already queued. That DPC holds its own share of
    // this cell, finds null in it and leaves the request alone, even if it has been freed
    // meanwhile.
    if (request.timeUpTarget) *request.timeUpTarget = nullptr;
    request.timeUpTarget.reset();
    NtStatus result = irp.ioStatus.status;
    // The framework cancelled it when its time was up: the sender sees the time-out.
    if (request.timedOut && result == status::kCancelled) result = status::kIoTimeout;
    const RequestCompletionParams params{result, irp.ioStatus.information, request.urb};
    // The request must be whole again before the callback, which may delete it or send it anew:
    // the IRP is back in reserve, and underWay is false, without which both would be refused.
    request.spareIrp = &irp;
    request.irp = nullptr;
    request.underWay = false;
    request.status = result;
    request.information = params.information;
    IoTarget& target = *request.sentTo;
    if (request.completion) {
        ReturnCheck check("EvtRequestCompletionRoutine");
        request.completion(request, target, params, request.completionContext);
    }
    // The request is the driver's again (it may have been deleted or sent anew): untouched.
    return status::kMoreProcessingRequired;
}

// In the framework's timer DPC.
void timeUp(Request& request) {
    // The clock event has fired, so there is nothing left to cancel when the completion arrives.
    request.timer = 0;
    request.timeUpTarget.reset();
    if (!request.underWay) return;
    // Set before the cancel, because the IRP may complete within cancelIrp and the completion
    // routine reads this flag.
    request.timedOut = true;
    cancelIrp(*request.irp);
}

}  // namespace

void freeRequest(Request& request) {
    // The IRP's completion routine holds a pointer to this request, so freeing it now would leave
    // that pointer dangling.
    if (request.underWay) bugCheck("a request was deleted while it was under way");
    if (request.spareIrp) freeIrp(request.spareIrp);
    freeMemories(request.memories);
    // Leaves the owner's list, so that the device's deletion does not come upon a freed request.
    std::erase(request.owner->requests, &request);
    request.freeContext();
    deleteInPool(&request);
}

namespace {

// Waits for a request sent with `options` to end; its status.
NtStatus sendAndWait(Request& request, IoTarget& target, const RequestSendOptions* options) {
    RequestCompletionRoutine routine = request.completion;
    void* context = request.completionContext;
    // The driver's own routine is held back for a synchronous send, since the caller learns the
    // outcome from the return value. It is put back on both ways out.
    request.completion = nullptr;
    if (!requestSend(request, target, options)) {
        request.completion = routine;
        request.completionContext = context;
        return request.status;
    }
    // onTargetCompletion clears underWay. If the target completed the IRP within the send, the
    // condition already holds.
    waitUntil([&request] { return !request.underWay; }, std::nullopt,
              "waiting for a request sent synchronously");
    request.completion = routine;
    request.completionContext = context;
    return request.status;
}

}  // namespace

NtStatus requestCreate(const ObjectAttributes* attributes, IoTarget* target, Request** request) {
    *request = nullptr;
    // An explicit parent device comes before the target's owner. The owner supplies the pool tag
    // and keeps the request in its list, so a request with neither is refused.
    Device* owner = attributes && attributes->parent.device ? attributes->parent.device
                    : target                                 ? target->owner
                                                             : nullptr;
    if (!owner) return status::kInvalidParameter;
    auto* created = newInPool<Request>(owner->driver->tag);
    if (!created) return status::kInsufficientResources;
    const NtStatus result = created->allocateContext(attributes, owner->driver->tag);
    if (!ntSuccess(result)) {
        deleteInPool(created);
        return result;
    }
    created->driverCreated = true;
    created->owner = owner;
    owner->requests.push_back(created);
    *request = created;
    return status::kSuccess;
}

void objectDelete(Request& request) {
    if (!request.driverCreated) bugCheck("WdfObjectDelete on a request the framework presented");
    freeRequest(request);
}

void requestSetCompletionRoutine(Request& request, RequestCompletionRoutine routine,
                                 void* context) {
    request.completion = routine;
    request.completionContext = context;
}

NtStatus requestReuse(Request& request, const RequestReuseParams& params) {
    // The parameter structure must say it is 24 bytes long.
    if (params.size != 24) return status::kInvalidParameter;
    if (!request.driverCreated || request.underWay) return status::kInvalidDeviceRequest;
    // Clears the formatting, so the request must be formatted again before the next send. The
    // completion routine, the context, the memories and the spare IRP are kept.
    request.status = params.status;
    request.formattedFor = nullptr;
    request.ioctl = 0;
    request.arguments = {};
    request.urb = nullptr;
    request.timedOut = false;
    return status::kSuccess;
}

bool requestCancelSentRequest(Request& request) {
    if (!request.driverCreated || !request.underWay) return false;
    // A caller already above dispatch level stays where it is, since the larger of the two levels
    // is taken.
    IrqlRaise atDispatch(std::max(currentIrql(), kDispatchLevel));
    cancelIrp(*request.irp);
    // True means the cancel was asked for, not that the request has ended: its completion still
    // arrives through onTargetCompletion, possibly before this returns, and may carry another
    // status than cancelled.
    return true;
}

bool sendDriverRequest(Request& request, IoTarget& target, const RequestSendOptions* options) {
    const std::uint32_t flags = options ? options->flags : 0;
    // The checks run before anything is changed but the status, so a refused request keeps its
    // spare IRP and its formatting.
    if (request.underWay || !request.formattedFor) {
        request.status = status::kInvalidDeviceRequest;
        return false;
    }
    // Send-and-forget is refused because the request needs its completion to get the IRP back. A
    // time-out must be negative, that is relative; zero and absolute times are invalid.
    if ((flags & kRequestSendOptionSendAndForget) ||
        ((flags & kRequestSendOptionTimeout) && options->timeout >= 0)) {
        request.status = status::kInvalidParameter;
        return false;
    }
    if (!target.started) {
        request.status = status::kInvalidDeviceState;
        return false;
    }
    // Takes the IRP out of the request, so that spareIrp cannot point at one that is freed or
    // under way.
    Irp* irp = std::exchange(request.spareIrp, nullptr);
    // An IRP is reused only if it has exactly the stack locations this target needs: a spare with
    // 3 is freed and replaced for a target that needs 2. Rebuilding it in place wipes the status,
    // stack position and cancel state of the last send.
    if (irp && irp->stackCount() == target.device->stackSize) {
        irp->~Irp();
        new (irp) Irp(target.device->stackSize);
    } else {
        if (irp) freeIrp(irp);
        irp = allocateIrp(target.device->stackSize);
    }
    if (!irp) {
        request.status = status::kInsufficientResources;
        return false;
    }
    // The next location is the one the target's driver will see as its current one, so the control
    // code and arguments go there.
    IoStackLocation& next = irp->nextStackLocation();
    next.majorFunction = kIrpMjInternalDeviceControl;
    next.parameters.deviceIoControl.ioControlCode = request.ioctl;
    next.parameters.others.argument1 = request.arguments[0];
    next.parameters.others.argument2 = request.arguments[1];
    next.parameters.others.argument3 = request.arguments[2];
    next.parameters.others.argument4 = request.arguments[3];
    irp->requestorMode = ProcessorMode::Kernel;
    irp->setCompletionRoutine(onTargetCompletion, &request, true, true, true);
    // All of this state is set before callDriver, as the target may complete the IRP inside that
    // call and onTargetCompletion reads it.
    request.irp = irp;
    request.underWay = true;
    request.timedOut = false;
    request.sentTo = &target;
    request.status = status::kPending;
    if (flags & kRequestSendOptionTimeout) {
        // The time-out cancels the request from the framework's DPC, a context of its own,
        // never inside the clock event (or whatever context moved the clock).
        auto target = std::make_shared<Request*>(&request);
        // The request and the timer share this cell, so it outlives whichever of them lets go
        // first.
        request.timeUpTarget = target;
        // A time-out of -10,000 units of 100 ns becomes 1,000,000 ns, so the event fires after 1
        // ms of virtual time.
        request.timer = sim::clock().scheduleAfter(relativeTimeout(options->timeout), [target] {
            queueContext(ContextKind::Dpc, "framework request timer", [target] {
                if (*target) timeUp(**target);
            });
        });
    }
    // The request is not touched after this call, since its completion routine may already have
    // deleted it.
    callDriver(*target.device, *irp);
    return true;
}

void formatInternalIoctl(Request& request, IoTarget& target, std::uint32_t ioctl,
                         std::array<void*, 4> arguments) {
    request.formattedFor = &target;
    request.ioctl = ioctl;
    request.arguments = arguments;
    // Formatting drops the URB of an earlier use, so a caller with one must set it afterwards, as
    // sendSynchronously does.
    request.urb = nullptr;
}

NtStatus sendSynchronously(IoTarget& target, Request* given, const RequestSendOptions* options,
                           std::uint32_t ioctl, std::array<void*, 4> arguments, void* urb,
                           std::uintptr_t* information) {
    Request* request = given;
    // Without a request from the caller a temporary one is made, owned by the target's device, and
    // deleted before returning. A caller's own request must be driver-created and idle, and stays
    // the caller's.
    if (!request) {
        ObjectAttributes attributes;
        attributes.parent.device = target.owner;
        const NtStatus created = requestCreate(&attributes, &target, &request);
        if (!ntSuccess(created)) return created;
    } else if (!request->driverCreated || request->underWay) {
        return status::kInvalidDeviceRequest;
    }
    formatInternalIoctl(*request, target, ioctl, arguments);
    request->urb = urb;
    const NtStatus result = sendAndWait(*request, target, options);
    // Copied out before the temporary request is freed, and so is the result above.
    if (information) *information = request->information;
    if (!given) freeRequest(*request);
    return result;
}

namespace {

void* bufferOf(const MemoryDescriptor* descriptor) {
    if (!descriptor) return nullptr;
    if (descriptor->type == MemoryDescriptor::Type::Buffer) return descriptor->buffer;
    // A descriptor of a memory object points offset bytes into its buffer: with an offset of 16
    // the target gets the address of the 17th byte. The offset is not checked against the memory's
    // size here.
    return static_cast<std::uint8_t*>(descriptor->memory->buffer) + descriptor->offset;
}

}  // namespace

NtStatus ioTargetSendInternalIoctlOthersSynchronously(
    IoTarget& target, Request* request, std::uint32_t ioctl, const MemoryDescriptor* argument1,
    const MemoryDescriptor* argument2, const MemoryDescriptor* argument4,
    const RequestSendOptions* options, std::uintptr_t* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    std::uintptr_t information = 0;
    const NtStatus result = sendSynchronously(
        target, request, options, ioctl,
        {bufferOf(argument1), bufferOf(argument2), nullptr, bufferOf(argument4)}, nullptr,
        &information);
    if (bytesReturned) *bytesReturned = information;
    return result;
}

}  // namespace kern::wdf
