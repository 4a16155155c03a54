// Selective suspend: NDIS tells the adapter it has been idle, the driver lets it go to low power,
// and activity brings it back.

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Context.h"
#include "kernel/ndis/AdapterControl.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

class Qe1677SelectiveSuspendTest : public MiniportTest {
protected:
    void bringUp(std::string_view lines = {}) {
        powerOn(oneAdapter(lines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
    }
    kern::DevicePowerState power() const { return ndis::devicePower(ndisAdapter()); }
    // The way down takes a while after the confirm: NDIS's OID_PM_PARAMETERS for the idle
    // cycle, the pause, then the driver's sleep sequence, which stops both data paths.
    bool reaches(kern::DevicePowerState state) const {
        return kern::waitUntil([&] { return power() == state; }, sim::clock().now() + sim::kSecond,
                               "a test waiting for the adapter's power state");
    }
};

TEST_F(Qe1677SelectiveSuspendTest, IdleGoesToD3AndTheCancelEndsTheCycle) {
    bringUp();
    if (!kSelectiveSuspend) {  // the NDIS 6.20 image never idles
        EXPECT_EQ(ndis::notifyIdle(ndisAdapter(), true), ndis::status::kNotSupported);
        kern::sleepFor(10 * sim::kMillisecond);
        EXPECT_EQ(power(), kern::DevicePowerState::D0);
        return;
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(ndis::notifyIdle(ndisAdapter(), false), ndis::status::kPending) << cycle;
        EXPECT_TRUE(reaches(kern::DevicePowerState::D3)) << cycle;
        ndis::cancelIdle(ndisAdapter());  // waits for the driver to complete the notification
        EXPECT_EQ(power(), kern::DevicePowerState::D0) << cycle;
    }
}

// With selective suspend on in the driver key, the idle time passes without traffic, the adapter
// goes to D3 by itself, and a send brings it back to D0, where the send completes.
TEST_F(Qe1677SelectiveSuspendTest, AnIdleAdapterSleepsAndASendWakesIt) {
    bringUp("keyword.*SelectiveSuspend = dword:1\nkeyword.*SSIdleTimeout = dword:2\n");
    kern::sleepFor(4 * sim::kSecond);
    if (!kSelectiveSuspend) {  // the NDIS 6.20 image never idles
        EXPECT_EQ(power(), kern::DevicePowerState::D0);
        return;
    }
    EXPECT_EQ(power(), kern::DevicePowerState::D3);
    EXPECT_EQ(ndis::sendFrames(ndisAdapter(), 1, 60).size(), 1u);
    EXPECT_EQ(power(), kern::DevicePowerState::D0);
    // The cycle ended: the next idle time sends it to D3 again.
    kern::sleepFor(4 * sim::kSecond);
    EXPECT_EQ(power(), kern::DevicePowerState::D3);
}

TEST_F(Qe1677SelectiveSuspendTest, AnIdleStatusKeywordAnswersEveryNotification) {
    bringUp("keyword.IdleNotifRetSts = dword:0xC0000001\n");
    const auto expected = kSelectiveSuspend ? static_cast<ndis::NdisStatus>(0xC0000001) : ndis::status::kNotSupported;
    for (const bool force : {false, true}) {
        EXPECT_EQ(ndis::notifyIdle(ndisAdapter(), force), expected);
        kern::sleepFor(10 * sim::kMillisecond);
        EXPECT_EQ(power(), kern::DevicePowerState::D0);
    }
}

}  // namespace
}  // namespace qe1677::test
