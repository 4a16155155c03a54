// The programming operations of the service API: which road each family takes, the conversion
// of JSON configurations, and the SPI road that waits for the hub to come back.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/Time.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 4
[hub first]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
[hub second]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2167
family = QH21XX
sku = QH2166
[hub noflash]
at = 1-3
ports = 5
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
[hub wide]
at = 1-4
ports = 5
vid = 0x0424
pid = 0x2651
family = QH65XX
sku = QH6512
)";

const Bytes kBlock = {0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF};

void writeFile(const std::string& name, const Bytes& bytes) {
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

int otpWrites() {
    int n = 0;
    for (const auto& t : sim::machine().usb().transferLog()) n += t.setup.bRequest == 0x00 && !t.setup.deviceToHost();
    return n;
}

// The hub at `hub` resets itself (bit 6 of XDATA 0x080A): it leaves the bus 2 ms later and is
// back 750 ms after that.
void resetHub(std::uint8_t hub) {
    const std::uint8_t reset = 0x40;
    ASSERT_EQ(GetHubInstance()->WriteMemory(hub, 0x080A, 0, &reset, 1, nullptr, 0), 1);
}

TEST_F(ServicesTest, ProgramFileTakesTheRoadOfTheHubsFamily) {
    boot(kMachine);
    const std::uint8_t hub = openHubAt("1-1");
    writeFile("block.cfg", kBlock);
    usb().clearTransferLog();
    EXPECT_EQ(g_hubServices.program_file(hub, "block.cfg"), 1);
    EXPECT_EQ(otpWrites(), 8);
    EXPECT_NE(LogCapture::newText().find("otp config block programmed successfully"), std::string::npos);

    // A device reached only through the filter is programmed over the filter's messages.
    record(hub).familyCode = kFamilyQH2201;
    usb().clearTransferLog();
    EXPECT_EQ(g_hubServices.program_file(hub, "block.cfg"), 0);
    EXPECT_EQ(otpWrites(), 0);
    EXPECT_NE(record(hub).lastError, 0u);  // no configuration block of such a device
    record(hub).familyCode = kFamilyQH21XX;

    EXPECT_EQ(g_hubServices.program_file(7, "block.cfg"), 0);
    EXPECT_NE(LogCapture::newText().find("Program_file : Invalid hub index 7,Total Hubs were found 4"),
              std::string::npos);
    g_hubServices.OrvUsbClose(hub);
    EXPECT_EQ(g_hubServices.program_file(hub, "block.cfg"), 0);
    EXPECT_EQ(record(hub).lastError, 3u);
}

TEST_F(ServicesTest, OnlyALowerCaseJsonExtensionIsConverted) {
    boot(kMachine);
    const std::uint8_t hub = openHubAt("1-1");
    // There is no such file: the conversion fails reading it; an upper-case name never reaches
    // it and goes to the family as a block file, which without a file programs the serials
    // alone.
    record(hub).blockFileOnly = 1;
    EXPECT_EQ(g_hubServices.program_file("config.JSON", hub, "S1", "S2"), 1);
    EXPECT_EQ(record(hub).lastError, 0u);
    record(hub).blockFileOnly = 0;
    std::remove("bConfig.cfg");
    EXPECT_EQ(g_hubServices.program_file("config.json", hub, "S1", "S2"), 0);
    EXPECT_EQ(record(hub).lastError, 0x1011u);
    EXPECT_EQ(record(hub).widgetFileOnly, 0u);
}

TEST_F(ServicesTest, ProgramSpiWithEraseGivesUpOnAHubThatDoesNotComeBack) {
    boot(kMachine);
    std::uint8_t hub = openHubAt("1-2");
    resetHub(hub);
    LogCapture::newText();
    EXPECT_EQ(g_hubServices.ProgramSpi(hub, 600, 1, "fw.bin", "block.cfg", "S1", "S2"), 0);
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find("WriteSPIFlash: Timeout time is exceeded after erase and reset 600 ms"), std::string::npos);
    EXPECT_EQ(log.find("OrvUsbOpen Success"), std::string::npos);
    EXPECT_EQ(hub, 1);
    EXPECT_EQ(record(1).lastError, 1u);
}

TEST_F(ServicesTest, ProgramSpiWithEraseFollowsTheHubToItsNewIndex) {
    boot(kMachine);
    listHubs();
    ASSERT_EQ(g_hubServices.OrvUsbOpen(0, 0, 0), 1);
    ASSERT_EQ(g_hubServices.OrvUsbOpen(1, 0, 0), 1);
    std::uint8_t hub = 1;
    ASSERT_STREQ(record(hub).portChain, "1-2");
    resetHub(hub);  // back 752 ms from now
    plat::sleepMs(700);
    resetHub(0);  // the hub before it is away at the first look
    EXPECT_EQ(g_hubServices.ProgramSpi(hub, 1500, 1, "fw.bin", "block.cfg", "S1", "S2"), 0);
    EXPECT_EQ(hub, 0);
    EXPECT_STREQ(record(0).portChain, "1-2");
    EXPECT_EQ(record(0).state, kHubOpen);
    EXPECT_NE(LogCapture::newText().find("OrvUsbOpen Success : hub index 0"), std::string::npos);
}

TEST_F(ServicesTest, ProgramSpiWithCfgChecksTheHubAndItsFilesFirst) {
    boot(kMachine);
    writeFile("block.cfg", kBlock);
    writeFile("big.bin", Bytes(0x40001, 0x00));
    listHubs();
    EXPECT_EQ(g_hubServices.ProgramSpiWithCfg("fw.bin", "block.cfg", 9, 1000, 0), 0);
    EXPECT_NE(LogCapture::newText().find("IsDevIDIsValid : Invalid hub index 9,Total Hubs were found 4"),
              std::string::npos);

    std::uint8_t hub = openHubAt("1-3");
    EXPECT_EQ(g_hubServices.ProgramSpiWithCfg("fw.bin", "block.cfg", hub, 1000, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x1014u);
    EXPECT_EQ(g_hubServices.ProgramSpi(hub, 1000, 0, "fw.bin", "block.cfg", "S1", "S2"), 0);
    EXPECT_EQ(record(hub).lastError, 0x1014u);
    EXPECT_NE(LogCapture::newText().find("SPI programming is not supported for QH2371"), std::string::npos);

    hub = openHubAt("1-4");
    EXPECT_EQ(g_hubServices.ProgramSpiWithCfg("", "block.cfg", hub, 1000, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x1000u);
    EXPECT_EQ(g_hubServices.ProgramSpiWithCfg("big.bin", "block.cfg", hub, 1000, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x1002u);
}

}  // namespace
}  // namespace services
