#pragma once
// Register access for code outside the family helpers (the GPIO services).

#include <cstdint>

// Reads `length` bytes of the register `address` points to, in the address form of the hub's
// family (slot 18). 1 after "UsbRegisterRead: Success" (last error 0), or 0 after
// "UsbRegisterRead: Failed" (last error 0xFFFF); a hub that is not open fails as IsHubOpened says.
std::int32_t UsbRegisterRead(std::uint8_t hub, const void* address, std::uint16_t length,
                             std::uint8_t* buffer);

// The native library's forms, in the address form of the hub's family (`address` holds 32 bits;
// the 16-bit families use its low half): as above, and a length of 0 is refused after the open
// check with last error 2 and "UsbRegisterRead: Failed. Invalid Length" or
// "UsbRegisterWrite: Failed. Invalid Length". 1 or 0.
std::int32_t UsbRegisterRead(std::uint8_t hub, std::uint16_t length, std::uint32_t address,
                             std::uint8_t* buffer);
std::int32_t UsbRegisterWrite(std::uint8_t hub, std::uint16_t length, std::uint32_t address,
                              const std::uint8_t* bytes);

// Writes the 4 bytes to the register `address` points to, in the address form of the hub's
// family (slot 19). 1, or 0 with last error 0xFFFF after "Failed to write xdata"; a hub that is
// not open fails as IsHubOpened says.
std::int32_t UsbRegisterWrite32(std::uint8_t hub, const void* address, const std::uint8_t* bytes);
