/*
 * Loads the default configuration block from a file, checks whether the hub already holds it, and
 * joins it in front of another block. search_default_block reads the file, then the configuration
 * area, and compares the blocks that the IDX records point to. The block goes to the caller, the
 * result of the comparison to record.defaultMatch. Comparing and joining both leave out the last
 * byte, the end mark, since a default block with more records behind it no longer has it there.
 */
#include "hub/config/QH21XXDefaultBlock.h"

#include <algorithm>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/FamilySeam.h"
#include "hub/access/Log.h"
#include "platform/Files.h"

namespace {

constexpr std::size_t kIdxRecordSize = 8;

// The mode a decoder is left in after `bytes`, a block of 16-bit address records without its
// end mark. Blocks start in write mode.
std::uint8_t mode_after(std::span<const std::uint8_t> bytes) {
    std::uint8_t mode = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead == 0xFF) break;
        if (lead == 0xFE) {
            if (i + 1 < bytes.size()) mode = bytes[i + 1];
            i += 2;
        } else if (lead == 0x80) {
            i += 3;
        } else if (lead > 0x80) {
            i += 1;
        } else {
            // A length byte and its data are stepped over together, so a data byte of 0xFE is not
            // taken for a mode change: 02 FE 01 leaves the mode at 0. A length of 0 still advances
            // by one.
            i += 1 + lead;
        }
    }
    return mode;
}

std::uint16_t big_endian(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

std::string default_block_path(const std::string& currentDirWithSlash) {
    return plat::joinPath(plat::joinPath(currentDirWithSlash, "DefaultBin"),
                          "QH21X6_SSDisable_V1.06.bin");
}

bool holds_default_block(std::span<const std::uint8_t> block,
                         std::span<const std::uint8_t> defaultBlock) {
    // The emptiness test must come first, as `end() - 1` needs an element; the size test keeps the
    // comparison inside `block`.
    return !defaultBlock.empty() && block.size() >= defaultBlock.size() &&
           std::equal(defaultBlock.begin(), defaultBlock.end() - 1, block.begin());
}

int walk_idx_records(std::span<const std::uint8_t> area,
                     const std::function<bool(const IdxRecordView&)>& visit) {
    int visited = 0;
    // `at` is the end of the current record, and the walk runs from the end of the area downwards
    // until a slot lacks the "IDX" mark. In an area of 8192 bytes the first record is at 8184.
    for (std::size_t at = area.size(); at >= kIdxRecordSize; at -= kIdxRecordSize) {
        const std::uint8_t* idx = &area[at - kIdxRecordSize];
        if (idx[0] != 'I' || idx[1] != 'D' || idx[2] != 'X') break;
        IdxRecordView record{.checksum = idx[3], .offset = big_endian(idx + 4),
                             .length = big_endian(idx + 6), .block = std::nullopt};
        // A record pointing outside the area is still visited, but without a block, so visitors
        // must test `block` before using it.
        if (std::size_t{record.offset} + record.length <= area.size()) {
            record.block = area.subspan(record.offset, record.length);
        }
        ++visited;
        if (!visit(record)) break;
    }
    return visited;
}

std::optional<std::vector<std::uint8_t>> search_default_block(ConfigItemHost& host,
                                                              std::uint8_t hub,
                                                              HubRecord& record) {
    const std::string path = default_block_path(host.GetCurrentDirWithSlash());
    std::vector<std::uint8_t> block(kMostDefaultBlockBytes);
    std::uint32_t n = 0;
    // A return of 0 counts as failure, and this is the only case without a result; later failures
    // still return the block.
    if (host.ReadBinfile(path, block, n) == 0) {
        LogMessage(0, "Could not Read Input file %s", path.c_str());
        return std::nullopt;
    }
    block.resize(n);

    if (record.realDevice != 1 || (host.GetOtpConfigIndex(hub) & 0xFFFF) == 0) return block;
    const std::uint16_t size = ConfigAreaSize(record).value_or(0);
    if (size == 0) {
        LogMessage(0, "failed to get OTP size");
        return block;
    }
    std::vector<std::uint8_t> area(size);
    std::uint32_t count = 0;
    CHubClassVirtual* const hubs = GetHubInstance();
    if (hubs == nullptr || hubs->ReadOtp(hub, 0, area.data(), size, &count) != 0) return block;
    // Every qualifying block is compared until one holds the default block; a block that differs
    // leaves the flag 0.
    walk_idx_records(area, [&](const IdxRecordView& idx) {
        // Returning true moves on to the next record. With n below 2 nothing would be left to
        // compare without the end mark, and any block would match.
        if (idx.checksum == 0xFF || !idx.block || idx.length < n || n < 2) return true;
        record.defaultMatch = holds_default_block(*idx.block, block) ? 1 : 0;
        // Stops at the first match, so that a later block cannot set the flag back to 0.
        return record.defaultMatch != 1;
    });
    return block;
}

std::vector<std::uint8_t> join_default_block(std::span<const std::uint8_t> defaultBlock,
                                             std::span<const std::uint8_t> block) {
    const std::span<const std::uint8_t> kept =
        defaultBlock.first(defaultBlock.empty() ? 0 : defaultBlock.size() - 1);
    std::vector<std::uint8_t> joined(kept.begin(), kept.end());
    // The appended block expects write mode. If the kept part ends in another mode, FE 00 switches
    // back first; otherwise its data would be applied in that mode.
    if (mode_after(kept) != 0) {
        joined.push_back(0xFE);
        joined.push_back(0x00);
    }
    joined.insert(joined.end(), block.begin(), block.end());
    return joined;
}
