// QH9207 rows beyond the shared USB2 rows. The family has no USB3 side: its hub controller
// function, string lengths and PHY pin bits sit at addresses of their own.

#include "hub/config/WidgetRows.h"

constexpr std::array<WidgetRow, 46> kQH9207WidgetRows = std::to_array<WidgetRow>({
    // Device descriptor of the hub controller function at 0x42AA, string lengths and indexes.
    {.name = "hce_vid",                  .address = 0x42B2, .mask = 0xFFFF},
    {.name = "hce_pid",                  .address = 0x42B4, .mask = 0xFFFF},
    {.name = "hce_did",                  .address = 0x42B6, .mask = 0xFFFF},
    {.name = "manufacturerlen",          .address = 0x3013, .mask = 0xFF},
    {.name = "productlen",               .address = 0x3014, .mask = 0xFF},
    {.name = "seriallen",                .address = 0x3015, .mask = 0xFF},
    {.name = "vantrel",                  .address = 0x318E, .mask = 0x83},
    {.name = "languageid",               .address = 0x3011, .mask = 0xFFFF},
    {.name = "upstreambatterysettings",  .address = 0x30E2, .mask = 0xFF},
    {.name = "manufacturerDes",          .address = 0x42B8, .mask = 0xFF},
    {.name = "productDes",               .address = 0x42B9, .mask = 0xFF},
    {.name = "serialDes",                .address = 0x42BA, .mask = 0xFF},
    {.name = "hceenable",                .address = 0x4130, .mask = 0x03},

    // PHY pin bits of port n (0 upstream): 0x6140 + 0x400 x n bit 0, 0x6141 + 0x400 x n bits 0-2.
    {.name = "swapupstreamhsic",         .address = 0x6141, .mask = 0x01},
    {.name = "swappin1",                 .address = 0x6541, .mask = 0x01},
    {.name = "swappin2",                 .address = 0x6941, .mask = 0x01},
    {.name = "swappin3",                 .address = 0x6D41, .mask = 0x01},
    {.name = "swappin4",                 .address = 0x7141, .mask = 0x01},
    {.name = "swappin5",                 .address = 0x7541, .mask = 0x01},
    {.name = "upstreamport_HSIC_USB",    .address = 0x6140, .mask = 0x01},
    {.name = "downstreamport1_HSIC_USB", .address = 0x6540, .mask = 0x01},
    {.name = "downstreamport2_HSIC_USB", .address = 0x6940, .mask = 0x01},
    {.name = "downstreamport3_HSIC_USB", .address = 0x6D40, .mask = 0x01},
    {.name = "downstreamport4_HSIC_USB", .address = 0x7140, .mask = 0x01},
    {.name = "downstreamport5_HSIC_USB", .address = 0x7540, .mask = 0x01},
    {.name = "SLEW",                     .address = 0x6141, .mask = 0x02},
    {.name = "SLEWdownstreamport1",      .address = 0x6541, .mask = 0x02},
    {.name = "SLEWdownstreamport2",      .address = 0x6941, .mask = 0x02},
    {.name = "SLEWdownstreamport3",      .address = 0x6D41, .mask = 0x02},
    {.name = "SLEWdownstreamport4",      .address = 0x7141, .mask = 0x02},
    {.name = "SLEWdownstreamport5",      .address = 0x7541, .mask = 0x02},
    {.name = "DOI",                      .address = 0x6141, .mask = 0x04},
    {.name = "DOIdownstreamport1",       .address = 0x6541, .mask = 0x04},
    {.name = "DOIdownstreamport2",       .address = 0x6941, .mask = 0x04},
    {.name = "DOIdownstreamport3",       .address = 0x6D41, .mask = 0x04},
    {.name = "DOIdownstreamport4",       .address = 0x7141, .mask = 0x04},
    {.name = "DOIdownstreamport5",       .address = 0x7541, .mask = 0x04},

    // High-speed squelch, bit 4 of the squelch byte of downstream port N.
    {.name = "hssquelchport1",           .address = 0x64CC, .mask = 0x10},
    {.name = "hssquelchport2",           .address = 0x68CC, .mask = 0x10},
    {.name = "hssquelchport3",           .address = 0x6CCC, .mask = 0x10},
    {.name = "hssquelchport4",           .address = 0x70CC, .mask = 0x10},
    {.name = "hssquelchport5",           .address = 0x74CC, .mask = 0x10},

    // Battery charging setting of downstream ports 1 to 4.
    {.name = "downstreamBCsettingport1", .address = 0x413C, .mask = 0xFF},
    {.name = "downstreamBCsettingport2", .address = 0x413D, .mask = 0xFF},
    {.name = "downstreamBCsettingport3", .address = 0x413E, .mask = 0xFF},
    {.name = "downstreamBCsettingport4", .address = 0x413F, .mask = 0xFF},
});
