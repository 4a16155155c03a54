// Hardware bring-up: soft reset, MAC address and filters, LTR, MAC control, PHY, VLAN and
// multicast tables, receive filter, DMA configuration, LEDs and GPIOs, interrupt vectors; and on
// the first run the configuration words and the permanent MAC address of the EEPROM or OTP image.

#include <algorithm>
#include <cstring>

#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Context.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

namespace ndis = kern::ndis;

// Offsets in the controller's register window that this code alone names; the ones shared with the
// access routines are in the reg namespace. Tables are addressed from their first register, with
// the stride added at the place of use.
constexpr std::uint32_t kVlanType = 0x008;
constexpr std::uint32_t kLedModes = 0x018;
constexpr std::uint32_t kLedBehavior = 0x01C;
constexpr std::uint32_t kGpioConfig[] = {0x050, 0x054, 0x058, 0x05C};
constexpr std::uint32_t kGpioWake = 0x060;
constexpr std::uint32_t kScratch = 0x074;
constexpr std::uint32_t kLtrControl = 0x080;
constexpr std::uint32_t kLtrHigh = 0x084;
constexpr std::uint32_t kLtrLow = 0x088;
constexpr std::uint32_t kMacRxControl = 0x104;
constexpr std::uint32_t kMacAddressHigh = 0x118;
constexpr std::uint32_t kMacAddressLow = 0x11C;
constexpr std::uint32_t kWakeFilters = 0x150;
constexpr std::uint32_t kWakeMasks = 0x200;
constexpr std::uint32_t kFilterHigh = 0x400;
constexpr std::uint32_t kFilterLow = 0x404;
constexpr std::uint32_t kRxFilterControl = 0x508;
constexpr std::uint32_t kPriorityQueueSelect = 0x50C;
constexpr std::uint32_t kRegulator = 0x900;
constexpr std::uint32_t kDmaConfig = 0xC00;
constexpr std::uint32_t kDmaCoalescing = 0xC04;
constexpr std::uint32_t kDmaObff = 0xC08;
constexpr std::uint32_t kChannelIntEnableSet = 0xC14;
constexpr std::uint32_t kRxAbsTimer = 0xC1C;
constexpr std::uint32_t kRxRelTimer = 0xC20;
constexpr std::uint32_t kIntEnableSet = 0x788;

constexpr std::uint32_t kSoftReset = 0x2;
constexpr std::uint32_t kAddressLoaded = 1u << 12;
// Tested in reg::kPhyControl, while the soft reset and address-loaded bits above belong to
// reg::kHwConfig.
constexpr std::uint32_t kDeviceReady = 0x80;
constexpr std::uint32_t kFpgaSkipReset = 1u << 14;
// Bit 31 of a filter slot's high half, above the 16 address bits held there.
constexpr std::uint32_t kFilterValid = 0x80000000;
constexpr std::uint8_t kEepromSignature = 0xA5;
constexpr std::uint8_t kOtpFirstImage = 0xF3;
constexpr std::uint8_t kOtpSecondImage = 0xF7;
constexpr std::uint32_t kOtpPowerUp = 0x02000000;
// Written last by every bring-up; a device that lost its state no longer holds it.
constexpr std::uint32_t kBringUpMarker = 0x51E1677A;

// The low byte comes first in the image, so {0x34, 0x12} gives 0x1234.
std::uint16_t littleEndian(const std::uint8_t (&bytes)[2]) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Both words are fetched into local buffers before either is stored, so a failed read leaves
// nvmWordA and nvmWordB as they were. The || chain skips the second read once the first fails, and
// result then holds the first error. The OTP path differs only in its reader and in offsets that
// the caller has already moved to the right image.
std::uint32_t readWords(PcieAdapter& a, bool otp, std::uint16_t offsetA, std::uint16_t offsetB) {
    std::uint8_t wordA[2] = {};
    std::uint8_t wordB[2] = {};
    std::int32_t detail = 0;
    std::uint32_t result = 0;
    if (otp) {
        (result = ReadOtpBlock(a, offsetA, 2, wordA, &detail)) || (result = ReadOtpBlock(a, offsetB, 2, wordB, &detail));
    } else {
        (result = ReadEepromBlock(a, offsetA, 2, wordA)) || (result = ReadEepromBlock(a, offsetB, 2, wordB));
    }
    if (result) return result;
    a.nvmWordA = littleEndian(wordA);
    a.nvmWordB = littleEndian(wordB);
    return 0;
}

// The OTP image's byte offset: 0 for the first image, 256 for the second, none without one.
int otpImageBase(std::uint8_t signature) {
    if (signature == kOtpFirstImage) return 0;
    if (signature == kOtpSecondImage) return 256;
    return -1;
}

bool allBytes(const std::array<std::uint8_t, 6>& address, std::uint8_t value) {
    return std::all_of(address.begin(), address.end(), [value](std::uint8_t b) { return b == value; });
}

// Puts the address into the MAC's own registers and into filter slot 0, first octet in the lowest
// byte. For example, 00:80:0F:11:70:02 becomes low 0x110F8000 and high 0x0270, and the slot's high
// half is written as 0x80000270. The slot's low half goes first, so the valid bit arrives with a
// complete address.
void programAddress(PcieAdapter& a, const std::array<std::uint8_t, 6>& address) {
    const std::uint32_t low = address[0] | address[1] << 8 | address[2] << 16 | static_cast<std::uint32_t>(address[3]) << 24;
    const std::uint32_t high = address[4] | address[5] << 8;
    WriteMacRegister(a, kMacAddressLow, low);
    WriteMacRegister(a, kMacAddressHigh, high);
    WriteMacRegister(a, kFilterLow, low);
    WriteMacRegister(a, kFilterHigh, high | kFilterValid);
}

// Runs after programAddress, because slot 0 is read back from the registers that function has just
// written. The remaining slots go the other way, from the adapter's copy to the hardware.
void restoreFilters(PcieAdapter& a) {
    a.filters[0].low = MacRegister(a, kFilterLow);
    a.filters[0].high = MacRegister(a, kFilterHigh);
    // With more than one filter in use, every slot from 1 up is rewritten, whatever the count, so
    // the hardware matches the whole saved array. Slots are 8 bytes apart: slot 2 sits at 0x410
    // and 0x414. Otherwise the count becomes 1, which accounts for the station address in slot 0
    // even if the count was zero.
    if (a.macFilterCount > 1) {
        for (std::uint32_t n = 1; n < kFilterSlots; ++n) {
            WriteMacRegister(a, kFilterLow + 8 * n, a.filters[n].low);
            WriteMacRegister(a, kFilterHigh + 8 * n, a.filters[n].high);
        }
    } else {
        a.macFilterCount = 1;
    }
    if (a.priorityFilterCount != 0) {
        std::uint32_t select = MacRegister(a, kPriorityQueueSelect);
        for (std::uint32_t p = 0; p < 8; ++p) {
            // Priority p takes its queue from filter slot p + 1, since slot 0 is the station's
            // own, and has a two-bit field starting at bit 16 + 2p. Bit 1 is set along with any
            // field. With p = 3 and queue 2, the value ORed in is 0x800002.
            if (a.priorityFilterMask & 1u << p) select |= (a.filters[p + 1].queue & 3) << (2 * p + 16) | 2;
        }
        WriteMacRegister(a, kPriorityQueueSelect, select);
    }
}

// Adjusts the MAC control register by read-modify-write and settles the MII choice. A gigMiiSelect
// of 1 or 0 is obeyed; any other value means the choice is made here and stored back as 1 or 0, so
// the keyword afterwards agrees with the hardware.
void setMacControl(PcieAdapter& a) {
    std::uint32_t control = MacRegister(a, reg::kMacControl) | 1u << 11;
    control = a.kw.noAutoDuplex == 0 ? control | 1u << 12 : control & ~(1u << 12);
    const std::uint32_t chip = a.idRev >> 16;
    if (chip == 0x1604 && a.kw.autoDuplexPolarity == 0) control &= ~(1u << 13);
    constexpr std::uint32_t kRgmii = 1u << 19;
    if (a.kw.gigMiiSelect == 1) {
        control |= kRgmii;
    } else if (a.kw.gigMiiSelect == 0) {
        control &= ~kRgmii;
    } else if (a.fpgaRev != 0) {
        // On an FPGA, a clear bit 15 of the revision selects RGMII.
        const bool rgmii = !(a.fpgaRev & (1u << 15));
        control = rgmii ? control | kRgmii : control & ~kRgmii;
        a.kw.gigMiiSelect = rgmii ? 1 : 0;
    } else if (chip == 0x1604) {
        // This chip keeps the selection already in its register; the keyword merely records it.
        a.kw.gigMiiSelect = (control & kRgmii) ? 1 : 0;
    } else {
        control |= kRgmii;
        a.kw.gigMiiSelect = 1;
    }
    WriteMacRegister(a, reg::kMacControl, control);
}

// Builds the receive filter register in two passes, with the VLAN table, the multicast hash and
// the packet filter set up in between. Any failing table access or packet filter call ends it with
// kFailure, leaving the later steps undone.
NdisStatus setReceiveFilter(PcieAdapter& a) {
    // The table is emptied first, so the one VLAN ID added below is not joined by entries from an
    // earlier configuration.
    for (std::uint32_t word = 0; word < kVlanTableWords; ++word) {
        if (WriteVlanTableEntry(a, word, 0) != 0) return ndis::status::kFailure;
    }
    std::uint32_t filter = MacRegister(a, kRxFilterControl);
    if (a.kw.noVlanStrippingOnRx == 0) filter |= 1u << 7;
    if (a.kw.priorityVlanTag != 0) {
        if (a.kw.vlanId != 0) filter |= 0x60;
        WriteMacRegister(a, kRxFilterControl, filter);
        if (a.kw.vlanId != 0) {
            std::uint32_t word = 0;
            // One bit per VLAN ID, 32 to a word, so 128 words cover IDs 0 to 4095. ID 100 lands in
            // word 3 as bit 4, which is 0x10. The word is read first to keep its other bits.
            if (ReadVlanTableEntry(a, a.kw.vlanId / 32, &word) != 0 ||
                WriteVlanTableEntry(a, a.kw.vlanId / 32, word | 1u << (a.kw.vlanId % 32)) != 0) {
                return ndis::status::kFailure;
            }
        }
        // 0x8100 is the EtherType of an IEEE 802.1Q tag.
        WriteMacRegister(a, kVlanType, 0x8100);
        const std::uint32_t rx = MacRegister(a, kMacRxControl);
        WriteMacRegister(a, kMacRxControl, a.kw.enableVlanFse ? rx | 4 : rx & ~4u);
    } else {
        WriteMacRegister(a, kRxFilterControl, filter);
    }
    // The hash is restored from the adapter's copy, so multicast memberships survive a reset.
    for (std::uint32_t word = 0; word < kMulticastHashWords; ++word) {
        if (WriteMulticastHashEntry(a, word, a.multicastHash[word]) != 0) return ndis::status::kFailure;
    }
    if (ApplyPacketFilter(a, a.packetFilter) != 0) return ndis::status::kFailure;
    // Read again rather than reusing the earlier value, so that changes ApplyPacketFilter may have
    // made to this register are not overwritten. The default channel then replaces bits 16-17.
    filter = MacRegister(a, kRxFilterControl);
    filter = (filter & ~0x30000u) | (a.kw.rxDefaultChannel & 3) << 16;
    const std::uint32_t offload = a.offloadConfiguration;
    // Any one of the four offload bits 3, 4, 9 and 10 is enough to set bit 12, while bit 5 alone
    // decides bit 11. Both are cleared otherwise, so a repeated bring-up also turns them off.
    filter = (offload & (1u << 3 | 1u << 4 | 1u << 9 | 1u << 10)) ? filter | 1u << 12 : filter & ~(1u << 12);
    filter = (offload & (1u << 5)) ? filter | 1u << 11 : filter & ~(1u << 11);
    WriteMacRegister(a, kRxFilterControl, filter);
    return ndis::status::kSuccess;
}

// Translates the DMA keywords into register layouts. Optional features are written only when their
// keyword bits ask for them; otherwise their registers are left alone.
void setDma(PcieAdapter& a) {
    const Keywords& kw = a.kw;
    std::uint32_t config = 0x60;
    // Descriptor spacing is encoded as 1, 2 or 3 for 32, 64 or 128; any other value leaves the
    // field at zero.
    switch (kw.dmaDspace) {
    case 32: config |= 1; break;
    case 64: config |= 2; break;
    case 128: config |= 3; break;
    default: break;
    }
    // Bit 12 accompanies the retry count, which starts at bit 13: a count of 3 adds 0x7000. A
    // count of zero leaves both out.
    if (kw.dmaCompletionRetries != 0) config |= kw.dmaCompletionRetries << 13 | 1u << 12;
    // The thresholds are prepared before kDmaConfig receives bit 16, so coalescing is not switched
    // on with old settings.
    if (kw.dmaConfig & 0x10000) {
        config |= 0x10000;
        std::uint32_t coalescing = (kw.dmaRxCoalescingThreshold & 0xFF) | (kw.dmaTxCoalescingThreshold & 0xFF) << 8;
        // The timeout is divided by 100 and rounded down, so anything below 100 leaves the field
        // zero. Receive threshold 0x10, transmit threshold 0x20 and timeout 250 give 0x202010
        // before the option bits.
        if (kw.dmaCoalescingTimeout / 100 != 0) coalescing |= (kw.dmaCoalescingTimeout / 100) << 20;
        // The option bits sit in different places in the keyword and the register: 6, 19, 18 and
        // 17 move to 19, 18, 17 and 16.
        if (kw.dmaConfig & 1u << 6) coalescing |= 1u << 19;
        if (kw.dmaConfig & 1u << 19) coalescing |= 1u << 18;
        if (kw.dmaConfig & 1u << 18) coalescing |= 1u << 17;
        if (kw.dmaConfig & 1u << 17) coalescing |= 1u << 16;
        WriteMacRegister(a, kDmaCoalescing, coalescing);
        WriteMacRegister(a, kDmaObff, (kw.dmaObffTxThreshold & 0xFF) << 8 | (kw.dmaObffRxThreshold & 0xFF));
    }
    WriteMacRegister(a, kDmaConfig, config);
    // A timer needs both its enable bit in dmaConfig and a nonzero value in bits 20-23; otherwise
    // its register is not touched. The mask drops the keyword's bits 16-19, and bits 18 and 19 are
    // then forced on. An absolute timer keyword of 0x100020 is written as 0x1C0020.
    if ((kw.dmaConfig & 2) && (kw.dmaRxRelTmr & 0xF00000)) {
        WriteMacRegister(a, kRxRelTimer, (kw.dmaRxRelTmr & 0x10F0FFFF) | 0xC0000);
    }
    if ((kw.dmaConfig & 4) && (kw.dmaRxAbsTmr & 0xF00000)) {
        WriteMacRegister(a, kRxAbsTimer, (kw.dmaRxAbsTmr & 0xF0FFFF) | 0xC0000);
    }
    // Writing ones clears these latched channel errors, so conditions from before the bring-up do
    // not linger once interrupts are enabled.
    WriteMacRegister(a, reg::kTxChannelErrorStatus, 0x210000);
    for (std::uint32_t offset : reg::kRxChannelErrorStatus) WriteMacRegister(a, offset, 0x200000);
    // The controller's channel interrupt enables are bit 0 and bits 16-19 of 0xC14: this write
    // enables nothing and stays for the register sequence the hardware was brought up with.
    WriteMacRegister(a, kChannelIntEnableSet, 0x200000);
    WriteMacRegister(a, kIntEnableSet, 0x400);
}

// hwConfigAtStart is the hardware configuration as read before the soft reset. Only its LED field,
// bits 20-23, is used; the rest of the register keeps its present contents.
void setLedsAndGpios(PcieAdapter& a, std::uint32_t hwConfigAtStart) {
    std::uint32_t config = MacRegister(a, reg::kHwConfig) & ~0xF00000u;
    // Values 0 to 15 are real settings, so 5 becomes 0x500000. A larger one means not configured
    // and brings back the field from before the reset. In the same way, modes and behavior above
    // 0xFFFF leave their registers alone.
    config |= a.kw.ledEnables <= 15 ? a.kw.ledEnables << 20 : hwConfigAtStart & 0xF00000;
    WriteMacRegister(a, reg::kHwConfig, config);
    if (a.kw.ledModes <= 0xFFFF) WriteMacRegister(a, kLedModes, a.kw.ledModes);
    if (a.kw.ledBehavior <= 0xFFFF) WriteMacRegister(a, kLedBehavior, a.kw.ledBehavior);
    if (a.kw.gpioSetup == 2) {
        const std::uint32_t values[] = {a.kw.gpioCfg0, a.kw.gpioCfg1, a.kw.gpioCfg2, a.kw.gpioCfg3};
        for (int i = 0; i < 4; ++i) WriteMacRegister(a, kGpioConfig[i], values[i]);
        WriteMacRegister(a, kGpioWake, a.kw.gpioWake);
    }
}

}  // namespace

// Takes the words from the EEPROM if its signature matches, otherwise from the active OTP image. A
// failed EEPROM read is not an error here, it just moves on to the OTP. When neither signature is
// recognised the result is 0 and the stored words stay unchanged, so success does not prove that
// words were found.
std::uint32_t ReadNvmConfigWords(PcieAdapter& adapter) {
    std::uint8_t signature = 0;
    if (ReadEepromByte(adapter, 0, &signature) == 0 && signature == kEepromSignature) {
        return readWords(adapter, false, 12, 88);
    }
    std::int32_t detail = 0;
    IssueOtpCommand(adapter, kOtpPowerUp, &detail);
    if (const std::uint32_t result = ReadOtpByte(adapter, 0, &signature, &detail)) return result;
    const int base = otpImageBase(signature);
    if (base < 0) return 0;
    // Both images share one layout, so the second image's words are at 268 and 344.
    return readWords(adapter, true, static_cast<std::uint16_t>(base + 12), static_cast<std::uint16_t>(base + 88));
}

// Tries the sources in order: the address registers, the EEPROM, the OTP image, then a built-in
// default. The local address is a reference to permanentAddress, so each step writes straight into
// the adapter.
std::uint32_t ReadNodeAddress(PcieAdapter& adapter) {
    std::array<std::uint8_t, 6>& address = adapter.permanentAddress;
    const std::uint32_t high = MacRegister(adapter, kMacAddressHigh);
    const std::uint32_t low = MacRegister(adapter, kMacAddressLow);
    const std::uint32_t config = MacRegister(adapter, reg::kHwConfig);
    // Undoes the packing of programAddress, lowest byte first.
    const std::array<std::uint8_t, 6> loaded{static_cast<std::uint8_t>(low),       static_cast<std::uint8_t>(low >> 8),
                                             static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 24),
                                             static_cast<std::uint8_t>(high),      static_cast<std::uint8_t>(high >> 8)};
    // A group address is no station's, whoever loaded it: it goes on to the checks below.
    if (!allBytes(loaded, 0) && !allBytes(loaded, 0xFF) && !(loaded[0] & 1) && (config & kAddressLoaded)) {
        address = loaded;
        return 0;
    }
    // Cleared so that an unread address shows up as all zero in the final check.
    address.fill(0);
    std::uint8_t signature = 0;
    std::uint32_t result = ReadEepromByte(adapter, 0, &signature);
    // The signature is read even when the keyword forbids the EEPROM as a source. A missing or
    // unsigned EEPROM falls through to the OTP branch, if that is allowed.
    if (adapter.kw.getNodeAddrFromEep != 0 && result == 0 && signature == kEepromSignature) {
        if (const std::uint32_t failed = ReadEepromBlock(adapter, 1, 6, address.data())) return failed;
    } else if (adapter.kw.getNodeAddrFromOtp != 0) {
        std::int32_t detail = 0;
        IssueOtpCommand(adapter, kOtpPowerUp, &detail);
        result = ReadOtpByte(adapter, 0, &signature, &detail);
        // A failed read leaves no usable signature, so it counts as having no image.
        const int base = result == 0 ? otpImageBase(signature) : -1;
        if (base >= 0) {
            if (const std::uint32_t failed =
                    ReadOtpBlock(adapter, static_cast<std::uint16_t>(base + 1), 6, address.data(), &detail)) {
                return failed;
            }
        }
    }
    // No address, a broadcast one or a group address: the driver's own default, which the
    // adapter index keeps apart from the other adapters'.
    if (allBytes(address, 0) || allBytes(address, 0xFF) || (address[0] & 1)) {
        // Only the low byte of the index goes in: adapter 2 gets 00:80:0F:11:70:02.
        address = {0x00, 0x80, 0x0F, 0x11, 0x70, static_cast<std::uint8_t>(adapter.index)};
    }
    return result;
}

// Brings the controller from any state to configured, in a fixed order: identify, save what a
// reset may lose, reset, identify again, then program from the adapter's saved state. It serves
// first start and later restarts alike; only the kInitialising part is limited to the first. It
// sleeps while waiting for the reset, so it must run at PASSIVE level. Each failure returns at
// once, without undoing earlier register writes.
NdisStatus InitializeHardware(PcieAdapter& adapter) {
    PcieAdapter& a = adapter;
    if (!IdentifyChip(a)) {
        LogEvent(a, ndis::error_code::kAdapterNotFound, {0x105});
        return ndis::status::kAdapterNotFound;
    }
    // Read before the reset because setLedsAndGpios may need the original LED bits.
    const std::uint32_t hwConfig = MacRegister(a, reg::kHwConfig);
    // The MSI-X table is copied out, one 32-bit word at a time, before the reset can disturb it. A
    // zero address means no table is mapped.
    if (a.msixTableAddress != 0) {
        for (std::uint32_t i = 0; i < kMsixWindowSize; i += 4) {
            const std::uint32_t word = ndis::readRegisterUlong(a.msixTableAddress + i);
            std::memcpy(&a.savedMsixTable[i], &word, sizeof word);
        }
    }
    if (!(a.fpgaRev != 0 && (a.fpgaRev & kFpgaSkipReset))) {
        WriteMacRegister(a, reg::kHwConfig, hwConfig | kSoftReset);
        kern::stallExecution(5 * sim::kMicrosecond);
        std::uint32_t sleeps = 0;
        for (;;) {
            const std::uint32_t config = MacRegister(a, reg::kHwConfig);
            const std::uint32_t ready = MacRegister(a, reg::kPhyControl);
            // The reset bit must have cleared itself and the device must report ready; either
            // alone is not enough. After the 5 microsecond stall there are up to 101 polls, 10
            // milliseconds apart, so giving up takes about one second.
            if (!(config & kSoftReset) && (ready & kDeviceReady)) break;
            if (sleeps == 100) {
                LogEvent(a, ndis::error_code::kHardwareFailure,
                                         {0x201, sleeps, config, ready});
                return ndis::status::kHardErrors;
            }
            SleepMicroseconds(10000);
            ++sleeps;
        }
    }
    // Confirms that the device still answers after the reset. The code 0x106 tells this failure
    // from the 0x105 logged above.
    if (!IdentifyChip(a)) {
        LogEvent(a, ndis::error_code::kAdapterNotFound, {0x106});
        return ndis::status::kAdapterNotFound;
    }
    const std::uint32_t chip = a.idRev >> 16;
    // A setting of 1 forces the regulator value, while 2 applies it only to chip 0x1607 with a
    // zero low revision byte.
    if (a.kw.enableSwRegAdjustment == 1 ||
        (a.kw.enableSwRegAdjustment == 2 && chip == 0x1607 && (a.idRev & 0xFF) == 0)) {
        WriteMacRegister(a, kRegulator, 0x40006);
    }
    // This must come before programAddress, which overwrites the registers ReadNodeAddress looks
    // at first. Failing to read the configuration words is tolerated; failing to get the address
    // is not.
    if (a.anyFlag(flag::kInitialising)) {
        ReadNvmConfigWords(a);
        if (ReadNodeAddress(a) != 0) return ndis::status::kFailure;
        // A nonzero current address was set beforehand and takes precedence over the permanent
        // one.
        if (allBytes(a.currentAddress, 0)) a.currentAddress = a.permanentAddress;
    }
    programAddress(a, a.currentAddress);
    restoreFilters(a);
    if (a.kw.ltrCtrl != 0) {
        // Either of the low two bits asks for a preliminary write of zero values with control 2.
        // The real values follow, and the control register comes last with those two bits removed,
        // so 5 writes 2 and then 4.
        if (a.kw.ltrCtrl & 3) {
            WriteMacRegister(a, kLtrHigh, 0);
            WriteMacRegister(a, kLtrControl, 2);
        }
        WriteMacRegister(a, kLtrHigh, a.kw.ltrHigh1000);
        WriteMacRegister(a, kLtrLow, a.kw.ltrLow1000);
        WriteMacRegister(a, kLtrControl, a.kw.ltrCtrl & ~3u);
    }
    // The MAC's MII selection has to be in place before the PHY is brought up behind it.
    setMacControl(a);
    if (InitializePhy(a) != 0) {
        LogEvent(a, message::kPhyNotAnswering, {});
        return ndis::status::kFailure;
    }
    if (a.kw.powerManagement != 0) {
        // Each wake filter has one register and four mask words, so three filters fill 0x150-0x158
        // and 0x200-0x22C. Both counts are capped at the array sizes, so a large wakeFilterCount
        // cannot read past the saved data.
        const std::uint32_t filters = std::min<std::uint32_t>(a.wakeFilterCount, a.wakeFilterRegisters.size());
        for (std::uint32_t i = 0; i < filters; ++i) WriteMacRegister(a, kWakeFilters + 4 * i, a.wakeFilterRegisters[i]);
        const std::uint32_t masks = std::min<std::uint32_t>(4 * a.wakeFilterCount, a.wakePatternMasks.size());
        for (std::uint32_t i = 0; i < masks; ++i) WriteMacRegister(a, kWakeMasks + 4 * i, a.wakePatternMasks[i]);
    }
    if (setReceiveFilter(a) != ndis::status::kSuccess) return ndis::status::kFailure;
    setDma(a);
    setLedsAndGpios(a, hwConfig);
    // The error returns above skip this write, so a bring-up that stopped early does not leave the
    // marker behind.
    WriteMacRegister(a, kScratch, kBringUpMarker);
    a.powerTransition = 0;
    return SetupInterruptVectors(a);
}

}  // namespace qe1677
