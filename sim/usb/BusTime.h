#pragma once
// What a transfer costs on the bus: a fixed overhead for the scheduling of its transactions (and
// a control transfer's setup and status stages), plus the time of each byte at the link's speed
// (a control transfer's 8 setup bytes and the data stage, bit stuffing and packet framing
// included). A bulk or interrupt transfer pays the same overhead and its data bytes alone.
//
//   speed   overhead   per byte
//   full    1 ms       1 us        (12 Mbit/s, one transfer per frame)
//   high    125 us     20 ns       (480 Mbit/s, one transfer per microframe)
//   super   20 us      2 ns        (5 Gbit/s)

#include <cstdint>

#include "sim/Clock.h"

namespace sim {

enum class LinkSpeed { Full, High, Super };

struct BusCost {
    Nanos overhead;
    Nanos perByte;
};

constexpr BusCost busCost(LinkSpeed speed) {
    constexpr BusCost kCosts[] = {{1 * kMillisecond, 1 * kMicrosecond}, {125 * kMicrosecond, 20}, {20 * kMicrosecond, 2}};
    return kCosts[static_cast<int>(speed)];
}

constexpr Nanos controlTransferTime(LinkSpeed speed, std::uint32_t dataBytes) {
    return busCost(speed).overhead + busCost(speed).perByte * (8 + Nanos{dataBytes});
}

constexpr Nanos dataTransferTime(LinkSpeed speed, std::uint32_t dataBytes) {
    return busCost(speed).overhead + busCost(speed).perByte * Nanos{dataBytes};
}

}  // namespace sim
