// Sleep and wake: OID_PM_PARAMETERS (which wakes NDIS wants), OID_PNP_SET_POWER (the transition,
// in the OID work item at PASSIVE level with the request pending, so no other request runs),
// arming the controller's wake logic and the PHY's link-change interrupt before it sleeps, and
// on the way back finding out why it woke, whether it kept its state, and telling NDIS the wake
// reason with the frame that woke it.

#include <algorithm>
#include <cstring>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
using ndis::OidRequest;

namespace {

constexpr std::uint32_t kHwConfig = reg::kHwConfig;
constexpr std::uint32_t kPmtControl = reg::kPhyControl;  // the PMT control register
constexpr std::uint32_t kGpioConfig = 0x050;
constexpr std::uint32_t kGpioDirection = 0x054;
constexpr std::uint32_t kGpioWakeEnable = 0x060;
constexpr std::uint32_t kGpioWakeClear = 0x064;
constexpr std::uint32_t kBringUpMarkerRegister = 0x074;
constexpr std::uint32_t kMacRxControl = dma_reg::kMacRxControl;
constexpr std::uint32_t kWakeControl = 0x140;
constexpr std::uint32_t kWakeStatus = 0x144;
constexpr std::uint32_t kWakeFilters = 0x150;
constexpr std::uint32_t kWakeMasks = 0x200;
constexpr std::uint32_t kRxFilterControl = 0x508;
constexpr std::uint32_t kOffloadControl = 0x600;
constexpr std::uint32_t kIpv4Syn = 0x690;
constexpr std::uint32_t kIpv6Syn = 0x69C;
constexpr std::uint32_t kVectorEnableClear = 0x798;
constexpr std::uint32_t kElectricalIdleFilter = 0x90C;
constexpr std::uint32_t kDmaConfig = 0xC00;
constexpr std::uint32_t kPciLinkControl = 0x80;
constexpr std::uint16_t kPhyRxAtb1 = 0x1021;

constexpr std::uint32_t kBringUpMarker = 0x51E1677A;  // what every bring-up writes last
constexpr std::uint32_t kDmaCoalescing = 1u << 16;
constexpr std::uint32_t kStoringWakeFrame = 0x4E000;  // 0x10 bits 13-15 and 18
// ANDing with this clears bits 0, 1, 4, 16-23 and 25-27, so one of the configurations below can be
// ORed in without leftovers of an earlier one. 0xA8C0000, for example, sets bits 18, 19, 23, 25
// and 27, all inside the cleared range.
constexpr std::uint32_t kPmtKeep = 0xF100FFEC;        // 0x14 without the wake configuration
constexpr std::uint32_t kNoWakeReasonConfig = 0xA880000;
// Differs from kNoWakeReasonConfig in bit 18 alone, and that bit is what ArmWakeForSleep and
// resume test to tell whether the frame is to be stored.
constexpr std::uint32_t kWakeReasonConfig = 0xA8C0000;  // also stores the wake frame
constexpr std::uint32_t kOffloadOnlyConfig = 0xE880000;
// Leaves out bits 0-6, where the filter slot and the receive channel are read from, and bits 18
// and 19.
constexpr std::uint32_t kWakeStatusClear = 0xFFF3FF80;
constexpr std::uint32_t kUnset = 0xFFFFFFFF;

// Wake status (0x144).
constexpr std::uint32_t kWakeFilterMatch = 1u << 8;
constexpr std::uint32_t kWakeFrameKept = 1u << 7;
constexpr std::uint32_t kWakeMagic = 1u << 10;
constexpr std::uint32_t kWakeIpv4Syn = 1u << 15;
constexpr std::uint32_t kWakeIpv6Syn = 1u << 16;
constexpr std::uint32_t kWakeLinkChange = 1u << 17;
// Bits 8-12, 15 and 16: any of them makes the wake count as one caused by a packet.
constexpr std::uint32_t kWakePacketKinds = 0x19F00;
constexpr std::uint32_t kWakeFrameInRing = 1u << 19;  // receive status: the kept wake frame

// NDIS_PM_WAKE_REASON, with an NDIS_PM_WAKE_PACKET behind it and the frame behind that.
constexpr std::uint32_t kReasonType = 8;
constexpr std::uint32_t kReasonInfoOffset = 12;
constexpr std::uint32_t kReasonInfoSize = 16;
// The reason structure itself is 20 bytes; the packet structure starts at the next multiple of
// eight.
constexpr std::uint32_t kPacketAt = 24;
constexpr std::uint32_t kPacketPatternId = kPacketAt + 8;
constexpr std::uint32_t kPacketOriginalSize = kPacketAt + 144;
constexpr std::uint32_t kPacketSavedSize = kPacketAt + 148;
constexpr std::uint32_t kPacketSavedOffset = kPacketAt + 152;
// The packet structure is 156 bytes, so it ends at 24 + 156 = 180, and the frame starts at the
// next multiple of eight.
constexpr std::uint32_t kFrameAt = 184;
constexpr std::uint32_t kNoPatternId = 0xDEADBEEF;
constexpr std::uint32_t kWakeReasonPacket = 1;
constexpr std::uint32_t kWakeReasonDisconnect = 2;
constexpr std::uint32_t kWakeReasonConnect = 3;

constexpr std::uint32_t kFcsLength = 4;

// Selective suspend counts as a link-change wake here. sleep and resume both ask this: where it is
// false, sleep reports the media as unknown and resume negotiates the link again, so the two must
// agree.
bool linkChangeWake(const PcieAdapter& adapter) {
    return (adapter.power.wakeFlags & (wake_flag::kLinkChange | wake_flag::kSelectiveSuspend)) != 0;
}

void put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

void putHeader(std::uint8_t* at, std::uint8_t revision, std::uint16_t size) {
    const ndis::ObjectHeader header{0x80, revision, size};
    std::memcpy(at, &header, sizeof header);
}

// Keeps the first failure of a sequence that goes on after it.
void combine(std::uint32_t& result, std::uint32_t step) {
    // Zero means success throughout, so a later failure never replaces an earlier one, and the
    // steps after a failure still run.
    if (result == 0) result = step;
}

// The link as the PHY reads it, or as the adapter flags have it without MDIO.
std::uint32_t readLink(PcieAdapter& adapter, bool& up) {
    if (adapter.kw.mdioDisable & 1) {
        up = !adapter.anyFlag(flag::kLinkDown);
        return 0;
    }
    std::uint32_t status = 0;
    const std::uint32_t result = ReadPhyBasicStatus(adapter, &status);
    // Bit 2 of the basic status register is the link status. The output is set even when the read
    // failed, so callers have to check the result before they believe it.
    up = (status & 0x4) != 0;
    return result;
}

// The PHY's energy-detect power-down, on or off (nothing for a PHY not in the table).
std::uint32_t setEnergyDetect(PcieAdapter& adapter, bool on) {
    std::uint32_t spec = 0, bit = 0;
    switch (PhyKindOf(adapter)) {
    case PhyKind::MakerModel14: spec = 17, bit = 1u << 13; break;
    case PhyKind::Qp5704: spec = 0x401C0024, bit = 0x1; break;  // MMD 28, register 36
    case PhyKind::InterruptAt25: spec = 28, bit = 1u << 6; break;
    case PhyKind::None: return 0;
    }
    std::uint32_t value = 0;
    if (const std::uint32_t r = ReadPhyRegister(adapter, spec, &value)) return r;
    return WritePhyRegister(adapter, spec, on ? (value | bit) : (value & ~bit));
}

// Energy-detect power-down off again after a sleep that switched it on. NDIS 6.20's image then
// restarts auto-negotiation itself when the link mode is negotiated.
std::uint32_t energyDetectOff(PcieAdapter& adapter) {
    // The flag is cleared only after the PHY accepted the write; after a failure it stays set, and
    // the next sleep or resume that checks it tries again.
    if (const std::uint32_t r = setEnergyDetect(adapter, false)) return r;
    adapter.power.energyDetectOn = 0;
    if constexpr (kNdisMinorVersion < 30) {
        // In the basic control register, bit 12 enables auto-negotiation and bit 9 restarts it,
        // together 0x1200.
        if (adapter.kw.mediaType < 6) return WritePhyRegister(adapter, 0, 0x1200);
    }
    return 0;
}

// The receiver stopped for the wake logic's change: its disabled status set, then polled for.
void stopReceiver(PcieAdapter& adapter, std::uint32_t control) {
    WriteMacRegister(adapter, kMacRxControl, control | 0x2);
    WriteMacRegister(adapter, kMacRxControl, control & ~0x3u);
    // At most 400 polls of 50 microseconds, about 20 ms. Running out of polls is not reported, and
    // the caller goes on.
    for (int poll = 0; poll < 400 && !(MacRegister(adapter, kMacRxControl) & 0x2); ++poll) ndis::mSleep(50);
}

void writeWords(PcieAdapter& adapter, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t words) {
    for (std::uint32_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        // Copied rather than read through a cast pointer, because the byte array need not be
        // aligned for 32-bit access.
        std::memcpy(&word, bytes + 4 * i, sizeof word);
        WriteMacRegister(adapter, offset + 4 * i, word);
    }
}

// Decided from the keywords and not from the register, so sleep and resume reach the same answer
// and resume switches on again just what sleep switched off.
bool dmaCoalescingOffInD3(const PcieAdapter& adapter) {
    return (adapter.kw.dmaConfig & kDmaCoalescing) && adapter.kw.dmaCoalescingDisableInD3;
}

void setDmaCoalescing(PcieAdapter& adapter, bool on) {
    const std::uint32_t value = MacRegister(adapter, kDmaConfig);
    WriteMacRegister(adapter, kDmaConfig, on ? (value | kDmaCoalescing) : (value & ~kDmaCoalescing));
}

// The combined status of a transition: a success while a reset is needed is none.
std::uint32_t finish(PcieAdapter& adapter, std::uint32_t result) {
    if (result == 0 && adapter.anyFlag(flag::kResetNeeded)) return static_cast<std::uint32_t>(ndis::status::kFailure);
    return result;
}

// Goes through all the steps even after one fails, keeping the first failure, so interrupts end up
// disabled in any case. The transmit and receive sides are stopped before the wake logic is armed,
// since arming rewrites the receiver's control register.
std::uint32_t sleep(PcieAdapter& adapter, std::uint32_t code) {
    const Keywords& kw = adapter.kw;
    adapter.setFlags(flag::kLowPowerTransition);
    CancelWatchdogTimer(adapter);
    if (dmaCoalescingOffInD3(adapter)) setDmaCoalescing(adapter, false);
    std::uint32_t result = StopAndResetTransmit(adapter);
    // Waking on frames keeps the receive buffers: the frame that wakes it lands in them, for the
    // wake reason. Without wake reasons (NDIS 6.20) nothing needs them.
    const bool keepBuffers = kWakeReason && (adapter.power.wakeFlags & wake_flag::kAny);
    // Must match the choice resume makes when it starts the receive side: buffers kept here are
    // picked up there with StartReceive's argument 1, otherwise the rings start afresh with 0.
    combine(result, keepBuffers ? StopReceive(adapter, 1) : StopAndResetReceive(adapter));
    combine(result, ArmWakeForSleep(adapter));
    combine(result, ProgramProtocolOffloads(adapter));
    if (kw.pmtCtlHiOnSleepOverride != kUnset) {
        // The keyword replaces the upper 16 bits only. The lower half keeps the wake enables
        // ArmWakeForSleep has just written, which is why this comes after it.
        WriteMacRegister(adapter, kPmtControl,
                         (MacRegister(adapter, kPmtControl) & 0xFFFF) | (kw.pmtCtlHiOnSleepOverride & 0xFFFF0000));
        // Reading back pushes the posted write out to the device before the sequence goes on.
        MacRegister(adapter, kPmtControl);
    }
    if (!linkChangeWake(adapter)) IndicateLinkState(adapter, kMediaUnknown);
    WriteMacRegister(adapter, kVectorEnableClear, 0xFF);
    DisableInterrupts(adapter);
    // Recorded only on full success, so after a failed attempt the adapter still counts as being
    // in its former state, and ApplySetPower logs that one.
    if (result == 0) adapter.power.stateCode = code;
    return finish(adapter, result);
}

// The wake reason from the wake status: a packet before a link change. (Unused by the image that
// indicates no wake reason.)
[[maybe_unused]] std::uint32_t wakeReasonOf(const PcieAdapter& adapter, std::uint32_t s) {
    if (s & kWakePacketKinds) return kWakeReasonPacket;
    // The down flag still holds the link state known before the sleep, as resume updates it only
    // after the wake reason has gone out. A change from down therefore means a connect, and one
    // from up a disconnect.
    if (s & kWakeLinkChange) return adapter.anyFlag(flag::kLinkDown) ? kWakeReasonConnect : kWakeReasonDisconnect;
    return 0;
}

// First disarms the wake logic, then reads the wake status, then decides between a full
// initialisation and a light repair of the link, and last restarts the channels, interrupts and
// watchdog. The wake status and the kept frame have to be dealt with before initialisation or
// channel start.
std::uint32_t resume(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    PowerRecords& power = adapter.power;
    // Put back when the chip cannot be identified, the hardware does not initialise or the
    // channels do not start, so the recorded state does not claim D0.
    const std::uint32_t previous = power.stateCode;
    adapter.clearFlags(flag::kLowPowerTransition);
    // Read before anything is written: both values are needed below to tell how the sleep was
    // armed, and the writes that follow wipe them.
    const std::uint32_t p = MacRegister(adapter, kPmtControl);
    const std::uint32_t w = MacRegister(adapter, kWakeControl);
    // The same test ArmWakeForSleep uses before it writes the wake logic: bit 3 stands for magic
    // packet or frame wake, bit 14 of the wake control for selective suspend. Otherwise the
    // receiver need not be paused.
    if ((p & 0x8) || (w & 0x4000)) {
        std::uint32_t receiver = 0;
        if (w & 0x100) {
            WriteMacRegister(adapter, kWakeControl, 0x100);
        } else if ((receiver = MacRegister(adapter, kMacRxControl)) & 1) {
            stopReceiver(adapter, receiver);
        }
        WriteMacRegister(adapter, kOffloadControl, 0);
        WriteMacRegister(adapter, kPmtControl, p & ~0x500Bu);
        WriteMacRegister(adapter, kWakeControl, 0);
        // Restarts the receiver only if it was stopped just above; with bit 8 set in the wake
        // control it was left alone and its saved value is still 0.
        if (!(w & 0x100) && (receiver & 1)) WriteMacRegister(adapter, kMacRxControl, receiver);
    }
    power.stateCode = 0;
    if (!IdentifyChip(adapter)) {
        power.stateCode = previous;
        return 1;
    }
    // Bring-up writes the marker last, so a different value means the registers did not survive
    // the sleep and the hardware needs a full initialisation.
    const bool controllerLost = MacRegister(adapter, kBringUpMarkerRegister) != kBringUpMarker;
    // Has to be read before the write of kWakeStatusClear below; the wake reason, the pattern and
    // the receive channel all come from this copy.
    const std::uint32_t s = MacRegister(adapter, kWakeStatus);
    WriteMacRegister(adapter, kOffloadControl, 0xF0);
    // The value selective suspend arms is 0x6AF0; this is the same without bit 14, the enable.
    WriteMacRegister(adapter, kWakeControl, 0x2AF0);
    WriteMacRegister(adapter, kWakeStatus, kWakeStatusClear);
    WriteMacRegister(adapter, kPmtControl, 0x5003);
    const std::uint32_t t = MacRegister(adapter, kHwConfig);
    if (t & kStoringWakeFrame) WriteMacRegister(adapter, kHwConfig, t & ~kStoringWakeFrame);
    bool linkChanged = (s & kWakeLinkChange) != 0;
    if constexpr (kWakeReason) {
        // Takes back the receive filter bit that ArmWakeForSleep set for storing the wake frame.
        // The test uses the control value from before the clean-up, where bit 18 still shows that
        // configuration.
        if (p & 0x40000) WriteMacRegister(adapter, kRxFilterControl, MacRegister(adapter, kRxFilterControl) & ~0x8000u);
        // Must run before the receive channels are started, because the kept frame is fetched by
        // bringing up its channel alone, and that is given up if the channel cannot be configured.
        if (kw.wakeReasonIndication) IndicateWakeReason(adapter, wakeReasonOf(adapter, s), s, controllerLost);
    }

    bool up = false;
    const bool linkUnread = readLink(adapter, up) != 0;
    // An unreadable PHY counts like lost state: the link value could not be relied on, and
    // initialising the hardware sets up the PHY as well.
    const bool reinitialised = adapter.anyFlag(flag::kResetNeeded) || linkUnread || controllerLost;
    if (reinitialised) {
        adapter.setFlags(flag::kLinkDown);
        if (const NdisStatus status = InitializeHardware(adapter); status != ndis::status::kSuccess) {
            power.stateCode = previous;
            return static_cast<std::uint32_t>(status);
        }
    } else {
        const bool flaggedDown = adapter.anyFlag(flag::kLinkDown);
        // Equality here means disagreement: up and flagged down, or down and not flagged. This
        // catches a change that the wake status did not show.
        if (up == flaggedDown) linkChanged = true;
        if (!linkChangeWake(adapter)) {
            if (!up && !flaggedDown) IndicateLinkState(adapter, kMediaDisconnected);
            // The sleep told NDIS the media is unknown: the link is negotiated again and
            // indicated once it is up, whatever it reads now.
            adapter.setFlags(flag::kLinkDown);
            if (const std::uint32_t r = InitializePhy(adapter)) return r;
        } else {
            // Argument 0 takes back the link interrupt set for the sleep with 1 or 2, before the
            // PHY is used normally.
            if (const std::uint32_t r = ConfigurePhyInterrupt(adapter, 0)) return r;
            if (power.energyDetectOn) {
                if (const std::uint32_t r = energyDetectOff(adapter)) return r;
            }
            if (linkChanged) {
                if (const std::uint32_t r = UpdateLinkState(adapter)) return r;
            }
        }
        WriteMacRegister(adapter, kPmtControl, 0x1);
    }
    if (dmaCoalescingOffInD3(adapter)) setDmaCoalescing(adapter, true);
    std::uint32_t started = StartTransmit(adapter);
    if (started != 1) {
        // Mirrors keepBuffers in sleep. The receive side is not started at all when the transmit
        // side returned 1, the value both start calls are checked against for failure.
        if (!kWakeReason || !(power.wakeFlags & wake_flag::kAny)) {
            started = StartReceive(adapter, 0);
        } else if (reinitialised) {
            // The controller was set up anew, so its rings no longer match the buffers kept over
            // the sleep; these are dropped and the receive side starts from scratch.
            StopReceive(adapter, 0);
            started = StartReceive(adapter, 0);
        } else {
            started = StartReceive(adapter, 1);
        }
    }
    if (started == 1) {
        power.stateCode = previous;
        return 1;
    }
    MpEnableInterrupt(&adapter);
    if (adapter.messageInterrupts) {
        for (const TxQueue* queue : adapter.txQueues) {
            // With message interrupts each queue's vector is enabled as well. The bound skips
            // queues whose message number lies outside what was granted.
            if (queue && queue->message < adapter.messageCount) MpEnableMessageInterrupt(&adapter, queue->message);
        }
        for (const RxQueue* queue : adapter.rxQueues) {
            if (queue && queue->message < adapter.messageCount) MpEnableMessageInterrupt(&adapter, queue->message);
        }
    }
    ArmWatchdogTimer(adapter);
    // A step may have flagged a reset without returning an error; finish turns that into a
    // failure, and ApplySetPower then tries again.
    return finish(adapter, 0);
}

// The kept wake frame from its receive channel: the channel resumed on its ring, the frames it
// holds taken off, the wake frame set aside (its length without the FCS; 0 without one) and the
// others received as usual; the channel stopped again.
std::uint32_t takeWakeFrame(RxQueue& queue, std::uint8_t* to, std::uint32_t room,
                            std::uint32_t& length) {
    length = 0;
    // The controller writes the kept frame once the channel runs: a millisecond is more than the
    // largest frame takes to cross the bus.
    for (int poll = 0; poll < 100 && writtenBackHead(queue.headWriteBack) == queue.head; ++poll) ndis::mSleep(10);
    // Collecting and searching happen under the queue's lock. The wake frame is taken off the
    // ready list before the lock is dropped, so IndicateReceivedFrames, which handles the rest,
    // cannot hand it up too.
    ndis::ReceiveThrottleParameters throttle;
    kern::Irql irql = queue.lock.acquire();
    CollectRxFrames(queue, throttle, 0);
    Rcb* wake = nullptr;
    for (ListEntry* e = queue.ready.head.flink; e != &queue.ready.head; e = e->flink) {
        Rcb* rcb = blockOf<Rcb>(e);
        // The mark is looked for both in the descriptor and in the saved first words, and either
        // is enough.
        if ((rcb->descriptor[1] | rcb->firstWords[1]) & kWakeFrameInRing) {
            wake = rcb;
            break;
        }
    }
    if (wake) take(queue.ready, *wake);
    queue.lock.release(irql);
    IndicateReceivedFrames(queue, nullptr, 0);
    std::uint32_t copied = 0;
    if (wake) {
        // The length is the 14-bit field from bit 16 and includes the FCS: 64 gives 60, while 4 or
        // less gives 0 and nothing is copied.
        const std::uint32_t frame = (wake->descriptor[0] >> 16) & 0x3FFF;
        length = frame > kFcsLength ? frame - kFcsLength : 0;
        // A frame may span several buffers, so the parts are walked until the frame or the room is
        // used up. With 1514 bytes of frame and 1000 of room, length stays 1514 and 1000 are
        // copied, which lets the caller report a cut frame.
        for (const Rcb* part = wake; part && copied < std::min(length, room); part = part->nextInFrame) {
            const ndis::NetBufferList* own = part->ownNetBufferList ? part->ownNetBufferList : part->netBufferList;
            const std::uint32_t placed = std::min(own->firstNetBuffer->dataLength, queue.bufferSize);
            const std::uint32_t n = std::min(placed, std::min(length, room) - copied);
            std::memcpy(to + copied, part->buffer, n);
            copied += n;
        }
        // The buffers go back only after the copy, since releasing them makes them available for
        // new frames; the release itself needs the lock.
        irql = queue.lock.acquire();
        ReleaseReassembledNbl(*wake, queue);
        queue.lock.release(irql);
    }
    DrainRxChannel(queue, true);
    return copied;
}

void indicate(PcieAdapter& adapter, std::uint32_t size) {
    ndis::StatusIndication indication;
    indication.header = {ndis::object_type::kStatusIndication, 1, 112};
    indication.sourceHandle = adapter.adapterHandle;
    indication.statusCode = pm_status::kWakeReason;
    // The caller must have filled the buffer already; the size covers the fixed 184 bytes plus
    // whatever was saved of the frame.
    indication.statusBuffer = adapter.wakePacket;
    indication.statusBufferSize = size;
    ndis::indicateStatusEx(adapter.adapterHandle, &indication);
}

std::uint32_t patternIdOf(const PcieAdapter& adapter, std::uint32_t s) {
    const PowerRecords& power = adapter.power;
    // The order decides when several bits are set: magic packet, then the SYN patterns, then the
    // filters. For a filter match the low five bits give the slot, so 0x103 selects pattern 3.
    if (s & kWakeMagic) return power.patterns[kPatternMagic].id;
    if (s & kWakeIpv4Syn) return power.patterns[kPatternIpv4Syn].id;
    if (s & kWakeIpv6Syn) return power.patterns[kPatternIpv6Syn].id;
    if (s & kWakeFilterMatch) return power.patterns[s & 0x1F].id;
    return kNoPatternId;
}

}  // namespace

// Only records what NDIS wants; no register is touched until ArmWakeForSleep reads these flags at
// the next sleep. A rejected request leaves the earlier settings in force.
NdisStatus SetPmParameters(PcieAdapter& adapter, OidRequest& request) {
    constexpr std::uint32_t kSize = 16;
    if (request.informationBufferLength < kSize) {
        request.bytesNeeded = kSize;
        return ndis::status::kInvalidLength;
    }
    std::uint32_t words[4];
    // After the four-byte header come the patterns, the protocol offloads and the wake-up flags,
    // one word each.
    std::memcpy(words, request.informationBuffer, sizeof words);
    ndis::ObjectHeader header;
    std::memcpy(&header, request.informationBuffer, sizeof header);
    if (header.type != 0x80 || header.revision == 0 || header.size < kSize) return ndis::status::kInvalidData;
    const PmParameters& supported = adapter.supportedPm;
    std::uint32_t patterns = words[1], offloads = words[2], wakeUp = words[3];
    // Refuses a mask only if none of its bits is offered. Asked 0x3 with 0x1 offered passes and is
    // cut down to 0x1 below; asked 0x2 is invalid.
    const auto unsupported = [](std::uint32_t asked, std::uint32_t offered) { return asked != 0 && !(asked & offered); };
    if (unsupported(patterns, supported.wakePacketPatterns) || unsupported(offloads, supported.protocolOffloads) ||
        unsupported(wakeUp, supported.wakeUpFlags)) {
        return ndis::status::kInvalidData;
    }
    // What the adapter does not offer is not armed, even beside something it does offer.
    patterns &= supported.wakePacketPatterns;
    offloads &= supported.protocolOffloads;
    wakeUp &= supported.wakeUpFlags;
    request.bytesRead = kSize;
    // NDIS 6.20 knows only wake on link change, no media disconnect wake.
    if constexpr (kNdisMinorVersion < 30) wakeUp &= 0x1;
    std::uint32_t flags = 0;
    if (patterns & 0xD) flags |= wake_flag::kFrame;  // bitmap, IPv4 and IPv6 TCP SYN
    if (patterns & 0x2) flags |= wake_flag::kMagicPacket;
    // Sets both flags, so the link-change tests hold for selective suspend even where only one of
    // the two is checked.
    if (kSelectiveSuspend && (wakeUp & 0x10)) flags |= wake_flag::kLinkChange | wake_flag::kSelectiveSuspend;
    if (wakeUp & 0x3) flags |= wake_flag::kLinkChange;  // link change, media disconnect
    adapter.power.wakeFlags = flags;
    adapter.power.offloadEnables = (offloads & kOffloadArp) | (offloads & kOffloadNs);
    return ndis::status::kSuccess;
}

// Checks without touching the hardware. kPending means the request passed and the transition is
// still to be done by ApplySetPower; any other value is the final answer.
NdisStatus ValidateSetPower(PcieAdapter& adapter, OidRequest& request) {
    const std::uint32_t forced = adapter.kw.oidSetPowerRetSts;
    if (forced != kUnset) {
        // A pending answer would leave the request with no one to complete it.
        return forced == static_cast<std::uint32_t>(ndis::status::kPending) ? ndis::status::kFailure
                                                                            : static_cast<NdisStatus>(forced);
    }
    if (request.informationBufferLength != 4) {
        request.bytesNeeded = 4;
        return ndis::status::kInvalidLength;
    }
    request.bytesRead = 4;
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return ndis::status::kNotAccepted;
    if (adapter.kw.powerManagement == 0) return ndis::status::kNotSupported;
    return ndis::status::kPending;
}

NdisStatus ApplySetPower(PcieAdapter& adapter, OidRequest& request) {
    std::uint32_t state = 0;
    std::memcpy(&state, request.informationBuffer, sizeof state);
    // NDIS counts device states from 1 for D0 to 4 for D3, the driver from 0 to 3. An unspecified
    // or unknown state becomes 0, so it wakes the adapter rather than putting it to sleep.
    const std::uint32_t code = state >= 1 && state <= 4 ? state - 1 : 0;
    // Up to three attempts with 10 ms after each failed one. The whole sequence is repeated, so
    // sleep and resume must both stand being run again on a half-changed adapter.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (SetPowerState(adapter, code) == 0) return ndis::status::kSuccess;
        ndis::mSleep(10000);
    }
    // sleep cancels the watchdog early on, so after a failed transition it has to be armed again,
    // unless the device is gone.
    if (!adapter.anyFlag(flag::kGone)) ArmWatchdogTimer(adapter);
    LogEvent(adapter, message::kPowerStateFailed, {adapter.power.stateCode, code});
    // NDIS must have D0: the watchdog's reset recovers the adapter from there.
    return code == 0 ? ndis::status::kSuccess : ndis::status::kNotAccepted;
}

std::uint32_t SetPowerState(PcieAdapter& adapter, std::uint32_t code) {
    return code == 0 ? resume(adapter) : sleep(adapter, code);
}

// Reads the control registers into locals, works out their new values, and writes them together
// near the end, because the receiver may have to stop while the wake logic changes. The filter,
// SYN and GPIO registers are written along the way. Returns the first PHY error at once, before
// the steps that follow it.
std::uint32_t ArmWakeForSleep(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    PowerRecords& power = adapter.power;
    const std::uint32_t flags = power.wakeFlags;
    std::uint32_t r = MacRegister(adapter, kMacRxControl);
    std::uint32_t p = MacRegister(adapter, kPmtControl);
    std::uint32_t t = MacRegister(adapter, kHwConfig);
    std::uint32_t w = MacRegister(adapter, kWakeControl);
    std::uint32_t o = MacRegister(adapter, kOffloadControl);
    std::uint32_t e = 0;
    // A keyword value of 2 forces this wake even if NDIS did not ask for it; the same goes for
    // link change below.
    const bool magic = (flags & wake_flag::kMagicPacket) || kw.wolMpSettings == 2;
    const bool linkChange = linkChangeWake(adapter) || kw.wolCSettings == 2;
    if (flags == 0 && kw.wolMpSettings != 2 && kw.wolCSettings != 2) {
        w &= ~0x4006u;
        p &= ~0xCu;
        o &= ~0x3u;
        // With no wake source the controller may still have to answer for the host while asleep;
        // only then is a configuration set at all.
        e = ProtocolOffloadArmed(adapter) ? kOffloadOnlyConfig : 0;
        p = e | (p & kPmtKeep);
    } else {
        if (power.energyDetectOn) {
            if (const std::uint32_t result = energyDetectOff(adapter)) return result;
        }
        // Bits 8 and 9 carry the auto-clear setting, so 3 becomes 0x300. Bit 3 is dropped here and
        // set again only if a frame or magic packet wake is armed.
        p = (p & ~0x308u) | (kw.wakeAutoClear & 3) << 8;
        if ((flags & (wake_flag::kFrame | wake_flag::kMagicPacket | wake_flag::kSelectiveSuspend)) || magic) {
            e = kWakeReason && kw.wakeReasonIndication ? kWakeReasonConfig : kNoWakeReasonConfig;
            if (magic) {
                w |= 0x22;
                p |= 0x8;
            } else {
                w &= ~0x2u;
            }
            if (flags & wake_flag::kFrame) {
                if (power.slotsInUse != 0) {
                    for (std::uint32_t i = 0; i < kWakeSlots; ++i) {
                        WriteMacRegister(adapter, kWakeFilters + 4 * i, adapter.wakeFilterRegisters[i]);
                    }
                    for (std::uint32_t j = 0; j < 4 * kWakeSlots; ++j) {
                        // Each filter slot has four mask registers, hence four times as many
                        // writes as for the filters.
                        WriteMacRegister(adapter, kWakeMasks + 4 * j, adapter.wakePatternMasks[j]);
                    }
                    w |= 0x44;
                }
                if (power.ipv4SynPresent) {
                    // Skips the first four bytes and writes 12, the size of two IPv4 addresses and
                    // two ports. The three registers from 0x690 end right before the IPv6 ones at
                    // 0x69C.
                    writeWords(adapter, kIpv4Syn, power.ipv4Syn.data() + 4, 3);
                    o |= 0x11;
                } else {
                    o &= ~0x1u;
                }
                if (power.ipv6SynPresent) {
                    writeWords(adapter, kIpv6Syn, power.ipv6Syn.data() + 4, 9);
                    o |= 0x22;
                } else {
                    o &= ~0x2u;
                }
                p |= 0x8;
            } else {
                w &= ~0x4u;
                o &= ~0x3u;
            }
            if (kSelectiveSuspend && (flags & wake_flag::kSelectiveSuspend)) {
                // Replaces the wake control instead of adding to it, so magic packet and filter
                // bits set above do not survive. Bit 14 is what the later tests and resume
                // recognise this mode by.
                w = 0x6AF0;
                o = (o & ~0x3u) | 0xF0;
                p = (p & ~0x8u) | 0x2;
                e = kWakeReasonConfig;
            }
            r |= 0x1;  // the receiver stays on
            p = e | (p & kPmtKeep);
        }
        if (linkChange) {
            bool up = false;
            if (const std::uint32_t result = readLink(adapter, up)) return result;
            if (up) {
                if (const std::uint32_t result = ConfigurePhyInterrupt(adapter, 1)) return result;
                p |= 0x4;
                p = e | (p & kPmtKeep);
            } else {
                // Without a link no frame can arrive, so the receiver goes off, frame wake is
                // dropped and only the link coming up is waited for, with interrupt mode 2 instead
                // of 1.
                r &= ~0x1u;
                p = (p & ~0x8u) | 0x4;
                if (kw.sleepPhyOnLinkDown) {
                    if (const std::uint32_t result = setEnergyDetect(adapter, true)) return result;
                    // Tells resume, or the next arming, that the power-down has to be switched off
                    // again.
                    power.energyDetectOn = 1;
                }
                if (const std::uint32_t result = ConfigurePhyInterrupt(adapter, 2)) return result;
                // Like kPmtKeep but also keeps bit 23, which is then set; the other bits of the
                // configuration chosen above are cleared.
                p = (p & 0xF180FFECu) | 0x800000;
            }
        } else {
            if (const std::uint32_t result = ConfigurePhyInterrupt(adapter, 0)) return result;
            p &= ~0x4u;
        }
        // The masks above clear bit 1 with the other low bits; selective suspend's wake (any
        // frame the receive filter takes) needs it kept.
        if (flags & wake_flag::kSelectiveSuspend) p |= 0x2;
    }
    if (kw.gpioSetup == 2 && (kw.gpioWake & 0xFFF)) {
        WriteMacRegister(adapter, kGpioWakeClear, kw.gpioWake & 0xFFF);
        p |= 0x8000;
    } else if (kw.gpioSetup == 1 && kw.gpioNumberForWake < 16) {
        // One register holds two fields per pin, at bit n and bit 16 + n: pin 3 uses bits 3 and
        // 19. The limit of 16 pins keeps the shift within 32 bits.
        const std::uint32_t n = kw.gpioNumberForWake;
        const std::uint32_t m = 1u << n;
        WriteMacRegister(adapter, kGpioConfig, MacRegister(adapter, kGpioConfig) & ~(1u << (16 + n)));
        WriteMacRegister(adapter, kGpioDirection, MacRegister(adapter, kGpioDirection) & ~(m | 1u << (16 + n)));
        const std::uint32_t enable = MacRegister(adapter, kGpioWakeEnable) | m;
        WriteMacRegister(adapter, kGpioWakeEnable,
                         kw.gpioPolarityForWake ? (enable | 1u << (16 + n)) : (enable & ~(1u << (16 + n))));
        WriteMacRegister(adapter, kGpioWakeClear, m);
        p |= 0x8000;
    }
    // Keeping the wake frame for the wake reason; the NDIS 6.20 image leaves all of it as it is.
    if constexpr (kWakeReason) {
        // True only for kWakeReasonConfig, the one configuration with bit 18. Bit 8 set in the
        // wake control here also decides below, and again in resume, that the receiver is not
        // stopped.
        if (e & 0x40000) {
            w |= 0x100;
            WriteMacRegister(adapter, kRxFilterControl, MacRegister(adapter, kRxFilterControl) | 0x8000);
            t |= kStoringWakeFrame;
        } else {
            t &= ~kStoringWakeFrame;
        }
    }
    if ((p & 0x8) || (w & 0x4000)) {
        if (w & 0x100) {
            WriteMacRegister(adapter, kWakeControl, 0x100);
        } else if (const std::uint32_t receiver = MacRegister(adapter, kMacRxControl); receiver & 1) {
            stopReceiver(adapter, receiver);
        }
    }
    WriteMacRegister(adapter, kOffloadControl, o);
    WriteMacRegister(adapter, kWakeControl, w);
    WriteMacRegister(adapter, kPmtControl, p);
    WriteMacRegister(adapter, kHwConfig, t);
    // Written last: r was read before the receiver was stopped, so this also starts it again with
    // its final setting once the wake logic is in place.
    WriteMacRegister(adapter, kMacRxControl, r);
    // Holds for an armed wake source, among them link change (bit 2), magic packet or frame (bit
    // 3), GPIO (bit 15) and selective suspend. The link and PHY tuning below applies only then.
    if ((p & 0xA00C) || (w & 0x4000)) {
        if (kw.disablePcieLinkCtrlCpm) {
            std::uint16_t link = 0;
            ReadPciConfig(adapter, kPciLinkControl, sizeof link, &link);
            // Bit 8 of the PCI Express link control register enables clock power management;
            // config space is written only if it is set.
            if (link & 0x100) {
                link &= ~0x100;
                WritePciConfig(adapter, kPciLinkControl, sizeof link, &link);
            }
        }
        if (kw.rxAtb1 <= 0xFF) {
            if (const std::uint32_t result = WritePhyIndirectRegister(adapter, kPhyRxAtb1, static_cast<std::uint16_t>(kw.rxAtb1))) {
                return result;
            }
        }
        if (kw.rxElecIdleFilterDisable < 2) {
            // Keeps the low 22 bits and fills in mode at bit 22, disable at 23 and time from 24
            // up. Time 5, disable 1 and mode 0 give 0x05800000 above the kept bits. A disable
            // value of 2 or more leaves the register alone.
            WriteMacRegister(adapter, kElectricalIdleFilter,
                             (MacRegister(adapter, kElectricalIdleFilter) & 0x3FFFFF) | (kw.rxElecIdleFilterTime & 0xFF) << 24 |
                                 kw.rxElecIdleFilterDisable << 23 | (kw.rxElecIdleFilterMode & 1) << 22);
        }
    }
    return 0;
}

void IndicateWakeReason(PcieAdapter& adapter, std::uint32_t type, std::uint32_t s, bool controllerLost) {
    auto* buffer = static_cast<std::uint8_t*>(adapter.wakePacket);
    // The size check also keeps the room left for the frame, computed further down, from wrapping
    // below zero.
    if (!buffer || adapter.wakePacketSize < kFrameAt) return;
    std::memset(buffer, 0, kFrameAt);
    putHeader(buffer, 1, 20);
    put32(buffer + kReasonType, type);
    if (type != kWakeReasonPacket) {
        // Any reason but a packet, type 0 included, goes out as the fixed part alone, with the
        // info offset and size left zero.
        indicate(adapter, kFrameAt);
        return;
    }
    // A controller that lost its state kept no frame; bit 12 alone is a wake that keeps none.
    if (!(s & kWakeFrameKept) || controllerLost || ((s & 0x1000) && !(s & 0x18F00))) return;
    // Bits 5 and 6 name the receive channel that holds the frame: a status of 0x4C0 gives 2.
    RxQueue* queue = FindRxQueueById(adapter, (s >> 5) & 3);
    // A channel already running has received the frame as any other.
    if (!queue || ConfigureRxChannel(*queue, true, false) != 0) return;
    std::uint32_t length = 0;
    std::uint32_t saved = takeWakeFrame(*queue, buffer + kFrameAt, adapter.wakePacketSize - kFrameAt, length);
    const std::uint32_t id = patternIdOf(adapter, s);
    // A frame that no known pattern explains is reported without its contents; the packet
    // structure still goes out, with both sizes zero.
    if (id == kNoPatternId) length = saved = 0;
    put32(buffer + kReasonInfoOffset, kPacketAt);
    // 160 is the distance from the packet structure to the frame, padding included. With 60 bytes
    // saved, the info size is 220 and the whole indication 244.
    put32(buffer + kReasonInfoSize, saved + 160);
    putHeader(buffer + kPacketAt, 1, 156);
    put32(buffer + kPacketPatternId, id);
    put32(buffer + kPacketOriginalSize, length);
    put32(buffer + kPacketSavedSize, saved);
    put32(buffer + kPacketSavedOffset, kFrameAt - kPacketAt);
    indicate(adapter, saved + kFrameAt);
}

}  // namespace qe1677
