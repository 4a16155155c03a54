// Tuning beside the PHY bring-up and the link: each supported PHY model's register fixes, run
// once its identity is known, and the USB 3 link power settings retuned for the Ethernet speed.

#include <array>
#include <utility>

#include "drivers/QE1377/ndis6/PhyModels.h"
#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace {

// M1 revision 0x0B: its page-0 registers, written in this order.
constexpr std::array<std::pair<std::uint8_t, std::uint16_t>, 38> kM1RevisionBWrites = {{
    {23, 0x006D}, {20, 0x40F6}, {23, 0x008D}, {20, 0x40F6}, {23, 0x3436}, {20, 0x40E4},
    {20, 0x40E5}, {20, 0x40E6}, {20, 0x40E7}, {23, 0x74E0}, {20, 0x408E}, {23, 0x5B53},
    {20, 0x408F}, {23, 0x02A3}, {20, 0x4091}, {23, 0x15FF}, {20, 0x40AB}, {23, 0x6419},
    {20, 0x40A1}, {23, 0x320C}, {20, 0x40A2}, {23, 0x0072}, {20, 0x4138}, {23, 0x0074},
    {20, 0x4139}, {23, 0x0076}, {20, 0x413A}, {23, 0x0078}, {20, 0x413B}, {23, 0x007A},
    {20, 0x413C}, {23, 0x007E}, {20, 0x413D}, {23, 0x0077}, {20, 0x413E}, {20, 0x413F},
    {9, 0x0300},  {4, 0x01E1},
}};

constexpr std::uint32_t kM1CommandBusy = 0x4000;
// These are specifiers for phyAccess, not bare register numbers. Their address bits 24-28 are 0,
// which picks the default PHY.
constexpr std::uint32_t kZarvo100ShortCable = 0x20001F08;
constexpr std::uint32_t kZarvoUnhBlw = 0xA0000005;
constexpr std::uint32_t kZarvoUnhBlwExtended = 0x20001F18;
constexpr std::uint32_t kZarvo10BtSignal = 0x00020010;
constexpr std::uint32_t kZarvoAmdixTimers = 0x20000F3D;
constexpr std::uint32_t kZarvoAmdixTimers2 = 0x20000F0B;
// Page in bits 16-20, register in 0-4: 0x13 is register 19 on page 1, and 0x14 below is register
// 20 on page 2.
constexpr std::uint32_t kPage1Register19 = 0x00010013;
constexpr std::uint32_t kPage2Register20 = 0x00020014;

// Media types 6 to 9, both ends included, count as forced.
bool forcedMedia(const UsbAdapter& adapter) { return adapter.kw.mediaType >= 6 && adapter.kw.mediaType <= 9; }

// Starts the command through registers 23 and 20, then waits for bit 0x4000 of register 20 to
// clear. Ten reads with 10 ms after each busy one allow about 100 ms; beyond that it fails, and
// bits 7 and 8 are set only after the command has finished.
std::uint32_t calibrateM1Phy(UsbAdapter& adapter) {
    if (WritePhyRegister(adapter, 23, 0xFF) != 0) return 1;
    if (WritePhyRegister(adapter, 20, 0x4007) != 0) return 1;
    bool busy = true;
    for (int read = 0; read < 10 && busy; ++read) {
        std::uint32_t value = 0;
        if (ReadPhyRegister(adapter, 20, &value) != 0) return 1;
        busy = (value & kM1CommandBusy) != 0;
        if (busy) Sleep(10 * kMs);
    }
    if (busy) return 1;
    return ModifyPhyRegister(adapter, 20, 0, 0x180);
}

std::uint32_t fixM1(UsbAdapter& adapter) {
    // Changes the adapter's own keyword before any step can fail, so later readers of it see EEE
    // off for this model even if the fix returns an error.
    adapter.kw.eee = 0;
    if (adapter.phyRevision == 0x0B) {
        // Registers 23 and 20 recur throughout the table with different values, so sorting it or
        // merging entries by register would change what the PHY receives. A failed write stops the
        // sequence partway.
        for (const auto& [reg, value] : kM1RevisionBWrites) {
            if (WritePhyRegister(adapter, reg, value) != 0) return 1;
        }
    }
    return calibrateM1Phy(adapter);
}

// Brings bits 12-13 of register 23 in line with gigMiiSelect and resets the PHY only if they were
// wrong. With 1 both bits must be clear, so 0x2000 forces a reset; otherwise bit 12 must be set,
// so 0x2000 becomes 0x3000 and 0x1000 is left alone.
std::uint32_t fixM3(UsbAdapter& adapter) {
    std::uint32_t value = 0;
    if (ReadPhyRegister(adapter, 23, &value) != 0) return 1;
    bool reset = false;
    if (adapter.kw.gigMiiSelect == 1) {
        reset = (value & 0x3000) != 0;
        value &= ~0x3000u;
    } else {
        reset = (value & 0x1000) == 0;
        value |= 0x1000;
    }
    if (reset) {
        if (WritePhyRegister(adapter, 23, value) != 0) return 1;
        // The PHY clears bit 15 of register 0 itself when its reset ends. The loop sleeps before
        // each read and gives up after 50 rounds, about half a second.
        if (ModifyPhyRegister(adapter, 0, 0, 0x8000) != 0) return 1;
        bool resetting = true;
        for (int poll = 0; poll < 50 && resetting; ++poll) {
            Sleep(10 * kMs);
            std::uint32_t control = 0;
            if (ReadPhyRegister(adapter, 0, &control) != 0) return 1;
            resetting = (control & 0x8000) != 0;
        }
        if (resetting) return 1;
    }
    // Comes after the reset wait and also runs when no reset was needed. Only the value 0
    // qualifies, although the branch above treats every value but 1 alike.
    if (adapter.kw.gigMiiSelect == 0 && WritePhyRegister(adapter, kPage2Register20, 0x40) != 0) return 1;
    return 0;
}

std::uint32_t fixM2ExternalArrangement(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    // Nonzero NVM words replace whatever registers 29 and 30 held, including LED keywords written
    // earlier by ApplyPhyModelFixes. The LED changes below then modify these values, so the order
    // matters.
    if (adapter.nvmWord12 != 0 && WritePhyRegister(adapter, 29, adapter.nvmWord12) != 0) return 1;
    if (adapter.nvmWord88 != 0 && WritePhyRegister(adapter, 30, adapter.nvmWord88) != 0) return 1;
    if (kw.allowLedReconfigure == 1) {
        if (adapter.register4 != 0) {
            if (ModifyPhyRegister(adapter, 29, 0xFFF, 0xE08) != 0) return 1;
            if (ModifyPhyRegister(adapter, kPage1Register19, 0x7000, 0) != 0) return 1;
            if (ModifyPhyMmdRegister(adapter, 3, 0x8010, 0x7000, 0x800) != 0) return 1;
        } else {
            if (ModifyPhyRegister(adapter, 29, 0xF0F0, 0x80E0) != 0) return 1;
            if (ModifyPhyRegister(adapter, kPage1Register19, 0xA000, 0) != 0) return 1;
            if (ModifyPhyRegister(adapter, 30, 0, 0xA) != 0) return 1;
            if (ModifyPhyMmdRegister(adapter, 3, 0x8010, 0x5800, 0x2000) != 0) return 1;
        }
    }
    // The delay registers are left alone when gigMiiSelect is 1 or when neither direction has a
    // keyword; one configured direction is enough to go on.
    if (kw.gigMiiSelect == 1 || (kw.rgmiiPhyTxcId == kNotConfigured32 && kw.rgmiiPhyRxcId == kNotConfigured32)) {
        return 0;
    }
    // All three registers are read before any is written, so a failed read leaves the delays
    // untouched.
    std::uint32_t control = 0, tx = 0, rx = 0;
    if (ReadPhyMmdRegister(adapter, 3, 0x8065, &control) != 0) return 1;
    if (ReadPhyMmdRegister(adapter, 3, 0x8068, &tx) != 0) return 1;
    if (ReadPhyMmdRegister(adapter, 3, 0x8069, &rx) != 0) return 1;
    const bool revision0 = adapter.phyRevision == 0;
    if (revision0) control = (control & 1) << 1 | (control >> 1 & 1);
    // A direction whose keyword is not configured keeps what the PHY holds.
    if (kw.rgmiiPhyTxcId != kNotConfigured32) ProgramRgmiiDelay(kw.rgmiiPhyTxcId, revision0, tx, control, 0x2);
    if (kw.rgmiiPhyRxcId != kNotConfigured32) ProgramRgmiiDelay(kw.rgmiiPhyRxcId, revision0, rx, control, 0x1);
    if (WritePhyMmdRegister(adapter, 3, 0x8065, control) != 0) return 1;
    if (WritePhyMmdRegister(adapter, 3, 0x8068, tx) != 0) return 1;
    return WritePhyMmdRegister(adapter, 3, 0x8069, rx);
}

// Bit 1 of autoMdix asks for automatic crossover; without it, bit 0 picks MDIX or MDI. Automatic
// mode still gives way to a fixed setting when disableAutoMdixInFm is set and the media type is
// forced. Each model encodes these cases in different registers; a model not listed is left alone
// and counts as success.
std::uint32_t setCrossover(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    const bool automatic = (kw.autoMdix & 2) != 0;
    const bool mdix = (kw.autoMdix & 1) != 0;
    const bool fixedInForced = kw.disableAutoMdixInFm != 0 && forcedMedia(adapter);
    if (isPhyM1(adapter)) {
        std::uint32_t r17 = 0;
        if (ReadPhyRegister(adapter, 17, &r17) != 0) return 1;
        // Bit 0x20 of register 17 turns automatic crossover off. With it set, bits 1-2 of register
        // 19 hold the fixed choice: 0x6 for MDIX, 0 for MDI.
        if (automatic) {
            if (fixedInForced) {
                if (ModifyPhyRegister(adapter, 19, 0x6, 0) != 0) return 1;
                return WritePhyRegister(adapter, 17, r17 | 0x20);
            }
            return WritePhyRegister(adapter, 17, r17 & ~0x20u);
        }
        if (WritePhyRegister(adapter, 17, r17 | 0x20) != 0) return 1;
        return ModifyPhyRegister(adapter, 19, 0x6, mdix ? 0x6 : 0);
    }
    // Bits 6 and 7 of register 28 hold the choice: bit 6 clear for automatic, 0x80 for automatic
    // with forced media, 0x40 for MDIX and 0xC0 for MDI. Plain automatic mode leaves bit 7 as it
    // was.
    if (isPhyM4(adapter)) {
        if (automatic) return fixedInForced ? ModifyPhyRegister(adapter, 28, 0x40, 0x80) : ModifyPhyRegister(adapter, 28, 0x40, 0);
        return mdix ? ModifyPhyRegister(adapter, 28, 0x80, 0x40) : ModifyPhyRegister(adapter, 28, 0, 0xC0);
    }
    if (isPhyM2(adapter) || isPhyM3(adapter)) {
        std::uint32_t bits = 0;
        // The field ends as 0 for automatic, 0x8 for MDIX or automatic with forced media, and 0xC
        // for MDI. Bit 7 of register 18 follows the keyword alone, whatever the media type.
        if ((automatic && fixedInForced) || (!automatic && mdix)) bits = 0x8;
        if (!automatic && !mdix) bits = 0xC;
        if (ModifyPhyRegister(adapter, kPage1Register19, 0xC, bits) != 0) return 1;
        return ModifyPhyRegister(adapter, 18, 0x80, kw.disableAutoMdixInFm != 0 ? 0x80 : 0);
    }
    return 0;
}

// The reduced field of one half of an LTM value, or the value's two halves.
std::uint32_t reduceHalf(std::uint32_t value, unsigned shift, std::uint64_t latency) {
    const std::uint32_t half = (value >> shift) & 0xFFFF;
    const auto reduced = static_cast<std::uint32_t>(ReduceLtmLatency(half, latency));
    // The reduced field is at most 0xFFF, so shifting it into place cannot disturb the other half.
    return (value & ~(0xFFFFu << shift)) | reduced << shift;
}

std::uint32_t reduceBoth(std::uint32_t value, std::uint64_t latency) {
    return reduceHalf(reduceHalf(value, 0, latency), 16, latency);
}

// Values 1 and 3 carry one field: the value reduced is the value written.
std::uint32_t reduceOne(std::uint32_t value, std::uint64_t latency) {
    return static_cast<std::uint32_t>(ReduceLtmLatency(value, latency));
}

}  // namespace

// Each fix has its own keyword, and all share one revision mask. The first failed write ends the
// run, leaving earlier fixes in place and later ones undone.
std::uint32_t ApplyZarvoFixes(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    constexpr std::uint32_t kRevision0 = 0b1;
    if (zarvoFixApplies(adapter, kw.enableZarvo100ShortCblFix, kRevision0) &&
        ModifyPhyRegister(adapter, kZarvo100ShortCable, 0x1640, 0x800) != 0) {
        return 1;
    }
    if (zarvoFixApplies(adapter, kw.enableZarvoUnhBlwFix, kRevision0)) {
        if (ModifyPhyRegister(adapter, kZarvoUnhBlw, 0x400, 0xA00) != 0) return 1;
        if (ModifyPhyRegister(adapter, kZarvoUnhBlwExtended, 0x400, 0x3A00) != 0) return 1;
    }
    if (zarvoFixApplies(adapter, kw.enableZarvo10BtSigAmpTrim, kRevision0) &&
        ModifyPhyRegister(adapter, kZarvo10BtSignal, 0x20, 0xD0) != 0) {
        return 1;
    }
    if (zarvoFixApplies(adapter, kw.enableZarvoAmdixTimersFix, kRevision0)) {
        // The inverted mask clears 0x002FE000, bits 13-19 and 21, and the set value adds bits 20
        // and 22. Bits 13-22 therefore end as 0x280, with everything outside them kept.
        if (ModifyPhyRegister(adapter, kZarvoAmdixTimers, ~0xFFD01FFFu, 0x500000) != 0) return 1;
        if (ModifyPhyRegister(adapter, kZarvoAmdixTimers2, 0, 0x1) != 0) return 1;
    }
    return 0;
}

// Needs the PHY identity, since every branch tests the model. The order counts: M3's reset comes
// before its LED and tuning writes, and M2's external setup comes after the LED keywords so that
// it can override them. Any failure returns 1 and skips the remaining steps.
std::uint32_t ApplyPhyModelFixes(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    if (isPhyM1(adapter)) {
        if (fixM1(adapter) != 0) return 1;
    } else {
        adapter.firstLinkCheck = 0;
    }
    if (isPhyM4(adapter)) {
        if (WritePhyMmdRegister(adapter, 2, 4, 0x0077) != 0) return 1;
        if (WritePhyMmdRegister(adapter, 2, 5, 0x7777) != 0) return 1;
        if (WritePhyMmdRegister(adapter, 2, 8, 0x3DFF) != 0) return 1;
    }
    if (isPhyM3(adapter) && fixM3(adapter) != 0) return 1;
    if (isPhyM3(adapter) || isPhyM2(adapter)) {
        // A keyword above 0xFFFF cannot be a 16-bit register value and means leave the register as
        // it is.
        if (kw.ledModes <= 0xFFFF && WritePhyRegister(adapter, 29, kw.ledModes) != 0) return 1;
        if (kw.ledBehavior <= 0xFFFF && WritePhyRegister(adapter, 30, kw.ledBehavior) != 0) return 1;
        if (kw.enableZarvoTrConfigFixes != 0 && ApplyZarvoFixes(adapter) != 0) return 1;
    }
    const std::uint16_t chip = adapter.chipId();
    if (isPhyM2(adapter) && (chip == 0x1374 || chip == 0x137A || adapter.register4 != 0) &&
        fixM2ExternalArrangement(adapter) != 0) {
        return 1;
    }
    if (SetPhyWakeEvents(adapter, 0) != 0) return 1;
    return setCrossover(adapter);
}

// Takes a latency in microseconds off an LTM field: bits 10-11 choose a unit in nanoseconds, bits
// 0-9 count units. Field 0x864 is 100 units of 32768 ns; less 125 us, 3,151,800 ns remain, which
// is 96 whole units, so the result is 0x860. Scale 0 has no unit and yields the fixed 0x7E8, which
// is 1000 units of 1024 ns.
std::uint64_t ReduceLtmLatency(std::uint64_t field, std::uint64_t latencyUs) {
    static constexpr std::uint64_t kUnits[4] = {0, 1024, 32768, 1048576};
    const std::uint64_t scale = (field >> 10) & 3;
    if (scale == 0) return 0x7E8;
    const std::uint64_t unit = kUnits[scale];
    const std::uint64_t tolerance = (field & 0x3FF) * unit;
    const std::uint64_t latency = latencyUs * 1000;
    // A latency at or above the tolerance leaves nothing: 0 in the smallest scale.
    if (latency >= tolerance) return 0x400;
    // The scale is kept and the count rounds down, so the result never claims more tolerance than
    // is left. The check above also keeps this unsigned subtraction from wrapping.
    return (tolerance - latency) / unit | scale << 10;
}

// Acts only at SuperSpeed, in three stages: who may initiate U1 and U2, the link power register,
// then the LTM values. It returns 0 even when a register access fails, so callers learn nothing of
// such failures.
std::uint32_t AdjustLinkPowerForSpeed(UsbAdapter& adapter) {
    if (adapter.usbSpeed != kUsbSuperSpeed) return 0;
    const Keywords& kw = adapter.kw;
    const bool down = adapter.anyFlag(flag::kLinkDown);
    // With the link down the stored speed is ignored, so an old gigabit value cannot steer the
    // choices below.
    const std::uint32_t speed = down ? kSpeedNone : adapter.linkSpeed;
    const bool gigabit = speed == kSpeed1000Master || speed == kSpeed1000Slave;
    // When both keywords are configured the register is not touched at all.
    if (kw.u1InitiateEn == kNotConfigured8 || kw.u2InitiateEn == kNotConfigured8) {
        std::uint32_t config = 0;
        if (ReadMacRegister(adapter, reg::kUsbConfig1, &config) == 0) {
            if (kw.u1InitiateEn != 0) config |= 0x400;
            // With u2InitiateEn not configured, bit 0x1000 follows the speed: cleared at gigabit,
            // set at other speeds and with the link down.
            const std::uint32_t u2Initiate = gigabit ? 0 : 1;
            if (kw.u2InitiateEn != u2Initiate) config = (config & ~0x1000u) | u2Initiate << 12;
            WriteMacRegister(adapter, reg::kUsbConfig1, config);
        }
    }
    WriteMacRegister(adapter, reg::kLinkPower, 32);
    if (!adapter.ltmActive || !(adapter.u1Enabled || kw.u2SupportEn == 1)) return 0;

    std::uint32_t u1 = 0, u2 = 0;
    const bool u1Read = ReadMacRegister(adapter, reg::kU1ExitLatency, &u1) == 0;
    const bool u2Read = ReadMacRegister(adapter, reg::kU2ExitLatency, &u2) == 0;
    // An exit latency counts only if its state is enabled and the read worked; otherwise the
    // fallbacks below apply, and the masked value is ignored.
    const bool u1Known = adapter.u1Enabled && u1Read;
    const bool u2Known = adapter.u2Enabled && u2Read;
    u1 &= 0xFF;
    u2 &= 0xFFFF;
    // Reductions start from the stored values, not from the registers, so repeated calls do not
    // subtract the latency twice. Value i belongs at kLtmFirst + 4 * i.
    const std::array<std::uint32_t, kLtmValues>& ltm = adapter.ltmValues;
    const auto write = [&](std::uint16_t address, std::uint32_t value) { WriteMacRegister(adapter, address, value); };
    if (down) {
        // U2 is preferred, then U1, then 500 ms. That fallback exceeds any field in the two
        // smaller scales, the largest being about 33.5 ms, so those fields become 0x400.
        const std::uint64_t latency = u2Known ? u2 : u1Known ? u1 : 500'000;
        write(reg::kLtmFirst, reduceBoth(ltm[0], latency));
        write(reg::kLtmFirst + 4, reduceOne(ltm[1], latency));
    } else if (gigabit) {
        // U2 is not considered here. Only the upper halves of values 0 and 2 are reduced; their
        // lower halves are written back as stored.
        const std::uint64_t latency = u1Known ? u1 : 125;
        write(reg::kLtmFirst, reduceHalf(ltm[0], 16, latency));
        write(reg::kLtmFirst + 8, reduceHalf(ltm[2], 16, latency));
    } else {
        const std::uint64_t latency = u2Known ? u2 : u1Known ? u1 : 10'000;
        // 100 Mbit/s uses the lower halves of values 0 and 2, while the remaining speeds use the
        // single-field values 1 and 3.
        if (speed == kSpeed100) {
            write(reg::kLtmFirst, reduceHalf(ltm[0], 0, latency));
            write(reg::kLtmFirst + 8, reduceHalf(ltm[2], 0, latency));
        } else {
            write(reg::kLtmFirst + 4, reduceOne(ltm[1], latency));
            write(reg::kLtmFirst + 12, reduceOne(ltm[3], latency));
        }
    }
    return 0;
}

}  // namespace qe1377
