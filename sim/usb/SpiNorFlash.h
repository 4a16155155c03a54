#pragma once
// A serial NOR flash part on an SPI bus, as a controller's SPI master drives it. One transaction
// is one chip-select cycle: the bytes clocked out to the part (opcode, address, data), then the
// bytes clocked back. The part keeps the rules a programmer has to follow:
//   - program (0x02) and erase need the write-enable latch (0x06), which each of them clears;
//   - a page program stays inside its 256-byte page: bytes past the page's end wrap to its start;
//     programming only clears bits, erasing sets a whole sector (0x20, 0xD7: 4 KB), block
//     (0xD8: 64 KB) or the part (0xC7, 0x60) to 0xFF;
//   - while a program, erase or status write runs (virtual time, from the row below) the busy bit
//     (status bit 0) is set and every command but the status read (0x05) is ignored;
//   - at power-on the block protection bits (status bits 2 to 4) are set and every program or
//     erase is ignored until a status write (0x01) clears them.
// Also: write disable (0x04), read (0x03), fast read (0x0B, one dummy byte) and the JEDEC ID (0x9F).
// Whatever a program or erase changed is made durable before the part takes its next command.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/Clock.h"

namespace sim {

struct SpiNorFlashPart {
    std::array<std::uint8_t, 3> jedecId;  // manufacturer, memory type, capacity
    std::uint32_t size;                   // bytes, a multiple of 64 KB
    Nanos pageProgramTime;
    Nanos sectorEraseTime;  // 4 KB
    Nanos blockEraseTime;   // 64 KB
    Nanos chipEraseTime;
    Nanos statusWriteTime;
};

class SpiNorFlash {
public:
    // Makes the whole new contents durable; false when it could not (the change is then lost).
    using Persist = std::function<bool(std::span<const std::uint8_t>)>;

    static constexpr std::uint8_t kBusy = 0x01, kWriteEnableLatch = 0x02, kProtection = 0x1C;
    static constexpr std::uint32_t kPageSize = 256, kSectorSize = 4096, kBlockSize = 0x10000;

    // `contents` (erased, all 0xFF, when empty) must be the part's size. `persist` may be empty.
    SpiNorFlash(const SpiNorFlashPart& part, std::vector<std::uint8_t> contents, Persist persist);

    // Power-on: protection set, latch clear, nothing under way.
    void powerOn();
    // One chip-select cycle: `out` to the part, then in.size() bytes from it.
    void transaction(std::span<const std::uint8_t> out, std::span<std::uint8_t> in);

    const SpiNorFlashPart& part() const { return part_; }
    std::span<const std::uint8_t> bytes() const { return cells_; }
    std::uint8_t status() const;
    bool busy() const;

private:
    std::uint32_t addressOf(std::span<const std::uint8_t> out) const;
    // Starts a program or erase: false when the part refuses it (no latch, protected).
    bool beginWrite();
    void erase(std::span<const std::uint8_t> out, std::uint32_t size, Nanos time);
    void commit(std::vector<std::uint8_t> next, Nanos time);

    SpiNorFlashPart part_;
    std::vector<std::uint8_t> cells_;
    Persist persist_;
    std::uint8_t status_ = 0;  // the latch and protection bits; busy comes from busyUntil_
    Nanos busyUntil_ = 0;
};

}  // namespace sim
