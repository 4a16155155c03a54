#pragma once
// The register rows of the hub families: where each widget lives in hub memory. The loader puts
// every row into the widget address map and the widget mask map under the family prefix of the
// code it is given followed by the row's name. Within the loader only; callers use the maps.

#include <array>
#include <cstdint>
#include <string_view>

struct WidgetRow {
    std::string_view name;
    // A 16-bit XDATA address, or for QH65XX and QH17XX a 32-bit hub address.
    std::uint32_t address;
    // The widget's bits in its register (0xFF a byte, 0xFFFF two bytes or a text); for the
    // string rows of QH65XX and QH17XX the string index or string location id instead.
    std::uint32_t mask;
};

// Shared by QH9207, QH21XX and QH23XX: the USB2 hub.
extern const std::array<WidgetRow, 84> kCommonWidgetRows;
// Shared by QH21XX and QH23XX: the USB3 side, the string tables, USB3 ports 1 to 5.
extern const std::array<WidgetRow, 51> kUsb3WidgetRows;

extern const std::array<WidgetRow, 46> kQH9207WidgetRows;
extern const std::array<WidgetRow, 12> kQH21XXWidgetRows;
extern const std::array<WidgetRow, 77> kQH23XXWidgetRows;
extern const std::array<WidgetRow, 155> kQH65XXWidgetRows;
extern const std::array<WidgetRow, 194> kQH17XXWidgetRows;
