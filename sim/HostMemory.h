#pragma once
// The machine's physical memory: host memory that devices reach by physical (bus) address.
//
// The kernel places blocks of its memory here (shared memory it gives a driver, buffers it maps
// for a transfer) and takes them away again; each block gets a physical address of its own. Those
// addresses are aligned to [machine] dma_alignment and, on purpose, to nothing larger, so a driver
// that assumes more is caught. Every address outside a placed block is outside memory: a device
// that reaches for it gets nothing. Device models reach the memory through a DMA port
// (sim/DmaPort.h), tests directly.
//
// One per process, like the clock; a new machine starts with it empty.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>

namespace sim {

class HostMemory {
public:
    // Places [host, + length) at a new physical address `offset` bytes past a multiple of
    // `alignment` (a power of two), that multiple aligned to nothing larger; 0 for an empty
    // block. A block a device may only read refuses its writes.
    std::uint64_t place(std::uint8_t* host, std::uint32_t length, std::uint32_t alignment,
                        std::uint32_t offset = 0, bool deviceWritable = true);
    // Takes the block placed at `address` away; false when none starts there.
    bool remove(std::uint64_t address);
    // The host bytes and length of the block that starts at `address`; false when none does.
    bool block(std::uint64_t address, std::uint8_t** host, std::uint32_t* length) const;

    // Copies by physical address: false, and nothing copied, when a byte of the range falls
    // outside every block (or, for a write, the block is one devices only read).
    bool read(std::uint64_t address, std::span<std::uint8_t> out) const;
    bool write(std::uint64_t address, std::span<const std::uint8_t> data);
    bool contains(std::uint64_t address, std::size_t length) const;
    bool writable(std::uint64_t address, std::size_t length) const;

    // Empty again, the next address back to the first: a new machine.
    void reset();

private:
    struct Block {
        std::uint8_t* host;
        std::uint32_t length;
        bool deviceWritable;
    };
    // Calls copy(host bytes, count, block) when the whole range is memory.
    template <class Copy>
    bool each(std::uint64_t address, std::size_t length, Copy copy) const;

    static constexpr std::uint64_t kFirstAddress = std::uint64_t{1} << 32;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Block> blocks_;  // by physical address
    std::uint64_t next_ = kFirstAddress;
};

// The current machine's memory.
HostMemory& hostMemory();

}  // namespace sim
