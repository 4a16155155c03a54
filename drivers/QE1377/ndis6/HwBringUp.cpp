// Chip bring-up: from power-on (or a reset, or a low-power state) to a configured MAC with its
// receiver and transmitter still off. The first bring-up of an adapter also reads the
// configuration memories and sets up the USB link power management; later ones skip both.

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace {

constexpr std::uint32_t kLiteReset = 0x2;
constexpr std::uint32_t kDeviceReady = 0x80;
constexpr std::uint32_t kLtmEnable = 0x100;
constexpr std::uint32_t kPerfectFilterValid = 0x80000000;
constexpr std::uint32_t kDefaultLtm[kLtmValues] = {0x0DDD0DDD, 0x00000DDD, 0x047B070E, 0x000008F5, 0, 0};

// Logs only while the adapter is first being initialised. A later bring-up that fails at the same
// place leaves no entry, and its caller learns of it from the result alone.
void logWhileInitialising(UsbAdapter& adapter, std::uint32_t code, std::vector<std::uint32_t> values) {
    if (adapter.anyFlag(flag::kInitialising)) LogEvent(adapter, code, std::move(values));
}

// Writes `address` to the MAC address registers and perfect filter entry 0: the answer of the
// last two writes.
std::uint32_t writeAddress(UsbAdapter& adapter, const std::array<std::uint8_t, 6>& address) {
    // Bytes go in lowest first: 00:11:22:33:44:55 gives low 0x33221100 and high 0x5544. Byte 3 is
    // widened to unsigned before its shift, since as an int a value of 0x80 or more would run into
    // the sign bit.
    const std::uint32_t low = address[0] | address[1] << 8 | address[2] << 16 |
                              static_cast<std::uint32_t>(address[3]) << 24;
    const std::uint32_t high = address[4] | address[5] << 8;
    WriteMacRegister(adapter, reg::kAddressLow, low);
    WriteMacRegister(adapter, reg::kAddressHigh, high);
    if (WriteMacRegister(adapter, reg::kPerfectFilterLow, low) != 0) return 1;
    return WriteMacRegister(adapter, reg::kPerfectFilterHigh, high | kPerfectFilterValid);
}

std::uint32_t writeLtmValues(UsbAdapter& adapter) {
    for (std::uint32_t i = 0; i < kLtmValues; ++i) {
        if (WriteMacRegister(adapter, static_cast<std::uint16_t>(reg::kLtmFirst + 4 * i), adapter.ltmValues[i]) != 0) {
            return 1;
        }
    }
    return 0;
}

// Sets the reset bit on top of the configuration the caller read, then polls until that bit reads
// clear or the ready bit in the power register is set; either one is enough. Polling ends after
// 100 sleeps of 10 ms, about one second.
std::uint32_t liteReset(UsbAdapter& adapter, std::uint32_t savedConfig) {
    if (WriteMacRegister(adapter, reg::kHwConfig, savedConfig | kLiteReset) != 0) return 1;
    std::uint32_t config = 0, power = 0;
    if (ReadMacRegister(adapter, reg::kHwConfig, &config) != 0) return 1;
    if (ReadMacRegister(adapter, reg::kPowerControl, &power) != 0) return 1;
    std::uint32_t sleeps = 0;
    std::uint32_t failed = 0;
    while (!(!(config & kLiteReset) || (power & kDeviceReady))) {
        if (sleeps == 100) break;
        Sleep(10 * kMs);
        ++sleeps;
        failed = ReadMacRegister(adapter, reg::kHwConfig, &config);
        if (failed == 0) failed = ReadMacRegister(adapter, reg::kPowerControl, &power);
        if (failed != 0) break;
    }
    // The loop also ends on a failed read or at the limit, so success is tested again here. The
    // failure is checked first because the two register values may then come from different polls.
    if (failed == 0 && (!(config & kLiteReset) || (power & kDeviceReady))) return 0;
    logWhileInitialising(adapter, message::kResetTimedOut, {failed, sleeps, config, power});
    return 1;
}

// ltmEnable has three meanings: 1 turns LTM on with the keyword values, 0 turns it off, and any
// other value follows what the device has already chosen. ltmActive records which case applied.
std::uint32_t setUpLtm(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    if (kw.ltmEnable == 1) {
        if (ModifyMacRegister(adapter, reg::kUsbConfig1, 0, kLtmEnable) != 0) return 1;
        adapter.ltmValues = {kw.ltmBeltIdle0, kw.ltmBeltIdle1, kw.ltmBeltAct0,
                             kw.ltmBeltAct1, kw.ltmInactive0, kw.ltmInactive1};
        adapter.ltmActive = 1;
        return writeLtmValues(adapter);
    }
    if (kw.ltmEnable == 0) {
        adapter.ltmActive = 0;
        return ModifyMacRegister(adapter, reg::kUsbConfig1, kLtmEnable, 0);
    }
    std::uint32_t config = 0;
    if (ReadMacRegister(adapter, reg::kUsbConfig1, &config) != 0) return 1;
    if (!(config & kLtmEnable)) {
        adapter.ltmActive = 0;
        return 0;
    }
    // The device enabled LTM itself: its own values, the image's, or ours.
    adapter.ltmActive = 1;
    if (ReadLtmValues(adapter) != 0) return 1;
    if (!adapter.ltmValuesPresent) {
        std::copy(std::begin(kDefaultLtm), std::end(kDefaultLtm), adapter.ltmValues.begin());
        adapter.ltmValuesPresent = 1;
    }
    return writeLtmValues(adapter);
}

// Empties the table first so that no VLAN from an earlier setting survives. The bit for the
// keyword's VLAN is then set only if priorityVlanTag is on and vlanId is not 0.
std::uint32_t setUpVlans(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    std::uint32_t failed = 0;
    for (std::uint32_t i = 0; i < kVlanTableWords; ++i) failed |= WriteVlanTableEntry(adapter, i, 0);
    if (failed) return 1;
    std::uint32_t filter = 0;
    if (ReadMacRegister(adapter, reg::kReceiveFilter, &filter) != 0) return 1;
    if (kw.noVlanStrippingOnRx == 0) filter |= 0x80;
    if (kw.priorityVlanTag == 0) return WriteMacRegister(adapter, reg::kReceiveFilter, filter);
    if (kw.vlanId != 0) filter |= 0x60;
    if (WriteMacRegister(adapter, reg::kReceiveFilter, filter) != 0) return 1;
    if (kw.vlanId != 0) {
        std::uint32_t word = 0;
        // Each table word covers 32 VLAN IDs: ID 100 is bit 4 of word 3, so 0x10 is merged into
        // that word.
        if (ReadVlanTableEntry(adapter, kw.vlanId / 32, &word) != 0) return 1;
        if (WriteVlanTableEntry(adapter, kw.vlanId / 32, word | 1u << (kw.vlanId % 32)) != 0) return 1;
    }
    if (WriteMacRegister(adapter, reg::kVlanType, 0x8100) != 0) return 1;
    return ModifyMacRegister(adapter, reg::kMacReceive, 0, 0x4);
}

}  // namespace

// Needs the USB speed from SetUpUsbTarget and the keywords to be in place. It returns 1 at the
// first checked failure and leaves the registers written so far as they are; a later call starts
// again from the top.
std::uint32_t InitializeHardware(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    const bool initialising = adapter.anyFlag(flag::kInitialising);
    if (!IsChipSupported(adapter)) {
        logWhileInitialising(adapter, message::kRegistersUnreachable, {1});
        return 1;
    }
    // Both registers are read before the reset, because the LED and burst fields are later filled
    // from these copies when no keyword in range overrides them.
    std::uint32_t saved80 = 0, saved10 = 0;
    if (ReadMacRegister(adapter, reg::kUsbConfig0, &saved80) != 0) return 1;
    if (ReadMacRegister(adapter, reg::kHwConfig, &saved10) != 0) return 1;
    adapter.firstLinkCheck = 1;
    if (ReadMacRegister(adapter, reg::kHwConfig4, &adapter.register4) != 0) return 1;
    const std::uint32_t r4 = adapter.register4;

    // Parts that run from a pin-strapped external arrangement come up without a lite reset.
    if (!(r4 != 0 && (r4 & 0xFF) < 0x1E && (r4 & 0x4000)) && liteReset(adapter, saved10) != 0) return 1;
    if (!IsChipSupported(adapter)) {
        logWhileInitialising(adapter, message::kRegistersUnreachable, {2});
        return 1;
    }

    if (initialising) {
        ReadNvmConfigWords(adapter);
        if (ReadNodeAddress(adapter) != 0) return 1;
        const auto& current = adapter.currentAddress;
        const bool currentSet = current[0] | current[1] | current[2] | current[3] | current[4] | current[5];
        if (!currentSet) adapter.currentAddress = adapter.permanentAddress;
        writeAddress(adapter, adapter.currentAddress);
        if (setUpLtm(adapter) != 0) return 1;
    } else if (writeAddress(adapter, adapter.currentAddress) != 0) {
        return 1;
    }

    std::uint32_t config = 0, usb = 0;
    if (ReadMacRegister(adapter, reg::kHwConfig, &config) != 0) return 1;
    if (ReadMacRegister(adapter, reg::kUsbConfig0, &usb) != 0) return 1;
    // Any value other than 0 and 1 leaves the bit as the chip reported it, here and for the U1 and
    // U2 keywords below.
    if (kw.lpmEnable == 0) usb &= ~0x40000000u;
    if (kw.lpmEnable == 1) usb |= 0x40000000;
    if (adapter.onDemandReceive == 0) usb |= 0x40;
    if (kw.rxOnePktperRcb == 0) {
        config |= 0x10;
        if (WriteMacRegister(adapter, reg::kBulkInDelay, kw.mefBulkInDelay) != 0) return 1;
        if (kw.rxBurstCap != 0) {
            usb |= 0x20;
            // The cap is written in packets, not bytes: a rxBurstCap of 16384 gives 16 at
            // SuperSpeed, 32 at high speed and 256 at full speed. A remainder is dropped.
            const std::uint32_t packet = adapter.usbSpeed == kUsbSuperSpeed ? 1024
                                         : adapter.usbSpeed == kUsbHighSpeed ? 512
                                                                             : 64;
            if (WriteMacRegister(adapter, reg::kBurstCap, kw.rxBurstCap / packet) != 0) return 1;
        }
    }
    // Values above 15 do not fit the four-bit field and keep the setting from before the reset. A
    // value of 5 becomes 0x500000.
    const std::uint32_t leds = kw.ledEnables <= 15 ? kw.ledEnables : (saved10 >> 20) & 0xF;
    config = (config & ~0xF00000u) | leds << 20;
    if (WriteMacRegister(adapter, reg::kHwConfig, config) != 0) return 1;
    // Keywords in range replace the two fields and others fall back to the saved ones: 4 in and 3
    // out put 0x430000 into the register.
    const std::uint32_t burstIn = kw.maxBurstBulkIn <= 7 ? kw.maxBurstBulkIn : (saved80 >> 20) & 0xF;
    const std::uint32_t burstOut = kw.maxBurstBulkOut <= 6 ? kw.maxBurstBulkOut : (saved80 >> 16) & 0xF;
    usb = (usb & ~0xFF0000u) | burstIn << 20 | burstOut << 16;
    if (WriteMacRegister(adapter, reg::kUsbConfig0, usb) != 0) return 1;
    // Tests the final register value rather than the keyword, so the threshold is also written
    // when the chip had LPM on by itself.
    if ((usb & 0x40000000) && kw.lpmNyetThreshold <= 15 &&
        ModifyMacRegister(adapter, reg::kUsbConfig2, 0x0F000000, kw.lpmNyetThreshold << 24) != 0) {
        return 1;
    }

    std::uint32_t power = 0;
    if (ReadMacRegister(adapter, reg::kUsbConfig1, &power) != 0) return 1;
    const auto setBit = [&](std::uint32_t keyword, std::uint32_t bit) {
        if (keyword == 0) power &= ~bit;
        if (keyword == 1) power |= bit;
    };
    setBit(kw.u1SupportEn, 0x200);
    setBit(kw.u1InitiateEn, 0x400);
    setBit(kw.u2SupportEn, 0x800);
    setBit(kw.u2InitiateEn, 0x1000);
    // Taken from the merged value, so a state the keywords left alone is recorded as well.
    adapter.u1Enabled = (power & 0x200) != 0;
    adapter.u2Enabled = (power & 0x800) != 0;
    if (WriteMacRegister(adapter, reg::kUsbConfig1, power) != 0) return 1;
    if (kw.usbLtmStallWorkaround <= 1 &&
        ModifyMacRegister(adapter, reg::kUsbConfig2, 0x40000000, kw.usbLtmStallWorkaround << 30) != 0) {
        return 1;
    }
    if (WriteMacRegister(adapter, reg::kReceiveMode, adapter.onDemandReceive ? 0x607000 : 0x606000) != 0) return 1;

    std::uint32_t mac = 0;
    if (ReadMacRegister(adapter, reg::kMacControl, &mac) != 0) return 1;
    mac |= 0x800;
    if (kw.noAutoDuplex == 0) mac |= 0x1000;
    const std::uint16_t chip = adapter.chipId();
    if ((chip == 0x1374 || chip == 0x137A) && kw.autoDuplexPolarity == 0) mac &= ~0x2000u;
    // Values above 1 ask for an automatic choice. The result is stored back in the keyword, so
    // later bring-ups find 0 or 1 and skip this step. With r4 at 0x8000 the choice is 0.
    if (kw.gigMiiSelect > 1) {
        if (r4 == 0) {
            kw.gigMiiSelect = chip == 0x1374 ? 0 : 1;
        } else {
            kw.gigMiiSelect = r4 & 0x8000 ? 0 : 1;
        }
    }
    mac = kw.gigMiiSelect == 1 ? mac | 0x80000 : mac & ~0x80000u;
    if (WriteMacRegister(adapter, reg::kMacControl, mac) != 0) return 1;

    if (InitializePhy(adapter) != 0) {
        LogEvent(adapter, message::kPhyUnreachable);
        return 1;
    }
    if (kw.powerManagement != 0 && WriteWakeFilters(adapter) != 0) return 1;
    if (setUpVlans(adapter) != 0) return 1;
    std::uint32_t failed = 0;
    // The hash table is rewritten from the adapter's own copy, so a later bring-up restores the
    // multicast setting in force before it.
    for (std::uint32_t i = 0; i < kMulticastHashWords; ++i) {
        failed |= WriteMulticastHashEntry(adapter, i, adapter.multicastHash[i]);
    }
    if (failed) return 1;
    if (ApplyPacketFilter(adapter, adapter.packetFilter) != 0) return 1;
    // setUpVlans has already set bits in this register, so it is read back and only the two
    // offload bits change. Any one of the 0x618 bits is enough for the first: a mask of 0x10 sets
    // 0x1000, while 0x20 sets only 0x800.
    std::uint32_t filter = 0;
    if (ReadMacRegister(adapter, reg::kReceiveFilter, &filter) != 0) return 1;
    filter = adapter.rxOffloadMask & 0x618 ? filter | 0x1000 : filter & ~0x1000u;
    filter = adapter.rxOffloadMask & 0x20 ? filter | 0x800 : filter & ~0x800u;
    if (WriteMacRegister(adapter, reg::kReceiveFilter, filter) != 0) return 1;
    // Written last, after every checked step has succeeded. deviceSleeping likewise keeps its old
    // value when bring-up fails earlier.
    if (WriteMacRegister(adapter, reg::kScratch, kBringUpMarker) != 0) return 1;
    adapter.deviceSleeping = 0;
    return 0;
}

}  // namespace qe1377
