#pragma once
// Kernel pool: every allocation carries a four-character tag, and the pool keeps a count of live
// allocations per tag, so a test can check that halt, removal and unload leave every tag at zero.
// Objects of this layer (IRPs, MDLs, device objects, system buffers) are charged under tags of
// their own, so a leaked request shows up as well.

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>

namespace kern {

using PoolTag = std::uint32_t;

// The tag whose four bytes in memory spell `text`, as pool dumps show it.
constexpr PoolTag poolTag(const char (&text)[5]) {
    return static_cast<PoolTag>(static_cast<std::uint8_t>(text[0])) |
           static_cast<PoolTag>(static_cast<std::uint8_t>(text[1])) << 8 |
           static_cast<PoolTag>(static_cast<std::uint8_t>(text[2])) << 16 |
           static_cast<PoolTag>(static_cast<std::uint8_t>(text[3])) << 24;
}
std::string poolTagText(PoolTag tag);

// Uninitialised memory, or null when the pool has none (see failPoolAllocations).
void* allocatePool(PoolTag tag, std::size_t size);
// The same, zero-filled: a large block comes zeroed from the host without being written.
void* allocateZeroedPool(PoolTag tag, std::size_t size);
// Freeing memory the pool never gave out, or freeing it twice, is a bug check.
void freePool(void* memory);

std::size_t poolTagCount(PoolTag tag);
// Allocations made since the machine started, whatever their tag and whether freed since: what a
// benchmark reads around a path that should allocate nothing.
std::uint64_t poolAllocationsMade();
// Every tag with live allocations and their number; empty when nothing leaked.
std::map<PoolTag, std::size_t> outstandingPool();

// The next `count` allocations under `tag` (after `skip` that succeed) fail, as they do when
// the pool runs dry.
void failPoolAllocations(PoolTag tag, int count = 1, int skip = 0);

// Frees everything and forgets all counts and planned failures: a new machine.
void resetPool();

// A C++ object in pool memory; null when the allocation fails.
template <class T, class... Args>
T* newInPool(PoolTag tag, Args&&... args) {
    void* memory = allocatePool(tag, sizeof(T));
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void deleteInPool(T* object) {
    if (!object) return;
    object->~T();
    freePool(object);
}

}  // namespace kern
