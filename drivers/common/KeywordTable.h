#pragma once
// The registry keywords of an Ethernet miniport as one table read in order: each row names its
// keyword, the field it fills, how NDIS reads it, its default and its range.

#include <cstdint>

#include "kernel/ndis/Ndis.h"

namespace lan_driver {

template <class Keywords>
struct KeywordRow {
    const char* name;
    std::uint32_t Keywords::*target;
    kern::ndis::ParameterType type;
    std::uint32_t defaultValue;  // outside the range: the driver chooses, or "not configured"
    std::uint32_t minimum;
    std::uint32_t maximum;
};

// Fills the row's field: the configured value when there is one within the range, else the
// default (also when the configuration could not be opened: `configuration` null).
template <class Keywords>
void readKeyword(const KeywordRow<Keywords>& row, Keywords& keywords, kern::ndis::NdisHandle configuration) {
    namespace ndis = kern::ndis;
    std::uint32_t value = row.defaultValue;
    if (configuration) {
        ndis::NdisStatus result = ndis::status::kFailure;
        ndis::ConfigurationParameter* parameter = nullptr;
        ndis::readConfiguration(&result, &parameter, configuration, row.name, row.type);
        if (result == ndis::status::kSuccess && parameter && parameter->integer >= row.minimum &&
            parameter->integer <= row.maximum) {
            value = parameter->integer;
        }
    }
    keywords.*row.target = value;
}

}  // namespace lan_driver
