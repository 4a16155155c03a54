// Settings files are edited by hand and by other programs. Whatever a file holds, reading must
// not crash, and a write must read back while leaving every other section as it was.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/Profile.h"

namespace {

const std::string& settingsPath() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "settings-fuzz-XXXXXX").string();
        if (!::mkdtemp(folder.data())) std::abort();
        return plat::joinPath(folder, "KeltraConnect.ini");
    }();
    return path;
}

std::vector<std::pair<std::string, std::string>> sectionValues(const char* section) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& key : plat::splitProfileList(plat::getProfileString(section, nullptr, "", settingsPath()))) {
        values.emplace_back(key, plat::getProfileString(section, key.c_str(), "DEFAULT", settingsPath()));
    }
    return values;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = settingsPath();
    check(plat::writeFile(path, std::string(reinterpret_cast<const char*>(data), size)));

    const auto otherBefore = sectionValues("B");
    const auto keys = plat::splitProfileList(plat::getProfileString("A", nullptr, "", path));
    plat::getProfileInt("A", keys.empty() ? "k" : keys.front(), 0, path);

    // Replace an existing key when there is one, else add one.
    const std::string key = keys.empty() ? "fuzz" : keys.front();
    if (plat::writeProfileString("A", key, "written", path)) {
        check(plat::getProfileString("A", key.c_str(), "DEFAULT", path) == "written");
        check(plat::writeProfileString("A", key, nullptr, path));
        check(plat::getProfileString("A", key.c_str(), "DEFAULT", path) == "DEFAULT");
    }
    check(sectionValues("B") == otherBefore);
    return 0;
}
