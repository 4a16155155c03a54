#pragma once
// The I/O manager's user-mode side: the handles platform/ opens and the requests it sends on them.
// Every handle is an open file of a device, reached by name through the object namespace; every
// request is a request packet sent to the top of that device's stack.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Event.h"
#include "kernel/IoControl.h"
#include "kernel/Irp.h"
#include "kernel/Status.h"

namespace kern {

// Who sends a request from user mode: the rights of the calling process.
struct Caller {
    bool administrator = false;
};

// How the opener waits for its requests: the I/O manager waits for each one before the call
// returns, or the caller collects them later (overlapped).
enum class IoMode { Synchronous, Overlapped };

class FileObject {
public:
    FileObject(DeviceObject& device, std::string name, AccessMask grantedAccess, IoMode mode,
               Caller caller);
    ~FileObject();
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    DeviceObject& device() const { return *device_; }  // the device its name led to
    const std::string& name() const { return name_; }
    // kFileReadAccess and kFileWriteAccess, as the desired access asked for them.
    AccessMask grantedAccess() const { return grantedAccess_; }
    IoMode mode() const { return mode_; }
    const Caller& caller() const { return caller_; }

    void* context = nullptr;  // the driver's own data for this open file

private:
    DeviceObject* device_;
    std::string name_;
    AccessMask grantedAccess_;
    IoMode mode_;
    Caller caller_;
};

// A value of 0 is never a handle.
using Handle = std::uintptr_t;

// One device I/O control request as it reached a device, for tests to read (the transfer log).
struct TransferRecord {
    std::string path;  // the name the file was opened by
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;  // the bytes answered: the Information bytes, none on error
    NtStatus status = status::kSuccess;
};

// A request of user mode under way. Synchronous callers wait for it at once; overlapped ones
// later, or cancel it.
class IoOperation {
public:
    bool done() const { return done_.isSet(); }
    // The final status and Information; meaningful once done.
    const IoStatusBlock& result() const { return result_; }
    // status::kSuccess once done, status::kTimeout when `timeout` passed first (virtual time).
    NtStatus wait(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
    // Asks the driver holding the request to cancel it (the driver decides when it completes);
    // false when the request is already done.
    bool cancel();

private:
    friend class IoManagerAccess;
    Event done_;
    IoStatusBlock result_;
    Irp* irp_ = nullptr;  // while under way
    std::optional<TransferRecord> record_;
};

// Opens the device that `path` (an object name: "\??\NAME", "\Device\NAME") leads to and sends
// it the create request. status::kObjectNameNotFound when no device has that name;
// status::kAccessDenied when the device admits only administrators and the caller is not one
// (for a name below the device, "\??\NAME\more", only when the device has
// kFileDeviceSecureOpen); otherwise the status the device's drivers answered.
NtStatus createFile(std::string_view path, AccessMask desiredAccess, IoMode mode,
                    const Caller& caller, Handle& handle);
// Sends the cleanup and close requests and forgets the handle.
NtStatus closeHandle(Handle handle);
// The open file of a handle, or null.
std::shared_ptr<FileObject> referenceFile(Handle handle);
// Starts a device I/O control request. The caller's buffers must stay valid until it is done.
// A handle that does not grant the access the code requires is refused (status::kAccessDenied)
// before anything is sent; an unknown handle gives status::kInvalidHandle.
std::shared_ptr<IoOperation> startDeviceIoControl(Handle handle, std::uint32_t code,
                                                  const void* input, std::uint32_t inputLength,
                                                  void* output, std::uint32_t outputLength);

std::vector<TransferRecord> transferLog();
void clearTransferLog();

}  // namespace kern
