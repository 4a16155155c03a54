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
#include "QE1677/L3QE1677Services.h"
#include "kernel/Pnp.h"
#include "platform/Faults.h"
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
// and the image is read back; the result does not wait for the reset's outcome, which makes the
// controller load the new MAC into its registers.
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
    std::string registers;
    ASSERT_EQ(m.services(0).get_mac_address(0, registers), 1);
    EXPECT_EQ(registers, "02:11:22:33:44:55");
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

// Programming refused by the state of the memories, each with its code, nothing written.
TEST_F(LanProgram, RefusalsTellTheStateOfTheMemories) {
    const struct {
        const char* what;
        std::string adapter;
        std::string keys;
        LanMemoryType target;
        LanLastError code;
    } cases[] = {
        {"OTP full", "p1", "otp.0 = F7", LAN_MEMORY_OTP, 0x6005},
        {"OTP invalid", "p1", "otp.0 = FF", LAN_MEMORY_OTP, 0x6009},
        {"OTP invalid, EEPROM", "p0", "otp.0 = FF", LAN_MEMORY_OTP, 0x6008},
        {"first OTP image beside an EEPROM", "p0", "otp.0 = F3", LAN_MEMORY_OTP, 0x6006},
        {"no EEPROM, OTP with room", "p1", "otp.0 = F3", LAN_MEMORY_EEPROM, 0x6004},
        {"no EEPROM, OTP blank", "p1", "otp.0 = 00", LAN_MEMORY_EEPROM, 0x6003},
        {"no EEPROM, OTP full", "u1", "otp.0 = F7", LAN_MEMORY_EEPROM, 0x6005},
    };
    for (const auto& c : cases) {
        const bool usb = c.adapter[0] == 'u';
        FoundAdapters m(fourAdapters({{c.adapter, c.keys}}), usb ? kQE1377Family : kQE1677Family);
        ASSERT_TRUE(m.ok()) << m.error();
        const int index = c.adapter[1] - '0';
        const std::vector<std::uint8_t> otp = otpOf(c.adapter);
        const std::vector<std::uint8_t> eeprom = eepromOf(c.adapter);
        EXPECT_EQ(m.services(index).program_file(index, c.target, m.file("x.bin", pattern(16, 0)), nullptr), 0)
            << c.what;
        EXPECT_EQ(lan_record(index).lastError, c.code) << c.what;
        EXPECT_EQ(otpOf(c.adapter), otp) << c.what;
        EXPECT_EQ(eepromOf(c.adapter), eeprom) << c.what;
    }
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

// Programming from a device that loads its second OTP image starts from that image alone: past
// it the image is zero, whatever the record held before (here a blank EEPROM takes the image).
TEST_F(LanProgram, SecondOtpImageStartsFromZerosBeyondIt) {
    FoundAdapters m(fourAdapters({{"u1", "eeprom = 512"}}), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    const int u1 = 1;
    std::fill(lan_record(u1).image.begin(), lan_record(u1).image.end(), 0xEE);  // an earlier image
    ASSERT_EQ(m.services(u1).program_file(u1, LAN_MEMORY_EEPROM, m.file("short.bin", pattern(16, 0xA5)), nullptr), 1)
        << lan_record(u1).lastError;
    const std::vector<std::uint8_t> eeprom = eepromOf("u1");
    ASSERT_EQ(eeprom.size(), 512u);
    EXPECT_EQ(eeprom[0x36], 0xA0);  // the second image's own byte 0x36, from OTP byte 0x136
    EXPECT_TRUE(std::all_of(eeprom.begin() + 256, eeprom.end(), [](std::uint8_t b) { return b == 0; }));
}

std::vector<std::uint8_t> hexImage(const std::string& name) {
    std::ifstream file(std::string(KELTRA_TEST_DATA) + "/qe1377_images/" + name);
    std::vector<std::uint8_t> image;
    unsigned byte = 0;
    while (file >> std::hex >> byte) image.push_back(static_cast<std::uint8_t>(byte));
    return image;
}

// A USB adapter programmed from an INI configuration: the image built from its settings lands in
// the EEPROM.
TEST_F(LanProgram, UsbImageFromIniFile) {
    FoundAdapters m(fourAdapters(), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    lan_record(0).chipId = 0x1377;
    const std::string ini = std::string(KELTRA_TEST_DATA) + "/qe1377_images/minimal_qe1377.ini";
    ASSERT_EQ(m.services(0).program_file(0, LAN_MEMORY_EEPROM, ini, nullptr), 1) << lan_record(0).lastError;
    const std::vector<std::uint8_t> image = hexImage("minimal_qe1377.image.hex");
    ASSERT_EQ(image.size(), 512u);
    const std::uint32_t used = lan_record(0).work.bytesUsed;
    ASSERT_GT(used, 98u);
    ASSERT_LE(used, 256u);
    const std::vector<std::uint8_t> eeprom = eepromOf("u0");
    EXPECT_TRUE(std::equal(image.begin() + 1, image.begin() + used, eeprom.begin() + 1));
    EXPECT_EQ(eeprom[0], 0xA5);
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
    takeSent();
    ASSERT_EQ(m.services(0).restore_factory_default(0), 1) << lan_record(0).lastError;
    EXPECT_EQ(roundTripExcess(takeSent()), "");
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

        // A file that cannot be written: the family's system failure.
        std::string nowhere = (std::filesystem::current_path() / "missing" / "x.bin").string();
        EXPECT_EQ(m.services(0).read_memory(0, 0, 16, nowhere), 0);
        EXPECT_EQ(lan_record(0).lastError, usb ? 0x6002u : 1u);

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

// The settings file in the current directory, for the PCI restart; removed again at the end.
class Settings {
public:
    explicit Settings(const std::string& text) {
        std::ofstream("KeltraConnect.ini") << text;
    }
    ~Settings() { std::filesystem::remove("KeltraConnect.ini"); }
};

std::string macOf(int index) {
    std::string mac;
    EXPECT_EQ(lan_record(index).services->get_mac_address(index, mac), 1);
    return mac;
}

// The PCIe family's MAC-only EEPROM: programmed with its own signature, reported as such, and
// restored from the chip's "_Mac" default file.
TEST_F(LanProgram, MacOnlyEepromOfThePcieFamily) {
    LanMachine m(fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(get_QE1677_devices().size(), 2u);
    L3LanServices& services = *lan_record(0).services;
    ASSERT_EQ(services.OrvLANOpen(0), 1);
    const std::string path = (m.machine().folder() / "mac.bin").string();
    std::ofstream(path, std::ios::binary).write("\x00\x02\x61\x62\x63\x64\x65", 7);
    ASSERT_EQ(services.program_file(0, LAN_MEMORY_EEPROM_MAC, path, nullptr), 1) << lan_record(0).lastError;
    EXPECT_EQ(eepromOf("p0")[0], 0xAA);
    std::string memory;
    EXPECT_EQ(services.get_lan_memory(0, memory), 1);
    EXPECT_EQ(memory, "EEPROM_MAC");
    std::filesystem::create_directories("UI");
    std::ofstream("UI/qe1607_Mac.bin", std::ios::binary).write("\xAA\x02\x01\x01\x01\x01\x01", 7);
    ASSERT_EQ(services.restore_factory_default(0), 1) << lan_record(0).lastError;
    const std::vector<std::uint8_t> eeprom = eepromOf("p0");
    EXPECT_EQ(std::vector<std::uint8_t>(eeprom.begin(), eeprom.begin() + 8),
              (std::vector<std::uint8_t>{0xAA, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00}));
    OrvPCIECloseAll();
}

// QE1677: the closing reset makes the controller load the new image at once, its result is the
// operation's, and a new power-on loads the same image.
TEST_F(LanProgram, ResetLoadsTheNewImage) {
    LanMachine m(fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(get_QE1677_devices().size(), 2u);
    ASSERT_EQ(lan_record(0).services->OrvLANOpen(0), 1);
    const std::string path = (m.machine().folder() / "image.bin").string();
    std::ofstream(path, std::ios::binary).write("\xA5\x02\x12\x34\x56\x78\x9A", 7);
    const std::uint8_t* noMac = nullptr;
    ASSERT_EQ(lan_record(0).services->program_file(0, LAN_MEMORY_EEPROM, path, noMac), 1)
        << lan_record(0).lastError;
    EXPECT_EQ(macOf(0), "02:12:34:56:78:9A");
    // A second OTP image for the other adapter, which its driver takes up at its next start.
    const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    ASSERT_EQ(lan_record(1).services->program_file(1, LAN_MEMORY_OTP, path, mac), 1)
        << lan_record(1).lastError;
    OrvPCIECloseAll();
    m.powerOnAgain();
    ASSERT_TRUE(m.ok()) << m.error();
    const std::vector<std::string> devices = get_QE1677_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_NE(devices[0].find("02:12:34:56:78:9A"), std::string::npos);
    EXPECT_NE(devices[1].find("02:00:00:00:00:07"), std::string::npos);
    std::string memory;
    EXPECT_EQ(lan_record(1).services->get_lan_memory(1, memory), 1);
    EXPECT_EQ(memory, "OTP_0x101");
    OrvPCIECloseAll();
}

// With the PCI restart wanted (an empty value, or exactly "TRUE"), the adapter's device is removed
// and comes back configured; the handle the tools held before answers no more. "true" in lower
// case wants none. A refused removal is the administrator's code, the memory programmed.
TEST_F(LanProgram, PciRestartBringsTheAdapterBack) {
    const struct {
        const char* value;
        bool restart;
    } values[] = {{"", true}, {"TRUE", true}, {"true", false}};
    for (const auto& v : values) {
        Settings settings(std::string("[PCIE_RESTART]\nPCIE_RESTART_RESCAN=") + v.value + "\n");
        LanMachine m(fourAdapters());
        ASSERT_TRUE(m.ok()) << m.error();
        ASSERT_EQ(get_QE1677_devices().size(), 2u);
        ASSERT_EQ(lan_record(0).services->OrvLANOpen(0), 1);
        const std::string path = (m.machine().folder() / "image.bin").string();
        std::ofstream(path, std::ios::binary).write("\xA5\x02\x0A\x0B\x0C\x0D\x0E", 7);
        ASSERT_EQ(lan_record(0).services->program_file(0, LAN_MEMORY_EEPROM, path, nullptr), 1)
            << v.value << " " << lan_record(0).lastError;
        std::uint8_t byte = 0;
        EXPECT_EQ(lan_eeprom_read_byte(kQE1677Family, 0, 0, byte) != 0, v.restart) << v.value;
        kern::waitForPnpRestarts();
        const std::vector<std::string> devices = get_QE1677_devices();
        ASSERT_EQ(devices.size(), 2u) << v.value;
        EXPECT_NE(devices[0].find("02:0A:0B:0C:0D:0E"), std::string::npos) << v.value;
        OrvPCIECloseAll();
    }
    Settings settings("[PCIE_RESTART]\nPCIE_RESTART_RESCAN=TRUE\n");
    LanMachine m(fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(get_QE1677_devices().size(), 2u);
    const std::string path = (m.machine().folder() / "image.bin").string();
    std::ofstream(path, std::ios::binary).write("\xA5\x02\x0A\x0B\x0C\x0D\x0F", 7);
    plat::faults().failNext("CM_Query_And_Remove_SubTree", 51);
    EXPECT_EQ(lan_record(0).services->program_file(0, LAN_MEMORY_EEPROM, path, nullptr), 0);
    plat::faults().clearAll();
    EXPECT_EQ(lan_record(0).lastError, 7002u);
    EXPECT_EQ(eepromOf("p0")[6], 0x0F);
    EXPECT_NE(LogCapture::newText().find("CM_Query_And_Remove_SubTree - Access denied- Admin previlage"),
              std::string::npos);
    OrvPCIECloseAll();
}

}  // namespace
}  // namespace lan_test
