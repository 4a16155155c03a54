#pragma once
// The check of a configuration block, or of a firmware image, before it is sent to a device
// reached only through the hub class filter. The programming flow sees only IParser, so it does
// not depend on the image format; CSolviraParser knows the format of the SOLVIRA devices.
//
// A configuration block ("CFGB" block) is the marker "CFGB" (letters of either case), the entry
// count n, n entries of 3 bytes (a kind byte, then an 11-bit length: (byte 1 AND 7) x 256 +
// byte 2), then the entries' data: T = 5 + 3n + the lengths bytes in all. A block is accepted
// when those T bytes lie within what was read; bytes after them are not the block's.
// A firmware image is exactly 0xFFFF bytes with "2DFU" at 0xFFFA.

#include <cstddef>
#include <cstdint>

class IParser {
public:
    virtual ~IParser() = default;
    // 0 accepted, -16 no marker (or fewer than 4 bytes), -15 the block runs past `size`.
    virtual std::int32_t CheckConfigBlock(const std::uint8_t* data, std::size_t size) = 0;
    // 0 valid, -15 a size other than 0xFFFF, -16 no "2DFU" marker.
    virtual std::int32_t CheckFirmwareImage(const std::uint8_t* data, std::size_t size) = 0;
};

class CSolviraParser : public IParser {
public:
    std::int32_t CheckConfigBlock(const std::uint8_t* data, std::size_t size) override;
    std::int32_t CheckFirmwareImage(const std::uint8_t* data, std::size_t size) override;
};

// A parser on the heap; the caller runs one check and deletes it.
IParser* CreateSolviraParser();

namespace solvira {
constexpr std::int32_t kAccepted = 0;
constexpr std::int32_t kBadLength = -15;
constexpr std::int32_t kBadMarker = -16;
constexpr std::size_t kFirmwareImageSize = 0xFFFF;
constexpr std::size_t kFirmwareMarkerOffset = 0xFFFA;
}  // namespace solvira
