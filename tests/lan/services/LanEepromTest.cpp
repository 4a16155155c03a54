#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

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
// the EEPROM as it was: a mark that went in is taken back out. Only a failed write of that
// restore itself can leave the mark.
TEST_P(LanEepromProbe, FailedAtAnyRequestLeavesTheContents) {
    const LanFamilyRow& family = *GetParam().family;
    const int requests = GetParam().requests;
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
        const Eeprom after = contents(family);
        EXPECT_EQ(after[0], before[0]) << k;
        const bool restoreFailed = requests == 11 && (k == 8 || k == 9);
        if (!restoreFailed) {
            EXPECT_EQ(after, before) << k;
        }
    }
    EXPECT_EQ(k, requests);
}

// The driver refusing a step as not allowed means a read-only driver only at the mark's write
// enable (256, code 0); at any other step it is a failure like any other.
TEST_P(LanEepromProbe, NotAllowedOnlyAtTheMarkMeansReadOnly) {
    const LanFamilyRow& family = *GetParam().family;
    for (int k = 0; k < GetParam().requests; ++k) {
        Opened m(GetParam().machine, &family);
        const Eeprom before = contents(family);
        plat::faults().answerNext("DeviceIoControl", 8, LAN_STATUS_NOT_ALLOWED, k);
        std::uint32_t size = 1;
        const LanLastError code = lan_probe_eeprom_size(family, 0, size);
        plat::faults().clearAll();
        if (k == 4) {  // the mark's write enable
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(size, 256u);
        } else {
            EXPECT_NE(code, 0u) << k;
            EXPECT_EQ(size, 0u) << k;
        }
        EXPECT_EQ(contents(family)[0], before[0]) << k;
    }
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

constexpr std::uint32_t kEnable = 0x20000000;
constexpr std::uint32_t kDisable = 0x10000000;
constexpr std::uint32_t kEraseAll = 0x60000000;

// A block from offset 0 lands between write enable and write disable, on both families.
TEST(LanEepromWrite, BlockBetweenEnableAndDisable) {
    Opened m(fourAdapters());
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        std::array<std::uint8_t, 256> block{};
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i ^ 0x5A);
        takeSent();
        ASSERT_EQ(lan_eeprom_write_block(*family, 0, 256, block.data()), 0u);
        const Words expected = {{5, kEnable}, {4, 256u << 16}, {5, kDisable}};
        EXPECT_EQ(words(takeSent()), expected);
        const Eeprom after = contents(*family);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), after.begin()));
    }
}

// The closing rules after each outcome of the write, with each family's codes: a failed write
// enable sends nothing more; a missing device, refused access or dead handle takes the write
// disable with it; any other failure and a driver status are followed by the write disable.
TEST(LanEepromWrite, ClosingAfterEachOutcome) {
    struct Case {
        const char* name;
        const LanFamilyRow& family;
        int skip;             // requests before the one that fails
        std::uint32_t error;  // the system error it fails with
        LanLastError code;
        int sent;             // requests that reached the driver
    };
    const Case cases[] = {
        {"usb enable fails", kQE1377Family, 0, 31, 0x6002, 0},
        {"pcie enable fails", kQE1677Family, 0, 31, 1, 0},
        {"usb write denied", kQE1377Family, 1, 5, 0x6000, 1},
        {"pcie write denied", kQE1677Family, 1, 5, 5, 1},
        {"usb handle invalid", kQE1377Family, 1, 6, 3, 1},
        {"pcie device gone", kQE1677Family, 1, 2, 2, 1},
        {"usb write fails", kQE1377Family, 1, 31, 0x6002, 2},
        {"pcie write fails", kQE1677Family, 1, 31, 1, 2},
        {"usb disable fails", kQE1377Family, 2, 31, 0x6002, 2},
        {"pcie disable fails", kQE1677Family, 2, 31, 1, 2},
    };
    for (const Case& c : cases) {
        Opened m(fourAdapters());
        const std::uint8_t byte = 0x42;
        takeSent();
        plat::faults().failNext("DeviceIoControl", c.error, 1, c.skip);
        EXPECT_EQ(lan_eeprom_write_block(c.family, 0, 1, &byte), c.code) << c.name;
        plat::faults().clearAll();
        const std::vector<SentRequest> sent = takeSent();
        EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.sent)) << c.name;
        if (!sent.empty() && c.skip < 2 && c.sent == 2) {
            EXPECT_EQ(sent.back().argument, kDisable) << c.name;
        }
    }
    // A status the driver answers: the USB driver refuses an empty block, and the write disable
    // still follows.
    Opened m(fourAdapters());
    takeSent();
    EXPECT_EQ(lan_eeprom_write_block(kQE1377Family, 0, 0, nullptr), 0x6001u);
    const Words expected = {{5, kEnable}, {4, 0}, {5, kDisable}};
    EXPECT_EQ(words(takeSent()), expected);
    // A block longer than a request holds is refused before anything is sent; a full one goes,
    // between enable and disable, whatever the driver makes of it.
    std::vector<std::uint8_t> big(4081);
    EXPECT_EQ(lan_eeprom_write_block(kQE1677Family, 0, 4081, big.data()), 1u);
    EXPECT_TRUE(takeSent().empty());
    lan_eeprom_write_block(kQE1677Family, 0, 4080, big.data());
    const Words full = {{5, kEnable}, {4, 4080u << 16}, {5, kDisable}};
    EXPECT_EQ(words(takeSent()), full);
    lan_eeprom_read_block(kQE1677Family, 0, 0, 4080, big.data());
    EXPECT_EQ(takeSent().size(), 1u);
}

// Erase-all leaves every byte erased and the part write-disabled again; a failed erase reports
// the request's own code on QE1377 and the family's failure on QE1677, and the write disable
// still follows it.
TEST(LanEepromErase, EraseAllThenWriteDisable) {
    Opened m(fourAdapters());
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        takeSent();
        ASSERT_EQ(lan_eeprom_erase_all(*family, 0), 0u);
        const Words expected = {{5, kEnable}, {5, kEraseAll}, {5, kDisable}};
        EXPECT_EQ(words(takeSent()), expected);
        Eeprom erased;
        erased.fill(0xFF);
        EXPECT_EQ(contents(*family), erased);
        // The part is closed for writes: a lone write command changes nothing.
        LanIoctlRequest write{};
        write.version = LAN_IOCTL_VERSION;
        write.command = LAN_CMD_EEPROM_WRITE_BYTE;
        write.setBlock(3, 1);
        write.data[0] = 0x00;
        lan_send(*family, write, LAN_IOCTL_MIN_ANSWER);
        EXPECT_EQ(contents(*family)[3], 0xFF);
    }
    const struct {
        const LanFamilyRow& family;
        std::uint32_t error;
        LanLastError code;
    } failures[] = {{kQE1377Family, 31, 0x6002}, {kQE1677Family, 31, 1},
                    {kQE1377Family, 5, 0x6000}, {kQE1677Family, 5, 1}};
    for (const auto& f : failures) {
        takeSent();
        plat::faults().failNext("DeviceIoControl", f.error, 1, 1);
        EXPECT_EQ(lan_eeprom_erase_all(f.family, 0), f.code);
        plat::faults().clearAll();
        // Access refused: the device takes nothing more, so no write disable is tried.
        EXPECT_EQ(takeSent().size(), f.error == 5 ? 1u : 2u);
    }
    // A failed write disable after a good erase does not fail it.
    plat::faults().failNext("DeviceIoControl", 31, 1, 2);
    EXPECT_EQ(lan_eeprom_erase_all(kQE1677Family, 0), 0u);
    plat::faults().clearAll();
}

}  // namespace
}  // namespace lan_test
