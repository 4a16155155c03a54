// The family helpers' SPI mode slots: the configuration-mode straps of the 32-bit hubs, firmware
// with configuration, serial numbers and MAC addresses, and the QH65XX duplex choice.

#include <gtest/gtest.h>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

// The straps are part of the machine description, so each case boots a hub of its own. With
// nothing on pin 13, the wiring of pin 12 selects modes 1 to 6. In both cases that wire pin 13 the
// mode is 0, even with pin 12 high.
TEST_F(SpiTest, TheConfigurationPinsStrapsGiveTheMode) {
    // What the board wires to GPIO 12 and 13, and the mode the hub reports for it.
    struct Case {
        const char* p12;
        const char* p13;
        std::uint8_t mode;
    };
    const Case cases[] = {
        {"none", "none", 1},   {"weak-up", "none", 2}, {"strong-up", "none", 3},
        {"strong-down", "none", 4}, {"low", "none", 5}, {"high", "none", 6},
        {"none", "weak-up", 0}, {"high", "high", 0},
    };
    for (const HubKind* kind : {&kQH65XX, &kQH17XX}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind->family) + " " + c.p12 + " " + c.p13);
            const std::uint8_t hub =
                bootHub(*kind, "", std::string("gpio.12 = ") + c.p12 + "\ngpio.13 = " + c.p13 + "\n");
            // 0xEE is none of the listed modes, so a call that returned 1 without storing a mode
            // would be noticed.
            std::uint8_t mode = 0xEE;
            EXPECT_EQ(record(hub).familyHelper->GetConfigMode(hub, &mode), 1);
            EXPECT_EQ(mode, c.mode);
        }
    }
    const std::uint8_t hub = bootHub(kQH21XX, "", "gpio.12 = high\n");
    std::uint8_t mode = 0xEE;
    // This family has no such straps to report: the call returns 0 and leaves the caller's
    // variable as it was.
    EXPECT_EQ(record(hub).familyHelper->GetConfigMode(hub, &mode), 0);
    EXPECT_EQ(mode, 0xEE);
}

// Bit 3 of the register carries the choice. From 0x0C (binary 1100), mode 0 clears it and gives
// 0x04, while modes 1 and 2 leave 0x0C.
TEST_F(SpiTest, OnlyARevisionB1Qh65xxRunningFromRomChoosesItsDuplexLayout) {
    struct Case {
        std::uint8_t mode;
        std::uint8_t after;  // 0xBF800814, from 0x0C
    };
    for (const Case& c : {Case{0, 0x04}, Case{1, 0x0C}, Case{2, 0x0C}}) {
        const std::uint8_t hub = bootHub(kQH65XXB1, "", "memory.0xBF800814 = 0C\n");
        EXPECT_EQ(record(hub).familyHelper->UsbSpiSelectDuplex(hub, c.mode), 1);
        EXPECT_EQ(chip().memory().read(0xBF800814), c.after) << int{c.mode};
    }
    // Each pair misses one condition: the first hub isn't revision B1, the second runs from its
    // flash. The refusal must come with error 0xFFFF and without touching the register.
    for (const auto& [kind, extra] : {std::pair{&kQH65XX, ""}, std::pair{&kQH65XXB1, "spi_boot = yes\n"}}) {
        const std::uint8_t hub = bootHub(*kind, "", std::string("memory.0xBF800814 = 0C\n") + extra);
        EXPECT_EQ(record(hub).familyHelper->UsbSpiSelectDuplex(hub, 0), 0);
        EXPECT_EQ(record(hub).lastError, 0xFFFFu);
        EXPECT_EQ(chip().memory().read(0xBF800814), 0x0C);
    }
    const std::uint8_t hub = bootHub(kQH17XX, "");
    EXPECT_EQ(record(hub).familyHelper->UsbSpiSelectDuplex(hub, 1), 0);
}

TEST_F(SpiTest, FirmwareConfigurationSerialsAndMacAddressesInOneRun) {
    struct Case {
        const HubKind* kind;
        const char* id;
        std::size_t firmware;
        std::int32_t erase;  // 0: merged into the image; 1: programmed into the new image's area
        // The name under which the second serial number is read back, which differs between the
        // two families.
        const char* serial2;
    };
    const Case cases[] = {
        {&kQH65XX, "EF 30 14", 0x20000, 0, "secondary_serial"},
        {&kQH65XX, "EF 30 14", 0x20000, 1, "secondary_serial"},
        {&kQH17XX, "BF 26 42", 0x40000, 0, "usb3serial"},
        {&kQH17XX, "BF 26 42", 0x40000, 1, "usb3serial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + (c.erase != 0 ? " erase" : " merged"));
        // Running from its flash, so the new image's configuration applies when it restarts.
        std::uint8_t hub = bootHub(*c.kind, c.id, "spi_boot = yes\n");
        // This call leaves its block in in.cfg, which ProgramSpi then takes as the configuration
        // file. The product "Second" reaches the hub only by this way, whereas the serials and MAC
        // addresses are arguments of ProgramSpi.
        ASSERT_EQ(FamilyHelperOf(hub)->program_widgets_values(hub, {"hce2_product"}, {"Second"}, 1, "in.cfg"), 1);
        const Bytes firmware = pattern(c.firmware, 5);
        ASSERT_EQ(g_hubServices.ProgramSpi(hub, 3000, c.erase, writeFile("fw.bin", firmware), "in.cfg", "S1", "S2",
                                           "01:02:03:04:05:06", "0A:0B:0C:0D:0E:0F", 1),
                  1);
        EXPECT_NE(LogCapture::newText().find(
                      "Given Firmware File, Config File, Serial Number and MAC address programmed successfully"),
                  std::string::npos);
        // The configuration must not spill into the firmware: its bytes read back unchanged both
        // when merged and when programmed apart.
        EXPECT_EQ(flash(0, c.firmware), firmware);
        // The restart takes simulated time, so the clock moves on before the hubs are closed. The
        // hub is then opened anew, because the old handle belongs to the hub as it was before the
        // restart.
        sim::clock().advance(sim::kSecond);
        g_hubServices.OrvUsbCloseAllHubs();
        hub = openHubAt("1-1");
        ASSERT_EQ(record(hub).runningFromSpi, 1);
        std::vector<std::string> values;
        // One read covers all sources at once: S1, S2 and both addresses from the arguments, and
        // "Second" from in.cfg. Losing one while merging the others would show here.
        ASSERT_EQ(g_hubServices.get_widgets_values({"serial", c.serial2, "hce1_macaddr", "hce2_macaddr", "hce2_product"},
                                                   values, hub),
                  1);
        EXPECT_EQ(values, (std::vector<std::string>{"S1", "S2", "01:02:03:04:05:06", "0A:0B:0C:0D:0E:0F", "Second"}));
    }
}

TEST_F(SpiTest, MacProgrammingIsRefusedBeforeAnythingIsSent) {
    struct Case {
        // Held by value, since these SKUs are spelled out in the table instead of pointing to the
        // shared kinds.
        HubKind kind;
        const char* message;
    };
    const Case cases[] = {
        {{"QH21XX", "QH2166", nullptr}, "MAC Address programming not supported"},
        {{"QH65XX", "QH6512", nullptr}, "QH6512 does not support MAC Address programming"},
        {{"QH17XX", "QH1729", nullptr}, "QH1729 does not support MAC Address programming"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.sku);
        const std::uint8_t hub = bootHub(c.kind, "", "spi.0x0 = 12 34\n");
        usb().clearTransferLog();
        // Reading the new text discards what booting logged, so the message found below comes from
        // ProgramSpi.
        LogCapture::newText();
        // Erase is 1 here, so a refusal that came too late would already have cost the flash its
        // contents. The bytes 12 34 at address 0 must survive, and no 0x60 request may go out.
        EXPECT_EQ(g_hubServices.ProgramSpi(hub, 3000, 1, writeFile("fw.bin", pattern(0x40000)), "in.cfg", "S1", "S2",
                                           "01:02:03:04:05:06", "0A:0B:0C:0D:0E:0F", 1),
                  0);
        EXPECT_EQ(record(hub).lastError, 2u);
        EXPECT_NE(LogCapture::newText().find(c.message), std::string::npos);
        EXPECT_TRUE(requests(0x60).empty());
        EXPECT_EQ(flash(0, 2), (Bytes{0x12, 0x34}));
    }
}

}  // namespace
}  // namespace spi_test
