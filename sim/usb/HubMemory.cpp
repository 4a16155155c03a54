#include "sim/usb/HubMemory.h"

namespace sim {

std::uint8_t HubMemory::read(std::uint32_t address) const {
    auto it = pages_.find(address >> kPageBits);
    return it == pages_.end() ? 0 : (*it->second)[address & ((1u << kPageBits) - 1)];
}

void HubMemory::write(std::uint32_t address, std::uint8_t value) {
    auto& page = pages_[address >> kPageBits];
    if (!page) page = std::make_unique<Page>(Page{});
    (*page)[address & ((1u << kPageBits) - 1)] = value;
}

void HubMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = read(address + static_cast<std::uint32_t>(i));
}

void HubMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) write(address + static_cast<std::uint32_t>(i), bytes[i]);
}

std::uint16_t HubMemory::read16(std::uint32_t address) const {
    return static_cast<std::uint16_t>(read(address) | read(address + 1) << 8);
}

void HubMemory::write16(std::uint32_t address, std::uint16_t value) {
    write(address, static_cast<std::uint8_t>(value));
    write(address + 1, static_cast<std::uint8_t>(value >> 8));
}

}  // namespace sim
