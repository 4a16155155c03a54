// Register, EEPROM, OTP, configuration space and data port access on the simulated controller.

#include <gtest/gtest.h>

#include <array>

#include "sim/Clock.h"
#include "tests/drivers/qe1677/HwFixture.h"

namespace qe1677::test {
namespace {

using sim::kMillisecond;

class Qe1677HwAccess : public ::testing::Test {
protected:
    explicit Qe1677HwAccess(std::string_view extra = "eeprom.0 = A5 00 80 0F 01 02 03\neeprom.510 = 5A C3\n"
                                                     "otp.0 = F3 11 22\n")
        : hw(machineWith(extra)) {}
    void SetUp() override { ASSERT_TRUE(hw.ok()); }

    HwFixture hw;
    PcieAdapter& a = hw.adapter();
};

TEST_F(Qe1677HwAccess, EepromBlockRangeRules) {
    struct Row {
        std::uint16_t offset, count;
        std::uint32_t result;
    };
    const Row rows[] = {{510, 2, 0}, {510, 3, 1}, {0, 0, 1}, {512, 1, 1}, {0, 512, 0}, {511, 1, 0}};
    for (const Row& r : rows) {
        std::array<std::uint8_t, 512> buffer{};
        buffer.fill(0xEE);
        const sim::Nanos before = hw.elapsed();
        EXPECT_EQ(ReadEepromBlock(a, r.offset, r.count, buffer.data()), r.result) << r.offset << "+" << r.count;
        if (r.result != 0) {
            EXPECT_EQ(buffer[0], 0xEE);               // nothing stored
            EXPECT_EQ(hw.elapsed(), before);          // and the device not touched
        }
    }
    std::array<std::uint8_t, 2> tail{};
    ASSERT_EQ(ReadEepromBlock(a, 510, 2, tail.data()), 0u);
    EXPECT_EQ(tail, (std::array<std::uint8_t, 2>{0x5A, 0xC3}));
    std::uint8_t byte = 0x77;
    EXPECT_EQ(ReadEepromByte(a, 512, &byte), 1u);
    EXPECT_EQ(byte, 0x77);  // an offset out of range leaves the output
}

// The tools' write: enable, block, disable. Without the enable the part keeps its bytes.
TEST_F(Qe1677HwAccess, EepromWritesNeedTheWriteEnableCommand) {
    const std::uint8_t data[] = {0xA5, 0x02, 0x11, 0x22};
    EXPECT_EQ(WriteEepromBlock(a, 0, 4, data), 0u);  // accepted, but the part is write-disabled
    EXPECT_EQ(hw.nic().eeprom()[1], 0x00);

    EXPECT_EQ(IssueEepromCommand(a, 0x20000000), 0u);
    EXPECT_EQ(WriteEepromBlock(a, 0, 4, data), 0u);
    EXPECT_EQ(IssueEepromCommand(a, 0x10000000), 0u);
    EXPECT_EQ(WriteEepromByte(a, 3, 0x99), 0u);  // disabled again
    std::array<std::uint8_t, 4> back{};
    ASSERT_EQ(ReadEepromBlock(a, 0, 4, back.data()), 0u);
    EXPECT_EQ(back, (std::array<std::uint8_t, 4>{0xA5, 0x02, 0x11, 0x22}));
}

TEST_F(Qe1677HwAccess, EepromCommandWordsOutsideTheCommandFieldAreRefused) {
    const std::uint32_t before = hw.reg(0x040);
    EXPECT_EQ(IssueEepromCommand(a, 0x80000000), 1u);
    EXPECT_EQ(IssueEepromCommand(a, 0x00000001), 1u);
    EXPECT_EQ(hw.reg(0x040), before);
    EXPECT_EQ(hw.nic().eeprom()[1], 0x00);
    // Erase all, after write enable, is a command like the others.
    ASSERT_EQ(IssueEepromCommand(a, 0x20000000), 0u);
    EXPECT_EQ(IssueEepromCommand(a, 0x60000000), 0u);
    EXPECT_EQ(hw.nic().eeprom()[1], 0xFF);
}

// The poll: a time-out fails on the first read that shows it; a part that stays busy fails after
// five reads with four 10 ms sleeps between them.
TEST_F(Qe1677HwAccess, EepromPollEndsOnTimeOutAtOnceAndOnBusyAfterFiveReads) {
    std::uint8_t byte = 0x77;
    hw.nic().injectFault(sim::PcieFault::EepromTimeout);
    sim::Nanos before = hw.elapsed();
    EXPECT_EQ(ReadEepromByte(a, 1, &byte), 1u);
    EXPECT_EQ(byte, 0);
    EXPECT_LT(hw.elapsed() - before, 10 * kMillisecond);

    hw.nic().injectFault(sim::PcieFault::EepromBusy);
    before = hw.elapsed();
    EXPECT_EQ(ReadEepromByte(a, 1, &byte), 1u);
    const sim::Nanos waited = hw.elapsed() - before;
    EXPECT_GE(waited, 40 * kMillisecond);
    EXPECT_LT(waited, 50 * kMillisecond);
}

TEST_F(Qe1677HwAccess, ReloadReportsTheLoadedConfiguration) {
    WriteMacRegister(a, 0x11C, 0);
    EXPECT_EQ(ReloadEeprom(a), 0u);
    EXPECT_EQ(hw.reg(0x11C), 0x010F8000u);  // image bytes 1-4, byte 1 lowest
}

// OTP: powered down at power-on; power up, read, program, power down, as the tools sequence it.
TEST_F(Qe1677HwAccess, OtpPowerUpReadProgramPowerDown) {
    std::uint8_t byte = 0x77;
    std::int32_t detail = -1;
    EXPECT_EQ(ReadOtpByte(a, 1, &byte, &detail), 1u);
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(detail, 0);

    EXPECT_EQ(IssueOtpCommand(a, 0x02000000, &detail), 0u);
    std::array<std::uint8_t, 3> image{};
    ASSERT_EQ(ReadOtpBlock(a, 0, 3, image.data(), &detail), 0u);
    EXPECT_EQ(image, (std::array<std::uint8_t, 3>{0xF3, 0x11, 0x22}));

    EXPECT_EQ(IssueOtpCommand(a, 0x06000002, &detail), 0u);
    const std::uint8_t program[] = {0x31, 0x32};
    EXPECT_EQ(WriteOtpBlock(a, 100, 2, program, &detail), 0u);
    EXPECT_EQ(hw.nic().otp()[101], 0x32);
    EXPECT_EQ(WriteOtpBlock(a, 511, 2, program, &detail), 1u);

    EXPECT_EQ(IssueOtpCommand(a, 0x01000000, &detail), 0u);
    EXPECT_EQ(ReadOtpByte(a, 100, &byte, &detail), 1u);
    EXPECT_EQ(WriteOtpByte(a, 102, 0x01, &detail), 1u);
    EXPECT_EQ(hw.nic().otp()[102], 0x00);
}

TEST_F(Qe1677HwAccess, OtpFailures) {
    std::int32_t detail = 0;
    IssueOtpCommand(a, 0x02000000, &detail);
    hw.nic().injectFault(sim::PcieFault::OtpProgramFails);
    EXPECT_EQ(WriteOtpByte(a, 5, 0x80, &detail), 1u);
    EXPECT_EQ(detail, 0);

    std::uint8_t byte = 0x77;
    hw.nic().injectFault(sim::PcieFault::OtpBusy);
    EXPECT_EQ(ReadOtpByte(a, 1, &byte, &detail), 1u);
    EXPECT_EQ(byte, 0);  // a time-out clears the output
    EXPECT_EQ(ReadOtpByte(a, 512, &byte, &detail), 1u);
}

TEST_F(Qe1677HwAccess, DataPortTables) {
    EXPECT_EQ(WriteMulticastHashEntry(a, 16, 1), 1u);
    EXPECT_EQ(WriteMulticastHashEntry(a, 15, 0xA5A5), 0u);
    EXPECT_EQ(hw.reg(0x02C), 143u);
    EXPECT_EQ(WriteVlanTableEntry(a, 3, 0x10), 0u);
    std::uint32_t value = 1;
    EXPECT_EQ(ReadVlanTableEntry(a, 3, &value), 0u);
    EXPECT_EQ(value, 0x10u);
    EXPECT_EQ(ReadVlanTableEntry(a, 128, &value), 1u);
    EXPECT_EQ(value, 0u);
    // Only the low 14 bits of the index count.
    EXPECT_EQ(ReadVlanTableEntry(a, 0x4003, &value), 0u);
    EXPECT_EQ(value, 0x10u);
}

TEST_F(Qe1677HwAccess, ConfigurationSpaceAndCounters) {
    std::array<std::uint8_t, 4> id{};
    EXPECT_EQ(ReadPciConfig(a, 0, 0, id.data()), 0u);
    EXPECT_EQ(ReadPciConfig(a, 0, 4, id.data()), 4u);
    EXPECT_EQ(id, (std::array<std::uint8_t, 4>{0x55, 0x10, 0x07, 0x16}));
    EXPECT_EQ(ReadPciConfig(a, 4094, 4, id.data()), 2u);  // stops at the end of the space

    std::array<std::uint32_t, kRxCounters> rx{};
    std::array<std::uint32_t, kTxCounters> tx{};
    rx.fill(1);
    tx.fill(1);
    EXPECT_EQ(ReadHardwareCounters(a, rx.data(), tx.data()), 0u);
    EXPECT_EQ(rx[23], 0u);
    EXPECT_EQ(tx[24], 0u);
}

using Qe1677HwAccessDeathTest = Qe1677HwAccess;

// Registers are reached through NDIS's register calls on NDIS's mapping, so NDIS checks every
// access: once the window is unmapped, a register access stops the machine.
TEST_F(Qe1677HwAccessDeathTest, RegisterAccessOutsideNdisMappingsStopsTheMachine) {
    EXPECT_DEATH(
        {
            const kern::ndis::IoAddress kept = a.registersAddress;
            UnmapWindow(a, a.registersAddress, a.registerLength);
            a.registersAddress = kept;  // as a driver that kept the old address would
            hw.reg(0x000);
        },
        "NdisReadRegisterUlong at an address outside every register mapping");
}

}  // namespace
}  // namespace qe1677::test
