// The PHY and its link partner, driven as a MAC's management port drives them.

#include <gtest/gtest.h>

#include "sim/phy/Phy.h"

namespace sim {
namespace {

constexpr std::uint32_t kAllSpeeds = kPartnerSpeeds;

class PhyTest : public ::testing::Test {
protected:
    std::unique_ptr<Phy> make(PhySpec spec = {}) { return std::make_unique<Phy>(spec, clock); }
    // MMD access as a MAC makes it (22.2.4.3.11/12): the address, then the data.
    static void selectMmd(Phy& phy, unsigned device, unsigned reg) {
        phy.write(13, static_cast<std::uint16_t>(device));
        phy.write(14, static_cast<std::uint16_t>(reg));
        phy.write(13, static_cast<std::uint16_t>(0x4000 | device));
    }
    static std::uint16_t mmdRead(Phy& phy, unsigned device, unsigned reg) {
        selectMmd(phy, device, reg);
        return phy.read(14);
    }
    static void mmdWrite(Phy& phy, unsigned device, unsigned reg, std::uint16_t value) {
        selectMmd(phy, device, reg);
        phy.write(14, value);
    }
    static PhySpec partner(std::uint32_t abilities) {
        PhySpec spec;
        spec.partner = abilities;
        return spec;
    }

    Clock clock;
};

// Identifier registers from the OUI as IEEE 802.3 22.2.4.3.1 places its bits; the register
// values are worked out by hand from the standard's rule.
TEST_F(PhyTest, IdentifierRegistersCarryOuiBits3To24ModelAndRevision) {
    struct Row {
        std::uint32_t oui;
        std::uint8_t model, revision;
        std::uint16_t id1, id2;
    };
    const Row rows[] = {
        {0x00800F, 0x13, 0x0, 0x0007, 0xC130},
        {0x00800F, 0x0E, 0xB, 0x0007, 0xC0EB},
        {0x008083, 0x23, 0x1, 0x0007, 0x0631},
        {0x0010A1, 0x22, 0x0, 0x0022, 0x1620},
        {0xFC0000, 0x3F, 0xF, 0xFC00, 0x03FF},
    };
    for (const Row& r : rows) {
        PhySpec spec;
        spec.oui = r.oui;
        spec.model = r.model;
        spec.revision = r.revision;
        auto phy = make(spec);
        EXPECT_EQ(phy->read(2), r.id1) << std::hex << r.oui;
        EXPECT_EQ(phy->read(3), r.id2) << std::hex << r.oui;
    }
}

TEST_F(PhyTest, AnswersOnlyAtItsAddress) {
    PhySpec spec;
    spec.address = 5;
    auto phy = make(spec);
    EXPECT_EQ(phy->mdioRead(5, 2), 0x0007);
    EXPECT_EQ(phy->mdioRead(1, 2), 0xFFFF);
    EXPECT_EQ(phy->mdioRead(1, 1), 0xFFFF);
    phy->mdioWrite(1, 4, 0x0021);
    EXPECT_EQ(phy->read(4), 0x01E1);
    phy->mdioWrite(5, 4, 0x0021);
    EXPECT_EQ(phy->mdioRead(5, 4), 0x0021);
}

TEST_F(PhyTest, MdioCycleLogKeepsEveryCycleWhileOn) {
    PhySpec spec;
    spec.address = 5;
    auto phy = make(spec);
    phy->mdioRead(5, 2);  // before the log is on
    phy->logMdioCycles(true);
    phy->mdioWrite(5, 31, 0x0001);
    phy->mdioRead(5, 24);
    phy->mdioRead(7, 33);  // another address answers nothing; register taken modulo 32
    phy->write(31, 0);     // not a management cycle
    const std::vector<MdioCycle> expected{
        {5, 31, true, 0x0001}, {5, 24, false, 0x0000}, {7, 1, false, 0xFFFF}};
    EXPECT_EQ(phy->takeMdioLog(), expected);
    EXPECT_TRUE(phy->takeMdioLog().empty());
    phy->logMdioCycles(false);
    phy->mdioRead(5, 2);
    EXPECT_TRUE(phy->takeMdioLog().empty());
}

TEST_F(PhyTest, NegotiatesAGigabitLinkAfterTheNegotiationTime) {
    auto phy = make();
    EXPECT_EQ(phy->read(0), 0x1140);
    EXPECT_EQ(phy->read(1) & 0x0024, 0);
    clock.advance(kAutoNegotiationTime - 1);
    EXPECT_FALSE(phy->link().up);
    EXPECT_EQ(phy->read(1) & 0x0024, 0);
    clock.advance(1);
    EXPECT_EQ(phy->link(), (LinkState{true, 1000, true, false, false, false, false}));
    // The reads while it was down took the latched loss: the first read now shows the link.
    EXPECT_EQ(phy->read(1), 0x796D);
    EXPECT_EQ(phy->read(5), 0xC1E1);  // every speed, acknowledged, next pages for 1000BASE-T
    EXPECT_EQ(phy->read(10), 0x3800);  // receivers fine, partner 1000 full, this end slave
}


// Local advertisement (registers 4 and 9) against partners: the highest common mode by the
// priority of Annex 28B.3, and master/slave against a partner that is a switch port.
TEST_F(PhyTest, NegotiationPicksTheHighestCommonMode) {
    struct Row {
        const char* what;
        std::uint16_t reg4, reg9;
        std::uint32_t partner;
        bool up;
        int speed;
        bool full, master;
    };
    const Row rows[] = {
        {"gigabit, automatic role", 0x01E1, 0x0200, kAllSpeeds, true, 1000, true, false},
        {"gigabit, manual master", 0x01E1, 0x1A00, kAllSpeeds, true, 1000, true, true},
        {"gigabit, manual slave", 0x01E1, 0x1200, kAllSpeeds, true, 1000, true, false},
        {"gigabit not advertised", 0x01E1, 0x0000, kAllSpeeds, true, 100, true, false},
        {"partner without gigabit", 0x01E1, 0x0200, kPartner100Full | kPartner100Half, true, 100, true, false},
        {"100 half before 10 full", 0x01E1, 0x0200, kPartner100Half | kPartner10Full, true, 100, false, false},
        {"10 full", 0x01E1, 0x0200, kPartner10Full | kPartner10Half, true, 10, true, false},
        {"10 half only here", 0x0021, 0x0000, kAllSpeeds, true, 10, false, false},
        {"1000 full only, partner likewise", 0x0001, 0x0200, kPartner1000Full, true, 1000, true, false},
        {"nothing in common", 0x0021, 0x0000, kPartner100Full, false, 0, false, false},
    };
    for (const Row& r : rows) {
        auto phy = make(partner(r.partner));
        phy->write(4, r.reg4);
        phy->write(9, r.reg9);
        phy->write(0, 0x1200);
        clock.advance(kAutoNegotiationTime);
        const LinkState link = phy->link();
        EXPECT_EQ(link.up, r.up) << r.what;
        EXPECT_EQ(link.speed, r.speed) << r.what;
        EXPECT_EQ(link.fullDuplex, r.full) << r.what;
        EXPECT_EQ(link.master, r.master) << r.what;
        phy->read(1);
        const std::uint16_t status = phy->read(1);
        EXPECT_EQ((status & 0x0024) != 0, r.up) << r.what;  // link and negotiation complete
        EXPECT_EQ((status & 0x0024) == 0x0024, r.up) << r.what;
        // Registers 5 and 10 show the partner's pages, linked or not; 10 bit 14 the role.
        EXPECT_EQ(phy->read(5) & 0x01E0, ((r.partner & kPartner10Half) ? 0x20 : 0) | ((r.partner & kPartner10Full) ? 0x40 : 0) |
                                             ((r.partner & kPartner100Half) ? 0x80 : 0) |
                                             ((r.partner & kPartner100Full) ? 0x100 : 0))
            << r.what;
        EXPECT_EQ((phy->read(10) & 0x0800) != 0, (r.partner & kPartner1000Full) != 0) << r.what;
        EXPECT_EQ((phy->read(10) & 0x4000) != 0, r.master) << r.what;
    }
}

// Table 28B-3: what each end advertises in PAUSE (bit 10) and ASM_DIR (bit 11) of register 4.
TEST_F(PhyTest, PauseResolvesByAnnex28B) {
    struct Row {
        bool pause, asym, partnerPause, partnerAsym;
        bool transmit, receive;
    };
    const Row rows[] = {
        {false, false, true, true, false, false},  {false, true, false, true, false, false},
        {false, true, true, false, false, false},  {false, true, true, true, true, false},
        {true, false, false, true, false, false},  {true, false, true, false, true, true},
        {true, true, true, false, true, true},     {true, true, false, false, false, false},
        {true, true, false, true, false, true},    {true, false, true, true, true, true},
    };
    for (const Row& r : rows) {
        const std::uint32_t abilities = kPartner100Full | (r.partnerPause ? kPartnerPause : 0) |
                                        (r.partnerAsym ? kPartnerAsymPause : 0);
        auto phy = make(partner(abilities));
        phy->write(4, static_cast<std::uint16_t>(0x0101 | (r.pause ? 0x400 : 0) | (r.asym ? 0x800 : 0)));
        phy->write(0, 0x1200);
        clock.advance(kAutoNegotiationTime);
        const LinkState link = phy->link();
        ASSERT_TRUE(link.up);
        EXPECT_EQ(link.pauseTransmit, r.transmit) << r.pause << r.asym << r.partnerPause << r.partnerAsym;
        EXPECT_EQ(link.pauseReceive, r.receive) << r.pause << r.asym << r.partnerPause << r.partnerAsym;
        EXPECT_EQ(phy->read(5) & 0x0C00, (r.partnerPause ? 0x400 : 0) | (r.partnerAsym ? 0x800 : 0));
    }
    // Pause is for full duplex only.
    auto phy = make(partner(kPartner100Half | kPartnerPause));
    phy->write(4, 0x0481);
    phy->write(0, 0x1200);
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(phy->link(), (LinkState{true, 100, false, false, false, false, false}));
}

// EEE: MMD 7.60 here, 7.61 the partner's, at the link's own speed in full duplex.
TEST_F(PhyTest, EeeNeedsBothEndsAtTheLinkSpeed) {
    struct Row {
        const char* what;
        std::uint16_t advertised;  // MMD 7.60
        std::uint32_t partner;
        int speed;
        bool eee;
    };
    const Row rows[] = {
        {"1000", 0x0006, kAllSpeeds | kPartnerEee, 1000, true},
        {"1000, only 100 advertised", 0x0002, kAllSpeeds | kPartnerEee, 1000, false},
        {"100 full", 0x0002, kPartner100Full | kPartnerEee, 100, true},
        {"100 half", 0x0006, kPartner100Half | kPartnerEee, 100, false},
        {"10", 0x0006, kPartner10Full | kPartnerEee, 10, false},
        {"partner without EEE", 0x0006, kAllSpeeds, 1000, false},
        {"nothing advertised", 0x0000, kAllSpeeds | kPartnerEee, 1000, false},
    };
    for (const Row& r : rows) {
        auto phy = make(partner(r.partner));
        EXPECT_EQ(mmdRead(*phy, 7, 60), 0x0006) << r.what;
        mmdWrite(*phy, 7, 60, r.advertised);
        EXPECT_EQ(mmdRead(*phy, 7, 61), 0) << r.what;
        phy->write(0, 0x1200);
        clock.advance(kAutoNegotiationTime);
        EXPECT_EQ(phy->link().speed, r.speed) << r.what;
        EXPECT_EQ(phy->link().eee, r.eee) << r.what;
        EXPECT_EQ(mmdRead(*phy, 7, 61), (r.partner & kPartnerEee) ? 0x0006 : 0) << r.what;
        EXPECT_EQ(mmdRead(*phy, 3, 20), 0x0006) << r.what;  // EEE capability
    }
}

// Forced modes: the partner follows by parallel detection when it has the speed at all.
TEST_F(PhyTest, ForcedModesLinkAfterTheForcedLinkTime) {
    struct Row {
        std::uint16_t control, reg9;
        std::uint32_t partner;
        LinkState link;
    };
    const Row rows[] = {
        {0x0000, 0, kAllSpeeds, {true, 10, false, false, false, false, false}},
        {0x0100, 0, kPartner10Half, {true, 10, true, false, false, false, false}},
        {0x2000, 0, kPartner100Full, {true, 100, false, false, false, false, false}},
        {0x2100, 0, kAllSpeeds | kPartnerPause | kPartnerEee, {true, 100, true, false, false, false, false}},
        {0x0140, 0x1800, kAllSpeeds, {true, 1000, true, true, false, false, false}},
        {0x0140, 0x1000, kAllSpeeds, {true, 1000, true, false, false, false, false}},
        {0x0140, 0x1800, kPartner100Full | kPartner10Full, {}},
        {0x2100, 0, kPartner10Full, {}},
    };
    for (const Row& r : rows) {
        auto phy = make(partner(r.partner));
        clock.advance(kAutoNegotiationTime);
        ASSERT_TRUE(phy->link().up);
        phy->write(9, r.reg9);
        phy->write(0, r.control);
        EXPECT_FALSE(phy->link().up) << std::hex << r.control;
        clock.advance(kForcedLinkTime - 1);
        EXPECT_FALSE(phy->link().up) << std::hex << r.control;
        clock.advance(1);
        EXPECT_EQ(phy->link(), r.link) << std::hex << r.control;
        phy->read(1);
        EXPECT_EQ(phy->read(1) & 0x0024, r.link.up ? 0x0004 : 0) << std::hex << r.control;  // never "negotiated"
        EXPECT_EQ(phy->read(5), 0) << std::hex << r.control;
    }
}

TEST_F(PhyTest, ControlWritesRestartTheLinkOnlyWhenTheyChangeIt) {
    auto phy = make();
    clock.advance(kAutoNegotiationTime);
    ASSERT_TRUE(phy->link().up);
    phy->write(0, 0x1140);  // as it is
    phy->write(4, 0x0061);  // taken at the next negotiation
    phy->write(0, 0x1540);  // isolate: the link stays, frames do not pass
    EXPECT_TRUE(phy->link().up);
    EXPECT_TRUE(phy->isolated());
    phy->write(0, 0x1340);  // restart
    EXPECT_FALSE(phy->link().up);
    EXPECT_EQ(phy->read(0), 0x1140);  // restart clears itself
    clock.advance(kAutoNegotiationTime);
    EXPECT_TRUE(phy->link().up);
    EXPECT_EQ(phy->link().speed, 1000);

    // Power-down and loopback take the PHY off the wire until they end.
    struct Mode {
        std::uint16_t control;
        bool (Phy::*flag)() const;
    };
    for (const Mode m : {Mode{0x1940, &Phy::poweredDown}, Mode{0x5140, &Phy::loopback}}) {
        phy->write(0, m.control);
        EXPECT_TRUE(((*phy).*m.flag)()) << std::hex << m.control;
        EXPECT_FALSE(phy->link().up) << std::hex << m.control;
        clock.advance(10 * kSecond);
        EXPECT_FALSE(phy->link().up) << std::hex << m.control;
        phy->write(0, 0x1140);
        EXPECT_FALSE(((*phy).*m.flag)()) << std::hex << m.control;
        clock.advance(kAutoNegotiationTime);
        EXPECT_TRUE(phy->link().up) << std::hex << m.control;
    }
}

// A loss shows on the next read even when the link is back by then.
TEST_F(PhyTest, LinkStatusLatchesLow) {
    auto phy = make();
    int changes = 0;
    phy->setLinkWatcher([&] { ++changes; });
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(changes, 1);
    phy->read(1);
    EXPECT_EQ(phy->read(1) & 0x0004, 0x0004);
    EXPECT_EQ(phy->read(1) & 0x0004, 0x0004);

    phy->unplug();
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(phy->plugged());
    EXPECT_EQ(phy->read(5), 0);
    clock.advance(kSecond);
    phy->plug();
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(phy->link().up);
    EXPECT_EQ(phy->read(1) & 0x0004, 0);  // the loss in between
    EXPECT_EQ(phy->read(1) & 0x0004, 0x0004);

    // A different partner plugged in.
    phy->unplug();
    phy->plug(kPartner100Full | kPartnerPause);
    EXPECT_EQ(phy->partner(), kPartner100Full | kPartnerPause);
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(phy->link().speed, 100);
    EXPECT_EQ(changes, 5);
}

TEST_F(PhyTest, NoCableNoLinkUntilPlugged) {
    PhySpec spec;
    spec.cable = false;
    spec.partner = 0;
    auto phy = make(spec);
    clock.advance(30 * kSecond);
    EXPECT_FALSE(phy->link().up);
    EXPECT_EQ(phy->read(1) & 0x0024, 0);
    phy->plug();
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(phy->link().speed, 1000);
}

// Page select by register 31: page 0 holds the IEEE registers and vendor registers 16-30; every
// other page has registers 0-30 of its own.
TEST_F(PhyTest, PagesKeepTheirOwnRegisters) {
    auto phy = make();
    phy->write(16, 0x1111);
    phy->write(31, 2);
    EXPECT_EQ(phy->read(31), 2);
    EXPECT_EQ(phy->read(16), 0);
    phy->write(16, 0x2222);
    phy->write(1, 0xABCD);  // page 2's register 1, not the status register
    EXPECT_EQ(phy->read(1), 0xABCD);
    EXPECT_EQ(phy->read(2), 0);
    phy->write(31, 0x2A30);
    phy->write(5, 0x0A00);
    EXPECT_EQ(phy->read(5), 0x0A00);
    phy->write(31, 0);
    EXPECT_EQ(phy->read(16), 0x1111);
    EXPECT_EQ(phy->read(1) & 0xFF00, 0x7900);
    EXPECT_EQ(phy->read(2), 0x0007);
    EXPECT_EQ(phy->read(5), 0);
    phy->write(31, 2);
    EXPECT_EQ(phy->read(16), 0x2222);
    phy->write(31, 0x2A30);
    EXPECT_EQ(phy->read(5), 0x0A00);

    // A block beside the PHY reaches a page's register without moving the selected page.
    EXPECT_EQ(phy->readOnPage(2, 16), 0x2222);
    phy->writeOnPage(2, 16, 0x3333);
    EXPECT_EQ(phy->read(31), 0x2A30);
    EXPECT_EQ(phy->read(5), 0x0A00);
    phy->write(31, 2);
    EXPECT_EQ(phy->read(16), 0x3333);
}

// The microcontroller window of page 4: 16 bit 7 access enable, 17 the address, 19 the byte of
// the described memory there (0x00 where nothing is described, and without access enable).
TEST_F(PhyTest, McuWindowOnPageFourReadsTheDescribedBytes) {
    PhySpec spec;
    spec.mcu = {{0x080B, 0x16}, {0x080C, 0x07}, {0x0952, 0x02}};
    auto phy = make(spec);
    phy->write(31, 4);
    phy->write(17, 0x080B);
    EXPECT_EQ(phy->read(19), 0);  // no access enable yet
    phy->write(16, 0x80);
    struct Row {
        std::uint16_t address, byte;
    };
    for (const Row& r : {Row{0x080B, 0x16}, Row{0x080C, 0x07}, Row{0x0952, 0x02}, Row{0x0950, 0x00}}) {
        phy->write(17, r.address);
        EXPECT_EQ(phy->read(19), r.byte) << std::hex << r.address;
    }
    phy->write(19, 0x55);  // read-only
    EXPECT_EQ(phy->read(19), 0);
    EXPECT_EQ(phy->read(16), 0x80);
    phy->write(31, 0);
    phy->write(19, 0x1234);  // page 0's register 19 is a vendor register
    EXPECT_EQ(phy->read(19), 0x1234);
    phy->write(31, 4);
    phy->write(16, 0);
    EXPECT_EQ(phy->read(19), 0);
}

// Clause 45 registers through 13 and 14 (22.2.4.3.11/12): an address register per device, data
// without, with, and with write-only post-increment.
TEST_F(PhyTest, MmdAccessThroughRegisters13And14) {
    auto phy = make();
    phy->write(13, 0x0003);
    phy->write(14, 0x8065);
    phy->write(13, 0x4003);
    phy->write(14, 0x0102);
    EXPECT_EQ(phy->read(14), 0x0102);
    EXPECT_EQ(phy->read(14), 0x0102);  // no increment
    phy->write(13, 0x001C);            // another device keeps its own address
    phy->write(14, 0x0024);
    phy->write(13, 0x0003);
    EXPECT_EQ(phy->read(14), 0x8065);

    phy->write(13, 0x8003);  // increment on reads and writes
    phy->write(14, 0x0A0A);  // 0x8065
    phy->write(14, 0x0B0B);  // 0x8066
    phy->write(13, 0x0003);
    EXPECT_EQ(phy->read(14), 0x8067);
    phy->write(14, 0x8065);
    phy->write(13, 0x8003);
    EXPECT_EQ(phy->read(14), 0x0A0A);
    EXPECT_EQ(phy->read(14), 0x0B0B);

    phy->write(13, 0x0003);
    phy->write(14, 0x8065);
    phy->write(13, 0xC003);  // increment on writes only
    EXPECT_EQ(phy->read(14), 0x0A0A);
    EXPECT_EQ(phy->read(14), 0x0A0A);
    phy->write(14, 0x0C0C);
    EXPECT_EQ(phy->read(14), 0x0B0B);

    // Read-only registers keep their values.
    mmdWrite(*phy, 7, 61, 0xFFFF);
    EXPECT_EQ(phy->read(14), 0);
    EXPECT_EQ(phy->read(13), 0x4007);
    mmdWrite(*phy, 3, 20, 0);
    EXPECT_EQ(phy->read(14), 0x0006);
}

// The token-ring page: 24-bit registers by mode, node and address behind command register 16.
TEST_F(PhyTest, TokenRingPageReadsAndWritesItsRegisters) {
    auto phy = make();
    phy->write(17, 0x5555);  // page 0's register 17 is another register
    phy->write(31, 0x52B5);
    phy->write(17, 0x3456);
    phy->write(18, 0x0012);
    phy->write(16, 0x8F90);  // write mode 1, node 15, address 8
    EXPECT_EQ(phy->read(16) & 0x8000, 0x8000);
    phy->write(17, 0);
    phy->write(18, 0);
    phy->write(16, 0xAF90);  // read it back
    EXPECT_EQ(phy->read(16), 0xAF90);
    EXPECT_EQ(phy->read(17), 0x3456);
    EXPECT_EQ(phy->read(18), 0x0012);
    phy->write(16, 0xA790);  // mode 0, node 15, address 8: another register
    EXPECT_EQ(phy->read(17), 0);
    EXPECT_EQ(phy->read(18), 0);
    phy->write(16, 0xA968);  // mode 1, node 2, address 0x34
    EXPECT_EQ(phy->read(17), 0);
    phy->write(16, 0xBF90);  // mode 3, node 15, address 8: the mode's high bit counts too
    EXPECT_EQ(phy->read(17), 0);
    phy->write(17, 0x0777);
    phy->write(16, 0x9F90);
    phy->write(16, 0xAF90);  // mode 1's register kept its value
    EXPECT_EQ(phy->read(17), 0x3456);
    phy->write(31, 0);
    EXPECT_EQ(phy->read(17), 0x5555);
}

TEST_F(PhyTest, CableTestMeasuresThePairs) {
    struct Row {
        bool cable;
        std::uint16_t pairs, lengths;
    };
    for (const Row& r : {Row{true, 0x1111, 0x0303}, Row{false, 0x2222, 0x0000}}) {
        PhySpec spec;
        spec.cable = r.cable;
        auto phy = make(spec);
        clock.advance(kAutoNegotiationTime);
        EXPECT_EQ(phy->link().up, r.cable);
        phy->write(31, 4);
        phy->write(29, 0x8000);
        EXPECT_FALSE(phy->link().up);
        clock.advance(kCableTestTime - 1);
        EXPECT_EQ(phy->read(29), 0x8000);
        clock.advance(1);
        EXPECT_EQ(phy->read(29), 0x0000);
        phy->write(31, 1);
        EXPECT_EQ(phy->read(24), r.pairs);
        EXPECT_EQ(phy->read(25), r.lengths);
        EXPECT_EQ(phy->read(26), r.lengths);
        clock.advance(kAutoNegotiationTime);
        EXPECT_EQ(phy->link().up, r.cable);  // the link comes back on its own
    }
}

TEST_F(PhyTest, ControlRegisterResetRestoresTheIeeeRegisters) {
    auto phy = make();
    clock.advance(kAutoNegotiationTime);
    phy->write(4, 0x0021);
    phy->write(9, 0x1800);
    phy->write(23, 0x1234);
    phy->write(0, 0x9140);
    EXPECT_FALSE(phy->link().up);
    EXPECT_FALSE(phy->ready());
    EXPECT_EQ(phy->read(0) & 0x8000, 0x8000);
    phy->write(23, 0x4321);  // lost: the PHY is resetting
    phy->write(31, 2);
    clock.advance(kSoftResetTime - 1);
    EXPECT_EQ(phy->read(0) & 0x8000, 0x8000);
    clock.advance(1);
    EXPECT_TRUE(phy->ready());
    EXPECT_EQ(phy->read(31), 0);
    EXPECT_EQ(phy->read(0), 0x1140);
    EXPECT_EQ(phy->read(4), 0x01E1);
    EXPECT_EQ(phy->read(9), 0x0200);
    EXPECT_EQ(phy->read(23), 0x1234);  // vendor registers stay
    clock.advance(kAutoNegotiationTime);
    EXPECT_EQ(phy->link().speed, 1000);
}

TEST_F(PhyTest, ResetLineRestoresEverythingAndSilencesThePhyMeanwhile) {
    auto phy = make();
    clock.advance(kAutoNegotiationTime);
    phy->write(4, 0x0021);
    phy->write(23, 0x1234);
    mmdWrite(*phy, 3, 0x8065, 0x00AA);
    phy->write(31, 2);
    phy->write(16, 0x0001);
    phy->hardwareReset();
    EXPECT_FALSE(phy->link().up);
    EXPECT_FALSE(phy->ready());
    EXPECT_EQ(phy->read(2), 0xFFFF);
    clock.advance(kHardwareResetTime - 1);
    EXPECT_EQ(phy->mdioRead(1, 0), 0xFFFF);
    clock.advance(1);
    EXPECT_TRUE(phy->ready());
    EXPECT_EQ(phy->read(31), 0);
    EXPECT_EQ(phy->read(4), 0x01E1);
    EXPECT_EQ(phy->read(23), 0);
    EXPECT_EQ(mmdRead(*phy, 3, 0x8065), 0);
    phy->write(31, 2);
    EXPECT_EQ(phy->read(16), 0);
    clock.advance(kAutoNegotiationTime);
    EXPECT_TRUE(phy->link().up);
}

TEST_F(PhyTest, FaultHooks) {
    auto phy = make();
    const MdioCycle anyCycle{1, 2, false, 0};
    // Management cycles: slow, then never completing, then normal again.
    EXPECT_EQ(phy->nextMdioCycleTime(anyCycle), kMdioCycleTime);
    phy->delayMdioCycles(2, 30 * kMillisecond);
    EXPECT_EQ(phy->nextMdioCycleTime(anyCycle), 30 * kMillisecond);
    EXPECT_EQ(phy->nextMdioCycleTime(anyCycle), 30 * kMillisecond);
    EXPECT_EQ(phy->nextMdioCycleTime(anyCycle), kMdioCycleTime);
    phy->delayMdioCycles(kEveryCycle, kNeverCompletes);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(phy->nextMdioCycleTime(anyCycle), kNeverCompletes);
    phy->clearFaults();
    EXPECT_EQ(phy->nextMdioCycleTime(anyCycle), kMdioCycleTime);

    // Stuck resets.
    phy->setResetStuck(true);
    phy->write(0, 0x8000);
    clock.advance(10 * kSecond);
    EXPECT_EQ(phy->read(0) & 0x8000, 0x8000);
    EXPECT_FALSE(phy->ready());
    phy->hardwareReset();
    clock.advance(10 * kSecond);
    EXPECT_FALSE(phy->ready());
    EXPECT_EQ(phy->read(1), 0xFFFF);
    phy->clearFaults();
    phy->hardwareReset();
    clock.advance(kHardwareResetTime);
    EXPECT_TRUE(phy->ready());
    EXPECT_EQ(phy->read(0), 0x1140);

    // An absent PHY.
    phy->setAbsent(true);
    EXPECT_EQ(phy->read(2), 0xFFFF);
    EXPECT_EQ(phy->mdioRead(1, 3), 0xFFFF);
    phy->write(31, 2);
    phy->setAbsent(false);
    EXPECT_EQ(phy->read(31), 0);
    EXPECT_EQ(phy->read(2), 0x0007);
}

// One register's reads (or writes) failing: only those cycles, at the PHY's own address, and only
// as many as asked; a failed cycle never reaches the PHY.
TEST_F(PhyTest, ChosenManagementCyclesFail) {
    auto phy = make();
    const MdioCycle write25{1, 25, true, 0x8000}, read25{1, 25, false, 0}, read1{1, 1, false, 0};
    phy->failMdioCycles(25, true, 2);
    EXPECT_EQ(phy->nextMdioCycleTime(read25), kMdioCycleTime);
    EXPECT_EQ(phy->nextMdioCycleTime(read1), kMdioCycleTime);
    EXPECT_EQ(phy->nextMdioCycleTime({2, 25, true, 0}), kMdioCycleTime);  // another address
    EXPECT_EQ(phy->nextMdioCycleTime({1, 57, true, 0}), kNeverCompletes);  // register modulo 32
    EXPECT_EQ(phy->nextMdioCycleTime(write25), kNeverCompletes);
    EXPECT_EQ(phy->nextMdioCycleTime(write25), kMdioCycleTime);

    phy->failMdioCycles(1, false, kEveryCycle);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(phy->nextMdioCycleTime(read1), kNeverCompletes);
    phy->failMdioCycles(1, false, 0);
    EXPECT_EQ(phy->nextMdioCycleTime(read1), kMdioCycleTime);
    phy->failMdioCycles(1, false, kEveryCycle);
    phy->clearFaults();
    EXPECT_EQ(phy->nextMdioCycleTime(read1), kMdioCycleTime);
}

TEST_F(PhyTest, PowerOnValuesOfVendorAndMmdRegistersSurviveResets) {
    auto phy = make();
    phy->setPowerOnValue(2, 17, 0x0042);
    phy->setMmdPowerOnValue(3, 0x806D, 0x8836);
    EXPECT_EQ(mmdRead(*phy, 3, 0x806D), 0x8836);
    phy->write(14, 0);
    phy->write(31, 2);
    phy->write(17, 0);
    phy->hardwareReset();
    clock.advance(kHardwareResetTime);
    EXPECT_EQ(mmdRead(*phy, 3, 0x806D), 0x8836);
    phy->write(31, 2);
    EXPECT_EQ(phy->read(17), 0x0042);
}

// OUI 00-80-0F model 0x0E: energy on the wire in register 17 bit 1, commands by register 20 bit 14.
TEST_F(PhyTest, EnergyBitAndCommandRegisterOfModel0x0E) {
    PhySpec spec;
    spec.model = 0x0E;
    auto phy = make(spec);
    phy->write(17, 0x3000);
    EXPECT_EQ(phy->read(17), 0x3002);
    phy->unplug();
    EXPECT_EQ(phy->read(17), 0x3000);
    phy->write(17, 0x0002);
    EXPECT_EQ(phy->read(17), 0x0000);
    phy->plug();
    EXPECT_EQ(phy->read(17), 0x0002);

    phy->write(23, 0x00FF);
    phy->write(20, 0x4007);
    EXPECT_EQ(phy->read(20), 0x4007);
    clock.advance(kVendorCommandTime);
    EXPECT_EQ(phy->read(20), 0x0007);
    phy->write(20, 0x0187);
    EXPECT_EQ(phy->read(20), 0x0187);

    // Any other model keeps both registers as written.
    auto other = make();
    other->write(17, 0x3000);
    other->write(20, 0x4007);
    clock.advance(kSecond);
    EXPECT_EQ(other->read(17), 0x3000);
    EXPECT_EQ(other->read(20), 0x4007);
}

// Interrupt registers by model: events set status bits whether enabled or not; the output
// follows the enabled ones until the status is cleared the model's way.
TEST_F(PhyTest, InterruptRegistersByModel) {
    struct Row {
        std::uint32_t oui;
        std::uint8_t model;
        unsigned status, enable;
        std::uint16_t enableLinkDown;  // what enables the link-down event alone
        std::uint16_t afterLinkUp, afterUnplug, afterPlug;  // status read after each event
        bool writeClears;
    };
    const Row rows[] = {
        {0x00800F, 0x0E, 29, 30, 0x0010, 0x0080, 0x0010, 0x0040, true},
        {0x00800F, 0x13, 26, 25, 0xA000, 0x2000, 0x2000, 0x0400, false},
        {0x008083, 0x23, 26, 25, 0xA000, 0x2000, 0x2000, 0x0400, false},
        {0x0010A1, 0x22, 27, 27, 0x0400, 0x0100, 0x0400, 0x0000, false},
        {0x0010A1, 0x23, 27, 27, 0x0400, 0x0100, 0x0400, 0x0000, false},
    };
    for (const Row& r : rows) {
        PhySpec spec;
        spec.oui = r.oui;
        spec.model = r.model;
        auto phy = make(spec);
        int changes = 0;
        phy->setInterruptWatcher([&] { ++changes; });
        // Reads the status and clears it the model's way.
        auto takeStatus = [&] {
            const std::uint16_t status = phy->read(r.status);
            if (r.writeClears) phy->write(r.status, status);
            return status;
        };
        const std::string what = std::to_string(r.oui) + "/" + std::to_string(r.model);
        clock.advance(kAutoNegotiationTime);
        EXPECT_EQ(takeStatus(), r.afterLinkUp) << what;
        EXPECT_EQ(takeStatus(), 0) << what;

        phy->write(r.enable, r.enableLinkDown);
        EXPECT_FALSE(phy->interruptAsserted()) << what;
        phy->unplug();
        EXPECT_TRUE(phy->interruptAsserted()) << what;
        EXPECT_EQ(changes, 1) << what;
        EXPECT_EQ(takeStatus(), r.afterUnplug) << what;
        EXPECT_FALSE(phy->interruptAsserted()) << what;
        EXPECT_EQ(changes, 2) << what;

        phy->plug();
        EXPECT_EQ(takeStatus(), r.afterPlug) << what;
        EXPECT_FALSE(phy->interruptAsserted()) << what;

        // A reset by the reset line clears status and enable.
        clock.advance(kAutoNegotiationTime);
        takeStatus();
        phy->unplug();
        EXPECT_TRUE(phy->interruptAsserted()) << what;
        phy->hardwareReset();
        clock.advance(kHardwareResetTime);
        EXPECT_FALSE(phy->interruptAsserted()) << what;
        EXPECT_EQ(phy->read(r.status), 0) << what;
        EXPECT_EQ(phy->read(r.enable), 0) << what;
    }

    // Without the master bit, register 25 enables nothing.
    PhySpec spec;
    spec.model = 0x13;
    auto phy = make(spec);
    phy->write(25, 0x2000);
    clock.advance(kAutoNegotiationTime);
    EXPECT_FALSE(phy->interruptAsserted());
    phy->write(25, 0xA000);
    EXPECT_TRUE(phy->interruptAsserted());

    // A model without an interrupt keeps those registers as written.
    spec.model = 0x01;
    auto plain = make(spec);
    plain->write(26, 0x2000);
    plain->write(29, 0x0010);
    plain->unplug();
    EXPECT_EQ(plain->read(26), 0x2000);
    EXPECT_EQ(plain->read(29), 0x0010);
    EXPECT_FALSE(plain->interruptAsserted());
}

}  // namespace
}  // namespace sim
