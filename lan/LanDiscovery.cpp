/*
 * Visits the driver's slots from 0 up, filling the shared adapter table and building one JSON text
 * per described adapter. The table and the family's count are emptied before the driver is opened,
 * so a failed open leaves no stale adapters behind. The first slot without a location text ends
 * the walk, so the count covers slots without gaps.
 */
#include "lan/LanDiscovery.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "hub/access/Log.h"
#include "lan/L3LanServices.h"
#include "lan/LanMemory.h"

std::vector<std::string> lan_discover(const LanWalk& walk) {
    for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
    *walk.family.adapterCount = 0;
    std::vector<std::string> devices;
    if (const LanLastError code = lan_open_driver(walk.family)) {
        lan_record(0).lastError = code;
        LogMessage(0, "%s(): Failed, Error : 0x%04x", walk.name, code);
        return devices;
    }
    for (int index = 0; index < LAN_MAX_ADAPTERS; ++index) {
        LanAdapterRecord& record = lan_record(index);
        record.services = walk.create();
        record.state = LAN_ADAPTER_NONE;
        std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE> location{};
        if (lan_read_text(walk.family, index, LAN_CMD_LOCATION, location) != 0) {
            record.services.reset();
            break;
        }
        // The whole 256-byte buffer is copied, so record.location must hold that many; bytes
        // beyond the answer are zero.
        std::ranges::copy(location, record.location.begin());
        record.imageLoaded = 0;
        *walk.family.adapterCount = static_cast<std::uint32_t>(index + 1);
        record.slot = static_cast<std::uint32_t>(index);
        record.state = LAN_ADAPTER_FOUND;
        record.openIndex = index;
        // Describing one adapter is one operation on its memories.
        LanMemoryOperation operation(record);
        std::string mac;
        if (!walk.describe(index, record, mac)) break;
        char text[128];
        // Only the index shown is shifted by indexOffset; the count, slot and openIndex keep the
        // driver's numbering.
        std::snprintf(text, sizeof text,
                      "{\"Index\":\"%d\",\"VID\":\"%04X\",\"PID\":\"%04X\",\"Mac\":\"%s\"}",
                      index + walk.indexOffset, record.vendorId, record.productId, mac.c_str());
        LogMessage(0, "%s(): %s", walk.name, text);
        devices.emplace_back(text);
        record.macText = mac;
    }
    return devices;
}
