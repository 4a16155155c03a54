// Power: moving the device between D0 and D1-D3 for OID_PNP_SET_POWER, arming its wake logic
// (magic packet, wake-up frame patterns, link change) and the PHY's wake events before it sleeps,
// keeping the wake-up patterns (CRC-16 matched filters), and on the way back finding out whether
// the device kept its configuration: resumed as it was, or brought up again.

#include <algorithm>
#include <cstring>

#include "drivers/QE1377/ndis6/PhyModels.h"
#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "drivers/common/WakeFilterCrc.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace wdf = kern::wdf;
namespace nt = kern::status;

namespace {

constexpr std::uint16_t kWakeControl = 0x140;
constexpr std::uint16_t kWakeStatus = 0x144;
constexpr std::uint16_t kWakeAuxiliary = 0x600;
// The mask follows the 24-byte header directly, while the pattern lies wherever the header's
// offset field puts it.
constexpr std::uint32_t kPatternHeaderBytes = 24;
constexpr std::uint32_t kStatusLink = 0x4;

// Either bit, 0x20 or 0x40, asks for link-change wake. ConfigureWakeForSleep also tests 0x40 by
// itself, to keep the receiver on.
bool linkChangeWake(const UsbAdapter& adapter) { return (adapter.wakeFlags & 0x60) != 0; }

// When bit 0 of mdioDisable rules out PHY access, the answer is the link state the driver last
// recorded. A failed status read counts as link down.
bool linkUpNow(UsbAdapter& adapter) {
    if (adapter.kw.mdioDisable & 1) return !adapter.anyFlag(flag::kLinkDown);
    std::uint32_t status = 0;
    return ReadPhyBasicStatus(adapter, &status) == 0 && (status & kStatusLink);
}

// The PHY model's low-power setting, on or off.
std::uint32_t setPhySleep(UsbAdapter& adapter, bool on) {
    // The Modify calls take the bits to clear first, then the bits to set, so each model has one
    // bit that is set for sleep and cleared for waking.
    if (isPhyM1(adapter)) return ModifyPhyRegister(adapter, 17, on ? 0 : 0x2000, on ? 0x2000 : 0);
    if (isPhyM4(adapter)) return ModifyPhyMmdRegister(adapter, 28, 35, on ? 0 : 1, on ? 1 : 0);
    if (isPhyM3(adapter) || isPhyM2(adapter)) return ModifyPhyRegister(adapter, 28, on ? 0 : 0x40, on ? 0x40 : 0);
    // Other PHYs have no such setting and still answer success, so ConfigureWakeForSleep marks
    // them asleep too and wakePhy later runs its course for them.
    return 0;
}

// Undoes the sleep ConfigureWakeForSleep recorded in phyAsleep, and does nothing without it. The
// flag is cleared even if the PHY write failed, so the write is not tried again.
void wakePhy(UsbAdapter& adapter) {
    if (!adapter.phyAsleep) return;
    setPhySleep(adapter, false);
    adapter.phyAsleep = 0;
    // In the standard MII control register, 0x1200 enables auto-negotiation and restarts it.
    if (adapter.kw.mediaType < 6) WritePhyRegister(adapter, 0, 0x1200);
}

// Builds the memory copy of one filter from its slot; WriteWakeFilters takes it to the device. The
// mask words cover a window of 128 bytes starting at firstMaskedByte, and the CRC runs over the
// selected bytes alone. With bytes 14 and 15 selected, words[0] is 3, the scratch buffer holds
// those two bytes and the command is 0x810E0000 plus the CRC.
void ProgramWakeFilter(UsbAdapter& adapter, std::uint32_t slotIndex) {
    WakeSlot& slot = adapter.wakeSlots[slotIndex];
    std::uint32_t words[4] = {};
    std::uint32_t selected = 0;
    for (std::uint32_t k = 0; k < 128; ++k) {
        const std::uint32_t i = slot.firstMaskedByte + k;
        // Mask bits count from the low end of each byte: pattern byte 10 belongs to bit 2 of mask
        // byte 1. Both lengths are tested because the mask may be shorter or longer than the
        // pattern.
        if (i < slot.patternLength && i / 8 < slot.maskLength && (slot.mask[i / 8] >> (i % 8) & 1)) {
            words[k / 32] |= 1u << (k % 32);
            adapter.wakeScratchPattern[selected++] = slot.pattern[i];
        }
    }
    // An empty selection leaves the filter copies and the slot as they were. AddWakePattern
    // rejects such patterns beforehand.
    if (selected == 0) return;
    for (int w = 0; w < 4; ++w) adapter.wakeFilterMasks[4 * slotIndex + w] = words[w];
    adapter.wakeFilterCommands[slotIndex] =
        0x81000000u | (static_cast<std::uint32_t>(slot.firstMaskedByte % 128) << 16) | lan_driver::wakeFilterCrc16(adapter.wakeScratchPattern, selected);
    slot.inUse = 1;
}

// Points into the request's own buffer without copying, so it must not outlive the request;
// AddWakePattern copies what it keeps.
struct PatternView {
    const std::uint8_t* mask;
    std::uint32_t maskLength;
    const std::uint8_t* pattern;
    std::uint32_t patternLength;
};

// The request's pattern, checked: NDIS_STATUS_SUCCESS with `view` filled, or why not.
NdisStatus readPattern(const UsbAdapter& adapter, ndis::OidRequest& request, PatternView& view) {
    if (adapter.kw.wolPmSettings == 0) return ndis::status::kNotSupported;
    if (request.informationBufferLength < kPatternHeaderBytes) {
        request.bytesNeeded = kPatternHeaderBytes;
        return ndis::status::kBufferTooShort;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(request.informationBuffer);
    std::uint32_t maskSize = 0, patternOffset = 0, patternSize = 0;
    // The fields are copied out with memcpy because the buffer need not be aligned for 32-bit
    // reads.
    std::memcpy(&maskSize, bytes + 8, 4);
    std::memcpy(&patternOffset, bytes + 12, 4);
    std::memcpy(&patternSize, bytes + 16, 4);
    // Summed in 64 bits: an offset and a size that wrap around 32 bits must not pass the check.
    const std::uint64_t patternEnd = std::uint64_t{patternOffset} + patternSize;
    const std::uint64_t maskEnd = std::uint64_t{kPatternHeaderBytes} + maskSize;
    // Mask and pattern may end in either order, so the later end counts. With a 16-byte mask and
    // 128 pattern bytes at offset 40, the mask ends at 40 and the pattern at 168, so 168 bytes are
    // needed.
    const std::uint64_t need = std::max(patternEnd, maskEnd);
    if (request.informationBufferLength < need) {
        request.bytesNeeded = static_cast<std::uint32_t>(std::min<std::uint64_t>(need, 0xFFFFFFFF));
        return ndis::status::kBufferTooShort;
    }
    request.bytesRead = static_cast<std::uint32_t>(patternEnd);
    // These limits protect the fixed arrays of a WakeSlot, into which AddWakePattern copies
    // without checking again.
    if (patternSize > kWakePatternBytes || maskSize > kWakeMaskBytes) return ndis::status::kInvalidData;
    view = {bytes + kPatternHeaderBytes, maskSize, bytes + patternOffset, patternSize};
    return ndis::status::kSuccess;
}

// The lengths are compared first, which keeps both memcmp calls within the view. Bytes the mask
// leaves out are compared as well, so patterns that differ just there count as different.
bool samePattern(const WakeSlot& slot, const PatternView& view) {
    return slot.inUse && slot.patternLength == view.patternLength && slot.maskLength == view.maskLength &&
           std::memcmp(slot.mask, view.mask, view.maskLength) == 0 &&
           std::memcmp(slot.pattern, view.pattern, view.patternLength) == 0;
}

int findPattern(const UsbAdapter& adapter, const PatternView& view) {
    for (std::uint32_t i = 0; i < adapter.wakeFilterCount; ++i) {
        if (samePattern(adapter.wakeSlots[i], view)) return static_cast<int>(i);
    }
    return -1;
}

// A device that is gone yields 0 with `removed` set, so SetPowerFromOid ends without touching it.
// Any other port status, even a failed query, still lets the switch go ahead.
std::uint32_t powerAttempt(UsbAdapter& adapter, std::uint32_t code, bool& removed) {
    std::uint32_t port = 0;
    const kern::NtStatus status = GetUsbPortStatus(adapter, &port);
    if (status == nt::kDeviceNotConnected || status == nt::kNoSuchDevice) {
        removed = true;
        return 0;
    }
    return SetDevicePowerState(adapter, code);
}

}  // namespace

// Each filter has one command register and four mask registers: filter 2 uses command offset 8 and
// mask offsets 32 to 44. Entries zeroed by RemoveWakePattern are written too, which clears them on
// the device.
std::uint32_t WriteWakeFilters(UsbAdapter& adapter) {
    for (std::uint32_t i = 0; i < adapter.wakeFilterCount; ++i) {
        if (WriteMacRegister(adapter, static_cast<std::uint16_t>(reg::kWakeFilterCommand + 4 * i), adapter.wakeFilterCommands[i]) != 0) {
            return 1;
        }
    }
    for (std::uint32_t j = 0; j < 4 * adapter.wakeFilterCount; ++j) {
        if (WriteMacRegister(adapter, static_cast<std::uint16_t>(reg::kWakeFilterMask + 4 * j), adapter.wakeFilterMasks[j]) != 0) {
            return 1;
        }
    }
    return 0;
}

// ConfigureWakeForSleep passes mode 1 while the link is up and 2 while it is down; 0 disarms the
// events. Bit 4 has an effect on M1 alone, and PHYs of other models answer success untouched.
std::uint32_t SetPhyWakeEvents(UsbAdapter& adapter, std::uint32_t mode) {
    std::uint32_t value = 0;
    if (isPhyM1(adapter)) {
        // Writing the status register clears what it held; a second pass catches an event that
        // arrived in between.
        if (WritePhyRegister(adapter, 29, 0xFFFF) != 0 || ReadPhyRegister(adapter, 29, &value) != 0) return 1;
        if (value != 0 && (WritePhyRegister(adapter, 29, 0xFFFF) != 0 || ReadPhyRegister(adapter, 29, &value) != 0)) {
            return 1;
        }
        const std::uint32_t enable = (mode & 1 ? 0x10 : 0) | (mode & 2 ? 0x80 : 0) | (mode & 4 ? 0x40 : 0);
        return WritePhyRegister(adapter, 30, enable);
    }
    if (isPhyM4(adapter)) {
        // The values read from register 27 before and after the write are dropped; the reads count
        // for their effect on the PHY and for showing a failed access.
        if (ReadPhyRegister(adapter, 27, &value) != 0) return 1;
        const std::uint32_t enable = (mode & 1 ? 0x400 : 0) | (mode & 2 ? 0x100 : 0);
        if (WritePhyRegister(adapter, 27, enable) != 0) return 1;
        return ReadPhyRegister(adapter, 27, &value);
    }
    if (isPhyM3(adapter) || isPhyM2(adapter)) {
        // Mode bit 2 takes precedence over bit 1, so mode 3 gives 0x2400. The events are selected
        // first, register 26 is read, and 0x8000 is added last, unless nothing is enabled.
        const std::uint32_t enable = mode & 2 ? 0x2400 : mode & 1 ? 0x2000 : 0;
        if (WritePhyRegister(adapter, 25, enable) != 0) return 1;
        if (ReadPhyRegister(adapter, 26, &value) != 0) return 1;
        if (enable != 0) return WritePhyRegister(adapter, 25, enable | 0x8000);
    }
    return 0;
}

NdisStatus AddWakePattern(UsbAdapter& adapter, ndis::OidRequest& request) {
    PatternView view{};
    const NdisStatus checked = readPattern(adapter, request, view);
    if (checked != ndis::status::kSuccess) return checked;
    // A pattern already stored is refused, so RemoveWakePattern has a single slot to find.
    if (findPattern(adapter, view) >= 0) return ndis::status::kInvalidData;
    if (adapter.wakeSlotsUsed >= adapter.wakeFilterCount) return ndis::status::kResources;
    std::uint32_t offset = 0, last = 0;
    bool any = false;
    // Finds the first and last selected byte. Mask bytes 00 C0 select bytes 14 and 15, giving
    // offset 14 and last 15. Mask bits beyond the pattern's end are ignored.
    for (std::uint32_t i = 0; i < view.patternLength && i / 8 < view.maskLength; ++i) {
        if (!(view.mask[i / 8] >> (i % 8) & 1)) continue;
        if (!any) offset = i;
        any = true;
        last = i;
    }
    if (!any) return ndis::status::kInvalidData;
    // The filter command carries 7 bits of offset: a pattern starting later cannot be matched.
    if (offset >= 128) return ndis::status::kNotAccepted;
    // Takes the lowest clear bit of wakeSlotMask: with slots 0, 1 and 3 taken (binary 1011) the
    // index is 2.
    std::uint32_t index = 0;
    while (index < adapter.wakeFilterCount && (adapter.wakeSlotMask >> index & 1)) ++index;
    if (index >= adapter.wakeFilterCount) return ndis::status::kNotAccepted;
    adapter.wakeSlotMask |= 1u << index;
    ++adapter.wakeSlotsUsed;
    WakeSlot& slot = adapter.wakeSlots[index];
    // Cleared in full first, so a shorter mask leaves no bits of the slot's previous one behind.
    std::memset(slot.mask, 0, kWakeMaskBytes);
    std::memcpy(slot.mask, view.mask, view.maskLength);
    std::memcpy(slot.pattern, view.pattern, view.patternLength);
    slot.index = static_cast<std::uint8_t>(index);
    slot.patternLength = view.patternLength;
    slot.maskLength = view.maskLength;
    slot.firstMaskedByte = static_cast<std::uint16_t>(offset);
    slot.lastMaskedByte = static_cast<std::uint16_t>(last);
    // Must follow the assignments above, since it reads the lengths, the offset, the mask and the
    // pattern from the slot.
    ProgramWakeFilter(adapter, index);
    slot.inUse = 1;
    return ndis::status::kSuccess;
}

// The request must repeat the stored mask and pattern exactly; otherwise nothing changes and the
// answer is kNotAccepted.
NdisStatus RemoveWakePattern(UsbAdapter& adapter, ndis::OidRequest& request) {
    PatternView view{};
    const NdisStatus checked = readPattern(adapter, request, view);
    if (checked != ndis::status::kSuccess) return checked;
    const int index = adapter.wakeSlotsUsed ? findPattern(adapter, view) : -1;
    if (index < 0) return ndis::status::kNotAccepted;
    for (int w = 0; w < 4; ++w) adapter.wakeFilterMasks[4 * index + w] = 0;
    adapter.wakeFilterCommands[index] = 0;
    adapter.wakeSlotMask &= ~(1u << index);
    --adapter.wakeSlotsUsed;
    // The slot keeps its old bytes; the cleared inUse is what stops samePattern from matching
    // them.
    adapter.wakeSlots[index].inUse = 0;
    return ndis::status::kSuccess;
}

// Reads the four registers, edits the copies and writes them back at the end, so a failed read
// leaves everything as it was. Wake filters and PHY settings are written along the way, before the
// MAC registers that rely on them.
std::uint32_t ConfigureWakeForSleep(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    std::uint32_t r = 0, p = 0, w = 0, x = 0;
    if (ReadMacRegister(adapter, reg::kMacReceive, &r) != 0 || ReadMacRegister(adapter, reg::kPowerControl, &p) != 0 ||
        ReadMacRegister(adapter, kWakeControl, &w) != 0 || ReadMacRegister(adapter, kWakeAuxiliary, &x) != 0) {
        return 1;
    }
    // A keyword value of 2 arms magic-packet or link-change wake whatever wakeFlags says. With
    // nothing armed, bits 5 and 6 of the power register become binary 10, which
    // SetDevicePowerState recognises on resume and answers with a full bring-up.
    if (adapter.wakeFlags == 0 && kw.wolMpSettings != 2 && kw.wolCSettings != 2) {
        w &= ~0x4006u;
        p = (p & ~0x3Fu) | 0x40;
    } else {
        // The PHY may still be asleep from an earlier call, and the link check below needs to read
        // its status.
        wakePhy(adapter);
        p = (p & ~0x308u) | ((kw.wakeAutoClear & 3) << 8);
        const bool magic = (adapter.wakeFlags & 0x4) || kw.wolMpSettings == 2;
        const bool pattern = (adapter.wakeFlags & 0x2) != 0;
        // Flag 0x40 enters here without magic or pattern wake, simply to keep bit 0 of the receive
        // register set.
        if (magic || pattern || (adapter.wakeFlags & 0x40)) {
            if (magic) {
                w |= 0x22;
                p |= 0x8;
            } else {
                w &= ~0x2u;
            }
            if (pattern) {
                if (adapter.wakeSlotsUsed != 0) {
                    if (WriteWakeFilters(adapter) != 0) return 1;
                    w |= 0x44;
                }
                p |= 0x8;
            } else {
                w &= ~0x4u;
            }
            r |= 0x1;
            p &= ~0x73u;
        }
        if (linkChangeWake(adapter) || kw.wolCSettings == 2) {
            if (linkUpNow(adapter)) {
                SetPhyWakeEvents(adapter, 1);
                p = (p & ~0x73u) | 0x4;
            } else {
                // Without a link no frame can arrive, so the receive bit and the 0x8 set for magic
                // or pattern wake are taken back.
                r &= ~0x1u;
                p = (p & ~0x8u) | 0x4;
                if (kw.sleepPhyOnLinkDown && setPhySleep(adapter, true) == 0) adapter.phyAsleep = 1;
                SetPhyWakeEvents(adapter, 2);
                // Bits 5 and 6 become binary 01, not the 10 of the unarmed case, so resume does
                // not force a bring-up on their account.
                p = (p & ~0x53u) | 0x20;
            }
        } else {
            SetPhyWakeEvents(adapter, 0);
            p &= ~0x4u;
        }
    }
    if (WriteMacRegister(adapter, kWakeAuxiliary, x) != 0 || WriteMacRegister(adapter, kWakeControl, w) != 0 ||
        WriteMacRegister(adapter, reg::kPowerControl, p) != 0) {
        return 1;
    }
    return WriteMacRegister(adapter, reg::kMacReceive, r);
}

// Code 0 means D0 and 1 to 3 mean D1 to D3. Going down, traffic stops before the wake logic is
// armed; coming back, the device is checked and restored before traffic starts. Failures on the
// way down are gathered rather than ending the sequence, and deviceSleeping changes if every step
// succeeded.
std::uint32_t SetDevicePowerState(UsbAdapter& adapter, std::uint32_t code) {
    const std::uint32_t previous = adapter.deviceSleeping;
    std::uint32_t failed = 0;
    if (code != 0) {
        adapter.setFlags(flag::kLowPower);
        StopWatchdog(adapter);
        StopInterruptReader(adapter);
        failed |= ResetTransmit(adapter);
        FailQueuedSends(adapter);
        failed |= StopReceive(adapter);
        failed |= ConfigureWakeForSleep(adapter);
        // With link-change wake the reported state stands, and resume compares the new link with
        // it.
        if (!linkChangeWake(adapter)) IndicateLinkState(adapter, kMediaUnknown);
        if (failed == 0) adapter.deviceSleeping = code;
    } else {
        adapter.clearFlags(flag::kLowPower);
        bool bringUp = false;
        WriteMacRegister(adapter, kWakeAuxiliary, 0);
        WriteMacRegister(adapter, kWakeControl, 0);
        std::uint32_t value = 0;
        // A value of 0x40 gives 2 here, the state left when no wake was armed.
        if (ReadMacRegister(adapter, reg::kPowerControl, &value) == 0 && ((value >> 5) & 3) == 2) {
            WriteMacRegister(adapter, reg::kPowerControl, 0x10);
            // Waits for bit 0x10 to clear with at most two sleeps of 10 ms, then goes on either
            // way.
            for (int sleep = 0; sleep < 2 && ReadMacRegister(adapter, reg::kPowerControl, &value) == 0 && (value & 0x10); ++sleep) {
                Sleep(10 * kMs);
            }
            adapter.statisticsBaseline = 1;
            bringUp = true;
        }
        adapter.deviceSleeping = 0;
        // If the chip does not answer, the earlier sleep state is restored, so the adapter is not
        // recorded as awake.
        if (!IsChipSupported(adapter)) {
            adapter.deviceSleeping = previous;
            return 1;
        }
        std::uint32_t wake = 0, power = 0;
        // Read before the write below, because the old wake bits are still needed to choose the
        // power register's value.
        ReadMacRegister(adapter, kWakeStatus, &wake);
        WriteMacRegister(adapter, kWakeStatus, 0xFFF1FF1F);
        ModifyMacRegister(adapter, kWakeAuxiliary, 0, 0xF0);
        ModifyMacRegister(adapter, kWakeControl, 0, 0x2AF0);
        // ~0xE00E0 equals 0xFFF1FF1F, the same bits just written to the wake status register.
        // Power bit 0 takes precedence over bit 1, and each is written back alone.
        if (ReadMacRegister(adapter, reg::kPowerControl, &power) == 0 && ((power & 0x1003) || (wake & ~0xE00E0u))) {
            if (power & 0x1) {
                WriteMacRegister(adapter, reg::kPowerControl, 1);
            } else if ((power & 0x2) || (wake & 0x19F00)) {
                WriteMacRegister(adapter, reg::kPowerControl, 2);
            }
        }
        if (WriteMacRegister(adapter, reg::kPowerControl, 0) != 0) {
            adapter.setFlags(flag::kLinkDown);
            bringUp = true;
        }
        const bool link = linkUpNow(adapter);
        std::uint32_t marker = 0;
        if (ReadMacRegister(adapter, reg::kScratch, &marker) != 0 || adapter.anyFlag(flag::kHardwareError) ||
            marker != kBringUpMarker) {
            adapter.setFlags(flag::kLinkDown);
            // The counters started again with the device: the next block is only the baseline.
            adapter.statisticsBaseline = 1;
            bringUp = true;
        }
        if (!bringUp) {
            bool changed = false;
            if (linkChangeWake(adapter)) {
                // True when the link and the record disagree: link up with kLinkDown set, or link
                // down with it clear.
                changed = link == adapter.anyFlag(flag::kLinkDown);
            } else {
                // The loss is indicated before kLinkDown is set, since the test relies on the old
                // flag.
                if (!adapter.anyFlag(flag::kLinkDown) && !link) IndicateLinkState(adapter, kMediaDisconnected);
                adapter.setFlags(flag::kLinkDown);
            }
            if (linkChangeWake(adapter)) {
                SetPhyWakeEvents(adapter, 0);
                wakePhy(adapter);
                if (changed) PollLinkStatus(adapter);
            } else if (InitializePhy(adapter) != 0) {
                // A PHY that fails here is logged but does not fail the power change.
                LogEvent(adapter, message::kPhyUnreachable);
            }
            WriteMacRegister(adapter, reg::kPowerControl, 1);
        } else {
            failed |= InitializeHardware(adapter);
        }
        // The first failure skips the remaining starts and leaves the watchdog stopped;
        // SetPowerFromOid starts it if its attempts run out.
        if (StartTransmit(adapter) != 0 || StartReceive(adapter) != 0 || StartInterruptReader(adapter) != 0) {
            adapter.deviceSleeping = previous;
            failed = 1;
        } else {
            StartWatchdog(adapter);
        }
    }
    // A recorded hardware error turns an otherwise successful change into a failure, in either
    // direction.
    if (failed == 0 && adapter.anyFlag(flag::kHardwareError)) return 1;
    return failed;
}

// The states count from 1 for D0, so 4 (D3) becomes code 3, and anything outside 2 to 4 becomes 0.
// Up to three attempts are made, with a port reset when simply repeating the change is not enough.
NdisStatus SetPowerFromOid(UsbAdapter& adapter, std::uint32_t deviceState) {
    const std::uint32_t code = deviceState >= 2 && deviceState <= 4 ? deviceState - 1 : 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool removed = false;
        if (powerAttempt(adapter, code, removed) == 0) {
            if (removed) adapter.setFlags(flag::kSurpriseRemoved);
            return ndis::status::kSuccess;
        }
        // Asked again because the device may have been unplugged during the attempt.
        std::uint32_t port = 0;
        const kern::NtStatus status = GetUsbPortStatus(adapter, &port);
        if (status == nt::kDeviceNotConnected || status == nt::kNoSuchDevice) {
            adapter.setFlags(flag::kSurpriseRemoved);
            break;
        }
        constexpr std::uint32_t kUsable = kern::kUsbdPortEnabled | kern::kUsbdPortConnected;
        // A healthy port earns a plain retry after attempts 1 and 2; after the third, control
        // falls through to the port reset.
        if ((port & kUsable) == kUsable && !adapter.anyFlag(flag::kHardwareError) && attempt < 3) {
            Sleep(10 * kMs);
            continue;
        }
        if (adapter.anyFlag(flag::kSurpriseRemoved)) {
            Sleep(10 * kMs);
            continue;
        }
        // Without a usbDevice the port reset is skipped. Either way the adapter's own reset is
        // requested to finish the recovery, and NDIS is told the change succeeded.
        if (!adapter.usbDevice || kern::ntSuccess(wdf::usbTargetDeviceResetPortSynchronously(*adapter.usbDevice))) {
            if (!adapter.anyFlag(flag::kNoErrorRecording)) adapter.setFlags(flag::kHardwareError);
            // The driver's own reset: NDIS is owed no completion for it.
            const kern::Irql irql = adapter.lock.acquire();
            RequestReset(adapter);
            adapter.lock.release(irql);
            return ndis::status::kSuccess;
        }
        Sleep(10 * kMs);
    }
    // The failed attempts may have left the watchdog stopped, so it is started again unless the
    // adapter is gone.
    if (!adapter.anyFlag(flag::kGone)) StartWatchdog(adapter);
    LogEvent(adapter, message::kPowerStateFailed, {adapter.deviceSleeping, code});
    // Only a move to a lower state is refused; a failed return to D0 is logged and still answered
    // with success.
    return code != 0 ? ndis::status::kNotAccepted : ndis::status::kSuccess;
}

}  // namespace qe1377
