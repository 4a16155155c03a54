/*
 * Finds the settings file and turns a numbered list in it into a vector, where the section decides
 * how many values there are and key names built here decide which are read.
 */
#include "hub/access/Settings.h"

#include "hub/access/Log.h"
#include "platform/Files.h"
#include "platform/Profile.h"

std::string g_iniPath;

std::string SettingsFilePath() {
    return g_iniPath.empty() ? plat::joinPath(plat::currentDirectory(), "KeltraConnect.ini")
                             : g_iniPath;
}

std::optional<std::vector<std::int32_t>> ReadNumberedSettings(
    std::string_view section, std::string_view keyPrefix, std::size_t limit,
    const std::function<std::int32_t(std::size_t position)>& defaultAt,
    const char* tooManyMessage) {
    const std::string path = SettingsFilePath();
    const std::string keys = plat::getProfileString(section, nullptr, "EMPTY", path);
    if (keys == "EMPTY") {
        LogMessage(1, "No valid key entry's present in the INI file");
        return std::nullopt;
    }
    std::vector<std::int32_t> values;
    for (std::size_t i = 0, count = plat::splitProfileList(keys).size(); i < count; ++i) {
        if (values.size() == limit) {
            LogMessage(1, "%s", tooManyMessage);
            break;
        }
        // Positions start at 1 and follow the values, not the names in the section: with prefix X
        // and the keys X1 and X3, the second value is looked up as X2 and becomes defaultAt(2).
        const std::size_t position = values.size() + 1;
        const std::string key = std::string(keyPrefix) + std::to_string(position);
        values.push_back(plat::getProfileInt(section, key, defaultAt(position), path));
    }
    return values;
}
