#pragma once
// A serial NOR flash part on an SPI bus, as a controller's SPI master drives it. One
// transaction is one chip-select cycle in which every byte clocked out to the part (MOSI) also
// clocks one back (MISO): the part drives MISO only once its opcode, address and dummy bytes are
// in, and the line floats high (0xFF) before that; with no part on the bus it reads 0x00.
//
// The part keeps the rules a programmer has to follow, each named in its row (kSpiFlashParts):
//   - program and erase need the write-enable latch (0x06), which each of them clears, as does a
//     status write (0x01) that needs it too; write disable is 0x04;
//   - a page program (0x02) stays inside its 256-byte page: bytes past the page's end wrap to its
//     start; programming only clears bits; erasing sets a 4 KB sector (0x20, 0xD7), a block
//     (0xD8, by the row's erase map) or the part (0x60 and 0xC7, or 0xC7 only) to 0xFF;
//   - while a program, erase or status write runs (the row's time on the virtual clock) the busy
//     bit is set and every command but the status read (0x05) is ignored;
//   - a command clocked without all its address or data bytes is ignored; addresses wrap at the
//     part's size;
//   - generic parts: status bits 2 to 5 protect the whole part, set when it leaves the factory and
//     kept until a status write clears them (the row may name other bits, set again at every
//     power-on); AAI parts are generic, but 0x02 programs one byte and 0xAD programs words with
//     auto-address-increment: 0xAD, address, word; then 0xAD, word, ... until 0x04;
//   - block-protected parts: every block is protected at power-on until the block-protection
//     register is written with zeros (0x42 and six zero bytes) or, where the row has it, the
//     global unlock (0x98) is sent; they enter quad mode with 0x38 and leave it with 0xFF, where
//     the JEDEC ID is read with 0xAF (after the row's dummy bytes) and 0x9F is silent.
// Also: read (0x03), fast read (0x0B, one dummy byte; three in quad mode) and the JEDEC ID (0x9F).
// Whatever a program or erase changed is made durable before the part takes its next command.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sim/Clock.h"
#include "sim/usb/SpiFlashStore.h"

namespace sim {

enum class SpiFlashClass {
    Generic,         // status-register protection, 64 KB blocks
    Aai,             // generic, programmed a byte (0x02) or a word (0xAD) at a time
    BlockProtected,  // block-protection register, 8 KB parameter blocks, quad mode
};

struct SpiNorFlashPart {
    std::array<std::uint8_t, 3> jedecId;  // manufacturer, memory type, capacity
    SpiFlashClass kind;
    std::uint32_t size;       // bytes, a multiple of 64 KB
    Nanos pageProgramTime;    // a page, or an AAI part's byte or word
    Nanos sectorEraseTime;    // 4 KB
    Nanos blockEraseTime;     // a block of the erase map, whatever its size
    Nanos chipEraseTime;
    Nanos statusWriteTime;
    std::uint8_t protectionBits = 0x3C;  // generic and AAI: the status bits that protect the part
    bool protectedAtPowerOn = false;     // generic and AAI: those bits set again at every power-on
    bool busyInBit7 = false;             // busy shows in status bit 7 as well as bit 0
    bool globalUnlock = false;           // block-protected: takes 0x98
    std::uint8_t quadIdDummies = 0;      // block-protected: dummy bytes between 0xAF and the ID
    bool onlyC7 = false;                 // chip erase is 0xC7 alone (0x60 is not a command)
};

// The row of a JEDEC ID, or nothing for an ID no part of the table has.
const SpiNorFlashPart* findSpiFlashPart(std::array<std::uint8_t, 3> jedecId);
// The row a part of this ID behaves by: its own, or a 1 MB generic part that answers this ID.
SpiNorFlashPart spiFlashPartFor(std::array<std::uint8_t, 3> jedecId);
// Every row, in the order of the table.
std::span<const SpiNorFlashPart> spiFlashParts();

class SpiNorFlash {
public:
    static constexpr std::uint8_t kBusy = 0x01, kWriteEnableLatch = 0x02, kBusyBit7 = 0x80;
    static constexpr std::uint32_t kPageSize = 256, kSectorSize = 4096, kBlockSize = 0x10000;

    // `contents` (else the cells as `delivered` gives them, erased without) must be the part's
    // size. `persist` may be empty.
    SpiNorFlash(const SpiNorFlashPart& part, std::optional<std::vector<std::uint8_t>> contents,
                SpiFlashStore::Persist persist, SpiFlashStore::Delivered delivered = {});

    // Power-on: latch clear, nothing under way, single-bit mode, volatile protection set.
    void powerOn();
    // One chip-select cycle of mosi.size() bytes; miso gets as many. `quadBus`: the master
    // drives the bus in quad mode; a part in the other mode hears only 0xFF (which takes it out
    // of quad mode) and answers nothing.
    void clock(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso, bool quadBus = false);
    // The same cycle seen as `out` followed by in.size() bytes clocked in (MOSI held high).
    void transaction(std::span<const std::uint8_t> out, std::span<std::uint8_t> in, bool quadBus = false);

    const SpiNorFlashPart& part() const { return part_; }
    const SpiFlashStore& store() const { return store_; }
    // The cells themselves, for a firmware that keeps its own data in the flash.
    SpiFlashStore& store() { return store_; }
    std::span<const std::uint8_t> bytes() const { return store_.bytes(); }
    std::uint8_t status() const;
    bool busy() const;
    // When the operation under way ends (already passed when nothing is under way).
    Nanos busyUntil() const { return busyUntil_; }
    // The time the part has spent on programs, erases and status writes since it was made.
    Nanos workTime() const { return workTime_; }
    bool quadMode() const { return quad_; }
    bool present() const { return present_; }

    // Fault hooks for tests and machine descriptions.
    // Its next erase never ends: the cells stay as they were and the part busy for good.
    void staysBusyFromNextErase() { staysBusy_ = true; }
    // These cells never lose a bit to a program (erasing still works).
    void stickCells(std::uint32_t offset, std::uint32_t length);
    // The part drops off the bus (or comes back).
    void setPresent(bool present) { present_ = present; }

private:
    std::uint32_t addressAt(std::span<const std::uint8_t> mosi, std::size_t at) const;
    // Starts a program or erase: false when the part refuses it (no latch, protected).
    bool beginWrite();
    void finish(Nanos time);
    void program(std::uint32_t address, std::span<const std::uint8_t> data, bool wrapInPage);
    void erase(std::uint32_t address, std::uint8_t opcode);
    void answer(std::span<std::uint8_t> miso, std::size_t from, std::span<const std::uint8_t> bytes) const;
    bool isProtected() const;

    SpiNorFlashPart part_;
    SpiFlashStore store_;
    std::uint8_t status_ = 0;  // the latch and protection bits; busy comes from busyUntil_
    Nanos busyUntil_ = 0;
    Nanos workTime_ = 0;
    bool blocksLocked_ = false;  // block-protected parts
    bool quad_ = false;
    std::optional<std::uint32_t> aaiNext_;  // the next word's address while AAI programming runs
    bool present_ = true;
    bool staysBusy_ = false;
    std::set<std::uint32_t> stuck_;
};

}  // namespace sim
