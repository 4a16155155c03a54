#pragma once
// The hub class upper filter. It sits above the function driver of every USB hub and turns one
// device control request of the tools, carrying a USB setup packet, into one vendor control
// transfer to the hub itself: the request goes straight to the hub's physical device object,
// below the hub's own driver. Every other request passes down unchanged.
//
// Installed as service "pellamhubfilter" and named in the UpperFilters value of the USB device
// class key; the machine loads it through DriverEntry.

#include <cstdint>
#include <string_view>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/IoControl.h"
#include "kernel/Status.h"

namespace pellam {

constexpr char kServiceName[] = "pellamhubfilter";

// Registered for every filtered hub, without a reference string.
constexpr kern::Guid GUID_DEVINTERFACE_HUB_VSM{
    0x70223080, 0xA82A, 0x11E0, {0xB2, 0x3B, 0x04, 0x4B, 0x80, 0x80, 0x80, 0x03}};

// Input: a VsmSetupPacket. Output: the data stage in either direction; its length is the
// transfer length.
constexpr std::uint32_t IOCTL_HUB_VSM_TRANSFER =
    kern::controlCode(0x23, 0x101, kern::TransferMethod::InDirect, kern::kFileWriteAccess);
static_assert(IOCTL_HUB_VSM_TRANSFER == 0x00238405);

// The 8-byte USB setup packet of a request, little-endian on the wire. The filter uses the
// direction bit of bmRequestType, bRequest, wValue and wIndex: every transfer goes out as a
// vendor request to the device, and the output buffer's length stands in for wLength.
struct VsmSetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};
constexpr std::size_t kVsmSetupPacketSize = 8;

// The longest data stage accepted; the tools send at most 2048 bytes a request.
constexpr std::size_t kMaxTransferLength = 4096;

kern::NtStatus DriverEntry(kern::DriverObject& driver, std::string_view registryPath);

}  // namespace pellam
