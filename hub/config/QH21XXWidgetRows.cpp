// QH21XX rows beyond the shared USB2 and USB3 rows.

#include "hub/config/WidgetRows.h"

constexpr std::array<WidgetRow, 12> kQH21XXWidgetRows = std::to_array<WidgetRow>({
    // USB3 string locations: (size, location) word pairs from 0x4418.
    {.name = "usb3manufactureraddr",     .address = 0x441A, .mask = 0xFFFF},
    {.name = "usb3productaddr",          .address = 0x441E, .mask = 0xFFFF},
    {.name = "usb3serialaddr",           .address = 0x4422, .mask = 0xFFFF},
    {.name = "usb3manufacturersize",     .address = 0x4418, .mask = 0xFFFF},
    {.name = "usb3productsize",          .address = 0x441C, .mask = 0xFFFF},
    {.name = "usb3serialsize",           .address = 0x4420, .mask = 0xFFFF},

    // Hub controller function and battery charging of downstream ports 1 to 4.
    {.name = "hceenable",                .address = 0x4130, .mask = 0x03},
    {.name = "cdcenable",                .address = 0x4140, .mask = 0x0F},
    {.name = "downstreamBCsettingport1", .address = 0x413C, .mask = 0xFF},
    {.name = "downstreamBCsettingport2", .address = 0x413D, .mask = 0xFF},
    {.name = "downstreamBCsettingport3", .address = 0x413E, .mask = 0xFF},
    {.name = "downstreamBCsettingport4", .address = 0x413F, .mask = 0xFF},
});
