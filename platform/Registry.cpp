/*
 * Serves registry reads and changes on the simulated machine by translating a key to its kernel
 * path and calling the kernel's registry functions. Each function passes its fault injection point
 * first, then the key translation. The two that change something then ask for administrator
 * rights, and a failure from the kernel becomes a last error.
 */
#include "platform/Registry.h"

#include <optional>
#include <string>

#include "kernel/AsciiCase.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Machine.h"

namespace plat {

namespace {

// "HKLM\rest" or "HKEY_LOCAL_MACHINE\rest" as the kernel names it; nothing (last error 87) else.
std::optional<std::string> kernelKey(std::string_view key) {
    for (std::string_view root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
        // The root's case is ignored and the rest is kept as given: "hklm\System" becomes
        // "\Registry\Machine\System". A root with nothing after it is refused.
        if (key.size() > root.size() && kern::asciiLower(key.substr(0, root.size())) == kern::asciiLower(root)) {
            return "\\Registry\\Machine\\" + std::string(key.substr(root.size()));
        }
    }
    setLastError(err::kInvalidParameter);
    return std::nullopt;
}

// Sets the last error itself, so callers just return false.
bool mayChange() {
    if (sim::machine().administrator()) return true;
    setLastError(err::kAccessDenied);
    return false;
}

}  // namespace

std::optional<RegistryValue> regQueryValue(std::string_view key, std::string_view name, RegistryView) {
    if (failsByInjection("RegOpenKeyEx")) return std::nullopt;
    const std::optional<std::string> path = kernelKey(key);
    if (!path) return std::nullopt;
    if (!kern::registryKeyExists(*path)) {
        setLastError(err::kFileNotFound);
        return std::nullopt;
    }
    // Opening and querying fail separately, so this point is reached only for a key that exists.
    if (failsByInjection("RegQueryValueEx")) return std::nullopt;
    std::optional<RegistryValue> value = kern::registryValue(*path, name);
    if (!value) setLastError(err::kFileNotFound);
    return value;
}

bool regSetValue(std::string_view key, std::string_view name, const RegistryValue& value) {
    if (failsByInjection("RegSetValueEx")) return false;
    const std::optional<std::string> path = kernelKey(key);
    // The path is tested first, so a key outside HKLM gives 87 even to a user without
    // administrator rights.
    if (!path || !mayChange()) return false;
    if (!kern::setRegistryValue(*path, name, value)) {
        setLastError(err::kGenFailure);
        return false;
    }
    return true;
}

bool regDeleteValue(std::string_view key, std::string_view name) {
    if (failsByInjection("RegDeleteValue")) return false;
    const std::optional<std::string> path = kernelKey(key);
    if (!path || !mayChange()) return false;
    if (!kern::deleteRegistryValue(*path, name)) {
        setLastError(err::kFileNotFound);
        return false;
    }
    return true;
}

}  // namespace plat
