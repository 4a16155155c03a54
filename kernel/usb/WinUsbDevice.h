#pragma once
// The WinUSB function driver stand-in: the device the user-mode WinUSB calls reach through a
// handle of the function's device interface. It answers two private control requests of our own
// (the user-mode side is platform/WinUsb.h):
//
//   kIoctlWinUsbQueryDescriptors  output: the 18-byte device descriptor, then the interface and
//                                 endpoint descriptors of the function's interfaces, in the order
//                                 of the configuration descriptor.
//   kIoctlWinUsbControlTransfer   input: the 8-byte setup packet, then the data stage of an OUT
//                                 transfer; output: the u32 count of bytes moved, then the data
//                                 stage of an IN transfer (wLength bytes of room).
//
// A transfer the device stalls fails with status::kUnsuccessful, one it never answers with
// status::kIoTimeout, one to a device that has left with status::kDeviceNotConnected.

#include <cstdint>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/IoControl.h"
#include "kernel/Status.h"

namespace sim {
class UsbNode;
}

namespace kern {

constexpr std::uint32_t kIoctlWinUsbQueryDescriptors =
    controlCode(0x22, 0x800, TransferMethod::Buffered, kFileAnyAccess);
constexpr std::uint32_t kIoctlWinUsbControlTransfer =
    controlCode(0x22, 0x801, TransferMethod::Buffered, kFileAnyAccess);

// The most a descriptor answer can hold: a device descriptor and a whole configuration.
constexpr std::uint32_t kWinUsbMaxDescriptorBytes = 18 + 0xFFFF;

// Which interfaces of the device a WinUSB device drives: all of them (a function that is WinUSB
// as a whole), or one (an interface of a composite device).
constexpr int kAllInterfaces = -1;

// Attaches a WinUSB device to the stack of `pdo`, for `device`'s interfaces. Once started it
// enables its device interface of class `interfaceClass`; it leaves the stack on the remove
// request.
NtStatus addWinUsbDevice(DeviceObject& pdo, sim::UsbNode& device, int interfaceNumber,
                         const Guid& interfaceClass);

}  // namespace kern
