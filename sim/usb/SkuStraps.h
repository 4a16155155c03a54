#pragma once
// The identification and strap values behind a hub's SKU. A host works the exact part out of a
// handful of registers (and, on one generation, OTP words); a machine description names the SKU
// it wants, and these are the values the chip must hold for a host to read exactly that SKU.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/usb/HubGeneration.h"

namespace sim {

// A register whose value depends on another register's bit: the strap pins read through it
// show one set of straps while the select bit is set and another while it is clear.
struct StrapView {
    std::uint32_t address = 0;
    std::uint32_t selectAddress = 0;
    std::uint8_t selectBit = 0;
    std::uint8_t whenSet = 0;
    std::uint8_t whenClear = 0;
};

struct SkuStraps {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> memory;  // power-on register values
    std::vector<std::pair<std::uint16_t, std::uint8_t>> otp;     // factory-programmed OTP bytes
    std::optional<StrapView> view;
};

// Nothing, with `why` set, when no register values make `generation` report `sku`. The device
// revision and whether the firmware runs from SPI flash decide where some chips keep their
// identification.
std::optional<SkuStraps> skuStraps(const HubGeneration& generation, std::string_view sku,
                                   std::uint8_t deviceRevision, bool spiBoot, std::string& why);

}  // namespace sim
