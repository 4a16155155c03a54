#pragma once
// "KeltraConnect.ini", the program's settings file, and the way the hub layer reads a numbered
// list from it ([HUB_VID_LIST], [HCE_DEV_INFO]).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A settings file to use in place of "KeltraConnect.ini" in the current directory; empty in this
// program.
extern std::string g_iniPath;

// g_iniPath when set, else "KeltraConnect.ini" in the current directory.
std::string SettingsFilePath();

// Reads up to `limit` integers from the keys `keyPrefix`1, `keyPrefix`2, ... of `section`. The
// section's keys are only counted: each key it holds, whatever its name, adds the entry of the
// next position, read from the numbered key with `defaultAt(position)` when that is missing.
// A section that is missing logs "No valid key entry's present in the INI file" (level 1) and
// gives nothing; a key beyond `limit` logs `tooManyMessage` (level 1) and ends the list.
std::optional<std::vector<std::int32_t>> ReadNumberedSettings(
    std::string_view section, std::string_view keyPrefix, std::size_t limit,
    const std::function<std::int32_t(std::size_t position)>& defaultAt,
    const char* tooManyMessage);
