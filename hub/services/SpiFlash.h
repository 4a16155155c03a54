#pragma once
// The SPI flash of a hub as the hub services use it: writing a firmware image (merged with a
// configuration block where the family keeps its configuration in the image), reading the flash
// back, and starting the hub from its ROM. Identification and the small flash commands live with
// the hub access object (hub/access/spi/SpiFlashAccess.h).

#include <cstdint>
#include <string>

#include "hub/access/spi/SpiFlashAccess.h"

struct HubRecord;

// ---- writing (spi/SpiWriting.cpp)

// Writes `imageLength` bytes of `image` (which holds the family's merged image size) into the
// hub's flash from address 0; with the hub's block-file-only flag set (QH9207, QH65XX, QH17XX)
// the block is merged into the image first. A hub running from its flash is made to start from
// ROM, awaited and opened again first: `hub` then becomes the index it came back under. 1 or 0.
std::int32_t WriteSPIFlash(std::uint8_t* image, std::uint8_t& hub, const std::uint8_t* block,
                           std::int32_t timeoutMs, std::int32_t erase, std::uint32_t blockLength,
                           std::uint32_t imageLength);

// The native library's form: `count` bytes of `data` into the flash from `start`. Only the 4 KB
// sectors the bytes touch are erased; their other bytes are read first and written back. A hub
// running from its flash is made to start from ROM first, as above. 1 or 0.
std::int32_t WriteSPIFlash(const std::uint8_t* data, std::uint8_t& hub, std::int32_t timeoutMs,
                           std::uint32_t start, std::uint32_t count);

// Loads a firmware file, checks its size, writes it into the hub's SPI flash and resets the hub.
// 1 or 0.
std::int32_t WriteSPIFlashFromFile(const std::string& path, std::uint8_t hub,
                                   std::int32_t timeoutMs, std::int32_t erase);

// The writers of slot 29. 0 or a code. `erase` kSpiRangeErased: the caller has erased the
// range, and the writer erases nothing.
constexpr std::int32_t kSpiRangeErased = 2;
std::int32_t SpiFlashWriter16(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                              std::uint32_t start, std::uint32_t length);
std::int32_t SpiFlashWriter32(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                              std::uint32_t start, std::uint32_t length);

// Makes the hub start from its ROM and restarts it. 0 or 0x100F.
std::int32_t EraseSPISignature(std::uint8_t hub);

// Makes a 32-bit hub start from its ROM at its next reset. Non-zero on success.
std::int32_t ForceBootFromRom(HubRecord* record);

// ---- reading (spi/SpiReading.cpp)

// Reads flash [start, end) (the code-memory road: [start, end]) into `destination`, which holds
// the range rounded up to whole pieces of 1024 bytes. 1, or 0 with the code as the last error.
std::int32_t ReadSPIRange(std::uint8_t hub, std::uint8_t* destination, std::uint32_t start,
                          std::uint32_t end);
// The road of a hub running from its flash: code memory, the memory-mapped window or a program
// in RAM. 0 or a code (also the last error).
std::int32_t ReadSPIFlash(std::uint8_t* destination, std::uint32_t start, std::uint8_t hub,
                          std::uint32_t end);
// 512 bytes from `address` with one fast read through the pass-through.
bool SpiFastRead(std::uint32_t address, HubRecord* record, std::uint8_t* destination);

// ---- merging (spi/SpiMerge.cpp)

// Puts `block` into the configuration area inside `image` (a fresh area with `freshArea`, else
// the one in the hub's flash) and writes the merged image to "bMergeFile.bin". 1 or 0.
std::int32_t MergeConfigBlock(std::uint8_t hub, std::uint8_t* image, const std::uint8_t* block,
                              std::int32_t freshArea, std::uint16_t blockLength);
