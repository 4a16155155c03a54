#include "kernel/Pool.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "kernel/BugCheck.h"

namespace kern {

namespace {

struct Pool {
    std::mutex mutex;
    std::unordered_map<void*, PoolTag> live;  // looked up on every allocation and free
    // By tag, zeros kept: a tag whose blocks come and go (a request's) costs no node each time.
    std::unordered_map<PoolTag, std::size_t> counts;
    struct Failures {
        int skip;
        int count;
    };
    std::map<PoolTag, Failures> failures;
    std::uint64_t made = 0;
};

Pool& pool() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static Pool& instance = *new Pool;
    return instance;
}

void* allocate(PoolTag tag, std::size_t size, bool zeroed) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (auto planned = p.failures.find(tag); planned != p.failures.end()) {
        if (planned->second.skip > 0) {
            --planned->second.skip;
        } else {
            if (--planned->second.count == 0) p.failures.erase(planned);
            return nullptr;
        }
    }
    // Never a null result for a zero-byte request: the caller could not tell it from failure.
    if (size == 0) size = 1;
    void* memory = zeroed ? std::calloc(size, 1) : std::malloc(size);
    if (!memory) return nullptr;
    p.live.emplace(memory, tag);
    ++p.counts[tag];
    ++p.made;
    return memory;
}

}  // namespace

std::string poolTagText(PoolTag tag) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
    return text;
}

void* allocatePool(PoolTag tag, std::size_t size) { return allocate(tag, size, false); }

void* allocateZeroedPool(PoolTag tag, std::size_t size) { return allocate(tag, size, true); }

void freePool(void* memory) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    auto it = p.live.find(memory);
    if (it == p.live.end()) bugCheck("freeing pool memory that is not allocated");
    --p.counts[it->second];
    p.live.erase(it);
    std::free(memory);
}

std::size_t poolTagCount(PoolTag tag) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    auto it = p.counts.find(tag);
    return it == p.counts.end() ? 0 : it->second;
}

std::uint64_t poolAllocationsMade() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.made;
}

std::map<PoolTag, std::size_t> outstandingPool() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    std::map<PoolTag, std::size_t> outstanding;
    for (const auto& [tag, count] : p.counts) {
        if (count) outstanding.emplace(tag, count);
    }
    return outstanding;
}

void failPoolAllocations(PoolTag tag, int count, int skip) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (count > 0) p.failures[tag] = {skip, count};
}

void resetPool() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (auto& [memory, tag] : p.live) std::free(memory);
    p.live.clear();
    p.counts.clear();
    p.failures.clear();
    p.made = 0;
}

}  // namespace kern
