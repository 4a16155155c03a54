#pragma once
// A hub's memory space as its firmware sees it: 16-bit XDATA on the 8051-style generations,
// a 32-bit space on the others. Every address holds a byte; nothing is ever unmapped, and a
// byte never written reads 0. Kept sparse so a 32-bit space costs only what is used.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

namespace sim {

class HubMemory {
public:
    // `lastAddress`: 0xFFFF for XDATA, 0xFFFFFFFF for the 32-bit space.
    explicit HubMemory(std::uint32_t lastAddress) : lastAddress_(lastAddress) {}

    std::uint32_t lastAddress() const { return lastAddress_; }
    // True when `length` bytes from `address` lie inside the space.
    bool contains(std::uint32_t address, std::uint64_t length) const {
        return length == 0 ? address <= lastAddress_
                           : std::uint64_t{address} + length - 1 <= lastAddress_;
    }

    std::uint8_t read(std::uint32_t address) const;
    void write(std::uint32_t address, std::uint8_t value);
    void read(std::uint32_t address, std::span<std::uint8_t> out) const;
    void write(std::uint32_t address, std::span<const std::uint8_t> bytes);

    std::uint16_t read16(std::uint32_t address) const;  // little-endian, as descriptors hold it
    void write16(std::uint32_t address, std::uint16_t value);

    void clear() { pages_.clear(); }

private:
    // Small pages: a hub's contents lie scattered over its space (descriptors, string tables,
    // registers), and each page is made and cleared whole when first written.
    static constexpr std::uint32_t kPageBits = 8;
    static constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
    static constexpr std::uint32_t kPageMask = kPageSize - 1;
    using Page = std::array<std::uint8_t, kPageSize>;

    std::uint32_t lastAddress_;
    std::map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

}  // namespace sim
