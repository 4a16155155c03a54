/*
 * Turns stored configuration bytes into memory changes in two layers. The area walk goes down from
 * the top one index record at a time, lets through blocks whose bounds and XOR hold, and hands
 * each to the block interpreter, which plays its records against the hub's memory. Address and
 * mode start from 0 in each block, so only the memory itself carries over from one to the next.
 */
#include "sim/usb/ConfigArea.h"

#include <optional>

namespace sim {

namespace {

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

struct StoredBlock {
    std::uint8_t xorOfBytes;
    std::uint16_t offset;
    std::uint16_t length;
};

// The caller guarantees that a whole record fits from slot on. No value means a free slot, at
// which the walk ends.
std::optional<StoredBlock> indexRecord(std::span<const std::uint8_t> area, std::size_t slot, IndexRecordForm form) {
    if (form == IndexRecordForm::Full) {
        if (area[slot] != 'I' || area[slot + 1] != 'D' || area[slot + 2] != 'X') return std::nullopt;
        return StoredBlock{area[slot + 3], bigEndian16(area, slot + 4), bigEndian16(area, slot + 6)};
    }
    const std::uint16_t offset = bigEndian16(area, slot + 1);
    const std::uint16_t length = bigEndian16(area, slot + 3);
    // Never-programmed slots read 0; the writer marks a free slot with 0x00FF or 0xFF00.
    if (length == 0 || offset == 0x00FF || offset == 0xFF00) return std::nullopt;
    return StoredBlock{area[slot], offset, length};
}

}  // namespace

void applyConfigBlock(std::span<const std::uint8_t> block, bool address32, HubMemory& memory) {
    std::uint32_t address = 0;
    std::uint8_t mode = 0;
    std::size_t i = 0;
    // i never exceeds the block's size, so the subtraction cannot wrap.
    auto has = [&](std::size_t n) { return block.size() - i >= n; };
    while (i < block.size()) {
        const std::uint8_t b = block[i++];
        if (b == 0xFF) return;
        if (b == 0x80) {
            const std::size_t width = address32 ? 4 : 2;
            if (!has(width)) return;
            address = 0;
            for (std::size_t k = 0; k < width; ++k) address = address << 8 | block[i++];
        } else if (b > 0x80 && b < 0xFE) {
            // 0x85 moves the address on by 5 and leaves the bytes between untouched.
            address += b - 0x80u;
        } else if (b == 0xFE) {
            if (!has(1)) return;
            const std::uint8_t m = block[i++];
            if (m == 3) {
                if (!has(3)) return;
                i += 3;
            } else {
                mode = m;
            }
        } else {
            for (std::uint8_t n = 0; n < b && i < block.size(); ++n, ++address) {
                const std::uint8_t data = block[i++];
                // A byte with no cell behind it still uses up its data and its address, so the
                // rest of the run keeps its own addresses.
                if (!memory.contains(address, 1)) continue;
                switch (mode) {
                    case 0: memory.write(address, data); break;
                    case 1: memory.write(address, memory.read(address) | data); break;
                    case 2: memory.write(address, memory.read(address) & ~data); break;
                    default: break;  // a mode this firmware does not know changes nothing
                }
            }
        }
    }
}

int applyConfigArea(std::span<const std::uint8_t> area, std::uint16_t dataStart, IndexRecordForm form,
                    bool address32, HubMemory& memory) {
    const std::size_t recordSize = form == IndexRecordForm::Full ? 8 : 5;
    int applied = 0;
    // The bound keeps a record from being read below the data start. Later blocks have lower
    // records, so they run last and override earlier ones.
    for (std::size_t end = area.size(); end >= std::size_t{dataStart} + recordSize; end -= recordSize) {
        const auto record = indexRecord(area, end - recordSize, form);
        if (!record) break;
        if (std::size_t{record->offset} + record->length > area.size()) continue;
        const auto block = area.subspan(record->offset, record->length);
        std::uint8_t x = 0;
        for (std::uint8_t b : block) x ^= b;
        // Passed over without stopping: an invalidated record must not hide the newer ones below
        // it.
        if (x != record->xorOfBytes) continue;
        applyConfigBlock(block, address32, memory);
        ++applied;
    }
    return applied;
}

}  // namespace sim
