// The JEDEC ID of a hub's flash for callers that only want to know the part family: through the
// pass-through while the hub runs from ROM; while the 16-bit hubs run from the flash they cannot
// give it away, so a small program loaded into their RAM reads the ID for them.

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/spi/SpiFlashAccess.h"
#include "hub/ramprograms/RamPrograms.h"

namespace {

CHubClassVirtual& hubs() { return *GetHubInstance(); }

constexpr std::uint16_t kOverlay = 0x0844;
constexpr std::uint16_t kIdByRamProgram = 0x2411;
constexpr std::uint8_t kRunRamProgram = 0x05;

// The family a reply names, "" for none. `withBf268d`: the pass-through road also knows BF 26 8D.
std::string familyOf(const std::uint8_t* id, bool withBf268d) {
    if (id[0] == 0xBF && id[1] == 0x25) {
        for (const std::uint8_t capacity : {0x49, 0x41, 0x43, 0x8C, 0x8D, 0x8E}) {
            if (id[2] == capacity) return "KSF92QFXXXX";
        }
    }
    if (withBf268d && id[0] == 0xBF && id[1] == 0x26 && id[2] == 0x8D) return "KSF98QFXXXX";
    return "";
}

struct Failure {
    HubRecord& record;
    void operator()(HubErrorCode code, const char* text) const {
        record.lastError = code;
        LogMessage(3, "SPI_GetJEDECID : %s", text);
    }
};

bool readXdata(HubRecord& record, std::uint16_t address, std::uint8_t* bytes, std::uint32_t length) {
    return hubs().ReadMemory(record.index, address, 0, bytes, length, nullptr, 0) != 0;
}

bool writeXdata(HubRecord& record, std::uint16_t address, const std::uint8_t* bytes,
                std::uint32_t length) {
    return hubs().WriteMemory(record.index, address, 0, bytes, length, nullptr, 0) != 0;
}

std::string throughPassThrough(HubRecord& record, const Failure& fail) {
    if (hubs().SpiPassthroughEnterExit(&record, 1) == 0) {
        fail(spi_error::kEnterFailed, "SPI pass thru enter failed\n");
        SpiLeavePassThrough(record);
        return "";
    }
    std::string family;
    const std::uint8_t readId[1] = {0x9F};
    std::array<std::uint8_t, 4> reply{};
    if (!SpiSendPlain(record, readId, 4)) {
        fail(spi_error::kStepFailed, "JEDEC ID send failed");
    } else if (hubs().SpiPassthroughTransfer(&record, 1, reply.data(), 4, 4, 0, 0, 0) == 0) {
        fail(spi_error::kReplyFailed, "JEDEC ID read failed");
    } else if (const std::optional<std::int32_t> offset = SpiFullDuplexOf(record); !offset) {
        // Where the ID lies in the reply is not known.
        fail(spi_error::kReplyFailed, "JEDEC ID read failed");
    } else {
        // The reply carries the byte clocked during the opcode first on full-duplex hubs.
        family = familyOf(reply.data() + *offset, true);
    }
    if (!SpiLeavePassThrough(record)) {
        fail(spi_error::kExitFailed, "SPI pass thru exit failed\n");
    }
    return family;
}

// ASIC type 2: program A, run through the overlay 10 02; the RAM and the overlay are put back.
std::string byProgramA(HubRecord& record, const Failure& fail) {
    const auto& program = ram_program::ProgramA();
    const auto size = static_cast<std::uint32_t>(program.size());
    std::vector<std::uint8_t> savedRam(size);
    if (!readXdata(record, ram_program::kLoadAddress, savedRam.data(), size)) {
        fail(spi_error::kRamProgramLoad, "XData read failed: ReadBack failure");
        return "";
    }
    if (!writeXdata(record, ram_program::kLoadAddress, program.data(), size)) {
        fail(spi_error::kRamProgramLoad, "Download SRAM code failed");
        return "";
    }
    std::uint8_t savedOverlay[2] = {};
    if (!readXdata(record, kOverlay, savedOverlay, 2)) {
        fail(spi_error::kRamProgramLoad, "XData read failed: ReadBack failure");
        return "";
    }
    const std::uint8_t overlay[2] = {0x10, 0x02};
    if (!writeXdata(record, kOverlay, overlay, 2)) {
        fail(spi_error::kRamProgramRun, "Write sram overlay registers failed");
        return "";
    }
    // A program that did not run leaves the ID bytes of whatever ran before.
    const bool ran = hubs().SendVendorCommand(&record, kRunRamProgram, 0x8000, 0) != 0;
    std::string family;
    std::uint8_t id[4] = {};
    if (!ran || !readXdata(record, kIdByRamProgram, id, 4)) {
        fail(spi_error::kRamProgramRun, "Jedec ID read failed");
    } else {
        family = familyOf(id, false);
    }
    if (!writeXdata(record, ram_program::kLoadAddress, savedRam.data(), size)) {
        fail(spi_error::kRamProgramRun, "Write sram overlay registers failed");
    }
    if (!writeXdata(record, kOverlay, savedOverlay, 2)) {
        fail(spi_error::kRamProgramRun, "Restore sram overlay registers failed");
    }
    return family;
}

// ASIC type 4: program B, checked after loading, run through the overlay 5E 82.
std::string byProgramB(HubRecord& record, const Failure& fail) {
    const auto& program = ram_program::ProgramB();
    const auto size = static_cast<std::uint32_t>(program.size());
    if (!writeXdata(record, ram_program::kLoadAddress, program.data(), size)) {
        fail(spi_error::kRamProgramLoad, "Download SRAM code failed");
        return "";
    }
    std::vector<std::uint8_t> readBack(size);
    if (!readXdata(record, ram_program::kLoadAddress, readBack.data(), size)) {
        fail(spi_error::kRamProgramLoad, "XData read failed: ReadBack failure");
        return "";
    }
    if (!std::equal(program.begin(), program.end(), readBack.begin())) {
        fail(spi_error::kRamProgramRun, "SRAM Programming failed");
        return "";
    }
    std::uint8_t savedOverlay[2] = {};
    if (!readXdata(record, kOverlay, savedOverlay, 2)) {
        fail(spi_error::kRamProgramLoad, "XData read failed: ReadBack failure");
        return "";
    }
    const std::uint8_t overlay[2] = {0x5E, 0x82};
    if (!writeXdata(record, kOverlay, overlay, 2)) fail(spi_error::kRamProgramLoad, "Page Mapping failed");
    // A program that did not run leaves the ID bytes of whatever ran before.
    const bool ran = hubs().SendVendorCommand(&record, kRunRamProgram, 0xF400, 0) != 0;
    std::string family;
    std::uint8_t id[4] = {};
    if (!ran || !readXdata(record, kIdByRamProgram, id, 4)) {
        fail(spi_error::kRamProgramRun, "Jedec ID read failed");
    } else {
        family = familyOf(id, false);
    }
    if (!writeXdata(record, kOverlay, savedOverlay, 2)) {
        fail(spi_error::kRamProgramLoad, "Page mapping restore failed");
    }
    return family;
}

}  // namespace

std::uint32_t SPI_GetJEDECID(std::string& name, std::uint8_t hub) {
    name.clear();
    HubRecord& record = *hubs().GetHubRecord(hub);
    record.lastError = 0;
    const Failure fail{record};
    if (record.familyCode == kFamilyQH23XX && record.spiFlashPresent == 0) {
        LogMessage(3, "SPI_GetJEDECID : Accessing SPI Flash is not supported for QH%x",
                   record.chipNumber);
        record.lastError = spi_error::kNotSupported;
        return record.lastError;
    }
    if (record.runningFromSpi == 0) {
        name = throughPassThrough(record, fail);
    } else {
        switch (record.asicType & 0xFF) {
            case 2: name = byProgramA(record, fail); break;
            case 4: name = byProgramB(record, fail); break;
            case 6:
            case 7: break;
            default: fail(1, "Unknown device family"); break;
        }
    }
    if (!name.empty()) g_spiFlashName = name;
    return record.lastError;
}

std::uint32_t SPI_GetJEDECID(std::uint8_t hub) {
    std::string name;
    return SPI_GetJEDECID(name, hub);
}
