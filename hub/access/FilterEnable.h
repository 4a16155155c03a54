#pragma once
// What the hub layer does with a hub's channel through the hub class filter besides memory
// access (FilterEnable.cpp).

#include <cstdint>
#include <memory>

#include "hub/access/HubRecord.h"
#include "hub/access/VsmAccess.h"

// A channel owned by one operation: every way out closes and deletes it.
struct VsmChannelDeleter {
    void operator()(IVsmAccess* access) const {
        access->Close();
        delete access;
    }
};
using VsmChannel = std::unique_ptr<IVsmAccess, VsmChannelDeleter>;

// A device reached only through the filter that runs its firmware from SPI flash is rebooted into
// its DFU mode. Takes over `access` (closed and deleted). Result: 0, or the code of the last
// channel operation.
std::int32_t RebootDeviceIfRequired(IVsmAccess* access, HubRecord& record);

// Opens a channel on the hub's device path: 3 attempts, 900 ms after each. Null (logged with
// `failureFormat` and the last result) when it never opens.
IVsmAccess* OpenVsmChannel(const HubRecord& record, const char* failureFormat);
