/*
 * Loads a configuration block or a firmware image from disk and writes it to a device through one
 * IVsmAccess channel. Both file-level calls read their file first, then open the device, set its
 * registers and program it; neither touches the device for a missing or empty file. A firmware
 * image goes to SPI flash at address 0, while a configuration block goes to OTP or to its
 * pseudo-OTP address in flash, as the hub record's configInSpi says. Flash work runs as unlock,
 * erase, then page programs, with anything to be preserved read before the erase. OTP work
 * compares a snapshot taken before programming with one taken after.
 */
#include "hub/access/VsmProgramming.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/FilterEnable.h"
#include "hub/access/Log.h"
#include "hub/access/SolviraParser.h"
#include "hub/access/VsmAccess.h"
#include "platform/Files.h"
#include "platform/Time.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace vsm_program;

constexpr int kOpenAttempts = 3;
constexpr std::uint32_t kOpenPauseMs = 900;
constexpr int kStepAttempts = 4;
constexpr std::uint32_t kStepPauseMs = 300;
constexpr std::uint32_t kOtpSize = 2048;
constexpr std::uint16_t kBlockBufferOffset = 30;
constexpr std::uint16_t kOtpStatusAddress = 0x523A;
constexpr std::uint8_t kOtpFullBit = 0x20;
// One byte short of 64 KB, so the last image byte is at 0xFFFE. The marker at 0xFFFA to 0xFFFD
// lies inside the image, and from the pseudo-OTP address to the image's end there is room for
// 0xFFFF - 0xF01E = 4065 bytes.
constexpr std::uint32_t kImageSize = 0xFFFF;
constexpr std::uint32_t kPseudoOtpAddress = 0xF01E;
constexpr std::uint32_t kImageMarkerAddress = 0xFFFA;
constexpr std::uint8_t kImageMarker[4] = {'2', 'D', 'F', 'U'};
constexpr std::uint32_t kSectorSize = 4096;
constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kReadPiece = 1024;

// Runs `step` until it succeeds (0), at most `attempts` times, pausing after each failure.
// The last result.
template <typename Step>
std::int32_t retried(int attempts, Step step) {
    // The last failure pauses too, so a step that keeps failing under kStepAttempts costs four
    // calls and 1200 ms of pauses. A step is run again from its start and must bear being
    // repeated.
    std::int32_t result = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        result = step();
        if (result == 0) return 0;
        plat::sleepMs(kStepPauseMs);
    }
    return result;
}

// A result that is the count moved: 0 when all of it went, else the result (a short count as
// it is, or -13 when it was 0).
std::int32_t wholeCount(std::int32_t moved, std::uint32_t wanted) {
    // With 2048 wanted, 2048 gives 0, 1000 stays 1000 and a negative code stays itself. A count of
    // 0 has to become -13, since retried() would take a plain 0 for success.
    if (moved == static_cast<std::int32_t>(wanted)) return 0;
    return moved != 0 ? moved : kProgramFailed;
}

// The registers the device's firmware wants set before it is programmed; their results do not
// matter.
void prepareDevice(IVsmAccess& access) {
    struct Write {
        std::uint16_t address;
        Bytes bytes;
    };
    const Write writes[] = {{0x0951, {0x00}},
                            {0x5204, {0x00, 0x00}},
                            {0x5206, {0x00, 0x00}},
                            {0x084C, {0x8B, 0x06}},
                            {0x084E, {0x8B, 0x87}}};
    for (const Write& w : writes) {
        // XdataCommand takes a writable buffer because the same call also reads (second argument 1
        // in VsmProgramOtpBlock), so it gets a copy of the const table's bytes.
        Bytes bytes = w.bytes;
        access.XdataCommand(w.address, 0, bytes.data(), static_cast<std::uint8_t>(bytes.size()));
    }
}

std::optional<Bytes> readWholeOtp(IVsmAccess& access) {
    Bytes otp(kOtpSize);
    // Each attempt reads again from offset 0 over the same buffer, so a short read never leaves
    // its part mixed into an accepted result.
    const std::int32_t result = retried(kStepAttempts, [&] {
        return wholeCount(access.ReadOtpCommand(0, otp.data(), kOtpSize), kOtpSize);
    });
    if (result != 0) return std::nullopt;
    return otp;
}

// The file's contents, at most `limit` bytes; nothing when it cannot be read.
std::optional<Bytes> loadFile(const std::string& path, std::size_t limit) {
    const std::optional<std::string> contents = plat::readFile(path);
    if (!contents) return std::nullopt;
    // Clips without telling the caller. VsmProgramOtp therefore asks for one byte more than it
    // accepts and can see that a file is too long, while VsmProgramSpi gets the first 0xFFFF bytes
    // of a longer file.
    const std::size_t count = std::min(contents->size(), limit);
    return Bytes(contents->begin(), contents->begin() + static_cast<std::ptrdiff_t>(count));
}

// Hands the code back unchanged so that a failing step can log and return in one statement.
std::int32_t flashFailed(std::int32_t code) {
    LogMessage(1, "Programming block to external ROM failed, error %d\n", code);
    return code;
}

// Erases sector by sector from `address`, each sector read back after its erase.
std::int32_t eraseSectors(IVsmAccess& access, std::uint32_t address, std::uint32_t sectors) {
    Bytes readBack(kSectorSize);
    for (std::uint32_t k = 0; k < sectors; ++k) {
        // Sectors follow each other from `address`: with address 0 and k = 3 this is 0x3000.
        const std::uint32_t sector = address + k * kSectorSize;
        const std::int32_t erased = retried(kStepAttempts, [&] { return access.SectorErase(sector); });
        if (erased != 0) {
            LogMessage(1, "Erase sector failed at address %u, error: %d", sector, erased);
            LogMessage(1, "The device may not be in a working state.");
            // The code of the failed erase stays in the log; the caller gets kProgramFailed.
            // Sectors before this one are already erased by then.
            return kProgramFailed;
        }
        // Only whether the sector can be read counts here. A failed read is logged and the loop
        // goes on to the next sector.
        if (VsmReadFlash(&access, kSectorSize, readBack.data(), sector) != 0) {
            LogMessage(1, "After erasing %dth sector of device not \t\t\t\t\t\table to read it\n", static_cast<int>(k));
        }
    }
    return 0;
}

std::int32_t blockErase(IVsmAccess& access) {
    const std::int32_t erased = retried(kStepAttempts, [&] { return access.BlockErase(0); });
    if (erased != 0) LogMessage(1, "ChipErase failed, error %d", erased);
    return erased;
}

}  // namespace

std::int32_t OpenVsmDevice(IVsmAccess* access, const std::string& devicePath) {
    if (access == nullptr || devicePath.empty()) return kNoAccess;
    // Every failed open is followed by a pause, the last one included, so giving up takes 2700 ms
    // of pauses on top of the calls. The code from Open is dropped in favour of kNotOpened.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (access->Open(devicePath.c_str(), 200) == 0) return 0;
        LogMessage(1, "Cannot open device %s", devicePath.c_str());
        plat::sleepMs(kOpenPauseMs);
    }
    return kNotOpened;
}

std::int32_t VsmReadFlash(IVsmAccess* access, std::uint32_t length, std::uint8_t* destination,
                          std::uint32_t address) {
    if (access == nullptr || destination == nullptr || length == 0) return kNoAccess;
    const Bytes zeros(kReadPiece);
    // Reads in pieces of at most 1024 bytes: a length of 2500 becomes 1024, 1024 and 452. When a
    // piece fails, the pieces before it are already in `destination`.
    for (std::uint32_t done = 0; done < length; done += kReadPiece) {
        const std::uint32_t piece = std::min(kReadPiece, length - done);
        // Fills the device's buffer with zeros before each piece. The result is not looked at, so
        // a failed fill does not stop the read.
        access->WriteBuffer(0, zeros.data(), kReadPiece);
        std::int32_t result = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // FastRead reports success as 0, unlike ReadOtpCommand, whose result is a byte count
            // and goes through wholeCount.
            result = access->FastRead(address + done, destination + done, piece);
            if (result == 0) break;
            plat::sleepMs(kStepPauseMs);
        }
        if (result != 0) {
            LogMessage(1, "PageProgram failed at address %ld", static_cast<long>(address + done));
            return result;
        }
    }
    return 0;
}

std::int32_t VsmProgramFlash(IVsmAccess* access, std::uint32_t length, std::uint32_t address,
                             const std::uint8_t* data) {
    if (access == nullptr || data == nullptr) return kNoAccess;
    LogMessage(1, "SPI programming Started");
    // A zero status register lifts block protection on common SPI flash parts, so this comes
    // before every erase and page program below.
    if (const std::int32_t cleared = retried(kStepAttempts, [&] { return access->WriteStatus(0); }); cleared != 0) {
        LogMessage(1, "WriteStatus failed with error: %d\n", cleared);
        return flashFailed(cleared);
    }
    // A working copy, because the bytes to program may grow to whole sectors or be replaced by a
    // full image. From here on the page loop follows work.size(), not `length`.
    Bytes work(data, data + length);
    // Only the exact full size takes the single block erase; a firmware file even one byte shorter
    // is erased sector by sector.
    if (address == 0 && length == kImageSize) {
        if (const std::int32_t erased = blockErase(*access); erased != 0) return flashFailed(erased);
    } else if (address == kPseudoOtpAddress) {
        // Inside a firmware image the block is rewritten with the whole image around it; the
        // image must be read whole before anything is erased.
        std::uint8_t marker[4] = {};
        if (const std::int32_t read = VsmReadFlash(access, 4, marker, kImageMarkerAddress); read != 0) {
            return flashFailed(read);
        }
        if (std::memcmp(marker, kImageMarker, sizeof marker) == 0) {
            Bytes image(kImageSize);
            if (const std::int32_t read = VsmReadFlash(access, kImageSize, image.data(), 0); read != 0) {
                return flashFailed(read);
            }
            // The clamp keeps the copy inside the image: at most 4065 bytes fit behind 0xF01E.
            // Blocks from VsmProgramOtp are at most 2048 bytes and go in whole.
            std::copy_n(data, std::min(length, kImageSize - kPseudoOtpAddress), image.begin() + kPseudoOtpAddress);
            work = std::move(image);
            // The image starts at 0, so the page loop must too; keeping 0xF01E would write the
            // whole image shifted.
            address = 0;
            if (const std::int32_t erased = blockErase(*access); erased != 0) return flashFailed(erased);
        } else {
            // One sector is enough for a block of up to 2048 bytes, which ends by 0xF81E and so
            // stays within 0xF000 to 0xFFFF.
            const std::int32_t erased = retried(kStepAttempts, [&] { return access->SectorErase(kPseudoOtpAddress); });
            if (erased != 0) {
                LogMessage(1, "SectorErase failed at address %u", kPseudoOtpAddress);
                return flashFailed(erased);
            }
        }
    } else {
        // Rounds up to whole sectors: 5000 gives 8192, while 4096 stays 4096 and needs no read.
        // The count starts at `address`, so it matches the flash's sectors when `address` begins
        // one, as the 0 from VsmProgramSpi does.
        const std::uint32_t rounded = (length + kSectorSize - 1) / kSectorSize * kSectorSize;
        if (rounded != length) {
            // The rest of the last sector is written back as it was.
            work.resize(rounded);
            // Has to come before the erase, which wipes these bytes. For 5000 bytes at address 0
            // it fetches the 3192 bytes from 5000 to 8191 in behind the new data.
            if (const std::int32_t read = VsmReadFlash(access, rounded - length, work.data() + length, address + length);
                read != 0) {
                return flashFailed(read);
            }
        }
        if (const std::int32_t erased = eraseSectors(*access, address, rounded / kSectorSize); erased != 0) {
            return flashFailed(erased);
        }
    }
    // Page programs never cross a page: the flash would wrap them onto the page's start.
    for (std::uint32_t done = 0; done < work.size();) {
        const std::uint32_t at = address + done;
        // The first piece runs to the next page boundary and later ones are whole pages: 500 bytes
        // at 0xF01E go out as 226, 256 and 18.
        const std::uint32_t piece = std::min<std::uint32_t>(kPageSize - at % kPageSize,
                                                            static_cast<std::uint32_t>(work.size()) - done);
        const std::int32_t programmed =
            retried(kStepAttempts, [&] { return access->PageProgram(at, work.data() + done, piece); });
        if (programmed != 0) {
            LogMessage(1, "PageProgram failed at address %ld\n", static_cast<long>(at));
            return flashFailed(programmed);
        }
        done += piece;
    }
    return 0;
}

std::int32_t VsmProgramOtpBlock(IVsmAccess* access, const std::string& devicePath, const std::uint8_t* block,
                                std::uint32_t length) {
    if (access == nullptr || block == nullptr) return kNoAccess;
    // The programming call reports no position, so this snapshot is what later shows where in the
    // OTP the block landed.
    const std::optional<Bytes> before = readWholeOtp(*access);
    if (!before) {
        LogMessage(1, "Not able to read OTP, error code is %d\n", kProgramFailed);
        return kProgramFailed;
    }
    const Bytes zeros(kOtpSize);
    if (retried(kStepAttempts, [&] { return wholeCount(access->WriteBuffer(0, zeros.data(), kOtpSize), kOtpSize); }) != 0) {
        // Only logged; programming goes ahead even if the buffer could not be cleared.
        LogMessage(1, "Not able to clear RAM in device %s", devicePath.c_str());
    }
    std::int32_t programmed = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        programmed = access->ProgramOtpCommand(kBlockBufferOffset, block, length);
        if (programmed == 0) break;
        plat::sleepMs(kStepPauseMs);
    }
    if (programmed != 0) {
        std::uint8_t status = 0;
        // Asks the device why programming failed. A full OTP gets its own code; if the status
        // cannot be read, the failure counts as a general one.
        const std::int32_t read = retried(kStepAttempts, [&] { return access->XdataCommand(kOtpStatusAddress, 1, &status, 1); });
        if (read == 0 && (status & kOtpFullBit) != 0) return kOtpFull;
        LogMessage(1, "Not able to program OTP, error code is %d\n", programmed);
        return kProgramFailed;
    }
    const std::optional<Bytes> after = readWholeOtp(*access);
    if (!after) {
        LogMessage(1, "Not able to read OTP after programming OTP\n");
        return kOtpUnreadable;
    }
    // The first changed byte is taken as the block's start: if the snapshots agree up to byte 99
    // and differ at 100, the offset is 100.
    const auto differs = std::ranges::mismatch(*before, *after).in1;
    const auto offset = static_cast<std::uint32_t>(differs - before->begin());
    // Equal snapshots give no position, and the range check keeps the comparison below inside the
    // buffer: offset 2000 with length 100 would end at 2100, past 2048.
    if (differs == before->end() || offset + length > kOtpSize) {
        LogMessage(1, "Not able to determine the configuration block offset in OTP\n");
        return kInvalidBlock;
    }
    if (!std::equal(block, block + length, after->begin() + offset)) {
        LogMessage(1, "Mismatch in data written and read from OTP\n");
        return kMismatch;
    }
    return 0;
}

std::int32_t VsmProgramOtp(std::uint8_t hub, const std::string& configPath) {
    // The record is dereferenced straight away, so `hub` must name a hub that has one.
    HubRecord& record = *GetHubInstance()->GetHubRecord(hub);
    const std::string devicePath = record.devicePath;
    Bytes block;
    if (std::optional<Bytes> loaded = loadFile(configPath, kOtpSize + 1)) {
        block = std::move(*loaded);
    } else {
        // The block stays empty, so a failed load returns through the empty-block check below.
        record.lastError = 0x1000;
        LogMessage(1, "Load binary file failed %d\n", 1);
    }
    // A longer file is no block of this device: nothing is opened for it.
    if (block.size() > kOtpSize) {
        record.lastError = 0x1002;
        LogMessage(1, "Invalid file size %d\n", static_cast<int>(block.size()));
        return kEmptyConfig;
    }
    // A file this device cannot take says so, not as a transfer error.
    if (block.empty()) {
        // Keeps the 0x1000 of a failed load. Both cases return kEmptyConfig, and lastError tells
        // them apart.
        if (record.lastError == 0) record.lastError = 0x1002;
        LogMessage(1, "Both Configuration block size is ZERO(0)\n");
        return kEmptyConfig;
    }
    const std::unique_ptr<IParser> parser(CreateSolviraParser());
    // Checked before the device is opened, so a rejected block leaves the device untouched.
    if (parser->CheckConfigBlock(block.data(), block.size()) != 0) {
        record.lastError = 0x1002;
        LogMessage(1, "Invalid Configuration block\n");
        return kInvalidBlock;
    }
    VsmChannel access(new CVsmAccessImpl);
    LogMessage(1, "Opening device %s", devicePath.c_str());
    if (const std::int32_t opened = OpenVsmDevice(access.get(), devicePath); opened != 0) return opened;
    prepareDevice(*access);
    const auto size = static_cast<std::uint32_t>(block.size());
    std::int32_t result = record.configInSpi != 0
                              ? VsmProgramFlash(access.get(), size, kPseudoOtpAddress, block.data())
                              : VsmProgramOtpBlock(access.get(), devicePath, block.data(), size);
    if (result == 0) {
        LogMessage(0, record.configInSpi != 0 ? "Pseudo OTP Program success\n" : "OTP Program success\n");
        // The reset follows only a successful write. If it fails, the caller gets kResetFailed
        // although the block has been programmed.
        if (access->ResetDevice() != 0) result = kResetFailed;
    } else if (result == kOtpFull) {
        LogMessage(0, "Failed Program: Insufficient OTP space\n");
        // Outgoing codes are narrowed: -6 leaves as -14, and other failures, such as a mismatch
        // (-12), leave as -13. The log keeps the code from before the change.
        result = kOtpUnreadable;
    } else {
        LogMessage(0, "Failed Program: %d\n", result);
        result = kProgramFailed;
    }
    return result;
}

std::int32_t VsmProgramSpi(const std::string& devicePath, const std::string& firmwarePath) {
    const std::optional<Bytes> image = loadFile(firmwarePath, kImageSize);
    if (!image) {
        LogMessage(1, "Load binary file failed %d\n", 1);
        return kFirmwareNotLoaded;
    }
    if (image->empty()) {
        LogMessage(1, "Binary file size is 0");
        // Shares -6 with a full OTP; here it means an empty file.
        return kOtpFull;
    }
    VsmChannel access(new CVsmAccessImpl);
    LogMessage(1, "Opening device %s", devicePath.c_str());
    if (const std::int32_t opened = OpenVsmDevice(access.get(), devicePath); opened != 0) return opened;
    // Keeps the device's main-loop ring oscillator running while the flash is busy.
    std::uint8_t keepRunning = 0x80;
    // Sent after the open and before the flash work it is meant to cover. A failure is logged and
    // programming continues.
    if (retried(kStepAttempts, [&] { return access->XdataCommand(0x0950, 0, &keepRunning, 1); }) != 0) {
        LogMessage(1, "Not able to prevent main loop ring oscillator from\t\t\t\tstopping for device %s",
                   devicePath.c_str());
    }
    prepareDevice(*access);
    // The result goes back as it is, without the narrowing VsmProgramOtp does, and no reset
    // follows.
    const std::int32_t result =
        VsmProgramFlash(access.get(), static_cast<std::uint32_t>(image->size()), 0, image->data());
    LogMessage(1, result != 0 ? "SPI program failed (%x)\n" : "SPI program success(%x)\n", result);
    return result;
}
