#pragma once
// NDIS's own records behind the handles it gives out, shared by its source files.
//
// Every handle is one of these objects; NDIS keeps the set of live ones, so a call with a handle
// it never gave out, or one already freed, is caught (a bug check) instead of reading freed
// memory. All of it is touched only by the context holding the baton: no locks.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Deferred.h"
#include "kernel/Device.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Miniport.h"

namespace kern::ndis {

class Adapter;
class ProtocolBinding;
struct NetBufferList;

// What every handle is: its kind, for the checks.
class HandleObject {
public:
    enum class Kind : std::uint8_t {
        Driver, Adapter, Configuration, Timer, WorkItem, Device, NblPool, Interrupt, Dma, Binding,
    };
    explicit HandleObject(Kind kind);
    virtual ~HandleObject();
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The live object of `kind` behind `handle`; a bug check naming `call` when there is none.
HandleObject& checkedHandle(NdisHandle handle, HandleObject::Kind kind, const char* call);
template <class T>
T& handleAs(NdisHandle handle, const char* call) {
    return static_cast<T&>(checkedHandle(handle, T::kKind, call));
}
NdisHandle handleOf(HandleObject& object);

class MiniportDriver : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Driver;
    MiniportDriver() : HandleObject(kKind) {}

    DriverObject* driverObject = nullptr;
    NdisHandle driverContext = nullptr;
    MiniportDriverCharacteristics characteristics;
    // What its structures are checked against: the version it registered for, at most the
    // machine's.
    std::uint32_t ndisVersion = 0;
    std::optional<MiniportPnpCharacteristics> pnp;
    std::optional<MiniportSsCharacteristics> selectiveSuspend;
    std::vector<Adapter*> adapters;
    int registeredDevices = 0;  // by registerDeviceEx
};

// Objects an adapter owns: each must be gone by the end of its halt.
struct AdapterObjects {
    int timers = 0;
    int workItems = 0;
    int interrupts = 0;
    int dmaRegistrations = 0;
    int sharedMemory = 0;
    int nblPools = 0;
    int mappings = 0;
};

class Adapter : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Adapter;
    Adapter() : HandleObject(kKind) {}

    MiniportDriver* driver = nullptr;
    DeviceObject* physicalDevice = nullptr;
    DeviceObject* functionalDevice = nullptr;
    DeviceObject* nextDevice = nullptr;
    std::string name;  // for messages: "adapter 1"
    int number = 0;    // 1, 2, ...: the order the adapters were added in
    std::string netInterface;  // its network device interface while it runs; empty: none
    AdapterState state = AdapterState::Halted;
    bool surpriseRemoved = false;
    bool initializing = false;  // attributes other than add-device are taken only meanwhile
    bool inAddDevice = false;

    NdisHandle addDeviceContext = nullptr;
    NdisHandle context = nullptr;  // the miniport's adapter context
    std::optional<MiniportAdapterRegistrationAttributes> registration;
    std::optional<MiniportAdapterGeneralAttributes> general;
    std::vector<Oid> supportedOids;  // NDIS's copy of the general attributes' list
    std::vector<std::uint8_t> offloadAttributes;
    std::vector<std::uint8_t> hardwareAssistAttributes;
    std::optional<RestartGeneralAttributes> lastRestart;

    // The device's bus side: a PCI device and what it was given (translated), or nothing.
    PciDevice* pci = nullptr;
    std::vector<AssignedResource> translated;

    AdapterObjects objects;
    std::vector<Indication> indications;

    // Completions the miniport owes.
    bool pausePending = false;
    bool restartPending = false;
    NdisStatus restartStatus = status::kSuccess;
    // OID requests in the order they came; the first is the miniport's, the others wait.
    std::deque<OidRequest*> oidQueue;
    bool oidAtMiniport = false;
    int oidsPended = 0;  // requests the miniport answered with status::kPending
    std::optional<NdisStatus> oidCompletion;
    // Removal has begun: new requests and sends are refused, waiting ones give up.
    bool closing = false;
    bool resetPending = false;
    std::optional<ResetResult> resetCompletion;
    int resetRequests = 0;
    std::vector<ResetResult> requestedResets;

    // The protocols bound to it, and the lists out between them and the miniport: sent and not
    // yet completed (with their sender), indicated and not yet returned (with the number of
    // bindings still holding each).
    std::vector<ProtocolBinding*> bindings;
    std::map<NetBufferList*, ProtocolBinding*> sendsOut;
    std::map<NetBufferList*, int> receivesOut;

    // The interrupt DPC's receive throttle: the most lists it may indicate in one run.
    std::uint32_t maxNblsToIndicate = kIndicateAllNbls;
    bool sgAsynchronous = false;  // scatter-gather lists reach the miniport from a DPC
    // Register accesses through NDIS's register calls while recorded; ISRs run.
    bool recordingRegisters = false;
    std::vector<RegisterAccess> registerAccesses;
    std::uint64_t interruptsServiced = 0;
    std::vector<std::uint64_t> messageTargets;  // of the connected message interrupts
    std::unique_ptr<kern::Timer> checkForHang;

    // Power: the device state NDIS last brought the adapter to, whether it paused it for that,
    // whether a protocol enabled wake-up, and NDIS's wait-wake request while the bus holds it.
    DevicePowerState devicePower = DevicePowerState::D0;
    bool pausedForPower = false;
    bool wakeEnabled = false;
    Irp* waitWake = nullptr;
    int wakes = 0;
    // From the start of a transition to low power to the end of the return to D0: what protocols
    // send meanwhile is held (with its sender) and goes down once the adapter is back.
    bool asleep = false;
    std::vector<std::pair<NetBufferList*, ProtocolBinding*>> heldSends;
    // The last OID_PM_PARAMETERS record a protocol set (empty: none), and the flags of the PM
    // capabilities the general attributes gave.
    std::vector<std::uint8_t> pmParameters;
    std::uint32_t pmCapabilityFlags = 0;
    // Selective suspend: the miniport was told the adapter is idle (and has not completed that),
    // and confirmed it may go to low power; the device is on its way down for it; NDIS sent it the
    // PM parameters for it; a cancel is queued. The idle timer runs while selective suspend is on (idleTimeout not 0), from the
    // adapter's last send or receive.
    bool idleNotified = false;
    bool idleConfirmed = false;
    bool idleGoingDown = false;
    bool idleParametersSent = false;
    bool idleCancelQueued = false;
    std::unique_ptr<kern::Timer> idleTimer;
    sim::Nanos idleTimeout = 0;
    sim::Nanos lastActivity = 0;
    // Check for hang: how many times the miniport said it hangs.
    int hangsReported = 0;
};

// All of NDIS's state.
struct NdisState {
    std::set<HandleObject*> live;
    std::vector<MiniportDriver*> drivers;
    std::map<void*, NdisHandle> memoryOwners;  // memory -> the handle it was allocated with
    std::vector<ErrorLogEntry> errorLog;
    int nextAdapter = 1;
};
NdisState& ndisState();

// The adapter's requests down its stack (NdisMiniport.cpp).
NtStatus passDown(Adapter& adapter, Irp& irp);
NtStatus passDownAndWait(Adapter& adapter, Irp& irp);
NtStatus completeWith(Irp& irp, NtStatus result);

// Power (NdisPower.cpp): IRP_MJ_POWER of the adapter's device, and NDIS's wait-wake request.
NtStatus dispatchPower(Adapter& adapter, Irp& irp);
void disarmWake(Adapter& adapter);
// A protocol's send while the adapter sleeps (or is confirmed idle): held, and the adapter brought
// back when it sleeps for selective suspend; false when the send may go down now.
bool holdSend(Adapter& adapter, ProtocolBinding& binding, NetBufferList* lists);
// The adapter's held sends completed with `status`, without the miniport (its removal).
void completeHeldSends(Adapter& adapter, NdisStatus status);
// A send or receive: the idle timer counts from now, and an idle notification is cancelled.
void noteActivity(Adapter& adapter);
// Selective suspend's idle timer, from the adapter's first start to its halt.
void startSelectiveSuspend(Adapter& adapter);
void stopSelectiveSuspend(Adapter& adapter);

// Lists between a binding and the miniport (NdisProtocol.cpp).
void sendFromBinding(Adapter& adapter, ProtocolBinding& binding, NetBufferList* lists);
void returnFromBinding(Adapter& adapter, const std::vector<NetBufferList*>& lists);
// Waits until no list is out between the bindings and the miniport.
void waitForListsBack(Adapter& adapter, const char* what);
// Unbinds every protocol of the adapter: it is going.
void unbindAll(Adapter& adapter);

// At start: lets the miniport filter the device's resource requirements and has them assigned.
NtStatus assignAdapterResources(Adapter& adapter);
// At removal: gives them back.
void releaseAdapterResources(Adapter& adapter);

// Forget every register mapping: a new machine.
void resetMappings();

// The registry key of the adapter's driver key; empty when its device has none.
std::string adapterDriverKeyPath(const Adapter& adapter);

// Devices of registerDeviceEx: whether `device` is one, and its dispatch.
bool isRegisteredDevice(const DeviceObject& device);
NtStatus dispatchRegisteredDevice(DeviceObject& device, Irp& irp);

// The number of live allocations of allocateMemoryWithTagPriority made with `handle`.
std::size_t memoryHeldBy(NdisHandle handle);

// Checks a structure's header against the machine's version: true when NDIS takes it as a
// structure of `type`.
bool headerAccepted(const ObjectHeader* header, std::uint8_t type);
// The same against `version`: an adapter's attributes are checked against the version its
// driver registered for (or the machine's, when older), so a revision newer than that is refused.
bool headerAccepted(const ObjectHeader* header, std::uint8_t type, std::uint32_t version);
// The same for a structure of the default type, whose revisions the caller knows.
struct DefaultRevision {
    std::uint8_t revision;
    std::uint16_t minimumSize;
    std::uint32_t sinceVersion;
};
bool defaultHeaderAccepted(const ObjectHeader* header, std::span<const DefaultRevision> revisions);

// Pool tags of NDIS's own objects.
constexpr PoolTag kAdapterObjectTag = poolTag("NDad");
constexpr PoolTag kDriverObjectTag = poolTag("NDdr");
constexpr PoolTag kWorkItemTag = poolTag("NDwi");
constexpr PoolTag kConfigurationTag = poolTag("NDcf");
constexpr PoolTag kDeviceTag = poolTag("NDdv");

// Calls a miniport handler with the verifier's check that it returns at the IRQL it was
// called at, holding no lock it did not hold before.
template <class F>
auto callMiniport(const char* handler, F&& call) {
    ReturnCheck check(handler);
    return call();
}

}  // namespace kern::ndis
