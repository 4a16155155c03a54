#include "hub/services/ConfigArea.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/ramprograms/RamPrograms.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/SpiFlash.h"

namespace {

constexpr std::uint16_t kShortRecordFirmware = 0x0108;
constexpr std::size_t kIdxRecordSize = 8;
constexpr std::size_t kShortRecordSize = 5;
constexpr std::uint8_t kIdx[3] = {'I', 'D', 'X'};
constexpr std::uint16_t kLockBit = 0x8000;

// Registers of the 32-bit families touched while their pseudo-OTP area is programmed.
constexpr std::uint32_t kSpiAccessRegister = 0xBFD23409;
constexpr std::uint8_t kSpiAccessBit = 0x20;
constexpr std::uint32_t kConfigStatusRegister = 0xBFD23400;
constexpr std::uint8_t kAaiProgramBit = 0x80;
constexpr std::uint32_t kBootRegister = 0xBF802400;
constexpr std::uint8_t kBootsInSqiMode = 0x40;
constexpr std::uint32_t kSqiConfigArea = 0x40000;
constexpr std::uint32_t kSpiVerifyFailed = 0x100B;

CHubClassVirtual& hubs() { return *GetHubInstance(); }

std::uint16_t bigEndian16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void putBigEndian16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::uint8_t xorOf(const std::uint8_t* bytes, std::size_t length) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < length; ++i) x ^= bytes[i];
    return x;
}

bool usesShortRecords(const HubRecord& record, std::int32_t layoutVersion) {
    return record.familyCode == kFamilyQH9207 && layoutVersion == 1;
}

// Where a walk of the index records stopped, and the end of the data they name.
struct AreaWalk {
    std::int32_t indexPosition = 0;
    std::uint32_t dataEnd = 0;
    HubErrorCode result = 0;
    bool damaged = false;
};

// The 5-byte records from the top of the area down to the data start. A slot is free when its
// offset is a free mark (0x00FF, 0xFF00) or lies outside the data (an erased OTP or flash slot).
AreaWalk walkShortRecords(const std::uint8_t* area, std::uint32_t areaSize,
                          std::uint32_t dataStart) {
    AreaWalk walk{.dataEnd = dataStart};
    std::int32_t slot = static_cast<std::int32_t>(areaSize - kShortRecordSize);
    for (; slot >= static_cast<std::int32_t>(dataStart); slot -= kShortRecordSize) {
        const std::uint32_t offset = bigEndian16(area + slot + 1);
        const std::uint32_t length = bigEndian16(area + slot + 3);
        if (offset == 0x00FF || offset == 0xFF00 || offset < dataStart || offset > areaSize) break;
        if (length > areaSize || offset + length > areaSize) {
            walk.result = area_error::kUnusable;
            break;
        }
        walk.dataEnd = offset + length;
    }
    walk.indexPosition = slot;
    return walk;
}

// The 8-byte records from the top of the area down, while they are marked "IDX". With
// `checkBlock` each block's XOR is checked (see GetOtpStorageEndOffset); without, every record
// counts.
template <typename CheckBlock>
AreaWalk walkIdxRecords(const std::uint8_t* area, std::uint32_t areaSize, std::uint32_t dataStart,
                        CheckBlock checkBlock) {
    AreaWalk walk{.dataEnd = dataStart};
    std::int32_t slot = static_cast<std::int32_t>(areaSize - kIdxRecordSize);
    for (; slot >= static_cast<std::int32_t>(dataStart); slot -= kIdxRecordSize) {
        if (!std::equal(std::begin(kIdx), std::end(kIdx), area + slot)) break;
        const std::uint32_t offset = bigEndian16(area + slot + 4);
        const std::uint32_t length = bigEndian16(area + slot + 6);
        // A block that starts before the data would put the next one over the index word.
        if (offset < dataStart || offset > areaSize || length > areaSize || offset + length > areaSize) {
            walk.result = area_error::kUnusable;
            break;
        }
        if (!checkBlock(slot, offset, length, walk)) break;
    }
    walk.indexPosition = slot;
    return walk;
}

// The walk's answer: the free space must lie between the data and the index records.
HubErrorCode finish(const AreaWalk& walk, std::uint16_t& indexPosition, std::uint16_t& dataEnd) {
    indexPosition = static_cast<std::uint16_t>(std::max(walk.indexPosition, 0));
    dataEnd = static_cast<std::uint16_t>(walk.dataEnd);
    if (walk.indexPosition <= static_cast<std::int32_t>(walk.dataEnd)) return area_error::kUnusable;
    return walk.result;
}

// The OTP status bit of the hub, read into the record with the configuration-in-SPI flag.
// False when the status register could not be read.
bool readOtpStatus(std::uint8_t hub, const ServicesHelp& helper, HubRecord& record) {
    record.configInSpi = record.runningFromSpi;
    std::uint8_t status = 0;
    const bool read = hubs().ReadMemory(hub, helper.m_statusRegisterLow, helper.m_statusRegisterHigh,
                                        &status, 1, nullptr,
                                        static_cast<std::int32_t>(helper.m_statusRecipient)) != 0;
    record.otpStatus = (status & helper.m_otpStatusMask) == 0 ? 1 : 0;
    return read;
}

bool pseudoOtp(const HubRecord& record) {
    return record.otpStatus != 0 && record.configInSpi != 0;
}

// A 32-bit register's byte changed for the programming, to be put back afterwards.
struct SavedRegister {
    std::uint32_t address;
    std::uint8_t value;
};

// Sets `bits` in the 32-bit register and keeps the value read in `saved`. False when the
// register could not be read or written.
bool setRegisterBits(HubRecord& record, std::uint32_t address, std::uint8_t bits,
                     std::vector<SavedRegister>& saved) {
    std::uint8_t value = 0;
    if (hubs().ReadMemory32(&record, address, &value, 1, nullptr) == 0) return false;
    saved.push_back({address, value});
    const std::uint8_t changed = value | bits;
    return hubs().WriteMemory32(&record, address, &changed, 1, nullptr) != 0;
}

// The 32-bit families running from SPI flash reach their pseudo-OTP area through the SPI
// pass-through with the flash identified. 0 or a code.
HubErrorCode prepareSpiAccess(std::uint8_t hub, HubRecord& record,
                              std::vector<SavedRegister>& saved) {
    if (record.familyCode == kFamilyQH17XX &&
        !setRegisterBits(record, kSpiAccessRegister, kSpiAccessBit, saved)) {
        return area_error::kAccessFailed;
    }
    if (hubs().SpiPassthroughEnterExit(&record, 1) == 0) {
        LogMessage(1, "Unable to access SPI Flash");
        return area_error::kAccessFailed;
    }
    std::string part;
    const auto identified = static_cast<HubErrorCode>(IdentifySpiFlash(&record, part, 1, 0, 0));
    record.lastError = identified;
    if (identified == 0x1005) {
        LogMessage(3, "No SPI Flash present %d\n", static_cast<int>(identified));
    } else if (identified == area_error::kNoPseudoOtp) {
        LogMessage(3, "Pseudo OTP Programming is not supported");
    } else if (identified != 0) {
        LogMessage(3, "Failed to get SPI Flash ID");
    }
    if (identified != 0) return identified;
    SetSpiPartFlag(part, &record);
    if (hubs().GetSpiFlashInfo(hub)->aaiProgram == 1 &&
        !setRegisterBits(record, kConfigStatusRegister, kAaiProgramBit, saved)) {
        return area_error::kAccessFailed;
    }
    return 0;
}

// A QH65XX booting in SQI mode keeps its configuration area in the flash, written directly.
// Nothing when the hub does not; else the write's code.
std::optional<HubErrorCode> writeSqiArea(HubRecord& record,
                                         const std::vector<std::uint8_t>& image) {
    std::uint8_t boot = 0;
    if (hubs().ReadMemory32(&record, kBootRegister, &boot, 1, nullptr) == 0) {
        return area_error::kAccessFailed;
    }
    if ((boot & kBootsInSqiMode) == 0) {
        record.sqiMode = 0;
        return std::nullopt;
    }
    if (record.deviceRevision != 0xB1) return area_error::kNoPseudoOtp;
    record.sqiMode = 1;
    const std::int32_t written = SpiFlashWriter32(&record, 0, image.data(), kSqiConfigArea,
                                                  static_cast<std::uint32_t>(image.size()));
    if (written != 0) {
        return written == static_cast<std::int32_t>(kSpiVerifyFailed) ? area_error::kReadBackDiffers
                                                                       : area_error::kAccessFailed;
    }
    record.sqiMode = 0;
    return HubErrorCode{0};
}

// Puts `block` behind the stored blocks of `image`, with its index record. 0 or a code.
HubErrorCode appendBlock(std::uint8_t hub, ServicesHelp& helper, HubRecord& record,
                         std::int32_t layoutVersion, std::vector<std::uint8_t>& image,
                         const std::uint8_t* block, std::uint16_t length) {
    std::uint32_t read = 0;
    const HubErrorCode readResult =
        hubs().ReadOtp(hub, 0, image.data(), static_cast<std::uint32_t>(image.size()), &read);
    if (readResult != 0) return area_error::kAccessFailed;
    if (read == 0) return area_error::kUnusable;
    std::uint16_t indexPosition = 0, dataEnd = 0;
    if (GetOtpStorageEndOffset(indexPosition, dataEnd, hub, image.data()) != 0) {
        LogMessage(1, "Unable to Get OTP Storage End Offset...OTP Configuration Fails");
        return record.lastError == area_error::kDamagedInSpi ? area_error::kDamagedInSpi
                                                             : area_error::kEndNotFound;
    }
    if (length >= indexPosition - dataEnd) return area_error::kAreaFull;
    // The index word first: when it has no bit left the area is full, whatever space remains.
    if (helper.UpdateConfigIndex(hub, image.data()) == 0) return area_error::kAreaFull;
    std::copy_n(block, length, image.begin() + dataEnd);
    std::uint8_t* const slot = image.data() + indexPosition;
    const std::uint8_t x = xorOf(block, length);
    if (usesShortRecords(record, layoutVersion)) {
        slot[0] = x;
        putBigEndian16(slot + 1, dataEnd);
        putBigEndian16(slot + 3, length);
    } else {
        std::copy(std::begin(kIdx), std::end(kIdx), slot);
        slot[3] = x;
        putBigEndian16(slot + 4, dataEnd);
        putBigEndian16(slot + 6, length);
    }
    return 0;
}

HubErrorCode writeAndVerify(std::uint8_t hub, const std::vector<std::uint8_t>& image) {
    const auto size = static_cast<std::uint32_t>(image.size());
    if (hubs().WriteOtp(hub, 0, image.data(), size, nullptr) != 0) return area_error::kAccessFailed;
    std::vector<std::uint8_t> readBack(image.size());
    if (hubs().ReadOtp(hub, 0, readBack.data(), size, nullptr) != 0) {
        return area_error::kAccessFailed;
    }
    return readBack == image ? 0 : area_error::kReadBackDiffers;
}

}  // namespace

std::int32_t PopCount16(std::uint16_t value) { return std::popcount(value); }

std::int32_t GetOtpLayoutVersion(std::uint8_t hub) {
    const HubRecord& record = *RecordOf(hub);
    const std::uint8_t revision = record.deviceRevision;
    switch (record.asicType & 0xFF) {
        case 2:
            if (record.firmwareRevision == kShortRecordFirmware) return 1;
            return record.firmwareRevision < kShortRecordFirmware ? 0 : 2;
        case 4:
        case 5:
        case 6:
            if (revision == 0) return 4;
            if (revision == 1 || revision == 2 || revision == 0xA0 || revision == 0xB0) return 5;
            return revision == 0xB1 ? 6 : 0;
        case 7:
            return revision == 0xA0 || revision == 0xB0 ? 5 : 0;
        default:
            return 0;
    }
}

HubErrorCode GetOtpStorageEndOffset(std::uint16_t& indexPosition, std::uint16_t& dataEnd,
                                    std::uint8_t hub, std::uint8_t* image) {
    HubRecord* const record = RecordOf(hub);
    if (record == nullptr) return 3;
    const std::int32_t layoutVersion = GetOtpLayoutVersion(hub);
    if (layoutVersion == 0) return area_error::kUnusable;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return area_error::kUnusable;
    const std::uint32_t areaSize = helper->m_areaSize;
    if (areaSize == 0) return area_error::kAccessFailed;
    const std::uint32_t dataStart = helper->m_dataStart;
    // The walk reads a copy: the records it invalidates in `image` keep their blocks countable.
    const std::vector<std::uint8_t> copy(image, image + areaSize);

    if (usesShortRecords(*record, layoutVersion)) {
        return finish(walkShortRecords(copy.data(), areaSize, dataStart), indexPosition, dataEnd);
    }
    const bool checksums = record->familyCode != kFamilyQH9207;
    AreaWalk walk = walkIdxRecords(
        copy.data(), areaSize, dataStart,
        [&](std::int32_t slot, std::uint32_t offset, std::uint32_t length, AreaWalk& w) {
            const bool intact = !checksums || record->noRetry != 0 ||
                                xorOf(copy.data() + offset, length) == copy[slot + 3];
            if (intact) {
                if (!w.damaged) w.dataEnd = offset + length;
                return true;
            }
            image[slot + 3] = 0xFF;
            w.damaged = true;
            if (record->configInSpi != 0) {
                record->lastError = area_error::kDamagedInSpi;
                w.result = area_error::kDamagedInSpi;
                return false;
            }
            return true;
        });
    if (walk.damaged) {
        // New data goes behind every byte already programmed below the free slot.
        std::int32_t last = std::max(walk.indexPosition, 0);
        while (last >= 0 && copy[static_cast<std::size_t>(last)] == 0) --last;
        const std::uint32_t floor = (record->asicType & 0xFF) == 5 ? 7 : 2;
        walk.dataEnd = std::max(static_cast<std::uint32_t>(last + 1), floor);
    }
    return finish(walk, indexPosition, dataEnd);
}

HubErrorCode GetSpiStorageEndOffset(std::uint8_t hub, const std::uint8_t* image,
                                    std::uint16_t& indexPosition, std::uint16_t& dataEnd) {
    const std::int32_t layoutVersion = GetOtpLayoutVersion(hub);
    ServicesHelp* const helper = layoutVersion != 0 ? FamilyHelperOf(hub) : nullptr;
    if (helper == nullptr) return area_error::kUnusable;
    const std::uint32_t areaSize = helper->m_areaSize;
    if (usesShortRecords(*RecordOf(hub), layoutVersion)) {
        return finish(walkShortRecords(image, areaSize, helper->m_dataStart), indexPosition,
                      dataEnd);
    }
    const AreaWalk walk = walkIdxRecords(
        image, areaSize, helper->m_dataStart,
        [](std::int32_t, std::uint32_t offset, std::uint32_t length, AreaWalk& w) {
            w.dataEnd = offset + length;
            return true;
        });
    return finish(walk, indexPosition, dataEnd);
}

HubErrorCode OTPProgramHandler(const std::uint8_t* block, std::uint8_t hub,
                               std::uint16_t length) {
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return area_error::kUnusable;
    const std::uint16_t areaSize = helper->m_areaSize;
    if (length == 0 || length > areaSize) {
        LogMessage(1, "OTPProgramHandler : Invalid block length %d", length);
        return area_error::kBadFileSize;
    }
    HubRecord& record = *RecordOf(hub);
    const std::int32_t layoutVersion = GetOtpLayoutVersion(hub);
    if (layoutVersion == 0) return area_error::kUnusable;
    // A status that cannot be read counts as 0: the steps below then tell what works.
    readOtpStatus(hub, *helper, record);

    std::vector<std::uint8_t> image(areaSize);
    HubErrorCode result = 0;
    if (length < areaSize) {
        result = appendBlock(hub, *helper, record, layoutVersion, image, block, length);
    } else {
        std::copy_n(block, areaSize, image.begin());
    }
    std::vector<SavedRegister> saved;
    const bool spi32 = record.runningFromSpi != 0 &&
                       (record.familyCode == kFamilyQH65XX || record.familyCode == kFamilyQH17XX);
    if (result == 0 && spi32) result = prepareSpiAccess(hub, record, saved);
    std::optional<HubErrorCode> sqi;
    if (result == 0 && record.familyCode == kFamilyQH65XX) sqi = writeSqiArea(record, image);
    if (result == 0) result = sqi ? *sqi : writeAndVerify(hub, image);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        hubs().WriteMemory32(&record, it->address, &it->value, 1, nullptr);
    }
    return result;
}

std::int32_t ProgramConfigBlockFromFile(const std::string& path, std::uint8_t hub) {
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    HubRecord& record = *RecordOf(hub);
    record.lastError = 0;
    // One byte more than the area takes, so a longer file shows.
    std::vector<std::uint8_t> file(helper->m_areaSize + 1u);
    std::uint32_t size = 0;
    if (ReadBinfile(path, file, size) == 0) {
        record.lastError = area_error::kFileNotLoaded;
        LogMessage(1, "Load binary file failed %d\n", 1);
        return 0;
    }
    if (size == 0 || size > helper->m_areaSize) {
        record.lastError = area_error::kBadFileSize;
        LogMessage(1, "Invalid file size %d\n", 1);
        return 0;
    }
    const auto length = static_cast<std::uint16_t>(size);
    for (int attempt = 1;; ++attempt) {
        record.lastError = OTPProgramHandler(file.data(), hub, length);
        if (record.lastError == 0) break;
        LogMessage(1, "OTP Configuration Failed... error %d\n", static_cast<int>(record.lastError));
        const bool retry = record.lastError == area_error::kReadBackDiffers &&
                           record.noRetry == 0 && attempt == 1;
        if (!retry) return 0;
    }
    LogMessage(3, "Config block from file %s updated into OTP successfully", path.c_str());
    // The reset's own result does not change the programming's.
    if (record.enabledThroughFilter == 1 && record.transport == kTransportWinUsb) {
        helper->ResetHubViaVsm(hub);
    } else {
        helper->ResetHub(hub);
    }
    return 1;
}

std::uint32_t GetOtpConfigIndex(std::uint8_t hub) {
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    HubRecord& record = *RecordOf(hub);
    if (!readOtpStatus(hub, *helper, record)) return helper->m_indexCount;
    std::uint8_t head[18] = {};
    std::uint32_t read = 0;
    if (hubs().ReadOtp(hub, 0, head, sizeof head, &read) != 0) return helper->m_indexCount;
    if (read == sizeof head) {
        // Counting is not programming: a lock request waits for the next block.
        const std::uint32_t lockRequest = record.lockRequest;
        helper->UpdateConfigIndex(hub, head);
        record.lockRequest = lockRequest;
    }
    return helper->m_indexCount;
}

// ---- slot 12: the index word

namespace {

// How a family keeps its index word in OTP.
struct IndexWordForm {
    bool secondByteInverted;  // QH9207
    bool lockBit;             // bit 15 is the lock bit, left out of the count
    bool needsTransport;      // the OTP form is applied only to a hub with a transport
};

std::int32_t updateIndexWord(std::uint8_t hub, ServicesHelp& helper, std::uint8_t* image,
                             const IndexWordForm& form) {
    HubRecord& record = *RecordOf(hub);
    std::uint8_t* const word = image + helper.m_dataStart - 2;
    if (pseudoOtp(record)) {
        // Erased flash: the word starts as 0xFFFF and each block clears the next bit.
        std::uint16_t w = bigEndian16(word);
        const std::int32_t set = PopCount16(w);
        if (set == 0) return 0;
        helper.m_indexCount = static_cast<std::uint16_t>(16 - set);
        w = static_cast<std::uint16_t>(w & ~(1u << (16 - set)));
        putBigEndian16(word, w);
        return 1;
    }
    if (form.needsTransport && record.transport == kTransportNone) return 1;
    std::uint16_t w = static_cast<std::uint16_t>(
        word[0] << 8 | (form.secondByteInverted ? static_cast<std::uint8_t>(~word[1]) : word[1]));
    const bool locked = form.lockBit && (w & kLockBit) != 0;
    if (form.lockBit) w &= static_cast<std::uint16_t>(~kLockBit);
    const std::int32_t count = PopCount16(w);
    if (count >= (form.lockBit ? 15 : 16)) return 0;
    helper.m_indexCount = static_cast<std::uint16_t>(count);
    // A locked area takes no more blocks: the hub would refuse them, and an index word written
    // without the lock bit could never read back as written.
    if (locked) {
        LogMessage(1, "OTP configuration area is locked: no more configuration blocks can be stored");
        return 0;
    }
    w = static_cast<std::uint16_t>(w | 1u << count);
    word[0] = static_cast<std::uint8_t>(w >> 8);
    word[1] = static_cast<std::uint8_t>(form.secondByteInverted ? ~w : w);
    if (form.lockBit && record.lockRequest != 0) {
        word[0] |= 0x80;
        record.lockRequest = 0;
    }
    return 1;
}

}  // namespace

std::int32_t ServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) {
    return updateIndexWord(hub, *this, image, {.secondByteInverted = false, .lockBit = true, .needsTransport = true});
}
std::int32_t CHubQH9207ServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) {
    return updateIndexWord(hub, *this, image, {.secondByteInverted = true, .lockBit = false, .needsTransport = false});
}
std::int32_t CHubQH23XXServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) {
    return updateIndexWord(hub, *this, image, {.secondByteInverted = false, .lockBit = false, .needsTransport = false});
}
std::int32_t CHubQH17XXServicesHelp::UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) {
    return updateIndexWord(hub, *this, image, {.secondByteInverted = false, .lockBit = true, .needsTransport = false});
}

// ---- slot 14: starting from ROM

namespace {

constexpr std::uint16_t kSramProgramAddress = 0x4800;
constexpr std::uint16_t kSramOverlayRegister = 0x0844;
constexpr std::uint8_t kRunSramProgram = 0x05;
constexpr std::uint16_t kRunSramProgramValue = 0x8000;
constexpr std::uint32_t kImageSignatureSector16 = 0xF000;
constexpr std::uint32_t kImageSignatureSector32 = 0x1F000;

std::int32_t eraseImageSignature(std::uint8_t hub, std::uint32_t sector) {
    HubRecord& record = *RecordOf(hub);
    if (hubs().SpiEraseSector(&record, sector) == 0) {
        record.lastError = 0x100F;
        return 0;
    }
    return 1;
}

std::int32_t failWith(HubRecord& record, HubErrorCode code, const char* message) {
    LogMessage(3, "%s", message);
    record.lastError = code;
    return 0;
}

}  // namespace

std::int32_t ServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    return eraseImageSignature(hub, kImageSignatureSector16);
}

// The QH9207 erases its image signature with a program it runs from RAM.
std::int32_t CHubQH9207ServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    HubRecord& record = *RecordOf(hub);
    const auto& program = ram_program::QH9207InvalidateProgram();
    const auto size = static_cast<std::uint32_t>(program.size());
    if (hubs().WriteMemory(hub, kSramProgramAddress, 0, program.data(), size, nullptr, 0) == 0) {
        return failWith(record, 0x1001, "Download SRAM code failed");
    }
    std::vector<std::uint8_t> readBack(program.size(), 0xCC);
    if (hubs().ReadMemory(hub, kSramProgramAddress, 0, readBack.data(), size, nullptr, 0) == 0) {
        return failWith(record, 0x1001, "XData read failed: ReadBack failure");
    }
    if (!std::equal(program.begin(), program.end(), readBack.begin())) {
        return failWith(record, 0x100E, "SRAM Programming failed");
    }
    const std::uint8_t overlay[2] = {0x10, 0x02};
    if (hubs().WriteMemory(hub, kSramOverlayRegister, 0, overlay, 2, nullptr, 0) == 0) {
        return failWith(record, 0x100E, "Write sram overlay registers failed");
    }
    if (hubs().SendVendorCommand(&record, kRunSramProgram, kRunSramProgramValue, 0) == 0) {
        record.lastError = 0x100F;
        return 0;
    }
    return 1;
}

std::int32_t CHubQH65XXServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    HubRecord& record = *RecordOf(hub);
    if (record.deviceRevision == 0xB1) {
        ForceBootFromRom(&record);
        return 1;
    }
    std::uint8_t boot = 0;
    hubs().ReadMemory32(&record, kBootRegister, &boot, 1, nullptr);
    if ((boot & kBootsInSqiMode) != 0 && record.deviceRevision == 0xB0) {
        record.lastError = area_error::kNoPseudoOtp;
        return 0;
    }
    return eraseImageSignature(hub, kImageSignatureSector32);
}

std::int32_t CHubQH17XXServicesHelp::InvalidateSPIImage(std::uint8_t hub) {
    return ForceBootFromRom(RecordOf(hub));
}
