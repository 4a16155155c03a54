#pragma once
// The framework's objects behind the handles of Wdf.h, shared by its source files.

#include <string>
#include <vector>

#include "kernel/Irp.h"
#include "kernel/Pool.h"
#include "kernel/wdf/Wdf.h"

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
};

class Request {
public:
    Irp* irp = nullptr;
    Queue* queue = nullptr;
    NtStatus status = status::kSuccess;
};

// The framework device behind a device object of a framework driver.
Device& deviceOf(DeviceObject& wdm);

// Presents a device control request to the device's default queue; false when the queue has
// no callback for it.
bool presentDeviceControl(Device& device, Irp& irp);

void freeMemories(std::vector<Memory*>& memories);
// Deletes the device's queues, memories, context and device object.
void destroyDevice(Device& device);

}  // namespace kern::wdf
