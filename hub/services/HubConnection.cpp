#include <cstdlib>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/ControllerFunction.h"
#include "hub/access/FamilySeam.h"
#include "hub/access/Log.h"
#include "hub/access/Settings.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/RegisterServices.h"
#include "platform/Profile.h"
#include "platform/Time.h"

std::int32_t g_lastOpenFilterFlag = 0;

namespace {

constexpr std::int32_t kDefaultOpenTimeoutMs = 5000;
constexpr std::uint32_t kReopenPollMs = 500;
constexpr std::uint32_t kBootRegister = 0xBF802400;
constexpr std::uint8_t kBootsInSqiMode = 0x40;

CHubClassVirtual& hubs() { return *GetHubInstance(); }

// The family name of an SKU: its first four characters ("QH" and two digits) looked up in the
// SKU family table; empty when the table does not know them.
std::string familyNameOf(const std::string& sku) {
    const auto found = g_hubServices.m_skuFamilyMap.find(sku.substr(0, 4));
    return found != g_hubServices.m_skuFamilyMap.end() ? found->second : std::string();
}

// Gives the record the helper of its family, with the family code, the SKU text and the chip
// number: the SKU's four characters after "QH" (after "QH3" for "QH36876") read as hexadecimal.
// A family without a helper class leaves the record as it is.
void adoptFamily(HubRecord& record, const std::string& familyName, const std::string& sku) {
    HubFamilyCode code = kFamilyQH9207;
    ServicesHelp* const helper = CreateFamilyHelper(familyName, code);
    if (helper == nullptr) return;
    delete record.familyHelper;
    record.familyHelper = helper;
    record.familyCode = code;
    g_hubServices.m_skuText = sku;
    const std::string digits = sku.substr(sku == "QH36876" ? 3 : 2, 4);
    record.chipNumber = static_cast<std::uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

// The 32-bit families tell whether they boot from the SPI flash in SQI mode. Only logged; a
// failed read leaves last error 0xFFFF and the open stands.
void logBootSource(std::uint8_t hub) {
    HubRecord& record = *RecordOf(hub);
    const std::uint8_t asic = record.asicType & 0xFF;
    if (asic != 6 && asic != 7) return;
    std::uint8_t boot = 0;
    const std::uint32_t address = kBootRegister;
    UsbRegisterRead(hub, &address, 1, &boot);
    LogMessage(3, "Device is booting from %s", (boot & kBootsInSqiMode) != 0 ? "SQI" : "SPI");
}

// HCEOpen's record 0, once its SKU is read: the family's helper and state 2, as an open gives.
std::int32_t adoptHceFamily(HubRecord& record, const std::string& sku) {
    const std::string familyName = familyNameOf(sku);
    if (familyName.empty()) {
        LogMessage(3, "Failed Get hub family name");
        return -1;
    }
    record.state = kHubOpen;
    LogMessage(3, "HCEOpen  , sku:%s", sku.c_str());
    adoptFamily(record, familyName, sku);
    g_hubCount = 1;  // the boot register read below checks the index against it
    logBootSource(record.index);
    g_hubServices.m_hubCount = 1;
    return 0;
}

// After the controller function was enabled it comes back as a new device, maybe under another
// index: waits for it by the hub's port chain, up to the open time-out. Its index, or nothing.
std::optional<std::uint8_t> awaitController(std::uint8_t hub, std::int32_t timeoutMs) {
    LogMessage(3, "Refresh Device list, Get all usb Hubs");
    const std::string chain = RecordOf(hub)->portChain;
    std::optional<std::uint8_t> found;
    std::vector<std::string> texts;
    for (std::int32_t elapsed = 0;;) {
        if (elapsed > timeoutMs) {
            LogMessage(3, "OrvUsbOpen Timeout time is exceeded %d ms", timeoutMs);
            break;
        }
        plat::sleepMs(kReopenPollMs);
        elapsed += kReopenPollMs;
        g_hubServices.get_usb_hubs(texts);
        found = FindHubByPortChain(chain);
        if (found && hubs().IsHubControllerPresent(*found) != 0) break;
    }
    return found;
}

}  // namespace

std::optional<std::uint8_t> FindHubByPortChain(const std::string& chain) {
    for (std::uint8_t hub = 0; hub < g_hubCount; ++hub) {
        const HubRecord& record = *RecordOf(hub);
        if (chain == record.portChain) return record.index;
    }
    return std::nullopt;
}

void InstallServicesFamilyHooks() {
    FamilyHooks& hooks = familyHooks();
    hooks.configAreaSize = [](const HubRecord& record) -> std::optional<std::uint16_t> {
        if (record.familyHelper == nullptr) return std::nullopt;
        return record.familyHelper->m_areaSize;
    };
    hooks.adoptHceFamily = adoptHceFamily;
    hooks.deleteHelper = [](HubRecord& record) {
        delete record.familyHelper;
        record.familyHelper = nullptr;
    };
}

std::int32_t L3Services::OrvUsbOpen(std::uint8_t hub, std::int32_t filterFlag,
                                    std::int32_t timeoutMs) {
    if (m_hubCount == 0 || hub >= m_hubCount) {
        LogMessage(0, "OrvUsbOpen Failed : Invalid hub index %d,Total Hubs were found %d", hub,
                   m_hubCount);
        return 0;
    }
    HubRecord& asked = *RecordOf(hub);
    if (asked.state != kHubFound && asked.state != kHubClosed) {
        LogMessage(0, "OrvUsbOpen Failed: hub index %d,Device was not initialized", hub);
        asked.lastError = 1;
        return 0;
    }
    // The open may move the hub to another index; the rest of the open follows it there.
    if (CheckAndEnableUDC(filterFlag, hub, timeoutMs) == 0) {
        LogMessage(0, "OrvUsbOpen Failed : hub index %d", hub);
        return 0;
    }
    HubRecord& record = *RecordOf(hub);
    record.state = kHubOpen;
    record.realDevice = 1;
    record.lastError = hub_error::kSuccess;
    LoadHubWidgetMap(hub);
    LogMessage(0, "OrvUsbOpen Success : hub index %d", hub);
    logBootSource(hub);
    return 1;
}

std::int32_t L3Services::CheckAndEnableUDC(std::int32_t filterFlag, std::uint8_t& hub,
                                           std::int32_t timeoutMs) {
    if (timeoutMs == 0) timeoutMs = kDefaultOpenTimeoutMs;
    g_hceOpenTimeout = timeoutMs;
    LogMessage(1, "Opening Hub Controller,Timeout %d", timeoutMs);
    HubRecord* record = RecordOf(hub);
    if (hubs().OrvUsbOpen(hub) != 0) {
        record->filterInstalled = 0;
        g_lastOpenFilterFlag = filterFlag;
    } else {
        record->filterInstalled = static_cast<std::uint32_t>(filterFlag);
        const HubErrorCode enabled = hubs().EnableHubController(hub, filterFlag);
        if (enabled != 0) {
            LogMessage(3, "Failed to Enable the Hub Controller Hubid:%d, Error : 0x%04x", hub,
                       enabled);
            return 0;
        }
        // A device reached only through the filter has no helper and no SKU step.
        if (record->familyCode == kFamilyQH2201) return 1;
        if (!(record->familyCode == kFamilyQH23XX && record->transport == kTransportVsm)) {
            const std::optional<std::uint8_t> found = awaitController(hub, timeoutMs);
            if (!found || hubs().OrvUsbOpen(*found) == 0) {
                LogMessage(3, "Opening Hub Controller failed");
                return 0;
            }
            hub = *found;
            record = RecordOf(hub);
        }
    }
    std::string sku;
    if (get_sku(sku, hub) == 0) return 0;
    const std::string familyName = familyNameOf(sku);
    if (familyName.empty()) {
        LogMessage(3, ":CheckAndEnableUDC,Failed Get hub family name");
        return 0;
    }
    LogMessage(3, "CheckAndEnableUDC hubid(%d)  , sku:%s", hub, sku.c_str());
    adoptFamily(*record, familyName, sku);
    return 1;
}

void L3Services::LoadHubWidgetMap(std::uint8_t hub) {
    const HubRecord& record = *RecordOf(hub);
    if (record.familyHelper != nullptr) {
        record.familyHelper->load_widget_map(static_cast<std::int32_t>(record.familyCode));
    }
}

void L3Services::OrvUsbClose(std::uint8_t hub) {
    if (hub >= m_hubCount) {
        LogMessage(0, "OrvUsbClose : Invalid hub index %d,Total Hubs were found %d", hub,
                   m_hubCount);
        return;
    }
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        LogMessage(0, "OrvUsbClose Failed: Trying to close the device for non opened device");
        record.lastError = 3;
        return;
    }
    hubs().OrvUsbClose(hub);
    record.state = kHubClosed;
    record.enabledThroughFilter = 0;
    delete record.familyHelper;
    record.familyHelper = nullptr;
}

std::uint32_t L3Services::GetOrvUsbLastErr(std::uint8_t hub) {
    if (hub >= m_hubCount) {
        LogMessage(0, "GetOrvUsbLastErr : Invalid hub index %d,Total Hubs were found %d", hub,
                   m_hubCount);
        return 1;
    }
    return RecordOf(hub)->lastError;
}

std::int32_t L3Services::GetHubIndexOrPortChain(std::uint8_t& hub, std::string& portChain) {
    if (hub != 255) {
        if (hub >= m_hubCount) {
            LogMessage(0, "GetHubIndexOrPortChain : Invalid hub index %d,Total Hubs were found %d",
                       hub, m_hubCount);
            return 0;
        }
        HubRecord& record = *RecordOf(hub);
        if (record.state == kHubFound || record.state == kHubOpen) {
            portChain = record.portChain;
            return 1;
        }
        LogMessage(0, "GetHubIndexOrPortChain Failed: Device was not opened or initialized\n");
        record.lastError = 3;
        return 0;
    }
    for (std::int32_t index = 0; index < m_hubCount; ++index) {
        if (portChain == RecordOf(static_cast<std::uint8_t>(index))->portChain) {
            hub = static_cast<std::uint8_t>(index);
            return 1;
        }
    }
    LogMessage(3, "Unable to find the device from the given port chain %s\n", portChain.c_str());
    return 0;
}

std::int32_t L3Services::get_sku(std::string& sku, std::uint8_t hub) {
    if (hub >= m_hubCount) {
        LogMessage(0, "get_sku : Invalid hub index %d,Total Hubs were found %d", hub, m_hubCount);
        if (HubRecord* const record = RecordOf(hub)) record->lastError = 3;
        return 0;
    }
    if (hubs().ReadHubSku(hub, sku) == 0) {
        LogMessage(3, "Failed to get Auto sku identification");
        return 0;
    }
    LogMessage(3, "Auto sku identification %s", sku.c_str());
    return 1;
}

void L3Services::ReadHubResetDelay(std::int32_t& restartDelay, std::int32_t& autoRetry,
                                   std::int32_t& restartDelayOffset,
                                   std::int32_t& vsmDeviceSpecificInstall) {
    constexpr const char* kSection = "HUB_RESET_DELAY";
    const std::string path = SettingsFilePath();
    if (plat::getProfileString(kSection, nullptr, "EMPTY", path) == "EMPTY") {
        LogMessage(3, "No valid key entry's present in the INI file");
    }
    // As /d takes it: 0 or a negative delay is the default (a negative one would wait no time for
    // the hub to come back, and the next command would find none).
    constexpr std::int32_t kDefaultRestartDelayMs = 15000;
    restartDelay = plat::getProfileInt(kSection, "RESTART_DELAY", kDefaultRestartDelayMs, path);
    if (restartDelay <= 0) restartDelay = kDefaultRestartDelayMs;
    const std::string retry = plat::getProfileString(kSection, "AUTO_RETRY", "FALSE", path);
    if (!retry.empty()) autoRetry = retry == "TRUE" ? 3 : 0;
    restartDelayOffset = plat::getProfileInt(kSection, "RESTART_DELAY_OFFSET", 3000, path);
    vsmDeviceSpecificInstall =
        plat::getProfileString(kSection, "VSM_DEVICE_SPECIFIC_INSTALL", "FALSE", path) == "TRUE"
            ? 1
            : 0;
}

std::int32_t L3Services::OrvUsbConfigMode(std::uint8_t hub, std::uint8_t* mode) {
    if (IsDevIDIsValid(hub) == 0) return 0;
    if (ServicesHelp* const helper = FamilyHelperOf(hub)) {
        helper->GetConfigMode(hub, mode);
        return 1;
    }
    return 0;
}
