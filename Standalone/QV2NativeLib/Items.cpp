/*
 * Reads, previews and writes configuration items by name, for an open hub or for an offline hub
 * that borrows hub record 0. OpenOfflineHub installs a family helper in that record and
 * s_offlineHub keeps the fields it overwrites; EndOfflineHub deletes the helper and puts the
 * fields back. The offline reads and writes go through that helper, so they return false unless
 * OpenOfflineHub has run first. An offline write also leaves a JSON copy of the items, and a
 * preview reports the size of the configuration file it produced.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"
#include "hub/services/ServicesHelp.h"
#include "platform/Files.h"

namespace {

CHubClassVirtual& hubs() { return *GetHubInstance(); }
HubRecord& record0() { return *hubs().GetHubRecord(0); }

// What the offline hub borrows of hub record 0, given back when it ends.
struct Record0Fields {
    HubFamilyCode familyCode;
    std::uint16_t chipNumber;
    std::uint32_t realDevice;
    std::uint8_t runningFromSpi;
    std::uint8_t configInSpi;
};
// Serves as both the backup and the flag that record 0 is borrowed. It must stay set until
// EndOfflineHub has copied every field back.
std::optional<Record0Fields> s_offlineHub;

// The offline hub's helper; null when there is no offline hub (closing every hub also deletes
// record 0's helper).
ServicesHelp* offlineHelper() { return s_offlineHub ? record0().familyHelper : nullptr; }

// The string length items, which the JSON copy leaves out.
constexpr std::array<std::string_view, 8> kLengthItems = {
    "manufacturerlen",    "productlen",    "seriallen",           "manufacturerlen_30",
    "productlen_30",      "seriallen_30",  "hce_manufacturerlen", "hce_productlen",
};

// The offline hubs' families: the helper's family name, and how the chip number follows from
// the SKU.
enum class ChipFromSku { Kept, Qh9207, Digits };
struct OfflineFamily {
    const char* name;
    ChipFromSku chip;
};
// The position in this table is the family number that callers pass, so entries cannot be
// reordered. A null name marks a number that OpenOfflineHub refuses.
constexpr std::array<OfflineFamily, 6> kOfflineFamilies = {{
    {"QH9207", ChipFromSku::Qh9207},
    {"QH21XX", ChipFromSku::Digits},
    {nullptr, ChipFromSku::Kept},
    {"QH23XX", ChipFromSku::Kept},
    {"QH65XX", ChipFromSku::Kept},
    {"QH17XX", ChipFromSku::Kept},
}};

// The SKU's characters after "QH" read as hexadecimal, up to the first that is not.
std::uint16_t skuDigits(const std::string& sku) {
    // "QH9207" gives 0x9207. The cast keeps the low 16 bits, and text with no leading hexadecimal
    // digit gives 0.
    return static_cast<std::uint16_t>(std::strtoul(sku.substr(2).c_str(), nullptr, 16));
}

std::uint16_t offlineChipNumber(ChipFromSku rule, const std::string& sku, std::uint16_t kept) {
    switch (rule) {
        case ChipFromSku::Qh9207: {
            const std::string prefix = sku.substr(0, 4);
            const bool own = prefix == "QH92" || prefix == "QH08" || prefix == "QH03";
            // With this rule "QH0312" gives 0x0312, while a SKU with a prefix outside the three
            // gives 0x6876 whatever its digits are.
            return own ? skuDigits(sku) : 0x6876;
        }
        case ChipFromSku::Digits:
            return skuDigits(sku);
        case ChipFromSku::Kept:
            break;
    }
    return kept;
}

}  // namespace

void LoadOwnItemMap(std::uint8_t hub) {
    if (hub >= g_hubServices.m_hubCount) return;
    const HubRecord& record = *RecordOf(hub);
    // The map is loaded only for an open hub that already has its helper; otherwise the call
    // quietly does nothing.
    if (record.state == kHubOpen && record.familyHelper != nullptr) {
        g_hubServices.LoadHubWidgetMap(hub);
    }
}

std::vector<std::string> GetHubWidgetNames() {
    std::vector<std::string> names;
    g_hubServices.get_widget_names(names);
    return names;
}

bool offline_get_widgets_values(const std::vector<std::string>& names,
                                std::vector<std::string>& values) {
    LogMessage(3,
               "offline_get_widgets_values() : serviced by iterating through "
               "offline_get_widgets_values");
    ServicesHelp* const helper = offlineHelper();
    if (helper == nullptr) return false;
    bool ok = true;
    for (const std::string& name : names) {
        std::string value;
        ok = helper->read_widget_values(0, name, value) != 0;
        // Every name appends one value, empty when the read failed, so an initially empty list
        // stays paired with the names by position.
        values.push_back(ok ? value : std::string());
    }
    return ok;
}

void WriteWidgetJsonFile(const std::vector<std::string>& values, const std::string& path,
                         const std::vector<std::string>& names) {
    std::string target = path.empty() ? GetCurrentDirWithSlash() + "jConfig.json" : path;
    constexpr std::string_view kCfg = ".cfg";
    // Only a trailing ".cfg" is swapped: "out/a.cfg" becomes "out/a.json", while "out/a.txt" is
    // written under its own name.
    if (target.ends_with(kCfg)) target.replace(target.size() - kCfg.size(), kCfg.size(), ".json");
    std::string text = "{\n";
    bool first = true;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (std::ranges::find(kLengthItems, names[i]) != kLengthItems.end()) continue;
        // The comma depends on what has been written, not on i: if names[0] is a skipped length
        // item, the next item must still start without one.
        if (!first) text += ",\n";
        first = false;
        text += "\"" + names[i] + "\":\"" + values[i] + "\"";
    }
    text += "\n}";
    plat::writeFile(target, text);
}

std::optional<std::uint32_t> preview_set_widgets_values(std::uint8_t hub,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& values) {
    const std::string path = GetCurrentDirWithSlash() + "bConfig.cfg";
    // This check precedes the use of familyHelper below, which is dereferenced without a null test
    // of its own.
    if (!ServicesHubOpen(hub, "preview_set_widgets_values")) return std::nullopt;
    LoadOwnItemMap(hub);
    const bool ok =
        RecordOf(hub)->familyHelper->program_widgets_values(hub, names, values, 1, path) != 0;
    std::optional<std::uint32_t> size;
    if (ok) {
        // The file is read back only after the helper reported success, so a failed build yields
        // no size.
        if (const std::optional<std::string> file = plat::readFile(path)) {
            size = static_cast<std::uint32_t>(file->size());
        }
    }
    DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
    // The configuration object is released whether or not the build worked, and the shared pointer
    // is cleared so that nothing reaches the deleted object through it.
    g_hubServices.m_pOtpBinConfig = nullptr;
    return size;
}

bool OpenOfflineHub(std::uint8_t family, const std::string& sku) {
    if (family >= kOfflineFamilies.size() || kOfflineFamilies[family].name == nullptr) return false;
    if (!IsFileNameSku(sku)) return false;
    HubRecord& record = record0();
    // Record 0 is also the first real hub: while that is open it is not ours to take.
    if (g_hubCount > 0 && record.state == kHubOpen) return false;
    HubFamilyCode code = kFamilyQH9207;
    // The helper is created before record 0 is touched, so an unknown family or a failed creation
    // leaves the record as it was. CreateFamilyHelper also receives the code that is stored in the
    // record below.
    ServicesHelp* const helper = CreateFamilyHelper(kOfflineFamilies[family].name, code);
    if (helper == nullptr) return false;
    // Opening a second offline hub without ending the first must keep the first backup; saving
    // again would record the offline values as the ones to restore.
    if (!s_offlineHub) {
        s_offlineHub = Record0Fields{record.familyCode, record.chipNumber, record.realDevice,
                                     record.runningFromSpi, record.configInSpi};
    }
    record.realDevice = 0;
    record.familyCode = code;
    record.chipNumber = offlineChipNumber(kOfflineFamilies[family].chip, sku, record.chipNumber);
    // The record owns its helper, so the previous one is deleted before the pointer is replaced.
    delete record.familyHelper;
    record.familyHelper = helper;
    helper->load_widget_map(static_cast<std::int32_t>(code));
    const std::string optionFile =
        plat::joinPath(plat::joinPath(plat::currentDirectory(), "UI"), sku + ".ini");
    // A false result from here leaves the offline hub installed, and EndOfflineHub is still what
    // gives the record back.
    return hubs().LoadDefaultValueList(optionFile) != 0;
}

void EndOfflineHub() {
    if (!s_offlineHub) return;
    HubRecord& record = record0();
    // The helper may already be gone if every hub was closed; deleting a null pointer does
    // nothing.
    delete record.familyHelper;
    record.familyHelper = nullptr;
    record.familyCode = s_offlineHub->familyCode;
    record.chipNumber = s_offlineHub->chipNumber;
    record.realDevice = s_offlineHub->realDevice;
    record.runningFromSpi = s_offlineHub->runningFromSpi;
    record.configInSpi = s_offlineHub->configInSpi;
    s_offlineHub.reset();
}

bool offline_set_widgets_values(std::uint8_t family, const std::vector<std::string>& names,
                                const std::vector<std::string>& values, const std::string& path,
                                bool spiBoot) {
    LogMessage(3, "hub_family_index: %d", static_cast<std::int8_t>(family));
    HubRecord& record = record0();
    ServicesHelp* const helper = offlineHelper();
    // The family must match the code stored when the offline hub was opened. The test comes before
    // the JSON copy, so a mismatch writes no file.
    if (helper == nullptr || record.familyCode != family) return false;
    WriteWidgetJsonFile(values, path, names);
    if (family == kFamilyQH21XX) {
        // For this family the two SPI fields follow the caller's choice on each write.
        // EndOfflineHub restores their earlier values.
        record.configInSpi = spiBoot ? 1 : 0;
        record.runningFromSpi = spiBoot ? 1 : 0;
    }
    record.realDevice = 0;
    return helper->program_widgets_values(0, names, values, 0, path) != 0;
}
