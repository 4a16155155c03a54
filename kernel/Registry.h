#pragma once
// The machine's registry: keys named by path ("\Registry\Machine\System\CurrentControlSet\...")
// holding typed values. Key paths and value names match without regard to ASCII case and keep
// the spelling they were created with. The registry lives in the machine's state folder (blob
// "registry"), so what an installer wrote is there for the next program run; a change that
// cannot be stored there is refused and leaves the registry as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kern {

// A string, a 32-bit number, a list of strings or raw bytes.
using RegistryValue =
    std::variant<std::string, std::uint32_t, std::vector<std::string>, std::vector<std::uint8_t>>;

constexpr std::string_view kMachineSystemKey = "\\Registry\\Machine\\System\\CurrentControlSet";

bool registryKeyExists(std::string_view key);
// Creates the key and any missing key above it.
bool createRegistryKey(std::string_view key);
// Deletes the key with everything below it; false when there is no such key.
bool deleteRegistryKey(std::string_view key);
std::optional<RegistryValue> registryValue(std::string_view key, std::string_view name);
// Creates the key when missing.
bool setRegistryValue(std::string_view key, std::string_view name, const RegistryValue& value);
bool deleteRegistryValue(std::string_view key, std::string_view name);
// Names of the keys right below `key`, and of its values, in alphabetical order.
std::vector<std::string> registrySubkeys(std::string_view key);
std::vector<std::string> registryValueNames(std::string_view key);

}  // namespace kern
