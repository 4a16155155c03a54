// The USB class names shown with a hub's device class rules.

#include <gtest/gtest.h>

#include "hub/services/UsbClassNames.h"

namespace {

TEST(UsbClassNameTest, KnownCodesHaveTheirNamesAndOthersAnEmptyOne) {
    g_usbClassNames.clear();
    InitUsbClassNames();
    EXPECT_EQ(g_usbClassNames.size(), 22u);
    const struct {
        std::uint8_t code;
        std::string name;
    } cases[] = {
        {0x00, "Device"},
        {0x03, std::string("HID ") + char(0x96) + " Human Interface Device"},  // Windows-1252 dash
        {0x0A, "CDC-Data"},
        {0x12, "USB Type-C Bridge Device"},
        {0xDC, "Diagnostic Device"},
        {0xFF, "Vendor Specific"},
        {0x04, ""},
        {0x0C, ""},
        {0x13, ""},
        {0xFD, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetUsbClassName(c.code), c.name) << int(c.code);
    // The codes asked for without a name now stand in the map, empty.
    EXPECT_EQ(g_usbClassNames.size(), 26u);
    EXPECT_EQ(g_usbClassNames.at(0x04), "");
    // Filling again keeps what is there and adds nothing twice.
    InitUsbClassNames();
    EXPECT_EQ(g_usbClassNames.size(), 26u);
}

}  // namespace
