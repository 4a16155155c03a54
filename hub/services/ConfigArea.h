#pragma once
// The configuration area of a hub, in OTP or (while the hub runs from SPI flash) in the flash's
// pseudo-OTP area, and the same layout behind the firmware of an SPI flash image:
//
//   0 .. dataStart-3      family bytes, copied unchanged
//   dataStart-2, -1       index word, most significant byte first (QH9207: the second byte
//                         stored inverted); one bit per stored block
//   dataStart ..          the stored blocks, in programming order
//   ... free space ...
//   areaSize-8 downward   one 8-byte index record per block, the first block's at the top:
//                         'I' 'D' 'X', XOR of the block, offset and length (big-endian)
//
// Blocks are appended, never rewritten. In OTP a block is marked by setting the next bit of the
// index word; in flash (erased 0xFF) by clearing it. QH9207 firmware 0x0108 keeps 5-byte records
// instead (XOR, offset, length) from areaSize-5 downward.

#include <cstdint>
#include <string>

#include "hub/access/HubErrorCode.h"

namespace area_error {
constexpr HubErrorCode kDamagedInSpi = 2;    // a damaged block while the hub runs from SPI flash
constexpr HubErrorCode kAccessFailed = 4;    // a device access failed while programming
constexpr HubErrorCode kNoPseudoOtp = 22;    // pseudo-OTP programming impossible on this hub
constexpr HubErrorCode kEndNotFound = 23;    // the end of the stored data could not be found
constexpr HubErrorCode kReadBackDiffers = 24;
constexpr HubErrorCode kFileNotLoaded = 0x1000;
constexpr HubErrorCode kBadFileSize = 0x1002;
constexpr HubErrorCode kAreaFull = 0x3000;
constexpr HubErrorCode kUnusable = 0xFFFF;  // layout version 0, or an area image that makes no sense
}  // namespace area_error

// Programs one block into the hub's configuration area, or, when `length` is the area size, a
// whole area image as it is; then reads the area back to compare. 0 or a code.
HubErrorCode OTPProgramHandler(const std::uint8_t* block, std::uint8_t hub, std::uint16_t length);

// Loads a ".cfg" file, programs it (once more after a read-back mismatch unless the no-retry
// flag is set) and resets the hub. 1 or 0; the hub's last error holds the code.
std::int32_t ProgramConfigBlockFromFile(const std::string& path, std::uint8_t hub);

// The free space of an OTP area image: the slot of the next index record and the end of the
// stored data. A record whose block fails its XOR gets XOR 0xFF in `image`, so writing the image
// back invalidates it. 0 or a code.
HubErrorCode GetOtpStorageEndOffset(std::uint16_t& indexPosition, std::uint16_t& dataEnd,
                                    std::uint8_t hub, std::uint8_t* image);

// The same search in the configuration area of an SPI flash image, without checksums; the image
// is left as it is. 0 or 0xFFFF.
HubErrorCode GetSpiStorageEndOffset(std::uint8_t hub, const std::uint8_t* image,
                                    std::uint16_t& indexPosition, std::uint16_t& dataEnd);

// 0 (the area cannot be programmed by this system), 1 (QH9207 firmware 0x0108: short index
// records), 2, 4, 5 or 6, from the hub information.
std::int32_t GetOtpLayoutVersion(std::uint8_t hub);

// The number of blocks stored in the hub's configuration area, in the low 16 bits.
std::uint32_t GetOtpConfigIndex(std::uint8_t hub);

std::int32_t PopCount16(std::uint16_t value);
