#pragma once
// I/O request packets. A request carries one stack location per device of the stack it travels
// down; each driver reads its own location and fills the next one before passing the request on.
// Completion runs back up the stack, calling the completion routine each driver set on the way
// down, and finally hands the result to whoever built the request (the I/O manager for user
// mode, the kernel-mode builder's event and status block otherwise).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/Irql.h"
#include "kernel/Status.h"

namespace kern {

struct DeviceObject;
class Event;
class FileObject;
class Irp;
class IoOperation;

// A memory descriptor list: the caller's buffer itself, handed to a driver of a direct method.
struct Mdl {
    std::uint8_t* address = nullptr;
    std::uint32_t byteCount = 0;
    Mdl* next = nullptr;  // the next buffer of a chain (network data)
};

// The buffer the descriptor describes, addressable by the driver.
inline std::uint8_t* systemAddressForMdl(const Mdl& mdl) { return mdl.address; }

struct IoStatusBlock {
    NtStatus status = status::kSuccess;
    std::uintptr_t information = 0;
};

// Returns status::kMoreProcessingRequired to take the request back from completion (the routine's
// driver then owns it again); any other value lets completion go on up.
using CompletionRoutine = NtStatus (*)(DeviceObject* device, Irp& irp, void* context);
// Called at DISPATCH level when the request is cancelled; it must complete the request (perhaps
// later) with status::kCancelled.
using CancelRoutine = void (*)(DeviceObject& device, Irp& irp);

enum class ProcessorMode : std::uint8_t { Kernel, User };

// Control bits of a stack location.
constexpr std::uint8_t kSlPendingReturned = 0x01;
constexpr std::uint8_t kSlInvokeOnCancel = 0x20;
constexpr std::uint8_t kSlInvokeOnSuccess = 0x40;
constexpr std::uint8_t kSlInvokeOnError = 0x80;

struct IoStackLocation {
    std::uint8_t majorFunction = 0;
    std::uint8_t minorFunction = 0;
    std::uint8_t flags = 0;
    std::uint8_t control = 0;

    struct DeviceIoControlParameters {
        std::uint32_t outputBufferLength = 0;
        std::uint32_t inputBufferLength = 0;
        std::uint32_t ioControlCode = 0;
        void* type3InputBuffer = nullptr;  // the caller's input, for the neither method
    };
    struct CreateParameters {
        std::uint32_t desiredAccess = 0;
    };
    struct OtherParameters {
        void* argument1 = nullptr;
        void* argument2 = nullptr;
        void* argument3 = nullptr;
        void* argument4 = nullptr;
    };
    struct Parameters {
        DeviceIoControlParameters deviceIoControl;
        CreateParameters create;
        OtherParameters others;
    } parameters;

    DeviceObject* deviceObject = nullptr;
    FileObject* fileObject = nullptr;
    CompletionRoutine completionRoutine = nullptr;
    void* context = nullptr;
};

class Irp {
public:
    explicit Irp(std::uint8_t stackSize);
    Irp(const Irp&) = delete;
    Irp& operator=(const Irp&) = delete;

    IoStatusBlock ioStatus;
    void* systemBuffer = nullptr;  // buffered method: input in, output out
    Mdl* mdlAddress = nullptr;     // direct methods: the caller's output buffer
    void* userBuffer = nullptr;    // the caller's output buffer (buffered and neither methods)
    ProcessorMode requestorMode = ProcessorMode::Kernel;
    // Whether the user-mode caller has administrator rights (meaningless for kernel mode).
    bool callerIsAdministrator = false;
    bool pendingReturned = false;
    std::atomic<bool> cancel{false};

    std::uint8_t stackCount() const { return static_cast<std::uint8_t>(stack_.size()); }
    // The location of the driver now holding the request; a bug check when it holds none.
    IoStackLocation& currentStackLocation();
    // The location the holder fills for the driver below.
    IoStackLocation& nextStackLocation();
    // Passes the holder's own location down as it is (the next driver sees the same one).
    void skipCurrentStackLocation();
    // Fills the next location from the current one, without its completion routine.
    void copyCurrentStackLocationToNext();
    void setCompletionRoutine(CompletionRoutine routine, void* context, bool onSuccess,
                              bool onError, bool onCancel);
    // The holder will return status::kPending and complete the request later.
    void markPending();
    // Swaps in `routine` (null to clear) and returns the routine set before.
    CancelRoutine setCancelRoutine(CancelRoutine routine) {
        return cancelRoutine_.exchange(routine);
    }

    // Set by whoever builds the request: what happens when completion reaches the top.
    using Finisher = void (*)(Irp& irp);
    Finisher finisher = nullptr;
    // For a request built in kernel mode: where its result goes.
    Event* userEvent = nullptr;
    IoStatusBlock* userIosb = nullptr;
    // For a request of user mode: the operation the caller waits on, and the open file.
    std::shared_ptr<IoOperation> operation;
    std::shared_ptr<FileObject> file;
    // A device control request's buffers as its builder gave them, for the checks and the copy
    // back at completion.
    bool hasControlBuffers = false;
    std::uint8_t* callerOutput = nullptr;
    std::uint32_t callerOutputLength = 0;
    bool copyBackOutput = false;  // buffered method: the system buffer goes back to the caller

    // Free for the driver holding the request (a pending request's own bookkeeping).
    std::array<void*, 4> driverContext{};

private:
    friend NtStatus callDriver(DeviceObject& device, Irp& irp);
    friend void completeRequest(Irp& irp);
    friend bool cancelIrp(Irp& irp);

    std::vector<IoStackLocation> stack_;
    int current_;  // index of the current location; stackCount() when no driver holds it yet
    bool completed_ = false;
    std::atomic<CancelRoutine> cancelRoutine_{nullptr};
};

// A request with `stackSize` locations, charged to the pool; null when the pool has none.
Irp* allocateIrp(std::uint8_t stackSize);
void freeIrp(Irp* irp);

// Passes the request to `device`: its next location becomes the current one and the device's
// driver gets it. Returns what the driver returns (status::kPending when it completes later).
NtStatus callDriver(DeviceObject& device, Irp& irp);
// Completes the request with irp.ioStatus: completion routines run from the holder upwards.
// Completing twice, with status::kPending, or with a cancel routine still set is a bug check.
void completeRequest(Irp& irp);
// Marks the request cancelled and calls its cancel routine, if one is set (true then).
bool cancelIrp(Irp& irp);

// A request of `majorFunction` built in kernel mode for `target` (the caller sets the rest of its
// next location); when it completes, the status block is filled, the event set and the request
// freed. Null when the pool has no memory for it.
Irp* buildSynchronousRequest(std::uint8_t majorFunction, DeviceObject& target, Event& event,
                             IoStatusBlock& iosb);

// A device I/O control request built in kernel mode for `target`, with the buffers of the code's
// transfer method; when it completes, the status block is filled, the event set and the request
// freed. Null when it cannot be built (the pool has no memory for it).
Irp* buildDeviceIoControlRequest(std::uint32_t code, DeviceObject& target, const void* input,
                                 std::uint32_t inputLength, void* output,
                                 std::uint32_t outputLength, bool internal, Event& event,
                                 IoStatusBlock& iosb);

}  // namespace kern
