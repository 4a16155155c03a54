// Merging a configuration block into the configuration area of an SPI firmware image, in the
// layout in which the OTP programming appends a block to an area: behind the stored blocks, one
// more block counted in the index word, and its index record below the ones already there.

#include <algorithm>
#include <vector>

#include "hub/access/Log.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "hub/services/SpiFlash.h"

namespace {

constexpr std::uint32_t kIdxRecordSize = 8, kShortRecordSize = 5;

// In flash a stored block is counted by a cleared bit of the index word, bit 0 first.
std::uint16_t countOneMore(std::uint16_t word) {
    const std::int32_t set = PopCount16(word);
    if (set == 0) return 0;
    return static_cast<std::uint16_t>(word & ~(1u << (16 - set)));
}

void putBigEndian16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::int32_t MergeConfigBlock(std::uint8_t hub, std::uint8_t* image, const std::uint8_t* block,
                              std::int32_t freshArea, std::uint16_t blockLength) {
    const HubRecord& record = *RecordOf(hub);
    const ServicesHelp& helper = *record.familyHelper;
    const std::uint32_t areaSize = helper.m_areaSize;
    // QH9207 firmware 0x0108 keeps 5-byte index records; a merge must write that form there.
    const bool shortRecords = record.familyCode == kFamilyQH9207 && GetOtpLayoutVersion(hub) == 1;
    const std::uint32_t recordSize = shortRecords ? kShortRecordSize : kIdxRecordSize;
    // Room for whole read pieces past the area's end.
    std::vector<std::uint8_t> area(areaSize + 1024, 0xFF);
    std::uint16_t indexPosition = static_cast<std::uint16_t>(areaSize - recordSize);
    std::uint16_t dataEnd = helper.m_dataStart;
    if (freshArea == 0) {
        const std::uint32_t offset = helper.m_spiAreaOffset;
        if (ReadSPIRange(hub, area.data(), offset, offset + areaSize - 1) == 0) {
            LogMessage(3, "Read Failed SPI Configuration Memory \n");
            return 0;
        }
        std::fill(area.begin() + areaSize, area.end(), 0xFF);
        const std::vector<std::uint8_t> copy(area.begin(), area.begin() + areaSize);
        if (GetSpiStorageEndOffset(hub, copy.data(), indexPosition, dataEnd) != 0) {
            LogMessage(3, "Unable to Get OTP Storage End Offset...OTP Configuration Fails");
            return 0;
        }
    }
    if (indexPosition + recordSize > areaSize || indexPosition <= dataEnd ||
        blockLength >= indexPosition - dataEnd) {
        return 0;
    }

    std::copy_n(block, blockLength, area.begin() + dataEnd);
    std::uint8_t* const word = area.data() + helper.m_dataStart - 2;
    putBigEndian16(word, countOneMore(static_cast<std::uint16_t>(word[0] << 8 | word[1])));
    std::uint8_t x = 0;
    for (std::uint32_t i = 0; i < blockLength; ++i) x ^= block[i];
    std::uint8_t* const slot = area.data() + indexPosition;
    if (shortRecords) {
        slot[0] = x;
        putBigEndian16(slot + 1, dataEnd);
        putBigEndian16(slot + 3, blockLength);
    } else {
        slot[0] = 'I';
        slot[1] = 'D';
        slot[2] = 'X';
        slot[3] = x;
        putBigEndian16(slot + 4, dataEnd);
        putBigEndian16(slot + 6, blockLength);
    }
    std::copy_n(area.begin(), areaSize, image + helper.m_spiAreaOffset);
    if (WriteBinfile(GetCurrentDirWithSlash() + "bMergeFile.bin",
                     std::span<const std::uint8_t>(image, helper.m_mergedImageSize)) == 0) {
        LogMessage(3, "WriteBinfile : Failed, Data has not written to the file \n");
        return 0;
    }
    return 1;
}
