#pragma once
// One-time-programmable memory: erased cells read 0x00 and programming can only set bits, so
// an attempt to clear a bit is silently lost and shows on read-back. Every acknowledged
// programming is made durable before it is acknowledged.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace sim {

class OtpMemory {
public:
    // Makes the whole new contents durable; false when it could not.
    using Persist = std::function<bool(std::span<const std::uint8_t>)>;

    // `persist` may be empty: the contents then live as long as the object.
    OtpMemory(std::vector<std::uint8_t> contents, Persist persist)
        : cells_(std::move(contents)), persist_(std::move(persist)) {}

    std::size_t size() const { return cells_.size(); }
    std::span<const std::uint8_t> bytes() const { return cells_; }

    // ORs `data` into the cells from `offset` on. False, with nothing changed, when the range
    // leaves the memory or the result could not be made durable.
    bool program(std::size_t offset, std::span<const std::uint8_t> data);

    // A defective cell (a fault hook): the bits of `mask` at `offset` stay clear whatever is
    // programmed, and programming does not notice. Mask 0 mends the cell; clearDefects all.
    void setStuckClear(std::size_t offset, std::uint8_t mask);
    void clearDefects() { stuckClear_.clear(); }
    // What a programming controller believes it stored: the cell with its stuck bits as asked.
    bool readsBackAs(std::size_t offset, std::uint8_t asked) const;

private:
    std::vector<std::uint8_t> cells_;
    std::map<std::size_t, std::uint8_t> stuckClear_;
    Persist persist_;
};

}  // namespace sim
