#pragma once
// The cells of an SPI NOR flash, as a store of bytes: erased cells read 0xFF, programming can
// only clear bits (an attempt to set one is silently lost and shows on read-back), and erasing a
// range sets all its bits again. Every acknowledged change is made durable before it is
// acknowledged. The chip's command set lives in SpiNorFlash, which drives the store.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// The flash a hub of the maker carries unless its description names a smaller part: 1 MB.
constexpr std::size_t kHubSpiFlashSize = 0x100000;

class SpiFlashStore {
public:
    // Makes a change durable: `all` is the whole new contents, of which `length` bytes from
    // `offset` changed. False when it could not.
    using Persist = std::function<bool(std::span<const std::uint8_t> all, std::size_t offset, std::size_t length)>;

    // `contents`: what a previous run left, or nothing for an erased store of `size` bytes.
    // `persist` may be empty: the contents then live as long as the object.
    SpiFlashStore(std::optional<std::vector<std::uint8_t>> contents, Persist persist,
                  std::size_t size = kHubSpiFlashSize)
        : cells_(contents ? std::move(*contents) : std::vector<std::uint8_t>(size, 0xFF)),
          persist_(std::move(persist)) {}

    std::size_t size() const { return cells_.size(); }
    std::span<const std::uint8_t> bytes() const { return cells_; }

    // ANDs `data` into the cells from `offset` on. False, with nothing changed, when the range
    // leaves the store or the result could not be made durable.
    bool program(std::size_t offset, std::span<const std::uint8_t> data);
    // Sets `length` cells from `offset` to 0xFF; false as program() is.
    bool erase(std::size_t offset, std::size_t length);

private:
    // Applies `change` to the cells from `offset` and persists it; undone when that fails.
    bool change(std::size_t offset, std::size_t length, const std::function<void(std::uint8_t&, std::size_t)>& change);

    std::vector<std::uint8_t> cells_;
    Persist persist_;
};

}  // namespace sim
