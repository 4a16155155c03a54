// The memory operations of the front ends: program an image file, restore the default image,
// dump a memory into a file, erase the EEPROM.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "platform/Time.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 1);
    if (size) bytes[0] = first;
    return bytes;
}

class LanProgram : public testing::Test {
protected:
    // The log and the current directory (where dumps and the "UI" folder go).
    static void SetUpTestSuite() { LogCapture::open(); }
    void SetUp() override { LogCapture::newText(); }
};

// QE1377: a shorter file keeps the device's other EEPROM bytes, the MAC given lands in bytes 1-6,
// and the image is read back; the result does not wait for the reset's outcome.
TEST_F(LanProgram, EepromImageWithMacKeepsTheRest) {
    FoundAdapters m(fourAdapters(), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    const std::vector<std::uint8_t> before = eepromOf("u0");
    const std::string path = m.file("short.bin", pattern(20, 0x00));
    const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(m.services(0).program_file(0, LAN_MEMORY_EEPROM, path, mac), 1)
        << lan_record(0).lastError;
    std::vector<std::uint8_t> expected = pattern(20, 0xA5);
    std::copy(std::begin(mac), std::end(mac), expected.begin() + 1);
    expected.insert(expected.end(), before.begin() + 20, before.begin() + 256);
    const std::vector<std::uint8_t> eeprom = eepromOf("u0");
    EXPECT_EQ(std::vector<std::uint8_t>(eeprom.begin(), eeprom.begin() + 256), expected);
    EXPECT_NE(LogCapture::newText().find("program_file: success, LANAdapterIndex : 0,accesstype : 1 "),
              std::string::npos);
}

// Programming the OTP of a device that loads from its EEPROM works and says the EEPROM still
// wins; a full OTP refuses (the code telling there is no EEPROM); access type 3 is not the USB
// family's.
TEST_F(LanProgram, OtpTargetsOfTheUsbFamily) {
    FoundAdapters m(fourAdapters(), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    const std::string path = m.file("otp.bin", pattern(30, 0x00));
    ASSERT_EQ(m.services(0).program_file(0, LAN_MEMORY_OTP, path, nullptr), 1) << lan_record(0).lastError;
    const std::vector<std::uint8_t> otp = otpOf("u0");
    EXPECT_EQ(otp[0], 0xF3);
    const std::vector<std::uint8_t> file = pattern(30, 0x00);
    EXPECT_TRUE(std::equal(file.begin() + 1, file.end(), otp.begin() + 1));
    EXPECT_NE(LogCapture::newText().find("INFO: OTP Programmed Successfully. EEPROM is present and "
                                         "Device content will load from EEPROM"),
              std::string::npos);
    std::string memory;
    EXPECT_EQ(m.services(0).get_lan_memory(0, memory), 1);
    EXPECT_EQ(memory, "EEPROM");

    const std::vector<std::uint8_t> full = otpOf("u1");
    EXPECT_EQ(m.services(1).program_file(1, LAN_MEMORY_OTP, path, nullptr), 0);
    EXPECT_EQ(lan_record(1).lastError, 0x6005u);
    EXPECT_EQ(otpOf("u1"), full);

    EXPECT_EQ(m.services(0).program_file(0, LAN_MEMORY_EEPROM_MAC, path, nullptr), 0);
    EXPECT_NE(LogCapture::newText().find("Invalid Memory selection"), std::string::npos);
}

// A MAC given for a second OTP image lands in OTP bytes 0x101 to 0x106. (The USB family's room
// test looks at the first image's strings alone, so an EEPROM beside it does not matter.)
TEST_F(LanProgram, SecondOtpImageTakesTheMac) {
    FoundAdapters m(fourAdapters({{"u0", "otp.0 = F3 00 80 0F 37 70 11"}}), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    const std::uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    const std::string path = m.file("second.bin", pattern(64, 0));
    ASSERT_EQ(m.services(0).program_file(0, LAN_MEMORY_OTP, path, mac), 1) << lan_record(0).lastError;
    const std::vector<std::uint8_t> otp = otpOf("u0");
    EXPECT_EQ(otp[0], 0xF7);
    EXPECT_TRUE(std::equal(std::begin(mac), std::end(mac), otp.begin() + 0x101));
}

// Restore writes the family's default image of the chip from "UI", bytes past its end as 0;
// a device that loads from the OTP is not restored.
TEST_F(LanProgram, RestoreOnlyFromEeprom) {
    FoundAdapters m(fourAdapters(), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    std::filesystem::create_directories("UI");
    const std::vector<std::uint8_t> defaults = pattern(100, 0xA5);
    std::ofstream("UI/qe1377.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(defaults.data()), static_cast<std::streamsize>(defaults.size()));
    std::string memory;
    m.services(0).get_lan_memory(0, memory);
    ASSERT_EQ(m.services(0).restore_factory_default(0), 1) << lan_record(0).lastError;
    std::vector<std::uint8_t> expected = defaults;
    expected.resize(256, 0x00);
    const std::vector<std::uint8_t> eeprom = eepromOf("u0");
    EXPECT_EQ(std::vector<std::uint8_t>(eeprom.begin(), eeprom.begin() + 256), expected);

    m.services(1).get_lan_memory(1, memory);
    lan_record(1).lastError = 0;
    EXPECT_EQ(m.services(1).restore_factory_default(1), 0);
    EXPECT_EQ(lan_record(1).lastError, 0u);
    EXPECT_NE(LogCapture::newText().find("Restore is supported only if device is booting from EEPROM"),
              std::string::npos);
    // Nothing configured: refused as an adapter that cannot be restored.
    lan_record(1).memoryInUse = LAN_MEMORY_NONE;
    EXPECT_EQ(m.services(1).restore_factory_default(1), 0);
    EXPECT_EQ(lan_record(1).lastError, 2u);
}

// Dumps: the EEPROM's whole size, or all 512 OTP bytes whatever size is asked, into the named
// file or one named by the machine's local time in the current directory.
TEST_F(LanProgram, DumpsOfBothMemories) {
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        const bool usb = family == &kQE1377Family;
        FoundAdapters m(fourAdapters(), *family);
        ASSERT_TRUE(m.ok()) << m.error();
        const plat::LocalTime t = plat::localTime();
        char name[64];
        std::snprintf(name, sizeof name, "Read_EEPROM_%02d_%02d_%04d_%02d_%02d_%02d.bin", t.month, t.day,
                      t.year, t.hour, t.minute, t.second);
        EXPECT_EQ(std::string(name).substr(0, 24), "Read_EEPROM_12_18_2026_0");
        std::string path;
        ASSERT_EQ(m.services(0).read_memory(0, 0, 0, path), 1) << lan_record(0).lastError;
        EXPECT_EQ(path, (std::filesystem::current_path() / name).string());
        const std::vector<std::uint8_t> eeprom = eepromOf(usb ? "u0" : "p0");
        EXPECT_EQ(readBytes(path), eeprom);
        EXPECT_EQ(readBytes(path).size(), usb ? 256u : 512u);

        std::string named = (std::filesystem::current_path() / "otp.dump").string();
        const std::string given = named;
        ASSERT_EQ(m.services(1).read_memory(1, 1, 100, named), 1);
        EXPECT_EQ(named, given);
        EXPECT_EQ(readBytes(named), otpOf(usb ? "u1" : "p1"));

        takeSent();
        std::string unused;
        EXPECT_EQ(m.services(0).read_memory(0, 1, 600, unused), 0);
        EXPECT_EQ(lan_record(0).lastError, usb ? 2u : 4u);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_TRUE(unused.empty());
    }
}

// Erase leaves the EEPROM erased; a board without one refuses.
TEST_F(LanProgram, EraseNeedsAnEeprom) {
    FoundAdapters m(fourAdapters(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(m.services(0).eeprom_erase(0), 1);
    EXPECT_EQ(eepromOf("p0"), std::vector<std::uint8_t>(512, 0xFF));
    EXPECT_EQ(m.services(1).eeprom_erase(1), 0);
    EXPECT_EQ(lan_record(1).lastError, 0x600Au);
    EXPECT_NE(LogCapture::newText().find("Eeprom Erase Failed.EEPROM is absent.Error: 600a"), std::string::npos);
}

// Every operation first wants the family's control device and an adapter of its last discovery.
TEST_F(LanProgram, HandleAndIndexChecks) {
    FoundAdapters m(fourAdapters(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    L3LanServices& services = m.services(0);
    std::string path;
    EXPECT_EQ(services.program_file(2, LAN_MEMORY_EEPROM, "x.bin", nullptr), 0);
    EXPECT_EQ(lan_record(2).lastError, 4u);
    EXPECT_EQ(services.read_memory(5, 0, 0, path), 0);
    EXPECT_EQ(lan_record(5).lastError, 4u);
    lan_close_driver(kQE1677Family);
    EXPECT_EQ(services.eeprom_erase(0), 0);
    EXPECT_EQ(lan_record(0).lastError, 3u);
    EXPECT_EQ(services.restore_factory_default(1), 0);
    EXPECT_EQ(lan_record(1).lastError, 3u);
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find("program_file : Invalid lan adapter index 2,Total lan adapters were found 2"), std::string::npos);
    EXPECT_NE(log.find("Eeprom Erase Failed: Invalid Driver handle"), std::string::npos);
}

}  // namespace
}  // namespace lan_test
