// Configuration files and whole area images come from users. Whatever a file holds, loading the
// string widgets it sets walks only inside the file and its blocks. The first byte chooses the
// family of the offline record the file is loaded for, or (bit 6) the family mode of the native
// library, families 0 to 5 on record 0 with strings tracked or not (bit 7); the rest is the file.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "hub/services/L3Services.h"

namespace {

// A folder of its own, the current directory, with the QH21XX default block below it.
const std::string& configPath() {
    static const std::string path = [] {
        std::string folder =
            (std::filesystem::temp_directory_path() / "config-file-fuzz-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        std::filesystem::current_path(folder);
        std::filesystem::create_directory("DefaultBin");
        const char block[] = "\x80\x3C\x00\xFE\x01\x01\x20\x83\x01\x20\x83\x01\x20\x83\x01\x20\xFF";
        std::ofstream("DefaultBin/QH21X6_SSDisable_V1.06.bin", std::ios::binary)
            .write(block, sizeof block - 1);
        return folder + "/in.cfg";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr HubFamilyCode kFamilies[] = {kFamilyQH9207, kFamilyQH21XX, kFamilyQH23XX,
                                                  kFamilyQH65XX, kFamilyQH17XX};
    HubRecord& record = *GetHubInstance()->GetHubRecord(0);
    const bool familyMode = (data[0] & 0x40) != 0;
    record.familyCode = kFamilies[data[0] % 5];
    record.realDevice = familyMode && (data[0] & 0x80) != 0 ? 1 : 0;
    // Sizes that make whole area images come up as often as any other.
    std::size_t length = size - 1;
    if (data[0] & 0x10) length = 2048;
    if (data[0] & 0x20) length = 8192;
    std::vector<char> bytes(length, 0);
    std::copy_n(reinterpret_cast<const char*>(data + 1), std::min(length, size - 1), bytes.begin());
    std::ofstream(configPath(), std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    std::vector<std::string> names, values;
    if (familyMode) {
        g_hubServices.LoadConfigFile(values, configPath(), data[0] % 6, 0, names);
    } else {
        g_hubServices.LoadConfigFile(0, configPath(), names, values);
    }
    if (names.size() != values.size()) std::abort();
    g_simulatedRegisterMap.clear();
    return 0;
}
