// Writing a firmware image into the SPI flash beside a hub, and proving it by reading it back.
// The 16-bit families run a fixed command script through the pass-through; the 32-bit families
// work from what the detection learnt of the part. Every transaction and every wait counts: the
// first that fails ends the write, leaves pass-through and gives 0x1003.

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/SpiFlash.h"
#include "platform/Time.h"

namespace {

// Gets a hub to run from ROM, merges a configuration block into the image when asked, then erases,
// programs and reads back the flash. WriteSPIFlashFromFile loads and checks a file and calls the
// image form of WriteSPIFlash, which prepares the hub and hands over to the family's
// SpiFlashWriter; the other form rewrites just the sectors a byte range touches. The writers
// return an error code with 0 for success, whereas the WriteSPIFlash functions return 1 for
// success and leave the code in lastError. A restart may change the hub's index, so both forms
// take it by reference and fetch the record after startFromRom.
CHubClassVirtual& hubs() { return *GetHubInstance(); }

constexpr std::uint32_t kReadBackSize = 0x42000;
// Used in two ways: an image ending beyond it makes the 16-bit script begin with a chip erase, and
// the 32-bit writer erases the two sectors at 0x40000 and 0x41000 as configuration content.
constexpr std::uint32_t kLargeImage = 0x40000;
constexpr HubErrorCode kTooSmall = 8;
constexpr HubErrorCode kNotFoundAgain = 1;
const char* const kMergeFile = "bMergeFile.bin";

// The families written by SpiFlashWriter32. WriteSPIFlash skips its IdentifySpiFlash step for
// them, as their writer runs its own detection.
bool wide(const HubRecord& record) {
    return record.familyCode == kFamilyQH65XX || record.familyCode == kFamilyQH17XX;
}

// A text shorter than the prefix compares unequal, so a short part name simply gives false.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Data bytes per program command; 0x80 needs both the revision 0x0108 and a low asicType byte of
// 2. Both sizes divide the usual 256-byte flash page, so chunks that start on a page boundary do
// not cross one.
std::uint32_t chunkSize(const HubRecord& record) {
    return record.firmwareRevision == 0x0108 && (record.asicType & 0xFF) == 2 ? 0x80 : 0x100;
}

// A 24-bit address, highest byte first: 0x02 with 0x012345 becomes 02 01 23 45. The casts drop
// higher bits, so addresses have to stay below 16 MB.
std::array<std::uint8_t, 4> addressed(std::uint8_t opcode, std::uint32_t address) {
    return {opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

// Reads [start, start + length) back and compares it with the image. 0 or 0x100B.
HubErrorCode verify(HubRecord& record, const std::uint8_t* image, std::uint32_t start,
                    std::uint32_t length) {
    // The reader may fill more than was asked for, hence the 0x400 spare bytes; a length of
    // 0x42000 gives a buffer of 0x42400.
    std::vector<std::uint8_t> readBack(std::max(kReadBackSize, length + 0x400), 0xCC);
    plat::sleepMs(5);
    // A failed read and a difference give the same code. ReadSPIRange takes pass-through for
    // itself, so the writers leave it before they call this.
    if (ReadSPIRange(record.index, readBack.data(), start, start + length) == 0 ||
        !std::equal(image, image + length, readBack.begin())) {
        return spi_error::kVerifyFailed;
    }
    return 0;
}

// ---- the 16-bit script

class Script16 {
public:
    // One ok_ flag serves the whole run: once a step has failed, send() and read() do nothing
    // more, so a writer can list its steps without checking each and ask ok() once at the end.
    // Pass-through has to be on while the script runs.
    explicit Script16(HubRecord& record) : record_(record) {}

    bool ok() const { return ok_; }

    // `total` may exceed the command: the ID read hands over one byte with a total of 4, and
    // read() then fetches the reply of that transfer.
    void send(std::span<const std::uint8_t> bytes, std::uint32_t total) {
        if (ok_) ok_ = SpiSendPlain(record_, bytes, total);
    }
    // reply_ holds 4 bytes, which is the limit for `length`; the longest read in this script is
    // the 4 bytes of the ID.
    void read(std::uint32_t length) {
        if (ok_) ok_ = SpiFetch(record_, reply_.data(), length);
    }
    // Flash parts drop the write-enable latch when an erase or page program ends, so this goes
    // ahead of each of them.
    void writeEnable() {
        const std::uint8_t command[1] = {0x06};
        send(command, 1);
    }
    // Asks until bit 0 of the status clears.
    void poll() {
        send(kReadStatus, 3);
        // again() is asked only while the part is still busy. When it gives up, its false is
        // assigned to ok_, which ends the loop and fails the whole script. Byte 0 of the reply
        // arrives under the opcode, so the status is in reply_[1].
        SpiBusyWait wait;
        do {
            send(kReadStatus, 3);
            read(3);
        } while (ok_ && (reply_[1] & 0x01) != 0 && (ok_ = wait.again()));
        read(2);
    }
    // Asks until the part is neither busy nor protected.
    void pollReady() {
        // 0x2D covers bits 0, 2, 3 and 5: a status of 0x1C leaves 0x0C and is asked again, 0x02
        // leaves 0 and ends the loop. Bit 1, the write-enable latch, must stay out of the mask
        // because programWords calls this right after writeEnable().
        SpiBusyWait wait;
        do {
            send(kReadStatus, 2);
            read(2);
        } while (ok_ && (reply_[1] & 0x2D) != 0 && (ok_ = wait.again()));
    }
    // A chip erase wins when both arguments are given. The closing poll() holds the script until
    // the erase has ended, since a busy part ignores the next command.
    void erase(std::optional<std::uint8_t> chipErase, std::optional<std::uint32_t> block) {
        writeEnable();
        poll();
        if (chipErase) {
            send(std::span(&*chipErase, 1), 1);
        } else {
            // A step with nothing to erase still clocks its four bytes: zeros, which no part takes.
            const std::array<std::uint8_t, 4> command =
                block ? addressed(0xD8, *block) : std::array<std::uint8_t, 4>{};
            send(command, 4);
        }
        poll();
    }

    void programPages(const std::uint8_t* image, std::uint32_t start, std::uint32_t end,
                      std::uint32_t chunk) {
        // One buffer serves all chunks. A shorter last chunk leaves old bytes behind it, which
        // first(length + 4) keeps from being sent.
        std::vector<std::uint8_t> command(chunk + 4);
        // Start 0, end 0x250 and chunk 0x100 give lengths of 0x100, 0x100 and 0x50. `start` has to
        // lie on a chunk boundary, or the part would wrap around inside a page. Waiting for the
        // last page is left to the caller's poll().
        for (std::uint32_t address = start; ok_ && address < end; address += chunk) {
            const std::uint32_t length = std::min(chunk, end - address);
            // The previous page has to be finished before the write enable, which a busy part
            // would ignore.
            pollReady();
            writeEnable();
            send(kReadStatus, 2);
            read(2);
            const std::array<std::uint8_t, 4> head = addressed(0x02, address);
            std::copy(head.begin(), head.end(), command.begin());
            std::copy_n(image + (address - start), length, command.begin() + 4);
            send(std::span(command).first(length + 4), length + 4);
        }
    }

    // Programs two bytes per command: only the first carries an address, and the part counts up by
    // itself from there. Five bytes take three commands, for offsets 0, 2 and 4.
    void programWords(const std::uint8_t* image, std::uint32_t start, std::uint32_t end) {
        for (std::uint32_t address = start; ok_ && address < end; address += 2) {
            const std::uint8_t first = image[address - start];
            // An odd length is filled up with 0xFF, which leaves an erased byte as it is.
            const std::uint8_t second = address + 1 < end ? image[address + 1 - start] : 0xFF;
            if (address == start) {
                writeEnable();
                pollReady();
                std::array<std::uint8_t, 6> command{};
                const std::array<std::uint8_t, 4> head = addressed(0xAD, address);
                std::copy(head.begin(), head.end(), command.begin());
                command[4] = first;
                command[5] = second;
                send(command, 6);
            } else {
                pollReady();
                const std::uint8_t command[3] = {0xAD, first, second};
                send(command, 3);
            }
        }
        // Write disable is what ends the auto-increment mode on such parts.
        const std::uint8_t writeDisable[1] = {0x04};
        send(writeDisable, 1);
        pollReady();
    }

private:
    // The second byte only keeps the clock running while the status comes in.
    static constexpr std::uint8_t kReadStatus[2] = {0x05, 0x00};
    HubRecord& record_;
    bool ok_ = true;
    std::array<std::uint8_t, 4> reply_{};
};

// The 64 KB block erases of the script, by where the image lies; nothing for a step that stays
// unset.
std::vector<std::optional<std::uint32_t>> eraseSteps(bool scriptA, std::uint32_t start,
                                                     std::uint32_t end, bool erase) {
    using Steps = std::vector<std::optional<std::uint32_t>>;
    const std::nullopt_t unset = std::nullopt;
    // Script A gets six entries and the other script four in every case, as erase() runs the unset
    // ones too. The tests depend on their order: a start at 0x10000 or above is settled first,
    // then an end past 0x10000. An image from 0 that ends exactly at 0x10000 falls through to the
    // test of `erase`.
    if (start >= 0x10000) {
        return scriptA ? Steps{unset, unset, unset, unset, unset, 0x10000u}
                       : Steps{unset, 0x10000u, unset, unset};
    }
    if (end > 0x10000) {
        return scriptA ? Steps{0u, 0x2000u, 0x4000u, 0x6000u, 0x8000u, 0x10000u}
                       : Steps{0u, 0x10000u, 0x20000u, 0x30000u};
    }
    // The image ends within the first 64 KB, yet a requested erase also takes the step at 0x10000;
    // without the request that step stays unset.
    if (erase) {
        return scriptA ? Steps{0u, 0x2000u, 0x4000u, 0x6000u, 0x8000u, 0x10000u}
                       : Steps{0u, 0x10000u, unset, unset};
    }
    return scriptA ? Steps{0u, 0x2000u, 0x4000u, 0x6000u, 0x8000u, unset}
                   : Steps{0u, unset, unset, unset};
}

// Leaves pass-through after a writer's steps: 0x1008 when leaving failed and nothing before.
HubErrorCode leave(HubRecord& record, HubErrorCode result) {
    // The call stands first in the condition, so pass-through is left even after a failed step,
    // while the earlier code is kept.
    if (!SpiLeavePassThrough(record) && result == 0) return spi_error::kExitFailed;
    return result;
}

// The merged image of `helper`'s family: the block goes into the image's configuration area,
// by way of "bMergeFile.bin". False (logged) when that failed.
bool mergeInto(std::uint8_t hub, std::uint8_t* image, const std::uint8_t* block,
               std::int32_t erase, std::uint32_t blockLength, const ServicesHelp& helper) {
    if (MergeConfigBlock(hub, image, block, erase, static_cast<std::uint16_t>(blockLength)) == 0) {
        LogMessage(3, "Failed to Merge File");
        return false;
    }
    const std::string path = GetCurrentDirWithSlash() + kMergeFile;
    std::vector<std::uint8_t> work(helper.m_mergedImageSize);
    std::uint32_t read = 0;
    // A file shorter than the merged image counts as failed, because the rest of `work` would
    // still be zeros.
    const bool loaded = ReadBinfile(path, work, read) != 0 && read == helper.m_mergedImageSize;
    // Removed before the result is looked at, so that neither outcome leaves a file a later merge
    // could mistake for its own.
    std::remove(path.c_str());
    if (!loaded) {
        LogMessage(3, "Failed to Read binary file with config and Serial Number\n");
        return false;
    }
    // Overwrites m_mergedImageSize bytes however short the firmware was, so the caller's buffer
    // needs at least that much room.
    std::copy(work.begin(), work.end(), image);
    return true;
}

}  // namespace

// Returns 0 or an error code, which the callers store in lastError. The order is fixed: enter,
// identify, lift the protection, erase, program, leave, read back.
std::int32_t SpiFlashWriter16(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                              std::uint32_t start, std::uint32_t length) {
    HubRecord& r = *record;
    if (hubs().SpiPassthroughEnterExit(record, 1) == 0) return static_cast<std::int32_t>(spi_error::kEnterFailed);
    std::string name;
    if (const std::int32_t code = IdentifySpiFlash(record, name, 1, 0, 0); code != 0) {
        SpiLeavePassThrough(*record);
        return code;
    }
    const bool scriptA = startsWith(name, "KSF98QF");
    // Names that begin with KSF98QF748 are refused unless the name is exactly KSF98QF748B; other
    // KSF98QF parts go on with script A.
    if (scriptA && startsWith(name, "KSF98QF748") && name != "KSF98QF748B") {
        SpiLeavePassThrough(*record);
        return static_cast<std::int32_t>(spi_error::kNotSupported);
    }
    SetSpiPartFlag(name, record);
    const bool words = SpiInfoOf(r).aaiProgram == 1;
    const std::uint32_t end = start + length;

    Script16 script(r);
    const std::uint8_t readId[1] = {0x9F};
    script.send(readId, 4);
    script.read(4);
    script.writeEnable();
    script.poll();
    // Lifts the block protection, by command 0x98 for script A and by writing 0 to the status
    // register otherwise. On a part left protected, erases have no effect and pollReady() would
    // wait on the protection bits until it gives up.
    if (scriptA) {
        const std::uint8_t unlock[1] = {0x98};
        script.send(unlock, 1);
    } else {
        const std::uint8_t clearStatus[2] = {0x01, 0x00};
        script.send(clearStatus, 2);
    }
    script.poll();
    // kSpiRangeErased says the caller has erased its sectors already. A block erase here would
    // also take neighbouring data that is not in `image`.
    if (erase != kSpiRangeErased) {
        const auto steps = eraseSteps(scriptA, start, end, erase != 0);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            std::optional<std::uint8_t> chipErase;
            // An end of 0x41000 turns the first step into a chip erase, and the remaining steps
            // still run after it; an end of exactly 0x40000 does not.
            if (i == 0 && end > kLargeImage) chipErase = scriptA ? 0xC7 : 0x60;
            script.erase(chipErase, steps[i]);
        }
    }
    if (scriptA) script.poll();
    script.writeEnable();
    script.poll();
    if (words) {
        script.programWords(image, start, end);
    } else {
        script.programPages(image, start, end, chunkSize(r));
    }
    script.poll();
    // Pass-through is left before verify(), and a failed step or a failed exit skips the
    // read-back.
    const HubErrorCode result = leave(r, script.ok() ? 0 : spi_error::kStepFailed);
    if (result != 0) return static_cast<std::int32_t>(result);
    return static_cast<std::int32_t>(verify(r, image, start, length));
}

// Same contract as the 16-bit writer, but the command choice and the exit mode come from what
// DetectSpiFlash finds.
std::int32_t SpiFlashWriter32(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                              std::uint32_t start, std::uint32_t length) {
    HubRecord& r = *record;
    if (hubs().SpiPassthroughEnterExit(record, 1) == 0) return static_cast<std::int32_t>(spi_error::kEnterFailed);
    const bool fromRom = r.runningFromSpi == 0;
    // 0xFF takes a part out of SQI mode, so that the detection starts in single SPI.
    if (fromRom && !SpiSendByte(r, 0xFF)) {
        SpiLeavePassThrough(*record);
        return static_cast<std::int32_t>(spi_error::kStepFailed);
    }
    if (DetectSpiFlash(r.index) == 0) {
        if (fromRom) SpiPassThruExit(record, SpiInfoOf(r).interfaceMode);
        return static_cast<std::int32_t>(r.lastError);
    }
    // Filled by the detection just above; the opcode choice and the exit below depend on it.
    const SpiFlashInfo& info = SpiInfoOf(r);
    bool done = true;
    if (erase != kSpiRangeErased) {
        // Without this an image that ends below 0x40000 would leave the old configuration in
        // place: with erase 0 and a length of 0x20000 only the range from 0 to 0x1FFFF is asked
        // for.
        if (erase != 0) {
            done = hubs().SpiEraseSector(record, kLargeImage) != 0 &&
                   hubs().SpiEraseSector(record, kLargeImage + 0x1000) != 0;
            if (!done) LogMessage(3, "Failed to Erase Configuration content");
        }
        done = done && SpiEraseRange(record, start, length);
    }
    const std::uint32_t chunk = chunkSize(r);
    std::vector<std::uint8_t> command(chunk + 4);
    // A chunk is write enable, program, wait. The wait comes last, so the part is ready when the
    // loop ends and pass-through can be left.
    for (std::uint32_t address = start; done && address < start + length; address += chunk) {
        const std::uint32_t size = std::min(chunk, start + length - address);
        // With aaiProgram set, the whole chunk follows a single 0xAD head and goes out through
        // SpiWrite; otherwise it is an ordinary page program.
        const std::array<std::uint8_t, 4> head = addressed(info.aaiProgram != 0 ? 0xAD : 0x02, address);
        std::copy(head.begin(), head.end(), command.begin());
        std::copy_n(image + (address - start), size, command.begin() + 4);
        done = SpiSendByte(r, 0x06);
        if (done && info.aaiProgram != 0) {
            done = hubs().SpiWrite(record, 0, command.data(), size + 4,
                                   static_cast<std::uint16_t>(size + 4)) != 0;
        } else if (done) {
            done = SpiSend(r, std::span(command).first(size + 4), size + 4);
        }
        done = done && SpiWaitReady(record);
    }
    HubErrorCode result = done ? 0 : spi_error::kStepFailed;
    // The exit is tried after a failed step as well, and the step's code is then kept.
    if (fromRom && !SpiPassThruExit(record, info.interfaceMode) && result == 0) {
        result = spi_error::kExitFailed;
    }
    if (result != 0) return static_cast<std::int32_t>(result);
    return static_cast<std::int32_t>(verify(r, image, start, length));
}

// Families without an override are written by the 16-bit script.
std::int32_t ServicesHelp::SpiFlashWriter(HubRecord* record, std::int32_t erase,
                                          const std::uint8_t* image, std::uint32_t start,
                                          std::uint32_t length) {
    return SpiFlashWriter16(record, erase, image, start, length);
}

std::int32_t CHubQH65XXServicesHelp::SpiFlashWriter(HubRecord* record, std::int32_t erase,
                                                    const std::uint8_t* image, std::uint32_t start,
                                                    std::uint32_t length) {
    return SpiFlashWriter32(record, erase, image, start, length);
}

std::int32_t CHubQH17XXServicesHelp::SpiFlashWriter(HubRecord* record, std::int32_t erase,
                                                    const std::uint8_t* image, std::uint32_t start,
                                                    std::uint32_t length) {
    return SpiFlashWriter32(record, erase, image, start, length);
}

// Returns 0 for success, or the code that is also left in lastError. It takes the stored image out
// of use and resets the hub; waiting for the hub and opening it again is the caller's part.
std::int32_t EraseSPISignature(std::uint8_t hub) {
    LogMessage(3, "Erasing the SPI signature");
    HubRecord& record = *RecordOf(hub);
    ServicesHelp* const helper = record.familyHelper;
    if (helper == nullptr || helper->InvalidateSPIImage(hub) == 0) {
        record.lastError = spi_error::kSignatureEraseFailed;
        return static_cast<std::int32_t>(spi_error::kSignatureEraseFailed);
    }
    // Cleared so that a code found after the reset comes from the reset. Such a code is kept, and
    // kSignatureEraseFailed fills in only when the reset failed without one.
    record.lastError = 0;
    const std::int32_t reset = record.enabledThroughFilter != 0 ? helper->ResetHubViaVsm(hub)
                                                                : helper->ResetHub(hub);
    // A hub that did not restart still runs from the flash that is about to be written.
    if (reset == 0 && record.lastError == 0) record.lastError = spi_error::kSignatureEraseFailed;
    return static_cast<std::int32_t>(record.lastError);
}

// Writes to the hub's memory and does not restart it. The four-byte mark goes first, and the
// second write is not tried if that fails; 1 means both were accepted.
std::int32_t ForceBootFromRom(HubRecord* record) {
    const std::uint8_t mark[4] = {'D', 'S', 'P', 'I'};
    const std::uint8_t fromRom = 8;
    if (hubs().WriteMemory32(record, 0xBFD227EC, mark, 4, nullptr) != 0 &&
        hubs().WriteMemory32(record, 0xBFD1DA1C, &fromRom, 1, nullptr) != 0) {
        return 1;
    }
    LogMessage(3, "Force Boot From ROM Failed\n");
    return 0;
}

namespace {

// A hub running from its flash is made to start from ROM first, awaited and opened again:
// `hub` then becomes the index it came back under. False (the code in the last error) when that
// failed.
bool startFromRom(std::uint8_t& hub, std::int32_t timeoutMs) {
    HubRecord* record = RecordOf(hub);
    // Noted on the record of the index passed in, before a restart can change what runningFromSpi
    // says.
    record->configInSpi = record->runningFromSpi;
    if (record->runningFromSpi == 0) return true;
    LogMessage(3, "Code is running from SPI");
    if (const std::int32_t code = EraseSPISignature(hub); code != 0) {
        record->lastError = static_cast<HubErrorCode>(code);
        LogMessage(3, "SPI Erase Failed\n");
        return false;
    }
    // May change `hub`, so the record is fetched again below; the old pointer belongs to the
    // former index.
    if (!ReopenAfterRestart(hub, timeoutMs)) return false;
    record = RecordOf(hub);
    // A 32-bit part may still be in SQI mode from the firmware.
    if (wide(*record)) SpiSendByte(*record, 0xFF);
    return true;
}

}  // namespace

// `image` is also an output: a merge overwrites it with m_mergedImageSize bytes. `block` is used
// only when blockFileOnly is 1 and the family is QH9207, QH65XX or QH17XX; otherwise it may be
// null and the image is written as it stands.
std::int32_t WriteSPIFlash(std::uint8_t* image, std::uint8_t& hub, const std::uint8_t* block,
                           std::int32_t timeoutMs, std::int32_t erase, std::uint32_t blockLength,
                           std::uint32_t imageLength) {
    if (!startFromRom(hub, timeoutMs)) return 0;
    HubRecord* record = RecordOf(hub);
    ServicesHelp* const helper = record->familyHelper;
    if (helper == nullptr) {
        record->lastError = hub_error::kNotSupported;
        return 0;
    }
    std::uint32_t length = imageLength;
    if (record->blockFileOnly == 1 && record->familyCode == kFamilyQH9207) {
        // Cleared before the merge is tried, so even after a failure the next write does not merge
        // unless asked again.
        record->blockFileOnly = 0;
        if (!mergeInto(hub, image, block, erase, blockLength, *helper)) return 0;
        length = helper->m_mergedImageSize;
    } else if (record->blockFileOnly == 1 && wide(*record)) {
        record->blockFileOnly = 0;
        if (hubs().SpiPassthroughEnterExit(record, 1) == 0) {
            record->lastError = spi_error::kEnterFailed;
            return 0;
        }
        // The detection tells the readers how to reach the part. They take pass-through (and
        // SQI mode) themselves, so it is left before the merge reads the stored area, with hub
        // and part back in single SPI, where the writer's detection starts from.
        const bool detected = DetectSpiFlash(hub) != 0;
        // Left before either result is judged, so a failed detection does not keep the hub in
        // pass-through.
        const bool left = SpiPassThruExit(record, SpiInfoOf(*record).interfaceMode);
        if (!detected) return 0;
        if (!left) {
            record->lastError = spi_error::kExitFailed;
            return 0;
        }
        if (!mergeInto(hub, image, block, erase, blockLength, *helper)) return 0;
        length = helper->m_mergedImageSize;
    }
    // Identifies the part up front so that an absent and an unsupported flash are logged apart.
    // SpiFlashWriter16 identifies it again in a pass-through session of its own.
    if (!wide(*record)) {
        if (hubs().SpiPassthroughEnterExit(record, 1) == 0) {
            record->lastError = spi_error::kEnterFailed;
            LogMessage(3, "SPI pass thru enter failed\n");
            SpiLeavePassThrough(*record);
            return 0;
        }
        std::string name;
        const std::int32_t identified = SpiSendByte(*record, 0xFF)
                                            ? IdentifySpiFlash(record, name, 1, 0, 0)
                                            : static_cast<std::int32_t>(spi_error::kStepFailed);
        // Stored before leaving, so an exit failure replaces it as the reported code.
        record->lastError = static_cast<HubErrorCode>(identified);
        if (!SpiLeavePassThrough(*record)) {
            record->lastError = spi_error::kExitFailed;
            LogMessage(3, "SPI pass thru exit failed\n");
            return 0;
        }
        if (identified == static_cast<std::int32_t>(spi_error::kUnsupported)) {
            LogMessage(3, "Unsupported SPI interface/ No Flash present");
        } else if (identified == static_cast<std::int32_t>(spi_error::kAbsent)) {
            LogMessage(3, "No SPI Flash present %d\n", identified);
        }
        if (identified != 0) return 0;
    }
    // `length` is the merged size when a block went in, otherwise imageLength. `erase` is reduced
    // to 0 or 1 here; kSpiRangeErased is passed by the sector form below.
    const std::int32_t written = helper->SpiFlashWriter(record, erase != 0 ? 1 : 0, image, 0, length);
    record->lastError = static_cast<HubErrorCode>(written);
    if (written != 0) {
        LogMessage(3, "SPI Flash Writer Error code %x", static_cast<unsigned>(written));
        return 0;
    }
    LogMessage(3, "SPI Flash Programming Passed ");
    return 1;
}

// Changes `count` bytes at `start` and keeps the rest of the sectors they touch.
std::int32_t WriteSPIFlash(const std::uint8_t* data, std::uint8_t& hub, std::int32_t timeoutMs,
                           std::uint32_t start, std::uint32_t count) {
    constexpr std::uint32_t kSector = 0x1000;
    if (!startFromRom(hub, timeoutMs)) return 0;
    HubRecord* const record = RecordOf(hub);
    ServicesHelp* const helper = record->familyHelper;
    if (helper == nullptr) {
        record->lastError = hub_error::kNotSupported;
        return 0;
    }
    // The sectors the bytes touch, read whole (the reader fills whole 1 KB pieces and one byte
    // more), the bytes put in, the sectors erased and written back.
    const std::uint32_t first = start / kSector * kSector;
    // Start 0x1F80 with count 0x100 gives first 0x1000 and last 0x3000: two sectors, with the data
    // placed at offset 0xF80 of the buffer.
    const std::uint32_t last = (start + count + kSector - 1) / kSector * kSector;
    std::vector<std::uint8_t> sectors(last - first + 0x400 + 1);
    // Has to succeed before the first erase, because from then on `sectors` holds the only copy of
    // the neighbouring bytes.
    if (ReadSPIRange(hub, sectors.data(), first, last) == 0) return 0;
    std::copy_n(data, count, sectors.begin() + (start - first));
    for (std::uint32_t sector = first; sector < last; sector += kSector) {
        if (hubs().SpiEraseSector(record, sector) == 0) {
            record->lastError = spi_error::kStepFailed;
            LogMessage(3, "SPI Flash Writer Error code %x", static_cast<unsigned>(record->lastError));
            return 0;
        }
    }
    // The sectors are blank by now and `first` is a multiple of 0x1000, which gives the writer the
    // page-aligned start it needs.
    const std::int32_t written =
        helper->SpiFlashWriter(record, kSpiRangeErased, sectors.data(), first, last - first);
    record->lastError = static_cast<HubErrorCode>(written);
    if (written != 0) {
        LogMessage(3, "SPI Flash Writer Error code %x", static_cast<unsigned>(written));
        return 0;
    }
    LogMessage(3, "SPI Flash Programming Passed ");
    return 1;
}

std::int32_t WriteSPIFlashFromFile(const std::string& path, std::uint8_t hub,
                                   std::int32_t timeoutMs, std::int32_t erase) {
    HubRecord& record = *RecordOf(hub);
    record.lastError = 0;
    // Copied before the write, since the lookup at the end needs it even when the hub has moved to
    // another index.
    const std::string chain = record.portChain;
    ServicesHelp* const helper = record.familyHelper;
    if (helper == nullptr) {
        record.lastError = hub_error::kNotSupported;
        return 0;
    }
    const std::uint32_t merged = helper->m_mergedImageSize;
    if (path.empty()) {
        record.lastError = spi_error::kFileNotLoaded;
        LogMessage(3, "Cannot not open OTP config File %s\n", path.c_str());
        return 0;
    }
    // One byte more than a merged image, so a longer file is refused rather than cut.
    std::vector<std::uint8_t> buffer(merged + 1, 0x00);
    std::uint32_t size = 0;
    if (ReadBinfile(path, buffer, size) == 0) {
        record.lastError = spi_error::kFileNotLoaded;
        LogMessage(3, "Load binary file failed %d\n", 1);
        return 0;
    }
    // A QH65XX file of 0x1FFFE bytes is accepted and one of 0x1FFFD is refused with code 8; other
    // families may fall two bytes short of m_firmwareSize.
    const std::uint32_t smallest = record.familyCode == kFamilyQH65XX ? 0x1FFFE : helper->m_firmwareSize - 2;
    HubErrorCode sizeError = 0;
    if (size == 0 || size > merged) {
        sizeError = spi_error::kBadFileSize;
    } else if (size < smallest) {
        sizeError = kTooSmall;
    }
    if (sizeError != 0) {
        record.lastError = sizeError;
        LogMessage(3, "Invalid file size %d\n", static_cast<int>(size));
        return 0;
    }
    std::uint8_t current = hub;
    // A file of exactly the merged size covers the configuration area too, so the erase is forced
    // on whatever the caller asked for.
    if (WriteSPIFlash(buffer.data(), current, nullptr, timeoutMs, size == merged ? 1 : erase, 0, size) == 0) {
        LogMessage(3, "SPI Flash Writer Error code %x", static_cast<unsigned>(RecordOf(current)->lastError));
        // The caller knows only the index it passed, so the code is copied to that record when the
        // hub has moved.
        if (current != hub) record.lastError = RecordOf(current)->lastError;
        return 0;
    }
    const std::optional<std::uint8_t> found = FindHubByPortChain(chain);
    if (!found) {
        RecordOf(current)->lastError = kNotFoundAgain;
        LogMessage(3, "Unable to reset the device");
        return 0;
    }
    // The helper is taken from the found index, and a missing one counts as a failed reset.
    ServicesHelp* const foundHelper = RecordOf(*found)->familyHelper;
    // The new firmware only counts once the hub has restarted into it.
    return foundHelper != nullptr && foundHelper->ResetHub(*found) != 0 ? 1 : 0;
}
