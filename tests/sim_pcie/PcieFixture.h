/*
 * Builds a simulated machine from configuration text, then programs its BARs and command register
 * through configuration space before the test body runs. The reg and setReg helpers address memory
 * from kRegisters, so they need BAR0 and decoding as enumerate left them; after a power cycle,
 * call enumerate again.
 */
#pragma once
// A machine with one PCIe Ethernet controller, enumerated the way firmware leaves it: BARs at
// fixed addresses and memory decoding on. Register access goes through the bus addresses, as a
// driver's does.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"

namespace pcietest {

constexpr std::uint64_t kRegisters = 0xF0000000;
constexpr std::uint64_t kMsixTable = 0xF0002000;
constexpr std::uint64_t kPendingBits = 0xF0003000;

inline std::string machineWith(const std::string& keys) {
    return "[pcie nic]\nat = 2:0.0\n" + keys + "\n";
}

class PcieFixture : public ::testing::Test {
protected:
    explicit PcieFixture(const std::string& keys = "") : machine_(machineWith(keys)) {
        // EXPECT, because a fatal assertion returns a value-less statement that a constructor does
        // not allow.
        EXPECT_TRUE(machine_.ok()) << machine_.error();
        if (machine_.ok()) enumerate();
    }

    sim::PcieController& nic() { return *sim::machine().pcie().controller("nic"); }

    std::uint32_t config32(std::uint32_t offset) {
        std::uint8_t b[4] = {};
        nic().configRead(offset, b);
        // The top byte is widened first: 0xF0 promoted to int and shifted by 24 would reach the
        // sign bit.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    void setConfig32(std::uint32_t offset, std::uint32_t value) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        nic().configWrite(offset, b);
    }
    void enumerate() {
        // Each BAR is 64-bit and fills two dwords, hence the step of 8; 0xF0002000 writes
        // 0xF0002000 at 0x18 and 0 at 0x1C.
        for (auto [bar, at] : {std::pair{0x10u, kRegisters}, {0x18u, kMsixTable}, {0x20u, kPendingBits}}) {
            setConfig32(bar, static_cast<std::uint32_t>(at));
            setConfig32(bar + 4, static_cast<std::uint32_t>(at >> 32));
        }
        // Memory space and bus master enable, set last so decoding starts with addresses in place.
        setConfig32(0x04, config32(0x04) | 0x6);
    }

    std::uint32_t reg(std::uint32_t offset) { return nic().memoryRead32(kRegisters + offset); }
    void setReg(std::uint32_t offset, std::uint32_t value) { nic().memoryWrite32(kRegisters + offset, value); }
    static void advance(sim::Nanos time) { sim::clock().advance(time); }

    sim::TestMachine machine_;
};

}  // namespace pcietest
