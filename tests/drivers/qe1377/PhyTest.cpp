// The PHY as the driver reaches it through the bridge's MII port (read from the cycles the
// driver starts in register 0x120), the link it resolves against different partners, each
// supported PHY model's sequence, and the link power values retuned for a speed.

#include <gtest/gtest.h>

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
        PartnerCase{"TenFull", "partner = 10fd\n", kSpeed10, kDuplexFull, 0, 0, 0},
        PartnerCase{"TenHalf", "partner = 10hd\n", kSpeed10, kDuplexHalf, 0, 0, 0},
        PartnerCase{"SymmetricPause", "partner = 1000fd, pause\n", kSpeed1000Slave, kDuplexFull, 1, 1, 0},
        PartnerCase{"PartnerAsymmetricOnly", "partner = 1000fd, asym_pause\n", kSpeed1000Slave, kDuplexFull, 0, 0, 0},
        // Local ASM_DIR alone (*FlowControl 1: transmit), partner PAUSE and ASM_DIR.
        PartnerCase{"TransmitOnly", "partner = 1000fd, pause, asym_pause\nkeyword.*FlowControl = dword:1\n",
                    kSpeed1000Slave, kDuplexFull, 1, 0, 0},
        PartnerCase{"EeeAtGigabit", "partner = 1000fd, eee\n", kSpeed1000Slave, kDuplexFull, 0, 0, 1},
        PartnerCase{"EeeAtHundred", "partner = 100fd, eee\n", kSpeed100, kDuplexFull, 0, 0, 1},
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

}  // namespace
}  // namespace qe1377::test
