#pragma once
// The widget model: the maps that tell where each configuration item of a hub lives.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Widget key (family prefix + widget name) to hub memory address.
using WidgetAddressMap = std::map<std::string, std::int32_t>;
// Widget key to register mask, or string location identifier.
using WidgetMaskMap = std::map<std::string, std::int32_t>;
// Widget names (without prefix) valid for the hub opened last, in list order.
using WidgetNameList = std::vector<std::string>;
