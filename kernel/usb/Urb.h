#pragma once
// USB request blocks: what a driver submits to the USB bus with IOCTL_INTERNAL_USB_SUBMIT_URB
// (the block's address in Parameters.Others.Argument1 of the bus's stack location), and the
// bus's answer to them.

#include <cstdint>

#include "kernel/Irp.h"
#include "kernel/Status.h"

namespace sim {
class UsbDevice;
}

namespace kern {

constexpr std::uint32_t kIoctlInternalUsbSubmitUrb = 0x00220003;

constexpr std::uint16_t kUrbFunctionVendorDevice = 0x0017;

// Transfer flags.
constexpr std::uint32_t kUsbdTransferDirectionIn = 0x1;
constexpr std::uint32_t kUsbdShortTransferOk = 0x2;

// The bus's own status of a block.
using UsbdStatus = std::int32_t;
constexpr UsbdStatus kUsbdStatusSuccess = 0;
constexpr UsbdStatus kUsbdStatusStallPid = static_cast<UsbdStatus>(0xC0000004);
constexpr UsbdStatus kUsbdStatusDeviceGone = static_cast<UsbdStatus>(0xC0007000);
constexpr UsbdStatus kUsbdStatusCanceled = static_cast<UsbdStatus>(0xC0010000);
constexpr UsbdStatus kUsbdStatusInvalidUrbFunction = static_cast<UsbdStatus>(0x80000200);
constexpr UsbdStatus kUsbdStatusInvalidParameter = static_cast<UsbdStatus>(0x80000300);

struct UrbHeader {
    std::uint16_t length = 0;  // of the whole block
    std::uint16_t function = 0;
    UsbdStatus status = kUsbdStatusSuccess;
};

// A vendor or class request on the default control pipe.
struct UrbControlVendorOrClassRequest {
    UrbHeader hdr;
    std::uint32_t transferFlags = 0;
    std::uint32_t transferBufferLength = 0;  // the data stage; the bus sets the bytes moved
    void* transferBuffer = nullptr;
    Mdl* transferBufferMdl = nullptr;  // used when transferBuffer is null
    void* urbLink = nullptr;
    std::uint8_t requestTypeReservedBits = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
};

// The bus's answer to IOCTL_INTERNAL_USB_SUBMIT_URB on the physical device object of `device`.
// A vendor device request becomes one control transfer on the device (type vendor, recipient
// device, the direction of the flags, wLength the buffer's length). The block gets the bus's
// status and the bytes moved; so does the request's Information. A stalled transfer fails with
// status::kUnsuccessful, one to a device that has left with status::kDeviceNotConnected. A
// transfer the device never answers stays pending until it is cancelled: the host controller
// then takes kUrbAbortTime to give it up, and completes it with status::kCancelled. Any other
// URB function is refused with status::kNotSupported.
NtStatus answerSubmitUrb(sim::UsbDevice& device, Irp& irp);

constexpr std::int64_t kUrbAbortTimeNs = 1'000'000;  // one frame

// How the bus answers the next URBs for one device, for tests: the transfer at once (as it
// does without a plan), the transfer after a delay, no answer until cancelled, or failure with
// `status` without a transfer.
struct UrbPlan {
    enum class Kind { Transfer, TransferAfter, NeverComplete, Fail };
    Kind kind = Kind::Transfer;
    std::int64_t delayNs = 0;                   // TransferAfter
    NtStatus status = status::kUnsuccessful;  // Fail
};

// Applies `plan` to the next `count` URBs for `device` (a negative count: until cleared).
void planUrbs(const sim::UsbDevice& device, UrbPlan plan, int count = -1);
void clearUrbPlans();

}  // namespace kern
