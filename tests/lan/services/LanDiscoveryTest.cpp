#include <gtest/gtest.h>

#include "lan/LanControlClient.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

constexpr char kPcie[] = "eeprom.0 = A5 00 80 0F 11 22 33\n";
constexpr char kUsb[] = "eeprom = 256\neeprom.0 = A5 00 80 0F 37 70 01\n";

// Opening a family's control device: what each family reports when the device is missing or the
// user is no administrator.
TEST(LanDiscoveryDriver, OpenFailuresAsEachFamilyReportsThem) {
    const struct {
        const char* name;
        const LanFamilyRow& family;
        std::string machine;
        LanLastError code;
    } cases[] = {
        {"usb missing", kQE1377Family, twoFamilies(kPcie, ""), 1},
        {"pcie missing", kQE1677Family, twoFamilies("", kUsb), 2},
        {"usb not administrator", kQE1377Family, twoFamilies(kPcie, kUsb, false), 0x6000},
        {"pcie not administrator", kQE1677Family, twoFamilies(kPcie, kUsb, false), 5},
    };
    for (const auto& c : cases) {
        LanMachine m(c.machine);
        ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
        EXPECT_EQ(lan_open_driver(c.family), c.code) << c.name;
        EXPECT_FALSE(lan_driver_open(*c.family.driver)) << c.name;
    }
}

// Both control devices open side by side; once closed, a request meets an invalid handle.
TEST(LanDiscoveryDriver, OpenAndCloseBothFamilies) {
    LanMachine m(twoFamilies(kPcie, kUsb));
    ASSERT_TRUE(m.ok()) << m.error();
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        ASSERT_EQ(lan_open_driver(*family), 0u);
        ASSERT_TRUE(lan_driver_open(*family->driver));
        std::uint8_t byte = 0;
        EXPECT_EQ(lan_eeprom_read_byte(*family, 0, 0, byte), 0u);
        EXPECT_EQ(byte, 0xA5);
    }
    // Opening again replaces the handle rather than leaking it.
    ASSERT_EQ(lan_open_driver(kQE1677Family), 0u);
    EXPECT_TRUE(lan_driver_open(g_qe1677Driver));
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        lan_close_driver(*family);
        EXPECT_EQ(*family->driver, 0);
        std::uint8_t byte = 0x11;
        EXPECT_EQ(lan_eeprom_read_byte(*family, 0, 0, byte), 3u);
        EXPECT_EQ(byte, 0x11);
    }
}

}  // namespace
}  // namespace lan_test
