#pragma once
// The hub service API object: the one place the front ends call for hub work, by hub index.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hub/config/WidgetModel.h"

struct HubRecord;
class COtpBinConfig;

class L3Services {
public:
    L3Services();
    ~L3Services();
    L3Services(const L3Services&) = delete;
    L3Services& operator=(const L3Services&) = delete;

    // The library version as one JSON member, "lib_version":"2.0"; also logged.
    void get_version(std::string& text);
    // XOR of the bytes of a ".bin" or ".cfg" file (its first 0x42000 bytes). 1, or 0 for another
    // extension or a file that cannot be read.
    std::int32_t CalculateChecksum(const std::string& path, std::uint8_t& checksum);

    // Enumerates the hubs (m_hubCount, m_pHubRecords) and gives the lines of the USB tree.
    void get_usb_tree(std::vector<std::string>& lines);
    // Enumerates the hubs and gives one identity text per hub, in table order:
    // {"Index":"0","PortChain":"1-2","VID":"0424","PID":"2740","DID":"0100"}.
    void get_usb_hubs(std::vector<std::string>& hubs);
    // Releases what every hub found holds; the records keep their states.
    void OrvUsbCloseAllHubs();

    // Members in the order the rest of the hub services rely on.
    std::string m_skuText;
    std::map<std::string, std::string> m_skuFamilyMap;
    COtpBinConfig* m_pOtpBinConfig = nullptr;  // owned while a block is being built
    std::int32_t m_hubCount = 0;
    WidgetAddressMap m_widgetAddressMap;
    WidgetMaskMap m_widgetMaskMap;
    WidgetNameList m_widgetNameList;
    HubRecord* m_pHubRecords = nullptr;
};

extern L3Services g_hubServices;
