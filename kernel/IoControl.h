#pragma once
// Device I/O control codes and the numbers that travel with requests: major and minor functions,
// transfer methods and access rights.

#include <cstdint>

namespace kern {

// Major functions of a request.
constexpr std::uint8_t kIrpMjCreate = 0x00;
constexpr std::uint8_t kIrpMjClose = 0x02;
constexpr std::uint8_t kIrpMjRead = 0x03;
constexpr std::uint8_t kIrpMjWrite = 0x04;
constexpr std::uint8_t kIrpMjDeviceControl = 0x0E;
constexpr std::uint8_t kIrpMjInternalDeviceControl = 0x0F;
constexpr std::uint8_t kIrpMjCleanup = 0x12;
constexpr std::uint8_t kIrpMjPower = 0x16;
constexpr std::uint8_t kIrpMjSystemControl = 0x17;
constexpr std::uint8_t kIrpMjPnp = 0x1B;
constexpr std::uint8_t kIrpMjMaximumFunction = 0x1B;

// Minor functions of plug and play requests.
constexpr std::uint8_t kIrpMnStartDevice = 0x00;
constexpr std::uint8_t kIrpMnQueryRemoveDevice = 0x01;
constexpr std::uint8_t kIrpMnRemoveDevice = 0x02;
constexpr std::uint8_t kIrpMnCancelRemoveDevice = 0x03;
constexpr std::uint8_t kIrpMnStopDevice = 0x04;
constexpr std::uint8_t kIrpMnQueryStopDevice = 0x05;
constexpr std::uint8_t kIrpMnCancelStopDevice = 0x06;
constexpr std::uint8_t kIrpMnSurpriseRemoval = 0x17;

// Transfer methods: bits 0-1 of a control code.
enum class TransferMethod : std::uint8_t { Buffered = 0, InDirect = 1, OutDirect = 2, Neither = 3 };

// Access rights: bits 14-15 of a control code name what the caller's handle must grant.
using AccessMask = std::uint32_t;
constexpr AccessMask kFileAnyAccess = 0;
constexpr AccessMask kFileReadAccess = 0x0001;   // also FILE_READ_DATA in a handle's access
constexpr AccessMask kFileWriteAccess = 0x0002;  // also FILE_WRITE_DATA
constexpr AccessMask kGenericRead = 0x80000000;
constexpr AccessMask kGenericWrite = 0x40000000;
constexpr AccessMask kGenericAll = 0x10000000;

constexpr std::uint32_t controlCode(std::uint32_t deviceType, std::uint32_t function,
                                    TransferMethod method, AccessMask access) {
    return deviceType << 16 | access << 14 | function << 2 | static_cast<std::uint32_t>(method);
}
constexpr TransferMethod transferMethodOf(std::uint32_t code) {
    return static_cast<TransferMethod>(code & 3);
}
constexpr AccessMask requiredAccessOf(std::uint32_t code) { return (code >> 14) & 3; }

}  // namespace kern
