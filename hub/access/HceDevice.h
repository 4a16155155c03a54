#pragma once
// A hub controller function opened directly by its device interface class (HCEOpen), without the
// tree walk: its device file, the WinUSB handles of its interfaces and what they offer. Interfaces,
// settings and endpoints beyond the capacities below are not recorded.

#include <cstdint>

#include "hub/access/HubRecord.h"
#include "kernel/usb/UsbIoctl.h"
#include "platform/WinUsb.h"

constexpr std::size_t kHceMaxInterfaces = 5;
constexpr std::size_t kHceMaxAltSettings = 9;
constexpr std::size_t kHceMaxEndpoints = 6;

struct HceAltSetting {
    kern::UsbInterfaceDescriptor descriptor{};
    plat::WinUsbPipeInformation pipes[kHceMaxEndpoints] = {};
};

struct HceInterface {
    WinUsbInterfaceHandle handle = nullptr;
    std::uint8_t altSettingCount = 0;
    HceAltSetting altSettings[kHceMaxAltSettings];
};

struct HceDevice {
    DeviceHandle fileHandle = 0;  // opened for overlapped I/O; 0 when closed
    std::uint8_t interfaceCount = 0;
    std::uint8_t deviceDescriptor[18] = {};
    HceInterface interfaces[kHceMaxInterfaces];
};
