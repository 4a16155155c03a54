// Interrupts reaching the driver: which are claimed and which get their DPC.

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Context.h"

namespace qe1677::test {
namespace {

class Qe1677InterruptTest : public MiniportTest {
protected:
    void bringUp(std::string_view lines) {
        powerOn(oneAdapter(lines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
        ASSERT_EQ(kern::ndis::adapterState(ndisAdapter()), kern::ndis::AdapterState::Running);
    }
    // Contexts whose name ends in `kind` ("interrupt", "DPC") that started since the log was
    // cleared.
    static int started(std::string_view kind) {
        int count = 0;
        for (const kern::ContextEvent& e : kern::contextLog()) {
            if (e.what == kern::ContextEvent::What::Start && e.name.ends_with(kind)) ++count;
        }
        return count;
    }
    void interruptOnce(unsigned vector) {
        kern::clearContextLog();
        nic().spuriousInterrupt(vector);
        kern::sleepFor(sim::kMillisecond);
    }
};

TEST_F(Qe1677InterruptTest, LineInterruptWithoutPendingStatusIsNotClaimed) {
    bringUp("msix_entries = 0\n");
    interruptOnce(0);
    EXPECT_EQ(started(" interrupt"), 1);
    EXPECT_EQ(started(" DPC"), 0);
}

// A DPC that runs once the adapter halts or enters low power finds its interrupts turned off by
// the shutdown or the power transition, and leaves them off. Without either, the DPC turns them
// on again.
TEST_F(Qe1677InterruptTest, ADpcLeavesInterruptsOffWhenHaltingOrEnteringLowPower) {
    bringUp("msix_entries = 0\n");
    PcieAdapter& adapter = context();
    const struct {
        const char* what;
        std::uint32_t flags;
        bool enabled;
    } rows[] = {
        {"halting", flag::kHalting, false},
        {"surprise removed", flag::kSurpriseRemoved, false},
        {"entering low power", flag::kLowPowerTransition, false},
        {"running", 0, true},
    };
    for (const auto& r : rows) {
        MpDisableInterrupt(&adapter);
        adapter.setFlags(r.flags);
        kern::ndis::ReceiveThrottleParameters throttle;
        MpDpc(&adapter, nullptr, &throttle, nullptr);
        const std::uint64_t enables = nic().barAddress(sim::PcieBar::Registers) + 0x788;
        EXPECT_EQ(nic().memoryRead32(enables) & 1, r.enabled ? 1u : 0u) << r.what;  // the master enable
        adapter.clearFlags(r.flags);
    }
}

// The same for the DPC of each message: its vector stays masked.
TEST_F(Qe1677InterruptTest, AMessageDpcLeavesItsVectorMaskedWhenHaltingOrEnteringLowPower) {
    bringUp("");
    PcieAdapter& adapter = context();
    const std::uint64_t unmasked = nic().barAddress(sim::PcieBar::Registers) + 0x794;
    for (const std::uint32_t message : {adapter.defaultMessage, adapter.txQueues[0]->message}) {
        const std::uint32_t bit = 1u << adapter.messageVector[message];
        for (const std::uint32_t flags : {flag::kHalting, flag::kLowPowerTransition, 0u}) {
            MpDisableMessageInterrupt(&adapter, message);
            adapter.setFlags(flags);
            kern::ndis::ReceiveThrottleParameters throttle;
            MpMessageDpc(&adapter, message, nullptr, &throttle, nullptr);
            EXPECT_EQ((nic().memoryRead32(unmasked) & bit) != 0, flags == 0) << message << " " << flags;
            adapter.clearFlags(flags);
        }
    }
}

TEST_F(Qe1677InterruptTest, DefaultMessageRunsItsDpc) {
    bringUp("");
    const PcieAdapter& adapter = context();
    // The first two messages target every processor, the later ones one each: the default
    // message takes the first, the transmit queue (asking for all processors) the second, the
    // receive queue (asking for one) a message of its own.
    EXPECT_NE(adapter.rxQueues[0]->message, adapter.defaultMessage);
    EXPECT_NE(adapter.txQueues[0]->message, adapter.defaultMessage);
    EXPECT_EQ(adapter.messageSourceMask[adapter.defaultMessage], 0x0E000400u);
    EXPECT_EQ(adapter.messageSourceMask[adapter.txQueues[0]->message], 0x00010000u);
    EXPECT_EQ(adapter.messageSourceMask[adapter.rxQueues[0]->message], 0x01000000u);
    interruptOnce(adapter.defaultVector);
    EXPECT_EQ(started(" interrupt"), 1);
    EXPECT_EQ(started(" DPC"), 1);
}

TEST_F(Qe1677InterruptTest, DefaultMessageChosenByKeyword) {
    bringUp("keyword.DefaultMessageId = dword:5\nkeyword.DefaultMsiHwVector = dword:0\n");
    const PcieAdapter& adapter = context();
    EXPECT_EQ(adapter.defaultMessage, 5u);
    EXPECT_EQ(adapter.defaultVector, 0u);
    EXPECT_EQ(adapter.messageVector[5], 0u);
    interruptOnce(0);  // vector 0 now sends message 5
    EXPECT_EQ(started(" DPC"), 1);
}

// A DMA channel error reaches the DPC of the line or the default message: the channel's error
// status is cleared there, and the next watchdog second asks NDIS for one reset, which NDIS then
// carries out; nothing asks again.
TEST_F(Qe1677InterruptTest, ChannelErrorClearsTheStatusAndLeadsToExactlyOneReset) {
    struct Row {
        const char* lines;
        bool transmit;
        unsigned channel;
        std::uint32_t bits, status;
    };
    for (const Row& r : {Row{"msix_entries = 0\n", false, 2, 0x40, 0xCE0},
                         Row{"", true, 0, 0x81, 0xD60}, Row{"", false, 0, 0x20, 0xC60}}) {
        SCOPED_TRACE(::testing::Message() << r.lines << " status " << std::hex << r.status);
        bringUp(std::string(r.lines) + "partner = 1000fd\n");
        kern::sleepFor(3 * sim::kSecond);  // link up, the watchdog beating
        kern::sleepFor(100 * sim::kMillisecond);
        kern::clearContextLog();
        nic().raiseChannelError(r.transmit, r.channel, r.bits);
        kern::sleepFor(sim::kMillisecond);
        EXPECT_EQ(started(" DPC"), 1);
        EXPECT_EQ(MacRegister(context(), r.status), 0u);
        EXPECT_EQ(MacRegister(context(), 0x780) & 0x400, 0u);
        EXPECT_TRUE(context().anyFlag(flag::kResetNeeded));
        EXPECT_EQ(askedResets(), 0);  // not from the DPC itself

        kern::sleepFor(2 * sim::kSecond);  // the next watchdog second, or hang check
        EXPECT_EQ(askedResets(), 1);
        kern::sleepFor(10 * sim::kSecond);
        EXPECT_EQ(askedResets(), 1);
        const auto results = kern::ndis::requestedResetResults(ndisAdapter());
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, kern::ndis::status::kSuccess);
        EXPECT_FALSE(context().anyFlag(flag::kResetPendingOrRunning));
        stopBus();
    }
}

// Three messages, four receive queues. The messages target one processor each, as a driver that
// asks for one message per processor gets them: the default message falls back to message 0,
// the second and third receive queues get messages 1 and 2 of their own, and the first and
// fourth (whose processors have no free message) and the transmit queue stay on the default
// message, whose DPC serves them.
TEST_F(Qe1677InterruptTest, ThreeMessagesForFourReceiveQueues) {
    bringUp("keyword.*VMQ = dword:1\nkeyword.*RssOrVmqPreference = dword:1\n"
            "keyword.MaxMessageIds = dword:3\n");
    PcieAdapter& adapter = context();
    auto* info = static_cast<kern::ndis::IoInterruptMessageInfo*>(adapter.messageInfo);
    ASSERT_EQ(info->messageCount, 3u);
    ASSERT_EQ(adapter.rxQueueCount, 4u);
    for (std::uint32_t m = 0; m < 3; ++m) info->messageInfo[m].targetProcessorSet = 1u << m;
    for (RxQueue* q : adapter.rxQueues) q->message = adapter.messageCount;
    adapter.txQueues[0]->message = adapter.messageCount;
    ASSERT_EQ(SetupInterruptVectors(adapter), kern::ndis::status::kSuccess);

    EXPECT_EQ(adapter.defaultMessage, 0u);
    EXPECT_EQ(adapter.defaultVector, 0u);
    const std::uint32_t rxMessages[] = {adapter.rxQueues[0]->message, adapter.rxQueues[1]->message,
                                        adapter.rxQueues[2]->message, adapter.rxQueues[3]->message};
    EXPECT_EQ(rxMessages[0], 0u);
    EXPECT_EQ(rxMessages[1], 1u);
    EXPECT_EQ(rxMessages[2], 2u);
    EXPECT_EQ(rxMessages[3], 0u);
    EXPECT_EQ(adapter.txQueues[0]->message, 0u);
    const std::uint32_t ownBits =
        adapter.rxQueues[1]->params.interruptBit | adapter.rxQueues[2]->params.interruptBit;
    EXPECT_EQ(adapter.messageSourceMask[0], 0x0F010400u & ~ownBits);
    EXPECT_EQ(adapter.messageSourceMask[1], adapter.rxQueues[1]->params.interruptBit);
    EXPECT_EQ(adapter.messageSourceMask[2], adapter.rxQueues[2]->params.interruptBit);
    EXPECT_EQ(adapter.rxQueues[3]->softwareClear, 1u);
    // The fourth queue's channel is on the default vector in the receive vector map, and that
    // vector reaches the default message's DPC, which has no per-queue handler.
    const std::uint32_t channel = adapter.rxQueues[3]->params.channel;
    const std::uint32_t vector = (MacRegister(adapter, 0x7A0) >> (4 * channel)) & 0xF;
    EXPECT_EQ(vector, 0u);
    EXPECT_EQ(adapter.messageHandler[0], 0u);
    interruptOnce(vector);
    EXPECT_EQ(started(" interrupt"), 1);
    EXPECT_EQ(started(" DPC"), 1);
}

}  // namespace
}  // namespace qe1677::test
