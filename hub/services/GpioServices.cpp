// The hub's general-purpose pins: which PIOs a family has, where a PIO's bit lives, switching a
// pin's multiplexer to GPIO, driving a pin and reading it.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/RegisterServices.h"

namespace {

// Stored as the hub's last error when a PIO is refused; a refused pin state leaves the last error
// alone.
constexpr HubErrorCode kInvalidPio = 0x5000;

// Both ends belong to the range, so {14, 14} is the single PIO 14.
struct PioRange {
    std::uint8_t first;
    std::uint8_t last;
};

// An empty list accepts nothing.
bool inRanges(std::span<const PioRange> ranges, std::uint8_t pio) {
    for (const PioRange& r : ranges) {
        if (pio >= r.first && pio <= r.last) return true;
    }
    return false;
}

// Where a family keeps its 32-bit pin registers (each at a fixed distance from its bank's base),
// and which PIOs each operation takes.
struct GpioLayout {
    std::array<std::uint32_t, 3> banks;  // 0: no such bank
    bool space32;                        // 32-bit addresses, bytes least significant first
    // Offset from the bank's base, like the three below. A set bit makes the pin an output:
    // gpioSet sets it and gpioGet clears it.
    std::uint32_t direction;
    // Empty for a family without such a register; gpioSet and gpioGet then skip both of its steps.
    std::optional<std::uint32_t> inputEnable;
    // Holds the level to drive; gpioGet samples the separate input register instead.
    std::uint32_t output;
    std::uint32_t input;
    std::span<const PioRange> valid;     // IsValidPIO
    std::span<const PioRange> settable;  // OrvUsbGpioSet, OrvUsbGpioGet
};

constexpr PioRange kQH9207Pios[] = {{0, 10}, {14, 14}, {16, 20}, {41, 45}};
// PIO 16 is valid here but missing from the settable list, and the same goes for QH23XX and
// QH65XX. IsValidPIO can therefore accept a pin that OrvUsbGpioSet and OrvUsbGpioGet refuse.
constexpr PioRange kQH21XXValid[] = {{1, 12}, {16, 20}};
constexpr PioRange kQH21XXSettable[] = {{1, 12}, {17, 20}};
constexpr PioRange kQH23XXValid[] = {{1, 11}, {16, 23}, {64, 72}};
constexpr PioRange kQH23XXSettable[] = {{1, 11}, {17, 23}, {64, 72}};
constexpr PioRange kQH65XXValid[] = {{1, 14}, {16, 20}, {47, 48}, {64, 78}};
constexpr PioRange kQH65XXSettable[] = {{1, 14}, {17, 20}, {47, 48}, {64, 78}};
constexpr PioRange kQH17XXSettable[] = {{1, 15}, {17, 23}, {66, 95}};

constexpr std::array<std::uint32_t, 3> kBanks16 = {0x0800, 0x0900, 0x0940};
// These bases lie 4 bytes apart, so registers of one kind sit side by side: with offset 0x10 the
// three input enables are at 0xBF800910, 0xBF800914 and 0xBF800918. The 16-bit banks keep the
// registers of one bank together instead.
constexpr std::array<std::uint32_t, 3> kBanks32 = {0xBF800900, 0xBF800904, 0xBF800908};

// The third bank serves PIOs from 64 up. The lists of the two families using this array end at 45
// and 20, so a checked PIO does not reach the 0.
constexpr std::array<std::uint32_t, 3> kBanks16NoBank2 = {0x0800, 0x0900, 0};
constexpr GpioLayout kQH9207Gpio{kBanks16NoBank2, false, 0x30, std::nullopt, 0x34, 0x38,
                                 kQH9207Pios, kQH9207Pios};
constexpr GpioLayout kQH21XXGpio{kBanks16NoBank2, false, 0x30, 0x80, 0x34, 0x38, kQH21XXValid,
                                 kQH21XXSettable};
constexpr GpioLayout kQH23XXGpio{kBanks16, false, 0x30, 0x50, 0x34, 0x38, kQH23XXValid,
                                 kQH23XXSettable};
constexpr GpioLayout kQH65XXGpio{kBanks32, true, 0x00, 0x10, 0x20, 0x30, kQH65XXValid,
                                 kQH65XXSettable};
// The valid list is empty because isValidPio is not called with this layout; only the settable
// list counts.
constexpr GpioLayout kQH17XXGpio{kBanks32, true, 0x00, 0x10, 0x20, 0x30, {}, kQH17XXSettable};

// Splits a PIO into a bank of 32 pins and a bit in it. PIO 70 on QH23XX gives bank 2, base 0x0940,
// and bit 6, mask 0x40. It does not check the PIO against the family's lists; gpioSet and gpioGet
// do that beforehand.
void pioRegister(const GpioLayout& layout, std::uint8_t pio, std::uint32_t& bankBase,
                 std::uint32_t& bitMask) {
    // Numbers from 96 up would give index 3 or more; they are held at the last bank so that the
    // array is not overrun.
    bankBase = layout.banks[pio / 32 < 2 ? pio / 32 : 2];
    bitMask = std::uint32_t{1} << (pio % 32);
}

// Used for the log text only. A hub without a record reads as success, which avoids a null
// dereference while a failure is being reported.
HubErrorCode lastErrorOf(std::uint8_t hub) {
    const HubRecord* const record = RecordOf(hub);
    return record != nullptr ? record->lastError : hub_error::kSuccess;
}

// The 32-bit pin registers of one hub in its family's address form and byte order, read and
// written through the checked register steps.
class PinRegisters {
public:
    // The layout is kept by reference; the callers pass constants that live as long as the
    // program.
    PinRegisters(const GpioLayout& layout, std::uint8_t hub) : layout_(layout), hub_(hub) {}

    // On failure the value is left as it was. The caller passes a plain register address, and the
    // family's width and byte order are dealt with here.
    bool read(std::uint32_t address, std::uint32_t& value) const {
        std::uint8_t bytes[4] = {};
        if (!at(address, [&](const void* a) { return UsbRegisterRead(hub_, a, 4, bytes); })) {
            return false;
        }
        value = 0;
        // The bytes 12 34 56 78 give 0x78563412 in the 32-bit space and 0x12345678 on the 16-bit
        // families.
        for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[i]} << shift(i);
        return true;
    }

    bool write(std::uint32_t address, std::uint32_t value) const {
        std::uint8_t bytes[4];
        // Uses the same shifts as read, so a value that is read and written back keeps its byte
        // order.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> shift(i));
        return at(address, [&](const void* a) { return UsbRegisterWrite32(hub_, a, bytes); });
    }

private:
    // Byte 0 is shifted by 0 in the 32-bit space and by 24 otherwise.
    int shift(int byte) const { return layout_.space32 ? 8 * byte : 8 * (3 - byte); }

    // Calls `access` with a pointer to the address in the family's form: 16 or 32 bits.
    template <typename Access>
    bool at(std::uint32_t address, Access access) const {
        if (layout_.space32) return access(&address) != 0;
        // Narrowed into a variable of its own, so the pointer leads to exactly two address bytes
        // whatever the byte order of the host.
        const auto address16 = static_cast<std::uint16_t>(address);
        return access(&address16) != 0;
    }

    const GpioLayout& layout_;
    std::uint8_t hub_;
};

// Checks the wider valid list, without touching the hub's registers, and records the refusal as
// the hub's last error.
std::int32_t isValidPio(const GpioLayout& layout, std::uint8_t hub, std::uint8_t pio) {
    if (inRanges(layout.valid, pio)) return 1;
    LogMessage(0, "OrvUsbGpioGet Failed: Invalid PIO Number %d", pio);
    SetHubLastError(hub, kInvalidPio);
    return 0;
}

// Drives a pin in three read-modify-write steps: direction to output, input enable off, then the
// output level. Each step changes only the pin's own bit, because one register serves 32 pins. For
// PIO 18 on QH21XX the mask is 0x40000 and the registers are 0x0830, 0x0880 and 0x0834.
std::int32_t gpioSet(ServicesHelp& helper, const GpioLayout& layout, std::uint8_t hub,
                     std::uint8_t pio, std::uint8_t state) {
    if (!inRanges(layout.settable, pio)) {
        SetHubLastError(hub, kInvalidPio);
        LogMessage(0, "OrvUsbGpioSet :  Failed. Invalid PIO Number: %x", pio);
        return 0;
    }
    // Checked before any register is touched: a refused state must not leave the pin an output.
    if (state > 1) {
        LogMessage(0, "OrvUsbGpioSet : Failed, Given Pin State %d is Invalid", state);
        return 0;
    }
    std::uint32_t base = 0, mask = 0;
    // Asked of the helper rather than worked out here, so the family class decides where the PIO's
    // bit lives. The PIO has passed the range check by now.
    helper.GetPioRegister(pio, base, mask);
    const PinRegisters registers(layout, hub);
    const char* failed = nullptr;
    std::uint32_t value = 0;
    // The chain runs one access after another and stops at the first that fails, which names
    // itself in the failure text; a null pointer after it means that every step succeeded. The one
    // variable holds whichever register was read last, so each write must directly follow the read
    // of its own register.
    if (!registers.read(base + layout.direction, value)) {
        failed = layout.space32 ? "OrvUsbGpioSet : Read PIO out enable Failed"
                                : "OrvUsbGpioSet : Read direction Failed";
    } else if (!registers.write(base + layout.direction, value | mask)) {
        failed = "OrvUsbGpioSet : Write dir mask Failed";
    } else if (layout.inputEnable && !registers.read(base + *layout.inputEnable, value)) {
        failed = "OrvUsbGpioSet :Read input enable Failed";
    } else if (layout.inputEnable && !registers.write(base + *layout.inputEnable, value & ~mask)) {
        failed = "OrvUsbGpioSet : Write input enable Failed";
    } else if (!registers.read(base + layout.output, value)) {
        // Any other bits of the output register go back as they were read, so the neighbouring
        // pins keep their levels.
        failed = "OrvUsbGpioSet : Read OUT Reg Failed";
    } else if (!registers.write(base + layout.output, state != 0 ? value | mask : value & ~mask)) {
        failed = "OrvUsbGpioSet : Failed";
    }
    // Steps that succeeded before the failure are not undone, so the direction may already have
    // changed when 0 is returned.
    if (failed != nullptr) {
        LogMessage(0, "%s, Error : %04x ,Hubid : %d, PIONumber: %d, Pinstate: %d", failed,
                   lastErrorOf(hub), hub, pio, state);
        return 0;
    }
    LogMessage(0, "OrvUsbGpioSet : Success, Hubid : %d, PIONumber: %d,Pinstate: %d", hub, pio,
               state);
    return 1;
}

// Reading is not passive: the pin is first turned into an input with its input enable on, so a
// level driven earlier by gpioSet is no longer driven. The level argument is written only on
// success.
std::int32_t gpioGet(ServicesHelp& helper, const GpioLayout& layout, std::uint8_t hub,
                     std::uint8_t pio, std::uint32_t& level) {
    if (!inRanges(layout.settable, pio)) {
        SetHubLastError(hub, kInvalidPio);
        LogMessage(0, "OrvUsbGpioGet :  Failed. Invalid PIO Number: %x", pio);
        return 0;
    }
    std::uint32_t base = 0, mask = 0;
    helper.GetPioRegister(pio, base, mask);
    const PinRegisters registers(layout, hub);
    const char* failed = nullptr;
    std::uint32_t value = 0;
    if (!registers.read(base + layout.direction, value)) {
        failed = layout.space32 ? "OrvUsbGpioGet : Read out enable Failed"
                                : "OrvUsbGpioGet : Read direction Failed";
    } else if (!registers.write(base + layout.direction, value & ~mask)) {
        failed = layout.space32 ? "OrvUsbGpioGet : Clear out enable filed"
                                : "OrvUsbGpioGet : Set direction Failed";
    } else if (layout.inputEnable && !registers.read(base + *layout.inputEnable, value)) {
        failed = "OrvUsbGpioGet : Read Inp Enable Failed";
    } else if (layout.inputEnable && !registers.write(base + *layout.inputEnable, value | mask)) {
        failed = "OrvUsbGpioGet : Write Inp Enable Failed";
    } else if (!registers.read(base + layout.input, value)) {
        failed = "OrvUsbGpioGet : Read PIO direction Failed";
    }
    if (failed != nullptr) {
        LogMessage(0, "%s, Error : %04x ,Hubid : %d, PIONumber: %d", failed, lastErrorOf(hub), hub,
                   pio);
        return 0;
    }
    // The last read of the chain was the input register, so this tests the pin's own bit there and
    // reduces it to 0 or 1.
    level = (value & mask) != 0 ? 1 : 0;
    LogMessage(0, "OrvUsbGpioGet : Success, Hubid : %d, PIONumber: %d", hub, pio);
    return 1;
}

// ---- Switching a pin's multiplexer to GPIO ----

enum class Change : std::uint8_t { Set, Clear, Write };

// Set and Clear need the current byte and so cost a read and a write; Write replaces the whole
// byte without reading it.
struct ByteChange {
    Change change;
    std::uint32_t address;
    std::uint8_t value;  // the bits to set or clear, or the byte to write
};

// The changes of the PIOs first to last, in order; for each PIO after the first every address
// moves on by the stride.
struct PioChanges {
    std::uint8_t first;
    std::uint8_t last;
    // With stride 0, all PIOs of the row use the same addresses.
    std::uint8_t stride;
    // Room for four changes, which the longest rows fill; a longer row needs a larger array.
    std::array<ByteChange, 4> changes;
    // How many of the four entries are in use. With 0 the PIO is accepted and nothing is accessed.
    std::uint8_t count;
};

constexpr ByteChange set(std::uint32_t a, std::uint8_t bits) { return {Change::Set, a, bits}; }
constexpr ByteChange clear(std::uint32_t a, std::uint8_t bits) { return {Change::Clear, a, bits}; }
// The byte may be left out, as most rows of the later tables do; it is then 0x00.
constexpr ByteChange write(std::uint32_t a, std::uint8_t byte = 0x00) {
    return {Change::Write, a, byte};
}

constexpr PioChanges row(std::uint8_t first, std::uint8_t last, std::uint8_t stride,
                         std::initializer_list<ByteChange> changes) {
    PioChanges r{first, last, stride, {}, 0};
    // The tables are constexpr, so a row with a fifth change would index past the array during
    // constant evaluation and fail to compile.
    for (const ByteChange& c : changes) r.changes[r.count++] = c;
    return r;
}
constexpr PioChanges row(std::uint8_t pio, std::initializer_list<ByteChange> changes) {
    return row(pio, pio, 0, changes);
}

// A row with no changes differs from no row at all: PIO 3 succeeds without any access, while PIO
// 11 is refused. Changes are made from left to right, and some rows touch one byte twice. With
// stride 4, PIO 43 writes 0x3C00 + 2 * 4 = 0x3C08.
constexpr PioChanges kQH9207Changes[] = {
    row(0, {clear(0x0807, 0x01), clear(0x3C52, 0x01)}),
    row(1, {clear(0x0809, 0x01), clear(0x080A, 0x80)}),
    row(2, {clear(0x0954, 0x01)}),
    row(3, {}),
    row(4, {set(0x080A, 0x04)}),
    row(5, {clear(0x080A, 0x20), set(0x080A, 0x04)}),
    row(6, 7, 0, {set(0x3C50, 0x80)}),
    row(8, {}),
    row(9, {clear(0x080A, 0x08), set(0x080A, 0x04)}),
    row(10, {}),
    row(14, {write(0x3C51, 0xC0), clear(0x3C52, 0x01)}),
    row(16, {set(0x3C40, 0x02), clear(0x3C00, 0x80), write(0x3C20, 0x02)}),
    row(17, {clear(0x3C00, 0x80), write(0x3C20, 0x02)}),
    row(18, {clear(0x3C04, 0x80), write(0x3C24, 0x02)}),
    row(19, {clear(0x080A, 0x08), clear(0x3C08, 0x80), write(0x3C28, 0x02)}),
    row(20, {clear(0x080A, 0x20), clear(0x3C0C, 0x80), write(0x3C2C, 0x02)}),
    row(41, 44, 4, {write(0x3C00, 0x04)}),
    row(45, {clear(0x0954, 0x03)}),
};

// PIO 16 passes IsValidPIO but has no row, so ConfigureGPIO refuses it. The last row covers four
// pins with two registers each: PIO 19 writes 0x3C08 and 0x3C28.
constexpr PioChanges kQH21XXChanges[] = {
    row(1, 3, 1, {write(0x0A11)}),
    row(4, {clear(0x080A, 0x08), clear(0x080A, 0x10), write(0x0B11), set(0x080A, 0x04)}),
    row(5, {clear(0x080A, 0x20), clear(0x080A, 0x10), write(0x0B11), set(0x080A, 0x04)}),
    row(6, {write(0x0A14), clear(0x0954, 0x05)}),
    row(7, {set(0x080A, 0x04)}),
    row(8, {write(0x0A15), clear(0x0954, 0x05)}),
    row(9, {set(0x080A, 0x04), clear(0x080A, 0x10)}),
    row(10, 11, 1, {write(0x0A16)}),
    row(12, {}),
    row(17, 20, 4, {write(0x3C00), write(0x3C20)}),
};

// PIO 23 would continue the stride of the row before it, at 0x3C18 and 0x3C38, but needs a further
// write and so has its own row.
constexpr PioChanges kQH23XXChanges[] = {
    row(1, 3, 1, {write(0x0A11)}),
    row(4, {write(0x0A20), set(0x080A, 0x04)}),
    row(5, {write(0x0A1F), set(0x080A, 0x04)}),
    row(6, {write(0x0A1B), clear(0x0954, 0x05)}),
    row(7, {set(0x080A, 0x04)}),
    row(8, {write(0x0A18), clear(0x0954, 0x05)}),
    row(9, {set(0x080A, 0x04), clear(0x080A, 0x10)}),
    row(10, 11, 0, {}),
    row(17, 22, 4, {write(0x3C00), write(0x3C20)}),
    row(23, {write(0x0A17), write(0x3C18), write(0x3C38)}),
    row(64, {write(0x0A10)}),
    row(65, 66, 1, {write(0x0A14)}),
    row(67, {write(0x0A16), clear(0x080A, 0x10)}),
    row(68, {write(0x0A1A), clear(0x080A, 0x10)}),
    row(69, {write(0x0A1C)}),
    row(70, {write(0x0A1D), clear(0x080A, 0x10)}),
    row(71, {write(0x0A1E), clear(0x080A, 0x10)}),
    row(72, {}),
};

// QH65XX's plain rows; PIO 4, 5, 7, 9, 47 and 48 are handled on their own.
constexpr PioChanges kQH65XXChanges[] = {
    row(1, 3, 1, {write(0xBF800C04)}),
    row(6, {write(0xBF800C07)}),
    row(8, {write(0xBF800C08)}),
    row(10, 11, 1, {write(0xBF800C09)}),
    row(14, {write(0xBF803C3C)}),
    row(17, 20, 4, {write(0xBF803C00), write(0xBF803C20)}),
    row(64, 78, 1, {write(0xBF800C0B)}),
};

// One-byte accesses: XDATA on the 16-bit families, the 32-bit space with the device recipient on
// the others.
class ByteAccess {
public:
    // The recipient is settled once here, so that read and write address the same space.
    ByteAccess(std::uint8_t hub, bool space32) : hub_(hub), recipient_(space32 ? 1 : 0) {}

    // The address is passed in two halves: 0xBF800C04 goes as 0x0C04 and 0xBF80. For a 16-bit
    // address the second half is 0.
    bool read(std::uint32_t address, std::uint8_t& value) const {
        return GetHubInstance()->ReadMemory(hub_, static_cast<std::uint16_t>(address),
                                            static_cast<std::uint16_t>(address >> 16), &value, 1,
                                            nullptr, recipient_) != 0;
    }
    bool write(std::uint32_t address, std::uint8_t value) const {
        return GetHubInstance()->WriteMemory(hub_, static_cast<std::uint16_t>(address),
                                             static_cast<std::uint16_t>(address >> 16), &value, 1,
                                             nullptr, recipient_) != 0;
    }
    // Makes one change at the row's address plus the distance for this PIO. For PIO 5 on QH9207, a
    // byte 0x38 at 0x080A becomes 0x18 when 0x20 is cleared, and 0x1C when the next change sets
    // 0x04.
    bool apply(const ByteChange& c, std::uint32_t moveBy) const {
        const std::uint32_t address = c.address + moveBy;
        if (c.change == Change::Write) return write(address, c.value);
        std::uint8_t value = 0;
        // A failed read ends the change before anything is written, since the other bits of the
        // byte would be unknown.
        if (!read(address, value)) return false;
        // The operands are promoted to int, so the cast brings the result back to one byte.
        const auto changed = static_cast<std::uint8_t>(c.change == Change::Set ? value | c.value
                                                                               : value & ~c.value);
        return write(address, changed);
    }

private:
    std::uint8_t hub_;
    std::int32_t recipient_;
};

// 1 when every change of the PIO's row was made (or none was needed), 0 at the first failed
// access; a PIO without a row is refused with last error 0x5000.
std::int32_t applyChanges(std::span<const PioChanges> rows, std::uint8_t hub, std::uint8_t pio,
                          bool space32) {
    // The rows of a table do not overlap, so the first match is the only one.
    for (const PioChanges& r : rows) {
        if (pio < r.first || pio > r.last) continue;
        const ByteAccess access(hub, space32);
        for (std::uint8_t i = 0; i < r.count; ++i) {
            // The first PIO of a row has distance 0. On a failure the changes already made stay,
            // and this function sets no last error of its own.
            if (!access.apply(r.changes[i], std::uint32_t{r.stride} * (pio - r.first))) return 0;
        }
        return 1;
    }
    // Reached only when no row covers the PIO; a matching row returns inside the loop.
    SetHubLastError(hub, kInvalidPio);
    return 0;
}

}  // namespace

// ---- Slot 7: IsValidPIO ----

std::int32_t CHubQH9207ServicesHelp::IsValidPIO(std::uint8_t hub, std::uint8_t pio) {
    return isValidPio(kQH9207Gpio, hub, pio);
}
std::int32_t CHubQH21XXServicesHelp::IsValidPIO(std::uint8_t hub, std::uint8_t pio) {
    return isValidPio(kQH21XXGpio, hub, pio);
}
std::int32_t CHubQH23XXServicesHelp::IsValidPIO(std::uint8_t hub, std::uint8_t pio) {
    return isValidPio(kQH23XXGpio, hub, pio);
}
std::int32_t CHubQH65XXServicesHelp::IsValidPIO(std::uint8_t hub, std::uint8_t pio) {
    return isValidPio(kQH65XXGpio, hub, pio);
}

// ---- Slot 17: GetPioRegister ----

void CHubQH9207ServicesHelp::GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase,
                                            std::uint32_t& bitMask) {
    // The layout must be the one that the same class passes to gpioSet and gpioGet, as they
    // combine this base with that layout's offsets.
    pioRegister(kQH9207Gpio, pio, bankBase, bitMask);
}
void CHubQH21XXServicesHelp::GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase,
                                            std::uint32_t& bitMask) {
    pioRegister(kQH21XXGpio, pio, bankBase, bitMask);
}
void CHubQH23XXServicesHelp::GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase,
                                            std::uint32_t& bitMask) {
    pioRegister(kQH23XXGpio, pio, bankBase, bitMask);
}
void CHubQH65XXServicesHelp::GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase,
                                            std::uint32_t& bitMask) {
    // PIO 47 gives bank 1, base 0xBF800904, and bit 15, mask 0x8000.
    pioRegister(kQH65XXGpio, pio, bankBase, bitMask);
}
void CHubQH17XXServicesHelp::GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase,
                                            std::uint32_t& bitMask) {
    // PIO 66, the first of the upper range, gives base 0xBF800908 and mask 0x04.
    pioRegister(kQH17XXGpio, pio, bankBase, bitMask);
}

// ---- Slots 15 and 16: OrvUsbGpioSet, OrvUsbGpioGet ----

std::int32_t CHubQH9207ServicesHelp::OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint8_t state) {
    // Passing the object itself lets gpioSet call back into this class's GetPioRegister.
    return gpioSet(*this, kQH9207Gpio, hub, pio, state);
}
std::int32_t CHubQH21XXServicesHelp::OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint8_t state) {
    return gpioSet(*this, kQH21XXGpio, hub, pio, state);
}
std::int32_t CHubQH23XXServicesHelp::OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint8_t state) {
    return gpioSet(*this, kQH23XXGpio, hub, pio, state);
}
std::int32_t CHubQH65XXServicesHelp::OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint8_t state) {
    return gpioSet(*this, kQH65XXGpio, hub, pio, state);
}
std::int32_t CHubQH17XXServicesHelp::OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint8_t state) {
    return gpioSet(*this, kQH17XXGpio, hub, pio, state);
}

std::int32_t CHubQH9207ServicesHelp::OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint32_t& level) {
    // As with setting, the helper supplies the bank and bit, and the layout supplies the offsets
    // and the permitted PIOs.
    return gpioGet(*this, kQH9207Gpio, hub, pio, level);
}
std::int32_t CHubQH21XXServicesHelp::OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint32_t& level) {
    return gpioGet(*this, kQH21XXGpio, hub, pio, level);
}
std::int32_t CHubQH23XXServicesHelp::OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint32_t& level) {
    return gpioGet(*this, kQH23XXGpio, hub, pio, level);
}
std::int32_t CHubQH65XXServicesHelp::OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint32_t& level) {
    return gpioGet(*this, kQH65XXGpio, hub, pio, level);
}
std::int32_t CHubQH17XXServicesHelp::OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio,
                                                   std::uint32_t& level) {
    return gpioGet(*this, kQH17XXGpio, hub, pio, level);
}

// ---- Slot 4: ConfigureGPIO ----

std::int32_t CHubQH9207ServicesHelp::ConfigureGPIO(std::uint8_t hub, std::uint8_t pio,
                                                   std::int32_t) {
    // The last argument selects 16-bit addressing and must agree with the addresses in the table.
    // The unnamed third parameter has no effect in any of the families.
    return applyChanges(kQH9207Changes, hub, pio, false);
}
std::int32_t CHubQH21XXServicesHelp::ConfigureGPIO(std::uint8_t hub, std::uint8_t pio,
                                                   std::int32_t) {
    return applyChanges(kQH21XXChanges, hub, pio, false);
}
std::int32_t CHubQH23XXServicesHelp::ConfigureGPIO(std::uint8_t hub, std::uint8_t pio,
                                                   std::int32_t) {
    return applyChanges(kQH23XXChanges, hub, pio, false);
}

// Handles the pins whose treatment depends on where the configuration is kept, and leaves the
// others to the table.
std::int32_t CHubQH65XXServicesHelp::ConfigureGPIO(std::uint8_t hub, std::uint8_t pio,
                                                   std::int32_t) {
    constexpr std::uint32_t kPinMux = 0xBF800C00;
    constexpr std::uint32_t kSpiPins = 0xBF802400;
    constexpr std::uint8_t kSpiPinsBit = 0x40;
    const HubRecord* const record = RecordOf(hub);
    // A hub without a record counts as not having its configuration in SPI, so PIO 4 and 5 are
    // then switched rather than refused.
    const bool configInSpi = record != nullptr && record->configInSpi != 0;
    const ByteAccess access(hub, true);
    switch (pio) {
    case 4:
    case 5:
        // These pins carry the SPI flash's signals while the configuration lives there.
        if (configInSpi) {
            SetHubLastError(hub, kInvalidPio);
            return 0;
        }
        // PIO 4, 5, 7 and 9 share this one multiplexer byte, so switching one of them writes the
        // same value as switching another.
        return access.write(kPinMux, 0x01) ? 1 : 0;
    case 7:
    case 9:
        // Tried wherever the configuration lives, unlike for PIO 4 and 5. The location matters
        // only after a failed write, when it decides whether the last error becomes 0x5000.
        if (access.write(kPinMux, 0x01)) return 1;
        if (configInSpi) SetHubLastError(hub, kInvalidPio);
        return 0;
    case 47:
    case 48: {
        // The byte is written back as it was read: what change was meant is not known.
        std::uint8_t value = 0;
        if (!access.read(kSpiPins, value)) {
            SetHubLastError(hub, kInvalidPio);
            return 0;
        }
        if ((value & kSpiPinsBit) != 0 && !configInSpi) return access.write(kSpiPins, value) ? 1 : 0;
        return 1;
    }
    default:
        // Also refuses PIOs that no case and no row covers. True selects the 32-bit space that the
        // table's addresses belong to.
        return applyChanges(kQH65XXChanges, hub, pio, true);
    }
}

// Needs no table: two ranges are accepted as they are, and the third has one multiplexer byte per
// pin.
std::int32_t CHubQH17XXServicesHelp::ConfigureGPIO(std::uint8_t hub, std::uint8_t pio,
                                                   std::int32_t) {
    constexpr std::uint32_t kPinMux = 0xBF800C05;
    // These pins succeed without any access to the hub, so even an unreachable hub gives 1 here.
    if ((pio >= 1 && pio <= 11) || (pio >= 17 && pio <= 23)) return 1;
    if (pio >= 66 && pio <= 95) {
        // The bytes follow one another in PIO order: PIO 66 uses 0xBF800C05 and PIO 95, 29 further
        // on, uses 0xBF800C22.
        ByteAccess(hub, true).write(kPinMux + (pio - 66), 0x00);  // its result does not count
        return 1;
    }
    SetHubLastError(hub, kInvalidPio);
    return 0;
}
