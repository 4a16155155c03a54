// Dumping a hub's configuration area (and refusing an SPI dump) through the service API.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Files.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed clock makes the default dump name predictable. The seeded bytes sit at the very end of
// the areas (0x7FF of 0x800, 0x1FFE and 0x1FFF of 0x2000), so a dump that is cut short or shifted
// shows up.
constexpr std::string_view kMachine = R"(
[machine]
local_time = 2024-03-01 09:30:00
[host controller 1]
ports = 3
[hub small]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
otp.0x0000 = 01 00 80 30
otp.0x07FF = 5A
[hub large]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
otp.0x1FFE = A5 5A
[hub noflash]
at = 1-3
ports = 5
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
)";

Bytes fileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty result rather than an error, so a size or
    // content check is what proves the file exists.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes otpOf(const std::string& name) {
    // Takes the bytes straight from the simulated chip without any USB transfer, which keeps the
    // expected value independent of the read path under test.
    const auto bytes = sim::machine().usb().hub(name)->firmware->otp().bytes();
    return {bytes.begin(), bytes.end()};
}

TEST_F(ServicesTest, ReadMemoryDumpsTheWholeConfigurationArea) {
    boot(kMachine);
    const std::uint8_t small = openHubAt("1-1");
    std::string path;
    // The path goes both ways: empty on entry, it comes back holding the generated name, month
    // first, in the current directory.
    ASSERT_EQ(g_hubServices.read_memory(small, 1, 0, path), 1);
    EXPECT_EQ(path, plat::joinPath(plat::currentDirectory(), "Read_OTP_03_01_2024_09_30_00.dump"));
    const Bytes dump = fileBytes(path);
    EXPECT_EQ(dump.size(), 0x800u);
    EXPECT_EQ(dump, otpOf("small"));
    EXPECT_EQ(dump[0x7FF], 0x5A);
    EXPECT_NE(LogCapture::newText().find("read_memory : Read operation success, hubid " + std::to_string(small)),
              std::string::npos);

    const std::uint8_t large = openHubAt("1-2");
    // A name given by the caller is used as it stands and must come back unchanged.
    path = "given.dump";
    ASSERT_EQ(g_hubServices.read_memory(large, 1, 0, path), 1);
    EXPECT_EQ(path, "given.dump");
    EXPECT_EQ(fileBytes("given.dump"), otpOf("large"));
    EXPECT_EQ(fileBytes("given.dump").size(), 0x2000u);
}

TEST_F(ServicesTest, AFailedDumpLeavesNoFileAndKeepsAnOlderOne) {
    boot(kMachine);
    const std::uint8_t hub = openHubAt("1-2");
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the dump starts.
    std::ofstream("old.dump") << "old";
    usb().failTransfers(sim::TransferStatus::Stall, 1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        // The 0x2000-byte area is read in 0x400-byte pieces, so the eighth starts at 0x1C00. Seven
        // pieces have arrived by then, and the old file must still be untouched.
        return s.bRequest == 0x01 && s.wValue == 0x1C00;  // the last piece
    });
    std::string path = "old.dump";
    EXPECT_EQ(g_hubServices.read_memory(hub, 1, 0, path), 0);
    EXPECT_NE(record(hub).lastError, 0u);
    EXPECT_EQ(fileBytes("old.dump"), (Bytes{'o', 'l', 'd'}));
    EXPECT_NE(LogCapture::newText().find("read_memory : Read operation failed"), std::string::npos);

    usb().failTransfers(sim::TransferStatus::Stall, 1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        return s.bRequest == 0x01;
    });
    // The clock starts at the same time in each boot of this machine, so a leftover dump of this
    // name would spoil the check below.
    std::filesystem::remove("Read_OTP_03_01_2024_09_30_00.dump");
    path.clear();
    EXPECT_EQ(g_hubServices.read_memory(hub, 1, 0, path), 0);
    EXPECT_FALSE(std::filesystem::exists("Read_OTP_03_01_2024_09_30_00.dump"));

    // The single stall is used up by the call before, so this failure comes from the missing
    // folder alone.
    path = "no/such/folder/x.dump";
    EXPECT_EQ(g_hubServices.read_memory(hub, 1, 0, path), 0);
    EXPECT_EQ(record(hub).lastError, 0x1000u);
}

TEST_F(ServicesTest, ReadMemoryRefusesWhatItCannotRead) {
    boot(kMachine);
    const std::uint8_t hub = openHubAt("1-3");
    std::string path;
    EXPECT_EQ(g_hubServices.read_memory(hub, 0, 0x12000, path), 0);  // SPI, and no flash
    EXPECT_EQ(record(hub).lastError, 0x1014u);
    // The refusal comes before a default name is chosen, so the caller's path stays empty.
    EXPECT_TRUE(path.empty());
    EXPECT_NE(LogCapture::newText().find("Accessing SPI Flash is not supported for QH2371"), std::string::npos);

    // Index 9 has no hub behind it, so the refusal is checked through the log instead of a
    // record's last error.
    EXPECT_EQ(g_hubServices.read_memory(9, 1, 0, path), 0);
    EXPECT_NE(LogCapture::newText().find("ReadMemory : Invalid hub index 9,Total Hubs were found 3"),
              std::string::npos);
    g_hubServices.OrvUsbClose(hub);
    EXPECT_EQ(g_hubServices.read_memory(hub, 1, 0, path), 0);
    EXPECT_EQ(record(hub).lastError, 3u);
}

}  // namespace
}  // namespace services
