// The PHY as the driver reaches it through the bridge's MII port (read from the cycles the
// driver starts in register 0x120), the link it resolves against different partners, each
// supported PHY model's sequence, and the link power values retuned for a speed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/StillFixture.h"

namespace qe1377::test {
namespace {

// One management cycle as the driver started it.
struct Cycle {
    unsigned address;
    unsigned reg;
    bool write;
    std::uint16_t value;  // written (0 for reads)
    bool operator==(const Cycle&) const = default;
};

void PrintTo(const Cycle& c, std::ostream* os) {
    *os << "{" << c.address << ", " << c.reg << (c.write ? ", W " : ", R ") << std::hex << c.value << std::dec << "}";
}

constexpr Cycle R(unsigned address, unsigned reg) { return {address, reg, false, 0}; }
constexpr Cycle W(unsigned address, unsigned reg, std::uint16_t value) { return {address, reg, true, value}; }

// The cycles in the transfer log: each write of 0x120 starts one, a write cycle carrying what
// 0x124 was given last.
std::vector<Cycle> cycles(const std::vector<sim::TransferRecord>& log) {
    std::vector<Cycle> out;
    std::uint32_t data = 0;
    for (const sim::TransferRecord& t : log) {
        if (t.endpoint != 0 || t.setup.bRequest != 0xA0 || t.data.size() != 4) continue;
        std::uint32_t value = 0;
        std::memcpy(&value, t.data.data(), 4);
        if (t.setup.wIndex == 0x124) data = value;
        if (t.setup.wIndex != 0x120) continue;
        const bool write = (value & 2) != 0;
        out.push_back({(value >> 11) & 0x1F, (value >> 6) & 0x1F, write, write ? static_cast<std::uint16_t>(data) : std::uint16_t{0}});
    }
    return out;
}

class Qe1377Phy : public StillAdapterTest {
protected:
    std::vector<Cycle> taken() {
        std::vector<Cycle> c = cycles(m->tree().transferLog());
        m->tree().clearTransferLog();
        return c;
    }
};

struct SpecCase {
    const char* name;
    const char* keys;
    std::uint32_t spec;
    bool write;
    std::uint32_t value;
    std::vector<Cycle> expected;
};

void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.name; }

class Qe1377PhySpecifier : public Qe1377Phy, public ::testing::WithParamInterface<SpecCase> {};

TEST_P(Qe1377PhySpecifier, Cycles) {
    const SpecCase& c = GetParam();
    bringUp(machineWith(c.keys));
    std::uint32_t value = c.value;
    EXPECT_EQ(c.write ? WritePhyRegister(*adapter, c.spec, value) : ReadPhyRegister(*adapter, c.spec, &value), 0u);
    EXPECT_EQ(taken(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Qe1377PhySpecifier,
    ::testing::Values(
        SpecCase{"Plain", "", 0x00000001, false, 0, {R(1, 1)}},
        SpecCase{"Paged", "", 0x00020010, true, 0xB0, {W(1, 31, 2), W(1, 16, 0xB0)}},
        SpecCase{"Wide", "", 0x80000002, false, 0, {R(1, 2), R(1, 3)}},
        SpecCase{"Mmd", "", 0x4007003C, false, 0, {W(1, 13, 7), W(1, 14, 60), W(1, 13, 0x4007), R(1, 14)}},
        SpecCase{"MmdPostIncrement", "", 0x6003000A, true, 0x1234,
                 {W(1, 13, 3), W(1, 14, 10), W(1, 13, 0x8003), W(1, 14, 0x1234)}},
        SpecCase{"TokenRingRead", "", 0x20000F3D, false, 0,
                 {W(1, 31, 0x52B5), W(1, 16, 0xA000 | 15 << 7 | 0x3D << 1), R(1, 16), R(1, 17), R(1, 18)}},
        SpecCase{"TokenRingWrite", "", 0x20001F08, true, 0x123456,
                 {W(1, 31, 0x52B5), W(1, 17, 0x3456), W(1, 18, 0x12), W(1, 16, 0x8800 | 15 << 7 | 8 << 1), R(1, 16)}},
        SpecCase{"ExtendedPage", "", 0xA0000005, false, 0, {W(1, 31, 0x2A30), R(1, 5)}},
        SpecCase{"OtherAddress", "", 0x05000001, false, 0, {R(5, 1)}},
        SpecCase{"BridgeBlockOnPage4", "register4 = 0x22\n", 0x00040005, false, 0, {W(16, 31, 4), R(16, 5)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The link bit of the basic status latches low: the status is read twice, the second read being
// the present state.
TEST_F(Qe1377Phy, BasicStatusReadsTheLatchTwice) {
    bringUp(machineWith());
    taken();
    std::uint32_t status = 0;
    ASSERT_EQ(ReadPhyBasicStatus(*adapter, &status), 0u);
    EXPECT_EQ(taken(), (std::vector<Cycle>{R(1, 1), R(1, 1)}));
    EXPECT_EQ(status & ~0x0024u, 0x7949u);  // the abilities; link and negotiation as they are now
}

TEST_F(Qe1377Phy, PageCacheAndValues) {
    bringUp(machineWith());
    std::uint32_t value = 0;
    EXPECT_EQ(ReadPhyRegister(*adapter, 0x00020010, &value), 0u);
    EXPECT_EQ(ReadPhyRegister(*adapter, 0x00020011, &value), 0u);
    EXPECT_EQ(taken(), (std::vector<Cycle>{W(1, 31, 2), R(1, 16), R(1, 17)}));
    EXPECT_EQ(ReadPhyRegister(*adapter, 0x80000002, &value), 0u);
    EXPECT_EQ(value, 0xC1300007u);  // 00-80-0F, model 0x13, revision 0
    EXPECT_EQ(taken(), (std::vector<Cycle>{W(1, 31, 0), R(1, 2), R(1, 3)}));
    EXPECT_EQ(DerivePhyIdentity(0x0007, 0xC130).oui, 0x800Fu);
    EXPECT_EQ(DerivePhyIdentity(0x0007, 0xC130).model, 0x13);
    EXPECT_EQ(adapter->phyOui, 0x800Fu);
    adapter->kw.mdioDisable = 3;
    EXPECT_EQ(ReadPhyRegister(*adapter, 1, &value), 1u);
    EXPECT_TRUE(taken().empty());
}

// The link the driver resolves once the partner negotiated.
struct PartnerCase {
    const char* name;
    std::string keys;
    std::uint32_t speed, duplex;
    std::uint8_t txPause, rxPause;
    std::uint32_t eee;
};

void PrintTo(const PartnerCase& c, std::ostream* os) { *os << c.name; }

class Qe1377Link : public ::testing::TestWithParam<PartnerCase> {};

TEST_P(Qe1377Link, AgainstThePartner) {
    const PartnerCase& c = GetParam();
    UsbMachine m(machineWith(c.keys));
    ASSERT_NE(m.adapter(), nullptr);
    kern::sleepFor(4 * sim::kSecond);
    const UsbAdapter& a = *m.adapter();
    EXPECT_FALSE(a.anyFlag(flag::kLinkDown));
    EXPECT_EQ(a.linkSpeed, c.speed);
    EXPECT_EQ(a.linkDuplex, c.duplex);
    EXPECT_EQ(a.txPause, c.txPause);
    EXPECT_EQ(a.rxPause, c.rxPause);
    EXPECT_EQ(a.eeeActive, c.eee);
    EXPECT_EQ(m.nic().peekRegister(0x100) & 0x20000, c.eee ? 0x20000u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Partners, Qe1377Link,
    ::testing::Values(
        PartnerCase{"Gigabit", "partner = 1000fd\n", kSpeed1000Slave, kDuplexFull, 0, 0, 0},
        PartnerCase{"Fast", "partner = 100fd, 100hd\n", kSpeed100, kDuplexFull, 0, 0, 0},
        // A half-duplex link has no pause, whatever FlowControl says.
        PartnerCase{"FastHalf", "partner = 100hd\n", kSpeed100, kDuplexHalf, 0, 0, 0},
        // 100 half and 10 full in common: 100 Mb/s wins, and its own duplex bit is clear.
        PartnerCase{"FastHalfOverTenFull", "partner = 100hd, 10fd\n", kSpeed100, kDuplexHalf, 0, 0, 0},
        PartnerCase{"TenFull", "partner = 10fd\n", kSpeed10, kDuplexFull, 0, 0, 0},
        PartnerCase{"TenHalf", "partner = 10hd\n", kSpeed10, kDuplexHalf, 0, 0, 0},
        PartnerCase{"SymmetricPause", "partner = 1000fd, pause\n", kSpeed1000Slave, kDuplexFull, 1, 1, 0},
        PartnerCase{"PartnerAsymmetricOnly", "partner = 1000fd, asym_pause\n", kSpeed1000Slave, kDuplexFull, 0, 0, 0},
        // Local ASM_DIR alone (*FlowControl 1: transmit), partner PAUSE and ASM_DIR.
        PartnerCase{"TransmitOnly", "partner = 1000fd, pause, asym_pause\nkeyword.*FlowControl = dword:1\n",
                    kSpeed1000Slave, kDuplexFull, 1, 0, 0},
        PartnerCase{"EeeAtGigabit", "partner = 1000fd, eee\n", kSpeed1000Slave, kDuplexFull, 0, 0, 1},
        PartnerCase{"EeeAtHundred", "partner = 100fd, eee\n", kSpeed100, kDuplexFull, 0, 0, 1},
        // Forced modes take speed and duplex from the keyword and the pause bytes from FlowControl
        // (*FlowControl 1: transmit only), whatever the partner offers.
        PartnerCase{"Forced100Full", "partner = 1000fd, 100fd, 100hd, pause, eee\nkeyword.*SpeedDuplex = dword:4\n"
                    "keyword.*FlowControl = dword:1\n", kSpeed100, kDuplexFull, 1, 0, 0},
        PartnerCase{"Forced10Half", "partner = 10hd\nkeyword.*SpeedDuplex = dword:1\nkeyword.*FlowControl = dword:0\n",
                    kSpeed10, kDuplexHalf, 0, 0, 0},
        PartnerCase{"EeeOff", "partner = 1000fd, eee\nkeyword.*EEE = dword:0\n", kSpeed1000Slave, kDuplexFull, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each PHY model's own sequence during bring-up.
TEST(Qe1377PhyModels, M1RevisionBWritesItsTableBeforeTheCalibration) {
    for (const auto& [revision, writes] : {std::pair{"0x0B", 38}, std::pair{"0x0A", 0}}) {
        UsbMachine m(machineWith(std::string("phy_model = 0x0E\nphy_revision = ") + revision + "\n"));
        ASSERT_NE(m.adapter(), nullptr);
        const std::vector<Cycle> c = cycles(m.tree().transferLog());
        const auto identity = std::find(c.begin(), c.end(), R(1, 3));
        const auto calibration = std::find(identity, c.end(), W(1, 23, 0xFF));
        ASSERT_NE(calibration, c.end()) << revision;
        EXPECT_EQ(std::count_if(identity, calibration, [](const Cycle& x) { return x.write; }), writes) << revision;
        if (writes) {
            EXPECT_EQ(*(identity + 1), W(1, 23, 0x006D));
            EXPECT_EQ(*(calibration - 1), W(1, 4, 0x01E1));
        }
        EXPECT_EQ(m.adapter()->kw.eee, 0u);
        EXPECT_EQ(m.nic().phy().read(20) & 0x180, 0x180);
    }
}

TEST(Qe1377PhyModels, CrossoverAndFixesByModel) {
    {
        UsbMachine m(machineWith("phy_oui = 00-10-A1\nphy_model = 0x22\nkeyword.AutoMdix = dword:0\n"));
        ASSERT_NE(m.adapter(), nullptr);
        EXPECT_EQ(m.nic().phy().read(28) & 0xC0, 0xC0);  // manual MDI
    }
    // The unhandled-baseline-wander fix at 2 reaches the internal PHY of revision 0 only.
    for (const auto& [revision, applied] : {std::pair{"0", true}, std::pair{"1", false}}) {
        UsbMachine m(machineWith(std::string("phy_revision = ") + revision + "\n"));
        ASSERT_NE(m.adapter(), nullptr);
        const std::vector<Cycle> c = cycles(m.tree().transferLog());
        EXPECT_EQ(std::find(c.begin(), c.end(), W(1, 31, 0x2A30)) != c.end(), applied) << revision;
    }
}

// M3's reset by its mode register 23 (bit 12 RGMII mode, bit 13 too for GMII) and the page-2
// write of RGMII mode; M4's three MMD writes. Each from the start of the model fixes.
struct ModelCase {
    const char* name;
    std::string keys;
    std::uint16_t register23;  // as the PHY holds it when the fixes start
    std::vector<Cycle> first;  // the fixes' first cycles (0x8000 in a register-0 write: "| BMCR")
    bool resets;
    bool page2Write;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class Qe1377PhyModelFixes : public Qe1377Phy, public ::testing::WithParamInterface<ModelCase> {};

constexpr char kM3[] = "phy_oui = 00-80-83\nphy_model = 0x23\nkeyword.EnableZarvoTrConfigFixes = dword:0\n";

TEST_P(Qe1377PhyModelFixes, Sequence) {
    const ModelCase& c = GetParam();
    bringUp(machineWith(c.keys));
    m->nic().phy().writeOnPage(0, 23, c.register23);
    const std::uint16_t control = m->nic().phy().readOnPage(0, 0);
    EXPECT_EQ(ApplyPhyModelFixes(*adapter), 0u);
    std::vector<Cycle> expected = c.first;
    for (Cycle& x : expected) {
        if (x.write && x.reg == 0 && x.value == 0x8000) x.value |= control;
    }
    const std::vector<Cycle> all = taken();
    ASSERT_GE(all.size(), expected.size());
    EXPECT_EQ(std::vector<Cycle>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    const auto reset = [](const Cycle& x) { return x.write && x.reg == 0 && (x.value & 0x8000); };
    EXPECT_EQ(std::any_of(all.begin(), all.end(), reset), c.resets);
    EXPECT_EQ(std::find(all.begin(), all.end(), W(1, 20, 0x40)) != all.end(), c.page2Write);
}

INSTANTIATE_TEST_SUITE_P(
    Models, Qe1377PhyModelFixes,
    ::testing::Values(
        ModelCase{"M3RgmiiSetsItsModeAndResets", std::string(kM3) + "keyword.GigMIISelect = dword:0\n", 0x0000,
                  {R(1, 23), W(1, 23, 0x1000), R(1, 0), W(1, 0, 0x8000), R(1, 0), W(1, 31, 2), W(1, 20, 0x40)},
                  true, true},
        ModelCase{"M3RgmiiAlreadySet", std::string(kM3) + "keyword.GigMIISelect = dword:0\n", 0x1000,
                  {R(1, 23), W(1, 31, 2), W(1, 20, 0x40)}, false, true},
        ModelCase{"M3GmiiClearsTheModeAndResets", std::string(kM3) + "keyword.GigMIISelect = dword:1\n", 0x3000,
                  {R(1, 23), W(1, 23, 0x0000), R(1, 0), W(1, 0, 0x8000), R(1, 0)}, true, false},
        ModelCase{"M3GmiiAlreadyClear", std::string(kM3) + "keyword.GigMIISelect = dword:1\n", 0x0000,
                  {R(1, 23)}, false, false},
        ModelCase{"M4", "phy_oui = 00-10-A1\nphy_model = 0x22\n", 0x0000,
                  {W(1, 13, 2), W(1, 14, 4), W(1, 13, 0x4002), W(1, 14, 0x0077),
                   W(1, 13, 2), W(1, 14, 5), W(1, 13, 0x4002), W(1, 14, 0x7777),
                   W(1, 13, 2), W(1, 14, 8), W(1, 13, 0x4002), W(1, 14, 0x3DFF)},
                  false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// M3's reset that never ends: 50 polls of register 0, 10 ms apart, then the fixes fail.
TEST_F(Qe1377Phy, M3ResetThatNeverEnds) {
    bringUp(machineWith(std::string(kM3) + "keyword.GigMIISelect = dword:0\n"));
    m->nic().phy().writeOnPage(0, 23, 0);
    m->nic().phy().setResetStuck(true);
    const sim::Nanos start = sim::clock().now();
    EXPECT_EQ(ApplyPhyModelFixes(*adapter), 1u);
    const sim::Nanos took = sim::clock().now() - start;
    const std::vector<Cycle> all = taken();
    ASSERT_EQ(all.size(), 4u + 50u);
    EXPECT_EQ(std::count(all.begin() + 4, all.end(), R(1, 0)), 50);
    EXPECT_GE(took, 500 * sim::kMillisecond);
    m->nic().phy().setResetStuck(false);
}

// The internal PHY (M2) in an external-PHY arrangement (chip 0x1374, or register 4 non-zero):
// the image's configuration words, the LED reconfiguration of each arrangement, and the
// PHY-side RGMII delays by revision (transmit 1 and receive 0x13DD0 unless configured). Values
// as the PHY holds them after the fixes, from presets.
struct ArrangementCase {
    const char* name;
    std::string keys;
    std::uint16_t r29, r30, page1r19;  // presets
    std::uint16_t e29, e30, ePage1r19;  // after
    std::array<std::uint16_t, 4> mmd;  // MMD 3.0x8065 (delay control), 0x8068, 0x8069 (delays), 0x8010 after
};

void PrintTo(const ArrangementCase& c, std::ostream* os) { *os << c.name; }

class Qe1377PhyArrangement : public Qe1377Phy, public ::testing::WithParamInterface<ArrangementCase> {
protected:
    std::uint16_t mmd(unsigned reg) {
        sim::Phy& phy = m->nic().phy();
        phy.writeOnPage(0, 13, 3);
        phy.writeOnPage(0, 14, static_cast<std::uint16_t>(reg));
        phy.writeOnPage(0, 13, 0x4003);
        return phy.readOnPage(0, 14);
    }
};

constexpr std::array<unsigned, 4> kMmdRegisters = {0x8065, 0x8068, 0x8069, 0x8010};
constexpr std::array<std::uint16_t, 4> kMmdPresets = {0xFFF1, 0x1230, 0xFFFF, 0xFFFF};

TEST_P(Qe1377PhyArrangement, Registers) {
    const ArrangementCase& c = GetParam();
    bringUp(machineWith(c.keys));
    sim::Phy& phy = m->nic().phy();
    phy.writeOnPage(0, 29, c.r29);
    phy.writeOnPage(0, 30, c.r30);
    phy.writeOnPage(1, 19, c.page1r19);
    for (unsigned i = 0; i < 4; ++i) phy.setMmdPowerOnValue(3, kMmdRegisters[i], kMmdPresets[i]);
    EXPECT_EQ(ApplyPhyModelFixes(*adapter), 0u);
    EXPECT_EQ(phy.readOnPage(0, 29), c.e29);
    EXPECT_EQ(phy.readOnPage(0, 30), c.e30);
    // Crossover then clears bits 2-3 of page-1 register 19 (automatic, no forced mode).
    EXPECT_EQ(phy.readOnPage(1, 19), c.ePage1r19);
    EXPECT_EQ((std::array<std::uint16_t, 4>{mmd(0x8065), mmd(0x8068), mmd(0x8069), mmd(0x8010)}), c.mmd);
}

constexpr char kRgmiiNoLeds[] = "keyword.GigMIISelect = dword:0\nkeyword.AllowLedReconfigure = dword:0\n";
constexpr char kChip1374[] = "chip = 0x1374\nkeyword.GigMIISelect = dword:0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Qe1377PhyArrangement,
    ::testing::Values(
        // Revision 0: the control keeps bits 0 and 1 exchanged; a K with bit 16 sets the delay's
        // bits 4-15 and bit 1 (keeping 1-3), else the delay's bit 0 is set; the control bit is
        // K's bit 0 inverted.
        ArrangementCase{"ImageWords", std::string("chip = 0x1374\n") + kRgmiiNoLeds +
                                          "eeprom.0 = A5 02 11 22 33 44 55\neeprom.12 = 34 12\neeprom.88 = 78 56\n",
                        0, 0, 0, 0x1234, 0x5678, 0, {0x0001, 0x1231, 0x3DDE, 0xFFFF}},
        ArrangementCase{"ZeroImageWordsLeaveTheLeds", std::string("chip = 0x1374\n") + kRgmiiNoLeds, 0x0ABC, 0x0DEF,
                        0, 0x0ABC, 0x0DEF, 0, {0x0001, 0x1231, 0x3DDE, 0xFFFF}},
        ArrangementCase{"LedsWithRegister4", "register4 = 0x22\nkeyword.GigMIISelect = dword:0\n", 0xFFFF, 0x0000,
                        0xFFFF, 0xFE08, 0x0000, 0x8FF3, {0x0001, 0x1231, 0x3DDE, 0x8FFF}},
        ArrangementCase{"LedsOnChip1374", kChip1374, 0x0000, 0x0000, 0xFFFF, 0x80E0, 0x000A, 0x5FF3,
                        {0x0001, 0x1231, 0x3DDE, 0xA7FF}},
        ArrangementCase{"RgmiiRevision0", std::string("chip = 0x1374\n") + kRgmiiNoLeds +
                                              "keyword.RgmiiPhyTxcId = dword:0x00001\nkeyword.RgmiiPhyRxcId = dword:0x100A0\n",
                        0, 0, 0, 0, 0, 0, {0x0001, 0x1231, 0x00AE, 0xFFFF}},
        // Other revisions: the control bit is K's bit 16, the delay's bit 0 K's bit 0.
        ArrangementCase{"RgmiiRevision1", std::string("chip = 0x1374\nphy_revision = 1\n") + kRgmiiNoLeds +
                                              "keyword.RgmiiPhyTxcId = dword:0x00001\nkeyword.RgmiiPhyRxcId = dword:0x100A0\n",
                        0, 0, 0, 0, 0, 0, {0xFFF1, 0x1231, 0x00AE, 0xFFFF}},
        ArrangementCase{"RgmiiDefaultsRevision1", std::string("chip = 0x1374\nphy_revision = 1\n") + kRgmiiNoLeds, 0,
                        0, 0, 0, 0, 0, {0xFFF1, 0x1231, 0x3DDE, 0xFFFF}},
        ArrangementCase{"GmiiLeavesRgmii", "chip = 0x1374\nkeyword.GigMIISelect = dword:1\nkeyword.AllowLedReconfigure = dword:0\n",
                        0, 0, 0, 0, 0, 0, kMmdPresets}),
    [](const auto& info) { return std::string(info.param.name); });

// Link power retuned for the speed: latency tolerance values reduced by an exit latency.
TEST(Qe1377LinkPower, ReduceLtmLatency) {
    struct Row {
        std::uint64_t field, latency, expected;
    };
    for (const Row& r : {Row{0x0C05, 1, 0x0C04},          // (5 x 1,048,576 - 1,000) / 1,048,576
                         Row{0x0805, 100, 0x0801},         // (5 x 32,768 - 100,000) / 32,768
                         Row{0x0005, 1, 0x07E8},           // no scale
                         Row{0x0405, 5, 0x0400},           // 5,120 ns less 5,000 leaves less than a unit
                         Row{0x0405, 6, 0x0400},           // at or above the tolerance
                         Row{0x0FFF, 500'000, 0x0E22},     // 1,072,693,248 - 500,000,000 ns
                         Row{0x0FFF, 5'000'000, 0x0400}})  // 5,000,000,000 ns would wrap in 32 bits
    {
        EXPECT_EQ(ReduceLtmLatency(r.field, r.latency), r.expected) << std::hex << r.field << " " << r.latency;
    }
}

// The link power registers a SuperSpeed adapter gets for each link state, with LTM values of
// its keywords and the model's exit latencies (U1 10 us, U2 2,047 us) where U1 and U2 are on.
struct LinkPowerCase {
    const char* name;
    std::string keys;
    bool down;
    std::uint32_t speed;
    bool u1Unreadable;
    std::array<std::uint32_t, 4> ltm;  // 0xE0, 0xE4, 0xE8, 0xEC (kKept: as they were)
    std::uint32_t initiate;            // register 0x84 bits 10 and 12 after the call
};

void PrintTo(const LinkPowerCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kKept = 0xFFFFFFFF;

class Qe1377LinkPowerForSpeed : public Qe1377Phy, public ::testing::WithParamInterface<LinkPowerCase> {};

TEST_P(Qe1377LinkPowerForSpeed, Registers) {
    const LinkPowerCase& c = GetParam();
    bringUp(machineWith("keyword.LTMEnable = dword:1\nkeyword.LTMBeltIdle0 = dword:0x0C050905\n"
                        "keyword.LTMBeltIdle1 = dword:0x00000A00\nkeyword.LTMBeltAct0 = dword:0x0BFF07FF\n"
                        "keyword.LTMBeltAct1 = dword:0x00000C20\n" +
                        c.keys));
    // Marks in the registers the call may leave, bits 10 and 12 of 0x84 clear.
    for (std::uint16_t i = 0; i < 4; ++i) ASSERT_EQ(WriteMacRegister(*adapter, 0xE0 + 4 * i, 0x5A5A0000u + i), 0u);
    ASSERT_EQ(WriteMacRegister(*adapter, 0x84, m->nic().peekRegister(0x84) & ~0x1400u), 0u);
    ASSERT_EQ(WriteMacRegister(*adapter, 0xA8, 0), 0u);
    if (c.down) {
        adapter->setFlags(flag::kLinkDown);
    } else {
        adapter->clearFlags(flag::kLinkDown);
        adapter->linkSpeed = c.speed;
    }
    if (c.u1Unreadable) m->nic().failRegisterAccess(sim::RegisterFailure::Stall, -1, 0xA1, 0xA0);
    EXPECT_EQ(AdjustLinkPowerForSpeed(*adapter), 0u);
    m->nic().clearFaults();
    for (std::uint16_t i = 0; i < 4; ++i) {
        const std::uint32_t expected = c.ltm[i] == kKept ? 0x5A5A0000u + i : c.ltm[i];
        EXPECT_EQ(m->nic().peekRegister(0xE0 + 4 * i), expected) << std::hex << 0xE0 + 4 * i;
    }
    EXPECT_EQ(m->nic().peekRegister(0x84) & 0x1400, c.initiate);
    EXPECT_EQ(m->nic().peekRegister(0xA8), 32u);
}

constexpr char kU1U2[] = "keyword.U1SupportEn = dword:1\nkeyword.U2SupportEn = dword:1\n";

INSTANTIATE_TEST_SUITE_P(
    States, Qe1377LinkPowerForSpeed,
    ::testing::Values(
        // Link down, U2 latency: both halves of value 0, value 1 as one field.
        LinkPowerCase{"DownByU2", kU1U2, true, kSpeedNone, false, {0x0C0308C6, 0x000009C1, kKept, kKept}, 0x1400},
        // U2 initiate already asked as link down wants it: bit 12 is left.
        LinkPowerCase{"DownU2InitiateAsWanted", std::string(kU1U2) + "keyword.U2InitiateEn = dword:1\n", true,
                      kSpeedNone, false, {0x0C0308C6, 0x000009C1, kKept, kKept}, 0x0400},
        // No latency to use: 500,000 us leaves nothing of any tolerance.
        LinkPowerCase{"DownWithoutALatency", "keyword.U1SupportEn = dword:1\nkeyword.U2SupportEn = dword:0\n", true,
                      kSpeedNone, true, {0x04000400, 0x00000400, kKept, kKept}, 0x1400},
        // Gigabit: upper halves of values 0 and 2 by the U1 latency, else by 125 us.
        LinkPowerCase{"GigabitByU1", kU1U2, false, kSpeed1000Slave, false, {0x0C040905, kKept, 0x0BFE07FF, kKept}, 0x0400},
        LinkPowerCase{"GigabitWithoutU1", "keyword.U1SupportEn = dword:0\nkeyword.U2SupportEn = dword:1\n", false,
                      kSpeed1000Master, false, {0x0C040905, kKept, 0x0BFB07FF, kKept}, 0x0400},
        // 100 Mb/s: lower halves by the U2 latency; one below it answers the smallest value.
        LinkPowerCase{"HundredByU2", kU1U2, false, kSpeed100, false, {0x0C0508C6, kKept, 0x0BFF0400, kKept}, 0x1400},
        // 10 Mb/s without U2: values 1 and 3 by the U1 latency.
        LinkPowerCase{"TenByU1", "keyword.U1SupportEn = dword:1\nkeyword.U2SupportEn = dword:0\n", false, kSpeed10,
                      false, {kKept, 0x000009FF, kKept, 0x00000C1F}, 0x1400},
        // Neither U1 nor U2: no LTM value changes; both initiate keywords set: 0x84 stays.
        LinkPowerCase{"NoU1NoU2", "keyword.U1SupportEn = dword:0\nkeyword.U2SupportEn = dword:0\n"
                                  "keyword.U1InitiateEn = dword:0\nkeyword.U2InitiateEn = dword:0\n",
                      false, kSpeed100, false, {kKept, kKept, kKept, kKept}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Below SuperSpeed the link power settings are left alone.
TEST_F(Qe1377Phy, LinkPowerLeftAloneBelowSuperSpeed) {
    bringUp(machineWith("keyword.LTMEnable = dword:1\n", "1-1-1"));
    EXPECT_NE(adapter->usbSpeed, kUsbSuperSpeed);
    EXPECT_EQ(AdjustLinkPowerForSpeed(*adapter), 0u);
    EXPECT_TRUE(m->tree().transferLog().empty());
}

}  // namespace
}  // namespace qe1377::test
