/*
 * Programs configuration blocks, firmware and serial numbers into an open hub, and finds the hub
 * again after a restart. The L3Services methods check the hub first, then choose a route: the hub
 * class filter's VSM functions, the direct writers, or the family helper. JSON configurations pass
 * through an intermediate "bConfig.cfg" in the current directory, so that file is shared by
 * successive operations. The reason for a failure is left in the hub's record.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/VsmProgramming.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "hub/services/SpiFlash.h"
#include "platform/Time.h"

namespace {

constexpr HubErrorCode kNotOpen = 3;
// Used when a VSM flow fails and the record still shows no error.
constexpr HubErrorCode kVsmFlowFailed = 4;
constexpr HubErrorCode kFileNotLoaded = 0x1000;
constexpr HubErrorCode kBadFileSize = 0x1002;
constexpr HubErrorCode kSpiNotSupported = 0x1014;
// 262144 bytes; a firmware file of exactly this size is still accepted.
constexpr std::uint32_t kLargestFirmware = 0x40000;

// Devices reached only through the hub class filter are programmed over its messages.
bool throughFilterOnly(const HubRecord& record) {
    // The second test relies on the numeric order of the family codes: a new code above
    // kFamilyQH17XX takes the filter route without further change.
    return record.familyCode == kFamilyQH2201 || record.familyCode > kFamilyQH17XX;
}

// A QH23XX hub carries SPI flash only on some parts.
bool lacksSpiFlash(const HubRecord& record) {
    return record.familyCode == kFamilyQH23XX && record.spiFlashPresent == 0;
}

// The index check and open-state check of a programming operation, with its own messages.
bool checkOpen(std::uint8_t hub, const char* invalidIndex, const char* notOpen) {
    // The index is tested first because the state test uses the record without a null check.
    // `invalidIndex` is a format that must take the index and the hub count, in that order;
    // `notOpen` is printed as plain text.
    if (g_hubServices.m_hubCount == 0 || hub >= g_hubServices.m_hubCount) {
        LogMessage(0, invalidIndex, hub, g_hubServices.m_hubCount);
        if (HubRecord* const record = RecordOf(hub)) record->lastError = kNotOpen;
        return false;
    }
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        LogMessage(0, "%s", notOpen);
        record.lastError = kNotOpen;
        return false;
    }
    return true;
}

// A VSM flow's code as a result; a failure that named no reason leaves 4.
std::int32_t vsmResult(HubRecord& record, std::int32_t code) {
    // VSM codes run the other way round from the results here: 0 is success and becomes 1. A
    // reason already in the record is kept.
    if (code == 0) return 1;
    if (record.lastError == 0) record.lastError = kVsmFlowFailed;
    return 0;
}

// A ".json" configuration is first turned into "bConfig.cfg", which then stands for it. False
// when the conversion failed.
bool convertJson(std::uint8_t hub, std::string& path) {
    // Other extensions pass through untouched. For JSON the index must already be valid, as the
    // record is used unchecked; both callers make sure with IsDevIDIsValid.
    if (FileExtension(path) != "json") return true;
    HubRecord& record = *RecordOf(hub);
    // While this flag is set, program_json_file builds the block file without programming it. It
    // is cleared before the result is tested, so a failed conversion cannot leave later widget
    // writes unprogrammed.
    record.widgetFileOnly = 1;
    const std::int32_t converted = g_hubServices.program_json_file(path, hub);
    record.widgetFileOnly = 0;
    if (converted == 0) return false;
    path = GetCurrentDirWithSlash() + "bConfig.cfg";
    return true;
}

}  // namespace

std::optional<std::uint8_t> AwaitHubByPortChain(const std::string& chain, std::int32_t timeoutMs) {
    // Each round sleeps a third of the time-out and counts what it slept.
    const std::int32_t step = std::max(timeoutMs / 3, 1);
    std::vector<std::string> texts;
    for (std::int32_t elapsed = 0; elapsed < timeoutMs;) {
        plat::sleepMs(static_cast<std::uint32_t>(step));
        elapsed += step;
        // Called to renew the hub table that FindHubByPortChain searches; the identity texts are
        // not used.
        g_hubServices.get_usb_hubs(texts);
        if (const std::optional<std::uint8_t> hub = FindHubByPortChain(chain)) return hub;
    }
    LogMessage(3, "WriteSPIFlash: Timeout time is exceeded after erase and reset %d ms", timeoutMs);
    return std::nullopt;
}

bool ReopenAfterRestart(std::uint8_t& hub, std::int32_t timeoutMs) {
    HubRecord& record = *RecordOf(hub);
    // Copied before closing, because the wait enumerates the hubs anew and the port chain is what
    // identifies the hub afterwards; its index may change.
    const std::string chain = record.portChain;
    g_hubServices.OrvUsbClose(hub);
    LogMessage(3, "Get all USB Hubs...");
    const std::optional<std::uint8_t> back = AwaitHubByPortChain(chain, timeoutMs);
    if (!back) {
        // The old index may hold another hub now: nothing is opened or programmed.
        record.lastError = 1;
        return false;
    }
    hub = *back;
    const HubRecord& reopened = *RecordOf(hub);
    // The filter flag is 1 only if the returned hub's record shows no filter installed and the
    // remembered open used flag 1; in the other cases it is 0.
    const std::int32_t filterFlag = reopened.filterInstalled == 0 && g_lastOpenFilterFlag == 1 ? 1 : 0;
    if (g_hubServices.OrvUsbOpen(hub, filterFlag, timeoutMs) == 0) {
        LogMessage(3, "Failed to open the device");
        // An open that failed on the way may leave no reason: the hub is not open.
        HubRecord& failed = *RecordOf(hub);
        // A reason set by the open itself is more exact, so it is not overwritten.
        if (failed.lastError == 0) failed.lastError = hub_error::kControllerNotOpen;
        return false;
    }
    return true;
}

std::int32_t L3Services::program_file(std::uint8_t hub, const std::string& path) {
    if (!checkOpen(hub, "Program_file : Invalid hub index %d,Total Hubs were found %d",
                   "Program_file failed: Device was not opened\n")) {
        return 0;
    }
    LogMessage(0, "Entering into L3Services::program_file\n");
    HubRecord& record = *RecordOf(hub);
    // Both routes end in 1 or 0, but the VSM code has to be turned round by vsmResult first.
    const std::int32_t result = throughFilterOnly(record)
                                    ? vsmResult(record, VsmProgramOtp(hub, path))
                                    : ProgramConfigBlockFromFile(path, hub);
    LogMessage(0, result != 0 ? "otp config block programmed successfully\n"
                              : "otp config block programmed failed\n");
    return result;
}

std::int32_t L3Services::program_file(const std::string& path, std::uint8_t hub,
                                      const std::string& serial, const std::string& serial2) {
    LogMessage(3, "Entering into L3Services::program_file with serial no\n");
    if (IsDevIDIsValid(hub) == 0) return 0;
    std::string config = path;
    // The conversion changes the local copy, so the helper receives either the caller's path or
    // that of "bConfig.cfg". It runs before the helper is fetched, and a failure there ends the
    // call with nothing programmed from this configuration.
    if (!convertJson(hub, config)) return 0;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    return helper != nullptr ? helper->program_file(hub, config, serial, serial2) : 0;
}

std::int32_t L3Services::program_spi_file(std::uint8_t hub, std::int32_t delayMs,
                                          std::int32_t erase, const std::string& path) {
    LogMessage(3, "Entering into L3Services::program_spi_file\n");
    if (!checkOpen(hub, "program_spi_file : Invalid hub index %d,Total Hubs were found %d",
                   "Program_spi_file Failed: Device was not opened\n")) {
        return 0;
    }
    HubRecord& record = *RecordOf(hub);
    // Tested before the route is chosen, so a QH23XX part without flash gets 0x1014 instead of a
    // failed write.
    if (lacksSpiFlash(record)) {
        LogMessage(0, "program_spi_file : SPI programming is not supported for QH%x",
                   record.chipNumber);
        record.lastError = kSpiNotSupported;
        return 0;
    }
    // The filter route addresses the device by its path, not its index, and uses neither `delayMs`
    // nor `erase`.
    if (throughFilterOnly(record)) return vsmResult(record, VsmProgramSpi(record.devicePath, path));
    return WriteSPIFlashFromFile(path, hub, delayMs, erase);
}

// The two branches work in opposite order. Without `erase` the configuration is prepared first and
// goes in together with the firmware; with it the firmware goes first and the configuration
// follows once the hub is back. `hub` is a reference because that return can change the index.
std::int32_t L3Services::ProgramSpi(std::uint8_t& hub, std::int32_t timeoutMs, std::int32_t erase,
                                    const std::string& firmware, const std::string& config,
                                    const std::string& serial, const std::string& serial2) {
    LogMessage(3, "Program SPI Firmware with configuration and serial");
    LogMessage(3, "Entering into L3Services::ProgramSpi with Configuration and serial no\n");
    if (IsDevIDIsValid(hub) == 0) return 0;
    HubRecord& record = *RecordOf(hub);
    if (lacksSpiFlash(record)) {
        LogMessage(0, "SPI programming is not supported for QH%x", record.chipNumber);
        record.lastError = kSpiNotSupported;
        return 0;
    }
    std::int32_t result = 0;
    if (erase == 0) {
        // The configuration with its serials becomes "bConfig.cfg", programmed with the firmware.
        record.blockFileOnly = 1;
        if (program_file(config, hub, serial, serial2) == 0) return 0;
        // The time-out is passed on as the delay. The file already ends in ".cfg", so
        // ProgramSpiWithCfg does not convert it again.
        result = ProgramSpiWithCfg(firmware, GetCurrentDirWithSlash() + "bConfig.cfg", hub,
                                   timeoutMs, 0);
    } else {
        // The new firmware restarts the hub: it is awaited by its port chain and opened again,
        // maybe under another index, before its configuration is programmed.
        record.blockFileOnly = 0;
        // Kept rather than tested at once: the reopen and the configuration follow in either case,
        // and a failed firmware write still makes the whole call return 0.
        const std::int32_t firmwareWritten = program_spi_file(hub, timeoutMs, erase, firmware);
        // From here on `hub` may name another record, so `record`, bound to the old index, must
        // not be used for the reopened hub.
        if (!ReopenAfterRestart(hub, timeoutMs)) return 0;
        if (program_file(config, hub, serial, serial2) == 0) return 0;
        result = firmwareWritten != 0 ? 1 : 0;
    }
    LogMessage(0, result != 0
                      ? "Given Firmware File, Config File and Serial Number programmed successfully\n"
                      : "Failed to program given Firmware File, Config File and Serial Number\n");
    return result;
}

// Leaves the whole sequence to the family helper. `hub` is passed by value, so a caller does not
// learn of a new index from this form.
std::int32_t L3Services::ProgramSpi(std::uint8_t hub, std::int32_t timeoutMs, std::int32_t erase,
                                    const std::string& firmware, const std::string& config,
                                    const std::string& serial, const std::string& serial2,
                                    const std::string& mac, const std::string& mac2,
                                    std::int32_t serialWanted) {
    LogMessage(3, "Program SPI Firmware with configuration,Serial and MAC address");
    LogMessage(3, "Entering into L3Services::ProgramSpi with Configuration file, serial no and MAC\n");
    if (IsDevIDIsValid(hub) == 0) return 0;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    return helper != nullptr ? helper->ProgramSpiWithCfgSerMAC(hub, timeoutMs, erase, firmware,
                                                               config, serial, serial2, mac, mac2,
                                                               serialWanted)
                             : 0;
}

// Loads both files into memory and checks the firmware size before the helper is asked to program
// anything, so an unreadable file is reported before this call writes to flash.
std::int32_t L3Services::ProgramSpiWithCfg(const std::string& firmware, const std::string& config,
                                           std::uint8_t hub, std::int32_t delayMs,
                                           std::int32_t erase) {
    if (IsDevIDIsValid(hub) == 0) return 0;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    HubRecord& record = *RecordOf(hub);
    // Cleared so that the code logged after a failure does not stem from an earlier operation.
    record.lastError = 0;
    if (lacksSpiFlash(record)) {
        LogMessage(0, "ProgramSpiWithCfg Failed: SPI programming is not supported for QH%x",
                   record.chipNumber);
        record.lastError = kSpiNotSupported;
        return 0;
    }
    if (firmware.empty()) {
        record.lastError = kFileNotLoaded;
        LogMessage(1, "Cannot not open Firmware File %s\n", firmware.c_str());
        return 0;
    }
    // Filled with 0xFF, the value erased flash reads as. The size comes from the family helper,
    // not from the firmware file; `imageSize` receives the length read.
    std::vector<std::uint8_t> image(helper->m_mergedImageSize, 0xFF);
    std::uint32_t imageSize = 0;
    if (ReadBinfile(firmware, image, imageSize) == 0) {
        record.lastError = kFileNotLoaded;
        LogMessage(1, "Load binary file failed %d\n", 1);
        return 0;
    }
    // An empty file and one above 0x40000 bytes are refused alike: 0x40000 passes, 0x40001 leaves
    // 0x1002.
    if (imageSize == 0 || imageSize > kLargestFirmware) {
        record.lastError = kBadFileSize;
        LogMessage(1, "Invalid file size %d\n", 1);
        return 0;
    }
    std::string configPath = config;
    if (!convertJson(hub, configPath)) return 0;
    // The buffer has the size of the family's configuration area; `blockSize` tells the helper how
    // much of it the file supplied.
    std::vector<std::uint8_t> block(helper->m_areaSize);
    std::uint32_t blockSize = 0;
    if (ReadBinfile(configPath, block, blockSize) == 0) {
        record.lastError = kFileNotLoaded;
        LogMessage(1, "Load binary file failed %d\n", 1);
        return 0;
    }
    // The helper takes `erase` before `delayMs`, the reverse of this method's own order. Both are
    // plain integers, so a swap would compile unnoticed. The buffers belong to this method and end
    // with it.
    const std::int32_t result = helper->ProgramSpiWithCfg(hub, erase, delayMs, image.data(),
                                                          imageSize, block.data(), blockSize);
    if (result == 0) {
        LogMessage(1, "Programming SPI Firmware with configuration failed %d\n",
                   static_cast<int>(record.lastError));
    }
    return result;
}

// Which parts accept MAC addresses is decided by the helper's override; here the hub is checked
// and the result passed on.
std::int32_t L3Services::program_file_MAC(std::uint8_t hub, const std::string& path,
                                          const std::string& serial, const std::string& serial2,
                                          const std::string& mac, const std::string& mac2,
                                          std::int32_t serialWanted) {
    if (IsDevIDIsValid(hub) == 0) return 0;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    return helper != nullptr
               ? helper->ProgramMacAddress(hub, path, serial, serial2, mac, mac2, serialWanted)
               : 0;
}

// For callers that need just the success or failure; the part's name is dropped.
std::int32_t L3Services::GetSPIFlashID(std::uint8_t hub) {
    std::string name;
    return GetSPIFlashID(hub, name);
}

std::int32_t L3Services::GetSPIFlashID(std::uint8_t hub, std::string& name) {
    if (m_hubCount == 0 || hub >= m_hubCount) {
        LogMessage(0, "Get SPI Flash ID : Invalid hub index %d,Total Hubs were found %d", hub,
                   m_hubCount);
        if (HubRecord* const record = RecordOf(hub)) record->lastError = kNotOpen;
        return 0;
    }
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        record.lastError = kNotOpen;
        return 0;
    }
    // SPI_GetJEDECID reports success as 0, so its result is inverted to the 1 or 0 used here.
    return SPI_GetJEDECID(name, hub) == 0 ? 1 : 0;
}
