#pragma once
// What a control transfer costs on the bus: a fixed overhead for the setup and status stages
// and the scheduling of the transactions, plus the time of each byte at the link's speed
// (the 8 setup bytes and the data stage, bit stuffing and packet framing included).
//
//   speed   overhead   per byte
//   full    1 ms       1 us        (12 Mbit/s, one transfer per frame)
//   high    125 us     20 ns       (480 Mbit/s, one transfer per microframe)
//   super   20 us      2 ns        (5 Gbit/s)

#include <cstdint>

#include "sim/Clock.h"

namespace sim {

enum class LinkSpeed { Full, High, Super };

constexpr Nanos controlTransferTime(LinkSpeed speed, std::uint32_t dataBytes) {
    struct Cost {
        Nanos overhead;
        Nanos perByte;
    };
    constexpr Cost kCosts[] = {{1 * kMillisecond, 1 * kMicrosecond}, {125 * kMicrosecond, 20}, {20 * kMicrosecond, 2}};
    const Cost& c = kCosts[static_cast<int>(speed)];
    return c.overhead + c.perByte * (8 + Nanos{dataBytes});
}

}  // namespace sim
