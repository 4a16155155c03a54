/*
 * Opens a hub with growing time-outs and holds the checks that several operations share.
 * ServicesHubOpen is the gate before work on a hub's record and helper, and IsFileNameSku the one
 * before a SKU becomes part of a file path. Settings and hub state come from g_hubServices.
 */
#include "Standalone/QV2NativeLib/HubLibrary.h"

#include <algorithm>
#include <cctype>

#include "hub/access/HubRecord.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"

std::string OrvUsbOpenWithRetry(std::uint8_t hub) {
    std::int32_t tries = 3;
    std::int32_t timeoutMs = 5000;
    std::int32_t offsetMs = 3000;
    std::int32_t vsmInstall = 1;
    // The values above are starting values that this call may replace. Left as they are, they give
    // three attempts with 5000, 8000 and 11000 ms.
    g_hubServices.ReadHubResetDelay(timeoutMs, tries, offsetMs, vsmInstall);
    for (;;) {
        LogMessage(3, "OrvUsbOpen: Timeout : %d ms,VSM Device Specific Install: %s", timeoutMs,
                   vsmInstall != 0 ? "TRUE" : "FALSE");
        if (g_hubServices.OrvUsbOpen(hub, vsmInstall, timeoutMs) != 0) {
            LogMessage(0, "Opening Hub Controller passed");
            return g_hubServices.m_skuText;
        }
        LogMessage(0, "Hub Controller was not enabled or Hub is not a Orvane HUB");
        // max(tries, 1) attempts, each waiting one offset longer than the one before.
        if (tries == 1) return std::string();
        timeoutMs += offsetMs;
        if (tries-- == 0) return std::string();
    }
}

std::vector<std::string> getSKUList(std::uint8_t hub) {
    LogMessage(0, "L3::getSKUList(): hubid:%d", hub);
    std::vector<std::string> skus;
    for (const auto& [sku, family] : g_hubServices.m_skuFamilyMap) {
        if (family == "QH9207") skus.push_back(sku);
    }
    return skus;
}

void EnableLogging(std::uint32_t level) {
    if (level > 2) {
        LogMessage(0, "EnableLogging : Invalid log level, Max level is 2\n");
        return;
    }
    OpenLogFile(static_cast<LogLevel>(level));
}

bool ServicesHubOpen(std::uint8_t hub, const char* operation) {
    if (hub >= g_hubServices.m_hubCount) {
        LogMessage(0, "%s : Invalid hub index %d,Total Hubs were found %d", operation, hub,
                   g_hubServices.m_hubCount);
        return false;
    }
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        // Set only once the index is known to have a record to hold it.
        record.lastError = 3;
        return false;
    }
    // do_vantrel and get_OTP_info use the record's helper without a null check and rely on this
    // condition.
    return FamilyHelperOf(hub) != nullptr;
}

bool IsFileNameSku(const std::string& sku) {
    return !sku.empty() && sku.size() <= 32 && std::ranges::all_of(sku, [](char c) {
        // The cast is needed because isalnum is undefined for negative char values.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}
