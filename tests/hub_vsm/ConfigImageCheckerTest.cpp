// The check of a configuration block and of a firmware image before they go to a device reached
// only through the filter.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/access/SolviraParser.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes block(std::string marker, Bytes rest, std::size_t dataBytes = 0) {
    Bytes b(marker.begin(), marker.end());
    b.insert(b.end(), rest.begin(), rest.end());
    b.resize(b.size() + dataBytes, 0x5A);
    return b;
}

std::int32_t check(const Bytes& file) {
    std::unique_ptr<IParser> parser(CreateSolviraParser());
    return parser->CheckConfigBlock(file.data(), file.size());
}

TEST(ConfigImageChecker, ABlockIsItsMarkerItsEntriesAndTheirData) {
    const struct {
        const char* what;
        Bytes file;
        std::int32_t result;
    } cases[] = {
        {"no entries", block("CFGB", {0}), 0},
        {"the marker in any case", block("cFgB", {0}), 0},
        {"a fourth letter other than B", block("CFGX", {0}), -16},
        {"three bytes", block("CFG", {}), -16},
        {"the marker alone", block("CFGB", {}), -15},
        // One entry of 258 bytes: T = 5 + 3 + 258.
        {"one entry, all its data", block("CFGB", {1, 0x01, 0x01, 0x02}, 258), 0},
        {"one entry, a byte short", block("CFGB", {1, 0x01, 0x01, 0x02}, 257), -15},
        {"bytes after the block", block("CFGB", {1, 0x01, 0x01, 0x02}, 300), 0},
        // Only the low three bits of the first length byte count: 0xF9 is 1 x 256.
        {"the length's upper bits", block("CFGB", {1, 0x22, 0xF9, 0x00}, 256), 0},
        {"the longest entry", block("CFGB", {1, 0x10, 0x07, 0xFF}, 2047), 0},
        {"two entries", block("CFGB", {2, 0x01, 0x00, 0x03, 0x02, 0x00, 0x04}, 7), 0},
        {"two entries, the second's data missing", block("CFGB", {2, 0x01, 0x00, 0x03, 0x02, 0x00, 0x04}, 6), -15},
        {"entries past the end", block("CFGB", {2, 0x01, 0x00}), -15},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.file), c.result) << c.what;
    std::unique_ptr<IParser> parser(CreateSolviraParser());
    EXPECT_EQ(parser->CheckConfigBlock(nullptr, 0), -16);
}

TEST(ConfigImageChecker, AFirmwareImageIsExactly0xFFFFBytesWithItsMarker) {
    Bytes image(0xFFFF, 0xFF);
    std::copy_n("2DFU", 4, image.begin() + 0xFFFA);
    std::unique_ptr<IParser> parser(CreateSolviraParser());
    EXPECT_EQ(parser->CheckFirmwareImage(image.data(), image.size()), 0);
    image.push_back(0xFF);
    EXPECT_EQ(parser->CheckFirmwareImage(image.data(), image.size()), -15);
    image.pop_back();
    image[0xFFFD] = 'X';
    EXPECT_EQ(parser->CheckFirmwareImage(image.data(), image.size()), -16);
}

}  // namespace
