#pragma once
// The CRC-16 both Ethernet controllers' wake-frame filters compare with the bytes their mask
// selects: register 0xFFFF, each byte's bits from the least significant, polynomial 0x8005 where
// the bit and the register's top bit differ, no final inversion ("abc" gives 0x92EA).

#include <cstdint>

namespace lan_driver {

inline std::uint16_t wakeFilterCrc16(const std::uint8_t* bytes, std::uint32_t count) {
    std::uint32_t crc = 0xFFFF;
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t feedback = ((bytes[i] >> bit) ^ (crc >> 15)) & 1;
            crc = (crc << 1) & 0xFFFF;
            if (feedback) crc ^= 0x8005;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace lan_driver
