/*
 * Checks the kernel pool's bookkeeping: live blocks per tag, the running total of allocations
 * made, planned failures and zero filling. The pool's records are shared by the whole process, so
 * the fixture resets them around each test, which lets a test compare exact counts. The tests pair
 * their allocations with frees, since a block left live would show in the later counts. Freeing a
 * block twice ends the process, so that check runs in a child.
 */
#include "kernel/Pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using kern::poolTag;

class PoolTest : public testing::Test {
protected:
    void SetUp() override { kern::resetPool(); }
    void TearDown() override { kern::resetPool(); }
};

TEST_F(PoolTest, CountsLiveAllocationsPerTag) {
    constexpr kern::PoolTag adap = poolTag("Adap");
    constexpr kern::PoolTag tmr = poolTag("PTmr");
    void* a = kern::allocatePool(adap, 64);
    void* b = kern::allocatePool(adap, 0);
    void* c = kern::allocatePool(tmr, 8);
    // A request for 0 bytes must still give a non-null block that counts, which is why Adap stands
    // at 2 below.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(kern::poolTagCount(adap), 2u);
    EXPECT_EQ(kern::outstandingPool(), (std::map<kern::PoolTag, std::size_t>{{adap, 2}, {tmr, 1}}));

    kern::freePool(a);
    kern::freePool(b);
    kern::freePool(c);
    EXPECT_EQ(kern::poolTagCount(adap), 0u);
    // A tag whose last block is freed leaves the map instead of staying in it with a count of 0.
    EXPECT_TRUE(kern::outstandingPool().empty());
    // The allocations made stay counted after they are freed, and a failed one is none.
    kern::failPoolAllocations(tmr);
    EXPECT_EQ(kern::allocatePool(tmr, 8), nullptr);
    EXPECT_EQ(kern::poolAllocationsMade(), 3u);
    kern::resetPool();
    EXPECT_EQ(kern::poolAllocationsMade(), 0u);
}

TEST_F(PoolTest, TagSpellsItsTextInMemoryOrder) {
    // The first character goes in the lowest byte: A is 0x41, d 0x64, a 0x61 and p 0x70, so the
    // little-endian bytes read Adap.
    EXPECT_EQ(poolTag("Adap"), 0x70616441u);
    EXPECT_EQ(kern::poolTagText(poolTag("Irp ")), "Irp ");
}

TEST_F(PoolTest, PlannedFailuresHitOnlyTheirTagAfterTheSkippedOnesAndRunOut) {
    constexpr kern::PoolTag tag = poolTag("Fail");
    // Two failures after one skip: of this tag's four requests the first succeeds, the second and
    // third return null and the fourth succeeds again, leaving two live.
    kern::failPoolAllocations(tag, 2, 1);
    void* skipped = kern::allocatePool(tag, 4);
    EXPECT_NE(skipped, nullptr);
    EXPECT_EQ(kern::allocatePool(tag, 4), nullptr);
    void* other = kern::allocatePool(poolTag("Othr"), 4);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(kern::allocatePool(tag, 4), nullptr);
    void* third = kern::allocatePool(tag, 4);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(kern::poolTagCount(tag), 2u);
    kern::freePool(skipped);
    kern::freePool(other);
    kern::freePool(third);
}

TEST_F(PoolTest, ZeroedAllocationsAreZeroCountedAndFailAsPlanned) {
    constexpr kern::PoolTag tag = poolTag("Zero");
    kern::failPoolAllocations(tag, 1);
    EXPECT_EQ(kern::allocateZeroedPool(tag, 16), nullptr);
    // Small blocks come from heap just written to and freed, a megabyte from fresh pages.
    void* used = kern::allocatePool(poolTag("Used"), 24);
    std::memset(used, 0xFF, 24);
    kern::freePool(used);
    for (std::size_t size : {std::size_t{24}, std::size_t{0}, std::size_t{1} << 20}) {
        auto* bytes = static_cast<std::uint8_t*>(kern::allocateZeroedPool(tag, size));
        ASSERT_NE(bytes, nullptr);
        // ASSERT stops at the first wrong byte; EXPECT could report a million failures for the
        // largest block.
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0u) << "size " << size << ", byte " << i;
        EXPECT_EQ(kern::poolTagCount(tag), 1u);
        kern::freePool(bytes);
    }
    EXPECT_TRUE(kern::outstandingPool().empty());
}

TEST(PoolDeathTest, FreeingTwiceStopsTheMachine) {
    EXPECT_DEATH(
        {
            void* memory = kern::allocatePool(poolTag("Twic"), 4);
            kern::freePool(memory);
            kern::freePool(memory);
        },
        "not allocated");
}

}  // namespace
