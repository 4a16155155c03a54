#pragma once
// What the hub access object keeps about the SPI flash of each hub: what the identification
// found and how the hub talks to the part. The pass-through sends take the busy mask, quad flag
// and hardware-busy flag from here; the replies are laid out as `fullDuplex` says.

#include <cstdint>
#include <string>

struct SpiFlashInfo {
    std::string name;               // the part's name; "Unsupported Flash" for an unknown part
    std::uint8_t interfaceMode = 0;  // 1 single SPI, 2 SQI (the hub's quad bit at detection)
    std::uint8_t quadMode = 0;       // 1: a quad-capable part used in SQI mode
    std::uint8_t busyMask = 0;       // the status bit that means busy
    std::uint8_t fullDuplex = 0;     // 1: replies carry the byte clocked during the opcode first
    std::uint32_t hardwareBusy = 0;  // 1: the hub waits for the part by itself
    std::uint32_t aaiProgram = 0;    // 1: the part programs with auto-address-increment words
};
