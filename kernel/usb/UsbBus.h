#pragma once
// The USB bus stand-in: the simulated USB tree as device objects and device nodes.
//
// Every host controller is one device (answering the host controller requests) with the host
// controller device interface. Every USB device on the tree, root hubs included, gets a physical
// device object of the bus ("\Device\USBPDO-N") and a device node below its parent's. Once the
// device's driver is installed, the plug and play manager builds its stack (Pnp.h) with the
// upper filters of the device's class, the class its driver key names; the function device is:
//   - a hub: the hub's function device, answering the hub requests (UsbRequests.h), with the hub
//     device interface whose name is the hub's symbolic name;
//   - a controller function that is WinUSB as a whole: a WinUSB device (WinUsbDevice.h);
//   - a composite controller function: none; it has a physical device object, a device node and
//     a stack of its own for each interface, the WinUSB one with a WinUSB device.
// The bus follows the tree: a device that leaves takes its stacks and nodes (and everything below
// it) with it, a device that arrives is built anew, a driver that gets installed sets the driver
// keys and builds the stacks.
//
// A physical device object answers the URBs that the drivers above submit with transfers on its
// device (Urb.h) and refuses every other request.

#include <functional>
#include <string_view>

#include "kernel/Device.h"
#include "kernel/Status.h"

namespace sim {
class UsbTree;
}

namespace kern {

// The service of the USB Ethernet adapters' function driver. An adapter's stack is built (and,
// when the adapter leaves, surprise-removed and removed) by plug and play work in a context of
// its own: a test that plugs or unplugs one lets that work run with waitForUsbPnp. The stacks of
// the devices present when the bus starts are built at once.
constexpr std::string_view kUsbEthernetService = "QE1377";

// Builds the devices of everything present on `tree` now and follows it from then on. One bus at
// a time; the tree must outlive stopUsbBus().
NtStatus startUsbBus(sim::UsbTree& tree);
// Removes every device and device node of the bus and stops following the tree.
void stopUsbBus();
// Starts the bus on the current machine's tree unless one is running: user mode's first look at
// the machine's devices does this, so a program finds the USB its machine powered on with. A test
// that installs another machine resets the kernel (resetKernel) before it looks.
void ensureUsbBus();
// Waits (handing the baton on) until the plug and play work the bus queued has run.
void waitForUsbPnp();
// Takes down the stack of the device (or composite device interface) with this instance ID and
// builds it again, with the filters the registry names now; false when no device of the bus with
// an installed driver has that ID.
bool restartUsbDevice(std::string_view instanceId);

// ---- The power of a device's port, as the hub driver drives it for the device's power requests
// (`pdo`: a physical device object of the bus; kInvalidParameter for any other device,
// kDeviceNotConnected for one that has left).

// Suspends the device's port: nothing moves on it until it resumes; pending transfers wait.
NtStatus suspendUsbDevice(DeviceObject& pdo);
// Resumes the port and waits for the resume signalling to end (sim::kPortResumeTime), at
// PASSIVE level; then the pending transfers go on. Success at once when it is not suspended.
NtStatus resumeUsbDevice(DeviceObject& pdo);
// Remote wake-up: enables it on the device (SET_FEATURE DEVICE_REMOTE_WAKEUP, or FUNCTION_SUSPEND
// with remote wake-up at SuperSpeed) and keeps `onWake`, which runs once, at DISPATCH level in
// the host controller's completion path, when the suspended device wakes the bus and its port has
// resumed: whoever waits for wake on the device (NDIS, for its wait-wake request) arms it.
// kNotSupported when the device refuses (its configuration offers no remote wake-up),
// kInvalidDeviceState when a listener is armed already.
NtStatus armUsbRemoteWake(DeviceObject& pdo, std::function<void()> onWake);
// Disables remote wake-up on the device (also after a wake took the listener) and drops the
// listener uncalled; nothing when it is not enabled.
void disarmUsbRemoteWake(DeviceObject& pdo);
// The physical device object's IRP_MJ_POWER (the hub driver's part): a device set-power below D0
// suspends the port, D0 resumes it (waiting for the resume signalling) and disables remote
// wake-up; IRP_MN_WAIT_WAKE enables remote wake-up and is held (holdWaitWake) until the device
// wakes the bus, which completes it with success; the rest succeed.

}  // namespace kern
