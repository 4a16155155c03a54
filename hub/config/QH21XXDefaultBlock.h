#pragma once
// The QH21XX default configuration block: a file below the current directory that switches the
// USB3 side of the four ports off. A QH21XX configuration that changes the port counts of a hub
// that does not boot from SPI flash joins it in front of its own block, unless the hub's OTP
// area holds it already.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub/access/HubRecord.h"
#include "hub/config/ConfigItemHost.h"

// "DefaultBin/QH21X6_SSDisable_V1.06.bin" in the current directory.
std::string default_block_path(ConfigItemHost& host);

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
