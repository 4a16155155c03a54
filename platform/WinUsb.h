#pragma once
// WinUSB: a USB function opened by its device path (createFile, for overlapped I/O) is driven
// through interface handles. The first interface's handle comes from winUsbInitialize, the others
// of the function from winUsbGetAssociatedInterface; each is freed on its own.
//
// Every call returns false with the last error set on failure: 6 for a handle that is not one,
// 1 (invalid function) for a device that is not a WinUSB function, 259 (no more items) for an
// interface, setting or pipe the function does not have, 5 for a function that has left since it
// was opened, and for a transfer what the device made of it: 31 a request the device stalled,
// 121 a device that never answered. A test can make any call fail with a chosen error, or with
// none (the last error then reads 0).
//
// Fault injection names: "WinUsb_Initialize", "WinUsb_GetAssociatedInterface",
// "WinUsb_QueryInterfaceSettings", "WinUsb_QueryPipe", "WinUsb_GetDescriptor",
// "WinUsb_ControlTransfer", "WinUsb_Free". Every call that reaches the device is in the kernel's
// transfer log (kern::transferLog()), and every control transfer in the USB tree's.

#include <cstdint>

#include "kernel/usb/UsbIoctl.h"
#include "platform/DeviceIo.h"

namespace plat {

struct WinUsbInterface;
using WinUsbHandle = WinUsbInterface*;  // null: none

struct WinUsbSetupPacket {
    std::uint8_t requestType;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
};

enum class UsbdPipeType : std::uint32_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct WinUsbPipeInformation {
    UsbdPipeType pipeType;
    std::uint8_t pipeId;  // the endpoint address
    std::uint16_t maximumPacketSize;
    std::uint8_t interval;
};

bool winUsbInitialize(Handle device, WinUsbHandle& interfaceHandle);
// The function's interface `associatedIndex` + 1 places after the first one.
bool winUsbGetAssociatedInterface(WinUsbHandle interfaceHandle, std::uint8_t associatedIndex,
                                  WinUsbHandle& associated);
// The descriptor of the interface's `alternateIndex`-th alternate setting.
bool winUsbQueryInterfaceSettings(WinUsbHandle interfaceHandle, std::uint8_t alternateIndex,
                                  kern::UsbInterfaceDescriptor& descriptor);
bool winUsbQueryPipe(WinUsbHandle interfaceHandle, std::uint8_t alternateIndex,
                     std::uint8_t pipeIndex, WinUsbPipeInformation& pipe);
// A standard GET_DESCRIPTOR request to the device.
bool winUsbGetDescriptor(WinUsbHandle interfaceHandle, std::uint8_t descriptorType,
                         std::uint8_t index, std::uint16_t languageId, void* buffer,
                         std::uint32_t bufferLength, std::uint32_t* lengthTransferred);
// One control transfer; `buffer` holds the packet's length of bytes, sent or received.
// `lengthTransferred` (may be null) gets the bytes of the data stage moved. The program's other
// threads whose wait ended during the transfer run before it returns (platform/Threads.h).
bool winUsbControlTransfer(WinUsbHandle interfaceHandle, const WinUsbSetupPacket& setup,
                           void* buffer, std::uint32_t bufferLength,
                           std::uint32_t* lengthTransferred);
bool winUsbFree(WinUsbHandle interfaceHandle);

}  // namespace plat
