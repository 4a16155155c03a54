/*
 * Returns a hub's configuration to its factory state, either by erasing the copy in SPI flash or
 * by spoiling index records in the OTP area. On the OTP path the area is read whole, its records
 * are counted from the end, and the XOR byte of those to be dropped is overwritten. A full area is
 * first compared with the SKU's default file to learn how many records stay. The area is then read
 * again to prove that the dropped records fail their checksum, and only then is the hub reset.
 */
#include <algorithm>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "platform/Files.h"

namespace {

// Layout of a record: "IDX", the XOR byte, then the block's offset and length, two bytes each with
// the high byte first.
constexpr std::size_t kRecordSize = 8;
constexpr std::size_t kMostDefaultFileBytes = 8192;

CHubClassVirtual& hubs() { return *GetHubInstance(); }

bool wideFamily(HubFamilyCode family) {
    return family == kFamilyQH21XX || family == kFamilyQH23XX || family == kFamilyQH65XX ||
           family == kFamilyQH17XX;
}

// The index record k (counted from 1) of an area image, when the image holds one there.
const std::uint8_t* indexRecord(const std::vector<std::uint8_t>& area, std::size_t k) {
    // Record 1 is the last 8 bytes and higher numbers lie lower: in an area of 1024 bytes, record
    // 1 starts at 1016 and record 2 at 1008. This test also ends countRecords when records fill
    // the whole area.
    if (k * kRecordSize > area.size()) return nullptr;
    const std::uint8_t* record = area.data() + area.size() - k * kRecordSize;
    return record[0] == 'I' && record[1] == 'D' && record[2] == 'X' ? record : nullptr;
}

// Whether index record k still passes its checksum: its XOR byte and every byte of its block
// XOR to 0.
bool passesChecksum(const std::vector<std::uint8_t>& area, std::size_t k) {
    // For a block of 0x12, 0x34 the XOR byte is 0x26, and all three XOR to 0. A missing record or
    // a block that runs past the area counts as not passing.
    const std::uint8_t* record = indexRecord(area, k);
    if (record == nullptr) return false;
    const std::size_t offset = record[4] << 8 | record[5];
    const std::size_t length = record[6] << 8 | record[7];
    if (offset + length > area.size()) return false;
    std::uint8_t sum = record[3];
    for (std::size_t i = offset; i < offset + length; ++i) sum ^= area[i];
    return sum == 0;
}

// The number of index records stacked from the end of the area.
std::size_t countRecords(const std::vector<std::uint8_t>& area) {
    std::size_t k = 0;
    while (indexRecord(area, k + 1) != nullptr) ++k;
    return k;
}

std::optional<std::vector<std::uint8_t>> readArea(std::uint8_t hub, std::uint16_t size) {
    std::vector<std::uint8_t> area(size);
    std::uint32_t count = 0;
    // A read error is kept as the hub's last error; a read of zero bytes fails without setting it.
    if (const HubErrorCode code = hubs().ReadOtp(hub, 0, area.data(), size, &count);
        code != hub_error::kSuccess) {
        LogMessage(0, "Restore Factory Default OTP Read : Failed");
        RecordOf(hub)->lastError = code;
        return std::nullopt;
    }
    if (count == 0) {
        LogMessage(0, "Restore Factory Default : Failed, Actual size is zero");
        return std::nullopt;
    }
    return area;
}

bool failed() {
    LogMessage(0, "Restore Factory Default : Failed");
    return false;
}

// Shared end of the SPI and OTP paths. The reset comes last, after the erase or the check of the
// written records.
bool succeeded(std::uint8_t hub) {
    LogMessage(0, "Restore Factory Default : Succeeded");
    RecordOf(hub)->familyHelper->ResetHub(hub);
    return true;
}

// A full area: how many of its records the SKU's default configuration file holds as well
// (those stay). Nothing when the file is missing or names another SKU's records.
std::optional<std::size_t> factoryRecords(std::uint8_t hub, const std::string& hostSku,
                                          const std::vector<std::uint8_t>& area,
                                          std::size_t total) {
    std::string sku;
    if (hubs().ReadHubSku(hub, sku) == 0) return std::nullopt;
    // These hubs use the default file of the matching QH68 name: a SKU starting QH6201 looks for
    // one starting QH6801.
    if (sku.starts_with("QH62")) sku.replace(0, 4, "QH68");
    // The hub's own SKU names the file, unless it is one of the QH92 parts: the host names
    // those.
    if (sku.starts_with("QH92")) sku = hostSku;
    if (!IsFileNameSku(sku)) return std::nullopt;
    const std::string path = plat::joinPath(
        plat::joinPath(plat::currentDirectory(), "DefaultBin"), sku + ".bin");
    std::vector<std::uint8_t> file(kMostDefaultFileBytes);
    std::uint32_t count = 0;
    if (ReadBinfile(path, file, count) == 0) {
        LogMessage(0, "Default bin file does not exist");
        return std::nullopt;
    }
    // Cut to the bytes read, so that the bounds test in the loop works on the file's real length.
    file.resize(count);
    std::size_t matches = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        // Not null, because `total` was counted on this same area.
        const std::uint8_t* ours = indexRecord(area, k);
        const std::size_t at = area.size() - k * kRecordSize;
        // The file is laid out like the area from offset 0, so a record is looked up at the same
        // offset in both. A file too short to reach it just gives no match.
        if (at + kRecordSize > file.size()) continue;
        const std::uint8_t* theirs = file.data() + at;
        if (theirs[0] != 'I' || theirs[1] != 'D' || theirs[2] != 'X') continue;
        // Either the XOR byte or the offset and length may agree. A factory record whose XOR byte
        // was overwritten is thus still recognised by its location.
        const bool same = ours[3] == theirs[3] || std::equal(ours + 4, ours + 8, theirs + 4);
        if (!same) {
            LogMessage(0,
                       "Restore Factory Default Failed.Selected SKU does not match with SKU used \n");
            return std::nullopt;
        }
        ++matches;
    }
    return matches;
}

}  // namespace

// Returns true only after the hub has been reset. A hub with no configured blocks counts as a
// failure, with last error 2.
bool restore_factory_default(std::uint8_t hub, const std::string& sku) {
    if (!ServicesHubOpen(hub, "restore_factory_default")) return false;
    HubRecord& record = *RecordOf(hub);
    const ServicesHelp& helper = *record.familyHelper;
    const std::size_t blocks = GetOtpConfigIndex(hub) & 0xFFFF;
    if (blocks == 0) {
        LogMessage(0, "Hub settings are already in default state");
        record.lastError = 2;
        return false;
    }
    const bool wide = wideFamily(record.familyCode);
    if (record.configInSpi == 1 && record.otpStatus != 0) {
        // The configuration area is the SPI flash's copy: erasing it is the restore.
        const bool big = record.familyCode == kFamilyQH65XX || record.familyCode == kFamilyQH17XX;
        // QH65XX and QH17XX erase 0x40000 and 0x41000, the other wide families 0x10000 and
        // 0x11000, and the remaining families 0x10000 alone.
        const std::uint32_t sector = big ? 0x40000 : 0x10000;
        bool erased = hubs().SpiEraseSector(&record, sector) != 0;
        // The erase stands before `&& erased` so that the second sector is erased even when the
        // first one failed.
        if (wide) erased = hubs().SpiEraseSector(&record, sector + 0x1000) != 0 && erased;
        return erased ? succeeded(hub) : failed();
    }
    const std::uint16_t size = helper.m_areaSize;
    if (size == 0) {
        LogMessage(0, "Restore Factory Default : Failed, OTP size is zero");
        return false;
    }
    const std::optional<std::vector<std::uint8_t>> area = readArea(hub, size);
    if (!area) return false;
    const std::size_t most = record.familyCode == kFamilyQH9207 ? 16 : 15;
    const std::size_t total = countRecords(*area);
    std::size_t invalidate = blocks;
    // Only a full area needs the default file; otherwise as many records are dropped as there are
    // configured blocks.
    if (blocks == most) {
        const std::optional<std::size_t> kept = factoryRecords(hub, sku, *area, total);
        if (!kept) return false;
        // Cannot go below zero, as at most `total` records match. With 16 records and 3 factory
        // ones, 13 are dropped and records 1 to 3 stay.
        invalidate = total - *kept;
    }
    // Without this cap `total - invalidate` would wrap to a huge number, both loops would be
    // skipped, and success would be reported with nothing written.
    invalidate = std::min(invalidate, total);
    // Each record's XOR byte overwritten, so that the readers of the area pass it over.
    const std::uint8_t mark = wide ? 0xFF : 0x00;
    // Works from the highest record number down: with a total of 5 and 2 to drop, records 5 and 4
    // are marked.
    for (std::size_t k = total; k > total - invalidate; --k) {
        // The 3 steps over "IDX" to the XOR byte: with a size of 1024, record 5 starts at 984 and
        // its XOR byte is at 987.
        const auto at = static_cast<std::uint16_t>(size + 3 - k * kRecordSize);
        std::uint32_t count = 0;
        if (const HubErrorCode code = hubs().WriteOtp(hub, at, &mark, 1, &count);
            code != hub_error::kSuccess) {
            // Stops at the first failed write; records marked before it stay marked, and the hub
            // is not reset.
            record.lastError = code;
            return failed();
        }
    }
    // Read anew because `area` still holds the bytes from before the writes.
    const std::optional<std::vector<std::uint8_t>> after = readArea(hub, size);
    if (!after) return false;
    for (std::size_t k = total; k > total - invalidate; --k) {
        // Catches a write that did not take, and a record whose correct XOR byte happens to equal
        // the mark.
        if (passesChecksum(*after, k)) return failed();
    }
    return succeeded(hub);
}
