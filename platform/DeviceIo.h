#pragma once
// Device files and device I/O control, as the program calls them: open a device by its path
// ("\\.\NAME" or "\\?\NAME"), send it control requests, close it. Every handle is a handle of the
// kernel's I/O manager and every request travels down the device's driver stack there, so what
// the program sees (bytes returned, the last error) is what the drivers answered.
//
// Results follow the system: false (or kInvalidHandleValue) with the Windows error number as the
// calling thread's last error: 2 no such device, 5 access denied, 6 invalid handle, 121 the device
// timed out, 122 buffer too small, 234 more data (the bytes were still returned), 995 cancelled,
// 997 an overlapped request is under way, ...
//
// Fault injection names: "CreateFile", "DeviceIoControl", "CloseHandle", "GetOverlappedResult",
// "CancelIoEx"; the answer of a synchronous "DeviceIoControl" can also be altered
// (Faults::answerNext). The kernel keeps the transfer log of the requests that reached a device
// (kern::transferLog()).

#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/IoControl.h"
#include "kernel/IoManager.h"

namespace plat {

using Handle = kern::Handle;
constexpr Handle kInvalidHandleValue = ~Handle{0};

// Desired access.
constexpr std::uint32_t kGenericRead = kern::kGenericRead;
constexpr std::uint32_t kGenericWrite = kern::kGenericWrite;
// Share modes: a device does not enforce them; they are taken for the call's shape.
constexpr std::uint32_t kFileShareRead = 0x1;
constexpr std::uint32_t kFileShareWrite = 0x2;
// Creation disposition: a device exists or it does not, whatever the disposition.
constexpr std::uint32_t kOpenExisting = 3;
// Flags and attributes.
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

// A request under way on a handle opened with kFileFlagOverlapped.
struct Overlapped {
    std::shared_ptr<kern::IoOperation> operation;
};

// Opens a device path; kInvalidHandleValue with the last error set on failure (3 for a path that
// is not a device path). The caller's administrator rights come from the machine.
Handle createFile(std::string_view path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                  std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes);

// Sends a control request and, unless it goes overlapped, waits for it. `bytesReturned` (may be
// null) gets the bytes the driver answered: the Information of a success or warning, 0 on error.
// With `overlapped` on a handle opened for overlapped I/O, a request still under way gives false
// with error 997; getOverlappedResult collects it. The buffers must stay valid until then.
bool deviceIoControl(Handle handle, std::uint32_t code, const void* input,
                     std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                     std::uint32_t* bytesReturned, Overlapped* overlapped = nullptr);

// The result of an overlapped request; with `wait` false a request still under way gives false
// with error 996.
bool getOverlappedResult(Handle handle, Overlapped& overlapped, std::uint32_t* bytesReturned,
                         bool wait);

// Cancels an overlapped request; false with error 1168 when it is no longer under way.
bool cancelIoEx(Handle handle, Overlapped& overlapped);

bool closeHandle(Handle handle);

// The Windows error number a kernel status reaches user mode as.
std::uint32_t win32ErrorFromStatus(kern::NtStatus status);

}  // namespace plat
