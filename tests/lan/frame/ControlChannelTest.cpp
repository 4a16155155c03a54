#include <gtest/gtest.h>

#include <set>

#include "drivers/common/LanIoctl.h"

namespace {

TEST(ControlChannel, PhyValueSizeFollowsBits31To29) {
    const struct { std::uint32_t bits31to29; std::uint32_t size; } cases[] = {
        {0b000, 2}, {0b001, 4}, {0b010, 2}, {0b011, 2},
        {0b100, 4}, {0b101, 2}, {0b110, 4}, {0b111, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lan_phy_value_size(c.bits31to29 << 29 | 0x0004001D), c.size) << c.bits31to29;
    }
}

TEST(ControlChannel, CommandTableIsInCommandOrder) {
    for (std::uint32_t n = 0; n < LAN_CMD_COUNT; ++n) {
        EXPECT_EQ(kLanCommandRules[n].command, n);
    }
}

// A read-only adapter (DrvCmdMode 1) must refuse every command that changes the device, and
// MdioDisable must stop every command that reaches the PHY; the USB driver has no PCI
// configuration space and no indirect PHY access.
TEST(ControlChannel, RefusalMarksAndServedCommands) {
    const std::set<std::uint32_t> writes = {2, 4, 5, 6, 9, 11, 15, 22, 24, 25, 26, 27, 29, 31};
    const std::set<std::uint32_t> phy = {10, 11, 15, 27};
    const std::set<std::uint32_t> pcieOnly = {29, 30, 31};
    const std::set<std::uint32_t> notSentByTools = {0, 6, 13, 14, 21, 22, 27, 30, 31};
    for (std::uint32_t n = 0; n < LAN_CMD_COUNT; ++n) {
        const LanCommandRule& rule = kLanCommandRules[n];
        EXPECT_EQ(rule.write, writes.contains(n)) << n;
        EXPECT_EQ(rule.phy, phy.contains(n)) << n;
        EXPECT_EQ(rule.usbRule == LanLengthRule::NotServed, pcieOnly.contains(n)) << n;
        EXPECT_NE(rule.pcieRule, LanLengthRule::NotServed) << n;
        EXPECT_EQ(rule.tools, !notSentByTools.contains(n)) << n;
    }
}

TEST(ControlChannel, LengthRules) {
    LanIoctlRequest request{};
    const auto usbRule = [](LanIoctlCommand c) { return kLanCommandRules[c].usbRule; };
    const auto pcieRule = [](LanIoctlCommand c) { return kLanCommandRules[c].pcieRule; };
    const auto size = [](LanIoctlCommand c, bool usb) {
        return usb ? kLanCommandRules[c].usbSize : kLanCommandRules[c].pcieSize;
    };

    // A PHY write with bits 31 and 29 set and 30 clear carries two bytes.
    request.argument = 0xA004001D;
    EXPECT_TRUE(lan_length_rule_met(usbRule(LAN_CMD_PHY_WRITE), 0, 18, 4096, request));
    EXPECT_FALSE(lan_length_rule_met(usbRule(LAN_CMD_PHY_WRITE), 0, 20, 4096, request));
    request.argument = 0x8004001D;
    EXPECT_TRUE(lan_length_rule_met(pcieRule(LAN_CMD_PHY_READ), 0, 4096, 20, request));
    EXPECT_FALSE(lan_length_rule_met(pcieRule(LAN_CMD_PHY_READ), 0, 4096, 19, request));

    // The USB driver keeps EEPROM block writes inside the 512-byte EEPROM.
    const LanLengthRule usbWrite = usbRule(LAN_CMD_EEPROM_WRITE_BLOCK);
    request.setBlock(500, 20);
    EXPECT_FALSE(lan_length_rule_met(usbWrite, 0, 36, 4096, request));
    EXPECT_TRUE(lan_length_rule_met(pcieRule(LAN_CMD_EEPROM_WRITE_BLOCK), 0, 36, 4096, request));
    request.setBlock(0, 0);
    EXPECT_FALSE(lan_length_rule_met(usbWrite, 0, 16, 4096, request));
    request.setBlock(492, 20);
    EXPECT_TRUE(lan_length_rule_met(usbWrite, 0, 36, 4096, request));
    EXPECT_EQ(request.offset(), 492);
    EXPECT_EQ(request.length(), 20);

    // Statistics: 204 bytes are enough for the USB driver only.
    EXPECT_TRUE(lan_length_rule_met(usbRule(LAN_CMD_STATISTICS), size(LAN_CMD_STATISTICS, true), 4096, 204, request));
    EXPECT_FALSE(lan_length_rule_met(pcieRule(LAN_CMD_STATISTICS), size(LAN_CMD_STATISTICS, false), 4096, 204, request));

    // The dump needs room for what the driver holds.
    EXPECT_FALSE(lan_length_rule_met(pcieRule(LAN_CMD_ADAPTER_DUMP), 20, 4096, 4096, request, 15624));
    EXPECT_FALSE(lan_length_rule_met(usbRule(LAN_CMD_BUS_WRITE), 0, 4096, 4096, request));
}

TEST(ControlChannel, StatisticsPositionsPerDriver) {
    EXPECT_EQ(kLanStatsCounters[20].pciePosition, 20);
    EXPECT_EQ(kLanStatsCounters[21].usbPosition, 21);
    EXPECT_EQ(kLanStatsCounters[21].pciePosition, 22);
    EXPECT_EQ(kLanStatsCounters[44].pciePosition, 45);
    EXPECT_EQ(kLanStatsCounters[45].pciePosition, 47);
    EXPECT_EQ(kLanStatsCounters[46].pciePosition, LAN_STATS_PCIE_COUNTERS - 1);
    EXPECT_EQ(kLanStatsCounters[46].usbPosition, LAN_STATS_USB_COUNTERS - 1);
    EXPECT_EQ(16 + 4 * LAN_STATS_USB_COUNTERS, 204u);
    EXPECT_EQ(16 + 4 * LAN_STATS_PCIE_COUNTERS, 212u);
}

}  // namespace
