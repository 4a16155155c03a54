/*
 * Acts as a scripted NDIS miniport: driverEntry registers the handlers, and initialize builds an
 * Adapter with its timers, pool and work item. The handlers record what they saw in one shared
 * State, whose script decides whether they answer at once, answer later or break a rule. Later
 * answers come from a timer or from the work item, with held, sendsHeld and workQueued tracking
 * what is outstanding. Tests must fill in the script before the step that reads it.
 * indicateReceives and indicateStatus send traffic upward from a queued context of their own.
 */
#include "tests/kernel_ndis/TestMiniport.h"

#include <cstring>

#include "kernel/Context.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Ndis.h"
#include "sim/Clock.h"

namespace testmp {

namespace ndis = kern::ndis;
using ndis::NdisHandle;
using ndis::NdisStatus;

namespace {

void note(std::string call);
void completeHeldSends(void*, void* context, void*, void*);

// Lives in memory from NDIS, and its address is the context for the handlers, timers and work
// item. A null handle or zero address means that part was not acquired, which is how freeAdapter
// can undo a partly finished initialize.
struct Adapter {
    NdisHandle handle = nullptr;
    NdisHandle watchdog = nullptr;
    NdisHandle workItem = nullptr;
    NdisHandle laterTimer = nullptr;
    ndis::SpinLock lock;
    // The OID request answered with pending and not yet completed, or null. Whoever completes it
    // clears this first.
    ndis::OidRequest* held = nullptr;
    std::uint32_t lookahead = 1500;
    int workQueued = 0;  // the work item is queued or running
    bool idle = false;   // an idle notification is pending
    NdisHandle sendTimer = nullptr;
    NdisHandle receivePool = nullptr;
    std::vector<ndis::NetBufferList*> sendsHeld;  // completed by sendTimer
    ndis::IoAddress registers = 0;
    std::uint32_t registersLength = 0;
    NdisHandle interrupt = nullptr;
};

void noteInterrupt(std::string what) {
    // The IRQL is taken at the moment of the call, so a test can check which level each interrupt
    // routine ran at.
    state().interruptLevels.push_back(kern::currentIrql());
    note(std::move(what));
}

bool isr(NdisHandle, bool* queueDpc, std::uint32_t*) {
    // Asking for the DPC makes dpc run after this routine, and returning true claims the interrupt
    // as this adapter's own.
    noteInterrupt("isr");
    *queueDpc = true;
    return true;
}
void throttle(void* parameters) {
    auto* p = static_cast<ndis::ReceiveThrottleParameters*>(parameters);
    state().throttles.push_back(p->maxNblsToIndicate);
    // Setting this asks NDIS to run the DPC again. The counter is compared before it drops, so a
    // dpcMoreRuns of 2 gives true, true, false, which is three runs in all.
    p->moreNblsPending = state().script.dpcMoreRuns-- > 0;
}
void dpc(NdisHandle, void*, void* parameters, void*) {
    noteInterrupt("dpc");
    throttle(parameters);
}
bool messageIsr(NdisHandle, std::uint32_t message, bool* queueDpc, std::uint32_t*) {
    noteInterrupt("isr m" + std::to_string(message));
    *queueDpc = true;
    return true;
}
void messageDpc(NdisHandle, std::uint32_t message, void*, void* parameters, void*) {
    noteInterrupt("dpc m" + std::to_string(message));
    throttle(parameters);
}
void interruptControl(NdisHandle) {}
void messageControl(NdisHandle, std::uint32_t) {}

// Maps the register window and connects the interrupt.
NdisStatus useHardware(Adapter& adapter, const ndis::MiniportInitParameters& parameters) {
    if (!parameters.allocatedResources) return ndis::status::kResourceConflict;
    for (const kern::AssignedResource& r : *parameters.allocatedResources) {
        // The register window is recognised by its type and its length of 0x2000, and other
        // resources are passed over.
        if (r.type != kern::ResourceType::Memory || r.length != 0x2000) continue;
        const NdisStatus result = ndis::mapIoSpace(&adapter.registers, adapter.handle, r.start, r.length);
        if (result != ndis::status::kSuccess) return result;
        // The length is kept because unmapIoSpace needs it again in freeAdapter.
        adapter.registersLength = r.length;
    }
    if (!adapter.registers) return ndis::status::kResourceConflict;
    state().idRegister = ndis::readRegisterUlong(adapter.registers);
    // Offsets 0 to 0x1FFF lie inside the window, so 0x2000 is the first one past its end. The
    // script uses this to provoke the check on register access.
    if (state().script.readOutsideMapping) ndis::readRegisterUlong(adapter.registers + 0x2000);
    ndis::MiniportInterruptCharacteristics c;
    c.header = {0x84, 1, 0x60};
    c.interruptHandler = isr;
    c.interruptDpcHandler = dpc;
    c.disableInterruptHandler = interruptControl;
    c.enableInterruptHandler = interruptControl;
    // The line handlers stay filled in beside the message ones, so the registration can settle on
    // either kind of interrupt.
    if (state().script.messages) {
        c.msiSupported = true;
        c.messageInterruptHandler = messageIsr;
        c.messageInterruptDpcHandler = messageDpc;
        c.disableMessageInterruptHandler = messageControl;
        c.enableMessageInterruptHandler = messageControl;
    }
    const NdisStatus result = ndis::registerInterruptEx(adapter.handle, &adapter, &c, &adapter.interrupt);
    if (result != ndis::status::kSuccess) return result;
    // registerInterruptEx writes its choice back into the same structure. Without a message table
    // the count recorded is zero.
    state().interruptType = c.interruptType;
    state().messageCount = c.messageInfoTable ? c.messageInfoTable->messageCount : 0;
    return ndis::status::kSuccess;
}

void queueWork(Adapter& adapter, ndis::IoWorkItemRoutine routine) {
    // Counted before queueing, so that a routine that runs straight away cannot lower the count
    // first. Every routine passed here must lower it once, because halt and pause wait for it to
    // reach zero.
    ++adapter.workQueued;
    ndis::queueIoWorkItem(adapter.workItem, routine, &adapter);
}

void note(std::string call) { state().calls.push_back(std::move(call)); }

// These are the OIDs advertised to NDIS. oidRequest also answers the packet filter and the power
// management parameters, which are not listed.
ndis::Oid g_supported[] = {kOidAnswered, kOidLater, kOidNever, ndis::kOidPnpSetPower,
                           ndis::kOidPnpEnableWakeUp};

void watchdogWork(void* context, NdisHandle) {
    auto* adapter = static_cast<Adapter*>(context);
    state().workItemTimesMs.push_back(sim::clock().now() / sim::kMillisecond);
    --adapter->workQueued;
}

void watchdogTick(void*, void* context, void*, void*) {
    auto* adapter = static_cast<Adapter*>(context);
    ++state().watchdogTicks;
    // Timer callbacks run at DISPATCH level, where sleeping is forbidden, so this trips the
    // verifier when the script asks for it.
    if (state().script.sleepInTimer) ndis::mSleep(10);
    // The adapter has a single work item, so a tick that finds it still queued or running leaves
    // it alone.
    if (!adapter->workQueued) queueWork(*adapter, watchdogWork);
}

void completeLater(void*, void* context, void*, void*) {
    auto* adapter = static_cast<Adapter*>(context);
    ndis::OidRequest* request = adapter->held;
    // Cleared before completing, because completion can bring the next request into oidRequest,
    // which would take a leftover pointer for an overlap.
    adapter->held = nullptr;
    request->bytesWritten = 4;
    ndis::oidRequestComplete(adapter->handle, request, ndis::status::kSuccess);
    if (state().script.completeOidTwice) ndis::oidRequestComplete(adapter->handle, request, ndis::status::kSuccess);
}

// Serves both halt and a failed initialize, so it checks each part before releasing it. The
// interrupt goes before the registers are unmapped, so that no interrupt routine can run against a
// window that is gone.
void freeAdapter(Adapter* adapter) {
    if (adapter->interrupt) ndis::deregisterInterruptEx(adapter->interrupt);
    if (adapter->registers) ndis::unmapIoSpace(adapter->handle, adapter->registers, adapter->registersLength);
    if (adapter->laterTimer) ndis::freeTimerObject(adapter->laterTimer);
    if (adapter->sendTimer) ndis::freeTimerObject(adapter->sendTimer);
    if (adapter->receivePool) ndis::freeNetBufferListPool(adapter->receivePool);
    if (adapter->watchdog && !state().script.leakTimerAtHalt) {
        // The watchdog is periodic, so it is stopped before its object is freed. The script can
        // skip both steps to leave a timer behind at halt.
        ndis::cancelTimerObject(adapter->watchdog);
        ndis::freeTimerObject(adapter->watchdog);
    }
    if (adapter->workItem) ndis::freeIoWorkItem(adapter->workItem);
    // The object was built by placement new in NDIS memory, so its destructor is called by hand
    // and the memory goes back through NDIS, not through delete.
    adapter->~Adapter();
    ndis::freeMemory(adapter);
}

NdisStatus setAttributes(Adapter& adapter) {
    const Script& script = state().script;
    ndis::MiniportAdapterRegistrationAttributes registration;
    // Both headers come from the script, which lets a test offer NDIS a type, revision or size of
    // its choice.
    registration.header = script.registrationHeader;
    // This is the pointer NDIS passes to the handlers as their context, where they cast it back to
    // Adapter. It is registered before the general attributes.
    registration.miniportAdapterContext = &adapter;
    registration.attributeFlags = ndis::attribute_flags::kHardwareDevice;
    if (script.noPauseOnSuspend) registration.attributeFlags |= ndis::attribute_flags::kNoPauseOnSuspend;
    registration.interfaceType = ndis::InterfaceType::Pci;
    registration.checkForHangTimeInSeconds = script.checkForHangSeconds;
    NdisStatus result = ndis::setMiniportAttributes(adapter.handle, &registration.header);
    if (result != ndis::status::kSuccess) return result;

    ndis::MiniportAdapterGeneralAttributes general;
    general.header = script.generalHeader;
    general.physicalMediumType = 14;
    general.mtuSize = 1500;
    general.maxXmitLinkSpeed = general.maxRcvLinkSpeed = 1'000'000'000;
    // The current speed is reported as unknown while the maximum is 1 Gbit/s, leaving the link
    // state to a later status indication.
    general.xmitLinkSpeed = general.rcvLinkSpeed = ndis::kLinkSpeedUnknown;
    general.lookaheadSize = 1500;
    general.macOptions = 0x8D;
    general.supportedPacketFilters = 0x2F;
    general.maxMulticastListSize = 32;
    general.macAddressLength = 6;
    general.permanentMacAddress = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
    general.currentMacAddress = general.permanentMacAddress;
    general.supportedOidList = g_supported;
    // The length is in bytes, not entries: five times the size of one OID.
    general.supportedOidListLength = sizeof g_supported;
    ndis::PmCapabilities pm;  // NDIS 6.30's, with selective suspend supported
    pm.header = {0x80, 2, 0x3C};
    pm.flags = 0x2;
    // The capabilities are handed over by pointer, so pm is declared outside this condition and is
    // still alive when the attributes are set below.
    if (script.selectiveSuspend) general.powerManagementCapabilitiesEx = &pm;
    return ndis::setMiniportAttributes(adapter.handle, &general.header);
}

NdisStatus initialize(NdisHandle adapterHandle, NdisHandle, ndis::MiniportInitParameters* parameters) {
    note("initialize");
    state().adapterHandle = adapterHandle;
    void* memory = ndis::allocateMemoryWithTagPriority(adapterHandle, sizeof(Adapter), kAdapterTag,
                                                       ndis::PoolPriority::Normal);
    if (!memory) return ndis::status::kResources;
    auto* adapter = new (memory) Adapter;
    adapter->handle = adapterHandle;

    // From here each step runs only if the ones before it succeeded. A failure therefore falls
    // through to the single exit below, which releases whatever was acquired.
    NdisStatus result = setAttributes(*adapter);
    ndis::TimerCharacteristics timer{{0x97, 1, 24}, kTimerTag, watchdogTick, adapter};
    if (result == ndis::status::kSuccess) {
        result = ndis::allocateTimerObject(adapterHandle, &timer, &adapter->watchdog);
    }
    // One characteristics structure serves all three timers. The tag and context stay the same,
    // and just the callback changes between allocations.
    timer.timerFunction = completeLater;
    if (result == ndis::status::kSuccess) {
        result = ndis::allocateTimerObject(adapterHandle, &timer, &adapter->laterTimer);
    }
    timer.timerFunction = completeHeldSends;
    if (result == ndis::status::kSuccess) {
        result = ndis::allocateTimerObject(adapterHandle, &timer, &adapter->sendTimer);
    }
    if (result == ndis::status::kSuccess) {
        ndis::NetBufferListPoolParameters pool;
        pool.header = {0x80, 1, 16};
        // indicateReceives allocates a list together with its buffer, which needs a pool created
        // with this set.
        pool.allocateNetBuffer = true;
        pool.poolTag = kReceiveTag;
        adapter->receivePool = ndis::allocateNetBufferListPool(adapterHandle, &pool);
        if (!adapter->receivePool) result = ndis::status::kResources;
    }
    if (result == ndis::status::kSuccess) {
        adapter->workItem = ndis::allocateIoWorkItem(adapterHandle);
        if (!adapter->workItem) result = ndis::status::kResources;
    }
    if (result == ndis::status::kSuccess && state().script.useHardware) {
        result = useHardware(*adapter, *parameters);
    }
    // The hook runs once the adapter's resources exist but before the watchdog starts. Its status
    // is treated like that of any other step.
    if (result == ndis::status::kSuccess && state().script.onInitialize) {
        result = state().script.onInitialize(adapterHandle);
    }
    if (result != ndis::status::kSuccess) {
        // NDIS does not call the halt handler after a failed initialize, so the adapter has to be
        // freed here.
        freeAdapter(adapter);
        return result;
    }
    // A negative due time is relative and counts units of 100 ns, so 10,000,000 of them make one
    // second, while the period is in milliseconds. The timer starts last, so its callback never
    // sees a half-built adapter.
    ndis::setTimerObject(adapter->watchdog, -10'000'000, 1000, nullptr);  // 1 s, every 1 s
    return ndis::status::kSuccess;
}

void halt(NdisHandle context, ndis::HaltAction action) {
    note("halt " + std::to_string(static_cast<int>(action)));
    auto* adapter = static_cast<Adapter*>(context);
    // The order matters: the watchdog stops first so that it queues no more work, then the loop
    // waits for outstanding work, and then the adapter is freed. Freeing earlier would leave a
    // work routine with a dangling context.
    ndis::cancelTimerObject(adapter->watchdog);
    while (adapter->workQueued) ndis::mSleep(1000);
    freeAdapter(adapter);
}

void unload(kern::DriverObject&) {
    note("unload");
    ndis::deregisterMiniportDriver(state().driverHandle);
    state().driverHandle = nullptr;
}

void completePause(void* context, NdisHandle) {
    auto* adapter = static_cast<Adapter*>(context);
    // The count drops before the pause is completed, because NDIS may then go on to halt, which
    // waits for zero and frees the adapter.
    --adapter->workQueued;
    ndis::pauseComplete(adapter->handle);
}

NdisStatus pause(NdisHandle context, ndis::MiniportPauseParameters*) {
    note("pause");
    auto* adapter = static_cast<Adapter*>(context);
    // Without pauseLater the pause finishes at once. Otherwise the handler waits until the shared
    // work item is free and lets completePause finish from there.
    if (!state().script.pauseLater) return ndis::status::kSuccess;
    while (adapter->workQueued) ndis::mSleep(1000);
    queueWork(*adapter, completePause);
    return ndis::status::kPending;
}

NdisStatus restart(NdisHandle context, ndis::MiniportRestartParameters* parameters) {
    note("restart");
    auto* adapter = static_cast<Adapter*>(context);
    // Rewrites the general restart attributes, as a miniport whose MTU changed would.
    for (ndis::RestartAttributes* a = parameters->restartAttributes; a; a = a->next) {
        // The attributes form a linked list, and entries with another OID or no data are skipped.
        // The one that matches is edited in place.
        if (a->oid != ndis::kOidGenMiniportRestartAttributes || !a->data) continue;
        static_cast<ndis::RestartGeneralAttributes*>(a->data)->mtuSize = 9000;
    }
    if (state().script.indicateLinkOnRestart) {
        // This buffer is on the stack, so it is valid just for the indication made below, before
        // restart returns.
        std::uint8_t linkState[40] = {0x80, 1, 40, 0, 1 /* connected */};
        ndis::StatusIndication indication;
        indication.header = {0x98, 1, 112};
        indication.sourceHandle = adapter->handle;
        indication.statusCode = ndis::status::kLinkState;
        indication.statusBuffer = linkState;
        indication.statusBufferSize = sizeof linkState;
        ndis::indicateStatusEx(adapter->handle, &indication);
    }
    return ndis::status::kSuccess;
}

NdisStatus oidRequest(NdisHandle context, ndis::OidRequest* request) {
    auto* adapter = static_cast<Adapter*>(context);
    note("oid " + std::to_string(request->oid));
    // NDIS is expected to send one OID request at a time, so one arriving while another is held is
    // recorded for the test to see.
    if (adapter->held) state().oidsOverlapped = true;
    // Nothing in this handler releases the lock, so it returns still holding it, and that is the
    // rule the verifier checks.
    if (state().script.holdSpinLockInOid) (void)adapter->lock.acquire();
    switch (request->oid) {
    case kOidAnswered:
        // A buffer that is too short is refused, with the needed size in bytesNeeded so that the
        // caller can try again. With four bytes or more, the lookahead value is copied out.
        if (request->informationBufferLength < 4) {
            request->bytesNeeded = 4;
            return ndis::status::kBufferTooShort;
        }
        std::memcpy(request->informationBuffer, &adapter->lookahead, 4);
        request->bytesWritten = 4;
        return ndis::status::kSuccess;
    case kOidLater:
        // The request is stored before the timer is set, since completeLater takes it from there 5
        // ms later.
        adapter->held = request;
        ndis::setTimerObject(adapter->laterTimer, -50'000, 0, nullptr);  // 5 ms
        return ndis::status::kPending;
    case kOidNever:
        // No timer is set for this one, so it stays pending until cancelOidRequest completes it.
        adapter->held = request;
        return ndis::status::kPending;
    case kOidPacketFilter: {
        std::uint32_t value = 0;
        std::memcpy(&value, request->informationBuffer, 4);
        state().packetFilters.push_back(value);
        // Set requests report what they consumed in bytesRead, while the query above reports in
        // bytesWritten.
        request->bytesRead = 4;
        return ndis::status::kSuccess;
    }
    case ndis::kOidPnpSetPower:
    case ndis::kOidPnpEnableWakeUp: {
        std::uint32_t value = 0;
        std::memcpy(&value, request->informationBuffer, 4);
        note((request->oid == ndis::kOidPnpSetPower ? "set power " : "enable wake ") + std::to_string(value));
        request->bytesRead = 4;
        // With powerLater the power change takes the same path as kOidLater and is completed by
        // completeLater. Enabling wake-up is answered at once either way.
        if (request->oid == ndis::kOidPnpSetPower && state().script.powerLater) {
            adapter->held = request;
            ndis::setTimerObject(adapter->laterTimer, -50'000, 0, nullptr);  // 5 ms
            return ndis::status::kPending;
        }
        return ndis::status::kSuccess;
    }
    case ndis::kOidPmParameters: {
        std::uint32_t wakeUpFlags = 0;
        // The flags sit 12 bytes into the structure, so with their own four bytes the request has
        // been read up to byte 16, which is the count reported.
        std::memcpy(&wakeUpFlags, static_cast<std::uint8_t*>(request->informationBuffer) + 12, 4);
        note("pm parameters " + std::to_string(wakeUpFlags));
        request->bytesRead = 16;
        return ndis::status::kSuccess;
    }
    default: return ndis::status::kNotSupported;
    }
}

void cancelOidRequest(NdisHandle context, void* requestId) {
    auto* adapter = static_cast<Adapter*>(context);
    note("cancel oid");
    // Only the request with the matching id is aborted. A cancel that arrives after completion
    // finds held empty and does nothing more than leave a note.
    if (adapter->held && adapter->held->requestId == requestId) {
        ndis::OidRequest* request = adapter->held;
        adapter->held = nullptr;
        ndis::oidRequestComplete(adapter->handle, request, ndis::status::kRequestAborted);
    }
}

void completeReset(void* context, NdisHandle) {
    auto* adapter = static_cast<Adapter*>(context);
    // The 10 ms sleep still counts as queued work, so a watchdog tick meanwhile queues nothing and
    // halt would wait. Sleeping is allowed because work items run below DISPATCH level.
    ndis::mSleep(10'000);
    --adapter->workQueued;
    ndis::resetComplete(adapter->handle, ndis::status::kSuccess, true);
}

NdisStatus reset(NdisHandle context, bool* addressingReset) {
    note("reset");
    auto* adapter = static_cast<Adapter*>(context);
    *addressingReset = false;
    // A busy work item makes the reset finish at once, unlike pause, which waits for it.
    if (!state().script.resetLater || adapter->workQueued) return ndis::status::kSuccess;
    queueWork(*adapter, completeReset);
    return ndis::status::kPending;
}

void devicePnpEvent(NdisHandle, ndis::NetDevicePnpEvent* event) {
    note("pnp event " + std::to_string(static_cast<int>(event->devicePnPEvent)));
}

// Gathers the packet from its MDL chain, with the offset applying to the first MDL alone. For 100
// bytes starting at offset 10 of a 54-byte MDL, 44 come from the first and the other 56 from those
// that follow. A chain that ends early gives a shorter result.
std::vector<std::uint8_t> bytesOf(const ndis::NetBuffer& nb) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t offset = nb.currentMdlOffset;
    for (const kern::Mdl* mdl = nb.currentMdl; mdl && bytes.size() < nb.dataLength; mdl = mdl->next, offset = 0) {
        const std::uint32_t n = std::min<std::uint32_t>(nb.dataLength - static_cast<std::uint32_t>(bytes.size()),
                                                        mdl->byteCount - offset);
        bytes.insert(bytes.end(), mdl->address + offset, mdl->address + offset + n);
    }
    return bytes;
}

void completeSends(Adapter& adapter, ndis::NetBufferList* lists, std::uint32_t flags) {
    // The status is written to each list before completion, because the lists belong to the
    // protocol again afterwards.
    for (ndis::NetBufferList* l = lists; l; l = l->next) l->status = ndis::status::kSuccess;
    ndis::sendNetBufferListsComplete(adapter.handle, lists, flags);
}

void completeHeldSends(void*, void* context, void*, void*) {
    auto* adapter = static_cast<Adapter*>(context);
    std::vector<ndis::NetBufferList*> lists = std::move(adapter->sendsHeld);
    // A moved-from vector has no guaranteed contents, so it is cleared to be ready for the next
    // sends.
    adapter->sendsHeld.clear();
    // Lists from several send calls are joined into one chain here. Each next pointer is
    // rewritten, and the last becomes null.
    for (std::size_t i = 0; i < lists.size(); ++i) lists[i]->next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    if (!lists.empty()) completeSends(*adapter, lists.front(), ndis::kSendCompleteFlagsDispatchLevel);
}

void send(NdisHandle context, ndis::NetBufferList* lists, ndis::PortNumber, std::uint32_t flags) {
    auto* adapter = static_cast<Adapter*>(context);
    for (ndis::NetBufferList* l = lists; l; l = l->next) {
        for (ndis::NetBuffer* nb = l->firstNetBuffer; nb; nb = nb->next) {
            // The bytes are copied out before any completion, so a test can still read them after
            // the protocol has taken the lists back.
            state().sent.push_back({bytesOf(*nb), l->infoOf(ndis::NblInfo::TcpIpChecksum),
                                    l->infoOf(ndis::NblInfo::Ieee8021Q), flags});
            if (state().script.onSend) state().script.onSend(state().sent.back().bytes);
        }
    }
    switch (state().script.sendCompletion) {
    case SendCompletion::AtOnce: return completeSends(*adapter, lists, 0);
    case SendCompletion::Later:
        // Each list is held separately. A second send within the 5 ms sets the timer again, and
        // completeHeldSends then returns both batches together.
        for (ndis::NetBufferList* l = lists; l; l = l->next) adapter->sendsHeld.push_back(l);
        ndis::setTimerObject(adapter->sendTimer, -50'000, 0, nullptr);  // 5 ms
        return;
    case SendCompletion::Twice:  // one list, whose memory the protocol keeps a while
        completeSends(*adapter, lists, 0);
        return completeSends(*adapter, lists, 0);
    case SendCompletion::WrongLevelFlag:
        // Claims DISPATCH level whatever level the send arrived at, so that a false claim can be
        // caught.
        return completeSends(*adapter, lists, ndis::kSendCompleteFlagsDispatchLevel);
    case SendCompletion::OtherAdapter:
        for (ndis::NetBufferList* l = lists; l; l = l->next) l->status = ndis::status::kSuccess;
        // state().adapterHandle is that of the adapter initialised last. With two adapters, a send
        // given to the first one is completed on the second.
        return ndis::sendNetBufferListsComplete(state().adapterHandle, lists, 0);
    }
}

void freeReceive(ndis::NetBufferList* list) {
    // Undoes what indicateReceives built, one buffer and one MDL for each list. The MDL is fetched
    // from the list, and the address from the MDL, before either is freed.
    kern::Mdl* mdl = list->firstNetBuffer->mdlChain;
    ndis::freeMemory(mdl->address);
    ndis::freeMdl(mdl);
    ndis::freeNetBufferList(list);
}

void returnLists(NdisHandle, ndis::NetBufferList* lists, std::uint32_t flags) {
    state().returnFlags = flags;
    for (ndis::NetBufferList* l = lists; l;) {
        // The link is read first because freeReceive releases the list that holds it.
        ndis::NetBufferList* next = l->next;
        ++state().receivesReturned;
        freeReceive(l);
        l = next;
    }
}
void cancelSend(NdisHandle, void* cancelId) { state().cancelIds.push_back(cancelId); }
void shutdown(NdisHandle, ndis::ShutdownAction) { note("shutdown"); }
bool checkForHang(NdisHandle) {
    note("check for hang");
    return state().script.hangs;
}

NdisStatus addDevice(NdisHandle adapterHandle, NdisHandle) {
    note("add device");
    void* context = ndis::allocateMemoryWithTagPriority(adapterHandle, 16, kAddDeviceTag,
                                                        ndis::PoolPriority::Normal);
    ndis::MiniportAddDeviceRegistrationAttributes attributes{{0xA4, 1, 0x14}, context, 0};
    const NdisStatus result = ndis::setMiniportAttributes(adapterHandle, &attributes.header);
    // When NDIS refuses the attributes, the block is still this driver's to free. Otherwise it is
    // kept as the add-device context and freed by removeDevice.
    if (result != ndis::status::kSuccess) ndis::freeMemory(context);
    return result;
}

void removeDevice(NdisHandle addDeviceContext) {
    note("remove device");
    ndis::freeMemory(addDeviceContext);
}

NdisStatus startDevice(NdisHandle, kern::Irp&) {
    note("start device");
    return ndis::status::kSuccess;
}

// Confirms from a work item, unless the notification was cancelled meanwhile.
void confirmIdle(void* context, NdisHandle) {
    auto* adapter = static_cast<Adapter*>(context);
    // The count drops even when the notification was cancelled, since the work item has run either
    // way.
    --adapter->workQueued;
    if (adapter->idle) ndis::idleNotificationConfirm(adapter->handle, kern::DevicePowerState::D2);
}

NdisStatus idleNotification(NdisHandle context, bool) {
    note("idle");
    // Any status other than pending is returned as it is, with nothing queued and no idle state to
    // cancel.
    if (state().script.idleStatus != ndis::status::kPending) return state().script.idleStatus;
    auto* adapter = static_cast<Adapter*>(context);
    adapter->idle = true;
    queueWork(*adapter, confirmIdle);
    return ndis::status::kPending;
}

void cancelIdleNotification(NdisHandle context) {
    note("cancel idle");
    auto* adapter = static_cast<Adapter*>(context);
    // Clearing this first means a confirmIdle that has not run yet will skip its confirmation for
    // a notification that is already complete.
    adapter->idle = false;
    ndis::idleNotificationComplete(adapter->handle);
}

NdisStatus setOptions(NdisHandle driverHandle, NdisHandle) {
    // The selective suspend handlers are offered only when the script asks for them, and a refusal
    // ends the registration. The PnP handlers below are registered in every case.
    if (state().script.selectiveSuspend) {
        ndis::MiniportSsCharacteristics ss;
        ss.header = {0xB4, 1, 0x18};
        ss.idleNotificationHandler = idleNotification;
        ss.cancelIdleNotificationHandler = cancelIdleNotification;
        const NdisStatus result = ndis::setOptionalHandlers(driverHandle, &ss.header);
        if (result != ndis::status::kSuccess) return result;
    }
    ndis::MiniportPnpCharacteristics pnp;
    pnp.header = {0x92, 1, 0x2C};
    pnp.miniportAddDeviceHandler = addDevice;
    pnp.miniportRemoveDeviceHandler = removeDevice;
    pnp.miniportStartDeviceHandler = startDevice;
    return ndis::setOptionalHandlers(driverHandle, &pnp.header);
}

}  // namespace

State& state() {
    // Created on first use and shared by the driver, its adapters and the tests.
    static State instance;
    return instance;
}

// Puts back a default State, dropping the script and the saved handles. It must not run while the
// driver is loaded, because unload takes driverHandle from here.
void reset() { state() = State{}; }

void indicateReceives(const std::vector<std::vector<std::uint8_t>>& frames, std::uint32_t receiveFlags,
                      kern::ContextKind from) {
    // The work runs later in the context the caller asks for, so the frames are captured by copy.
    // There must be at least one frame, since the first list is what gets indicated.
    kern::queueContext(from, "test miniport receive", [frames, receiveFlags] {
        NdisHandle handle = state().adapterHandle;
        auto* adapter = static_cast<Adapter*>(ndis::adapterContext(handle));
        std::vector<ndis::NetBufferList*> lists;
        for (const std::vector<std::uint8_t>& frame : frames) {
            auto* bytes = static_cast<std::uint8_t*>(ndis::allocateMemoryWithTagPriority(
                handle, static_cast<std::uint32_t>(frame.size()), kReceiveTag, ndis::PoolPriority::Normal));
            std::copy(frame.begin(), frame.end(), bytes);
            kern::Mdl* mdl = ndis::allocateMdl(handle, bytes, static_cast<std::uint32_t>(frame.size()));
            ndis::NetBufferList* list =
                ndis::allocateNetBufferAndNetBufferList(adapter->receivePool, 0, 0, mdl, 0, frame.size());
            list->sourceHandle = handle;
            list->nblFlags = ndis::nbl_flags::kIsIpv4;
            list->infoOf(ndis::NblInfo::Ieee8021Q) = ndis::ieee8021q_info::make(5, 42);
            // Lists are chained as they are made, while the vector keeps its own pointers for the
            // clean-up below.
            if (!lists.empty()) lists.back()->next = list;
            lists.push_back(list);
        }
        ndis::indicateReceiveNetBufferLists(handle, lists.front(), 0, static_cast<std::uint32_t>(lists.size()),
                                            receiveFlags | ndis::receive_flags::kDispatchLevel);
        // With the resources flag the lists stay the miniport's and are not handed to returnLists,
        // so they are freed as soon as the indication returns. Without it they come back through
        // returnLists later.
        if (receiveFlags & ndis::receive_flags::kResources) {
            for (ndis::NetBufferList* l : lists) freeReceive(l);
        }
    });
}

void indicateStatus(NdisStatus code, std::vector<std::uint8_t> buffer) {
    // The buffer is captured by value because the caller's may be gone by then. The lambda is
    // mutable because the indication takes a pointer to bytes that are not const.
    kern::queueContext(kern::ContextKind::Dpc, "test miniport status", [code, buffer]() mutable {
        ndis::StatusIndication indication;
        indication.header = {0x98, 1, 112};
        indication.sourceHandle = state().adapterHandle;
        indication.statusCode = code;
        // An empty vector is sent as a null pointer with size zero.
        indication.statusBuffer = buffer.empty() ? nullptr : buffer.data();
        indication.statusBufferSize = static_cast<std::uint32_t>(buffer.size());
        ndis::indicateStatusEx(state().adapterHandle, &indication);
    });
}

// The script's header, minor version and hang check are read here, so a test sets them before
// loading the driver.
kern::NtStatus driverEntry(kern::DriverObject& driver, std::string_view registryPath) {
    ndis::MiniportDriverCharacteristics c;
    c.header = state().script.characteristicsHeader;
    c.majorNdisVersion = 6;
    c.minorNdisVersion = state().script.minorNdisVersion;
    c.majorDriverVersion = 1;
    c.setOptionsHandler = setOptions;
    c.initializeHandlerEx = initialize;
    c.haltHandlerEx = halt;
    c.unloadHandler = unload;
    c.pauseHandler = pause;
    c.restartHandler = restart;
    c.oidRequestHandler = oidRequest;
    c.sendNetBufferListsHandler = send;
    c.returnNetBufferListsHandler = returnLists;
    c.cancelSendHandler = cancelSend;
    // The name has two overloads, and the handler's type picks the one that takes the adapter
    // context, not the public one that clears the State.
    c.resetHandlerEx = reset;
    // Without the script's request this handler stays unset, so NDIS has no hang check to call.
    if (state().script.checkForHang) c.checkForHangHandlerEx = checkForHang;
    c.devicePnPEventNotifyHandler = devicePnpEvent;
    c.shutdownHandlerEx = shutdown;
    c.cancelOidRequestHandler = cancelOidRequest;
    // The handle is written straight into the State, where unload finds it for deregistration.
    return ndis::registerMiniportDriver(driver, registryPath, nullptr, &c, &state().driverHandle);
}

}  // namespace testmp
