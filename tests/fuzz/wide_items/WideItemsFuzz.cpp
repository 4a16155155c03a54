// The 32-bit families' items over any hub memory and any rule text, on an offline record whose
// memory is the simulated register map. The first byte chooses what runs: a minihost rule text
// (the rest of the input), or the reading of one string, MAC or rule item over memory the rest
// of the input fills. A rule text either makes a block or fails with 0x1012; a reading stays
// inside what it read and never fails offline.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "hub/config/ConfigItems.h"
#include "hub/config/WidgetMapLoader.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"
#include "hub/services/ServicesItemHost.h"

namespace {

// Where a rule text's block file goes: a file of our own in the temporary folder. The writer
// replaces its target by renaming, so a device path such as the null device would be replaced
// by a regular file.
const std::string& blockFilePath() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("wide_items_fuzz_" + std::to_string(::getpid()) + ".cfg")).string();
    return path;
}

class FuzzHost final : public ServicesItemHost {
public:
    std::int32_t UpdateHubString(std::uint8_t, std::int32_t&, ConfigWriteRecord*) override {
        return 0;
    }
    std::int32_t UpdateHub3String(std::uint8_t, std::int32_t&, ConfigWriteRecord*) override {
        return 0;
    }
    std::int32_t UpdateHubString32(std::uint8_t, std::int32_t, std::int32_t&,
                                   ConfigWriteRecord*) override {
        return 0;
    }
    std::int32_t RelocateStrings(std::uint8_t) override { return 0; }
    std::int32_t OrvUsbConfigMode(std::uint8_t, std::uint8_t& mode) override {
        mode = 3;
        return 1;
    }
    std::string GetUsbClassName(std::uint8_t) override { return ""; }
    std::int32_t BuildUDCStringRecords(std::int32_t&, ConfigWriteRecord*, std::uint8_t) override {
        return 0;
    }
    std::int32_t UpdateUDCString(const std::string&, std::uint8_t, std::string&) override {
        return 0;
    }
    std::int32_t ReadXdataEntries(const std::string&, std::int32_t&, std::span<ConfigWriteRecord>) override {
        return 0;
    }
    std::uint32_t GetOtpConfigIndex(std::uint8_t) override { return 0; }
};

constexpr std::string_view kRuleItems[] = {"minihost_vidpidrule", "minihost_vidpidmaskrule",
                                           "minihost_deviceclassrule"};
constexpr std::string_view kReadItems[] = {"manufacturer", "hce1_macaddr", "usb3product",
                                           "secondary_serial", "minihostrulesconfigured"};

std::uint32_t le32(const std::uint8_t* b) {
    return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

void fill(std::uint32_t address, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) g_simulatedRegisterMap[address + i] = bytes[i];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_logLevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return -1;
    const bool qh17 = (data[0] & 0x80) != 0 || (data[0] & 0x0F) < 3;
    const WidgetFamily family = qh17 ? WidgetFamily::QH17XX : WidgetFamily::QH65XX;
    const HubFamilyCode code = qh17 ? kFamilyQH17XX : kFamilyQH65XX;
    HubRecord& record = *GetHubInstance()->GetHubRecord(0);
    record = HubRecord{};
    record.familyCode = code;
    record.realDevice = 0;
    // The maps of the family, loaded when the family changes.
    static int loaded = -1;
    if (loaded != static_cast<int>(code)) {
        load_widget_map(family, static_cast<std::int32_t>(code), g_hubServices.m_widgetAddressMap,
                        g_hubServices.m_widgetMaskMap, g_hubServices.m_widgetNameList);
        loaded = static_cast<int>(code);
    }
    g_simulatedRegisterMap.clear();
    FuzzHost host;
    const std::uint8_t* rest = data + 1;
    const std::size_t count = size - 1;

    const unsigned choice = data[0] & 0x0F;
    if (choice < 3) {
        const std::string text(reinterpret_cast<const char*>(rest), count);
        const int result = program_widgets_values(family, host, 0, {std::string(kRuleItems[choice])},
                                                  {text}, 0, blockFilePath());
        if (result == 0 && record.lastError != 0x1012) std::abort();
        std::error_code ignored;
        std::filesystem::remove(blockFilePath(), ignored);
        DeleteOtpBinConfig(g_hubServices.m_pOtpBinConfig);
        g_hubServices.m_pOtpBinConfig = nullptr;
        return 0;
    }

    // Memory: the rule tables, then the item's enable bytes, location record and descriptor.
    const std::string name(kReadItems[choice % std::size(kReadItems)]);
    std::size_t used = 0;
    const auto take = [&](std::uint32_t address, std::size_t n) {
        const std::size_t k = std::min(n, count - used);
        fill(address, rest + used, k);
        used += k;
    };
    take(0xBFCF9900, 0x100);
    const auto address = [&](const std::string& key) -> std::uint32_t {
        const auto it = g_hubServices.m_widgetAddressMap.find(
            std::string(qh17 ? "QH17XX_" : "QH65XX_") + key);
        return it == g_hubServices.m_widgetAddressMap.end() ? 0 : it->second;
    };
    take(address(name + "enable"), 2);
    const std::uint32_t location = address(name + "_memoffset");
    take(location, 8);
    std::uint8_t head[8] = {};
    for (int i = 0; i < 8; ++i) head[i] = SimulatedRegisterByte(location + i);
    take(name.starts_with("usb3") ? 0xBFCF8000 + (head[2] | head[3] << 8) : le32(head + 4),
         count - used);

    std::string text;
    if (read_widget_values(family, host, 0, name, text) == 0) std::abort();
    if (name != "minihostrulesconfigured" && text.size() > 254) std::abort();
    return 0;
}
