// Driver, device initialisation and creation, and the framework's dispatch of requests and of
// plug and play for its devices.

#include <algorithm>
#include <cstring>

#include "kernel/BugCheck.h"
#include "kernel/Event.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/wdf/WdfObjects.h"

namespace kern::wdf {

namespace {

// The driver's pool tag: the first four letters of its service name, blank-padded.
PoolTag driverTag(const DriverObject& wdm) {
    std::string service = wdm.name.substr(wdm.name.rfind('\\') + 1);
    service.resize(4, ' ');
    char text[5] = {service[0], service[1], service[2], service[3], 0};
    return poolTag(text);
}

NtStatus completeWith(Irp& irp, NtStatus status) {
    irp.ioStatus = {status, 0};
    completeRequest(irp);
    return status;
}

NtStatus passDown(Device& device, Irp& irp) {
    // Skipping gives the next driver this same stack location, so no completion routine can be set
    // here and the IRP must not be touched after callDriver.
    irp.skipCurrentStackLocation();
    return callDriver(*device.target.device, irp);
}

NtStatus signalAndTakeBack(DeviceObject*, Irp&, void* context) {
    static_cast<Event*>(context)->set();
    // This status stops completion at this level, so the IRP stays with the thread waiting in
    // start until that thread completes it again.
    return status::kMoreProcessingRequired;
}

void setInterfaces(Device& device, bool enable) {
    for (const std::string& link : device.interfaces) setDeviceInterfaceState(link, enable);
}

// Start: the devices below start first; then the device's interfaces and target come up.
NtStatus start(Device& device, Irp& irp) {
    Event lowerDone;
    irp.copyCurrentStackLocationToNext();
    // The routine runs on success, error and cancellation alike, so the wait below ends however
    // the lower drivers finish. The event lives on this stack frame, which is why the function may
    // not return before the wait is over.
    irp.setCompletionRoutine(signalAndTakeBack, &lowerDone, true, true, true);
    callDriver(*device.target.device, irp);
    lowerDone.wait();
    // Read before completeRequest, after which the IRP may already be gone.
    const NtStatus result = irp.ioStatus.status;
    if (ntSuccess(result)) {
        ioTargetStart(device.target);
        setInterfaces(device, true);
    }
    completeRequest(irp);
    return result;
}

NtStatus remove(Device& device, Irp& irp) {
    setInterfaces(device, false);
    ioTargetStop(device.target);
    // Keeps the lower device object at hand for the detach. The order matters: the IRP goes down
    // while this device is still attached, then the device leaves the stack, and last its memory,
    // with the target inside it, is freed.
    DeviceObject& lower = *device.target.device;
    const NtStatus result = passDown(device, irp);
    detachDevice(lower);
    destroyDevice(device);
    return result;
}

NtStatus dispatchPnp(Device& device, Irp& irp) {
    switch (irp.currentStackLocation().minorFunction) {
    case kIrpMnStartDevice: return start(device, irp);
    case kIrpMnRemoveDevice: return remove(device, irp);
    case kIrpMnSurpriseRemoval:
        // The device is gone but its objects stay: new opens and sends are shut off here, and the
        // freeing waits for the remove request that follows.
        setInterfaces(device, false);
        ioTargetStop(device.target);
        return passDown(device, irp);
    default: return passDown(device, irp);
    }
}

NtStatus dispatch(DeviceObject& wdm, Irp& irp) {
    Device& device = deviceOf(wdm);
    const std::uint8_t major = irp.currentStackLocation().majorFunction;
    if (major == kIrpMjPnp) return dispatchPnp(device, irp);
    // The queue gets the first look, even in a filter. Once it has taken the IRP, the driver's
    // callback may already have completed it, so nothing here reads the IRP again. Without a
    // callback the request falls through to the rules below.
    if (major == kIrpMjDeviceControl && presentDeviceControl(device, irp)) {
        return status::kPending;
    }
    // Power the framework handles for its drivers: here it goes on down the stack.
    if (device.filter || major == kIrpMjPower) return passDown(device, irp);
    // Filters have left by now, so this is a function device answering for itself: opening and
    // closing a handle succeeds without the driver's help, and other major functions are refused.
    const bool fileRequest =
        major == kIrpMjCreate || major == kIrpMjCleanup || major == kIrpMjClose;
    return completeWith(irp, fileRequest ? status::kSuccess : status::kInvalidDeviceRequest);
}

NtStatus addDevice(DriverObject& wdm, DeviceObject& physicalDevice) {
    Driver& driver = *static_cast<Driver*>(wdm.framework);
    // Lives on this stack frame for the length of the add callback. The callback reaches it
    // through a pointer that deviceCreate sets to null, while the record itself remains readable
    // here.
    DeviceInit init;
    init.driver = &driver;
    init.physicalDevice = &physicalDevice;
    const NtStatus result = driver.config.evtDriverDeviceAdd(driver, init);
    // Frees the property buffers that no device took over. After a successful deviceCreate the
    // list is empty, because the device has adopted its memories, so nothing is freed twice.
    freeMemories(init.memories);
    if (!ntSuccess(result)) {
        // A device created by a failed add goes again.
        if (init.created) {
            // Detaching comes first, since destroyDevice frees the record that holds the pointer
            // to the lower device.
            detachDevice(*init.created->target.device);
            destroyDevice(*init.created);
        }
        return result;
    }
    // The I/O manager refuses opens while this flag is set, so it is cleared after the driver's
    // callback has finished setting the device up. A callback may also succeed without creating a
    // device.
    if (init.created) init.created->wdm->flags &= ~kDoDeviceInitializing;
    return result;
}

void unload(DriverObject& wdm) {
    deleteInPool(static_cast<Driver*>(wdm.framework));
    wdm.framework = nullptr;
}

}  // namespace

// The extension of a device object made by deviceCreate holds one pointer, to its Device, hence
// the double dereference. Calling this for a device object whose extension has another layout
// would read a wrong pointer.
Device& deviceOf(DeviceObject& wdm) { return **static_cast<Device**>(wdm.deviceExtension); }

NtStatus ContextHolder::allocateContext(const ObjectAttributes* attributes, PoolTag tag) {
    // Having no context type is no error: type_ stays null, and context() then answers null for
    // whatever type is asked.
    if (!attributes || !attributes->contextType) return status::kSuccess;
    context_ = allocatePool(tag, attributes->contextType->size);
    if (!context_) return status::kInsufficientResources;
    std::memset(context_, 0, attributes->contextType->size);
    // Set after the allocation has succeeded, so a non-null type_ implies a zeroed buffer of that
    // type's size. Types are compared by address, so the ContextType must outlive this object.
    type_ = attributes->contextType;
    return status::kSuccess;
}

void ContextHolder::freeContext() {
    // Can be called again, or when no context was allocated; deviceCreate's failure path relies on
    // that.
    if (context_) freePool(context_);
    context_ = nullptr;
    type_ = nullptr;
}

void freeMemories(std::vector<Memory*>& memories) {
    for (Memory* memory : memories) {
        // The buffer is a separate allocation and its address is kept in the record, so it goes
        // first.
        freePool(memory->buffer);
        deleteInPool(memory);
    }
    memories.clear();
}

void destroyDevice(Device& device) {
    // Does not detach: a device that sits in a stack must have been detached by the caller. The
    // Device record goes last because the steps before it still read its queue, lists and device
    // object.
    if (Queue* queue = device.defaultQueue) {
        queue->freeContext();
        deleteInPool(queue);
    }
    freeDeviceObjects(device);
    device.freeContext();
    // A miniport's device object is NDIS's.
    if (!device.miniport) deleteDevice(*device.wdm);
    deleteInPool(&device);
}

NtStatus driverCreate(DriverObject& driverObject, std::string_view, const ObjectAttributes*,
                      const DriverConfig& config, Driver** driver) {
    if (driver) *driver = nullptr;
    // With this flag the driver keeps its own dispatch table, so it needs no add callback, and the
    // framework installs neither its dispatch nor its add and unload routines.
    const bool keepsDispatch = config.driverInitFlags & kDriverInitNoDispatchOverride;
    // The structure must be 32 bytes, 8 times 4. A caller that left the size unset or filled it in
    // for another layout is turned away before any other field is trusted.
    if (config.size != sizeof(std::uint32_t) * 8) return status::kInvalidParameter;
    if (!config.evtDriverDeviceAdd && !keepsDispatch) return status::kInvalidParameter;
    if (driverObject.framework) return status::kInvalidDeviceState;  // one framework driver each
    const PoolTag tag = driverTag(driverObject);
    auto* created = newInPool<Driver>(tag);
    if (!created) return status::kInsufficientResources;
    created->wdm = &driverObject;
    created->config = config;
    created->tag = tag;
    driverObject.framework = created;
    // Set for both kinds of driver, unlike unload below. Both routines clear the framework pointer
    // after freeing, so it does not dangle.
    driverObject.releaseFramework = [](DriverObject& wdm) {
        deleteInPool(static_cast<Driver*>(wdm.framework));
        wdm.framework = nullptr;
    };
    if (!keepsDispatch) {
        driverObject.majorFunction.fill(dispatch);
        driverObject.addDevice = addDevice;
        driverObject.unload = unload;
    }
    if (driver) *driver = created;
    return status::kSuccess;
}

void driverMiniportUnload(Driver& driver) {
    // Clears the link first, as the Driver record that leads to the driver object is freed next.
    driver.wdm->framework = nullptr;
    deleteInPool(&driver);
}

NtStatus deviceMiniportCreate(Driver& driver, const ObjectAttributes* attributes,
                              DeviceObject& deviceObject, DeviceObject& attachedDeviceObject,
                              DeviceObject& pdo, Device** device) {
    *device = nullptr;
    // Reserved for drivers that kept their own dispatch routines; the others get their devices
    // through addDevice and deviceCreate.
    if (!(driver.config.driverInitFlags & kDriverInitNoDispatchOverride)) {
        return status::kInvalidDeviceRequest;
    }
    auto* created = newInPool<Device>(driver.tag);
    if (!created) return status::kInsufficientResources;
    const NtStatus result = created->allocateContext(attributes, driver.tag);
    if (!ntSuccess(result)) {
        deleteInPool(created);
        return result;
    }
    created->driver = &driver;
    // The device object is borrowed, not created, and its extension is left alone. The miniport
    // flag makes destroyDevice spare it and lets objectDelete accept the device.
    created->wdm = &deviceObject;
    created->physicalDevice = &pdo;
    created->miniport = true;
    created->target.device = &attachedDeviceObject;
    created->target.owner = created;
    // NDIS has started the stack below before it lets the miniport create this.
    created->target.started = true;
    *device = created;
    return status::kSuccess;
}

void objectDelete(Device& device) {
    // Other devices are freed by remove or by a failed addDevice; deleting one here as well would
    // free it twice.
    if (!device.miniport) bugCheck("WdfObjectDelete on a device the framework's PnP owns");
    destroyDevice(device);
}

NtStatus memoryCreate(const ObjectAttributes* attributes, PoolType, PoolTag tag,
                      std::size_t size, Memory** memory, void** buffer) {
    *memory = nullptr;
    if (buffer) *buffer = nullptr;
    const ParentObject parent = attributes ? attributes->parent : ParentObject{};
    std::vector<Memory*>* list = nullptr;
    Driver* driver = nullptr;
    // A request parent wins when both are given. The parent decides the lifetime: the memory goes
    // into its list and is freed with it unless the driver deletes it earlier.
    if (parent.request) {
        list = &parent.request->memories;
        driver = parent.request->owner->driver;
    } else if (parent.device) {
        list = &parent.device->memories;
        driver = parent.device->driver;
    } else {
        return status::kInvalidParameter;
    }
    if (size == 0) return status::kInvalidParameter;
    auto* created = newInPool<Memory>(driver->tag);
    // A zero tag falls back to the driver's own. Both allocations are attempted before either is
    // checked, so the failure path has to release whichever one succeeded.
    void* bytes = allocatePool(tag ? tag : driver->tag, size);
    if (!created || !bytes) {
        if (bytes) freePool(bytes);
        deleteInPool(created);
        return status::kInsufficientResources;
    }
    std::memset(bytes, 0, size);
    created->buffer = bytes;
    created->size = size;
    created->parentList = list;
    list->push_back(created);
    *memory = created;
    if (buffer) *buffer = bytes;
    return status::kSuccess;
}

void fdoInitSetFilter(DeviceInit& init) { init.filter = true; }

NtStatus fdoInitAllocAndQueryProperty(DeviceInit& init, DeviceProperty property, PoolType,
                                      const ObjectAttributes*, Memory** memory) {
    *memory = nullptr;
    std::vector<std::uint8_t> value;
    // The vector is a temporary copy sized by the property; its bytes move to a pool buffer below
    // because the driver keeps that one after this function returns.
    const NtStatus result = getDeviceProperty(*init.physicalDevice, property, value);
    if (!ntSuccess(result)) return result;
    auto* created = newInPool<Memory>(init.driver->tag);
    void* buffer = allocatePool(init.driver->tag, value.size());
    if (!created || !buffer) {
        if (buffer) freePool(buffer);
        deleteInPool(created);
        return status::kInsufficientResources;
    }
    std::memcpy(buffer, value.data(), value.size());
    created->buffer = buffer;
    created->size = value.size();
    init.memories.push_back(created);
    // Points into the DeviceInit for now. deviceCreate redirects it when the device takes the list
    // over; otherwise addDevice frees the memory after the callback.
    created->parentList = &init.memories;
    *memory = created;
    return status::kSuccess;
}

void* memoryGetBuffer(Memory& memory, std::size_t* size) {
    if (size) *size = memory.size;
    return memory.buffer;
}

void objectDelete(Memory& memory) {
    // Takes the record off its parent's list first, or freeMemories would free it a second time
    // when the parent goes.
    std::erase(*memory.parentList, &memory);
    freePool(memory.buffer);
    deleteInPool(&memory);
}

NtStatus deviceCreate(DeviceInit*& init, const ObjectAttributes* attributes, Device** device) {
    *device = nullptr;
    // A reference to the record itself, still valid after the caller's pointer is set to null
    // below. Up to that point a failure leaves init and its memories as they were.
    DeviceInit& from = *init;
    Driver& driver = *from.driver;
    auto* created = newInPool<Device>(driver.tag);
    if (!created) return status::kInsufficientResources;
    NtStatus result = created->allocateContext(attributes, driver.tag);
    DeviceObject* wdm = nullptr;
    if (ntSuccess(result)) {
        // The extension has room for a single pointer, the one deviceOf reads; the driver's own
        // data goes in the typed context instead.
        result = createDevice(*driver.wdm, sizeof(Device*), "", kFileDeviceUnknown, 0, wdm);
    }
    if (!ntSuccess(result)) {
        created->freeContext();
        deleteInPool(created);
        return result;
    }
    *static_cast<Device**>(wdm->deviceExtension) = created;
    DeviceObject* lower = attachDeviceToDeviceStack(*wdm, *from.physicalDevice);
    // Nothing is attached at this point, so the undoing is the creation in reverse, with no
    // detach.
    if (!lower) {
        deleteDevice(*wdm);
        created->freeContext();
        deleteInPool(created);
        return status::kNoSuchDevice;
    }
    if (from.filter) {
        // A filter looks to the stack like the device it sits on.
        wdm->deviceType = lower->deviceType;
        wdm->characteristics = lower->characteristics;
        // The I/O manager picks the way read and write buffers are passed from the flags of the
        // topmost device, so a filter with other flags would hand the device below buffers of the
        // wrong kind.
        wdm->flags |= lower->flags & (kDoBufferedIo | kDoDirectIo | kDoPowerPagable);
    }
    created->driver = &driver;
    created->wdm = wdm;
    created->physicalDevice = from.physicalDevice;
    created->filter = from.filter;
    created->target.device = lower;
    created->memories = std::move(from.memories);
    // The list now lives in the Device, so each back pointer must follow it; objectDelete on a
    // memory would otherwise search the old list in the DeviceInit.
    for (Memory* memory : created->memories) memory->parentList = &created->memories;
    from.memories.clear();
    // Lets addDevice find the device when the driver's callback returns, to finish it or to undo
    // it if the callback failed later on.
    from.created = created;
    init = nullptr;
    *device = created;
    return status::kSuccess;
}

void* objectContext(Device& device, const ContextType& type) { return device.context(type); }

void deviceSetPowerCapabilities(Device& device, const PowerCapabilities& capabilities) {
    device.powerCapabilities = capabilities;
}

const PowerCapabilities& devicePowerCapabilities(const Device& device) {
    return device.powerCapabilities;
}

NtStatus deviceAssignS0IdleSettings(Device& device, const S0IdleSettings&) {
    // Idling the device is the power policy owner's business: the function driver's.
    if (device.filter) return status::kInvalidDeviceRequest;
    return status::kSuccess;
}

DeviceObject* deviceWdmGetPhysicalDevice(Device& device) { return device.physicalDevice; }

NtStatus deviceCreateDeviceInterface(Device& device, const Guid& interfaceClass) {
    std::string link;
    const NtStatus result = registerDeviceInterface(*device.physicalDevice, interfaceClass, link);
    // Registered but not yet enabled: start turns on the links in this list, and both kinds of
    // removal turn them off.
    if (ntSuccess(result)) device.interfaces.push_back(link);
    return result;
}

Device* wdmDeviceGetWdfDevice(DeviceObject& deviceObject) {
    const DriverObject* driver = deviceObject.driver;
    // Comparing the add routine singles out drivers whose device objects carry the pointer
    // deviceOf expects. A driver that kept its own dispatch has a framework pointer too, but its
    // extension holds something else, so the answer is null.
    if (!driver || !driver->framework || driver->addDevice != addDevice) return nullptr;
    return &deviceOf(deviceObject);
}

IoTarget& deviceGetIoTarget(Device& device) { return device.target; }

}  // namespace kern::wdf
