#pragma once
// Status values of the kernel-mode interfaces, as drivers and the I/O manager pass them around.
// The values are the system's own; user mode sees them converted to Windows error numbers.

#include <cstdint>

namespace kern {

using NtStatus = std::int32_t;

namespace status {
constexpr NtStatus kSuccess = 0;
constexpr NtStatus kTimeout = 0x00000102;  // a wait ran out; a success code
constexpr NtStatus kPending = 0x00000103;
constexpr NtStatus kBufferOverflow = static_cast<NtStatus>(0x80000005);  // warning: data is valid
constexpr NtStatus kUnsuccessful = static_cast<NtStatus>(0xC0000001);
constexpr NtStatus kNotImplemented = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus kInvalidHandle = static_cast<NtStatus>(0xC0000008);
constexpr NtStatus kInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kNoSuchDevice = static_cast<NtStatus>(0xC000000E);
constexpr NtStatus kInvalidDeviceRequest = static_cast<NtStatus>(0xC0000010);
constexpr NtStatus kMoreProcessingRequired = static_cast<NtStatus>(0xC0000016);
constexpr NtStatus kNoMemory = static_cast<NtStatus>(0xC0000017);
constexpr NtStatus kAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus kBufferTooSmall = static_cast<NtStatus>(0xC0000023);
constexpr NtStatus kObjectNameInvalid = static_cast<NtStatus>(0xC0000033);
constexpr NtStatus kObjectNameNotFound = static_cast<NtStatus>(0xC0000034);
constexpr NtStatus kObjectNameCollision = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus kObjectPathNotFound = static_cast<NtStatus>(0xC000003A);
constexpr NtStatus kDeletePending = static_cast<NtStatus>(0xC0000056);
constexpr NtStatus kInsufficientResources = static_cast<NtStatus>(0xC000009A);
constexpr NtStatus kDeviceDataError = static_cast<NtStatus>(0xC000009C);
constexpr NtStatus kDeviceNotConnected = static_cast<NtStatus>(0xC000009D);
constexpr NtStatus kIoTimeout = static_cast<NtStatus>(0xC00000B5);
constexpr NtStatus kNotSupported = static_cast<NtStatus>(0xC00000BB);
constexpr NtStatus kCancelled = static_cast<NtStatus>(0xC0000120);
constexpr NtStatus kDriverInternalError = static_cast<NtStatus>(0xC0000183);
constexpr NtStatus kInvalidDeviceState = static_cast<NtStatus>(0xC0000184);
}  // namespace status

// Success and informational codes (the data of the request is valid, the call succeeded).
constexpr bool ntSuccess(NtStatus s) { return s >= 0; }
// Error codes (severity 3): nothing of the request's data may be used. Warnings are neither.
constexpr bool ntError(NtStatus s) { return (static_cast<std::uint32_t>(s) >> 30) == 3; }

}  // namespace kern
