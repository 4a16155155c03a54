/*
 * Checks a block or an image in memory against its format, reading a byte only once the size is
 * known to cover it, and creates the parser behind IParser.
 */
#include "hub/access/SolviraParser.h"

#include <cctype>
#include <cstring>
#include <new>

std::int32_t CSolviraParser::CheckConfigBlock(const std::uint8_t* data, std::size_t size) {
    constexpr char kMarker[] = "CFGB";
    if (data == nullptr || size < 4) return solvira::kBadMarker;
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::toupper(data[i]) != kMarker[i]) return solvira::kBadMarker;
    }
    if (size < 5) return solvira::kBadLength;
    const std::size_t entries = data[4];
    std::size_t total = 5 + 3 * entries;
    // The entries themselves must have been read before their lengths can be.
    if (total > size) return solvira::kBadLength;
    for (std::size_t k = 0; k < entries; ++k) {
        const std::uint8_t* entry = data + 5 + 3 * k;
        // Only the low three bits of the first length byte count: 0x09 0x04 gives 1 x 256 + 4 =
        // 260 bytes.
        total += (std::size_t{entry[1]} & 7) * 256 + entry[2];
    }
    return total <= size ? solvira::kAccepted : solvira::kBadLength;
}

std::int32_t CSolviraParser::CheckFirmwareImage(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size != solvira::kFirmwareImageSize) return solvira::kBadLength;
    // The exact size test comes first, so the four marker bytes at 0xFFFA to 0xFFFD lie inside the
    // data.
    return std::memcmp(data + solvira::kFirmwareMarkerOffset, "2DFU", 4) == 0 ? solvira::kAccepted
                                                                                : solvira::kBadMarker;
}

// Gives null when memory runs out, so test the result before use.
IParser* CreateSolviraParser() { return new (std::nothrow) CSolviraParser; }
