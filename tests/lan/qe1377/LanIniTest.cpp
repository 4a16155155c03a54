/*
 * Tests the INI reader from single lines up to whole files. The first tests call the line, key and
 * value functions directly; most file tests edit kValidIni, pass it through readIni and compare
 * results, settings and exact messages. A bad file fails in one of two steps: reading returns -1
 * for a bad value, a missing field or a range error, and the check after it reports missing
 * sections and LPM settings that contradict each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "QE1377/user/LanIni.h"
#include "tests/lan/common/LanTestLog.h"
#include "tests/lan/qe1377/IniText.h"

namespace {

using lan_test::capture;
using qe1377_test::addLine;
using qe1377_test::kValidIni;
using qe1377_test::removeSection;
using qe1377_test::replaceLine;

// sections keeps its 0 when reading failed, because the check is then not run; it has a meaning
// only when read is 0.
struct Reading {
    int read = 0;
    int sections = 0;
    lan_test::Said said;
};

// Reads a file's text into a fresh record and checks its sections, as loading an INI file does.
Reading readIni(const std::string& text, LanAdapterRecord& record) {
    Reading reading;
    reading.said = capture([&] {
        reading.read = read_lan_ini_text(text, record);
        if (reading.read == 0) reading.sections = check_ini_sections(record);
    });
    return reading;
}

Reading readIni(const std::string& text) {
    LanAdapterRecord record;
    return readIni(text, record);
}

using Lines = std::vector<std::pair<int, std::string>>;

Lines allLines(const std::string& text) {
    IniStream file{text};
    Lines lines;
    std::string line;
    int result = 0;
    // The last line comes with a non-zero result and still counts, so it is stored before the loop
    // tests the result.
    do {
        result = ini_read_line(file, line);
        lines.emplace_back(result, line);
    } while (result == 0);
    return lines;
}

TEST(LanIniLines, EndsCommentsAndLength) {
    const std::string longLine(300, 'x');
    // The end of the text is reported as -2 together with what follows the last line end, be that
    // "b" or nothing. A CR is dropped before an LF and otherwise kept, and "#" starts a comment in
    // the first column alone. Of a line of 300 characters 256 stay; the other 44 are discarded,
    // not returned as a further line.
    const struct { const char* what; std::string text; Lines lines; } cases[] = {
        {"LF", "a\nb", {{0, "a"}, {-2, "b"}}},
        {"CR LF", "a\r\nb\r\n", {{0, "a"}, {0, "b"}, {-2, ""}}},
        {"lone CR", "a\rb\n\r", {{0, "a\rb"}, {-2, "\r"}}},
        {"comments", "#one\n#two\r\nkey\n", {{0, "key"}, {-2, ""}}},
        {"comment at the end", "key\n#only", {{0, "key"}, {-2, ""}}},
        {"hash after blanks", " #x\n", {{0, " #x"}, {-2, ""}}},
        {"hash inside", "a#b\n", {{0, "a#b"}, {-2, ""}}},
        {"long line", longLine + "\nb", {{0, std::string(256, 'x')}, {-2, "b"}}},
        {"empty lines", "\n\n", {{0, ""}, {0, ""}, {-2, ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allLines(c.text), c.lines) << c.what;
    }
}

TEST(LanIniLines, KeyValue) {
    // at is the key's place in the line, 2 behind two blanks. Blanks before the value are dropped
    // and those behind it stay. An absent key and an empty value both give "", and a longer word
    // such as VendorIDs is not the key.
    const struct { const char* line; const char* key; std::size_t at; const char* value; } cases[] = {
        {"VendorID = 0x0424", "VendorID", 0, "0x0424"},
        {"  VendorID\t=\t0x0424  ", "VendorID", 2, "0x0424  "},
        {"VendorID=x", "VendorID", 0, "x"},
        {"VendorID =   ", "VendorID", 0, ""},
        {"VendorIDs = 1", "VendorID", 0, ""},
        {"VendorID 1", "VendorID", 0, ""},
        {"vendorid = 1", "VendorID", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ini_find_key_value(c.line, c.key, c.at), c.value) << c.line;
    }
}

TEST(LanIniValues, Forms) {
    // maximum counts characters including the 0x: "0x0424" passes with 6 and fails with 5. Text
    // behind a blank does not count, so "12\tnote" has two characters. A bare "0x" is accepted as
    // hexadecimal.
    const struct { const char* value; std::size_t maximum; int hex; int decimal; } cases[] = {
        {"0x0424", 6, 0, -1},
        {"0X0aF4 remark", 6, 0, -1},
        {"0x", 6, 0, -1},
        {"0x0424", 5, -1, -1},
        {"0x04G4", 6, -1, -1},
        {"424", 6, -1, 0},
        {"4240", 3, -1, -1},
        {"12\tnote", 3, -1, 0},
        {"1a", 3, -1, -1},
    };
    for (const auto& c : cases) {
        // The hexadecimal check shortens its view to the part before the first blank, even when it
        // refuses the value, so the two checks get separate views.
        std::string_view hex = c.value, decimal = c.value;
        EXPECT_EQ(ini_check_hex(hex, c.maximum), c.hex) << c.value;
        EXPECT_EQ(ini_check_decimal(decimal, c.maximum), c.decimal) << c.value;
        EXPECT_EQ(hex, ini_cut_at_blank(c.value));
    }

    // A trailing blank counts towards the limit of 6 characters: "0x424 " has 6 and passes,
    // "0x0424 " has 7 and fails. A bare "0x" gives 0.
    const struct { const char* value; int result; std::uint16_t number; } ids[] = {
        {"0x0424", 0, 0x0424}, {"0x424 ", 0, 0x0424}, {"0x0424 ", -1, 0}, {"0x", 0, 0},
        {"0424", -1, 0}, {"0x42G", -1, 0}, {"0XFFFF", 0, 0xFFFF},
    };
    for (const auto& c : ids) {
        std::uint16_t number = 0;
        EXPECT_EQ(parse_hex16(c.value, number), c.result) << c.value;
        EXPECT_EQ(number, c.number) << c.value;
    }

    // The text must have exactly 17 characters, and ":" and "-" may be mixed. A refused address
    // leaves mac all zero, even where, as with "0G", the first five bytes were good.
    const struct { const char* text; int result; LanMac mac; } macs[] = {
        {"00:80:0f:13:77:01", 0, {0x00, 0x80, 0x0F, 0x13, 0x77, 0x01}},
        {"00-80:0F-13:77-01", 0, {0x00, 0x80, 0x0F, 0x13, 0x77, 0x01}},
        {"00:80:0F:13:77:01 ", -1, {}},
        {"00:80:0F:13:77:0", -1, {}},
        {"00.80:0F:13:77:01", -1, {}},
        {"00:80:0F:13:77:0G", -1, {}},
    };
    for (const auto& c : macs) {
        LanMac mac{};
        EXPECT_EQ(parse_mac_text(c.text, mac), c.result) << c.text;
        EXPECT_EQ(mac, c.mac) << c.text;
    }
    // Bit 0 of the first byte marks a group address, so 0x01 is refused, as is the all-zero
    // address. 0x02 sets a different bit and passes.
    const std::uint8_t group[6] = {0x01, 0, 0, 0, 0, 1}, zero[6] = {}, unit[6] = {0x02, 0, 0, 0, 0, 0};
    EXPECT_EQ(is_valid_mac_address(group), 0);
    EXPECT_EQ(is_valid_mac_address(zero), 0);
    EXPECT_EQ(is_valid_mac_address(unit), 1);
    EXPECT_EQ(compare_bytes(unit, zero, 6), 1);
    EXPECT_EQ(compare_bytes(zero, unit, 6), -1);
    EXPECT_EQ(compare_bytes(zero + 1, unit + 1, 5), 0);
}

TEST(LanIniFile, ValidFileFillsTheSettings) {
    LanAdapterRecord record;
    const Reading reading = readIni(kValidIni, record);
    EXPECT_EQ(reading.read, 0);
    EXPECT_EQ(reading.sections, 0);
    EXPECT_TRUE(reading.said.log.empty());
    EXPECT_EQ(reading.said.console, "");
    const LanIniSettings& ini = record.work.ini;
    EXPECT_EQ(ini.currentMac, (LanMac{0x00, 0x80, 0x0F, 0x13, 0x77, 0x01}));
    EXPECT_EQ(ini.vendorId, 0x0424);
    EXPECT_EQ(ini.bcdDevice, 0x0001);
    EXPECT_EQ(ini.hsMaxPower, 500);
    EXPECT_EQ(ini.gpioEnable, 0x123u);
    EXPECT_EQ(ini.ledBehavior, 0x1234u);
    EXPECT_EQ(ini.pmeMagicPacketEnable, 1);
    EXPECT_EQ(ini.led0Function, 2);
    EXPECT_EQ(ini.ssPollInterval, 5);
    EXPECT_EQ(ini.remoteWakeupEnable, 1);
    // The section is present but the override key is not; the empty optional tells this from an
    // override of 0.
    EXPECT_FALSE(ini.configFlags0.has_value());
    EXPECT_EQ(record.work.strings[LAN_STRING_SERIAL], "0123456789");
    EXPECT_EQ(record.work.strings[LAN_STRING_INTERFACE], "If");
}

TEST(LanIniFile, EachMissingMandatorySectionIsReported) {
    const char* sections[] = {
        "[MacAddress]", "[SerialNumber]", "[String]", "[ID]", "[Power]", "[GPIOPME0]",
        "[GPIOPME1]", "[LEDConfig0]", "[LEDConfig1]", "[LEDConfig2]", "[LEDBehaviorConfig]",
        "[GPIOConfig]", "[ConfigFlags0]", "[PMEWUFConfiguration]", "[InterruptPollInterval]",
    };
    for (const char* section : sections) {
        // Reading succeeds without the section. The check that follows finds the gap and names
        // this section and no other.
        const Reading reading = readIni(removeSection(kValidIni, section));
        EXPECT_EQ(reading.read, 0) << section;
        EXPECT_EQ(reading.sections, -1) << section;
        EXPECT_EQ(reading.said.log, std::vector<std::string>{
                                        std::string("Missing ") + section + " section in the ini file\n"});
    }
}

TEST(LanIniFile, SectionLines) {
    // A section line may have blanks before the bracket but none behind it, and the name must
    // match exactly. In the last case VendorID = 0x0000 stands under an unknown section; taken as
    // part of [ID] it would be refused as zero. That case replaces 5 characters, "[ID]" and its
    // line end, where the others replace 4.
    const struct { const char* what; std::string text; std::vector<std::string> log; } cases[] = {
        {"blank after the bracket is no section line",
         std::string(kValidIni).replace(kValidIni.find("[ID]"), 4, "[ID] "),
         {"Missing [ID] section in the ini file\n"}},
        {"another case matches no section",
         std::string(kValidIni).replace(kValidIni.find("[ID]"), 4, "[id]"),
         {"Missing [ID] section in the ini file\n"}},
        {"blanks inside the brackets match no section",
         std::string(kValidIni).replace(kValidIni.find("[ID]"), 4, "[ ID]"),
         {"Missing [ID] section in the ini file\n"}},
        {"comment and blank lines before the next section",
         addLine(addLine(kValidIni, "[LEDConfig2]", "#note"), "[LEDBehaviorConfig]", "  \n\n# x\n"),
         {}},
        {"section after blanks", std::string(kValidIni).replace(kValidIni.find("[ID]"), 4, " \t[ID]"), {}},
        {"empty value is ignored", replaceLine(kValidIni, "VendorID", "VendorID =  "),
         {"The field VendorID is missing\n"}},
        {"last line without line end", kValidIni.substr(0, kValidIni.size() - 1), {}},
        {"unknown keys and sections",
         std::string(kValidIni).replace(kValidIni.find("[ID]"), 5, "[Extra]\nVendorID = 0x0000\n[ID]\nColour = red\n"),
         {}},
    };
    for (const auto& c : cases) {
        const Reading reading = readIni(c.text);
        EXPECT_EQ(reading.said.log, c.log) << c.what;
        // A case expects a failure exactly when it expects a message, from whichever step.
        EXPECT_EQ(reading.sections != 0 || reading.read != 0, !c.log.empty()) << c.what;
    }
}

TEST(LanIniFile, SectionLineAtTheEndWithoutLineEndIsIgnored) {
    LanAdapterRecord record;
    const Reading reading = readIni(kValidIni + "[ConfigFlags2]", record);
    EXPECT_EQ(reading.read, 0);
    EXPECT_EQ(reading.sections, 0);
    // With a line end the section counts, and its key is read even though the text stops right
    // behind the value.
    const Reading withKey = readIni(kValidIni + "[ConfigFlags2]\nConfigFlags2Override = 0x12", record);
    EXPECT_EQ(record.work.ini.configFlags2, 0x12u);
}

// A line with a bad value fails its section, and the reading stops there.
TEST(LanIniFile, BadValues) {
    struct Case {
        const char* section;
        const char* line;
        std::vector<std::string> log;
        std::string console;
    };
    // The increment is refused at 0 and at 256, and the serial number has 17 characters where 16
    // are allowed. The blank behind "0x0424 " is enough to spoil it. The one-digit checks print to
    // the console and leave the log empty.
    const Case cases[] = {
        {"[MacAddress]", "MacAddressIncrement = 0", {"Ini file, mac address increment is zero in the ini file\n"}, ""},
        {"[MacAddress]", "MacAddressIncrement = 256", {"Ini file, mac address increment is out of range in the ini file\n"}, ""},
        {"[MacAddress]", "MaximumMacAddress = 01:00:00:00:00:00", {"Invalid max mac address\n"}, ""},
        {"[MacAddress]", "CurrentMacAddress = 00:80:0F:13:77:01 ", {"Ini file, invalid current MAC address format\n"}, ""},
        {"[SerialNumber]", "CurrentSerialNumber = 0123456789ABCDEFG", {"Ini file: Current serial number size is greater than 16\n"}, ""},
        {"[SerialNumber]", "SerialNumberIncrement = 1000", {"Ini file, invalid serial number increment or out of range\n"}, ""},
        {"[String]", "ProductEnable = 2x", {}, "ERROR: Invalid ProductEnable(range 0-1)\n"},
        {"[ID]", "VendorID = 0x0424 ", {"Invalid vendor ID. Should be in the format 0x0424\n"}, ""},
        {"[ID]", "VendorID = 0x0", {"Vendor ID cannot be 0\n"}, ""},
        {"[GPIOPME0]", "GPIOPMEEnable = 10", {}, "ERROR: Invalid GPIOPMEEnable (range 0-1)\n"},
        {"[LEDBehaviorConfig]", "LEDBehavior = 0x12345", {"Invalid LEDBehavior, should be in the form '0xFFFF'\n"}, ""},
        {"[ConfigFlags1]", "GenCLK125Enable = 2", {}, "ERROR: GenCLK125Enable, should be 0 or 1\n"},
        {"[OtpConfig]", "OtpSignature = 0xF4", {"Invalid OtpSignature, should be '0xF3' or '0xF7'\n"}, ""},
    };
    for (const Case& c : cases) {
        std::string text = kValidIni;
        // kValidIni has no [ConfigFlags1] or [OtpConfig], so such a section is first appended
        // empty for addLine to find.
        if (text.find(c.section) == std::string::npos) text += std::string(c.section) + "\n";
        // The bad line goes in front of the valid line for the same key, so the reader meets it
        // first and stops there.
        const Reading reading = readIni(addLine(text, c.section, c.line));
        EXPECT_EQ(reading.read, -1) << c.line;
        EXPECT_EQ(reading.said.log, c.log) << c.line;
        EXPECT_EQ(reading.said.console, c.console) << c.line;
    }
}

TEST(LanIniFile, ClosingChecks) {
    struct Case {
        const char* key;
        const char* line;
        std::vector<std::string> log;
    };
    // These values get past the reading of their line and fail in later checks, still inside
    // read_lan_ini_text. A failed check need not end the others: 1 mA is below 2 and odd, which
    // gives two messages. ProductEnable = 7 is a single digit and gets this far, unlike "2x"
    // above. The cases with an empty log fail without a message.
    const Case cases[] = {
        {"HSMaxPower", "HSMaxPower = 1", {"HSMaxPower cannot be less than 2mA\n", "Max power should be even number\n"}},
        {"HSMaxPower", "HSMaxPower = 502", {"HSMaxPower exceed 500mA\n"}},
        {"HSMaxPower", "", {"The field HSMaxPower is missing\n"}},
        {"SSMaxPower", "SSMaxPower = 12", {"Max power should be divisible by 8\n"}},
        {"ProductEnable", "ProductEnable = 7", {"Invalid value for the field ProductEnable (range 0-1)\n"}},
        {"ProductString", "", {"The field ProductString is missing\n"}},
        {"LED1Function", "LED1Function = 16", {"LED1Function cannot be greater than 15\n"}},
        {"LED1Function", "", {"The field LED1Function is missing\n"}},
        {"GPIOPMELength", "GPIOPMELength = 3", {"Invalid value for GPIOPMELength (range 0-1)\n"}},
        {"FSPollInterval", "FSPollInterval = 256", {"Full speed interrupt polling interval cannot exceed 255.\n"}},
        {"HSPollInterval", "HSPollInterval = 0", {"High speed interrupt polling interval cannot be 0.\n"}},
        {"FilterAddressType", "FilterAddressType = 3", {"The field FilterAddressType range (0 - 2).\n"}},
        {"FilterPatternOffset", "FilterPatternOffset = 256", {}},
        {"SWModeSuspendNSelect", "SWModeSuspendNSelect = 4", {}},
        {"SelfPower", "SelfPower = 5", {"Invalid value for SelfPower(range 0-1)\n"}},
        {"GPIOWake", "", {"The field GPIOWake is missing\n"}},
    };
    for (const Case& c : cases) {
        // Replacing the line, not adding one, leaves the changed value as the key's only one; an
        // empty line takes the key out of the file.
        const Reading reading = readIni(replaceLine(kValidIni, c.key, c.line));
        EXPECT_EQ(reading.read, -1) << c.key << ": " << c.line;
        EXPECT_EQ(reading.said.log, c.log) << c.key << ": " << c.line;
    }
}

TEST(LanIniFile, DisabledStringIsDropped) {
    LanAdapterRecord record;
    const Reading reading = readIni(replaceLine(kValidIni, "ConfigurationEnable", "ConfigurationEnable = 0"), record);
    EXPECT_EQ(reading.sections, 0);
    EXPECT_FALSE(record.work.strings[LAN_STRING_CONFIGURATION].has_value());
    EXPECT_EQ(record.work.strings[LAN_STRING_PRODUCT], "Bridge");
}

TEST(LanIniFile, OverrideMakesTheOtherConfigFlags0KeysOptional) {
    // The new section holds the override and none of the four keys that it has in the valid file.
    std::string text = removeSection(kValidIni, "[ConfigFlags0]") +
                       "[ConfigFlags0]\nConfigFlags0Override = 0x07D18007\n";
    LanAdapterRecord record;
    EXPECT_EQ(readIni(text, record).sections, 0);
    EXPECT_EQ(record.work.ini.configFlags0, 0x07D18007u);
}

TEST(LanIniFile, ValuesOfOtherKeysStay) {
    LanAdapterRecord record;
    // Both sections occur a second time. A later value replaces the earlier one, and a key that
    // the repeated section does not name, such as GPIOEnable, keeps its value.
    readIni(kValidIni + "[GPIOConfig]\nGPIOWakePolarity = 0x0FF\n[GPIOPME0]\nGPIOPMEEnable = 1\n", record);
    EXPECT_EQ(record.work.ini.gpioWakePolarity, 0xFFu);
    EXPECT_EQ(record.work.ini.gpioPmeEnable, 1);
    EXPECT_EQ(record.work.ini.gpioEnable, 0x123u);
}

TEST(LanIniFile, SecondReadingForgetsTheFirstOnesSections) {
    LanAdapterRecord record;
    EXPECT_EQ(readIni(kValidIni, record).sections, 0);
    // The same record is filled again. If the sections seen in the first reading were kept,
    // [Power] would still count as present.
    const Reading second = readIni(removeSection(kValidIni, "[Power]"), record);
    EXPECT_EQ(second.sections, -1);
    EXPECT_EQ(second.said.log, std::vector<std::string>{"Missing [Power] section in the ini file\n"});
}

TEST(LanIniFile, MissingFile) {
    LanAdapterRecord record;
    int result = 0;
    const lan_test::Said said = capture([&] { result = read_lan_ini("/nonexistent/x.ini", record); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(said.log, std::vector<std::string>{"The file /nonexistent/x.ini is not found"});
}

TEST(LanIniFile, LpmSettingsMustAgree) {
    const char* mismatch = "The LPM setting in the ConfigFlags0Override and LPM setting in USB2ExtAttributes do not match\n";
    const char* byDefault = "By default LPM is set. This LMP setting do not match with the USB2ExtAttributes LPM setting\n";
    // Two bits are compared: bit 1 of USB2ExtAttributes, set in 0x10E and clear in 0x10C, and bit
    // 2 of the override, set in 0x07D18007 and clear in 0x07D18003. Both must be set or both
    // clear. Without an override LPM counts as on, so 0x10C alone is refused; without attributes
    // there is nothing to compare. A nullptr leaves the key out of the file.
    const struct { const char* attributes; const char* override; const char* message; } cases[] = {
        {"0x10E", nullptr, nullptr},
        {"0x10C", nullptr, byDefault},
        {"0x10E", "0x07D18007", nullptr},
        {"0x10E", "0x07D18003", mismatch},
        {"0x10C", "0x07D18007", mismatch},
        {"0x10C", "0x07D18003", nullptr},
        {nullptr, "0x07D18003", nullptr},
    };
    for (const auto& c : cases) {
        std::string text = kValidIni;
        if (c.override) text = addLine(text, "[ConfigFlags0]", std::string("ConfigFlags0Override = ") + c.override);
        if (c.attributes) text += std::string("[USB2ExtensionConfig]\nUSB2ExtAttributes = ") + c.attributes + "\n";
        const Reading reading = readIni(text);
        EXPECT_EQ(reading.sections, c.message ? -1 : 0)
            << (c.attributes ? c.attributes : "-") << " " << (c.override ? c.override : "-");
        EXPECT_EQ(reading.said.log, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

TEST(LanIniFile, OtpSignatureSetting) {
    // A signature of 0 means that none was given: the check then picks 0xF3 for an empty OTP,
    // where dataStart is 0, and 0xF7 for one with data. A given 0xF3 is refused once there is
    // data, while 0xF7 on an empty OTP is accepted with a notice in the log.
    const struct {
        std::uint32_t signature, dataStart;
        int result;
        std::uint32_t chosen;
        const char* message;
    } cases[] = {
        {0, 0, 0, 0xF3, nullptr},
        {0, 257, 0, 0xF7, nullptr},
        {0xF3, 257, -1, 0xF3, "OTP Signature provided through ini file is 0xF3 but OTP is not empty\n"},
        {0xF3, 0, 0, 0xF3, nullptr},
        {0xF7, 0, 0, 0xF7, "OTP empty, The Signature provided through ini file is 0xF7 hence skipping first 256 bytes\n"},
        {0xF7, 257, 0, 0xF7, nullptr},
    };
    for (const auto& c : cases) {
        LanAdapterRecord record;
        record.work.targetSignature = c.signature;
        record.work.otpDataStart = c.dataStart;
        // Starts at 1, which no case expects, so the value compared must come from the check.
        int result = 1;
        const lan_test::Said said = capture([&] { result = check_otp_signature_setting(record); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(record.work.targetSignature, c.chosen);
        EXPECT_EQ(said.log, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

TEST(LanIniPattern, BytesAndRefusals) {
    std::string bytes128, bytes129;
    for (int i = 0; i < 128; ++i) bytes128 += (i ? " " : "") + std::string("5A");
    bytes129 = bytes128 + " 01";
    const char* failed = "FilterMaskPattern validation failed\n";
    // Tabs and several blanks may separate the bytes, and a blank may end the text. A bad byte
    // does not stop the parsing, so "1G 2H 33" logs two messages before the closing one.
    const struct { std::string pattern; std::vector<std::string> log; } cases[] = {
        {"1A 1b\t00  1D ", {}},
        {bytes128, {}},
        {bytes129, {"FilterMaskPattern contains more than 128 bytes\n", failed}},
        {"1A1B", {"The pattern should be in the format \"1A 1B 1C 1D 1E 1D 1F 2A....\"\n", failed}},
        {"1A 1B 3", {"Not hex digit for pattern\n", failed}},
        {"1G 2H 33", {"Not hex digit for pattern\n", "Not hex digit for pattern\n", failed}},
    };
    for (const auto& c : cases) {
        LanAdapterRecord record;
        // The text goes straight into the record: 128 bytes take 128 * 3 - 1 = 383 characters,
        // more than the 256 that ini_read_line keeps of a line.
        record.work.ini.filterPatternText = c.pattern;
        int result = 1;
        const lan_test::Said said = capture([&] { result = ini_parse_mask_pattern(record); });
        EXPECT_EQ(result, c.log.empty() ? 0 : -1) << c.pattern;
        EXPECT_EQ(said.log, c.log) << c.pattern;
        if (c.log.empty()) {
            EXPECT_EQ(record.work.ini.filterPattern[1], c.pattern[0] == '1' ? 0x1B : 0x5A);
        }
    }
}

}  // namespace
