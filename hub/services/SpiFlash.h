#pragma once
// The SPI flash of a hub as the other hub services use it: identification, writing a firmware
// image, the 32-bit writer, and starting the hub from its ROM.

#include <cstdint>
#include <string>

struct HubRecord;

// Loads a firmware file, checks its size, writes it into the hub's SPI flash and resets the hub.
// 1 or 0.
std::int32_t WriteSPIFlashFromFile(const std::string& path, std::uint8_t hub,
                                   std::int32_t timeoutMs, std::int32_t erase);

// Reads the JEDEC ID of an open hub's SPI flash. The hub's last error (0: success); the second
// form also gives the part's name.
std::uint32_t SPI_GetJEDECID(std::uint8_t hub);
std::uint32_t SPI_GetJEDECID(std::string& name, std::uint8_t hub);

// Identifies the SPI flash into the hub's SPI flash information; `text` gets the part's name or
// what failed. 0 or a code.
std::int32_t IdentifySpiFlash(HubRecord* record, std::string& text, std::int32_t acceptUnknown,
                              std::uint8_t opcode, std::uint8_t dummyBytes);

// Sets the part flag of the hub's SPI flash information from the part's name.
void SetSpiPartFlag(const std::string& partName, HubRecord* record);

// The SPI flash writer of the 32-bit families. 0 or a code.
std::int32_t SpiFlashWriter32(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                              std::uint32_t start, std::uint32_t length);

// Makes a 32-bit hub start from its ROM at its next reset. Non-zero on success.
std::int32_t ForceBootFromRom(HubRecord* record);
