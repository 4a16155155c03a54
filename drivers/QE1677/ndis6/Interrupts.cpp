// Interrupt sources, hardware vectors and messages: the mapping built at every hardware bring-up,
// the service routines, the DPCs that run the data path's completions under NDIS's receive
// throttle, interrupt moderation, and the enable/disable handlers.

#include <optional>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Kernel.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// Routes interrupt sources to hardware vectors and vectors to messages, then serves them.
// SetupInterruptVectors rebuilds the mapping in the per-message arrays of the adapter, starting
// with everything on a default message and then moving queues to messages of their own where it
// can. A service routine masks its vector if the hardware does not, and queues a DPC. That DPC
// either calls the handler recorded for the message or loops over the status register and the
// queues. When NDIS's receive throttle stops the work early, the loop leaves its interrupt masked
// and sets a resume flag for the next run. Interrupts are not turned on again by a DPC once the
// adapter is halting or changing to low power.
constexpr std::uint32_t kInterruptStatus = 0x780;
// Enabling and disabling use separate registers that take only the bits to change, so neither
// needs a read first and two processors cannot undo each other's update.
constexpr std::uint32_t kInterruptEnableSet = 0x788;
constexpr std::uint32_t kInterruptEnableClear = 0x78C;
constexpr std::uint32_t kVectorEnableSet = 0x794;
constexpr std::uint32_t kVectorEnableClear = 0x798;
constexpr std::uint32_t kVectorAutoMask = 0x79C;
// The map registers hold one 4-bit vector number per source, with the field of a channel at bit 4
// times its number. The moderation maps use the same layout for timer numbers.
constexpr std::uint32_t kRxVectorMap = 0x7A0;
constexpr std::uint32_t kTxVectorMap = 0x7A4;
constexpr std::uint32_t kOtherVectorMap = 0x7A8;
constexpr std::uint32_t kRxModerationMap = 0x7B0;
constexpr std::uint32_t kTxModerationMap = 0x7B4;
// First of eight timers spaced 4 bytes apart, so timer 3 is at 0x7CC.
constexpr std::uint32_t kModerationTimer0 = 0x7C0;
constexpr std::uint32_t kChannelStatus = 0xC10;

// Sources the default message serves: every receive channel, the transmit channel, DMA events.
constexpr std::uint32_t kDefaultSources = 0x0F010400;
constexpr std::uint32_t kDmaEvent = 0x400;

PcieAdapter& adapterOf(NdisHandle context) { return *static_cast<PcieAdapter*>(context); }

// Silicon conditions from the revision field of 0x000 and the FPGA revision F.
struct Silicon {
    bool revised;
    std::uint32_t fpgaLow;
    std::uint32_t fpgaMinor;  // bits 11:8
    bool fpga;
};

// An fpgaRev of 0x0203 gives fpgaLow 3 and fpgaMinor 2. On revised silicon that is enough for
// handlersUsed and autoMaskAvailable, but not for tenthRegisterBit, which needs a minor of 3 at
// that level. An fpgaRev of 0 means no FPGA, and then only the revision counts.
Silicon siliconOf(const PcieAdapter& adapter) {
    return {((adapter.idRev >> 4) & 0xF) != 0, adapter.fpgaRev & 0xFF,
            (adapter.fpgaRev >> 8) & 0xF, adapter.fpgaRev != 0};
}

bool handlersUsed(const Silicon& s) { return s.revised && (!s.fpga || s.fpgaLow > 2); }
bool autoMaskAvailable(const Silicon& s) {
    return s.revised && (!s.fpga || s.fpgaLow > 3 || (s.fpgaLow == 3 && s.fpgaMinor >= 2));
}
bool tenthRegisterBit(const Silicon& s) {
    return s.revised && (!s.fpga || s.fpgaLow >= 4 || (s.fpgaLow == 3 && s.fpgaMinor >= 3));
}

const ndis::IoInterruptMessageInfo* messageTable(const PcieAdapter& adapter) {
    return static_cast<const ndis::IoInterruptMessageInfo*>(adapter.messageInfo);
}

// Gives the count in the driver's copy of the table, already lowered to the configured limit, and
// 0 when there is no table. It can be smaller than adapter.messageCount.
std::uint32_t grantedMessages(const PcieAdapter& adapter) {
    const ndis::IoInterruptMessageInfo* info = messageTable(adapter);
    return info ? info->messageCount : 0;
}

// Binds a hardware vector to a message: the vector is the index of the MSI-X table entry, and the
// message is what that entry raises from then on.
NdisStatus configureMsixTableEntry(PcieAdapter& adapter, std::uint32_t message,
                                   std::uint32_t vector) {
    ndis::MsixConfigParameters p;
    p.header = {ndis::object_type::kDefault, 1, 0x10};
    p.configOperation = ndis::MsixTableOperation::SetTableEntry;
    p.tableEntry = vector;
    p.messageNumber = message;
    return ndis::configMsixTableEntry(adapter.adapterHandle, &p);
}

void disableVector(PcieAdapter& adapter, std::uint32_t vector) {
    WriteMacRegister(adapter, kVectorEnableClear, 1u << vector);
    // The read forces the posted write out to the device, so the vector is really masked when this
    // returns.
    MacRegister(adapter, kInterruptStatus);
}

void enableVector(PcieAdapter& adapter, std::uint32_t vector) {
    WriteMacRegister(adapter, kVectorEnableSet, 1u << vector);
}

// A DPC still queued when the adapter halts or enters low power runs after the shutdown or the
// power transition turned the interrupts off: it must not turn them on again, with no one left
// to serve them.
bool interruptsStayOff(const PcieAdapter& adapter) {
    return adapter.anyFlag(flag::kGone | flag::kLowPowerTransition);
}

// The end of a message's DPC: its vector unmasked again, unless the interrupts stay off.
void reenableMessage(PcieAdapter& adapter, std::uint32_t message) {
    if (!interruptsStayOff(adapter)) enableVector(adapter, adapter.messageVector[message]);
}

using VectorHandler = void (*)(PcieAdapter& adapter, std::uint32_t message,
                               ndis::ReceiveThrottleParameters& throttle, void* queue);

// Bit 0 selects one shared timer and bit 1 has the DPC restart it. So 2 restarts the timer of each
// serviced queue, 3 restarts timer 0 once per DPC, and 0 and 1 restart nothing here.
std::uint32_t moderationMode(const PcieAdapter& adapter) {
    return adapter.kw.irqAbsDeassertionConfig & 3;
}

// Starts moderation timer `timer` again for its next hold-off.
void rearmTimer(PcieAdapter& adapter, std::uint32_t timer) {
    // The hold-off has 13 bits. The extra bit 0x20000 is written only on a restart; the first
    // programming in SetupInterruptVectors leaves it out.
    WriteMacRegister(adapter, kModerationTimer0 + 4 * timer,
                     (adapter.kw.irqAbsDeassertionTime & 0x1FFF) | 0x20000);
}

// Runs the completions of the queues `message` serves (every queue for the line interrupt):
// those whose bit is among `sources`, and those with work left from an earlier run.
void serviceQueues(PcieAdapter& adapter, std::optional<std::uint32_t> message,
                   std::uint32_t sources, ndis::ReceiveThrottleParameters& throttle,
                   std::uint64_t time) {
    const bool timerPerQueue = moderationMode(adapter) == 2;
    for (RxQueue* queue : adapter.rxQueues) {
        if (!queue || (message && queue->message != *message)) continue;
        const kern::Irql irql = queue->lock.acquire();
        // The status bit alone is not enough: a run cut short by the throttle can leave entries on
        // the ready list or completions between head and the written-back head after the bit has
        // gone. The lock covers only this check and is released before the completions run.
        const bool work = (sources & queue->params.interruptBit) || !isEmpty(queue->ready) ||
                          queue->head != writtenBackHead(queue->headWriteBack);
        queue->lock.release(irql);
        if (!work) continue;
        ProcessRxCompletions(*queue, throttle, time);
        if (timerPerQueue) rearmTimer(adapter, queue->moderationTimer);
    }
    for (TxQueue* queue : adapter.txQueues) {
        if (!queue || (message && queue->message != *message)) continue;
        // A transmit queue has no ready list to look at, so a set status bit or a head that lags
        // behind the written-back one is all that counts as work.
        if (!(sources & queue->params.interruptBit) &&
            queue->head == writtenBackHead(queue->headWriteBack)) {
            continue;
        }
        ProcessTxCompletions(*queue, throttle, time);
        if (timerPerQueue) rearmTimer(adapter, queue->moderationTimer);
    }
}

// Pairs the first free message with the lowest free vector and records both. It returns false with
// the driver's bookkeeping unchanged if either is missing or the table entry cannot be set, so the
// caller can fall back to the default message.
bool assignInterruptVector(PcieAdapter& adapter, std::uint32_t* message, std::uint32_t* vector,
                           std::uint64_t processors, VectorHandler handler, void* context) {
    const ndis::IoInterruptMessageInfo* info = messageTable(adapter);
    std::uint32_t m = 0;
    // The processor set must match exactly here. A message aimed at processors 0 and 1 does not
    // serve a request for processor 0 alone, unlike in RetargetInterruptVector, where an overlap
    // is enough.
    while (m < info->messageCount &&
           (adapter.messageInUse[m] || info->messageInfo[m].targetProcessorSet != processors)) {
        ++m;
    }
    std::uint32_t v = 0;
    while (v < kMaxMessages && (adapter.vectorsInUse & (1u << v))) ++v;
    if (m == info->messageCount || v == kMaxMessages) return false;
    // With message 2 and vector 1, table entry 1 is made to raise message 2. Equal numbers need no
    // change to the table.
    if (m != v && configureMsixTableEntry(adapter, m, v) != ndis::status::kSuccess) return false;
    adapter.messageInUse[m] = 1;
    adapter.vectorsInUse |= 1u << v;
    ++adapter.vectorsAssigned;
    adapter.messageVector[m] = v;
    // Without this the handler stays 0, and MpMessageDpc serves the message through its general
    // loop and the source mask.
    if (handlersUsed(siliconOf(adapter))) {
        adapter.messageHandler[m] = reinterpret_cast<std::uintptr_t>(handler);
        adapter.messageHandlerContext[m] = reinterpret_cast<std::uintptr_t>(context);
    }
    *message = m;
    *vector = v;
    return true;
}

void setField(std::uint32_t& word, std::uint32_t index, std::uint32_t value) {
    // Replaces one 4-bit field and keeps the rest: index 2 and value 3 turn 0x1111 into 0x1311.
    word = (word & ~(0xFu << (4 * index))) | (value & 0xF) << (4 * index);
}

}  // namespace

void DisableInterrupts(PcieAdapter& adapter) {
    WriteMacRegister(adapter, kInterruptEnableClear, 1);
    // Reading back pushes the write out to the device before the caller goes on, which matters to
    // MpIsr, whose interrupt line should drop before it returns.
    MacRegister(adapter, kInterruptStatus);
}

void MpEnableInterrupt(NdisHandle adapterContext) {
    WriteMacRegister(adapterOf(adapterContext), kInterruptEnableSet, 1);
}

void MpDisableInterrupt(NdisHandle adapterContext) { DisableInterrupts(adapterOf(adapterContext)); }

void MpEnableMessageInterrupt(NdisHandle adapterContext, std::uint32_t messageId) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    enableVector(adapter, adapter.messageVector[messageId]);
}

void MpDisableMessageInterrupt(NdisHandle adapterContext, std::uint32_t messageId) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    disableVector(adapter, adapter.messageVector[messageId]);
}

// Claims the line interrupt only if the device raised it, since other devices may share the line.
// It then masks the device until MpDpc has finished.
bool MpIsr(NdisHandle adapterContext, bool* queueDefaultInterruptDpc, std::uint32_t*) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    *queueDefaultInterruptDpc = false;
    if ((MacRegister(adapter, kInterruptStatus) & 1) == 0) return false;
    *queueDefaultInterruptDpc = true;
    DisableInterrupts(adapter);
    return true;
}

bool MpMessageIsr(NdisHandle adapterContext, std::uint32_t messageId,
                  bool* queueDefaultInterruptDpc, std::uint32_t*) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    // Skipped where the hardware masks the vector itself, which saves a register write and a read
    // on every interrupt. A message belongs to this device alone, so it is always claimed.
    if (adapter.messageIsrMustMask[messageId]) {
        disableVector(adapter, adapter.messageVector[messageId]);
    }
    *queueDefaultInterruptDpc = true;
    return true;
}

// Serves every queue for the line interrupt, reading the status again after each pass so that work
// arriving meanwhile is handled before the interrupt is enabled.
void MpDpc(NdisHandle adapterContext, NdisHandle, void* throttleParameters, void*) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    auto& throttle = *static_cast<ndis::ReceiveThrottleParameters*>(throttleParameters);
    const std::uint64_t time = InterruptTime();
    while (true) {
        const std::uint32_t sources = MacRegister(adapter, kInterruptStatus) & kDefaultSources;
        // lineResume forces one pass even if the status reads zero, because the work left by a
        // throttled run may no longer have a status bit. Without it those packets would wait for
        // the next interrupt.
        if ((sources == 0 && !adapter.lineResume) || throttle.moreNblsPending) break;
        adapter.lineResume = 0;
        if (sources & kDmaEvent) {
            ClearChannelInterruptStatus(adapter);
            break;
        }
        serviceQueues(adapter, std::nullopt, sources, throttle, time);
    }
    if (moderationMode(adapter) == 3) rearmTimer(adapter, 0);
    // With more to indicate the interrupts stay off: NDIS runs this DPC again.
    adapter.lineResume = throttle.moreNblsPending;
    if (throttle.moreNblsPending) return;
    if (!interruptsStayOff(adapter)) MpEnableInterrupt(adapterContext);
}

// Has two routes. A message with a recorded handler is served by that alone, including its
// moderation and unmasking; others loop over the sources in their mask, as MpDpc does for the
// line.
void MpMessageDpc(NdisHandle adapterContext, std::uint32_t messageId, NdisHandle,
                  void* throttleParameters, void*) {
    PcieAdapter& adapter = adapterOf(adapterContext);
    auto& throttle = *static_cast<ndis::ReceiveThrottleParameters*>(throttleParameters);
    if (adapter.messageHandler[messageId]) {
        auto handler = reinterpret_cast<VectorHandler>(adapter.messageHandler[messageId]);
        handler(adapter, messageId, throttle,
                reinterpret_cast<void*>(adapter.messageHandlerContext[messageId]));
        return;
    }
    const std::uint64_t time = InterruptTime();
    while (true) {
        const std::uint32_t sources =
            MacRegister(adapter, kInterruptStatus) & adapter.messageSourceMask[messageId];
        if (sources == 0 && !adapter.messageResume[messageId]) break;
        if (throttle.moreNblsPending) break;
        adapter.messageResume[messageId] = 0;
        // Only the default message clears the DMA event, and doing so ends the loop without
        // servicing queue bits from the same status read.
        if ((sources & kDmaEvent) && messageId == adapter.defaultMessage) {
            ClearChannelInterruptStatus(adapter);
            break;
        }
        serviceQueues(adapter, messageId, sources, throttle, time);
    }
    if (moderationMode(adapter) == 3) rearmTimer(adapter, 0);
    adapter.messageResume[messageId] = throttle.moreNblsPending;
    // A throttled run leaves the vector masked, and the resume flag set just above makes the next
    // run start on the leftovers.
    if (!throttle.moreNblsPending) reenableMessage(adapter, messageId);
}

namespace {

// A queue's own message: its completions, the moderation re-arm, and the unmask when the
// completion did not unmask through the tail write.
template <class Queue, class Completions>
void serviceVector(PcieAdapter& adapter, std::uint32_t message, Queue& queue,
                   ndis::ReceiveThrottleParameters& throttle, Completions completions) {
    completions(queue, throttle, InterruptTime());
    if (moderationMode(adapter) == 2) rearmTimer(adapter, queue.moderationTimer);
    if (moderationMode(adapter) == 3) rearmTimer(adapter, 0);
    // Set when the completion routine leaves the unmasking to this point. It is cleared after use
    // so that a later run does not unmask a vector whose tail write already did.
    if (queue.unmaskOwed) {
        reenableMessage(adapter, message);
        queue.unmaskOwed = 0;
    }
}

}  // namespace

// The context must be the receive queue that placeQueue or RetargetInterruptVector recorded for
// this message, as the cast is unchecked. ServiceTxVector relies on the same for transmit queues.
void ServiceRxVector(PcieAdapter& adapter, std::uint32_t message,
                     ndis::ReceiveThrottleParameters& throttle, void* context) {
    serviceVector(adapter, message, *static_cast<RxQueue*>(context), throttle, ProcessRxCompletions);
}

void ServiceTxVector(PcieAdapter& adapter, std::uint32_t message,
                     ndis::ReceiveThrottleParameters& throttle, void* context) {
    serviceVector(adapter, message, *static_cast<TxQueue*>(context), throttle, ProcessTxCompletions);
}

// Moves a vector to a free message that targets at least one of the wanted processors. The vector
// number stays the same, so the source maps in the hardware need no change. It returns false and
// leaves the queue on its old message if none is free or the table entry cannot be set.
bool RetargetInterruptVector(PcieAdapter& adapter, std::uint32_t vector, std::uint64_t processors,
                             std::uint32_t* message, void* queue) {
    const ndis::IoInterruptMessageInfo* info = messageTable(adapter);
    if (!info) return false;
    const std::uint32_t old = *message;
    const bool oldValid = old < adapter.messageCount && adapter.messageInUse[old];
    // Goes on if either the old message is in use or the vector is known to be assigned; with
    // neither there is nothing to move.
    if (!oldValid && !(vector < kNoVector && (adapter.vectorsInUse & (1u << vector)))) return false;
    std::uint32_t m = 0;
    while (m < info->messageCount &&
           (adapter.messageInUse[m] || (info->messageInfo[m].targetProcessorSet & processors) == 0)) {
        ++m;
    }
    if (m == info->messageCount) return false;
    // The vector is masked while its table entry changes, so that no interrupt is raised through a
    // half-changed route.
    disableVector(adapter, vector);
    const bool moved = configureMsixTableEntry(adapter, m, vector) == ndis::status::kSuccess;
    if (moved) {
        adapter.messageInUse[m] = 1;
        adapter.messageVector[m] = vector;
        // The new message takes over sources and handler before the old one is cleared, so the DPC
        // knows what to serve as soon as the vector is unmasked.
        adapter.messageSourceMask[m] = oldValid ? adapter.messageSourceMask[old] : 0;
        if (handlersUsed(siliconOf(adapter)) && oldValid) {
            adapter.messageHandler[m] = adapter.messageHandler[old];
            adapter.messageHandlerContext[m] = reinterpret_cast<std::uintptr_t>(queue);
        }
        if (oldValid) {
            adapter.messageInUse[old] = 0;
            adapter.messageVector[old] = kNoVector;
            adapter.messageSourceMask[old] = 0;
            adapter.messageHandler[old] = adapter.messageHandlerContext[old] = 0;
        }
        *message = m;
    }
    // Runs after success and failure alike: *message is the new message if the move worked and the
    // old one if not, so the vector masked above is turned on again either way.
    if (*message < adapter.messageCount && adapter.messageVector[*message] < kNoVector) {
        enableVector(adapter, adapter.messageVector[*message]);
    }
    return moved;
}

std::uint64_t InterruptTime() { return kern::interruptTime(); }

// Runs at each hardware bring-up. It picks the default message, points every source at it, then
// gives queues their own messages where possible. Failure to bind the default vector is returned
// at the end, while a queue that finds no message simply shares the default one.
NdisStatus SetupInterruptVectors(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    WriteMacRegister(adapter, kChannelStatus, 0xF100);
    if (kw.irqAbsDeassertionTime != 0) {
        WriteMacRegister(adapter, kModerationTimer0, kw.irqAbsDeassertionTime & 0x1FFF);
    }
    const std::uint32_t messages = adapter.messageInterrupts ? grantedMessages(adapter) : 0;
    if (messages == 0) {
        if (kw.irqAbsDeassertionTime != 0) {
            // With a line interrupt every queue uses timer 0: the four receive fields and the
            // first transmit field are zero.
            WriteMacRegister(adapter, kRxModerationMap, 0xFFFF0000);
            WriteMacRegister(adapter, kTxModerationMap, 0xFFFFFFF0);
        }
        return ndis::status::kSuccess;
    }

    // The mapping is rebuilt from nothing at every bring-up.
    for (std::uint32_t m = 0; m < adapter.messageCount; ++m) {
        adapter.messageInUse[m] = 0;
        adapter.messageSourceMask[m] = 0;
        adapter.messageVector[m] = kNoVector;
        adapter.messageHandler[m] = adapter.messageHandlerContext[m] = 0;
    }
    adapter.vectorsInUse = 0;
    adapter.vectorsAssigned = 0;

    const Silicon silicon = siliconOf(adapter);
    NdisStatus result = ndis::status::kSuccess;
    std::uint32_t message = 0;
    std::uint32_t vector = 0;
    bool found = false;
    // A configured default message is used if it was granted. Otherwise a free one aimed at
    // exactly all the active processors is looked for, and failing that message 0 and vector 0 are
    // taken.
    if (kw.defaultMessageId < messages) {
        message = kw.defaultMessageId;
        vector = kw.defaultMsiHwVector;
    } else {
        found = assignInterruptVector(adapter, &message, &vector, adapter.activeProcessorMask,
                                      nullptr, nullptr);
        if (!found) message = vector = 0;
    }
    // assignInterruptVector has already done this bookkeeping when it succeeded, so it is done by
    // hand only for the other two cases.
    if (!found) {
        adapter.vectorsInUse = 1u << vector;
        adapter.vectorsAssigned = 1;
        adapter.messageInUse[message] = 1;
        adapter.messageVector[message] = vector;
        if (message != vector) result = configureMsixTableEntry(adapter, message, vector);
    }
    adapter.defaultMessage = message;
    adapter.defaultVector = vector;
    adapter.messageSourceMask[message] = kDefaultSources;
    adapter.messageIsrMustMask[message] = 1;

    // Every source starts on the default vector: the four receive channels, the transmit
    // channel and the six other sources.
    std::uint32_t rxMap = 0, txMap = 0, other = 0;
    // With default vector 2 the receive map becomes 0x2222, the transmit field 0x2 and the other
    // six 0x222222. The writes below keep the register bits above these fields.
    for (std::uint32_t i = 0; i < 4; ++i) setField(rxMap, i, vector);
    setField(txMap, 0, vector);
    for (std::uint32_t i = 0; i < 6; ++i) setField(other, i, vector);
    WriteMacRegister(adapter, kRxVectorMap, (MacRegister(adapter, kRxVectorMap) & ~0xFFFFu) | rxMap);
    WriteMacRegister(adapter, kTxVectorMap, (MacRegister(adapter, kTxVectorMap) & ~0xFu) | txMap);
    WriteMacRegister(adapter, kOtherVectorMap,
                     (MacRegister(adapter, kOtherVectorMap) & ~0xFFFFFFu) | other);

    std::uint32_t rxModeration = MacRegister(adapter, kRxModerationMap);
    std::uint32_t txModeration = MacRegister(adapter, kTxModerationMap);
    std::uint32_t nextTimer = 0;
    std::uint32_t nextProcessor = 0;  // receive queues take the active processors in turn
    // Searches upwards and wraps after 63. With processors 0, 1 and 3 active, a start at 2 finds
    // 3, and the following start at 4 wraps round to 0.
    auto lowestFrom = [&](std::uint32_t from) {
        for (std::uint32_t p = 0; p < 64; ++p) {
            const std::uint32_t candidate = (from + p) % 64;
            if (adapter.activeProcessorMask & (std::uint64_t{1} << candidate)) return candidate;
        }
        return 0u;
    };

    auto placeQueue = [&](bool transmit, std::uint32_t channel, std::uint32_t interruptBit,
                          std::uint32_t tenthRegister, std::uint32_t& queueMessage,
                          std::uint32_t& moderationTimer, std::uint8_t& softwareClear,
                          std::uint8_t& doorbell, void* queue) {
        // The message kept from an earlier bring-up counts only if it is in use in the new
        // mapping; otherwise the queue asks for one of its own.
        if (queueMessage >= adapter.messageCount || !adapter.messageInUse[queueMessage]) {
            std::uint64_t processors = adapter.activeProcessorMask;
            // A receive queue asks for a message aimed at one processor, taking the next active
            // one each time, which spreads the receive load. A transmit queue asks for one aimed
            // at all the active processors.
            if (!transmit) {
                const std::uint32_t p = lowestFrom(nextProcessor);
                processors = std::uint64_t{1} << p;
                nextProcessor = p + 1;
            }
            std::uint32_t m = 0, v = 0;
            if (assignInterruptVector(adapter, &m, &v, processors,
                                      transmit ? ServiceTxVector : ServiceRxVector, queue)) {
                queueMessage = m;
                adapter.messageSourceMask[m] |= interruptBit;
            } else {
                // Sharing the default message needs no change to the source mask, because that
                // message starts out with all the default sources.
                queueMessage = message;
            }
        }
        const std::uint32_t queueVector = adapter.messageVector[queueMessage];
        if (transmit) {
            WriteMacRegister(adapter, kTxVectorMap,
                             (MacRegister(adapter, kTxVectorMap) & ~(0xFu << (4 * channel))) |
                                 queueVector << (4 * channel));
        } else {
            WriteMacRegister(adapter, kRxVectorMap,
                             (MacRegister(adapter, kRxVectorMap) & ~(0xFu << (4 * channel))) |
                                 queueVector << (4 * channel));
        }
        if (queueMessage == message) {
            softwareClear = 1;
        } else {
            // Once a queue has its own message the default one must stop answering for it, or both
            // DPCs would service the same queue.
            adapter.messageSourceMask[message] &= ~interruptBit;
            if (autoMaskAvailable(silicon)) {
                WriteMacRegister(adapter, kVectorAutoMask,
                                 MacRegister(adapter, kVectorAutoMask) | 1u << queueVector);
                adapter.messageIsrMustMask[queueMessage] = 0;
            } else {
                adapter.messageIsrMustMask[queueMessage] = 1;
            }
            // Where the silicon supports it, the queue's tenth register gets bit 0x8, and the two
            // flags switch the queue from clearing in software to re-enabling through the
            // doorbell.
            if (tenthRegisterBit(silicon)) {
                WriteMacRegister(adapter, tenthRegister,
                                 MacRegister(adapter, tenthRegister) | 0x8);
                softwareClear = 0;
                doorbell = 1;
            }
        }
        enableVector(adapter, queueVector);
        if (kw.irqAbsDeassertionTime != 0) {
            std::uint32_t timer = 0;
            if ((kw.irqAbsDeassertionConfig & 1) == 0) {
                // Incremented before use, so the first queue gets timer 1 and timer 0 comes up
                // only with the eighth. When bit 0 of the configuration is set, all queues stay on
                // timer 0.
                nextTimer = (nextTimer + 1) % 8;
                timer = nextTimer;
                WriteMacRegister(adapter, kModerationTimer0 + 4 * timer,
                                 kw.irqAbsDeassertionTime & 0x1FFF);
            }
            moderationTimer = timer;
            if (transmit) {
                setField(txModeration, channel, timer);
                WriteMacRegister(adapter, kTxModerationMap, txModeration);
            } else {
                setField(rxModeration, channel, timer);
                WriteMacRegister(adapter, kRxModerationMap, rxModeration);
            }
        }
    };
    // Transmit queues are placed first and so have first choice of messages and timers. With one
    // transmit and two receive queues and separate timers, they get 1, 2 and 3 in that order.
    for (TxQueue* q : adapter.txQueues) {
        if (!q) continue;
        placeQueue(true, q->params.channel, q->params.interruptBit, q->params.registers[9],
                   q->message, q->moderationTimer, q->softwareClear, q->doorbellReenable, q);
    }
    for (RxQueue* q : adapter.rxQueues) {
        if (!q) continue;
        placeQueue(false, q->params.channel, q->params.interruptBit, q->params.registers[9],
                   q->message, q->moderationTimer, q->softwareClear, q->doorbellReenable, q);
    }

    // Checked only now, because placing the queues may have taken sources away from the default
    // message. This also settles whether its service routine must mask by hand, which was set
    // provisionally above.
    if (adapter.messageSourceMask[message] != 0) {
        if (autoMaskAvailable(silicon)) {
            WriteMacRegister(adapter, kVectorAutoMask,
                             MacRegister(adapter, kVectorAutoMask) | 1u << vector);
            adapter.messageIsrMustMask[message] = 0;
        } else {
            adapter.messageIsrMustMask[message] = 1;
        }
        enableVector(adapter, vector);
    }
    return result;
}

// Polls PHY register 1, the basic status register, up to four times for bit 5, which reports
// completed negotiation. A failed read ends the poll at once with false.
bool IsAutoNegotiationComplete(PcieAdapter& adapter) {
    for (int read = 0; read < 4; ++read) {
        std::uint32_t status = 0;
        if (ReadPhyRegister(adapter, 1, &status) != 0) return false;
        // A reading of 0xFFFF has bit 5 set but is what an absent PHY returns, so it must be ruled
        // out first. A status of 0x796D counts as complete and 0x7949 does not.
        if (status != 0 && status != 0xFFFF && (status & 0x20)) return true;
    }
    return false;
}

}  // namespace qe1677
