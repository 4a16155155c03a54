#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lan/LanControlClient.h"
#include "platform/Faults.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

constexpr char kWritable[] = "keyword.DrvCmdMode = dword:2\n";

using Eeprom = std::array<std::uint8_t, 512>;

Eeprom contents(const LanFamilyRow& family) {
    Eeprom bytes{};
    EXPECT_EQ(lan_eeprom_read_block(family, 0, 0, 512, bytes.data()), 0u);
    return bytes;
}

struct Opened {
    LanMachine machine;
    // Opens the control device of `family`, or of both families.
    explicit Opened(const std::string& text, const LanFamilyRow* family = nullptr) : machine(text) {
        EXPECT_TRUE(machine.ok()) << machine.error();
        for (const LanFamilyRow* each : {&kQE1377Family, &kQE1677Family}) {
            if (!family || family == each) {
                EXPECT_EQ(lan_open_driver(*each), 0u);
            }
        }
    }
};

TEST(LanEepromRead, BytesAndBlocksOfBothFamilies) {
    Opened m(twoFamilies("eeprom.0 = A5 00 80 0F 11 22 33\neeprom.256 = 5A\n",
                         "eeprom = 256\neeprom.0 = A5 00 80 0F 37 70 01\n"));
    const Eeprom pcie = contents(kQE1677Family);
    EXPECT_EQ(pcie[6], 0x33);
    EXPECT_EQ(pcie[256], 0x5A);
    const Eeprom usb = contents(kQE1377Family);
    EXPECT_EQ(usb[6], 0x01);
    EXPECT_EQ(usb[256], 0xA5);  // a 256-byte part answers offset 256 as offset 0
    std::uint8_t byte = 0;
    EXPECT_EQ(lan_eeprom_read_byte(kQE1377Family, 0, 4, byte), 0u);
    EXPECT_EQ(byte, 0x37);
}

// Each family's codes: a slot no adapter holds fails the request as a whole, a refused call, a
// block longer than the buffer holds, a write the read-only driver refuses.
TEST(LanEepromRead, FailureCodesOfEachFamily) {
    Opened m(twoFamilies("eeprom.0 = A5\n", "eeprom = 256\neeprom.0 = A5\n"));
    const struct {
        const LanFamilyRow& family;
        LanLastError general, accessDenied, notFound;
    } families[] = {{kQE1377Family, 0x6002, 0x6000, 1}, {kQE1677Family, 1, 5, 2}};
    for (const auto& f : families) {
        std::uint8_t byte = 0x11;
        EXPECT_EQ(lan_eeprom_read_byte(f.family, 5, 0, byte), f.general);
        EXPECT_EQ(byte, 0x11);
        plat::faults().failNext("DeviceIoControl", 5);
        EXPECT_EQ(lan_eeprom_read_byte(f.family, 0, 0, byte), f.accessDenied);
        plat::faults().failNext("DeviceIoControl", 2);
        EXPECT_EQ(lan_eeprom_read_byte(f.family, 0, 0, byte), f.notFound);
        std::array<std::uint8_t, 4096> big{};
        plat::faults().failNext("DeviceIoControl", 5);  // must stay unused: nothing is sent
        EXPECT_EQ(lan_eeprom_read_block(f.family, 0, 0, 4081, big.data()), f.general);
        EXPECT_EQ(lan_eeprom_read_byte(f.family, 0, 0, byte), f.accessDenied);
        plat::faults().clearAll();
    }
    // The USB driver is read-only by default: the write enable is refused, nothing is written.
    EXPECT_EQ(lan_eeprom_write_byte(kQE1377Family, 0, 1, 0x42), 0x6002u);
    EXPECT_EQ(contents(kQE1377Family)[1], 0xFF);
}

struct ProbeCase {
    const char* name;
    std::string machine;
    const LanFamilyRow* family;
    std::uint32_t size;
    int requests;  // the probe's requests
};

class LanEepromProbe : public testing::TestWithParam<ProbeCase> {};

// The size, and the EEPROM exactly as it was; a read-only driver still finds its EEPROM.
TEST_P(LanEepromProbe, SizeWithContentsUnchanged) {
    Opened m(GetParam().machine, GetParam().family);
    const LanFamilyRow& family = *GetParam().family;
    const Eeprom before = contents(family);
    std::uint32_t size = 1;
    EXPECT_EQ(lan_probe_eeprom_size(family, 0, size), 0u);
    EXPECT_EQ(size, GetParam().size);
    EXPECT_EQ(contents(family), before);
}

// Interrupted at any request (on a fresh machine each time), the probe fails with no size and
// byte 0 as it was.
TEST_P(LanEepromProbe, FailedAtAnyRequestLeavesByteZero) {
    const LanFamilyRow& family = *GetParam().family;
    int k = 0;
    for (;; ++k) {
        ASSERT_LT(k, 20);
        Opened m(GetParam().machine, &family);
        const Eeprom before = contents(family);
        plat::faults().failNext("DeviceIoControl", 31, 1, k);
        std::uint32_t size = 1;
        const LanLastError code = lan_probe_eeprom_size(family, 0, size);
        plat::faults().clearAll();
        if (code == 0) break;  // the probe ran out of requests before the fault
        EXPECT_EQ(code, family.systemFailure) << k;
        EXPECT_EQ(size, 0u) << k;
        EXPECT_EQ(contents(family)[0], before[0]) << k;
    }
    EXPECT_EQ(k, GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, LanEepromProbe,
    testing::Values(
        ProbeCase{"Pcie512Marked", twoFamilies("eeprom.0 = A5\neeprom.256 = 5A\n", ""), &kQE1677Family, 512, 2},
        ProbeCase{"Pcie512Alike", twoFamilies("eeprom.0 = A5\neeprom.256 = A5\n", ""), &kQE1677Family, 512, 11},
        ProbeCase{"Pcie256", twoFamilies("eeprom = 256\neeprom.0 = A5\n", ""), &kQE1677Family, 256, 11},
        ProbeCase{"Usb256", twoFamilies("", std::string(kWritable) + "eeprom = 256\neeprom.0 = A5\n"), &kQE1377Family, 256, 11},
        ProbeCase{"Usb256ReadOnly", twoFamilies("", "eeprom = 256\neeprom.0 = A5\n"), &kQE1377Family, 256, 5},
        ProbeCase{"Usb512ReadOnly", twoFamilies("", "eeprom.0 = A5\neeprom.256 = A5\neeprom.511 = 00\n"), &kQE1377Family, 512, 4}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lan_test
