// Registration, the driver object's dispatch, and the adapter's life: add device, start
// (initialise, restart), pause, halt, removal; attributes; OID requests, status indications and
// reset.

#include <algorithm>
#include <cstring>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/Event.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/NdisState.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/usb/DeviceTree.h"

namespace kern::ndis {

namespace {

// This value is handed to createDevice as the device type of each functional device that addDevice
// makes.
constexpr std::uint32_t kFileDevicePhysicalNetcard = 0x17;
// A miniport that gives no check-for-hang interval is asked every 2 seconds.
constexpr std::uint32_t kDefaultCheckForHangSeconds = 2;

// Walks the registered drivers and compares addresses of driver objects, so null means this driver
// object is not registered at this moment. Registration uses that to refuse a second registration,
// and unload uses it to learn whether the driver has gone.
MiniportDriver* driverOf(const DriverObject& driverObject) {
    for (MiniportDriver* driver : ndisState().drivers) {
        if (driver->driverObject == &driverObject) return driver;
    }
    return nullptr;
}

// The device extension holds one pointer, not the adapter itself: addDevice asks createDevice for
// sizeof(Adapter*) bytes and stores the pool-allocated adapter's address there. Pass only a device
// made by addDevice. That is why dispatch sorts out the registered devices before it calls this.
Adapter& adapterOfDevice(DeviceObject& functionalDevice) {
    return **static_cast<Adapter**>(functionalDevice.deviceExtension);
}

// Builds the text for the bug check, skipping kinds whose count is zero, so an empty string means
// nothing is left. With timers = 2 and nblPools = 1 it gives "2 timer object(s), 1 net buffer list
// pool(s)".
std::string objectsLeft(const AdapterObjects& o) {
    std::string left;
    auto add = [&](int count, const char* what) {
        // The separator goes in front of an entry and depends on what is already in the string, so
        // the first entry found gets none whichever kind it is.
        if (count > 0) left += (left.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    add(o.timers, "timer object(s)");
    add(o.workItems, "work item(s)");
    add(o.interrupts, "interrupt registration(s)");
    add(o.dmaRegistrations, "scatter-gather DMA registration(s)");
    add(o.sharedMemory, "shared memory block(s)");
    add(o.nblPools, "net buffer list pool(s)");
    add(o.mappings, "I/O space mapping(s)");
    return left;
}

// The verifier's check of a halt (or a failed initialisation): every object the adapter
// allocated from NDIS is freed.
void checkNothingLeft(const Adapter& adapter, const char* handler) {
    const std::string left = objectsLeft(adapter.objects);
    if (!left.empty()) bugCheck(std::string(handler) + " of " + adapter.name + " left " + left);
}

// Does nothing when no timer was started, which is the case for a miniport without a
// check-for-hang handler and for one halted before startCheckForHang ran.
void stopCheckForHang(Adapter& adapter) {
    if (!adapter.checkForHang) return;
    adapter.checkForHang->cancel();
    // Cancelling stops further expiries, but a routine already queued still has to run. It uses
    // the adapter and its context, so the timer object is destroyed, and the halt goes on, only
    // once that routine is out of the queue.
    waitUntil([&] { return !adapter.checkForHang->routineQueued(); }, std::nullopt,
              "NDIS waiting for a check-for-hang call to end");
    adapter.checkForHang.reset();
}

// Both periodic activities stop before the state changes and the miniport's handler runs, so
// neither calls into a context the handler is tearing down. The leak check comes last because the
// handler is the miniport's chance to free its objects. Callers reach this with the adapter
// paused, or from initialize when attributes are missing.
void halt(Adapter& adapter, HaltAction action) {
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    stopCheckForHang(adapter);
    stopSelectiveSuspend(adapter);
    adapter.state = AdapterState::Halted;
    callMiniport("MiniportHaltEx", [&] { c.haltHandlerEx(adapter.context, action); });
    checkNothingLeft(adapter, "MiniportHaltEx");
}

// Takes the flag by reference because another context clears it, through pauseComplete or
// restartComplete, while this one waits. A copy would keep its first value and the wait would not
// end. There is no deadline: a miniport that pends must complete.
void waitFor(const bool& pending, const char* what) {
    waitUntil([&] { return !pending; }, std::nullopt, what);
}

// Acts only on a running adapter and otherwise reports success without calling the miniport, so
// removal may call it on an adapter that is already paused or halted. The miniport's own status
// only decides whether to wait; the adapter ends up Paused either way.
NdisStatus pause(Adapter& adapter) {
    if (adapter.state != AdapterState::Running) return status::kSuccess;
    // No new sends from here on; the miniport pauses once every list is back with its owner.
    adapter.state = AdapterState::Pausing;
    waitForListsBack(adapter, "NDIS pausing an adapter, waiting for its lists to come back");
    MiniportPauseParameters parameters{{object_type::kDefault, 1, 16}, 0, 0};
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    // Set before the handler is called, because the miniport may call NdisMPauseComplete before
    // its handler returns, and pauseComplete stops the system when no pause is pending. In that
    // case the flag is already clear when the wait below begins, and the wait ends at once.
    adapter.pausePending = true;
    const NdisStatus result =
        callMiniport("MiniportPause", [&] { return c.pauseHandler(adapter.context, &parameters); });
    if (result != status::kPending) adapter.pausePending = false;
    waitFor(adapter.pausePending, "waiting for a miniport's pause to complete");
    // What it indicated while pausing comes back before it counts as paused.
    waitForListsBack(adapter, "NDIS pausing an adapter, waiting for its lists to come back");
    adapter.state = AdapterState::Paused;
    return status::kSuccess;
}

// The restart attributes NDIS passes: the general attributes as the miniport set them.
RestartGeneralAttributes restartAttributesOf(const Adapter& adapter) {
    RestartGeneralAttributes r;
    // The header has to match what the driver was built for. A driver that registered as NDIS 6.20
    // or later gets revision 2 with size 0x98; an older one gets revision 1 with size 0x90.
    const std::uint8_t revision = adapter.driver->ndisVersion >= kNdisVersion620 ? 2 : 1;
    r.header = {object_type::kRestartGeneralAttributes, revision,
                static_cast<std::uint16_t>(revision == 2 ? 0x98 : 0x90)};
    // Without general attributes only the header is filled in. initialize halts such an adapter
    // before it reaches restart.
    if (!adapter.general) return r;
    const MiniportAdapterGeneralAttributes& g = *adapter.general;
    r.mtuSize = g.mtuSize;
    r.maxXmitLinkSpeed = g.maxXmitLinkSpeed;
    r.maxRcvLinkSpeed = g.maxRcvLinkSpeed;
    r.lookaheadSize = g.lookaheadSize;
    r.macOptions = g.macOptions;
    r.supportedPacketFilters = g.supportedPacketFilters;
    r.maxMulticastListSize = g.maxMulticastListSize;
    r.macAddressLength = g.macAddressLength;
    r.currentMacAddress = g.currentMacAddress;
    r.physicalMediumType = g.physicalMediumType;
    r.accessType = g.accessType;
    r.directionType = g.directionType;
    r.connectionType = g.connectionType;
    r.ifType = g.ifType;
    r.ifConnectorPresent = g.ifConnectorPresent;
    r.supportedStatistics = g.supportedStatistics;
    r.supportedPauseFunctions = g.supportedPauseFunctions;
    r.dataBackFillSize = g.dataBackFillSize;
    r.contextBackFillSize = g.contextBackFillSize;
    // Points into the adapter's own copy of the list, since setGeneral nulls the pointer kept in
    // the general attributes. The pointer holds until supportedOids is assigned again. The length
    // beside it is in bytes: three entries give 3 * sizeof(Oid).
    r.supportedOidList = adapter.supportedOids.data();
    r.supportedOidListLength = static_cast<std::uint32_t>(adapter.supportedOids.size() * sizeof(Oid));
    r.maxLookaheadSizeAccessed = g.lookaheadSize;
    return r;
}

// Acts only on a paused adapter; in any other state it returns success without calling the
// miniport. On failure the adapter goes back to Paused, so a later restart may try again and a
// removal still halts it.
NdisStatus restart(Adapter& adapter) {
    if (adapter.state != AdapterState::Paused) return status::kSuccess;
    adapter.state = AdapterState::Restarting;
    // Kept in the adapter rather than on the stack: the entry below points to it, and
    // lastRestartAttributes hands out a copy of it afterwards.
    adapter.lastRestart = restartAttributesOf(adapter);
    RestartAttributes entry{nullptr, kOidGenMiniportRestartAttributes,
                            static_cast<std::uint32_t>(sizeof(RestartGeneralAttributes)),
                            &*adapter.lastRestart};
    MiniportRestartParameters parameters{{object_type::kDefault, 1, 40}, &entry, 0};
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    // The flag and a default status are set before the call so that NdisMRestartComplete may
    // arrive while the handler is still running. A status returned directly overwrites the
    // default; a pended restart gets its status from restartComplete, and the result is read only
    // after the wait.
    adapter.restartPending = true;
    adapter.restartStatus = status::kSuccess;
    NdisStatus result = callMiniport(
        "MiniportRestart", [&] { return c.restartHandler(adapter.context, &parameters); });
    if (result != status::kPending) {
        adapter.restartPending = false;
        adapter.restartStatus = result;
    }
    waitFor(adapter.restartPending, "waiting for a miniport's restart to complete");
    result = adapter.restartStatus;
    adapter.state = ntSuccess(result) ? AdapterState::Running : AdapterState::Paused;
    return result;
}

// NDIS resets the adapter soon, from a work item, unless it is halted or a reset is pending by
// then.
void scheduleReset(NdisHandle adapterHandle) {
    // The work item captures the handle rather than a reference, because the adapter may have been
    // removed by the time it runs. The handle is looked up among the live objects first, and only
    // a live one is dereferenced.
    queueContext(ContextKind::WorkItem, "NDIS reset", [adapterHandle] {
        auto* object = static_cast<HandleObject*>(adapterHandle);
        if (!ndisState().live.count(object)) return;
        auto& target = static_cast<Adapter&>(*object);
        // Running and Paused are the only states in which the reset goes ahead. An adapter that is
        // pausing, restarting, initialising or halted by now drops the request without a trace in
        // requestedResets.
        if (target.state != AdapterState::Running && target.state != AdapterState::Paused) return;
        if (target.resetPending) return;
        // resetAdapter may wait for the miniport, which a work item can do and the check-for-hang
        // timer at DISPATCH level cannot. The result is kept for requestedResetResults, as nobody
        // waits for this reset.
        target.requestedResets.push_back(resetAdapter(adapterHandle));
    });
}

// Asks the miniport on its interval whether it hangs (at DISPATCH level, from a timer), and
// resets it when it says so.
void startCheckForHang(Adapter& adapter) {
    // Needs the registration attributes, from which the interval comes; initialize calls it only
    // after checking that they are set. The handler is optional, and without it there is no timer.
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    if (!c.checkForHangHandlerEx) return;
    const std::uint32_t seconds = adapter.registration->checkForHangTimeInSeconds;
    // A miniport that gave 5 is asked every 5 seconds, and one that gave 0 every 2 seconds, the
    // default. The same value serves as first delay and as period.
    const sim::Nanos interval = (seconds ? seconds : kDefaultCheckForHangSeconds) * sim::kSecond;
    NdisHandle handle = handleOf(adapter);
    // The routine captures the adapter by reference, so the timer must not outlive it. halt stops
    // the timer through stopCheckForHang, and the adapter is freed after that. The state test also
    // covers the time between arming the timer and the end of the first restart.
    adapter.checkForHang = std::make_unique<kern::Timer>(adapter.name + " check for hang", [&adapter, handle] {
        // An adapter asleep is not asked: its device does not answer.
        if (adapter.state != AdapterState::Running || adapter.resetPending || adapter.asleep) return;
        const MiniportDriverCharacteristics& h = adapter.driver->characteristics;
        if (callMiniport("MiniportCheckForHangEx", [&] { return h.checkForHangHandlerEx(adapter.context); })) {
            ++adapter.hangsReported;
            scheduleReset(handle);
        }
    });
    adapter.checkForHang->set(interval, interval);
}

// InitializeEx and, when it succeeds, restart: the adapter runs.
NdisStatus initialize(Adapter& adapter) {
    const MiniportDriver& driver = *adapter.driver;
    MiniportInitParameters parameters;
    parameters.header = {object_type::kMiniportInitParameters, 1, 0x48};
    parameters.miniportAddDeviceContext = adapter.addDeviceContext;
    // Only an adapter with a PCI device is given resources. The list is the one in
    // adapter.translated, so start has assigned the resources before it calls this.
    if (adapter.pci) parameters.allocatedResources = &adapter.translated;
    adapter.state = AdapterState::Initializing;
    // Opens the window in which setMiniportAttributes takes the registration, general, offload and
    // hardware assist attributes. It closes as soon as the handler returns, so these cannot be
    // changed later in the adapter's life.
    adapter.initializing = true;
    NdisStatus result = callMiniport("MiniportInitializeEx", [&] {
        return driver.characteristics.initializeHandlerEx(handleOf(adapter), driver.driverContext,
                                                          &parameters);
    });
    adapter.initializing = false;
    // Initialisation may not pend. Pending is treated as a failure and turned into kFailure, so
    // the start request is not completed with a pending status.
    if (!ntSuccess(result) || result == status::kPending) {
        // A failed initialisation undoes itself: NDIS calls no halt.
        adapter.state = AdapterState::Halted;
        checkNothingLeft(adapter, "a failed MiniportInitializeEx");
        return result == status::kPending ? status::kFailure : result;
    }
    // NDIS cannot run an adapter that never said what it is.
    if (!adapter.registration || !adapter.general) {
        halt(adapter, HaltAction::DeviceInitializationFailed);
        return status::kFailure;
    }
    adapter.state = AdapterState::Paused;
    // Started before the restart, but its routine does nothing until the state is Running.
    // Selective suspend, by contrast, starts only after a restart that succeeded.
    startCheckForHang(adapter);
    result = restart(adapter);
    if (ntSuccess(result)) startSelectiveSuspend(adapter);
    return result;
}

// Taken off the driver's list before the memory goes, so that adapterOf and allAdapters, which
// walk that list, cannot find a freed adapter. It also empties the list that
// deregisterMiniportDriver checks.
void freeAdapter(Adapter& adapter) {
    std::erase(adapter.driver->adapters, &adapter);
    deleteInPool(&adapter);
}

// The running adapter shows to user mode as a network device interface of its device; a device
// that no bus reported a node for has none.
void enableNetInterface(Adapter& adapter) {
    std::string link;
    if (ntSuccess(registerDeviceInterface(*adapter.physicalDevice, kGuidDeviceInterfaceNet, link)) &&
        ntSuccess(setDeviceInterfaceState(link, true))) {
        adapter.netInterface = link;
    }
}

// Each step runs only if the ones before it succeeded, and the request is completed with the
// status of the last step that ran. The devices below start first, because the miniport's handlers
// may touch hardware that the bus must have started.
NtStatus start(Adapter& adapter, Irp& irp) {
    NtStatus result = passDownAndWait(adapter, irp);
    if (ntSuccess(result)) result = assignAdapterResources(adapter);
    if (ntSuccess(result) && adapter.driver->pnp &&
        adapter.driver->pnp->miniportStartDeviceHandler) {
        result = callMiniport("MiniportStartDevice", [&] {
            return adapter.driver->pnp->miniportStartDeviceHandler(adapter.addDeviceContext, irp);
        });
    }
    if (ntSuccess(result)) result = initialize(adapter);
    if (ntSuccess(result)) enableNetInterface(adapter);
    return completeWith(irp, result);
}

// Removal: OID requests waiting their turn give up, the one at the miniport is cancelled and
// waited for, and the protocols hand back what they hold, before the adapter pauses (waiting
// for its sends) and halts. Nobody touches the adapter once it is freed.
void close(Adapter& adapter) {
    // Set first, so that oidRequest refuses new requests and the ones waiting in its queue wake,
    // take themselves out and return kClosing. Without it the wait below could go on as long as
    // new requests kept coming.
    adapter.closing = true;
    // A request that already has a completion is not cancelled: the miniport is done with it, and
    // only the context that sent it has yet to take the result. The request at the miniport is at
    // the front of the queue, so its identifier is read from there.
    if (adapter.oidAtMiniport && !adapter.oidCompletion) {
        const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
        void* id = adapter.oidQueue.front()->requestId;
        callMiniport("MiniportCancelOidRequest", [&] { c.cancelOidRequestHandler(adapter.context, id); });
    }
    // The queue empties from two sides: waiting requests erase themselves once they see closing,
    // and the one at the miniport is popped by its sender after completion. An empty queue
    // therefore means no context in oidRequest still has an entry there.
    waitUntil([&] { return adapter.oidQueue.empty(); }, std::nullopt,
              "NDIS removing an adapter, waiting for its OID requests");
    disarmWake(adapter);
    completeHeldSends(adapter, status::kPaused);
    for (ProtocolBinding* binding : adapter.bindings) binding->returnReceives();
}

// Tears down in the reverse of the order in which the adapter was set up. The interface goes first
// so that user mode no longer finds the adapter, then traffic stops, the protocols unbind, the
// miniport halts, and the device objects and the adapter itself go last.
NtStatus remove(Adapter& adapter, Irp& irp) {
    const HaltAction action =
        adapter.surpriseRemoved ? HaltAction::DeviceSurpriseRemoved : HaltAction::DeviceDisabled;
    if (!adapter.netInterface.empty()) setDeviceInterfaceState(adapter.netInterface, false);
    close(adapter);
    pause(adapter);
    unbindAll(adapter);
    // An adapter whose initialisation failed, or that was not started, is not Paused and gets no
    // halt. One whose restart failed is Paused and does get it.
    if (adapter.state == AdapterState::Paused) halt(adapter, action);
    MiniportDriver& driver = *adapter.driver;
    if (driver.pnp && driver.pnp->miniportRemoveDeviceHandler) {
        callMiniport("MiniportRemoveDevice",
                     [&] { driver.pnp->miniportRemoveDeviceHandler(adapter.addDeviceContext); });
    }
    // Checked after the halt and after MiniportRemoveDevice, because either handler may be the one
    // that frees memory allocated with the adapter's handle. It must also come before the adapter
    // is freed, as the handle names it.
    if (const std::size_t held = memoryHeldBy(handleOf(adapter))) {
        bugCheck(adapter.name + " was removed with " + std::to_string(held) +
                 " allocation(s) of its handle left");
    }
    releaseAdapterResources(adapter);
    DeviceObject& lower = *adapter.nextDevice;
    DeviceObject& own = *adapter.functionalDevice;
    // The request goes down while this device is still attached and the adapter still exists,
    // since passDown reads nextDevice from it. The status is kept in a local because the adapter
    // and its device are gone when it is returned.
    const NtStatus result = passDown(adapter, irp);
    detachDevice(lower);
    deleteDevice(own);
    freeAdapter(adapter);
    return result;
}

// Records the surprise so that the later removal halts with DeviceSurpriseRemoved, and tells the
// miniport that its hardware has gone. Nothing is torn down here: that waits for the remove
// request. A halted adapter has no miniport context to notify, so the request just goes down.
NtStatus surpriseRemoval(Adapter& adapter, Irp& irp) {
    adapter.surpriseRemoved = true;
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    if (adapter.state != AdapterState::Halted) {
        NetDevicePnpEvent event{{object_type::kDefault, 1, 32}, 0, DevicePnpEvent::SurpriseRemoved,
                                nullptr, 0};
        callMiniport("MiniportDevicePnPEventNotify",
                     [&] { c.devicePnPEventNotifyHandler(adapter.context, &event); });
    }
    return passDown(adapter, irp);
}

NtStatus dispatch(DeviceObject& device, Irp& irp) {
    // Every major function of the driver object comes here, so a device may be one the driver
    // registered itself. Such a device has no adapter pointer in its extension, and reading one
    // would give a wild pointer.
    if (isRegisteredDevice(device)) return dispatchRegisteredDevice(device, irp);
    Adapter& adapter = adapterOfDevice(device);
    const IoStackLocation& location = irp.currentStackLocation();
    switch (location.majorFunction) {
    case kIrpMjPnp:
        switch (location.minorFunction) {
        case kIrpMnStartDevice: return start(adapter, irp);
        case kIrpMnSurpriseRemoval: return surpriseRemoval(adapter, irp);
        case kIrpMnRemoveDevice: return remove(adapter, irp);
        // PnP requests that NDIS does not handle must still reach the devices below, so they are
        // passed down rather than completed here. Requests of unknown major functions, by
        // contrast, end here with an error.
        default: return passDown(adapter, irp);
        }
    case kIrpMjPower: return dispatchPower(adapter, irp);
    case kIrpMjCreate:
    case kIrpMjCleanup:
    case kIrpMjClose: return completeWith(irp, status::kSuccess);
    default: return completeWith(irp, kern::status::kInvalidDeviceRequest);
    }
}

// Makes the functional device, the adapter and the link between them, then asks the driver's
// optional add-device handler. The miniport is not initialised yet; that happens when the start
// request arrives. A failure at any step undoes the earlier ones, so a failed call leaves no
// device and no adapter behind.
NtStatus addDevice(DriverObject& driverObject, DeviceObject& physicalDevice) {
    MiniportDriver* driver = driverOf(driverObject);
    if (!driver) bugCheck("NDIS was asked to add a device for a driver it does not know");
    DeviceObject* device = nullptr;
    NtStatus result = createDevice(driverObject, sizeof(Adapter*), "", kFileDevicePhysicalNetcard,
                                   0, device);
    if (!ntSuccess(result)) return result;
    auto* adapter = newInPool<Adapter>(kAdapterObjectTag);
    DeviceObject* lower = adapter ? attachDeviceToDeviceStack(*device, physicalDevice) : nullptr;
    // One test covers two failures: no memory for the adapter, or no place on the device stack.
    // The pointer's value, still non-null after the delete in the second case, is only compared to
    // choose the status and not followed.
    if (!lower) {
        deleteInPool(adapter);
        deleteDevice(*device);
        return adapter ? kern::status::kNoSuchDevice : kern::status::kInsufficientResources;
    }
    *static_cast<Adapter**>(device->deviceExtension) = adapter;
    adapter->driver = driver;
    adapter->physicalDevice = &physicalDevice;
    adapter->functionalDevice = device;
    adapter->nextDevice = lower;
    adapter->pci = pciDeviceOf(physicalDevice);
    adapter->number = ndisState().nextAdapter++;
    adapter->name = "adapter " + std::to_string(adapter->number);
    driver->adapters.push_back(adapter);

    if (driver->pnp && driver->pnp->miniportAddDeviceHandler) {
        // Only while this is set does setMiniportAttributes take the add-device registration
        // attributes. The context they carry is passed later to the initialise, start-device and
        // remove-device handlers.
        adapter->inAddDevice = true;
        result = callMiniport("MiniportAddDevice", [&] {
            return driver->pnp->miniportAddDeviceHandler(handleOf(*adapter), driver->driverContext);
        });
        adapter->inAddDevice = false;
        if (!ntSuccess(result)) {
            detachDevice(*lower);
            deleteDevice(*device);
            freeAdapter(*adapter);
            return result;
        }
    }
    // Cleared last, when the adapter is complete and nothing here can fail any more. The failure
    // paths above delete the device with the flag still set.
    device->flags &= ~kDoDeviceInitializing;
    return kern::status::kSuccess;
}

// The unload handler is expected to call NdisMDeregisterMiniportDriver, which frees the driver
// record.
void unload(DriverObject& driverObject) {
    MiniportDriver* driver = driverOf(driverObject);
    if (!driver) return;
    callMiniport("MiniportDriverUnload",
                 [&] { driver->characteristics.unloadHandler(driverObject); });
    // The driver is looked up again by its driver object instead of through the pointer above,
    // which dangles when the handler has deregistered as it must. Finding it still registered
    // means the record would outlive the driver's code.
    if (driverOf(driverObject)) bugCheck("a miniport driver unloaded without deregistering");
}

// These handlers are called elsewhere without a null check, so registration refuses a driver that
// lacks one. The set-options, check-for-hang and reset handlers are missing from the list because
// they are optional and tested where they are used.
bool requiredHandlersPresent(const MiniportDriverCharacteristics& c) {
    return c.initializeHandlerEx && c.haltHandlerEx && c.unloadHandler && c.pauseHandler &&
           c.restartHandler && c.oidRequestHandler && c.sendNetBufferListsHandler &&
           c.returnNetBufferListsHandler && c.cancelSendHandler &&
           c.devicePnPEventNotifyHandler && c.shutdownHandlerEx && c.cancelOidRequestHandler;
}

}  // namespace

// The status is set before the request is completed, since completion may hand the request to its
// owner. After that the request must not be touched, which is why the result is returned from the
// parameter and not read back from it.
NtStatus completeWith(Irp& irp, NtStatus result) {
    irp.ioStatus = {result, 0};
    completeRequest(irp);
    return result;
}

// Gives the driver below the same stack location and sets no completion routine, so the request no
// longer belongs to this driver after the call. Use passDownAndWait when work has to follow on the
// same request.
NtStatus passDown(Adapter& adapter, Irp& irp) {
    irp.skipCurrentStackLocation();
    return callDriver(*adapter.nextDevice, irp);
}

namespace {

// Runs when the devices below complete the request. The status it returns stops completion at this
// driver, so passDownAndWait may still read the request and its caller must complete it. Any other
// status would let completion go on to the owner under the waiter's feet.
NtStatus signalAndTakeBack(DeviceObject*, Irp&, void* context) {
    static_cast<Event*>(context)->set();
    return kern::status::kMoreProcessingRequired;
}

}  // namespace

// Sends the request down and waits for the devices below to finish with it; the request is
// this driver's again afterwards.
NtStatus passDownAndWait(Adapter& adapter, Irp& irp) {
    Event lowerDone;
    irp.copyCurrentStackLocationToNext();
    irp.setCompletionRoutine(signalAndTakeBack, &lowerDone, true, true, true);
    callDriver(*adapter.nextDevice, irp);
    // The status is read after the wait, not taken from callDriver, which may return pending while
    // the request is still under way below.
    lowerDone.wait();
    return irp.ioStatus.status;
}

// ---- registration

NdisStatus registerMiniportDriver(DriverObject& driverObject, std::string_view,
                                  NdisHandle driverContext,
                                  const MiniportDriverCharacteristics* characteristics,
                                  NdisHandle* driverHandle) {
    *driverHandle = nullptr;
    // The header is checked before the handlers, so their fields are read only from a structure of
    // an accepted kind and size.
    if (!characteristics ||
        !headerAccepted(&characteristics->header, object_type::kMiniportDriverCharacteristics) ||
        !requiredHandlersPresent(*characteristics)) {
        return status::kBadCharacteristics;
    }
    // The major version goes in the upper 16 bits and the minor in the lower, so versions compare
    // as plain numbers: 6.30 becomes 0x6001E, and 6.20 becomes 0x60014. A driver may ask for any
    // version from 6.0 up to the one this NDIS reports.
    const std::uint32_t asked = static_cast<std::uint32_t>(characteristics->majorNdisVersion) << 16 |
                                characteristics->minorNdisVersion;
    if (asked < kNdisVersion60 || asked > getVersion()) return status::kBadVersion;
    if (driverOf(driverObject)) return status::kFailure;

    auto* driver = newInPool<MiniportDriver>(kDriverObjectTag);
    if (!driver) return status::kResources;
    driver->driverObject = &driverObject;
    driver->driverContext = driverContext;
    // The characteristics are copied, so the driver may build them on its stack. References to
    // them elsewhere point to this copy and hold as long as the driver record does.
    driver->characteristics = *characteristics;
    driver->ndisVersion = asked;
    ndisState().drivers.push_back(driver);
    driverObject.majorFunction.fill(dispatch);
    driverObject.addDevice = addDevice;
    driverObject.unload = unload;
    *driverHandle = handleOf(*driver);

    // Called once the driver is in the list and has its handle, because the handler may use that
    // handle in NdisSetOptionalHandlers. If it fails, the registration is undone and the caller's
    // handle is null again.
    if (SetOptionsHandler setOptions = characteristics->setOptionsHandler) {
        const NdisStatus result = callMiniport(
            "MiniportSetOptions", [&] { return setOptions(*driverHandle, driverContext); });
        if (!ntSuccess(result)) {
            deregisterMiniportDriver(*driverHandle);
            *driverHandle = nullptr;
            return result;
        }
    }
    return status::kSuccess;
}

// Adapters keep a pointer to this record and read their handlers through it, so the record may not
// be freed while one is left. The same holds for devices the driver registered itself. Either case
// stops the system instead of leaving dangling pointers.
void deregisterMiniportDriver(NdisHandle driverHandle) {
    auto& driver = handleAs<MiniportDriver>(driverHandle, "NdisMDeregisterMiniportDriver");
    if (!driver.adapters.empty()) bugCheck("a miniport driver deregistered with adapters left");
    if (driver.registeredDevices) {
        bugCheck("a miniport driver deregistered with a device of NdisRegisterDeviceEx left");
    }
    std::erase(ndisState().drivers, &driver);
    deleteInPool(&driver);
}

// The type in the header selects which set of handlers this is, and the header is checked for that
// type before the cast. Each set is copied into the driver and replaces an earlier one of the same
// kind; an unknown type changes nothing.
NdisStatus setOptionalHandlers(NdisHandle driverHandle, const ObjectHeader* characteristics) {
    auto& driver = handleAs<MiniportDriver>(driverHandle, "NdisSetOptionalHandlers");
    if (!characteristics) return status::kInvalidParameter;
    if (characteristics->type == object_type::kMiniportPnpCharacteristics) {
        if (!headerAccepted(characteristics, object_type::kMiniportPnpCharacteristics)) {
            return status::kInvalidParameter;
        }
        driver.pnp = *reinterpret_cast<const MiniportPnpCharacteristics*>(characteristics);
        return status::kSuccess;
    }
    if (characteristics->type == object_type::kMiniportSsCharacteristics) {
        if (!headerAccepted(characteristics, object_type::kMiniportSsCharacteristics)) {
            return status::kInvalidParameter;
        }
        driver.selectiveSuspend = *reinterpret_cast<const MiniportSsCharacteristics*>(characteristics);
        return status::kSuccess;
    }
    return status::kInvalidParameter;
}

// ---- attributes

namespace {

constexpr DefaultRevision kPmCapabilitiesRevisions[] = {
    {1, 0x34, kNdisVersion620},
    {2, 0x3C, kNdisVersion630},
};
constexpr DefaultRevision kReceiveFilterCapabilitiesRevisions[] = {
    {1, 0x38, kNdisVersion620},
    {2, 0x54, kNdisVersion630},
};

// Copies a whole record by the size in its own header, including what follows the fixed fields.
// The callers check the header first because this length is taken from it. A null record gives an
// empty vector.
std::vector<std::uint8_t> bytesOf(const ObjectHeader* record) {
    if (!record) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
    return {bytes, bytes + record->size};
}

// All checks come before the first assignment, so a refused structure leaves the adapter's earlier
// attributes as they were.
NdisStatus setGeneral(Adapter& adapter, const MiniportAdapterGeneralAttributes& g) {
    if (g.recvScaleCapabilities &&
        !headerAccepted(&g.recvScaleCapabilities->header, object_type::kRssCapabilities)) {
        return status::kInvalidParameter;
    }
    // The extended power management field is looked at only from revision 2 on; for revision 1 it
    // is ignored and the capability flags become 0.
    if (g.header.revision >= 2 && g.powerManagementCapabilitiesEx &&
        !defaultHeaderAccepted(&g.powerManagementCapabilitiesEx->header, kPmCapabilitiesRevisions)) {
        return status::kInvalidParameter;
    }
    // The length counts bytes and must cover whole entries. With 4-byte OIDs, 12 gives three
    // entries and 10 is refused. A zero length is accepted with or without a pointer and gives an
    // empty list.
    if (g.supportedOidListLength % sizeof(Oid) != 0 || (g.supportedOidListLength && !g.supportedOidList)) {
        return status::kInvalidParameter;
    }
    adapter.general = g;
    adapter.pmCapabilityFlags =
        g.header.revision >= 2 && g.powerManagementCapabilitiesEx ? g.powerManagementCapabilitiesEx->flags : 0;
    // NDIS keeps its own copy of the list and of nothing else the structure points to.
    adapter.supportedOids.assign(g.supportedOidList,
                                 g.supportedOidList + g.supportedOidListLength / sizeof(Oid));
    // These pointers lead to the miniport's memory, which may be gone after the call. They are
    // cleared once the list and the flags have been taken from them, so later code cannot follow
    // them by mistake.
    adapter.general->supportedOidList = nullptr;
    adapter.general->recvScaleCapabilities = nullptr;
    adapter.general->powerManagementCapabilities = nullptr;
    adapter.general->powerManagementCapabilitiesEx = nullptr;
    return status::kSuccess;
}

}  // namespace

// Which attributes are accepted depends on the moment: the add-device registration attributes only
// inside MiniportAddDevice, the others only inside MiniportInitializeEx. A call at the wrong time,
// or with an unknown type, returns an error and changes nothing.
NdisStatus setMiniportAttributes(NdisHandle adapterHandle, const ObjectHeader* attributes) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMSetMiniportAttributes");
    if (!attributes) return status::kInvalidParameter;
    const std::uint8_t type = attributes->type;
    if (!headerAccepted(attributes, type, adapter.driver->ndisVersion)) return status::kInvalidParameter;
    if (type == object_type::kMiniportAddDeviceRegistrationAttributes) {
        if (!adapter.inAddDevice) return status::kInvalidParameter;
        adapter.addDeviceContext =
            reinterpret_cast<const MiniportAddDeviceRegistrationAttributes*>(attributes)
                ->miniportAddDeviceContext;
        return status::kSuccess;
    }
    if (!adapter.initializing) return status::kInvalidParameter;
    switch (type) {
    case object_type::kMiniportAdapterRegistrationAttributes: {
        const auto& r = *reinterpret_cast<const MiniportAdapterRegistrationAttributes*>(attributes);
        adapter.registration = r;
        // Every later handler call for this adapter passes this context, so it must be set before
        // NDIS calls the miniport for anything but initialisation.
        adapter.context = r.miniportAdapterContext;
        return status::kSuccess;
    }
    case object_type::kMiniportAdapterGeneralAttributes:
        // The registration attributes come first: they name the adapter's context.
        if (!adapter.registration) return status::kInvalidParameter;
        return setGeneral(adapter,
                          *reinterpret_cast<const MiniportAdapterGeneralAttributes*>(attributes));
    case object_type::kMiniportAdapterOffloadAttributes: {
        const auto& o = *reinterpret_cast<const MiniportAdapterOffloadAttributes*>(attributes);
        // Both records are checked, but only the hardware capabilities are kept.
        for (const ObjectHeader* record : {o.defaultOffloadConfiguration, o.hardwareOffloadCapabilities}) {
            if (!headerAccepted(record, object_type::kOffload)) return status::kInvalidParameter;
        }
        adapter.offloadAttributes = bytesOf(o.hardwareOffloadCapabilities);
        return status::kSuccess;
    }
    case object_type::kMiniportAdapterHardwareAssistAttributes: {
        const auto& h = *reinterpret_cast<const MiniportAdapterHardwareAssistAttributes*>(attributes);
        for (const ObjectHeader* record :
             {h.hardwareReceiveFilterCapabilities, h.currentReceiveFilterCapabilities}) {
            // Either record may be null, meaning the miniport does not report it. Only the
            // hardware capabilities are stored; the current ones are just checked.
            if (record && !defaultHeaderAccepted(record, kReceiveFilterCapabilitiesRevisions)) {
                return status::kInvalidParameter;
            }
        }
        adapter.hardwareAssistAttributes = bytesOf(h.hardwareReceiveFilterCapabilities);
        return status::kSuccess;
    }
    default: return status::kInvalidParameter;
    }
}

// ---- completions the miniport owes

void pauseComplete(NdisHandle adapterHandle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMPauseComplete");
    if (!adapter.pausePending) bugCheck("NdisMPauseComplete without a pause pending");
    adapter.pausePending = false;
}

void restartComplete(NdisHandle adapterHandle, NdisStatus result) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMRestartComplete");
    if (!adapter.restartPending) bugCheck("NdisMRestartComplete without a restart pending");
    adapter.restartPending = false;
    adapter.restartStatus = result;
}

// Accepts a completion only for the request at the front of the queue, while it is at the miniport
// and has no completion yet. This catches a wrong pointer, a second completion and one that comes
// after the request is over. The result is only recorded here; the context waiting in oidRequest
// takes it and removes the request.
void oidRequestComplete(NdisHandle adapterHandle, OidRequest* request, NdisStatus result) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMOidRequestComplete");
    if (!request || !adapter.oidAtMiniport || request != adapter.oidQueue.front() ||
        adapter.oidCompletion) {
        bugCheck("NdisMOidRequestComplete for a request the miniport does not hold pending");
    }
    if (result == status::kPending) bugCheck("an OID request was completed as pending");
    adapter.oidCompletion = result;
}

// Clears the pending flag and leaves the result for resetAdapter, which waits for resetCompletion
// to be filled, not for the flag.
void resetComplete(NdisHandle adapterHandle, NdisStatus result, bool addressingReset) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMResetComplete");
    if (!adapter.resetPending) bugCheck("NdisMResetComplete without a reset pending");
    adapter.resetPending = false;
    adapter.resetCompletion = ResetResult{result, addressingReset};
}

void indicateStatusEx(NdisHandle adapterHandle, const StatusIndication* indication) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMIndicateStatusEx");
    if (!indication || !headerAccepted(&indication->header, object_type::kStatusIndication)) {
        bugCheck("NdisMIndicateStatusEx with an indication NDIS does not take");
    }
    if (indication->sourceHandle != adapterHandle) {
        bugCheck("NdisMIndicateStatusEx with a source handle other than the adapter's");
    }
    // The status buffer belongs to the miniport and is copied, so that the indication can be kept
    // after this call returns. A null buffer leaves the copy empty.
    Indication recorded{indication->statusCode, indication->portNumber, indication->requestId, {}};
    if (indication->statusBuffer) {
        const auto* bytes = static_cast<const std::uint8_t*>(indication->statusBuffer);
        recorded.buffer.assign(bytes, bytes + indication->statusBufferSize);
    }
    // The protocols see the indication before it is moved into the record; after the move it would
    // no longer hold its buffer.
    for (ProtocolBinding* binding : adapter.bindings) binding->status(recorded);
    adapter.indications.push_back(std::move(recorded));
}

// Each output may be null when the caller does not want that device.
void getDeviceProperty(NdisHandle adapterHandle, DeviceObject** physicalDevice,
                       DeviceObject** functionalDevice, DeviceObject** nextDevice) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMGetDeviceProperty");
    if (physicalDevice) *physicalDevice = adapter.physicalDevice;
    if (functionalDevice) *functionalDevice = adapter.functionalDevice;
    if (nextDevice) *nextDevice = adapter.nextDevice;
}

// ---- the system's side

NdisHandle adapterOf(const DeviceObject& physicalDevice) {
    for (MiniportDriver* driver : ndisState().drivers) {
        for (Adapter* adapter : driver->adapters) {
            if (adapter->physicalDevice == &physicalDevice) return handleOf(*adapter);
        }
    }
    return nullptr;
}

NdisHandle adapterContext(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "adapterContext").context;
}

// The drivers' lists give the adapters grouped by driver, so they are sorted by number to get the
// order in which they were added. If one driver has adapters 0 and 2 and another has 1, the list
// 0, 2, 1 becomes 0, 1, 2.
std::vector<NdisHandle> allAdapters() {
    std::vector<Adapter*> adapters;
    for (MiniportDriver* driver : ndisState().drivers) {
        adapters.insert(adapters.end(), driver->adapters.begin(), driver->adapters.end());
    }
    std::ranges::sort(adapters, {}, &Adapter::number);
    std::vector<NdisHandle> handles;
    for (Adapter* adapter : adapters) handles.push_back(handleOf(*adapter));
    return handles;
}

const DeviceObject& adapterPhysicalDevice(NdisHandle adapterHandle) {
    return *handleAs<Adapter>(adapterHandle, "adapterPhysicalDevice").physicalDevice;
}

// Gives nothing until the miniport has set its general attributes, and nothing for an address
// length other than 6. It reads the stored attributes and does not ask the miniport.
std::optional<std::array<std::uint8_t, 6>> adapterCurrentAddress(NdisHandle adapterHandle) {
    const Adapter& adapter = handleAs<Adapter>(adapterHandle, "adapterCurrentAddress");
    if (!adapter.general || adapter.general->macAddressLength != 6) return std::nullopt;
    std::array<std::uint8_t, 6> mac{};
    std::copy_n(adapter.general->currentMacAddress.begin(), 6, mac.begin());
    return mac;
}

AdapterState adapterState(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "adapterState").state;
}

NdisStatus pauseAdapter(NdisHandle adapterHandle) {
    return pause(handleAs<Adapter>(adapterHandle, "pauseAdapter"));
}

NdisStatus restartAdapter(NdisHandle adapterHandle) {
    return restart(handleAs<Adapter>(adapterHandle, "restartAdapter"));
}

std::optional<RestartGeneralAttributes> lastRestartAttributes(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "lastRestartAttributes").lastRestart;
}

// The information is copied to a local buffer because the event carries a writable pointer and the
// caller's data is const. The buffer lasts until the handler returns. Empty information is passed
// as a null pointer with length 0, and a halted adapter gets no call.
void deviceEvent(NdisHandle adapterHandle, DevicePnpEvent event,
                 const std::vector<std::uint8_t>& information) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "deviceEvent");
    if (adapter.state == AdapterState::Halted) return;
    std::vector<std::uint8_t> buffer = information;
    NetDevicePnpEvent notification{{object_type::kDefault, 1, 32}, 0, event,
                                   buffer.empty() ? nullptr : buffer.data(),
                                   static_cast<std::uint32_t>(buffer.size())};
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    callMiniport("MiniportDevicePnPEventNotify",
                 [&] { c.devicePnPEventNotifyHandler(adapter.context, &notification); });
}

// Sends one request and returns when it is finished, so the caller's request object stays valid
// for as long as the queue and the miniport point to it. It may wait, both for its turn and for
// the miniport.
NdisStatus oidRequest(NdisHandle adapterHandle, OidRequest& request) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "oidRequest");
    if (adapter.closing) return status::kClosing;
    if (adapter.state != AdapterState::Running && adapter.state != AdapterState::Paused) {
        return status::kAdapterNotReady;
    }
    request.header = {object_type::kOidRequest, 1, static_cast<std::uint16_t>(sizeof(OidRequest))};
    // One request at a time goes to the miniport; the others wait their turn, in order.
    adapter.oidQueue.push_back(&request);
    // The queue holds at least this request, so reading its front is valid. The wait also ends
    // when the adapter is closing, since close waits for the queue to empty and the request would
    // otherwise hold up the removal.
    waitUntil([&] { return adapter.oidQueue.front() == &request || adapter.closing; }, std::nullopt,
              "an OID request waiting for the one before it");
    if (adapter.closing) {
        std::erase(adapter.oidQueue, &request);
        return status::kClosing;
    }
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    adapter.oidAtMiniport = true;
    // Cleared before the call so that a completion found afterwards belongs to this request. It
    // may arrive before the handler returns pending, and the wait below then ends at once. A
    // completion together with any other status is a miniport error and stops the system.
    adapter.oidCompletion.reset();
    NdisStatus result = callMiniport(
        "MiniportOidRequest", [&] { return c.oidRequestHandler(adapter.context, &request); });
    if (result != status::kPending && adapter.oidCompletion) {
        bugCheck("NdisMOidRequestComplete for a request the miniport did not pend");
    }
    if (result == status::kPending) {
        std::optional<sim::Nanos> deadline;
        // The timeout is in seconds, and 0 means no deadline. A timeout of 3 at time t gives up at
        // t + 3 seconds and asks the miniport to cancel.
        if (request.timeout) deadline = sim::clock().now() + request.timeout * sim::kSecond;
        const char* what = "waiting for a miniport to complete an OID request";
        if (!waitUntil([&] { return adapter.oidCompletion.has_value(); }, deadline, what)) {
            callMiniport("MiniportCancelOidRequest",
                         [&] { c.cancelOidRequestHandler(adapter.context, request.requestId); });
            // After the cancel the wait has no deadline: the miniport still holds the pointer
            // until it completes the request, and returning earlier would let the caller free it.
            // The result is whatever status the miniport completes with, which may be success if
            // it finished first.
            waitUntil([&] { return adapter.oidCompletion.has_value(); }, std::nullopt, what);
        }
        result = *adapter.oidCompletion;
    }
    adapter.oidAtMiniport = false;
    adapter.oidCompletion.reset();
    // Leaving the queue is what lets the next waiting request become the front and go on. The
    // miniport flag and the completion are cleared first, so that request starts from a clean
    // state.
    adapter.oidQueue.pop_front();
    // NDIS arms the device for wake when it goes to low power while a protocol wants wake-ups.
    if (result == status::kSuccess && request.oid == kOidPnpEnableWakeUp &&
        request.requestType == RequestType::SetInformation && request.informationBufferLength >= 4) {
        std::uint32_t events = 0;
        std::memcpy(&events, request.informationBuffer, 4);
        adapter.wakeEnabled = events != 0;
    }
    // Under NDIS 6.20 and later the protocols say it with the PM parameters: wake packets or
    // wake-up flags enabled. NDIS keeps the record for its own selective suspend requests.
    if (result == status::kSuccess && request.oid == kOidPmParameters &&
        request.requestType == RequestType::SetInformation && request.informationBufferLength >= 16) {
        const auto* bytes = static_cast<const std::uint8_t*>(request.informationBuffer);
        adapter.pmParameters.assign(bytes, bytes + request.informationBufferLength);
        std::uint32_t patterns = 0, flags = 0;
        // Reads two 32-bit values at byte offsets 4 and 12, hence the minimum length of 16. They
        // are copied with memcpy because the buffer need not be aligned. With patterns 0 and flags
        // 1 wake is enabled; with both 0 it is disabled.
        std::memcpy(&patterns, bytes + 4, 4);
        std::memcpy(&flags, bytes + 12, 4);
        adapter.wakeEnabled = (patterns | flags) != 0;
    }
    return result;
}

// Returns kNotSupported when the miniport has no reset handler. It does not check the adapter's
// state or a reset already pending; scheduleReset does that for the resets it runs.
ResetResult resetAdapter(NdisHandle adapterHandle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "resetAdapter");
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    if (!c.resetHandlerEx) return {status::kNotSupported, false};
    ResetResult result;
    adapter.resetPending = true;
    // An old result is dropped before the call, or the wait below would end at once with the
    // previous reset's answer. When the handler does not pend, its status and the addressing flag
    // it wrote are returned directly.
    adapter.resetCompletion.reset();
    result.status = callMiniport("MiniportResetEx", [&] {
        return c.resetHandlerEx(adapter.context, &result.addressingReset);
    });
    if (result.status != status::kPending) {
        adapter.resetPending = false;
        return result;
    }
    waitUntil([&] { return adapter.resetCompletion.has_value(); }, std::nullopt,
              "waiting for a miniport to complete a reset");
    return *adapter.resetCompletion;
}

// Returns before any reset takes place. The counter covers each request made here, including those
// scheduleReset later drops, so it can be higher than the number of results in
// requestedResetResults.
void resetMiniport(NdisHandle adapterHandle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMResetMiniport");
    ++adapter.resetRequests;
    scheduleReset(adapterHandle);
}

void setReceiveThrottle(NdisHandle adapterHandle, std::uint32_t maxNblsToIndicate) {
    handleAs<Adapter>(adapterHandle, "setReceiveThrottle").maxNblsToIndicate = maxNblsToIndicate;
}

// Turning recording on starts with an empty record. Turning it off keeps what was recorded, so it
// can still be read through registerAccesses.
void recordRegisterAccesses(NdisHandle adapterHandle, bool on) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "recordRegisterAccesses");
    adapter.recordingRegisters = on;
    if (on) adapter.registerAccesses.clear();
}

std::vector<RegisterAccess> registerAccesses(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "registerAccesses").registerAccesses;
}

std::uint64_t interruptsServiced(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "interruptsServiced").interruptsServiced;
}

void setScatterGatherAsynchronous(NdisHandle adapterHandle, bool asynchronous) {
    handleAs<Adapter>(adapterHandle, "setScatterGatherAsynchronous").sgAsynchronous = asynchronous;
}

int resetRequests(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "resetRequests").resetRequests;
}

int hangsReported(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "hangsReported").hangsReported;
}

std::vector<ResetResult> requestedResetResults(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "requestedResetResults").requestedResets;
}

std::vector<Indication> statusIndications(NdisHandle adapterHandle) {
    return handleAs<Adapter>(adapterHandle, "statusIndications").indications;
}

}  // namespace kern::ndis
