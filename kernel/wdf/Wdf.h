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
#include "kernel/Pool.h"
#include "kernel/Status.h"

namespace kern::wdf {

class Driver;
class DeviceInit;
class Device;
class Queue;
class Request;
class Memory;
class IoTarget;
class UsbTargetDevice;
class UsbInterface;
class UsbTargetPipe;

enum class TriState : std::uint8_t { False = 0, True = 1, UseDefault = 2 };

// Object contexts: a driver names a context type once and gets the context of an object by it.
struct ContextType {
    const char* name;
    std::size_t size;
};

enum class ExecutionLevel { InheritFromParent, Passive, Dispatch };
enum class SynchronizationScope { InheritFromParent, Device, Queue, None };

// The object a new object belongs to: deleting the parent deletes it too. At most one of them;
// none: the object belongs to the driver (memory) or to the device (a request).
struct ParentObject {
    Device* device = nullptr;
    Request* request = nullptr;
};

struct ObjectAttributes {
    const ContextType* contextType = nullptr;
    ExecutionLevel executionLevel = ExecutionLevel::InheritFromParent;
    SynchronizationScope synchronizationScope = SynchronizationScope::InheritFromParent;
    ParentObject parent;
};

// ---- Driver

using DeviceAddCallback = NtStatus (*)(Driver& driver, DeviceInit& init);

// The framework leaves the driver object's dispatch routines, device add and unload alone: the
// driver (or NDIS, for a miniport that uses the framework for its USB I/O) keeps them.
constexpr std::uint32_t kDriverInitNonPnpDriver = 0x1;
constexpr std::uint32_t kDriverInitNoDispatchOverride = 0x2;

struct DriverConfig {
    std::uint32_t size = 32;  // of the configuration record the driver was built with
    DeviceAddCallback evtDriverDeviceAdd = nullptr;
    std::uint32_t driverInitFlags = 0;
};

// status::kInvalidParameter for a configuration of another size, or one without a device add
// unless the driver keeps its dispatch (kDriverInitNoDispatchOverride).
NtStatus driverCreate(DriverObject& driverObject, std::string_view registryPath,
                      const ObjectAttributes* attributes, const DriverConfig& config,
                      Driver** driver);

// ---- A miniport's framework objects (NDIS owns the device stack)

// A framework device over the device NDIS made for the adapter: no dispatch of its own, but a
// default I/O target (the device below, `attachedDeviceObject`) and USB targets. Deleted with
// objectDelete before the adapter's halt ends.
NtStatus deviceMiniportCreate(Driver& driver, const ObjectAttributes* attributes,
                              DeviceObject& deviceObject, DeviceObject& attachedDeviceObject,
                              DeviceObject& pdo, Device** device);
// The driver's framework objects go; called from the miniport's unload before it deregisters.
void driverMiniportUnload(Driver& driver);
// Deletes a miniport's device with everything that belongs to it (USB target, requests and
// memory parented to it). A request that is still under way is a bug check.
void objectDelete(Device& device);

// ---- Device initialisation and creation

// The device will be a filter: it passes on what it does not handle and is not its stack's
// power policy owner.
void fdoInitSetFilter(DeviceInit& init);

enum class PoolType { NonPaged, Paged };

// A property of the physical device, in a memory object parented to the device to be created.
NtStatus fdoInitAllocAndQueryProperty(DeviceInit& init, DeviceProperty property, PoolType pool,
                                      const ObjectAttributes* attributes, Memory** memory);

void* memoryGetBuffer(Memory& memory, std::size_t* size);
// Deletes a memory object at once (otherwise it goes with its parent).
void objectDelete(Memory& memory);

// A zeroed buffer of `size` bytes from `pool` under `tag` (0: the driver's tag), belonging to the
// parent the attributes name: a driver-created request or a device (none:
// status::kInvalidParameter). `buffer`, when given, receives its address.
NtStatus memoryCreate(const ObjectAttributes* attributes, PoolType pool, PoolTag tag,
                      std::size_t size, Memory** memory, void** buffer);

// What a transfer's data is: a buffer, or a memory object (from an offset, for a length).
struct MemoryDescriptor {
    enum class Type { Buffer, Memory };
    Type type = Type::Buffer;
    void* buffer = nullptr;
    std::uint32_t length = 0;
    Memory* memory = nullptr;
    std::size_t offset = 0;  // Memory
};
inline MemoryDescriptor memoryDescriptorBuffer(void* buffer, std::uint32_t length) {
    return {MemoryDescriptor::Type::Buffer, buffer, length, nullptr, 0};
}
inline MemoryDescriptor memoryDescriptorMemory(Memory& memory, std::size_t offset,
                                               std::uint32_t length) {
    return {MemoryDescriptor::Type::Memory, nullptr, length, &memory, offset};
}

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

// ---- Requests a driver makes and sends itself

// A request of the driver's own for `target` (none: any target), parented to the device of the
// target unless the attributes name a parent. status::kInsufficientResources when the pool has
// none.
NtStatus requestCreate(const ObjectAttributes* attributes, IoTarget* target, Request** request);
// Deletes a driver-created request and what is parented to it. One still under way is a bug
// check.
void objectDelete(Request& request);

struct RequestCompletionParams {
    NtStatus status = status::kSuccess;  // the request's I/O status
    std::uintptr_t information = 0;
    // The block a USB request carried (formatted with usbTargetPipeFormatRequestForUrb), with
    // the bus's status and the bytes moved; null for any other request.
    void* urb = nullptr;
};

// Runs when the target completes a sent request (at DISPATCH level at most, in the context that
// completed it). The request is the driver's again: it reuses or deletes it.
using RequestCompletionRoutine = void (*)(Request& request, IoTarget& target,
                                          const RequestCompletionParams& params, void* context);
void requestSetCompletionRoutine(Request& request, RequestCompletionRoutine routine,
                                 void* context);

struct RequestReuseParams {
    std::uint32_t size = 24;
    std::uint32_t flags = 0;
    NtStatus status = status::kSuccess;
};
// Makes a completed (or never sent) driver-created request ready to format and send again; its
// completion routine stays. status::kInvalidDeviceRequest for a request under way or one the
// framework presented.
NtStatus requestReuse(Request& request, const RequestReuseParams& params);

// Asks the target to cancel a sent request; true when the request was still under way.
bool requestCancelSentRequest(Request& request);

// Sends the request to `target`. With send-and-forget the framework lets go of the request and
// the drivers below complete it. Any other send of a driver-created (or formatted) request is
// asynchronous: the completion routine runs when the target completes it; with
// kRequestSendOptionTimeout and a relative time-out (negative, 100 ns units) the framework
// cancels it once the time is up, and it completes with status::kIoTimeout once the target has
// let go of it. True when it was sent. False when it was not: the target is not started
// (status::kInvalidDeviceState), the request is already under way or was never formatted for a
// target (status::kInvalidDeviceRequest), or the options contradict each other
// (status::kInvalidParameter); the request is then still the caller's and requestGetStatus tells
// why. A request the framework presented can only be sent and forgotten (status::kNotSupported
// otherwise).
bool requestSend(Request& request, IoTarget& target, const RequestSendOptions* options);
NtStatus requestGetStatus(const Request& request);

// Sends an internal device control with arguments 1, 2 and 4 of the stack location set to the
// descriptors' buffers (null descriptors: null) and waits for it, at PASSIVE level. `request`
// null: the framework makes one. A time-out in the options ends it as status::kIoTimeout.
NtStatus ioTargetSendInternalIoctlOthersSynchronously(
    IoTarget& target, Request* request, std::uint32_t ioctl, const MemoryDescriptor* argument1,
    const MemoryDescriptor* argument2, const MemoryDescriptor* argument4,
    const RequestSendOptions* options, std::uintptr_t* bytesReturned);

// A stopped target refuses sends until started again. The framework starts a device's default
// target when the device starts and stops it when the device goes.
void ioTargetStart(IoTarget& target);
void ioTargetStop(IoTarget& target);

}  // namespace kern::wdf
