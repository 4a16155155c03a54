// Hardware bring-up on described controllers: where the permanent address and the configuration
// words come from, what the bring-up keeps of the hardware, and each device step failing once.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kernel/ndis/AdapterControl.h"
#include "sim/pcie/PcieBus.h"
#include "tests/drivers/qe1677/ControlFixture.h"

namespace qe1677::test {
namespace {

using Address = std::array<std::uint8_t, 6>;

std::string machine(std::string_view section) {
    return "[machine]\nadministrator = yes\n[pcie nic]\nat = 1:0.0\n" + std::string(section);
}

sim::PcieController& nic() { return *sim::machine().pcie().controllers().at(0); }

// Where the permanent address comes from, and what an address that is no station's becomes.
TEST(Qe1677HwBringUp, PermanentAddressSources) {
    struct Row {
        const char* what;
        const char* section;
        Address address;
    };
    const Row rows[] = {
        {"EEPROM image, loaded by the controller", "eeprom.0 = A5 02 11 22 33 44 55\notp.0 = F3 02 99 99 99 99 99\n",
         {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"first OTP image", "otp.0 = F3 02 AA BB CC DD EE\n", {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        {"second OTP image", "otp.0 = F7 02 AA BB CC DD EE\notp.257 = 06 01 02 03 04 05\n",
         {0x06, 0x01, 0x02, 0x03, 0x04, 0x05}},
        {"no source allowed", "otp.0 = F3 02 AA BB CC DD EE\nkeyword.GetNodeAddrFromEep = dword:0\n"
                              "keyword.GetNodeAddrFromOtp = dword:0\n",
         {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00}},
        {"a group address in the EEPROM", "eeprom.0 = A5 03 11 22 33 44 55\n", {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00}},
        {"an all-ones address in OTP", "otp.0 = F3 FF FF FF FF FF FF\n", {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00}},
    };
    for (const Row& r : rows) {
        ControlMachine m(machine(r.section));
        ASSERT_TRUE(m.ok()) << r.what;
        PcieAdapter* a = m.adapter(0);
        ASSERT_NE(a, nullptr) << r.what;
        EXPECT_EQ(a->permanentAddress, r.address) << r.what;
        EXPECT_EQ(a->currentAddress, r.address) << r.what;
        // The address and filter entry 0 hold what was programmed.
        const std::uint32_t low = r.address[0] | r.address[1] << 8 | r.address[2] << 16 | r.address[3] << 24;
        EXPECT_EQ(MacRegister(*a, 0x11C), low) << r.what;
        EXPECT_EQ(MacRegister(*a, 0x404), low) << r.what;
        EXPECT_EQ(MacRegister(*a, 0x400), (r.address[4] | r.address[5] << 8 | 0x80000000u)) << r.what;
    }
}

// The configuration words of the image reach PHY registers 29 and 30 of the maker's model 19 on
// the QE1604: from EEPROM bytes 12-13 and 88-89, or from the second OTP image 256 bytes on.
TEST(Qe1677HwBringUp, ConfigurationWords) {
    struct Row {
        const char* section;
        std::uint16_t a, b;
    };
    const Row rows[] = {
        {"eeprom.0 = A5 02 00 00 00 00 01\neeprom.12 = 34 12\neeprom.88 = 78 56\n", 0x1234, 0x5678},
        {"otp.0 = F7\notp.268 = 21 43\notp.344 = 65 87\n", 0x4321, 0x8765},
    };
    for (const Row& r : rows) {
        ControlMachine m(machine(std::string("device_id = 0x1604\n") + r.section));
        ASSERT_TRUE(m.ok());
        PcieAdapter* a = m.adapter(0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->nvmWordA, r.a);
        EXPECT_EQ(a->nvmWordB, r.b);
        sim::Phy& phy = nic().phy();
        phy.write(31, 0);
        EXPECT_EQ(phy.read(29), r.a);
        EXPECT_EQ(phy.read(30), r.b);
    }
}

// What the bring-up keeps of the hardware: the LED enables at their default, the RGMII strap of
// the QE1604; the marker it leaves; no soft reset on an FPGA platform that asks for none.
TEST(Qe1677HwBringUp, WhatTheHardwareKeeps) {
    {
        ControlMachine m(machine("device_id = 0x1604\n"));
        PcieAdapter* a = m.adapter(0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(MacRegister(*a, 0x010) & 0xF00000, 0xF00000u);
        EXPECT_EQ(a->kw.gigMiiSelect, 1u);  // the strap of MAC control bit 19
        EXPECT_NE(MacRegister(*a, 0x074), 0u);
    }
    {
        ControlMachine m(machine("keyword.LedEnables = dword:5\n"));
        PcieAdapter* a = m.adapter(0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(MacRegister(*a, 0x010) & 0xF00000, 0x500000u);
    }
    for (const char* fpga : {"fpga_revision = 0x4020\n", "fpga_revision = 0\n"}) {
        // FPGA revision bit 14: a second bring-up keeps a register written meanwhile; a soft
        // reset would have cleared it.
        ControlMachine m(machine(fpga));
        PcieAdapter* a = m.adapter(0);
        ASSERT_NE(a, nullptr);
        WriteMacRegister(*a, 0x0F0, 0x1234);
        ASSERT_EQ(InitializeHardware(*a), kern::ndis::status::kSuccess);
        EXPECT_EQ(MacRegister(*a, 0x0F0), a->fpgaRev ? 0x1234u : 0u) << fpga;
    }
}

// Each device step failing once: the initialisation fails with exactly the step's entry.
TEST(Qe1677HwBringUp, DeviceStepFailures) {
    {
        ControlMachine m(machine(""), false);
        nic().injectFault(sim::PcieFault::ResetBusy, -1);
        m.start();
        EXPECT_EQ(m.adapter(0), nullptr);
        const auto log = kern::ndis::errorLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].errorCode, 0xC000138Au);
        ASSERT_EQ(log[0].values.size(), 4u);
        EXPECT_EQ(log[0].values[0], 0x201u);
        EXPECT_EQ(log[0].values[1], 100u);
        EXPECT_EQ(log[0].values[2] & 0x2, 0x2u);
        EXPECT_EQ(log[0].values[3] & 0x80, 0u);
    }
    {
        ControlMachine m(machine(""), false);
        nic().phy().setResetStuck(true);
        m.start();
        EXPECT_EQ(m.adapter(0), nullptr);
        const auto log = kern::ndis::errorLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].errorCode, 0xC0070042u);
        EXPECT_TRUE(log[0].values.empty());
    }
    {
        // No address source and an EEPROM that times out: the byte read still fails the bring-up.
        ControlMachine m(machine("keyword.GetNodeAddrFromEep = dword:0\nkeyword.GetNodeAddrFromOtp = dword:0\n"),
                         false);
        nic().injectFault(sim::PcieFault::EepromTimeout, -1);
        m.start();
        EXPECT_EQ(m.adapter(0), nullptr);
        for (const auto& entry : kern::ndis::errorLog()) EXPECT_NE(entry.errorCode, 0xC0070042u);
    }
}

}  // namespace
}  // namespace qe1677::test
