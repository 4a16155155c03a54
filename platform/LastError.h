#pragma once
// The calling thread's last error, as the program reads it after a failed platform call.
// A call that fails sets it; a call that succeeds may leave it as it was.

#include <cstdint>

namespace plat {

std::uint32_t getLastError();
void setLastError(std::uint32_t error);

// The Windows error numbers the program tells apart.
namespace err {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kDiskFull = 112;
constexpr std::uint32_t kBufferOverflow = 111;
constexpr std::uint32_t kSemTimeout = 121;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kMoreData = 234;
constexpr std::uint32_t kNoMoreItems = 259;
constexpr std::uint32_t kOperationAborted = 995;
constexpr std::uint32_t kIoPending = 997;
constexpr std::uint32_t kDeviceNotConnected = 1167;
constexpr std::uint32_t kNoSuchDevinst = 0xE000020B;  // of the device installation functions
}  // namespace err

// The system error number for a host errno value, as the program would have seen it.
std::uint32_t errorFromErrno(int error);

}  // namespace plat
