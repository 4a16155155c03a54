// DMA geometry, the queues set up at initialisation and the interrupt messages kept.

#include <cstring>

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Registry.h"
#include "kernel/ndis/Hardware.h"

namespace qe1677::test {
namespace {

// Row by row: 0 means no keyword, so an alignment of 64 is used as the stride while 8 and 256 both
// give 16. A keyword of 48, not a power of two, also ends at 16. A keyword of 64 or 128 wins over
// the alignment, even one of 256.
TEST(Qe1677StrideTest, StrideFromTheKeywordOrTheAlignment) {
    struct Row {
        std::uint32_t dmaDspace, alignment, stride;
    };
    for (const Row& r : {Row{0, 8, 16}, Row{0, 64, 64}, Row{0, 256, 16}, Row{48, 8, 16},
                         Row{64, 8, 64}, Row{128, 256, 128}}) {
        EXPECT_EQ(DescriptorStride(r.dmaDspace, r.alignment), r.stride)
            << r.dmaDspace << " " << r.alignment;
    }
}

class Qe1677QueueTest : public MiniportTest {
protected:
    // The machine has to be powered on with its settings before the bus starts the device. The
    // ASSERT macros return from the function they stand in, so this helper must return void.
    void bringUp(std::string_view lines, std::string_view machineLines = {}) {
        powerOn(oneAdapter(lines, machineLines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
        ASSERT_EQ(kern::ndis::adapterState(ndisAdapter()), kern::ndis::AdapterState::Running);
    }
    std::vector<std::string> rxQueueNames() const {
        std::vector<std::string> names;
        for (const RxQueue* q : context().rxQueues) {
            // Unused slots are null and skipped, so a name's position in the result is not its
            // slot number.
            if (q) names.emplace_back(q->params.name.data());
        }
        return names;
    }
};

TEST_F(Qe1677QueueTest, RingOfThirtyTwoByteDescriptorsWithItsHeadWord) {
    bringUp("", "dma_alignment = 32\n");
    const TxQueue& tx = *context().txQueues[0];
    EXPECT_EQ(context().descriptorStride, 32u);
    // 128 descriptors of 32 bytes, the 4-byte head word behind them, and 31 spare bytes so the
    // start can be moved up to a 32-byte boundary.
    EXPECT_EQ(tx.ring.size, 32u * 128 + 4 + 31);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(tx.headWriteBack) -
                  static_cast<const std::uint8_t*>(tx.ringStart),
              4096);
    EXPECT_EQ(tx.ringStartPhysical % 32, 0u);
    EXPECT_EQ(tx.freeTcbs.count, 512u);
}

TEST_F(Qe1677QueueTest, ReceiveBufferSizeByMode) {
    struct Row {
        const char* lines;
        const char* machine;
        std::uint32_t size;
    };
    // With an alignment of 64 the size comes out as a multiple of it, 24 * 64 = 1536; with an
    // alignment of 1 it stays at 1526.
    for (const Row& r : {Row{"", "dma_alignment = 64\n", 1536},
                         Row{"keyword.RCBDataSizeMode = dword:2\n", "dma_alignment = 64\n", 2048},
                         Row{"keyword.EnableVlanFSE = dword:0\nkeyword.DmaAlignment = dword:1\n",
                             "", 1526}}) {
        bringUp(r.lines, r.machine);
        EXPECT_EQ(context().rxQueues[0]->bufferSize, r.size) << r.lines << r.machine;
        // The wake frame buffer has room for its report whatever the VLAN setting.
        EXPECT_EQ(context().wakePacketSize, 1514u + 192);
        // Each row powers on a new machine, so the device of the previous one is stopped first.
        stopBus();
    }
}

TEST_F(Qe1677QueueTest, ReceiveQueuesForScalingOnTwoProcessors) {
    bringUp("keyword.*RSS = dword:1\nkeyword.*VMQ = dword:0\n", "processors = 2\n");
    EXPECT_EQ(rxQueueNames(), (std::vector<std::string>{"RX_DEFAULT", "RX1"}));
    EXPECT_EQ(context().rxChannelMask, 0x3u);
}

TEST_F(Qe1677QueueTest, VirtualMachineQueuesAroundAnotherDefaultChannel) {
    bringUp("keyword.*VMQ = dword:1\nkeyword.*RssOrVmqPreference = dword:1\n"
            "keyword.RxDefaultChannel = dword:2\n");
    // The default queue takes slot 0 though its channel is 2. The others are named after their own
    // channels, which is why RX2 is absent.
    EXPECT_EQ(rxQueueNames(), (std::vector<std::string>{"RX_DEFAULT", "RX0", "RX1", "RX3"}));
    EXPECT_EQ(context().rxQueues[0]->params.channel, 2u);
}

// A keyword of zero still leaves one control block on each side.
TEST_F(Qe1677QueueTest, NoControlBlocksCountAsOne) {
    bringUp("keyword.MaxTCBs = dword:0\nkeyword.MaxRCBs = dword:0\n");
    EXPECT_EQ(context().txQueues[0]->freeTcbs.count, 1u);
    EXPECT_EQ(context().rxQueues[0]->posted.count, 1u);
}

std::uint32_t messagesKept(const PcieAdapter& adapter) {
    const auto* info = static_cast<const kern::ndis::IoInterruptMessageInfo*>(adapter.messageInfo);
    // Without message information the count is 0, so nothing is read through a null pointer.
    return info ? info->messageCount : 0;
}

// Of the 8 messages the device offers, two go to all four processors and the other six get a copy
// for each: 2 + 6 * 4 = 26 granted. The keyword limits only how many are kept.
TEST_F(Qe1677QueueTest, MessagesKeptUpToTheKeyword) {
    bringUp("");
    EXPECT_EQ(context().messageInterrupts, 1u);
    EXPECT_EQ(messagesKept(context()), 8u);
    stopBus();
    bringUp("keyword.MaxMessageIds = dword:4\n");
    EXPECT_EQ(messagesKept(context()), 4u);
    // The arrays cover what NDIS granted: on four processors, the 26 messages the driver asked
    // for.
    EXPECT_EQ(context().messageCount, 26u);
}

TEST_F(Qe1677QueueTest, LineInterruptWithoutMsix) {
    bringUp("msix_entries = 0\n");
    EXPECT_EQ(context().messageInterrupts, 0u);
    EXPECT_FALSE(context().messageInfo);
    EXPECT_TRUE(context().hasLineInterrupt);
}

TEST_F(Qe1677QueueTest, MessagesRefusedByTheMachineWideParameter) {
    powerOn(oneAdapter());
    // Set between power-on and bus start, so the value is there when the driver starts; bringUp
    // leaves no room for this step.
    ASSERT_TRUE(kern::setRegistryValue("\\Registry\\Machine\\Software\\Orvane\\Qe1677",
                                       "DisableMsiMsix", std::uint32_t{1}));
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    ASSERT_TRUE(ndisAdapter());
    EXPECT_EQ(context().messageInterrupts, 0u);
    EXPECT_FALSE(context().messageArrays);
}

}  // namespace
}  // namespace qe1677::test
