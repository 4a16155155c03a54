// Keeping the adapter alive: NDIS's reset (a work item stops the data path, checks the port,
// brings the chip up again and restarts everything; the reset completes once the link is known),
// the USB error recovery a failed transfer asks for (the pipes are reset and the data path
// restarted, or the port reset and a full reset asked for), and the one-second watchdog, whose
// work reads the device's counters, follows auto-negotiation and the link, completes owed resets
// and runs the link-down power features.

#include <cstring>

#include "drivers/QE1377/ndis6/PhyModels.h"
#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
namespace nt = kern::status;

namespace {

constexpr std::int64_t kFirstTick = -10'000'000;  // 1 s, relative, in 100 ns units
constexpr std::uint32_t kPeriodMs = 1000;
constexpr std::uint32_t kStatusAutoNegComplete = 0x20;
constexpr std::uint32_t kStatusLink = 0x4;
constexpr std::uint8_t kRequestStatistics = 0xA2;
constexpr std::uint32_t kResetRequest = 1u << 21;  // register 0x0C: only a full reset helps
constexpr std::uint16_t kGpioConfig = 0x20;
constexpr std::uint16_t kGpioLow = 0x18;
constexpr std::uint16_t kGpioHigh = 0x1C;

// Reset-completion states.
constexpr std::uint32_t kResetIdle = 0;
constexpr std::uint32_t kResetWaitingForLink = 2;
constexpr std::uint32_t kResetFailed = 4;

void recordHardwareError(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kNoErrorRecording)) adapter.setFlags(flag::kHardwareError);
}

// ---- statistics

enum class Total : std::uint8_t { None, Wide20, Wide32, Narrow20, Narrow32 };

// By counter index (offset / 4): the kind of total kept and the counter's width.
constexpr Total kTotals[kStatisticsCounters] = {
    // 0-24: receive errors; 20 (frames too long) has no total
    Total::Narrow20, Total::Narrow20, Total::Narrow20, Total::Narrow20, Total::Narrow20, Total::None, Total::Narrow20,
    // 28-48: good receive bytes and frames
    Total::Wide32, Total::Wide32, Total::Wide32, Total::Wide20, Total::Wide20, Total::Wide20,
    // 52-80: pause frames and the size buckets
    Total::None, Total::None, Total::None, Total::None, Total::None, Total::None, Total::None, Total::None,
    // 84, 88: energy-efficient receive
    Total::Narrow32, Total::Narrow32,
    // 92-104: transmit errors
    Total::None, Total::Narrow20, Total::Narrow20, Total::None,
    // 108-120: collisions
    Total::Narrow20, Total::Narrow20, Total::Narrow20, Total::Narrow20,
    // 124-144: good transmit bytes and frames
    Total::Wide32, Total::Wide32, Total::Wide32, Total::Wide20, Total::Wide20, Total::Wide20,
    // 148: pause frames
    Total::Narrow20,
    // 152-176: the size buckets
    Total::None, Total::None, Total::None, Total::None, Total::None, Total::None, Total::None,
    // 180, 184: energy-efficient transmit
    Total::Narrow32, Total::Narrow32,
};

std::uint32_t counterAt(const std::uint8_t* block, unsigned index) {
    std::uint32_t value = 0;
    std::memcpy(&value, block + 4 * index, 4);
    return value;
}

// ---- watchdog step 6: what the adapter does while the link stays down

bool detachableModel(const UsbAdapter& adapter) {
    return isPhyM1(adapter) || isPhyM2(adapter) || isPhyM3(adapter) || isPhyM4(adapter);
}

bool phyReportsLink(UsbAdapter& adapter) {
    std::uint32_t value = 0;
    if (isPhyM1(adapter)) return ReadPhyRegister(adapter, 17, &value) == 0 && (value & 0x2);
    return ReadPhyBasicStatus(adapter, &value) == 0 && (value & kStatusLink);
}

std::uint32_t putPhyToSleep(UsbAdapter& adapter) {
    std::uint32_t result = 0;
    if (isPhyM1(adapter)) {
        result = ModifyPhyRegister(adapter, 17, 0, 0x3000);
    } else if (isPhyM4(adapter)) {
        result = ModifyPhyMmdRegister(adapter, 28, 35, 0, 1);
    } else if (isPhyM3(adapter) || isPhyM2(adapter)) {
        result = ModifyPhyRegister(adapter, 28, 0, 0x40);
    }
    if (result != 0) return 1;
    adapter.phyAsleep = 1;
    if (SetPhyWakeEvents(adapter, 6) != 0) return 1;
    if (ModifyMacRegister(adapter, reg::kPowerControl, 0, 0x3) != 0) return 1;
    return ModifyMacRegister(adapter, reg::kPowerControl, 0x40, 0x24);
}

// Before the device leaves the bus: what is to bring it back.
std::uint32_t armLinkWake(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    if (kw.linkWakeModes & 7) {
        if (SetPhyWakeEvents(adapter, kw.linkWakeModes & 7) != 0) return 1;
        if (ModifyMacRegister(adapter, reg::kPowerControl, 0, 0x3) != 0) return 1;
        if (ModifyPhyRegister(adapter, 4, 0, 0x1E0) != 0) return 1;
        if (ModifyPhyRegister(adapter, 9, 0x100, 0x200) != 0) return 1;
        if (WritePhyRegister(adapter, 0, 0x1200) != 0) return 1;
    }
    if (kw.linkWakeModes & 0x80000000) {
        const std::uint32_t g = kw.sdReconnectGpio;
        std::uint32_t result = 0;
        if (g == 12) {
            result = ModifyMacRegister(adapter, kGpioConfig, 0, 0x800080);
            result |= ModifyMacRegister(adapter, kGpioHigh, ~0xF7F7F7FFu, 0);
        } else {
            result = ModifyMacRegister(adapter, kGpioConfig, 0x10000u << g, ((kw.sdReconnectGpioPol << 16) | 1) << g);
            if (g >= 4) {
                result |= ModifyMacRegister(adapter, kGpioHigh, 0x101FF00u << (g - 4), 0);
            } else {
                result |= ModifyMacRegister(adapter, kGpioLow, 0x1110u << g, 0);
            }
        }
        if (result != 0 || WriteMacRegister(adapter, reg::kInterruptStatus, 0xFFF) != 0) return 1;
    }
    return 0;
}

// Answers 1 when a register or PHY access failed (the rest of the run is skipped).
std::uint32_t linkDownFeatures(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    if (adapter.linkWaitCounter >= kw.anegCompleteTimeOut - 1) {
        if (kw.sleepPhyOnLinkDown && !adapter.phyAsleep && putPhyToSleep(adapter) != 0) return 1;
        const std::uint32_t waited = adapter.netDetachCounter++;
        if ((waited == kw.netDetachTimeout && kw.netDetach == 1) || (kw.netDetach == 2 && adapter.powerProfile == 0)) {
            if (kw.sleepPhyOnLinkDown == 0 && armLinkWake(adapter) != 0) return 1;
            if (detachableModel(adapter) && !phyReportsLink(adapter)) {
                adapter.setFlags(flag::kDetaching);
                CompletePendingOidRequest(adapter);
                ModifyMacRegister(adapter, reg::kHwConfig, 0, 0x4000);
            }
        }
    }
    if (adapter.phyAsleep) {
        std::uint32_t value = 0;
        bool awake = false;
        if (isPhyM1(adapter)) {
            awake = ReadPhyRegister(adapter, 17, &value) == 0 && (value & 0x2) && ModifyPhyRegister(adapter, 17, 0x2000, 0) == 0;
        } else if (isPhyM4(adapter)) {
            awake = ReadPhyBasicStatus(adapter, &value) == 0 && (value & kStatusLink) &&
                    ModifyPhyMmdRegister(adapter, 28, 35, 1, 0) == 0;
        } else if (isPhyM3(adapter) || isPhyM2(adapter)) {
            awake = ReadPhyBasicStatus(adapter, &value) == 0 && (value & kStatusLink) && ModifyPhyRegister(adapter, 28, 0x40, 0) == 0;
        }
        if (awake) {
            adapter.phyAsleep = 0;
            if (kw.mediaType < 6) WritePhyRegister(adapter, 0, 0x1200);
            adapter.netDetachCounter = 0;
        }
    }
    return 0;
}

// ---- watchdog

void endAutoNegotiationWait(UsbAdapter& adapter) {
    adapter.autoNegSeconds = static_cast<std::uint8_t>(adapter.autoNegSeconds + 1);
    bool done = adapter.autoNegSeconds >= adapter.kw.anegCompleteTimeOut;
    for (int read = 0; read < 4 && !done; ++read) {
        std::uint32_t status = 0;
        if (ReadPhyRegister(adapter, 1, &status) != 0) break;
        done = status != 0xFFFF && status != 0 && (status & kStatusAutoNegComplete);
    }
    if (!done) return;
    adapter.autoNegPending = 0;
    PollLinkStatus(adapter);
    CompleteOwedReset(adapter, adapter.anyFlag(flag::kLinkDown) ? ndis::status::kAdapterNotReady : ndis::status::kSuccess);
    adapter.resetCompletion = kResetIdle;
}

void followLink(UsbAdapter& adapter) {
    if (adapter.phyAsleep) return;
    std::uint32_t status = 0;
    if (ReadPhyBasicStatus(adapter, &status) != 0) return;
    const bool link = (status & kStatusLink) != 0;
    if (link == adapter.anyFlag(flag::kLinkDown)) PollLinkStatus(adapter);
    if (adapter.linkWaitCounter == adapter.kw.anegCompleteTimeOut - 1 && adapter.anyFlag(flag::kLinkDown)) {
        ApplyLinkState(adapter);
    }
}

void checkResetCompletion(UsbAdapter& adapter) {
    const kern::Irql irql = adapter.lock.acquire();
    NdisStatus status = ndis::status::kSuccess;
    bool complete = false;
    const bool down = adapter.anyFlag(flag::kLinkDown);
    if (!down && (adapter.resetCompletion == 1 || adapter.resetCompletion == kResetWaitingForLink) &&
        !adapter.anyFlag(flag::kResetting)) {
        adapter.resetCompletion = kResetIdle;
        complete = true;
    } else if (down && adapter.resetCompletion == kResetWaitingForLink &&
               adapter.resetWaitCounter == adapter.kw.mpRstCompleteTimeOut) {
        adapter.resetCompletion = kResetFailed;
        status = ndis::status::kAdapterNotReady;
        complete = true;
    }
    adapter.lock.release(irql);
    if (complete) CompleteOwedReset(adapter, status);
}

void advanceCounters(UsbAdapter& adapter) {
    if (++adapter.linkWaitCounter == 0) adapter.linkWaitCounter = adapter.kw.anegCompleteTimeOut;
    if (++adapter.resetWaitCounter == 0) adapter.resetWaitCounter = adapter.kw.mpRstCompleteTimeOut;
}

// ---- reset

// The port must be enabled and connected; it is reset up to three times.
bool portUsable(UsbAdapter& adapter) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint32_t port = 0;
        const kern::NtStatus status = GetUsbPortStatus(adapter, &port);
        if (status == nt::kDeviceNotConnected || status == nt::kNoSuchDevice) {
            adapter.setFlags(flag::kSurpriseRemoved);
            LogEvent(adapter, message::kPortResetFailed);
            return false;
        }
        constexpr std::uint32_t kUsable = kern::kUsbdPortEnabled | kern::kUsbdPortConnected;
        if ((port & kUsable) == kUsable) return true;
        if (adapter.usbDevice && !adapter.anyFlag(flag::kSurpriseRemoved) &&
            kern::ntSuccess(wdf::usbTargetDeviceResetPortSynchronously(*adapter.usbDevice))) {
            return true;
        }
        Sleep(10 * kMs);
    }
    LogEvent(adapter, message::kPortResetFailed);
    return false;
}

// The reset up to the link: the step that failed, or 0.
std::uint32_t resetSteps(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    StopWatchdog(adapter);
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return 2;
    CompletePendingOidRequest(adapter);
    for (int sleep = 0; sleep < 100 && adapter.anyFlag(flag::kInitialising); ++sleep) Sleep(10 * kMs);
    if (adapter.anyFlag(flag::kInitialising)) return 3;
    StopInterruptReader(adapter);
    DisableReceive(adapter);
    StopTransmit(adapter);
    FailQueuedSends(adapter);
    for (int sleep = 0; sleep < 100 && adapter.inFlight.load() > 2; ++sleep) Sleep(10 * kMs);
    if (!portUsable(adapter)) return 5;
    if (InitializeHardware(adapter) != 0) return 6;
    adapter.clearFlags(flag::kResetting);
    if (StartTransmit(adapter) != 0) return 7;
    if (StartReceive(adapter) != 0) return 8;
    if (StartInterruptReader(adapter) != 0) return 9;
    adapter.resetWaitCounter = 0;
    if (kw.mdioDisable & 1) {
        if (kw.defaultLinkStatus & 2) {
            adapter.clearFlags(flag::kLinkDown);
        } else {
            adapter.setFlags(flag::kLinkDown);
        }
        adapter.resetCompletion = kResetIdle;
        if (ApplyLinkState(adapter) != 0) return 10;
    }
    return 0;
}

// ---- USB error recovery

// True when the pipes were reset and the data path restarted, or when nothing more can be done
// (the device is gone); false sends the recovery on to the port reset.
bool restartPipes(UsbAdapter& adapter) {
    StopReceive(adapter);
    ResetTransmit(adapter);
    FailQueuedSends(adapter);
    StopInterruptReader(adapter);
    std::uint32_t port = 0;
    const kern::NtStatus status = GetUsbPortStatus(adapter, &port);
    if (status == nt::kDeviceNotConnected || status == nt::kNoSuchDevice) return true;
    if (!kern::ntSuccess(status)) return false;
    if (!(port & kern::kUsbdPortConnected)) return true;
    if (!(port & kern::kUsbdPortEnabled)) return false;
    if (!kern::ntSuccess(ResetPipe(adapter, adapter.bulkOutPipe)) || StartTransmit(adapter) != 0) return false;
    if (!kern::ntSuccess(ResetPipe(adapter, adapter.bulkInPipe)) || StartReceive(adapter) != 0) return false;
    if (adapter.irq.icbs) {
        if (!kern::ntSuccess(ResetPipe(adapter, adapter.interruptPipe))) return false;
        if (StartInterruptReader(adapter) != 0) return false;
    }
    return true;
}

}  // namespace

void CompleteOwedReset(UsbAdapter& adapter, NdisStatus status) {
    // One atomic test-and-clear: whoever gets there first completes it, exactly once.
    if (adapter.clearFlags(flag::kResetCompletionOwed) & flag::kResetCompletionOwed) {
        ndis::resetComplete(adapter.adapterHandle, status, false);
    }
}

void StartWatchdog(UsbAdapter& adapter) {
    adapter.setFlags(flag::kWatchdogArmed);
    ndis::setTimerObject(adapter.watchdogTimer, kFirstTick, kPeriodMs, nullptr);
}

kern::NtStatus StopWatchdog(UsbAdapter& adapter) {
    adapter.clearFlags(flag::kWatchdogArmed);
    if (adapter.watchdogTimer) ndis::cancelTimerObject(adapter.watchdogTimer);
    for (int sleep = 0; sleep < 100 && adapter.anyFlag(flag::kWatchdogWorkRunning); ++sleep) Sleep(10 * kMs);
    return adapter.anyFlag(flag::kWatchdogWorkRunning) ? kern::status::kUnsuccessful : kern::status::kSuccess;
}

void AccumulateStatistics(UsbAdapter& adapter, const std::uint8_t* block) {
    StatisticsTotals& totals = adapter.statistics;
    for (unsigned i = 0; i < kStatisticsCounters; ++i) {
        if (kTotals[i] == Total::None) continue;
        const std::uint32_t now = counterAt(block, i);
        const std::uint32_t before = counterAt(adapter.lastStatistics.data(), i);
        const bool twenty = kTotals[i] == Total::Wide20 || kTotals[i] == Total::Narrow20;
        const std::uint32_t delta = twenty && now < before ? now + 0x100000 - before : now - before;
        const bool wide = kTotals[i] == Total::Wide20 || kTotals[i] == Total::Wide32;
        totals.counter[i] = wide ? totals.counter[i] + delta : static_cast<std::uint32_t>(totals.counter[i] + delta);
    }
    totals.rxFrames = totals.counter[10] + totals.counter[11] + totals.counter[12];
    totals.rxBytes = totals.counter[7] + totals.counter[8] + totals.counter[9];
    totals.txFrames = totals.counter[34] + totals.counter[35] + totals.counter[36];
    totals.txBytes = totals.counter[31] + totals.counter[32] + totals.counter[33];
    adapter.statisticsBaseline = 0;
    std::memcpy(adapter.lastStatistics.data(), block, kStatisticsBytes);
}

void WatchdogTimerCallback(void*, void* context, void*, void*) {
    auto& adapter = *static_cast<UsbAdapter*>(context);
    adapter.timerLock.acquireAtDpcLevel();
    if (!adapter.anyFlag(flag::kNotReady) && adapter.anyFlag(flag::kWatchdogArmed) &&
        adapter.watchdogWork.queued.exchange(1) == 0) {
        adapter.setFlags(flag::kWatchdogWorkRunning);
        ++adapter.workQueued[kWorkWatchdog];
        ReferenceAdapter(adapter);
        ndis::queueIoWorkItem(adapter.watchdogWork.handle, WatchdogWorkItem, &adapter);
    }
    adapter.timerLock.releaseFromDpcLevel();
}

void WatchdogWorkItem(void* context, NdisHandle) {
    auto& adapter = *static_cast<UsbAdapter*>(context);
    const bool run = adapter.anyFlag(flag::kWatchdogArmed) && !adapter.anyFlag(flag::kNotReady) &&
                     IsChipSupported(adapter);
    bool advance = true;
    if (run) {
        std::uint8_t block[kStatisticsBytes];
        if (adapter.usbDevice && ReadDeviceBlock(adapter, kRequestStatistics, block, kStatisticsBytes) == 0) {
            if (adapter.statisticsBaseline) {
                std::memcpy(adapter.lastStatistics.data(), block, kStatisticsBytes);
                adapter.statisticsBaseline = 0;
            } else {
                AccumulateStatistics(adapter, block);
            }
        }
        // Without PHY management, or while a cable test owns the PHY, the link is left alone and
        // the seconds do not count.
        if ((adapter.kw.mdioDisable & 1) || adapter.anyFlag(flag::kCableTestRunning)) {
            advance = false;
        } else {
            std::uint32_t linkPower = 0;
            if (ReadMacRegister(adapter, reg::kLinkPower, &linkPower) == 0 && (linkPower & 0x20)) {
                AdjustLinkPowerForSpeed(adapter);
            }
            if (adapter.autoNegPending) {
                endAutoNegotiationWait(adapter);
            } else if (!adapter.anyFlag(flag::kResetting) && adapter.linkWaitCounter >= adapter.kw.anegCompleteTimeOut &&
                       adapter.anyFlag(flag::kOidPending)) {
                CompletePendingOidRequest(adapter);
            }
            if (!adapter.anyFlag(flag::kLinkDown) || linkDownFeatures(adapter) == 0) {
                followLink(adapter);
                checkResetCompletion(adapter);
            }
        }
    }
    if (advance) advanceCounters(adapter);
    adapter.clearFlags(flag::kWatchdogWorkRunning);
    adapter.watchdogWork.queued = 0;
    ++adapter.watchdogRuns;
    ++adapter.workFinished[kWorkWatchdog];
    DereferenceAdapter(adapter);
}

NdisStatus RequestReset(UsbAdapter& adapter) {
    if (adapter.anyFlag(flag::kHalting | flag::kResetting)) return ndis::status::kResetInProgress;
    adapter.clearFlags(flag::kWatchdogArmed | flag::kHardwareError);
    adapter.setFlags(flag::kResetting);
    if (adapter.resetWork.queued.exchange(1) == 0) {
        adapter.resetWaitCounter = 0;
        adapter.resetCompletion = kResetWaitingForLink;
        ++adapter.resetsQueued;
        ++adapter.workQueued[kWorkReset];
        ReferenceAdapter(adapter);
        ndis::queueIoWorkItem(adapter.resetWork.handle, ResetWorkItem, &adapter);
    }
    return ndis::status::kPending;
}

NdisStatus MpResetEx(NdisHandle adapterContext, bool* addressingReset) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(adapterContext);
    *addressingReset = false;
    const kern::Irql irql = adapter.lock.acquire();
    const NdisStatus result = RequestReset(adapter);
    if (result == ndis::status::kPending) adapter.setFlags(flag::kResetCompletionOwed);
    adapter.lock.release(irql);
    return result;
}

void ResetWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    const std::uint32_t step = resetSteps(adapter);
    adapter.clearFlags(flag::kResetting);
    adapter.resetWork.queued = 0;
    if (step != 0) {
        CompleteOwedReset(adapter, ndis::status::kHardErrors);
        adapter.resetCompletion = kResetFailed;
        const bool removed = adapter.anyFlag(flag::kSurpriseRemoved);
        LogEvent(adapter, removed ? message::kResetDismissedRemoved : message::kResetFailed, {adapter.flags.load(), step});
    } else if (adapter.kw.mdioDisable & 1) {
        CompleteOwedReset(adapter, ndis::status::kSuccess);
        adapter.resetCompletion = kResetIdle;
    }
    ++adapter.resetsDone;
    ++adapter.workFinished[kWorkReset];
    if (!adapter.anyFlag(flag::kGone)) {
        if (step != 0) recordHardwareError(adapter);
        StartWatchdog(adapter);
    }
    if (step == 0) adapter.clearFlags(flag::kSurpriseRemoved);
    DereferenceAdapter(adapter);
}

void QueueUsbErrorRecovery(UsbAdapter& adapter) {
    if (adapter.recoveryWork.queued.exchange(1) != 0) return;
    ++adapter.recoveriesQueued;
    ++adapter.workQueued[kWorkRecovery];
    ReferenceAdapter(adapter);
    ndis::queueIoWorkItem(adapter.recoveryWork.handle, UsbErrorRecoveryWorkItem, &adapter);
}

void UsbErrorRecoveryWorkItem(void* context, NdisHandle) {
    UsbAdapter& adapter = *static_cast<UsbAdapter*>(context);
    adapter.setFlags(flag::kRecoveryRunning);
    bool portReset = false;
    std::uint32_t status = 0;
    if (adapter.anyFlag(flag::kInitialising | flag::kSurpriseRemoved) || adapter.resetWork.queued.load() != 0) {
        // nothing to do: the reset, or the removal, takes care of the device
    } else if (ReadMacRegister(adapter, reg::kInterruptStatus, &status) != 0) {
        // The device does not answer on its control pipe either: its port is reset.
        portReset = true;
    } else if (status & kResetRequest) {
        recordHardwareError(adapter);
    } else {
        const kern::Irql irql = adapter.lock.acquire();
        if (adapter.anyFlag(flag::kOidPending)) {
            // The OID request finishes first; its deferred worker queues the recovery again.
            adapter.setFlags(flag::kRecoveryDeferred);
            adapter.recoveryWork.queued = 0;
            adapter.clearFlags(flag::kRecoveryRunning);
            adapter.lock.release(irql);
            ++adapter.workFinished[kWorkRecovery];
            DereferenceAdapter(adapter);
            return;
        }
        adapter.lock.release(irql);
        portReset = !restartPipes(adapter);
    }
    if (portReset) {
        StopInterruptReader(adapter);
        ResetTransmit(adapter);
        FailQueuedSends(adapter);
        StopReceive(adapter);
        if (adapter.usbDevice && !adapter.anyFlag(flag::kSurpriseRemoved)) {
            wdf::usbTargetDeviceResetPortSynchronously(*adapter.usbDevice);
        }
        recordHardwareError(adapter);
    }
    adapter.recoveryWork.queued = 0;
    adapter.clearFlags(flag::kRecoveryRunning);
    ++adapter.recoveriesDone;
    ++adapter.workFinished[kWorkRecovery];
    DereferenceAdapter(adapter);
}

}  // namespace qe1377
