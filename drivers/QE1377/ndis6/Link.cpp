// The PHY bring-up, the MAC side of the link (forced modes, flow control, EEE), the link status
// poll with speed, duplex and pause resolution, applying and indicating the link state, and the
// forced link mode of the control channel.

#include <array>

#include "drivers/QE1377/ndis6/PhyModels.h"
#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "kernel/ndis/Ndis.h"

namespace qe1377 {

namespace ndis = kern::ndis;

namespace {

// The kBmcr values are bits of PHY register 0, the basic control register. Speed is coded by two
// of them: neither means 10 Mb/s, 0x2000 means 100 and 0x40 means 1000.
constexpr std::uint32_t kBmcrLoopback = 0x4000;
constexpr std::uint32_t kBmcrSpeed100 = 0x2000;
// Two bits in one value: 0x1000 enables auto-negotiation and 0x200 restarts it, so a single write
// does both and leaves loopback, isolate and the forced speed bits clear.
constexpr std::uint32_t kBmcrRestartAutoNeg = 0x1200;
constexpr std::uint32_t kBmcrIsolate = 0x400;
constexpr std::uint32_t kBmcrFullDuplex = 0x100;
constexpr std::uint32_t kBmcrSpeed1000 = 0x40;
// Bit 2 of PHY register 1, the basic status register.
constexpr std::uint32_t kStatusLink = 0x4;
// The two pause bits sit at 10 and 11 in registers 4 and 5. That is why a flowControl keyword of 1
// to 3 can be shifted left by 10 straight onto them.
constexpr std::uint32_t kPause = 0x400;
constexpr std::uint32_t kAsmDir = 0x800;
constexpr std::uint32_t kEeeEnable = 0x20000;  // register 0x100

// Media types 1 to 5 restrict negotiation to one mode and 0 negotiates from the advertised set;
// above 5 the speed is set without negotiation.
bool isForcedMedia(const UsbAdapter& adapter) { return adapter.kw.mediaType > 5; }
// When this holds the PHY registers must not be used, and callers have to skip each PHY step.
bool noPhyManagement(const UsbAdapter& adapter) { return (adapter.kw.mdioDisable & 1) != 0; }
bool isGigabit(std::uint32_t speed) { return speed == kSpeed1000Master || speed == kSpeed1000Slave; }

// The 100 Mb/s long-cable fix of the MAC-side configuration: its keyword at 1, or at 2 with M3
// or M2 of revision 0 or 1.
bool longCableFixApplies(const UsbAdapter& adapter) {
    return zarvoFixApplies(adapter, adapter.kw.enableZarvo100LngCblClrFix, 0b11);
}

// A management cycle at an explicit address, under the PHY mutex (the address search and the
// isolation of every PHY on the bus).
std::uint32_t miiAt(UsbAdapter& adapter, std::uint32_t phy, std::uint32_t reg, bool write,
                    std::uint16_t* value) {
    // *value is the word sent on a write and receives the answer on a read. The mutex covers one
    // cycle, so two calls in a row are not one atomic step.
    adapter.phyMutex.acquire();
    const std::uint32_t result = write ? WriteMiiRegister(adapter, phy, reg, *value)
                                       : ReadMiiRegister(adapter, phy, reg, value);
    adapter.phyMutex.release();
    return result;
}

// Keyword values: 1 is both directions, 2 transmit, 3 receive; 0 or any other value gives neither.
void setPauseFromFlowControl(UsbAdapter& adapter) {
    const std::uint32_t fc = adapter.kw.flowControl;
    adapter.txPause = fc == 1 || fc == 2;
    adapter.rxPause = fc == 1 || fc == 3;
}

// IEEE 802.3 Annex 28B, table 28B-3: the pause functions both ends agree on.
void resolvePause(UsbAdapter& adapter, std::uint32_t local, std::uint32_t partner) {
    const bool lp = local & kPause, la = local & kAsmDir, pp = partner & kPause, pa = partner & kAsmDir;
    // Starts from no pause, so a combination that matches none of the branches below ends with
    // both directions off.
    adapter.txPause = adapter.rxPause = 0;
    if (lp && pp) {
        adapter.txPause = adapter.rxPause = 1;
    } else if (!lp && la && pp && pa) {
        // This end offers only the asymmetric bit and the partner both bits: this end may send
        // pause frames but does not obey them.
        adapter.txPause = 1;
    } else if (lp && la && !pp && pa) {
        // The mirror case: this end offers both bits and the partner only the asymmetric one, so
        // this end obeys pause frames but sends none.
        adapter.rxPause = 1;
    }
}

// Sets reset bit 0x10 and waits up to 50 times 10 ms for the device to clear it and raise 0x80.
// Returns 0 when the PHY may be used.
std::uint32_t resetPhy(UsbAdapter& adapter) {
    if (ModifyMacRegister(adapter, reg::kPowerControl, 0, 0x10) != 0) return 1;
    // The cached page and sleep state describe the PHY before its reset, so they are dropped as
    // soon as the reset has been requested.
    adapter.phyPage = 0;
    adapter.phyAsleep = 0;
    for (int poll = 0; poll < 50; ++poll) {
        Sleep(10 * kMs);
        std::uint32_t value = 0;
        // A failed read ends the wait but does not decide the result; the register 4 test below
        // does, as it does after a time-out.
        if (ReadMacRegister(adapter, reg::kPowerControl, &value) != 0) break;
        if (!(value & 0x10) && (value & 0x80)) return 0;
    }
    // An external-PHY arrangement may hold its PHY in reset through a pin of its own.
    const std::uint32_t r4 = adapter.register4;
    // A PHY that never reported ready is accepted if bit 0x4000 is set and the low byte is below
    // 0x1E: 0x401D passes and 0x401E fails.
    return r4 != 0 && (r4 & 0xFF) < 0x1E && (r4 & 0x4000) ? 0 : 1;
}

// Settles phyAddress before any access through ReadPhyRegister or WritePhyRegister: a fixed 1, an
// address found by search, or the configured one with the other PHYs isolated.
std::uint32_t choosePhyAddress(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    const std::uint32_t r4 = adapter.register4;
    const std::uint16_t chip = adapter.chipId();
    if (r4 == 0 && chip != 0x1374 && chip != 0x137A) {
        adapter.phyAddress = 1;
        return 0;
    }
    // Without management there is nothing to search with, and phyAddress keeps its value.
    if (noPhyManagement(adapter)) return 0;
    if (kw.phyAddress == kNotConfigured8) {
        if (r4 != 0 && (r4 & 0x4000)) {
            // The mask 1 << 16 leaves address 16 out of the search.
            const std::uint32_t found = FindPhyAddress(adapter, 1u << 16);
            if (found == 0xFF) {
                adapter.phyAddress = kw.gigMiiSelect == 1 ? 2 : 3;
            } else {
                // With gigMiiSelect at 1 the address used is one below the one found, so a search
                // that finds 3 gives 2. The defaults for an empty search, 2 and 3, follow the same
                // pairing.
                adapter.phyAddress = kw.gigMiiSelect == 1 ? found - 1 : found;
            }
        } else {
            const std::uint32_t found = FindPhyAddress(adapter, 0);
            adapter.phyAddress = found == 0xFF ? 1 : found;
        }
        return 0;
    }
    adapter.phyAddress = kw.phyAddress;
    if (kw.skipPhyIsolation != 0) return 0;
    // Isolates all 32 addresses, the configured one included, so that no other PHY drives the
    // shared interface. Each write is followed by a read whose success matters but whose value is
    // not looked at. The index is signed so that the loop can end below 0.
    for (int phy = 31; phy >= 0; --phy) {
        std::uint16_t value = kBmcrIsolate;
        if (miiAt(adapter, phy, 0, true, &value) != 0) return 1;
        if (miiAt(adapter, phy, 0, false, &value) != 0) return 1;
    }
    // Writing 0 to register 0 takes the chosen PHY out of isolation. It also clears the
    // auto-negotiation enable, which startAutoNegotiation or ConfigureMacLink sets up afterwards.
    std::uint16_t value = 0;
    if (miiAt(adapter, kw.phyAddress, 0, true, &value) != 0) return 1;
    return miiAt(adapter, kw.phyAddress, 0, false, &value);
}

// Reads the control and both delay registers, lets ProgramRgmiiDelay edit the copies, and writes
// all three back. As the reads come first, a failed read leaves the device unchanged.
std::uint32_t programRgmiiDelays(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    // M2 gets defaults for keywords that are not configured: the MAC delays transmit and the PHY
    // delays receive. They are stored in the keywords themselves, so they stay in force for later
    // calls.
    if (kw.gigMiiSelect != 1 && isPhyM2(adapter)) {
        if (kw.rgmiiMacTxcId == kNotConfigured32) kw.rgmiiMacTxcId = 0x13DD0;
        if (kw.rgmiiMacRxcId == kNotConfigured32) kw.rgmiiMacRxcId = 1;
        if (kw.rgmiiPhyTxcId == kNotConfigured32) kw.rgmiiPhyTxcId = 1;
        if (kw.rgmiiPhyRxcId == kNotConfigured32) kw.rgmiiPhyRxcId = 0x13DD0;
    }
    // The PHY-side keywords do not count here: with neither MAC-side keyword configured the MAC
    // registers are left alone.
    if (kw.rgmiiMacTxcId == kNotConfigured32 && kw.rgmiiMacRxcId == kNotConfigured32) return 0;
    std::uint32_t control = 0, tx = 0, rx = 0;
    if (ReadMacRegister(adapter, reg::kRgmiiControl, &control) != 0) return 1;
    if (ReadMacRegister(adapter, reg::kRgmiiTxDelay, &tx) != 0) return 1;
    if (ReadMacRegister(adapter, reg::kRgmiiRxDelay, &rx) != 0) return 1;
    const bool revision0 = adapter.chipRevision() == 0;
    // A direction whose keyword is not configured keeps what the device holds.
    if (kw.rgmiiMacTxcId != kNotConfigured32) ProgramRgmiiDelay(kw.rgmiiMacTxcId, revision0, tx, control, 0x2);
    if (kw.rgmiiMacRxcId != kNotConfigured32) ProgramRgmiiDelay(kw.rgmiiMacRxcId, revision0, rx, control, 0x1);
    if (WriteMacRegister(adapter, reg::kRgmiiControl, control) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kRgmiiTxDelay, tx) != 0) return 1;
    return WriteMacRegister(adapter, reg::kRgmiiRxDelay, rx);
}

// Acts on the change to link down and does nothing if the link is already marked down. The flag is
// set first because ApplyLinkState takes the direction from it.
std::uint32_t markLinkDown(UsbAdapter& adapter) {
    if (adapter.anyFlag(flag::kLinkDown)) return 0;
    adapter.setFlags(flag::kLinkDown);
    return ApplyLinkState(adapter);
}

std::uint32_t startAutoNegotiation(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    // Forgets the old link's result, so speed, duplex and pause of a previous partner cannot be
    // taken for the new one.
    adapter.linkSpeed = kSpeedNone;
    adapter.linkDuplex = 0;
    adapter.txPause = adapter.rxPause = 0;
    // A single-mode media type replaces the advertised set with one bit: 1 is 10 half (0x1), 2 is
    // 10 full (0x2), 3 is 100 half (0x4), 4 is 100 full (0x8), 5 is gigabit (0x10).
    if (kw.mediaType >= 1 && kw.mediaType <= 5) kw.advertisedCapabilities = 1u << (kw.mediaType - 1);
    // A full-speed USB port runs at 12 Mb/s, so faster modes are withdrawn and the 10 Mb/s bits
    // kept. The reduced mask is stored, so a repeated call does not log the event again while it
    // stands.
    if (kw.mediaType == 0 && adapter.usbSpeed == kUsbFullSpeed && kw.advertisedCapabilities > 3) {
        kw.advertisedCapabilities &= 3;
        LogEvent(adapter, message::kFullSpeedPort);
    }
    const std::uint32_t adv = kw.advertisedCapabilities;
    // The low four capability bits map in order onto bits 5 to 8 of register 4: a set of 0x1F
    // gives 0x1E0 here, and its gigabit bit goes to register 9 below.
    std::uint32_t ability = (adv & 0xF) << 5;
    // 0x1A gathers the full-duplex capabilities (0x2, 0x8, 0x10). Pause is advertised only when
    // one of them is, since half-duplex links have no pause frames.
    const bool fullAdvertised = kw.mediaType == 0 ? (adv & 0x1A) != 0
                                                  : kw.mediaType == 2 || kw.mediaType == 4 || kw.mediaType == 5;
    if (kw.flowControl != 0 && fullAdvertised) ability |= kw.flowControl << 10;
    // The mask clears the old speed and pause bits; the other bits of register 4, such as the
    // protocol selector, are kept.
    if (ModifyPhyRegister(adapter, 4, 0x1E0 | kPause | kAsmDir, ability) != 0) return 1;
    std::uint32_t gigabit = adv & 0x10 ? 0x200 : 0;
    // 0x300 covers both gigabit duplex bits, and only the full-duplex one can be set again, so
    // gigabit half duplex is not advertised.
    std::uint32_t clear = 0x300;
    // Modes 0 and 1 fix the clock role: 0x1000 turns manual configuration on and 0x800 selects
    // master, so 1 gives 0x1800 and 0 gives 0x1000. Other values clear 0x1000 and let the two ends
    // settle it.
    if (kw.gigEMasterSlaveMode <= 1) {
        gigabit |= 0x1000 | kw.gigEMasterSlaveMode << 11;
        clear |= 0x1800;
    } else {
        clear |= 0x1000;
    }
    if (ModifyPhyRegister(adapter, 9, clear, gigabit) != 0) return 1;
    // MMD register 7.60 is the EEE advertisement, bit 1 for 100 Mb/s and bit 2 for gigabit. It is
    // written before the restart because the abilities are exchanged during negotiation.
    if (kw.eee != 0 &&
        WritePhyMmdRegister(adapter, 7, 60, (adv & 0x8 ? 2 : 0) | (adv & 0x10 ? 4 : 0)) != 0) {
        return 1;
    }
    if (WritePhyRegister(adapter, 0, kBmcrRestartAutoNeg) != 0) return 1;
    markLinkDown(adapter);
    // While this is set, PollLinkStatus reports no change; it is cleared there when the link comes
    // up.
    adapter.autoNegPending = 1;
    adapter.autoNegSeconds = 0;
    return 0;
}

}  // namespace

// Applies one delay keyword to copies of the registers. Bits 4 to 15 of `k` are the delay field,
// bit 16 says the field is to be used, and bit 0 is a flag whose handling depends on the revision.
void ProgramRgmiiDelay(std::uint32_t k, bool revision0, std::uint32_t& delay, std::uint32_t& control,
                     std::uint32_t controlBit) {
    bool bit = false;
    if (revision0) {
        if (k & 0x10000) {
            // Replaces the delay field, clears bit 0 and sets bit 1: `k` 0x13DD0 on an old value
            // of 0x1 gives 0x3DD2.
            delay = (delay & 0xFFFF000E) | (k & 0xFFF0) | 2;
        } else {
            delay |= 1;
        }
        // On revision 0 the control bit follows the inverse of bit 0 of `k`, not bit 16 as on
        // later revisions.
        bit = (k & 1) == 0;
    } else {
        // Later revisions copy bit 0 of `k` into the delay register in each case. So 0x13DD0 sets
        // the control bit and gives field 0x3DD0 with bit 0 clear, while 1 clears the control bit,
        // keeps the field and sets bit 0.
        bit = (k & 0x10000) != 0;
        if (bit) delay = (delay & ~0xFFF0u) | (k & 0xFFF0) | 2;
        delay = (delay & ~1u) | (k & 1);
    }
    control = bit ? control | controlBit : control & ~controlBit;
}

// Returns the highest answering address that is not in the mask. 0xFF stands both for nobody
// answering and for a failed management cycle, so callers cannot tell the two apart.
std::uint32_t FindPhyAddress(UsbAdapter& adapter, std::uint32_t skipMask) {
    for (int phy = 31; phy >= 0; --phy) {
        if (skipMask & (1u << phy)) continue;
        std::uint16_t status = 0;
        if (miiAt(adapter, phy, 1, false, &status) != 0) return 0xFF;
        // Register 1 is read twice and the second value decides; all zeros or all ones count as no
        // PHY at that address.
        if (miiAt(adapter, phy, 1, false, &status) != 0) return 0xFF;
        if (status != 0 && status != 0xFFFF) return static_cast<std::uint32_t>(phy);
    }
    return 0xFF;
}

// Runs the bring-up in a fixed order: reset, address, identity, delays, model fixes, then either
// the forced mode or negotiation. Each step uses what the earlier ones stored.
std::uint32_t InitializePhy(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    Sleep(10 * kMs);
    // EEE is turned off in the MAC before the PHY is reset; PollLinkStatus decides it afresh for
    // the next link.
    if (adapter.eeeActive) {
        if (ModifyMacRegister(adapter, reg::kMacControl, kEeeEnable, 0) != 0) return 1;
        adapter.eeeActive = 0;
    }
    if (resetPhy(adapter) != 0) return 1;
    if (choosePhyAddress(adapter) != 0) return 1;
    if (!noPhyManagement(adapter)) {
        // Registers 2 and 3 hold the PHY identifier. The identity is stored before the delay and
        // fix steps, which depend on the model.
        std::uint32_t r2 = 0, r3 = 0;
        if (ReadPhyRegister(adapter, 2, &r2) != 0 || ReadPhyRegister(adapter, 3, &r3) != 0) return 1;
        const PhyIdentity identity = DerivePhyIdentity(static_cast<std::uint16_t>(r2), static_cast<std::uint16_t>(r3));
        adapter.phyOui = identity.oui;
        adapter.phyModel = identity.model;
        adapter.phyRevision = identity.revision;
    }
    if (programRgmiiDelays(adapter) != 0) return 1;
    if (!noPhyManagement(adapter) && ApplyPhyModelFixes(adapter) != 0) return 1;

    if (isForcedMedia(adapter) || noPhyManagement(adapter)) {
        // Indexed by media type less 6: type 8 takes entry 2, 100 Mb/s half duplex, and type 11
        // the last entry, gigabit as slave.
        static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 6> kForced = {{
            {kSpeed10, kDuplexHalf}, {kSpeed10, kDuplexFull}, {kSpeed100, kDuplexHalf},
            {kSpeed100, kDuplexFull}, {kSpeed1000Master, kDuplexFull}, {kSpeed1000Slave, kDuplexFull},
        }};
        // An adapter without PHY management can get here with another media type; speed and duplex
        // then stay as they were.
        if (kw.mediaType >= 6 && kw.mediaType <= 11) {
            adapter.linkSpeed = kForced[kw.mediaType - 6].first;
            adapter.linkDuplex = kForced[kw.mediaType - 6].second;
        }
        if (ConfigureMacLink(adapter) != 0) return 1;
        if (noPhyManagement(adapter)) return 0;
        if (isPhyM1(adapter) && adapter.phyRevision == 0x0B && ModifyPhyRegister(adapter, 19, 0, 0x30) != 0) return 1;
        std::uint32_t status = 0;
        if (ReadPhyBasicStatus(adapter, &status) != 0) return 1;
        // ConfigureMacLink leaves a forced link marked down. If the PHY already has the link it is
        // reported here, without waiting for the next poll.
        if (adapter.anyFlag(flag::kLinkDown) && (status & kStatusLink)) {
            adapter.clearFlags(flag::kLinkDown);
            ApplyLinkState(adapter);
        }
        return 0;
    }
    return startAutoNegotiation(adapter);
}

// Programs the link from linkSpeed, linkDuplex, the pause flags and eeeActive, which callers must
// settle first. In a forced mode it also sets the PHY and takes the pause flags from the keyword.
std::uint32_t ConfigureMacLink(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    if (isForcedMedia(adapter)) {
        std::uint32_t bmcr = 0;
        if (isGigabit(adapter.linkSpeed)) {
            bmcr = kBmcrSpeed1000 | kBmcrFullDuplex;
            if (!noPhyManagement(adapter)) {
                // With no negotiation the clock role must be given by hand: 0x1800 is manual
                // master and 0x1000 manual slave.
                const std::uint32_t role = adapter.linkSpeed == kSpeed1000Master ? 0x1800 : 0x1000;
                if (ModifyPhyRegister(adapter, 9, 0x1800, role) != 0) return 1;
            }
        } else {
            bmcr = (adapter.linkDuplex == kDuplexFull ? kBmcrFullDuplex : 0) |
                   (adapter.linkSpeed == kSpeed100 ? kBmcrSpeed100 : 0);
        }
        setPauseFromFlowControl(adapter);
        if (!noPhyManagement(adapter)) {
            // The long-cable case first writes the mode with both speed bits clear, so the PHY
            // passes through 10 Mb/s: 0x2100 for 100 full is preceded by 0x0100.
            if (adapter.linkSpeed == kSpeed100 && longCableFixApplies(adapter) &&
                WritePhyRegister(adapter, 0, bmcr & ~(kBmcrSpeed1000 | kBmcrSpeed100)) != 0) {
                return 1;
            }
            // A pass through loopback makes the PHY drop the old link before the new mode.
            if (WritePhyRegister(adapter, 0, bmcr | kBmcrLoopback) != 0) return 1;
            Sleep(10 * kMs);
            if (WritePhyRegister(adapter, 0, bmcr) != 0) return 1;
            // Waits up to 500 times 10 ms, 5 seconds, for the link. Failed reads and the values 0
            // and 0xFFFF count as not yet, and running out of time is no error, as the cable may
            // be unplugged.
            for (int poll = 0; poll < 500; ++poll) {
                std::uint32_t status = 0;
                if (ReadPhyBasicStatus(adapter, &status) == 0 && status != 0 && status != 0xFFFF &&
                    (status & kStatusLink)) {
                    break;
                }
                Sleep(10 * kMs);
            }
            markLinkDown(adapter);
        }
    }
    if (kw.flowControl != 0) {
        if (adapter.txPause) {
            if (kw.fctFlowReg == 0) {
                // Derives both thresholds from the receive FIFO when none is configured, one tenth
                // of the size in bits 8 to 14 and six tenths in bits 0 to 6, in units of 512
                // bytes. A FIFO of 51200 bytes gives 10 and 60, that is 0xA3C.
                kw.fctFlowReg = ((kw.rxFifoSize / 5120) << 8 & 0x7FFF) | (kw.rxFifoSize * 6 / 5120 & 0x7F);
            }
            if (kw.fcPause == 0) kw.fcPause = 0xFFFF;
        } else {
            // The stored value is zeroed too, so the next link with transmit pause computes it
            // again.
            kw.fctFlowReg = 0;
        }
        // The thresholds go in before the register that turns pause on, so pause never starts with
        // old ones.
        if (WriteMacRegister(adapter, reg::kFlowThresholds, kw.fctFlowReg) != 0) return 1;
        // Bit 29 lets the MAC obey pause frames, bit 30 lets it send them, and the low bits carry
        // the pause time.
        const std::uint32_t pause = static_cast<std::uint32_t>(adapter.rxPause) << 29 |
                                    static_cast<std::uint32_t>(adapter.txPause) << 30 | kw.fcPause;
        if (WriteMacRegister(adapter, reg::kFlowControl, pause) != 0) return 1;
    }
    if (kw.eee != 0) {
        std::uint32_t control = 0;
        if (ReadMacRegister(adapter, reg::kMacControl, &control) != 0) return 1;
        // EEE is switched off while its timers are changed and comes back with the last write
        // below, and then only if eeeActive says that both ends support it.
        control &= ~kEeeEnable;
        if (WriteMacRegister(adapter, reg::kMacControl, control) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kEeeTxLpiRequestDelay, kw.eeeTxLpiRequestDlyCnt) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kEeeTxLpiAutoExitDelay, kw.eeeTxLpiAutoExitDlyCnt) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kEeeTimeWaitTx, kw.eeeTimeWaitTxCounts) != 0) return 1;
        if (adapter.eeeActive) {
            control |= kEeeEnable;
            if (kw.eeeTxLpiAutoExitDlyCnt != 0) control |= 0x10000;
            if (kw.eeeTxClkStopEn != 0) control |= 0x40000;
            if (kw.eeeTimerSpeedUp != 0 && ModifyMacRegister(adapter, reg::kHwConfig, 0, 0x10000) != 0) return 1;
        }
        if (WriteMacRegister(adapter, reg::kMacControl, control) != 0) return 1;
    }
    return 0;
}

// Reads the PHY status, resolves speed, duplex, pause and EEE, programs the MAC with them, and
// only then reports a change. A failed PHY read returns 1 before anything is reported.
std::uint32_t PollLinkStatus(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    std::uint32_t status = 0;
    if (ReadPhyBasicStatus(adapter, &status) != 0) return 1;
    const bool link = (status & kStatusLink) != 0;
    if (!isForcedMedia(adapter) && link) {
        adapter.autoNegPending = 0;
        std::uint32_t control = 0, gigabit = 0;
        if (ReadPhyRegister(adapter, 9, &control) != 0 || ReadPhyRegister(adapter, 10, &gigabit) != 0) return 1;
        // Gigabit needs both ends: 0x200 in register 9 is what this end advertised, 0x800 in
        // register 10 what the partner can do. Bit 0x4000 of register 10 tells that this end
        // became master.
        if ((control & 0x200) && (gigabit & 0x800)) {
            adapter.linkSpeed = gigabit & 0x4000 ? kSpeed1000Master : kSpeed1000Slave;
            adapter.linkDuplex = kDuplexFull;
        } else {
            std::uint32_t local = 0, partner = 0;
            if (ReadPhyRegister(adapter, 4, &local) != 0 || ReadPhyRegister(adapter, 5, &partner) != 0) return 1;
            const std::uint32_t common = local & partner;
            // The highest common speed wins, whatever its duplex. Local 0x1E1 with partner 0x0E1
            // share 0x0E1: 0x80 selects 100 Mb/s, and as 0x100 is missing the link is half duplex,
            // although 10 full is common too.
            adapter.linkSpeed = common & 0x180 ? kSpeed100 : kSpeed10;
            // The duplex of the resolved speed: 100 full is bit 8, 10 full bit 6.
            const std::uint32_t fullBit = adapter.linkSpeed == kSpeed100 ? 0x100 : 0x40;
            adapter.linkDuplex = common & fullBit ? kDuplexFull : kDuplexHalf;
        }
    }
    if (adapter.linkDuplex == kDuplexFull && kw.flowControl != 0) {
        std::uint32_t local = 0, partner = 0;
        if (ReadPhyRegister(adapter, 4, &local) != 0 || ReadPhyRegister(adapter, 5, &partner) != 0) return 1;
        resolvePause(adapter, local, partner);
    } else if (!isForcedMedia(adapter) && link && adapter.linkDuplex == kDuplexHalf) {
        // Pause frames exist only on full-duplex links: a negotiated half-duplex link has none.
        adapter.txPause = adapter.rxPause = 0;
    } else {
        // Reached by forced half duplex, by a link that is down and not marked full duplex, and by
        // flowControl 0, for which both directions come out off.
        setPauseFromFlowControl(adapter);
    }
    if (kw.eee != 0) {
        std::uint32_t advertised = 0, partner = 0;
        if (ReadPhyMmdRegister(adapter, 7, 60, &advertised) != 0 || ReadPhyMmdRegister(adapter, 7, 61, &partner) != 0) {
            return 1;
        }
        // Registers 7.60 and 7.61 hold the EEE abilities of this end and the partner. With 6 and 2
        // the common value is 2, so EEE runs at 100 Mb/s but not at gigabit.
        const std::uint32_t both = advertised & partner;
        adapter.eeeActive = (isGigabit(adapter.linkSpeed) && (both & 4)) ||
                            (adapter.linkSpeed == kSpeed100 && (both & 2));
    }
    if (ConfigureMacLink(adapter) != 0) return 1;
    if (isPhyM1(adapter)) {
        // An M1 that has had a gigabit link and then comes up at 10 Mb/s is initialised again. The
        // flag is cleared so that this happens once until the next gigabit link, and the poll ends
        // because its status was read before the reset.
        if (adapter.firstLinkCheck == 1 && adapter.linkSpeed == kSpeed10) {
            if (InitializePhy(adapter) != 0) LogEvent(adapter, message::kPhyUnreachable);
            adapter.firstLinkCheck = 0;
            return 0;
        }
        if (isGigabit(adapter.linkSpeed)) adapter.firstLinkCheck = 1;
    }
    // The link was marked down when negotiation started, so there is no change to report until it
    // ends.
    if (adapter.autoNegPending) return 0;
    // The flag changes before the call since ApplyLinkState reads it. An unchanged link matches
    // neither test and is not indicated again.
    if (adapter.anyFlag(flag::kLinkDown) && link) {
        adapter.clearFlags(flag::kLinkDown);
        ApplyLinkState(adapter);
    }
    if (!adapter.anyFlag(flag::kLinkDown) && !link) {
        adapter.setFlags(flag::kLinkDown);
        ApplyLinkState(adapter);
    }
    return 0;
}

// Brings power, receive path, a waiting request and NDIS in line with kLinkDown, which the caller
// must have set or cleared first.
std::uint32_t ApplyLinkState(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    const bool down = adapter.anyFlag(flag::kLinkDown);
    if (down) {
        // Media types 8 and 9 are forced 100 Mb/s. The PHY is moved to 10 and back to 100; only a
        // failure of the last write, the one back to 100, counts as a hardware error.
        if ((kw.mediaType == 8 || kw.mediaType == 9) && longCableFixApplies(adapter) && !noPhyManagement(adapter)) {
            std::uint32_t bmcr = 0;
            if (ReadPhyRegister(adapter, 0, &bmcr) == 0 &&
                WritePhyRegister(adapter, 0, bmcr & ~(kBmcrSpeed1000 | kBmcrSpeed100)) == 0 &&
                WritePhyRegister(adapter, 0, (bmcr & ~kBmcrSpeed1000) | kBmcrSpeed100) != 0 &&
                !adapter.anyFlag(flag::kNoErrorRecording)) {
                adapter.setFlags(flag::kHardwareError);
            }
        }
        if (adapter.eeeActive) {
            ModifyMacRegister(adapter, reg::kMacControl, kEeeEnable, 0);
            adapter.eeeActive = 0;
        }
    }
    const std::uint32_t state = down ? kMediaDisconnected : kMediaConnected;

    bool completeReset = false;
    if (!adapter.anyFlag(flag::kInitialising)) {
        const kern::Irql irql = adapter.lock.acquire();
        // A reset that waits for the link is claimed under the lock by changing 2 to 0, so only
        // one caller can complete it. It is not claimed while reset work is queued or the link is
        // down.
        if (adapter.resetWork.queued.load() == 0 && adapter.resetCompletion == 2 && !down) {
            adapter.resetCompletion = 0;
            completeReset = true;
        }
        adapter.lock.release(irql);
    }
    AdjustLinkPowerForSpeed(adapter);

    // With a reset still owed, or with on-demand receive in charge, the receive path is left as it
    // is.
    if (adapter.onDemandReceive == 0 && adapter.resetCompletion == 0) {
        if (!down) {
            if (ModifyMacRegister(adapter, reg::kMacReceive, 0, 0x3) != 0) return 1;
            if (!adapter.anyFlag(flag::kHalting)) {
                // Posting is allowed before the submission is queued, and neither happens on an
                // adapter that is halting.
                adapter.setFlags(flag::kRxPostingAllowed);
                QueueRxSubmission(adapter);
            }
        } else {
            if (StopReceive(adapter) != 0) return 1;
            adapter.clearFlags(flag::kRxStopped);
        }
    }

    CompletePendingOidRequest(adapter);
    IndicateLinkState(adapter, state);
    adapter.linkWaitCounter = kw.anegCompleteTimeOut;
    if (completeReset) {
        // Completed after the lock is released and after the link state has been indicated.
        CompleteOwedReset(adapter, ndis::status::kSuccess);
        adapter.resetWaitCounter = kw.mpRstCompleteTimeOut;
    }
    return 0;
}

// Builds the record from the last resolved link, so speed and duplex are those values even when
// the state passed in is disconnected.
ndis::LinkState LinkStateRecord(const UsbAdapter& adapter, std::uint32_t connectState) {
    const Keywords& kw = adapter.kw;
    ndis::LinkState record{};
    record.header = {ndis::object_type::kDefault, 1, sizeof record};
    record.mediaConnectState = connectState;
    // NDIS counts 2 as full and 1 as half duplex; a duplex not yet known is reported as half.
    record.mediaDuplexState = adapter.linkDuplex == kDuplexFull ? 2 : 1;
    // NDIS wants bits per second and GetLinkSpeed counts in units of 100 bit/s, so gigabit is
    // 10,000,000 times 100.
    record.xmitLinkSpeed = record.rcvLinkSpeed = GetLinkSpeed(adapter) * 100;
    record.pauseFunctions = (adapter.txPause ? 1u : 0u) | (adapter.rxPause ? 2u : 0u);
    // 0x7 says that both speeds and the duplex were negotiated; 0x8 adds the pause functions.
    if (kw.speedDuplex == 0) record.autoNegotiationFlags = kw.flowControl != 0 ? 0xF : 0x7;
    return record;
}

void IndicateLinkState(UsbAdapter& adapter, std::uint32_t connectState) {
    ndis::LinkState record = LinkStateRecord(adapter, connectState);

    ndis::StatusIndication indication;
    indication.header = {ndis::object_type::kStatusIndication, 1, 0x70};
    indication.sourceHandle = adapter.adapterHandle;
    indication.statusCode = ndis::status::kLinkState;
    // The record lives on this stack frame, so the buffer is valid only until indicateStatusEx
    // returns.
    indication.statusBuffer = &record;
    indication.statusBufferSize = sizeof record;
    ndis::indicateStatusEx(adapter.adapterHandle, &indication);
    adapter.lastMediaState = connectState;
}

// Takes modes 1 to 5, counted as for media types; 0 has no capability bit. The mode replaces the
// media type and capability keywords, so a later InitializePhy negotiates the same one.
std::uint32_t SetLinkMode(UsbAdapter& adapter, std::uint32_t mode) {
    Keywords& kw = adapter.kw;
    kw.mediaType = mode;
    kw.advertisedCapabilities = 1u << (mode - 1);
    // Mode 4 gives capability 0x8 and ability 0x100. Modes 1 and 3 are half duplex and get no
    // pause bits.
    std::uint32_t ability = (kw.advertisedCapabilities & 0xF) << 5;
    if (mode == 2 || mode == 4 || mode == 5) ability |= kw.flowControl << 10;
    if (ModifyPhyRegister(adapter, 4, 0x1E0 | kPause | kAsmDir, ability) != 0) return 1;
    // Clears both gigabit bits unless mode 5 is asked for; otherwise the partner could still
    // settle on gigabit.
    if (ModifyPhyRegister(adapter, 9, 0x300, mode == 5 ? 0x200 : 0) != 0) return 1;
    if (WritePhyRegister(adapter, 0, kBmcrRestartAutoNeg) != 0) return 1;
    markLinkDown(adapter);
    adapter.autoNegPending = 1;
    adapter.autoNegSeconds = 0;
    return 0;
}

}  // namespace qe1377
