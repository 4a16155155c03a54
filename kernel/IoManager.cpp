/*
 * Turns opens, closes and control requests on handles into request packets sent to the top of a
 * device's stack. Each packet is paired with an operation: the packet shares ownership of it,
 * while the operation keeps a plain pointer back that completion clears. A packet is built, its
 * next location filled, and then sent, because sending hands it over to the drivers. The handle
 * table and the transfer log share one mutex, which is released before a request is sent, since
 * completion takes it again to log.
 */
#include "kernel/IoManager.h"

#include <map>
#include <mutex>

#include "kernel/BugCheck.h"
#include "kernel/RequestBuffers.h"
#include "kernel/Reset.h"

namespace kern {

FileObject::FileObject(DeviceObject& device, std::string name, AccessMask grantedAccess,
                       IoMode mode, Caller caller)
    : device_(&device),
      name_(std::move(name)),
      grantedAccess_(grantedAccess),
      mode_(mode),
      caller_(caller) {
    // Pairs with the dereference in the destructor, so the device stays referenced for as long as
    // the open file exists.
    referenceDevice(device);
}

FileObject::~FileObject() { dereferenceDevice(*device_); }

namespace {

struct IoManagerState {
    std::mutex mutex;
    // Ownership is shared with the packets under way, so removing a handle does not destroy a file
    // that a request still uses.
    std::map<Handle, std::shared_ptr<FileObject>> handles;
    // Handles run 4, 8, 12 and so on, which keeps 0 free to mean no handle.
    Handle nextHandle = 4;
    std::vector<TransferRecord> log;
};

IoManagerState& io() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static IoManagerState& instance = *new IoManagerState;
    return instance;
}

// Reduces generic and specific rights to the two bits a control code can require. kGenericAll
// gives both, kGenericRead gives just kFileReadAccess, and a desired access of 0 grants nothing,
// which still admits codes that require kFileAnyAccess.
AccessMask grantedAccessFor(AccessMask desired) {
    AccessMask granted = 0;
    if (desired & (kGenericRead | kGenericAll | kFileReadAccess)) granted |= kFileReadAccess;
    if (desired & (kGenericWrite | kGenericAll | kFileWriteAccess)) granted |= kFileWriteAccess;
    return granted;
}

}  // namespace

// The I/O manager's access to the operations it drives.
class IoManagerAccess {
public:
    // Gives an early refusal the same shape as a sent request: the event is already set and there
    // is no packet, so cancelling it answers false.
    static std::shared_ptr<IoOperation> finished(NtStatus status) {
        auto operation = std::make_shared<IoOperation>();
        operation->result_ = {status, 0};
        operation->done_.set();
        return operation;
    }

    // A request for the top of the file's stack, with `major` in the next location.
    static Irp* build(const std::shared_ptr<FileObject>& file, std::uint8_t major,
                      std::shared_ptr<IoOperation>& operation) {
        // The packet starts at the top of the stack, so the number of locations comes from the top
        // device and not from the one the file was opened on.
        DeviceObject& top = attachedDeviceTop(file->device());
        Irp* irp = allocateIrp(top.stackSize);
        if (!irp) return nullptr;
        IoStackLocation& next = irp->nextStackLocation();
        next.majorFunction = major;
        next.fileObject = file.get();
        irp->requestorMode = ProcessorMode::User;
        irp->callerIsAdministrator = file->caller().administrator;
        // The stack locations carry the file as a plain pointer; this shared reference keeps it
        // alive until the packet is freed.
        irp->file = file;
        irp->finisher = finish;
        operation = std::make_shared<IoOperation>();
        operation->irp_ = irp;
        irp->operation = operation;
        return irp;
    }

    static std::shared_ptr<IoOperation> send(Irp* irp) {
        // Taken before the call, because the packet may be completed and freed by the time
        // callDriver returns. Nothing below may touch irp.
        std::shared_ptr<IoOperation> operation = irp->operation;
        DeviceObject& top = attachedDeviceTop(irp->file->device());
        const NtStatus returned = callDriver(top, *irp);
        // Any answer but pending promises that completion has already run; otherwise a waiter
        // could wait forever. Pending together with done is allowed, as the request may complete
        // before the call returns.
        if (returned != status::kPending && !operation->done()) {
            bugCheck("a driver returned without completing a request it did not mark pending");
        }
        return operation;
    }

    static void finish(Irp& irp) {
        // Keeps the operation alive past freeIrp, which destroys the packet's own members.
        std::shared_ptr<IoOperation> operation = std::move(irp.operation);
        // Must come before the record is filled: it checks Information against the caller's buffer
        // length and copies a buffered answer into callerOutput, which the record then reads.
        releaseControlBuffers(irp);
        if (operation->record_) {
            TransferRecord& record = *operation->record_;
            record.status = irp.ioStatus.status;
            if (!ntError(irp.ioStatus.status)) {
                record.output.assign(irp.callerOutput, irp.callerOutput + irp.ioStatus.information);
            }
            IoManagerState& state = io();
            std::lock_guard lock(state.mutex);
            state.log.push_back(std::move(record));
        }
        // The order matters: the result is stored before the event wakes a waiter that will read
        // it, and the pointer is cleared before the packet it names is freed.
        operation->result_ = irp.ioStatus;
        operation->irp_ = nullptr;
        freeIrp(&irp);
        operation->done_.set();
    }

    // True means that the packet was still under way, not that a driver acted on it: the answer of
    // cancelIrp is dropped, so a request with no cancel routine also gives true.
    static bool cancel(IoOperation& operation) {
        if (!operation.irp_) return false;
        cancelIrp(*operation.irp_);
        return true;
    }

    static void startRecord(IoOperation& operation, const FileObject& file, std::uint32_t code,
                            const void* input, std::uint32_t inputLength) {
        const auto* bytes = static_cast<const std::uint8_t*>(input);
        // The input is copied before sending, so the record keeps it even when the caller uses one
        // buffer for input and output. Status and output are filled in at completion.
        operation.record_ = TransferRecord{file.name(), code, {bytes, bytes + inputLength}, {}, 0};
    }
};

NtStatus IoOperation::wait(std::optional<std::chrono::nanoseconds> timeout) {
    return done_.wait(timeout);
}

bool IoOperation::cancel() { return IoManagerAccess::cancel(*this); }

NtStatus createFile(std::string_view path, AccessMask desiredAccess, IoMode mode,
                    const Caller& caller, Handle& handle) {
    // Each failure path below leaves this 0, which is never a handle.
    handle = 0;
    std::string remainder;
    DeviceObject* device = lookupDeviceForOpen(path, remainder);
    if (!device) return status::kObjectNameNotFound;
    // A name below the device is checked against the device's security only when the device
    // asks for it; otherwise its driver alone decides.
    const bool checked = remainder.empty() || (device->characteristics & kFileDeviceSecureOpen);
    if (checked && device->administratorsOnly && !caller.administrator) return status::kAccessDenied;

    auto file = std::make_shared<FileObject>(*device, std::string(path),
                                             grantedAccessFor(desiredAccess), mode, caller);
    std::shared_ptr<IoOperation> operation;
    Irp* irp = IoManagerAccess::build(file, kIrpMjCreate, operation);
    if (!irp) return status::kInsufficientResources;
    irp->nextStackLocation().parameters.create.desiredAccess = desiredAccess;
    IoManagerAccess::send(irp)->wait();
    // A handle is made only after the drivers accept the create request. When they refuse, the
    // file object is dropped without cleanup or close requests.
    const NtStatus result = operation->result().status;
    if (!ntSuccess(result)) return result;

    IoManagerState& state = io();
    std::lock_guard lock(state.mutex);
    handle = state.nextHandle;
    state.nextHandle += 4;
    state.handles.emplace(handle, std::move(file));
    return result;
}

NtStatus closeHandle(Handle handle) {
    std::shared_ptr<FileObject> file;
    {
        IoManagerState& state = io();
        std::lock_guard lock(state.mutex);
        auto it = state.handles.find(handle);
        if (it == state.handles.end()) return status::kInvalidHandle;
        // The file leaves the table under the lock, so a second close of the same handle finds
        // nothing, and the requests below run with the lock released.
        file = std::move(it->second);
        state.handles.erase(it);
    }
    // A deleted device's drivers may be gone: its open files close without a word to them.
    if (file->device().deletePending) return status::kSuccess;
    // Cleanup goes first, and the close packet is built only when cleanup has completed.
    for (std::uint8_t major : {kIrpMjCleanup, kIrpMjClose}) {
        std::shared_ptr<IoOperation> operation;
        Irp* irp = IoManagerAccess::build(file, major, operation);
        if (!irp) return status::kInsufficientResources;
        IoManagerAccess::send(irp)->wait();
    }
    return status::kSuccess;
}

std::shared_ptr<FileObject> referenceFile(Handle handle) {
    IoManagerState& state = io();
    std::lock_guard lock(state.mutex);
    auto it = state.handles.find(handle);
    return it == state.handles.end() ? nullptr : it->second;
}

std::shared_ptr<IoOperation> startDeviceIoControl(Handle handle, std::uint32_t code,
                                                  const void* input, std::uint32_t inputLength,
                                                  void* output, std::uint32_t outputLength) {
    std::shared_ptr<FileObject> file = referenceFile(handle);
    if (!file) return IoManagerAccess::finished(status::kInvalidHandle);
    const AccessMask required = requiredAccessOf(code);
    // Every required bit must be granted: a code that requires kFileWriteAccess (2) on a handle
    // granted only kFileReadAccess (1) gives 2 & 1 = 0, which is not 2, so it is refused.
    if ((required & file->grantedAccess()) != required) {
        return IoManagerAccess::finished(status::kAccessDenied);
    }
    if (file->device().deletePending) return IoManagerAccess::finished(status::kDeletePending);

    std::shared_ptr<IoOperation> operation;
    Irp* irp = IoManagerAccess::build(file, kIrpMjDeviceControl, operation);
    if (!irp) return IoManagerAccess::finished(status::kInsufficientResources);
    if (attachControlBuffers(*irp, code, input, inputLength, output, outputLength) !=
        status::kSuccess) {
        // The packet was never sent, so no finisher will run and it has to be freed here.
        freeIrp(irp);
        return IoManagerAccess::finished(status::kInsufficientResources);
    }
    IoManagerAccess::startRecord(*operation, *file, code, input, inputLength);
    return IoManagerAccess::send(irp);
}

std::vector<TransferRecord> transferLog() {
    IoManagerState& state = io();
    std::lock_guard lock(state.mutex);
    return state.log;
}

void clearTransferLog() {
    IoManagerState& state = io();
    std::lock_guard lock(state.mutex);
    state.log.clear();
}

void resetIoManager() {
    IoManagerState& state = io();
    std::lock_guard lock(state.mutex);
    // Dropping the files sends no cleanup or close requests. As numbering restarts at 4, a handle
    // kept from before the reset may later name a different file.
    state.handles.clear();
    state.nextHandle = 4;
    state.log.clear();
}

}  // namespace kern
