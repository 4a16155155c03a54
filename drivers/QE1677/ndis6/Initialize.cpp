// Bringing one adapter up at InitializeEx and taking it down at HaltEx. Every step of the
// initialisation that fails returns at once and leaves what it built to the halt, which undoes
// only what exists.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// Builds one adapter in stages and tears it down again. MpInitializeEx allocates the adapter,
// gives NDIS its registration attributes, runs InitializeAdapter for windows, interrupts, DMA,
// queues and hardware, then reports the remaining attributes. A status is carried from stage to
// stage, and the first failure after allocation goes to MpHaltEx, the same routine NDIS uses for a
// normal halt. That works because handles, pointers and window addresses in the adapter record
// what exists. The device stays masked from before the interrupt is registered until the data path
// has been started.
constexpr std::uint32_t kHaltWaitMs = 45'000;

// The step number goes into the event log entry, so that a failed mapping can be told from the
// others that share the same error code.
NdisStatus mapWindow(PcieAdapter& adapter, std::uint64_t start, std::uint32_t length,
                     ndis::IoAddress& address, std::uint32_t step) {
    const NdisStatus result = MapWindow(adapter, start, length, address);
    if (result != ndis::status::kSuccess) {
        LogEvent(adapter, ndis::error_code::kResourceConflict, {step});
    }
    return result;
}

// Registers both kinds of handler and lets NDIS choose. When it grants messages, the routine
// copies the message table and builds the per-message arrays that Interrupts.cpp indexes by
// message number. With a line interrupt it returns early, and messageInterrupts is not set here.
NdisStatus registerInterrupt(PcieAdapter& adapter) {
    ndis::MiniportInterruptCharacteristics c;
    c.header = {ndis::object_type::kMiniportInterrupt, 1, 0x60};
    c.interruptHandler = MpIsr;
    c.interruptDpcHandler = MpDpc;
    c.disableInterruptHandler = MpDisableInterrupt;
    c.enableInterruptHandler = MpEnableInterrupt;
    if (driverState().disableMsiMsix == 0) {
        c.msiSupported = true;
        c.msiSyncWithAllMessages = false;
        c.messageInterruptHandler = MpMessageIsr;
        c.messageInterruptDpcHandler = MpMessageDpc;
        c.disableMessageInterruptHandler = MpDisableMessageInterrupt;
        c.enableMessageInterruptHandler = MpEnableMessageInterrupt;
    }
    NdisStatus result =
        ndis::registerInterruptEx(adapter.adapterHandle, &adapter, &c, &adapter.interruptHandle);
    if (result != ndis::status::kSuccess) {
        // The halt deregisters whenever this handle is non-null, so a failed registration must
        // leave it null.
        adapter.interruptHandle = nullptr;
        LogEvent(adapter, ndis::error_code::kInterruptConnect);
        return result;
    }
    if (c.interruptType != ndis::InterruptType::MessageBased) return ndis::status::kSuccess;

    const std::uint32_t count = c.messageInfoTable->messageCount;
    adapter.messageInterrupts = 1;
    adapter.messageCount = count;
    // The structure ends in an array of entries, so the size is counted from the offset of that
    // array plus one entry per granted message, not from the size of the structure.
    const std::uint32_t infoSize = static_cast<std::uint32_t>(
        offsetof(ndis::IoInterruptMessageInfo, messageInfo) +
        sizeof(ndis::IoInterruptMessageInfoEntry) * count);
    adapter.messageInfo = ndis::allocateMemoryWithTagPriority(
        adapter.adapterHandle, infoSize, kTagMessageInfo, ndis::PoolPriority::Normal);
    if (!adapter.messageInfo) return ndis::status::kResources;
    adapter.messageInfoSize = infoSize;
    // The driver works on its own copy because it lowers the message count below, which must not
    // alter the table that NDIS handed over.
    std::memcpy(adapter.messageInfo, c.messageInfoTable, infoSize);

    // Seven arrays in one block, each placed at its element's alignment: the 64-bit arrays come
    // after three byte arrays whose length is any count.
    const std::uint32_t u32Bytes = 4 * count;
    const std::uint32_t u8Bytes = count;
    // With 3 messages the two 32-bit arrays take 24 bytes and the three byte arrays 9, which makes
    // 33. Rounding up to 8 puts the 64-bit arrays at 40, and their 48 bytes bring the total to 88.
    const std::uint32_t bytesBefore64 = 2 * u32Bytes + 3 * u8Bytes;
    const std::uint32_t offset64 = (bytesBefore64 + 7) & ~7u;
    const std::uint32_t total = offset64 + 16 * count;
    auto* block = static_cast<std::uint8_t*>(ndis::allocateMemoryWithTagPriority(
        adapter.adapterHandle, total, kTagMessageArrays, ndis::PoolPriority::Normal));
    if (!block) return ndis::status::kResources;
    std::memset(block, 0, total);
    // Only this pointer owns the block. It is stored before anything else can fail, so that the
    // halt finds it; the seven array pointers below point into the block and are not freed on
    // their own.
    adapter.messageArrays = block;
    adapter.messageArraysSize = total;
    adapter.messageSourceMask = reinterpret_cast<std::uint32_t*>(block);
    adapter.messageVector = reinterpret_cast<std::uint32_t*>(block + u32Bytes);
    adapter.messageInUse = block + 2 * u32Bytes;
    adapter.messageResume = adapter.messageInUse + u8Bytes;
    adapter.messageIsrMustMask = adapter.messageResume + u8Bytes;
    adapter.messageHandler = reinterpret_cast<std::uint64_t*>(block + offset64);
    adapter.messageHandlerContext = adapter.messageHandler + count;
    // Starts at 1, so message 0 keeps vector 0 from the zeroed block until SetupInterruptVectors
    // rebuilds the mapping.
    for (std::uint32_t i = 1; i < count; ++i) adapter.messageVector[i] = kNoVector;

    auto* info = static_cast<ndis::IoInterruptMessageInfo*>(adapter.messageInfo);
    // Only the count in the copy is lowered. adapter.messageCount keeps the granted number, which
    // is the length of the arrays, while the searches for a free message stop at the lowered one.
    // A maxMessageIds of 0 leaves nothing to use and fails the initialisation.
    info->messageCount = std::min({info->messageCount, kMaxMessages, adapter.kw.maxMessageIds});
    if (info->messageCount == 0) return kern::status::kUnsuccessful;
    return ndis::status::kSuccess;
}

NdisStatus registerDma(PcieAdapter& adapter) {
    ndis::SgDmaDescription d;
    d.header = {ndis::object_type::kSgDmaDescription, 1, 0x24};
    d.flags = ndis::kSgDma64BitAddress;
    // The mapping limit must cover the larger of a large-send payload and a jumbo frame, since
    // either may be the biggest transfer that is mapped.
    d.maximumPhysicalMapping = std::max(adapter.kw.lsoPayloadMax, adapter.kw.jumboPacket);
    d.processSgListHandler = reinterpret_cast<void*>(&MpProcessSGList);
    const NdisStatus result = ndis::registerScatterGatherDma(adapter.adapterHandle, &d,
                                                             &adapter.dmaHandle);
    if (result != ndis::status::kSuccess) {
        adapter.dmaHandle = nullptr;
        LogEvent(adapter, ndis::error_code::kResourceConflict, {0x325});
        return result;
    }
    // NDIS fills in the list size during the registration, so it can be read only after the call
    // has succeeded.
    adapter.sgListSize = d.scatterGatherListSize;
    return ndis::status::kSuccess;
}

constexpr bool validStride(std::uint32_t stride) {
    return stride == 16 || stride == 32 || stride == 64 || stride == 128;
}

}  // namespace

// A non-zero dmaDspace decides alone, and an unsupported value such as 24 gives 16. Otherwise 16
// is rounded up to a multiple of the alignment: 4 gives 16 and 64 gives 64, while 12 gives 24 and
// 256 gives 256, both unsupported, so they fall back to 16. The zero check also keeps the division
// from failing.
std::uint32_t DescriptorStride(std::uint32_t dmaDspace, std::uint32_t alignment) {
    if (dmaDspace != 0) return validStride(dmaDspace) ? dmaDspace : 16;
    if (alignment == 0) return 16;
    const std::uint32_t stride = alignment * ((16 + alignment - 1) / alignment);
    return validStride(stride) ? stride : 16;
}

// Runs the stages in order, each only if the one before it succeeded. The adapter may be non-null
// even when AllocateAdapter fails, which is why that path frees it directly, while later failures
// go through MpHaltEx.
NdisStatus MpInitializeEx(NdisHandle adapterHandle, NdisHandle driverContext,
                          ndis::MiniportInitParameters* parameters) {
    PcieAdapter* adapter = nullptr;
    NdisStatus result = AllocateAdapter(adapterHandle, &adapter);
    if (result != ndis::status::kSuccess) {
        // What was built is undone here: NDIS calls no halt after a failed initialisation.
        if (adapter) FreeAdapter(*adapter);
        return result;
    }
    adapter->driverContext = driverContext;
    adapter->initParameters = parameters;
    adapter->resources = parameters ? parameters->allocatedResources : nullptr;
    adapter->setFlags(flag::kInitialising);
    ndis::getDeviceProperty(adapterHandle, &adapter->physicalDevice, &adapter->functionalDevice,
                            &adapter->nextDevice);

    ndis::MiniportAdapterRegistrationAttributes registration;
    // The NDIS 6.20 image is paused before it sleeps (no NO_PAUSE_ON_SUSPEND).
    registration.header = {ndis::object_type::kMiniportAdapterRegistrationAttributes,
                           kNdisMinorVersion == 30 ? std::uint8_t{2} : std::uint8_t{1}, 0x20};
    registration.miniportAdapterContext = adapter;
    registration.attributeFlags = ndis::attribute_flags::kHardwareDevice | ndis::attribute_flags::kBusMaster;
    if (kNdisMinorVersion == 30) registration.attributeFlags |= ndis::attribute_flags::kNoPauseOnSuspend;
    registration.checkForHangTimeInSeconds = 0;
    registration.interfaceType = ndis::InterfaceType::Pci;
    // NDIS wants the registration attributes before the driver claims hardware resources, so this
    // call comes ahead of InitializeAdapter, which registers the interrupt and DMA.
    result = ndis::setMiniportAttributes(adapterHandle, &registration.header);
    if (result == ndis::status::kSuccess) result = InitializeAdapter(*adapter);
    if (result == ndis::status::kSuccess) result = SetGeneralAttributes(*adapter);
    // Offload attributes are reported only if at least one of the tested bits is configured for
    // transmit or receive; otherwise this stage is skipped and the result stays a success.
    if (result == ndis::status::kSuccess &&
        ((adapter->configuredTxOffload & 0xC841) || (adapter->configuredRxOffload & 0x41))) {
        result = SetOffloadAttributes(*adapter);
    }
    if (result == ndis::status::kSuccess) result = SetHardwareAssistAttributes(*adapter);
    if (result != ndis::status::kSuccess) {
        adapter->clearFlags(flag::kInitialising);
        // The halt ends by freeing the adapter, so nothing may use the pointer after this call.
        MpHaltEx(adapter, ndis::HaltAction::DeviceInitializationFailed);
        return result;
    }
    adapter->dataPathState = kDataPathRunning;
    adapter->clearFlags(flag::kInitialising);
    return ndis::status::kSuccess;
}

// Takes the hardware from unmapped to running. The order matters: the keywords read from the
// registry steer the later steps, and the interrupt is enabled last.
NdisStatus InitializeAdapter(PcieAdapter& adapter) {
    NdisStatus result = MapDeviceResources(adapter);
    if (result != ndis::status::kSuccess) return result;
    result = ReadRegistryParameters(adapter);
    if (result != ndis::status::kSuccess) return result;
    adapter.activeProcessors = ndis::activeProcessorCount(&adapter.activeProcessorMask);
    Keywords& kw = adapter.kw;
    if (kw.drvCmdMode != 0) RegisterControlDevice(adapter);

    result = mapWindow(adapter, adapter.msixTableStart, adapter.msixTableLength,
                       adapter.msixTableAddress, 0x602);
    if (result != ndis::status::kSuccess) return result;
    result = mapWindow(adapter, adapter.pendingBitStart, adapter.pendingBitLength,
                       adapter.pendingBitsAddress, 0x603);
    if (result != ndis::status::kSuccess) return result;
    // Masked before a handler is registered, so that the device does not interrupt while the
    // queues the DPCs walk are still being built. The matching enable is at the end of this
    // method.
    DisableInterrupts(adapter);

    result = registerInterrupt(adapter);
    if (result != ndis::status::kSuccess) return result;
    result = registerDma(adapter);
    if (result != ndis::status::kSuccess) return result;

    // The keyword value 0xFFFFFFFF means not set, and the alignment is then asked of NDIS. The
    // stride derived from it is settled before the queues are set up.
    adapter.dmaAlignment =
        kw.dmaAlignment == 0xFFFFFFFF ? ndis::getDmaAlignment(adapter.adapterHandle)
                                      : kw.dmaAlignment;
    adapter.descriptorStride = DescriptorStride(kw.dmaDspace, adapter.dmaAlignment);

    result = SetUpTxQueues(adapter);
    if (result != ndis::status::kSuccess) return result;
    result = SetUpRxQueues(adapter);
    if (result != ndis::status::kSuccess) return result;
    if (kw.wolPmSettings != 0) {
        result = AllocateWakePatternStorage(adapter);
        if (result != ndis::status::kSuccess) return result;
    }

    // Latency tolerance reporting needs the values it would report.
    if (kw.ltrCtrl != 0) {
        const bool allZero = kw.ltrHigh10 == 0 && kw.ltrHigh100 == 0 && kw.ltrHigh1000 == 0 &&
                             kw.ltrLow10 == 0 && kw.ltrLow100 == 0 && kw.ltrLow1000 == 0;
        const bool gigabitZero = kw.ltrHigh1000 == 0 && kw.ltrLow1000 == 0;
        // If either of the low two bits of ltrCtrl is set, reporting is dropped only when all six
        // values are zero. Otherwise the two 1000 values decide: with ltrCtrl 4 and only
        // ltrHigh100 set it is turned off, while ltrCtrl 1 with the same values stays on.
        if ((kw.ltrCtrl & 3) ? allZero : gigabitZero) kw.ltrCtrl = 0;
    }

    adapter.multicastHash.fill(0);
    adapter.setFlags(flag::kLinkDown);
    adapter.packetFilter = 0;

    result = InitializeHardware(adapter);
    if (result != ndis::status::kSuccess) return result;
    // The two start routines report failure as 1 and not as an NDIS status, so it is translated
    // here.
    if (StartTransmit(adapter) == 1) return kern::status::kUnsuccessful;
    if (StartReceive(adapter, 0) == 1) return kern::status::kUnsuccessful;
    adapter.clearFlags(flag::kInitialising);

    // With this bit set the link state is taken from defaultLinkStatus and applied at once, with
    // no wait for the link. A failure to apply it is returned only after the watchdog and
    // interrupts have been started, and the halt then stops them.
    if (kw.mdioDisable & 1) {
        if (kw.defaultLinkStatus & 1) {
            adapter.clearFlags(flag::kLinkDown);
        } else {
            adapter.setFlags(flag::kLinkDown);
        }
        adapter.linkWait = LinkWait::None;
        result = ApplyLinkState(adapter) == 0 ? ndis::status::kSuccess : ndis::status::kFailure;
    }
    ArmWatchdogTimer(adapter);
    MpEnableInterrupt(&adapter);
    return result;
}

// Also called by MpInitializeEx for a partly built adapter, so the steps must cope with things
// that were never created. The order is: stop new work, wait for holders, quiet the device,
// release interrupts, then free memory.
void MpHaltEx(NdisHandle adapterContext, ndis::HaltAction) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(adapterContext);
    DriverState& state = driverState();
    const kern::Irql irql = state.controlLock.acquire();
    adapter.setFlags(flag::kHalting);
    state.controlLock.release(irql);
    CompletePendingOidRequest(adapter);
    CancelWatchdogTimer(adapter);

    // Control commands and work items hold references: none may touch the device once it is
    // unmapped, so the wait comes before the device is let go. A wait that runs out is logged
    // and the halt waits on; freeing the adapter under a holder is not an option.
    DereferenceAdapter(adapter);
    if (!ndis::waitEvent(adapter.referencesDrained, kHaltWaitMs)) {
        LogEvent(adapter, ndis::error_code::kTimeout,
                 {0x301, adapter.flags.load(), static_cast<std::uint32_t>(adapter.references)});
        // A timeout of 0 makes the NDIS event wait without limit.
        ndis::waitEvent(adapter.referencesDrained, 0);
    }

    // A zero address means the registers were never mapped, so there is no hardware to stop. After
    // a surprise removal the shutdown is skipped too, as the device is gone.
    if (adapter.registersAddress != 0) {
        StopAndResetTransmit(adapter);
        StopAndResetReceive(adapter);
        if (!adapter.anyFlag(flag::kSurpriseRemoved)) {
            MpShutdownEx(&adapter, ndis::ShutdownAction::PowerOff);
        }
    }
    if (adapter.dmaHandle) ndis::deregisterScatterGatherDma(adapter.dmaHandle);
    adapter.dmaHandle = nullptr;
    if (adapter.interruptHandle) {
        // Deregistering waits for running interrupt handlers and DPCs. It must come before the
        // arrays are freed and the windows unmapped, because MpMessageIsr and MpMessageDpc index
        // those arrays and read device registers.
        ndis::deregisterInterruptEx(adapter.interruptHandle);
        adapter.interruptHandle = nullptr;
    }
    if (adapter.messageArrays) ndis::freeMemory(adapter.messageArrays);
    adapter.messageArrays = nullptr;
    adapter.messageArraysSize = 0;
    adapter.messageSourceMask = adapter.messageVector = nullptr;
    adapter.messageInUse = adapter.messageResume = adapter.messageIsrMustMask = nullptr;
    adapter.messageHandler = adapter.messageHandlerContext = nullptr;
    if (adapter.messageInfo) ndis::freeMemory(adapter.messageInfo);
    adapter.messageInfo = nullptr;
    adapter.messageInfoSize = 0;

    UnmapWindow(adapter, adapter.registersAddress, adapter.registerLength);
    UnmapWindow(adapter, adapter.msixTableAddress, adapter.msixTableLength);
    UnmapWindow(adapter, adapter.pendingBitsAddress, adapter.pendingBitLength);

    if (adapter.kw.drvCmdMode != 0) DeregisterControlDevice(adapter);
    if (adapter.kw.wolPmSettings != 0) FreeWakePatternStorage(adapter);
    FreeRxQueues(adapter);
    FreeTxQueues(adapter);
    // Must stay last, since the steps above still read lengths and keywords from the adapter.
    FreeAdapter(adapter);
}

}  // namespace qe1677
