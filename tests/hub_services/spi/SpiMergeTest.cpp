// A configuration block merged into the configuration area of a firmware image, and firmware
// programmed together with a configuration in both the merged and the in-place way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

// A file that cannot be opened gives an empty result, not an error, so the caller has to check the
// size or the contents.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The range is not checked: `at + n` must not pass the end of `from`. A slice of 16 bytes at
// 0x1FF0 ends exactly at the end of a 0x2000-byte area.
Bytes slice(const Bytes& from, std::size_t at, std::size_t n) {
    return {from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// The start value of 0 makes an empty block give 0; the ten bytes of kBlock10 give 0xA0.
std::uint8_t xorOf(const Bytes& bytes) {
    std::uint8_t x = 0;
    for (const std::uint8_t b : bytes) x ^= b;
    return x;
}

const Bytes kBlock10 = {0x80, 0x30, 0xF0, 0x01, 0x5A, 0x11, 0x22, 0x33, 0x44, 0xFF};

// A fourth argument of 1 starts the area afresh: the pattern there must give way to 0xFF except
// for the index word, the block and the record. The merge changes the buffer in place and also
// writes it to bMergeFile.bin, and the two must agree.
TEST_F(SpiTest, AFreshAreaGetsTheBlockItsWordAndItsRecord) {
    struct Case {
        const HubKind* kind;
        std::size_t areaOffset, areaSize, dataStart, fileSize;
    };
    const Case cases[] = {
        {&kQH9207, 0x10000, 0x800, 2, 0x10800},
        {&kQH17XX, 0x40000, 0x2000, 0x12, 0x42000},
        {&kQH23XX, 0x10000, 0x2000, 7, 0x12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind->family);
        const std::uint8_t hub = bootHub(*c.kind, "");
        Bytes image = pattern(c.fileSize);
        ASSERT_EQ(MergeConfigBlock(hub, image.data(), kBlock10.data(), 1, 10), 1);
        const Bytes file = readFile("bMergeFile.bin");
        ASSERT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(file, image);
        Bytes area(c.areaSize, 0xFF);
        // The index word sits right before the data, high byte first, and loses one low bit per
        // block: 0xFFFE for one, 0xFFFC for two, 0xFFF8 for three.
        area[c.dataStart - 2] = 0xFF;
        area[c.dataStart - 1] = 0xFE;
        std::copy(kBlock10.begin(), kBlock10.end(), area.begin() + static_cast<std::ptrdiff_t>(c.dataStart));
        // The last 8 bytes hold three letters, the XOR of the block, then its offset and length,
        // high byte first: ten bytes at 0x12 end the record with 00 12 00 0A. This local hides the
        // fixture's record(hub) for the rest of the loop body.
        const Bytes record = {'I', 'D', 'X', xorOf(kBlock10), 0x00, static_cast<std::uint8_t>(c.dataStart), 0x00, 0x0A};
        std::copy(record.begin(), record.end(), area.end() - 8);
        EXPECT_EQ(slice(image, c.areaOffset, c.areaSize), area);
        EXPECT_EQ(slice(image, 0, 0x100), slice(pattern(c.fileSize), 0, 0x100));  // the firmware stays
    }
}

TEST_F(SpiTest, AStoredAreaGetsTheBlockBehindItsBlocks) {
    // Two blocks stored: 3 bytes at 2, 4 bytes at 5, their records at the top.
    const std::uint8_t hub = bootHub(kQH21XX, "EF 30 14",
                                     "spi.0x10000 = FF FC 01 02 03 04 05 06 07\n"
                                     "spi.0x11FF0 = 49 44 58 00 00 05 00 04 49 44 58 00 00 02 00 03\n");
    // The buffer starts erased, so the seven stored bytes found in it afterwards must come from
    // the hub's flash, which a fourth argument of 0 makes the merge build on.
    Bytes image(0x12000, 0xFF);
    ASSERT_EQ(MergeConfigBlock(hub, image.data(), kBlock10.data(), 0, 10), 1);
    const Bytes area = slice(image, 0x10000, 0x2000);
    EXPECT_EQ(slice(area, 0, 2), (Bytes{0xFF, 0xF8}));
    EXPECT_EQ(slice(area, 2, 7), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    // The newest stored block starts at 5 and is 4 bytes long, so the next one goes to 9. Records
    // grow downwards: the new one lands at 0x1FF0 - 8 = 0x1FE8.
    EXPECT_EQ(slice(area, 9, 10), kBlock10);
    EXPECT_EQ(slice(area, 0x1FE8, 8), (Bytes{'I', 'D', 'X', xorOf(kBlock10), 0x00, 0x09, 0x00, 0x0A}));
    EXPECT_EQ(slice(area, 0x1FF0, 16), slice(Bytes{0x49, 0x44, 0x58, 0, 0, 5, 0, 4, 0x49, 0x44, 0x58, 0, 0, 2, 0, 3}, 0, 16));
}

// A record naming a block that starts inside the index word would put the next block over it.
TEST_F(SpiTest, AStoredRecordOfABlockBeforeTheDataIsNotMergedBehind) {
    const std::uint8_t hub = bootHub(kQH21XX, "EF 30 14", "spi.0x11FF8 = 49 44 58 00 00 00 00 01\n");
    // A fill of 0xA5 instead of 0xFF makes even a write of erased bytes show after the refusal.
    Bytes image(0x12000, 0xA5);
    EXPECT_EQ(MergeConfigBlock(hub, image.data(), kBlock10.data(), 0, 10), 0);
    EXPECT_EQ(image, Bytes(0x12000, 0xA5));
}

TEST_F(SpiTest, ABlockMustBeShorterThanTheFreeSpace) {
    const std::uint8_t hub = bootHub(kQH21XX, "");
    Bytes image(0x12000, 0xFF);
    // The 0x2000-byte area less the 8-byte record and the 2-byte index word leaves 0x1FF6 bytes. A
    // block of exactly that length is refused, one of 0x1FF5 is taken.
    const std::size_t free = 0x1FF8 - 2;
    EXPECT_EQ(MergeConfigBlock(hub, image.data(), Bytes(free, 0x11).data(), 1, static_cast<std::uint16_t>(free)), 0);
    EXPECT_EQ(MergeConfigBlock(hub, image.data(), Bytes(free, 0x11).data(), 1, static_cast<std::uint16_t>(free - 1)), 1);
}

TEST_F(SpiTest, TheShortRecordLayoutGetsAShortRecord) {
    const std::uint8_t hub = bootHub(kQH9207, "", "firmware = 0x0108\n");
    Bytes image(0x10800, 0xFF);
    ASSERT_EQ(MergeConfigBlock(hub, image.data(), kBlock10.data(), 1, 10), 1);
    // The record is 5 bytes here, without the three letters, and runs from 0x107FB to the end of
    // the area at 0x10800. The eight 0xFF before it show that no letters were written there.
    EXPECT_EQ(slice(image, 0x107F3, 13), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, xorOf(kBlock10), 0x00, 0x02, 0x00, 0x0A}));
}

TEST_F(SpiTest, FirmwareWithAConfigurationLandsInTheFlash) {
    struct Case {
        const HubKind* kind;
        const char* id;
        std::size_t firmware, areaOffset, dataStart;
    };
    const Case cases[] = {
        {&kQH9207, "EF 30 14", 0x10000, 0x10000, 2},     // merged
        {&kQH65XX, "EF 30 14", 0x20000, 0x40000, 2},     // merged
        {&kQH17XX, "BF 26 42", 0x40000, 0x40000, 0x12},  // merged, quad, the hub waits
        {&kQH21XX, "EF 30 14", 0x10000, 0x10000, 2},     // in place
        {&kQH23XX, "BF 25 8D", 0x10000, 0x10000, 7},     // in place, AAI words
    };
    for (const std::string boot : {"", "spi_boot = yes\n"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.kind->family) + " " + boot);
            const std::uint8_t hub = bootHub(*c.kind, c.id, boot);
            const Bytes firmware = pattern(c.firmware, 9);
            ASSERT_EQ(g_hubServices.ProgramSpiWithCfg(writeFile("fw.bin", firmware), writeFile("cfg.cfg", kBlock10),
                                                      hub, 3000, 1), 1);
            EXPECT_EQ(flash(0, c.firmware), firmware);
            // Twelve bytes from the index word on: its two, then the ten of the block. On QH17XX
            // they start at 0x40000 + 0x12 - 2 = 0x40010.
            EXPECT_EQ(flash(c.areaOffset + c.dataStart - 2, 12),
                      (Bytes{0xFF, 0xFE, 0x80, 0x30, 0xF0, 0x01, 0x5A, 0x11, 0x22, 0x33, 0x44, 0xFF}));
            // MergeConfigBlock by itself leaves this file behind, where the fresh-area test reads
            // it, so a complete programming run has to remove it.
            EXPECT_FALSE(std::filesystem::exists("bMergeFile.bin"));
        }
    }
}

}  // namespace
}  // namespace spi_test
