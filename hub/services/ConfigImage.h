#pragma once
// Reading a configuration file of the QH65XX and QH17XX families back before it is programmed
// again with new strings: every byte its block leaves in hub memory, the strings it configures,
// and the records of its other bytes, to be encoded once more with the new strings.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hub/config/ConfigWriteRecord.h"

// Hub memory address to the byte the decoded block leaves there; holds the last decode only.
extern std::map<std::uint32_t, std::uint8_t> g_configImageMap;

enum ConfigImageLoad : std::int32_t {
    kConfigImageMalformed = -1,  // "Invalid config block": cut off or without its end mark
    kConfigImageUnreadable = 0,  // missing, unreadable, empty or 8192 bytes and more
    kConfigImageDecoded = 1,
};

// Reads the block file at `path` (at most 8191 bytes) and decodes it with the hub's family
// helper: the configured strings are appended to `names` and `texts` (their given flags set in
// the hub record), the bytes to keep as single-byte records at records[count], the count
// advancing past each (the array holds ConfigRecordArray::kRecords32 records; records that do
// not fit still advance the count, so the caller's check sees the overflow). A file that cannot
// be read changes nothing; a malformed one is decoded as far as it goes.
ConfigImageLoad LoadConfigImage(std::uint8_t hub, const std::string& path,
                                std::vector<std::string>& names, std::vector<std::string>& texts,
                                std::int32_t& count, ConfigWriteRecord* records);
