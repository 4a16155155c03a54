/*
 * Puts a WinUSB device object on a device's stack and serves its requests. addWinUsbDevice loads
 * the driver on first use, creates and attaches the device object and fills its extension, through
 * which the dispatch routines later find the simulated device and the device below. Descriptor
 * queries and control transfers are answered here in the request's single system buffer; internal
 * requests go down the stack, and plug and play goes to the shared function-driver handling.
 */
#include "kernel/usb/WinUsbDevice.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "kernel/usb/Dispatch.h"
#include "kernel/usb/UsbIoctl.h"
#include "sim/usb/UsbTree.h"

namespace kern {

namespace {

using usb::completeWith;

// State of one device object, kept in its device extension. The pointers are plain references, so
// the simulated device must outlive the device object.
struct WinUsbExtension {
    sim::UsbNode* device;
    DeviceObject* lower;
    int interfaceNumber;
    Guid interfaceClass;
};

// Valid only for device objects made by addWinUsbDevice, which sizes and fills the extension.
WinUsbExtension& extensionOf(DeviceObject& device) {
    return *static_cast<WinUsbExtension*>(device.deviceExtension);
}

// The device descriptor, then the interface and endpoint descriptors of the interfaces this
// device drives.
std::vector<std::uint8_t> descriptorSet(const WinUsbExtension& ext) {
    const auto device = ext.device->deviceDescriptor().bytes();
    std::vector<std::uint8_t> set(device.begin(), device.end());
    const std::vector<std::uint8_t> configuration = ext.device->configurationDescriptor();
    // Matches no real interface number, so with one interface chosen nothing is taken before the
    // first interface descriptor.
    int interfaceNumber = -1;
    // Each step advances by the descriptor's own length byte; a zero length ends the walk, as it
    // would otherwise never move on.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] != 0;
         at += configuration[at]) {
        const std::uint8_t length = configuration[at];
        const std::uint8_t type = configuration[at + 1];
        if (at + length > configuration.size()) break;
        // Endpoint descriptors don't name their interface, so the last number seen applies to
        // them. For interface 0, endpoint, interface 1, endpoint, a device driving interface 1
        // gets just the last two. Alternate settings share a number and are all included.
        if (type == kUsbInterfaceDescriptorType) interfaceNumber = configuration[at + 2];
        const bool ours = ext.interfaceNumber == kAllInterfaces || interfaceNumber == ext.interfaceNumber;
        if (ours && (type == kUsbInterfaceDescriptorType || type == kUsbEndpointDescriptorType)) {
            set.insert(set.end(), configuration.begin() + at, configuration.begin() + at + length);
        }
    }
    return set;
}

NtStatus queryDescriptors(WinUsbExtension& ext, Irp& irp) {
    const std::uint32_t room = irp.currentStackLocation().parameters.deviceIoControl.outputBufferLength;
    const std::vector<std::uint8_t> set = descriptorSet(ext);
    // All or nothing: one interface with two endpoints needs 18 + 9 + 7 + 7 = 41 bytes, and a
    // smaller output gets no partial set.
    if (room < set.size()) return completeWith(irp, status::kBufferTooSmall);
    std::memcpy(irp.systemBuffer, set.data(), set.size());
    return completeWith(irp, status::kSuccess, set.size());
}

NtStatus controlTransfer(WinUsbExtension& ext, Irp& irp) {
    const auto& parameters = irp.currentStackLocation().parameters.deviceIoControl;
    auto* buffer = static_cast<std::uint8_t*>(irp.systemBuffer);
    // Eight bytes for the setup packet and four for the count, needed in either direction.
    if (parameters.inputBufferLength < 8 || parameters.outputBufferLength < 4) {
        return completeWith(irp, status::kBufferTooSmall);
    }
    sim::SetupPacket setup;
    setup.bmRequestType = buffer[0];
    setup.bRequest = buffer[1];
    // USB sends these fields low byte first: bytes 0x00, 0x01 give 0x0100.
    setup.wValue = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    setup.wIndex = static_cast<std::uint16_t>(buffer[4] | buffer[5] << 8);
    setup.wLength = static_cast<std::uint16_t>(buffer[6] | buffer[7] << 8);
    const bool in = setup.deviceToHost();
    // The data stage must fit the side it travels on. With wLength 18 an IN transfer needs 22
    // output bytes and an OUT transfer 26 input bytes.
    if (in ? parameters.outputBufferLength < 4u + setup.wLength
           : parameters.inputBufferLength < 8u + setup.wLength) {
        return completeWith(irp, status::kBufferTooSmall);
    }
    // The data stage works in place: an OUT stage where the caller put it behind the packet, an
    // IN stage where the answer wants it behind the count (the packet has been read by then).
    const std::span<std::uint8_t> data(buffer + (in ? 4 : 8), setup.wLength);
    const sim::TransferResult result = ext.device->controlTransfer(setup, data);
    if (result.status != sim::TransferStatus::Ok) {
        return completeWith(irp, usb::statusOfTransfer(result.status));
    }
    // Written after the transfer. For OUT it covers the start of the setup packet, which is no
    // longer needed; for IN it fills the gap left before the data.
    std::memcpy(buffer, &result.length, 4);
    // Only an IN transfer returns data: 18 bytes moved report 22 for IN but 4 for OUT, whose count
    // is still in the buffer.
    return completeWith(irp, status::kSuccess, 4 + (in ? result.length : 0));
}

NtStatus dispatchDeviceControl(DeviceObject& device, Irp& irp) {
    WinUsbExtension& ext = extensionOf(device);
    switch (irp.currentStackLocation().parameters.deviceIoControl.ioControlCode) {
        case kIoctlWinUsbQueryDescriptors: return queryDescriptors(ext, irp);
        case kIoctlWinUsbControlTransfer: return controlTransfer(ext, irp);
        default: return completeWith(irp, status::kInvalidDeviceRequest);
    }
}

// Internal requests are the bus's business.
NtStatus dispatchInternalDeviceControl(DeviceObject& device, Irp& irp) {
    // Not completed here; the device below takes over the request.
    return usb::passDown(*extensionOf(device).lower, irp);
}

NtStatus dispatchPnp(DeviceObject& device, Irp& irp) {
    WinUsbExtension& ext = extensionOf(device);
    return usb::functionPnp(device, *ext.lower, ext.interfaceClass, irp);
}

// Only installs the dispatch routines; device objects are made by addWinUsbDevice.
NtStatus winUsbEntry(DriverObject& driver, std::string_view) {
    usb::setDispatch(driver, dispatchDeviceControl, dispatchInternalDeviceControl, dispatchPnp);
    return status::kSuccess;
}

}  // namespace

NtStatus addWinUsbDevice(DeviceObject& pdo, sim::UsbNode& device, int interfaceNumber,
                         const Guid& interfaceClass) {
    NtStatus s = status::kSuccess;
    // One driver object serves all these devices, so it is loaded only when not found.
    DriverObject* driver = findDriver("WinUSB");
    if (!driver) driver = loadDriver("WinUSB", winUsbEntry, s);
    if (!driver) return s;

    DeviceObject* fdo = nullptr;
    s = createDevice(*driver, sizeof(WinUsbExtension), "", kFileDeviceUnknown, 0, fdo);
    if (!ntSuccess(s)) return s;
    DeviceObject* lower = attachDeviceToDeviceStack(*fdo, pdo);
    // Without a device below there is nothing to pass requests to, so the new device object is
    // deleted rather than left behind.
    if (!lower) {
        deleteDevice(*fdo);
        return status::kNoSuchDevice;
    }
    // Filled once the lower device is known and before the initializing flag is cleared, since the
    // dispatch routines rely on it.
    extensionOf(*fdo) = {&device, lower, interfaceNumber, interfaceClass};
    fdo->flags = (fdo->flags | kDoBufferedIo) & ~kDoDeviceInitializing;
    return status::kSuccess;
}

}  // namespace kern
