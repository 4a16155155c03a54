/*
 * Programs a copy of the cells and adopts it only once persist_ has accepted it, so a failure
 * leaves the old contents; defects are masked out on the way in.
 */
#include "sim/usb/OtpMemory.h"

namespace sim {

bool OtpMemory::program(std::size_t offset, std::span<const std::uint8_t> data) {
    // Subtracting after the first test avoids an overflow that offset + size could have.
    if (offset > cells_.size() || data.size() > cells_.size() - offset) return false;
    std::vector<std::uint8_t> next = cells_;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto stuck = stuckClear_.find(offset + i);
        // Cell 0x30, data 0x0F and stuck mask 0x01 give 0x3E.
        next[offset + i] |= data[i] & ~(stuck == stuckClear_.end() ? 0 : stuck->second);
    }
    if (persist_ && !persist_(next)) return false;
    cells_ = std::move(next);
    return true;
}

void OtpMemory::setStuckClear(std::size_t offset, std::uint8_t mask) {
    if (mask == 0) stuckClear_.erase(offset);
    else stuckClear_[offset] = mask;
}

bool OtpMemory::readsBackAs(std::size_t offset, std::uint8_t asked) const {
    if (offset >= cells_.size()) return false;
    const auto stuck = stuckClear_.find(offset);
    const std::uint8_t mask = stuck == stuckClear_.end() ? 0 : stuck->second;
    return (cells_[offset] | mask) == (asked | mask);
}

}  // namespace sim
