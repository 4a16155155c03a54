#pragma once
// The framework's USB I/O target: a device's USB side (its descriptors, configuration and
// default control pipe) and the pipes of its configured interface. Every call turns into URBs
// the framework submits to the device below (kernel/usb/Urb.h), as the framework does, so the bus
// sees and answers exactly what a driver asks.
//
// A pipe is an I/O target of its own: requests formatted for it are sent to it with requestSend.
// The synchronous calls wait at PASSIVE level; each takes a request (null: the framework makes
// one) and send options whose time-out, when given, ends a transfer the device does not finish
// in time as status::kIoTimeout (the transfer is cancelled first and the call returns once the
// bus has let go of it).

#include <cstdint>

#include "kernel/Status.h"
#include "kernel/usb/Urb.h"
#include "kernel/wdf/Wdf.h"

namespace kern::wdf {

// ---- The USB target device

// Reads the device's descriptors from the device below and makes the target; nothing is
// configured yet. Deleted with its framework device.
NtStatus usbTargetDeviceCreate(Device& device, const ObjectAttributes* attributes,
                               UsbTargetDevice** usbDevice);

enum class UsbSelectConfigType : std::uint32_t {
    Invalid = 0,
    Deconfig = 1,
    SingleInterface = 2,
};

struct UsbDeviceSelectConfigParams {
    UsbSelectConfigType type = UsbSelectConfigType::Invalid;
    // SingleInterface, filled by the call.
    std::uint8_t numberConfiguredPipes = 0;
    UsbInterface* configuredUsbInterface = nullptr;
};

// SingleInterface: selects the first configuration with its one interface; a device whose
// configuration has more than one interface is refused (status::kInvalidParameter). Deconfig:
// the device goes back to its unconfigured state and the interface and pipes are gone.
NtStatus usbTargetDeviceSelectConfig(UsbTargetDevice& usbDevice,
                                     const ObjectAttributes* pipeAttributes,
                                     UsbDeviceSelectConfigParams* params);

// Traits of UsbDeviceInformation.
constexpr std::uint32_t kUsbDeviceTraitSelfPowered = 0x1;
constexpr std::uint32_t kUsbDeviceTraitRemoteWakeCapable = 0x2;
constexpr std::uint32_t kUsbDeviceTraitAtHighSpeed = 0x4;

struct UsbdVersionInformation {
    std::uint32_t usbdiVersion = 0;
    std::uint32_t supportedUsbVersion = 0;  // BCD
};

struct UsbDeviceInformation {
    std::uint32_t size = 20;
    UsbdVersionInformation usbdVersionInformation;
    std::uint32_t hcdPortCapabilities = 0;
    std::uint32_t traits = 0;
};

// status::kInvalidParameter for a record of another size.
NtStatus usbTargetDeviceRetrieveInformation(UsbTargetDevice& usbDevice,
                                            UsbDeviceInformation* information);

struct UsbDeviceDescriptor {
    std::uint8_t bLength = 0;
    std::uint8_t bDescriptorType = 0;
    std::uint16_t bcdUSB = 0;
    std::uint8_t bDeviceClass = 0;
    std::uint8_t bDeviceSubClass = 0;
    std::uint8_t bDeviceProtocol = 0;
    std::uint8_t bMaxPacketSize0 = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t iManufacturer = 0;
    std::uint8_t iProduct = 0;
    std::uint8_t iSerialNumber = 0;
    std::uint8_t bNumConfigurations = 0;
};

void usbTargetDeviceGetDeviceDescriptor(UsbTargetDevice& usbDevice,
                                        UsbDeviceDescriptor* descriptor);

struct UsbControlSetupPacket {
    std::uint8_t bmRequestType = 0;  // bit 7: device to host; bits 5-6 the type; 0-4 recipient
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;  // set by the call from the memory descriptor
};

// One control transfer on the default pipe; waits for it. `bytesTransferred` (may be null)
// receives the data stage's bytes moved. A stalled transfer answers status::kUnsuccessful, a
// device that left status::kDeviceNotConnected (or status::kNoSuchDevice once the target knows
// it is gone), a time-out of the options status::kIoTimeout.
NtStatus usbTargetDeviceSendControlTransferSynchronously(UsbTargetDevice& usbDevice,
                                                         Request* request,
                                                         const RequestSendOptions* options,
                                                         const UsbControlSetupPacket& setup,
                                                         const MemoryDescriptor* memory,
                                                         std::uint32_t* bytesTransferred);

// Resets the device's upstream port and waits: the device comes back as it was configured.
NtStatus usbTargetDeviceResetPortSynchronously(UsbTargetDevice& usbDevice);

// ---- The configured interface and its pipes

std::uint8_t usbInterfaceGetNumConfiguredPipes(UsbInterface& usbInterface);

enum class UsbPipeType : std::uint32_t {
    Invalid = 0,
    Control = 1,
    Isochronous = 2,
    Bulk = 3,
    Interrupt = 4,
};

struct UsbPipeInformation {
    std::uint32_t size = 20;
    std::uint32_t maximumPacketSize = 0;
    std::uint8_t endpointAddress = 0;
    std::uint8_t interval = 0;
    std::uint8_t settingIndex = 0;
    UsbPipeType pipeType = UsbPipeType::Invalid;
    std::uint32_t maximumTransferSize = 0;
};

// The pipe of `pipeIndex` (null beyond the configured ones); `information` (may be null, else of
// size 20) receives what it is.
UsbTargetPipe* usbInterfaceGetConfiguredPipe(UsbInterface& usbInterface, std::uint8_t pipeIndex,
                                             UsbPipeInformation* information);

bool usbTargetPipeIsInEndpoint(UsbTargetPipe& pipe);
bool usbTargetPipeIsOutEndpoint(UsbTargetPipe& pipe);
UsbPipeType usbTargetPipeGetType(UsbTargetPipe& pipe);
// Reads of any length are allowed, not only multiples of the maximum packet size.
void usbTargetPipeSetNoMaximumPacketSizeCheck(UsbTargetPipe& pipe);
// The bus's handle of the pipe, for URBs the driver writes itself.
UsbdPipeHandle usbTargetPipeWdmGetPipeHandle(UsbTargetPipe& pipe);
// The pipe as an I/O target: what requests for it are created for and sent to.
IoTarget& usbTargetPipeIoTarget(UsbTargetPipe& pipe);

// Sets up `request` to carry the URB the driver wrote into `urbMemory` (from `offset`, 0 when
// null) to the pipe's device. status::kInvalidParameter when the memory is too small for a URB
// header, status::kInvalidDeviceRequest for a request under way.
NtStatus usbTargetPipeFormatRequestForUrb(UsbTargetPipe& pipe, Request& request,
                                          Memory& urbMemory, const std::size_t* offset);

// Ends every transfer under way on the pipe (each completes as cancelled) and waits.
NtStatus usbTargetPipeAbortSynchronously(UsbTargetPipe& pipe, Request* request,
                                         const RequestSendOptions* options);
// Clears a halted pipe (resets its endpoint) and waits.
NtStatus usbTargetPipeResetSynchronously(UsbTargetPipe& pipe, Request* request,
                                         const RequestSendOptions* options);

}  // namespace kern::wdf
