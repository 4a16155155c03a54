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
    // The cells as they were delivered: fills `out` with those from `offset` on.
    using Delivered = std::function<void(std::size_t offset, std::span<std::uint8_t> out)>;

    // `contents`: what a previous run left, or nothing for a store of `size` bytes as delivered
    // (erased without `delivered`). `persist` may be empty: the contents then live as long as
    // the object. The delivered cells are laid out only once something needs them all: a run
    // that never touches the flash does not pay for a megabyte of it.
    SpiFlashStore(std::optional<std::vector<std::uint8_t>> contents, Persist persist,
                  std::size_t size = kHubSpiFlashSize, Delivered delivered = {})
        : size_(contents ? contents->size() : size),
          cells_(contents ? std::move(*contents) : std::vector<std::uint8_t>()),
          laidOut_(contents.has_value()),
          delivered_(std::move(delivered)),
          persist_(std::move(persist)) {}

    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const;
    // One cell, without laying the others out. `address` below size().
    std::uint8_t byte(std::size_t address) const;

    // ANDs `data` into the cells from `offset` on. False, with nothing changed, when the range
    // leaves the store or the result could not be made durable.
    bool program(std::size_t offset, std::span<const std::uint8_t> data);
    // Sets `length` cells from `offset` to 0xFF; false as program() is.
    bool erase(std::size_t offset, std::size_t length);

private:
    // Applies `change` to the cells from `offset` and persists it; undone when that fails.
    bool change(std::size_t offset, std::size_t length, const std::function<void(std::uint8_t&, std::size_t)>& change);

    void layOut() const;

    std::size_t size_;
    mutable std::vector<std::uint8_t> cells_;
    mutable bool laidOut_;
    Delivered delivered_;
    Persist persist_;
};

}  // namespace sim
