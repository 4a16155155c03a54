// PHY register access through the bridge's MII management port: one management cycle, and the
// full access by register specifier (plain and paged registers, the token-ring interface of page
// 0x52B5, the 0x2A30 page, clause 45 registers through 13/14) under the PHY mutex.

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace {

constexpr std::uint32_t kMiiBusy = 0x1;
constexpr std::uint32_t kMiiWrite = 0x2;
// The limit counts register reads, not time: waitMiiCycle has no sleep between them, so each poll
// costs one USB register access.
constexpr std::uint32_t kMiiPolls = 4;
constexpr std::uint32_t kTokenRingPage = 0x52B5;
constexpr std::uint32_t kExtendedPage = 0x2A30;
constexpr std::uint32_t kBridgePhyAddress = 16;  // the bridge's own page-4 block
constexpr std::uint32_t kTokenRingDone = 0x8000;
constexpr std::uint32_t kTokenRingRead = 0x2000;

// Returns 0 once the busy bit reads clear. A failed register read and a cycle still busy after the
// fourth poll both give 1, so callers cannot tell the two apart.
std::uint32_t waitMiiCycle(UsbAdapter& adapter) {
    for (std::uint32_t poll = 0; poll < kMiiPolls; ++poll) {
        std::uint32_t access = 0;
        if (ReadMacRegister(adapter, reg::kMiiAccess, &access) != 0) return 1;
        if (!(access & kMiiBusy)) return 0;
    }
    return 1;
}

// One register of the PHY at `phy`; the caller holds the PHY mutex.
std::uint32_t mii(UsbAdapter& adapter, std::uint32_t phy, std::uint32_t reg, bool write,
                  std::uint32_t* value) {
    // The MII functions carry 16 bits, so a write drops bits 16-31 of the value. A read hands back
    // a zero-extended word, even when it fails.
    std::uint16_t word = static_cast<std::uint16_t>(*value);
    const std::uint32_t result = write ? WriteMiiRegister(adapter, phy, reg, word)
                                       : ReadMiiRegister(adapter, phy, reg, &word);
    if (!write) *value = word;
    return result;
}

// Register 31 selects the page. The adapter remembers the last page selected, which saves a
// management cycle when consecutive accesses share one; code that writes register 31 by another
// path must keep phyPage in step.
std::uint32_t selectPage(UsbAdapter& adapter, std::uint32_t phy, std::uint32_t page) {
    if (page == adapter.phyPage) return 0;
    if (WriteMiiRegister(adapter, phy, 31, static_cast<std::uint16_t>(page)) != 0) return 1;
    // Updated only after the write succeeded, so a failed switch is tried again by the next access
    // instead of being taken as done.
    adapter.phyPage = page;
    return 0;
}

// Clause 45 access in four steps: device to 13, register number to 14, data mode plus device to
// 13, then the data through 14. Device 3, register 0x8010 without increment writes 0x0003, 0x8010
// and 0x4003 before the data cycle. Page 0 must be selected already, and the mutex keeps other
// accesses from breaking the sequence.
std::uint32_t mmdAccess(UsbAdapter& adapter, std::uint32_t phy, std::uint32_t device,
                        std::uint32_t reg, bool increment, bool write, std::uint32_t* value) {
    std::uint32_t step = device;
    if (mii(adapter, phy, 13, true, &step) != 0) return 1;
    step = reg & 0xFFFF;
    if (mii(adapter, phy, 14, true, &step) != 0) return 1;
    step = (increment ? 0x8000 : 0x4000) | device;
    if (mii(adapter, phy, 13, true, &step) != 0) return 1;
    return mii(adapter, phy, 14, write, value);
}

// Moves a 24-bit value: bits 0-15 through register 17, bits 16-23 through register 18, with the
// command in 16. A write loads the data first because the command acts on it; a read issues the
// command first and then collects the data.
std::uint32_t tokenRingAccess(UsbAdapter& adapter, std::uint32_t phy, std::uint32_t spec,
                              bool write, std::uint32_t* value) {
    if (selectPage(adapter, phy, kTokenRingPage) != 0) return 1;
    // Spec bits 0-5 move to 1-6, bits 8-11 to 7-10 and bits 12-13 to 11-12. Low spec bits 0x1F08
    // give 0x10, 0x780 and 0x800, so the command is 0x8F90 for a write and 0xAF90 for a read.
    const std::uint32_t command = kTokenRingDone | ((spec >> 8) & 0xF) << 7 |
                                  ((spec >> 12) & 3) << 11 | (spec & 0x3F) << 1;
    std::uint32_t word = 0;
    if (write) {
        word = *value & 0xFFFF;
        if (mii(adapter, phy, 17, true, &word) != 0) return 1;
        word = (*value >> 16) & 0xFF;
        if (mii(adapter, phy, 18, true, &word) != 0) return 1;
        word = command;
        if (mii(adapter, phy, 16, true, &word) != 0) return 1;
        // Reading the command back replaces the word just sent, so the test below sees the PHY's
        // answer. It is read once, without polling; a clear done bit counts as failure.
        if (mii(adapter, phy, 16, false, &word) != 0) return 1;
        return word & kTokenRingDone ? 0 : 1;
    }
    word = command | kTokenRingRead;
    if (mii(adapter, phy, 16, true, &word) != 0) return 1;
    if (mii(adapter, phy, 16, false, &word) != 0 || !(word & kTokenRingDone)) return 1;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (mii(adapter, phy, 17, false, &low) != 0) return 1;
    if (mii(adapter, phy, 18, false, &high) != 0) return 1;
    *value = low | (high & 0xFF) << 16;
    return 0;
}

// `reg` and, for a 32-bit value, `next` (bits 16-31) as one value.
std::uint32_t pairAccess(bool wide, bool write, std::uint32_t* value, auto access) {
    // The low half goes first and a failure stops there, so a failed wide write may have changed
    // only the low register. A failed read leaves the caller's value as it was.
    std::uint32_t low = *value & 0xFFFF;
    if (access(0u, &low) != 0) return 1;
    std::uint32_t high = *value >> 16;
    if (wide && access(1u, &high) != 0) return 1;
    if (!write) *value = (low & 0xFFFF) | (wide ? (high & 0xFFFF) << 16 : 0);
    return 0;
}

// One access by specifier; the caller holds the PHY mutex.
std::uint32_t phyAccess(UsbAdapter& adapter, std::uint32_t spec, bool write, std::uint32_t* value) {
    // Specifier layout: register in bits 0-15 (a plain access uses only 0-4), page or clause 45
    // device in 16-20, PHY address in 24-28, plus the flags.
    const bool wide = (spec & LAN_PHY_32BIT) != 0;
    const bool mmd = (spec & LAN_PHY_MMD) != 0;
    const bool extended = (spec & LAN_PHY_EXTENDED) != 0;
    const std::uint32_t page = (spec >> 16) & 0x1F;
    std::uint32_t phy = (spec >> 24) & 0x1F;
    // Address 0 means the default PHY, so a specifier cannot name PHY 0 itself. Page 4 goes to the
    // bridge's own block only when register4 is nonzero and the access is not clause 45.
    if (phy == 0) phy = adapter.register4 != 0 && !mmd && page == 4 ? kBridgePhyAddress : adapter.phyAddress;

    if (mmd) {
        // Registers 13 and 14 are page-0 registers like every plain one: an MMD access right
        // after a paged one would otherwise reach that page's registers and be lost.
        if (selectPage(adapter, phy, 0) != 0) return 1;
        return pairAccess(wide, write, value, [&](std::uint32_t next, std::uint32_t* half) {
            return mmdAccess(adapter, phy, page, (spec & 0xFFFF) + next, extended, write, half);
        });
    }
    // The extended flag has three meanings, settled by the order of these tests: post-increment
    // mode with the MMD flag, token ring when alone, and page 0x2A30 with the 32-bit flag. In that
    // last case one 16-bit register is moved, not a pair.
    if (extended && !wide) return tokenRingAccess(adapter, phy, spec, write, value);
    const std::uint32_t reg = spec & 0x1F;
    if (extended) {
        if (selectPage(adapter, phy, kExtendedPage) != 0) return 1;
        return mii(adapter, phy, reg, write, value);
    }
    if (selectPage(adapter, phy, page) != 0) return 1;
    return pairAccess(wide, write, value, [&](std::uint32_t next, std::uint32_t* half) {
        return mii(adapter, phy, reg + next, write, half);
    });
}

// Holds the mutex over the whole access, because page selection and the multi-step sequences share
// PHY state. With mdioDisable at 3 it fails before taking the mutex or touching the hardware.
std::uint32_t lockedPhyAccess(UsbAdapter& adapter, std::uint32_t spec, bool write,
                              std::uint32_t* value) {
    if (adapter.kw.mdioDisable == 3) return 1;
    adapter.phyMutex.acquire();
    const std::uint32_t result = phyAccess(adapter, spec, write, value);
    adapter.phyMutex.release();
    return result;
}

}  // namespace

// Address goes in bits 11-15, register in 6-10, and the busy bit starts the cycle: PHY 1, register
// 2 gives 0x881. The data register is valid only after busy clears. Neither the mutex nor the page
// is handled here, so the caller must see to both.
std::uint32_t ReadMiiRegister(UsbAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg,
                              std::uint16_t* value) {
    *value = 0;
    if (WriteMacRegister(adapter, reg::kMiiAccess, (phyAddress & 0x1F) << 11 | (reg & 0x1F) << 6 | kMiiBusy) != 0) {
        return 1;
    }
    if (waitMiiCycle(adapter) != 0) return 1;
    std::uint32_t data = 0;
    const std::uint32_t result = ReadMacRegister(adapter, reg::kMiiData, &data);
    *value = static_cast<std::uint16_t>(data);
    return result;
}

// The data register is filled before the command, since setting busy starts the cycle that sends
// it. Waiting at the end reports a stuck cycle to the caller.
std::uint32_t WriteMiiRegister(UsbAdapter& adapter, std::uint32_t phyAddress, std::uint32_t reg,
                               std::uint16_t value) {
    if (WriteMacRegister(adapter, reg::kMiiData, value) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kMiiAccess,
                         (phyAddress & 0x1F) << 11 | (reg & 0x1F) << 6 | kMiiWrite | kMiiBusy) != 0) {
        return 1;
    }
    return waitMiiCycle(adapter);
}

// Reads into a local so that the caller gets 0 on failure and never a half-assembled value.
std::uint32_t ReadPhyRegister(UsbAdapter& adapter, std::uint32_t spec, std::uint32_t* value) {
    std::uint32_t read = 0;
    const std::uint32_t result = lockedPhyAccess(adapter, spec, false, &read);
    *value = result == 0 ? read : 0;
    return result;
}

std::uint32_t WritePhyRegister(UsbAdapter& adapter, std::uint32_t spec, std::uint32_t value) {
    return lockedPhyAccess(adapter, spec, true, &value);
}

// Clearing comes before setting, so a bit in both masks ends up set: 0x55 with clear 0x40 and set
// 0x80 becomes 0x95. A failed read returns before the write, which keeps its 0 out of the
// register.
std::uint32_t ModifyPhyRegister(UsbAdapter& adapter, std::uint32_t spec, std::uint32_t clear,
                                std::uint32_t set) {
    std::uint32_t value = 0;
    if (ReadPhyRegister(adapter, spec, &value) != 0) return 1;
    return WritePhyRegister(adapter, spec, (value & ~clear) | set);
}

std::uint32_t ModifyPhyMmdRegister(UsbAdapter& adapter, std::uint32_t device, std::uint32_t reg,
                                   std::uint32_t clear, std::uint32_t set) {
    return ModifyPhyRegister(adapter, LAN_PHY_MMD | (device & 0x1F) << 16 | (reg & 0xFFFF), clear, set);
}

std::uint32_t ReadPhyMmdRegister(UsbAdapter& adapter, std::uint32_t device, std::uint32_t reg,
                                 std::uint32_t* value) {
    return ReadPhyRegister(adapter, LAN_PHY_MMD | (device & 0x1F) << 16 | (reg & 0xFFFF), value);
}

std::uint32_t WritePhyMmdRegister(UsbAdapter& adapter, std::uint32_t device, std::uint32_t reg,
                                  std::uint32_t value) {
    return WritePhyRegister(adapter, LAN_PHY_MMD | (device & 0x1F) << 16 | (reg & 0xFFFF), value);
}

// Builds a token-ring specifier: mode in bits 12-13, a fixed 0xF in 8-11 and the register below.
// Mode 1, register 0x18 gives low bits 0x1F18.
std::uint32_t ReadPhyExtendedRegister(UsbAdapter& adapter, std::uint32_t mode, std::uint32_t reg,
                                      std::uint32_t* value) {
    return ReadPhyRegister(adapter, LAN_PHY_EXTENDED | (mode & 3) << 12 | 0xF00 | (reg & 0xFF), value);
}

std::uint32_t WritePhyExtendedRegister(UsbAdapter& adapter, std::uint32_t mode, std::uint32_t reg,
                                       std::uint32_t value) {
    return WritePhyRegister(adapter, LAN_PHY_EXTENDED | (mode & 3) << 12 | 0xF00 | (reg & 0xFF), value);
}

std::uint32_t ReadPhyBasicStatus(UsbAdapter& adapter, std::uint32_t* value) {
    // The link bit latches low: the second read is the present state.
    if (const std::uint32_t result = ReadPhyRegister(adapter, 1, value)) return result;
    const std::uint32_t result = ReadPhyRegister(adapter, 1, value);
    *value &= 0xFFFF;
    return result;
}

// Rebuilds the identity from PHY ID registers 2 and 3, whose OUI bits run in reverse order; OUI
// bits 16 and 17 are not carried and stay 0. For r2 = 0x0007 and r3 = 0xC0FB the OUI is 0x800F,
// the model 0x0F and the revision 0x0B.
PhyIdentity DerivePhyIdentity(std::uint16_t r2, std::uint16_t r3) {
    const auto bit = [](std::uint32_t value, unsigned from, unsigned to) { return ((value >> from) & 1u) << to; };
    std::uint32_t oui = bit(r2, 1, 0) | bit(r2, 0, 1);
    for (unsigned i = 0; i < 6; ++i) oui |= bit(r3, 15 - i, 2 + i);   // R3 bits 15..10 -> 2..7
    for (unsigned i = 0; i < 8; ++i) oui |= bit(r2, 9 - i, 8 + i);    // R2 bits 9..2 -> 8..15
    for (unsigned i = 0; i < 6; ++i) oui |= bit(r2, 15 - i, 18 + i);  // R2 bits 15..10 -> 18..23
    return {oui, static_cast<std::uint8_t>((r3 >> 4) & 0x3F), static_cast<std::uint8_t>(r3 & 0xF)};
}

}  // namespace qe1377
