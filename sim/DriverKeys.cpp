/*
 * Hands out driver keys from a list searched in order, adding an entry for a device not seen
 * before.
 */
#include "sim/DriverKeys.h"

#include <cstdio>

namespace sim {

std::string DriverKeys::keyFor(std::string_view deviceClass, std::string_view instanceId) {
    std::lock_guard lock(mutex_);
    // Counts the class's earlier entries, which gives the next number: after two devices the third
    // gets "\0002".
    unsigned sameClass = 0;
    for (const auto& [d, key] : keys_) {
        if (!d.starts_with(deviceClass)) continue;
        if (std::string_view(d).substr(deviceClass.size()) == instanceId) return key;
        ++sameClass;
    }
    char number[8];
    std::snprintf(number, sizeof number, "\\%04u", sameClass);
    keys_.emplace_back(std::string(deviceClass) + std::string(instanceId), std::string(deviceClass) + number);
    return keys_.back().second;
}

}  // namespace sim
