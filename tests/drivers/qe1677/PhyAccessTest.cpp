// PHY access by register specifier, checked against the MDIO cycles the PHY's bus saw.

#include <gtest/gtest.h>

#include <vector>

#include "tests/drivers/qe1677/HwFixture.h"

namespace qe1677::test {
namespace {

using Cycles = std::vector<sim::MdioCycle>;

sim::MdioCycle rd(unsigned address, unsigned reg, std::uint16_t value) { return {address, reg, false, value}; }
sim::MdioCycle wr(unsigned address, unsigned reg, std::uint16_t value) { return {address, reg, true, value}; }

class Qe1677PhyAccess : public ::testing::Test {
protected:
    explicit Qe1677PhyAccess(std::string_view extra = "phy_address = 3\n") : hw(machineWith(extra)) {}
    void SetUp() override {
        ASSERT_TRUE(hw.ok());
        hw.phy().logMdioCycles(true);
    }
    Cycles cycles() { return hw.phy().takeMdioLog(); }

    HwFixture hw;
    PcieAdapter& a = hw.adapter();
};

// Reads: the cycles each specifier makes from a PHY on page 0, and the value it assembles.
TEST_F(Qe1677PhyAccess, ReadsBySpecifier) {
    hw.phy().write(31, 0x52B5);
    hw.phy().write(17, 0x0000);
    hw.phy().write(31, 0);
    struct Row {
        std::uint32_t spec;
        std::uint32_t value;
        Cycles cycles;
    };
    const Row rows[] = {
        {0x00000002, 0x0007, {rd(3, 2, 0x0007)}},
        {0x80000002, 0xC1300007, {rd(3, 2, 0x0007), rd(3, 3, 0xC130)}},
        {0x05000001, 0xFFFF, {rd(5, 1, 0xFFFF)}},
        {0x40070003, 0x0000, {wr(3, 13, 7), wr(3, 14, 3), wr(3, 13, 0x4007), rd(3, 14, 0)}},
        {0x60070003, 0x0000, {wr(3, 13, 7), wr(3, 14, 3), wr(3, 13, 0x8007), rd(3, 14, 0)}},
        // The 32-bit value of an MMD register takes the next one for its high half.
        {0xC007003C, 0x00000006,
         {wr(3, 13, 7), wr(3, 14, 0x3C), wr(3, 13, 0x4007), rd(3, 14, 6), wr(3, 13, 7), wr(3, 14, 0x3D),
          wr(3, 13, 0x4007), rd(3, 14, 0)}},
    };
    for (const Row& r : rows) {
        std::uint32_t value = 0x12345678;
        EXPECT_EQ(ReadPhyRegister(a, r.spec, &value), 0u) << std::hex << r.spec;
        EXPECT_EQ(value, r.value) << std::hex << r.spec;
        EXPECT_EQ(cycles(), r.cycles) << std::hex << r.spec;
    }
}

// Pages: selected through register 31 only when the cached page differs; the token-ring page's
// command word; a 32-bit plain value over two registers.
TEST_F(Qe1677PhyAccess, PagesAreSelectedOnlyWhenTheyChange) {
    std::uint32_t value = 0;
    ASSERT_EQ(ReadPhyRegister(a, 0x00010018, &value), 0u);
    ASSERT_EQ(ReadPhyRegister(a, 0x00010019, &value), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 1), rd(3, 24, 0), rd(3, 25, 0)}));
    ASSERT_EQ(ReadPhyRegister(a, 0x00000001, &value), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 0), rd(3, 1, static_cast<std::uint16_t>(value))}));

    // Mode 1, sub-page 2, register 0x34: command 0xA968 with the read bit.
    ASSERT_EQ(WritePhyRegister(a, 0x20001234, 0xAB1234), 0u);
    ASSERT_EQ(ReadPhyExtendedRegister(a, 1, 2, 0x34, &value), 0u);
    EXPECT_EQ(value, 0xAB1234u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 0x52B5), wr(3, 17, 0x1234), wr(3, 18, 0xAB), wr(3, 16, 0x8968),
                                rd(3, 16, 0x8968), wr(3, 16, 0xA968), rd(3, 16, 0xA968), rd(3, 17, 0x1234),
                                rd(3, 18, 0xAB)}));

    ASSERT_EQ(WritePhyRegister(a, 0xA0000005, 0x0A00), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 0x2A30), wr(3, 5, 0x0A00)}));

    ASSERT_EQ(WritePhyRegister(a, 0x8002001F, 0x00055AA5), 0u);  // page 2, registers 31 and 0
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 2), wr(3, 31, 0x5AA5), wr(3, 0, 0x0005)}));
}

// An MMD access goes through page 0's registers 13 and 14, so after a paged access it selects
// page 0 first; otherwise the write lands on the other page and is lost.
TEST_F(Qe1677PhyAccess, AnMmdAccessAfterAPagedOneSelectsPageZero) {
    std::uint32_t value = 0;
    ASSERT_EQ(ReadPhyRegister(a, 0x00020018, &value), 0u);
    cycles();
    ASSERT_EQ(WritePhyMmdRegister(a, 7, 0x3C, 0x0006), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 0), wr(3, 13, 7), wr(3, 14, 0x3C), wr(3, 13, 0x4007), wr(3, 14, 6)}));
    sim::Phy& phy = hw.phy();
    phy.writeOnPage(0, 13, 7);
    phy.writeOnPage(0, 14, 0x3C);
    phy.writeOnPage(0, 13, 0x4007);
    EXPECT_EQ(phy.readOnPage(0, 14), 6u);
}

// A page write that fails leaves the cache, so the next access selects the page again.
TEST_F(Qe1677PhyAccess, AFailedPageWriteIsRetried) {
    std::uint32_t value = 0;
    hw.phy().delayMdioCycles(1, sim::kNeverCompletes);
    EXPECT_EQ(ReadPhyRegister(a, 0x00010018, &value), 1u);
    EXPECT_EQ(value, 0u);
    cycles();
    ASSERT_EQ(ReadPhyRegister(a, 0x00010018, &value), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 1), rd(3, 24, 0)}));
}

TEST_F(Qe1677PhyAccess, MdioDisable3RefusesEveryAccessWithoutACycle) {
    a.kw.mdioDisable = 3;
    std::uint32_t value = 5;
    EXPECT_EQ(ReadPhyRegister(a, 1, &value), 1u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(WritePhyRegister(a, 0, 0x8000), 1u);
    EXPECT_TRUE(cycles().empty());
    EXPECT_FALSE(a.mdioMutex.held());
}

TEST_F(Qe1677PhyAccess, BasicStatusReadsTheLatchTwice) {
    std::uint32_t status = 0;
    ASSERT_EQ(ReadPhyBasicStatus(a, &status), 0u);
    const Cycles seen = cycles();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].reg, 1u);
    EXPECT_EQ(seen[1].reg, 1u);
    EXPECT_EQ(status, seen[1].value);
}

TEST_F(Qe1677PhyAccess, IndirectWindowOfTheProductionChip) {
    EXPECT_EQ(WritePhyIndirectRegister(a, 0x1234, 0xBEEF), 0u);
    std::uint16_t value = 0;
    EXPECT_EQ(ReadPhyIndirectRegister(a, 0x1234, &value), 0u);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_TRUE(cycles().empty());
}

class Qe1677PhyAccessFpga : public Qe1677PhyAccess {
protected:
    Qe1677PhyAccessFpga() : Qe1677PhyAccess("phy_address = 3\nfpga_revision = 0x20\n") {}
};

// On an FPGA platform page 4 lives at PHY address 16; an MMD device 4 does not.
TEST_F(Qe1677PhyAccessFpga, Page4GoesToAddress16) {
    std::uint32_t value = 0;
    ASSERT_EQ(ReadPhyRegister(a, 0x00040010, &value), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(16, 31, 4), rd(16, 16, 0x0000)}));  // the FPGA's own block answers
    // The MMD access selects page 0 again before its registers 13 and 14.
    ASSERT_EQ(ReadPhyRegister(a, 0x40040010, &value), 0u);
    EXPECT_EQ(cycles(), (Cycles{wr(3, 31, 0), wr(3, 13, 4), wr(3, 14, 0x10), wr(3, 13, 0x4004), rd(3, 14, 0)}));
}

// The FPGA's indirect window is a PHY at address 0x15 that answers nothing here: its status
// register reads 0xFFFF, so the read fails with 0.
TEST_F(Qe1677PhyAccessFpga, IndirectWindowThroughPhy21) {
    std::uint16_t value = 9;
    EXPECT_EQ(ReadPhyIndirectRegister(a, 0x0042, &value), 1u);
    EXPECT_EQ(value, 0);
    const Cycles seen = cycles();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], wr(21, 7, 0x0042));
    EXPECT_EQ(seen.back(), rd(21, 9, 0xFFFF));
}

}  // namespace
}  // namespace qe1677::test
