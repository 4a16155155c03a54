// The one-second watchdog: its timer queues the watchdog work, which keeps the USB link power
// settings in step with the Ethernet speed, ends the wait for auto-negotiation and follows the
// link. The statistics, the link-down power features and the reset completion are not served
// yet, and neither is NDIS's reset: it answers at once without touching the device.

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace ndis = kern::ndis;

namespace {

constexpr std::int64_t kFirstTick = -10'000'000;  // 1 s, relative, in 100 ns units
constexpr std::uint32_t kPeriodMs = 1000;
constexpr std::uint32_t kStatusAutoNegComplete = 0x20;
constexpr std::uint32_t kStatusLink = 0x4;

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
    adapter.resetCompletion = 0;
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

void advanceCounters(UsbAdapter& adapter) {
    if (++adapter.linkWaitCounter == 0) adapter.linkWaitCounter = adapter.kw.anegCompleteTimeOut;
    if (++adapter.resetWaitCounter == 0) adapter.resetWaitCounter = adapter.kw.mpRstCompleteTimeOut;
}

}  // namespace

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
    // Without PHY management, or while a cable test owns the PHY, the link is left alone and the
    // seconds do not count.
    const bool phyManaged = (adapter.kw.mdioDisable & 1) == 0 && !adapter.anyFlag(flag::kCableTestRunning);
    if (run && phyManaged) {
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
        followLink(adapter);
    }
    if (!run || phyManaged) advanceCounters(adapter);
    adapter.clearFlags(flag::kWatchdogWorkRunning);
    adapter.watchdogWork.queued = 0;
    ++adapter.watchdogRuns;
    ++adapter.workFinished[kWorkWatchdog];
    DereferenceAdapter(adapter);
}

NdisStatus MpResetEx(NdisHandle, bool* addressingReset) {
    *addressingReset = false;
    return ndis::status::kSuccess;
}

}  // namespace qe1377
