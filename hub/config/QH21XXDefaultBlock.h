#pragma once
// The QH21XX default configuration block: a file below the current directory that switches the
// USB3 side of the four ports off. A QH21XX configuration that changes the port counts of a hub
// that does not boot from SPI flash joins it in front of its own block, unless the hub's OTP
// area holds it already.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub/access/HubRecord.h"
#include "hub/config/ConfigItemHost.h"

// "DefaultBin/QH21X6_SSDisable_V1.06.bin" in the folder (the current directory, with its
// trailing separator).
std::string default_block_path(const std::string& currentDirWithSlash);

// The most bytes of the default block that are read.
constexpr std::size_t kMostDefaultBlockBytes = 1024;

// True when `block` begins with the default block's bytes but its last (its end mark).
bool holds_default_block(std::span<const std::uint8_t> block,
                         std::span<const std::uint8_t> defaultBlock);

// One index record of a configuration area image, as stored from the top of the area down:
// "IDX", the XOR of its block, the block's offset and length (both high byte first).
struct IdxRecordView {
    std::uint8_t checksum;
    std::uint16_t offset;
    std::uint16_t length;
    // The block's bytes, or nothing when offset and length reach past the image.
    std::optional<std::span<const std::uint8_t>> block;
};

// Calls `visit` for the index records of `area` from its top slot down, while a slot starts with
// "IDX" and lies inside the area; stops early when `visit` returns false. The number visited.
int walk_idx_records(std::span<const std::uint8_t> area,
                     const std::function<bool(const IdxRecordView&)>& visit);

// Reads the default block (at most 1024 bytes) and, for a real hub with stored blocks, looks for
// it among them: found, the record's default-block flag becomes 1; a qualifying block that
// differs makes it 0. The block's bytes, or nothing (logged) when the file cannot be read.
std::optional<std::vector<std::uint8_t>> search_default_block(ConfigItemHost& host,
                                                              std::uint8_t hub,
                                                              HubRecord& record);

// The default block's bytes but its end mark, followed by `block`. When the kept bytes leave the
// decoder in set-bits or clear-bits mode, a write mode record goes between them, since `block`
// starts in write mode without saying so.
std::vector<std::uint8_t> join_default_block(std::span<const std::uint8_t> defaultBlock,
                                             std::span<const std::uint8_t> block);
