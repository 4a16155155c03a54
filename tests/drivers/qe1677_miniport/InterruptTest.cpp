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

TEST_F(Qe1677InterruptTest, DefaultMessageRunsItsDpc) {
    bringUp("");
    const PcieAdapter& adapter = context();
    // Every message the bus granted targets all processors: the transmit queue finds one of its
    // own, the receive queue (asking for one processor) shares the default message.
    EXPECT_NE(adapter.txQueues[0]->message, adapter.defaultMessage);
    EXPECT_EQ(adapter.rxQueues[0]->message, adapter.defaultMessage);
    EXPECT_EQ(adapter.messageSourceMask[adapter.defaultMessage], 0x0F000400u);
    EXPECT_EQ(adapter.messageSourceMask[adapter.txQueues[0]->message], 0x00010000u);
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

}  // namespace
}  // namespace qe1677::test
