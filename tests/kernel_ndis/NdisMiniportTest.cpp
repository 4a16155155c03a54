// The NDIS stand-in driving the test miniport: registration, the adapter's life, attributes,
// OID requests, status indications, reset, timers and work items.

#include <gtest/gtest.h>

#include "kernel/Power.h"

#include <cstring>
#include <vector>

#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Ndis.h"
#include "sim/Clock.h"
#include "tests/kernel_ndis/NdisFixture.h"

namespace ndistest {
namespace {

namespace ndis = kern::ndis;
using Calls = std::vector<std::string>;

using NdisLifeTest = NdisTest;

// The miniport logs each call it receives, so comparing the whole list checks the order and also
// that nothing else was called.
TEST_F(NdisLifeTest, AdapterGoesThroughAddStartInitialiseRestartPauseHaltAndUnload) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    EXPECT_EQ(testmp::state().calls,
              (Calls{"add device", "start device", "initialize", "restart"}));
    ASSERT_TRUE(adapter());
    EXPECT_EQ(ndis::adapterState(adapter()), ndis::AdapterState::Running);

    EXPECT_EQ(ndis::pauseAdapter(adapter()), ndis::status::kSuccess);
    EXPECT_EQ(ndis::adapterState(adapter()), ndis::AdapterState::Paused);
    EXPECT_EQ(ndis::restartAdapter(adapter()), ndis::status::kSuccess);
    EXPECT_EQ(ndis::adapterState(adapter()), ndis::AdapterState::Running);

    // The log is cleared so that the next comparison covers the removal alone. The adapter is
    // running again at this point, which is why a pause comes before the halt.
    testmp::state().calls.clear();
    removeAdapter();
    // Halt action 0: the device is disabled.
    EXPECT_EQ(testmp::state().calls, (Calls{"pause", "halt 0", "remove device", "unload"}));
    // The bus still owns the physical device object after the removal, so it can be asked for its
    // adapter, and the answer must be null.
    EXPECT_EQ(kern::ndis::adapterOf(*pdo_), nullptr);
    EXPECT_EQ(kern::findDriver(testmp::kService), nullptr);
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisLifeTest, SurpriseRemovalTellsTheMiniportBeforeItIsPausedAndHalted) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    testmp::state().calls.clear();
    // The surprise request goes down the stack first and the normal removal follows, so the event
    // must be logged before the pause.
    removeAdapter(/*surprise=*/true);
    // Event 2: surprise removed; halt action 3: surprise removed.
    EXPECT_EQ(testmp::state().calls,
              (Calls{"pnp event 2", "pause", "halt 3", "remove device", "unload"}));
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisLifeTest, PauseTheMiniportCompletesLaterIsWaitedFor) {
    // The miniport now answers a pause as pending and finishes it later. Success and the Paused
    // state on return show that the caller was held until then.
    testmp::state().script.pauseLater = true;
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    EXPECT_EQ(ndis::pauseAdapter(adapter()), ndis::status::kSuccess);
    EXPECT_EQ(ndis::adapterState(adapter()), ndis::AdapterState::Paused);
    removeAdapter();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisLifeTest, RestartPassesTheGeneralAttributesAndKeepsWhatTheMiniportRewrote) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    const std::optional<ndis::RestartGeneralAttributes> restart =
        ndis::lastRestartAttributes(adapter());
    // The attributes are optional because an adapter that was never restarted has none.
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->mtuSize, 9000u);  // the test miniport's rewrite of 1500
    EXPECT_EQ(restart->maxXmitLinkSpeed, 1'000'000'000u);
    // The length is in bytes, four for each OID.
    EXPECT_EQ(restart->supportedOidListLength, 20u);  // five OIDs
    ASSERT_TRUE(restart->supportedOidList);
    // The list is reached through a pointer, so it is read before the adapter is removed.
    EXPECT_EQ(restart->supportedOidList[1], testmp::kOidLater);
    removeAdapter();
}

// ---- registration and attributes

struct HeaderCase {
    // The name also becomes part of the test's name with everything but letters and digits
    // removed, so it must stay unique after that.
    const char* name;
    const char* machine;
    // Goes with major version 6: 30 stands for 6.30, 20 for 6.20 and 0 for 6.0.
    std::uint8_t minorNdisVersion;
    // The three headers each give type, revision and size, in that order.
    ndis::ObjectHeader characteristics;
    ndis::ObjectHeader registration;
    ndis::ObjectHeader general;
    bool loads;   // the driver registers
    // A driver that did not register has no adapter to start, so this is never true where loads is
    // false.
    bool starts;  // the adapter comes up
};

const char* const k630 = "[machine]\nndis_version = 6.30\n";
const char* const k620 = "[machine]\nndis_version = 6.20\n";
const char* const k60 = "[machine]\nndis_version = 6.0\n";
const char* const k51 = "[machine]\nndis_version = 5.1\n";

// Refused characteristics keep the driver from loading, while refused registration or general
// attributes let it load but fail the adapter. A size is judged together with its revision: 216
// bytes of general attributes pass as revision 1 but are too short for revision 2, whose accepted
// rows have 0xE0, or 224.
const HeaderCase kHeaderCases[] = {
    {"6.30 as the PCIe driver builds it", k630, 30, {0x8A, 2, 0x98}, {0x9E, 2, 0x20}, {0x9F, 2, 0xE0}, true, true},
    {"6.20 build on a 6.20 machine", k620, 20, {0x8A, 2, 0x98}, {0x9E, 1, 0x20}, {0x9F, 2, 0xE0}, true, true},
    {"6.0 revisions on a 6.30 machine", k630, 0, {0x8A, 1, 136}, {0x9E, 1, 32}, {0x9F, 1, 216}, true, true},
    {"characteristics of the wrong type", k630, 30, {0x8B, 2, 0x98}, {0x9E, 2, 0x20}, {0x9F, 2, 0xE0}, false, false},
    {"characteristics one byte short", k630, 30, {0x8A, 2, 0x97}, {0x9E, 2, 0x20}, {0x9F, 2, 0xE0}, false, false},
    {"characteristics of an unknown revision", k630, 30, {0x8A, 3, 0xA0}, {0x9E, 2, 0x20}, {0x9F, 2, 0xE0}, false, false},
    {"6.30 driver on a 6.20 machine", k620, 30, {0x8A, 2, 0x98}, {0x9E, 1, 0x20}, {0x9F, 2, 0xE0}, false, false},
    {"registration revision 2 on a 6.20 machine", k620, 20, {0x8A, 2, 0x98}, {0x9E, 2, 0x20}, {0x9F, 2, 0xE0}, true, false},
    {"registration attributes short", k630, 30, {0x8A, 2, 0x98}, {0x9E, 2, 0x1B}, {0x9F, 2, 0xE0}, true, false},
    {"registration header of the general attributes' type", k630, 30, {0x8A, 2, 0x98}, {0x9F, 2, 0x20}, {0x9F, 2, 0xE0}, true, false},
    {"general attributes revision 2 too short", k630, 30, {0x8A, 2, 0x98}, {0x9E, 2, 0x20}, {0x9F, 2, 216}, true, false},
    {"general attributes revision 0", k630, 30, {0x8A, 2, 0x98}, {0x9E, 2, 0x20}, {0x9F, 0, 0xE0}, true, false},
    {"6.0 driver on a 6.0 machine", k60, 0, {0x8A, 1, 136}, {0x9E, 1, 32}, {0x9F, 1, 216}, true, true},
    {"6.20 driver on a 6.0 machine", k60, 20, {0x8A, 1, 136}, {0x9E, 1, 32}, {0x9F, 1, 216}, false, false},
    {"6.0 driver on a 5.1 machine", k51, 0, {0x8A, 1, 136}, {0x9E, 1, 32}, {0x9F, 1, 216}, false, false},
    // Checked against the version the driver registered for, not only the machine's.
    {"6.0 driver with general attributes revision 2", k630, 0, {0x8A, 1, 136}, {0x9E, 1, 32}, {0x9F, 2, 0xE0}, true, false},
    {"6.0 driver with registration revision 2", k630, 0, {0x8A, 1, 136}, {0x9E, 2, 32}, {0x9F, 1, 216}, true, false},
};

class NdisAttributesTest : public NdisTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(NdisAttributesTest, HeadersAreCheckedByTypeRevisionAndSizeForTheMachinesVersion) {
    const HeaderCase& c = GetParam();
    // This replaces the machine SetUp made. It has to come before the script is filled in, because
    // powerOn resets the test miniport.
    powerOn(c.machine);
    testmp::Script& script = testmp::state().script;
    script.minorNdisVersion = c.minorNdisVersion;
    script.characteristicsHeader = c.characteristics;
    script.registrationHeader = c.registration;
    script.generalHeader = c.general;
    // The status is kept and not asserted, since a failed start is the expected outcome of many
    // rows.
    const kern::NtStatus result = startAdapter();
    // A driver that loaded without getting its adapter up stays loaded here with no devices, and
    // TearDown unloads it.
    EXPECT_EQ(kern::findDriver(testmp::kService) != nullptr, c.loads);
    EXPECT_EQ(ndis::adapterOf(*pdo_) != nullptr, c.starts);
    EXPECT_EQ(kern::ntSuccess(result), c.starts);
    if (c.loads && !c.starts) {
        // The refused attributes failed InitializeEx, which undid itself: no halt, and the
        // stack came down again.
        EXPECT_EQ(testmp::state().calls,
                  (Calls{"add device", "start device", "initialize", "remove device"}));
    }
    if (c.starts) removeAdapter();
}

INSTANTIATE_TEST_SUITE_P(Headers, NdisAttributesTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "6.0 driver on a 6.0 machine" becomes "60driverona60machine".
                                 // The cast is needed because isalnum is undefined for negative
                                 // values.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// ---- OID requests, status indications, reset

using NdisRequestTest = NdisTest;

TEST_F(NdisRequestTest, OidRequestsAnsweredAtOnceLaterOrCancelledAfterTheirTimeout) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    std::uint32_t value = 0;
    ndis::OidRequest query;
    query.oid = testmp::kOidAnswered;
    query.informationBuffer = &value;
    query.informationBufferLength = 4;
    // The call returns only when the request is finished, so the value and the byte count can be
    // read straight away.
    EXPECT_EQ(ndis::oidRequest(adapter(), query), ndis::status::kSuccess);
    EXPECT_EQ(value, 1500u);
    EXPECT_EQ(query.bytesWritten, 4u);

    ndis::OidRequest later;
    later.oid = testmp::kOidLater;
    const sim::Nanos before = sim::clock().now();
    EXPECT_EQ(ndis::oidRequest(adapter(), later), ndis::status::kSuccess);
    // The clock is virtual and moves only as the wait drives it, so the delay can be compared
    // exactly.
    EXPECT_EQ(sim::clock().now() - before, 5 * sim::kMillisecond);  // completed by the timer
    EXPECT_EQ(later.bytesWritten, 4u);

    ndis::OidRequest never;
    never.oid = testmp::kOidNever;
    never.timeout = 2;
    // The cancel call identifies a request by this value, and the request's own address serves as
    // a unique one.
    never.requestId = &never;
    EXPECT_EQ(ndis::oidRequest(adapter(), never), ndis::status::kRequestAborted);
    // The abort must come from asking the miniport to cancel, not merely from giving up on the
    // wait, so the cancel has to be the last call logged.
    EXPECT_EQ(testmp::state().calls.back(), "cancel oid");
    removeAdapter();
}

TEST_F(NdisRequestTest, StatusIndicationsAreRecordedWithTheirBuffers) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    const std::vector<ndis::Indication> indications = ndis::statusIndications(adapter());
    // The one indication was made while the adapter came up; the test itself triggers none.
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(indications[0].statusCode, 0x40010017);
    ASSERT_EQ(indications[0].buffer.size(), 40u);
    EXPECT_EQ(indications[0].buffer[0], 0x80);
    // The object header takes the first four bytes (type, revision and a two-byte size), so offset
    // 4 is the first field after it.
    EXPECT_EQ(indications[0].buffer[4], 1);  // connected
    removeAdapter();
}

TEST_F(NdisRequestTest, ResetCompletedLaterByAWorkItemIsWaitedFor) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    const sim::Nanos before = sim::clock().now();
    const ndis::ResetResult result = ndis::resetAdapter(adapter());
    EXPECT_EQ(result.status, ndis::status::kSuccess);
    EXPECT_TRUE(result.addressingReset);
    // The miniport's work item takes 10 ms of virtual time to finish the reset. That the clock
    // moved by exactly this much shows that the call waited for it.
    EXPECT_EQ(sim::clock().now() - before, 10 * sim::kMillisecond);
    removeAdapter();
}

// ---- timers and work items

TEST_F(NdisRequestTest, CheckForHangRunsOnItsIntervalAndAHangBringsAReset) {
    // The script is read while the adapter starts, so the handler and its interval must be set
    // before that.
    testmp::state().script.checkForHang = true;
    testmp::state().script.noPauseOnSuspend = true;
    testmp::state().script.checkForHangSeconds = 1;
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    testmp::state().calls.clear();
    // The sleep is given in microseconds. Ending at 2.5 s, halfway between two checks, keeps the
    // count clear of the boundary.
    ndis::mSleep(2'500'000);
    EXPECT_EQ(testmp::state().calls, (Calls{"check for hang", "check for hang"}));  // at 1 s and 2 s
    testmp::state().script.hangs = true;
    // This reaches 3.5 s, so just the check at 3 s falls within it. It reports the hang, and the
    // reset follows that same check.
    ndis::mSleep(1'000'000);
    EXPECT_EQ(testmp::state().calls, (Calls{"check for hang", "check for hang", "check for hang", "reset"}));
    ASSERT_EQ(ndis::requestedResetResults(adapter()).size(), 1u);
    EXPECT_EQ(ndis::requestedResetResults(adapter())[0].status, ndis::status::kSuccess);
    EXPECT_EQ(ndis::resetRequests(adapter()), 0);  // NDIS's own, not the miniport's
    EXPECT_EQ(ndis::hangsReported(adapter()), 1);

    // Asleep it is not asked, though it runs (the miniport asked for no pause on suspend).
    testmp::state().script.hangs = false;
    ASSERT_EQ(kern::sendPowerRequest(kern::attachedDeviceTop(*pdo_), kern::kIrpMnSetPower,
                                     {kern::PowerStateType::Device, static_cast<std::uint32_t>(kern::DevicePowerState::D3)}),
              kern::status::kSuccess);
    // Cleared after the power request, so that calls made while going to sleep do not count.
    testmp::state().calls.clear();
    // Long enough for three checks at the interval of one second, had the adapter been awake.
    ndis::mSleep(3'000'000);
    EXPECT_EQ(testmp::state().calls, Calls{});
    removeAdapter();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(NdisRequestTest, WithoutAnIntervalCheckForHangComesEveryTwoSeconds) {
    testmp::state().script.checkForHang = true;
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    testmp::state().calls.clear();
    // This stops 1 ms short of two seconds. The next sleep lands exactly on the mark, where the
    // check has to be made already.
    ndis::mSleep(1'999'000);
    EXPECT_TRUE(testmp::state().calls.empty());
    ndis::mSleep(1'000);
    EXPECT_EQ(testmp::state().calls, (Calls{"check for hang"}));
    removeAdapter();
}

using NdisDeferredTest = NdisTest;

TEST_F(NdisDeferredTest, PeriodicTimerAndItsWorkItemRunOnTheVirtualClock) {
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    // Taken right after the start, when the periodic timer has just been set, so each tick falls a
    // whole number of seconds after it.
    const std::int64_t startMs = sim::clock().now() / sim::kMillisecond;
    ndis::mSleep(3'500'000);
    EXPECT_EQ(testmp::state().watchdogTicks, 3);
    // The work items ran at the very times of the ticks that queued them: queueing and running one
    // costs no virtual time.
    EXPECT_EQ(testmp::state().workItemTimesMs,
              (std::vector<std::int64_t>{startMs + 1000, startMs + 2000, startMs + 3000}));
    // The timer is still running here, so the removal has to end it and release its memory for the
    // pool to come out empty.
    removeAdapter();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

}  // namespace
}  // namespace ndistest
