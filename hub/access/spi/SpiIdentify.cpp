// Which SPI flash part hangs off a hub, and how the hub talks to it.

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/spi/SpiFlashAccess.h"

// One name for the whole process: a successful SPI_GetJEDECID stores the family here whichever hub
// it came from, and a call that finds none leaves the earlier name standing.
std::string g_spiFlashName;

namespace {

struct JedecFlashRow {
    std::uint8_t manufacturer;
    std::uint8_t type;
    std::uint8_t capacity;
    std::string_view name;
};

// Searched from the top: the first row whose three bytes match names the part; the 0xFF row ends
// the table and names every part no row matches.
constexpr JedecFlashRow kJedecFlashTable[] = {
    {0x1F, 0x45, 0x01, "AT26DF081A"},
    {0x1F, 0x46, 0x02, "AT25DF161"},
    {0xEF, 0x30, 0x11, "W25X10"},
    {0xEF, 0x30, 0x12, "W25X20"},
    {0xEF, 0x30, 0x13, "W25X30"},
    {0xEF, 0x30, 0x14, "W25X40"},
    {0xBF, 0x25, 0x4B, "KSF92QF786C"},
    {0xBF, 0x26, 0x01, "KSF98QF748"},
    {0xBF, 0x26, 0x41, "KSF98QF748B"},
    {0xBF, 0x26, 0x02, "KSF98QF709"},
    {0xBF, 0x26, 0x42, "KSF98QF709B"},
    {0xBF, 0x26, 0x43, "KSF98QF786B"},
    {0xBF, 0x26, 0x51, "KSF98QW748B"},
    {0xBF, 0x25, 0x8C, "KSF92QFXXXX"},
    {0xBF, 0x25, 0x8E, "KSF92QFXXXX"},
    {0xBF, 0x25, 0x8D, "KSF92QFXXXX"},
    {0xBF, 0x26, 0x42, "KSF98QFXXXX"},
    {0xBF, 0x25, 0x49, "KSF92QF74XX"},
    {0x1F, 0x84, 0x01, "AT25SF041"},
    {0xFF, 0x00, 0x00, "Unsupported Flash"},
};

// `id` must point at three readable bytes. The 0xFF test comes before the comparison, so the last
// row is returned whatever the ID is. BF 26 42 stands in two rows and gets the earlier name,
// KSF98QF709B.
const JedecFlashRow& lookUp(const std::uint8_t* id) {
    for (const JedecFlashRow& row : kJedecFlashTable) {
        if (row.manufacturer == 0xFF) return row;
        if (row.manufacturer == id[0] && row.type == id[1] && row.capacity == id[2]) return row;
    }
    return kJedecFlashTable[std::size(kJedecFlashTable) - 1];
}

CHubClassVirtual& hubs() { return *GetHubInstance(); }

// True for the 32-bit families, the ones whose SQI register is read by quadBit.
bool wide(const HubRecord& record) {
    return record.familyCode == kFamilyQH65XX || record.familyCode == kFamilyQH17XX;
}

// The hub's SQI bit; nothing when the register could not be read.
std::optional<bool> quadBit(HubRecord& record) {
    // The 16-bit families have no SQI mode (nor that register).
    if (!wide(record)) return false;
    std::uint8_t value = 0;
    if (!ReadRegister8(record, spi_reg::kQuad, value)) return std::nullopt;
    return (value & spi_reg::kQuadBit) != 0;
}

// A failed register read counts as "not in SQI mode" here; callers that must tell the two apart
// use quadBit.
bool quadBitSet(HubRecord& record) { return quadBit(record).value_or(false); }

// Separates a broken transaction from an answer about the part, such as kAbsent or kUnsupported,
// after which the hub can still be talked to.
bool transferFailed(std::int32_t code) {
    return code == static_cast<std::int32_t>(spi_error::kStepFailed) ||
           code == static_cast<std::int32_t>(spi_error::kReplyFailed);
}

// `format` has to consume exactly three integers; text beyond 95 characters is cut off.
std::string idText(const char* format, const std::uint8_t* id) {
    char text[96];
    std::snprintf(text, sizeof text, format, id[0], id[1], id[2]);
    return text;
}

// The parts a 32-bit hub can use in SQI mode.
bool quadCapable(const std::string& name) {
    return name == "KSF98QF748B" || name == "KSF98QF709B" || name == "KSF98QF748" ||
           name == "KSF98QF709";
}

// A text shorter than the prefix compares unequal, so it gives false and needs no length check.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Switches a quad part of a 32-bit hub to SQI mode; a part that does not answer there is put
// back to single SPI under its name. False when a transfer failed on the way.
bool enableQuad(HubRecord& record, const std::string& name) {
    if (!wide(record) || !quadCapable(name)) return true;
    bool done = true;
    // A hub already running from the flash gets no switching commands; the part is only identified
    // below.
    if (record.runningFromSpi == 0) {
        if (record.familyCode == kFamilyQH17XX) {
            const std::uint8_t quadPins[2] = {0x01, 0x01};
            // The && chain fixes the order and stops at the first failure: pins, then the opcode
            // to the part, then the pin mode.
            done = ConfigureSpiPins(&record) && SpiSendByte(record, 0x38) &&
                   hubs().WriteMemory32(&record, spi_reg::kPinMode, quadPins, 2, nullptr) != 0;
        } else {
            done = SpiSendByte(record, 0x38);
        }
        // Set only after the part has been sent its opcode. IdentifySpiFlash reads this bit to
        // choose between single and SQI commands.
        done = done && ChangeRegisterBits(record, spi_reg::kQuad, spi_reg::kQuadBit, true);
        if (!done) return false;
    }
    std::string text;
    // KSF98QF748B has 11 characters with 'B' at index 10 and gets one dummy byte; KSF98QF748 has
    // 10 and gets none. The size test keeps the index within the name.
    const std::uint8_t dummies = name.size() == 11 && name[10] == 'B' ? 1 : 0;
    // acceptUnknown is 0, so an ID outside the table comes back as kUnsupported rather than 0 and
    // is not taken for a working SQI mode.
    const std::int32_t identified = IdentifySpiFlash(&record, text, 0, 0xAF, dummies);
    if (identified == 0) {
        record.sqiMode = 1;
        return true;
    }
    // Only a completed exchange with an unusable answer leads to the return to single SPI; after a
    // failed transfer nothing more is sent.
    if (transferFailed(identified)) return false;
    record.sqiMode = 0;
    SpiInfoOf(record).name = name;
    return ChangeRegisterBits(record, spi_reg::kQuad, spi_reg::kQuadBit, false) &&
           ConfigureSpiPins(&record) && SpiSendByte(record, 0xFF);
}

}  // namespace

// Gives 0 for a part in the table, and also for an unknown one when `acceptUnknown` is non-zero;
// then `text` holds the ID bytes while the stored name is "Unsupported Flash". When a transfer
// fails, `text` and the stored name stay as they were.
std::int32_t IdentifySpiFlash(HubRecord* record, std::string& text, std::int32_t acceptUnknown,
                              std::uint8_t opcode, std::uint8_t dummyBytes) {
    constexpr auto kStepFailed = static_cast<std::int32_t>(spi_error::kStepFailed);
    SpiFlashInfo& info = SpiInfoOf(*record);
    // A register that cannot be read fails the identification like a failed transaction.
    const std::optional<std::int32_t> offset = SpiFullDuplexOf(*record);
    if (!offset) return kStepFailed;
    std::uint8_t code = opcode != 0 ? opcode : 0x9F;
    std::uint8_t dummies = dummyBytes;
    const std::uint8_t asic = record->asicType & 0xFF;
    std::uint8_t quad = 0;
    if ((asic == 6 || asic == 7) && !ReadRegister8(*record, spi_reg::kQuad, quad)) return kStepFailed;
    // The hub's own state overrides the caller's opcode. The dummy count is only raised to 1, so a
    // caller's 1 survives a clear dummy bit.
    if ((asic == 6 || asic == 7) && (quad & spi_reg::kQuadBit) != 0) {
        LogMessage(3, "Get JEDEC ID in QUAD Mode");
        code = 0xAF;
        if ((quad & spi_reg::kQuadDummyBit) != 0) dummies = 1;
    }
    if (record->familyCode == kFamilyQH17XX && (quad & spi_reg::kQuadBit) == 0 &&
        !ConfigureSpiPins(record)) {
        return kStepFailed;
    }

    // Zeroed, so the dummy bytes after the opcode go out as 00. Opcode and dummies share these 8
    // bytes, which limits `dummyBytes` to 7.
    std::array<std::uint8_t, 8> command{};
    command[0] = code;
    const std::uint32_t sent = 1u + dummies;
    // Without dummies 1 byte is sent and 4 are asked for; with one dummy, 2 are sent and 5 asked
    // for. The fetch below must use the same reply length.
    if (hubs().VendorOut(record, 0x61, static_cast<std::uint16_t>(dummies + 4), 0, command.data(),
                         sent, nullptr, 0) == 0) {
        return static_cast<std::int32_t>(spi_error::kStepFailed);
    }
    std::array<std::uint8_t, 16> reply{};
    if (!SpiFetch(*record, reply.data(), dummies + 4u)) {
        return static_cast<std::int32_t>(spi_error::kReplyFailed);
    }
    // The offset is 1 on a full-duplex hub, whose reply starts with the byte clocked during the
    // opcode: xx BF 26 41 then yields BF 26 41, KSF98QF748B. Otherwise the ID starts at byte 0.
    const std::uint8_t* const id = reply.data() + *offset;
    // Caught before the table, where the same bytes would be named KSF92QFXXXX. The caller gets a
    // code of its own, and DetectSpiFlash treats it as a failure.
    if (wide(*record) && id[0] == 0xBF && id[1] == 0x25 && id[2] == 0x8C) {
        LogMessage(3, "SPI flash chip identified as KSF92QF797B");
        return static_cast<std::int32_t>(spi_error::kKsf92qf797b);
    }
    const JedecFlashRow& row = lookUp(id);
    text = row.name;
    LogMessage(3, "SPI flash chip identified as %s\n", text.c_str());
    info.name = row.name;
    if (row.manufacturer != 0xFF) return 0;

    std::int32_t result = 0;
    // A first byte of 00 means no part answered, and is an error even when unknown parts are
    // accepted.
    if (id[0] == 0x00) {
        text = "SPI Flash is absent";
        result = static_cast<std::int32_t>(spi_error::kAbsent);
    } else if (acceptUnknown != 0) {
        text = idText("JEDEC ID read as %02X, %02X, %02X\n", id);
    } else {
        text = idText("SPI flash chip identified as unsupported, JEDEC ID read as %02X, %02X, %02X",
                      id);
        result = static_cast<std::int32_t>(spi_error::kUnsupported);
    }
    LogMessage(3, "%s", text.c_str());
    return result;
}

// Returns 1 with the hub's flash details filled in, or 0 with the reason in lastError. The steps
// depend on each other: the name decides whether SQI is tried, and the mode reached decides the
// remaining settings.
std::int32_t DetectSpiFlash(std::uint8_t hub) {
    HubRecord& record = *hubs().GetHubRecord(hub);
    record.lastError = 0;
    std::string name;
    // Unknown parts are accepted, so detection goes on with the name "Unsupported Flash".
    const std::int32_t identified = IdentifySpiFlash(&record, name, 1, 0, 0);
    record.lastError = static_cast<HubErrorCode>(identified);
    if (identified != 0) {
        if (identified == static_cast<std::int32_t>(spi_error::kAbsent)) {
            LogMessage(3, "No SPI Flash present %d\n", identified);
        } else {
            LogMessage(3, "Failed to get SPI Flash ID");
        }
        return 0;
    }
    SpiFlashInfo& info = SpiInfoOf(record);
    SetSpiPartFlag(info.name, &record);
    const auto transferFailure = [&record] {
        record.lastError = spi_error::kStepFailed;
        LogMessage(3, "Failed to get SPI Flash ID");
        return 0;
    };
    if (!enableQuad(record, info.name)) return transferFailure();
    // Both values are read after the SQI attempt because it can change them: a QH65XX of revision
    // B1 may be full duplex in single SPI but counts as half duplex in SQI.
    const std::optional<bool> quad = quadBit(record);
    const std::optional<std::int32_t> fullDuplex = SpiFullDuplexOf(record);
    if (!quad || !fullDuplex) return transferFailure();
    // Has to be set before SetSpiQuadMode, which tests it for 2.
    info.interfaceMode = *quad ? 2 : 1;
    SetSpiBusyMask(info);
    SetSpiQuadMode(info);
    info.fullDuplex = static_cast<std::uint8_t>(*fullDuplex);
    if (record.familyCode == kFamilyQH65XX) {
        info.hardwareBusy = record.deviceRevision == 0xB1 ? 1 : 0;
    } else if (record.familyCode == kFamilyQH17XX) {
        info.hardwareBusy = 1;
        if (!ChangeRegisterBits(record, spi_reg::kSpiControl, spi_reg::kHubWaitsBit, true)) {
            return transferFailure();
        }
    }
    return 1;
}

// The result is dropped, so a caller cannot learn from this function that a transfer failed.
void EnableSpiQuadMode(HubRecord* record, const std::string& name) { enableQuad(*record, name); }

std::int32_t GetSpiFlashClass(const std::string& name) {
    if (name == "KSF98QF709B" || name == "KSF98QW748B") return kSpiClassGlobalUnlock;
    if (name == "KSF98QF748" || name == "KSF98QF709") return kSpiClassBlockRegister;
    return kSpiClassGeneric;
}

// Differs from GetSpiFlashClass for one part: KSF98QF748B is generic there and global unlock here.
std::int32_t SpiEraseClass(const std::string& name) {
    return name == "KSF98QF748B" ? kSpiClassGlobalUnlock : GetSpiFlashClass(name);
}

std::int32_t IsQuadSpiBoot(HubRecord* record) { return quadBitSet(*record) ? 1 : 0; }

// Fixed answers by family and revision come first, so registers are read only where they decide.
// The result also serves as the offset of the ID in a reply, and nullopt means a needed register
// could not be read.
std::optional<std::int32_t> SpiFullDuplexOf(HubRecord& record) {
    if (record.familyCode != kFamilyQH65XX && record.familyCode != kFamilyQH17XX) return 1;
    if (record.familyCode == kFamilyQH17XX && record.deviceRevision == 0xA0) return 0;
    if (record.familyCode == kFamilyQH65XX && record.deviceRevision != 0xB1) return 0;
    const std::optional<bool> quad = quadBit(record);
    if (!quad) return std::nullopt;
    if (*quad) return 0;
    if (record.familyCode == kFamilyQH17XX) return 1;
    // Only a QH65XX of revision B1 outside SQI mode gets this far; its duplex bit decides.
    std::uint8_t duplex = 0;
    if (!ReadRegister8(record, spi_reg::kDuplex, duplex)) return std::nullopt;
    return (duplex & spi_reg::kDuplexBit) != 0 ? 1 : 0;
}

// An unreadable register is reported as 0, the same as half duplex.
std::int32_t IsSpiFullDuplex(HubRecord* record) { return SpiFullDuplexOf(*record).value_or(0); }

// Names are matched whole: KSF98QF748 gets bit 7, KSF98QF748B bit 0.
void SetSpiBusyMask(SpiFlashInfo& info) {
    info.busyMask = info.name == "KSF98QF748" || info.name == "KSF98QF709" ? 0x80 : 0x01;
}

// Needs name and interfaceMode already set. KSF98QF748 and KSF98QF709 give 0 even in SQI mode.
void SetSpiQuadMode(SpiFlashInfo& info) {
    const bool quadPart = info.name == "KSF98QF748B" || info.name == "KSF98QF709B";
    info.quadMode = quadPart && info.interfaceMode == 2 ? 1 : 0;
}

// KSF92QFXXXX gives 1; KSF92QF786C and names outside KSF92 give 0.
void SetSpiPartFlag(const std::string& name, HubRecord* record) {
    SpiInfoOf(*record).aaiProgram =
        startsWith(name, "KSF92") && !startsWith(name, "KSF92QF786C") ? 1 : 0;
}
