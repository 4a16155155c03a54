// The rows that the families with 16-bit hub memory (XDATA) addresses share. Every family
// inserts them under its own prefix; no family's own rows set any of these keys again. Several
// names address one field on purpose (portNmapping, enableportN and nrdeviceportNpmap are one
// nibble): each is the key that some item or string writer builds.

#include "hub/config/WidgetRows.h"

// The declared count must equal the number of rows: std::to_array deduces its own size, so adding
// or dropping a row without changing 84 fails to compile. Because names share fields, writing one
// changes what its twins read: enableport1 and port1mapping are both the low nibble at 0x30FB, and
// its high nibble belongs to port 2, so a write has to keep the bits outside the mask. Worked
// addresses: port 5 is odd and sits at 0x30FB + (5 - 1) / 2 = 0x30FD, low nibble; the SQUELCH of
// port 3 is 0x6000 + 0x400 x 3 + 0xCC = 0x6CCC. The rise/fall mask 0x0C covers bits 2 and 3, so
// its value starts at bit 2.
constexpr std::array<WidgetRow, 84> kCommonWidgetRows = std::to_array<WidgetRow>({
    // Identity and power of the USB2 hub; hce_languageid leads the controller's strings.
    {.name = "vid",                       .address = 0x3000, .mask = 0xFFFF},
    {.name = "pid",                       .address = 0x3002, .mask = 0xFFFF},
    {.name = "did",                       .address = 0x3004, .mask = 0xFFFF},
    {.name = "usbvcd",                    .address = 0x3108, .mask = 0xFFFF},
    {.name = "hubpower",                  .address = 0x3006, .mask = 0x80},
    {.name = "hsdisable",                 .address = 0x3006, .mask = 0x20},
    {.name = "compound",                  .address = 0x3007, .mask = 0x08},
    {.name = "hubresumeinhibit",          .address = 0x3008, .mask = 0x10},
    {.name = "portremap",                 .address = 0x3008, .mask = 0x08},
    {.name = "stringdesc",                .address = 0x3008, .mask = 0x01},
    {.name = "maxpowerself",              .address = 0x300C, .mask = 0xFF},
    {.name = "maxpowerbus",               .address = 0x300D, .mask = 0xFF},
    {.name = "hubcmaxpowerself",          .address = 0x300E, .mask = 0xFF},
    {.name = "hubcmaxpowerbus",           .address = 0x300F, .mask = 0xFF},
    {.name = "hce_languageid",            .address = 0x4196, .mask = 0xFFFF},

    // Per-port bits: port N is bit N, the upstream port bit 0.
    {.name = "nrdeviceport5",             .address = 0x3009, .mask = 0x20},
    {.name = "nrdeviceport4",             .address = 0x3009, .mask = 0x10},
    {.name = "nrdeviceport3",             .address = 0x3009, .mask = 0x08},
    {.name = "nrdeviceport2",             .address = 0x3009, .mask = 0x04},
    {.name = "nrdeviceport1",             .address = 0x3009, .mask = 0x02},
    {.name = "port5mappingdis",           .address = 0x300A, .mask = 0x20},
    {.name = "port4mappingdis",           .address = 0x300A, .mask = 0x10},
    {.name = "port3mappingdis",           .address = 0x300A, .mask = 0x08},
    {.name = "port2mappingdis",           .address = 0x300A, .mask = 0x04},
    {.name = "port1mappingdis",           .address = 0x300A, .mask = 0x02},
    {.name = "port5mappingdisbus",        .address = 0x300B, .mask = 0x20},
    {.name = "port4mappingdisbus",        .address = 0x300B, .mask = 0x10},
    {.name = "port3mappingdisbus",        .address = 0x300B, .mask = 0x08},
    {.name = "port2mappingdisbus",        .address = 0x300B, .mask = 0x04},
    {.name = "port1mappingdisbus",        .address = 0x300B, .mask = 0x02},

    // Port map nibbles: port N at base + (N - 1) / 2, low nibble for odd N.
    {.name = "nrdeviceport1pmap",         .address = 0x30FB, .mask = 0x0F},
    {.name = "nrdeviceport2pmap",         .address = 0x30FB, .mask = 0xF0},
    {.name = "nrdeviceport3pmap",         .address = 0x30FC, .mask = 0x0F},
    {.name = "nrdeviceport4pmap",         .address = 0x30FC, .mask = 0xF0},
    {.name = "nrdeviceport5pmap",         .address = 0x30FD, .mask = 0x0F},
    {.name = "port1mapping",              .address = 0x30FB, .mask = 0x0F},
    {.name = "port2mapping",              .address = 0x30FB, .mask = 0xF0},
    {.name = "port3mapping",              .address = 0x30FC, .mask = 0x0F},
    {.name = "port4mapping",              .address = 0x30FC, .mask = 0xF0},
    {.name = "port5mapping",              .address = 0x30FD, .mask = 0x0F},

    // Configuration select, bit 5 of the port register at 0x3C00 + 4 x (N - 1).
    {.name = "port1mappingcfgselect",     .address = 0x3C00, .mask = 0x20},
    {.name = "port2mappingcfgselect",     .address = 0x3C04, .mask = 0x20},
    {.name = "port3mappingcfgselect",     .address = 0x3C08, .mask = 0x20},
    {.name = "port4mappingcfgselect",     .address = 0x3C0C, .mask = 0x20},
    {.name = "port5mappingcfgselect",     .address = 0x3C10, .mask = 0x20},
    {.name = "enableport1",               .address = 0x30FB, .mask = 0x0F},
    {.name = "enableport2",               .address = 0x30FB, .mask = 0xF0},
    {.name = "enableport3",               .address = 0x30FC, .mask = 0x0F},
    {.name = "enableport4",               .address = 0x30FC, .mask = 0xF0},
    {.name = "enableport5",               .address = 0x30FD, .mask = 0x0F},
    {.name = "usb3port1mapping",          .address = 0x3860, .mask = 0x0F},
    {.name = "usb3port2mapping",          .address = 0x3860, .mask = 0xF0},
    {.name = "usb3port3mapping",          .address = 0x3861, .mask = 0x0F},
    {.name = "usb3port4mapping",          .address = 0x3861, .mask = 0xF0},
    {.name = "usb3port5mapping",          .address = 0x3862, .mask = 0x0F},
    {.name = "usb3port1mappingcfgselect", .address = 0x3C00, .mask = 0x20},
    {.name = "usb3port2mappingcfgselect", .address = 0x3C04, .mask = 0x20},
    {.name = "usb3port3mappingcfgselect", .address = 0x3C08, .mask = 0x20},
    {.name = "usb3port4mappingcfgselect", .address = 0x3C0C, .mask = 0x20},
    {.name = "usb3port5mappingcfgselect", .address = 0x3C10, .mask = 0x20},

    // D+/D- swap.
    {.name = "swapupstreamdpdm",          .address = 0x30FA, .mask = 0x01},
    {.name = "swapport1dpdm",             .address = 0x30FA, .mask = 0x02},
    {.name = "swapport2dpdm",             .address = 0x30FA, .mask = 0x04},
    {.name = "swapport3dpdm",             .address = 0x30FA, .mask = 0x08},
    {.name = "swapport4dpdm",             .address = 0x30FA, .mask = 0x10},
    {.name = "swapport5dpdm",             .address = 0x30FA, .mask = 0x20},

    // PHY tuning: the block of port n (0 upstream) at 0x6000 + 0x400 x n.
    {.name = "SQUELCH",                   .address = 0x60CC, .mask = 0x07},
    {.name = "SQUELCHdownstreamport1",    .address = 0x64CC, .mask = 0x07},
    {.name = "SQUELCHdownstreamport2",    .address = 0x68CC, .mask = 0x07},
    {.name = "SQUELCHdownstreamport3",    .address = 0x6CCC, .mask = 0x07},
    {.name = "SQUELCHdownstreamport4",    .address = 0x70CC, .mask = 0x07},
    {.name = "SQUELCHdownstreamport5",    .address = 0x74CC, .mask = 0x07},
    {.name = "DRAVEX",                    .address = 0x60CA, .mask = 0x07},
    {.name = "DRAVEXdownstreamport1",     .address = 0x64CA, .mask = 0x07},
    {.name = "DRAVEXdownstreamport2",     .address = 0x68CA, .mask = 0x07},
    {.name = "DRAVEXdownstreamport3",     .address = 0x6CCA, .mask = 0x07},
    {.name = "DRAVEXdownstreamport4",     .address = 0x70CA, .mask = 0x07},
    {.name = "DRAVEXdownstreamport5",     .address = 0x74CA, .mask = 0x07},
    {.name = "upstreamHsRiseFall",        .address = 0x60C8, .mask = 0x0C},
    {.name = "downstreamport1HsRiseFall", .address = 0x64C8, .mask = 0x0C},
    {.name = "downstreamport2HsRiseFall", .address = 0x68C8, .mask = 0x0C},
    {.name = "downstreamport3HsRiseFall", .address = 0x6CC8, .mask = 0x0C},
    {.name = "downstreamport4HsRiseFall", .address = 0x70C8, .mask = 0x0C},
    {.name = "downstreamport5HsRiseFall", .address = 0x74C8, .mask = 0x0C},
});

// The USB3 rows stand apart from the common ones but overlap them in hub memory. usb3enableportN
// is the same bit 5 as portNmappingcfgselect and usb3portNmappingcfgselect, and
// usb3nrdeviceportNpmap is the same nibble as usb3portNmapping, so a change of address or mask
// here has to be made in both tables. In the USB2 string table the length lies at entry + 2 and
// the offset at entry + 4: for the product entry 0x4273 that gives 0x4275 and 0x4277. The two
// usb3hubcmaxpower items share one byte, so the one written last wins. As above, 51 must match the
// number of rows.
constexpr std::array<WidgetRow, 51> kUsb3WidgetRows = std::to_array<WidgetRow>({
    // USB3 device descriptor (0x4440) and its string indexes.
    {.name = "usb3vcd",                .address = 0x4442, .mask = 0xFFFF},
    {.name = "usb3vid",                .address = 0x4448, .mask = 0xFFFF},
    {.name = "usb3pid",                .address = 0x444A, .mask = 0xFFFF},
    {.name = "usb3did",                .address = 0x444C, .mask = 0xFFFF},
    {.name = "usb3uuid",               .address = 0x448E, .mask = 0xFFFF},
    {.name = "usb3languageid",         .address = 0x44AE, .mask = 0xFFFF},
    {.name = "usb3manufacturerenable", .address = 0x444E, .mask = 0xFFFF},
    {.name = "usb3productenable",      .address = 0x444F, .mask = 0xFFFF},
    {.name = "usb3serialenable",       .address = 0x4450, .mask = 0xFFFF},

    // bHubContrCurrent of the USB3 hub descriptor (0x44A0): both items end in it.
    {.name = "usb3hubcmaxpowerself",   .address = 0x44A6, .mask = 0xFF},
    {.name = "usb3hubcmaxpowerbus",    .address = 0x44A6, .mask = 0xFF},

    // Device descriptor of the hub controller (0x42CE).
    {.name = "hce_vid",                .address = 0x42D6, .mask = 0xFFFF},
    {.name = "hce_pid",                .address = 0x42D8, .mask = 0xFFFF},
    {.name = "hce_did",                .address = 0x42DA, .mask = 0xFFFF},

    // USB2 string table: 6-byte entries at 0x426D, 0x4273, 0x4279.
    {.name = "manufacturerlen",        .address = 0x426F, .mask = 0xFFFF},
    {.name = "productlen",             .address = 0x4275, .mask = 0xFFFF},
    {.name = "seriallen",              .address = 0x427B, .mask = 0xFFFF},
    {.name = "manufactureroffset",     .address = 0x4271, .mask = 0xFF},
    {.name = "productoffset",          .address = 0x4277, .mask = 0xFF},
    {.name = "serialoffset",           .address = 0x427D, .mask = 0xFF},
    {.name = "manufacturerenable",     .address = 0x3013, .mask = 0xFF},
    {.name = "productenable",          .address = 0x3014, .mask = 0xFF},
    {.name = "serialenable",           .address = 0x3015, .mask = 0xFF},

    // Vantrel enable and the language of the USB2 strings (at 0x4327, before them).
    {.name = "vantrel",                .address = 0x318E, .mask = 0x01},
    {.name = "languageid",             .address = 0x4327, .mask = 0xFFFF},

    // String indexes of the hub controller's device descriptor.
    {.name = "manufacturerDes",        .address = 0x42DC, .mask = 0xFF},
    {.name = "productDes",             .address = 0x42DD, .mask = 0xFF},
    {.name = "serialDes",              .address = 0x42DE, .mask = 0xFF},

    // USB3 hub power (opposite sense to hubpower), compound bit and maximum power.
    {.name = "usb3hubpower",           .address = 0x3840, .mask = 0x08},
    {.name = "usb3compound",           .address = 0x44A3, .mask = 0x04},
    {.name = "hub3maxpowerselfbus",    .address = 0x445C, .mask = 0xFF},

    // USB3 ports 1 to 5; ports 6 and 7 are QH23XX rows.
    {.name = "usb3nrdeviceport1pmap",  .address = 0x3860, .mask = 0x0F},
    {.name = "usb3nrdeviceport2pmap",  .address = 0x3860, .mask = 0xF0},
    {.name = "usb3nrdeviceport3pmap",  .address = 0x3861, .mask = 0x0F},
    {.name = "usb3nrdeviceport4pmap",  .address = 0x3861, .mask = 0xF0},
    {.name = "usb3nrdeviceport5pmap",  .address = 0x3862, .mask = 0x0F},
    {.name = "usb3nrdeviceport5",      .address = 0x44AA, .mask = 0x20},
    {.name = "usb3nrdeviceport4",      .address = 0x44AA, .mask = 0x10},
    {.name = "usb3nrdeviceport3",      .address = 0x44AA, .mask = 0x08},
    {.name = "usb3nrdeviceport2",      .address = 0x44AA, .mask = 0x04},
    {.name = "usb3nrdeviceport1",      .address = 0x44AA, .mask = 0x02},
    {.name = "usb3enableport1",        .address = 0x3C00, .mask = 0x20},
    {.name = "usb3enableport2",        .address = 0x3C04, .mask = 0x20},
    {.name = "usb3enableport3",        .address = 0x3C08, .mask = 0x20},
    {.name = "usb3enableport4",        .address = 0x3C0C, .mask = 0x20},
    {.name = "usb3enableport5",        .address = 0x3C10, .mask = 0x20},
    {.name = "usb3nrdeviceport1prmt",  .address = 0x3C00, .mask = 0x10},
    {.name = "usb3nrdeviceport2prmt",  .address = 0x3C04, .mask = 0x10},
    {.name = "usb3nrdeviceport3prmt",  .address = 0x3C08, .mask = 0x10},
    {.name = "usb3nrdeviceport4prmt",  .address = 0x3C0C, .mask = 0x10},
    {.name = "usb3nrdeviceport5prmt",  .address = 0x3C10, .mask = 0x10},
});
