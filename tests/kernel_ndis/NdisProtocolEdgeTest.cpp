// The protocol edge: a binding on the test miniport sends and receives lists, makes OID
// requests and gets status indications, with NDIS's rules of who owns each list checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Power.h"
#include "kernel/Registry.h"
#include "kernel/ndis/Protocol.h"
#include "tests/kernel_ndis/NdisFixture.h"

namespace ndistest {
namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

// Exercises NDIS from the protocol side, with a ProtocolBinding above the test miniport and both
// ends recording what reaches them. A test scripts the miniport, calls start to bring up the
// adapter and open the binding, then sends, makes requests or has the miniport indicate; settle
// lets simulated time pass so that queued DPCs and work items run. The results are read from the
// binding and from testmp::state(). finish closes the binding before it removes the adapter and
// checks that the pool is empty; tests that remove the adapter under an open binding do these
// steps themselves. The derived fixtures add system power, selective suspend and misuse that stops
// the machine.
class NdisProtocolEdgeTest : public NdisTest {
protected:
    void start(testmp::SendCompletion completion = testmp::SendCompletion::AtOnce) {
        testmp::state().script.sendCompletion = completion;
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        binding_ = ndis::ProtocolBinding::open(adapter());
        ASSERT_TRUE(binding_);
    }
    // The length matters where the miniport completes 5 ms later: a microsecond delivers queued
    // work but leaves such a send or request outstanding.
    void settle(sim::Nanos time = sim::kMillisecond) { kern::sleepFor(time); }
    void finish() {
        binding_.reset();
        removeAdapter();
        EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
    }
    // The pieces are the lengths of the leading MDLs and what is left of the bytes goes into a
    // last one; with no pieces the frame is a single MDL. The back fill is spare room ahead of the
    // data in the first.
    static ndis::SendList frame(Bytes bytes, std::vector<std::uint32_t> pieces = {}, std::uint32_t backFill = 0) {
        ndis::SendList list;
        list.frames.push_back({std::move(bytes), std::move(pieces), backFill});
        return list;
    }
    // All queries answer into the same member, which outlives the call, so answer_ holds whatever
    // was written last. The caller keeps the returned request alive until it completes.
    ndis::OidRequest query(ndis::Oid oid) {
        ndis::OidRequest request;
        request.oid = oid;
        request.informationBuffer = &answer_;
        request.informationBufferLength = sizeof answer_;
        return request;
    }

    std::unique_ptr<ndis::ProtocolBinding> binding_;
    std::uint32_t answer_ = 0;
};

TEST_F(NdisProtocolEdgeTest, SentListsReachTheMiniportWithTheProtocolsBytesAndComeBackOnce) {
    start();
    // Nine bytes cut as 2 and 3 leave 4 for the last MDL, and the 14 bytes of back fill make the
    // first 14 + 2 = 16. The miniport must see the nine bytes without the fill.
    ndis::SendList split = frame({1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3}, 14);  // MDLs of 16, 3, 4 bytes
    split.frames.push_back({{0xAA, 0xBB}, {}, 0});                            // a second net buffer
    split.info[static_cast<std::size_t>(ndis::NblInfo::TcpIpChecksum)] =
        ndis::checksum_info::kIsIpv4 | ndis::checksum_info::kTcpChecksum;
    split.info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)] = ndis::ieee8021q_info::make(3, 100);
    // An id is given to each list, not to each frame: two lists get 1 and 2, although three frames
    // go down.
    EXPECT_EQ(binding_->send({split, frame({0x55})}), (std::vector<int>{1, 2}));

    const auto& sent = testmp::state().sent;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(sent[1].bytes, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(sent[2].bytes, (Bytes{0x55}));
    // The IPv4 flag is bit 0 and the TCP checksum flag bit 2, together 0x5.
    EXPECT_EQ(sent[0].checksum, 0x5u);
    // The priority sits in the low bits and the VLAN ID starts at bit 4: 3 + 100 * 16 = 1603.
    EXPECT_EQ(sent[0].vlan, (3u | 100u << 4));
    EXPECT_EQ(sent[0].sendFlags, 0u);  // sent at PASSIVE level
    // The two frames of the first list come back as one completion, because ownership moves by
    // list.
    ASSERT_EQ(binding_->completions().size(), 2u);
    EXPECT_EQ(binding_->completions()[0].id, 1);
    EXPECT_EQ(binding_->completions()[1].status, ndis::status::kSuccess);
    EXPECT_EQ(binding_->sendsOutstanding(), 0);
    finish();
}

TEST_F(NdisProtocolEdgeTest, CancellingSendsReachesTheMiniportsCancelSendHandler) {
    start();
    int id = 0;
    // Only the address serves as the cancel ID; the handler must be given the very same pointer.
    binding_->cancelSends(&id);
    EXPECT_EQ(testmp::state().cancelIds, (std::vector<void*>{&id}));
    binding_.reset();
    removeAdapter();
}

TEST_F(NdisProtocolEdgeTest, ReceivedListsComeBackThroughTheReturnHandlerAfterTheIndication) {
    start();
    // Each inner vector becomes a list of its own with one frame, so the binding must see two
    // lists.
    testmp::indicateReceives({{1, 2, 3}, {4, 5}}, 0);
    settle();
    const auto& received = binding_->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].frames, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(received[1].frames, (std::vector<Bytes>{{4, 5}}));
    EXPECT_EQ(received[0].receiveFlags, ndis::receive_flags::kDispatchLevel);
    EXPECT_EQ(received[0].nblFlags, ndis::nbl_flags::kIsIpv4);
    EXPECT_EQ(received[0].sourceHandle, adapter());
    // The tag laid out as for sends: priority 5 and VLAN 42 give 5 + 42 * 16 = 677.
    EXPECT_EQ(received[0].info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)], (5u | 42u << 4));
    EXPECT_EQ(testmp::state().receivesReturned, 2);
    EXPECT_EQ(testmp::state().returnFlags, ndis::kReturnFlagsDispatchLevel);  // returned from a DPC
    finish();
}

TEST_F(NdisProtocolEdgeTest, AResourcesIndicationIsConsumedInTheCallAndNeverReturned) {
    start();
    binding_->holdReceives(true);  // a protocol that would keep what it may keep
    testmp::indicateReceives({{9, 8, 7}}, ndis::receive_flags::kResources);
    // Longer than the usual millisecond, so that a wrongly returned list would have time to show
    // up.
    settle(10 * sim::kMillisecond);
    ASSERT_EQ(binding_->received().size(), 1u);
    EXPECT_EQ(binding_->received()[0].frames[0], (Bytes{9, 8, 7}));
    // Zero although holding is on: with the resources flag the list stays the miniport's, so the
    // binding copies the bytes during the call and keeps nothing.
    EXPECT_EQ(binding_->receivesHeld(), 0);
    EXPECT_EQ(testmp::state().receivesReturned, 0);
    finish();  // the miniport freed the list itself: nothing is left in the pool
}

TEST_F(NdisProtocolEdgeTest, PauseWaitsForSendsAndIndicatedListsToComeBack) {
    start(testmp::SendCompletion::Later);
    binding_->send({frame({1})});
    binding_->holdReceives(true);
    testmp::indicateReceives({{2}}, 0);
    // One microsecond lets the receive arrive while the send, which takes 5 ms, is still out, so
    // the pause below has both to wait for.
    settle(sim::kMicrosecond);
    ASSERT_EQ(binding_->receivesHeld(), 1);
    // The protocol hands its list back 8 ms from now; the send completes 5 ms after it was sent.
    kern::queueContext(kern::ContextKind::WorkItem, "late return", [this] {
        // The sleep blocks only this work item, so the test goes on to call pause while the list
        // is still held.
        kern::sleepFor(8 * sim::kMillisecond);
        binding_->returnReceives();
    });
    const sim::Nanos before = sim::clock().now();
    testmp::state().calls.clear();
    EXPECT_EQ(binding_->pause(), ndis::status::kSuccess);
    // The two waits overlap, so the later one decides: 8 ms for the held list, against 5 ms for
    // the send.
    EXPECT_GE(sim::clock().now() - before, 8 * sim::kMillisecond);
    EXPECT_EQ(binding_->completions().size(), 1u);
    EXPECT_EQ(testmp::state().receivesReturned, 1);
    EXPECT_EQ(testmp::state().calls, (std::vector<std::string>{"pause"}));

    // Paused: NDIS completes a send itself, without the miniport.
    binding_->send({frame({3})});
    ASSERT_EQ(binding_->completions().size(), 2u);
    EXPECT_EQ(binding_->completions()[1].status, ndis::status::kPaused);
    // Still 1: the refused frame got a completion from NDIS but never reached the miniport.
    EXPECT_EQ(testmp::state().sent.size(), 1u);
    EXPECT_EQ(binding_->restart(), ndis::status::kSuccess);
    binding_->send({frame({4})});
    // After the restart the miniport again completes 5 ms late, so the send must be waited for
    // before the binding goes.
    binding_->waitForSends();
    // The first frame and the one sent after the restart; the one sent while paused is not made up
    // for.
    EXPECT_EQ(testmp::state().sent.size(), 2u);
    finish();
}

TEST_F(NdisProtocolEdgeTest, ASendOutstandingAtRemovalCompletesBeforeThePause) {
    start(testmp::SendCompletion::Later);
    binding_->send({frame({1})});
    testmp::state().calls.clear();
    // The binding is still open here, so the removal itself has to wait for the send.
    removeAdapter();
    ASSERT_EQ(binding_->completions().size(), 1u);
    EXPECT_EQ(binding_->completions()[0].status, ndis::status::kSuccess);
    // The send went out in the first millisecond of simulated time, so the clock reads 5 once its
    // completion has been waited for; the division drops the microseconds of the start.
    EXPECT_EQ(sim::clock().now() / sim::kMillisecond, 5);
    EXPECT_EQ(testmp::state().calls, (std::vector<std::string>{"pause", "halt 0", "remove device", "unload"}));
    // The binding outlives its adapter here and is closed by hand, since finish would remove the
    // adapter a second time.
    binding_.reset();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisProtocolEdgeTest, StatusIndicationsReachTheBinding) {
    start();
    testmp::indicateStatus(ndis::status::kMediaDisconnect, {});
    // A status with a buffer after one without: the bytes must arrive unchanged, and the two in
    // the order they were indicated.
    testmp::indicateStatus(ndis::status::kLinkState, {0x80, 1, 40, 0, 2});
    settle();
    ASSERT_EQ(binding_->statuses().size(), 2u);
    EXPECT_EQ(binding_->statuses()[0].statusCode, ndis::status::kMediaDisconnect);
    EXPECT_EQ(binding_->statuses()[1].statusCode, ndis::status::kLinkState);
    EXPECT_EQ(binding_->statuses()[1].buffer, (Bytes{0x80, 1, 40, 0, 2}));
    finish();
}

TEST_F(NdisProtocolEdgeTest, TwoRequestsAtOnceReachTheMiniportOneAfterTheOther) {
    start();
    std::vector<ndis::NdisStatus> results;
    std::vector<ndis::OidRequest> requests{query(testmp::kOidLater), query(testmp::kOidLater)};
    // The work items refer to the elements of the vector, so it must not grow or go away until
    // both requests are done.
    for (ndis::OidRequest& r : requests) {
        kern::queueContext(kern::ContextKind::WorkItem, "request", [&] { results.push_back(binding_->request(r)); });
    }
    settle(sim::kMicrosecond);  // the first is at the miniport, the second waits
    ndis::OidRequest now = query(testmp::kOidAnswered);
    EXPECT_EQ(binding_->request(now), ndis::status::kSuccess);  // queued behind the two
    EXPECT_EQ(answer_, 1500u);
    // The third request could only finish after these two, so both results are in without another
    // wait.
    EXPECT_EQ(results, (std::vector<ndis::NdisStatus>{ndis::status::kSuccess, ndis::status::kSuccess}));
    EXPECT_FALSE(testmp::state().oidsOverlapped);
    EXPECT_EQ(sim::clock().now() / sim::kMillisecond, 10);  // 5 ms each, one after the other
    finish();
}

TEST_F(NdisProtocolEdgeTest, AnOidPendingAtRemovalIsCancelledBeforeTheAdapterGoes) {
    start();
    // The miniport never completes this one by itself, so only a cancel can end it.
    ndis::OidRequest held = query(testmp::kOidNever);
    ndis::OidRequest waiting = query(testmp::kOidAnswered);
    std::vector<ndis::NdisStatus> results;
    kern::queueContext(kern::ContextKind::WorkItem, "held", [&] { results.push_back(binding_->request(held)); });
    kern::queueContext(kern::ContextKind::WorkItem, "waiting", [&] { results.push_back(binding_->request(waiting)); });
    // Lets both work items run: the first request is then at the miniport and the second behind it
    // in NDIS's queue.
    settle();
    testmp::state().calls.clear();
    removeAdapter();
    // The request at the miniport ends as aborted through its cancel handler; the queued one is
    // closed by NDIS, which is why a single "cancel oid" is recorded.
    EXPECT_EQ(results, (std::vector<ndis::NdisStatus>{ndis::status::kRequestAborted, ndis::status::kClosing}));
    EXPECT_EQ(testmp::state().calls,
              (std::vector<std::string>{"cancel oid", "pause", "halt 0", "remove device", "unload"}));
    // The binding object stays usable after the adapter has gone: it reports itself unbound and
    // refuses new requests.
    EXPECT_FALSE(binding_->bound());
    ndis::OidRequest after = query(testmp::kOidAnswered);
    EXPECT_EQ(binding_->request(after), ndis::status::kAdapterRemoved);
    binding_.reset();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

// ---- power

class NdisProtocolEdgePowerTest : public NdisProtocolEdgeTest {
protected:
    kern::NtStatus system(kern::SystemPowerState state) {
        // Sent to the top of the stack, above the physical device, so that NDIS sees the system
        // state and derives the device state from it.
        return kern::sendPowerRequest(kern::attachedDeviceTop(*pdo_), kern::kIrpMnSetPower,
                                      {kern::PowerStateType::System, static_cast<std::uint32_t>(state)});
    }
    // Must come before the system sleeps: without it no wait-wake request is armed on the way down
    // and a PME finds nobody waiting.
    void enableWake() {
        std::uint32_t magicPacket = 1;
        ndis::OidRequest request;
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = ndis::kOidPnpEnableWakeUp;
        request.informationBuffer = &magicPacket;
        request.informationBufferLength = 4;
        ASSERT_EQ(binding_->request(request), ndis::status::kSuccess);
    }
    // What the miniport heard, without the OID numbers.
    static Calls heard() {
        Calls calls;
        for (const std::string& c : testmp::state().calls) {
            // Only entries that begin with "oid " are dropped, so "cancel oid" and the power
            // entries stay.
            if (!c.starts_with("oid ")) calls.push_back(c);
        }
        return calls;
    }
    using D = kern::DevicePowerState;
};

TEST_F(NdisProtocolEdgePowerTest, SleepPausesAndSetsPowerAndAWakeBringsTheAdapterBack) {
    start();
    enableWake();
    testmp::state().calls.clear();
    EXPECT_EQ(system(kern::SystemPowerState::Sleeping3), kern::status::kSuccess);
    // Device states count from D0 = 1, so "set power 4" is D3. The pause comes first, while the
    // device can still finish its work.
    EXPECT_EQ(heard(), (Calls{"pause", "set power 4"}));
    EXPECT_EQ(ndis::devicePower(adapter()), D::D3);
    EXPECT_EQ(binding_->powerEvents(), (std::vector<D>{D::D3}));
    binding_->send({frame({1}), frame({2})});  // held while asleep
    settle();
    EXPECT_TRUE(testmp::state().sent.empty());
    // Held sends count as outstanding although the miniport has not seen them, because the
    // protocol does not have its lists back yet.
    EXPECT_EQ(binding_->sendsOutstanding(), 2);

    testmp::state().calls.clear();
    // True means that the PME completed an armed wait-wake request; that completion starts the way
    // back up.
    EXPECT_TRUE(kern::pmeReachedHost(*pdo_));
    settle();
    EXPECT_EQ(ndis::wakeCount(adapter()), 1);
    EXPECT_EQ(ndis::devicePower(adapter()), D::D0);
    // The reverse of the way down: power first, then the restart, as the miniport cannot run on a
    // device in D3.
    EXPECT_EQ(heard(), (Calls{"set power 1", "restart"}));
    EXPECT_EQ(binding_->powerEvents(), (std::vector<D>{D::D3, D::D0}));
    EXPECT_FALSE(kern::pmeReachedHost(*pdo_));  // the wake was used up
    // What was held went down after the restart, in order, and came back once each.
    ASSERT_EQ(testmp::state().sent.size(), 2u);
    EXPECT_EQ(testmp::state().sent[0].bytes, Bytes{1});
    EXPECT_EQ(testmp::state().sent[1].bytes, Bytes{2});
    binding_->send({frame({3})});
    // Two held sends and the new one, each completed exactly once.
    ASSERT_EQ(binding_->completions().size(), 3u);
    for (const auto& c : binding_->completions()) EXPECT_EQ(c.status, ndis::status::kSuccess);

    // The system's return to working finds the device in D0 already.
    testmp::state().calls.clear();
    EXPECT_EQ(system(kern::SystemPowerState::Working), kern::status::kSuccess);
    EXPECT_TRUE(heard().empty());
    // Asleep again, the adapter is removed: its wait-wake request is cancelled, nothing is left.
    system(kern::SystemPowerState::Sleeping3);
    finish();
}

TEST_F(NdisProtocolEdgePowerTest, WithoutWakeEnabledNoWaitWakeIsArmedAndTheSystemBringsItBack) {
    start();
    system(kern::SystemPowerState::Hibernate);
    // False because nothing was armed, so only the system's return to working can bring the device
    // back.
    EXPECT_FALSE(kern::pmeReachedHost(*pdo_));
    testmp::state().calls.clear();
    system(kern::SystemPowerState::Working);
    EXPECT_EQ(heard(), (Calls{"set power 1", "restart"}));
    EXPECT_EQ(ndis::wakeCount(adapter()), 0);
    finish();
}

TEST_F(NdisProtocolEdgePowerTest, AMiniportThatAskedForNoPauseOnSuspendIsNotPaused) {
    // Set before start, as the miniport states this wish when it initializes.
    testmp::state().script.noPauseOnSuspend = true;
    start();
    testmp::state().calls.clear();
    system(kern::SystemPowerState::Sleeping1);
    EXPECT_EQ(heard(), (Calls{"set power 4"}));
    // The adapter stays Running while its device is in D3, so the two states have to be looked at
    // separately.
    EXPECT_EQ(ndis::adapterState(adapter()), ndis::AdapterState::Running);
    system(kern::SystemPowerState::Working);
    // The calls were not cleared in between, so the list holds both ways; neither has a pause or a
    // restart in it.
    EXPECT_EQ(heard(), (Calls{"set power 4", "set power 1"}));
    finish();
}

TEST_F(NdisProtocolEdgePowerTest, SelectiveSuspendConfirmedGoesToLowPowerAndAWakeCancelsIt) {
    testmp::state().script.selectiveSuspend = true;
    start();
    testmp::state().calls.clear();
    // Pending means only that the idle cycle has begun; the steps down happen during settle.
    EXPECT_EQ(ndis::notifyIdle(adapter(), false), ndis::status::kPending);
    settle();
    // NDIS has the miniport arm for selective suspend (wake-up flag 0x10) before the way down.
    EXPECT_EQ(heard(), (Calls{"idle", "pm parameters 16", "pause", "set power 3"}));
    // "set power 3" is D2, a lighter sleep than the D3 of a sleeping system.
    EXPECT_EQ(ndis::devicePower(adapter()), D::D2);

    testmp::state().calls.clear();
    EXPECT_TRUE(kern::pmeReachedHost(*pdo_));  // armed for wake without a protocol asking
    settle();
    // The adapter is up and running before the miniport hears that the idle cycle is over, and the
    // wake-up flags are cleared last.
    EXPECT_EQ(heard(), (Calls{"set power 1", "restart", "cancel idle", "pm parameters 0"}));
    EXPECT_EQ(ndis::devicePower(adapter()), D::D0);

    // Activity before the miniport confirmed: only the cancel and its completion.
    testmp::state().calls.clear();
    EXPECT_EQ(ndis::notifyIdle(adapter(), false), ndis::status::kPending);
    // Called with no time in between, so the miniport's confirmation has not come yet and there is
    // no power change to undo.
    ndis::cancelIdle(adapter());
    settle();
    EXPECT_EQ(heard(), (Calls{"idle", "cancel idle"}));
    EXPECT_EQ(ndis::devicePower(adapter()), D::D0);
    finish();
}

// ---- NDIS's power path: held sends, selective suspend's idle timer

class NdisPowerTest : public NdisProtocolEdgePowerTest {
protected:
    // Selective suspend on, with `idleSeconds` of idle time (0: the key absent).
    void startSelectiveSuspend(const char* enabled, std::uint32_t idleSeconds) {
        testmp::state().script.selectiveSuspend = true;
        // A null pointer leaves the key absent, which is a different case from the string "0".
        // Both values are written before start, so that NDIS finds them when the adapter comes up.
        if (enabled) {
            ASSERT_TRUE(kern::setRegistryValue(driverKeyPath(), "*SelectiveSuspend", std::string(enabled)));
        }
        if (idleSeconds) {
            ASSERT_TRUE(kern::setRegistryValue(driverKeyPath(), "*SSIdleTimeout", idleSeconds));
        }
        start();
        // idleAt looks at the first recorded call, so the calls of the start must be gone.
        testmp::state().calls.clear();
    }
    std::int64_t nowMs() const { return sim::clock().now() / sim::kMillisecond; }
    // When the miniport was last told the adapter is idle, by waiting for it.
    std::int64_t idleAt() {
        // Needs the calls cleared beforehand: an old "idle" at the front would satisfy it at once.
        // If none comes within 30 s of simulated time the answer is -1.
        const auto told = [] { return !heard().empty() && heard().front() == "idle"; };
        kern::waitUntil(told, sim::clock().now() + 30 * sim::kSecond, "a test waiting for the idle notification");
        return told() ? nowMs() : -1;
    }
};

TEST_F(NdisPowerTest, SendsMadeWhileAsleepWithoutAPauseGoDownAfterD0AndARemovalCompletesThem) {
    testmp::state().script.noPauseOnSuspend = true;
    start();
    system(kern::SystemPowerState::Sleeping3);
    binding_->send({frame({7})});
    settle();
    EXPECT_TRUE(testmp::state().sent.empty());  // the adapter runs, but its device is in D3
    system(kern::SystemPowerState::Working);
    // No settle is needed: the held send goes down and completes before the power request returns.
    ASSERT_EQ(testmp::state().sent.size(), 1u);
    EXPECT_EQ(binding_->completions().back().status, ndis::status::kSuccess);

    system(kern::SystemPowerState::Sleeping3);
    binding_->send({frame({8})});
    removeAdapter();
    // The second frame never reached the miniport; the removal completes it from NDIS's own queue,
    // with the paused status.
    EXPECT_EQ(testmp::state().sent.size(), 1u);
    ASSERT_EQ(binding_->completions().size(), 2u);
    EXPECT_EQ(binding_->completions().back().status, ndis::status::kPaused);
    binding_.reset();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisPowerTest, IdleTimeWithoutSendsOrReceivesNotifiesAndASendBringsTheAdapterBack) {
    startSelectiveSuspend("1", 3);
    // A second of the idle time has passed when the receive comes. Had the receive not restarted
    // the count, the notification would follow after 2000 ms instead of 3000.
    settle(sim::kSecond);
    testmp::indicateReceives({{1}}, 0);  // activity: the idle time starts again
    const std::int64_t receivedAt = nowMs();
    EXPECT_EQ(idleAt() - receivedAt, 3000);
    settle();
    EXPECT_EQ(heard(), (Calls{"idle", "pm parameters 16", "pause", "set power 3"}));
    EXPECT_EQ(ndis::devicePower(adapter()), D::D2);

    testmp::state().calls.clear();
    // No PME is involved here: the send itself ends the idle cycle, and is held until the adapter
    // runs again.
    binding_->send({frame({9})});
    settle();
    EXPECT_EQ(heard(), (Calls{"set power 1", "restart", "cancel idle", "pm parameters 0"}));
    ASSERT_EQ(testmp::state().sent.size(), 1u);  // sent once the adapter ran again
    EXPECT_EQ(ndis::devicePower(adapter()), D::D0);

    // The cycle over, the idle time counts anew.
    testmp::state().calls.clear();
    const std::int64_t backAt = nowMs();  // within a millisecond of the cycle's end
    const std::int64_t idleAfter = idleAt() - backAt;
    // The count began up to a millisecond before backAt was read, and times are cut to whole
    // milliseconds, so 2999 is as right as 3000.
    EXPECT_GE(idleAfter, 2999);
    EXPECT_LE(idleAfter, 3000);
    finish();
}

// A send while the idle cycle's way down is still under way (the miniport has not yet completed
// OID_PNP_SET_POWER): the device goes down, and the cancel brings it back up and sends.
TEST_F(NdisPowerTest, ASendDuringTheIdleWayDownBringsTheAdapterBack) {
    // The miniport now completes its power requests 5 ms late, which leaves a span between "set
    // power 3" and its completion for the send to fall into.
    testmp::state().script.powerLater = true;
    startSelectiveSuspend("1", 3);
    ASSERT_GE(idleAt(), 0);
    const auto goingDown = [] {
        // Searches all of the calls, since other entries precede the one looked for.
        const Calls& calls = testmp::state().calls;
        return std::find(calls.begin(), calls.end(), "set power 3") != calls.end();
    };
    ASSERT_TRUE(kern::waitUntil(goingDown, sim::clock().now() + sim::kSecond, "a test waiting for the way down"));
    // The way down is not broken off; the send waits until the device has reached D2 and come back
    // to D0.
    binding_->send({frame({9})});
    settle(50 * sim::kMillisecond);  // each power request takes the miniport 5 ms
    // One list for both ways, as nothing was cleared since the start: each step appears once, so
    // the cycle ran down and up a single time.
    EXPECT_EQ(heard(), (Calls{"idle", "pm parameters 16", "pause", "set power 3", "set power 1", "restart",
                              "cancel idle", "pm parameters 0"}));
    EXPECT_EQ(ndis::devicePower(adapter()), D::D0);
    EXPECT_EQ(testmp::state().sent.size(), 1u);
    finish();
}

TEST_F(NdisPowerTest, SelectiveSuspendNeedsItsKeyTakesTenSecondsByDefaultAndAsksAgainAfterARefusal) {
    const struct {
        const char* enabled;
        std::int64_t firstIdleMs;  // -1: never within 30 s
    } cases[] = {{nullptr, -1}, {"0", -1}, {"1", 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled ? c.enabled : "absent");
        // GoogleTest runs SetUp and TearDown once for the whole test, so each case calls them by
        // hand to begin with a fresh kernel and driver key.
        TearDown();
        SetUp();
        // The timeout is left out, so the third case shows the default: 10000 ms.
        startSelectiveSuspend(c.enabled, 0);
        const std::int64_t startedAt = nowMs();
        const std::int64_t at = idleAt();
        // A -1 from idleAt is passed through rather than turned into a difference, so it can match
        // the -1 of the table.
        EXPECT_EQ(at < 0 ? -1 : at - startedAt, c.firstIdleMs);
        // Ends the cycle that was just begun, so that the removal in finish starts from an adapter
        // in D0.
        if (at >= 0) ndis::cancelIdle(adapter());
        finish();
    }

    // A miniport that fails the notification stays in D0 and is asked again an idle time later.
    TearDown();
    SetUp();
    testmp::state().script.idleStatus = ndis::status::kFailure;
    startSelectiveSuspend("1", 2);
    const std::int64_t first = idleAt();
    // Without this the old "idle" would still be at the front and idleAt would return the same
    // moment again.
    testmp::state().calls.clear();
    EXPECT_EQ(idleAt() - first, 2000);
    // A refused notification leads to no cancel, no wake-up flags and no power request, only to
    // another try after 2 s.
    EXPECT_EQ(heard(), (Calls{"idle"}));
    EXPECT_EQ(ndis::devicePower(adapter()), D::D0);
    finish();
}

class NdisProtocolEdgeDeathTest : public NdisProtocolEdgeTest {
protected:
    // The send is the last step because the scripted completion is what breaks the rule; each mode
    // breaks a different one.
    void sendWith(testmp::SendCompletion completion) {
        start(completion);
        binding_->send({frame({1})});
    }
    void indicateWhilePaused() {
        start();
        // Nothing is out at this point, so the pause finishes at once and leaves the adapter
        // paused when the miniport indicates.
        binding_->pause();
        testmp::indicateReceives({{1}}, 0);
        settle();
    }
    void completeOidTwice() {
        testmp::state().script.completeOidTwice = true;
        start();
        // This request is pended and completed later; its first completion takes it off the
        // adapter, so the second finds none pending.
        ndis::OidRequest request = query(testmp::kOidLater);
        binding_->request(request);
    }
    void sendWithASecondAdapter() {
        start(testmp::SendCompletion::OtherAdapter);
        // The second adapter uses the same driver but has no binding; it exists only to complete
        // the list that the binding sent through adapter 1.
        ASSERT_EQ(startAdapter(plugDevice(1)), kern::status::kSuccess);
        binding_->send({frame({1})});
    }
};

// The first case indicates into a paused adapter. The second indicates from a work item instead of
// the default DPC, so the dispatch-level flag and the actual IRQL disagree.
TEST_F(NdisProtocolEdgeDeathTest, IndicationsOutOfTurnStopTheMachine) {
    EXPECT_DEATH(indicateWhilePaused(),
                 "NdisMIndicateReceiveNetBufferLists: adapter 1 indicated received lists while paused");
    EXPECT_DEATH(
        {
            start();
            testmp::indicateReceives({{1}}, 0, kern::ContextKind::WorkItem);
            settle();
        },
        "NdisMIndicateReceiveNetBufferLists of adapter 1 with a dispatch-level flag that does not match "
        "the caller's IRQL");
}

TEST_F(NdisProtocolEdgeDeathTest, APendedRequestCompletedTwiceStopsTheMachine) {
    EXPECT_DEATH(completeOidTwice(), "NdisMOidRequestComplete for a request the miniport does not hold pending");
}

TEST_F(NdisProtocolEdgeDeathTest, ListsGoingBackWronglyStopTheMachine) {
    // The expected text is a regular expression, so its parentheses are escaped. The three cases
    // cover a list completed twice, one completed by the wrong adapter and one completed with the
    // wrong level flag.
    EXPECT_DEATH(sendWith(testmp::SendCompletion::Twice),
                 "adapter 1 completed a net buffer list that is not out to it \\(completed twice, or never sent\\)");
    EXPECT_DEATH(sendWithASecondAdapter(), "adapter 2 completed a net buffer list that was sent to adapter 1");
    EXPECT_DEATH(sendWith(testmp::SendCompletion::WrongLevelFlag),
                 "NdisMSendNetBufferListsComplete of adapter 1 with a dispatch-level flag that does not match "
                 "the caller's IRQL");
}

}  // namespace
}  // namespace ndistest
