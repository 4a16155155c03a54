#include "sim/HostMemory.h"

#include <cstring>

namespace sim {

std::uint64_t HostMemory::place(std::uint8_t* host, std::uint32_t length, std::uint32_t alignment,
                                std::uint32_t offset, bool deviceWritable) {
    if (length == 0) return 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t a = alignment;
    std::uint64_t at = (next_ + a - 1) / a * a;
    if (at % (2 * a) == 0) at += a;
    at += offset % a;
    blocks_.emplace(at, Block{host, length, deviceWritable});
    // One byte of gap: a transfer that runs past its block finds no memory there.
    next_ = at + length + 1;
    return at;
}

bool HostMemory::remove(std::uint64_t address) {
    std::lock_guard lock(mutex_);
    return blocks_.erase(address) != 0;
}

bool HostMemory::block(std::uint64_t address, std::uint8_t** host, std::uint32_t* length) const {
    std::lock_guard lock(mutex_);
    const auto it = blocks_.find(address);
    if (it == blocks_.end()) return false;
    *host = it->second.host;
    *length = it->second.length;
    return true;
}

template <class Copy>
bool HostMemory::each(std::uint64_t address, std::size_t length, Copy copy) const {
    if (length == 0) return true;
    std::lock_guard lock(mutex_);
    // Blocks never touch (a byte of gap lies between them), so a range lies in one block or it
    // is not all memory; it is checked whole before a byte moves.
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) return false;
    --it;
    const std::uint64_t offset = address - it->first;
    if (offset >= it->second.length || length > it->second.length - offset) return false;
    return copy(it->second.host + offset, length, it->second);
}

bool HostMemory::read(std::uint64_t address, std::span<std::uint8_t> out) const {
    return each(address, out.size(), [&](std::uint8_t* host, std::size_t n, const Block&) {
        std::memcpy(out.data(), host, n);
        return true;
    });
}

bool HostMemory::write(std::uint64_t address, std::span<const std::uint8_t> data) {
    return each(address, data.size(), [&](std::uint8_t* host, std::size_t n, const Block& block) {
        if (!block.deviceWritable) return false;
        std::memcpy(host, data.data(), n);
        return true;
    });
}

bool HostMemory::contains(std::uint64_t address, std::size_t length) const {
    return each(address, length, [](std::uint8_t*, std::size_t, const Block&) { return true; });
}

bool HostMemory::writable(std::uint64_t address, std::size_t length) const {
    return each(address, length, [](std::uint8_t*, std::size_t, const Block& b) { return b.deviceWritable; });
}

void HostMemory::reset() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
    next_ = kFirstAddress;
}

HostMemory& hostMemory() {
    // Lives to the end of the process: never destroyed, so no device left behind reads freed state.
    static HostMemory& instance = *new HostMemory;
    return instance;
}

}  // namespace sim
