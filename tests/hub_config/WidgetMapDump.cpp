/*
 * Loads one family's rows into empty maps and walks the addresses in key order, looking up the
 * mask of each key, to give a text that compares byte for byte.
 */
#include "tests/hub_config/WidgetMapDump.h"

#include <cstdio>

#include "hub/config/WidgetMapLoader.h"

std::string dump_widget_map(std::int32_t familyCode) {
    WidgetAddressMap addresses;
    WidgetMaskMap masks;
    WidgetNameList names;
    load_widget_map(familyCode, addresses, masks, names);

    std::string text;
    for (const auto& [key, address] : addresses) {
        // Both as their 32-bit patterns; a mask wider than 16 bits would show all its digits.
        char values[32];
        // at() throws when an address has no mask, so such a row cannot slip into the text.
        const auto mask = static_cast<std::uint32_t>(masks.at(key));
        // The longest result, with eight digits in both numbers, is 23 characters and the
        // terminator, which fits the buffer.
        std::snprintf(values, sizeof values, " 0x%08X 0x%04X\n",
                      static_cast<std::uint32_t>(address), mask);
        text += key;
        text += values;
    }
    text += "--\n";
    for (const std::string& name : names) {
        text += name;
        text += '\n';
    }
    return text;
}
