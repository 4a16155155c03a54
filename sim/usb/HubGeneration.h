#pragma once
// The five chip generations of the maker's hubs, one row each: what their firmware answers and
// where it keeps the values a host sees. Behaviour is named in the row, not spread over tests
// of the ASIC type, so a generation reads as one line.
//
// The addresses of the identity words on the 32-bit generations are this model's choice: the
// 16-bit layout moved into the 0xBF80xxxx register window, as the port maps and string enables
// of those chips are.

#include <cstdint>
#include <string_view>

namespace sim {

// How a host makes the hub restart.
enum class HubResetTrigger {
    Register080A,  // a write setting bit 6 of XDATA 0x080A
    Request29,     // vendor request 0x29
};

struct HubGeneration {
    std::string_view family;  // the family name of the SKU family table
    std::uint8_t asicType;    // low byte of the ASIC type in the hub information
    bool space32;             // memory addresses are 32 bits (else 16-bit XDATA)
    std::uint16_t otpSize;    // the OTP: the configuration area
    std::uint16_t dataStart;  // offset of the first configuration block in the area
    // Bit 7 of the byte two below `dataStart` (bit 15 of the big-endian index word) locks the
    // OTP: once it is programmed the hub refuses every further OTP programming.
    bool otpLock;
    // Where the firmware keeps idVendor, idProduct and bcdDevice (little-endian, in this order)
    // of the device descriptors it presents; 0: that device does not exist on this generation.
    std::uint32_t hubIdentity;
    std::uint32_t superSpeedIdentity;
    std::uint32_t controllerIdentity;
    HubResetTrigger reset;
    bool memoryWindows;     // request 0x0A selects XDATA (0), code memory (2)...
    bool bank3;             // ... and bank 3 (3)
    bool registerWrite04;   // request 0x04 out writes memory, as 0x03 does
    std::uint16_t otpPrepare;  // wValue of the request 0x05 that precedes OTP access; 0: none
    bool runsRamProgram;       // request 0x05 runs the programs it knows that a host loaded
    std::uint32_t codeSize;  // code memory: window 2 below 0x10000, request 0x65 above
    // After a boot from SPI flash the configuration area is the flash's, from this offset, and
    // this status bit reads clear.
    std::uint32_t spiConfigArea;
    std::uint32_t otpStatusRegister;
    std::uint8_t otpStatusBit;
    // SPI pass-through: where the hub leaves the bytes it clocked in; the flash sector whose
    // contents make the hub boot from the flash.
    std::uint32_t spiCapture;
    std::uint32_t spiSignatureSector;
    // Power-on facts a machine description may override.
    std::uint16_t firmwareRevision;
    std::uint8_t deviceRevision;
    std::uint16_t controllerPid;
};

// The generation of a family name ("QH21XX"), or nothing.
const HubGeneration* findHubGeneration(std::string_view family);

}  // namespace sim
