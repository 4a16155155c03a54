#pragma once
// What every driver of the USB stand-ins does the same way: its dispatch table, completing a
// request, passing it to the device below, leaving a stack, reporting a failed transfer.

#include <cstdint>
#include <string>

#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "kernel/usb/DeviceTree.h"
#include "sim/usb/UsbDevice.h"

namespace kern::usb {

inline NtStatus completeWith(Irp& irp, NtStatus status, std::uintptr_t information = 0) {
    irp.ioStatus = {status, information};
    completeRequest(irp);
    return status;
}

// The dispatch table of a stand-in's driver: opening and closing one of its devices needs
// nothing of the device; the other requests go to the driver's own routines.
inline void setDispatch(DriverObject& driver, DispatchRoutine deviceControl,
                        DispatchRoutine internalDeviceControl, DispatchRoutine pnp) {
    constexpr DispatchRoutine succeed = [](DeviceObject&, Irp& irp) {
        return completeWith(irp, status::kSuccess);
    };
    driver.majorFunction[kIrpMjCreate] = succeed;
    driver.majorFunction[kIrpMjCleanup] = succeed;
    driver.majorFunction[kIrpMjClose] = succeed;
    driver.majorFunction[kIrpMjDeviceControl] = deviceControl;
    driver.majorFunction[kIrpMjInternalDeviceControl] = internalDeviceControl;
    driver.majorFunction[kIrpMjPnp] = pnp;
}

inline NtStatus passDown(DeviceObject& lower, Irp& irp) {
    irp.skipCurrentStackLocation();
    return callDriver(lower, irp);
}

// A function device's answer to plug and play requests, which all go down the stack: once
// started it enables its device interface of `interfaceClass`; on removal it disables it, leaves
// the stack and deletes its device (which stays until a filter above has left too).
inline NtStatus functionPnp(DeviceObject& self, DeviceObject& physicalDevice,
                            const Guid& interfaceClass, Irp& irp) {
    const std::uint8_t minor = irp.currentStackLocation().minorFunction;
    std::string link;
    registerDeviceInterface(physicalDevice, interfaceClass, link);
    if (minor == kIrpMnRemoveDevice) setDeviceInterfaceState(link, false);
    const NtStatus status = passDown(physicalDevice, irp);
    if (minor == kIrpMnStartDevice && ntSuccess(status)) setDeviceInterfaceState(link, true);
    if (minor == kIrpMnRemoveDevice) {
        detachDevice(physicalDevice);
        deleteDevice(self);
    }
    return status;
}

// How a control transfer that did not go through reaches the requester.
inline NtStatus statusOfTransfer(sim::TransferStatus transfer) {
    switch (transfer) {
        case sim::TransferStatus::Ok: return status::kSuccess;
        case sim::TransferStatus::Stall: return status::kUnsuccessful;
        case sim::TransferStatus::NoDevice: return status::kDeviceNotConnected;
        case sim::TransferStatus::Timeout: return status::kIoTimeout;
        case sim::TransferStatus::Babble: return status::kUnsuccessful;
    }
    return status::kUnsuccessful;
}

}  // namespace kern::usb
