// The driver's frame: entry and registration (the framework only lends its USB target; NDIS keeps
// the dispatch table), unload, the small handlers (pause, restart, shutdown, hang check, device
// events), the event log and its message table.

#include <algorithm>
#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;

namespace {

// Each handler gets back the adapter pointer as an untyped context; it must not be null.
UsbAdapter& adapterOf(NdisHandle context) { return *static_cast<UsbAdapter*>(context); }

// Pairs each event code with its text. LogEvent passes only the code and numbers, so wording can
// change here without touching the callers. %1 and %2 stand for inserted values and must stay in
// texts that use them.
constexpr message::Message kMessages[] = {
    {message::kResetDismissedRemoved, "The request to reset the device was dismissed since the driver detected the device had been surprise removed.\r\n"},
    {message::kNodeAddressInvalid, "The Node Address specified through the device's Advanced Properties is invalid (it is either multicast, broadcast or does NOT have the locally administered bit set) and will be disregarded.\r\n"},
    {message::kAdvertisedCapabilitiesOverridden, "Custom Media Type was selected, but the Advertised Capabilities were not present or invalid. Advertised Capabilities were overiden for all modes advertised.\r\n"},
    {message::kFullSpeedPort, "Automatic Media Type selection with speeds higher than 10 Mbps was selected, but the device is connected to a full speed (12 Mbps max) USB port which cannot handle such data bandwidth. \r\nTherefore advertised modes were restricted to 10Mbps modes. If advertising higher speeds is really required change the port your device is connected to a high or super speed capable USB port.\r\n"},
    {message::kWakeNotSupportedByDevice, "Wake up options are enabled in the drivers advanced properties but the device hardware does not support wake up as per it's USB Configuration descriptor.\r\n"},
    {message::kWakeDisabledByPowerManagement, "Wake up options are enabled in the drivers advanced properties but the device hardware does not support wake up since it disables all power management with it's 'PowerManagement' registry key.\r\n"},
    {message::kMediaTypeOverwritten, "Proprietary MediaType registry specified value (%1) was overwritten with (%2) to match Standard *SpeedDuplex registry setting.\r\n"},
    {message::kFlowControlOverwritten, "Proprietary FlowControl registry specified value (%1) was overwritten with (%2) to match Standard *FlowControl registry setting.\r\n"},
    {message::kEventTimedOut, "An event the driver was waiting for unexpectedly timed-out.\r\n"},
    {message::kConditionTimedOut, "A condition the driver was waiting for unexpectedly timed-out.\r\n"},
    {message::kPortResetFailed, "The driver attempted to reset the device and during this procedure a USB port reset was attempted 3 times but this failed. \r\nPlease try reinstalling the driver. If the problem persists it could be indicative of a device malfunction.\r\n"},
    {message::kResetFailed, "The driver attempted to reset the device and failed. This could be a symptom of a faulty adapter. \r\nPlease try reinstalling the driver. If the problem persists it could be indicative of a device malfunction.\r\n"},
    {message::kResourceLeaked, "This driver waited several seconds for a resource to be freed by the Windows Operating System when Windows should have done so, but this did not occur. In order to continue operation it disregarded this error, therefore potentially \"leaking\" this resource. \r\nOperation may continue normally but if this error continues to happen it could eventually lead to driver malfunction or operating system instability. The system should be reboot when possible to prevent the latter.\r\n"},
    {message::kUnexpectedInterrupt, "This driver received an unexpected interrupt status code via its interrupt pipe. Please report this error to the manufacturer. \r\n"},
    {message::kPowerStateFailed, "This driver encountered an error when attempting to change the device power state. \r\n"},
    {message::kNodeAddressNotLocal, "The Node Address specified through the device's Advanced Properties is not localy administered address.\r\n"},
    {message::kReceiveSingleFailed, "This driver encountered an error when receiving (single packet). \r\n"},
    {message::kReceiveMultiFailed, "This driver encountered an error when receiving (multi packet). \r\n"},
    {message::kOutOfMemory, "This driver was unable to allocate sufficient memory for this device to operate.\r\n"},
    {message::kUsbSetUpFailed, "This driver was unable to initialize or de-initialize the USB section of the device.\r\nThis could be a symptom of a faulty device.\r\n"},
    {message::kInitializationFailed, "This driver was unable to perform initialization on the device.\r\nThis could be a symptom of a faulty driver installation, please reinstall.\r\n"},
    {message::kWorkItemFailed, "This driver was unable to allocate I/O workitem.\r\n"},
    {message::kRegistryOpenFailed, "Error trying to open the Registry instance for this device in order to read from it.\r\n"},
    {message::kResetTimedOut, "During hardware self-test, this driver timed out while waiting for the device to complete its reset operation. \r\nThis could be a symptom of a faulty adapter.\r\n"},
    {message::kRegistersUnreachable, "During hardware self-test, the driver could not verify the accessibility of MAC registers using the device's USB Control endpoint. \r\nTry reinstalling the driver to fix this problem. If the issue persists this could be indicative of a hardware malfunction. \r\n"},
    {message::kPhyUnreachable, "During hardware configuration, the driver could not communicate with the physical layer device (PHY) attached to the MAC.\r\nThis could be a symptom of a faulty adapter.\r\n"},
};

}  // namespace

// The span only points at the table, which lives as long as the driver, so callers may keep it.
std::span<const message::Message> message::messageTable() { return kMessages; }

// One instance is shared by the whole driver. RegisterControlDevice also reads driverHandle from
// it and refuses to create its device while that is null.
DriverState& driverState() {
    static DriverState state;
    return state;
}

void LogEvent(UsbAdapter& adapter, std::uint32_t code, std::vector<std::uint32_t> values) {
    ndis::writeErrorLogEntry(adapter.adapterHandle, code, values);
}

// Sets up in a fixed order: clear the state, check the NDIS version, create the framework driver,
// then register the miniport handlers. Each handle is stored in DriverState, and null there means
// the step did not succeed, which is what MpDriverUnload goes by.
kern::NtStatus DriverEntry(kern::DriverObject& driver, std::string_view registryPath) {
    DriverState& state = driverState();
    state = DriverState{};
    // Checked before anything is created, so this return has nothing to undo.
    if (ndis::getVersion() < ndis::kNdisVersion60) return kern::status::kUnsuccessful;

    // NDIS owns the dispatch table: the framework gets no device add and no unload of its own.
    wdf::DriverConfig config;
    config.size = 32;
    config.evtDriverDeviceAdd = nullptr;
    config.driverInitFlags = wdf::kDriverInitNoDispatchOverride;
    if (!kern::ntSuccess(wdf::driverCreate(driver, registryPath, nullptr, config, &state.wdfDriver))) {
        state.wdfDriver = nullptr;
        return kern::status::kUnsuccessful;
    }

    ndis::MiniportDriverCharacteristics c{};
    // The header tells NDIS which layout of the structure follows: revision 1, 136 bytes. Using
    // fields of a later revision means changing both numbers with them.
    c.header = {ndis::object_type::kMiniportDriverCharacteristics, 1, 136};
    // Asks for the NDIS 6.0 contract, the same version the check at the top requires as a minimum.
    c.majorNdisVersion = 6;
    c.minorNdisVersion = 0;
    c.majorDriverVersion = static_cast<std::uint8_t>(kDriverVersion[0]);
    c.minorDriverVersion = static_cast<std::uint8_t>(kDriverVersion[1]);
    // Tells NDIS that the miniport reaches its hardware through another driver stack, here USB,
    // instead of owning bus resources.
    c.flags = ndis::driver_flags::kNdisWdmDriver;
    c.setOptionsHandler = nullptr;
    c.initializeHandlerEx = MpInitializeEx;
    c.haltHandlerEx = MpHaltEx;
    c.unloadHandler = MpDriverUnload;
    c.pauseHandler = MpPause;
    c.restartHandler = MpRestart;
    c.oidRequestHandler = MpOidRequest;
    c.sendNetBufferListsHandler = MpSendNetBufferLists;
    c.returnNetBufferListsHandler = MpReturnNetBufferLists;
    c.cancelSendHandler = MpCancelSend;
    c.checkForHangHandlerEx = MpCheckForHangEx;
    c.resetHandlerEx = MpResetEx;
    c.devicePnPEventNotifyHandler = MpDevicePnPEventNotify;
    c.shutdownHandlerEx = MpShutdownEx;
    c.cancelOidRequestHandler = MpCancelOidRequest;
    const NdisStatus result = ndis::registerMiniportDriver(driver, registryPath, nullptr, &c, &state.driverHandle);
    // A null handle keeps MpDriverUnload from deregistering a driver that NDIS did not accept.
    if (result != ndis::status::kSuccess) state.driverHandle = nullptr;
    return result;
}

// Each part is released only if it was created. The state is reset last, because both calls still
// need the handles in it.
void MpDriverUnload(kern::DriverObject&) {
    DriverState& state = driverState();
    if (state.wdfDriver) wdf::driverMiniportUnload(*state.wdfDriver);
    if (state.driverHandle) ndis::deregisterMiniportDriver(state.driverHandle);
    state = DriverState{};
}

// Stops traffic in steps: mark the path as pausing, send what is parked, fail what is queued, stop
// receiving, then wait for the lists NDIS still holds. It sleeps, so it must run where waiting is
// allowed.
NdisStatus MpPause(NdisHandle adapterContext, ndis::MiniportPauseParameters*) {
    UsbAdapter& adapter = adapterOf(adapterContext);
    adapter.dataPathState = kDataPathPausing;
    // Parked frames were completed to NDIS as sent: they go out rather than being dropped.
    SubmitParkedTcbs(adapter);
    FailQueuedSends(adapter);
    DisableReceive(adapter);
    // Every receive list indicated must come back before the adapter counts as paused.
    for (std::uint32_t poll = 1; adapter.rxListsIndicated.load() != adapter.rxListsReturned.load(); ++poll) {
        Sleep(10 * kMs);
        // Counting starts at 1, so the first event is logged after 100 sleeps of 10 ms, about one
        // second, and then once for each further second. A short wait logs nothing.
        if (poll % 100 == 0) {
            LogEvent(adapter, message::kConditionTimedOut,
                     {10, adapter.flags.load(), static_cast<std::uint32_t>(adapter.rxListsIndicated.load()),
                      static_cast<std::uint32_t>(adapter.rxListsReturned.load()),
                      static_cast<std::uint32_t>(adapter.sendsInFlight.load())});
        }
    }
    // MpRestart starts receiving only from this state, so it is set once the wait is over.
    adapter.dataPathState = kDataPathPaused;
    return ndis::status::kSuccess;
}

NdisStatus MpRestart(NdisHandle adapterContext, ndis::MiniportRestartParameters* parameters) {
    UsbAdapter& adapter = adapterOf(adapterContext);
    // Receiving is started only for a paused adapter; in another state just the attributes below
    // are refreshed.
    if (adapter.dataPathState == kDataPathPaused) {
        if (StartReceive(adapter) != 0) {
            // Undoes whatever part of the start was done. The state stays paused, so a later
            // restart tries again from the beginning.
            DisableReceive(adapter);
            return ndis::status::kFailure;
        }
        adapter.dataPathState = kDataPathRunning;
    }
    const lan_driver::AdapterValues values = GeneralValues(adapter);
    lan_driver::forEachRestartGeneral(parameters, [&](ndis::RestartGeneralAttributes& general) {
        lan_driver::rewriteRestartGeneral(general, values);
        // When the list NDIS passed already names the supported OIDs it is left alone and no
        // memory is needed.
        if (lan_driver::listsOids(general, values.supportedOids, values.supportedOidsLength)) return;
        // The list NDIS passed stays NDIS's. The adapter keeps one list of its own for NDIS to
        // point at, replaced at each restart that needs one and freed at halt.
        if (adapter.restartOids.replace(adapter.adapterHandle, kTagOidList, values.supportedOids,
                                        values.supportedOidsLength)) {
            adapter.restartOids.pointAt(general);
        }
    });
    return ndis::status::kSuccess;
}

// Changes flags and nothing else. NDIS may call a shutdown handler during a system crash at raised
// IRQL, where waiting or a USB transfer is not possible.
void MpShutdownEx(NdisHandle adapterContext, ndis::ShutdownAction) {
    UsbAdapter& adapter = adapterOf(adapterContext);
    adapter.clearFlags(flag::kInterruptReaderRunning | flag::kRxPostingAllowed | flag::kTxStarted |
                       flag::kWatchdogArmed);
    adapter.setFlags(flag::kRxStopped);
}

// Returning true makes NDIS call the reset handler, MpResetEx. During initialisation the answer is
// false even with an error recorded; the error flag is left set, so it counts at the first check
// afterwards.
bool MpCheckForHangEx(NdisHandle adapterContext) {
    const UsbAdapter& adapter = adapterOf(adapterContext);
    return adapter.anyFlag(flag::kHardwareError) && !adapter.anyFlag(flag::kInitialising);
}

void MpDevicePnPEventNotify(NdisHandle adapterContext, ndis::NetDevicePnpEvent* event) {
    UsbAdapter& adapter = adapterOf(adapterContext);
    if (!event) return;
    if (event->devicePnPEvent == ndis::DevicePnpEvent::SurpriseRemoved) {
        // Set before the cleanup, so that code running meanwhile can already see that the device
        // is gone. What follows ends the pending OID request and the sends, which the device can
        // no longer finish.
        adapter.setFlags(flag::kSurpriseRemoved);
        CompletePendingOidRequest(adapter);
        ReleasePartialTcbs(adapter);
        FailQueuedSends(adapter);
        return;
    }
    if (event->devicePnPEvent != ndis::DevicePnpEvent::PowerProfileChanged) return;
    // The profile is a 4-byte value in the event's buffer; a missing or shorter buffer is ignored.
    // It is copied out rather than read through a cast pointer, so the buffer's alignment does not
    // matter.
    if (!event->informationBuffer || event->informationBufferLength < 4) return;
    std::uint32_t profile = 0;
    std::memcpy(&profile, event->informationBuffer, 4);
    // 0 is battery and 1 is mains power; other values change nothing.
    if (profile > 1) return;
    // The device is reprogrammed only when the profile really changes and operationalMode is 2.
    // Repeated events for the same profile do not interrupt receiving.
    if (profile != adapter.powerProfile && adapter.kw.operationalMode == 2) {
        const auto recordFailure = [&](std::uint32_t result) {
            // A failed step does not stop the sequence. It leaves kHardwareError set, unless
            // recording is off, and MpCheckForHangEx then asks NDIS for a reset.
            if (result != 0 && !adapter.anyFlag(flag::kNoErrorRecording)) adapter.setFlags(flag::kHardwareError);
        };
        // Both readers are stopped before the registers change, so that no read is outstanding
        // across the switch. They start again in the reverse order, receive first.
        recordFailure(StopInterruptReader(adapter));
        recordFailure(StopReceive(adapter));
        std::uint32_t config = 0, usb = 0;
        ReadMacRegister(adapter, reg::kHwConfig, &config);
        ReadMacRegister(adapter, reg::kUsbConfig0, &usb);
        const bool battery = profile == 0;
        // Changes bit 0x40 alone and keeps the rest of the register. A value of 0x1C5 becomes
        // 0x185 on battery and goes back to 0x1C5 on mains power.
        usb = battery ? usb & ~0x40u : usb | 0x40;
        // Goes with the register values written below and is set before StartReceive, while
        // receiving is stopped.
        adapter.onDemandReceive = battery ? 1 : 0;
        WriteMacRegister(adapter, reg::kHwConfig, config);
        // The two values differ only in bit 0x1000, which is set on battery.
        WriteMacRegister(adapter, reg::kReceiveMode, battery ? 0x607000 : 0x606000);
        WriteMacRegister(adapter, reg::kUsbConfig0, usb);
        recordFailure(StartReceive(adapter));
        recordFailure(StartInterruptReader(adapter));
    }
    // Stored even when the device was not reprogrammed, so the next event is compared with the
    // latest profile.
    adapter.powerProfile = profile;
}

}  // namespace qe1377
