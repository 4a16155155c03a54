// Selective suspend through the whole cycle: idle long enough, NDIS notifies the driver, the
// driver confirms, and the adapter goes to D3 armed for it (0x14 bit 1: any frame the receive
// filter takes wakes it); a frame from the partner or a send brings it back, and the send goes
// out after. A driver that refuses the notification never sleeps; the NDIS 6.20 image never idles.

#include <algorithm>

#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "tests/drivers/qe1677_power/PowerFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;
using D = kern::DevicePowerState;

class Qe1677SelectiveSuspendWakeTest : public Qe1677PowerTest {
protected:
    // Up with selective suspend after 5 s idle (the link is up by then); true once it sleeps by
    // itself, which it does with nothing woken on the way (no PME).
    bool idleToD3(const std::string& lines = {}) {
        upWithCapture("traffic = none\nkeyword.*SelectiveSuspend = dword:1\nkeyword.*SSIdleTimeout = dword:5\n" + lines);
        ndis::recordRegisterAccesses(ndisAdapter(), true);
        kern::waitUntil([&] { return devicePower() == D::D3; }, sim::clock().now() + 7 * sim::kSecond,
                        "the idle adapter's sleep");
        EXPECT_EQ(kern::pciPmeCount(device()), 0);
        return devicePower() == D::D3;
    }
    // The last value the way to D3 wrote to a register.
    std::uint32_t lastWrite(std::uint32_t offset) const {
        std::uint32_t value = 0;
        for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) {
            if (a.write && a.offset == offset) value = a.value;
        }
        return value;
    }
};

TEST_F(Qe1677SelectiveSuspendWakeTest, AFrameFromThePartnerWakesTheIdleAdapter) {
    if (!kSelectiveSuspend) {
        EXPECT_FALSE(idleToD3());
        return;
    }
    ASSERT_TRUE(idleToD3());
    EXPECT_EQ(lastWrite(0x14) & 0x2, 0x2u);
    EXPECT_EQ(lastWrite(0x140) & 0x6AF0, 0x6AF0u);
    partnerSends(cat({station(), kPartnerMac, {0x88, 0xB5}, Bytes(46, 7)}));
    ASSERT_TRUE(kern::waitUntil([&] { return devicePower() == D::D0; }, sim::clock().now() + sim::kSecond,
                                "the wake"));
    EXPECT_EQ(kern::pciPmeCount(device()), 1);
}

TEST_F(Qe1677SelectiveSuspendWakeTest, ASendWakesTheIdleAdapterAndGoesOutAfter) {
    if (!kSelectiveSuspend) {
        EXPECT_FALSE(idleToD3());
        return;
    }
    ASSERT_TRUE(idleToD3());
    const Bytes frame = cat({kPartnerMac, station(), {0x88, 0xB5}, Bytes(46, 9)});
    EXPECT_EQ(sendAndWait({oneFrame(frame)}), std::vector<ndis::NdisStatus>{ndis::status::kSuccess});
    EXPECT_EQ(devicePower(), D::D0);
    run(10);
    EXPECT_EQ(std::ranges::count(captured(capturePath()), padded(frame)), 1);
}

// A driver that answers every idle notification with a failure never sleeps: NDIS asks again
// after each idle time, and the adapter stays in D0.
TEST_F(Qe1677SelectiveSuspendWakeTest, AFailedIdleNotificationNeverSleeps) {
    EXPECT_FALSE(idleToD3("keyword.IdleNotifRetSts = dword:0xC0000001\n"));
    kern::sleepFor(10 * sim::kSecond);
    EXPECT_EQ(devicePower(), D::D0);
    EXPECT_EQ(kern::pciPmeCount(device()), 0);
}

}  // namespace
}  // namespace qe1677::test
