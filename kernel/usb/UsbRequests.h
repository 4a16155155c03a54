#pragma once
// The answers of the bus stand-in's host controller and hub devices to the I/O control requests
// of UsbIoctl.h, from the simulated tree. Each completes the request.
//
// Connection requests read the port number from the first four input bytes; a port the hub does
// not have is an invalid parameter, a port without a device is not connected (except for the
// connection information, which reports the empty port). A device whose driver is not installed
// yet has no driver key: the request fails with status::kInvalidDeviceState until it has one.

#include "kernel/Irp.h"
#include "kernel/Status.h"

namespace sim {
class UsbNode;
struct HostController;
}  // namespace sim

namespace kern {

NtStatus answerHostControllerRequest(const sim::HostController& controller, Irp& irp);
NtStatus answerHubRequest(const sim::UsbNode& hub, Irp& irp);

}  // namespace kern
