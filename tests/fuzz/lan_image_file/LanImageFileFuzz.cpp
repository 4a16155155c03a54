// Any bytes as an offline configuration image file (".bin") of either Ethernet family, then
// every item of the family read from it, as the offline item values are shown for a file
// without an adapter.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "lan/LanTables.h"

namespace {

struct Family {
    const char* sku;
    LanFamilyCode code;
    std::vector<std::string> names;
};

Family g_families[] = {{"QE1377", LAN_FAMILY_QE1377, {}}, {"QE1607", LAN_FAMILY_QE1677, {}}};
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/dev/shm/lan_image_file_" + std::to_string(getpid()) + ".bin";
    g_families[0].names = lan_widget_names(kQE1377WidgetNameList);
    g_families[1].names = lan_widget_names(kQE1677WidgetNameList);
    for (Family& family : g_families) family.names.push_back("unknown");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    for (const Family& family : g_families) {
        LanAdapterRecord& record = lan_record(0);
        record = LanAdapterRecord{};
        record.familyCode = family.code;
        record.offline = 1;
        if (family.code == LAN_FAMILY_QE1377) {
            record.services.reset(new L3QE1377Services);
        } else {
            record.services.reset(new L3QE1677Services);
        }
        record.services->build_widget_tables(family.code);
        std::vector<std::string> values;
        record.services->offline_get_widgets_values(family.sku, family.names, values, g_path);
    }
    lan_record(0) = LanAdapterRecord{};
    std::remove(g_path.c_str());
    return 0;
}
