#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "lan/LanControlClient.h"
#include "platform/Faults.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

using Otp = std::array<std::uint8_t, 512>;
constexpr std::uint32_t kBeforeRead = 0x02000000;
constexpr std::uint32_t kBeforeProgram = 0x06000002;
constexpr std::uint32_t kPowerDown = 0x01000000;

struct Opened {
    LanMachine machine;
    explicit Opened(const std::string& text) : machine(text) {
        EXPECT_TRUE(machine.ok()) << machine.error();
        EXPECT_EQ(lan_open_driver(kQE1377Family), 0u);
        EXPECT_EQ(lan_open_driver(kQE1677Family), 0u);
        takeSent();
    }
};

// Slot 1 of each family holds an OTP image: the PCIe adapter's first, the USB adapter's second.
TEST(LanOtpBlock, ReadBetweenReadCommandAndPowerDown) {
    Opened m(fourAdapters());
    Otp pcie{};
    ASSERT_EQ(lan_otp_read_block(kQE1677Family, 1, 0, 512, pcie.data()), 0u);
    const Words expected = {{25, kBeforeRead}, {23, 512u << 16}, {25, kPowerDown}};
    EXPECT_EQ(words(takeSent()), expected);
    const std::array<std::uint8_t, 7> first = {0xF3, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x02};
    EXPECT_TRUE(std::equal(first.begin(), first.end(), pcie.begin()));
    std::array<std::uint8_t, 6> mac{};
    ASSERT_EQ(lan_otp_read_block(kQE1377Family, 1, 0x101, 6, mac.data()), 0u);
    EXPECT_EQ(mac, (std::array<std::uint8_t, 6>{0x00, 0x80, 0x0F, 0x37, 0x70, 0x22}));
}

// Programming only sets bits; the data lands where asked, between the program command and power
// down, on both families.
TEST(LanOtpBlock, WriteBetweenProgramCommandAndPowerDown) {
    Opened m(fourAdapters());
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        const std::array<std::uint8_t, 4> data = {0x11, 0x22, 0x44, 0x88};
        takeSent();
        ASSERT_EQ(lan_otp_write_block(*family, 0, 0x180, 4, data.data()), 0u);
        const Words expected = {{25, kBeforeProgram}, {24, 0x180u | 4u << 16}, {25, kPowerDown}};
        EXPECT_EQ(words(takeSent()), expected);
        std::array<std::uint8_t, 4> back{};
        ASSERT_EQ(lan_otp_read_block(*family, 0, 0x180, 4, back.data()), 0u);
        EXPECT_EQ(back, data);
    }
}

// Failures: the read sends no power down after a failed call, but after a driver status it
// does; the write closes as the EEPROM writes do. Each family's codes.
TEST(LanOtpBlock, FailuresAndClosing) {
    struct Case {
        const char* name;
        const LanFamilyRow& family;
        bool write;
        int skip;
        std::uint32_t error;
        LanLastError code;
        int sent;
    };
    const Case cases[] = {
        {"usb read command fails", kQE1377Family, false, 0, 31, 0x6002, 0},
        {"pcie read fails", kQE1677Family, false, 1, 31, 1, 1},
        {"usb read denied", kQE1377Family, false, 1, 5, 0x6000, 1},
        {"pcie power down fails", kQE1677Family, false, 2, 31, 1, 2},
        {"usb program command fails", kQE1377Family, true, 0, 31, 0x6002, 0},
        {"pcie write fails", kQE1677Family, true, 1, 31, 1, 2},
        {"usb write denied", kQE1377Family, true, 1, 5, 0x6000, 1},
    };
    for (const Case& c : cases) {
        Opened m(fourAdapters());
        std::uint8_t byte = 0x01;
        plat::faults().failNext("DeviceIoControl", c.error, 1, c.skip);
        const LanLastError code = c.write ? lan_otp_write_block(c.family, 0, 0x1F0, 1, &byte)
                                          : lan_otp_read_block(c.family, 1, 0, 1, &byte);
        plat::faults().clearAll();
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(takeSent().size(), static_cast<std::size_t>(c.sent)) << c.name;
    }
    // A slot without adapter fails the request as a whole.
    Opened m(fourAdapters());
    std::uint8_t byte = 0x77;
    EXPECT_EQ(lan_otp_read_block(kQE1377Family, 5, 0, 1, &byte), 0x6002u);
    EXPECT_EQ(lan_otp_read_block(kQE1677Family, 5, 0, 1, &byte), 1u);
    EXPECT_EQ(byte, 0x77);
    // A block longer than a request holds goes nowhere.
    takeSent();
    std::vector<std::uint8_t> big(4081);
    EXPECT_EQ(lan_otp_read_block(kQE1377Family, 0, 0, 4081, big.data()), 0x6002u);
    EXPECT_EQ(lan_otp_write_block(kQE1677Family, 0, 0, 4081, big.data()), 1u);
    EXPECT_TRUE(takeSent().empty());
    // A full one goes, between the program command and power down, whatever the driver makes of it.
    lan_otp_write_block(kQE1677Family, 0, 0, 4080, big.data());
    const Words full = {{25, kBeforeProgram}, {24, 4080u << 16}, {25, kPowerDown}};
    EXPECT_EQ(words(takeSent()), full);
}

// A read-only driver refuses the OTP commands, so neither a program nor a read gets past its
// first request.
TEST(LanOtpBlock, ReadOnlyDriverRefusesOtpCommands) {
    Opened m(fourAdapters({{"u0", "keyword.DrvCmdMode = dword:1"}}));
    const std::uint8_t byte = 0xFF;
    EXPECT_EQ(lan_otp_write_block(kQE1377Family, 0, 0x1F0, 1, &byte), 0x6002u);
    EXPECT_EQ(takeSent().size(), 1u);
    EXPECT_EQ(otpOf("u0")[0x1F0], 0x00);
    std::uint8_t back = 0x55;
    EXPECT_EQ(lan_otp_read_block(kQE1377Family, 0, 0x1F0, 1, &back), 0x6002u);
    EXPECT_EQ(takeSent().size(), 1u);
    EXPECT_EQ(back, 0x55);
}

// The texts the drivers answer: each family's location, and a driver key of the network class.
TEST(LanOtpBlock, TextAnswersOfBothFamilies) {
    Opened m(fourAdapters());
    const auto text = [](const LanFamilyRow& family, int index, LanIoctlCommand command) {
        std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE> bytes;
        bytes.fill(0xEE);
        std::size_t length = 0;
        EXPECT_EQ(lan_read_text(family, index, command, bytes, &length), 0u);
        std::string out;
        for (std::size_t i = 0; i + 1 < length && bytes[i] != 0; i += 2) out += static_cast<char>(bytes[i]);
        EXPECT_EQ(length, 2 * out.size() + 2);  // with its terminating zero
        return out;
    };
    EXPECT_EQ(text(kQE1677Family, 0, LAN_CMD_LOCATION), "PCI bus 1, device 0, function 0");
    EXPECT_EQ(text(kQE1677Family, 1, LAN_CMD_LOCATION), "PCI bus 2, device 0, function 0");
    EXPECT_EQ(text(kQE1377Family, 1, LAN_CMD_LOCATION).substr(0, 11), "Port_#0002.");
    const std::string key = text(kQE1677Family, 1, LAN_CMD_DRIVER_KEY);
    EXPECT_EQ(key.substr(0, 39), "{4d36e972-e325-11ce-bfc1-08002be10318}\\");
    std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE> bytes{};
    EXPECT_EQ(lan_read_text(kQE1677Family, 2, LAN_CMD_LOCATION, bytes), 1u);
}

}  // namespace
}  // namespace lan_test
