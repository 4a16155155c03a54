#pragma once
// What the hub access object keeps about the SPI flash of each hub. Only the identified part
// name is here so far; the identification adds the rest of what it learns.

#include <cstdint>
#include <string>

struct SpiFlashInfo {
    std::string partName;
    // 1 for the parts whose pseudo-OTP programming needs bit 7 of 0xBFD23400 set meanwhile.
    std::uint8_t aaiProgram = 0;
};
