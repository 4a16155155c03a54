#pragma once
// The part of the kernel-mode driver framework our drivers use. A driver hands the framework
// its device-add callback; the framework then owns the driver's dispatch routines: it presents
// device control requests to the device's default queue, takes care of plug and play (start,
// removal, device interfaces, the default I/O target) and, for a filter, passes every request
// it has no callback for to the device below.
//
// Handles are references to framework objects. Every object is charged to the driver's pool tag
// (the first four letters of its service name), so a driver that leaves nothing behind shows
// every tag at zero once its devices are removed.

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/Pnp.h"
#include "kernel/Status.h"

namespace kern::wdf {

class Driver;
class DeviceInit;
class Device;
class Queue;
class Request;
class Memory;
class IoTarget;

enum class TriState : std::uint8_t { False = 0, True = 1, UseDefault = 2 };

// Object contexts: a driver names a context type once and gets the context of an object by it.
struct ContextType {
    const char* name;
    std::size_t size;
};

enum class ExecutionLevel { InheritFromParent, Passive, Dispatch };
enum class SynchronizationScope { InheritFromParent, Device, Queue, None };

struct ObjectAttributes {
    const ContextType* contextType = nullptr;
    ExecutionLevel executionLevel = ExecutionLevel::InheritFromParent;
    SynchronizationScope synchronizationScope = SynchronizationScope::InheritFromParent;
};

// ---- Driver

using DeviceAddCallback = NtStatus (*)(Driver& driver, DeviceInit& init);

struct DriverConfig {
    DeviceAddCallback evtDriverDeviceAdd = nullptr;
};

NtStatus driverCreate(DriverObject& driverObject, std::string_view registryPath,
                      const ObjectAttributes* attributes, const DriverConfig& config,
                      Driver** driver);

// ---- Device initialisation and creation

// The device will be a filter: it passes on what it does not handle and is not its stack's
// power policy owner.
void fdoInitSetFilter(DeviceInit& init);

enum class PoolType { NonPaged, Paged };

// A property of the physical device, in a memory object parented to the device to be created.
NtStatus fdoInitAllocAndQueryProperty(DeviceInit& init, DeviceProperty property, PoolType pool,
                                      const ObjectAttributes* attributes, Memory** memory);

void* memoryGetBuffer(Memory& memory, std::size_t* size);
// Deletes a memory object at once (otherwise it goes with its parent device).
void objectDelete(Memory& memory);

// Creates the device, attaches it to the stack and takes `init` (null afterwards).
NtStatus deviceCreate(DeviceInit*& init, const ObjectAttributes* attributes, Device** device);

// The context of the type the object was created with; null for any other type.
void* objectContext(Device& device, const ContextType& type);
template <class T>
T* objectContext(Device& device, const ContextType& type) {
    return static_cast<T*>(objectContext(device, type));
}

// ---- Power

enum class DevicePowerState { Unspecified = 0, D0 = 1, D1 = 2, D2 = 3, D3 = 4, Maximum = 5 };
enum class SystemPowerState {
    Unspecified = 0,
    Working = 1,
    Sleeping1 = 2,
    Sleeping2 = 3,
    Sleeping3 = 4,
    Hibernate = 5,
    Shutdown = 6,
    Maximum = 7,
};

// Starts out as the framework's defaults.
struct PowerCapabilities {
    TriState deviceD1 = TriState::UseDefault;
    TriState deviceD2 = TriState::UseDefault;
    TriState wakeFromD0 = TriState::UseDefault;
    TriState wakeFromD1 = TriState::UseDefault;
    TriState wakeFromD2 = TriState::UseDefault;
    TriState wakeFromD3 = TriState::UseDefault;
    // By system power state, Unspecified to Shutdown.
    std::array<DevicePowerState, static_cast<std::size_t>(SystemPowerState::Maximum)> deviceState{
        DevicePowerState::Maximum, DevicePowerState::Maximum, DevicePowerState::Maximum,
        DevicePowerState::Maximum, DevicePowerState::Maximum, DevicePowerState::Maximum,
        DevicePowerState::Maximum};
    DevicePowerState deviceWake = DevicePowerState::Maximum;
    SystemPowerState systemWake = SystemPowerState::Maximum;
    std::uint32_t d1Latency = 0xFFFFFFFF;
    std::uint32_t d2Latency = 0xFFFFFFFF;
    std::uint32_t d3Latency = 0xFFFFFFFF;
    DevicePowerState idealDxStateForSx = DevicePowerState::Maximum;
};

void deviceSetPowerCapabilities(Device& device, const PowerCapabilities& capabilities);
// What the device reports to the power manager.
const PowerCapabilities& devicePowerCapabilities(const Device& device);

enum class IdleCaps { CannotWakeFromS0 = 1, CanWakeFromS0 = 2, UsbSelectiveSuspend = 3 };
enum class IdleUserControl { DoNotAllowUserControl = 1, AllowUserControl = 2 };

struct S0IdleSettings {
    explicit S0IdleSettings(IdleCaps caps) : idleCaps(caps) {}
    IdleCaps idleCaps;
    DevicePowerState dxState = DevicePowerState::D3;
    std::uint32_t idleTimeoutMs = 0;  // 0: the framework's own
    IdleUserControl userControlOfIdleSettings = IdleUserControl::AllowUserControl;
    TriState enabled = TriState::UseDefault;
    TriState powerUpIdleDeviceOnSystemWake = TriState::UseDefault;
};

// Only the stack's power policy owner may idle it: a filter is refused with
// status::kInvalidDeviceRequest.
NtStatus deviceAssignS0IdleSettings(Device& device, const S0IdleSettings& settings);

// ---- Device

DeviceObject* deviceWdmGetPhysicalDevice(Device& device);
// The framework device of a device object the framework made; null for any other.
Device* wdmDeviceGetWdfDevice(DeviceObject& deviceObject);
// Registers a device interface of `interfaceClass` on the physical device, without a reference
// string; the framework enables it when the device starts and disables it when it goes.
NtStatus deviceCreateDeviceInterface(Device& device, const Guid& interfaceClass);
// The device below: where requests the device passes on go.
IoTarget& deviceGetIoTarget(Device& device);

// ---- Queues and requests

enum class IoQueueDispatchType { Sequential = 1, Parallel = 2, Manual = 3 };

using IoDeviceControlCallback = void (*)(Queue& queue, Request& request,
                                         std::size_t outputBufferLength,
                                         std::size_t inputBufferLength,
                                         std::uint32_t ioControlCode);

struct IoQueueConfig {
    IoQueueDispatchType dispatchType = IoQueueDispatchType::Parallel;
    std::uint32_t numberOfPresentedRequests = 0xFFFFFFFF;  // parallel: no limit
    TriState powerManaged = TriState::UseDefault;
    bool defaultQueue = false;
    bool allowZeroLengthRequests = false;
    IoDeviceControlCallback evtIoDeviceControl = nullptr;
};

// A default queue of `dispatchType`; requests without a callback are passed on by a filter
// and failed with status::kInvalidDeviceRequest by any other device.
IoQueueConfig ioQueueConfigInitDefaultQueue(IoQueueDispatchType dispatchType);
NtStatus ioQueueCreate(Device& device, const IoQueueConfig& config,
                       const ObjectAttributes* attributes, Queue** queue);
Device& ioQueueGetDevice(Queue& queue);

// The buffers of a device control request: the input of every method but neither, and the
// output (the system buffer, or the caller's buffer for the direct methods).
// status::kBufferTooSmall when the buffer is missing or shorter than `minimumRequiredSize`;
// status::kInvalidDeviceRequest for the neither method.
NtStatus requestRetrieveInputBuffer(Request& request, std::size_t minimumRequiredSize,
                                    void** buffer, std::size_t* length);
NtStatus requestRetrieveOutputBuffer(Request& request, std::size_t minimumRequiredSize,
                                     void** buffer, std::size_t* length);

// Whether the request comes from kernel mode or from a caller with administrator rights.
bool requestCallerIsAdministrator(const Request& request);

// Completing ends the framework's hold of the request: the handle is gone afterwards.
void requestComplete(Request& request, NtStatus status);
void requestCompleteWithInformation(Request& request, NtStatus status,
                                    std::uintptr_t information);

// Sets up the request for the device below exactly as it arrived.
void requestFormatRequestUsingCurrentType(Request& request);

constexpr std::uint32_t kRequestSendOptionTimeout = 0x1;
constexpr std::uint32_t kRequestSendOptionSendAndForget = 0x8;

struct RequestSendOptions {
    std::uint32_t flags = 0;
    std::int64_t timeout = 0;  // 100-ns units, with kRequestSendOptionTimeout
};

// Sends the request to `target`. With send-and-forget the framework lets go of the request and
// the drivers below complete it; true when it was sent. False when it was not: the target is
// not started (status::kInvalidDeviceState) or the options contradict each other
// (status::kInvalidParameter); the request is then still the caller's, to complete, and
// requestGetStatus tells why. Only send-and-forget is built so far: any other send is
// refused with status::kNotSupported.
bool requestSend(Request& request, IoTarget& target, const RequestSendOptions* options);
NtStatus requestGetStatus(const Request& request);

// A stopped target refuses sends until started again. The framework starts a device's default
// target when the device starts and stops it when the device goes.
void ioTargetStart(IoTarget& target);
void ioTargetStop(IoTarget& target);

}  // namespace kern::wdf
