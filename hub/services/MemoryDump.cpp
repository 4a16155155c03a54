/*
 * Copies a hub's OTP configuration area or its SPI flash into a file. read_memory checks the index
 * and the open state, picks the memory and settles the file name; OTP is then read here piece by
 * piece through the hub access object, while SPI flash is left to the family helper. Failures
 * leave their reason in the hub's record, and the result is 1 or 0.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "platform/Files.h"
#include "platform/Time.h"

namespace {

constexpr std::uint32_t kDumpPiece = 1024;
// Covers creating, writing and committing the file; a failed OTP read keeps the code that ReadOtp
// gave.
constexpr HubErrorCode kDumpNotWritten = 0x1000;
constexpr HubErrorCode kSpiNotSupported = 0x1014;

// "<current directory>/<kind>_MM_DD_YYYY_hh_mm_ss.<extension>", from the time the read began.
std::string dumpName(const char* pattern, const plat::LocalTime& t) {
    // `pattern` must take six integers in the order passed below. A name such as
    // "Read_OTP_03_07_2024_09_05_02.dump" has 33 characters, so 64 leaves ample room.
    char name[64];
    std::snprintf(name, sizeof name, pattern, t.month, t.day, t.year, t.hour, t.minute, t.second);
    return plat::joinPath(plat::currentDirectory(), name);
}

// The whole configuration area into `path`. The file takes the place of an older one only once
// every piece was read and written, so a failed dump leaves no file and keeps what was there.
std::int32_t dumpOtp(std::uint8_t hub, const ServicesHelp& helper, const std::string& path) {
    HubRecord& record = *RecordOf(hub);
    std::optional<plat::ReplacementFile> file = plat::ReplacementFile::create(path);
    if (!file) {
        record.lastError = kDumpNotWritten;
        return 0;
    }
    std::vector<std::uint8_t> piece(kDumpPiece);
    for (std::uint32_t offset = 0; offset < helper.m_areaSize; offset += kDumpPiece) {
        // The last piece is cut to what is left of the area. An area of 2048 bytes takes two full
        // pieces, at offsets 0 and 1024.
        const std::uint32_t length = std::min<std::uint32_t>(kDumpPiece, helper.m_areaSize - offset);
        const HubErrorCode read = GetHubInstance()->ReadOtp(
            hub, static_cast<std::uint16_t>(offset), piece.data(), length, nullptr);
        if (read != 0) {
            record.lastError = read;
            return 0;
        }
        if (!file->write({reinterpret_cast<const char*>(piece.data()), length})) {
            record.lastError = kDumpNotWritten;
            return 0;
        }
    }
    if (!file->commit()) {
        record.lastError = kDumpNotWritten;
        return 0;
    }
    return 1;
}

}  // namespace

std::int32_t L3Services::read_memory(std::uint8_t hub, std::int32_t otp, std::uint32_t spiLength,
                                     std::string& path) {
    // Taken before any reading, so a generated name carries the start time however long the dump
    // lasts.
    const plat::LocalTime started = plat::localTime();
    if (m_hubCount == 0 || hub >= m_hubCount) {
        LogMessage(0, "ReadMemory : Invalid hub index %d,Total Hubs were found %d", hub, m_hubCount);
        // An index past the hubs found may still lie inside the table, in which case its record
        // gets the error; beyond the table there is none to mark.
        if (HubRecord* const record = RecordOf(hub)) record->lastError = 3;
        return 0;
    }
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        record.lastError = 3;
        return 0;
    }
    std::int32_t result = 0;
    if (otp != 0) {
        LogMessage(0, "Reading OTP memory hubid %d", hub);
        // Without a helper the result stays 0 and FamilyHelperOf has already set the last error,
        // so control just falls to the closing log line.
        if (ServicesHelp* const helper = FamilyHelperOf(hub)) {
            if (path.empty()) path = dumpName("Read_OTP_%02d_%02d_%04d_%02d_%02d_%02d.dump", started);
            result = dumpOtp(hub, *helper, path);
        }
    } else {
        LogMessage(0, "Reading SPI memory hubid %d", hub);
        if (record.familyCode == kFamilyQH23XX && record.spiFlashPresent == 0) {
            LogMessage(3, "Accessing SPI Flash is not supported for QH%x", record.chipNumber);
            record.lastError = kSpiNotSupported;
        } else if (ServicesHelp* const helper = FamilyHelperOf(hub)) {
            // Unlike the OTP branch, a generated name stays local here and `path` remains empty
            // for the caller.
            const std::string file =
                path.empty() ? dumpName("Read_SPI_%02d_%02d_%04d_%02d_%02d_%02d.bin", started) : path;
            result = helper->ReadSPIMemory(hub, spiLength, file);
        }
    }
    LogMessage(0, result != 0 ? "read_memory : Read operation success, hubid %d"
                              : "read_memory : Read operation failed, hubid %d",
               hub);
    return result;
}
