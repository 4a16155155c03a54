/*
 * Supplies one INI text that the reader accepts as it stands, and helpers that return a changed
 * copy of it. They take the text by value, so the shared constant stays as it is and calls can be
 * nested to combine edits. A key or section that the text lacks fails the calling test through
 * EXPECT_NE.
 */
#pragma once
// A valid QE1377 INI file with every mandatory section, and edits of it for the tests.

#include <gtest/gtest.h>

#include <string>

namespace qe1377_test {

// The helpers rely on this form: a key starts its line and is followed by " = ", and a section
// name has a line to itself. The text ends with a line end, so a test can append a section
// directly.
inline const std::string kValidIni =
    "[MacAddress]\n"
    "CurrentMacAddress = 00:80:0F:13:77:01\n"
    "MaximumMacAddress = 00:80:0F:13:77:FF\n"
    "MacAddressIncrement = 1\n"
    "[SerialNumber]\n"
    "CurrentSerialNumber = 0123456789\n"
    "MaximumSerialNumber = 0123456999\n"
    "SerialNumberIncrement = 1\n"
    "[String]\n"
    "ManufacturerString = Maker\n"
    "ProductString = Bridge\n"
    "ConfigurationString = Cfg\n"
    "InterfaceString = If\n"
    "ManufacturerEnable = 1\n"
    "ProductEnable = 1\n"
    "ConfigurationEnable = 1\n"
    "InterfaceEnable = 1\n"
    "[ID]\n"
    "VendorID = 0x0424\n"
    "ProductID = 0x1377\n"
    "BcdDevice = 0001\n"
    "[Power]\n"
    "SSMaxPower = 896\n"
    "HSMaxPower = 500\n"
    "[GPIOPME0]\n"
    "GPIOPMEEnable = 0\n"
    "GPIOPMEConfiguration = 0\n"
    "GPIOPMELength = 0\n"
    "GPIOPMEPolarity = 0\n"
    "GPIOBufferType = 0\n"
    "GPIOPMEWOLSelect = 0\n"
    "PMEMagicPacketEnable = 1\n"
    "PMEPerfectDAEnable = 0\n"
    "[GPIOPME1]\n"
    "GPIOConnectBufferType = 0\n"
    "GPIOConnectEnable = 0\n"
    "GPIOConnectPolarity = 0\n"
    "PMEWUFFEnable = 0\n"
    "[LEDConfig0]\n"
    "LED3Enable = 0\n"
    "LED2Enable = 1\n"
    "LED1Enable = 1\n"
    "LED0Enable = 1\n"
    "[LEDConfig1]\n"
    "LED1Function = 1\n"
    "LED0Function = 2\n"
    "[LEDConfig2]\n"
    "LED3Function = 3\n"
    "LED2Function = 4\n"
    "[LEDBehaviorConfig]\n"
    "LEDBehavior = 0x1234\n"
    "[GPIOConfig]\n"
    "GPIOEnable = 0x123\n"
    "GPIOBuffer = 0x000\n"
    "GPIODirection = 0x000\n"
    "GPIOData = 0x000\n"
    "GPIOWake = 0x000\n"
    "GPIOWakePolarity = 0x000\n"
    "[InterruptPollInterval]\n"
    "FSPollInterval = 1\n"
    "HSPollInterval = 4\n"
    "SSPollInterval = 5\n"
    "[PMEWUFConfiguration]\n"
    "FilterAddressType = 0\n"
    "FilterPatternOffset = 0\n"
    "FilterMaskPattern = 00\n"
    "[ConfigFlags0]\n"
    "SWModeSuspendNSelect = 0\n"
    "SWModePolarity = 0\n"
    "RemoteWakeupEnable = 1\n"
    "SelfPower = 1\n";

// The valid file with the line of `key` replaced by `line` (removed when `line` is empty).
inline std::string replaceLine(std::string text, const std::string& key, const std::string& line) {
    // The line end in front and the " = " behind restrict the search to whole keys: GPIOWake does
    // not match the GPIOWakePolarity line.
    const std::size_t at = text.find("\n" + key + " = ");
    EXPECT_NE(at, std::string::npos) << key;
    const std::size_t end = text.find('\n', at + 1);
    // at + 1 spares the line end before the key. The count end - at covers the line with its own
    // line end, so a removed line leaves no blank one.
    text.replace(at + 1, end - at, line.empty() ? "" : line + "\n");
    return text;
}

// The valid file with `line` added as the first line of `section`.
inline std::string addLine(std::string text, const std::string& section, const std::string& line) {
    const std::size_t at = text.find(section + "\n");
    EXPECT_NE(at, std::string::npos) << section;
    text.insert(at + section.size() + 1, line + "\n");
    return text;
}

// The valid file without `section` and its lines.
inline std::string removeSection(std::string text, const std::string& section) {
    const std::size_t at = text.find(section + "\n");
    EXPECT_NE(at, std::string::npos) << section;
    const std::size_t next = text.find("\n[", at);
    // next + 1 is the bracket of the following section, which stays. The last section is erased to
    // the end of the text.
    text.erase(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    return text;
}

}  // namespace qe1377_test
