// A hub's memory space: runs of bytes read and written across the pages it is kept in.

#include <gtest/gtest.h>

#include <vector>

#include "sim/usb/HubMemory.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HubMemory, RunsOfBytesCrossPagesAndReadZeroWhereNothingWasWritten) {
    HubMemory memory(0xFFFFFFFF);
    const Bytes run = {1, 2, 3, 4, 5, 6};
    memory.write(0xBFD22FFD, run);  // three bytes on each side of 0xBFD23000, a page boundary
    EXPECT_EQ(memory.read(0xBFD22FFC), 0);
    EXPECT_EQ(memory.read(0xBFD22FFD), 1);
    EXPECT_EQ(memory.read(0xBFD22FFF), 3);
    EXPECT_EQ(memory.read(0xBFD23000), 4);
    EXPECT_EQ(memory.read(0xBFD23002), 6);
    EXPECT_EQ(memory.read(0xBFD23003), 0);

    Bytes back(8, 0xEE);
    memory.read(0xBFD22FFC, back);
    EXPECT_EQ(back, (Bytes{0, 1, 2, 3, 4, 5, 6, 0}));

    // A run longer than a page, over pages never written before, and one never written at all.
    Bytes long_(2 * 4096 + 10);
    for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    memory.write(0x00010FF0, long_);
    Bytes read(long_.size() + 2, 0xEE);
    memory.read(0x00010FEF, read);
    EXPECT_EQ(read.front(), 0);
    EXPECT_EQ(read.back(), 0);
    EXPECT_TRUE(std::equal(long_.begin(), long_.end(), read.begin() + 1));
    Bytes empty(5000, 0xEE);
    memory.read(0x40000000, empty);
    EXPECT_EQ(empty, Bytes(5000, 0));
}

}  // namespace
}  // namespace sim
