#pragma once
// Verifying configuration items of an open Ethernet adapter (/cvl) against the values a user
// expects, or showing their current values.

#include <string>

// The item list as /cvl gives it ("usb2vid:0x0424","usb2pid:0x9206", or bare names), on the
// adapter `index` of its family. With `showOnly` the current values are shown, else each item
// passes or fails. Returns 1 when the adapter answered, 0 after "Verify Failed". `failedItems`,
// when given, counts the Failed lines.
int VerifyUsbLanConfiguration(const std::string& list, int index, int showOnly, int* failedItems = nullptr);
int VerifyPcieLanConfiguration(const std::string& list, int index, int showOnly, int* failedItems = nullptr);
