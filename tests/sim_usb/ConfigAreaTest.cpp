// The hub's own reading of stored configuration blocks and of the area that holds them.

#include <gtest/gtest.h>

#include <vector>

#include "sim/usb/ConfigArea.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A block is a string of records that move a cursor through memory. 0x80 sets the cursor from the
// address after it, high byte first: two bytes, or four when `address32` is set. A byte from 0x01
// to 0x7F is the length of a run whose data follows, and 0x83 skips 3 bytes. 0xFE picks what runs
// do: 0x00 write, 0x01 set bits, 0x02 clear bits. 0xFF ends the block.
struct BlockCase {
    const char* what;
    bool address32;
    Bytes before;  // bytes at `at` before the block runs
    std::uint32_t at;
    Bytes block;
    Bytes after;  // bytes from `at` afterwards
};

// "write, then skip" puts 0x12 0x34 at 0x3000, moves the cursor from 0x3002 to 0x3005 and writes
// 0x56 there. The 0xFE 0x03 record is passed over with its three bytes, so clearing goes on: 0x0F
// & ~0x02 = 0x0D. The mode change back to write starts from 0xFF bytes because setting bits would
// leave them unchanged.
const BlockCase kBlocks[] = {
    {"set a bit", false, {0x01}, 0x411C, {0x80, 0x41, 0x1C, 0xFE, 0x01, 0x01, 0x02, 0xFF}, {0x03}},
    {"clear a bit", false, {0x41}, 0x4177, {0x80, 0x41, 0x77, 0xFE, 0x02, 0x01, 0x01, 0xFF}, {0x40}},
    {"write, then skip", false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
     0x3000, {0x80, 0x30, 0x00, 0x02, 0x12, 0x34, 0x83, 0x01, 0x56, 0xFF}, {0x12, 0x34, 0x33, 0x44, 0x55, 0x56}},
    {"32-bit address", true, {0x10}, 0xBFD23409, {0x80, 0xBF, 0xD2, 0x34, 0x09, 0xFE, 0x01, 0x01, 0xAB, 0xFF}, {0xBB}},
    {"extended mode record keeps the mode", false, {0x0F, 0x0F},
     0x3000, {0x80, 0x30, 0x00, 0xFE, 0x02, 0x01, 0x01, 0xFE, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0xFF}, {0x0E, 0x0D}},
    {"empty run and mode back to write", false, {0xFF, 0xFF},
     0x3000, {0x80, 0x30, 0x00, 0xFE, 0x01, 0x00, 0xFE, 0x00, 0x02, 0x01, 0x02, 0xFF}, {0x01, 0x02}},
    {"nothing after the end byte", false, {0x00, 0x00}, 0x3000, {0x80, 0x30, 0x00, 0x01, 0x07, 0xFF, 0x01, 0x09}, {0x07, 0x00}},
    {"cut short: applied as far as it goes", false, {0x00, 0x00}, 0x3000, {0x80, 0x30, 0x00, 0x05, 0x07}, {0x07, 0x00}},
    {"cut inside an address", false, {0x00}, 0x3000, {0x80, 0x30}, {0x00}},
    {"past the end of XDATA", false, {0x00}, 0xFFFF, {0x80, 0xFF, 0xFF, 0x02, 0x05, 0x06, 0xFF}, {0x05}},
};

TEST(ConfigBlock, AppliesEachRecordKind) {
    for (const BlockCase& c : kBlocks) {
        HubMemory memory(c.address32 ? 0xFFFFFFFFu : 0xFFFFu);
        memory.write(c.at, c.before);
        applyConfigBlock(c.block, c.address32, memory);
        Bytes now(c.after.size());
        memory.read(c.at, now);
        EXPECT_EQ(now, c.after) << c.what;
    }
}

// 0x7F is the longest run one header can give, as 0x80 already means an address. Its 127 bytes
// fill 0x4000 to 0x407E, and the next header carries on at 0x407F without a new address.
TEST(ConfigBlock, RunsOfMoreThan127BytesContinueAfterTheirHeader) {
    Bytes block = {0x80, 0x40, 0x00, 0x7F};
    for (int i = 0; i < 127; ++i) block.push_back(static_cast<std::uint8_t>(i));
    block.insert(block.end(), {0x01, 0xAA, 0xFF});
    HubMemory memory(0xFFFF);
    applyConfigBlock(block, false, memory);
    EXPECT_EQ(memory.read(0x4000), 0);
    EXPECT_EQ(memory.read(0x407E), 126);
    EXPECT_EQ(memory.read(0x407F), 0xAA);
}

// Stores a block the way an area holds it: the bytes at `offset`, the index record in slot
// `slot` counted from the top.
void store(Bytes& area, int slot, std::uint16_t offset, const Bytes& block) {
    std::copy(block.begin(), block.end(), area.begin() + offset);
    std::uint8_t x = 0;
    for (std::uint8_t b : block) x ^= b;
    // Records grow down from the end while blocks grow up from the start: in an area of 0x2000
    // bytes slot 0 is at 0x1FF8 and slot 1 at 0x1FF0.
    const std::size_t at = area.size() - 8 * (slot + 1);
    const Bytes record = {'I', 'D', 'X', x, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                          static_cast<std::uint8_t>(block.size() >> 8), static_cast<std::uint8_t>(block.size())};
    std::copy(record.begin(), record.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
}

const Bytes kWrite11 = {0x80, 0x30, 0x00, 0x01, 0x11, 0xFF};
const Bytes kWrite22 = {0x80, 0x30, 0x00, 0x01, 0x22, 0xFF};
const Bytes kWrite33At1 = {0x80, 0x30, 0x01, 0x01, 0x33, 0xFF};

// Both blocks write 0x3000, so the value left there tells which ran last: slot 0 first, then slot
// 1.
TEST(ConfigArea, AppliesStoredBlocksInTheOrderTheyWereStored) {
    Bytes area(0x2000, 0x00);
    store(area, 0, 2, kWrite11);
    store(area, 1, 8, kWrite22);
    HubMemory memory(0xFFFF);
    EXPECT_EQ(applyConfigArea(area, 2, IndexRecordForm::Full, false, memory), 2);
    EXPECT_EQ(memory.read(0x3000), 0x22);
}

TEST(ConfigArea, PassesOverInvalidatedAndImpossibleRecords) {
    Bytes area(0x2000, 0x00);
    store(area, 0, 7, kWrite11);
    store(area, 1, 13, kWrite22);
    store(area, 2, 19, kWrite33At1);
    // Byte 3 of slot 1 is its XOR, really 0x6C for this block.
    area[0x2000 - 16 + 3] = 0xFF;   // the writer's mark of a damaged block
    // Byte 6 is the high half of the length, which turns from 0x0006 into 0x4006, more than the
    // area's 0x2000 bytes.
    area[0x2000 - 24 + 6] = 0x40;  // a length that leaves the area
    HubMemory memory(0xFFFF);
    EXPECT_EQ(applyConfigArea(area, 7, IndexRecordForm::Full, false, memory), 1);
    EXPECT_EQ(memory.read(0x3000), 0x11);
    EXPECT_EQ(memory.read(0x3001), 0x00);
}

TEST(ConfigArea, ErasedOrUnmarkedAreaAppliesNothing) {
    Bytes area(0x800, 0x00);
    HubMemory memory(0xFFFF);
    EXPECT_EQ(applyConfigArea(area, 2, IndexRecordForm::Full, false, memory), 0);
    std::copy(kWrite11.begin(), kWrite11.end(), area.begin() + 2);  // data without a record
    EXPECT_EQ(applyConfigArea(area, 2, IndexRecordForm::Full, false, memory), 0);
    EXPECT_EQ(memory.read(0x3000), 0x00);
}

// A short record has five bytes and no IDX mark: the XOR, then offset and length, high byte first.
// The last five bytes of the area are the first slot, so `records` lists the second block before
// the first.
TEST(ConfigArea, ShortRecordsOfTheEarlyFirmware) {
    Bytes area(0x800, 0x00);
    std::copy(kWrite11.begin(), kWrite11.end(), area.begin() + 2);
    std::copy(kWrite33At1.begin(), kWrite33At1.end(), area.begin() + 8);
    std::uint8_t x1 = 0, x2 = 0;
    for (auto b : kWrite11) x1 ^= b;
    for (auto b : kWrite33At1) x2 ^= b;
    const Bytes records = {x2, 0x00, 0x08, 0x00, 0x06, x1, 0x00, 0x02, 0x00, 0x06};
    std::copy(records.begin(), records.end(), area.end() - 10);
    HubMemory memory(0xFFFF);
    EXPECT_EQ(applyConfigArea(area, 2, IndexRecordForm::Short, false, memory), 2);
    EXPECT_EQ(memory.read(0x3000), 0x11);
    EXPECT_EQ(memory.read(0x3001), 0x33);
    // A slot the writer marked free ends the list.
    area[0x800 - 10 + 1] = 0xFF;
    // The second slot's offset now reads 0xFF00, and just the first block is applied.
    area[0x800 - 10 + 2] = 0x00;
    HubMemory again(0xFFFF);
    EXPECT_EQ(applyConfigArea(area, 2, IndexRecordForm::Short, false, again), 1);
}

}  // namespace
}  // namespace sim
