#pragma once
// The hash part of a device instance ID ("3&2A3B4C5D&0&3"): the same text gives the same hash, as
// the system's stay the same for a device at the same place.

#include <string>
#include <string_view>

namespace sim {

std::string instanceIdHash(std::string_view text);

}  // namespace sim
