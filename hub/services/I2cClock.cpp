// The clock of the hub's I2C pass-through, per family: a preset (nValue 1 to 5) or the caller's
// clock value. The QH9207 sets it with a code fragment run from RAM; the others take it as the
// wValue of the pass-through request itself.

#include <cstdint>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/ramprograms/RamPrograms.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"
#include "platform/Time.h"

namespace {

CHubClassVirtual& hubs() { return *GetHubInstance(); }

constexpr std::uint8_t kI2cEnterRequest = 0x70;
constexpr std::uint8_t kWriteMemoryRequest = 0x03;
constexpr std::uint8_t kRunRamProgramRequest = 0x05;
constexpr std::uint8_t kVendorInterfaceOut = 0x41;
// Code memory overlaid with the RAM the fragment was loaded to, where it runs, and back again.
constexpr std::uint16_t kCodeOverlay = 0x0844;
constexpr std::uint8_t kFragmentOverlay[] = {0x14, 0x02};
constexpr std::uint8_t kNormalOverlay[] = {0x89, 0x02};
constexpr std::uint16_t kFragmentEntry = 0xA000;
constexpr std::uint32_t kFragmentStepMs = 500;
// The clock reload values derive from this; a clock value of the caller divides it.
constexpr std::int32_t kReloadDividend = -625;
// QH65XX firmware up to this revision needs its I2C block switched on first.
constexpr std::uint16_t kLastQH65XXFirmwareWithoutI2c = 0x108;

void logInvalidArguments(std::uint8_t hub, std::int32_t nValue) {
    LogMessage(0, "QH9207_I2CFreqSel : Failed,Invalid arguments nValue : Hubid : %d, nValue : %d",
               hub, nValue);
}

void logSuccess(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) {
    LogMessage(0, "QH9207_I2CFreqSel : Success, Hubid : %d, CRValue: %d,nValue : %d", hub, crValue,
               nValue);
}

// The clock as the wValue of the pass-through request; the request's result becomes the last
// error.
std::int32_t sendClock(std::uint8_t hub, std::uint16_t value, std::int32_t crValue,
                       std::int32_t nValue) {
    const std::int32_t result = hubs().SendVendorRequest(hub, value, kI2cEnterRequest);
    SetHubLastError(hub, static_cast<HubErrorCode>(result));
    if (result != 0) {
        LogMessage(0, "QH9207_I2CFreqSel : Failed,Error : %04x Hubid : %d, wFreq: %d", result, hub,
                   value);
        return 0;
    }
    logSuccess(hub, crValue, nValue);
    return 1;
}

bool enterPassthrough(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) {
    const std::int32_t result = hubs().I2CPassthroughEnterExit(hub, 1);
    SetHubLastError(hub, static_cast<HubErrorCode>(result));
    if (result == 0) return true;
    LogMessage(0,
               "QH9207API_I2C_Enter_Exit_Passthrough : Failed,Error : %04x Hubid : %d, CRValue: "
               "%d,nValue : %d",
               result, hub, crValue, nValue);
    return false;
}

bool writeXdata(std::uint8_t hub, std::uint16_t address, const std::uint8_t* bytes,
                std::uint16_t length) {
    return hubs().ControlTransfer(hub, kVendorInterfaceOut, const_cast<std::uint8_t*>(bytes),
                                  kWriteMemoryRequest, address, 0, length) == 0;
}

// One byte of the 32-bit space; a failure leaves last error 0x2000.
bool writeByte32(std::uint8_t hub, std::uint32_t address, std::uint8_t value) {
    if (hubs().WriteMemory(hub, static_cast<std::uint16_t>(address),
                           static_cast<std::uint16_t>(address >> 16), &value, 1, nullptr,
                           1) != 0) {
        return true;
    }
    SetHubLastError(hub, hub_error::kI2cPassthroughFailed);
    LogMessage(3, "QH9207_I2CFreqSel : Write memory failed");
    return false;
}

void logFirmware(std::uint8_t hub) {
    LogMessage(3, "QH9207_I2CFreqSel : firmware version=%x u=%x\n", RecordOf(hub)->firmwareRevision,
               kLastQH65XXFirmwareWithoutI2c);
}

// The presets of the 32-bit families; `beforeThird` runs before preset 3 is sent.
template <typename BeforeThird>
std::int32_t i2cFreqSel32(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue,
                          BeforeThird beforeThird) {
    std::uint16_t value = 0;
    switch (nValue) {
    case 1: value = 0x3131; break;
    case 2: value = 0x0A0D; break;
    case 3:
        if (!beforeThird()) return 0;
        value = 0x7C7C;
        break;
    default:
        if (crValue == 0) {
            logInvalidArguments(hub, nValue);
            return 0;
        }
        value = static_cast<std::uint16_t>(crValue);
    }
    return sendClock(hub, value, crValue, nValue);
}

}  // namespace

std::int32_t CHubQH9207ServicesHelp::I2CFreqSel(std::uint8_t hub, std::int32_t crValue,
                                                std::int32_t nValue) {
    static constexpr std::int32_t kPresets[] = {62, 235, 268, 312, 375};
    if (!enterPassthrough(hub, crValue, nValue)) return 0;
    const std::int32_t cr = nValue >= 1 && nValue <= 5 ? kPresets[nValue - 1] : crValue;
    if (cr == 0) {
        logInvalidArguments(hub, nValue);
        return 0;
    }
    if (!enterPassthrough(hub, crValue, nValue)) return 0;
    const auto fragment =
        ram_program::I2cClockFragment(static_cast<std::uint8_t>(kReloadDividend / cr));
    // Loaded, overlaid on code memory and run, half a second apart.
    bool ran = writeXdata(hub, ram_program::kLoadAddress, fragment.data(),
                          static_cast<std::uint16_t>(fragment.size()));
    if (ran) {
        plat::sleepMs(kFragmentStepMs);
        ran = writeXdata(hub, kCodeOverlay, kFragmentOverlay, sizeof kFragmentOverlay);
    }
    if (ran) {
        plat::sleepMs(kFragmentStepMs);
        ran = hubs().ControlTransfer(hub, kVendorInterfaceOut, nullptr, kRunRamProgramRequest,
                                     kFragmentEntry, 0, 0) == 0;
    }
    if (!ran) {
        LogMessage(0, "Failed to Set Selected Frequency");
        return 0;
    }
    plat::sleepMs(kFragmentStepMs);
    if (!writeXdata(hub, kCodeOverlay, kNormalOverlay, sizeof kNormalOverlay)) {
        LogMessage(0, "Failed to set Selected Frequency");
        return 0;
    }
    plat::sleepMs(kFragmentStepMs);
    logSuccess(hub, cr, nValue);
    return 1;
}

namespace {

std::int32_t i2cFreqSel16(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) {
    static constexpr std::uint16_t kPresets[] = {0x0080, 0x0000, 0x0001, 0x0002, 0x0003};
    if (nValue >= 1 && nValue <= 5) return sendClock(hub, kPresets[nValue - 1], crValue, nValue);
    if (crValue == 0) {
        logInvalidArguments(hub, nValue);
        return 0;
    }
    // The reload in the high byte, its mode bits in the low one.
    const auto reload = static_cast<std::uint32_t>(kReloadDividend / crValue);
    return sendClock(hub, static_cast<std::uint16_t>(reload << 8 | 0x83), crValue, nValue);
}

}  // namespace

std::int32_t CHubQH21XXServicesHelp::I2CFreqSel(std::uint8_t hub, std::int32_t crValue,
                                                std::int32_t nValue) {
    return i2cFreqSel16(hub, crValue, nValue);
}
std::int32_t CHubQH23XXServicesHelp::I2CFreqSel(std::uint8_t hub, std::int32_t crValue,
                                                std::int32_t nValue) {
    return i2cFreqSel16(hub, crValue, nValue);
}

std::int32_t CHubQH65XXServicesHelp::I2CFreqSel(std::uint8_t hub, std::int32_t crValue,
                                                std::int32_t nValue) {
    constexpr std::uint32_t kI2cEnable = 0xBF80C101;
    constexpr std::uint32_t kThirdPresetSetting = 0xBFD23410;
    logFirmware(hub);
    if (RecordOf(hub)->firmwareRevision <= kLastQH65XXFirmwareWithoutI2c &&
        !writeByte32(hub, kI2cEnable, 0x03)) {
        return 0;
    }
    return i2cFreqSel32(hub, crValue, nValue,
                        [hub] { return writeByte32(hub, kThirdPresetSetting, 0x32); });
}

std::int32_t CHubQH17XXServicesHelp::I2CFreqSel(std::uint8_t hub, std::int32_t crValue,
                                                std::int32_t nValue) {
    logFirmware(hub);
    return i2cFreqSel32(hub, crValue, nValue, [] { return true; });
}
