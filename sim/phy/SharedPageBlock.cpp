/*
 * Each cycle goes through cycle(), which reads or writes by the page last selected, then hands the
 * PHY the completed cycle for its log.
 */
#include "sim/phy/SharedPageBlock.h"

namespace sim {

std::uint16_t SharedPageBlock::read(Phy& phy, unsigned reg) const {
    // Tested before the page, so the selector stays reachable while page 4 forwards to the PHY.
    if (reg == 31) return static_cast<std::uint16_t>(page_);
    if (page_ == kPhyPage) return phy.readOnPage(kPhyPage, reg);
    auto it = stored_.find({page_, reg});
    return it == stored_.end() ? 0 : it->second;
}

void SharedPageBlock::write(Phy& phy, unsigned reg, std::uint16_t value) {
    // All 16 bits count: 0x0104 selects page 260, not page 4.
    if (reg == 31) page_ = value;
    else if (page_ == kPhyPage) phy.writeOnPage(kPhyPage, reg, value);
    else stored_[{page_, reg}] = value;
}

std::uint16_t SharedPageBlock::cycle(Phy& phy, const MdioCycle& cycle) {
    MdioCycle answered = cycle;
    if (cycle.write) write(phy, cycle.reg, cycle.value);
    else answered.value = read(phy, cycle.reg);
    phy.noteMdioCycle(answered);
    return answered.value;
}

void SharedPageBlock::reset() {
    page_ = 0;
    stored_.clear();
}

}  // namespace sim
