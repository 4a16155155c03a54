// PHY bring-up: reset through the MAC, the PHY address, identity, RGMII delays, the tuning of
// each supported PHY, the advertisement or forced mode, and the MAC's side of the link (duplex,
// flow control, EEE).

#include <initializer_list>
#include <utility>

#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

constexpr std::uint32_t kFlowControl = 0x10C;
constexpr std::uint32_t kFifoThresholds[] = {0xE0, 0xE4, 0xE8, 0xEC};
constexpr std::uint32_t kRgmiiDelayControl = 0x128;
constexpr std::uint32_t kTxClockDelay = 0x708;
constexpr std::uint32_t kRxClockDelay = 0x70C;
constexpr std::uint32_t kEeeRequestDelay = 0x130;
constexpr std::uint32_t kEeeTimeWait = 0x134;
constexpr std::uint32_t kEeeAutoExitDelay = 0x138;

constexpr std::uint32_t kPhyResetBit = 0x10;  // 0x014
constexpr std::uint32_t kReadyBit = 0x80;     // 0x014
constexpr std::uint32_t kUnset = 0xFFFFFFFF;  // a keyword left at its default
constexpr std::uint32_t kFpgaSkipReset = 1u << 14;

constexpr std::uint32_t kMakerOui = 0x800F;
constexpr std::uint32_t kZarvoOui = 0x8083;
constexpr std::uint32_t kQp5704Oui = 0x10A1;

constexpr std::uint32_t kMmd = 0x40000000;
// The device sits from bit 16 up and the register in the low 16 bits, so mmd(3, 0x8065) gives
// 0x40038065. A register above 0xFFFF would spill into the device number.
std::uint32_t mmd(std::uint32_t device, std::uint32_t reg) { return kMmd | device << 16 | reg; }
std::uint32_t extended(std::uint32_t mode, std::uint32_t subPage, std::uint32_t reg) {
    // For example, extended(1, 15, 8) gives 0x20001F08. The fields are ORed together unmasked, so
    // subPage must stay below 16 and reg below 256.
    return 0x20000000 | mode << 12 | subPage << 8 | reg;
}
constexpr std::uint32_t kPage2A30 = 0xA0000000;

// Both fields are filled by readIdentity, so the tests built on this one mean something only after
// it has run for the adapter.
bool isPhy(const PcieAdapter& a, std::uint32_t oui, std::uint8_t model) { return a.phyId == oui && a.phyModel == model; }
bool makerModel14(const PcieAdapter& a) { return isPhy(a, kMakerOui, 14); }
bool makerModel19(const PcieAdapter& a) { return isPhy(a, kMakerOui, 19); }
bool zarvo(const PcieAdapter& a) { return isPhy(a, kZarvoOui, 35); }
bool qp5704(const PcieAdapter& a) { return isPhy(a, kQp5704Oui, 34); }
bool qp5704Model35(const PcieAdapter& a) { return isPhy(a, kQp5704Oui, 35); }
std::uint32_t chipId(const PcieAdapter& a) { return a.idRev >> 16; }
bool fpga(const PcieAdapter& a) { return a.fpgaRev != 0; }
// The chips whose PHY takes the image's configuration words and LED set-up.
bool ledChip(const PcieAdapter& a) { return chipId(a) == 0x1604 || fpga(a); }
// These are the first four rows of kForced in forcedMode, whose forcedSpeed is 1 or 2.
bool forced10Or100(const PcieAdapter& a) { return a.kw.mediaType >= 6 && a.kw.mediaType <= 9; }

// Read-modify-write of a PHY register: (value AND keep) OR set.
std::uint32_t modify(PcieAdapter& a, std::uint32_t spec, std::uint32_t keep, std::uint32_t set) {
    std::uint32_t value = 0;
    // A failed read returns before the write, so a value that was not read is not written back.
    // Callers pass ~0u as keep when they only want to set bits.
    if (const std::uint32_t result = ReadPhyRegister(a, spec, &value)) return result;
    return WritePhyRegister(a, spec, (value & keep) | set);
}

// Writes the pairs in order, stopping at the first failure.
std::uint32_t writeAll(PcieAdapter& a, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes) {
    for (const auto& [spec, value] : writes) {
        if (const std::uint32_t result = WritePhyRegister(a, spec, value)) return result;
    }
    return 0;
}

// The OUI bits of the identifier registers, bit-reversed per byte.
std::uint32_t phyIdentifier(std::uint32_t id1, std::uint32_t id2) {
    std::uint32_t id = 0;
    // The top six bits of each register land mirrored: bit 15 of id1 goes to bit 18 of the result
    // and bit 10 to bit 23, while the same bits of id2 go to bits 2 to 7. With id1 0x0022 and id2
    // 0x1622, bits 12 and 10 of id2 give 0x20 and 0x80, bit 5 of id1 gives 0x1000 and bit 1 gives
    // 1, which makes 0x10A1, the value of kQp5704Oui.
    for (int b = 15; b >= 10; --b) {
        if (id1 & 1u << b) id |= 1u << (18 + 15 - b);
        if (id2 & 1u << b) id |= 1u << (2 + 15 - b);
    }
    for (int b = 9; b >= 2; --b) {
        if (id1 & 1u << b) id |= 1u << (8 + 9 - b);
    }
    if (id1 & 2) id |= 1;
    if (id1 & 1) id |= 2;
    return id;
}

// Sets the reset bit in the MAC's PHY control register, then polls until the hardware has cleared
// it and raised the ready bit. The page and sleep state kept in the adapter are zeroed with the
// reset, since they described the PHY before it.
std::uint32_t resetPhy(PcieAdapter& a) {
    WriteMacRegister(a, reg::kPhyControl, MacRegister(a, reg::kPhyControl) | kPhyResetBit);
    a.phyPage = 0;
    a.phyAsleep = 0;
    for (int sleeps = 0;; ++sleeps) {
        const std::uint32_t value = MacRegister(a, reg::kPhyControl);
        if (!(value & kPhyResetBit) && (value & kReadyBit)) return 0;
        // The test comes after the read, so the last sleep is still followed by a look at the
        // register: 51 reads and 50 sleeps of 10 ms, about half a second.
        if (sleeps == 50) break;
        SleepMicroseconds(10000);
    }
    // A timeout counts as success on an FPGA platform with revision bit 14 set and a low revision
    // byte below 0x1E; elsewhere it fails the bring-up.
    const bool ignored = (a.fpgaRev & kFpgaSkipReset) && (a.fpgaRev & 0xFF) < 0x1E;
    return ignored ? 0 : 1;
}

// Addresses skipped on an FPGA platform: 21, and 16 with FPGA revision bit 14.
std::uint32_t fpgaSkips(const PcieAdapter& a) {
    return 1u << 21 | ((a.fpgaRev & kFpgaSkipReset) ? 1u << 16 : 0);
}

// Decides phyAddressInUse, which PHY accesses without an address in their specifier rely on. Chips
// other than 0x1604 use address 1, keyword value 0xFF asks for a search, and another keyword value
// is taken as the address, after which the PHYs on the bus are isolated and the chosen one is
// released again.
std::uint32_t settlePhyAddress(PcieAdapter& a) {
    if (!fpga(a) && chipId(a) != 0x1604) {
        a.phyAddressInUse = 1;
        return 0;
    }
    // With management disabled the bus must not be touched, so neither the search nor the
    // isolation runs and the address stays as it was.
    if (a.kw.mdioDisable & 1) return 0;
    if (a.kw.phyAddress == 0xFF) {
        if (fpga(a)) {
            const bool bit14 = (a.fpgaRev & kFpgaSkipReset) != 0;
            const std::uint32_t found = FindPhyAddress(a, fpgaSkips(a));
            if (found != 0xFF) {
                // With revision bit 14 and gigMiiSelect 1 the PHY used is the one just below the
                // address that answered: an answer at 3 selects 2.
                a.phyAddressInUse = bit14 && a.kw.gigMiiSelect == 1 ? found - 1 : found;
            } else {
                // When the search finds nothing, bit 14 gives address 2 for gigMiiSelect 1 and 3
                // for other settings; without bit 14 the address is 1.
                a.phyAddressInUse = bit14 ? 2 + (a.kw.gigMiiSelect != 1 ? 1 : 0) : 1;
            }
        } else if (FindPhyAddress(a, 0) == 0xFF) {
            // On success the search has already left the address in phyAddressInUse, so only a
            // failed search needs a value here.
            a.phyAddressInUse = 1;
        }
        return 0;
    }
    a.phyAddressInUse = a.kw.phyAddress;
    if (a.kw.skipPhyIsolation) return 0;
    const std::uint32_t skips = fpga(a) ? fpgaSkips(a) : 0;
    std::uint32_t value = 0;
    // Register 0 of each address that is not skipped gets 0x0400, the standard isolate bit, and is
    // read back. The chosen PHY is isolated along with the others, which is why the write after
    // the loop is needed.
    for (int address = 31; address >= 0; --address) {
        if (skips & 1u << address) continue;
        const std::uint32_t spec = static_cast<std::uint32_t>(address) << 24;
        // Address 0 in a specifier means the adapter's own PHY: name it through the field.
        const std::uint32_t target = address == 0 ? 0 : spec;
        // The field is borrowed to reach address 0 and is put back before the result is tested, so
        // an error return also leaves the chosen address in place.
        const std::uint32_t saved = a.phyAddressInUse;
        if (address == 0) a.phyAddressInUse = 0;
        std::uint32_t result = 0;
        (result = WritePhyRegister(a, target, 0x0400)) || (result = ReadPhyRegister(a, target, &value));
        a.phyAddressInUse = saved;
        if (result) return result;
    }
    // Clears the isolate bit of the chosen PHY, and with it the rest of register 0; the mode is
    // written later by startNegotiation or ConfigureAutoNegotiation.
    if (const std::uint32_t result = WritePhyRegister(a, 0, 0)) return result;
    return ReadPhyRegister(a, 0, &value);
}

std::uint32_t readIdentity(PcieAdapter& a) {
    std::uint32_t id1 = 0;
    std::uint32_t id2 = 0;
    if (const std::uint32_t result = ReadPhyRegister(a, 2, &id1)) return result;
    if (const std::uint32_t result = ReadPhyRegister(a, 3, &id2)) return result;
    a.phyId = phyIdentifier(id1, id2);
    // Register 3 holds the model in bits 9:4 and the revision in bits 3:0: 0x1622 gives model 34,
    // revision 2.
    a.phyModel = static_cast<std::uint8_t>((id2 >> 4) & 0x3F);
    a.phyRevision = static_cast<std::uint8_t>(id2 & 0xF);
    if (makerModel19(a)) {
        std::uint32_t value = 0;
        std::uint32_t other = 0;
        // A failure here is not reported: phyMmd806D keeps its earlier value and the bring-up goes
        // on. tuneMakerModel19 later compares the word with 0x8835 and 0x8836.
        if (ReadPhyRegister(a, mmd(3, 0x806D), &value) == 0 && ReadPhyRegister(a, mmd(3, 0x806E), &other) == 0) {
            a.phyMmd806D = static_cast<std::uint16_t>(value);
        }
    }
    return 0;
}

// One MAC clock delay: keyword bit 16 turns the delay on with bits 15:4 as its value.
void macDelay(std::uint32_t keyword, std::uint32_t controlBit, std::uint32_t& control, std::uint32_t& delay) {
    if (keyword == kUnset) return;
    // Keyword 0x13DD0 sets the control bit and turns a delay register of 0 into 0x3DD2: the value
    // 0x3DD0 plus bit 1, with bit 0 clear. Keyword 1 clears the control bit and sets bit 0 of the
    // delay register, leaving its value bits as they were.
    if (keyword & 0x10000) {
        control |= controlBit;
        delay = (delay & ~0xFFF0u) | (keyword & 0xFFF0) | 2;
    } else {
        control &= ~controlBit;
    }
    delay = (delay & ~1u) | (keyword & 1);
}

void setMacDelays(PcieAdapter& a) {
    // With both keywords unset no register is read or written. With just one set, the other
    // direction's delay register and control bit are written back as read.
    if (a.kw.rgmiiMacTxcId == kUnset && a.kw.rgmiiMacRxcId == kUnset) return;
    std::uint32_t control = MacRegister(a, kRgmiiDelayControl);
    std::uint32_t tx = MacRegister(a, kTxClockDelay);
    std::uint32_t rx = MacRegister(a, kRxClockDelay);
    macDelay(a.kw.rgmiiMacTxcId, 2, control, tx);
    macDelay(a.kw.rgmiiMacRxcId, 1, control, rx);
    WriteMacRegister(a, kRgmiiDelayControl, control);
    WriteMacRegister(a, kTxClockDelay, tx);
    WriteMacRegister(a, kRxClockDelay, rx);
}

// The advertisement bits of register 4 for AdvertisedCapabilities bits 3:0.
std::uint32_t speedAdvertisement(std::uint32_t capabilities) { return (capabilities & 0xF) << 5; }

// Register 0 value 0x1200 enables and restarts auto-negotiation. The link is then treated as down:
// ApplyLinkState runs if kLinkDown was not already set, and pendingLinkMode with its seconds
// counter starts from fresh. A failure on the way leaves those two fields untouched.
std::uint32_t startNegotiation(PcieAdapter& a) {
    if (const std::uint32_t result = WritePhyRegister(a, 0, 0x1200)) return result;
    if (!(a.setFlags(flag::kLinkDown) & flag::kLinkDown)) {
        if (const std::uint32_t result = ApplyLinkState(a)) return result;
    }
    a.pendingLinkMode = 1;
    a.pendingLinkSeconds = 0;
    return 0;
}

// Writes the advertisement registers from the keywords and restarts negotiation last, so that the
// new exchange uses the new contents. mediaType must be at most 5, the last index of kSingleMode;
// InitializePhy checks this before calling.
std::uint32_t autoNegotiate(PcieAdapter& a) {
    a.forcedSpeed = 0;
    a.forcedDuplex = 0;
    a.txPause = 0;
    a.rxPause = 0;
    static constexpr std::uint32_t kSingleMode[] = {0, 0x1, 0x2, 0x4, 0x8, 0x10};
    const std::uint32_t mediaType = a.kw.mediaType;
    // Media types 1 to 5 replace the capability keyword by one bit, so 4 stores 0x8. Type 0 keeps
    // the mask that was configured.
    if (mediaType >= 1) a.kw.advertisedCapabilities = kSingleMode[mediaType];
    const std::uint32_t capabilities = a.kw.advertisedCapabilities;
    // Mask 0x1A picks the full-duplex capabilities, 0x2, 0x8 and 0x10, which are also what media
    // types 2, 4 and 5 stand for. Pause is advertised for full duplex; otherwise register 4 keeps
    // the pause bits it had.
    const bool fullDuplex = mediaType == 0 ? (capabilities & 0x1A) != 0 : mediaType == 2 || mediaType >= 4;
    std::uint32_t value = 0;
    if (const std::uint32_t result = ReadPhyRegister(a, 4, &value)) return result;
    // Capabilities 0x1F give 0x1E0 here; bit 4, the gigabit one, is masked off and goes into
    // register 9 instead.
    value = (value & ~0x1E0u) | speedAdvertisement(capabilities);
    if (fullDuplex) value = (value & ~0xC00u) | (a.kw.flowControl & 3) << 10;
    if (const std::uint32_t result = WritePhyRegister(a, 4, value)) return result;
    if (const std::uint32_t result = ReadPhyRegister(a, 9, &value)) return result;
    value &= ~0x300u;
    if (capabilities & 0x10) value |= 0x200;
    // Modes 0 and 1 set bit 12, manual master or slave choice, with bit 11 making the PHY master
    // in mode 1 and slave in mode 0. Higher values clear bit 12 and leave the choice to
    // negotiation.
    if (a.kw.gigEMasterSlaveMode < 2) {
        value = (value | 0x1000) & ~0x800u;
        if (a.kw.gigEMasterSlaveMode == 1) value |= 0x800;
    } else {
        value &= ~0x1000u;
    }
    if (const std::uint32_t result = WritePhyRegister(a, 9, value)) return result;
    std::uint32_t eee = 0;
    // Bit 2 offers EEE at 1000 Mbit/s and bit 1 at 100 Mbit/s, so capabilities 0x1F give 6. With
    // the keyword off, a zero is still written, which withdraws an earlier offer.
    if (a.kw.eee) eee = ((capabilities & 0x10) ? 4 : 0) | ((capabilities & 0x8) ? 2 : 0);
    if (const std::uint32_t result = WritePhyRegister(a, mmd(7, 0x3C), eee)) return result;
    return startNegotiation(a);
}

// Turns media types 6 to 11 into a speed and duplex, lets ConfigureAutoNegotiation program them,
// then reports a link that is already up. InitializePhy also comes here for types 0 to 5 when
// management is disabled; the forced fields then stay as they are and the MAC side alone is set.
std::uint32_t forcedMode(PcieAdapter& a) {
    struct Forced {
        std::uint32_t speed, duplex;
    };
    // Indexed by mediaType minus 6, so type 9 gives speed 2 in full duplex. Speeds 4 and 8 are
    // both 1000 Mbit/s; ConfigureAutoNegotiation makes the PHY master for 4 and slave for 8.
    static constexpr Forced kForced[] = {{1, kDuplexHalf}, {1, kDuplexFull}, {2, kDuplexHalf},
                                         {2, kDuplexFull}, {4, kDuplexFull}, {8, kDuplexFull}};
    if (a.kw.mediaType >= 6 && a.kw.mediaType <= 11) {
        a.forcedSpeed = kForced[a.kw.mediaType - 6].speed;
        a.forcedDuplex = kForced[a.kw.mediaType - 6].duplex;
    }
    if (const std::uint32_t result = ConfigureAutoNegotiation(a)) return result;
    if (a.kw.mdioDisable & 1) return 0;
    if (makerModel14(a) && a.phyRevision == 11) {
        if (const std::uint32_t result = modify(a, 19, ~0u, 0x30)) return result;
    }
    std::uint32_t status = 0;
    if (const std::uint32_t result = ReadPhyBasicStatus(a, &status)) return result;
    // Status bit 2 is the standard link bit. ConfigureAutoNegotiation has marked the link down, so
    // a link that came up during its wait is announced here as a change.
    if (a.anyFlag(flag::kLinkDown) && (status & 4)) {
        a.clearFlags(flag::kLinkDown);
        return ApplyLinkState(a);
    }
    return 0;
}

std::uint32_t tuneMakerModel14(PcieAdapter& a) {
    // Clearing the keyword itself switches EEE off for the later steps too, since both
    // autoNegotiate and ConfigureAutoNegotiation read it.
    a.kw.eee = 0;
    if (a.phyRevision == 11) {
        // The order of the rows matters, because registers 23 and 20 are rewritten again and
        // again. The last two rows load registers 9 and 4, which autoNegotiate afterwards edits by
        // read-modify-write, keeping the low selector bits of 0x01E1.
        static constexpr std::pair<std::uint32_t, std::uint32_t> kWrites[] = {
            {23, 0x006D}, {20, 0x40F6}, {23, 0x008D}, {20, 0x40F6}, {23, 0x3436}, {20, 0x40E4}, {20, 0x40E5},
            {20, 0x40E6}, {20, 0x40E7}, {23, 0x74E0}, {20, 0x408E}, {23, 0x5B53}, {20, 0x408F}, {23, 0x02A3},
            {20, 0x4091}, {23, 0x15FF}, {20, 0x40AB}, {23, 0x6419}, {20, 0x40A1}, {23, 0x320C}, {20, 0x40A2},
            {23, 0x0072}, {20, 0x4138}, {23, 0x0074}, {20, 0x4139}, {23, 0x0076}, {20, 0x413A}, {23, 0x0078},
            {20, 0x413B}, {23, 0x007A}, {20, 0x413C}, {23, 0x007E}, {20, 0x413D}, {23, 0x0077}, {20, 0x413E},
            {20, 0x413F}, {9, 0x0300},   {4, 0x01E1}};
        for (const auto& [reg, value] : kWrites) {
            if (const std::uint32_t result = WritePhyRegister(a, reg, value)) return result;
        }
    }
    return LatchPhyTuning(a);
}

void tuneQp5704Model35(PcieAdapter& a) {
    // Failures here do not stop the block.
    WritePhyRegister(a, mmd(28, 4), 0x00CF);
    WritePhyRegister(a, mmd(28, 33), 0xEEEE);
    WritePhyRegister(a, mmd(1, 160), 0x3FFF);
    WritePhyRegister(a, mmd(2, 70), 0x18F8);
    WritePhyRegister(a, 26, 0x003F);
    if (a.phyRevision == 1) modify(a, mmd(28, 55), ~0u, 0x8000);
    WritePhyRegister(a, mmd(3, 15), 0x006E);
    WritePhyRegister(a, mmd(2, 0), 0x0010);
    WritePhyRegister(a, mmd(1, 201), 0x0220);
    WritePhyRegister(a, mmd(3, 14), 0x0021);
    WritePhyRegister(a, mmd(1, 217), 0x912A);
    WritePhyRegister(a, mmd(28, 63), 0x0001);
    for (std::uint32_t reg : {58u, 59u}) {
        std::uint32_t value = 0;
        if (ReadPhyRegister(a, mmd(28, reg), &value) == 0) {
            // Copies bits 15:12 over bits 7:4, so 0x7402 becomes 0x7472. If the read fails, that
            // register is left alone and the loop goes on.
            WritePhyRegister(a, mmd(28, reg), (value & ~0xF0u) | ((value >> 8) & 0xF0));
        }
    }
}

std::uint32_t tuneZarvoMiiSelect(PcieAdapter& a) {
    std::uint32_t value = 0;
    if (const std::uint32_t result = ReadPhyRegister(a, 23, &value)) return result;
    const bool rgmii = a.kw.gigMiiSelect == 1;
    // gigMiiSelect 1 needs bits 13:12 both clear; other settings need bit 12 set and keep bit 13
    // as read.
    const std::uint32_t wanted = rgmii ? value & ~0x3000u : value | 0x1000;
    // A change is followed by a PHY software reset through bit 15 of register 0, which the PHY
    // clears itself. If register 23 is already right, the reset and its wait of up to half a
    // second are skipped.
    if (wanted != value) {
        if (const std::uint32_t result = WritePhyRegister(a, 23, wanted)) return result;
        if (const std::uint32_t result = modify(a, 0, ~0u, 0x8000)) return result;
        for (int sleeps = 0;; ++sleeps) {
            std::uint32_t control = 0;
            if (ReadPhyRegister(a, 0, &control) != 0) return 1;
            if (!(control & 0x8000)) break;
            if (sleeps == 50) return 1;
            SleepMicroseconds(10000);
        }
        if (const std::uint32_t result = ReadPhyRegister(a, 23, &value)) return result;
    }
    if (a.kw.gigMiiSelect == 0) return WritePhyRegister(a, 0x20014, 0x0040);
    return 0;
}

// Clock delays of the maker PHY model 19 (MMD 3 0x8065 control, 0x8068 transmit, 0x8069 receive).
std::uint32_t phyDelays(PcieAdapter& a) {
    std::uint32_t control = 0;
    std::uint32_t tx = 0;
    std::uint32_t rx = 0;
    std::uint32_t result = 0;
    if ((result = ReadPhyRegister(a, mmd(3, 0x8065), &control)) || (result = ReadPhyRegister(a, mmd(3, 0x8068), &tx)) ||
        (result = ReadPhyRegister(a, mmd(3, 0x8069), &rx))) {
        return result;
    }
    // Later revisions use the same scheme as macDelay. Revision 0 exchanges the roles and inverts
    // them: bit 0 of the delay register is set when the delay is off, and the control bit is the
    // opposite of keyword bit 0. Keyword 0 thus sets both bits on revision 0 and clears both on
    // the others.
    const auto apply = [&](std::uint32_t keyword, std::uint32_t controlBit, std::uint32_t& delay) {
        if (keyword == kUnset) return;
        if (a.phyRevision != 0) {
            if (keyword & 0x10000) {
                control |= controlBit;
                delay = (delay & ~0xFFF0u) | (keyword & 0xFFF0) | 2;
            } else {
                control &= ~controlBit;
            }
            delay = (delay & ~1u) | (keyword & 1);
            return;
        }
        if (keyword & 0x10000) {
            delay = ((delay & ~0xFFF0u) | (keyword & 0xFFF0) | 2) & ~1u;
        } else {
            delay |= 1;
        }
        control = (control & ~controlBit) | ((keyword & 1) ? 0 : controlBit);
    };
    // Exchanges control bits 0 and 1 and drops the rest, so 2 becomes 1. It must come before the
    // keywords are applied, because an unset keyword leaves its swapped bit to be written back.
    if (a.phyRevision == 0) control = (control & 1) << 1 | (control & 2) >> 1;
    apply(a.kw.rgmiiPhyTxcId, 2, tx);
    apply(a.kw.rgmiiPhyRxcId, 1, rx);
    (result = WritePhyRegister(a, mmd(3, 0x8065), control)) || (result = WritePhyRegister(a, mmd(3, 0x8068), tx)) ||
        (result = WritePhyRegister(a, mmd(3, 0x8069), rx));
    return result;
}

std::uint32_t tuneMakerModel19(PcieAdapter& a) {
    if (a.kw.enableZeroDetectDelay == 1 || (a.kw.enableZeroDetectDelay == 2 && a.phyRevision == 1)) {
        if (const std::uint32_t result = modify(a, mmd(3, 0x806A), ~0u, 0x2000)) return result;
    }
    // On other chips the LED words, the check of phyMmd806D and the clock delays below are all
    // passed over.
    if (!ledChip(a)) return 0;
    // ApplyPhyTuning may already have written the LED keywords to registers 29 and 30; a non-zero
    // word replaces them because it comes later, and zero means there is none to write.
    if (a.nvmWordA) {
        if (const std::uint32_t result = WritePhyRegister(a, 29, a.nvmWordA)) return result;
    }
    if (a.nvmWordB) {
        if (const std::uint32_t result = WritePhyRegister(a, 30, a.nvmWordB)) return result;
    }
    // These edits come on top of whatever the steps above left. Off the FPGA, register 29 has bits
    // 15:12 and 7:4 replaced, so 0x1234 becomes 0x82E4.
    if (a.kw.allowLedReconfigure == 1) {
        std::uint32_t result = 0;
        if (fpga(a)) {
            (result = modify(a, 29, 0xFFFFF000, 0x0E08)) || (result = modify(a, 0x10013, ~0x7000u, 0)) ||
                (result = modify(a, mmd(3, 0x8010), 0xFFFF8FFF, 0x0800));
        } else {
            (result = modify(a, 29, 0xFFFF0F0F, 0x80E0)) || (result = modify(a, 0x10013, ~0xA000u, 0)) ||
                (result = modify(a, 30, ~0u, 0x000A)) || (result = modify(a, mmd(3, 0x8010), 0xFFFFA7FF, 0x2000));
        }
        if (result) return result;
    }
    const bool rgmii = a.kw.gigMiiSelect == 1;
    // This combination is refused, and the error ends InitializePhy.
    if (a.phyMmd806D == 0x8835 && rgmii) return 1;
    if (a.phyMmd806D == 0x8836) {
        std::uint32_t value = 0;
        if (const std::uint32_t result = ReadPhyRegister(a, mmd(3, 0x806A), &value)) return result;
        const std::uint32_t wanted = rgmii ? value & ~2u : value | 2;
        if (wanted != value) {
            if (const std::uint32_t result = WritePhyRegister(a, mmd(3, 0x806A), wanted)) return result;
        }
    }
    // InitializePhy fills in unset delay keywords for this PHY when gigMiiSelect is not 1, so on
    // that path phyDelays does run.
    if (!rgmii && (a.kw.rgmiiPhyTxcId != kUnset || a.kw.rgmiiPhyRxcId != kUnset)) return phyDelays(a);
    return 0;
}

// Mode 2 selects automatic crossover, while mode 1 and the remaining values each fix one wiring.
// With disableAutoMdixInFm set and a forced 10 or 100 mode, mode 2 is fixed as well. PHYs not
// handled below are left alone and the result is success.
std::uint32_t autoMdix(PcieAdapter& a) {
    const std::uint32_t mode = a.kw.autoMdix;
    const bool keepForced = a.kw.disableAutoMdixInFm && forced10Or100(a);
    if (makerModel14(a)) {
        if (mode == 2 && !keepForced) return modify(a, 17, ~0x20u, 0);
        std::uint32_t result = 0;
        if (mode == 2) {
            (result = modify(a, 19, ~0x6u, 0)) || (result = modify(a, 17, ~0u, 0x20));
        } else {
            (result = modify(a, 17, ~0u, 0x20)) || (result = modify(a, 19, ~0x6u, mode == 1 ? 0x6 : 0));
        }
        return result;
    }
    if (a.phyId == kQp5704Oui) {
        // Bit 6 is cleared for mode 2; bit 7 is raised for keepForced and otherwise stays as read.
        if (mode == 2) return modify(a, 28, ~0x40u, keepForced ? 0x80 : 0);
        if (mode == 1) return modify(a, 28, ~0xC0u, 0x40);
        return modify(a, 28, ~0u, 0xC0);
    }
    if (zarvo(a) || makerModel19(a)) {
        std::uint32_t bits = 0;
        if (mode == 2) bits = keepForced ? 0x8 : 0;
        else if (mode == 1) bits = 0x8;
        else bits = 0xC;
        if (const std::uint32_t result = modify(a, 0x10013, ~0xCu, bits)) return result;
        return modify(a, 18, ~0x80u, a.kw.disableAutoMdixInFm ? 0x80 : 0);
    }
    return 0;
}

// Keyword 1 applies a fix on whatever PHY is present, 2 only on those listed here, and other
// values switch it off.
bool applies(const PcieAdapter& a, std::uint32_t keyword) {
    return keyword == 1 || (keyword == 2 && (zarvo(a) || (makerModel19(a) && a.phyRevision == 0)));
}

}  // namespace

// Tries addresses from 31 down, so the highest one that answers wins. phyAddressInUse is changed
// on the way and keeps the last address tried even when the result is 0xFF; the caller must then
// set it. A failed read ends the search.
std::uint32_t FindPhyAddress(PcieAdapter& adapter, std::uint32_t skipMask) {
    for (int address = 31; address >= 0; --address) {
        if (skipMask & 1u << address) continue;
        adapter.phyAddressInUse = static_cast<std::uint32_t>(address);
        std::uint32_t status = 0;
        if (ReadPhyBasicStatus(adapter, &status) != 0) return 0xFF;
        // All zeros or all ones mean that nothing answered at this address.
        if (status != 0 && status != 0xFFFF) return static_cast<std::uint32_t>(address);
    }
    return 0xFF;
}

std::uint32_t LatchPhyTuning(PcieAdapter& adapter) {
    if (WritePhyRegister(adapter, 23, 0x00FF) != 0 || WritePhyRegister(adapter, 20, 0x4007) != 0) return 1;
    for (int reads = 1;; ++reads) {
        std::uint32_t value = 0;
        // Bit 14, set by the 0x4007 written above, reads as set until the PHY is done. A failed
        // read also ends the wait, and the modify after the loop then reads the register again and
        // reports an error if that fails too.
        if (ReadPhyRegister(adapter, 20, &value) != 0 || !(value & 0x4000)) break;
        if (reads == 10) return 1;
        SleepMicroseconds(10000);
    }
    return modify(adapter, 20, ~0u, 0x180);
}

std::uint32_t ApplyPhyRegisterFixes(PcieAdapter& a) {
    const Keywords& kw = a.kw;
    if (applies(a, kw.enableZarvo100ShortCblFix)) {
        if (const std::uint32_t r = modify(a, extended(1, 15, 8), ~0x1640u, 0x0800)) return r;
    }
    if (applies(a, kw.enableZarvoUnhBlwFix)) {
        if (const std::uint32_t r = modify(a, kPage2A30 | 5, ~0x0400u, 0x0A00)) return r;
        if (const std::uint32_t r = modify(a, extended(1, 15, 24), ~0x0400u, 0x3A00)) return r;
    }
    if (applies(a, kw.enableZarvo10BtSigAmpTrim)) {
        // Clearing bit 5 and setting bits 7, 6 and 4 makes bits 7:4 equal 0xD whatever they held.
        if (const std::uint32_t r = modify(a, 0x20010, ~0x20u, 0xD0)) return r;
    }
    // Here value 2 means revision 1 of model 19, not the set that applies() accepts.
    if (kw.enableZarvo100BtxSigAmpTrim == 1 ||
        (kw.enableZarvo100BtxSigAmpTrim == 2 && makerModel19(a) && a.phyRevision == 1)) {
        if (const std::uint32_t r = modify(a, 0x20010, ~0u, 0x0F00)) return r;
    }
    if (applies(a, kw.enableZarvoAmdixTimersFix)) {
        // The cleared and set bits together cover bits 22:13, which end up as 0x280 whatever they
        // held.
        if (const std::uint32_t r = modify(a, extended(0, 15, 61), 0xFFD01FFF, 0x500000)) return r;
        if (const std::uint32_t r = modify(a, extended(0, 15, 11), ~0u, 1)) return r;
    }
    if (kw.enableJan2017EeeFixes == 1 ||
        (kw.enableJan2017EeeFixes == 2 && (zarvo(a) || (makerModel19(a) && a.phyRevision <= 1)))) {
        return writeAll(a, {{extended(1, 15, 1), 0x12B00A},
                            {extended(2, 13, 6), 0xD2C46F},
                            {extended(2, 15, 17), 0x000620},
                            {extended(2, 13, 16), 0xEEFFDD},
                            {extended(2, 13, 19), 0x071448},
                            {extended(2, 13, 18), 0x13132F},
                            {extended(2, 13, 20), 0},
                            {extended(1, 15, 52), 0x91B06C},
                            {extended(1, 15, 62), 0xC0A028},
                            {extended(1, 15, 53), 0x041600},
                            {extended(2, 13, 3), 0x000004}});
    }
    return 0;
}

// Runs after readIdentity and before the mode is chosen, because it may rewrite the EEE and flow
// control keywords that autoNegotiate and ConfigureAutoNegotiation then use. The first failure
// ends it, except in tuneQp5704Model35, which returns no result.
std::uint32_t ApplyPhyTuning(PcieAdapter& a) {
    if (makerModel14(a)) {
        if (const std::uint32_t result = tuneMakerModel14(a)) return result;
    } else {
        a.phyLinkResolved1000 = 0;
    }
    if (qp5704Model35(a) && (a.phyRevision == 1 || a.phyRevision == 2)) tuneQp5704Model35(a);
    if (chipId(a) == 0x1604 && a.phyId == kQp5704Oui) {
        if (const std::uint32_t result =
                writeAll(a, {{mmd(2, 4), 0x0077}, {mmd(2, 5), 0x7777}, {mmd(2, 8), 0x3DFF}})) {
            return result;
        }
    }
    if (qp5704(a)) {
        if (a.kw.eee && a.kw.allowEeeOnQp5704 == 0) a.kw.eee = 0;
        if ((a.kw.stdFlowControl == 1 || a.kw.stdFlowControl == 2) && a.kw.allowAsymFcOnQp5704 == 0) {
            // Settings 1 and 2 become flowControl 1, which kPause maps to pause in both
            // directions.
            a.kw.stdFlowControl = 3;
            a.kw.flowControl = 1;
        }
    }
    if (zarvo(a)) {
        if (const std::uint32_t result = tuneZarvoMiiSelect(a)) return result;
    }
    if (zarvo(a) || makerModel19(a)) {
        // A value above 0xFFFF does not fit the register and means there is nothing to write.
        if (a.kw.ledModes <= 0xFFFF) {
            if (const std::uint32_t result = WritePhyRegister(a, 29, a.kw.ledModes)) return result;
        }
        if (a.kw.ledBehavior <= 0xFFFF) {
            if (const std::uint32_t result = WritePhyRegister(a, 30, a.kw.ledBehavior)) return result;
        }
        if (a.kw.enableZarvoTrConfigFixes) {
            if (const std::uint32_t result = ApplyPhyRegisterFixes(a)) return result;
        }
    }
    if (makerModel19(a)) {
        if (const std::uint32_t result = tuneMakerModel19(a)) return result;
    }
    if (const std::uint32_t result = ConfigurePhyInterrupt(a, 0)) return result;
    const std::uint32_t pmt = MacRegister(a, reg::kPhyControl);
    if (pmt & 1) WriteMacRegister(a, reg::kPhyControl, pmt);
    return autoMdix(a);
}

// The order matters: the reset comes before the address, the address before the identity, and the
// identity before the delays and tuning that depend on it. The first failure ends the bring-up
// with its result.
std::uint32_t InitializePhy(PcieAdapter& a) {
    SleepMicroseconds(10000);
    // Bit 17 of MAC control, which ConfigureAutoNegotiation sets for EEE, is cleared before the
    // PHY is reset.
    if (a.eeeInUse) {
        WriteMacRegister(a, reg::kMacControl, MacRegister(a, reg::kMacControl) & ~(1u << 17));
        a.eeeInUse = 0;
    }
    if (const std::uint32_t result = resetPhy(a)) return result;
    if (const std::uint32_t result = settlePhyAddress(a)) return result;
    const bool mdio = !(a.kw.mdioDisable & 1);
    if (mdio) {
        if (const std::uint32_t result = readIdentity(a)) return result;
    }
    if (a.kw.gigMiiSelect != 1 && makerModel19(a)) {
        // The defaults delay the clock once in each direction: the MAC delays transmit and the PHY
        // delays receive, both with 0x13DD0, while the value 1 turns the opposite end's delay off.
        // They are stored in the keywords and must be there before setMacDelays reads them.
        if (a.kw.rgmiiMacTxcId == kUnset) a.kw.rgmiiMacTxcId = 0x13DD0;
        if (a.kw.rgmiiPhyTxcId == kUnset) a.kw.rgmiiPhyTxcId = 1;
        if (a.kw.rgmiiMacRxcId == kUnset) a.kw.rgmiiMacRxcId = 1;
        if (a.kw.rgmiiPhyRxcId == kUnset) a.kw.rgmiiPhyRxcId = 0x13DD0;
    }
    setMacDelays(a);
    if (mdio) {
        if (const std::uint32_t result = ApplyPhyTuning(a)) return result;
    }
    if (a.kw.mediaType <= 5 && mdio) return autoNegotiate(a);
    return forcedMode(a);
}

// For media types 6 and up it forces the PHY's mode and waits for the link; for every type it then
// sets duplex, flow control and EEE in the MAC.
std::uint32_t ConfigureAutoNegotiation(PcieAdapter& a) {
    const bool mdio = !(a.kw.mdioDisable & 1);
    if (a.kw.mediaType >= 6) {
        std::uint32_t control = 0;
        if (a.forcedSpeed == 4 || a.forcedSpeed == 8) {
            control = 0x0140;
            if (mdio) {
                if (const std::uint32_t result = modify(a, 9, ~0x800u, 0x1000 | (a.forcedSpeed == 4 ? 0x800 : 0))) {
                    return result;
                }
            }
        } else {
            // Bit 13 selects 100 Mbit/s and bit 8 full duplex: speed 2 in full duplex gives
            // 0x2100, speed 1 in half duplex gives 0.
            control = (a.forcedDuplex == kDuplexFull ? 0x0100 : 0) | (a.forcedSpeed == 2 ? 0x2000 : 0);
        }
        // Each row is transmit then receive pause for flowControl 0 to 3, so 2 means transmit
        // alone and 3 receive alone.
        static constexpr std::uint8_t kPause[4][2] = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
        a.txPause = kPause[a.kw.flowControl & 3][0];
        a.rxPause = kPause[a.kw.flowControl & 3][1];
        if (mdio) {
            const bool clearFix = a.forcedSpeed == 2 &&
                                  (a.kw.enableZarvo100LngCblClrFix == 1 ||
                                   (a.kw.enableZarvo100LngCblClrFix == 2 &&
                                    (zarvo(a) || (makerModel19(a) && a.phyRevision <= 1))));
            // Writes the mode first with both speed bits clear, so 0x2100 goes out as 0x0100, 10
            // Mbit/s. Its result is not checked.
            if (clearFix) WritePhyRegister(a, 0, control & ~0x2040u);
            // Bit 14 is the standard loopback bit; the PHY stays in loopback for 10 ms before the
            // same mode is written without it.
            if (const std::uint32_t result = WritePhyRegister(a, 0, control | 0x4000)) return result;
            SleepMicroseconds(10000);
            if (const std::uint32_t result = WritePhyRegister(a, 0, control)) return result;
            // Waits up to five seconds for the link. Running out of time is not an error, but a
            // failed read is. The test for 0xFFFF keeps an unanswered read from passing as link
            // up.
            for (int i = 0; i < 500; ++i) {
                SleepMicroseconds(10000);
                std::uint32_t status = 0;
                if (const std::uint32_t result = ReadPhyBasicStatus(a, &status)) return result;
                if (status != 0 && status != 0xFFFF && (status & 4)) break;
            }
            if (!(a.setFlags(flag::kLinkDown) & flag::kLinkDown)) {
                if (const std::uint32_t result = ApplyLinkState(a)) return result;
            }
        }
    }
    // Read after ApplyLinkState has had its turn, so that the write at the end does not undo a
    // change made to this register there.
    std::uint32_t macControl = MacRegister(a, reg::kMacControl);
    if (a.kw.noAutoDuplex == 1) {
        macControl = (macControl & ~8u) | (a.forcedDuplex == kDuplexFull ? 8 : 0);
    }
    // Without PHY management there is nothing to read, and with MdioDisable 3 the reads would
    // fail every bring-up.
    if (mdio) {
        std::uint32_t value = 0;
        if (const std::uint32_t result = ReadPhyRegister(a, 0, &value)) return result;
        if (const std::uint32_t result = ReadPhyRegister(a, 1, &value)) return result;
    }
    if (a.kw.flowControl != 0) {
        if (a.txPause) {
            // The computed threshold is kept in the keyword and reused. Turning transmit pause off
            // zeroes it, so the next call with transmit pause on computes it again, even if a
            // value was configured at first.
            if (a.kw.fctFlowReg == 0) a.kw.fctFlowReg = FCTFlowReg(a.kw.jumboPacket, a.kw.rxFifoSize);
            if (a.kw.fcPause == 0) a.kw.fcPause = 0xFFFF;
        } else {
            a.kw.fctFlowReg = 0;
        }
        if (a.kw.disableEthFcBeforeFctFcChg) WriteMacRegister(a, kFlowControl, 0);
        for (std::uint32_t offset : kFifoThresholds) WriteMacRegister(a, offset, a.kw.fctFlowReg);
        // The pause time shares the register with the enable bits: both directions with 0xFFFF
        // give 0x6000FFFF. It is written after the thresholds, so pause is not enabled ahead of
        // them.
        WriteMacRegister(a, kFlowControl,
                         (a.rxPause ? 0x20000000 : 0) | (a.txPause ? 0x40000000 : 0) | a.kw.fcPause);
    }
    if (a.kw.eee) {
        macControl &= ~(1u << 17);
        // EEE is switched off in the register before its timers change; the write at the end of
        // the method switches it on again if eeeInUse is set.
        WriteMacRegister(a, reg::kMacControl, macControl);
        WriteMacRegister(a, kEeeRequestDelay, a.kw.eeeTxLpiRequestDlyCnt);
        WriteMacRegister(a, kEeeAutoExitDelay, a.kw.eeeTxLpiAutoExitDlyCnt);
        WriteMacRegister(a, kEeeTimeWait, a.kw.eeeTimeWaitTxCounts);
        if (a.eeeInUse) {
            if ((zarvo(a) || makerModel19(a)) && a.kw.zarvoEeeInhibitTimeOut != 0) {
                if (const std::uint32_t result = modify(a, 0x20011, ~0u, 0xF)) return result;
                a.eeeInhibitCountdown = a.kw.zarvoEeeInhibitTimeOut + 1;
            }
            macControl |= 1u << 17;
            if (a.kw.eeeTxLpiAutoExitDlyCnt) macControl |= 1u << 16;
            if (a.kw.eeeTxClkStopEn) macControl |= 1u << 18;
            if (a.kw.eeeTimerSpeedUp) WriteMacRegister(a, reg::kHwConfig, MacRegister(a, reg::kHwConfig) | 1u << 16);
        }
    }
    WriteMacRegister(a, reg::kMacControl, macControl);
    return 0;
}

std::uint32_t SetLinkMode(PcieAdapter& a, std::uint32_t mode) {
    static constexpr std::uint32_t kSingleMode[] = {0, 0x1, 0x2, 0x4, 0x8, 0x10};
    a.kw.mediaType = mode;
    // The range check keeps the index inside the table. For other modes the capability keyword
    // stays as it was, and negotiation is restarted with it.
    if (mode >= 1 && mode <= 5) a.kw.advertisedCapabilities = kSingleMode[mode];
    const std::uint32_t capabilities = a.kw.advertisedCapabilities;
    std::uint32_t value = 0;
    if (const std::uint32_t result = ReadPhyRegister(a, 4, &value)) return result;
    value = (value & ~0x1E0u) | speedAdvertisement(capabilities);
    if (a.kw.flowControl != 0 && (mode == 2 || mode == 4 || mode == 5)) value |= (a.kw.flowControl & 3) << 10;
    if (const std::uint32_t result = WritePhyRegister(a, 4, value)) return result;
    if (const std::uint32_t result = ReadPhyRegister(a, 9, &value)) return result;
    value = (value & ~0x300u) | ((capabilities & 0x10) ? 0x200 : 0);
    if (const std::uint32_t result = WritePhyRegister(a, 9, value)) return result;
    return startNegotiation(a);
}

}  // namespace qe1677
