#include "platform/DeviceIo.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "kernel/Pnp.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/UsbBus.h"
#include "platform/DeviceSetup.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Machine.h"

namespace plat {

namespace {

struct StatusError {
    kern::NtStatus status;
    std::uint32_t error;
};

namespace st = kern::status;

constexpr std::array kStatusErrors{
    StatusError{st::kSuccess, err::kSuccess},
    StatusError{st::kPending, err::kIoPending},
    StatusError{st::kBufferOverflow, err::kMoreData},
    StatusError{st::kUnsuccessful, err::kGenFailure},
    StatusError{st::kNotImplemented, 1},  // invalid function
    StatusError{st::kInvalidHandle, err::kInvalidHandle},
    StatusError{st::kInvalidParameter, err::kInvalidParameter},
    StatusError{st::kNoSuchDevice, err::kFileNotFound},
    StatusError{st::kInvalidDeviceRequest, 1},  // invalid function
    StatusError{st::kNoMemory, err::kNotEnoughMemory},
    StatusError{st::kAccessDenied, err::kAccessDenied},
    StatusError{st::kBufferTooSmall, err::kInsufficientBuffer},
    StatusError{st::kObjectNameInvalid, 123},  // invalid name
    StatusError{st::kObjectNameNotFound, err::kFileNotFound},
    StatusError{st::kObjectNameCollision, 183},  // already exists
    StatusError{st::kObjectPathNotFound, err::kPathNotFound},
    StatusError{st::kDeletePending, err::kAccessDenied},
    StatusError{st::kInsufficientResources, 1450},  // no system resources
    StatusError{st::kDeviceNotConnected, err::kDeviceNotConnected},
    StatusError{st::kIoTimeout, err::kSemTimeout},
    StatusError{st::kNotSupported, err::kNotSupported},
    StatusError{st::kCancelled, err::kOperationAborted},
    StatusError{st::kInvalidDeviceState, 22},  // bad command
};

// What the system gives for a status it has no error number for.
constexpr std::uint32_t kNoMappedError = 317;
constexpr std::uint32_t kIoIncomplete = 996;
constexpr std::uint32_t kNotFound = 1168;

bool failWith(std::uint32_t error) {
    setLastError(error);
    return false;
}

// "\\.\NAME" and "\\?\NAME" both name "\??\NAME" in the object namespace.
std::optional<std::string> objectName(std::string_view path) {
    if (path.size() > 4 && (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\"))) {
        return "\\??\\" + std::string(path.substr(4));
    }
    return std::nullopt;
}

// The end of a request as the caller sees it.
bool finish(const kern::IoOperation& operation, std::uint32_t* bytesReturned) {
    const kern::IoStatusBlock& result = operation.result();
    if (bytesReturned) {
        *bytesReturned =
            kern::ntError(result.status) ? 0 : static_cast<std::uint32_t>(result.information);
    }
    return kern::ntSuccess(result.status) || failWith(win32ErrorFromStatus(result.status));
}

}  // namespace

std::uint32_t win32ErrorFromStatus(kern::NtStatus status) {
    auto it = std::find_if(kStatusErrors.begin(), kStatusErrors.end(),
                           [&](const StatusError& row) { return row.status == status; });
    return it == kStatusErrors.end() ? kNoMappedError : it->error;
}

Handle createFile(std::string_view path, std::uint32_t desiredAccess, std::uint32_t,
                  std::uint32_t, std::uint32_t flagsAndAttributes) {
    if (failsByInjection("CreateFile")) return kInvalidHandleValue;
    // The machine's devices are there when a program starts: a control device opened before any
    // other look at the machine (the Ethernet tools' first step) finds its driver up. Only the
    // process's first look does this, so buses a test took down stay down.
    if (!kern::machineMet()) bringUpBuses();
    const std::optional<std::string> name = objectName(path);
    if (!name) {
        setLastError(err::kPathNotFound);
        return kInvalidHandleValue;
    }
    const kern::IoMode mode = (flagsAndAttributes & kFileFlagOverlapped)
                                  ? kern::IoMode::Overlapped
                                  : kern::IoMode::Synchronous;
    const kern::Caller caller{sim::machine().administrator()};
    kern::Handle handle = 0;
    kern::NtStatus status = kern::createFile(*name, desiredAccess, mode, caller, handle);
    // A name no device has yet may be a network adapter's, whose stack a look at the USB side
    // alone held back: the adapters start, and the name is looked up again.
    if (status == kern::status::kObjectNameNotFound && kern::networkStacksHeld()) {
        bringUpBuses();
        status = kern::createFile(*name, desiredAccess, mode, caller, handle);
    }
    if (!kern::ntSuccess(status)) {
        setLastError(win32ErrorFromStatus(status));
        return kInvalidHandleValue;
    }
    return handle;
}

bool deviceIoControl(Handle handle, std::uint32_t code, const void* input,
                     std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                     std::uint32_t* bytesReturned, Overlapped* overlapped) {
    if (failsByInjection("DeviceIoControl")) return false;
    const std::optional<Faults::Answer> answer = faults().takeAnswer("DeviceIoControl");
    const std::shared_ptr<kern::FileObject> file = kern::referenceFile(handle);
    std::shared_ptr<kern::IoOperation> operation =
        kern::startDeviceIoControl(handle, code, input, inputLength, output, outputLength);
    if (overlapped && file && file->mode() == kern::IoMode::Overlapped) {
        overlapped->operation = operation;
        if (!operation->done()) return failWith(err::kIoPending);
    } else {
        operation->wait();
    }
    const bool succeeded = finish(*operation, bytesReturned);
    if (succeeded && answer && output && answer->offset + sizeof answer->value <= outputLength) {
        std::memcpy(static_cast<std::uint8_t*>(output) + answer->offset, &answer->value,
                    sizeof answer->value);
    }
    return succeeded;
}

bool getOverlappedResult(Handle, Overlapped& overlapped, std::uint32_t* bytesReturned,
                         bool wait) {
    if (failsByInjection("GetOverlappedResult")) return false;
    if (!overlapped.operation) return failWith(err::kInvalidParameter);
    if (!overlapped.operation->done()) {
        if (!wait) return failWith(kIoIncomplete);
        overlapped.operation->wait();
    }
    return finish(*overlapped.operation, bytesReturned);
}

bool cancelIoEx(Handle, Overlapped& overlapped) {
    if (failsByInjection("CancelIoEx")) return false;
    if (!overlapped.operation || !overlapped.operation->cancel()) return failWith(kNotFound);
    return true;
}

bool closeHandle(Handle handle) {
    if (failsByInjection("CloseHandle")) return false;
    const kern::NtStatus status = kern::closeHandle(handle);
    return kern::ntSuccess(status) || failWith(win32ErrorFromStatus(status));
}

}  // namespace plat
