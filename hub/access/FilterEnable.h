#pragma once
// What the hub layer does with a hub's channel through the hub class filter besides memory
// access (FilterEnable.cpp).

#include <cstdint>

#include "hub/access/HubRecord.h"

class IVsmAccess;

// A device reached only through the filter that runs its firmware from SPI flash is rebooted into
// its DFU mode. Takes over `access` (closed and deleted). Result: 0, or the code of the last
// channel operation.
std::int32_t RebootDeviceIfRequired(IVsmAccess* access, HubRecord& record);

// Opens a channel on the hub's device path: 3 attempts, 900 ms after each. Null (logged with
// `failureFormat` and the last result) when it never opens.
IVsmAccess* OpenVsmChannel(const HubRecord& record, const char* failureFormat);
