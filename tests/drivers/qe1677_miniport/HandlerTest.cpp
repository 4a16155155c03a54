// The driver's small handlers and machine-wide parameters: pause and restart, reset, the link
// forced without PHY management, and the parameters of the service's machine key.

#include <cstring>

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "sim/Clock.h"

namespace qe1677::test {
namespace {

using kern::ndis::AdapterState;

// Base for the handler tests. Some go through NDIS (pauseAdapter, resetAdapter), which calls the
// driver as it would in use; others call MpRestart or MpResetEx directly to pass arguments that
// NDIS would not build.
class Qe1677HandlerTest : public MiniportTest {
protected:
    // The bus is checked first, then the handle, then the state, since each check relies on the
    // one before. An ASSERT that fails here returns from this helper alone; the test body still
    // goes on.
    void bringUp(std::string_view lines = {}) {
        powerOn(oneAdapter(lines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
        ASSERT_EQ(kern::ndis::adapterState(ndisAdapter()), AdapterState::Running);
    }

    // The media connect state of the last link indication; 0 when none was made.
    std::uint32_t lastIndicatedMediaState() const {
        // Each matching indication overwrites the value, so the last one wins. The state is the
        // four bytes at offset 4, hence the minimum of 8 bytes before the copy.
        std::uint32_t state = 0;
        for (const kern::ndis::Indication& i : kern::ndis::statusIndications(ndisAdapter())) {
            if (i.statusCode == kern::ndis::status::kLinkState && i.buffer.size() >= 8) {
                std::memcpy(&state, i.buffer.data() + 4, 4);
            }
        }
        return state;
    }
};

// The configured 9014 includes the 14-byte Ethernet header, so the restart has to report an MTU of
// 9014 - 14 = 9000. The pause comes first because NDIS restarts a miniport from the paused state.
TEST_F(Qe1677HandlerTest, RestartRewritesTheAttributesForTheFrameSize) {
    bringUp("keyword.*JumboPacket = dword:9014\nkeyword.*PriorityVlanTag = dword:1\n");
    ASSERT_EQ(kern::ndis::pauseAdapter(ndisAdapter()), kern::ndis::status::kSuccess);
    EXPECT_EQ(context().dataPathState.load(), kDataPathPaused);
    ASSERT_EQ(kern::ndis::restartAdapter(ndisAdapter()), kern::ndis::status::kSuccess);
    EXPECT_EQ(context().dataPathState.load(), kDataPathRunning);
    const auto restart = kern::ndis::lastRestartAttributes(ndisAdapter());
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->mtuSize, 9000u);
    EXPECT_EQ(restart->macOptions, 0x2CDu);
    EXPECT_EQ(restart->maxXmitLinkSpeed, 1'000'000'000u);
}

// The attribute list is built by hand because the header needs revision 0, where the next test
// passes 1. The 123 and the null list pointer act as markers: both must survive although the call
// reports success.
TEST_F(Qe1677HandlerTest, RestartAttributeOfRevisionZeroIsLeftAlone) {
    bringUp();
    kern::ndis::RestartGeneralAttributes general;
    general.header = {kern::ndis::object_type::kRestartGeneralAttributes, 0, 0x80};
    general.mtuSize = 123;
    kern::ndis::RestartAttributes entry{nullptr, kern::ndis::kOidGenMiniportRestartAttributes,
                                        sizeof general, &general};
    kern::ndis::MiniportRestartParameters parameters;
    parameters.restartAttributes = &entry;
    EXPECT_EQ(MpRestart(&context(), &parameters), kern::ndis::status::kSuccess);
    EXPECT_EQ(general.mtuSize, 123u);
    EXPECT_EQ(general.supportedOidList, nullptr);
}

// Each round passes a fresh structure, so the pointer and length checked come from that very call.
// A pool count of 1 after three restarts shows that the copy is reused; one copy per restart would
// leave 3.
TEST_F(Qe1677HandlerTest, RestartHandsOutOneOidListCopyPerAdapter) {
    bringUp();
    for (int i = 0; i < 3; ++i) {
        kern::ndis::RestartGeneralAttributes general;
        general.header = {kern::ndis::object_type::kRestartGeneralAttributes, 1, 0x80};
        kern::ndis::RestartAttributes entry{nullptr, kern::ndis::kOidGenMiniportRestartAttributes,
                                            sizeof general, &general};
        kern::ndis::MiniportRestartParameters parameters;
        parameters.restartAttributes = &entry;
        MpRestart(&context(), &parameters);
        ASSERT_TRUE(general.supportedOidList);
        EXPECT_EQ(general.supportedOidListLength, context().supportedOidsLength);
        EXPECT_EQ(general.supportedOidList[0], 0x00010101u);
    }
    EXPECT_EQ(kern::poolTagCount(kTagOidList), 1u);
    stopBus();
    EXPECT_EQ(kern::poolTagCount(kTagOidList), 0u);
}

TEST_F(Qe1677HandlerTest, ResetWhileHaltingOrResettingIsRefusedAndChangesNothing) {
    bringUp();
    for (std::uint32_t busy : {flag::kResetting, flag::kHalting}) {
        PcieAdapter& adapter = context();
        adapter.setFlags(busy);
        // Taken after the busy flag is set, so the comparison below covers that flag as well as
        // the others.
        const std::uint32_t before = adapter.flags.load();
        // Starts as true so that the false expected below proves that the handler wrote it.
        bool addressing = true;
        EXPECT_EQ(MpResetEx(&adapter, &addressing), kern::ndis::status::kResetInProgress);
        EXPECT_FALSE(addressing);
        EXPECT_EQ(adapter.flags.load(), before);
        EXPECT_EQ(adapter.resetWork.queued, 0u);
        // Gives the next round its own flag only, and keeps a leftover busy flag from the halt in
        // TearDown.
        adapter.clearFlags(busy);
    }
}

TEST_F(Qe1677HandlerTest, ResetOfASurpriseRemovedAdapterFailsWithoutAskingAgain) {
    bringUp();
    context().setFlags(flag::kSurpriseRemoved);
    const kern::ndis::ResetResult result = kern::ndis::resetAdapter(ndisAdapter());
    EXPECT_EQ(result.status, kern::ndis::status::kHardErrors);
    // Read after the reset, so the match with the logged value also requires that the flags did
    // not change once the event was written.
    const std::uint32_t flags = context().flags.load();
    EXPECT_EQ(events(), (std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{
                            {0x40070050, {flags, 2}}}));
    EXPECT_EQ(context().linkWait.load(), LinkWait::ResetNotReady);
    EXPECT_EQ(kern::ndis::resetRequests(ndisAdapter()), 0);
    EXPECT_EQ(context().resetWork.completed, 1u);
}

TEST_F(Qe1677HandlerTest, ResetCompletesWhenTheLinkIsBack) {
    bringUp("partner = 1000fd\n");
    // Three simulated seconds let the link come up and be indicated. The reset then starts from a
    // working link, and its success means that the link came back.
    kern::sleepFor(3 * sim::kSecond);
    ASSERT_EQ(lastIndicatedMediaState(), kMediaConnected);
    const kern::ndis::ResetResult result = kern::ndis::resetAdapter(ndisAdapter());
    EXPECT_EQ(result.status, kern::ndis::status::kSuccess);
    EXPECT_FALSE(result.addressingReset);
    EXPECT_EQ(context().linkWait.load(), LinkWait::None);
    EXPECT_EQ(context().resetWork.completed, 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(Qe1677HandlerTest, ResetWithoutALinkCompletesAsNotReady) {
    bringUp("partner = none\n");
    // Taken after the bring-up so that only the reset's own wait is measured. The nine seconds
    // below are a lower bound: the reset must give the link that long before it reports the
    // adapter as not ready.
    const sim::Nanos start = sim::clock().now();
    const kern::ndis::ResetResult result = kern::ndis::resetAdapter(ndisAdapter());
    EXPECT_EQ(result.status, kern::ndis::status::kAdapterNotReady);
    EXPECT_GE(sim::clock().now() - start, 9 * sim::kSecond);
    EXPECT_EQ(kern::ndis::resetRequests(ndisAdapter()), 0);
}

TEST_F(Qe1677HandlerTest, ResetWithoutPhyManagementCompletesFromTheWorkItem) {
    // DefaultLinkStatus 1 is binary 01: the link is connected at the start, and the clear bit 1
    // takes it down after the reset. The two indications checked below therefore differ.
    bringUp("keyword.MdioDisable = dword:1\nkeyword.DefaultLinkStatus = dword:1\n");
    EXPECT_EQ(lastIndicatedMediaState(), kMediaConnected);
    const kern::ndis::ResetResult result = kern::ndis::resetAdapter(ndisAdapter());
    EXPECT_EQ(result.status, kern::ndis::status::kSuccess);
    // After a reset the link is taken from bit 1, which is clear here.
    EXPECT_TRUE(context().anyFlag(flag::kLinkDown));
    EXPECT_EQ(lastIndicatedMediaState(), kMediaDisconnected);
    EXPECT_FALSE(context().anyFlag(flag::kResetting | flag::kResetCompletionOwed));
    EXPECT_TRUE(events().empty());
}

TEST_F(Qe1677HandlerTest, ForcedLinkDownFromDefaultLinkStatus) {
    // The value 6 is binary 110. Its bit 0 is clear, so the link starts down even though bit 1,
    // which counts after a reset, is set.
    bringUp("keyword.MdioDisable = dword:1\nkeyword.DefaultLinkStatus = dword:6\n");
    EXPECT_TRUE(context().anyFlag(flag::kLinkDown));
    EXPECT_EQ(lastIndicatedMediaState(), kMediaDisconnected);
}

TEST_F(Qe1677HandlerTest, SurpriseRemovalIsNotedAndTheHaltLeavesTheDeviceAlone) {
    bringUp();
    kern::surpriseRemovePciDevice(device());
    // NDIS no longer finds the adapter from here on, so context() is of no use for the rest of the
    // test; what remains to check is the pool after the halt.
    EXPECT_FALSE(kern::ndis::adapterOf(device().physicalDevice()));
    stopBus();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(Qe1677HandlerTest, HaltWaitsForAReferencePastItsTimeOutBeforeLettingTheDeviceGo) {
    bringUp();
    PcieAdapter& adapter = context();
    // Taken before the work item is queued, so the halt meets a held reference however the
    // contexts are scheduled.
    ReferenceAdapter(adapter);  // a holder that lets go only after 50 s
    bool mappedWhenReleased = false;
    kern::queueContext(kern::ContextKind::WorkItem, "holder", [&] {
        kern::sleepFor(50 * sim::kSecond);
        // Must be read before the reference is dropped, since from then on the halt may unmap the
        // registers and free the adapter. The lambda borrows the test's locals, so it has to
        // finish before the test returns.
        mappedWhenReleased = adapter.registersAddress != 0 && adapter.interruptHandle;
        DereferenceAdapter(adapter);
    });
    stopBus();
    EXPECT_TRUE(mappedWhenReleased);
    // The log is read after the halt, so a single entry means that the overlong wait was reported
    // once and not again while the holder slept on.
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, 0x8000138Fu);
    ASSERT_EQ(logged[0].second.size(), 3u);
    EXPECT_EQ(logged[0].second[0], 0x301u);
    EXPECT_TRUE(logged[0].second[1] & flag::kHalting);
    EXPECT_EQ(logged[0].second[2], 1u);
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

TEST_F(Qe1677HandlerTest, NdisOlderThanTheImageIsRefused) {
    // Picks the version one step below the image's own: 6.20 for the 6.30 image, 6.0 for the
    // other. Naming ndis_version here also stops oneAdapter from adding the image's version.
    powerOn(oneAdapter({}, kNdisMinorVersion == 30 ? "ndis_version = 6.20\n" : "ndis_version = 6.0\n"));
    startBus();
    EXPECT_FALSE(ndisAdapter());
    stopBus();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

// Machine-wide parameters: (values set under the service's machine key) -> the three results.
struct ParameterCase {
    // Also becomes the test's name, so it must be unique and made of letters and digits.
    const char* name;
    // The type of each value matters: a std::uint32_t stores a number, a byte vector stores binary
    // data of exactly that length.
    std::vector<std::pair<const char*, kern::RegistryValue>> values;
    bool keyExists;
    std::uint32_t disableMsiMsix, setMsixAffinity, addMsixResources;
};

void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }

class Qe1677DriverParameterTest : public MiniportTest,
                                  public ::testing::WithParamInterface<ParameterCase> {};

// The bus is not started; the parameters are read by a direct call. The key is filled in after
// powerOn because powerOn resets the kernel.
TEST_P(Qe1677DriverParameterTest, ReadWithTheirRangesAndRules) {
    const ParameterCase& c = GetParam();
    powerOn(oneAdapter());
    constexpr char kKey[] = "\\Registry\\Machine\\Software\\Orvane\\Qe1677";
    if (c.keyExists) {
        ASSERT_TRUE(kern::createRegistryKey(kKey));
    }
    for (const auto& [name, value] : c.values) ASSERT_TRUE(kern::setRegistryValue(kKey, name, value));
    ReadDriverParameters(0xFFFFFFFF);
    const DriverState& state = driverState();
    EXPECT_EQ(state.disableMsiMsix, c.disableMsiMsix);
    EXPECT_EQ(state.setMsixAffinity, c.setMsixAffinity);
    EXPECT_EQ(state.addMsixResources, c.addMsixResources);
}

// Without usable values the results are 0, 1, 1, and an out-of-range 2 falls back to the same.
// DisableMsiMsix = 1 turns both others off even when they are set to 1, and SetMsixAffinity = 0
// turns AddMsixResources off. Five bytes of data are ignored, while the four bytes 1, 0, 0, 0 are
// read as the little-endian number 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qe1677DriverParameterTest,
    ::testing::Values(
        ParameterCase{"NoKey", {}, false, 0, 1, 1},
        ParameterCase{"OutOfRange", {{"SetMsixAffinity", std::uint32_t{2}}}, true, 0, 1, 1},
        ParameterCase{"DisableForcesTheOthersOff",
                      {{"DisableMsiMsix", std::uint32_t{1}},
                       {"SetMsixAffinity", std::uint32_t{1}},
                       {"AddMsixResources", std::uint32_t{1}}},
                      true, 1, 0, 0},
        ParameterCase{"NoAffinityNoResources",
                      {{"SetMsixAffinity", std::uint32_t{0}}, {"AddMsixResources", std::uint32_t{1}}},
                      true, 0, 0, 0},
        ParameterCase{"DataLongerThanFourBytes",
                      {{"DisableMsiMsix", std::vector<std::uint8_t>{1, 0, 0, 0, 0}}}, true, 0, 1, 1},
        ParameterCase{"BinaryOfFourBytes",
                      {{"DisableMsiMsix", std::vector<std::uint8_t>{1, 0, 0, 0}}}, true, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1677::test
