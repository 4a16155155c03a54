#include "hub/services/L3Services.h"

#include <vector>

#include "hub/access/Log.h"
#include "hub/config/HubTables.h"
#include "hub/services/FileHelpers.h"

L3Services g_hubServices;

L3Services::L3Services() { load_sku_family_map(m_skuFamilyMap); }
L3Services::~L3Services() = default;

void L3Services::get_version(std::string& text) {
    text = R"("lib_version":"2.0")";
    LogMessage(0, "%s", text.c_str());
}

std::int32_t L3Services::CalculateChecksum(const std::string& path, std::uint8_t& checksum) {
    // Only the text after the last dot counts, and the comparison is exact: "a.BIN" is refused.
    const std::size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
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
    checksum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        checksum ^= bytes[i];
    }
    LogMessage(0, "Calculated checksum is : 0x%x", checksum);
    return 1;
}
