/*
 * Holds the one service object together with the checks and lookups by hub index that the other
 * service calls rest on. Failures tied to a hub are left in its record's last error, where
 * GetOrvUsbLastErr reads them, while the integer checks return 1 or 0. The MAC text check and the
 * file checksum need no hub.
 */
#include "hub/services/L3Services.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/FamilySeam.h"
#include "hub/access/Log.h"
#include "hub/config/HubTables.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/ServicesHelp.h"

L3Services g_hubServices;

// Runs during static initialization, as g_hubServices is a global. The hooks go in before the hub
// instance is requested, so whatever that call runs already finds them.
L3Services::L3Services() {
    load_sku_family_map(m_skuFamilyMap);
    InstallServicesFamilyHooks();
    GetHubInstance();
}

L3Services::~L3Services() = default;

// Null when there is no hub instance, which is why callers that have not checked the index test
// the result.
HubRecord* RecordOf(std::uint8_t hub) {
    CHubClassVirtual* const hubs = GetHubInstance();
    return hubs != nullptr ? hubs->GetHubRecord(hub) : nullptr;
}

void SetHubLastError(std::uint8_t hub, HubErrorCode code) {
    if (HubRecord* const record = RecordOf(hub)) record->lastError = code;
}

namespace {

// The shared check of IsHubOpened and IsDevIDIsValid, with each one's own messages.
std::int32_t checkOpen(std::uint8_t hub, const char* invalidIndex, const char* notOpen) {
    // Must come before the record is dereferenced: with a count of 2, index 2 is refused here and
    // no last error is set.
    if (hub >= g_hubCount) {
        // The caller's text is itself the format and must take two integers, index then count.
        LogMessage(0, invalidIndex, hub, g_hubCount);
        return 0;
    }
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        LogMessage(0, "%s", notOpen);
        record.lastError = 3;
        return 0;
    }
    return 1;
}

}  // namespace

std::int32_t IsHubOpened(std::uint8_t hub) {
    return checkOpen(hub, "Operation Failed: Invalid hub index %d,Total Hubs were found %d",
                     "Operation Failed: Device was not opened");
}

std::int32_t IsDevIDIsValid(std::uint8_t hub) {
    return checkOpen(hub, "IsDevIDIsValid : Invalid hub index %d,Total Hubs were found %d",
                     "IsDevIDIsValid Failed: Device was not opened");
}

// The record keeps ownership. OrvUsbClose deletes the helper, so the pointer must not be held
// across a close.
ServicesHelp* FamilyHelperOf(std::uint8_t hub) {
    HubRecord* const record = RecordOf(hub);
    if (record != nullptr && record->familyHelper != nullptr) return record->familyHelper;
    LogMessage(0, "Operation Failed: hub index %d has no family helper", hub);
    if (record != nullptr) record->lastError = hub_error::kNotSupported;
    return nullptr;
}

std::int32_t NotAvailableYet(std::uint8_t hub) {
    if (HubRecord* const record = RecordOf(hub)) record->lastError = hub_error::kNotSupported;
    return 0;
}

std::int32_t IsValidMacText(const std::string& text) {
    if (text.size() != 17) return 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Six digit pairs and five colons make 17 characters, with the colons at positions 2, 5,
        // 8, 11 and 14. Hex digits of either case pass.
        const bool separator = i % 3 == 2;
        const bool ok = separator ? text[i] == ':'
                                  : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) return 0;
    }
    return 1;
}

void L3Services::get_version(std::string& text) {
    text = R"("lib_version":"2.0")";
    LogMessage(0, "%s", text.c_str());
}

std::int32_t L3Services::CalculateChecksum(const std::string& path, std::uint8_t& checksum) {
    // Only the text after the last dot counts, and the comparison is exact: "a.BIN" is refused.
    const std::string extension = FileExtension(path);
    if (extension != "bin" && extension != "cfg") {
        LogMessage(0, "Input file format is not supported. Supported extensions are .bin and .cfg");
        return 0;
    }
    std::vector<std::uint8_t> bytes(0x42000);
    std::uint32_t count = 0;
    if (ReadBinfile(path, bytes, count) == 0) {
        LogMessage(0, "Input file does not exist");
        return 0;
    }
    // Reset only after the file was read, so a failure leaves the caller's value alone. The bytes
    // are XORed: 0x12, 0x34 and 0x0F give 0x29, and a count of 0 gives 0.
    checksum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        checksum ^= bytes[i];
    }
    LogMessage(0, "Calculated checksum is : 0x%x", checksum);
    return 1;
}
