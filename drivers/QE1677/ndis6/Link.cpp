// The link as the PHY has it and as NDIS is told: the periodic watchdog and its work item, link
// resolution after negotiation, the link indication, the reset work item and the statistics.

#include <cstring>

#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// mSleep takes microseconds, hence the factor 1000 at each use. The waiting loops give up after
// 100 sleeps, about one second.
constexpr std::uint32_t kSleepMs = 10;
constexpr std::uint32_t kMacControl = 0x100;

// The PHY tests compare different identifiers, so at most one matches an adapter and the order of
// the branches that use them does not matter.
bool isMakerPhy(const PcieAdapter& adapter, std::uint8_t model) {
    return adapter.phyId == 0x800F && adapter.phyModel == model;
}
bool isZarvoPhy(const PcieAdapter& adapter) {
    return adapter.phyId == 0x8083 && adapter.phyModel == 35;
}
bool isQp5704(const PcieAdapter& adapter) { return adapter.phyId == 0x10A1; }

// Sets reset needed; asks NDIS for a reset unless one was needed or running already. With the
// hang check, NDIS learns of it there.
void requestReset(PcieAdapter& adapter) {
    // setFlags returns the flags as they were before, which shows whether a reset was already
    // needed or running. Repeated errors thus lead to one request to NDIS.
    const std::uint32_t before = adapter.setFlags(flag::kResetNeeded);
    if (!kHangCheck && (before & flag::kResetPendingOrRunning) == 0) ndis::resetMiniport(adapter.adapterHandle);
}

// Clears bits 3:0 of the EEE inhibit register (read, write, read).
std::uint32_t releaseEeeInhibit(PcieAdapter& adapter) {
    constexpr std::uint32_t kSpec = 0x20011;
    std::uint32_t value = 0;
    // Each step runs only if the one before it succeeded, so a failed read cannot lead to a write
    // of a made-up value. The caller gets the first error, or 0.
    std::uint32_t result = ReadPhyRegister(adapter, kSpec, &value);
    if (result == 0) result = WritePhyRegister(adapter, kSpec, value & ~0xFu);
    if (result == 0) result = ReadPhyRegister(adapter, kSpec, &value);
    return result;
}

void completeOwedReset(PcieAdapter& adapter, NdisStatus status) {
    // The bit is cleared and its old value tested in one expression, so a second call finds it
    // gone. NDIS must get exactly one completion per reset, and both the link code and the reset
    // work item come through here.
    if (adapter.clearFlags(flag::kResetCompletionOwed) & flag::kResetCompletionOwed) {
        ndis::resetComplete(adapter.adapterHandle, status, false);
    }
}

std::uint32_t pauseFunctions(const PcieAdapter& adapter) {
    // The four return values follow the NDIS numbering of pause functions, which differs from that
    // of the FlowControl keyword.
    if (!adapter.txPause && !adapter.rxPause) return 0;  // unsupported
    if (adapter.txPause && !adapter.rxPause) return 1;   // send only
    if (!adapter.txPause && adapter.rxPause) return 2;   // receive only
    return 3;
}

// Pause resolution from the local advertisement and the partner's ability (register 4 and 5).
void resolvePause(PcieAdapter& adapter, std::uint32_t local, std::uint32_t partner) {
    // Bit 10 announces symmetric pause and bit 11 asymmetric pause, in both registers.
    const bool lPause = local & 0x400, lAsym = local & 0x800;
    const bool pPause = partner & 0x400, pAsym = partner & 0x800;
    bool tx = false, rx = false;
    // With both bits advertised, a partner with symmetric pause gives both directions. A partner
    // with just the asymmetric bit gives receive only: it sends pause frames but does not obey
    // them.
    if (lPause && lAsym) {
        if (pPause) {
            tx = rx = true;
        } else if (pAsym) {
            rx = true;
        }
    } else if (lPause) {
        // Symmetric pause alone is all or nothing.
        tx = rx = pPause;
    } else if (lAsym) {
        // Asymmetric pause alone can only yield transmit, and needs a partner that advertises both
        // bits.
        tx = pPause && pAsym;
    }
    adapter.txPause = tx;
    adapter.rxPause = rx;
}

// Used where nothing is negotiated: 1 means both directions, 2 transmit, 3 receive, and 0 neither.
void pauseFromFlowControl(PcieAdapter& adapter) {
    const std::uint32_t fc = adapter.kw.flowControl;
    adapter.txPause = fc == 1 || fc == 2;
    adapter.rxPause = fc == 1 || fc == 3;
}

// Runs once per watchdog pass, after the checks, so the checks see the counts of the previous
// pass.
void advanceCounters(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    // On overflow the counter is put at the timeout instead of 0; otherwise a long-settled link
    // would look as if its wait had just begun.
    if (++adapter.linkCounter == 0) adapter.linkCounter = kw.anegCompleteTimeOut;
    if (++adapter.resetCounter == 0) adapter.resetCounter = kw.mpRstCompleteTimeOut;
    // Stops at 0, which means no release is due. The watchdog acts when the value is 1.
    if (adapter.eeeInhibitCountdown) --adapter.eeeInhibitCountdown;
}

}  // namespace

// Tells NDIS the link state and remembers what was told in lastMediaState. The receive queues are
// also visited: before the indication when the link was and stays not connected, and after it when
// the link has just become connected.
void IndicateLinkState(PcieAdapter& adapter, std::uint32_t mediaState) {
    const Keywords& kw = adapter.kw;
    if (adapter.lastMediaState != kMediaConnected && mediaState != kMediaConnected) {
        for (RxQueue* queue : adapter.rxQueues) {
            // Slots of rxQueues can be empty, so each is tested. The call passes no new frames.
            if (queue) IndicateReceivedFrames(*queue, nullptr, 0);
        }
    }
    ndis::LinkState state{};
    state.header = {ndis::object_type::kDefault, 1, 40};
    state.mediaConnectState = mediaState;
    // NDIS counts half duplex as 1 and full duplex as 2.
    state.mediaDuplexState = adapter.linkDuplex == kDuplexFull ? 2 : 1;
    // NDIS expects bits per second here, so the factor takes GetLinkSpeed to count in units of 100
    // bit/s: 10,000,000 becomes 1 Gb/s.
    state.xmitLinkSpeed = state.rcvLinkSpeed = GetLinkSpeed(adapter) * 100;
    state.pauseFunctions = pauseFunctions(adapter);
    // The flags tell NDIS that both speeds and duplex were negotiated, with 0x8 added for pause. A
    // fixed *SpeedDuplex leaves them 0.
    if (kw.speedDuplex == 0) state.autoNegotiationFlags = kw.flowControl ? 0xF : 0x7;

    ndis::StatusIndication indication;
    indication.header = {ndis::object_type::kStatusIndication, 1, 0x70};
    indication.sourceHandle = adapter.adapterHandle;
    indication.statusCode = ndis::status::kLinkState;
    // The buffer is a local variable, so it is valid just until this function returns.
    indication.statusBuffer = &state;
    indication.statusBufferSize = sizeof state;
    // The earlier state is saved because lastMediaState is overwritten before the comparison
    // below.
    const std::uint32_t last = adapter.lastMediaState;
    ndis::indicateStatusEx(adapter.adapterHandle, &indication);
    adapter.lastMediaState = mediaState;
    if (last != kMediaConnected && mediaState == kMediaConnected) {
        for (RxQueue* queue : adapter.rxQueues) {
            if (queue) IndicateReceivedFrames(*queue, nullptr, 0);
        }
    }
}

// Carries out the state that kLinkDown describes, so callers set or clear that flag first. A PHY
// error is returned, and then neither the pending request is completed nor the link indicated.
std::uint32_t ApplyLinkState(PcieAdapter& adapter) {
    Keywords& kw = adapter.kw;
    std::uint32_t phyResult = 0;
    std::uint32_t mediaState = kMediaConnected;
    if (adapter.anyFlag(flag::kLinkDown)) {
        mediaState = kMediaDisconnected;
        const bool forced100 = kw.mediaType == 8 || kw.mediaType == 9;
        // 1 applies the step to any PHY and 2 just to the models named here; 0 turns it off.
        const bool fix = kw.enableZarvo100LngCblClrFix == 1 ||
                         (kw.enableZarvo100LngCblClrFix == 2 &&
                          (isZarvoPhy(adapter) ||
                           (isMakerPhy(adapter, 19) && adapter.phyRevision <= 1)));
        if (forced100 && (kw.mdioDisable & 1) == 0 && fix) {
            std::uint32_t control = 0;
            phyResult = ReadPhyRegister(adapter, 0, &control);
            if (phyResult == 0) {
                // Bits 13 and 6 select the speed in the PHY control register. Clearing both
                // selects 10 Mb/s, and setting bit 13 again in the next write returns to 100 Mb/s,
                // so the PHY passes through a speed change.
                WritePhyRegister(adapter, 0, control & ~0x2040u);
                phyResult = WritePhyRegister(adapter, 0, (control & ~0x2040u) | 0x2000);
                // A failed write asks for a reset, unless the device is gone and could not carry
                // one out.
                if (phyResult != 0 && !adapter.anyFlag(flag::kGone)) requestReset(adapter);
            }
        }
        if (adapter.eeeInUse) {
            WriteMacRegister(adapter, kMacControl, MacRegister(adapter, kMacControl) & ~(1u << 17));
            adapter.eeeInUse = 0;
            // A countdown still running means the inhibit bits are set. They are released now,
            // since the watchdog releases them only while EEE is in use and that has just ended.
            if ((isZarvoPhy(adapter) || isMakerPhy(adapter, 19)) && adapter.eeeInhibitCountdown) {
                phyResult = releaseEeeInhibit(adapter);
                adapter.eeeInhibitCountdown = 0;
            }
        }
        if ((kw.ltrCtrl & 4) == 0 && (kw.ltrCtrl & 3) != 0) {
            // The value register is zeroed before the control register is switched, and loaded
            // again afterwards. For ltrCtrl 3 the control value is 2 here and 1 when the link is
            // up.
            WriteMacRegister(adapter, 0x084, 0);
            WriteMacRegister(adapter, 0x080, (kw.ltrCtrl & ~1u) | 2);
            WriteMacRegister(adapter, 0x084, kw.ltrHigh1000);
        }
    } else {
        // The gigabit values serve unless the link runs at 10 or 100 Mb/s.
        std::uint32_t high = kw.ltrHigh1000, low = kw.ltrLow1000;
        if (adapter.linkSpeed == kSpeed10) {
            high = kw.ltrHigh10;
            low = kw.ltrLow10;
        } else if (adapter.linkSpeed == kSpeed100) {
            high = kw.ltrHigh100;
            low = kw.ltrLow100;
        }
        WriteMacRegister(adapter, 0x084, high);
        WriteMacRegister(adapter, 0x088, low);
        if (kw.ltrCtrl & 3) WriteMacRegister(adapter, 0x080, (kw.ltrCtrl & ~2u) | 1);
    }

    bool completeReset = false;
    if (!adapter.anyFlag(flag::kInitialising)) {
        const kern::Irql irql = adapter.lock.acquire();
        // The watchdog makes the same decision under the same lock. Whoever moves linkWait away
        // from ResetIssued owns the completion, so it happens once. While the reset work item is
        // busy the decision is left to later.
        if (adapter.resetWork.busy.load() == 0 && adapter.linkWait == LinkWait::ResetIssued &&
            mediaState == kMediaConnected) {
            adapter.linkWait = LinkWait::None;
            completeReset = true;
        }
        adapter.lock.release(irql);
    }
    // The calls into NDIS come after the spin lock is released.
    if (phyResult == 0) {
        CompletePendingOidRequest(adapter);
        IndicateLinkState(adapter, mediaState);
        // Putting the counter at its timeout marks the wait for the link as over.
        adapter.linkCounter = kw.anegCompleteTimeOut;
        if (completeReset) {
            completeOwedReset(adapter, ndis::status::kSuccess);
            adapter.resetCounter = kw.mpRstCompleteTimeOut;
        }
    }
    return phyResult;
}

// Reads the PHY, works out speed, duplex, pause and EEE for a negotiated link, and calls
// ApplyLinkState when the link has changed. A PHY error returns before kLinkDown is touched, so a
// later watchdog pass sees the same difference and can try again.
std::uint32_t UpdateLinkState(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    std::uint32_t status = 0;
    std::uint32_t result = ReadPhyRegister(adapter, 1, &status);
    // The link bit latches low: the first read reports a drop since the last read, the second the
    // present state.
    if (result == 0) result = ReadPhyRegister(adapter, 1, &status);
    if (result != 0) return result;
    const bool linkUp = status & 0x4;

    // Modes up to 5 negotiate. For fixed modes the speed and duplex are left as they are.
    if (kw.mediaType <= 5 && linkUp) {
        // Must be cleared here, because a pending link mode suppresses the indication further
        // down.
        adapter.pendingLinkMode = 0;
        std::uint32_t r9 = 0, r10 = 0, r4 = 0, r5 = 0;
        if ((result = ReadPhyRegister(adapter, 9, &r9)) != 0) return result;
        if ((result = ReadPhyRegister(adapter, 10, &r10)) != 0) return result;
        // Bit 9 is the local offer of 1000BASE-T full duplex and bit 11 of register 10 the
        // partner's. Gigabit half duplex is not considered, hence the fixed full duplex below.
        const bool gigabit = (r9 & 0x200) && (r10 & 0x800);
        if (gigabit) {
            // Bit 14 tells that the local PHY was resolved as master.
            adapter.linkSpeed = (r10 & 0x4000) ? kSpeed1000Master : kSpeed1000Slave;
            adapter.linkDuplex = kDuplexFull;
        } else {
            if ((result = ReadPhyRegister(adapter, 4, &r4)) != 0) return result;
            if ((result = ReadPhyRegister(adapter, 5, &r5)) != 0) return result;
            // Only abilities offered by both sides count. A common value of 0x1E1 gives 100 Mb/s
            // full duplex and 0x0A1 gives 100 Mb/s half duplex.
            const std::uint32_t common = r4 & r5;
            adapter.linkSpeed = (common & 0x180) ? kSpeed100 : kSpeed10;
            adapter.linkDuplex = (common & 0x140) ? kDuplexFull : kDuplexHalf;
        }
        if (adapter.linkDuplex == kDuplexFull && kw.flowControl != 0) {
            // The gigabit path has not read registers 4 and 5 yet, and pause resolution needs them
            // at any speed.
            if (gigabit) {
                if ((result = ReadPhyRegister(adapter, 4, &r4)) != 0) return result;
                if ((result = ReadPhyRegister(adapter, 5, &r5)) != 0) return result;
            }
            resolvePause(adapter, r4, r5);
        } else {
            pauseFromFlowControl(adapter);
        }
        bool eee = false;
        if (kw.eee) {
            std::uint32_t local = 0, partner = 0;
            // Registers 60 and 61 of MDIO device 7 hold the local EEE advertisement and the
            // partner's. Bit 1 stands for 100 Mb/s and bit 2 for 1000 Mb/s, so EEE counts just if
            // both sides offer it at the speed in use.
            if ((result = ReadPhyRegister(adapter, 0x40070000 | 60, &local)) != 0) return result;
            if ((result = ReadPhyRegister(adapter, 0x40070000 | 61, &partner)) != 0) return result;
            const std::uint32_t both = local & partner;
            eee = ((both & 0x4) && (adapter.linkSpeed == kSpeed1000Master ||
                                    adapter.linkSpeed == kSpeed1000Slave)) ||
                  ((both & 0x2) && adapter.linkSpeed == kSpeed100);
        }
        adapter.eeeInUse = eee;
        if ((result = ConfigureAutoNegotiation(adapter)) != 0) return result;
    }

    if (isMakerPhy(adapter, 14)) {
        // On this model a fall from gigabit to 10 Mb/s leads to a new PHY initialisation. The
        // function then returns without judging the link, which is left to a later pass.
        if (adapter.phyLinkResolved1000 && adapter.linkSpeed == kSpeed10) {
            if (InitializePhy(adapter) != 0) {
                ndis::writeErrorLogEntry(adapter.adapterHandle, message::kPhyNotAnswering, {});
            }
            // Cleared even if the initialisation failed, so it is not repeated until the link has
            // reached gigabit again.
            adapter.phyLinkResolved1000 = 0;
            return 0;
        }
        if (adapter.linkSpeed == kSpeed1000Master || adapter.linkSpeed == kSpeed1000Slave) {
            adapter.phyLinkResolved1000 = 1;
        }
    }
    // While a link mode change is pending, a lost link is expected and is not reported.
    if (adapter.pendingLinkMode) return 0;
    const bool flaggedDown = adapter.anyFlag(flag::kLinkDown);
    // Only a change is acted on. The flag is updated first because ApplyLinkState reads the new
    // state from it.
    if (flaggedDown && linkUp) {
        adapter.clearFlags(flag::kLinkDown);
        ApplyLinkState(adapter);
    } else if (!flaggedDown && !linkUp) {
        adapter.setFlags(flag::kLinkDown);
        ApplyLinkState(adapter);
    }
    return 0;
}

void CompleteReset(PcieAdapter& adapter, NdisStatus status) { completeOwedReset(adapter, status); }

void ArmWatchdogTimer(PcieAdapter& adapter) {
    // Set before the timer starts, since the callback does nothing for the link while this flag is
    // clear.
    adapter.setFlags(flag::kWatchdogRunning);
    // A negative time is relative and counts 100 ns units, so the first expiry comes after one
    // second; the period of 1000 is in milliseconds.
    ndis::setTimerObject(adapter.watchdogTimer, -10'000'000, 1000, nullptr);
}

// Stops the watchdog and waits up to about a second for a queued work item, returning false if it
// is still there. It sleeps, so it needs PASSIVE level, and the work item itself must not call it
// because it would wait for its own flag.
bool CancelWatchdogTimer(PcieAdapter& adapter) {
    // Clearing the flag before the wait keeps a callback already running from queueing more work.
    adapter.clearFlags(flag::kWatchdogRunning);
    if (adapter.watchdogTimer) ndis::cancelTimerObject(adapter.watchdogTimer);
    for (int sleeps = 0; adapter.anyFlag(flag::kLinkWatchdogQueued); ++sleeps) {
        if (sleeps == 100) return false;
        ndis::mSleep(kSleepMs * 1000);
    }
    return true;
}

void WatchdogTimerCallback(void*, void* context, void*, void*) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(context);
    adapter.timerLock.acquireAtDpcLevel();
    const std::uint32_t flags = adapter.flags.load();
    if (!kHangCheck && (flags & flag::kResetNeeded) && !(flags & flag::kInitialising)) {
        // The old reset is completed before NDIS is asked for a new one.
        completeOwedReset(adapter, ndis::status::kSuccess);
        // No link work is queued in this pass, as the reset brings the link up afresh.
        ndis::resetMiniport(adapter.adapterHandle);
    } else if (!(flags & flag::kNotReady) && (flags & flag::kWatchdogRunning) &&
               adapter.linkWatchdogWork.busy.exchange(1) == 0) {
        // The queued flag is set before kWatchdogRunning is tested again. If CancelWatchdogTimer
        // clears the running flag in between, either it sees the queued flag and waits, or this
        // code sees the cleared flag and takes everything back.
        adapter.setFlags(flag::kLinkWatchdogQueued);
        ++adapter.linkWatchdogWork.queued;
        // This reference keeps the adapter alive until the work item drops it at its end.
        ReferenceAdapter(adapter);
        if (adapter.anyFlag(flag::kWatchdogRunning)) {
            ndis::queueIoWorkItem(adapter.linkWatchdogWork.handle, LinkWatchdogWorkItem, &adapter);
        } else {
            adapter.clearFlags(flag::kLinkWatchdogQueued);
            --adapter.linkWatchdogWork.queued;
            adapter.linkWatchdogWork.busy = 0;
            DereferenceAdapter(adapter);
        }
    }
    adapter.timerLock.releaseFromDpcLevel();
}

void LinkWatchdogWorkItem(void* context, NdisHandle) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(context);
    const Keywords& kw = adapter.kw;
    const bool managed = (kw.mdioDisable & 1) == 0;
    // The checks sit in a lambda so that their early returns still reach the counters and the
    // release of the work item below.
    auto checks = [&] {
        if (!adapter.anyFlag(flag::kWatchdogRunning) || adapter.anyFlag(flag::kNotReady) ||
            !IdentifyChip(adapter) || !managed) {
            return;
        }
        // Link sequences exclude each other: the control commands that change the link take
        // this mutex as well, before the MDIO mutex.
        adapter.linkSequenceMutex.acquire();
        // The destructor frees the mutex on each return path, and before the adapter reference is
        // dropped.
        struct Release {
            kern::KernelMutex& m;
            ~Release() { m.release(); }
        } release{adapter.linkSequenceMutex};

        if (adapter.pendingLinkMode) {
            ++adapter.pendingLinkSeconds;
            // With a pass per second, the wait ends on a finished negotiation or after
            // anegCompleteTimeOut passes, 10 by default.
            if (IsAutoNegotiationComplete(adapter) ||
                adapter.pendingLinkSeconds >= kw.anegCompleteTimeOut) {
                // Cleared first, because UpdateLinkState reports no change while a mode is
                // pending.
                adapter.pendingLinkMode = 0;
                UpdateLinkState(adapter);
                CompleteReset(adapter, adapter.anyFlag(flag::kLinkDown)
                                           ? ndis::status::kAdapterNotReady
                                           : ndis::status::kSuccess);
                adapter.linkWait = LinkWait::None;
            }
        } else if (!adapter.anyFlag(flag::kResetting) &&
                   adapter.linkCounter >= kw.anegCompleteTimeOut &&
                   adapter.anyFlag(flag::kOidPending)) {
            CompletePendingOidRequest(adapter);
        }

        const bool down = adapter.anyFlag(flag::kLinkDown);
        // The counter advances after the checks, so the + 1 acts in the pass that brings it to the
        // timeout: with 10, at a count of 9.
        if (down && adapter.linkCounter + 1 >= kw.anegCompleteTimeOut && kw.sleepPhyOnLinkDown &&
            !adapter.phyAsleep) {
            std::uint32_t result = 0;
            std::uint32_t value = 0;
            if (isMakerPhy(adapter, 14)) {
                result = ReadPhyRegister(adapter, 17, &value);
                if (result == 0) result = WritePhyRegister(adapter, 17, value | 0x3000);
            } else if (isQp5704(adapter)) {
                result = ReadPhyRegister(adapter, 0x401C0024, &value);
                if (result == 0) result = WritePhyRegister(adapter, 0x401C0024, value | 1);
            } else if (isZarvoPhy(adapter) || isMakerPhy(adapter, 19)) {
                result = ReadPhyRegister(adapter, 28, &value);
                if (result == 0) result = WritePhyRegister(adapter, 28, value | 0x40);
            }
            // An error leaves phyAsleep at 0, so the next pass tries again.
            if (result != 0) return;
            adapter.phyAsleep = 1;
            if (ConfigurePhyInterrupt(adapter, 6) != 0) return;
            WriteMacRegister(adapter, 0x014, MacRegister(adapter, 0x014) | 0x3);
        }
        // A sleeping PHY is woken only on a sign of a partner. Until that succeeds, the return
        // below skips the link check and the reset wait.
        if (adapter.anyFlag(flag::kLinkDown) && adapter.phyAsleep) {
            std::uint32_t value = 0;
            if (isMakerPhy(adapter, 14)) {
                if (ReadPhyRegister(adapter, 17, &value) == 0 && (value & 0x2) &&
                    WritePhyRegister(adapter, 17, value & ~0x2000u) == 0) {
                    adapter.phyAsleep = 0;
                }
            } else if (isQp5704(adapter) || isZarvoPhy(adapter) || isMakerPhy(adapter, 19)) {
                std::uint32_t status = 0;
                const std::uint32_t spec = isQp5704(adapter) ? 0x401C0024 : 28;
                const std::uint32_t bit = isQp5704(adapter) ? 0x1 : 0x40;
                if (ReadPhyRegister(adapter, 1, &status) == 0 &&
                    ReadPhyRegister(adapter, 1, &status) == 0 && (status & 0x4) &&
                    ReadPhyRegister(adapter, spec, &value) == 0 &&
                    WritePhyRegister(adapter, spec, value & ~bit) == 0) {
                    adapter.phyAsleep = 0;
                }
            }
            if (adapter.phyAsleep) return;
        }

        std::uint32_t status = 0;
        if (ReadPhyRegister(adapter, 1, &status) != 0 || ReadPhyRegister(adapter, 1, &status) != 0) {
            return;
        }
        const bool linkUp = status & 0x4;
        // The flag means down and linkUp means up, so equal values are a contradiction between
        // what is recorded and what the PHY shows.
        if (adapter.anyFlag(flag::kLinkDown) == linkUp) UpdateLinkState(adapter);
        // A link that stays down causes no change, so it is reported once here as the wait runs
        // out. ApplyLinkState then puts the counter at the timeout, and the test no longer
        // matches.
        if (adapter.linkCounter + 1 == kw.anegCompleteTimeOut && !linkUp) ApplyLinkState(adapter);

        if ((isZarvoPhy(adapter) || isMakerPhy(adapter, 19)) && kw.zarvoEeeInhibitTimeOut &&
            adapter.eeeInUse && adapter.eeeInhibitCountdown == 1) {
            // On failure the countdown goes to 2 and advanceCounters brings it back to 1, so the
            // next pass repeats the attempt. On success it goes to 0.
            if (releaseEeeInhibit(adapter) != 0) ++adapter.eeeInhibitCountdown;
        }

        const kern::Irql irql = adapter.lock.acquire();
        const bool up = !adapter.anyFlag(flag::kLinkDown);
        if (up && !adapter.anyFlag(flag::kResetting) &&
            (adapter.linkWait == LinkWait::Restarted || adapter.linkWait == LinkWait::ResetIssued)) {
            // Both waits end with the link up, but just a wait after a reset has a completion to
            // deliver.
            const bool owed = adapter.linkWait == LinkWait::ResetIssued;
            adapter.linkWait = LinkWait::None;
            adapter.lock.release(irql);
            if (owed) CompleteReset(adapter, ndis::status::kSuccess);
        } else if (adapter.linkWait == LinkWait::ResetIssued &&
                   adapter.resetCounter == kw.mpRstCompleteTimeOut && !up) {
            adapter.linkWait = LinkWait::ResetNotReady;
            adapter.lock.release(irql);
            CompleteReset(adapter, ndis::status::kAdapterNotReady);
        } else {
            adapter.lock.release(irql);
        }
    };
    checks();
    if (managed) advanceCounters(adapter);
    // This lets CancelWatchdogTimer go on; clearing busy then allows the next pass to be queued.
    // The reference is still held, so the adapter outlives the remaining accesses.
    adapter.clearFlags(flag::kLinkWatchdogQueued);
    adapter.linkWatchdogWork.busy = 0;
    ++adapter.linkWatchdogWork.completed;
    DereferenceAdapter(adapter);
}

// Quiets the adapter, brings the hardware up again and restarts traffic. The step number records
// where it failed and goes into the error log. With a managed PHY, success leaves the completion
// to the link code, which waits for the link.
void ResetWorkItem(void* context, NdisHandle) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(context);
    const Keywords& kw = adapter.kw;
    std::uint32_t step = 0;
    NdisStatus status = ndis::status::kSuccess;

    // Stopped first, so that no new link pass begins during the reset; ArmWatchdogTimer starts it
    // again at the end.
    CancelWatchdogTimer(adapter);
    if (adapter.anyFlag(flag::kSurpriseRemoved)) {
        step = 2;
        status = ndis::status::kFailure;
    } else {
        CompletePendingOidRequest(adapter);
        for (int sleeps = 0; adapter.anyFlag(flag::kOidPending); ++sleeps) {
            if (sleeps == 100) {
                // A request that does not finish is noted as a failure, but the bring-up is still
                // carried out.
                step = 3;
                status = ndis::status::kFailure;
                break;
            }
            ndis::mSleep(kSleepMs * 1000);
        }
        StopReceive(adapter, 0);
        StopTransmit(adapter);
        // Two references may remain, one of them the work item's own, dropped at the end. Anything
        // above that is still using the adapter.
        for (int sleeps = 0; adapter.references.load() > 2; ++sleeps) {
            if (sleeps == 100) {
                step = 4;
                status = ndis::status::kFailure;
                break;
            }
            ndis::mSleep(kSleepMs * 1000);
        }
        DisableInterrupts(adapter);
        // The bring-up resets the controller and its PHY: a link sequence (a cable test, a link
        // mode change, the link watchdog) must not be in the middle of it.
        adapter.linkSequenceMutex.acquire();
        // The result is stored so that the mutex can be released before the branches below.
        const NdisStatus hardware = InitializeHardware(adapter);
        adapter.linkSequenceMutex.release();
        if (hardware != ndis::status::kSuccess) {
            step = 5;
            status = hardware;
        } else {
            adapter.clearFlags(flag::kResetting);
            // If transmit fails to start, receive is not started at all.
            if (StartTransmit(adapter) == 1 || StartReceive(adapter, 0) == 1) {
                step = 5;
                status = ndis::status::kFailure;
            } else {
                // Starts the wait that the watchdog compares with mpRstCompleteTimeOut.
                adapter.resetCounter = 0;
                if (kw.mdioDisable & 1) {
                    // Without PHY management the link cannot be read, so bit 1 of
                    // DefaultLinkStatus decides; the default 7 means up.
                    if (kw.defaultLinkStatus & 2) {
                        adapter.clearFlags(flag::kLinkDown);
                    } else {
                        adapter.setFlags(flag::kLinkDown);
                    }
                    adapter.linkWait = LinkWait::None;
                    if (ApplyLinkState(adapter) != 0) {
                        step = 6;
                        status = ndis::status::kFailure;
                    } else {
                        step = 0;
                        status = ndis::status::kSuccess;
                    }
                }
                if (step != 5 && step != 6) MpEnableInterrupt(&adapter);
            }
        }
    }
    adapter.clearFlags(flag::kResetting);
    // Until this is cleared, ApplyLinkState does not complete the reset, so the call above leaves
    // the completion to the code below.
    adapter.resetWork.busy = 0;

    const bool failed = status != ndis::status::kSuccess;
    if (failed) {
        if (adapter.clearFlags(flag::kResetCompletionOwed) & flag::kResetCompletionOwed) {
            // NDIS still needs its completion when the reset failed, and gets it with a hard
            // error.
            ndis::resetComplete(adapter.adapterHandle, ndis::status::kHardErrors, false);
        }
        adapter.linkWait = LinkWait::ResetNotReady;
        const bool removed = adapter.anyFlag(flag::kSurpriseRemoved);
        ndis::writeErrorLogEntry(adapter.adapterHandle,
                                 removed ? message::kResetDismissedRemoved : message::kResetFailed,
                                 {adapter.flags.load(), step});
    } else if (kw.mdioDisable & 1) {
        // There is no link to wait for without PHY management, so the reset is completed at once.
        CompleteReset(adapter, ndis::status::kSuccess);
        adapter.linkWait = LinkWait::None;
    }
    ++adapter.resetWork.completed;
    const bool gone = adapter.anyFlag(flag::kGone);
    if (!gone) {
        // A failed reset is asked for again, after the old one was completed and busy was cleared.
        if (failed) requestReset(adapter);
        ArmWatchdogTimer(adapter);
    }
    DereferenceAdapter(adapter);
}

void ClearChannelInterruptStatus(PcieAdapter& adapter) {
    // The reads show the error to a register trace; the statuses clear by writing their bits.
    MacRegister(adapter, reg::kTxChannelErrorStatus);
    for (std::uint32_t offset : reg::kRxChannelErrorStatus) MacRegister(adapter, offset);
    // Writing a 1 clears a status bit, so 0xFF clears the low eight bits here and 0x60 clears bits
    // 5 and 6 of each receive channel.
    WriteMacRegister(adapter, reg::kTxChannelErrorStatus, 0xFF);
    for (std::uint32_t offset : reg::kRxChannelErrorStatus) WriteMacRegister(adapter, offset, 0x60);
    MacRegister(adapter, reg::kTxChannelErrorStatus);
    for (std::uint32_t offset : reg::kRxChannelErrorStatus) MacRegister(adapter, offset);
    // The reset itself runs at PASSIVE level: the next watchdog second asks NDIS for it.
    adapter.setFlags(flag::kResetNeeded);
}

// Adds what the hardware counters gained since the last call to the running totals. Calls must not
// overlap, as both would add the same gain.
void UpdateStatistics(PcieAdapter& adapter) {
    std::array<std::uint32_t, kRxCounters> rx{};
    std::array<std::uint32_t, kTxCounters> tx{};
    ReadHardwareCounters(adapter, rx.data(), tx.data());
    StatisticsTotals& s = adapter.stats;
    // Unsigned subtraction survives one wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 0x20.
    // The function must therefore run at least once per wrap.
    auto drx = [&](std::size_t i) { return rx[i] - s.rxSnapshot[i]; };
    auto dtx = [&](std::size_t i) { return tx[i] - s.txSnapshot[i]; };
    s.rxUnicastFrames += drx(10);
    s.rxBroadcastFrames += drx(11);
    s.rxMulticastFrames += drx(12);
    s.rxUnicastBytes += drx(7);
    s.rxBroadcastBytes += drx(8);
    s.rxMulticastBytes += drx(9);
    s.rxGoodFrames += drx(21);
    s.txUnicastFrames += dtx(11);
    s.txBroadcastFrames += dtx(12);
    s.txMulticastFrames += dtx(13);
    s.txUnicastBytes += dtx(8);
    s.txBroadcastBytes += dtx(9);
    s.txMulticastBytes += dtx(10);
    s.txGoodFrames += dtx(22);
    // The byte totals are rebuilt from the three classes, so this must follow their updates.
    s.rxBytes = s.rxUnicastBytes + s.rxBroadcastBytes + s.rxMulticastBytes;
    s.txBytes = s.txUnicastBytes + s.txBroadcastBytes + s.txMulticastBytes;
    s.rxCrcErrors += drx(0);
    s.rxAlignmentErrors += drx(1);
    s.rxFragmentErrors += drx(2);
    s.rxJabberErrors += drx(3);
    s.rxRuntErrors += drx(4);
    s.rxDropped += drx(6);
    s.rxLpiTransitions += drx(22);
    s.rxLpiTime += drx(23);
    s.txExcessiveDeferral += dtx(1);
    s.txCarrierErrors += dtx(2);
    s.txSingleCollisions += dtx(4);
    s.txMultipleCollisions += dtx(5);
    s.txExcessiveCollisions += dtx(6);
    s.txLateCollisions += dtx(7);
    s.txPauseFrames += dtx(14);
    s.txLpiTransitions += dtx(23);
    s.txLpiTime += dtx(24);
    // Saved last, because each difference above is taken against the previous snapshot.
    s.rxSnapshot = rx;
    s.txSnapshot = tx;
}

}  // namespace qe1677
