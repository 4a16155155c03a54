#pragma once
// A hub controller function opened directly by its device interface class, without the tree
// walk. Only what closing needs is here so far; the open adds the descriptors it records.

#include <cstdint>

#include "hub/access/HubRecord.h"

struct HceInterface {
    WinUsbInterfaceHandle handle = nullptr;
    std::uint8_t altSettingCount = 0;
};

struct HceDevice {
    DeviceHandle fileHandle = nullptr;  // null when closed
    std::uint8_t interfaceCount = 0;
    std::uint8_t deviceDescriptor[18] = {};
    HceInterface interfaces[5];
};
