#include "sim/InstanceId.h"

#include <cstdint>
#include <cstdio>

namespace sim {

std::string instanceIdHash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    char out[9];
    std::snprintf(out, sizeof out, "%X", h);
    return out;
}

}  // namespace sim
