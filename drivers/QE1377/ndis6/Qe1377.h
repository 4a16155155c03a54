#pragma once
// The routines of the USB miniport, by subject. Register, EEPROM, OTP and PHY access answer 0
// for success and 1 for failure; routines that face NDIS or the framework answer their status
// codes.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "drivers/QE1377/ndis6/Adapter.h"
#include "drivers/common/LanIoctl.h"
#include "kernel/Device.h"
#include "kernel/Irp.h"
#include "kernel/ndis/Miniport.h"

namespace qe1377 {

inline constexpr std::string_view kServiceName = "QE1377";

// The driver version as file and product version, and as NDIS and the channel see it.
inline constexpr std::uint32_t kDriverVersion[4] = {3, 5, 3, 0};

// ---- driver entry, initialise, halt and the small handlers

kern::NtStatus DriverEntry(kern::DriverObject& driver, std::string_view registryPath);
void MpDriverUnload(kern::DriverObject& driver);
NdisStatus MpInitializeEx(NdisHandle adapterHandle, NdisHandle driverContext,
                          kern::ndis::MiniportInitParameters* parameters);
void MpHaltEx(NdisHandle adapterContext, kern::ndis::HaltAction action);
NdisStatus MpPause(NdisHandle adapterContext, kern::ndis::MiniportPauseParameters* parameters);
NdisStatus MpRestart(NdisHandle adapterContext, kern::ndis::MiniportRestartParameters* parameters);
void MpShutdownEx(NdisHandle adapterContext, kern::ndis::ShutdownAction action);
void MpDevicePnPEventNotify(NdisHandle adapterContext, kern::ndis::NetDevicePnpEvent* event);
bool MpCheckForHangEx(NdisHandle adapterContext);

NdisStatus AllocateAdapter(NdisHandle adapterHandle, UsbAdapter** adapter);
kern::NtStatus SetUpUsbTarget(UsbAdapter& adapter);
kern::NtStatus AllocateWakePatternStorage(UsbAdapter& adapter);
// The adapter's values behind what both drivers tell NDIS alike (at initialisation and restart).
lan_driver::AdapterValues GeneralValues(const UsbAdapter& adapter);
NdisStatus SetGeneralAttributes(UsbAdapter& adapter);
NdisStatus SetOffloadAttributes(UsbAdapter& adapter);

// In-flight references: every queued work item and every control command holds one.
void ReferenceAdapter(UsbAdapter& adapter);
void DereferenceAdapter(UsbAdapter& adapter);

// One event log entry for the adapter: a message id of the driver and up to five values.
void LogEvent(UsbAdapter& adapter, std::uint32_t code, std::vector<std::uint32_t> values = {});

// Event log message ids of the driver (its message table).
namespace message {
inline constexpr std::uint32_t kResetDismissedRemoved = 0x40070050;
inline constexpr std::uint32_t kNodeAddressInvalid = 0x80070011;
inline constexpr std::uint32_t kAdvertisedCapabilitiesOverridden = 0x80070012;
inline constexpr std::uint32_t kFullSpeedPort = 0x80070014;
inline constexpr std::uint32_t kWakeNotSupportedByDevice = 0x80070015;
inline constexpr std::uint32_t kWakeDisabledByPowerManagement = 0x80070016;
inline constexpr std::uint32_t kMediaTypeOverwritten = 0x80070017;
inline constexpr std::uint32_t kFlowControlOverwritten = 0x80070018;
inline constexpr std::uint32_t kEventTimedOut = 0x80070030;
inline constexpr std::uint32_t kConditionTimedOut = 0x80070031;
inline constexpr std::uint32_t kPortResetFailed = 0x80070043;
inline constexpr std::uint32_t kResetFailed = 0x80070044;
inline constexpr std::uint32_t kResourceLeaked = 0x80070045;
inline constexpr std::uint32_t kUnexpectedInterrupt = 0x80070046;
inline constexpr std::uint32_t kPowerStateFailed = 0x80070047;
inline constexpr std::uint32_t kNodeAddressNotLocal = 0x80070048;
inline constexpr std::uint32_t kReceiveSingleFailed = 0x80070049;
inline constexpr std::uint32_t kReceiveMultiFailed = 0x8007004A;
inline constexpr std::uint32_t kOutOfMemory = 0xC0070003;
inline constexpr std::uint32_t kUsbSetUpFailed = 0xC0070004;
inline constexpr std::uint32_t kInitializationFailed = 0xC0070005;
inline constexpr std::uint32_t kWorkItemFailed = 0xC0070006;
inline constexpr std::uint32_t kRegistryOpenFailed = 0xC0070010;
inline constexpr std::uint32_t kResetTimedOut = 0xC0070040;
inline constexpr std::uint32_t kRegistersUnreachable = 0xC0070041;
inline constexpr std::uint32_t kPhyUnreachable = 0xC0070042;

// The message table resource: id and text, in id order.
struct Message {
    std::uint32_t id;
    std::string_view text;
};
std::span<const Message> messageTable();
}  // namespace message

// ---- keywords

std::uint32_t ReadRegistryParameters(UsbAdapter& adapter);
// The one keyword initialisation needs before the others: SurpriseRemoveOK.
void ReadSurpriseRemoveOk(UsbAdapter& adapter);
bool ProbeMultiFrameBulkIn(UsbAdapter& adapter);

// ---- transport and register access

std::uint32_t ReadMacRegister(UsbAdapter& adapter, std::uint16_t address, std::uint32_t* value);
std::uint32_t WriteMacRegister(UsbAdapter& adapter, std::uint16_t address, std::uint32_t value);
// Read, clear the bits of `clear`, set those of `set`, write back: 0, or 1 at the first failure.
std::uint32_t ModifyMacRegister(UsbAdapter& adapter, std::uint16_t address, std::uint32_t clear,
                                std::uint32_t set);
std::uint32_t ReadDeviceBlock(UsbAdapter& adapter, std::uint8_t code, void* buffer,
                              std::uint16_t length);
bool IsChipSupported(UsbAdapter& adapter);
std::uint32_t ReadVlanTableEntry(UsbAdapter& adapter, std::uint32_t index, std::uint32_t* value);
std::uint32_t WriteVlanTableEntry(UsbAdapter& adapter, std::uint32_t index, std::uint32_t value);
std::uint32_t WriteMulticastHashEntry(UsbAdapter& adapter, std::uint32_t index,
                                      std::uint32_t value);
kern::NtStatus ResetPipe(UsbAdapter& adapter, kern::wdf::UsbTargetPipe* pipe);
kern::NtStatus GetUsbPortStatus(UsbAdapter& adapter, std::uint32_t* portStatus);
// A bulk or interrupt transfer URB, whole (header, pipe, buffer, length, direction flags).
void WriteTransferUrb(kern::UrbBulkOrInterruptTransfer& urb, kern::UsbdPipeHandle pipe, void* buffer,
                      std::uint32_t length, std::uint32_t transferFlags);
// A request of the driver's own for `pipe`, with its 128-byte URB memory (parented to it) holding
// a placeholder transfer, formatted for the pipe. Answers the step that failed: 0 none, 1 the
// request, 2 the memory (nothing is left then), 3 the format (the request and memory stay).
std::uint32_t CreateTransferRequest(kern::wdf::UsbTargetPipe& pipe, std::uint32_t transferFlags,
                                    kern::wdf::Request** request, kern::wdf::Memory** urbMemory,
                                    kern::UrbBulkOrInterruptTransfer** urb);
void ReadDriverParameters(UsbAdapter& adapter);

// ---- EEPROM and OTP

std::uint32_t ReadEepromByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value);
std::uint32_t WriteEepromByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value);
std::uint32_t ReadEepromBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                              std::uint8_t* buffer);
std::uint32_t IssueEepromCommand(UsbAdapter& adapter, std::uint32_t command);
std::uint32_t ReloadEeprom(UsbAdapter& adapter);

std::uint32_t Otp32Command(UsbAdapter& adapter, std::uint32_t command, std::uint32_t* detail);
std::uint32_t Otp32ReadByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value,
                            std::uint32_t* detail);
std::uint32_t Otp32ReadDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t* value,
                             std::uint32_t* detail);
std::uint32_t Otp32ReadBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                             std::uint8_t* buffer, std::uint32_t* detail);
std::uint32_t Otp32WriteByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value,
                             std::uint32_t* detail);
std::uint32_t Otp32WriteDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t value,
                              std::uint32_t* detail);
std::uint32_t Otp32WriteBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                              const std::uint8_t* data, std::uint32_t* detail);
std::uint32_t Otp8Command(UsbAdapter& adapter, std::uint32_t command, std::uint32_t* detail);
std::uint32_t Otp8ReadByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value,
                           std::uint32_t* detail);
std::uint32_t Otp8ReadDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t* value,
                            std::uint32_t* detail);
std::uint32_t Otp8ReadBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                            std::uint8_t* buffer, std::uint32_t* detail);
std::uint32_t Otp8WriteByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value,
                            std::uint32_t* detail);
std::uint32_t Otp8WriteDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t value,
                             std::uint32_t* detail);
std::uint32_t Otp8WriteBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                             const std::uint8_t* data, std::uint32_t* detail);

// The OTP controller the device has, chosen at every use from register 4 as bring-up read it.
bool HasOtpWordController(const UsbAdapter& adapter);
std::uint32_t OtpCommand(UsbAdapter& adapter, std::uint32_t command, std::uint32_t* detail);
std::uint32_t OtpReadByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value,
                          std::uint32_t* detail);
std::uint32_t OtpReadBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                           std::uint8_t* buffer, std::uint32_t* detail);
std::uint32_t OtpWriteByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value,
                           std::uint32_t* detail);
std::uint32_t OtpWriteBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                            const std::uint8_t* data, std::uint32_t* detail);

void ReadNvmConfigWords(UsbAdapter& adapter);
std::uint32_t ReadNodeAddress(UsbAdapter& adapter);
std::uint32_t ReadLtmValues(UsbAdapter& adapter);

// ---- chip bring-up

std::uint32_t InitializeHardware(UsbAdapter& adapter);
// What bring-up leaves in register 0x70; a device that still holds it kept its configuration.
inline constexpr std::uint32_t kBringUpMarker = 0x13775A5A;

// ---- PHY access and link

std::uint32_t ReadMiiRegister(UsbAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg,
                              std::uint16_t* value);
std::uint32_t WriteMiiRegister(UsbAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg,
                               std::uint16_t value);
std::uint32_t ReadPhyRegister(UsbAdapter& adapter, std::uint32_t spec, std::uint32_t* value);
std::uint32_t WritePhyRegister(UsbAdapter& adapter, std::uint32_t spec, std::uint32_t value);
std::uint32_t ModifyPhyRegister(UsbAdapter& adapter, std::uint32_t spec, std::uint32_t clear,
                                std::uint32_t set);
std::uint32_t ModifyPhyMmdRegister(UsbAdapter& adapter, std::uint32_t device, std::uint32_t reg,
                                   std::uint32_t clear, std::uint32_t set);
std::uint32_t ReadPhyMmdRegister(UsbAdapter& adapter, std::uint32_t device, std::uint32_t reg,
                                 std::uint32_t* value);
std::uint32_t WritePhyMmdRegister(UsbAdapter& adapter, std::uint32_t device, std::uint32_t reg,
                                  std::uint32_t value);
std::uint32_t ReadPhyExtendedRegister(UsbAdapter& adapter, std::uint32_t mode, std::uint32_t reg,
                                      std::uint32_t* value);
std::uint32_t WritePhyExtendedRegister(UsbAdapter& adapter, std::uint32_t mode, std::uint32_t reg,
                                       std::uint32_t value);
std::uint32_t ReadPhyBasicStatus(UsbAdapter& adapter, std::uint32_t* value);
std::uint32_t InitializePhy(UsbAdapter& adapter);
std::uint32_t ConfigureMacLink(UsbAdapter& adapter);
std::uint32_t PollLinkStatus(UsbAdapter& adapter);
std::uint32_t ApplyLinkState(UsbAdapter& adapter);
void IndicateLinkState(UsbAdapter& adapter, std::uint32_t connectState);
// The link as NDIS is told it: the indication's record and the link-state query's answer.
kern::ndis::LinkState LinkStateRecord(const UsbAdapter& adapter, std::uint32_t connectState);
std::uint32_t SetLinkMode(UsbAdapter& adapter, std::uint32_t mode);
std::uint32_t FindPhyAddress(UsbAdapter& adapter, std::uint32_t skipMask);
// One direction of an RGMII delay, on the MAC's side or the PHY's: its delay register and its bit
// in the control register, by the delay keyword `k` and whether the part is of revision 0.
void ProgramRgmiiDelay(std::uint32_t k, bool revision0, std::uint32_t& delay, std::uint32_t& control,
                       std::uint32_t controlBit);

// The PHY's identity from its registers 2 and 3.
struct PhyIdentity {
    std::uint32_t oui;
    std::uint8_t model;
    std::uint8_t revision;
};
PhyIdentity DerivePhyIdentity(std::uint16_t r2, std::uint16_t r3);

// ---- PHY model fixes and link-speed power tuning

std::uint32_t ApplyPhyModelFixes(UsbAdapter& adapter);
std::uint32_t ApplyZarvoFixes(UsbAdapter& adapter);
std::uint32_t AdjustLinkPowerForSpeed(UsbAdapter& adapter);
std::uint64_t ReduceLtmLatency(std::uint64_t field, std::uint64_t latencyUs);

// ---- OIDs, power: the pieces bring-up and the link need

std::uint64_t GetLinkSpeed(const UsbAdapter& adapter);
std::uint32_t ApplyPacketFilter(UsbAdapter& adapter, std::uint32_t filter);
std::uint32_t SetPhyWakeEvents(UsbAdapter& adapter, std::uint32_t mode);
// The device state NDIS asks for (1-3 D1-D3, 0 D0), retried, with the status the request gets.
NdisStatus SetPowerFromOid(UsbAdapter& adapter, std::uint32_t deviceState);
std::uint32_t SetDevicePowerState(UsbAdapter& adapter, std::uint32_t code);
std::uint32_t ConfigureWakeForSleep(UsbAdapter& adapter);
// The wake filters' command and mask copies, written to the device.
std::uint32_t WriteWakeFilters(UsbAdapter& adapter);
// The wake-pattern set handlers (under the adapter lock; they touch only the copies in memory).
NdisStatus AddWakePattern(UsbAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus RemoveWakePattern(UsbAdapter& adapter, kern::ndis::OidRequest& request);
NdisStatus MpOidRequest(NdisHandle adapterContext, kern::ndis::OidRequest* request);
void MpCancelOidRequest(NdisHandle adapterContext, void* requestId);
void CompletePendingOidRequest(UsbAdapter& adapter);
void DeferredOidSetWorkItem(void* context, NdisHandle workItem);
std::uint32_t SetMulticastList(UsbAdapter& adapter);
// The hash table index of a multicast address: 9 bits of the address's CRC-32.
std::uint32_t MulticastHashIndex(const std::uint8_t* address);

// ---- reset and watchdog

NdisStatus MpResetEx(NdisHandle adapterContext, bool* addressingReset);
NdisStatus RequestReset(UsbAdapter& adapter);
// Completes a reset NDIS is owed, once: with whichever status gets there first.
void CompleteOwedReset(UsbAdapter& adapter, NdisStatus status);
// Adds the counter block read from the device to the totals (wrapping counters counted once).
void AccumulateStatistics(UsbAdapter& adapter, const std::uint8_t* block);
void StartWatchdog(UsbAdapter& adapter);
kern::NtStatus StopWatchdog(UsbAdapter& adapter);
void WatchdogTimerCallback(void* systemSpecific1, void* context, void* systemSpecific2,
                           void* systemSpecific3);
void WatchdogWorkItem(void* context, NdisHandle workItem);
void ResetWorkItem(void* context, NdisHandle workItem);
void UsbErrorRecoveryWorkItem(void* context, NdisHandle workItem);

// ---- the data path (send, receive, interrupt endpoint)

void MpSendNetBufferLists(NdisHandle adapterContext, kern::ndis::NetBufferList* lists,
                          std::uint32_t port, std::uint32_t sendFlags);
void MpReturnNetBufferLists(NdisHandle adapterContext, kern::ndis::NetBufferList* lists,
                            std::uint32_t returnFlags);
void MpCancelSend(NdisHandle adapterContext, void* cancelId);
kern::NtStatus AllocateIcbPool(UsbAdapter& adapter);
kern::NtStatus AllocateTcbPool(UsbAdapter& adapter);
kern::NtStatus AllocateRcbPool(UsbAdapter& adapter);
void FreeIcbPool(UsbAdapter& adapter);
void FreeTcbPool(UsbAdapter& adapter);
void FreeRcbPool(UsbAdapter& adapter);
std::uint32_t StartTransmit(UsbAdapter& adapter);
std::uint32_t StopTransmit(UsbAdapter& adapter);
std::uint32_t ResetTransmit(UsbAdapter& adapter);
std::uint32_t StartReceive(UsbAdapter& adapter);
std::uint32_t StopReceive(UsbAdapter& adapter);
std::uint32_t DisableReceive(UsbAdapter& adapter);
std::uint32_t StartInterruptReader(UsbAdapter& adapter);
std::uint32_t StopInterruptReader(UsbAdapter& adapter);
void FailQueuedSends(UsbAdapter& adapter);
// Parked TCBs go back to the free list unsent (their frames count as failed transfers).
void ReleasePartialTcbs(UsbAdapter& adapter);
// Parked TCBs are sent: their lists already went back to NDIS as sent.
void SubmitParkedTcbs(UsbAdapter& adapter);
// Hands the receive path its reads (once the link is up, or when the device reports data).
void QueueRxSubmission(UsbAdapter& adapter);
void ProcessCompletedRcbs(UsbAdapter& adapter);
// A failed transfer asks for the USB error recovery: queued once however many fail together.
void QueueUsbErrorRecovery(UsbAdapter& adapter);

// ---- control device

kern::NtStatus RegisterControlDevice(UsbAdapter& adapter);
void DeregisterControlDevice(UsbAdapter& adapter);
void AddControlAdapter(UsbAdapter& adapter);
// Sets the halting flag under the slot table's lock (see the dispatcher).
void MarkHalting(UsbAdapter& adapter);
void RemoveControlAdapter(UsbAdapter& adapter);
kern::NtStatus ControlDeviceDispatch(kern::DeviceObject& device, kern::Irp& irp);
// One request on `adapter`: the answer in the request, its length in `information`; the status
// of the request as a whole. `writeAccess`: the caller's handle may change the device.
kern::NtStatus ProcessControlCommand(UsbAdapter& adapter, LanIoctlRequest* request,
                                     std::uint32_t inputLength, std::uint32_t outputLength,
                                     bool writeAccess, std::uint32_t* information);

}  // namespace qe1377
