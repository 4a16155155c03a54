#pragma once
// The machine's registry as the program reads and writes it: keys named from their root
// ("HKLM\System\CurrentControlSet\Control\Class\{...}"), values of the kernel's types (a string,
// a 32-bit number, a list of strings, bytes). Only HKEY_LOCAL_MACHINE exists. The 64-bit and
// 32-bit views see the same keys: the keys the program uses are shared between them.
//
// Results follow the system: false or nothing with the last error (2 no such key or value,
// 5 a change by a user without administrator rights, 87 a key outside HKLM).
//
// Fault injection names: "RegOpenKeyEx", "RegQueryValueEx", "RegSetValueEx", "RegDeleteValue".

#include <optional>
#include <string_view>

#include "kernel/Registry.h"

namespace plat {

using RegistryValue = kern::RegistryValue;

enum class RegistryView { Default, Key64, Key32 };

// The value `name` of `key`.
std::optional<RegistryValue> regQueryValue(std::string_view key, std::string_view name,
                                           RegistryView view = RegistryView::Default);
// Sets the value, creating the key when missing.
bool regSetValue(std::string_view key, std::string_view name, const RegistryValue& value);
bool regDeleteValue(std::string_view key, std::string_view name);

}  // namespace plat
