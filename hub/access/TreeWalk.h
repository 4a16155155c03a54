#pragma once
// What the USB tree walk leaves beside the hub table: the vendor IDs that order the table and the
// text picture of the tree for listings.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/access/HubRecord.h"

// The maker's own vendor ID: its hubs always lead the table.
constexpr std::uint16_t kMakerVendorId = 0x0424;

// Up to five vendor IDs, in the order that ranks their hubs in the table. They never exclude a
// hub.
struct HubVendorIdList {
    std::array<std::uint16_t, 5> ids{};
    std::uint32_t count = 0;
};
extern HubVendorIdList g_hubVidList;

// Fills g_hubVidList from [HUB_VID_LIST] of the settings file: one entry per key of the section,
// read from "HUB_VID1" to "HUB_VID5" (1060, that is 0x0424, where the numbered key is missing);
// no key at all gives the one ID 0x0424.
void ReadHubVidList();

// The order of the hub table, a strict weak ordering: the maker's hubs first, then the hubs of
// the listed vendors by the vendor's position in g_hubVidList, then every other hub; within each
// group, the order the walk found them in (the index field, which holds the discovery index until
// the table is renumbered).
bool CompareHubRecords(const HubRecord& a, const HubRecord& b);

// The lines of the tree as the last walk drew them, each with its own line ends (a port line
// and the line that completes it are separate lines).
const std::vector<std::string>& GetUsbTreeText();
