// What the NDIS 6.20 image does differently: the NDIS version it loads on, the hang check that
// asks for its resets, its keywords, attributes and power management records.

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include <cstring>

#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/AdapterControl.h"
#include "sim/phy/Phy.h"

// The NDIS 6.30 image of the same package, linked into this program too.
namespace qe1677::n630 {
void RegisterDriverImage();
}

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

class Qe1677N620Test : public MiniportTest {
protected:
    void bringUp(std::string_view lines = {}, std::string_view machineLines = {}) {
        powerOn(oneAdapter(lines, machineLines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        ASSERT_TRUE(ndisAdapter());
    }
    // A query of `length` bytes: its status, and the bytes it wrote.
    std::pair<ndis::NdisStatus, std::vector<std::uint8_t>> query(ndis::Oid id, std::uint32_t length = 256) {
        std::vector<std::uint8_t> buffer(length);
        ndis::OidRequest r;
        r.requestType = ndis::RequestType::QueryInformation;
        r.oid = id;
        r.informationBuffer = buffer.data();
        r.informationBufferLength = length;
        const ndis::NdisStatus status = ndis::oidRequest(ndisAdapter(), r);
        buffer.resize(r.bytesWritten);
        return {status, buffer};
    }
};

// The package puts the image for the machine's NDIS version on it; the NDIS 6.20 image refuses
// an older NDIS.
TEST_F(Qe1677N620Test, ThePackageInstallsTheImageForTheNdisVersion) {
    const struct {
        const char* version;
        bool loads;
        unsigned minor;
    } rows[] = {{"6.30", true, 30}, {"6.20", true, 20}, {"6.0", false, 0}};
    for (const auto& r : rows) {
        powerOn(oneAdapter({}, "ndis_version = " + std::string(r.version) + "\n"));
        // The package's two images, in place of the one the fixture put on the machine.
        n630::RegisterDriverImage();
        RegisterDriverImage();
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        const bool running = ndisAdapter() && ndis::adapterState(ndisAdapter()) == ndis::AdapterState::Running;
        EXPECT_EQ(running, r.loads) << r.version;
        if (running) {  // the driver's NDIS version, as its image answers it
            const auto [status, version] = query(0x00010110);
            EXPECT_EQ(status, ndis::status::kSuccess);
            EXPECT_EQ(version, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(r.minor), 6})) << r.version;
        }
        stopBus();
    }
}

TEST_F(Qe1677N620Test, TheHangCheckAnswersForAResetNeededOutsideInitialisation) {
    bringUp();
    PcieAdapter& adapter = context();
    const std::uint32_t kept = adapter.flags.load();
    const struct {
        std::uint32_t flags;
        bool hung;
    } rows[] = {{0x100001, false}, {0x100000, true}, {0x000000, false}, {0x000001, false}, {0x100004, true}};
    for (const auto& r : rows) {
        adapter.flags = r.flags;  // no clock advance: nothing else runs meanwhile
        EXPECT_EQ(MpCheckForHangEx(&adapter), r.hung) << std::hex << r.flags;
    }
    adapter.flags = kept;
}

// A reset that fails asks for the next one through the hang check, unless the device is gone.
TEST_F(Qe1677N620Test, AFailedResetAsksForAnotherOnlyWhileTheDeviceIsThere) {
    for (const bool removed : {false, true}) {
        bringUp("partner = 1000fd\n");
        kern::sleepFor(3 * sim::kSecond);
        if (removed) context().setFlags(flag::kSurpriseRemoved);
        nic().injectFault(sim::PcieFault::ResetBusy, -1);  // soft resets never finish
        const ndis::ResetResult result = ndis::resetAdapter(ndisAdapter());
        EXPECT_NE(result.status, ndis::status::kSuccess) << removed;
        ASSERT_FALSE(events().empty());
        EXPECT_EQ(events().back().first, removed ? 0x40070050u : 0x80070044u) << removed;
        EXPECT_EQ(context().anyFlag(flag::kResetNeeded), !removed) << removed;
        kern::sleepFor(3 * sim::kSecond);
        EXPECT_EQ(ndis::hangsReported(ndisAdapter()), removed ? 0 : 1) << removed;
        EXPECT_EQ(ndis::resetRequests(ndisAdapter()), 0) << removed;  // never NdisMResetMiniport
        nic().clearFaults();
        if (removed) context().clearFlags(flag::kSurpriseRemoved);
        stopBus();
    }
}

// A forced 100 Mb/s link that goes down toggles the PHY's speed (read register 0, two writes); only
// the last write failing asks for a reset, through the hang check and never NdisMResetMiniport,
// and not at all once the device is surprise removed.
TEST_F(Qe1677N620Test, AFailingLinkDownPhyWriteAsksForAResetOnlyWhileTheDeviceIsThere) {
    const struct {
        bool removed;
        int failingWrites;  // to register 0, from the first
        bool reset;
    } rows[] = {{false, 1, false}, {false, 2, true}, {true, 2, false}};
    for (const auto& r : rows) {
        const std::string label = std::string(r.removed ? "removed, " : "present, ") + std::to_string(r.failingWrites);
        bringUp("partner = 100fd\nkeyword.*SpeedDuplex = dword:4\n");
        kern::sleepFor(3 * sim::kSecond);
        PcieAdapter& adapter = context();
        if (r.removed) adapter.setFlags(flag::kSurpriseRemoved);
        adapter.setFlags(flag::kLinkDown);
        nic().phy().logMdioCycles(true);
        nic().phy().failMdioCycles(0, true, r.failingWrites);
        ApplyLinkState(adapter);
        std::size_t writes = 0;
        for (const sim::MdioCycle& c : nic().phy().takeMdioLog()) writes += c.write && c.reg == 0;
        EXPECT_EQ(writes, 2u - r.failingWrites) << label;  // a failed cycle never reaches the PHY
        EXPECT_EQ(adapter.anyFlag(flag::kResetNeeded), r.reset) << label;
        kern::sleepFor(3 * sim::kSecond);
        EXPECT_EQ(ndis::hangsReported(ndisAdapter()), r.reset ? 1 : 0) << label;
        EXPECT_EQ(ndis::resetRequests(ndisAdapter()), 0) << label;
        nic().phy().clearFaults();
        if (r.removed) adapter.clearFlags(flag::kSurpriseRemoved);
        stopBus();
    }
}

// Wake on link change stays only when forced, or when the device sleeps on disconnect; the
// keywords of selective suspend, wake reason and media events are not read.
TEST_F(Qe1677N620Test, WakeKeywordsWithoutTheFeaturesOfNdis630) {
    const struct {
        const char* lines;
        std::uint32_t wolC;
    } rows[] = {
        {"keyword.WoLCSettings = dword:1\n", 0},
        {"keyword.WoLCSettings = dword:1\nkeyword.*DeviceSleepOnDisconnect = dword:1\n", 1},
        {"keyword.WoLCSettings = dword:2\n", 2},
    };
    const std::string others =
        "keyword.*SelectiveSuspend = dword:1\nkeyword.WakeReasonIndication = dword:1\n"
        "keyword.WakeMediaConDisConnect = dword:0\n";
    for (const auto& r : rows) {
        bringUp(r.lines + others);
        const PcieAdapter& a = context();
        EXPECT_EQ(a.kw.wolCSettings, r.wolC) << r.lines;
        EXPECT_EQ(a.wakeCapabilities & 0x190, r.wolC ? 0x10u : 0u) << r.lines;
        // Link change wake is announced without the media connect and disconnect events, and
        // never selective suspend.
        EXPECT_EQ(a.supportedPm.wakeUpFlags, r.wolC ? 0x1u : 0u) << r.lines;
        stopBus();
    }
}

// NDIS 6.20's records: NDIS refuses the NDIS 6.30 revisions on this machine, so the adapter would
// not run with them.
TEST_F(Qe1677N620Test, RecordsInTheirNdis620Form) {
    const struct {
        const char* lines;
        std::uint32_t flags;
    } rows[] = {
        {"", 0x09000701 | 0x06000000},          // message-signalled, enough messages
        {"msix_entries = 0\n", 0x01000701},    // the line interrupt
    };
    for (const auto& r : rows) {
        bringUp(std::string(r.lines) + "keyword.*RSS = dword:1\nkeyword.*NumRSSQueues = dword:4\n");
        ASSERT_EQ(ndis::adapterState(ndisAdapter()), ndis::AdapterState::Running);
        const auto [status, rss] = query(0x00010203);
        EXPECT_EQ(status, ndis::status::kSuccess);
        ASSERT_EQ(rss.size(), 16u) << r.lines;
        EXPECT_EQ(rss[0], 0x88);
        EXPECT_EQ(rss[1], 1);
        std::uint32_t flags = 0;
        std::memcpy(&flags, rss.data() + 4, 4);
        EXPECT_EQ(flags, r.flags) << r.lines;
        const PcieAdapter& a = context();
        EXPECT_EQ(a.supportedPm.header.revision, 1);
        EXPECT_EQ(a.supportedPm.header.size, 16);
        EXPECT_EQ(a.hardwareReceiveFilters.header.revision, 1);
        EXPECT_EQ(a.hardwareReceiveFilters.header.size, 0x38);
        EXPECT_EQ(a.hardwareReceiveFilters.supportedQueueProperties, 3u);
        stopBus();
    }
}

}  // namespace
}  // namespace qe1677::test
