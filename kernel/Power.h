#pragma once
// Power requests (IRP_MJ_POWER): their minor functions and parameters, and a bus driver's side of
// wait-wake.
//
// A set-power or query-power request carries the kind of state (system or device) and the state;
// a wait-wake request the lowest system state it may wake from. Here they travel in a stack
// location's first two arguments (parameters.others).
//
// Wait-wake: the device's driver sends IRP_MN_WAIT_WAKE down to its bus and the bus holds it
// pending until the device signals a wake (on PCI a PME) or the driver cancels it. A bus stand-in
// holds it with holdWaitWake; the wake arrives with pmeReachedHost.

#include <cstdint>

#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "kernel/Status.h"
#include "kernel/usb/DeviceTree.h"

namespace kern {

constexpr std::uint8_t kIrpMnWaitWake = 0x00;
constexpr std::uint8_t kIrpMnPowerSequence = 0x01;
constexpr std::uint8_t kIrpMnSetPower = 0x02;
constexpr std::uint8_t kIrpMnQueryPower = 0x03;

enum class PowerStateType : std::uint32_t { System = 0, Device = 1 };

enum class SystemPowerState : std::uint32_t {
    Unspecified = 0,
    Working = 1,    // S0
    Sleeping1 = 2,  // S1
    Sleeping2 = 3,
    Sleeping3 = 4,
    Hibernate = 5,  // S4
    Shutdown = 6,   // S5
};

struct PowerParameters {
    PowerStateType type = PowerStateType::System;
    std::uint32_t state = 0;  // a SystemPowerState or DevicePowerState value
};

void setPowerParameters(IoStackLocation& location, PowerParameters parameters);
PowerParameters powerParameters(const IoStackLocation& location);

// Sends a power request of `minor` with `parameters` to `device` and waits for it to complete.
// Device set-power requests to one stack go one at a time, as the power manager sends them: a
// second waits until the first completed.
NtStatus sendPowerRequest(DeviceObject& device, std::uint8_t minor, PowerParameters parameters);

// ---- The machine's sleep (the power manager's system power requests)
//
// sleepMachine(S1-S5): a set-power request of that system state goes to the top of every device
// stack the plug and play manager started (each driver passes it down; a driver without a power
// handler does so by default), and the machine stays asleep until wakeMachine() or until a
// device's wake reaches the host (pmeReachedHost while a wait-wake request is held), which wakes
// it from a work item. Waking sends a set-power request of S0 to every stack the same way.
// kInvalidDeviceState when the machine is asleep already, kInvalidParameter for a state that is
// not a sleeping one. A request a driver fails does not stop the others (as on the platform,
// where sleep goes on); the first failure is the answer.
NtStatus sleepMachine(SystemPowerState state);
// Back to S0; nothing while awake.
NtStatus wakeMachine();
SystemPowerState machinePowerState();

// The bus's dispatch for IRP_MN_WAIT_WAKE of its device `physicalDevice`: holds the request
// pending (cancellable) and returns status::kPending; status::kDeviceBusy (completing it) when
// one is held already.
NtStatus holdWaitWake(DeviceObject& physicalDevice, Irp& irp);
// A PME for the device reached the host: completes the wait-wake request its bus holds with
// success. False when none is held (the wake goes nowhere, as with wake disarmed).
bool pmeReachedHost(DeviceObject& physicalDevice);

}  // namespace kern
