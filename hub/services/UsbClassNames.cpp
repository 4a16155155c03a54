#include "hub/services/UsbClassNames.h"

#include <utility>

std::map<std::uint8_t, std::string> g_usbClassNames;

namespace {

// The names are shown as the program's console and the Java host receive them: Windows-1252,
// so the HID entry's dash is the single byte 0x96.
constexpr std::pair<std::uint8_t, const char*> kUsbClassNames[] = {
    {0x00, "Device"},
    {0x01, "Audio"},
    {0x02, "Communications and CDC Control"},
    {0x03, "HID \x96 Human Interface Device"},
    {0x05, "Physical"},
    {0x06, "Still Imaging"},
    {0x07, "Printer"},
    {0x08, "Mass Storage"},
    {0x09, "Hub"},
    {0x0A, "CDC-Data"},
    {0x0B, "Smart Card"},
    {0x0D, "Content Security"},
    {0x0E, "Video"},
    {0x0F, "Personal Healthcare"},
    {0x10, "Audio/Video Devices"},
    {0x11, "Billboard Device"},
    {0x12, "USB Type-C Bridge Device"},
    {0xDC, "Diagnostic Device"},
    {0xE0, "Wireless Controller"},
    {0xEF, "Miscellaneous"},
    {0xFE, "Application Specific"},
    {0xFF, "Vendor Specific"},
};

}  // namespace

void InitUsbClassNames() {
    for (const auto& [code, name] : kUsbClassNames) g_usbClassNames[code] = name;
}

std::string GetUsbClassName(std::uint8_t code) {
    return g_usbClassNames[code];
}
