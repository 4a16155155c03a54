/*
 * Stores a hub's bytes in 256-byte pages held in a map, keyed by the address without its low 8
 * bits. Writes create pages on demand; reads never do, and give 0 where no page exists. No access
 * here checks lastAddress_, so a caller that must stay inside the space asks contains() first.
 */
#include "sim/usb/HubMemory.h"

#include <algorithm>

namespace sim {

std::uint8_t HubMemory::read(std::uint32_t address) const {
    auto it = pages_.find(address >> kPageBits);
    return it == pages_.end() ? 0 : (*it->second)[address & kPageMask];
}

void HubMemory::write(std::uint32_t address, std::uint8_t value) {
    auto& page = pages_[address >> kPageBits];
    // The map's [] leaves a null pointer for a new key; Page{} zeroes the neighbours of the byte
    // written.
    if (!page) page = std::make_unique<Page>(Page{});
    (*page)[address & kPageMask] = value;
}

// Runs of bytes a page at a time.
void HubMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
    while (!out.empty()) {
        const std::uint32_t offset = address & kPageMask;
        // Stops at the page's end: 0x20 bytes from 0x01F0 go as 0x10, then 0x10 from 0x0200.
        const std::size_t n = std::min<std::size_t>(out.size(), kPageSize - offset);
        auto it = pages_.find(address >> kPageBits);
        if (it == pages_.end()) {
            std::fill_n(out.begin(), n, std::uint8_t{0});
        } else {
            std::copy_n(it->second->begin() + offset, n, out.begin());
        }
        out = out.subspan(n);
        address += static_cast<std::uint32_t>(n);
    }
}

void HubMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::uint32_t offset = address & kPageMask;
        const std::size_t n = std::min<std::size_t>(bytes.size(), kPageSize - offset);
        auto& page = pages_[address >> kPageBits];
        if (!page) page = std::make_unique<Page>(Page{});
        std::copy_n(bytes.begin(), n, page->begin() + offset);
        bytes = bytes.subspan(n);
        address += static_cast<std::uint32_t>(n);
    }
}

// Built from byte reads, so a word at 0x30FF may straddle two pages.
std::uint16_t HubMemory::read16(std::uint32_t address) const {
    return static_cast<std::uint16_t>(read(address) | read(address + 1) << 8);
}

void HubMemory::write16(std::uint32_t address, std::uint16_t value) {
    write(address, static_cast<std::uint8_t>(value));
    write(address + 1, static_cast<std::uint8_t>(value >> 8));
}

}  // namespace sim
