// Devices a miniport driver makes for itself (its control device).

#include "kernel/BugCheck.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/NdisState.h"

namespace kern::ndis {

namespace {

// Lets a miniport driver create named devices of its own and routes their requests.
// registerDeviceEx makes the device and its optional symbolic link and keeps them, with a copy of
// the dispatch routines, in a RegisteredDevice handle. dispatchRegisteredDevice and
// isRegisteredDevice find that object by searching NDIS's live handles for the device pointer.
// deregisterDeviceEx takes everything down again, and the driver's count of registered devices
// follows the two calls.
class RegisteredDevice : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Device;
    RegisteredDevice() : HandleObject(kKind) {}

    MiniportDriver* driver = nullptr;
    DeviceObject* device = nullptr;
    // Empty when the device was registered without a symbolic name, so that there is no link to
    // delete later.
    std::string link;
    // Indexed by major function code and all null at first, so a code the driver named no routine
    // for ends in refuse.
    std::array<DispatchRoutine, kIrpMjMaximumFunction + 1> majorFunctions{};
};

NtStatus refuse(Irp& irp) {
    irp.ioStatus = {kern::status::kInvalidDeviceRequest, 0};
    // The request is finished here and must not be touched afterwards, so the status returned is
    // the constant and not a read of the request.
    completeRequest(irp);
    return kern::status::kInvalidDeviceRequest;
}

}  // namespace

// The driver object's dispatch belongs to NDIS; requests for a registered device go to the
// routines its attributes named.
NtStatus dispatchRegisteredDevice(DeviceObject& device, Irp& irp) {
    for (HandleObject* object : ndisState().live) {
        // The live set mixes all kinds of handles, so the kind must be checked before the cast.
        if (object->kind() != HandleObject::Kind::Device) continue;
        auto* registered = static_cast<RegisteredDevice*>(object);
        if (registered->device != &device) continue;
        const DispatchRoutine routine =
            registered->majorFunctions[irp.currentStackLocation().majorFunction];
        return routine ? routine(device, irp) : refuse(irp);
    }
    return refuse(irp);
}

bool isRegisteredDevice(const DeviceObject& device) {
    for (HandleObject* object : ndisState().live) {
        if (object->kind() == HandleObject::Kind::Device &&
            static_cast<RegisteredDevice*>(object)->device == &device) {
            return true;
        }
    }
    return false;
}

NdisStatus registerDeviceEx(NdisHandle driverHandle, const DeviceObjectAttributes* attributes,
                            DeviceObject** device, NdisHandle* deviceHandle) {
    auto& driver = handleAs<MiniportDriver>(driverHandle, "NdisRegisterDeviceEx");
    *device = nullptr;
    *deviceHandle = nullptr;
    if (!attributes ||
        !headerAccepted(&attributes->header, object_type::kDeviceObjectAttributes) ||
        attributes->deviceName.empty() ||
        attributes->majorFunctionCount > kIrpMjMaximumFunction + 1 ||
        (attributes->majorFunctionCount && !attributes->majorFunctions)) {
        return status::kInvalidParameter;
    }
    const std::string_view sddl = attributes->defaultSddlString;
    // An empty security string means administrators only, the stricter of the two accepted
    // settings; any other unknown string is refused before anything is created.
    const bool administratorsOnly = sddl.empty() || sddl == kSddlSystemAllAdministratorsAll;
    if (!administratorsOnly && sddl != kSddlEveryoneReadWriteExecute) return status::kInvalidParameter;

    // Allocated before the device, so running out of memory here leaves nothing to undo.
    auto* registered = newInPool<RegisteredDevice>(kDeviceTag);
    if (!registered) return status::kResources;
    DeviceObject* created = nullptr;
    NtStatus result = createDevice(*driver.driverObject, attributes->extensionSize,
                                   attributes->deviceName, kFileDeviceUnknown, 0, created);
    if (ntSuccess(result) && !attributes->symbolicName.empty()) {
        result = createSymbolicLink(attributes->symbolicName, attributes->deviceName);
        // Without its link the new device is of no use to the caller, so it goes too; the failure
        // block below then frees the handle object for both kinds of failure.
        if (!ntSuccess(result)) deleteDevice(*created);
    }
    if (!ntSuccess(result)) {
        deleteInPool(registered);
        return result;
    }
    created->administratorsOnly = administratorsOnly;
    registered->driver = &driver;
    registered->device = created;
    registered->link = attributes->symbolicName;
    // The routines are copied, so the caller's table need not outlive this call. The count was
    // checked above against the size of the array.
    for (std::size_t i = 0; i < attributes->majorFunctionCount; ++i) {
        registered->majorFunctions[i] = attributes->majorFunctions[i];
    }
    ++driver.registeredDevices;
    *device = created;
    *deviceHandle = handleOf(*registered);
    return status::kSuccess;
}

void deregisterDeviceEx(NdisHandle deviceHandle) {
    auto& registered = handleAs<RegisteredDevice>(deviceHandle, "NdisDeregisterDeviceEx");
    // The link goes first, so it does not outlast the device it names.
    if (!registered.link.empty()) deleteSymbolicLink(registered.link);
    deleteDevice(*registered.device);
    // The driver pointer is in the object, so the count is lowered before the object is deleted.
    --registered.driver->registeredDevices;
    deleteInPool(&registered);
}

}  // namespace kern::ndis
