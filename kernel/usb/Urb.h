#pragma once
// USB request blocks: what a driver submits to the USB bus with IOCTL_INTERNAL_USB_SUBMIT_URB
// (the block's address in Parameters.Others.Argument1 of the bus's stack location), and the
// bus's answer to them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "kernel/Status.h"

namespace sim {
class UsbDevice;
}

namespace kern {

constexpr std::uint32_t kIoctlInternalUsbSubmitUrb = 0x00220003;
constexpr std::uint32_t kIoctlInternalUsbResetPort = 0x00220007;
constexpr std::uint32_t kIoctlInternalUsbGetPortStatus = 0x00220013;

// The port status of IOCTL_INTERNAL_USB_GET_PORT_STATUS (a u32 at Argument1).
constexpr std::uint32_t kUsbdPortEnabled = 0x1;
constexpr std::uint32_t kUsbdPortConnected = 0x2;

constexpr std::uint16_t kUrbFunctionSelectConfiguration = 0x0000;
constexpr std::uint16_t kUrbFunctionAbortPipe = 0x0002;
constexpr std::uint16_t kUrbFunctionBulkOrInterruptTransfer = 0x0009;
constexpr std::uint16_t kUrbFunctionGetDescriptorFromDevice = 0x000B;
constexpr std::uint16_t kUrbFunctionVendorDevice = 0x0017;
constexpr std::uint16_t kUrbFunctionSyncResetPipeAndClearStall = 0x001E;

// Transfer flags.
constexpr std::uint32_t kUsbdTransferDirectionIn = 0x1;
constexpr std::uint32_t kUsbdShortTransferOk = 0x2;

// The bus's own status of a block.
using UsbdStatus = std::int32_t;
constexpr UsbdStatus kUsbdStatusSuccess = 0;
constexpr UsbdStatus kUsbdStatusStallPid = static_cast<UsbdStatus>(0xC0000004);
constexpr UsbdStatus kUsbdStatusBabbleDetected = static_cast<UsbdStatus>(0xC0000012);
constexpr UsbdStatus kUsbdStatusEndpointHalted = static_cast<UsbdStatus>(0xC0000030);
constexpr UsbdStatus kUsbdStatusDeviceGone = static_cast<UsbdStatus>(0xC0007000);
constexpr UsbdStatus kUsbdStatusCanceled = static_cast<UsbdStatus>(0xC0010000);
constexpr UsbdStatus kUsbdStatusInvalidUrbFunction = static_cast<UsbdStatus>(0x80000200);
constexpr UsbdStatus kUsbdStatusInvalidParameter = static_cast<UsbdStatus>(0x80000300);
constexpr UsbdStatus kUsbdStatusInvalidPipeHandle = static_cast<UsbdStatus>(0x80000600);
constexpr UsbdStatus kUsbdStatusBufferTooSmall = static_cast<UsbdStatus>(0xC0003000);

// What the bus hands out for a configured pipe and a selected configuration.
using UsbdPipeHandle = void*;
using UsbdConfigurationHandle = void*;

struct UrbHeader {
    std::uint16_t length = 0;  // of the whole block; a driver may give more than its size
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

// A standard GET_DESCRIPTOR on the default control pipe (device, configuration, string).
struct UrbControlDescriptorRequest {
    UrbHeader hdr;
    std::uint32_t transferBufferLength = 0;  // the bus sets the bytes moved
    void* transferBuffer = nullptr;
    Mdl* transferBufferMdl = nullptr;
    void* urbLink = nullptr;
    std::uint8_t index = 0;
    std::uint8_t descriptorType = 0;
    std::uint16_t languageId = 0;
};

// A transfer on a bulk or interrupt pipe; the direction comes from the flags.
struct UrbBulkOrInterruptTransfer {
    UrbHeader hdr;
    UsbdPipeHandle pipeHandle = nullptr;
    std::uint32_t transferFlags = 0;
    std::uint32_t transferBufferLength = 0;  // the bus sets the bytes moved
    void* transferBuffer = nullptr;
    Mdl* transferBufferMdl = nullptr;
    void* urbLink = nullptr;
};

// Abort (every transfer the pipe has under way ends cancelled) or reset (clears a halt).
struct UrbPipeRequest {
    UrbHeader hdr;
    UsbdPipeHandle pipeHandle = nullptr;
    std::uint32_t flags = 0;
};

enum class UsbdPipeType : std::uint32_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct UsbdPipeInformation {
    std::uint16_t maximumPacketSize = 0;
    std::uint8_t endpointAddress = 0;
    std::uint8_t interval = 0;
    UsbdPipeType pipeType = UsbdPipeType::Control;
    UsbdPipeHandle pipeHandle = nullptr;  // set by the bus
    std::uint32_t maximumTransferSize = 0;
    std::uint32_t pipeFlags = 0;
};

constexpr std::size_t kUsbdMaxPipes = 16;

// Selects the device's configuration and its first interface (setting 0), or, with no
// configuration descriptor, deconfigures the device. The bus fills the configuration handle
// and the interface's pipes.
struct UrbSelectConfiguration {
    UrbHeader hdr;
    const std::uint8_t* configurationDescriptor = nullptr;  // null: deconfigure
    UsbdConfigurationHandle configurationHandle = nullptr;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t numberOfPipes = 0;
    std::array<UsbdPipeInformation, kUsbdMaxPipes> pipes{};
};

// The bus's answer to IOCTL_INTERNAL_USB_SUBMIT_URB on the physical device object of `device`
// (`present`: the device is on the bus now; a device that has left fails every block with
// status::kDeviceNotConnected and kUsbdStatusDeviceGone). The block gets the bus's status and the bytes moved; so does the request's Information.
//   - A vendor device request becomes one control transfer on the device (type vendor,
//     recipient device, the direction of the flags, wLength the buffer's length); a descriptor
//     request a standard GET_DESCRIPTOR.
//   - Select configuration takes the configuration the device's own descriptor describes (its
//     first interface) and hands out a handle per endpoint; without a descriptor it deconfigures
//     the device: its pipes are gone and what they had under way ends cancelled.
//   - A bulk or interrupt transfer moves data on the pipe's endpoint as one transfer of the
//     device's (an IN transfer ends at the device's short packet or when its buffer is full). It
//     never completes inside the submit call: the host controller runs it from its completion
//     path (at DISPATCH level), so a completion routine that submits again does not recurse. An
//     IN endpoint with nothing to send naks: the transfer stays pending, in order behind the
//     others of its pipe, until the device has data (or it is cancelled or aborted). A stall
//     halts the pipe: later transfers fail with kUsbdStatusEndpointHalted until it is reset; so
//     does babble (the device sent more than the buffer had left: kUsbdStatusBabbleDetected).
//     While the device's port is suspended nothing moves; its transfers wait for the resume.
//   - Abort ends every pending transfer of the pipe as cancelled, then completes; reset pipe
//     clears the halt, the pipe's and (CLEAR_FEATURE ENDPOINT_HALT) the device endpoint's.
// A stalled transfer fails with status::kUnsuccessful, one to a device that has left with
// status::kDeviceNotConnected (kUsbdStatusDeviceGone). A transfer the device never answers stays
// pending until it is cancelled: the host controller then takes kUrbAbortTime to give it up, and
// completes it with status::kCancelled (kUsbdStatusCanceled). A pipe handle the device's current
// configuration did not hand out is refused (kUsbdStatusInvalidPipeHandle,
// status::kInvalidParameter); any other URB function with status::kNotSupported.
NtStatus answerSubmitUrb(sim::UsbDevice& device, bool present, Irp& irp);

// The other internal requests a device's physical device object answers: the port status (a
// u32 at Argument1: kUsbdPortEnabled | kUsbdPortConnected while the device is on the bus, 0 once
// it has left) and a port reset (the device keeps its address and configuration; its halted
// pipes are cleared). status::kDeviceNotConnected for a reset of a device that has left.
NtStatus answerPortRequest(sim::UsbDevice& device, bool present, Irp& irp);

// The device has left the bus: every transfer it has pending ends with
// status::kDeviceNotConnected (kUsbdStatusDeviceGone) now, and its configuration is forgotten.
void usbDeviceLeft(const sim::UsbDevice& device);
// An IN endpoint of the device may have data now: its pending IN transfers are tried again, on
// the clock, in the host controller's DPC.
void usbDeviceInReady(sim::UsbDevice& device);
// The device's port has resumed (the host's resume, or the device's remote wake): its pending
// transfers are tried again and then `onWake` (may be empty) runs, in the host controller's DPC.
void usbDeviceResumed(sim::UsbDevice& device, std::function<void()> onWake);

// What the bus reports of a device to a driver that asks for its bus interface.
struct UsbBusInformation {
    bool highSpeed = false;  // operating at high speed
    std::uint16_t bcdUsb = 0;
};
// False when `pdo` is no device of the USB bus.
bool queryUsbBusInformation(DeviceObject& pdo, UsbBusInformation& information);

// For tests: how many port resets the device has had, and whether its configuration is
// selected now.
int usbPortResets(const sim::UsbDevice& device);
bool usbDeviceConfigured(const sim::UsbDevice& device);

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
