#pragma once
// The hub's general-purpose pins (PIOs): what its pin registers read, given what the host has set
// and what is wired to each pin on the board.
//
// Pin N is bit N % 32 of bank N / 32. Each bank has 32-bit registers at fixed distances from its
// base: direction (output enable), input enable, output, input and, on the 32-bit chips, internal
// pull-up and pull-down. The 16-bit chips keep the bytes most significant first, the 32-bit
// chips least significant first. Every register is plain memory but the input register: it reads
// the level of each pin, and writes to it are lost.
//
// A pin whose input is not enabled (on a chip that has input enables) reads 0; a pin tied to
// ground or supply reads that; a pin the hub drives reads the output bit; otherwise what the board
// makes of the hub's pulls: the pull-down (when on, whether or not the pull-up is), the pull-up,
// or neither. What the board makes of them is the pin's strap, one row per kind.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string_view>

namespace sim {

enum class PinStrap { None, WeakUp, StrongUp, StrongDown, Low, High };

// A strap by its name in a machine description ("none", "weak-up", ...).
std::optional<PinStrap> pinStrapNamed(std::string_view name);

// Where a family keeps its pin registers: bank bases and each register's distance from its
// bank's base (no input enable, no pulls: nullopt).
struct PinLayout {
    std::string_view family;
    std::uint32_t banks[3];
    int bankCount;
    bool mostSignificantFirst;
    std::uint32_t direction;
    std::optional<std::uint32_t> inputEnable;
    std::uint32_t output;
    std::uint32_t input;
    std::optional<std::uint32_t> pullUp;
    std::optional<std::uint32_t> pullDown;
};

const PinLayout* pinLayoutOf(std::string_view family);

class HubPins {
public:
    HubPins(const PinLayout& layout, std::map<int, PinStrap> straps) : layout_(layout), straps_(std::move(straps)) {}

    int pinCount() const { return layout_.bankCount * 32; }
    // Whether `address` is a byte of an input register.
    bool isInput(std::uint32_t address) const { return inputByte(address).has_value(); }
    // The byte of an input register at `address`, worked out from the other registers' bytes at
    // the same place of the same bank, which `memory.read(address)` gives.
    template <typename Memory>
    std::uint8_t readInput(std::uint32_t address, const Memory& memory) const {
        const auto [bank, byte] = *inputByte(address);
        const std::uint32_t base = layout_.banks[bank] + static_cast<std::uint32_t>(byte);
        auto reg = [&](std::optional<std::uint32_t> offset, std::uint8_t otherwise) {
            return offset ? memory.read(base + *offset) : otherwise;
        };
        return levels(bank, byte, memory.read(base + layout_.direction), reg(layout_.inputEnable, 0xFF),
                      memory.read(base + layout_.output), reg(layout_.pullUp, 0), reg(layout_.pullDown, 0));
    }

private:
    struct Place {
        int bank;
        int byte;  // 0..3 within the register
    };
    std::optional<Place> inputByte(std::uint32_t address) const;
    std::uint8_t levels(int bank, int byte, std::uint8_t direction, std::uint8_t inputEnable, std::uint8_t output,
                        std::uint8_t pullUp, std::uint8_t pullDown) const;

    const PinLayout& layout_;
    std::map<int, PinStrap> straps_;
};

}  // namespace sim
