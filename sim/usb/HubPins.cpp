/*
 * Works out what a hub's pin input registers read, given how each pin is strapped on the board. A
 * family name selects a register layout, an address is resolved to a bank and a byte within it,
 * and the level of each of that byte's eight pins is then derived from the register bytes the
 * caller passes in and the pin's strap. Nothing is stored along the way, so the result follows the
 * current register values.
 */
#include "sim/usb/HubPins.h"

#include <array>

namespace sim {

namespace {

constexpr std::array kLayouts = {
    PinLayout{.family = "QH9207", .banks = {0x0800, 0x0900, 0}, .bankCount = 2, .mostSignificantFirst = true,
              .direction = 0x30, .inputEnable = std::nullopt, .output = 0x34, .input = 0x38,
              .pullUp = std::nullopt, .pullDown = std::nullopt},
    PinLayout{.family = "QH21XX", .banks = {0x0800, 0x0900, 0}, .bankCount = 2, .mostSignificantFirst = true,
              .direction = 0x30, .inputEnable = 0x80, .output = 0x34, .input = 0x38,
              .pullUp = std::nullopt, .pullDown = std::nullopt},
    PinLayout{.family = "QH23XX", .banks = {0x0800, 0x0900, 0x0940}, .bankCount = 3, .mostSignificantFirst = true,
              .direction = 0x30, .inputEnable = 0x50, .output = 0x34, .input = 0x38,
              .pullUp = std::nullopt, .pullDown = std::nullopt},
    PinLayout{.family = "QH65XX", .banks = {0xBF800900, 0xBF800904, 0xBF800908}, .bankCount = 3,
              .mostSignificantFirst = false, .direction = 0x00, .inputEnable = 0x10, .output = 0x20, .input = 0x30,
              .pullUp = 0x40, .pullDown = 0x50},
    PinLayout{.family = "QH17XX", .banks = {0xBF800900, 0xBF800904, 0xBF800908}, .bankCount = 3,
              .mostSignificantFirst = false, .direction = 0x00, .inputEnable = 0x10, .output = 0x20, .input = 0x30,
              .pullUp = 0x40, .pullDown = 0x50},
};

// What a pin reads, by strap, when the hub does not drive it: with its pull-down on, with only its
// pull-up on, with neither; a tied pin reads its level whatever the hub does.
struct StrapRow {
    std::string_view name;
    PinStrap strap;
    bool pullDown, pullUp, neither;
    std::optional<bool> tied;
};

constexpr std::array kStraps = {
    StrapRow{"none", PinStrap::None, false, true, false, std::nullopt},
    StrapRow{"weak-up", PinStrap::WeakUp, false, true, true, std::nullopt},
    StrapRow{"strong-up", PinStrap::StrongUp, false, false, false, std::nullopt},
    StrapRow{"strong-down", PinStrap::StrongDown, true, true, true, std::nullopt},
    StrapRow{"low", PinStrap::Low, false, false, false, false},
    StrapRow{"high", PinStrap::High, true, true, true, true},
};

const StrapRow& rowOf(PinStrap strap) {
    for (const StrapRow& row : kStraps) {
        if (row.strap == strap) return row;
    }
    // Keeps the returned reference valid for a value with no row, which then counts as "none";
    // that row must therefore stay first.
    return kStraps.front();
}

}  // namespace

std::optional<PinStrap> pinStrapNamed(std::string_view name) {
    for (const StrapRow& row : kStraps) {
        if (row.name == name) return row.strap;
    }
    return std::nullopt;
}

const PinLayout* pinLayoutOf(std::string_view family) {
    for (const PinLayout& layout : kLayouts) {
        if (layout.family == family) return &layout;
    }
    return nullptr;
}

std::optional<HubPins::Place> HubPins::inputByte(std::uint32_t address) const {
    // Bounded by bankCount and not the array's size: the unused third bank of a two-bank family is
    // 0 and would otherwise claim addresses 0x38 to 0x3B.
    for (int bank = 0; bank < layout_.bankCount; ++bank) {
        const std::uint32_t first = layout_.banks[bank] + layout_.input;
        // On QH21XX address 0x083A, with first at 0x0838, gives bank 0, byte 2.
        if (address >= first && address < first + 4) return Place{bank, static_cast<int>(address - first)};
    }
    return std::nullopt;
}

std::uint8_t HubPins::levels(int bank, int byte, std::uint8_t direction, std::uint8_t inputEnable,
                             std::uint8_t output, std::uint8_t pullUp, std::uint8_t pullDown) const {
    // Bank 0, byte 2 starts at pin 8 when the most significant byte comes first, 8 * (3 - 2); on
    // QH65XX bank 1, byte 2 starts at pin 48, 32 + 8 * 2.
    const int lowestPin = bank * 32 + 8 * (layout_.mostSignificantFirst ? 3 - byte : byte);
    std::uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit);
        const auto strap = straps_.find(lowestPin + bit);
        // A pin without an entry in straps_ is treated as unstrapped.
        const StrapRow& row = rowOf(strap == straps_.end() ? PinStrap::None : strap->second);
        bool level = false;
        // The order of these tests sets the priority. A clear input enable gives 0 even for a pin
        // tied high, a tie beats the hub's own output, and pull-down wins when both pulls are on.
        // For a family without an input-enable register the caller must pass ones here, or every
        // pin reads low.
        if (!(inputEnable & mask)) level = false;
        else if (row.tied) level = *row.tied;
        else if (direction & mask) level = (output & mask) != 0;
        else if (pullDown & mask) level = row.pullDown;
        else if (pullUp & mask) level = row.pullUp;
        else level = row.neither;
        if (level) value |= mask;
    }
    return value;
}

}  // namespace sim
