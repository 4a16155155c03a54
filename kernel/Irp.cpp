/*
 * Moves request packets down and back up their stack locations, and builds the requests that
 * kernel-mode code sends. The current index starts one past the last location, drops by one with
 * each callDriver, and climbs again in completeRequest until the finisher takes the packet.
 * Control buffers are attached to the next location before the first send and released by the
 * finisher before the packet is freed.
 */
#include "kernel/Irp.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/BugCheck.h"
#include "kernel/Device.h"
#include "kernel/Event.h"
#include "kernel/IoControl.h"
#include "kernel/Pool.h"
#include "kernel/RequestBuffers.h"

namespace kern {

namespace {
constexpr PoolTag kIrpTag = poolTag("Irp ");
}

// Starting at stackSize means that no driver holds the request yet; the first callDriver moves it
// to the top location, stackSize - 1.
Irp::Irp(std::uint8_t stackSize) : stack_(stackSize), current_(stackSize) {}

IoStackLocation& Irp::currentStackLocation() {
    if (current_ >= stackCount()) bugCheck("no driver holds the request");
    return stack_[current_];
}

IoStackLocation& Irp::nextStackLocation() {
    if (current_ == 0) bugCheck("the request has no stack location left");
    // Lower drivers have lower indexes, so the holder at 2 fills location 1, and the holder at 0
    // has nothing below it.
    return stack_[current_ - 1];
}

void Irp::skipCurrentStackLocation() {
    // Called for its check alone: the request must have a holder. The increment is undone by
    // callDriver, so in a stack of three the holder at 2 goes to 3 and the next driver gets
    // location 2 again.
    currentStackLocation();
    ++current_;
}

void Irp::copyCurrentStackLocationToNext() {
    IoStackLocation& next = nextStackLocation();
    next = currentStackLocation();
    // The copied routine belongs to the driver above and stays in the current location; left here
    // too, it would run twice on the way up.
    next.completionRoutine = nullptr;
    next.context = nullptr;
    next.control = 0;
}

void Irp::setCompletionRoutine(CompletionRoutine routine, void* context, bool onSuccess,
                               bool onError, bool onCancel) {
    // The routine is stored in the lower driver's location, so set it after copying the location,
    // which clears it. After a skip, the next location is the holder's own, and setting a routine
    // would overwrite the one from the driver above.
    IoStackLocation& next = nextStackLocation();
    next.completionRoutine = routine;
    next.context = context;
    next.control = static_cast<std::uint8_t>((onSuccess ? kSlInvokeOnSuccess : 0) |
                                             (onError ? kSlInvokeOnError : 0) |
                                             (onCancel ? kSlInvokeOnCancel : 0));
}

void Irp::markPending() {
    // The builder's own completion routine runs with no location of its own: nothing to mark.
    if (current_ < stackCount()) stack_[current_].control |= kSlPendingReturned;
}

Irp* allocateIrp(std::uint8_t stackSize) { return newInPool<Irp>(kIrpTag, stackSize); }

void freeIrp(Irp* irp) { deleteInPool(irp); }

NtStatus callDriver(DeviceObject& device, Irp& irp) {
    if (irp.current_ == 0) bugCheck("the request has no stack location left for the next driver");
    --irp.current_;
    IoStackLocation& location = irp.stack_[irp.current_];
    // Completion and cancellation read this to find the device of the driver that holds the
    // request.
    location.deviceObject = &device;
    DispatchRoutine routine = device.driver->majorFunction[location.majorFunction];
    // The packet may already be completed and freed when this returns, so a caller should go by
    // the returned status unless it knows the packet is still its own.
    return routine(device, irp);
}

void completeRequest(Irp& irp) {
    if (irp.completed_) bugCheck("a request was completed twice");
    if (irp.ioStatus.status == status::kPending) bugCheck("a request was completed as pending");
    // A routine left set could be called by cancelIrp on a request that is already finished. The
    // driver has to swap it out first.
    if (irp.cancelRoutine_.load()) bugCheck("a request was completed with its cancel routine set");
    irp.completed_ = true;

    // From the holder's location up: each location's completion routine was set by the driver
    // above it, which becomes the holder again while its routine runs.
    for (int location = irp.current_; location < irp.stackCount(); ++location) {
        IoStackLocation& done = irp.stack_[location];
        // The driver above becomes the holder. With three locations completed from 0, the index
        // goes 1, 2, 3, and at 3 the routine belongs to the builder and gets a null device.
        irp.current_ = location + 1;
        irp.pendingReturned = (done.control & kSlPendingReturned) != 0;
        const NtStatus s = irp.ioStatus.status;
        // The cancel bit is tested apart from the status, so a cancelled request that ended in
        // success still reaches a routine set only for cancellation.
        const bool call = done.completionRoutine &&
                          ((ntSuccess(s) && (done.control & kSlInvokeOnSuccess)) ||
                           (!ntSuccess(s) && (done.control & kSlInvokeOnError)) ||
                           (irp.cancel && (done.control & kSlInvokeOnCancel)));
        if (call) {
            CompletionRoutine routine = done.completionRoutine;
            void* context = done.context;
            // Routine and context are saved first, then the location is wiped, so a routine that
            // sends the request down again finds a blank next location.
            done = IoStackLocation{};
            DeviceObject* holder =
                irp.current_ < irp.stackCount() ? irp.stack_[irp.current_].deviceObject : nullptr;
            // With status::kMoreProcessingRequired the routine's driver owns the request again:
            // it may complete it anew or free it, so it is not touched after that answer.
            irp.completed_ = false;
            // The index already names this routine's driver, so a later completeRequest resumes
            // from there and does not repeat the routines below.
            if (routine(holder, irp, context) == status::kMoreProcessingRequired) return;
            irp.completed_ = true;
        } else {
            // With no routine to do it, the pending mark is carried up here. A routine that does
            // run sees pendingReturned and has to call markPending itself.
            if (irp.pendingReturned) irp.markPending();
            done = IoStackLocation{};
        }
    }
    if (!irp.finisher) bugCheck("a request its driver built was completed to the top");
    irp.finisher(irp);
}

bool cancelIrp(Irp& irp) {
    // Set before the swap below: a driver that sets its cancel routine and then checks this flag
    // either sees the cancellation or has its routine called.
    irp.cancel = true;
    // The exchange lets just one side have the routine. A driver that clears it and gets null back
    // knows that cancellation has taken it.
    CancelRoutine routine = irp.cancelRoutine_.exchange(nullptr);
    if (!routine) return false;
    if (irp.current_ >= irp.stackCount()) {
        bugCheck("a cancel routine is set but no driver holds the request");
    }
    IrqlRaise atDispatch(kDispatchLevel);
    // The routine may complete and free the request, so irp is not used after this call.
    routine(*irp.stack_[irp.current_].deviceObject, irp);
    return true;
}

namespace {

void finishKernelRequest(Irp& irp) {
    releaseControlBuffers(irp);
    *irp.userIosb = irp.ioStatus;
    // The event pointer is read before the packet is freed, and the event is set last, because the
    // waiter may read the status block as soon as it wakes.
    Event* event = irp.userEvent;
    freeIrp(&irp);
    event->set();
}

}  // namespace

Irp* buildSynchronousRequest(std::uint8_t majorFunction, DeviceObject& target, Event& event,
                             IoStatusBlock& iosb) {
    Irp* irp = allocateIrp(target.stackSize);
    if (!irp) return nullptr;
    irp->nextStackLocation().majorFunction = majorFunction;
    irp->requestorMode = ProcessorMode::Kernel;
    irp->userEvent = &event;
    irp->userIosb = &iosb;
    irp->finisher = finishKernelRequest;
    return irp;
}

Irp* buildDeviceIoControlRequest(std::uint32_t code, DeviceObject& target, const void* input,
                                 std::uint32_t inputLength, void* output,
                                 std::uint32_t outputLength, bool internal, Event& event,
                                 IoStatusBlock& iosb) {
    Irp* irp = buildSynchronousRequest(internal ? kIrpMjInternalDeviceControl : kIrpMjDeviceControl,
                                       target, event, iosb);
    if (irp && attachControlBuffers(*irp, code, input, inputLength, output, outputLength) !=
                   status::kSuccess) {
        // An unsent packet has no completion to free it, and the caller's event and status block
        // stay untouched.
        freeIrp(irp);
        return nullptr;
    }
    return irp;
}

// Must run before the request is sent, since it writes to the next location. On failure no buffer
// stays attached, but the caller still owns the packet and frees it.
NtStatus attachControlBuffers(Irp& irp, std::uint32_t code, const void* input,
                              std::uint32_t inputLength, void* output,
                              std::uint32_t outputLength) {
    IoStackLocation& next = irp.nextStackLocation();
    irp.hasControlBuffers = true;
    next.parameters.deviceIoControl.ioControlCode = code;
    next.parameters.deviceIoControl.inputBufferLength = inputLength;
    next.parameters.deviceIoControl.outputBufferLength = outputLength;
    irp.callerOutput = static_cast<std::uint8_t*>(output);
    irp.callerOutputLength = outputLength;

    const TransferMethod method = transferMethodOf(code);
    if (method == TransferMethod::Neither) {
        next.parameters.deviceIoControl.type3InputBuffer = const_cast<void*>(input);
        irp.userBuffer = output;
        return status::kSuccess;
    }

    const bool buffered = method == TransferMethod::Buffered;
    // The buffered method uses one buffer both ways, so it must fit the larger side: 8 bytes in
    // and 32 out take 32. Direct methods keep only the input here.
    const std::uint32_t systemLength = buffered ? std::max(inputLength, outputLength) : inputLength;
    if (systemLength) {
        auto* system = static_cast<std::uint8_t*>(allocatePool(kSystemBufferTag, systemLength));
        if (!system) return status::kInsufficientResources;
        if (inputLength) std::memcpy(system, input, inputLength);
        // Fills the part beyond the input, 24 bytes in that example, so a driver that reports more
        // than it wrote returns a recognizable pattern. For direct methods this length is 0.
        std::memset(system + inputLength, kBufferPoison, systemLength - inputLength);
        irp.systemBuffer = system;
    }
    if (buffered) {
        irp.userBuffer = output;
        irp.copyBackOutput = true;
    } else if (outputLength) {
        // Both direct methods describe the caller's output buffer itself, so the driver works on
        // it in place and nothing is copied back.
        Mdl* mdl = newInPool<Mdl>(kMdlTag);
        if (!mdl) {
            freePool(irp.systemBuffer);
            irp.systemBuffer = nullptr;
            return status::kInsufficientResources;
        }
        mdl->address = static_cast<std::uint8_t*>(output);
        mdl->byteCount = outputLength;
        irp.mdlAddress = mdl;
    }
    return status::kSuccess;
}

void releaseControlBuffers(Irp& irp) {
    if (!irp.hasControlBuffers) return;
    const IoStatusBlock& result = irp.ioStatus;
    const bool usable = !ntError(result.status);
    // A kernel-mode caller of the neither method reads Information by the code's own rules.
    const bool checked = irp.requestorMode == ProcessorMode::User || irp.copyBackOutput;
    // Must come before the copy below, which trusts Information as its length. An answer of 40
    // bytes for a 32-byte buffer stops here instead of writing past its end.
    if (checked && usable && result.information > irp.callerOutputLength) {
        bugCheck("a driver answered " + std::to_string(result.information) +
                 " bytes of Information for an output buffer of " +
                 std::to_string(irp.callerOutputLength));
    }
    // Only a status that counts as an error suppresses the copy, so a warning still delivers its
    // bytes.
    if (irp.copyBackOutput && usable && result.information) {
        std::memcpy(irp.callerOutput, irp.systemBuffer, result.information);
    }
    if (irp.systemBuffer) freePool(irp.systemBuffer);
    irp.systemBuffer = nullptr;
    deleteInPool(irp.mdlAddress);
    irp.mdlAddress = nullptr;
}

}  // namespace kern
