#pragma once
// What every driver of the USB stand-ins does with a request the same way: complete it, pass it
// to the device below, report a failed transfer.

#include <cstdint>

#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "sim/usb/UsbDevice.h"

namespace kern::usb {

inline NtStatus completeWith(Irp& irp, NtStatus status, std::uintptr_t information = 0) {
    irp.ioStatus = {status, information};
    completeRequest(irp);
    return status;
}

inline NtStatus passDown(DeviceObject& lower, Irp& irp) {
    irp.skipCurrentStackLocation();
    return callDriver(lower, irp);
}

// How a control transfer that did not go through reaches the requester.
inline NtStatus statusOfTransfer(sim::TransferStatus transfer) {
    switch (transfer) {
        case sim::TransferStatus::Ok: return status::kSuccess;
        case sim::TransferStatus::Stall: return status::kUnsuccessful;
        case sim::TransferStatus::NoDevice: return status::kDeviceNotConnected;
        case sim::TransferStatus::Timeout: return status::kIoTimeout;
    }
    return status::kUnsuccessful;
}

}  // namespace kern::usb
