#pragma once
// A miniport's registration and its adapters' life under NDIS.
//
// The driver registers in its entry point (registerMiniportDriver); NDIS then owns the driver
// object's dispatch routines and its device add. For each device the plug and play manager gives
// it, NDIS makes the adapter's device, calls the miniport's optional add-device handler, lets it
// filter the device's resource requirements at start, calls its start-device handler and
// InitializeEx, then Restart: the adapter runs. Removal pauses and halts it (a surprise removal
// tells the miniport first), then the remove-device handler runs; the driver is unloaded, and its
// unload handler called, once its last device is gone.
//
// Between InitializeEx and halt NDIS serialises the miniport's handlers per adapter as NDIS does:
// one OID request at a time, no send while paused, a reset only after the one before completed.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/DeviceTree.h"

namespace kern::ndis {

struct MiniportInitParameters;
struct MiniportPauseParameters;
struct MiniportRestartParameters;
struct OidRequest;
struct NetBufferList;
struct NetDevicePnpEvent;

using Oid = std::uint32_t;
using PortNumber = std::uint32_t;

constexpr std::uint32_t kIndicateAllNbls = 0xFFFFFFFF;

enum class HaltAction : std::uint32_t {
    DeviceDisabled = 0,
    DeviceInstanceDeInitialized = 1,
    DevicePoweredDown = 2,
    DeviceSurpriseRemoved = 3,
    DeviceFailed = 4,
    DeviceInitializationFailed = 5,
    DeviceStopped = 6,
};

enum class ShutdownAction : std::uint32_t { PowerOff = 0, Bugcheck = 1 };

// ---- handlers

using SetOptionsHandler = NdisStatus (*)(NdisHandle driverHandle, NdisHandle driverContext);
using InitializeHandler = NdisStatus (*)(NdisHandle adapterHandle, NdisHandle driverContext,
                                         MiniportInitParameters* parameters);
using HaltHandler = void (*)(NdisHandle adapterContext, HaltAction action);
using DriverUnloadHandler = void (*)(DriverObject& driver);
using PauseHandler = NdisStatus (*)(NdisHandle adapterContext, MiniportPauseParameters* parameters);
using RestartHandler = NdisStatus (*)(NdisHandle adapterContext,
                                      MiniportRestartParameters* parameters);
using OidRequestHandler = NdisStatus (*)(NdisHandle adapterContext, OidRequest* request);
using SendNetBufferListsHandler = void (*)(NdisHandle adapterContext, NetBufferList* lists,
                                           PortNumber port, std::uint32_t sendFlags);
using ReturnNetBufferListsHandler = void (*)(NdisHandle adapterContext, NetBufferList* lists,
                                             std::uint32_t returnFlags);
using CancelSendHandler = void (*)(NdisHandle adapterContext, void* cancelId);
using CheckForHangHandler = bool (*)(NdisHandle adapterContext);
using ResetHandler = NdisStatus (*)(NdisHandle adapterContext, bool* addressingReset);
using DevicePnpEventNotifyHandler = void (*)(NdisHandle adapterContext, NetDevicePnpEvent* event);
using ShutdownHandler = void (*)(NdisHandle adapterContext, ShutdownAction action);
using CancelOidRequestHandler = void (*)(NdisHandle adapterContext, void* requestId);

// Flags of the driver characteristics.
namespace driver_flags {
// The miniport does its own I/O through the framework or the bus below (a USB miniport): NDIS
// owns the device stack and the dispatch, the driver brings no resources of a bus NDIS knows.
constexpr std::uint32_t kNdisWdmDriver = 0x2;
}  // namespace driver_flags

struct MiniportDriverCharacteristics {
    ObjectHeader header;  // kMiniportDriverCharacteristics; revision 1 (NDIS 6.0) size >= 136,
                          // revision 2 (NDIS 6.20) size >= 152
    std::uint8_t majorNdisVersion = 0;
    std::uint8_t minorNdisVersion = 0;
    std::uint8_t majorDriverVersion = 0;
    std::uint8_t minorDriverVersion = 0;
    std::uint32_t flags = 0;
    SetOptionsHandler setOptionsHandler = nullptr;
    InitializeHandler initializeHandlerEx = nullptr;
    HaltHandler haltHandlerEx = nullptr;
    DriverUnloadHandler unloadHandler = nullptr;
    PauseHandler pauseHandler = nullptr;
    RestartHandler restartHandler = nullptr;
    OidRequestHandler oidRequestHandler = nullptr;
    SendNetBufferListsHandler sendNetBufferListsHandler = nullptr;
    ReturnNetBufferListsHandler returnNetBufferListsHandler = nullptr;
    CancelSendHandler cancelSendHandler = nullptr;
    CheckForHangHandler checkForHangHandlerEx = nullptr;
    ResetHandler resetHandlerEx = nullptr;
    DevicePnpEventNotifyHandler devicePnPEventNotifyHandler = nullptr;
    ShutdownHandler shutdownHandlerEx = nullptr;
    CancelOidRequestHandler cancelOidRequestHandler = nullptr;
    // Revision 2.
    OidRequestHandler directOidRequestHandler = nullptr;
    CancelOidRequestHandler cancelDirectOidRequestHandler = nullptr;
};

// Registers the miniport. status::kBadCharacteristics for a header NDIS refuses or a handler it
// requires missing (all but set-options, check-for-hang, reset and the direct OID handlers);
// status::kBadVersion for an NDIS version the machine does not run (below 6.0 or above its own).
NdisStatus registerMiniportDriver(DriverObject& driver, std::string_view registryPath,
                                  NdisHandle driverContext,
                                  const MiniportDriverCharacteristics* characteristics,
                                  NdisHandle* driverHandle);
void deregisterMiniportDriver(NdisHandle driverHandle);

// ---- optional handlers (from the set-options handler)

using AddDeviceHandler = NdisStatus (*)(NdisHandle adapterHandle, NdisHandle driverContext);
using RemoveDeviceHandler = void (*)(NdisHandle addDeviceContext);
// The request's Information holds the IO_RESOURCE_REQUIREMENTS_LIST (bytes in the system's
// layout, from the pool); a handler that replaces it stores its own list there and frees the old.
using FilterResourceRequirementsHandler = NdisStatus (*)(NdisHandle addDeviceContext, Irp& irp);
using StartDeviceHandler = NdisStatus (*)(NdisHandle addDeviceContext, Irp& irp);

struct MiniportPnpCharacteristics {
    ObjectHeader header;  // kMiniportPnpCharacteristics, revision 1, size >= 0x2C
    AddDeviceHandler miniportAddDeviceHandler = nullptr;
    RemoveDeviceHandler miniportRemoveDeviceHandler = nullptr;
    FilterResourceRequirementsHandler miniportFilterResourceRequirementsHandler = nullptr;
    StartDeviceHandler miniportStartDeviceHandler = nullptr;
    std::uint32_t flags = 0;
};

using IdleNotificationHandler = NdisStatus (*)(NdisHandle adapterContext, bool forceIdle);
using CancelIdleNotificationHandler = void (*)(NdisHandle adapterContext);

struct MiniportSsCharacteristics {
    ObjectHeader header;  // kMiniportSsCharacteristics, revision 1, size >= 0x18 (NDIS 6.30)
    IdleNotificationHandler idleNotificationHandler = nullptr;
    CancelIdleNotificationHandler cancelIdleNotificationHandler = nullptr;
};

// Selective suspend: the miniport answers an idle notification with status::kPending, then
// confirms the device state it may go to (NDIS powers the device down, armed for wake), or, when
// NDIS cancels the notification (activity, or a wake), completes it.
void idleNotificationConfirm(NdisHandle adapterHandle, DevicePowerState idlePowerState);
void idleNotificationComplete(NdisHandle adapterHandle);

// `characteristics` is the header of one of the two structures above, told apart by its type.
NdisStatus setOptionalHandlers(NdisHandle driverHandle, const ObjectHeader* characteristics);

// ---- attributes

enum class InterfaceType : std::uint32_t { Internal = 0, Isa = 1, Pci = 5, Usb = 16 };

namespace attribute_flags {
constexpr std::uint32_t kHardwareDevice = 0x1;
constexpr std::uint32_t kNdisWdm = 0x2;
constexpr std::uint32_t kSurpriseRemoveOk = 0x4;
constexpr std::uint32_t kBusMaster = 0x40;
constexpr std::uint32_t kNoPauseOnSuspend = 0x100;
}  // namespace attribute_flags

struct MiniportAdapterRegistrationAttributes {
    ObjectHeader header;  // kMiniportAdapterRegistrationAttributes; revision 1 size >= 0x1C,
                          // revision 2 (NDIS 6.30) size >= 0x1C
    NdisHandle miniportAdapterContext = nullptr;
    std::uint32_t attributeFlags = 0;
    std::uint32_t checkForHangTimeInSeconds = 0;
    InterfaceType interfaceType = InterfaceType::Internal;
};

struct MiniportAddDeviceRegistrationAttributes {
    ObjectHeader header;  // kMiniportAddDeviceRegistrationAttributes, revision 1, size >= 0x14
    NdisHandle miniportAddDeviceContext = nullptr;
    std::uint32_t flags = 0;
};

enum class MediaConnectState : std::uint32_t { Unknown = 0, Connected = 1, Disconnected = 2 };
enum class MediaDuplexState : std::uint32_t { Unknown = 0, Half = 1, Full = 2 };
constexpr std::uint64_t kLinkSpeedUnknown = ~std::uint64_t{0};

// Capability records the general attributes point to. NDIS checks their headers; their fields
// past the header are the miniport's business and are kept as the bytes it gave.
struct ReceiveScaleCapabilities {
    ObjectHeader header;  // kRssCapabilities; revision 1 size >= 0x10, revision 2 (6.30) >= 0x12
    std::uint32_t capabilitiesFlags = 0;
    std::uint32_t numberOfInterruptMessages = 0;
    std::uint32_t numberOfReceiveQueues = 0;
    std::uint16_t numberOfIndirectionTableEntries = 0;  // revision 2
};

struct PmCapabilities {
    ObjectHeader header;  // kDefault; revision 1 (6.20) size >= 0x34, revision 2 (6.30) >= 0x3C
    std::uint32_t flags = 0;
    std::uint32_t supportedWoLPacketPatterns = 0;
    std::uint32_t numTotalWoLPatterns = 0;
    std::uint32_t maxWoLPatternSize = 0;
    std::uint32_t maxWoLPatternOffset = 0;
    std::uint32_t maxWoLPacketSaveBuffer = 0;
    std::uint32_t supportedProtocolOffloads = 0;
    std::uint32_t numArpOffloadIPv4Addresses = 0;
    std::uint32_t numNSOffloadIPv6Addresses = 0;
    std::uint32_t minMagicPacketWakeUp = 0;
    std::uint32_t minPatternWakeUp = 0;
    std::uint32_t minLinkChangeWakeUp = 0;
    std::uint32_t supportedWakeUpEvents = 0;        // revision 2
    std::uint32_t mediaSpecificWakeUpEvents = 0;    // revision 2
};

// The older power capabilities (no header): the lowest device states that can wake.
struct PnpCapabilities {
    std::uint32_t flags = 0;
    std::uint32_t minMagicPacketWakeUp = 0;
    std::uint32_t minPatternWakeUp = 0;
    std::uint32_t minLinkChangeWakeUp = 0;
};

struct MiniportAdapterGeneralAttributes {
    ObjectHeader header;  // kMiniportAdapterGeneralAttributes; revision 1 size >= 216,
                          // revision 2 (NDIS 6.20) size >= 224
    std::uint32_t flags = 0;
    std::uint32_t mediaType = 0;           // NdisMedium802_3: 0
    std::uint32_t physicalMediumType = 0;  // NdisPhysicalMedium802_3: 14
    std::uint32_t mtuSize = 0;
    std::uint64_t maxXmitLinkSpeed = 0;
    std::uint64_t xmitLinkSpeed = 0;
    std::uint64_t maxRcvLinkSpeed = 0;
    std::uint64_t rcvLinkSpeed = 0;
    MediaConnectState mediaConnectState = MediaConnectState::Unknown;
    MediaDuplexState mediaDuplexState = MediaDuplexState::Unknown;
    std::uint32_t lookaheadSize = 0;
    const PnpCapabilities* powerManagementCapabilities = nullptr;
    std::uint32_t macOptions = 0;
    std::uint32_t supportedPacketFilters = 0;
    std::uint32_t maxMulticastListSize = 0;
    std::uint16_t macAddressLength = 0;
    std::array<std::uint8_t, 32> permanentMacAddress{};
    std::array<std::uint8_t, 32> currentMacAddress{};
    const ReceiveScaleCapabilities* recvScaleCapabilities = nullptr;
    std::uint32_t accessType = 0;      // NET_IF_ACCESS_BROADCAST: 2
    std::uint32_t directionType = 0;   // NET_IF_DIRECTION_SENDRECEIVE: 0
    std::uint32_t connectionType = 0;  // NET_IF_CONNECTION_DEDICATED: 1
    std::uint16_t ifType = 0;          // IF_TYPE_ETHERNET_CSMACD: 6
    bool ifConnectorPresent = false;
    std::uint32_t supportedStatistics = 0;
    std::uint32_t supportedPauseFunctions = 0;
    std::uint32_t dataBackFillSize = 0;
    std::uint32_t contextBackFillSize = 0;
    const Oid* supportedOidList = nullptr;
    std::uint32_t supportedOidListLength = 0;  // bytes
    std::uint32_t autoNegotiationFlags = 0;
    const PmCapabilities* powerManagementCapabilitiesEx = nullptr;  // revision 2
};

// Offload and hardware-assist attributes point to records NDIS hands on to the protocols as
// they are: NDIS checks each one's header and keeps a copy of its `size` bytes.
struct MiniportAdapterOffloadAttributes {
    ObjectHeader header;  // kMiniportAdapterOffloadAttributes, revision 1, size >= 0x28
    const ObjectHeader* defaultOffloadConfiguration = nullptr;  // kOffload
    const ObjectHeader* hardwareOffloadCapabilities = nullptr;  // kOffload
    const ObjectHeader* defaultTcpConnectionOffloadConfiguration = nullptr;
    const ObjectHeader* tcpConnectionOffloadHardwareCapabilities = nullptr;
};

struct MiniportAdapterHardwareAssistAttributes {
    ObjectHeader header;  // kMiniportAdapterHardwareAssistAttributes; revision 1 (6.20) size
                          // >= 0x28, revision 2 (6.20) >= 0x30, revision 3 (6.30) >= 0x50
    const ObjectHeader* hardwareReceiveFilterCapabilities = nullptr;  // kDefault
    const ObjectHeader* currentReceiveFilterCapabilities = nullptr;   // kDefault
    const ObjectHeader* hardwareNicSwitchCapabilities = nullptr;
    const ObjectHeader* currentNicSwitchCapabilities = nullptr;
};

// `attributes` is the header of one of the attribute structures above. The add-device
// registration attributes are taken only from the add-device handler, the others only while
// InitializeEx runs; status::kInvalidParameter for a header NDIS refuses or a call out of turn.
NdisStatus setMiniportAttributes(NdisHandle adapterHandle, const ObjectHeader* attributes);

// ---- initialise, pause, restart

struct MiniportInitParameters {
    ObjectHeader header;  // kMiniportInitParameters, revision 1 or 2
    std::uint32_t flags = 0;
    // The translated resources the device was given at its start; null for a device of a bus
    // without resources.
    const std::vector<AssignedResource>* allocatedResources = nullptr;
    NdisHandle miniportAddDeviceContext = nullptr;
    std::uint32_t ifIndex = 0;
    std::uint64_t netLuid = 0;
};

struct MiniportPauseParameters {
    ObjectHeader header;
    std::uint32_t flags = 0;
    std::uint32_t pauseReason = 0;
};

// One entry of the restart attribute list; the general entry's data is a
// RestartGeneralAttributes record.
struct RestartAttributes {
    RestartAttributes* next = nullptr;
    Oid oid = 0;
    std::uint32_t dataLength = 0;
    void* data = nullptr;
};
constexpr Oid kOidGenMiniportRestartAttributes = 0x0001021D;

struct RestartGeneralAttributes {
    ObjectHeader header;  // kRestartGeneralAttributes; revision 1 size >= 0x80, revision 2 more
    std::uint32_t mtuSize = 0;
    std::uint64_t maxXmitLinkSpeed = 0;
    std::uint64_t maxRcvLinkSpeed = 0;
    std::uint32_t lookaheadSize = 0;
    std::uint32_t macOptions = 0;
    std::uint32_t supportedPacketFilters = 0;
    std::uint32_t maxMulticastListSize = 0;
    std::uint16_t macAddressLength = 0;
    std::array<std::uint8_t, 32> currentMacAddress{};
    std::uint32_t physicalMediumType = 0;
    const ReceiveScaleCapabilities* recvScaleCapabilities = nullptr;
    std::uint32_t accessType = 0;
    std::uint32_t directionType = 0;
    std::uint32_t connectionType = 0;
    std::uint16_t ifType = 0;
    bool ifConnectorPresent = false;
    std::uint32_t supportedStatistics = 0;
    std::uint32_t supportedPauseFunctions = 0;
    std::uint32_t dataBackFillSize = 0;
    std::uint32_t contextBackFillSize = 0;
    const Oid* supportedOidList = nullptr;
    std::uint32_t supportedOidListLength = 0;
    std::uint32_t maxLookaheadSizeAccessed = 0;  // revision 2
};

struct MiniportRestartParameters {
    ObjectHeader header;
    RestartAttributes* restartAttributes = nullptr;
    std::uint32_t flags = 0;
};

// A pause or restart the miniport answered with status::kPending ends with these.
void pauseComplete(NdisHandle adapterHandle);
void restartComplete(NdisHandle adapterHandle, NdisStatus status);

// ---- device PnP events

enum class DevicePnpEvent : std::uint32_t {
    QueryRemoved = 0,
    Removed = 1,
    SurpriseRemoved = 2,
    QueryStopped = 3,
    Stopped = 4,
    PowerProfileChanged = 5,
};

struct NetDevicePnpEvent {
    ObjectHeader header;
    PortNumber portNumber = 0;
    DevicePnpEvent devicePnPEvent = DevicePnpEvent::QueryRemoved;
    void* informationBuffer = nullptr;
    std::uint32_t informationBufferLength = 0;
};

// ---- OID requests

enum class RequestType : std::uint32_t {
    QueryInformation = 0,
    SetInformation = 1,
    QueryStatistics = 2,
    Method = 12,
};

struct OidRequest {
    ObjectHeader header;  // kOidRequest, revision 1
    RequestType requestType = RequestType::QueryInformation;
    PortNumber portNumber = 0;
    std::uint32_t timeout = 0;
    void* requestId = nullptr;
    NdisHandle requestHandle = nullptr;
    Oid oid = 0;
    void* informationBuffer = nullptr;
    std::uint32_t informationBufferLength = 0;  // query and set; a method's input length
    std::uint32_t outputBufferLength = 0;       // a method's
    std::uint32_t methodId = 0;
    std::uint32_t bytesWritten = 0;
    std::uint32_t bytesRead = 0;
    std::uint32_t bytesNeeded = 0;
};

// Power OIDs NDIS sends, or watches a protocol send: the device power state (a u32, 1 for D0 to
// 4 for D3), and the wake-up events a protocol enables (a u32 of flags; 0: none).
constexpr Oid kOidPnpSetPower = 0xFD010101;
constexpr Oid kOidPnpEnableWakeUp = 0xFD010106;
// NDIS 6.20's PM parameters (NDIS_PM_PARAMETERS: a header, then the enabled wake packet patterns,
// protocol offloads and wake-up flags, u32 each, and with revision 2 the media-specific wake-up
// events). NDIS watches a protocol set them, and sends them itself for selective suspend.
constexpr Oid kOidPmParameters = 0xFD010109;

// Completes a request the miniport's handler answered with status::kPending.
void oidRequestComplete(NdisHandle adapterHandle, OidRequest* request, NdisStatus status);

// ---- status indications and reset

struct StatusIndication {
    ObjectHeader header;  // kStatusIndication, revision 1, size >= 112... NDIS 6.0's size
    NdisHandle sourceHandle = nullptr;  // the adapter handle
    PortNumber portNumber = 0;
    NdisStatus statusCode = 0;
    std::uint32_t flags = 0;
    NdisHandle destinationHandle = nullptr;
    void* requestId = nullptr;
    void* statusBuffer = nullptr;
    std::uint32_t statusBufferSize = 0;
};

// NDIS_LINK_STATE: the buffer of a status::kLinkState indication (header kDefault, revision 1,
// size 40). States as MediaConnectState and MediaDuplexState; speeds in bit/s; pause functions
// 0 none, 1 send only, 2 receive only, 3 both; the auto-negotiation flags 0x1 transmit speed, 0x2
// receive speed, 0x4 duplex, 0x8 pause functions.
struct LinkState {
    ObjectHeader header;
    std::uint32_t mediaConnectState = 0;
    std::uint32_t mediaDuplexState = 0;
    std::uint64_t xmitLinkSpeed = 0;
    std::uint64_t rcvLinkSpeed = 0;
    std::uint32_t pauseFunctions = 0;
    std::uint32_t autoNegotiationFlags = 0;
};
static_assert(sizeof(LinkState) == 40);

// NDIS takes a copy of the status buffer; tests read what was indicated (AdapterControl.h).
void indicateStatusEx(NdisHandle adapterHandle, const StatusIndication* indication);
// Ends a reset the miniport's handler answered with status::kPending.
void resetComplete(NdisHandle adapterHandle, NdisStatus status, bool addressingReset);
// The miniport asks for a reset (NdisMResetMiniport): NDIS calls its reset handler soon after,
// from a context of its own, unless the adapter is halted or a reset is pending by then.
void resetMiniport(NdisHandle adapterHandle);

// ---- the adapter's device objects

// The physical device object, the adapter's own (functional) device and the one below it.
void getDeviceProperty(NdisHandle adapterHandle, DeviceObject** physicalDevice,
                       DeviceObject** functionalDevice, DeviceObject** nextDevice);

// ---- a device of the driver's own (a control device)

struct DeviceObjectAttributes {
    ObjectHeader header;  // kDeviceObjectAttributes, revision 1, size >= 0x38
    std::string_view deviceName;  // "\Device\NAME"
    std::string_view symbolicName;  // "\DosDevices\NAME"; empty: none
    // Indexed by major function; null entries refuse their request.
    const DispatchRoutine* majorFunctions = nullptr;
    std::size_t majorFunctionCount = 0;  // at most kIrpMjMaximumFunction + 1
    std::uint32_t extensionSize = 0;
    // The security: "D:P(A;;GA;;;SY)(A;;GA;;;BA)" (system and administrators only, also when
    // empty) or "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGWGX;;;RC)" (everyone).
    std::string_view defaultSddlString;
};

constexpr std::string_view kSddlSystemAllAdministratorsAll = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr std::string_view kSddlEveryoneReadWriteExecute =
    "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGWGX;;;RC)";

// Creates the device (characteristics 0; the driver may add FILE_DEVICE_SECURE_OPEN and must
// clear DO_DEVICE_INITIALIZING) and its link. The device must be deregistered before the driver
// unloads.
NdisStatus registerDeviceEx(NdisHandle driverHandle, const DeviceObjectAttributes* attributes,
                            DeviceObject** device, NdisHandle* deviceHandle);
void deregisterDeviceEx(NdisHandle deviceHandle);

}  // namespace kern::ndis
