// The configuration memories as the tools program them through "\\.\QE1377_IOCTL", and where
// bring-up takes the adapter's address and configuration words from.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Address = std::array<std::uint8_t, 6>;

Bytes image(std::size_t size, std::uint8_t signature) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    bytes[0] = signature;
    bytes[1] = 0x00;  // a unicast address
    return bytes;
}

// EEPROM: the tools' block write, read back, the same bytes after a new power-on of the same
// state (and bring-up takes the address from them), then erased.
TEST(Qe1377Nvm, EepromWriteReadBackPowerOnErase) {
    UsbMachine m(machineWith(kToolsMayWrite));
    const Bytes written = image(512, 0xA5);
    ASSERT_TRUE(m.tools().eepromWrite(0, written));
    EXPECT_EQ(m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 0, 512), written);

    m.restart();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 0, 512), written);
    ASSERT_NE(m.adapter(), nullptr);
    EXPECT_EQ(m.adapter()->permanentAddress, (Address{written[1], written[2], written[3], written[4], written[5], written[6]}));

    ASSERT_TRUE(m.tools().eepromErase());
    EXPECT_EQ(m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 0, 512), Bytes(512, 0xFF));
}

// The size probe through the byte requests: 512 on a 512-byte part, 256 on one that aliases;
// both probed bytes as they were.
TEST(Qe1377Nvm, SizeProbe) {
    for (const auto& [part, size] : {std::pair{"eeprom = 512\n", 512}, std::pair{"eeprom = 256\n", 256}}) {
        UsbMachine m(machineWith(std::string(kToolsMayWrite) + part + "eeprom.0 = A5 02 00 00 00 00 09\n"));
        const Bytes before = m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 0, 7);
        const Bytes far = m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 256, 1);
        EXPECT_EQ(m.tools().probeSize(), size) << part;
        EXPECT_EQ(m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 0, 7), before);
        EXPECT_EQ(m.tools().read(LAN_CMD_EEPROM_READ_BLOCK, 256, 1), far);
    }
}

// OTP on either controller, as register 4 chooses it: programmed, read back, a bit the
// programming could not clear shows on read-back, and a new power-on reads the same image.
struct OtpCase {
    const char* name;
    const char* register4;
    bool checksEachByte;  // the byte controller compares what it stored with what it was given
};

void PrintTo(const OtpCase& c, std::ostream* os) { *os << c.name; }

class Qe1377Otp : public ::testing::TestWithParam<OtpCase> {};

TEST_P(Qe1377Otp, ProgramReadBackPowerOn) {
    const std::string keys = std::string(kToolsMayWrite) + "eeprom = none\nregister4 = " + GetParam().register4 + "\n";
    UsbMachine m(machineWith(keys));
    ASSERT_NE(m.adapter(), nullptr);
    EXPECT_EQ(m.tools().otpRead(0, 8), Bytes(8, 0x00));
    const Bytes written = {0xF3, 0x02, 0x44, 0x55, 0x66, 0x77, 0x88, 0x3C, 0x0F};
    ASSERT_TRUE(m.tools().otpWrite(0, written));
    EXPECT_EQ(m.tools().otpRead(0, 9), written);
    // 0x3C cannot lose bits 2-5: the read-back shows them.
    EXPECT_EQ(m.tools().otpWrite(7, {0x01}), !GetParam().checksEachByte);
    EXPECT_EQ(m.tools().otpRead(7, 1), Bytes{0x3D});

    m.restart();
    ASSERT_NE(m.adapter(), nullptr);
    EXPECT_EQ(m.tools().otpRead(0, 7), Bytes(written.begin(), written.begin() + 7));
    EXPECT_EQ(m.adapter()->permanentAddress, (Address{0x02, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

INSTANTIATE_TEST_SUITE_P(Controllers, Qe1377Otp,
                         ::testing::Values(OtpCase{"ByteController", "0", true},
                                           OtpCase{"WordController", "0x22", false},
                                           OtpCase{"ByteControllerFrom0x23", "0x23", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qe1377Nvm, ControllerChoice) {
    UsbAdapter adapter;
    for (const auto& [value, word] : {std::pair{0x22u, true}, std::pair{0x23u, false}, std::pair{0u, false},
                                      std::pair{0x4010u, true}}) {
        adapter.register4 = value;
        EXPECT_EQ(HasOtpWordController(adapter), word) << value;
    }
}

// Where the address comes from when the MAC registers hold none: EEPROM, OTP (either image),
// else the maker's default, also for a multicast address.
struct AddressCase {
    const char* name;
    std::string keys;
    Address expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class Qe1377NodeAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Qe1377NodeAddress, WithoutAnAddressInTheRegisters) {
    UsbMachine m(machineWith(GetParam().keys));
    UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    StopWatchdog(*adapter);
    ASSERT_EQ(WriteMacRegister(*adapter, 0x11C, 0xFFFFFFFF), 0u);
    ASSERT_EQ(WriteMacRegister(*adapter, 0x118, 0xFFFF), 0u);
    adapter->permanentAddress = {};
    EXPECT_EQ(ReadNodeAddress(*adapter), 0u);
    EXPECT_EQ(adapter->permanentAddress, GetParam().expected);
}

constexpr Address kDefault = {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Sources, Qe1377NodeAddress,
    ::testing::Values(
        AddressCase{"Eeprom", "eeprom.0 = A5 02 11 22 33 44 55\n", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        AddressCase{"OtpFirstImage", "eeprom = none\notp.0 = F3 02 AA BB CC DD EE\n", {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        AddressCase{"OtpSecondImage", "eeprom = none\notp.0 = F7\notp.257 = 02 66 77 88 99 AA\n",
                    {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA}},
        AddressCase{"OtpWhenTheEepromIsSkipped",
                    "eeprom.0 = A5 02 11 22 33 44 55\notp.0 = F3 02 AA BB CC DD EE\nkeyword.GetNodeAddrFromEep = dword:0\n",
                    {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        AddressCase{"MulticastInTheEeprom", "eeprom.0 = A5 03 11 22 33 44 55\n", kDefault},
        AddressCase{"NoImageAnywhere", "eeprom = none\n", kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration words of the image, from EEPROM 12 and 88 or the second OTP image's 268
// and 344.
TEST(Qe1377Nvm, ConfigurationWords) {
    struct Case {
        std::string keys;
        std::uint16_t word12, word88;
    };
    for (const Case& c : {Case{"eeprom.0 = A5 02 11 22 33 44 55\neeprom.12 = 34 12\neeprom.88 = 78 56\n", 0x1234, 0x5678},
                          Case{"eeprom = none\notp.0 = F7\notp.257 = 02 66 77 88 99 AA\notp.268 = CD AB\n"
                               "otp.344 = 01 EF\n",
                               0xABCD, 0xEF01}}) {
        UsbMachine m(machineWith(c.keys));
        ASSERT_NE(m.adapter(), nullptr) << c.keys;
        EXPECT_EQ(m.adapter()->nvmWord12, c.word12) << c.keys;
        EXPECT_EQ(m.adapter()->nvmWord88, c.word88) << c.keys;
    }
}

// The adapter's control transfers that write `value` (as `match` sees it) to register `address`.
sim::UsbTree::DataMatch registerWrite(std::uint16_t address, std::function<bool(std::uint32_t)> match) {
    return [=](const sim::UsbNode& node, const sim::SetupPacket& setup, std::span<const std::uint8_t> out) {
        if (node.chain() != "1-2-1" || setup.bRequest != 0xA0 || setup.wIndex != address || out.size() != 4) return false;
        return match(static_cast<std::uint32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24));
    };
}

// The words are taken together or not at all: a read of either that fails keeps both as they
// were.
TEST(Qe1377Nvm, ConfigurationWordsOnlyWhenBothAreRead) {
    UsbMachine m(machineWith("eeprom.0 = A5 02 11 22 33 44 55\neeprom.12 = 34 12\neeprom.88 = 78 56\n"));
    UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    for (std::uint32_t failed : {12u, 13u, 88u, 89u}) {
        adapter->nvmWord12 = 0xAAAA;
        adapter->nvmWord88 = 0xBBBB;
        // Every read command for that byte stalls.
        m.tree().failTransfersCarrying(sim::TransferStatus::Stall, -1, registerWrite(0x40, [failed](std::uint32_t v) {
            return (v & 0xF0000000) == 0x80000000 && (v & 0x1FF) == failed;
        }));
        ReadNvmConfigWords(*adapter);
        m.tree().clearFaults();
        EXPECT_EQ(adapter->nvmWord12, 0xAAAA) << failed;
        EXPECT_EQ(adapter->nvmWord88, 0xBBBB) << failed;
    }
    ReadNvmConfigWords(*adapter);
    EXPECT_EQ(adapter->nvmWord12, 0x1234);
    EXPECT_EQ(adapter->nvmWord88, 0x5678);
}

// The EEPROM shares its pins with register 0x10's bits 20 and 21: either one set blocks it, so an
// operation clears both and puts the register back after. A controller that never ends an
// operation costs 301 status reads and a failure.
TEST(Qe1377Nvm, SharedPinsAndAStuckController) {
    UsbMachine m(machineWith("eeprom.0 = A5 02 11 22 33 44 55\n"));
    UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    std::uint32_t config = 0;
    ASSERT_EQ(ReadMacRegister(*adapter, 0x10, &config), 0u);
    for (std::uint32_t pins : {0x100000u, 0x200000u}) {
        const std::uint32_t value = (config & ~0x300000u) | pins;
        ASSERT_EQ(WriteMacRegister(*adapter, 0x10, value), 0u);
        std::uint8_t byte = 0;
        EXPECT_EQ(ReadEepromByte(*adapter, 3, &byte), 0u) << pins;
        EXPECT_EQ(byte, 0x22) << pins;
        EXPECT_EQ(m.nic().peekRegister(0x10) & 0x300000, pins);
    }

    m.nic().setFault(sim::UsbEthernetFault::EepromStuck);
    m.tree().clearTransferLog();
    std::uint8_t byte = 0x77;
    EXPECT_EQ(ReadEepromByte(*adapter, 3, &byte), 1u);
    std::size_t statusReads = 0;
    for (const sim::TransferRecord& t : m.tree().transferLog()) {
        if (t.chain == "1-2-1" && t.setup.bRequest == 0xA1 && t.setup.wIndex == 0x40) ++statusReads;
    }
    EXPECT_EQ(statusReads, 301u);
}

// The word controller's command as the tools send it: the mode's own bits go to the device with
// the word, whether the tool set them or not.
TEST(Qe1377Otp, WordControllerCommandsCarryTheirModesBits) {
    UsbMachine m(machineWith(std::string(kToolsMayWrite) + "eeprom = none\nregister4 = 0x22\n"));
    ASSERT_NE(m.adapter(), nullptr);
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x00000000, 0x02000000}, {0x00000001, 0x04000001}, {0x00000002, 0x06000002}, {0x01000000, 0x01000000}};
    for (const auto& [sent, written] : cases) {
        m.tree().clearTransferLog();
        EXPECT_EQ(m.send(lan_test::word(LAN_CMD_OTP_COMMAND, sent), 17).status(), LAN_STATUS_SUCCESS) << sent;
        std::vector<std::uint32_t> words;
        for (const sim::TransferRecord& t : m.tree().transferLog()) {
            if (t.setup.bRequest == 0xA0 && t.setup.wIndex == 0x900 && t.data.size() == 4) {
                words.push_back(static_cast<std::uint32_t>(t.data[0] | t.data[1] << 8 | t.data[2] << 16 | t.data[3] << 24));
            }
        }
        EXPECT_EQ(words, std::vector<std::uint32_t>{written}) << sent;
    }
}

// The LTM block of the image (length byte 24, word pointer) when the registers' values have no
// low byte: the device enabled LTM itself, so bring-up takes the image's six values. A second
// OTP image's pointer counts words of the whole OTP.
TEST(Qe1377Nvm, LtmValuesFromTheImage) {
    constexpr char kBlock[] = "00 09 05 0C 00 0A 00 00 00 07 FF 0B 00 0C 00 00 00 04 00 08 00 08 00 04\n";
    const std::array<std::uint32_t, 6> values = {0x0C050900, 0x00000A00, 0x0BFF0700, 0x00000C00, 0x08000400, 0x04000800};
    struct Case {
        const char* name;
        std::string keys;
    };
    for (const Case& c : {Case{"Eeprom", std::string("eeprom.0 = A5 02 11 22 33 44 55\neeprom.63 = 18 40\neeprom.128 = ") + kBlock},
                          Case{"OtpFirstImage", std::string("otp.0 = F3 02 AA BB CC DD EE\notp.63 = 18 40\notp.128 = ") + kBlock},
                          Case{"OtpSecondImage", std::string("otp.0 = F7\notp.257 = 02 66 77 88 99 AA\notp.319 = 18 90\n"
                                                             "otp.288 = ") + kBlock},
                          // No EEPROM answers: the OTP alone holds the image.
                          Case{"OtpWithoutAnEeprom", std::string("eeprom = none\notp.0 = F7\notp.257 = 02 66 77 88 99 AA\n"
                                                                 "otp.319 = 18 90\notp.288 = ") + kBlock}}) {
        UsbMachine m(machineWith(c.keys));
        const UsbAdapter* adapter = m.adapter();
        ASSERT_NE(adapter, nullptr) << c.name;
        EXPECT_TRUE(adapter->ltmActive) << c.name;
        EXPECT_TRUE(adapter->ltmValuesPresent) << c.name;
        EXPECT_EQ(adapter->ltmValues, values) << c.name;
    }
}

}  // namespace
}  // namespace qe1377::test
