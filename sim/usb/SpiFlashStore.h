#pragma once
// The SPI NOR flash beside a hub, as a store of bytes: erased cells read 0xFF, programming can
// only clear bits (an attempt to set one is silently lost and shows on read-back), and erasing a
// sector sets all its bits again. Every acknowledged change is made durable before it is
// acknowledged. The chip's command set lives with whatever drives the store.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// The flash every hub of the maker carries: 1 MB.
constexpr std::size_t kHubSpiFlashSize = 0x100000;

class SpiFlashStore {
public:
    // Makes the whole new contents durable; false when it could not.
    using Persist = std::function<bool(std::span<const std::uint8_t>)>;

    // `contents`: what a previous run left, or nothing for an erased chip. `persist` may be
    // empty: the contents then live as long as the object.
    SpiFlashStore(std::optional<std::vector<std::uint8_t>> contents, Persist persist)
        : cells_(contents ? std::move(*contents) : std::vector<std::uint8_t>(kHubSpiFlashSize, 0xFF)),
          persist_(std::move(persist)) {}

    std::size_t size() const { return cells_.size(); }
    std::span<const std::uint8_t> bytes() const { return cells_; }

    // ANDs `data` into the cells from `offset` on. False, with nothing changed, when the range
    // leaves the flash or the result could not be made durable.
    bool program(std::size_t offset, std::span<const std::uint8_t> data);

private:
    std::vector<std::uint8_t> cells_;
    Persist persist_;
};

}  // namespace sim
