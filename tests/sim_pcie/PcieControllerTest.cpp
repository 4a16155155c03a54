// The PCIe Ethernet controller as the host sees it: configuration space, registers and their
// kinds, soft reset, EEPROM and its loader, OTP, the MDIO master, interrupts, state and faults.
// Register values are the hardware's, written out here rather than taken from the model's tables.

#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <filesystem>
#include <vector>

#include "sim/State.h"
#include "tests/sim_pcie/PcieFixture.h"

namespace pcietest {
namespace {

using sim::kMillisecond;
using sim::kMicrosecond;

// The image the loader and the driver read: signature, then the MAC address 00-80-0F-12-34-56.
constexpr const char* kImage = "eeprom.0 = A5 00 80 0F 12 34 56\n";

struct PcieEthernetConfig : PcieFixture {
    // Offsets of the capability with `id`, following the list from 0x34 (0 when absent).
    std::uint32_t capability(std::uint8_t id) {
        for (std::uint32_t at = config32(0x34) & 0xFF, hops = 0; at && hops < 48; ++hops) {
            const std::uint32_t header = config32(at);
            if ((header & 0xFF) == id) return at;
            at = (header >> 8) & 0xFF;
        }
        return 0;
    }
};

TEST_F(PcieEthernetConfig, IdentityClassAndCapabilityList) {
    EXPECT_EQ(config32(0x00), 0x16071055u);
    EXPECT_EQ(config32(0x08), 0x02000010u);  // Ethernet controller, revision 0x10
    EXPECT_EQ(config32(0x0C) >> 16 & 0xFF, 0u);  // header type 0
    EXPECT_EQ(config32(0x2C), 0x00011055u);
    EXPECT_EQ(config32(0x3C) >> 8 & 0xFF, 1u);  // INTA
    EXPECT_TRUE(config32(0x04) & (1u << 20));    // capability list
    EXPECT_EQ(capability(0x01), 0x40u);
    EXPECT_EQ(capability(0x11), 0x50u);
    EXPECT_EQ(capability(0x10), 0x70u);
    // PM: version 3, PME from D0, D3hot and D3cold (bits 11, 14, 15); starts in D0.
    EXPECT_EQ(config32(0x40) >> 16, 0xC803u);
    EXPECT_EQ(config32(0x44) & 3, 0u);
    // MSI-X: eight entries, table in BAR2 and pending bits in BAR4, both at offset 0; disabled.
    EXPECT_EQ(config32(0x50) >> 16, 0x0007u);
    EXPECT_EQ(config32(0x54), 2u);
    EXPECT_EQ(config32(0x58), 4u);
    // PCIe: its link control word sits at 0x80.
    EXPECT_EQ(config32(0x70) >> 16 & 0xF, 2u);
    setConfig32(0x80, config32(0x80) & ~0x100u);
    EXPECT_EQ(config32(0x80) & 0x100, 0u);
    // Past the capabilities configuration space reads 0; reading beyond 4 KB stops short.
    EXPECT_EQ(config32(0x100), 0u);
    std::uint8_t tail[16];
    EXPECT_EQ(nic().configRead(0xFF8, tail), 8u);
    EXPECT_EQ(nic().configRead(0x1000, tail), 0u);
}

TEST(PcieEthernetConfigKeys, MsixEntriesAndPmeShapeTheCapabilities) {
    struct Row {
        const char* keys;
        std::uint32_t pmCapability;  // upper half of 0x40
        std::uint32_t afterPm;       // next pointer of the PM capability
        std::uint32_t msixControl;
    };
    const Row rows[] = {
        {"msix_entries = 0\npme = none", 0x0003, 0x70, 0},
        {"msix_entries = 1\npme = d3cold", 0x8003, 0x50, 0x0000},
        {"msix_entries = 4\npme = d0, d3hot", 0x4803, 0x50, 0x0003},
    };
    for (const Row& row : rows) {
        sim::TestMachine m(machineWith(row.keys));
        ASSERT_TRUE(m.ok()) << m.error();
        auto& nic = *m.machine().pcie().controller("nic");
        std::uint8_t b[0x60] = {};
        nic.configRead(0, b);
        EXPECT_EQ(b[0x42] | b[0x43] << 8, row.pmCapability) << row.keys;
        EXPECT_EQ(b[0x41], row.afterPm) << row.keys;
        if (row.afterPm == 0x50) {
            EXPECT_EQ(b[0x52] | b[0x53] << 8, row.msixControl) << row.keys;
        }
    }
}

TEST_F(PcieEthernetConfig, BarsSizeThemselvesAndDecodeOnlyWithMemorySpace) {
    // Sizing: all ones written, the size shows in the bits that stay 0; 64-bit memory type.
    for (auto [bar, size] : {std::pair{0x10u, 0x2000u}, {0x18u, 0x100u}, {0x20u, 0x100u}}) {
        setConfig32(bar, ~0u);
        setConfig32(bar + 4, ~0u);
        EXPECT_EQ(config32(bar), ~(size - 1) | 0x4) << bar;
        EXPECT_EQ(config32(bar + 4), ~0u) << bar;
    }
    enumerate();
    EXPECT_EQ(nic().barAddress(sim::PcieBar::Registers), kRegisters);
    EXPECT_EQ(reg(0x000), 0x16070010u);
    EXPECT_TRUE(nic().decodes(kRegisters + 0x1FFC));
    EXPECT_FALSE(nic().decodes(kPendingBits + 0x100));
    EXPECT_EQ(nic().memoryRead32(kPendingBits + 0x100), ~0u);

    setConfig32(0x04, config32(0x04) & ~0x2u);  // memory space off
    EXPECT_EQ(reg(0x000), ~0u);
    setReg(0x074, 1);
    setConfig32(0x04, config32(0x04) | 0x2u);
    EXPECT_EQ(reg(0x074), 0u);

    // Read-only fields ignore writes.
    setConfig32(0x00, 0);
    setConfig32(0x2C, 0);
    EXPECT_EQ(config32(0x00), 0x16071055u);
    EXPECT_EQ(config32(0x2C), 0x00011055u);
}

struct PcieEthernetRegisters : PcieFixture {};

// One row per kind, with what a read shows after each write.
TEST_F(PcieEthernetRegisters, EachKindKeepsItsBitsAsTheHardwareDoes) {
    // Read-only: the identification and FPGA revision registers.
    setReg(0x000, 0);
    setReg(0x004, 0x1234);
    EXPECT_EQ(reg(0x000), 0x16070010u);
    EXPECT_EQ(reg(0x004), 0u);

    // Storage: the scratch word.
    setReg(0x074, 0xC0FFEE00);
    EXPECT_EQ(reg(0x074), 0xC0FFEE00u);

    // Write-one-to-clear: channel status 0xC10 (reset 0xF100: the channels idle).
    EXPECT_EQ(reg(0xC10), 0x0000F100u);
    nic().raiseChannelStatus(0x00010001);
    setReg(0xC10, 0x00000101);
    EXPECT_EQ(reg(0xC10), 0x0001F000u);
    setReg(0xC10, 0);
    EXPECT_EQ(reg(0xC10), 0x0001F000u);

    // The channels' error status words are write-one-to-clear; their event bits show in 0x780
    // bit 10 while 0x788 enables it.
    setReg(0xD60, 0x210000);
    setReg(0xC60, 0x200000);
    setReg(0x788, 0x400);
    EXPECT_EQ(reg(0x780), 0u);
    nic().raiseChannelError(false, 2, 0x20);
    EXPECT_EQ(reg(0x780), 0x400u);
    setReg(0xD60, 0xFF);
    setReg(0xCE0, 0x60);
    EXPECT_EQ(reg(0x780), 0u);
    EXPECT_EQ(reg(0xD60), 0u);
    setReg(0x78C, 0x400);

    // Set/clear pairs: both addresses read the one word.
    setReg(0x794, 0x05);
    EXPECT_EQ(reg(0x794), 0x05u);
    EXPECT_EQ(reg(0x798), 0x05u);
    setReg(0x798, 0x01);
    EXPECT_EQ(reg(0x794), 0x04u);
    setReg(0x794, 0x0);
    EXPECT_EQ(reg(0x794), 0x04u);
    // The channel interrupt enables are bits 0 and 16-19: 0x200000 there enables nothing.
    setReg(0xC14, 0x00200000);
    EXPECT_EQ(reg(0xC14), 0u);
    setReg(0xC14, 0x00010001);
    EXPECT_EQ(reg(0xC18), 0x00010001u);

    // Self-clearing: the OTP go bit reads 0 after it started its operation.
    setReg(0x1028, 1);
    EXPECT_EQ(reg(0x1028), 0u);
    // A disabled receiver shows its disabled status, which a 1 clears.
    setReg(0x104, 1);
    setReg(0x104, 0x3);
    EXPECT_EQ(reg(0x104) & 0x3, 0x1u);
    setReg(0x104, 1);
    setReg(0x104, 0);
    EXPECT_EQ(reg(0x104) & 0x3, 0x2u);

    // The VLAN table and multicast hash data port: done in bit 31 of 0x024.
    setReg(0x024, 1);
    setReg(0x02C, 143);  // multicast hash word 15
    setReg(0x030, 0xA5A5F00F);
    setReg(0x028, 1);
    EXPECT_EQ(reg(0x024), 0x80000001u);
    setReg(0x024, 1);
    setReg(0x030, 0);
    setReg(0x028, 0);
    EXPECT_EQ(reg(0x030), 0xA5A5F00Fu);
    setReg(0x024, 1);
    setReg(0x02C, 144);  // past the tables: never done
    setReg(0x028, 0);
    EXPECT_EQ(reg(0x024), 1u);
}

struct PcieEthernetReset : PcieFixture {
    PcieEthernetReset() : PcieFixture(kImage) {}
};

TEST_F(PcieEthernetReset, SoftResetTakesAMillisecondRestoresDefaultsAndReloadsTheEeprom) {
    setReg(0x074, 0x12345678);
    setReg(0x11C, 0);
    setReg(0x118, 0);
    setReg(0x788, 1);
    setReg(0x010, reg(0x010) | 0x2);
    EXPECT_EQ(reg(0x010) & 0x2, 0x2u);
    EXPECT_EQ(reg(0x014) & 0x80, 0u);
    advance(990 * kMicrosecond);  // register accesses take their bus time too
    EXPECT_EQ(reg(0x010) & 0x2, 0x2u);
    advance(1 * kMillisecond);
    EXPECT_EQ(reg(0x010) & 0x2, 0u);
    EXPECT_EQ(reg(0x014) & 0x80, 0x80u);
    EXPECT_EQ(reg(0x074), 0u);
    EXPECT_EQ(reg(0x788), 0u);
    EXPECT_EQ(reg(0x11C), 0x120F8000u);
    EXPECT_EQ(reg(0x118) & 0xFFFF, 0x5634u);
    EXPECT_EQ(reg(0x010) & 0x1000, 0x1000u);
    EXPECT_EQ(reg(0x040) & 0x200, 0x200u);
}

// ---- EEPROM

struct PcieEthernetEeprom : PcieFixture {
    explicit PcieEthernetEeprom(const std::string& keys = kImage) : PcieFixture(keys) {}
    // A command as the driver issues it: clear a stale time-out, then the command with busy.
    void command(std::uint32_t word) {
        setReg(0x040, 0x400);
        setReg(0x040, 0x80000000 | word);
    }
    bool busy() { return reg(0x040) & 0x80000000; }
    std::uint8_t readByte(std::uint32_t offset) {
        command(offset);
        EXPECT_FALSE(busy());
        return static_cast<std::uint8_t>(reg(0x044));
    }
    void writeByte(std::uint32_t offset, std::uint8_t value) {
        setReg(0x044, value);
        command(0x30000000 | offset);
    }
};

TEST_F(PcieEthernetEeprom, WritesNeedWriteEnableAndKeepTheControllerBusyFiveMilliseconds) {
    // Write-disabled at power-on: the write ends at once and changes nothing.
    writeByte(0x10, 0x42);
    EXPECT_FALSE(busy());
    EXPECT_EQ(readByte(0x10), 0xFF);

    command(0x20000000);  // write enable
    writeByte(0x10, 0x42);
    EXPECT_TRUE(busy());
    advance(4990 * kMicrosecond);  // register accesses take their bus time too
    EXPECT_TRUE(busy());
    advance(10 * kMicrosecond);
    EXPECT_FALSE(busy());
    EXPECT_EQ(readByte(0x10), 0x42);
    EXPECT_EQ(nic().eeprom()[0x10], 0x42);

    // A command while busy is not taken.
    writeByte(0x11, 0x01);
    writeByte(0x12, 0x02);
    advance(10 * kMillisecond);
    EXPECT_EQ(readByte(0x11), 0x01);
    EXPECT_EQ(readByte(0x12), 0xFF);

    command(0x10000000);  // write disable
    writeByte(0x10, 0x00);
    advance(10 * kMillisecond);
    EXPECT_EQ(readByte(0x10), 0x42);
}

TEST_F(PcieEthernetEeprom, EraseAllNeedsWriteEnableAndLeavesAllOnes) {
    command(0x60000000);
    advance(20 * kMillisecond);
    EXPECT_EQ(readByte(0), 0xA5);

    command(0x20000000);
    command(0x60000000);
    EXPECT_TRUE(busy());
    advance(15 * kMillisecond);
    EXPECT_FALSE(busy());
    for (std::uint8_t b : nic().eeprom()) ASSERT_EQ(b, 0xFF);
}

struct PcieEthernetSmallEeprom : PcieEthernetEeprom {
    PcieEthernetSmallEeprom() : PcieEthernetEeprom("eeprom = 256\n") {}
};

// The size probe of the tools relies on it: offset 256 is offset 0 again.
TEST_F(PcieEthernetSmallEeprom, Ignores256sAddressBit) {
    EXPECT_EQ(nic().eeprom().size(), 256u);
    command(0x20000000);
    writeByte(0x105, 0x5A);
    advance(5 * kMillisecond);
    EXPECT_EQ(readByte(0x005), 0x5A);
    EXPECT_EQ(readByte(0x105), 0x5A);
}

// A lost write cycle runs its 5 ms and ends without an error, and the cell keeps its byte; the
// hook counts cycles, erase-all among them.
TEST_F(PcieEthernetEeprom, FaultHookLosesWriteCyclesSilently) {
    command(0x20000000);
    nic().injectFault(sim::PcieFault::EepromWriteLost, 2);
    writeByte(0x10, 0x42);
    EXPECT_TRUE(busy());
    advance(5 * kMillisecond);
    EXPECT_EQ(reg(0x040) & 0x80000400, 0u);
    EXPECT_EQ(readByte(0x10), 0xFF);
    command(0x60000000);  // erase all, lost as well
    advance(15 * kMillisecond);
    EXPECT_EQ(readByte(0x00), 0xA5);
    writeByte(0x10, 0x42);  // the next one is stored
    advance(5 * kMillisecond);
    EXPECT_EQ(readByte(0x10), 0x42);
}

struct PcieEthernetNoEeprom : PcieEthernetEeprom {
    PcieEthernetNoEeprom() : PcieEthernetEeprom("eeprom = none\n") {}
};

TEST_F(PcieEthernetNoEeprom, CommandsTimeOutAndNothingIsLoaded) {
    EXPECT_EQ(reg(0x11C), 0u);
    EXPECT_EQ(reg(0x010) & 0x1000, 0u);
    EXPECT_EQ(reg(0x040) & 0x600, 0x400u);  // the power-on load timed out
    command(0);
    EXPECT_TRUE(busy());
    advance(1 * kMillisecond);
    EXPECT_EQ(reg(0x040) & 0x80000600, 0x400u);
    EXPECT_TRUE(nic().eeprom().empty());
}

TEST(PcieEthernetLoader, MovesTheMacOfAnA5OrAaImageOnly) {
    struct Row {
        const char* image;
        std::uint32_t low, high, config, command;
    };
    const Row rows[] = {
        {"eeprom.0 = A5 02 11 22 33 44 55", 0x33221102, 0x5544, 0x1000, 0x200},
        {"eeprom.0 = AA 02 11 22 33 44 55", 0x33221102, 0x5544, 0x1000, 0x200},
        {"eeprom.0 = A4 02 11 22 33 44 55", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},  // erased: 0xFF
    };
    for (const Row& row : rows) {
        sim::TestMachine m(machineWith(row.image));
        ASSERT_TRUE(m.ok());
        auto& nic = *m.machine().pcie().controller("nic");
        std::uint8_t cmd[4] = {0x06, 0, 0, 0};
        nic.configWrite(0x04, cmd);
        std::uint8_t bar[4] = {0, 0, 0, 0xE0};
        nic.configWrite(0x10, bar);
        EXPECT_EQ(nic.memoryRead32(0xE0000000 + 0x11C), row.low) << row.image;
        EXPECT_EQ(nic.memoryRead32(0xE0000000 + 0x118) & 0xFFFF, row.high) << row.image;
        EXPECT_EQ(nic.memoryRead32(0xE0000000 + 0x010) & 0x1000, row.config) << row.image;
        EXPECT_EQ(nic.memoryRead32(0xE0000000 + 0x040) & 0x200, row.command) << row.image;
    }
}

// Writing 1 to 0x040 bit 9 clears it and runs the loader again, which sets it when done.
TEST_F(PcieEthernetEeprom, ReloadOnRequestTakesTheNewImage) {
    command(0x20000000);
    writeByte(1, 0x06);
    advance(5 * kMillisecond);
    EXPECT_EQ(reg(0x11C), 0x120F8000u);  // not before a load
    setReg(0x040, 0x200);
    EXPECT_EQ(reg(0x040) & 0x80000200, 0x200u);
    EXPECT_EQ(reg(0x11C), 0x120F8006u);
    // The clearing write loads again; the next command is taken at once.
    setReg(0x040, 0x200);
    EXPECT_EQ(readByte(1), 0x06);
}

// Any of 0x010 bits 0xFD0 runs the loader as at power-on and clears itself; nothing else is
// reset (a register the loader does not write keeps what was written).
TEST_F(PcieEthernetEeprom, ReloadBitsOfTheConfigurationRegister) {
    command(0x20000000);
    writeByte(1, 0x06);
    advance(5 * kMillisecond);
    setReg(0x02C, 0x0000000C);
    for (std::uint32_t bits : {0xFD0u, 0x010u, 0x800u}) {
        setReg(0x11C, 0);
        setReg(0x010, (reg(0x010) & ~0x1000u) | bits);
        EXPECT_EQ(reg(0x010) & 0xFD0, 0u) << bits;
        EXPECT_EQ(reg(0x11C), 0x120F8006u) << bits;
        EXPECT_EQ(reg(0x010) & 0x1000, 0x1000u) << bits;
        EXPECT_EQ(reg(0x02C), 0x0000000Cu) << bits;
    }
}

// A controller powered on with `keys`, its registers at 0xE0000000.
struct Loaded {
    explicit Loaded(const std::string& keys) : machine(machineWith(keys)) {
        EXPECT_TRUE(machine.ok()) << machine.error();
        std::uint8_t command[4] = {0x06, 0, 0, 0};
        nic().configWrite(0x04, command);
        std::uint8_t bar[4] = {0, 0, 0, 0xE0};
        nic().configWrite(0x10, bar);
    }
    sim::PcieController& nic() { return *sim::machine().pcie().controller("nic"); }
    std::uint32_t reg(std::uint32_t offset) { return nic().memoryRead32(0xE0000000 + offset); }
    std::vector<std::uint8_t> config() {
        std::vector<std::uint8_t> bytes(4096);
        nic().configRead(0, bytes);
        return bytes;
    }
    sim::TestMachine machine;
};

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::uint32_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint32_t field(std::uint32_t word, std::uint32_t mask) { return (word & mask) >> std::countr_zero(mask); }

// A full image's head: signature, MAC, the load-enable bytes 7-10 (`flags`), then configuration
// values (each unlike its power-on value) and MAC and LED settings: subsystem IDs 0x1234 and
// 0x5678, byte 15 0x59, 18 0x00, 20 0x04, 21 0x1F, 24 0xD5, 27 0xA9, 28 0x25, 29 0x5A, 30 0x3C,
// 31 0x96, 32 0x5D, 33 0xA5; a user init entry at 38.
std::string fullImage(const char* signature, const char* flags) {
    return std::string("eeprom.0 = ") + signature + " 02 11 22 33 44 55 " + flags +
           " 34 12 78 56 59 00 00 00 00 04 1F 00 00 D5 00 00 A9 25 5A 3C 96 5D A5 00 00 00 00 01 18 00 00 12 34\n";
}

// The loader applies a full image's MAC and LED settings to the registers the items read them
// from, whatever the load-enable bytes say.
TEST(PcieEthernetLoader, AFullImageSetsTheMacAndLedSettings) {
    struct Row {
        const char* item;
        std::uint32_t offset, mask, value;
    };
    const Row rows[] = {
        {"LED0Enable", 0x010, 0x00100000, 0},   {"LED1Enable", 0x010, 0x00200000, 1},
        {"LED2Enable", 0x010, 0x00400000, 0},   {"LED3Enable", 0x010, 0x00800000, 1},
        {"LED0Polarity", 0x010, 0x10000000, 1}, {"LED1Polarity", 0x010, 0x20000000, 0},
        {"LED2Polarity", 0x010, 0x40000000, 1}, {"LED3Polarity", 0x010, 0x80000000, 0},
        {"macRefClk25Enable", 0x010, 0x01000000, 0}, {"macClk125Enable", 0x010, 0x02000000, 1},
        {"LED0Function", 0x018, 0x0F, 6},       {"LED1Function", 0x018, 0xF0, 9},
        {"LED2Function", 0x018, 0x0F00, 0xC},   {"LED3Function", 0x018, 0xF000, 3},
        {"LED0CombineEnable", 0x01C, 0x01, 1},  {"LED1CombineEnable", 0x01C, 0x02, 0},
        {"LED2CombineEnable", 0x01C, 0x04, 1},  {"LED3CombineEnable", 0x01C, 0x08, 0},
        {"LED0", 0x01C, 0x20, 1},               {"LED1", 0x01C, 0x40, 0},
        {"LED2", 0x01C, 0x80, 1},               {"LED3", 0x01C, 0x0100, 1},
        {"LEDRate", 0x01C, 0x0C00, 3},          {"LEDPulsing", 0x01C, 0x1000, 1},
        {"LEDActivity", 0x01C, 0x4000, 1},
        {"macConfiguration", 0x100, 0x06, 1},   {"macDuplexMode", 0x100, 0x08, 0},
        {"macSpeedDetect", 0x100, 0x0800, 1},   {"macDuplexDetection", 0x100, 0x1000, 0},
        {"macDuplexPolarity", 0x100, 0x2000, 1}, {"macEEEEnable", 0x100, 0x00020000, 1},
        {"macEEETxClkStopEnable", 0x100, 0x00040000, 1},
        {"macRgmiiRxEnable", 0x128, 0x01, 0},   {"macRgmiiTxDelayEnable", 0x128, 0x02, 1},
    };
    for (const char* flags : {"FF FF FF FF", "00 00 00 00"}) {
        Loaded c(fullImage("A5", flags));
        for (const Row& row : rows) EXPECT_EQ(field(c.reg(row.offset), row.mask), row.value) << row.item << ", flags " << flags;
        EXPECT_EQ(c.reg(0x11C), 0x33221102u);
        // Bits no setting names keep their power-on values: the RGMII strap, no reload pending.
        EXPECT_EQ(c.reg(0x100) & ~0x0006380Eu, 0x00080000u);
        EXPECT_EQ(c.reg(0x010) & 0x0C0FFFFF, 0x1000u);
    }
}

// Each configuration value loads only with its load-enable bit: with one bit set the
// configuration space differs from a load with none set in that value alone, which then reads
// the image's; with none set it is as at power-on.
TEST(PcieEthernetLoader, AConfigurationValueLoadsOnlyWithItsLoadEnableBit) {
    struct Row {
        const char* item;
        const char* flags;
        std::uint32_t offset, mask, value;
    };
    const Row rows[] = {
        {"subsystemvid", "01 00 00 00", 0x2C, 0xFFFF, 0x1234},
        {"subsystemid", "02 00 00 00", 0x2E, 0xFFFF, 0x5678},
        {"auxcurrent", "04 00 00 00", 0x42, 0x01C0, 1},
        {"pmeSupport", "08 00 00 00", 0x42, 0xF800, 11},
        {"ClkPowerEnable", "00 08 00 00", 0x7C, 0x00040000, 0},
        {"LTRSupport", "00 80 00 00", 0x94, 0x0800, 0},
        {"OBFFSupport", "00 00 01 00", 0x94, 0x000C0000, 1},
        {"PciPmL2", "00 00 04 00", 0x164, 0x01, 1},
        {"PciPmL1", "00 00 08 00", 0x164, 0x02, 1},
        {"ASPML2", "00 00 10 00", 0x164, 0x04, 1},
        {"ASPML1", "00 00 20 00", 0x164, 0x08, 1},
        {"L1PMSubstates", "00 00 40 00", 0x164, 0x10, 1},
        {"L0Latency", "00 00 00 04", 0x70C, 0x07000000, 5},
        {"L1Latency", "00 00 00 08", 0x70C, 0x38000000, 5},
        {"ASPMControl", "00 00 00 10", 0x70C, 0x40000000, 1},
    };
    const std::vector<std::uint8_t> powerOn = Loaded("").config();
    EXPECT_EQ(Loaded(fullImage("A5", "00 00 00 00")).config(), powerOn);
    // The power-on values the rows change: subsystem IDs, PME from every state, clock power
    // management and LTR, no L1 substates.
    EXPECT_EQ(le32(powerOn, 0x2C), 0x00011055u);
    EXPECT_EQ(field(le32(powerOn, 0x40), 0xF8000000), 0x19u);
    EXPECT_EQ(le32(powerOn, 0x7C) & 0x00040000, 0x00040000u);
    EXPECT_EQ(le32(powerOn, 0x94), 0x00000800u);
    EXPECT_EQ(le32(powerOn, 0x164), 0u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        const std::vector<std::uint8_t> loaded = Loaded(fullImage("A5", row.flags)).config();
        EXPECT_EQ(field(le32(loaded, row.offset), row.mask), row.value);
        std::vector<std::uint8_t> others = loaded, before = powerOn;
        for (std::vector<std::uint8_t>* bytes : {&others, &before}) {
            const std::uint32_t cleared = le32(*bytes, row.offset) & ~row.mask;
            for (int i = 0; i < 4; ++i) (*bytes)[row.offset + i] = static_cast<std::uint8_t>(cleared >> (8 * i));
        }
        EXPECT_EQ(others, before);
    }
}

// A MAC-only image (0xAA) loads the address and nothing else; an erased head behind a 0xA5
// signature is a full image of ones: every load-enable bit is set.
TEST(PcieEthernetLoader, AMacOnlyImageLoadsTheAddressAloneAnErasedHeadLoadsOnes) {
    const std::vector<std::uint8_t> powerOn = Loaded("").config();
    {
        Loaded c(fullImage("AA", "FF FF FF FF"));
        EXPECT_EQ(c.reg(0x11C), 0x33221102u);
        EXPECT_EQ(c.reg(0x010), 0x00F01000u);
        EXPECT_EQ(c.reg(0x018), 0u);
        EXPECT_EQ(c.reg(0x01C), 0u);
        EXPECT_EQ(c.reg(0x100), 0x00080000u);
        EXPECT_EQ(c.reg(0x128), 0u);
        EXPECT_EQ(c.config(), powerOn);
    }
    Loaded c("eeprom.0 = A5 02 11 22 33 44 55\n");
    EXPECT_EQ(c.reg(0x11C), 0x33221102u);
    EXPECT_EQ(c.reg(0x010), 0xF3F01000u);
    EXPECT_EQ(c.reg(0x018), 0x0000FFFFu);
    EXPECT_EQ(c.reg(0x01C), 0x00005DEFu);
    EXPECT_EQ(c.reg(0x100), 0x000E380Eu);
    EXPECT_EQ(c.reg(0x128), 3u);
    const std::vector<std::uint8_t> config = c.config();
    EXPECT_EQ(le32(config, 0x2C), 0xFFFFFFFFu);
    EXPECT_EQ(le32(config, 0x40) >> 22, 0x3E7u);  // aux current 7, PME from every state
    EXPECT_EQ(le32(config, 0x164), 0x1Fu);
    EXPECT_EQ(le32(config, 0x70C) & 0x7F000000, 0x7F000000u);
}

// ---- OTP

struct PcieEthernetOtp : PcieFixture {
    PcieEthernetOtp() : PcieFixture("otp.0x100 = 0F\n") {}
    void address(std::uint32_t offset) {
        setReg(0x1004, offset >> 8);
        setReg(0x1008, offset & 0xFF);
    }
    std::uint8_t readByte(std::uint32_t offset) {
        address(offset);
        setReg(0x1020, 1);
        setReg(0x1028, 1);
        EXPECT_EQ(reg(0x1030) & 1, 0u);
        return static_cast<std::uint8_t>(reg(0x1018));
    }
    std::uint32_t program(std::uint32_t offset, std::uint8_t value) {
        address(offset);
        setReg(0x1010, value);
        setReg(0x1024, 8);
        setReg(0x1028, 1);
        EXPECT_EQ(reg(0x1030) & 1, 1u);
        advance(20 * kMicrosecond);
        EXPECT_EQ(reg(0x1030) & 1, 0u);
        return reg(0x102C) & 0xFF;
    }
};

TEST_F(PcieEthernetOtp, ProgrammingOnlySetsBitsAndReportsTheReadBack) {
    // Powered down at power-on: a read or a program does nothing.
    EXPECT_EQ(reg(0x1000) & 1, 1u);
    address(0x100);
    setReg(0x1020, 1);
    setReg(0x1028, 1);
    EXPECT_EQ(reg(0x1018), 0u);
    setReg(0x1010, 0xFF);
    setReg(0x1024, 8);
    setReg(0x1028, 1);
    EXPECT_EQ(reg(0x102C), 0u);
    EXPECT_EQ(nic().otp()[0x100], 0x0F);

    setReg(0x1000, 0);  // power up
    EXPECT_EQ(readByte(0x100), 0x0F);
    EXPECT_EQ(readByte(0x000), 0x00);  // erased
    EXPECT_EQ(program(0x100, 0x3F), 2u);
    EXPECT_EQ(readByte(0x100), 0x3F);
    EXPECT_NE(program(0x100, 0x30), 2u);  // the cleared bits stay set
    EXPECT_EQ(readByte(0x100), 0x3F);
    // The program control was consumed: the next go reads.
    EXPECT_EQ(readByte(0x1FF), 0x00);
}

// A defective cell: its stuck bit stays clear, yet the program reports the byte stored.
TEST_F(PcieEthernetOtp, FaultHookKeepsAStuckBitClearAndReportsDone) {
    setReg(0x1000, 0);
    nic().setOtpBitsStuckClear(0x1FE, 0x80);
    EXPECT_EQ(program(0x1FE, 0xA5), 2u);
    EXPECT_EQ(readByte(0x1FE), 0x25);
    EXPECT_EQ(nic().otp()[0x1FE], 0x25);
    EXPECT_NE(program(0x1FE, 0x10), 2u);  // bits already set still show
    EXPECT_EQ(readByte(0x1FE), 0x35);
    nic().clearFaults();
    EXPECT_EQ(program(0x1FE, 0xB5), 2u);
    EXPECT_EQ(readByte(0x1FE), 0xB5);
}

// ---- state

TEST(PcieEthernetState, EepromAndOtpSurviveTheMachine) {
    const auto folder = std::filesystem::temp_directory_path() / ("pcie-state-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    sim::PcieSpec spec;
    spec.name = "nic";
    {
        std::string error;
        auto state = sim::StateFolder::open(folder, error);
        ASSERT_TRUE(state) << error;
        auto nic = sim::PcieController::create(spec, state.get(), error);
        std::uint8_t enable[4] = {0x06, 0, 0, 0};
        nic->configWrite(0x04, enable);
        std::uint8_t bar[4] = {0, 0, 0, 0xE0};
        nic->configWrite(0x10, bar);
        auto w = [&](std::uint32_t offset, std::uint32_t v) { nic->memoryWrite32(0xE0000000 + offset, v); };
        w(0x040, 0xA0000000);  // write enable
        w(0x044, 0x77);
        w(0x040, 0xB0000003);
        sim::clock().advance(5 * kMillisecond);
        w(0x1000, 0);
        w(0x1008, 9);
        w(0x1010, 0x81);
        w(0x1024, 8);
        w(0x1028, 1);
        sim::clock().advance(20 * kMicrosecond);
        EXPECT_EQ(nic->memoryRead32(0xE0000000 + 0x102C), 2u);
    }
    std::string error;
    auto state = sim::StateFolder::open(folder, error);
    ASSERT_TRUE(state) << error;
    auto nic = sim::PcieController::create(spec, state.get(), error);
    ASSERT_TRUE(nic) << error;
    EXPECT_EQ(nic->eeprom()[3], 0x77);
    EXPECT_EQ(nic->otp()[9], 0x81);
    nic.reset();
    state.reset();
    std::filesystem::remove_all(folder);
}

// ---- MDIO

struct PcieEthernetMdio : PcieFixture {
    PcieEthernetMdio() : PcieFixture("phy_address = 3\n") {}
};

TEST_F(PcieEthernetMdio, CyclesReachThePhyAtItsAddressAndStayBusyForTheCycle) {
    setReg(0x120, 3u << 11 | 2u << 6 | 1);  // read register 2 of PHY 3
    EXPECT_EQ(reg(0x120) & 1, 1u);
    advance(sim::kMdioCycleTime);
    EXPECT_EQ(reg(0x120) & 1, 0u);
    EXPECT_EQ(reg(0x124), 0x0007u);
    setReg(0x120, 4u << 11 | 2u << 6 | 1);  // nobody at 4
    advance(sim::kMdioCycleTime);
    EXPECT_EQ(reg(0x124), 0xFFFFu);

    setReg(0x124, 0x1234);
    setReg(0x120, 3u << 11 | 20u << 6 | 3);  // write vendor register 20
    advance(sim::kMdioCycleTime);
    EXPECT_EQ(nic().phy().read(20), 0x1234);

    // The PHY's fault hook: a cycle that never completes leaves the busy bit set.
    nic().phy().delayMdioCycles(1, sim::kNeverCompletes);
    setReg(0x120, 3u << 11 | 1u << 6 | 1);
    advance(1000 * kMillisecond);
    EXPECT_EQ(reg(0x120) & 1, 1u);
}

// An FPGA platform (0x004 not 0) answers at address 16 itself: its page 4 is the PHY's page 4,
// the microcontroller window with the described bytes, whatever page the PHY has selected; its
// other pages keep what is written until a soft reset. An ASIC leaves address 16 to the bus.
TEST(PcieEthernetFpga, AddressSixteenIsTheFpgasBlockWithThePhysPageFour) {
    struct Host : PcieFixture {
        explicit Host(const std::string& keys) : PcieFixture(keys) {}
        void TestBody() override {}
        using PcieFixture::advance;
        using PcieFixture::nic;
        using PcieFixture::setReg;
        std::uint16_t read(unsigned address, unsigned r) {
            setReg(0x120, address << 11 | r << 6 | 1);
            advance(sim::kMdioCycleTime);
            EXPECT_EQ(reg(0x120) & 1, 0u);
            return static_cast<std::uint16_t>(reg(0x124));
        }
        void write(unsigned address, unsigned r, std::uint16_t value) {
            setReg(0x124, value);
            setReg(0x120, address << 11 | r << 6 | 3);
            advance(sim::kMdioCycleTime);
        }
    };
    {
        Host asic("phy_address = 3\nmcu.0x080B = 16 07\n");
        asic.write(16, 31, 4);
        EXPECT_EQ(asic.read(16, 31), 0xFFFF);
    }
    Host fpga("phy_address = 3\nfpga_revision = 0x0302\nmcu.0x080B = 16 07\n");
    fpga.write(3, 31, 2);
    fpga.write(16, 31, 4);
    fpga.write(16, 16, 0x80);    // access enable
    fpga.write(16, 17, 0x080B);  // XDATA address: device version, high byte
    EXPECT_EQ(fpga.read(16, 19), 0x16);
    fpga.write(16, 17, 0x080C);
    EXPECT_EQ(fpga.read(16, 19), 0x07);
    EXPECT_EQ(fpga.read(3, 31), 2);  // the PHY keeps its own page
    fpga.write(16, 31, 1);
    fpga.write(16, 20, 0x5A5A);
    EXPECT_EQ(fpga.read(16, 20), 0x5A5A);
    EXPECT_NE(fpga.nic().phy().readOnPage(1, 20), 0x5A5A);  // not the PHY's page 1
    fpga.setReg(0x010, 0x2);  // soft reset
    fpga.advance(10 * kMillisecond);
    EXPECT_EQ(fpga.read(16, 31), 0);
    fpga.write(16, 31, 1);
    EXPECT_EQ(fpga.read(16, 20), 0);
}

// 0x014 bit 4 pulls the PHY's reset line: registers back at their power-on values, the bit set
// until the PHY answers again, and for ever while the PHY's reset is stuck.
TEST_F(PcieEthernetMdio, PhyResetBitHoldsTheResetLineUntilThePhyAnswers) {
    sim::Phy& phy = nic().phy();
    phy.write(4, 0x0061);
    setReg(0x014, reg(0x014) | 0x10);
    EXPECT_EQ(reg(0x014) & 0x90, 0x90u);
    EXPECT_EQ(phy.read(2), 0xFFFF);  // silent while in reset
    advance(sim::kHardwareResetTime);
    EXPECT_EQ(reg(0x014) & 0x90, 0x80u);
    EXPECT_EQ(phy.read(4), 0x01E1);

    phy.setResetStuck(true);
    setReg(0x014, reg(0x014) | 0x10);
    advance(10 * sim::kHardwareResetTime);
    EXPECT_EQ(reg(0x014) & 0x10, 0x10u);
}

// Armed by 0x014 bit 2, the PHY's interrupt (here a link change) is a wake: 0x144 bit 17, and
// PME status in the power management capability when PME is enabled.
TEST_F(PcieEthernetMdio, ThePhysInterruptWakesWhenArmed) {
    sim::Phy& phy = nic().phy();
    phy.write(25, 0xA000);  // this model: every interrupt enabled, link up or down
    phy.unplug();
    EXPECT_EQ(reg(0x144), 0u);  // not armed
    phy.read(26);               // the status clears when read
    setReg(0x014, reg(0x014) | 0x4);
    setConfig32(0x44, 0x100);   // PME enable
    phy.plug(sim::kPartnerSpeeds);
    advance(sim::kAutoNegotiationTime);
    EXPECT_EQ(reg(0x144), 0x20000u);
    EXPECT_EQ(config32(0x44) & 0x8100, 0x8100u);
    setReg(0x144, 0x20000);
    setConfig32(0x44, 0x8100);  // PME status is write-one-to-clear
    EXPECT_EQ(config32(0x44) & 0x8000, 0u);
}

// ---- interrupts

struct PcieEthernetInterrupts : PcieFixture {
    PcieEthernetInterrupts() {
        nic().setInterruptSink({
            .line = [this](bool level) { lines.push_back(level); },
            .message = [this](std::uint64_t address, std::uint32_t data) { messages.push_back({address, data}); },
            .pme = {},
        });
    }
    void msixEntry(unsigned entry, std::uint64_t address, std::uint32_t data, bool masked) {
        const std::uint64_t at = kMsixTable + 16 * entry;
        nic().memoryWrite32(at, static_cast<std::uint32_t>(address));
        nic().memoryWrite32(at + 4, static_cast<std::uint32_t>(address >> 32));
        nic().memoryWrite32(at + 8, data);
        nic().memoryWrite32(at + 12, masked ? 1 : 0);
    }
    void enableMsix() { setConfig32(0x50, config32(0x50) | 0x80000000); }

    std::vector<bool> lines;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> messages;
};

TEST_F(PcieEthernetInterrupts, LineFollowsEnabledSourcesAndTheMasterEnable) {
    setReg(0xC14, 0x00020001);  // transmit and receive channel 1 may interrupt
    setReg(0x788, 0x02010000);  // their sources
    nic().raiseChannelStatus(0x00020000);
    EXPECT_EQ(reg(0x780), 0x02000000u);  // pending, but the master enable is off
    EXPECT_TRUE(lines.empty());
    setReg(0x788, 1);
    EXPECT_EQ(reg(0x780), 0x02000001u);
    EXPECT_EQ(lines, (std::vector<bool>{true}));
    EXPECT_TRUE(config32(0x04) & (1u << 19));  // interrupt status
    setReg(0x78C, 1);  // what an ISR does
    EXPECT_EQ(reg(0x780), 0x02000000u);
    EXPECT_EQ(lines, (std::vector<bool>{true, false}));
    setReg(0x788, 1);
    setReg(0xC10, 0x00020000);  // the source cleared
    EXPECT_EQ(lines, (std::vector<bool>{true, false, true, false}));
    // INTx disable in the command register keeps the line quiet.
    setConfig32(0x04, config32(0x04) | 0x400);
    nic().raiseChannelStatus(0x1);
    EXPECT_EQ(reg(0x780), 0x00010001u);
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(PcieEthernetInterrupts, VectorsSendTheirTableEntrysMessageOrSetThePendingBit) {
    enableMsix();
    msixEntry(2, 0xFEE01000, 0x61, false);
    setReg(0x7A4, 2);       // transmit channel on vector 2
    setReg(0xC14, 1);
    setReg(0x788, 0x10001);
    nic().raiseChannelStatus(1);
    EXPECT_TRUE(messages.empty());  // vector 2 masked in 0x798
    setReg(0x794, 1u << 2);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (std::pair<std::uint64_t, std::uint32_t>{0xFEE01000, 0x61}));
    EXPECT_TRUE(lines.empty());
    // Once per cause: only after the vector was masked and unmasked does it signal again.
    setReg(0x7C0, 5);
    EXPECT_EQ(messages.size(), 1u);
    setReg(0x798, 1u << 2);
    setReg(0x794, 1u << 2);
    EXPECT_EQ(messages.size(), 2u);

    // A masked entry keeps the message as its pending bit, sent when the entry is unmasked.
    msixEntry(2, 0xFEE01000, 0x61, true);
    setReg(0x798, 1u << 2);
    setReg(0x794, 1u << 2);
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(nic().memoryRead32(kPendingBits), 0x4u);
    nic().memoryWrite32(kMsixTable + 16 * 2 + 12, 0);
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(nic().memoryRead32(kPendingBits), 0u);

    // Auto-mask: the vector masks itself when it fires.
    setReg(0x79C, 1u << 2);
    setReg(0x798, 1u << 2);
    setReg(0x794, 1u << 2);
    EXPECT_EQ(messages.size(), 4u);
    EXPECT_EQ(reg(0x794) & 0x4, 0u);
}

// ---- faults

TEST_F(PcieEthernetEeprom, BusyFaultKeepsTheCommandRunning) {
    nic().injectFault(sim::PcieFault::EepromBusy);
    command(0);
    advance(1000 * kMillisecond);
    EXPECT_TRUE(busy());
}

TEST_F(PcieEthernetEeprom, TimeoutFaultEndsTheCommandAtOnce) {
    nic().injectFault(sim::PcieFault::EepromTimeout);
    command(0);
    EXPECT_EQ(reg(0x040) & 0x80000400, 0x400u);
    EXPECT_EQ(readByte(0), 0xA5);  // one command only
}

TEST_F(PcieEthernetOtp, FaultHooksKeepItBusyOrFailTheProgram) {
    setReg(0x1000, 0);
    nic().injectFault(sim::PcieFault::OtpProgramFails);
    EXPECT_EQ(program(0x20, 0x01), 1u);
    EXPECT_EQ(readByte(0x20), 0x00);
    EXPECT_EQ(program(0x20, 0x01), 2u);

    nic().injectFault(sim::PcieFault::OtpBusy, -1);
    address(0);
    setReg(0x1020, 1);
    setReg(0x1028, 1);
    advance(1000 * kMillisecond);
    EXPECT_EQ(reg(0x1030) & 1, 1u);
}

TEST_F(PcieEthernetReset, FaultHookKeepsTheSoftResetRunning) {
    nic().injectFault(sim::PcieFault::ResetBusy);
    setReg(0x010, 0x2);
    advance(2000 * kMillisecond);
    EXPECT_EQ(reg(0x010) & 0x2, 0x2u);
    EXPECT_EQ(reg(0x014) & 0x80, 0u);
}

// The indirect window's hook: the one cycle stays busy and changes nothing; the next is done.
TEST_F(PcieEthernetMdio, FaultHookKeepsAnIndirectCycleBusy) {
    nic().injectFault(sim::PcieFault::IndirectBusy);
    setReg(0x904, 0x00AB);
    setReg(0x908, 0x1021u << 16 | 3);  // write 0x1021
    advance(1000 * kMillisecond);
    EXPECT_EQ(reg(0x908) & 1, 1u);
    setReg(0x908, 0x1021u << 16 | 1);  // read it back
    EXPECT_EQ(reg(0x908) & 1, 0u);
    EXPECT_EQ(reg(0x904) & 0xFFFF, 0u);
}

TEST_F(PcieEthernetInterrupts, GoneDeviceReadsAllOnesShortReadsAndSpuriousInterrupts) {
    nic().shortenConfigReads(10, 1);
    std::uint8_t space[64];
    EXPECT_EQ(nic().configRead(0, space), 10u);
    EXPECT_EQ(nic().configRead(0, space), 64u);

    // A spurious interrupt: the line pulses while the status shows nothing.
    nic().spuriousInterrupt();
    EXPECT_EQ(lines, (std::vector<bool>{true, false}));
    EXPECT_EQ(reg(0x780), 0u);
    enableMsix();
    msixEntry(0, 0xFEE00000, 0x60, false);
    nic().spuriousInterrupt(0);
    EXPECT_EQ(messages.size(), 1u);

    nic().setGone(true);
    EXPECT_EQ(config32(0x00), ~0u);
    EXPECT_EQ(reg(0x000), ~0u);
    setReg(0x074, 1);
    nic().spuriousInterrupt(0);
    EXPECT_EQ(messages.size(), 1u);
    nic().setGone(false);
    EXPECT_EQ(reg(0x074), 0u);
    EXPECT_EQ(reg(0x000), 0x16070010u);
}

}  // namespace
}  // namespace pcietest
