// PHY bring-up per PHY and media type: the registers the PHY is left with, the cycles that put
// them there, the MAC's flow-control and EEE registers.

#include <gtest/gtest.h>

#include <vector>

#include "sim/Clock.h"
#include "sim/pcie/PcieBus.h"
#include "tests/drivers/qe1677/ControlFixture.h"

namespace qe1677::test {
namespace {

std::uint16_t mmdRead(sim::Phy& phy, unsigned device, unsigned reg) {
    phy.write(13, static_cast<std::uint16_t>(device));
    phy.write(14, static_cast<std::uint16_t>(reg));
    phy.write(13, static_cast<std::uint16_t>(0x4000 | device));
    return phy.read(14);
}

// One adapter brought up by the driver on a controller of `section` lines (keywords and PHY).
class PhyBringUp {
public:
    explicit PhyBringUp(std::string_view section)
        : m("[machine]\nadministrator = yes\n[pcie nic]\nat = 1:0.0\n" + std::string(section)) {}
    bool up() { return m.ok() && m.adapter(0) != nullptr; }
    PcieAdapter& adapter() { return *m.adapter(0); }
    sim::PcieController& nic() { return *sim::machine().pcie().controllers().at(0); }
    sim::Phy& phy() {
        nic().phy().write(31, 0);
        return nic().phy();
    }
    std::uint32_t reg(std::uint32_t offset) { return MacRegister(adapter(), offset); }

    ControlMachine m;
};

std::string keywords(std::uint32_t mediaType, std::uint32_t capabilities, std::uint32_t eee) {
    return "keyword.MediaType = dword:" + std::to_string(mediaType) + "\nkeyword.AdvertisedCapabilities = dword:" +
           std::to_string(capabilities) + "\nkeyword.*EEE = dword:" + std::to_string(eee) + "\n";
}

// The advertisement of the auto-negotiating media types on the default PHY (the maker's model
// 19): register 4's speeds and pause, register 9's 1000 full, MMD 7 register 60's EEE.
TEST(Qe1677PhyBringUp, AdvertisementByMediaType) {
    struct Row {
        std::uint32_t mediaType, capabilities, eee;
        std::uint16_t reg4, reg9, eeeAdvertised;
    };
    const Row rows[] = {
        {0, 0x1F, 1, 0x05E1, 0x0200, 6},
        {0, 0x15, 1, 0x04A1, 0x0200, 4},  // 1000 full is a full-duplex mode: pause advertised
        {0, 0x18, 1, 0x0501, 0x0200, 6},
        {0, 0x10, 1, 0x0401, 0x0200, 4},
        {0, 0x18, 0, 0x0501, 0x0200, 0},
        {0, 0x05, 1, 0x00A1, 0x0000, 0},  // half duplex only: no pause
        {3, 0x1F, 1, 0x0081, 0x0000, 0},  // 100 half alone, whatever FlowControl says
        {4, 0x1F, 1, 0x0501, 0x0000, 2},
        {5, 0x1F, 1, 0x0401, 0x0200, 4},
    };
    for (const Row& r : rows) {
        PhyBringUp t(keywords(r.mediaType, r.capabilities, r.eee) + "keyword.*SpeedDuplex = dword:" +
                     (r.mediaType == 0 ? "0" : r.mediaType == 5 ? "6" : std::to_string(r.mediaType - 1 + 1)) + "\n");
        ASSERT_TRUE(t.up()) << r.mediaType;
        sim::Phy& phy = t.phy();
        EXPECT_EQ(phy.read(4), r.reg4) << r.mediaType << " " << r.capabilities;
        EXPECT_EQ(phy.read(9) & 0x1300, r.reg9) << r.mediaType << " " << r.capabilities;
        EXPECT_EQ(mmdRead(phy, 7, 60), r.eeeAdvertised) << r.mediaType << " " << r.capabilities;
        EXPECT_TRUE(t.adapter().anyFlag(flag::kLinkDown));
        EXPECT_EQ(t.adapter().pendingLinkMode, 1);
        EXPECT_EQ(t.adapter().phyId, 0x800Fu);
        EXPECT_EQ(t.adapter().phyModel, 19);
    }
}

// Forced modes: register 0's speed and duplex, 1000 as master or slave; the link is up when
// the bring-up of the PHY ends. (The keywords never keep 10 and 11, which *SpeedDuplex 5 turns
// into 5; the control channel's link modes do not reach them either.)
TEST(Qe1677PhyBringUp, ForcedModes) {
    struct Row {
        std::uint32_t mediaType;
        std::uint16_t control;
        std::uint16_t gigControl;  // bits 12:11
    };
    const Row rows[] = {
        {6, 0x0000, 0x0000}, {7, 0x0100, 0x0000},  {8, 0x2000, 0x0000},
        {9, 0x2100, 0x0000}, {10, 0x0140, 0x1800}, {11, 0x0140, 0x1000},
    };
    for (const Row& r : rows) {
        // Brought up negotiating (the link not up yet), then forced.
        PhyBringUp t("");
        ASSERT_TRUE(t.up());
        PcieAdapter& a = t.adapter();
        a.kw.mediaType = r.mediaType;
        ASSERT_EQ(InitializePhy(a), 0u) << r.mediaType;
        sim::Phy& phy = t.phy();
        EXPECT_EQ(phy.read(0) & 0x3140, r.control) << r.mediaType;
        EXPECT_EQ(phy.read(9) & 0x1800, r.gigControl) << r.mediaType;
        EXPECT_FALSE(a.anyFlag(flag::kLinkDown)) << r.mediaType;
        EXPECT_TRUE(phy.link().up) << r.mediaType;
    }
}

// The MAC's side of a forced full-duplex mode with pause both ways: FIFO thresholds and pause.
TEST(Qe1677PhyBringUp, FlowControlRegistersOfAForcedMode) {
    PhyBringUp t(keywords(9, 0x1F, 0) + "keyword.*SpeedDuplex = dword:4\n");
    ASSERT_TRUE(t.up());
    EXPECT_EQ(t.adapter().kw.fctFlowReg, 0x36B9u);
    for (std::uint32_t offset : {0xE0u, 0xE4u, 0xE8u, 0xECu}) EXPECT_EQ(t.reg(offset), 0x36B9u);
    EXPECT_EQ(t.reg(0x10C), 0x6000FFFFu);
}

// An explicit address on the QE1604 isolates every address from 31 down, then wakes its own.
TEST(Qe1677PhyBringUp, ExplicitAddressIsolatesTheOthersFirst) {
    PhyBringUp t("device_id = 0x1604\nphy_address = 5\nkeyword.PHYAddress = dword:5\n");
    ASSERT_TRUE(t.up());
    t.nic().phy().logMdioCycles(true);
    ASSERT_EQ(InitializePhy(t.adapter()), 0u);
    std::vector<sim::MdioCycle> isolation;
    for (const sim::MdioCycle& c : t.nic().phy().takeMdioLog()) {
        if (c.reg == 0 && c.write) isolation.push_back(c);
    }
    ASSERT_GE(isolation.size(), 33u);
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(isolation[i].address, 31 - i);
        EXPECT_EQ(isolation[i].value, 0x0400);
    }
    EXPECT_EQ(isolation[32].address, 5u);
    EXPECT_EQ(isolation[32].value, 0x0000);
    EXPECT_EQ(t.adapter().phyAddressInUse, 5u);
}

TEST(Qe1677PhyBringUp, SearchFindsThePhyOnTheQe1604) {
    PhyBringUp t("device_id = 0x1604\nphy_address = 7\n");
    ASSERT_TRUE(t.up());
    EXPECT_EQ(t.adapter().phyAddressInUse, 7u);
    EXPECT_EQ(t.adapter().phyId, 0x800Fu);
}

// A PHY whose reset never ends fails the bring-up after 50 sleeps of 10 ms.
TEST(Qe1677PhyBringUp, StuckPhyResetFails) {
    PhyBringUp t("");
    ASSERT_TRUE(t.up());
    t.nic().phy().setResetStuck(true);
    const sim::Nanos before = sim::clock().now();
    EXPECT_EQ(InitializePhy(t.adapter()), 1u);
    EXPECT_GE(sim::clock().now() - before, 500 * sim::kMillisecond);
}

// Per PHY: what the tuning leaves in the adapter and in the PHY.
TEST(Qe1677PhyBringUp, TuningPerPhy) {
    {
        // Maker model 14 revision 11: EEE is never used; the tuning latch set register 20 bits 8:7.
        PhyBringUp t("phy_model = 0x0E\nphy_revision = 11\n");
        ASSERT_TRUE(t.up());
        EXPECT_EQ(t.adapter().kw.eee, 0u);
        EXPECT_EQ(t.phy().read(20) & 0x0180, 0x0180);
        EXPECT_EQ(mmdRead(t.phy(), 7, 60), 0);
    }
    {
        // QP5704: EEE off and one-directional pause widened, unless allowed.
        PhyBringUp t("phy_oui = 00-10-A1\nphy_model = 34\nkeyword.*FlowControl = dword:1\n");
        ASSERT_TRUE(t.up());
        EXPECT_EQ(t.adapter().kw.eee, 0u);
        EXPECT_EQ(t.adapter().kw.stdFlowControl, 3u);
        EXPECT_EQ(t.adapter().kw.flowControl, 1u);
        EXPECT_EQ(t.adapter().phyId, 0x10A1u);
        EXPECT_EQ(t.phy().read(4) & 0xC00, 0x400);
    }
    {
        PhyBringUp t("phy_oui = 00-10-A1\nphy_model = 34\nkeyword.*FlowControl = dword:1\n"
                     "keyword.AllowEEEonQP5704 = dword:1\nkeyword.AllowAsymFConQP5704 = dword:1\n");
        ASSERT_TRUE(t.up());
        EXPECT_EQ(t.adapter().kw.eee, 1u);
        EXPECT_EQ(t.adapter().kw.stdFlowControl, 1u);
    }
    {
        // Zarvo PHY with GigMIISelect 1: register 23 bits 13:12 cleared.
        PhyBringUp t("phy_oui = 00-80-83\nphy_model = 35\n");
        ASSERT_TRUE(t.up());
        EXPECT_EQ(t.adapter().phyId, 0x8083u);
        EXPECT_EQ(t.adapter().phyModel, 35);
        EXPECT_EQ(t.phy().read(23) & 0x3000, 0);
    }
}

// SetLinkMode advertises one mode and keeps the pause bits already in register 4.
TEST(Qe1677PhyBringUp, SetLinkModeKeepsPauseBits) {
    PhyBringUp t("");
    ASSERT_TRUE(t.up());
    PcieAdapter& a = t.adapter();
    ASSERT_EQ(SetLinkMode(a, 4), 0u);
    EXPECT_EQ(t.phy().read(4), 0x0501);  // 100 full, pause both ways
    ASSERT_EQ(SetLinkMode(a, 1), 0u);
    EXPECT_EQ(t.phy().read(4), 0x0421);  // 10 half; the pause bit stays
    EXPECT_EQ(a.kw.mediaType, 1u);
    EXPECT_EQ(a.kw.advertisedCapabilities, 0x1u);
    EXPECT_EQ(t.phy().read(9) & 0x200, 0);
}

}  // namespace
}  // namespace qe1677::test
