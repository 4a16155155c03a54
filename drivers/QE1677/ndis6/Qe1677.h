#pragma once
// The routines of the PCIe miniport, by subject. Register, EEPROM, OTP and PHY access answer 0
// for success and 1 for failure; routines that face NDIS answer NDIS status codes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "drivers/QE1677/ndis6/Adapter.h"
#include "kernel/Device.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Miniport.h"

namespace qe1677::inline QE1677_IMAGE {

inline constexpr std::string_view kServiceName = "QE1677";

// Puts this image on the machine as one of the driver package's images for the service: the
// package installs it when the machine's NDIS version is the one it is built for. A program
// linked with the image does this when it starts.
void RegisterDriverImage();

// ---- driver entry and small handlers

kern::NtStatus DriverEntry(kern::DriverObject& driver, std::string_view registryPath);
void ReadDriverParameters(std::uint32_t row);
void MpDriverUnload(kern::DriverObject& driver);
NdisStatus MpPause(NdisHandle adapterContext, kern::ndis::MiniportPauseParameters* parameters);
NdisStatus MpRestart(NdisHandle adapterContext, kern::ndis::MiniportRestartParameters* parameters);
void MpShutdownEx(NdisHandle adapterContext, kern::ndis::ShutdownAction action);
void MpDevicePnPEventNotify(NdisHandle adapterContext, kern::ndis::NetDevicePnpEvent* event);
NdisStatus MpResetEx(NdisHandle adapterContext, bool* addressingReset);
// The NDIS 6.20 image's hang check: TRUE asks NDIS for the reset the adapter needs.
bool MpCheckForHangEx(NdisHandle adapterContext);
std::uint32_t LowestSetBitIndex(std::uint32_t value);

// ---- optional handlers: selective suspend (not in the NDIS 6.20 image) and plug and play

NdisStatus MpSetOptions(NdisHandle driverHandle, NdisHandle driverContext);
NdisStatus MpIdleNotification(NdisHandle adapterContext, bool forceIdle);
void MpCancelIdleNotification(NdisHandle adapterContext);
NdisStatus MpAddDevice(NdisHandle adapterHandle, NdisHandle driverContext);
void MpRemoveDevice(NdisHandle addDeviceContext);
NdisStatus MpFilterResourceRequirements(NdisHandle addDeviceContext, kern::Irp& irp);
NdisStatus MpStartDevice(NdisHandle addDeviceContext, kern::Irp& irp);
// The next set bit of `mask` above the one bit of `previous`, wrapping from bit 63 to bit 0, as
// a one-bit mask; `previous` 0 starts at bit 0, an empty mask gives 0.
std::uint64_t NextSetBit(std::uint64_t mask, std::uint64_t previous);

// ---- OID requests: the dispatch, the packet filter set and its deferral; every other request
// is not supported yet

NdisStatus MpOidRequest(NdisHandle adapterContext, kern::ndis::OidRequest* request);
void MpCancelOidRequest(NdisHandle adapterContext, void* requestId);
NdisStatus HandleOidSet(PcieAdapter& adapter, kern::ndis::OidRequest& request);
void DeferredOidSetWorkItem(void* context, NdisHandle workItem);
NdisStatus ValidatePacketFilter(PcieAdapter& adapter, std::uint32_t filter);
void CompletePendingOidRequest(PcieAdapter& adapter);

// ---- send path

// A send cancelled while pending completes with this status (NDIS_STATUS_SEND_ABORTED).
inline constexpr NdisStatus kSendAborted = static_cast<NdisStatus>(0xC023000C);

void MpSendNetBufferLists(NdisHandle adapterContext, kern::ndis::NetBufferList* lists,
                          std::uint32_t port, std::uint32_t sendFlags);
void MpCancelSend(NdisHandle adapterContext, void* cancelId);
void MpProcessSGList(void* device, void* reserved, void* scatterGatherList, void* context);
bool MapQueuedSends(TxQueue& queue, bool atDispatch, std::uint64_t startTime);
bool FillTxDescriptors(TxQueue& queue, Tcb* tcb, bool doorbell, std::uint64_t startTime);
void CompleteSendNetBufferLists(PcieAdapter& adapter, kern::ndis::NetBufferList& list);
void ProcessTxCompletions(TxQueue& queue, kern::ndis::ReceiveThrottleParameters& throttle,
                          std::uint64_t time);
void FailQueuedSends(TxQueue& queue);
void FailMappedSends(TxQueue& queue, ControlBlockList& list);
// A surprise removal: what the send path holds fails at once, without touching the device.
void FailSendsOnRemoval(PcieAdapter& adapter);
std::uint32_t StartTransmit(PcieAdapter& adapter);
std::uint32_t StopTransmit(PcieAdapter& adapter);
std::uint32_t StopAndResetTransmit(PcieAdapter& adapter);
std::uint32_t ResetTxChannels(PcieAdapter& adapter);
std::uint32_t StartTxChannel(TxQueue& queue);
std::uint32_t ConfigureTxChannel(TxQueue& queue);
std::uint32_t StopTxChannel(TxQueue& queue);
std::uint32_t DrainTxChannel(TxQueue& queue);
std::uint32_t ResetTxChannel(TxQueue& queue);

// ---- receive path

void MpReturnNetBufferLists(NdisHandle adapterContext, kern::ndis::NetBufferList* lists,
                            std::uint32_t returnFlags);
bool RepostRxDescriptor(RxQueue& queue, bool doorbell);
void ProcessRxCompletions(RxQueue& queue, kern::ndis::ReceiveThrottleParameters& throttle,
                          std::uint64_t time);
// Without throttle parameters (and time 0) every ready frame is indicated.
void IndicateReceivedFrames(RxQueue& queue, kern::ndis::ReceiveThrottleParameters* throttle,
                            std::uint64_t time);
// Takes the frames the controller wrote back, up to its head, off the ring into the ready list
// (queue lock held).
void CollectRxFrames(RxQueue& queue, kern::ndis::ReceiveThrottleParameters& throttle, std::uint64_t time);
void ReleaseReassembledNbl(Rcb& rcb, RxQueue& queue);
// One list over the net buffers chained behind `list`'s first, from `pool`; null when NDIS has
// none. And its release.
kern::ndis::NetBufferList* AllocateReassembledNbl(kern::ndis::NetBufferList* list, NdisHandle pool);
void FreeReassembledNbl(kern::ndis::NetBufferList* list);
std::uint32_t StartReceive(PcieAdapter& adapter, std::uint32_t keep);
std::uint32_t StopReceive(PcieAdapter& adapter, std::uint32_t keep);
std::uint32_t StopAndResetReceive(PcieAdapter& adapter);
std::uint32_t ResetRxChannels(PcieAdapter& adapter);
std::uint32_t StartRxChannel(RxQueue& queue, bool keep);
std::uint32_t ConfigureRxChannel(RxQueue& queue, bool keep, bool enableInterrupt);
std::uint32_t StopRxChannel(RxQueue& queue, bool keep);
std::uint32_t DrainRxChannel(RxQueue& queue, bool keep);
std::uint32_t ResetRxChannel(RxQueue& queue);

// ---- initialise and halt

NdisStatus MpInitializeEx(NdisHandle adapterHandle, NdisHandle driverContext,
                          kern::ndis::MiniportInitParameters* parameters);
NdisStatus InitializeAdapter(PcieAdapter& adapter);
void MpHaltEx(NdisHandle adapterContext, kern::ndis::HaltAction action);
// Bytes per DMA descriptor for the `DmaDspace` keyword and the DMA alignment: 16, 32, 64 or 128.
std::uint32_t DescriptorStride(std::uint32_t dmaDspace, std::uint32_t alignment);

// Event log message ids of the driver.
namespace message {
inline constexpr std::uint32_t kResetDismissedRemoved = 0x40070050;
inline constexpr std::uint32_t kAdvertisedCapabilitiesOverridden = 0x80070012;
inline constexpr std::uint32_t kWakeNotSupportedByDevice = 0x80070015;
inline constexpr std::uint32_t kWakeDisabledByPowerManagement = 0x80070016;
inline constexpr std::uint32_t kMediaTypeOverwritten = 0x80070017;
inline constexpr std::uint32_t kFlowControlOverwritten = 0x80070018;
inline constexpr std::uint32_t kResetFailed = 0x80070044;
inline constexpr std::uint32_t kPowerStateFailed = 0x80070047;
inline constexpr std::uint32_t kNodeAddressNotLocal = 0x80070048;
inline constexpr std::uint32_t kRegistryOpenFailed = 0xC0070010;
inline constexpr std::uint32_t kPhyNotAnswering = 0xC0070042;
}  // namespace message

// ---- the adapter context

// One event log entry for the adapter: a message id of the driver or an NDIS error code, and up
// to five values.
void LogEvent(PcieAdapter& adapter, std::uint32_t code, std::vector<std::uint32_t> values = {});

NdisStatus AllocateAdapter(NdisHandle adapterHandle, PcieAdapter** adapter);
void FreeAdapter(PcieAdapter& adapter);
NdisStatus MapDeviceResources(PcieAdapter& adapter);
bool IdentifyChip(PcieAdapter& adapter);
// A window of the device's memory mapped through NDIS, whose register calls reach it at the
// address given; and its release (nothing when it is not mapped).
NdisStatus MapWindow(PcieAdapter& adapter, std::uint64_t start, std::uint32_t length,
                     kern::ndis::IoAddress& address);
void UnmapWindow(PcieAdapter& adapter, kern::ndis::IoAddress& address, std::uint32_t length);
// References: every work item and control command holds one while it uses the adapter.
void ReferenceAdapter(PcieAdapter& adapter);
void DereferenceAdapter(PcieAdapter& adapter);

// ---- attributes

// The adapter's values behind what both drivers tell NDIS alike (at initialisation and restart).
lan_driver::AdapterValues GeneralValues(const PcieAdapter& adapter);
NdisStatus SetGeneralAttributes(PcieAdapter& adapter);
NdisStatus SetOffloadAttributes(PcieAdapter& adapter);
NdisStatus SetHardwareAssistAttributes(PcieAdapter& adapter);

// ---- keywords

NdisStatus ReadRegistryParameters(PcieAdapter& adapter);
// The flow-control FIFO thresholds for a frame allowance and receive FIFO size.
std::uint32_t FCTFlowReg(std::uint32_t jumboPacket, std::uint32_t rxFifoSize);
// The receive hash key all adapters share.
const std::array<std::uint8_t, 40>& RssKey();

// ---- register, EEPROM, OTP and PCI configuration access

std::uint32_t ReadMacRegister(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t* value);
// The register's value, for callers that need no result (a register read cannot fail).
inline std::uint32_t MacRegister(PcieAdapter& adapter, std::uint32_t offset) {
    std::uint32_t value = 0;
    ReadMacRegister(adapter, offset, &value);
    return value;
}
std::uint32_t WriteMacRegister(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t value);
std::uint32_t ReadEepromByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t* value);
std::uint32_t WriteEepromByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t value);
std::uint32_t ReadEepromBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count,
                              std::uint8_t* buffer);
std::uint32_t WriteEepromBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count,
                               const std::uint8_t* buffer);
std::uint32_t IssueEepromCommand(PcieAdapter& adapter, std::uint32_t command);
std::uint32_t ReloadEeprom(PcieAdapter& adapter);
std::uint32_t ReadOtpByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t* value,
                          std::int32_t* detail);
std::uint32_t WriteOtpByte(PcieAdapter& adapter, std::uint16_t offset, std::uint8_t value,
                           std::int32_t* detail);
std::uint32_t ReadOtpBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count,
                           std::uint8_t* buffer, std::int32_t* detail);
std::uint32_t WriteOtpBlock(PcieAdapter& adapter, std::uint16_t offset, std::uint16_t count,
                            const std::uint8_t* buffer, std::int32_t* detail);
std::uint32_t IssueOtpCommand(PcieAdapter& adapter, std::uint32_t command, std::int32_t* detail);
std::uint32_t ReadPciConfig(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t length,
                            void* buffer);
std::uint32_t WritePciConfig(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t length,
                             const void* buffer);
std::uint32_t ReadVlanTableEntry(PcieAdapter& adapter, std::uint32_t index, std::uint32_t* value);
std::uint32_t WriteVlanTableEntry(PcieAdapter& adapter, std::uint32_t index, std::uint32_t value);
std::uint32_t WriteMulticastHashEntry(PcieAdapter& adapter, std::uint32_t index,
                                      std::uint32_t value);
std::uint32_t ReadHardwareCounters(PcieAdapter& adapter, std::uint32_t* rx, std::uint32_t* tx);

// ---- PHY access (the register specifier of the control channel, LanPhyRegSpec)

std::uint32_t ReadPhyRegister(PcieAdapter& adapter, std::uint32_t spec, std::uint32_t* value);
std::uint32_t WritePhyRegister(PcieAdapter& adapter, std::uint32_t spec, std::uint32_t value);
// One MDIO cycle; called only by the specifier access, under the MDIO mutex.
std::uint32_t ReadMiiRegister(PcieAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg,
                              std::uint32_t* value);
std::uint32_t WriteMiiRegister(PcieAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg,
                               std::uint32_t value);
std::uint32_t ReadPhyMmdRegister(PcieAdapter& adapter, std::uint8_t device, std::uint16_t reg,
                                 std::uint32_t* value);
std::uint32_t WritePhyMmdRegister(PcieAdapter& adapter, std::uint8_t device, std::uint16_t reg,
                                  std::uint32_t value);
std::uint32_t ReadPhyExtendedRegister(PcieAdapter& adapter, std::uint8_t mode, std::uint8_t subPage,
                                      std::uint8_t reg, std::uint32_t* value);
std::uint32_t WritePhyExtendedRegister(PcieAdapter& adapter, std::uint8_t mode, std::uint8_t subPage,
                                       std::uint8_t reg, std::uint32_t value);
// Register 1 read twice (its link bit latches low): the present state.
std::uint32_t ReadPhyBasicStatus(PcieAdapter& adapter, std::uint32_t* value);
std::uint32_t ReadPhyIndirectRegister(PcieAdapter& adapter, std::uint16_t address, std::uint16_t* value);
std::uint32_t WritePhyIndirectRegister(PcieAdapter& adapter, std::uint16_t address, std::uint16_t value);

// ---- PHY bring-up

std::uint32_t InitializePhy(PcieAdapter& adapter);
std::uint32_t ApplyPhyTuning(PcieAdapter& adapter);
std::uint32_t ApplyPhyRegisterFixes(PcieAdapter& adapter);
std::uint32_t LatchPhyTuning(PcieAdapter& adapter);
std::uint32_t FindPhyAddress(PcieAdapter& adapter, std::uint32_t skipMask);
std::uint32_t ConfigureAutoNegotiation(PcieAdapter& adapter);
std::uint32_t SetLinkMode(PcieAdapter& adapter, std::uint32_t mode);

// ---- link state, reset and watchdog

void IndicateLinkState(PcieAdapter& adapter, std::uint32_t mediaState);
std::uint32_t ApplyLinkState(PcieAdapter& adapter);
std::uint32_t UpdateLinkState(PcieAdapter& adapter);
void CompleteReset(PcieAdapter& adapter, NdisStatus status);
void ResetWorkItem(void* context, NdisHandle workItem);
void ArmWatchdogTimer(PcieAdapter& adapter);
bool CancelWatchdogTimer(PcieAdapter& adapter);
void WatchdogTimerCallback(void* systemSpecific1, void* context, void* systemSpecific2,
                           void* systemSpecific3);
void LinkWatchdogWorkItem(void* context, NdisHandle workItem);
void ClearChannelInterruptStatus(PcieAdapter& adapter);
void UpdateStatistics(PcieAdapter& adapter);
// The resolved link speed in units of 100 bit/s.
std::uint64_t GetLinkSpeed(const PcieAdapter& adapter);

// ---- OID requests

NdisStatus HandleOidQuery(PcieAdapter& adapter, kern::ndis::OidRequest& request);
// Every set but the packet filter's: its status, kPending for one the OID work item applies with
// ApplyDeferredOidSet (the VLAN id, the multicast list, the device power state), kInvalidOid for
// an OID not set here.
NdisStatus SetOidInformation(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus ApplyDeferredOidSet(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus HandleOidMethod(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus QueryEthernetCounter(PcieAdapter& adapter, kern::ndis::Oid oid, std::uint64_t* value);
// NDIS_MEDIA_STATE (1 disconnected, 0 connected) and NET_IF_MEDIA_CONNECT_STATE of the link.
std::uint32_t GetMediaState(const PcieAdapter& adapter);
std::uint32_t GetMediaConnectState(const PcieAdapter& adapter);
// The multicast hash filter's bit for an address: 0 to 511.
std::uint32_t MulticastHashIndex(const std::uint8_t* address, std::uint32_t length);
NdisStatus ValidateMulticastList(std::uint32_t length, std::uint32_t* bytesRead, std::uint32_t* bytesNeeded);
std::uint32_t SetMulticastList(PcieAdapter& adapter, std::uint32_t count, const std::uint8_t* addresses);

// ---- receive side scaling and virtual machine queues

NdisStatus SetRssParameters(PcieAdapter& adapter, const void* parameters, std::uint32_t length);
NdisStatus SetReceiveHash(PcieAdapter& adapter, const void* parameters, std::uint32_t length);
void WriteRssHashConfig(PcieAdapter& adapter, std::uint32_t hashInformation, std::uint32_t entries);
void WriteRssHashKey(PcieAdapter& adapter, const std::uint8_t* key, std::uint32_t size);
// `table`: `size` bytes of processor numbers (group u16, number u8, reserved u8).
void WriteRssIndirectionTable(PcieAdapter& adapter, const std::uint8_t* table, std::uint32_t size);
NdisStatus FreeReceiveQueue(PcieAdapter& adapter, const void* parameters, std::uint32_t length);
NdisStatus SetReceiveQueueParameters(PcieAdapter& adapter, const void* parameters, std::uint32_t length);
NdisStatus ClearReceiveFilter(PcieAdapter& adapter, const void* parameters, std::uint32_t length);
void SetReceiveQueueState(RxQueue& queue, std::uint32_t state);
std::uint32_t GetQueueOperationalState(const RxQueue& queue);
// NDIS_STATUS_RECEIVE_QUEUE_STATE for the queue; `state` 4 stands for the queue's own.
void IndicateReceiveQueueState(PcieAdapter& adapter, RxQueue& queue, std::uint32_t state, std::uint32_t queueId);
// The processors the queue's interrupt message serves (0 without one), and a move of its vector
// to a message of one of `processors`: true when it serves one now.
std::uint64_t RxQueueAffinity(const PcieAdapter& adapter, const RxQueue& queue);
bool MoveRxQueueVector(PcieAdapter& adapter, RxQueue& queue, std::uint64_t processors);

// ---- packet filter, power

// Programs the receive filter for `filter` and keeps it as the current packet filter.
std::uint32_t ApplyPacketFilter(PcieAdapter& adapter, std::uint32_t filter);
void FillPmCapabilities(PcieAdapter& adapter, kern::ndis::PnpCapabilities& capabilities);
// The PHYs whose link-change interrupt and energy-detect power-down the driver programs, by OUI
// and model.
enum class PhyKind { None, MakerModel14, Qp5704, InterruptAt25 };
PhyKind PhyKindOf(const PcieAdapter& adapter);
// Mode bit 0x1: the link-down event, 0x2 the link-up event, 0x4 (PHY kind 1 only); 0 disables.
std::uint32_t ConfigurePhyInterrupt(PcieAdapter& adapter, std::uint32_t mode);

// Sleep and wake (OID_PNP_SET_POWER, OID_PM_PARAMETERS). The power set is validated under the
// adapter spin lock (pending: the OID work item applies it with ApplySetPower).
NdisStatus SetPmParameters(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus ValidateSetPower(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus ApplySetPower(PcieAdapter& adapter, kern::ndis::OidRequest& request);
// To state code 0 (D0) to 3 (D3): 0, or the failing step's status (1 when the controller does
// not answer on resume or a data path does not start).
std::uint32_t SetPowerState(PcieAdapter& adapter, std::uint32_t code);
std::uint32_t ArmWakeForSleep(PcieAdapter& adapter);
void IndicateWakeReason(PcieAdapter& adapter, std::uint32_t type, std::uint32_t wakeStatus, bool controllerLost);

// Wake patterns and protocol offloads (under the adapter spin lock).
NdisStatus SetAddWolPattern(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus SetRemoveWolPattern(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus SetAddProtocolOffload(PcieAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus SetRemoveProtocolOffload(PcieAdapter& adapter, kern::ndis::OidRequest& request);
// The wake-frame filter of slot `slot`: its command and mask words in the adapter's copies.
std::uint32_t ProgramWakeFrameFilter(PcieAdapter& adapter, std::uint32_t slot);
// True when an ARP or NS offload is stored and enabled.
bool ProtocolOffloadArmed(const PcieAdapter& adapter);
// Writes the stored and enabled offloads into the controller just before it sleeps.
std::uint32_t ProgramProtocolOffloads(PcieAdapter& adapter);

// ---- descriptor rings and DMA resources

NdisStatus SetUpTxQueues(PcieAdapter& adapter);
NdisStatus SetUpRxQueues(PcieAdapter& adapter);
kern::NtStatus AllocateTxQueue(PcieAdapter& adapter, const ChannelParameters& record,
                               TxQueue** queue);
kern::NtStatus AllocateRxQueue(PcieAdapter& adapter, const ChannelParameters& record,
                               RxQueue** queue);
kern::NtStatus AllocateWakePatternStorage(PcieAdapter& adapter);
void FreeWakePatternStorage(PcieAdapter& adapter);
void FreeTxQueues(PcieAdapter& adapter);
void FreeTxQueue(TxQueue& queue);
void FreeRxQueues(PcieAdapter& adapter);
void FreeRxQueue(RxQueue& queue);
RxQueue* FindRxQueueById(PcieAdapter& adapter, std::uint32_t id);

// ---- interrupts

NdisStatus SetupInterruptVectors(PcieAdapter& adapter);
void DisableInterrupts(PcieAdapter& adapter);
void MpEnableInterrupt(NdisHandle adapterContext);
void MpDisableInterrupt(NdisHandle adapterContext);
bool MpIsr(NdisHandle adapterContext, bool* queueDefaultInterruptDpc,
           std::uint32_t* targetProcessors);
void MpDpc(NdisHandle adapterContext, NdisHandle dpcContext, void* reserved1, void* reserved2);
bool MpMessageIsr(NdisHandle adapterContext, std::uint32_t messageId,
                  bool* queueDefaultInterruptDpc, std::uint32_t* targetProcessors);
void MpMessageDpc(NdisHandle adapterContext, std::uint32_t messageId, NdisHandle dpcContext,
                  void* reserved1, void* reserved2);
void MpEnableMessageInterrupt(NdisHandle adapterContext, std::uint32_t messageId);
void MpDisableMessageInterrupt(NdisHandle adapterContext, std::uint32_t messageId);
bool IsAutoNegotiationComplete(PcieAdapter& adapter);
// The handlers of a message that serves one receive or transmit queue alone.
void ServiceRxVector(PcieAdapter& adapter, std::uint32_t message,
                     kern::ndis::ReceiveThrottleParameters& throttle, void* queue);
void ServiceTxVector(PcieAdapter& adapter, std::uint32_t message,
                     kern::ndis::ReceiveThrottleParameters& throttle, void* queue);
// Moves `vector` from `*message` to a free message of a processor in `processors`.
bool RetargetInterruptVector(PcieAdapter& adapter, std::uint32_t vector, std::uint64_t processors,
                             std::uint32_t* message, void* queue);

// ---- control device

NdisStatus RegisterControlDevice(PcieAdapter& adapter);
NdisStatus DeregisterControlDevice(PcieAdapter& adapter);
void AddControlAdapter(PcieAdapter& adapter);
void RemoveControlAdapter(PcieAdapter& adapter);
kern::NtStatus ControlDeviceDispatch(kern::DeviceObject& device, kern::Irp& irp);

// ---- hardware bring-up

NdisStatus InitializeHardware(PcieAdapter& adapter);
std::uint32_t ReadNvmConfigWords(PcieAdapter& adapter);
std::uint32_t ReadNodeAddress(PcieAdapter& adapter);

}  // namespace qe1677
