#pragma once
// Names of the USB class codes, for showing the device class rules a hub keeps.

#include <cstdint>
#include <map>
#include <string>

extern std::map<std::uint8_t, std::string> g_usbClassNames;

// Fills g_usbClassNames with the class codes of the USB-IF's list.
void InitUsbClassNames();

// The name of `code`; a code without a name gets an empty one (and keeps it in the map).
std::string GetUsbClassName(std::uint8_t code);
