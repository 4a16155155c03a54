#pragma once
// The framework's objects behind the handles of Wdf.h, shared by its source files.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Irp.h"
#include "kernel/Pool.h"
#include "kernel/wdf/Wdf.h"
#include "kernel/wdf/WdfUsb.h"
#include "sim/Clock.h"

namespace kern::wdf {

class Driver {
public:
    DriverObject* wdm = nullptr;
    DriverConfig config;
    PoolTag tag = 0;
};

// An object with an optional typed context, both in the driver's pool.
class ContextHolder {
public:
    NtStatus allocateContext(const ObjectAttributes* attributes, PoolTag tag);
    void freeContext();
    void* context(const ContextType& type) const { return type_ == &type ? context_ : nullptr; }

private:
    const ContextType* type_ = nullptr;
    void* context_ = nullptr;
};

class Memory {
public:
    void* buffer = nullptr;
    std::size_t size = 0;
    std::vector<Memory*>* parentList = nullptr;  // the list of the object it belongs to
};

class DeviceInit {
public:
    Driver* driver = nullptr;
    DeviceObject* physicalDevice = nullptr;
    bool filter = false;
    std::vector<Memory*> memories;
    Device* created = nullptr;
};

class IoTarget {
public:
    DeviceObject* device = nullptr;
    bool started = false;
    Device* owner = nullptr;       // the framework device the target belongs to
    UsbTargetPipe* pipe = nullptr;  // the pipe this target is, if it is one
};

class Queue : public ContextHolder {
public:
    Device* device = nullptr;
    IoQueueConfig config;
};

class Device : public ContextHolder {
public:
    Driver* driver = nullptr;
    DeviceObject* wdm = nullptr;
    DeviceObject* physicalDevice = nullptr;
    bool filter = false;
    IoTarget target;
    Queue* defaultQueue = nullptr;
    std::vector<std::string> interfaces;  // symbolic links of the registered device interfaces
    PowerCapabilities powerCapabilities;
    std::vector<Memory*> memories;
    bool miniport = false;  // NDIS owns its device object and dispatch
    UsbTargetDevice* usb = nullptr;
    std::vector<Request*> requests;  // the driver's own requests belonging to it
};

class Request : public ContextHolder {
public:
    Irp* irp = nullptr;  // the presented request; a driver-created one's while it is sent
    // A driver-created request's IRP between its sends: allocated at its first send and reused for
    // the next ones, as the framework keeps one IRP a request (freed with the request).
    Irp* spareIrp = nullptr;
    Queue* queue = nullptr;
    NtStatus status = status::kSuccess;

    // A request the driver created.
    bool driverCreated = false;
    Device* owner = nullptr;
    std::vector<Memory*> memories;  // parented to it
    // What it was formatted as: an internal device control with its arguments, for a target.
    IoTarget* formattedFor = nullptr;
    std::uint32_t ioctl = 0;
    std::array<void*, 4> arguments{};
    void* urb = nullptr;
    RequestCompletionRoutine completion = nullptr;
    void* completionContext = nullptr;
    bool underWay = false;
    bool timedOut = false;
    std::uintptr_t information = 0;  // of its last completion
    sim::Clock::EventId timer = 0;
    // How the time-out's DPC finds the request: cleared when the request comes back first.
    std::shared_ptr<Request*> timeUpTarget;
    IoTarget* sentTo = nullptr;
};

class UsbTargetPipe {
public:
    IoTarget target;
    UsbdPipeInformation information;
    bool noMaximumPacketSizeCheck = false;
};

class UsbInterface {
public:
    std::vector<UsbTargetPipe*> pipes;
};

class UsbTargetDevice {
public:
    Device* device = nullptr;
    UsbDeviceDescriptor descriptor;
    std::vector<std::uint8_t> configuration;  // the whole configuration descriptor
    UsbInterface* configured = nullptr;
    UsbdConfigurationHandle configurationHandle = nullptr;
};

// The framework device behind a device object of a framework driver.
Device& deviceOf(DeviceObject& wdm);

// Presents a device control request to the device's default queue; false when the queue has
// no callback for it.
bool presentDeviceControl(Device& device, Irp& irp);

void freeMemories(std::vector<Memory*>& memories);
// Frees the requests, the USB target and the memories of a device, for its deletion.
void freeDeviceObjects(Device& device);
// Frees a driver-created request with what belongs to it (a bug check while it is under way).
void freeRequest(Request& request);

// A driver-created request's asynchronous send (requestSend's).
bool sendDriverRequest(Request& request, IoTarget& target, const RequestSendOptions* options);
// Sets a driver-created request up as an internal device control for `target`.
void formatInternalIoctl(Request& request, IoTarget& target, std::uint32_t ioctl,
                         std::array<void*, 4> arguments);
// Formats `request` (null: a request of the framework's own, deleted afterwards) as an internal
// device control for `target`, sends it and waits: its status, and the Information of its
// completion. `urb` is what the completion parameters show.
NtStatus sendSynchronously(IoTarget& target, Request* request, const RequestSendOptions* options,
                           std::uint32_t ioctl, std::array<void*, 4> arguments, void* urb,
                           std::uintptr_t* information);
// Deletes the device's queues, memories, context and device object.
void destroyDevice(Device& device);

}  // namespace kern::wdf
