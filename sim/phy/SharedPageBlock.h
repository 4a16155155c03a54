#pragma once
// A block of the controller's own on the management bus beside the PHY, at address 16 (the USB
// bridge's with register 4 non-zero, an FPGA platform's of the PCIe controller): register 31
// selects its page; its page 4 is the PHY's page 4 (the microcontroller window and the cable
// test of the PHY's cable), whatever page the PHY has selected; its other pages keep what is
// written, 0 at power-on. Its cycles end at once; the PHY's log keeps them with its own.

#include <cstdint>
#include <map>
#include <utility>

#include "sim/phy/Phy.h"

namespace sim {

class SharedPageBlock {
public:
    static constexpr unsigned kAddress = 16;
    static constexpr unsigned kPhyPage = 4;

    // One cycle to kAddress; what a read answered (a write: the value written).
    std::uint16_t cycle(Phy& phy, const MdioCycle& cycle);
    // Back to power-on: page 0, nothing stored.
    void reset();

private:
    std::uint16_t read(Phy& phy, unsigned reg) const;
    void write(Phy& phy, unsigned reg, std::uint16_t value);

    unsigned page_ = 0;
    std::map<std::pair<unsigned, unsigned>, std::uint16_t> stored_;  // (page, register)
};

}  // namespace sim
