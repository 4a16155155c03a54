/*
 * Plays a serial NOR flash one chip-select cycle at a time: clock() decodes the opcode, tests
 * mode, busy state and write permission, and then reads or changes the cells in the store. The
 * command state lives in the status byte, the quad flag, the block lock and the next AAI address.
 * Busy is no flag but an end time compared with the virtual clock, so a caller must let that clock
 * advance before the next command is taken. The part table supplies the timings and the protection
 * rules.
 */
#include "sim/usb/SpiNorFlash.h"

#include <algorithm>
#include <limits>

namespace sim {

namespace {

constexpr std::uint8_t kWriteStatus = 0x01, kPageProgram = 0x02, kRead = 0x03, kWriteDisable = 0x04,
                       kReadStatus = 0x05, kWriteEnable = 0x06, kFastRead = 0x0B, kSectorErase = 0x20,
                       kEnterQuad = 0x38, kWriteBlockProtection = 0x42, kChipErase = 0x60, kGlobalUnlock = 0x98,
                       kJedecId = 0x9F, kAaiWordProgram = 0xAD, kQuadJedecId = 0xAF, kChipEraseAlt = 0xC7,
                       kSectorEraseAlt = 0xD7, kBlockErase = 0xD8, kLeaveQuad = 0xFF;
// As an end time this lies ahead of the clock for good, so busy() stays true. powerOn() compares
// with it to tell a hung part from one at work.
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
constexpr std::uint32_t kMegabyte = 0x100000;

using Id = std::array<std::uint8_t, 3>;

// The chip erase time grows with the part, 150 ms for each 64 KB: a 1 MB part has 16 such blocks
// and takes 2.4 s, a 128 KB part 300 ms.
constexpr SpiNorFlashPart generic(Id id, std::uint32_t size = kMegabyte) {
    return {.jedecId = id, .kind = SpiFlashClass::Generic, .size = size, .pageProgramTime = 700 * kMicrosecond,
            .sectorEraseTime = 60 * kMillisecond, .blockEraseTime = 400 * kMillisecond,
            .chipEraseTime = size / 0x10000 * 150 * kMillisecond, .statusWriteTime = 10 * kMillisecond};
}
// The capacity byte is the power of two of the size: 0x11 gives 1 << 17, or 128 KB, and 0x14 gives
// 1 MB.
constexpr SpiNorFlashPart winbond(std::uint8_t capacity) { return generic({0xEF, 0x30, capacity}, 1u << capacity); }
constexpr SpiNorFlashPart aai(std::uint8_t capacity) {
    return {.jedecId = {0xBF, 0x25, capacity}, .kind = SpiFlashClass::Aai, .size = kMegabyte,
            .pageProgramTime = 10 * kMicrosecond, .sectorEraseTime = 25 * kMillisecond,
            .blockEraseTime = 25 * kMillisecond, .chipEraseTime = 50 * kMillisecond,
            .statusWriteTime = 10 * kMillisecond};
}
constexpr SpiNorFlashPart blockProtected(std::uint8_t capacity, bool firstKind, std::uint8_t quadIdDummies) {
    return {.jedecId = {0xBF, 0x26, capacity}, .kind = SpiFlashClass::BlockProtected, .size = kMegabyte,
            .pageProgramTime = 1500 * kMicrosecond, .sectorEraseTime = 25 * kMillisecond,
            .blockEraseTime = 25 * kMillisecond, .chipEraseTime = 50 * kMillisecond,
            .statusWriteTime = 10 * kMillisecond, .busyInBit7 = firstKind, .globalUnlock = capacity != 0x01,
            .quadIdDummies = quadIdDummies, .onlyC7 = true};
}

// One row per part the tools know, plus the AAI part of the 32-bit hubs they refuse.
constexpr SpiNorFlashPart kSpiFlashParts[] = {
    generic({0x1F, 0x45, 0x01}),
    generic({0x1F, 0x46, 0x02}),
    winbond(0x11),
    winbond(0x12),
    winbond(0x13),
    winbond(0x14),
    generic({0xBF, 0x25, 0x4B}),
    blockProtected(0x01, true, 0),
    blockProtected(0x41, false, 1),
    blockProtected(0x02, true, 0),
    blockProtected(0x42, false, 1),
    generic({0xBF, 0x26, 0x43}),
    blockProtected(0x51, false, 1),
    aai(0x8C),
    aai(0x8E),
    aai(0x8D),
    aai(0x49),
    generic({0x1F, 0x84, 0x01}),
};

}  // namespace

std::span<const SpiNorFlashPart> spiFlashParts() { return kSpiFlashParts; }

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed.
const SpiNorFlashPart* findSpiFlashPart(Id jedecId) {
    for (const SpiNorFlashPart& p : kSpiFlashParts) {
        if (p.jedecId == jedecId) return &p;
    }
    return nullptr;
}

SpiNorFlashPart spiFlashPartFor(Id jedecId) {
    if (const SpiNorFlashPart* p = findSpiFlashPart(jedecId)) return *p;
    return generic(jedecId);
}

// Contents whose length differs from the part's size are dropped, and the store then starts as
// delivered. A part with status-register protection starts with its protection bits set; a
// block-protected one starts with them clear, because powerOn() locks it through blocksLocked_
// instead.
SpiNorFlash::SpiNorFlash(const SpiNorFlashPart& part, std::optional<std::vector<std::uint8_t>> contents,
                         SpiFlashStore::Persist persist, SpiFlashStore::Delivered delivered)
    : part_(part),
      store_(contents && contents->size() == part.size ? std::move(contents) : std::nullopt, std::move(persist), part.size,
             std::move(delivered)),
      status_(part.kind == SpiFlashClass::BlockProtected ? 0 : part.protectionBits) {
    powerOn();
}

void SpiNorFlash::powerOn() {
    status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
    if (part_.protectedAtPowerOn) status_ |= part_.protectionBits;
    blocksLocked_ = part_.kind == SpiFlashClass::BlockProtected;
    if (busyUntil_ != kNever) busyUntil_ = 0;  // a hung part stays hung
    quad_ = false;
    aaiNext_.reset();
}

bool SpiNorFlash::busy() const { return sim::clock().now() < busyUntil_; }

std::uint8_t SpiNorFlash::status() const {
    std::uint8_t s = status_;
    if (busy()) s |= static_cast<std::uint8_t>(kBusy | (part_.busyInBit7 ? kBusyBit7 : 0));
    return s;
}

// Cells past the end of the part wrap to its start, as addresses on the bus do, so the set holds
// only addresses that program() can meet.
void SpiNorFlash::stickCells(std::uint32_t offset, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; ++i) stuck_.insert((offset + i) % part_.size);
}

bool SpiNorFlash::isProtected() const {
    return part_.kind == SpiFlashClass::BlockProtected ? blocksLocked_ : (status_ & part_.protectionBits) != 0;
}

// The address comes high byte first: 12 34 56 is 0x123456, which a 1 MB part wraps to 0x023456.
// The caller must have checked that three bytes are there from `at` on.
std::uint32_t SpiNorFlash::addressAt(std::span<const std::uint8_t> mosi, std::size_t at) const {
    const std::uint32_t a = std::uint32_t{mosi[at]} << 16 | std::uint32_t{mosi[at + 1]} << 8 | mosi[at + 2];
    return a % part_.size;
}

// The latch is spent even when protection refuses the operation, so a retry after unprotecting
// needs a new write enable. Callers test the command's length first, since a command that is cut
// short must leave the latch alone.
bool SpiNorFlash::beginWrite() {
    const bool allowed = (status_ & kWriteEnableLatch) && !isProtected();
    status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
    return allowed;
}

void SpiNorFlash::finish(Nanos time) {
    busyUntil_ = sim::clock().now() + time;
    workTime_ += time;
}

void SpiNorFlash::program(std::uint32_t address, std::span<const std::uint8_t> data, bool wrapInPage) {
    // Programs one page's worth at most: later bytes for the same cell land on it again.
    std::vector<std::uint8_t> page(kPageSize, 0xFF);
    // The page buffer starts as 0xFF, which changes nothing when the store ANDs it in, so the
    // whole page can be handed over even for a single byte.
    const std::uint32_t base = address / kPageSize * kPageSize;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // With wrapping, four bytes sent to 0x1FE land on 0x1FE, 0x1FF, 0x100 and 0x101. Without
        // it the data must not cross a page, or cell - base would leave the buffer; the AAI
        // callers keep to this by passing two bytes at an even address.
        const std::uint32_t cell = wrapInPage ? base + (address - base + static_cast<std::uint32_t>(i)) % kPageSize
                                              : (address + static_cast<std::uint32_t>(i)) % part_.size;
        if (!stuck_.contains(cell)) page[cell - base] &= data[i];
    }
    store_.program(base, page);
}

// Block erase is the starting assumption. The sector opcodes narrow it, and an opcode that is
// neither sector nor block erase covers the whole part.
void SpiNorFlash::erase(std::uint32_t address, std::uint8_t opcode) {
    std::uint32_t size = kBlockSize;
    Nanos time = part_.blockEraseTime;
    if (opcode == kSectorErase || opcode == kSectorEraseAlt) {
        size = kSectorSize;
        time = part_.sectorEraseTime;
    } else if (opcode != kBlockErase) {
        size = part_.size;
        time = part_.chipEraseTime;
    } else if (part_.kind == SpiFlashClass::BlockProtected && address < 0x10000) {
        // Only the size changes here, not the time. Address 0x5000 erases 8 KB from 0x4000, and
        // 0x9000 erases 32 KB from 0x8000.
        size = address < 0x8000 ? 0x2000 : 0x8000;  // four 8 KB parameter blocks, then 32 KB
    }
    // Returning before the store is touched keeps the cells as they were, and skipping finish()
    // keeps the endless erase out of workTime_.
    if (staysBusy_) {
        busyUntil_ = kNever;
        return;
    }
    store_.erase(address / size * size, size);
    finish(time);
}

void SpiNorFlash::answer(std::span<std::uint8_t> miso, std::size_t from, std::span<const std::uint8_t> bytes) const {
    for (std::size_t i = from; i < miso.size() && i - from < bytes.size(); ++i) miso[i] = bytes[i - from];
}

// The bus is full duplex, so both directions need buffers as long as the whole cycle. What comes
// back while `out` is being sent is thrown away, and `in` gets only the bytes after it.
void SpiNorFlash::transaction(std::span<const std::uint8_t> out, std::span<std::uint8_t> in, bool quadBus) {
    std::vector<std::uint8_t> mosi(out.begin(), out.end());
    mosi.resize(out.size() + in.size(), 0xFF);
    std::vector<std::uint8_t> miso(mosi.size());
    clock(mosi, miso, quadBus);
    std::copy(miso.begin() + static_cast<std::ptrdiff_t>(out.size()), miso.end(), in.begin());
}

void SpiNorFlash::clock(std::span<const std::uint8_t> mosi, std::span<std::uint8_t> miso, bool quadBus) {
    std::fill(miso.begin(), miso.end(), present_ ? 0xFF : 0x00);
    if (!present_ || mosi.empty()) return;
    const std::uint8_t opcode = mosi[0];
    // A busy part ignores even the command that leaves quad mode, so a master that sends it too
    // early still finds the part in quad mode afterwards.
    if (quadBus != quad_) {
        if (opcode == kLeaveQuad && !busy()) quad_ = false;
        return;
    }
    // This has to stand before the busy test, or a master polling for the end of an operation
    // would read 0xFF and see the busy bit set.
    if (opcode == kReadStatus) {
        std::fill(miso.begin() + 1, miso.end(), status());
        return;
    }
    if (busy()) return;
    const bool blockProtected = part_.kind == SpiFlashClass::BlockProtected;
    const bool isAai = part_.kind == SpiFlashClass::Aai;
    // While words are being programmed the latch stays set and later words carry no address. Other
    // commands, reads included, fall through to the return and are ignored.
    if (aaiNext_) {
        // Auto-address-increment programming takes only words, the status read and its end.
        if (opcode == kAaiWordProgram && mosi.size() >= 3) {
            program(*aaiNext_, mosi.subspan(1, 2), false);
            *aaiNext_ = (*aaiNext_ + 2) % part_.size;
            finish(part_.pageProgramTime);
        } else if (opcode == kWriteDisable) {
            aaiNext_.reset();
            status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
        }
        return;
    }
    switch (opcode) {
        case kWriteEnable: status_ |= kWriteEnableLatch; break;
        case kWriteDisable: status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch); break;
        // Only the protection bits are taken from the data byte. A block-protected part ignores
        // the value but still spends the latch and the write time.
        case kWriteStatus:
            if (mosi.size() < 2 || !(status_ & kWriteEnableLatch)) break;
            status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
            if (!blockProtected) {
                status_ = static_cast<std::uint8_t>((status_ & ~part_.protectionBits) | (mosi[1] & part_.protectionBits));
            }
            finish(part_.statusWriteTime);
            break;
        case kWriteBlockProtection:
            if (!blockProtected || mosi.size() < 7 || !(status_ & kWriteEnableLatch)) break;
            status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
            // The lock is one flag for the whole part: a single nonzero byte among the six leaves
            // everything protected.
            blocksLocked_ = std::any_of(mosi.begin() + 1, mosi.begin() + 7, [](std::uint8_t b) { return b != 0; });
            finish(part_.statusWriteTime);
            break;
        case kGlobalUnlock:
            if (!part_.globalUnlock || !(status_ & kWriteEnableLatch)) break;
            status_ &= static_cast<std::uint8_t>(~kWriteEnableLatch);
            blocksLocked_ = false;
            break;
        case kEnterQuad:
            if (blockProtected) quad_ = true;
            break;
        case kLeaveQuad: quad_ = false; break;
        case kJedecId:
            if (!quad_) answer(miso, 1, part_.jedecId);
            break;
        case kQuadJedecId:
            if (quad_) answer(miso, 1 + std::size_t{part_.quadIdDummies}, part_.jedecId);
            break;
        case kRead:
        case kFastRead: {
            // Bytes before the data: opcode and three address bytes make 4, one dummy byte makes
            // 5, and three dummy bytes in quad mode make 7.
            const std::size_t header = opcode == kRead ? 4 : quad_ ? 7 : 5;
            if (mosi.size() < header) break;
            const std::uint32_t start = addressAt(mosi, 1);
            for (std::size_t i = header; i < miso.size(); ++i) miso[i] = store_.bytes()[(start + i - header) % part_.size];
            break;
        }
        case kPageProgram:
            // The shortest program is an opcode, three address bytes and one data byte.
            if (mosi.size() < 5 || !beginWrite()) break;
            program(addressAt(mosi, 1), mosi.subspan(4, isAai ? 1 : mosi.size() - 4), true);
            finish(part_.pageProgramTime);
            break;
        case kAaiWordProgram:
            if (!isAai || mosi.size() < 6 || !beginWrite()) break;
            status_ |= kWriteEnableLatch;  // kept until the programming ends
            // Words start at even addresses: 0x101 becomes 0x100. This also keeps both bytes of a
            // word inside one page for program().
            aaiNext_ = addressAt(mosi, 1) & ~1u;
            program(*aaiNext_, mosi.subspan(4, 2), false);
            *aaiNext_ = (*aaiNext_ + 2) % part_.size;
            finish(part_.pageProgramTime);
            break;
        case kSectorErase:
        case kSectorEraseAlt:
        case kBlockErase:
            if (mosi.size() < 4 || !beginWrite()) break;
            erase(addressAt(mosi, 1), opcode);
            break;
        case kChipErase:
        case kChipEraseAlt:
            // Tested ahead of beginWrite(), so an opcode the part does not know leaves the
            // write-enable latch set.
            if (opcode == kChipErase && part_.onlyC7) break;
            if (!beginWrite()) break;
            erase(0, opcode);
            break;
        default: break;  // not a command of this part
    }
}

}  // namespace sim
