// The driver's frame: entry and registration, the machine-wide parameters, unload, and the small
// handlers (pause, restart, shutdown, device events, reset).

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Registry.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// Registers the miniport with NDIS at load, undoes that at unload, and answers the short control
// callbacks in between. DriverEntry resets the single DriverState, checks the NDIS version, hands
// over the handler table and, once registration has succeeded, reads the machine-wide parameters.
// The adapter callbacks turn their context back into a PcieAdapter and change its flags or
// dataPathState. Reset runs through several of them: MpCheckForHangEx reports a wanted reset,
// MpResetEx claims it under the adapter lock, and a work item carries it out later.
constexpr char kParametersKey[] = "\\Registry\\Machine\\Software\\Orvane\\Qe1677";

struct ParameterRow {
    const char* name;
    std::uint32_t DriverState::*target;
    std::uint32_t defaultValue;
    std::uint32_t minimum;
    std::uint32_t maximum;
};

// The order matters: the row argument of ReadDriverParameters is an index into this table. A value
// outside minimum and maximum is dropped for the default, not clamped, so DisableMsiMsix = 2 ends
// up as 0.
constexpr ParameterRow kDriverParameters[] = {
    {"DisableMsiMsix", &DriverState::disableMsiMsix, 0, 0, 1},
    {"SetMsixAffinity", &DriverState::setMsixAffinity, 1, 0, 1},
    {"AddMsixResources", &DriverState::addMsixResources, 1, 0, 1},
};

// A value as a 16-byte partial-information query sees it: the first four data bytes, whatever
// the type; data longer than four bytes does not fit and the query fails.
std::optional<std::uint32_t> queryDword(std::string_view name) {
    const std::optional<kern::RegistryValue> value = kern::registryValue(kParametersKey, name);
    if (!value) return std::nullopt;
    std::vector<std::uint8_t> data;
    // A DWORD is exactly four bytes and fits the query, so it needs no byte buffer.
    if (const auto* dword = std::get_if<std::uint32_t>(&*value)) return *dword;
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*value)) data = *bytes;
    // Text is widened to two bytes a character plus a two-byte terminator, as the registry stores
    // it. "1" becomes 31 00 00 00 and reads as 49, not 1; "10" takes six bytes and fails.
    if (const auto* text = std::get_if<std::string>(&*value)) {
        for (char c : *text) data.insert(data.end(), {static_cast<std::uint8_t>(c), 0});
        data.insert(data.end(), {0, 0});
    }
    // Each item carries its own terminator and the list one more, so even a single one-character
    // item takes six bytes and fails.
    if (const auto* list = std::get_if<std::vector<std::string>>(&*value)) {
        for (const std::string& item : *list) {
            for (char c : item) data.insert(data.end(), {static_cast<std::uint8_t>(c), 0});
            data.insert(data.end(), {0, 0});
        }
        data.insert(data.end(), {0, 0});
    }
    if (data.size() > 4) return std::nullopt;
    // Data shorter than four bytes fills the low bytes and leaves the rest zero: a single byte 01
    // reads as 1.
    std::uint32_t result = 0;
    std::memcpy(&result, data.data(), data.size());
    return result;
}

PcieAdapter& adapterOf(NdisHandle context) { return *static_cast<PcieAdapter*>(context); }

}  // namespace

// The state is set up before registration because NDIS may call the handlers as soon as it knows
// them. Both failure returns leave driverHandle null, which MpDriverUnload relies on.
kern::NtStatus DriverEntry(kern::DriverObject& driver, std::string_view registryPath) {
    DriverState& state = driverState();
    state.adapters.flink = state.adapters.blink = &state.adapters;
    state.adapterCount = 0;
    state.driverHandle = nullptr;
    // The 6.30 build refuses an older NDIS outright; the other build needs 6.20 at least.
    const std::uint32_t lowest = kNdisMinorVersion == 30 ? ndis::kNdisVersion630 : ndis::kNdisVersion620;
    if (ndis::getVersion() < lowest) return kern::status::kUnsuccessful;

    ndis::MiniportDriverCharacteristics c{};
    // NDIS reads type, revision and size from the header to learn which layout it was given, so
    // these must change together with the set of fields filled in below.
    c.header = {ndis::object_type::kMiniportDriverCharacteristics, 2, 0x98};
    c.majorNdisVersion = 6;
    c.minorNdisVersion = kNdisMinorVersion;
    c.majorDriverVersion = 1;
    c.minorDriverVersion = 1;
    c.flags = 0;
    c.setOptionsHandler = MpSetOptions;
    c.initializeHandlerEx = MpInitializeEx;
    c.haltHandlerEx = MpHaltEx;
    c.unloadHandler = MpDriverUnload;
    c.pauseHandler = MpPause;
    c.restartHandler = MpRestart;
    c.oidRequestHandler = MpOidRequest;
    c.sendNetBufferListsHandler = MpSendNetBufferLists;
    c.returnNetBufferListsHandler = MpReturnNetBufferLists;
    c.cancelSendHandler = MpCancelSend;
    // This handler is optional to NDIS: a build without kHangCheck passes null and is not polled
    // for hangs.
    c.checkForHangHandlerEx = kHangCheck ? MpCheckForHangEx : nullptr;
    c.resetHandlerEx = MpResetEx;
    c.devicePnPEventNotifyHandler = MpDevicePnPEventNotify;
    c.shutdownHandlerEx = MpShutdownEx;
    c.cancelOidRequestHandler = MpCancelOidRequest;
    const NdisStatus result = ndis::registerMiniportDriver(driver, registryPath, &state.adapters,
                                                           &c, &state.driverHandle);
    if (result != ndis::status::kSuccess) {
        state.driverHandle = nullptr;
        return result;
    }
    ReadDriverParameters(0xFFFFFFFF);
    return kern::status::kSuccess;
}

// Reads the one row that `row` indexes, or the whole table when it lies past the end, which is why
// DriverEntry passes 0xFFFFFFFF. A missing key or value, or one that does not fit, gives the row
// its default.
void ReadDriverParameters(std::uint32_t row) {
    DriverState& state = driverState();
    const bool opened = kern::registryKeyExists(kParametersKey);
    for (std::uint32_t i = 0; i < std::size(kDriverParameters); ++i) {
        if (row < std::size(kDriverParameters) && row != i) continue;
        const ParameterRow& p = kDriverParameters[i];
        std::uint32_t value = p.defaultValue;
        if (opened) {
            const std::optional<std::uint32_t> read = queryDword(p.name);
            if (read && *read >= p.minimum && *read <= p.maximum) value = *read;
        }
        state.*p.target = value;
    }
    if (!opened) return;
    // The three values depend on each other: without MSI the other two are off, and without
    // affinity no extra resources are added. Stored values 0, 0, 1 therefore end as 0, 0, 0. This
    // runs after a single-row read too, so rereading AddMsixResources alone cannot turn it on
    // while affinity is off.
    if (state.disableMsiMsix) {
        state.setMsixAffinity = 0;
        state.addMsixResources = 0;
    } else if (state.setMsixAffinity == 0) {
        state.addMsixResources = 0;
    }
}

// The handle is null when registration failed or was already undone, and then there is nothing to
// deregister.
void MpDriverUnload(kern::DriverObject&) {
    DriverState& state = driverState();
    if (state.driverHandle) ndis::deregisterMiniportDriver(state.driverHandle);
    state.driverHandle = nullptr;
}

NdisStatus MpPause(NdisHandle adapterContext, ndis::MiniportPauseParameters*) {
    adapterOf(adapterContext).dataPathState = kDataPathPaused;
    return ndis::status::kSuccess;
}

NdisStatus MpRestart(NdisHandle adapterContext, ndis::MiniportRestartParameters* parameters) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    std::uint32_t expected = kDataPathPaused;
    // Only a paused adapter starts running; the exchange leaves a data path in some other state as
    // it is.
    adapter.dataPathState.compare_exchange_strong(expected, kDataPathRunning);

    const lan_driver::AdapterValues values = GeneralValues(adapter);
    lan_driver::forEachRestartGeneral(parameters, [&](ndis::RestartGeneralAttributes& general) {
        lan_driver::rewriteRestartGeneral(general, values);
        const std::uint32_t length = values.supportedOidsLength;
        if (length != 0 && !lan_driver::listsOids(general, values.supportedOids, length)) {
            // One copy per adapter, replaced when a later restart needs a new one and freed with
            // the adapter: NDIS never frees what a miniport hands it here.
            if (!adapter.restartOids.holds(values.supportedOids, length)) {
                adapter.restartOids.replace(adapter.adapterHandle, kTagOidList, values.supportedOids, length);
            }
            // With no list to point at, the attributes keep the list they came with.
            if (adapter.restartOids.list) adapter.restartOids.pointAt(general);
        }
        // The lookahead field exists from revision 2 of the structure on; in an older one this
        // access would lie past its end.
        if (general.header.revision >= 2 && general.maxLookaheadSizeAccessed != adapter.currentLookahead) {
            general.maxLookaheadSizeAccessed = adapter.currentLookahead;
        }
    });
    return ndis::status::kSuccess;
}

// Gathers the running flags of the queues that exist into one mask and clears them in a single
// call, before the interrupts are disabled. Empty queue slots are skipped.
void MpShutdownEx(NdisHandle adapterContext, ndis::ShutdownAction) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    std::uint32_t running = 0;
    for (const TxQueue* queue : adapter.txQueues) {
        if (queue) running |= queue->params.runningFlag;
    }
    for (const RxQueue* queue : adapter.rxQueues) {
        if (queue) running |= queue->params.runningFlag;
    }
    adapter.clearFlags(running);
    WriteMacRegister(adapter, 0x798, 0xFF);
    DisableInterrupts(adapter);
}

void MpDevicePnPEventNotify(NdisHandle adapterContext, ndis::NetDevicePnpEvent* event) {
    if (event && event->devicePnPEvent == ndis::DevicePnpEvent::SurpriseRemoved) {
        PcieAdapter& adapter = adapterOf(adapterContext);
        // The flag goes up before the sends are failed, so code that tests it already sees the
        // device as gone.
        adapter.setFlags(flag::kSurpriseRemoved);
        // A device that is gone completes nothing more: the sends it held fail now, or the
        // pause ahead of the halt would wait for them for ever.
        FailSendsOnRemoval(adapter);
    }
}

NdisStatus MpResetEx(NdisHandle adapterContext, bool* addressingReset) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    *addressingReset = false;
    const kern::Irql irql = adapter.lock.acquire();
    NdisStatus result = ndis::status::kPending;
    // A halting adapter, or one already resetting, takes no second reset; NDIS learns this at once
    // and no completion is owed.
    if (adapter.anyFlag(flag::kHalting | flag::kResetting)) {
        result = ndis::status::kResetInProgress;
    } else {
        adapter.clearFlags(flag::kWatchdogRunning | flag::kResetNeeded);
        adapter.setFlags(flag::kResetting);
        // The exchange lets one caller queue the work item. If it is already busy it is not queued
        // again, but the completion below is still owed, since this call returns pending either
        // way.
        if (adapter.resetWork.busy.exchange(1) == 0) {
            adapter.resetCounter = 0;
            ++adapter.resetWork.queued;
            adapter.linkWait = LinkWait::ResetIssued;
            // The reference is taken before queueing, so the adapter cannot go away before
            // ResetWorkItem has run with it.
            ReferenceAdapter(adapter);
            ndis::queueIoWorkItem(adapter.resetWork.handle, ResetWorkItem, &adapter);
        }
        adapter.setFlags(flag::kResetCompletionOwed);
    }
    adapter.lock.release(irql);
    return result;
}

bool MpCheckForHangEx(NdisHandle adapterContext) {
    // One aligned read of the flags word: the bits are set under the adapter's own serialisation.
    const std::uint32_t flags = adapterOf(adapterContext).flags.load();
    // A true answer makes NDIS call MpResetEx, which clears kResetNeeded, so one request is not
    // reported again after the reset was accepted. During initialisation the request is held back,
    // not lost.
    return (flags & flag::kResetNeeded) && !(flags & flag::kInitialising);
}

// Counts the zero bits below the lowest set one: 0x28 gives 3. A caller that indexes with the
// result must rule out 0 first.
std::uint32_t LowestSetBitIndex(std::uint32_t value) {
    return static_cast<std::uint32_t>(std::countr_zero(value));  // 32 for 0
}

DriverState& driverState() {
    // DriverEntry empties the adapter list before NDIS can hand the driver an adapter.
    static DriverState state;
    return state;
}

}  // namespace qe1677
