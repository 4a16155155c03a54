// The PHY and its link partner, driven as a MAC's management port drives them.

#include <gtest/gtest.h>

#include "sim/phy/Phy.h"

namespace sim {
namespace {

constexpr std::uint32_t kAllSpeeds = kPartnerSpeeds;

class PhyTest : public ::testing::Test {
protected:
    std::unique_ptr<Phy> make(PhySpec spec = {}) { return std::make_unique<Phy>(spec, clock); }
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

TEST_F(PhyTest, NegotiatesAGigabitLinkAfterTheNegotiationTime) {
    auto phy = make();
    EXPECT_EQ(phy->read(0), 0x1140);
    EXPECT_EQ(phy->read(1) & 0x0024, 0);
    clock.advance(kAutoNegotiationTime - 1);
    EXPECT_FALSE(phy->link().up);
    EXPECT_EQ(phy->read(1) & 0x0024, 0);
    clock.advance(1);
    EXPECT_EQ(phy->link(), (LinkState{true, 1000, true, false, false, false, false}));
    // The link bit latched the link's absence since power-on: read once, then the present state.
    EXPECT_EQ(phy->read(1), 0x7969);
    EXPECT_EQ(phy->read(1), 0x796D);
    EXPECT_EQ(phy->read(5), 0xC1E1);  // every speed, acknowledged, next pages for 1000BASE-T
    EXPECT_EQ(phy->read(10), 0x3800);  // receivers fine, partner 1000 full, this end slave
}

}  // namespace
}  // namespace sim
