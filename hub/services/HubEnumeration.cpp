/*
 * Enumerates the hubs into a record table, reports them as text, and releases what the hubs hold
 * when they are closed together. Both get_usb_hubs and get_usb_tree go through enumerateHubs,
 * which refreshes the count and the records before a result is built from them. The closing pass
 * walks that same count, so it reaches the hubs of the latest enumeration.
 */
#include <cstdio>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/DriverInstall.h"
#include "hub/access/VsmAccess.h"
#include "hub/access/Log.h"
#include "hub/access/TreeWalk.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "platform/DeviceIo.h"

namespace {

std::string shortIdentity(const HubRecord& record) {
    char text[128];
    std::snprintf(text, sizeof text, R"({"Index":"%d","VID":"%04X","PID":"%04X","DID":"%04X"})",
                  record.index, record.vendorId, record.productId, record.deviceRelease);
    return text;
}

std::string identity(const HubRecord& record) {
    char text[700];
    // A long port chain is cut at 699 characters instead of running past the buffer.
    std::snprintf(text, sizeof text,
                  R"({"Index":"%d","PortChain":"%s","VID":"%04X","PID":"%04X","DID":"%04X"})",
                  record.index, record.portChain, record.vendorId, record.productId,
                  record.deviceRelease);
    return text;
}

// Rebuilds the hub table and logs each hub with the identity text `describe` makes.
void enumerateHubs(L3Services& services, std::string (*describe)(const HubRecord&)) {
    CHubClassVirtual* const hubs = GetHubInstance();
    // Without a hub instance the count becomes 0 but the record pointer keeps its old value, so
    // the count has to bound each access to the records.
    services.m_hubCount = hubs != nullptr ? hubs->EnumerateHubs(&services.m_pHubRecords) : 0;
    if (services.m_hubCount == 0) {
        LogMessage(0, "get_usb_hubs(): Zero Hubs found");
    }
    for (std::int32_t hub = 0; hub < services.m_hubCount; ++hub) {
        LogMessage(0, "get_usb_hubs(): %s", describe(services.m_pHubRecords[hub]).c_str());
    }
}

}  // namespace

void L3Services::get_usb_tree(std::vector<std::string>& lines) {
    LogMessage(3, "get_usb_tree()");
    enumerateHubs(*this, shortIdentity);
    lines = GetUsbTreeText();
}

std::int32_t L3Services::get_usb_hubs(std::vector<std::string>& hubs) {
    LogMessage(3, "get_usb_hubs()");
    enumerateHubs(*this, identity);
    // Emptied first, because awaitController passes the same vector on each poll and the texts
    // would pile up.
    hubs.clear();
    for (std::int32_t hub = 0; hub < m_hubCount; ++hub) {
        hubs.push_back(identity(m_pHubRecords[hub]));
    }
    return m_hubCount;
}

void L3Services::OrvUsbCloseAllHubs() {
    LogMessage(0, "Close all hub handles");
    CHubClassVirtual* const hubs = GetHubInstance();
    for (std::int32_t hub = 0; hubs != nullptr && hub < m_hubCount; ++hub) {
        const auto index = static_cast<std::uint8_t>(hub);
        hubs->CloseHubController(index);
        HubRecord& record = *hubs->GetHubRecord(index);
        // Handles and pointers are cleared once released, so a second call does not release them
        // twice.
        if (record.hubDeviceHandle != 0) {
            plat::closeHandle(record.hubDeviceHandle);
            record.hubDeviceHandle = 0;
        }
        delete record.familyHelper;
        record.familyHelper = nullptr;
        if (record.transport == kTransportVsm && record.vsmAccess != nullptr) {
            record.vsmAccess->Close();
            delete record.vsmAccess;
            record.vsmAccess = nullptr;
        }
        // CheckAndEnableUDC stores the caller's filter flag here, or 0 after a direct open, so a
        // flag other than 1 does not lead to an uninstall.
        if (record.filterInstalled == 1) {
            UninstallDezIzizuz();
            record.filterInstalled = 0;
        }
        record.enabledThroughFilter = 0;
    }
}
