// The PHY keys of a machine description.

#include <gtest/gtest.h>

#include "sim/phy/PhySpec.h"

namespace sim {
namespace {

bool parse(std::string_view entries, PhySpec& spec, IniError& error) {
    const std::string text = "[pcie nic]\nat = 1:0.0\n" + std::string(entries);
    auto doc = IniDocument::parse(text, error);
    EXPECT_TRUE(doc) << error.message;
    return doc && parsePhySpec(doc->sections()[0], spec, error);
}

TEST(PhySpec, DefaultsAreTheInternalPhyAndAGigabitSwitchPort) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("", spec, error));
    EXPECT_EQ(spec.oui, 0x00800Fu);
    EXPECT_EQ(spec.model, 0x13);
    EXPECT_EQ(spec.revision, 0);
    EXPECT_EQ(spec.address, 1);
    EXPECT_TRUE(spec.cable);
    EXPECT_EQ(spec.partner, kPartner10Half | kPartner10Full | kPartner100Half | kPartner100Full | kPartner1000Full);
}

TEST(PhySpec, ReadsEveryKeyAndLeavesTheOthersToTheSection) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("PHY_OUI = 00-10-a1\nphy_model = 0x22\nphy_revision = 15\nphy_address = 31\n"
                      "partner = 100FD, pause , asym_pause,eee\n",
                      spec, error))
        << error.message;
    EXPECT_EQ(spec.oui, 0x0010A1u);
    EXPECT_EQ(spec.model, 0x22);
    EXPECT_EQ(spec.revision, 15);
    EXPECT_EQ(spec.address, 31);
    EXPECT_TRUE(spec.cable);
    EXPECT_EQ(spec.partner, kPartner100Full | kPartnerPause | kPartnerAsymPause | kPartnerEee);

    for (const char* key : {"phy_oui", "Phy_Model", "phy_revision", "phy_address", "PARTNER", "mcu.0x950", "MCU.12"}) {
        EXPECT_TRUE(isPhyKey(key)) << key;
    }
    for (const char* key : {"at", "phy", "phy_id", "partners", "mcu", "mcu_0x950"}) EXPECT_FALSE(isPhyKey(key)) << key;
}

// Microcontroller bytes from their address on; a later entry overwrites an earlier one.
TEST(PhySpec, McuBytesFillTheMicrocontrollersMemory) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("mcu.0x080B = 16 07\nMCU.0x0950 = 04 01 02\nmcu.0x0951 = 03\nmcu.0xFFFF = AA\n", spec, error))
        << error.message;
    EXPECT_EQ(spec.mcu, (std::map<std::uint16_t, std::uint8_t>{
                            {0x080B, 0x16}, {0x080C, 0x07}, {0x0950, 0x04}, {0x0951, 0x03}, {0x0952, 0x02}, {0xFFFF, 0xAA}}));
}

TEST(PhySpec, OuiAsNumberAndNoCable) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("phy_oui = 0x008083\npartner = None\n", spec, error)) << error.message;
    EXPECT_EQ(spec.oui, 0x008083u);
    EXPECT_FALSE(spec.cable);
    EXPECT_EQ(spec.partner, 0u);

    // A later description of a plugged partner brings the cable back.
    ASSERT_TRUE(parse("partner = 10hd\n", spec, error));
    EXPECT_TRUE(spec.cable);
    EXPECT_EQ(spec.partner, kPartner10Half);
}

TEST(PhySpec, BadValuesNameTheirLine) {
    struct Case {
        const char* entry;
        const char* message;
    };
    const Case cases[] = {
        {"phy_oui = 00-80", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 00-80:0F", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 0G-80-0F", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 0x1000000", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 02-80-0F", "the two lowest bits of its first byte are not part of a PHY identifier"},
        {"phy_oui = 0x01800F", "the two lowest bits of its first byte are not part of a PHY identifier"},
        {"phy_model = 64", "phy_model must be a number up to 63"},
        {"phy_model = -1", "phy_model must be a number up to 63"},
        {"phy_revision = 0x10", "phy_revision must be a number up to 15"},
        {"phy_address = 32", "phy_address must be a number up to 31"},
        {"phy_address =", "phy_address must be a number up to 31"},
        {"partner = 1000hd", "partner lists 10hd, 10fd, 100hd, 100fd, 1000fd, pause, asym_pause, eee and forced, or is none"},
        {"partner = 100fd,,pause", "partner lists"},
        {"partner =", "partner lists"},
        {"partner = 100fd, none", "partner = none stands alone"},
        {"partner = pause, eee", "partner offers no speed (no cable: partner = none)"},
        {"mcu.0x950 = 4", "mcu.ADDRESS = hexadecimal bytes expected"},
        {"mcu.0x950 =", "mcu.ADDRESS = hexadecimal bytes expected"},
        {"mcu.x = 04", "mcu.ADDRESS = hexadecimal bytes expected"},
        {"mcu.0xFFFF = 01 02", "'mcu.0xFFFF' runs past the end of the microcontroller's 64 KB"},
        {"mcu.0x10000 = 01", "runs past the end of the microcontroller's 64 KB"},
    };
    for (const Case& c : cases) {
        PhySpec spec;
        IniError error;
        EXPECT_FALSE(parse(std::string("; a PHY\n") + c.entry + "\n", spec, error)) << c.entry;
        EXPECT_EQ(error.line, 4) << c.entry;
        EXPECT_NE(error.message.find(c.message), std::string::npos) << c.entry << ": " << error.message;
    }
}

}  // namespace
}  // namespace sim
