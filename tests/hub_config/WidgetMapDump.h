#pragma once
// The text form of a freshly loaded register map, compared with the golden files: one line
// "KEY 0xAAAAAAAA 0xMMMM" per key in byte order of the keys, a line "--", then the widget name
// list in list order.

#include <cstdint>
#include <string>

std::string dump_widget_map(std::int32_t familyCode);
