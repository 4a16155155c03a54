// Reading a range of a hub's SPI flash. While the hub runs from ROM the flash is read with fast
// reads through the SPI pass-through (slot 1); while it runs its firmware from the flash, the
// flash is read as the hub sees it: as code memory, through the memory-mapped window, or by a
// program loaded into the RAM of the first generation.

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/ramprograms/RamPrograms.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/SpiFlash.h"
#include "platform/Time.h"

namespace {

// Fetches flash bytes by the route the hub's present state allows. ReadSPIRange is the entry: it
// calls ReadSPIFlash, which picks a road by the low byte of asicType, or the helper's
// ReadSPIFlashPassThru, which enters pass-through, readies the part, reads in 512-byte steps and
// leaves again. These routes return 0 for success or an error code, which ReadSPIRange turns into
// 1 or 0. HubRecord and its SpiFlashInfo carry the shared state, such as lastError and the layout
// SpiFastRead goes by. Most routes store whole pieces, so the destination needs room beyond the
// range.
CHubClassVirtual& hubs() { return *GetHubInstance(); }

constexpr std::uint32_t kPiece = 1024;
constexpr std::uint32_t kFastReadData = 512;
// The first address that no longer fits the 16-bit address of ReadCodeMemory; from here on
// ReadCodeMemoryAlt is used, with addresses counted from 0 again.
constexpr std::uint32_t kCodeMemoryTop = 0x10000;
constexpr std::uint32_t kMappedFlash = 0xBFE00000;
constexpr HubErrorCode kBadRange = 2;
constexpr std::uint8_t kSelectWindow = 0x0A;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Hands back the code it stores, so that a caller can record and return in one expression. It is
// also called with 0, which clears lastError after a read that went well.
HubErrorCode failed(HubRecord& record, HubErrorCode code) {
    record.lastError = code;
    return code;
}

// ---- the roads of a hub running from its flash

HubErrorCode readCodeMemory(HubRecord& record, std::uint8_t* destination, std::uint32_t start,
                            std::uint32_t end) {
    std::array<std::uint8_t, kPiece> piece{};
    std::uint32_t address = start;
    if (address < kCodeMemoryTop) {
        hubs().SendVendorCommand(&record, kSelectWindow, 2, 0);
        for (; address < kCodeMemoryTop && address <= end;) {
            // The end address is inclusive, hence the + 1, and a piece must not cross 0x10000,
            // where the other read call takes over. From 0xFE00 to 0x103FF the first piece has 512
            // bytes and the next loop reads the remaining 1024.
            const std::uint32_t length = std::min({kPiece, end - address + 1, kCodeMemoryTop - address});
            piece.fill(0xCC);
            record.lastError = hubs().ReadCodeMemory(record.index, static_cast<std::uint16_t>(address),
                                                     piece.data(), length, nullptr);
            if (record.lastError != 0) break;
            std::copy_n(piece.begin(), length, destination + (address - start));
            address += length;
        }
        // Also reached when a read broke off the loop, so the selection made before it is undone
        // on failure too.
        hubs().SendVendorCommand(&record, kSelectWindow, 0, 0);
    }
    // Continues at the address where the first loop stopped, or at start when that lies above the
    // limit. After a failed piece, or when the range ended below 0x10000, it does not run.
    for (; record.lastError == 0 && address <= end && address >= kCodeMemoryTop;) {
        const std::uint32_t length = std::min(kPiece, end - address + 1);
        piece.fill(0xCC);
        record.lastError = hubs().ReadCodeMemoryAlt(
            &record, static_cast<std::uint16_t>(address - kCodeMemoryTop), piece.data(), length,
            nullptr);
        if (record.lastError != 0) break;
        std::copy_n(piece.begin(), length, destination + (address - start));
        address += length;
    }
    if (record.lastError != 0) LogMessage(3, "ReadSPIFlash : Failed, Device_Read_Code_Memory");
    return record.lastError;
}

HubErrorCode readMapped(HubRecord& record, std::uint8_t* destination, std::uint32_t start,
                        std::uint32_t end) {
    std::array<std::uint8_t, kPiece> piece{};
    // Each step reads and stores a full 1024 bytes, whatever is left of the range: from 0 to 1500
    // it writes 2048 bytes, and the destination has to hold them.
    for (std::uint32_t address = start; address < end; address += kPiece) {
        piece.fill(0xCC);
        // A piece that cannot be read ends the read: the caller must not take the fill for data.
        if (hubs().ReadMemory32(&record, kMappedFlash + address, piece.data(), kPiece, nullptr) == 0) {
            // A more exact code left in lastError is kept. Otherwise a transfer error is set,
            // because returning 0 would tell the caller that the read succeeded.
            return record.lastError != 0 ? record.lastError : failed(record, hub_error::kTransferError);
        }
        // Since lastError is also the return value, an old code must not outlast a piece that was
        // read.
        record.lastError = 0;
        std::copy(piece.begin(), piece.end(), destination + (address - start));
    }
    return record.lastError;
}

// The parameter block of the RAM read program: where to read, where to put it, and the code bank
// that shows that part of the flash.
std::array<std::uint8_t, 13> readParameters(std::uint32_t address) {
    // The piece's first address picks the bank. Address 0x12000 is below 0x18000 but not below
    // 0x10000, so it gets 0x000100DC.
    const std::uint32_t bank = address >= 0x18000   ? 0x800100FE
                               : address >= 0x10000 ? 0x000100DC
                               : address >= 0x8000  ? 0x800000BA
                                                    : 0x00000098;
    // The two numbers have opposite byte orders: the address goes high byte first, the bank low
    // byte first. Address 0x12000 becomes 00 01 20 00 and its bank DC 00 01 00. The 0x4C, 0x00
    // between them is the 0x4C00 from which the caller fetches the piece.
    return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8),  static_cast<std::uint8_t>(address),
            0x4C, 0x00, 0x04, 0x00,
            static_cast<std::uint8_t>(bank), static_cast<std::uint8_t>(bank >> 8),
            static_cast<std::uint8_t>(bank >> 16), static_cast<std::uint8_t>(bank >> 24), 0x00};
}

HubErrorCode readByRamProgram(HubRecord& record, std::uint8_t* destination, std::uint32_t start,
                              std::uint32_t end) {
    const std::uint8_t hub = record.index;
    const auto& program = ram_program::ReadProgram();
    const auto size = static_cast<std::uint32_t>(program.size());
    std::vector<std::uint8_t> readBack(size, 0xCC);
    // The program is read back and compared before it is started, so a bad load is noticed while
    // the two bytes at 0x0844 are still untouched.
    if (hubs().WriteMemory(hub, ram_program::kLoadAddress, 0, program.data(), size, nullptr, 0) == 0 ||
        hubs().ReadMemory(hub, ram_program::kLoadAddress, 0, readBack.data(), size, nullptr, 0) == 0 ||
        !std::equal(program.begin(), program.end(), readBack.begin())) {
        LogMessage(3, "SRAM Programming failed");
        return failed(record, spi_error::kRamProgramRun);
    }
    std::uint8_t saved[2] = {};
    const std::uint8_t overlay[2] = {0x10, 0x02};
    // The old two bytes are saved before the overlay is written, because the end of the method
    // puts them back. From here on failures leave the loop by break and not by return, so that the
    // restore still runs.
    if (hubs().ReadMemory(hub, 0x0844, 0, saved, 2, nullptr, 0) == 0 ||
        hubs().WriteMemory(hub, 0x0844, 0, overlay, 2, nullptr, 0) == 0) {
        LogMessage(3, "SRAM Programming failed");
        return failed(record, spi_error::kRamProgramRun);
    }
    record.lastError = 0;
    std::array<std::uint8_t, kPiece> piece{};
    for (std::uint32_t address = start; address < end; address += kPiece) {
        const std::array<std::uint8_t, 13> parameters = readParameters(address);
        // The order within a piece matters: the parameters must be in place before the vendor
        // command starts the program, and the program gets 20 ms before its output is fetched.
        if (hubs().WriteMemory(hub, 0x4032, 0, parameters.data(), 13, nullptr, 0) == 0) {
            LogMessage(3, "ReadBack failed");
            failed(record, spi_error::kRamProgramLoad);
            break;
        }
        if (hubs().SendVendorCommand(&record, 0x05, 0x8000, 0) == 0) {
            // The program did not run: what lies at 0x4C00 is not this piece.
            failed(record, spi_error::kRamProgramRun);
            break;
        }
        plat::sleepMs(20);
        if (hubs().ReadMemory(hub, 0x4C00, 0, piece.data(), kPiece, nullptr, 0) == 0) {
            failed(record, spi_error::kRamProgramLoad);
            break;
        }
        std::copy(piece.begin(), piece.end(), destination + (address - start));
    }
    // A failed restore replaces whatever code the loop left, so even a complete read is reported
    // as failed when the mapping could not be put back.
    if (hubs().WriteMemory(hub, 0x0844, 0, saved, 2, nullptr, 0) == 0) {
        LogMessage(3, "Restore SRAM Mapping failed");
        failed(record, spi_error::kRamProgramRun);
    }
    return record.lastError;
}

// ---- pass-through

// Enters pass-through; on failure leaves it again. 0 or 0x1004.
HubErrorCode enter(HubRecord& record) {
    if (hubs().SpiPassthroughEnterExit(&record, 1) != 0) return 0;
    SpiLeavePassThrough(record);
    return spi_error::kEnterFailed;
}

HubErrorCode identified(HubRecord& record, std::string& name) {
    const auto code = static_cast<HubErrorCode>(IdentifySpiFlash(&record, name, 1, 0, 0));
    // Only the two codes named here are logged; other codes are returned without a line. The name
    // is filled for the caller, which chooses its commands by it.
    if (code == spi_error::kUnsupported) {
        LogMessage(3, "Unsupported SPI interface/ No Flash present");
    } else if (code == spi_error::kAbsent) {
        LogMessage(3, "No SPI Flash present %d\n", static_cast<int>(record.lastError));
    }
    return code;
}

// The steps in front of the reads: the ID, write enable, and the part unprotected. False when
// a transaction failed.
bool readPreamble(HubRecord& record, const std::string& name) {
    const std::uint8_t readId[1] = {0x9F}, writeEnable[1] = {0x06};
    const std::uint8_t unlock[1] = {0x98}, clearStatus[2] = {0x01, 0x00};
    std::array<std::uint8_t, 4> reply{};
    const bool unlockPart = startsWith(name, "KSF98QF");
    // The chain stops at the first transfer that fails, and each reply is fetched before the next
    // command goes out. The bytes in reply are not examined; only the success of the transfers
    // counts.
    return SpiSendPlain(record, readId, 4) && SpiFetch(record, reply.data(), 4) &&
           SpiSendPlain(record, writeEnable, 1) && SpiFetch(record, reply.data(), 1) &&
           (unlockPart ? SpiSendPlain(record, unlock, 1) : SpiSendPlain(record, clearStatus, 1));
}

// The 16-bit hubs: 512 bytes a fast read, their replies full duplex.
bool readPieces16(HubRecord& record, std::uint8_t* destination, std::uint32_t start,
                  std::uint32_t end) {
    const bool halfDuplex = (record.asicType & 0xFF) == 6;
    // In full duplex the reply also covers the 5 command bytes, so 517 bytes are fetched and the
    // data starts at reply[5]. In half duplex 512 bytes are fetched and the data starts at
    // reply[0].
    const std::uint32_t offset = halfDuplex ? 0 : 5;
    std::vector<std::uint8_t> reply(kFastReadData + 5);
    for (std::uint32_t address = start; address < end; address += kFastReadData) {
        // The address goes out as three bytes, high byte first, followed by one filler byte:
        // 0x012345 gives 0B 01 23 45 00. Address bits above the 24th are not sent.
        const std::uint8_t command[5] = {0x0B, static_cast<std::uint8_t>(address >> 16),
                                         static_cast<std::uint8_t>(address >> 8),
                                         static_cast<std::uint8_t>(address), 0x00};
        if (!SpiSendPlain(record, command, kFastReadData + 5) ||
            !SpiFetch(record, reply.data(), kFastReadData + offset)) {
            return false;
        }
        std::copy_n(reply.begin() + offset, kFastReadData, destination + (address - start));
    }
    return true;
}

// Leaves pass-through: 0x1008 when that failed and nothing failed before.
HubErrorCode leave(HubRecord& record, HubErrorCode result) {
    // Leaving stands first in the condition so that it happens even when the read has already
    // failed; with the operands swapped, an earlier error would leave the hub in pass-through.
    // That earlier error is still the one returned.
    if (!SpiLeavePassThrough(record) && result == 0) return spi_error::kExitFailed;
    return result;
}

void sendQuadEnable(HubRecord& record) {
    // Sent a second time only if the first send failed. The outcome is not returned, because the
    // caller identifies the part again afterwards and sees from that whether quad mode works.
    if (!SpiSendByte(record, 0x38)) SpiSendByte(record, 0x38);
}

}  // namespace

bool SpiFastRead(std::uint32_t address, HubRecord* record, std::uint8_t* destination) {
    const SpiFlashInfo& info = SpiInfoOf(*record);
    // Quad mode takes two more filler bytes than single mode; they are zero because the array has
    // seven elements and only four are given. With full duplex the reply is longer by the command,
    // so 512, 517 or 519 bytes are fetched. The caller must have set quadMode and fullDuplex to
    // suit the hub's present state.
    const std::uint32_t commandLength = info.quadMode == 1 ? 7 : 5;
    const std::uint32_t offset = info.fullDuplex == 1 ? commandLength : 0;
    const std::uint32_t fetch = kFastReadData + offset;
    std::array<std::uint8_t, 7> command{0x0B, static_cast<std::uint8_t>(address >> 16),
                                        static_cast<std::uint8_t>(address >> 8),
                                        static_cast<std::uint8_t>(address)};
    std::vector<std::uint8_t> reply(fetch);
    if (!SpiSend(*record, std::span(command).first(commandLength), commandLength + fetch) ||
        !SpiFetch(*record, reply.data(), fetch)) {
        return false;
    }
    std::copy_n(reply.begin() + offset, kFastReadData, destination);
    return true;
}

std::int32_t ReadSPIRange(std::uint8_t hub, std::uint8_t* destination, std::uint32_t start,
                          std::uint32_t end) {
    HubRecord& record = *RecordOf(hub);
    ServicesHelp* const helper = record.familyHelper;
    bool passThrough = record.runningFromSpi == 0;
    if (!passThrough && record.familyCode == kFamilyQH65XX && record.deviceRevision == 0xB1) {
        std::uint8_t path = 0;
        // A hub of this revision can run from its flash and still need pass-through, which bit 0
        // of the register tells. If the register cannot be read, passThrough stays false and
        // ReadSPIFlash is used.
        passThrough = ReadRegister8(record, spi_reg::kReadPath, path) && (path & 0x01) != 0;
    }
    std::int32_t result = 0;
    if (!passThrough) {
        result = ReadSPIFlash(destination, start, hub, end);
    } else if (helper != nullptr) {
        result = helper->ReadSPIFlashPassThru(hub, destination, start, end);
    } else {
        result = static_cast<std::int32_t>(hub_error::kNotSupported);
    }
    if (result == 0) return 1;
    record.lastError = static_cast<HubErrorCode>(result);
    return 0;
}

std::int32_t ReadSPIFlash(std::uint8_t* destination, std::uint32_t start, std::uint8_t hub,
                          std::uint32_t end) {
    HubRecord& record = *RecordOf(hub);
    if (end < start) {
        LogMessage(3, "ReadSPIFlash : Start addr is greater than the end addr");
        return static_cast<std::int32_t>(failed(record, kBadRange));
    }
    // Only the low byte of asicType counts. Values other than 4 to 7 fall to the RAM program.
    switch (record.asicType & 0xFF) {
        case 4:
        case 5: return static_cast<std::int32_t>(readCodeMemory(record, destination, start, end));
        case 6:
        case 7: return static_cast<std::int32_t>(readMapped(record, destination, start, end));
        default: return static_cast<std::int32_t>(readByRamProgram(record, destination, start, end));
    }
}

std::int32_t ServicesHelp::ReadSPIFlashPassThru(std::uint8_t hub, std::uint8_t* destination,
                                                std::uint32_t start, std::uint32_t end) {
    HubRecord& record = *RecordOf(hub);
    if (end < start) return static_cast<std::int32_t>(kBadRange);
    if (const HubErrorCode code = enter(record); code != 0) return static_cast<std::int32_t>(code);
    std::string name;
    HubErrorCode result = identified(record, name);
    // An error from the identification is kept as it is; a failure in the preamble or the pieces
    // becomes kStepFailed. Either way control goes on to leave, which has to follow a successful
    // enter.
    if (result == 0 && (!readPreamble(record, name) || !readPieces16(record, destination, start, end))) {
        result = spi_error::kStepFailed;
    }
    result = leave(record, result);
    record.lastError = result;
    return static_cast<std::int32_t>(result);
}

std::int32_t CHubQH17XXServicesHelp::ReadSPIFlashPassThru(std::uint8_t hub,
                                                          std::uint8_t* destination,
                                                          std::uint32_t start, std::uint32_t end) {
    HubRecord& record = *RecordOf(hub);
    if (end < start) return static_cast<std::int32_t>(failed(record, kBadRange));
    // The hub clocks the flash only in pass-through, so the read takes it (and gives it back).
    if (const HubErrorCode code = enter(record); code != 0) {
        return static_cast<std::int32_t>(failed(record, code));
    }
    SpiFlashInfo& info = SpiInfoOf(record);
    bool done = true;
    // The name comes from the stored SpiFlashInfo, since this method does not identify the part
    // itself. Other parts are read in the mode they are already in.
    if (startsWith(info.name, "KSF98QF7")) {
        if (info.interfaceMode == 1) {
            done = SpiSendByte(record, 0xFF);
            record.sqiMode = 0;
        } else if (info.interfaceMode == 2) {
            record.sqiMode = 1;
            const std::uint8_t quadPins[2] = {0x01, 0x01};
            // The part is switched with 0x38 before the hub's quad bit is set, and each step runs
            // only if the one before it succeeded.
            done = ConfigureSpiPins(&record) && SpiSendByte(record, 0x38) &&
                   hubs().WriteMemory32(&record, spi_reg::kPinMode, quadPins, 2, nullptr) != 0 &&
                   ChangeRegisterBits(record, spi_reg::kQuad, spi_reg::kQuadBit, true);
        }
    }
    for (std::uint32_t address = start; done && address < end; address += kFastReadData) {
        done = SpiFastRead(address, &record, destination + (address - start));
    }
    if (info.interfaceMode == 2) {
        // The send result is kept aside and the register is changed first in the next expression,
        // so the quad bit is cleared even when the send or an earlier read failed.
        const bool single = SpiSendByte(record, 0xFF);
        done = ChangeRegisterBits(record, spi_reg::kQuad, spi_reg::kQuadBit, false) && single && done;
    }
    const HubErrorCode result = done ? 0 : spi_error::kStepFailed;
    return static_cast<std::int32_t>(failed(record, leave(record, result)));
}

std::int32_t CHubQH65XXServicesHelp::ReadSPIFlashPassThru(std::uint8_t hub,
                                                          std::uint8_t* destination,
                                                          std::uint32_t start, std::uint32_t end) {
    HubRecord& record = *RecordOf(hub);
    // The registers that say how to reach the part: one that cannot be read ends the read as
    // the duplex register does, rather than have the part read in a guessed layout.
    std::uint8_t path = 0, quad = 0, duplex = 0;
    bool known = ReadRegister8(record, spi_reg::kReadPath, path);
    if (known && (path & 0x01) != 0) {
        SpiSendByte(record, 0x0B);
    } else if (known) {
        known = ReadRegister8(record, spi_reg::kQuad, quad);
    }
    if (!known || !ReadRegister8(record, spi_reg::kDuplex, duplex)) {
        return static_cast<std::int32_t>(failed(record, hub_error::kNotSupported));
    }
    // Taken before the quad bits are changed further down. When bit 0 of the path register was
    // set, quad was not read and is still 0, so this is false.
    const bool quadDummy = (quad & spi_reg::kQuadBit) != 0 && (quad & spi_reg::kQuadDummyBit) != 0;
    if (end < start) return static_cast<std::int32_t>(failed(record, kBadRange));
    if (const HubErrorCode code = enter(record); code != 0) {
        return static_cast<std::int32_t>(failed(record, code));
    }
    // Sent before the identification so that a part still in quad mode answers it in single mode.
    if (!SpiSendByte(record, 0xFF)) {
        return static_cast<std::int32_t>(failed(record, leave(record, spi_error::kStepFailed)));
    }
    std::string name;
    HubErrorCode result = identified(record, name);
    if (result != 0) return static_cast<std::int32_t>(failed(record, leave(record, result)));

    const bool b1 = record.deviceRevision == 0xB1;
    std::uint8_t busyMask = 0x01;
    std::uint8_t quadBits = 0;
    if (b1 && startsWith(name, "KSF98QF")) {
        // The eleventh character marks the variant: "KSF98QF748B" has its B at index 10. The
        // length test keeps shorter names from being indexed past their end.
        const bool bPart = name.size() >= 11 && name[10] == 'B';
        if (name == "KSF98QF748" || name == "KSF98QF709") busyMask = 0x80;
        // Besides being the mask to set, a nonzero quadBits says from here on that quad mode is in
        // use; it selects the longer read command and the switch back at the end.
        quadBits = static_cast<std::uint8_t>(spi_reg::kQuadBit | (bPart && quadDummy ? spi_reg::kQuadDummyBit : 0));
        sendQuadEnable(record);
        ChangeRegisterBits(record, spi_reg::kQuad, quadBits, true);
        record.sqiMode = 1;
        result = identified(record, name);
        // The second identification runs over the quad connection and is the proof that it works.
        // If it fails or gives another kind of name, the method falls back to single mode and
        // identifies once more.
        if (result != 0 || !startsWith(name, "KSF98QF")) {
            // The first 0xFF goes out while the hub still talks in quad mode, the second after the
            // register has been set back, so the part is addressed in both modes.
            SpiSendByte(record, 0xFF);
            ChangeRegisterBits(record, spi_reg::kQuad, quadBits, false);
            SpiSendByte(record, 0xFF);
            record.sqiMode = 0;
            quadBits = 0;
            result = identified(record, name);
        }
    }
    if (result == 0) {
        // The pieces are fetched in the layout the hub uses now.
        SpiFlashInfo& info = SpiInfoOf(record);
        const std::optional<std::int32_t> fullDuplex = SpiFullDuplexOf(record);
        info.quadMode = quadBits != 0 ? 1 : 0;
        info.fullDuplex = static_cast<std::uint8_t>(fullDuplex.value_or(0));
        info.busyMask = busyMask;
        info.hardwareBusy = b1 ? 1 : 0;
        // An unknown duplex setting counts as a failed step and nothing is read, because the 0
        // stored by value_or would be a guess.
        bool done = fullDuplex && readPreamble(record, name);
        for (std::uint32_t address = start; done && address < end; address += kFastReadData) {
            // Revision 0xB1 has hardwareBusy set above and goes straight on to the next piece; on
            // other revisions each piece is followed by a wait for the part.
            done = SpiFastRead(address, &record, destination + (address - start)) &&
                   (b1 || SpiWaitReady(&record));
        }
        if (!done) result = spi_error::kStepFailed;
    }
    if (quadBits != 0) {
        const bool single = SpiSendByte(record, 0xFF);
        // The register change stands first so that the quad bits are cleared even if the 0xFF
        // failed. This also runs after a failed read, and it must come before leave, while the
        // part can still be reached.
        if (!ChangeRegisterBits(record, spi_reg::kQuad, quadBits, false) || !single) {
            if (result == 0) result = spi_error::kStepFailed;
        }
    }
    return static_cast<std::int32_t>(failed(record, leave(record, result)));
}
