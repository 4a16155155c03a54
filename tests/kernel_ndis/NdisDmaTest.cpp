// Buffers and DMA of the NDIS stand-in: shared memory and its physical addresses, net buffer
// list pools, MDL chains and scatter-gather lists.

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "sim/HostMemory.h"
#include "tests/kernel_ndis/NdisFixture.h"

namespace ndistest {
namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

using NdisDmaTest = NdisTest;

// The alignment is part of the machine description, so each pass powers on a new machine in place
// of the one SetUp made. It also removes its adapter before the next powerOn, which unloads the
// miniport only when no devices are left on it.
TEST_F(NdisDmaTest, SharedMemoryIsAlignedToTheMachinesDmaAlignmentAndNoMore) {
    for (const std::uint32_t alignment : {8u, 64u}) {
        SCOPED_TRACE(alignment);
        const std::string machine = "[machine]\ndma_alignment = " + std::to_string(alignment) + "\n";
        powerOn(machine.c_str());
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        EXPECT_EQ(ndis::getDmaAlignment(adapter()), alignment);
        std::vector<std::pair<void*, std::uint64_t>> blocks;
        for (const std::uint32_t length : {1u, 100u, 4096u}) {
            void* va = nullptr;
            std::uint64_t pa = 0;
            ndis::allocateSharedMemory(adapter(), length, true, &va, &pa);
            ASSERT_TRUE(va);
            EXPECT_EQ(pa % alignment, 0u);
            // An address that is also a multiple of twice the alignment fails: with 8, an address
            // ending at 8 or 24 passes and one at 16 does not. A driver that quietly counts on
            // more alignment than the machine promises would otherwise go unnoticed.
            EXPECT_NE(pa % (2 * alignment), 0u);
            EXPECT_EQ(static_cast<std::uint8_t*>(va)[0], 0);  // zeroed
            blocks.push_back({va, pa});
        }
        // The device writes by physical address; the driver reads it through its pointer.
        const Bytes written{1, 2, 3, 4};
        // Block 1 is 100 bytes long, so four bytes at offset 96 end exactly at its last byte.
        ASSERT_TRUE(sim::hostMemory().write(blocks[1].second + 96, written));
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(blocks[1].first) + 96,
                        static_cast<std::uint8_t*>(blocks[1].first) + 100),
                  written);
        EXPECT_FALSE(sim::hostMemory().write(blocks[1].second + 97, written));  // one byte past the block
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // The free call takes the length again, so the values repeat those of the allocating
            // loop in the same order: 1, 100, 4096.
            ndis::freeSharedMemory(adapter(), i == 0 ? 1 : i == 1 ? 100 : 4096, true,
                                   blocks[i].first, blocks[i].second);
        }
        // After the free the physical address must no longer resolve. Only the saved number is
        // used here; the virtual pointer is not followed again.
        EXPECT_FALSE(sim::hostMemory().write(blocks[1].second, written));
        removeAdapter();
        EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
    }
}

// One context serves one mapping, because the handler appends to pieces and overwrites list. A
// null list means that the handler has not run yet, which the asynchronous case below relies on.
struct SgContext {
    std::vector<std::pair<std::uint32_t, Bytes>> pieces;  // length and the bytes at the address
    ndis::ScatterGatherList* list = nullptr;
};

// NDIS calls this once a mapping is ready. It reads every element through its physical address, as
// a device would, and copies the bytes at once because the addresses stop resolving when the list
// is freed.
void processSgList(void*, void*, void* sgList, void* context) {
    auto& seen = *static_cast<SgContext*>(context);
    auto* list = static_cast<ndis::ScatterGatherList*>(sgList);
    seen.list = list;
    for (std::uint32_t i = 0; i < list->numberOfElements; ++i) {
        // The size of the vector decides how much is read, so it is made as long as the element
        // first.
        Bytes bytes(list->elements[i].length);
        EXPECT_TRUE(sim::hostMemory().read(list->elements[i].address, bytes));
        seen.pieces.push_back({list->elements[i].length, bytes});
    }
}

TEST_F(NdisDmaTest, NetBufferOfAnMdlChainMapsToOneElementPerPieceOfItsData) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    std::array<std::uint8_t, 10> first{};
    std::array<std::uint8_t, 20> second{};
    // The buffers hold 0 to 9 and 10 to 29, so the value of a byte is its position in the chain.
    std::iota(first.begin(), first.end(), 0);
    std::iota(second.begin(), second.end(), 10);
    kern::Mdl* head = ndis::allocateMdl(adapter(), first.data(), 10);
    head->next = ndis::allocateMdl(adapter(), second.data(), 20);

    ndis::NetBufferListPoolParameters parameters;
    parameters.header = {0x80, 1, 16};
    parameters.allocateNetBuffer = true;
    parameters.contextSize = 8;
    parameters.poolTag = kern::poolTag("TNbl");
    ndis::NdisHandle pool = ndis::allocateNetBufferListPool(adapter(), &parameters);
    ASSERT_TRUE(pool);
    // Data from offset 4, 20 bytes: 6 of the first buffer and 14 of the second.
    ndis::NetBufferList* list = ndis::allocateNetBufferAndNetBufferList(pool, 0, 0, head, 4, 20);
    ASSERT_TRUE(list);
    // The call above asked for no context of its own (0), so the 8 comes from the pool's
    // parameters.
    EXPECT_EQ(list->contextSize, 8u);
    EXPECT_EQ(kern::poolTagCount(kern::poolTag("TNbl")), 2u);  // the pool and its list

    ndis::SgDmaDescription description;
    description.header = {0x83, 1, 0x24};
    description.flags = ndis::kSgDma64BitAddress;
    description.maximumPhysicalMapping = 1514;
    // The handler is passed as an untyped pointer, so the compiler cannot check it: processSgList
    // must keep the signature NDIS calls it with.
    description.processSgListHandler = reinterpret_cast<void*>(&processSgList);
    ndis::NdisHandle dma = nullptr;
    ASSERT_EQ(ndis::registerScatterGatherDma(adapter(), &description, &dma), ndis::status::kSuccess);
    // Registration writes this size back into the description; a driver uses it to set aside room
    // for a list.
    EXPECT_GT(description.scatterGatherListSize, 0u);

    SgContext seen;
    ASSERT_EQ(ndis::allocateNetBufferSgList(dma, list->firstNetBuffer, &seen), ndis::status::kSuccess);
    // The list starts at the current MDL's first byte: the driver skips the offset (4) itself.
    ASSERT_EQ(seen.pieces.size(), 2u);
    EXPECT_EQ(seen.pieces[0], (std::pair<std::uint32_t, Bytes>{10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}));
    // Offset 4 plus 20 bytes of data makes 24 mapped bytes. The first buffer gives 10 of them,
    // which leaves 14, and the last 6 bytes of the second buffer stay unmapped.
    EXPECT_EQ(seen.pieces[1].first, 14u);
    EXPECT_EQ(seen.pieces[1].second.front(), 10);
    // The address is saved first, since the list cannot be read once it has been freed.
    const std::uint64_t mapped = seen.list->elements[0].address;
    ndis::freeNetBufferSgList(dma, seen.list, list->firstNetBuffer);
    Bytes after(1);
    EXPECT_FALSE(sim::hostMemory().read(mapped, after));  // the mapping ended with the list

    // Data longer than the largest mapping the driver registered is refused.
    ndis::NetBufferList* tooLong = ndis::allocateNetBufferAndNetBufferList(pool, 0, 0, head, 0, 1515);
    // The length is one byte over the registered 1514. Only the mapping is refused: the net buffer
    // list itself was allocated and still has to be freed below.
    EXPECT_EQ(ndis::allocateNetBufferSgList(dma, tooLong->firstNetBuffer, &seen),
              ndis::status::kBufferTooShort);

    // Lists go before their pool, because freeing a pool with lists out stops the machine. The
    // MDLs were made separately and are freed separately, the second one first because it is
    // reached through the head.
    ndis::freeNetBufferList(tooLong);
    ndis::freeNetBufferList(list);
    ndis::freeNetBufferListPool(pool);
    ndis::deregisterScatterGatherDma(dma);
    ndis::freeMdl(head->next);
    ndis::freeMdl(head);
    removeAdapter();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisDmaTest, AReassembledListDescribesItsFragmentsDataAsOneNetBuffer) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    ndis::NetBufferListPoolParameters parameters;
    parameters.header = {0x80, 1, 16};
    parameters.allocateNetBuffer = true;
    parameters.poolTag = kern::poolTag("TNbl");
    ndis::NdisHandle pool = ndis::allocateNetBufferListPool(adapter(), &parameters);
    ASSERT_TRUE(pool);
    // Three receive buffers of 8 bytes, each its own list; the frame is 8 + 8 + 3 bytes, the
    // first buffer's data starting 2 bytes in.
    std::array<std::array<std::uint8_t, 8>, 3> buffers{};
    std::vector<ndis::NetBufferList*> lists;
    for (std::size_t i = 0; i < 3; ++i) {
        std::iota(buffers[i].begin(), buffers[i].end(), static_cast<std::uint8_t>(8 * i));
        kern::Mdl* mdl = ndis::allocateMdl(adapter(), buffers[i].data(), 8);
        // With offsets 2, 0, 0 and lengths 6, 8, 3 the fragments hold the values 2 to 7, 8 to 15
        // and 16 to 18, which is 17 bytes of data.
        lists.push_back(ndis::allocateNetBufferAndNetBufferList(pool, 0, 0, mdl, i == 0 ? 2 : 0, i == 0 ? 6 : i == 1 ? 8 : 3));
    }
    // Only the first list is passed to the reassembly, so the other fragments must be reachable
    // from its net buffer.
    lists[0]->firstNetBuffer->next = lists[1]->firstNetBuffer;
    lists[1]->firstNetBuffer->next = lists[2]->firstNetBuffer;

    // The last argument skips one byte of the data, so 16 of the 17 bytes remain and the first
    // value is 3.
    ndis::NetBufferList* whole = ndis::allocateReassembledNetBufferList(lists[0], pool, 1);
    ASSERT_TRUE(whole);
    ndis::NetBuffer* nb = whole->firstNetBuffer;
    ASSERT_TRUE(nb);
    EXPECT_EQ(nb->next, nullptr);
    EXPECT_EQ(nb->dataLength, 16u);
    EXPECT_EQ(nb->currentMdlOffset, 0u);
    Bytes data;
    // Each MDL is taken at its full byteCount, without applying the net buffer's offset or length.
    // The comparison therefore holds only if the new chain leaves out the 3 bytes before the data
    // and the 5 unused bytes of the last buffer.
    for (kern::Mdl* mdl = nb->mdlChain; mdl; mdl = mdl->next) data.insert(data.end(), mdl->address, mdl->address + mdl->byteCount);
    EXPECT_EQ(data, (Bytes{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
    ndis::freeReassembledNetBufferList(whole);

    // The links are undone so that each list again holds just the one net buffer it was allocated
    // with.
    lists[0]->firstNetBuffer->next = nullptr;
    lists[1]->firstNetBuffer->next = nullptr;
    for (ndis::NetBufferList* l : lists) {
        // The chain is fetched before the list is freed, as it can only be reached through the
        // list. Freeing a list does not free its MDLs.
        kern::Mdl* mdl = l->firstNetBuffer->mdlChain;
        ndis::freeNetBufferList(l);
        ndis::freeMdl(mdl);
    }
    ndis::freeNetBufferListPool(pool);
    removeAdapter();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisDmaTest, ScatterGatherSplitsAtPagesHonoursTheCallersBufferAndFlagsAndMayComeLater) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    // 200 bytes from 96 before a page boundary: two elements, each keeping its page offset.
    std::vector<std::uint8_t> memory(3 * 4096);
    // Rounds up to a page boundary, moving a full page if the vector already starts on one. Even
    // then the data ends 4096 + 4096 + 104 = 8296 bytes in, well within the 12288 allocated.
    std::uint8_t* page = memory.data() + (4096 - reinterpret_cast<std::uintptr_t>(memory.data()) % 4096);
    std::uint8_t* data = page + 4096 - 96;
    std::iota(data, data + 200, 0);
    kern::Mdl* mdl = ndis::allocateMdl(adapter(), data, 200);
    ndis::NetBufferListPoolParameters parameters;
    parameters.header = {0x80, 1, 16};
    parameters.allocateNetBuffer = true;
    parameters.poolTag = kern::poolTag("TNbl");
    ndis::NdisHandle pool = ndis::allocateNetBufferListPool(adapter(), &parameters);
    ndis::NetBufferList* list = ndis::allocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 200);
    ndis::SgDmaDescription description;
    description.header = {0x83, 1, 0x24};
    description.maximumPhysicalMapping = 9000;
    description.processSgListHandler = reinterpret_cast<void*>(&processSgList);
    ndis::NdisHandle dma = nullptr;
    ASSERT_EQ(ndis::registerScatterGatherDma(adapter(), &description, &dma), ndis::status::kSuccess);

    // The list structure is built directly in these bytes, hence the alignment.
    alignas(8) std::uint8_t buffer[256];
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "later" : "at once");
        ndis::setScatterGatherAsynchronous(adapter(), later);
        SgContext seen;
        ASSERT_EQ(ndis::allocateNetBufferSgList(dma, list->firstNetBuffer, &seen, ndis::kSgListWriteToDevice,
                                                buffer, sizeof buffer),
                  ndis::status::kSuccess);
        // In the immediate case the handler has run before the call returns; in the later case it
        // must not have.
        EXPECT_EQ(seen.list == nullptr, later);
        // Sleeping moves the virtual clock on, which gives the delayed handler its chance to run.
        // In the immediate case it changes nothing.
        ndis::mSleep(1);
        ASSERT_EQ(static_cast<void*>(seen.list), static_cast<void*>(buffer));
        ASSERT_EQ(seen.pieces.size(), 2u);
        // The data starts 96 bytes before the boundary, at page offset 4096 - 96 = 4000, and the
        // second element starts on the boundary itself.
        EXPECT_EQ(seen.list->elements[0].address % 4096, 4000u);
        EXPECT_EQ(seen.list->elements[1].address % 4096, 0u);
        EXPECT_EQ(seen.pieces[0].first, 96u);
        EXPECT_EQ(seen.pieces[1].second.front(), 96);
        // A buffer being sent is the device's to read, not to write.
        EXPECT_FALSE(sim::hostMemory().write(seen.list->elements[0].address, Bytes{1}));
        ndis::freeNetBufferSgList(dma, seen.list, list->firstNetBuffer);
    }
    // A buffer too small for the list: NDIS builds it in its own, and a receive's is writable.
    ndis::setScatterGatherAsynchronous(adapter(), false);
    SgContext seen;
    // The size passed is 8 although the array holds 256, which is what makes the buffer too small.
    // The flags are 0 this time, so the mapping is for a receive.
    ASSERT_EQ(ndis::allocateNetBufferSgList(dma, list->firstNetBuffer, &seen, 0, buffer, 8), ndis::status::kSuccess);
    EXPECT_NE(static_cast<void*>(seen.list), static_cast<void*>(buffer));
    // The second element starts at data[96]. A write to its physical address must show up there at
    // once, which proves that the mapping is the driver's own memory and not a copy.
    EXPECT_TRUE(sim::hostMemory().write(seen.list->elements[1].address, Bytes{0xEE}));
    EXPECT_EQ(data[96], 0xEE);
    ndis::freeNetBufferSgList(dma, seen.list, list->firstNetBuffer);

    ndis::freeNetBufferList(list);
    ndis::freeNetBufferListPool(pool);
    ndis::deregisterScatterGatherDma(dma);
    ndis::freeMdl(mdl);
    removeAdapter();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

// Each body is a void method because ASSERT_EQ can only return from a void function. EXPECT_DEATH
// runs them in a child process, so what they leave behind does not reach the other tests.
class NdisDmaDeathTest : public NdisTest {
protected:
    void freePoolWithAListOut() {
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        ndis::NetBufferListPoolParameters parameters;
        parameters.header = {0x80, 1, 16};
        parameters.poolTag = kern::poolTag("TNbl");
        ndis::NdisHandle pool = ndis::allocateNetBufferListPool(adapter(), &parameters);
        // The result is dropped on purpose: this list is the one still out when the pool is freed.
        ndis::allocateNetBufferList(pool, 0, 0);
        ndis::freeNetBufferListPool(pool);
    }
    void haltWithSharedMemoryLeft() {
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        void* va = nullptr;
        std::uint64_t pa = 0;
        ndis::allocateSharedMemory(adapter(), 64, true, &va, &pa);
        // Removal halts the miniport, which knows nothing of the block allocated here, so nobody
        // frees it and the count in the message is 1.
        removeAdapter();
    }
};

TEST_F(NdisDmaDeathTest, PoolsAndSharedMemoryLeftOverStopTheMachine) {
    // The text is a pattern searched for in the child's error output, so dying for some other
    // reason fails the test.
    EXPECT_DEATH(freePoolWithAListOut(), "NdisFreeNetBufferListPool with lists still allocated from it");
    EXPECT_DEATH(haltWithSharedMemoryLeft(), "MiniportHaltEx of adapter 1 left 1 shared memory block");
}

}  // namespace
}  // namespace ndistest
