// One adapter's life: the context with its work items, timer and locks, the USB target with its
// three pipes, InitializeEx in the order bring-up needs, and HaltEx, which undoes only what exists
// so that a failed initialisation may call it at any step.

#include <cstring>
#include <new>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
namespace nt = kern::status;
using kern::NtStatus;

namespace {

constexpr std::uint32_t kHaltWaitMs = 45'000;

// Step codes of the USB set-up's event entries.
enum UsbSetUpStep : std::uint32_t {
    kStepTargetCreate = 1,
    kStepSelectConfig = 2,
    kStepPipeCount = 3,
    kStepSecondBulkIn = 4,
    kStepSecondBulkOut = 5,
    kStepSecondInterrupt = 6,
    kStepOtherPipe = 7,
    kStepDeconfigure = 9,
};

NtStatus usbSetUpFailed(UsbAdapter& adapter, std::uint32_t step, NtStatus status) {
    LogEvent(adapter, message::kUsbSetUpFailed, {step});
    return status;
}

// Sorts one configured pipe into its slot on the adapter. A second pipe of the same kind is
// refused, so when all three calls from SetUpUsbTarget succeed, bulk in, bulk out and interrupt
// are each filled exactly once.
NtStatus assignPipe(UsbAdapter& adapter, std::uint32_t index) {
    wdf::UsbPipeInformation information;
    wdf::UsbTargetPipe* pipe =
        wdf::usbInterfaceGetConfiguredPipe(*adapter.usbInterface, static_cast<std::uint8_t>(index), &information);
    if (!pipe) return usbSetUpFailed(adapter, kStepOtherPipe, nt::kInvalidDeviceState);
    switch (information.pipeType) {
    case wdf::UsbPipeType::Bulk: {
        // WDF otherwise rejects reads whose buffer length is not a multiple of the endpoint's
        // maximum packet size.
        wdf::usbTargetPipeSetNoMaximumPacketSizeCheck(*pipe);
        const bool in = wdf::usbTargetPipeIsInEndpoint(*pipe);
        wdf::UsbTargetPipe*& slot = in ? adapter.bulkInPipe : adapter.bulkOutPipe;
        if (slot) return usbSetUpFailed(adapter, in ? kStepSecondBulkIn : kStepSecondBulkOut, nt::kInvalidDeviceState);
        slot = pipe;
        return nt::kSuccess;
    }
    case wdf::UsbPipeType::Interrupt:
        if (adapter.interruptPipe) return usbSetUpFailed(adapter, kStepSecondInterrupt, nt::kInvalidDeviceState);
        adapter.interruptPipe = pipe;
        return nt::kSuccess;
    default: return usbSetUpFailed(adapter, kStepOtherPipe, nt::kInvalidDeviceState);
    }
}

// The slots and scratch buffers lie inside the one block, so only the block is freed and the
// pointers into it are just cleared. With no block, as when wolPmSettings is 0, nothing is freed.
void freeWakePatternStorage(UsbAdapter& adapter) {
    if (adapter.wakeStorage) ndis::freeMemory(adapter.wakeStorage);
    adapter.wakeStorage = nullptr;
    adapter.wakeStorageSize = 0;
    adapter.wakeSlots = nullptr;
    adapter.wakeScratchMask = adapter.wakeScratchPattern = nullptr;
}

// Halt's wait for the in-flight references: a wait that runs out is logged and the halt waits
// on, logging again at every period. The context is never freed under a holder.
void waitForReferences(UsbAdapter& adapter) {
    while (!ndis::waitEvent(adapter.inFlightDrained, kHaltWaitMs)) {
        // After the leading 7, the flags and the reference count come two numbers for each work
        // kind, queued and finished. Comparing each pair helps to tell which work may still hold
        // the adapter.
        std::vector<std::uint32_t> values = {7, adapter.flags.load(), static_cast<std::uint32_t>(adapter.inFlight.load())};
        for (std::uint32_t kind = 0; kind < kWorkKinds; ++kind) {
            values.push_back(adapter.workQueued[kind]);
            values.push_back(adapter.workFinished[kind]);
        }
        LogEvent(adapter, message::kEventTimedOut, values);
    }
}

// Waits without limit until every receive list handed up has come back and no send is in flight,
// since MpHaltEx frees the buffer pools next. It polls every 10 ms and logs at every 100th poll,
// about once a second.
void waitForReturnedLists(UsbAdapter& adapter) {
    for (std::uint32_t poll = 1; adapter.rxListsIndicated.load() != adapter.rxListsReturned.load() ||
                                 adapter.sendsInFlight.load() != 0;
         ++poll) {
        Sleep(10 * kMs);
        if (poll % 100 == 0) {
            LogEvent(adapter, message::kConditionTimedOut,
                     {8, adapter.flags.load(), static_cast<std::uint32_t>(adapter.rxListsIndicated.load()),
                      static_cast<std::uint32_t>(adapter.rxListsReturned.load()),
                      static_cast<std::uint32_t>(adapter.sendsInFlight.load())});
        }
    }
}

}  // namespace

void ReferenceAdapter(UsbAdapter& adapter) { adapter.inFlight.fetch_add(1); }

// fetch_sub returns the count before the drop, so 1 means this was the last reference. Once the
// event is set the halt may free the adapter, so a caller other than MpHaltEx must not touch it
// after dropping its reference.
void DereferenceAdapter(UsbAdapter& adapter) {
    if (adapter.inFlight.fetch_sub(1) == 1) adapter.inFlightDrained.set();
}

// Hands the context out before the work items and the timer are created, so that after a later
// failure MpInitializeEx can pass the partly built adapter to MpHaltEx. Only when the first
// allocation fails does the caller get null.
NdisStatus AllocateAdapter(NdisHandle adapterHandle, UsbAdapter** out) {
    *out = nullptr;
    void* memory = ndis::allocateMemoryWithTagPriority(adapterHandle, sizeof(UsbAdapter), kTagAdapter,
                                                       ndis::PoolPriority::Normal);
    if (!memory) {
        ndis::writeErrorLogEntry(adapterHandle, message::kOutOfMemory, {1});
        return nt::kUnsuccessful;
    }
    std::memset(memory, 0, sizeof(UsbAdapter));
    // Built in place in pool memory, so MpHaltEx must call the destructor itself before freeing
    // the block.
    auto* adapter = new (memory) UsbAdapter;
    adapter->adapterHandle = adapterHandle;
    adapter->list.flink = adapter->list.blink = &adapter->list;
    *out = adapter;

    // Allocated in this order, and the event entry counts from 1: a failure for recoveryWork logs
    // 2. The handles after the failed one stay null, and MpHaltEx skips them.
    NdisHandle* workItems[] = {&adapter->resetWork.handle, &adapter->recoveryWork.handle,
                               &adapter->watchdogWork.handle, &adapter->deferredOidWork};
    for (std::uint32_t i = 0; i < std::size(workItems); ++i) {
        *workItems[i] = ndis::allocateIoWorkItem(adapterHandle);
        if (!*workItems[i]) {
            LogEvent(*adapter, message::kWorkItemFailed, {i + 1});
            return nt::kUnsuccessful;
        }
    }
    ndis::TimerCharacteristics timer;
    timer.header = {ndis::object_type::kTimerCharacteristics, 1, 24};
    timer.allocationTag = kTagTimer;
    timer.timerFunction = WatchdogTimerCallback;
    timer.functionContext = adapter;
    if (ndis::allocateTimerObject(adapterHandle, &timer, &adapter->watchdogTimer) != ndis::status::kSuccess) {
        adapter->watchdogTimer = nullptr;
        LogEvent(*adapter, message::kInitializationFailed, {2});
        return nt::kUnsuccessful;
    }
    return ndis::status::kSuccess;
}

// One zeroed block holds everything: the slot array, then all masks, then all patterns, and last a
// scratch mask and a scratch pattern. kSize must match that layout, so a new part has to be added
// both there and in the pointer arithmetic below.
NtStatus AllocateWakePatternStorage(UsbAdapter& adapter) {
    constexpr std::uint32_t kSize = kWakeSlots * (sizeof(WakeSlot) + kWakeMaskBytes + kWakePatternBytes) +
                                    kWakeMaskBytes + kWakePatternBytes;
    auto* block = static_cast<std::uint8_t*>(
        ndis::allocateMemoryWithTagPriority(adapter.adapterHandle, kSize, kTagWakeStorage, ndis::PoolPriority::Normal));
    if (!block) {
        LogEvent(adapter, message::kOutOfMemory, {25});
        return nt::kInsufficientResources;
    }
    std::memset(block, 0, kSize);
    adapter.wakeStorage = block;
    adapter.wakeStorageSize = kSize;
    // The slots come first because they contain pointers and need the block's alignment; the byte
    // arrays behind them do not.
    adapter.wakeSlots = reinterpret_cast<WakeSlot*>(block);
    std::uint8_t* masks = block + kWakeSlots * sizeof(WakeSlot);
    std::uint8_t* patterns = masks + kWakeSlots * kWakeMaskBytes;
    for (std::uint32_t i = 0; i < kWakeSlots; ++i) {
        adapter.wakeSlots[i].mask = masks + i * kWakeMaskBytes;
        adapter.wakeSlots[i].pattern = patterns + i * kWakePatternBytes;
    }
    adapter.wakeScratchMask = patterns + kWakeSlots * kWakePatternBytes;
    adapter.wakeScratchPattern = adapter.wakeScratchMask + kWakeMaskBytes;
    return nt::kSuccess;
}

NtStatus SetUpUsbTarget(UsbAdapter& adapter) {
    NtStatus result = wdf::usbTargetDeviceCreate(*adapter.wdfDevice, nullptr, &adapter.usbDevice);
    if (!kern::ntSuccess(result)) {
        adapter.usbDevice = nullptr;
        return usbSetUpFailed(adapter, kStepTargetCreate, result);
    }
    wdf::UsbDeviceSelectConfigParams params;
    params.type = wdf::UsbSelectConfigType::SingleInterface;
    result = wdf::usbTargetDeviceSelectConfig(*adapter.usbDevice, nullptr, &params);
    if (!kern::ntSuccess(result)) return usbSetUpFailed(adapter, kStepSelectConfig, result);
    adapter.usbInterface = params.configuredUsbInterface;
    adapter.configuredPipes = params.numberConfiguredPipes;
    if (adapter.configuredPipes != 3) return usbSetUpFailed(adapter, kStepPipeCount, nt::kInvalidDeviceState);
    for (std::uint32_t index = 0; index < 3; ++index) {
        result = assignPipe(adapter, index);
        if (!kern::ntSuccess(result)) return result;
    }
    result = wdf::usbTargetDeviceRetrieveInformation(*adapter.usbDevice, &adapter.usbInformation);
    // The traits separate only high speed from the rest, so SuperSpeed is taken from the
    // descriptor afterwards: a bcdUSB of 0x0300 or more overrides this value, while 0x0210 keeps
    // it. InitializeHardware later derives the burst cap from the result.
    adapter.usbSpeed = adapter.usbInformation.traits & wdf::kUsbDeviceTraitAtHighSpeed ? kUsbHighSpeed : kUsbFullSpeed;
    adapter.remoteWakeCapable = (adapter.usbInformation.traits & wdf::kUsbDeviceTraitRemoteWakeCapable) != 0;
    wdf::UsbDeviceDescriptor descriptor;
    wdf::usbTargetDeviceGetDeviceDescriptor(*adapter.usbDevice, &descriptor);
    if (descriptor.bcdUSB >= 0x0300) adapter.usbSpeed = kUsbSuperSpeed;
    return result;
}

NdisStatus MpInitializeEx(NdisHandle adapterHandle, NdisHandle, ndis::MiniportInitParameters*) {
    UsbAdapter* context = nullptr;
    NdisStatus result = AllocateAdapter(adapterHandle, &context);
    // NDIS does not call the halt handler for an initialisation that failed, so this does.
    // MpHaltEx frees the context, so nothing may touch `adapter` or `kw` afterwards and each use
    // returns at once. With no context only the status goes back.
    const auto fail = [&](NdisStatus status) {
        if (context) {
            context->clearFlags(flag::kInitialising);
            MpHaltEx(context, ndis::HaltAction::DeviceInitializationFailed);
        }
        return status;
    };
    if (result != ndis::status::kSuccess) return fail(result);
    UsbAdapter& adapter = *context;
    Keywords& kw = adapter.kw;

    adapter.setFlags(flag::kInitialising);
    ndis::getDeviceProperty(adapterHandle, &adapter.physicalDevice, &adapter.functionalDevice, &adapter.nextDevice);
    ReadSurpriseRemoveOk(adapter);

    ndis::MiniportAdapterRegistrationAttributes registration;
    registration.header = {ndis::object_type::kMiniportAdapterRegistrationAttributes, 1, 32};
    registration.miniportAdapterContext = &adapter;
    registration.attributeFlags = ndis::attribute_flags::kNdisWdm;
    if (kw.surpriseRemoveOk != 0) registration.attributeFlags |= ndis::attribute_flags::kSurpriseRemoveOk;
    registration.checkForHangTimeInSeconds = 0;
    registration.interfaceType = ndis::InterfaceType::Usb;
    result = ndis::setMiniportAttributes(adapterHandle, &registration.header);
    if (result != ndis::status::kSuccess) return fail(result);

    result = wdf::deviceMiniportCreate(*driverState().wdfDriver, nullptr, *adapter.functionalDevice,
                                       *adapter.nextDevice, *adapter.physicalDevice, &adapter.wdfDevice);
    if (!kern::ntSuccess(result)) {
        adapter.wdfDevice = nullptr;
        LogEvent(adapter, message::kInitializationFailed, {1});
        return fail(nt::kUnsuccessful);
    }
    adapter.powerProfile = 1;
    adapter.nextDeviceCopy = adapter.nextDevice;
    result = SetUpUsbTarget(adapter);
    if (!kern::ntSuccess(result)) return fail(result);
    ReadDriverParameters(adapter);
    if (ReadRegistryParameters(adapter) != 0) return fail(nt::kUnsuccessful);
    if (kw.drvCmdMode != 0) {
        // Set before the registration, so that a failure at any later step makes MpHaltEx
        // deregister the control device.
        adapter.controlRegistered = 1;
        RegisterControlDevice(adapter);
    }
    if (!kern::ntSuccess(AllocateIcbPool(adapter))) return fail(nt::kUnsuccessful);
    if (!kern::ntSuccess(AllocateTcbPool(adapter))) return fail(nt::kUnsuccessful);
    result = AllocateRcbPool(adapter);
    if (!kern::ntSuccess(result)) return fail(result);
    if (kw.wolPmSettings != 0) {
        result = AllocateWakePatternStorage(adapter);
        if (!kern::ntSuccess(result)) return fail(result);
    }
    // InitializeHardware writes both values to the chip, so the adapter starts with an empty
    // packet filter and no multicast hash bits.
    adapter.packetFilter = 0;
    adapter.multicastHash.fill(0);
    adapter.setFlags(flag::kLinkDown);
    if (InitializeHardware(adapter) != 0) return fail(nt::kUnsuccessful);

    adapter.clearFlags(flag::kInitialising);
    // The chain stops at the first part that fails to start. MpHaltEx stops all three regardless,
    // so their stop routines must cope with a part that was never started.
    if (StartTransmit(adapter) != 0 || StartReceive(adapter) != 0 || StartInterruptReader(adapter) != 0) {
        return fail(nt::kUnsuccessful);
    }
    std::uint32_t linkResult = 0;
    // With bit 0 set, the link state comes from defaultLinkStatus and is applied at once. Without
    // it linkResult stays 0 and this block leaves the link-down flag alone.
    if (kw.mdioDisable & 1) {
        if (kw.defaultLinkStatus & 1) {
            adapter.clearFlags(flag::kLinkDown);
        } else {
            adapter.setFlags(flag::kLinkDown);
        }
        adapter.resetCompletion = 0;
        linkResult = ApplyLinkState(adapter);
    }
    StartWatchdog(adapter);
    if (linkResult != 0) return fail(nt::kUnsuccessful);
    result = SetGeneralAttributes(adapter);
    if (result != ndis::status::kSuccess) return fail(result);
    // One listed bit in either mask is enough: a txOffloadMask of 0x40 with an empty rxOffloadMask
    // still registers the offloads, while masks with none of these bits skip the call.
    if ((adapter.txOffloadMask & 0xC841) || (adapter.rxOffloadMask & 0x41)) {
        result = SetOffloadAttributes(adapter);
        if (result != ndis::status::kSuccess) return fail(result);
    }
    adapter.dataPathState = kDataPathRunning;
    adapter.clearFlags(flag::kInitialising);
    return ndis::status::kSuccess;
}

void MpHaltEx(NdisHandle adapterContext, ndis::HaltAction) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    // Halting is marked under the slot table's lock, so a control request either sees it or has
    // its reference before the wait below.
    MarkHalting(adapter);
    CompletePendingOidRequest(adapter);
    // Gives a running or queued recovery up to 500 sleeps of 10 ms, about five seconds, to finish.
    // Unlike the waits further down, this one gives up and carries on.
    for (int sleep = 0; sleep < 500 && (adapter.anyFlag(flag::kRecoveryRunning) || adapter.recoveryWork.queued.load());
         ++sleep) {
        Sleep(10 * kMs);
    }
    if (adapter.watchdogTimer) StopWatchdog(adapter);
    StopInterruptReader(adapter);
    StopReceive(adapter);
    ResetTransmit(adapter);
    FailQueuedSends(adapter);
    // After a surprise removal there is no device left to shut down, so the step is skipped; the
    // same flag guards the deconfiguration below.
    if (!adapter.anyFlag(flag::kSurpriseRemoved)) MpShutdownEx(&adapter, ndis::ShutdownAction::PowerOff);
    // The control device goes before the wait: no new command can then reach the adapter.
    if (adapter.controlRegistered) DeregisterControlDevice(adapter);
    adapter.controlRegistered = 0;

    // Gives up the adapter's own hold on itself. Only when every other holder has dropped its
    // reference as well does the count reach zero and set the event awaited next.
    DereferenceAdapter(adapter);
    waitForReferences(adapter);
    waitForReturnedLists(adapter);

    freeWakePatternStorage(adapter);
    FreeRcbPool(adapter);
    FreeTcbPool(adapter);
    FreeIcbPool(adapter);
    if (adapter.watchdogTimer) ndis::freeTimerObject(adapter.watchdogTimer);
    adapter.watchdogTimer = nullptr;
    for (NdisHandle* handle : {&adapter.resetWork.handle, &adapter.recoveryWork.handle, &adapter.watchdogWork.handle,
                               &adapter.deferredOidWork}) {
        if (*handle) ndis::freeIoWorkItem(*handle);
        *handle = nullptr;
    }
    adapter.restartOids.free();

    if (adapter.usbDevice && !adapter.anyFlag(flag::kSurpriseRemoved)) {
        wdf::UsbDeviceSelectConfigParams params;
        params.type = wdf::UsbSelectConfigType::Deconfig;
        // A failure here is only logged: the halt has no result to return and must still free the
        // rest.
        if (!kern::ntSuccess(wdf::usbTargetDeviceSelectConfig(*adapter.usbDevice, nullptr, &params))) {
            LogEvent(adapter, message::kUsbSetUpFailed, {kStepDeconfigure});
        }
    }
    // The USB target was created under this device, and WDF deletes child objects with their
    // parent, so it needs no delete of its own.
    if (adapter.wdfDevice) wdf::objectDelete(*adapter.wdfDevice);
    adapter.~UsbAdapter();
    ndis::freeMemory(&adapter);
}

}  // namespace qe1377
