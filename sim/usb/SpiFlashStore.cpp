/*
 * Holds the flash cells in a vector that is filled at first need, and sends programming and
 * erasing through one routine that checks the range, applies the change, hands it to the persist
 * callback and puts the old cells back when that reports failure.
 */
#include "sim/usb/SpiFlashStore.h"

#include <algorithm>

namespace sim {

void SpiFlashStore::layOut() const {
    if (laidOut_) return;
    cells_.resize(size_, 0xFF);
    if (delivered_) delivered_(0, cells_);
    laidOut_ = true;
}

std::span<const std::uint8_t> SpiFlashStore::bytes() const {
    layOut();
    return cells_;
}

std::uint8_t SpiFlashStore::byte(std::size_t address) const {
    if (laidOut_) return cells_[address];
    std::uint8_t cell = 0xFF;
    if (delivered_) delivered_(address, {&cell, 1});
    return cell;
}

bool SpiFlashStore::change(std::size_t offset, std::size_t length,
                           const std::function<void(std::uint8_t&, std::size_t)>& apply) {
    // Comparing length with the room left avoids the sum offset + length, which could wrap: with
    // 0x1000 cells and offset 0xFF0, length 0x10 passes and 0x11 is refused.
    if (offset > size_ || length > size_ - offset) return false;
    layOut();
    const auto range = cells_.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::vector<std::uint8_t> before(range, range + static_cast<std::ptrdiff_t>(length));
    for (std::size_t i = 0; i < length; ++i) apply(cells_[offset + i], i);
    if (persist_ && !persist_(cells_, offset, length)) {
        std::copy(before.begin(), before.end(), range);
        return false;
    }
    return true;
}

bool SpiFlashStore::program(std::size_t offset, std::span<const std::uint8_t> data) {
    return change(offset, data.size(), [&](std::uint8_t& cell, std::size_t i) { cell &= data[i]; });
}

bool SpiFlashStore::erase(std::size_t offset, std::size_t length) {
    return change(offset, length, [](std::uint8_t& cell, std::size_t) { cell = 0xFF; });
}

}  // namespace sim
