// Faults under traffic: refused DMA, a register read timing out, frames lost or damaged on the
// wire, the cable pulled, a reset, removal and surprise removal. Every list completes once,
// success only for frames that went out, nothing damaged is indicated, traffic flows again and
// nothing is left allocated.

#include <algorithm>
#include <functional>
#include <set>

#include "tests/drivers/qe1677_datapath/DatapathFixture.h"

#include "kernel/Context.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "sim/Clock.h"
#include "sim/phy/Phy.h"
#include "sim/phy/Wire.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

constexpr int kBurst = 24;
// With MSI-X, and with the line interrupt only.
constexpr const char* kInterrupts[] = {"", "msix_entries = 0\n"};

struct FaultCase {
    const char* name;
    std::function<void(sim::PcieController&)> inject;
    bool sentFramesReturn;  // a loopback returns every frame that completed with success
    int resets;
    int lineResets = resets;  // with the line interrupt
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Qe1677DatapathFaultTest : public Qe1677DatapathTest,
                                public ::testing::WithParamInterface<FaultCase> {
protected:
    std::vector<ndis::SendList> burst(std::uint8_t seed, std::vector<Bytes>& frames) const {
        std::vector<ndis::SendList> lists;
        for (int i = 0; i < kBurst; ++i) {
            frames.push_back(frameToSelf(100 + 37 * i, static_cast<std::uint8_t>(seed + i)));
            lists.push_back(oneFrame(frames.back()));
        }
        return lists;
    }

    // Waits until the adapter runs with its link again, after whatever reset the fault caused.
    void waitForRecovery() {
        ASSERT_TRUE(kern::waitUntil(
            [&] {
                return !context().anyFlag(flag::kResetting | flag::kResetNeeded | flag::kLinkDown) &&
                       context().lastMediaState == kMediaConnected &&
                       ndis::adapterState(ndisAdapter()) == ndis::AdapterState::Running;
            },
            sim::clock().now() + 30 * sim::kSecond, "recovery"));
    }
};

TEST_P(Qe1677DatapathFaultTest, TrafficSurvivesAndFlowsAgain) {
    for (const char* interrupts : kInterrupts) {
        SCOPED_TRACE(interrupts);
        binding_.reset();
        up(std::string("traffic = loopback\n") + interrupts);
        std::vector<Bytes> sent;
        const std::vector<ndis::SendList> lists = burst(0, sent);
        GetParam().inject(nic());
        const std::vector<int> ids = binding_->send(lists);
        binding_->waitForSends();
        run(3000);  // a DMA error asks for a reset at the next watchdog second
        waitForRecovery();
        // A refused DMA or a read that timed out stops a channel: the driver asks for one reset.
        EXPECT_EQ(askedResets(), *interrupts ? GetParam().lineResets : GetParam().resets);

        // Each list completed once.
        std::multiset<int> completed;
        for (const ndis::SendCompletion& c : binding_->completions()) completed.insert(c.id);
        for (int id : ids) EXPECT_EQ(completed.count(id), 1u) << "list " << id;
        // Only whole frames were indicated, each one that was sent.
        const std::set<Bytes> sentSet(sent.begin(), sent.end());
        for (const Bytes& frame : receivedFrames()) EXPECT_TRUE(sentSet.count(frame)) << frame.size();
        if (GetParam().sentFramesReturn) {
            const std::vector<Bytes> received = receivedFrames();
            const std::set<Bytes> receivedSet(received.begin(), received.end());
            for (const ndis::SendCompletion& c : binding_->completions()) {
                const auto at = std::find(ids.begin(), ids.end(), c.id);
                if (c.status == ndis::status::kSuccess && at != ids.end()) {
                    EXPECT_TRUE(receivedSet.count(sent[static_cast<std::size_t>(at - ids.begin())]))
                        << "list " << c.id << " completed with success but never went out";
                }
            }
        }

        // Traffic flows again.
        std::vector<Bytes> again;
        const std::size_t before = receivedFrames().size();
        EXPECT_EQ(sendAndWait(burst(100, again)),
                  std::vector<ndis::NdisStatus>(kBurst, ndis::status::kSuccess));
        run(20);
        const std::vector<Bytes> all = receivedFrames();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), again);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Qe1677DatapathFaultTest,
    ::testing::Values(
        FaultCase{"DescriptorFetchFails",
                  [](sim::PcieController& c) { c.injectFault(sim::PcieFault::DescriptorFetchFails); }, true, 1},
        FaultCase{"BufferReadFails",
                  [](sim::PcieController& c) { c.injectFault(sim::PcieFault::BufferReadFails); }, true, 1},
        FaultCase{"WriteBackFails",
                  [](sim::PcieController& c) { c.injectFault(sim::PcieFault::WriteBackFails); }, false, 1},
        FaultCase{"DataWriteFails",
                  [](sim::PcieController& c) { c.injectFault(sim::PcieFault::DataWriteFails); }, false, 1},
        // With MSI-X the read that times out is the DPC's status read, whose all ones include the
        // DMA event; with the line interrupt it is the ISR's, whose all ones only claim the
        // interrupt, and the DPC reads the status anew.
        FaultCase{"RegisterReadTimeout",
                  // Raised on the default vector (0), whose handler reads the interrupt status
                  // first: the transmit queue's own message reads no register.
                  [](sim::PcieController& c) {
                      c.injectFault(sim::PcieFault::RegisterReadTimeout);
                      c.spuriousInterrupt(0);
                  },
                  false, 1, 0},
        FaultCase{"FrameLostOnTheWire",
                  [](sim::PcieController& c) { c.phy().wire().dropFrame(sim::WireDirection::ToPartner, 3); }, false, 0},
        FaultCase{"FcsDamagedOnTheWire",
                  [](sim::PcieController& c) { c.phy().wire().corruptFcs(sim::WireDirection::FromPartner, 5); }, false, 0},
        FaultCase{"LinkLostDuringAFrame",
                  [](sim::PcieController& c) { c.phy().wire().dropLinkDuring(sim::WireDirection::ToPartner, 4); }, false, 0},
        FaultCase{"CableUnpluggedAndReplugged",
                  [](sim::PcieController& c) {
                      c.phy().unplug();
                      c.phy().plug();
                  },
                  false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A reset asked for while frames are queued, mapped and on the ring: they complete, and traffic
// flows again once the link is back.
TEST_F(Qe1677DatapathFaultTest, AResetUnderTrafficCompletesEveryList) {
    up("traffic = loopback\nkeyword.MaxTCBs = dword:4\n");
    ndis::setScatterGatherAsynchronous(ndisAdapter(), true);
    std::vector<Bytes> sent;
    const std::vector<int> ids = binding_->send(burst(0, sent));
    EXPECT_EQ(ndis::resetAdapter(ndisAdapter()).status, ndis::status::kSuccess);
    binding_->waitForSends();
    EXPECT_EQ(binding_->completions().size(), ids.size());
    waitForRecovery();
    std::vector<Bytes> again;
    EXPECT_EQ(sendAndWait(burst(50, again)),
              std::vector<ndis::NdisStatus>(kBurst, ndis::status::kSuccess));
}

// Removal and surprise removal with frames queued, mapped, on the ring and held by the protocol:
// every list completes once, and the halt finds nothing left (the machine stops otherwise).
TEST_F(Qe1677DatapathFaultTest, RemovalWithFramesInFlightLeavesNothing) {
    for (const char* interrupts : kInterrupts) {
        for (const bool surprise : {false, true}) {
            SCOPED_TRACE(std::string(interrupts) + (surprise ? "surprise" : ""));
            binding_.reset();
            up(std::string("traffic = loopback\nkeyword.MaxTCBs = dword:4\n") + interrupts);
            ndis::setScatterGatherAsynchronous(ndisAdapter(), true);
            std::vector<Bytes> first;
            sendAndWait(burst(0, first));
            run(5);
            binding_->holdReceives(true);
            std::vector<Bytes> more;
            sendAndWait(burst(30, more));
            run(1);
            std::vector<Bytes> inFlight;
            const std::vector<int> ids = binding_->send(burst(60, inFlight));
            if (surprise) {
                kern::surpriseRemovePciDevice(device());
            } else {
                // The removal takes back what the protocol holds; it keeps nothing indicated later.
                binding_->holdReceives(false);
                stopBus();
            }
            std::multiset<int> completed;
            for (const ndis::SendCompletion& c : binding_->completions()) completed.insert(c.id);
            for (int id : ids) EXPECT_EQ(completed.count(id), 1u) << (surprise ? "surprise " : "") << id;
            binding_.reset();
            stopBus();
            EXPECT_TRUE(poolLeft().empty());
        }
    }
}

// The protocol pauses the adapter with frames queued, mapped and on the ring: the pause waits
// until every list is back, each once; after the restart traffic flows again.
TEST_F(Qe1677DatapathFaultTest, PauseAndRestartWithFramesInFlight) {
    for (const char* interrupts : kInterrupts) {
        SCOPED_TRACE(interrupts);
        binding_.reset();
        up(std::string("traffic = loopback\nkeyword.MaxTCBs = dword:4\n") + interrupts);
        ndis::setScatterGatherAsynchronous(ndisAdapter(), true);
        std::vector<Bytes> sent;
        const std::vector<int> ids = binding_->send(burst(0, sent));
        run(1);
        EXPECT_EQ(binding_->pause(), ndis::status::kSuccess);
        EXPECT_EQ(binding_->sendsOutstanding(), 0);
        std::multiset<int> completed;
        for (const ndis::SendCompletion& c : binding_->completions()) completed.insert(c.id);
        for (int id : ids) EXPECT_EQ(completed.count(id), 1u) << id;
        const std::set<Bytes> sentSet(sent.begin(), sent.end());
        for (const Bytes& frame : receivedFrames()) EXPECT_TRUE(sentSet.count(frame)) << frame.size();
        // While paused nothing reaches the miniport, and nothing comes up from it: the pause
        // waits only for the sends, so looped-back frames may still sit in the receive ring, and
        // the paused driver drops them. (Left unhandled until the restart they would be
        // indicated after it, as frames that arrived before the pause may be.)
        EXPECT_EQ(sendAndWait({oneFrame(frameToSelf(60, 9))}), std::vector<ndis::NdisStatus>{ndis::status::kPaused});
        const std::size_t before = receivedFrames().size();
        run(20);
        EXPECT_EQ(receivedFrames().size(), before);
        EXPECT_EQ(binding_->restart(), ndis::status::kSuccess);
        std::vector<Bytes> again;
        EXPECT_EQ(sendAndWait(burst(50, again)), std::vector<ndis::NdisStatus>(kBurst, ndis::status::kSuccess));
        run(20);
        const std::vector<Bytes> all = receivedFrames();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), again);
    }
}

}  // namespace
}  // namespace qe1677::test
