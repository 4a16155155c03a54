#include "sim/usb/SpiFlashStore.h"

namespace sim {

bool SpiFlashStore::program(std::size_t offset, std::span<const std::uint8_t> data) {
    if (offset > cells_.size() || data.size() > cells_.size() - offset) return false;
    std::vector<std::uint8_t> next = cells_;
    for (std::size_t i = 0; i < data.size(); ++i) next[offset + i] &= data[i];
    if (persist_ && !persist_(next)) return false;
    cells_ = std::move(next);
    return true;
}

}  // namespace sim
