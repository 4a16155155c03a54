// The family helpers' slots around the SPI flash: firmware with a configuration (25), dumps
// (26), the configuration-mode straps of the 32-bit hubs (27), firmware with configuration,
// serial numbers and MAC addresses (28) and the QH65XX duplex choice (30).

#include <algorithm>
#include <array>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/SpiFlash.h"
#include "platform/Time.h"

namespace {

// Writes firmware, configuration, serial numbers and MAC addresses into the flash beside a hub,
// dumps that flash to a file, reads strap pins and switches duplex. The base helper writes the
// firmware first and then programs the configuration into the restarted hub through the OTP path.
// The QH9207, QH65XX and QH17XX overrides go through programMerged, where WriteSPIFlash puts the
// block into the image beforehand. A hub may come back under another index after a restart, so
// both configuration writers copy its port chain first and look the hub up again afterwards.
// Results are 1 or 0, with codes for many failures in the record's lastError.
CHubClassVirtual& hubs() { return *GetHubInstance(); }

constexpr HubErrorCode kHubLost = 1;
constexpr HubErrorCode kMacRefused = 2;
// Set when the flash was read but WriteBinfile gave 0, which tells a file problem from a failed
// read.
constexpr HubErrorCode kDumpNotWritten = 0x1000;
// Both the size of one read in the base dump and the slack that dumpWhole keeps behind its buffer.
constexpr std::uint32_t kDumpPiece = 1024;

// The hub again after programming, by the port chain it had; last error 1 when it is gone.
std::optional<std::uint8_t> findAgain(std::uint8_t hub, const std::string& chain) {
    // The code goes into the record of the index passed in, as there is no new record to hold it.
    // Callers therefore pass the index WriteSPIFlash left them with, not the one they began with.
    const std::optional<std::uint8_t> found = FindHubByPortChain(chain);
    if (!found) RecordOf(hub)->lastError = kHubLost;
    return found;
}

// A hub without a family helper counts as a failed reset; lastError is not set here in that case.
std::int32_t resetFound(std::uint8_t hub) {
    ServicesHelp* const helper = RecordOf(hub)->familyHelper;
    return helper != nullptr && helper->ResetHub(hub) != 0 ? 1 : 0;
}

// The merged variant of slot 25: the block goes into the image, which is written whole.
std::int32_t programMerged(std::uint8_t hub, std::int32_t erase, std::int32_t delayMs,
                           std::uint8_t* firmware, std::uint32_t firmwareSize,
                           std::uint8_t* config, std::uint32_t configSize) {
    HubRecord& record = *RecordOf(hub);
    record.lastError = 0;
    // WriteSPIFlash merges the block only while this is 1 and puts it back to 0 as it enters the
    // merge, so it is set anew for each call.
    record.blockFileOnly = 1;
    // Copied before the write, because the hub may restart and come back with another record.
    const std::string chain = record.portChain;
    std::uint8_t current = hub;
    // `current` goes in by reference and changes when the hub had to be restarted from ROM, so the
    // error is read from its record and not from `record`. The sizes are passed block first and
    // image second, the reverse of this function's own order.
    if (WriteSPIFlash(firmware, current, config, delayMs, erase, configSize, firmwareSize) == 0) {
        LogMessage(1, "SPI Flash Writer Error code %x", static_cast<unsigned>(RecordOf(current)->lastError));
        return 0;
    }
    // The image has been written and read back by now, but the result still depends on the hub
    // being found and reset.
    const std::optional<std::uint8_t> found = findAgain(current, chain);
    return found ? resetFound(*found) : 0;
}

// One strap pattern of the configuration-mode pins: the pin is driven and sampled through its
// control registers, five samples, most significant first. Nothing when an access failed.
std::optional<std::uint8_t> strapPattern(HubRecord& record, std::uint8_t gpio) {
    // GPIO 12 gives 12 & 7 = 4 and so 0x10, GPIO 13 gives 0x20. The register addresses below do
    // not depend on `gpio`, so 4 and 12 would touch the same bit.
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (gpio & 7));
    // Sticky: after the first failed access the && keeps the three lambdas from reaching the hub
    // again, and the partial pattern is dropped at the end.
    bool done = true;
    const auto set = [&](std::uint32_t low) {
        done = done && ChangeRegisterBits(record, 0xBF800000 | low, bit, true);
    };
    const auto clear = [&](std::uint32_t low) {
        done = done && ChangeRegisterBits(record, 0xBF800000 | low, bit, false);
    };
    std::uint8_t pattern = 0;
    const auto sample = [&](std::uint8_t weight) {
        // Gives the pin a millisecond to settle after its drive was changed.
        plat::sleepMs(1);
        std::uint8_t value = 0;
        done = done && ReadRegister8(record, 0xBF800931, value);
        // A pin that is high at the second and the fourth sample yields 8 + 2 = 10, the value the
        // table expects from pin 13.
        if ((value & bit) != 0) pattern |= weight;
    };
    set(0x911); clear(0x901); set(0x951); clear(0x941); sample(16);
    set(0x941); clear(0x951); sample(8);
    // The order matters: a sample sees the sum of the changes made before it. Moving a step across
    // a sample changes the pattern a given strap yields, and kConfigModes would no longer fit.
    clear(0x941); clear(0x921); set(0x901); sample(4);
    set(0x921); sample(2);
    clear(0x901); sample(1);
    clear(0x911);
    if (!done) return std::nullopt;
    return pattern;
}

// A pair of strapPattern results with the mode they stand for; both patterns have to match.
struct ConfigModeRow {
    std::uint8_t p12;
    std::uint8_t p13;
    std::uint8_t mode;
};

// Read as five samples from first to last, 10 is 01010, 11 is 01011, 2 is 00010, 27 is 11011 and
// 31 is 11111. The pairs must stay distinct, because the lookup does not stop at a match and a
// later duplicate would win.
constexpr ConfigModeRow kConfigModes[] = {
    {10, 10, 1}, {11, 10, 2}, {2, 10, 3}, {27, 10, 4}, {0, 10, 5}, {31, 10, 6},
};

// Gives 1 when both pins could be read, even if no row fits; *mode is then 0. When an access fails
// it gives 0 and leaves *mode as it was, so the result has to be checked first. Pattern 27 on pin
// 12 with 10 on pin 13 gives mode 4.
std::int32_t configMode(std::uint8_t hub, std::uint8_t* mode) {
    HubRecord& record = *RecordOf(hub);
    const std::optional<std::uint8_t> p12 = strapPattern(record, 12);
    // Pin 13 is not driven once pin 12 has failed, and the empty p13 then covers both failures in
    // one test.
    const std::optional<std::uint8_t> p13 = p12 ? strapPattern(record, 13) : std::nullopt;
    if (!p13) return 0;
    *mode = 0;
    for (const ConfigModeRow& row : kConfigModes) {
        if (row.p12 == *p12 && row.p13 == *p13) *mode = row.mode;
    }
    return 1;
}

// Slot 26 of the 32-bit families: the dump is read in one range and written whole.
std::int32_t dumpWhole(std::uint8_t hub, std::uint32_t size, const std::string& path) {
    LogMessage(0, "Reading SPI memory hubid %d", hub);
    HubRecord& record = *RecordOf(hub);
    // Has to come before size - 1 is formed below, which would wrap around to 0xFFFFFFFF.
    if (size == 0) return 0;
    // The reader fills whole pieces and may run past the last byte asked for. For 1500 bytes the
    // buffer has 2524, enough for two pieces of 1024 and a byte more; the span given to
    // WriteBinfile cuts the file back to 1500.
    std::vector<std::uint8_t> buffer(size + kDumpPiece, 0xCC);
    // The detection is run here just for a QH17XX that runs from ROM; other hubs go straight to
    // ReadSPIRange.
    const bool detect = record.familyCode == kFamilyQH17XX && record.runningFromSpi == 0;
    if (detect) {
        if (hubs().SpiPassthroughEnterExit(&record, 1) == 0) {
            record.lastError = spi_error::kEnterFailed;
            return 0;
        }
        if (DetectSpiFlash(hub) == 0) {
            SpiLeavePassThrough(record);
            return 0;
        }
        // The reader takes pass-through (and SQI mode) again for itself.
        if (!SpiPassThruExit(&record, SpiInfoOf(record).interfaceMode)) {
            record.lastError = spi_error::kExitFailed;
            return 0;
        }
    }
    // The end address is inclusive, hence size - 1.
    if (ReadSPIRange(hub, buffer.data(), 0, size - 1) == 0) return 0;
    if (WriteBinfile(path, std::span<const std::uint8_t>(buffer.data(), size)) == 0) {
        record.lastError = kDumpNotWritten;
        return 0;
    }
    return 1;
}

// The chip number has to fit the family: a 0x1779 recorded under QH65XX is refused.
bool macChip(const HubRecord& record) {
    if (record.familyCode == kFamilyQH65XX) return record.chipNumber == 0x6546 || record.chipNumber == 0x6548;
    return record.chipNumber == 0x1779 || record.chipNumber == 0x1727;
}

// Slot 28 of the 32-bit families.
std::int32_t programWithMac(std::uint8_t hub, std::int32_t timeoutMs,
                            std::int32_t erase, const std::string& firmware,
                            const std::string& config, const std::string& serial,
                            const std::string& serial2, const std::string& mac,
                            const std::string& mac2, std::int32_t serialWanted) {
    HubRecord& record = *RecordOf(hub);
    // Checked ahead of both routes, so a refused chip has had nothing written to it.
    if (!macChip(record)) {
        record.lastError = kMacRefused;
        LogMessage(0, "QH%x does not support MAC Address programming", record.chipNumber);
        return 0;
    }
    bool done = false;
    if (erase == 0) {
        // The configuration with its serials and MAC addresses becomes "bConfig.cfg", merged into
        // the firmware.
        record.blockFileOnly = 1;
        // The && order carries the data: program_file_MAC has to leave bConfig.cfg in the current
        // directory before ProgramSpiWithCfg is given its path, and if it fails the flash write is
        // not started.
        done = g_hubServices.program_file_MAC(hub, config, serial, serial2, mac, mac2,
                                              serialWanted) != 0 &&
               g_hubServices.ProgramSpiWithCfg(firmware, GetCurrentDirWithSlash() + "bConfig.cfg",
                                               hub, timeoutMs, 0) != 0;
    } else {
        // With 0 here WriteSPIFlash takes a firmware as it stands; the configuration, serials and
        // MAC addresses follow as a separate step once the hub has restarted.
        record.blockFileOnly = 0;
        std::uint8_t current = hub;
        // Each step needs the one before it. ReopenAfterRestart may move `current` to a new index,
        // which is why the helper below comes from RecordOf(current) and not from `record`.
        done = g_hubServices.program_spi_file(hub, timeoutMs, erase, firmware) != 0 &&
               ReopenAfterRestart(current, timeoutMs) && IsDevIDIsValid(current) != 0;
        if (done) {
            ServicesHelp* const reopened = RecordOf(current)->familyHelper;
            done = reopened != nullptr &&
                   reopened->ProgramMacAddress(current, config, serial, serial2, mac, mac2,
                                               serialWanted) != 0;
        }
    }
    LogMessage(0, done ? "Given Firmware File, Config File, Serial Number and MAC address programmed successfully\n"
                       : "Failed to program given Firmware File, Config File, Serial Number and MAC address\n");
    return done ? 1 : 0;
}

}  // namespace

// ---- slot 25

std::int32_t ServicesHelp::ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase,
                                             std::int32_t delayMs, std::uint8_t* firmware,
                                             std::uint32_t firmwareSize, std::uint8_t* config,
                                             std::uint32_t configSize) {
    // Two stages: the firmware goes out alone, with a null block of length 0, and the
    // configuration is then programmed into the hub that came back, followed by a reset. A failure
    // in the first stage ends the call before any configuration is written.
    HubRecord& record = *RecordOf(hub);
    record.lastError = 0;
    const std::string chain = record.portChain;
    std::uint8_t current = hub;
    if (WriteSPIFlash(firmware, current, nullptr, delayMs, erase, 0, firmwareSize) == 0) {
        LogMessage(0, "SPI Programming Failed,SPI Flash Writer Error code %x",
                   static_cast<unsigned>(RecordOf(current)->lastError));
        return 0;
    }
    const std::optional<std::uint8_t> found = findAgain(current, chain);
    if (!found) return 0;
    // From here on the record and helper of the found hub count; `record` may belong to an index
    // that is no longer in use.
    HubRecord& again = *RecordOf(*found);
    ServicesHelp& helper = *again.familyHelper;
    // The configuration goes into the flash's pseudo-OTP area: the hub is told so.
    std::uint8_t status = 0;
    // Read, change and write back, so that only the bits in m_otpStatusMask are cleared. With a
    // mask of 0x02, for instance, 0x16 becomes 0x14.
    hubs().ReadMemory(*found, helper.m_statusRegisterLow, helper.m_statusRegisterHigh, &status, 1,
                      nullptr, static_cast<std::int32_t>(helper.m_statusRecipient));
    status = static_cast<std::uint8_t>(status & ~helper.m_otpStatusMask);
    hubs().WriteMemory(*found, helper.m_statusRegisterLow, helper.m_statusRegisterHigh, &status, 1,
                       nullptr, static_cast<std::int32_t>(helper.m_statusRecipient));
    // The flag is held at 1 during the OTP write and the reset, whatever the hub reported, and put
    // back afterwards.
    const std::uint8_t runningFromSpi = again.runningFromSpi;
    again.runningFromSpi = 1;
    again.lastError = OTPProgramHandler(config, *found, static_cast<std::uint16_t>(configSize));
    std::int32_t result = 1;
    // The failure is remembered instead of returned at once, because the reset and the restoring
    // of runningFromSpi still have to happen.
    if (again.lastError != 0) {
        LogMessage(1, "OTP Configuration Failed... error %d\n", static_cast<int>(again.lastError));
        result = 0;
    }
    const std::int32_t reset = again.enabledThroughFilter != 0 ? helper.ResetHubViaVsm(*found)
                                                               : helper.ResetHub(*found);
    again.runningFromSpi = runningFromSpi;
    return result != 0 && reset != 0 ? 1 : 0;
}

// The configuration is part of the written image here, so no OTP stage follows as in the base
// helper.
std::int32_t CHubQH9207ServicesHelp::ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase,
                                                       std::int32_t delayMs, std::uint8_t* firmware,
                                                       std::uint32_t firmwareSize,
                                                       std::uint8_t* config,
                                                       std::uint32_t configSize) {
    return programMerged(hub, erase, delayMs, firmware, firmwareSize, config, configSize);
}

std::int32_t CHubQH65XXServicesHelp::ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase,
                                                       std::int32_t delayMs, std::uint8_t* firmware,
                                                       std::uint32_t firmwareSize,
                                                       std::uint8_t* config,
                                                       std::uint32_t configSize) {
    return programMerged(hub, erase, delayMs, firmware, firmwareSize, config, configSize);
}

std::int32_t CHubQH17XXServicesHelp::ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase,
                                                       std::int32_t delayMs, std::uint8_t* firmware,
                                                       std::uint32_t firmwareSize,
                                                       std::uint8_t* config,
                                                       std::uint32_t configSize) {
    return programMerged(hub, erase, delayMs, firmware, firmwareSize, config, configSize);
}

// ---- slot 26

std::int32_t ServicesHelp::ReadSPIMemory(std::uint8_t hub, std::uint32_t size,
                                         const std::string& path) {
    LogMessage(0, "Reading SPI memory hubid %d", hub);
    // Pieces of 1024 bytes up to the one holding byte size - 1; written only once all are in, so
    // a failed piece never leaves a dump that looks whole.
    const std::uint32_t count = size == 0 ? 0 : size - 1;
    const std::uint32_t pieces = (count + kDumpPiece - 1) / kDumpPiece;
    // The file takes whole pieces and is not cut to `size` as dumpWhole does. A size of 0 reads
    // nothing and hands an empty dump to WriteBinfile, where dumpWhole gives 0.
    std::vector<std::uint8_t> dump(std::size_t{pieces} * kDumpPiece, 0xCC);
    for (std::uint32_t i = 0; i < pieces; ++i) {
        const std::uint32_t address = i * kDumpPiece;
        std::array<std::uint8_t, kDumpPiece> piece{};
        piece.fill(0xCC);
        if (ReadSPIRange(hub, piece.data(), address, address + kDumpPiece - 1) == 0) return 0;
        std::copy(piece.begin(), piece.end(), dump.begin() + address);
    }
    if (WriteBinfile(path, dump) == 0) {
        RecordOf(hub)->lastError = kDumpNotWritten;
        return 0;
    }
    return 1;
}

std::int32_t CHubQH65XXServicesHelp::ReadSPIMemory(std::uint8_t hub, std::uint32_t size,
                                                   const std::string& path) {
    return dumpWhole(hub, size, path);
}

std::int32_t CHubQH17XXServicesHelp::ReadSPIMemory(std::uint8_t hub, std::uint32_t size,
                                                   const std::string& path) {
    return dumpWhole(hub, size, path);
}

// ---- slot 27

std::int32_t CHubQH65XXServicesHelp::GetConfigMode(std::uint8_t hub, std::uint8_t* mode) {
    return configMode(hub, mode);
}

std::int32_t CHubQH17XXServicesHelp::GetConfigMode(std::uint8_t hub, std::uint8_t* mode) {
    return configMode(hub, mode);
}

// ---- slot 28

std::int32_t ServicesHelp::ProgramSpiWithCfgSerMAC(std::uint8_t hub, std::int32_t, std::int32_t,
                                                   const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   std::int32_t) {
    // Families without an override end here with the hub untouched. The code is the one
    // programWithMac gives for a chip it does not accept, so callers see the same code in both
    // cases.
    RecordOf(hub)->lastError = kMacRefused;
    LogMessage(0, "MAC Address programming not supported");
    return 0;
}

// `erase` picks the route in programWithMac: 0 merges everything into one image, anything else
// writes the firmware first and the addresses after the restart.
std::int32_t CHubQH65XXServicesHelp::ProgramSpiWithCfgSerMAC(
    std::uint8_t hub, std::int32_t timeoutMs, std::int32_t erase, const std::string& firmware,
    const std::string& config, const std::string& serial, const std::string& serial2,
    const std::string& mac, const std::string& mac2, std::int32_t serialWanted) {
    return programWithMac(hub, timeoutMs, erase, firmware, config, serial, serial2, mac,
                          mac2, serialWanted);
}

std::int32_t CHubQH17XXServicesHelp::ProgramSpiWithCfgSerMAC(
    std::uint8_t hub, std::int32_t timeoutMs, std::int32_t erase, const std::string& firmware,
    const std::string& config, const std::string& serial, const std::string& serial2,
    const std::string& mac, const std::string& mac2, std::int32_t serialWanted) {
    return programWithMac(hub, timeoutMs, erase, firmware, config, serial, serial2, mac,
                          mac2, serialWanted);
}

// ---- slot 30

std::int32_t CHubQH65XXServicesHelp::UsbSpiSelectDuplex(std::uint8_t hub, std::uint8_t mode) {
    HubRecord& record = *RecordOf(hub);
    // Both conditions must hold, revision 0xB1 and running from ROM; otherwise the call ends
    // before a register is touched.
    if (record.deviceRevision != 0xB1 || record.runningFromSpi != 0) {
        LogMessage(3, "UsbSpiSelectDuplex: Fail");
        record.lastError = hub_error::kNotSupported;
        return 0;
    }
    std::uint8_t value = 0;
    // Read first so that the other bits of the register survive. Mode 0 clears the bit and mode 1
    // sets it; any other mode writes the byte back unchanged and still reports success.
    if (!ReadRegister8(record, spi_reg::kDuplex, value)) return 0;
    if (mode == 0) value = static_cast<std::uint8_t>(value & ~spi_reg::kDuplexBit);
    if (mode == 1) value |= spi_reg::kDuplexBit;
    if (hubs().WriteMemory32(&record, spi_reg::kDuplex, &value, 1, nullptr) == 0) return 0;
    LogMessage(3, "UsbSpiSelectDuplex: Success");
    return 1;
}
