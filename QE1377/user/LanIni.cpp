/*
 * Turns the text of a configuration INI file into settings, strings and an OTP signature in the
 * adapter record. read_lan_ini_text looks for section lines, finds their names in kSections and
 * lets ini_read_section read up to the next one. There handleKey checks the form of a matching
 * line and stores its value, and the section's closing check then looks for missing keys and bad
 * ranges. The first failing section ends the reading. check_ini_sections and
 * check_otp_signature_setting judge what a finished reading left in the record, so they come after
 * it.
 */
#include "QE1377/user/LanIni.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <span>
#include <type_traits>

#include "hub/access/Log.h"
#include "platform/Files.h"

namespace {

// Differs from the 0 of a line that ended in a line break. The line returned with it can still
// hold text, when the last line of the file has no break.
constexpr int kEndOfFile = -2;

// A carriage return is not a blank, so ini_read_line has to remove the one in front of a line feed
// itself.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The reading in progress: the record it fills and the keys a line of this reading gave a valid
// value. The Enable flags of [String] only decide which strings stay, so they live here.
struct IniReading {
    // `ini` is this record's own work.ini, so stores write straight into the record, and what they
    // wrote stays there when the reading fails later.
    LanAdapterRecord& record;
    LanIniSettings& ini;
    // Views of the key names in the constexpr tables, which live as long as the program. The set
    // is not cleared between sections, so a second occurrence of a section still counts the keys
    // of the first.
    std::set<std::string_view> given;
    // Filled by storeEnable and read by closeString by position: manufacturer, product,
    // configuration, interface.
    std::array<std::uint32_t, 4> stringEnable{};

    bool has(std::string_view key) const { return given.contains(key); }
};

void logText(const char* text) {
    LogMessage(0, "%s", text);
}

void consoleText(const char* text) {
    std::printf("ERROR: %s", text);
}

// Always returns false, so a check can log its message and fail in one expression.
bool refuse(const char* text) {
    logText(text);
    return false;
}

// What a line's value turned into after its form was checked.
struct IniValue {
    // Points into the line being read, which the next ini_read_line overwrites. A store that keeps
    // the text has to copy it.
    std::string_view text;
    std::uint32_t number = 0;
    LanMac mac{};
};

// Decimal and Flag are checked alike, by digits and their count, so a Flag of width 1 still lets 2
// to 9 through to the closing check. Word ends at the first blank; Text keeps everything up to the
// end of the line, trailing blanks included.
enum class IniForm { Hex, Decimal, Flag, Id16, Mac, Word, Text };

// One row of a section's key table. A row needs either `store` or `setting`, because handleKey
// writes through `setting` when there is no store. A row with `outOfRange` needs `setting` as
// well, since the closing checks read the value through it.
struct IniKey {
    std::string_view name;
    IniForm form;
    std::size_t width;       // digits of a hex or decimal value
    const char* badForm;     // for a value of the wrong form
    bool console;            // badForm goes to the console
    bool (*store)(IniReading&, const IniValue&);  // range checks and the setting; false refuses
    const char* missing = nullptr;                // a mandatory key's closing check
    const char* outOfRange = nullptr;             // closing check of a flag above 1, an LED function above 15
    std::int32_t LanIniSettings::*setting = nullptr;  // where the number goes when there is no store
};

using ClosingCheck = bool (*)(IniReading&, std::span<const IniKey>);

// LanIniSection: a section's name, its keys in the order a line is tried, its closing checks
// and, for a mandatory section, its place in the missing-section report.
struct LanIniSection {
    std::string_view name;
    std::span<const IniKey> keys;
    ClosingCheck closing;
    // Index into sectionRead and kMissingSection; -1 marks a section that may be left out of the
    // file.
    int mandatory;
};

// Stores a checked number in its setting.
template <auto Field>
bool storeNumber(IniReading& r, const IniValue& v) {
    using Setting = std::remove_cvref_t<decltype(r.ini.*Field)>;
    // The cast goes to the field's own type, so the template serves plain integers and optional
    // fields alike; for an optional, storing also marks the value as given. A narrower integer
    // would drop high bits, so the key's form and width have to keep the number within the field.
    r.ini.*Field = static_cast<Setting>(v.number);
    return true;
}

// The digits must have been checked before, since hex_digit_value gives -1 for other characters.
// "1F" with radix 16 gives 1, then 1 * 16 + 15 = 31. Eight hex digits, the widest key in the
// tables, just fill 32 bits; no digits give 0.
std::uint32_t digitsValue(std::string_view digits, std::uint32_t radix) {
    std::uint32_t value = 0;
    for (char c : digits) value = value * radix + static_cast<std::uint32_t>(hex_digit_value(c));
    return value;
}

// The closing check of sections whose keys are all mandatory: one message per missing key and,
// for a flag, per value above 1, key by key.
bool requireKeys(IniReading& r, std::span<const IniKey> keys) {
    // The loop does not stop at the first problem, so one run reports all of them for the section.
    bool ok = true;
    for (const IniKey& key : keys) {
        // A row without this message is optional here or is tested by its section's own closing
        // check, as SWModeSuspendNSelect is.
        if (key.missing == nullptr) continue;
        // The range is looked at just for a key that was given. A missing key therefore gets one
        // message, and an older value in the setting is not judged.
        if (!r.has(key.name)) {
            ok = refuse(key.missing);
        } else if (key.outOfRange != nullptr && r.ini.*key.setting > 1) {
            ok = refuse(key.outOfRange);
        }
    }
    return ok;
}

// For closing checks in which only some keys are mandatory; it logs only when the key is absent.
bool requireKey(IniReading& r, std::string_view key, const char* missing) {
    return r.has(key) || refuse(missing);
}

// [MacAddress]

bool storeMaximumMac(IniReading& r, const IniValue& v) {
    // A group address or all zeros cannot be the address of one adapter, so it is refused although
    // its form was right.
    if (is_valid_mac_address(v.mac.data()) == 0) return refuse("Invalid max mac address\n");
    r.ini.maximumMac = v.mac;
    return true;
}

bool storeMacIncrement(IniReading& r, const IniValue& v) {
    if (v.number == 0) return refuse("Ini file, mac address increment is zero in the ini file\n");
    // The form check admits three digits, so 256 to 999 get this far and are refused here.
    if (v.number > 255) return refuse("Ini file, mac address increment is out of range in the ini file\n");
    r.ini.macIncrement = static_cast<std::int32_t>(v.number);
    return true;
}

// The width is 0 where the form does not use it; a MAC text has a fixed length of its own.
constexpr IniKey kMacAddressKeys[] = {
    {"CurrentMacAddress", IniForm::Mac, 0, "Ini file, invalid current MAC address format\n", false,
     [](IniReading& r, const IniValue& v) { r.ini.currentMac = v.mac; return true; },
     "Ini file,  the field CurrentMacAddress is missing\n"},
    {"MaximumMacAddress", IniForm::Mac, 0, "Ini file, invalid maximum MAC address format\n", false,
     storeMaximumMac, "Ini file, the field MaximumMacAddress is missing\n"},
    {"MacAddressIncrement", IniForm::Decimal, 3, "Ini file, invalid mac address increment or out of range\n", false,
     storeMacIncrement, "Ini file, the field MacAddressIncrement is missing\n"},
};

// [SerialNumber]

constexpr std::size_t kSerialMax = 16;

bool storeCurrentSerial(IniReading& r, const IniValue& v) {
    if (v.text.size() > kSerialMax) {
        LogMessage(0, "Ini file: Current serial number size is greater than %d\n", static_cast<int>(kSerialMax));
        return false;
    }
    // The current serial joins the record's string texts, where the image code takes its strings
    // from, while the maximum stays with the INI settings.
    r.record.work.strings[LAN_STRING_SERIAL] = std::string(v.text);
    return true;
}

bool storeMaximumSerial(IniReading& r, const IniValue& v) {
    if (v.text.size() > kSerialMax) {
        LogMessage(0, "Ini file, maximum serial number size is greater than %d\n", static_cast<int>(kSerialMax));
        return false;
    }
    r.ini.maximumSerial = std::string(v.text);
    return true;
}

bool storeSerialIncrement(IniReading& r, const IniValue& v) {
    // Zero is accepted here, unlike for the MAC address increment; 256 to 999 pass the three-digit
    // form and stop at this test.
    if (v.number > 255) return refuse("Ini file, serial number increment is out of range\n");
    r.ini.serialIncrement = static_cast<std::int32_t>(v.number);
    return true;
}

// The two texts have no form message because a Word cannot fail the form check; their stores log
// the length problem themselves.
constexpr IniKey kSerialNumberKeys[] = {
    {"CurrentSerialNumber", IniForm::Word, 0, nullptr, false, storeCurrentSerial,
     "Ini file, the field CurrentSerialNumber is missing\n"},
    {"MaximumSerialNumber", IniForm::Word, 0, nullptr, false, storeMaximumSerial,
     "Ini file, the field MaximumSerialNumber is missing\n"},
    {"SerialNumberIncrement", IniForm::Decimal, 3, "Ini file, invalid serial number increment or out of range\n", false,
     storeSerialIncrement, "Ini file, the field SerialNumberIncrement is missing\n"},
};

// [String]

template <LanImageString S>
bool storeString(IniReading& r, const IniValue& v) {
    // Stored whatever its Enable flag says, because the flag may stand on a later line;
    // closeString drops the text if the flag turns out to be 0.
    r.record.work.strings[S] = std::string(v.text);
    return true;
}

template <std::size_t E>
bool storeEnable(IniReading& r, const IniValue& v) {
    // Takes 0 to 9 as the one-digit form allows; closeString refuses values above 1.
    r.stringEnable[E] = v.number;
    return true;
}

// No row has a closing message, because whether a text is needed depends on its Enable flag. The
// serial text is absent here, as it comes from [SerialNumber] and has no such flag.
constexpr IniKey kStringKeys[] = {
    {"ManufacturerString", IniForm::Text, 0, nullptr, false, storeString<LAN_STRING_MANUFACTURER>},
    {"ProductString", IniForm::Text, 0, nullptr, false, storeString<LAN_STRING_PRODUCT>},
    {"ConfigurationString", IniForm::Text, 0, nullptr, false, storeString<LAN_STRING_CONFIGURATION>},
    {"InterfaceString", IniForm::Text, 0, nullptr, false, storeString<LAN_STRING_INTERFACE>},
    {"ManufacturerEnable", IniForm::Flag, 1, "Invalid ManufacturerEnable(range 0-1)\n", true, storeEnable<0>},
    {"ProductEnable", IniForm::Flag, 1, "Invalid ProductEnable(range 0-1)\n", true, storeEnable<1>},
    {"ConfigurationEnable", IniForm::Flag, 1, "Invalid ConfigurationEnable(range 0-1)\n", true, storeEnable<2>},
    {"InterfaceEnable", IniForm::Flag, 1, "Invalid InterfaceEnable(range 0-1)\n", true, storeEnable<3>},
};

struct StringEnableCheck {
    LanImageString string;
    std::string_view stringKey;
    std::string_view enableKey;
    const char* enableMissing;
    const char* enableInvalid;
    const char* stringMissing;
};

// The order must match the indices given to storeEnable in kStringKeys, since closeString pairs
// the two by position.
constexpr StringEnableCheck kStringEnableChecks[] = {
    {LAN_STRING_MANUFACTURER, "ManufacturerString", "ManufacturerEnable", "The field ManufacturerEnable is missing\n", "Invalid value for the field ManufacturerEnable (range 0-1)\n", "The field ManufacturerString is missing\n"},
    {LAN_STRING_PRODUCT, "ProductString", "ProductEnable", "The field ProductEnable is missing\n", "Invalid value for the field ProductEnable (range 0-1)\n", "The field ProductString is missing\n"},
    {LAN_STRING_CONFIGURATION, "ConfigurationString", "ConfigurationEnable", "The field ConfigurationEnable is missing\n", "Invalid value for the field ConfigurationEnable (range 0-1)\n", "The field ConfigurationString is missing\n"},
    {LAN_STRING_INTERFACE, "InterfaceString", "InterfaceEnable", "The field InterfaceEnable is missing\n", "Invalid value for the field InterfaceEnable (range 0-1)\n", "The field InterfaceString is missing\n"},
};

// Each of the four strings needs its Enable key. A flag of 1 also demands the text, while a flag
// of 0 makes the text optional and removes it. At most one message is logged per string, and all
// four are looked at before the section fails.
bool closeString(IniReading& r, std::span<const IniKey>) {
    bool ok = true;
    for (std::size_t e = 0; e < std::size(kStringEnableChecks); ++e) {
        const StringEnableCheck& check = kStringEnableChecks[e];
        if (!r.has(check.enableKey)) {
            ok = refuse(check.enableMissing);
        } else if (r.stringEnable[e] > 1) {
            ok = refuse(check.enableInvalid);
        } else if (r.stringEnable[e] == 1 && !r.has(check.stringKey)) {
            ok = refuse(check.stringMissing);
        } else if (r.stringEnable[e] == 0) {
            // Clears a text given in the file as well as one the record held before this reading.
            r.record.work.strings[check.string].reset();
        }
    }
    return ok;
}

// [ID]

bool storeVendorId(IniReading& r, const IniValue& v) {
    if (v.number == 0) return refuse("Vendor ID cannot be 0\n");
    r.ini.vendorId = static_cast<std::uint16_t>(v.number);
    return true;
}

// BcdDevice is checked as decimal digits but converted with radix 16, so each digit fills one
// nibble: "0123" becomes 0x0123, not 123. The decimal form keeps A to F out, which are not BCD
// digits.
constexpr IniKey kIdKeys[] = {
    {"VendorID", IniForm::Id16, 0, "Invalid vendor ID. Should be in the format 0x0424\n", false,
     storeVendorId, "The field VendorID is missing\n"},
    {"ProductID", IniForm::Id16, 0, "Invalid product ID. Should be in the format 0x1377\n", false,
     storeNumber<&LanIniSettings::productId>,
     "The field ProductID is missing\n"},
    {"BcdDevice", IniForm::Decimal, 4, "Invalid BcdDevice\n", false,  // one digit per nibble
     [](IniReading& r, const IniValue& v) { r.ini.bcdDevice = static_cast<std::uint16_t>(digitsValue(v.text, 16)); return true; },
     "The field BcdDevice is missing\n"},
};

// [Power]

constexpr IniKey kPowerKeys[] = {
    {"SSMaxPower", IniForm::Decimal, 3, "Invalid SSMaxPower or out of range (8 - 896)\n", false,
     storeNumber<&LanIniSettings::ssMaxPower>},
    {"HSMaxPower", IniForm::Decimal, 3, "Invalid HSMaxPower or out of range (2 - 500)\n", false,
     storeNumber<&LanIniSettings::hsMaxPower>},
};

bool closePower(IniReading& r, std::span<const IniKey>) {
    bool ok = requireKey(r, "HSMaxPower", "The field HSMaxPower is missing\n");
    const std::int32_t hs = r.ini.hsMaxPower;
    // Zero is allowed, so of the numbers a file can give just 1 fails this test; being odd, it
    // also gets the message about even numbers below.
    if (hs != 0 && hs < 2) {
        LogMessage(0, "HSMaxPower cannot be less than %dmA\n", 2);
        ok = false;
    }
    // The three-digit form reaches 999, which leaves 501 to 999 to this test.
    if (hs > 500) {
        LogMessage(0, "HSMaxPower exceed %dmA\n", 500);
        ok = false;
    }
    // USB states the maximum power in units of 2 mA at high speed and 8 mA at SuperSpeed, so other
    // values could not be expressed exactly. For example, 498 passes here and 499 does not; 896
    // passes the next test as 112 units.
    if (hs % 2 != 0) ok = refuse("Max power should be even number\n");
    if (r.ini.ssMaxPower % 8 != 0) ok = refuse("Max power should be divisible by 8\n");
    return ok;
}

// [GPIOPME0], [GPIOPME1], [LEDConfig0]: mandatory 0-1 flags.

constexpr IniKey kGpioPme0Keys[] = {
    {"GPIOPMEEnable", IniForm::Flag, 1, "Invalid GPIOPMEEnable (range 0-1)\n", true, nullptr, "The field GPIOPMEEnable is missing\n", "Invalid value for GPIOPMEEnable (range 0-1)\n", &LanIniSettings::gpioPmeEnable},
    {"GPIOPMEConfiguration", IniForm::Flag, 1, "Invalid GPIOPMEConfiguration (range 0-1)\n", true, nullptr, "The field GPIOPMEConfiguration is missing\n", "Invalid value for GPIOPMEConfiguration (range 0-1)\n", &LanIniSettings::gpioPmeConfiguration},
    {"GPIOPMELength", IniForm::Flag, 1, "Invalid GPIOPMELength (range 0-1)\n", true, nullptr, "The field GPIOPMELength is missing\n", "Invalid value for GPIOPMELength (range 0-1)\n", &LanIniSettings::gpioPmeLength},
    {"GPIOPMEPolarity", IniForm::Flag, 1, "Invalid GPIOPMEPolarity (range 0-1)\n", true, nullptr, "The field GPIOPMEPolarity is missing\n", "Invalid value for GPIOPMEPolarity (range 0-1)\n", &LanIniSettings::gpioPmePolarity},
    {"GPIOBufferType", IniForm::Flag, 1, "Invalid GPIOBufferType (range 0-1)\n", true, nullptr, "The field GPIOBufferType is missing\n", "Invalid value for GPIOBufferType (range 0-1)\n", &LanIniSettings::gpioBufferType},
    {"GPIOPMEWOLSelect", IniForm::Flag, 1, "Invalid GPIOPMEWOLSelect (range 0-1)\n", true, nullptr, "The field GPIOPMEWOLSelect is missing\n", "Invalid value for GPIOPMEWOLSelect (range 0-1)\n", &LanIniSettings::gpioPmeWolSelect},
    {"PMEMagicPacketEnable", IniForm::Flag, 1, "Invalid PMEMagicPacketEnable (range 0-1)\n", true, nullptr, "The field PMEMagicPacketEnable is missing\n", "Invalid value for PMEMagicPacketEnable (range 0-1)\n", &LanIniSettings::pmeMagicPacketEnable},
    {"PMEPerfectDAEnable", IniForm::Flag, 1, "Invalid PMEPerfectDAEnable (range 0-1)\n", true, nullptr, "The field PMEPerfectDAEnable is missing\n", "Invalid value for PMEPerfectDAEnable (range 0-1)\n", &LanIniSettings::pmePerfectDaEnable},
};

// These rows have no store, so handleKey writes the number through `setting` first and requireKeys
// judges it afterwards. A value of 3 passes the one-digit form, is stored, and then fails the
// section with the row's `outOfRange` message.
constexpr IniKey kGpioPme1Keys[] = {
    {"GPIOConnectBufferType", IniForm::Flag, 1, "Invalid GPIOConnectBufferType (range 0-1)\n", true, nullptr, "The field GPIOConnectBufferType is missing\n", "Invalid value for GPIOConnectBufferType (range 0-1)\n", &LanIniSettings::gpioConnectBufferType},
    {"GPIOConnectEnable", IniForm::Flag, 1, "Invalid GPIOConnectEnable (range 0-1)\n", true, nullptr, "The field GPIOConnectEnable is missing\n", "Invalid value for GPIOConnectEnable (range 0-1)\n", &LanIniSettings::gpioConnectEnable},
    {"GPIOConnectPolarity", IniForm::Flag, 1, "Invalid GPIOConnectPolarity (range 0-1)\n", true, nullptr, "The field GPIOConnectPolarity is missing\n", "Invalid value for GPIOConnectPolarity (range 0-1)\n", &LanIniSettings::gpioConnectPolarity},
    {"PMEWUFFEnable", IniForm::Flag, 1, "Invalid PMEWUFFEnable (range 0-1)\n", true, nullptr, "The field PMEWUFFEnable is missing\n", "Invalid value for PMEWUFFEnable (range 0-1)\n", &LanIniSettings::pmeWuffEnable},
};

constexpr IniKey kLedConfig0Keys[] = {
    {"LED3Enable", IniForm::Flag, 1, "Invalid LED3Enable (range 0-1)\n", true, nullptr, "The field LED3Enable is missing\n", "Invalid value for LED3Enable (range 0-1)\n", &LanIniSettings::led3Enable},
    {"LED2Enable", IniForm::Flag, 1, "Invalid LED2Enable (range 0-1)\n", true, nullptr, "The field LED2Enable is missing\n", "Invalid value for LED2Enable (range 0-1)\n", &LanIniSettings::led2Enable},
    {"LED1Enable", IniForm::Flag, 1, "Invalid LED1Enable (range 0-1)\n", true, nullptr, "The field LED1Enable is missing\n", "Invalid value for LED1Enable (range 0-1)\n", &LanIniSettings::led1Enable},
    {"LED0Enable", IniForm::Flag, 1, "Invalid LED0Enable (range 0-1)\n", true, nullptr, "The field LED0Enable is missing\n", "Invalid value for LED0Enable (range 0-1)\n", &LanIniSettings::led0Enable},
};

// [LEDConfig1], [LEDConfig2]: two LED functions each, 0 to 15.

constexpr IniKey kLedConfig1Keys[] = {
    {"LED1Function", IniForm::Decimal, 2, "Invalid LED1Function or out of range\n", false, nullptr, "The field LED1Function is missing\n", "LED1Function cannot be greater than 15\n", &LanIniSettings::led1Function},
    {"LED0Function", IniForm::Decimal, 2, "Invalid LED0Function or out of range\n", false, nullptr, "The field LED0Function is missing\n", "LED0Function cannot be greater than 15\n", &LanIniSettings::led0Function},
};

// Two digits admit 0 to 99; the upper limit of 15 is left to closeLedFunctions.
constexpr IniKey kLedConfig2Keys[] = {
    {"LED3Function", IniForm::Decimal, 2, "Invalid LED3Function or out of range\n", false, nullptr, "The field LED3Function is missing\n", "LED3Function cannot be greater than 15\n", &LanIniSettings::led3Function},
    {"LED2Function", IniForm::Decimal, 2, "Invalid LED2Function or out of range\n", false, nullptr, "The field LED2Function is missing\n", "LED2Function cannot be greater than 15\n", &LanIniSettings::led2Function},
};

// Both missing-key checks first, then both range checks.
bool closeLedFunctions(IniReading& r, std::span<const IniKey> keys) {
    bool ok = true;
    for (const IniKey& key : keys) {
        // The call stands in front of `&& ok`, so the second key is still tested and logged after
        // the first one was missing.
        ok = requireKey(r, key.name, key.missing) && ok;
    }
    for (const IniKey& key : keys) {
        // Tests the setting even for a key that was missing, in which case it sees the value the
        // record already held. From the file, 15 passes and 16 is refused.
        if (r.ini.*key.setting > 15) ok = refuse(key.outOfRange);
    }
    return ok;
}

// [LEDBehaviorConfig], [GPIOConfig]

constexpr IniKey kLedBehaviorKeys[] = {
    {"LEDBehavior", IniForm::Hex, 4, "Invalid LEDBehavior, should be in the form '0xFFFF'\n", false,
     storeNumber<&LanIniSettings::ledBehavior>,
     "The field LEDBehavior is missing\n"},
};

// Three hex digits hold twelve bits, so the form check alone keeps these values at or below 0xFFF
// and the closing check has to look only for missing keys.
constexpr IniKey kGpioConfigKeys[] = {
    {"GPIOEnable", IniForm::Hex, 3, "Invalid GPIOEnable, should be in the form '0xFFF'\n", false, storeNumber<&LanIniSettings::gpioEnable>, "The field GPIOEnable is missing\n"},
    {"GPIOBuffer", IniForm::Hex, 3, "Invalid GPIOBuffer, should be in the form '0xFFF'\n", false, storeNumber<&LanIniSettings::gpioBuffer>, "The field GPIOBuffer is missing\n"},
    {"GPIODirection", IniForm::Hex, 3, "Invalid GPIODirection, should be in the form '0xFFF'\n", false, storeNumber<&LanIniSettings::gpioDirection>, "The field GPIODirection is missing\n"},
    {"GPIOData", IniForm::Hex, 3, "Invalid GPIOData, should be in the form '0xFFF'\n", false, storeNumber<&LanIniSettings::gpioData>, "The field GPIOData is missing\n"},
    {"GPIOWake", IniForm::Hex, 3, "Invalid GPIOWake, should be in the form '0xFFF'\n", false, storeNumber<&LanIniSettings::gpioWake>, "The field GPIOWake is missing\n"},
    {"GPIOWakePolarity", IniForm::Hex, 3, "Invalid GPIOWakePolarity, should be in the form '0xFFF'\n", false, storeNumber<&LanIniSettings::gpioWakePolarity>, "The field GPIOWakePolarity is missing\n"},
};

// [InterruptPollInterval]

constexpr IniKey kPollIntervalKeys[] = {
    {"FSPollInterval", IniForm::Decimal, 3, "Invalid Full speed interrupt polling interval.\n", false, storeNumber<&LanIniSettings::fsPollInterval>},
    {"HSPollInterval", IniForm::Decimal, 2, "Invalid High speed interrupt polling interval.\n", false, storeNumber<&LanIniSettings::hsPollInterval>},
    {"SSPollInterval", IniForm::Decimal, 2, "Invalid Super speed interrupt polling interval.\n", false, storeNumber<&LanIniSettings::ssPollInterval>},
};

// The limits are those of bInterval in a USB interrupt endpoint. At full speed it counts frames of
// 1 ms, from 1 to 255. At high speed it is an exponent from 1 to 16: 4 means 2^3 = 8 microframes,
// or 1 ms.
bool closePollInterval(IniReading& r, std::span<const IniKey>) {
    bool ok = true;
    // Within a chain the first problem wins, so a key gets one message; the chain for the next key
    // runs in either case.
    if (!r.has("FSPollInterval")) {
        ok = refuse("The field FSPollInterval is missing\n");
    } else if (r.ini.fsPollInterval == 0) {
        ok = refuse("Full speed interrupt polling interval cannot be 0.\n");
    } else if (r.ini.fsPollInterval > 255) {
        LogMessage(0, "Full speed interrupt polling interval cannot exceed %d.\n", 255);
        ok = false;
    }
    if (!r.has("HSPollInterval")) {
        ok = refuse("The field HSPollInterval is missing\n");
    } else if (r.ini.hsPollInterval == 0) {
        ok = refuse("High speed interrupt polling interval cannot be 0.\n");
    } else if (r.ini.hsPollInterval > 16) {
        LogMessage(0, "High speed interrupt polling interval cannot exceed %d.\n", 16);
        ok = false;
    }
    return ok;
}

// [PMEWUFConfiguration]

constexpr IniKey kWakeFilterKeys[] = {
    {"FilterAddressType", IniForm::Decimal, 1, "Invalid FilterAddressType (0 - 2)\n", false, storeNumber<&LanIniSettings::filterAddressType>},
    {"FilterPatternOffset", IniForm::Decimal, 3, "Invalid FilterPatternOffset (0 - 255)\n", false, storeNumber<&LanIniSettings::filterPatternOffset>},
    {"FilterCRC", IniForm::Hex, 2, "Invalid FilterCRC.\n", false, storeNumber<&LanIniSettings::filterCrc>},
    {"FilterMaskPattern", IniForm::Text, 0, nullptr, false, [](IniReading& r, const IniValue& v) { r.ini.filterPatternText = std::string(v.text); return true; }},
};

bool closeWakeFilter(IniReading& r, std::span<const IniKey>) {
    bool ok = true;
    // The one-digit form lets 3 to 9 through, so the range is tested here once the key is known to
    // be present.
    if (!r.has("FilterAddressType")) {
        ok = refuse("The field FilterAddressType is missing\n");
    } else if (r.ini.filterAddressType > 2) {
        ok = refuse("The field FilterAddressType range (0 - 2).\n");
    }
    if (!r.has("FilterPatternOffset")) {
        ok = refuse("The field FilterPatternOffset is missing\n");
    } else if (r.ini.filterPatternOffset > 255) {
        ok = false;
    }
    if (!r.has("FilterMaskPattern")) {
        ok = refuse("The field FilterMaskPattern is missing\n");
    } else if (ini_parse_mask_pattern(r.record) != 0) {
        ok = false;
    }
    return ok;
}

// [ConfigFlags0] to [ConfigFlags5]

constexpr IniKey kConfigFlags0Keys[] = {
    {"SWModeSuspendNSelect", IniForm::Decimal, 1, "Invalid SWModeSuspendNSelect or out of range (0-3)\n", false, nullptr, nullptr, nullptr, &LanIniSettings::swModeSuspendNSelect},
    {"SWModePolarity", IniForm::Flag, 1, "Invalid SWModePolarity (range 0-1)\n", true, nullptr, "The field SWModePolarity is missing\n", "Invalid value for SWModePolarity(range 0-1)\n", &LanIniSettings::swModePolarity},
    {"RemoteWakeupEnable", IniForm::Flag, 1, "Invalid RemoteWakeupEnable (range 0-1)\n", true, nullptr, "The field RemoteWakeupEnable is missing\n", "Invalid value for RemoteWakeupEnable(range 0-1)\n", &LanIniSettings::remoteWakeupEnable},
    {"SelfPower", IniForm::Flag, 1, "Invalid SelfPower (range 0-1)\n", true, nullptr, "The field SelfPower is missing\n", "Invalid value for SelfPower(range 0-1)\n", &LanIniSettings::selfPower},
    {"ConfigFlags0Override", IniForm::Hex, 8, "Invalid ConfigFlags0Override, should be in the form '0xFFFFFFFF'\n", false, storeNumber<&LanIniSettings::configFlags0>},
};

// With an override the other keys are optional; without, SWModeSuspendNSelect above 3 fails
// the section without a message of its own.
bool closeConfigFlags0(IniReading& r, std::span<const IniKey> keys) {
    // The values of the other keys are not judged at all then, not even a flag above 1. A line of
    // the wrong form still fails the section, because that is decided before this check is called.
    if (r.has("ConfigFlags0Override")) {
        return true;
    }
    bool ok = true;
    if (!r.has("SWModeSuspendNSelect")) {
        ok = refuse("The field SWModeSuspendNSelect is missing\n");
    } else if (r.ini.swModeSuspendNSelect > 3) {
        ok = false;
    }
    // requireKeys comes first in the expression, so its messages are logged even when
    // SWModeSuspendNSelect has already failed the section.
    return requireKeys(r, keys) && ok;
}

bool storeGenClk125(IniReading& r, const IniValue& v) {
    // The section has no closing check, so the range of this optional key is tested while storing.
    // The form admits one digit, which leaves 2 to 9 to be refused here.
    if (v.number > 1) {
        consoleText("GenCLK125Enable, should be 0 or 1\n");
        return false;
    }
    r.ini.genClk125Enable = static_cast<std::int32_t>(v.number);
    return true;
}

// Eight hex digits fill the 32-bit number of IniValue exactly, so an override cannot overflow it.
constexpr IniKey kConfigFlags1Keys[] = {
    {"ConfigFlags1Override", IniForm::Hex, 8, "Invalid ConfigFlags1Override, should be in the form '0xFFFFFFFF'\n", false, storeNumber<&LanIniSettings::configFlags1>},
    {"GenCLK125Enable", IniForm::Decimal, 1, "Invalid GenCLK125Enable (range 0-1)\n", true, storeGenClk125},
};
constexpr IniKey kConfigFlags2Keys[] = {
    {"ConfigFlags2Override", IniForm::Hex, 8, "Invalid ConfigFlags2Override, should be in the form '0xFFFFFFFF'\n", false, storeNumber<&LanIniSettings::configFlags2>},
};
constexpr IniKey kConfigFlags3Keys[] = {
    {"ConfigFlags3Override", IniForm::Hex, 8, "Invalid ConfigFlags3Override, should be in the form '0xFFFFFFFF'\n", false, storeNumber<&LanIniSettings::configFlags3>},
};
constexpr IniKey kConfigFlags4Keys[] = {
    {"ConfigFlags4Override", IniForm::Hex, 8, "Invalid ConfigFlags4Override, should be in the form '0xFFFFFFFF'\n", false, storeNumber<&LanIniSettings::configFlags4>},
};
constexpr IniKey kConfigFlags5Keys[] = {
    {"ConfigFlags5Override", IniForm::Hex, 8, "Invalid ConfigFlags5Override, should be in the form '0xFFFFFFFF'\n", false, storeNumber<&LanIniSettings::configFlags5>},
};

// [OtpConfig]

constexpr const char* kBadOtpSignature = "Invalid OtpSignature, should be '0xF3' or '0xF7'\n";

// Kept in the work area, not among the INI settings, because the code that writes the image uses
// the same field. A number of up to four hex digits is stored first; closeOtpConfig decides
// whether it is a signature.
constexpr IniKey kOtpConfigKeys[] = {
    {"OtpSignature", IniForm::Hex, 4, kBadOtpSignature, false, [](IniReading& r, const IniValue& v) { r.record.work.targetSignature = v.number; return true; }},
};

bool closeOtpConfig(IniReading& r, std::span<const IniKey>) {
    // Zero passes as "no choice made"; check_otp_signature_setting then picks a signature. The
    // message is logged when none of the three comparisons holds, as refuse stands last in the
    // chain. Without an OtpSignature line, the value the record already held is judged.
    const std::uint32_t signature = r.record.work.targetSignature;
    return signature == 0 || signature == LAN_SIGNATURE_OTP_FIRST ||
           signature == LAN_SIGNATURE_OTP_SECOND || refuse(kBadOtpSignature);
}

// [LTMBELTConfig] and the test buses.

template <std::size_t I>
bool storeLtmBelt(IniReading& r, const IniValue& v) {
    // The slots follow the order of kLtmBeltKeys: idle 0 and 1, active 0 and 1, inactive 0 and 1.
    r.ini.ltmBelt[I] = v.number;
    // One value is enough to set this mark; slots without a line in the file keep what they held.
    r.ini.ltmBeltGiven = true;
    return true;
}

constexpr IniKey kLtmBeltKeys[] = {
    {"LTMBELTIdle0", IniForm::Hex, 8, "Invalid LTMBELTIdle0, should be in the '0xFFFFFFFF' format\n", false, storeLtmBelt<0>},
    {"LTMBELTIdle1", IniForm::Hex, 8, "Invalid LTMBELTIdle1, should be in the '0xFFFFFFFF' format\n", false, storeLtmBelt<1>},
    {"LTMBELTActive0", IniForm::Hex, 8, "Invalid LTMBELTActive0, should be in the '0xFFFFFFFF' format\n", false, storeLtmBelt<2>},
    {"LTMBELTActive1", IniForm::Hex, 8, "Invalid LTMBELTActive1, should be in the '0xFFFFFFFF' format\n", false, storeLtmBelt<3>},
    {"LTMBELTInActive0", IniForm::Hex, 8, "Invalid LTMBELTInActive0, should be in the '0xFFFFFFFF' format\n", false, storeLtmBelt<4>},
    {"LTMBELTInActive1", IniForm::Hex, 8, "Invalid LTMBELTInActive1, should be in the '0xFFFFFFFF' format\n", false, storeLtmBelt<5>},
};

constexpr IniKey kCommonTestBusKeys[] = {
    {"CommonTestBusIn", IniForm::Hex, 8, "Invalid CommonTestBusIn, should be in the '0xFFFFFFFF' format\n", false, storeNumber<&LanIniSettings::commonTestBus>},
};

// The widths are the only limits on these values, as the section has no closing check: four hex
// digits stop at 0xFFFF and two at 0xFF.
constexpr IniKey kUsbTestKeys[] = {
    {"USB3PllTestBusIn", IniForm::Hex, 4, "Invalid USB3PllTestBusIn, should be in the '0x0000' format\n", false, storeNumber<&LanIniSettings::usb3PllTestBus>},
    {"USB2AFETestBusIn", IniForm::Hex, 2, "Invalid USB2AFETestBusIn, should be in the '0x00' format\n", false, storeNumber<&LanIniSettings::usb2AfeTestBus>},
    {"USB3AFETestBusIn0", IniForm::Hex, 8, "Invalid USB3AFETestBusIn0, should be in the '0x00000000' format\n", false, storeNumber<&LanIniSettings::usb3AfeTestBus0>},
    {"USB3AFETestBusIn1", IniForm::Hex, 8, "Invalid USB3AFETestBusIn1, should be in the '0x00000000' format\n", false, storeNumber<&LanIniSettings::usb3AfeTestBus1>},
};

constexpr IniKey kUsb2ExtensionKeys[] = {
    {"USB2ExtAttributes", IniForm::Hex, 8, "Invalid USB2ExtAttributes, should be in the '0x00' format\n", false, storeNumber<&LanIniSettings::usb2ExtAttributes>},
};

// All four keys are optional. A width of 1 bounds a value to 0xF and a width of 3 to 0xFFF.
constexpr IniKey kUsb3ExtensionKeys[] = {
    {"SpeedsSupported", IniForm::Hex, 1, "Invalid SpeedsSupported, should be in the '0x0' format\n", false, storeNumber<&LanIniSettings::speedsSupported>},
    {"FunctionalitySupport", IniForm::Hex, 1, "Invalid FunctionalitySupport, should be in the '0x0' format\n", false, storeNumber<&LanIniSettings::functionalitySupport>},
    {"U1DevExitLatency", IniForm::Hex, 1, "Invalid U1DevExitLatency, should be in the '0x0' format\n", false, storeNumber<&LanIniSettings::u1ExitLatency>},
    {"U2DevExitLatency", IniForm::Hex, 3, "Invalid U2DevExitLatency, should be in the '0x000' format\n", false, storeNumber<&LanIniSettings::u2ExitLatency>},
};

// The sections, in the order they are looked up.
constexpr LanIniSection kSections[] = {
    {"[MacAddress]", kMacAddressKeys, requireKeys, LAN_INI_MAC_ADDRESS},
    {"[SerialNumber]", kSerialNumberKeys, requireKeys, LAN_INI_SERIAL_NUMBER},
    {"[String]", kStringKeys, closeString, LAN_INI_STRING},
    {"[ID]", kIdKeys, requireKeys, LAN_INI_ID},
    {"[Power]", kPowerKeys, closePower, LAN_INI_POWER},
    {"[GPIOPME0]", kGpioPme0Keys, requireKeys, LAN_INI_GPIOPME0},
    {"[GPIOPME1]", kGpioPme1Keys, requireKeys, LAN_INI_GPIOPME1},
    {"[LEDConfig0]", kLedConfig0Keys, requireKeys, LAN_INI_LED_CONFIG0},
    {"[LEDConfig1]", kLedConfig1Keys, closeLedFunctions, LAN_INI_LED_CONFIG1},
    {"[LEDConfig2]", kLedConfig2Keys, closeLedFunctions, LAN_INI_LED_CONFIG2},
    {"[LEDBehaviorConfig]", kLedBehaviorKeys, requireKeys, LAN_INI_LED_BEHAVIOR},
    {"[GPIOConfig]", kGpioConfigKeys, requireKeys, LAN_INI_GPIO_CONFIG},
    {"[InterruptPollInterval]", kPollIntervalKeys, closePollInterval, LAN_INI_POLL_INTERVAL},
    {"[PMEWUFConfiguration]", kWakeFilterKeys, closeWakeFilter, LAN_INI_PME_WUF},
    {"[ConfigFlags0]", kConfigFlags0Keys, closeConfigFlags0, LAN_INI_CONFIG_FLAGS0},
    {"[ConfigFlags1]", kConfigFlags1Keys, nullptr, -1},
    {"[ConfigFlags2]", kConfigFlags2Keys, nullptr, -1},
    {"[ConfigFlags3]", kConfigFlags3Keys, nullptr, -1},
    {"[ConfigFlags4]", kConfigFlags4Keys, nullptr, -1},
    {"[ConfigFlags5]", kConfigFlags5Keys, nullptr, -1},
    {"[OtpConfig]", kOtpConfigKeys, closeOtpConfig, -1},
    {"[LTMBELTConfig]", kLtmBeltKeys, nullptr, -1},
    {"[CommonTestBusConfig]", kCommonTestBusKeys, nullptr, -1},
    {"[USBTestConfig]", kUsbTestKeys, nullptr, -1},
    {"[USB2ExtensionConfig]", kUsb2ExtensionKeys, nullptr, -1},
    {"[USB3ExtensionConfig]", kUsb3ExtensionKeys, nullptr, -1},
    {"", {}, nullptr, -1},
};

// Indexed by a section's `mandatory` number, just as sectionRead is. The entries must follow that
// numbering and not the order of kSections, where the poll interval and wake filter sections stand
// before [ConfigFlags0].
constexpr const char* kMissingSection[LAN_INI_MANDATORY_COUNT] = {
    "Missing [MacAddress] section in the ini file\n",
    "Missing [SerialNumber] section in the ini file\n",
    "Missing [String] section in the ini file\n",
    "Missing [ID] section in the ini file\n",
    "Missing [Power] section in the ini file\n",
    "Missing [GPIOPME0] section in the ini file\n",
    "Missing [GPIOPME1] section in the ini file\n",
    "Missing [LEDConfig0] section in the ini file\n",
    "Missing [LEDConfig1] section in the ini file\n",
    "Missing [LEDConfig2] section in the ini file\n",
    "Missing [LEDBehaviorConfig] section in the ini file\n",
    "Missing [GPIOConfig] section in the ini file\n",
    "Missing [ConfigFlags0] section in the ini file\n",
    "Missing [PMEWUFConfiguration] section in the ini file\n",
    "Missing [InterruptPollInterval] section in the ini file\n",
};

// Writes the message to the console or the log as the row says. A null message is passed over, and
// the result is false either way.
bool badForm(const IniKey& key) {
    if (key.badForm != nullptr) {
        key.console ? consoleText(key.badForm) : logText(key.badForm);
    }
    return false;
}

// Checks a value's form and hands it to the key's store; false when the value is refused.
bool handleKey(IniReading& r, const IniKey& key, std::string_view value) {
    IniValue v;
    switch (key.form) {
    case IniForm::Hex:
        // Two characters more than the digits, for the "0x". The check also cuts `value` at its
        // first blank, so the conversion below sees digits only: "0x1F  note" becomes "0x1F" and
        // gives 31.
        if (ini_check_hex(value, key.width + 2) != 0) return badForm(key);
        v.text = value;
        v.number = digitsValue(value.substr(2), 16);
        break;
    case IniForm::Decimal:
    case IniForm::Flag:
        // The width counts characters, leading zeros included, so "0005" is too long for a
        // three-digit key although its number would fit.
        if (ini_check_decimal(value, key.width) != 0) return badForm(key);
        v.text = value;
        v.number = digitsValue(value, 10);
        break;
    case IniForm::Id16: {
        std::uint16_t number = 0;
        // Leaves v.text empty, so a store for this form can use just the number.
        if (parse_hex16(value, number) != 0) return badForm(key);
        v.number = number;
        break;
    }
    case IniForm::Mac:
        if (parse_mac_text(value, v.mac) != 0) return badForm(key);
        break;
    case IniForm::Word: v.text = ini_cut_at_blank(value); break;
    case IniForm::Text: v.text = value; break;
    }
    // The store may still refuse a value of the right form, for example a MAC increment of 0; its
    // false makes the line count as refused.
    if (key.store != nullptr) {
        return key.store(r, v);
    }
    // The rows without a store are decimals and flags of one or two digits, so the cast to a
    // signed number cannot change the value.
    r.ini.*key.setting = static_cast<std::int32_t>(v.number);
    return true;
}

// Blanks may stand in front of the opening bracket, but one behind the closing bracket makes this
// an ordinary line. The size test comes first because back() must not be called on an empty line.
bool isSectionLine(std::string_view line, std::size_t first) {
    return first < line.size() && line[first] == '[' && line.back() == ']';
}

// ini_read_section: the reading loop of a section, from the line after its section line to the
// next section line (left for read_lan_ini to read again) or the end of the file.
int ini_read_section(IniStream& file, IniReading& r, const LanIniSection& section) {
    bool failed = false;
    // The position to return to when the next section line turns up: behind the section line at
    // first, then behind the last line that held text.
    std::size_t remembered = file.position;
    std::string line;
    for (;;) {
        // The end of the file is acted on at the bottom of the loop, after the line was handled,
        // since the last line can hold a key without a line break behind it.
        const int ended = ini_read_line(file, line);
        const std::size_t first = ini_skip_blanks(0, line);
        if (first < line.size()) {
            if (isSectionLine(line, first)) {
                // Puts the section line back, so that the caller's loop reads it again and looks
                // up its section.
                file.position = remembered;
                break;
            }
            for (const IniKey& key : section.keys) {
                // At most one row can match, although names share beginnings: "GPIOWakePolarity =
                // 0x0" starts with "GPIOWake", but the next character is not '=' and so the search
                // goes on to the longer name.
                const std::string_view value = ini_find_key_value(line, key.name, first);
                // An empty value looks the same as no match, so "ProductString =" leaves the key
                // not given. Lines that match no row are ignored without a message.
                if (value.empty()) continue;
                if (handleKey(r, key, value)) {
                    r.given.insert(key.name);
                } else {
                    r.given.erase(key.name);
                    // The section has failed from here on, and a later correct line does not undo
                    // that. The loop still goes on, so that further bad lines are reported in the
                    // same run.
                    failed = true;
                }
                break;
            }
            // Blank lines do not move the mark. Returning to it can therefore put some of them
            // back in front of the section line, and the caller skips them again.
            remembered = file.position;
        }
        if (ended == kEndOfFile) break;
    }
    // The closing check is left out after a refused line; otherwise a key that was present but
    // wrong would also be reported as missing.
    if (failed) return -1;
    if (section.closing != nullptr && !section.closing(r, section.keys)) return -1;
    return 0;
}

// The comparison is exact and respects case. The row with the empty name ends the table, so new
// sections belong in front of it.
const LanIniSection* findSection(std::string_view name) {
    for (const LanIniSection& section : kSections) {
        if (section.name.empty()) break;
        if (section.name == name) return &section;
    }
    return nullptr;
}

}  // namespace

// Reads the whole file into memory first and leaves the parsing to read_lan_ini_text, which also
// works without a file. A file that cannot be read gives the same -1 as a refused section.
int read_lan_ini(const std::string& path, LanAdapterRecord& record) {
    const auto text = plat::readFile(path);
    if (!text) {
        LogMessage(0, "The file %s is not found", path.c_str());
        return -1;
    }
    return read_lan_ini_text(*text, record);
}

int read_lan_ini_text(std::string_view text, LanAdapterRecord& record) {
    IniReading r{record, record.work.ini, {}, {}};
    // Only the section marks start afresh here. A setting that the text does not give keeps the
    // value the record came with.
    r.ini.sectionRead = {};
    IniStream file{text};
    std::string line;
    // A section line that ends the file without a line break is not entered, as this loop stops at
    // the end-of-file result; such a section would hold no keys.
    while (ini_read_line(file, line) != kEndOfFile) {
        const std::size_t first = ini_skip_blanks(0, line);
        if (!isSectionLine(line, first)) continue;
        const LanIniSection* section = findSection(std::string_view(line).substr(first));
        // The keys below an unknown section are passed over one by one, since none of them is a
        // section line.
        if (section == nullptr) continue;
        if (ini_read_section(file, r, *section) != 0) return -1;
        // Marked only after the section has passed. A repeated section is read again, and its
        // values replace the earlier ones.
        if (section->mandatory >= 0) r.ini.sectionRead[section->mandatory] = true;
    }
    return 0;
}

int check_ini_sections(LanAdapterRecord& record) {
    const LanIniSettings& ini = record.work.ini;
    int result = 0;
    // Goes through all mandatory sections before returning, so the log lists every missing one and
    // not just the first.
    for (std::size_t s = 0; s < LAN_INI_MANDATORY_COUNT; ++s) {
        if (!ini.sectionRead[s]) {
            logText(kMissingSection[s]);
            result = -1;
        }
    }
    if (ini.usb2ExtAttributes) {
        // The LPM setting is bit 1 of the USB 2.0 extension attributes and bit 2 of configuration
        // flags 0. Attributes 0x2 therefore agree with flags 0x4 and disagree with flags 0x0. Both
        // are turned into a bool first, because the raw masks differ.
        const bool attributeLpm = (*ini.usb2ExtAttributes & 0x2) != 0;
        if (ini.configFlags0 && attributeLpm != ((*ini.configFlags0 & 0x4) != 0)) {
            logText("The LPM setting in the ConfigFlags0Override and LPM setting in USB2ExtAttributes do not match\n");
            result = -1;
        } else if (!ini.configFlags0 && !attributeLpm) {
            logText("By default LPM is set. This LMP setting do not match with the USB2ExtAttributes LPM setting\n");
            result = -1;
        }
    }
    return result;
}

// Settles the signature for the image about to be built from the place where the OTP's present
// data starts: 0 means an empty OTP and 257 means data in the upper half. It logs and returns -1
// only when a first image is asked for in an OTP that already holds data.
int check_otp_signature_setting(LanAdapterRecord& record) {
    constexpr std::uint32_t kSecondImageStart = 257;
    LanWorkArea& work = record.work;
    if (work.targetSignature == 0) {
        // With no signature in the file, data starting at 257 leads to the second signature; an
        // empty OTP or another start leads to the first.
        work.targetSignature = work.otpDataStart == kSecondImageStart ? LAN_SIGNATURE_OTP_SECOND
                                                                      : LAN_SIGNATURE_OTP_FIRST;
        return 0;
    }
    if (work.targetSignature == LAN_SIGNATURE_OTP_FIRST && work.otpDataStart != 0) {
        logText("OTP Signature provided through ini file is 0xF3 but OTP is not empty\n");
        return -1;
    }
    // This is a notice and not a refusal: the first 256 bytes stay unused and the result is still
    // 0.
    if (work.targetSignature == LAN_SIGNATURE_OTP_SECOND && work.otpDataStart == 0) {
        logText("OTP empty, The Signature provided through ini file is 0xF7 hence skipping first 256 bytes\n");
    }
    return 0;
}

// Takes one line without its line break. The result is 0 when a break ended it and kEndOfFile when
// the data ran out, so a last line without a break comes back as text together with kEndOfFile.
// Callers that need such a line must look at the text before the result.
int ini_read_line(IniStream& file, std::string& line) {
    const std::string_view data = file.data;
    std::size_t& at = file.position;
    line.clear();
    // Skips whole comment lines, several in a row if need be. The '#' must be the first character
    // of the line; after blanks or inside a value it is ordinary text.
    while (at < data.size() && data[at] == '#') {
        const std::size_t lf = data.find('\n', at);
        at = lf == std::string_view::npos ? data.size() : lf + 1;
    }
    if (at >= data.size()) {
        return kEndOfFile;
    }
    while (at < data.size()) {
        const char c = data[at++];
        if (c == '\n') return 0;
        // A carriage return ends the line only together with a line feed. A single one stays in
        // the line as a character.
        if (c == '\r' && at < data.size() && data[at] == '\n') {
            ++at;
            return 0;
        }
        // Characters beyond the limit are dropped but still consumed, so the next call starts at
        // the next line and not in the middle of this one.
        if (line.size() < INI_LINE_MAX) line += c;
    }
    return kEndOfFile;
}

// Returns the size of the text when only blanks are left, so callers compare the result with the
// size before they use it as an index.
std::size_t ini_skip_blanks(std::size_t position, std::string_view text) {
    while (position < text.size() && isBlank(text[position])) ++position;
    return position;
}

std::string_view ini_find_key_value(std::string_view line, std::string_view key,
                                    std::size_t position) {
    // The position is tested first because substr throws when it lies beyond the end.
    if (position > line.size() || !line.substr(position).starts_with(key)) {
        return {};
    }
    std::size_t at = ini_skip_blanks(position + key.size(), line);
    // Blanks may stand between the key and '='. Anything else means that the line belongs to a
    // longer name or is no key line.
    if (at >= line.size() || line[at] != '=') {
        return {};
    }
    at = ini_skip_blanks(at + 1, line);
    // The value is a view into `line`, valid as long as that text is. It is empty both for no
    // match and for nothing behind '='. Trailing blanks stay on it, for the forms that cut or keep
    // them.
    return line.substr(at);
}

// Without a blank, the search ends at the end of the text and the whole value is returned.
std::string_view ini_cut_at_blank(std::string_view value) {
    const auto blank = std::find_if(value.begin(), value.end(), isBlank);
    return value.substr(0, static_cast<std::size_t>(blank - value.begin()));
}

int ini_check_hex(std::string_view& value, std::size_t maximum) {
    // Changes the caller's view, also when the value is then refused, so that handleKey converts
    // exactly the characters checked here.
    value = ini_cut_at_blank(value);
    if (value.size() > maximum || value.size() < 2 || value[0] != '0' ||
        (value[1] != 'x' && value[1] != 'X')) {
        return -1;
    }
    // Starts behind the "0x". No digits at all count as valid, so a bare "0x" passes and is
    // converted to 0.
    const bool digits = std::all_of(value.begin() + 2, value.end(),
                                    [](char c) { return hex_digit_value(c) >= 0; });
    return digits ? 0 : -1;
}

int ini_check_decimal(std::string_view& value, std::size_t maximum) {
    value = ini_cut_at_blank(value);
    const bool digits = std::all_of(value.begin(), value.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    // The test for an empty value is needed because all_of is true for an empty range.
    return !value.empty() && value.size() <= maximum && digits ? 0 : -1;
}

int parse_hex16(std::string_view value, std::uint16_t& target) {
    // Six characters are "0x" and four digits, so the number built below cannot exceed 0xFFFF and
    // the final cast loses nothing. The size is taken before any blank is looked for, so trailing
    // blanks count towards it.
    if (value.size() > 6 || value.size() < 2 || value[0] != '0' ||
        (value[1] != 'x' && value[1] != 'X')) {
        return -1;
    }
    std::uint32_t number = 0;
    for (char c : value.substr(2)) {
        // The number ends at the first blank, and what follows is not checked: "0x12 z" gives
        // 0x12.
        if (isBlank(c)) break;
        if (hex_digit_value(c) < 0) return -1;
        number = number * 16 + static_cast<std::uint32_t>(hex_digit_value(c));
    }
    target = static_cast<std::uint16_t>(number);
    return 0;
}

// The one place where digits are recognised; -1 for other characters serves as the validity test
// in the checks, and digitsValue relies on them having run.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int parse_mac_text(std::string_view text, LanMac& mac) {
    // Six pairs of digits and five separators make 17 characters. The exact size also keeps the
    // indices below inside the text, and it means that trailing blanks are refused.
    if (text.size() != 17) {
        return -1;
    }
    LanMac parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const int high = hex_digit_value(text[3 * i]);
        const int low = hex_digit_value(text[3 * i + 1]);
        // The last pair has no separator, so i == 5 must be tested first; index 17 would lie
        // beyond the text. Colons and dashes are both accepted, even mixed.
        const bool separated = i == 5 || text[3 * i + 2] == ':' || text[3 * i + 2] == '-';
        if (high < 0 || low < 0 || !separated) return -1;
        parsed[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    // Written only after all six bytes were good, so a refused text leaves the caller's address as
    // it was.
    mac = parsed;
    return 0;
}

// Returns 1 for a usable address, unlike the checks here that return 0 for success. The lowest bit
// of the first byte marks group addresses, which also covers broadcast, FF in all six bytes.
int is_valid_mac_address(const std::uint8_t* mac) {
    const bool group = (mac[0] & 0x01) != 0;
    const bool zero = std::all_of(mac, mac + 6, [](std::uint8_t b) { return b == 0; });
    return group || zero ? 0 : 1;
}

int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The first differing byte decides, so addresses compare as numbers with their most
        // significant byte first: 00 01 FF is less than 00 02 00.
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// Turns the saved text into bytes: pairs of hex digits, separated by one or more blanks. "1A 2B"
// stores 0x1A and 0x2B in the first two places, and the rest stays 0. An absent or blank text
// succeeds and leaves all bytes 0.
int ini_parse_mask_pattern(LanAdapterRecord& record) {
    LanIniSettings& ini = record.work.ini;
    const std::string_view text =
        ini.filterPatternText ? std::string_view(*ini.filterPatternText) : std::string_view();
    // Adds the closing message to each failure; a null reason is for a bad digit, which has
    // already been logged where it was found.
    const auto fail = [](const char* reason) {
        if (reason != nullptr) logText(reason);
        logText("FilterMaskPattern validation failed\n");
        return -1;
    };
    ini.filterPattern = {};
    std::size_t stored = 0;
    bool badDigit = false;
    std::size_t at = ini_skip_blanks(0, text);
    while (at < text.size()) {
        const int high = hex_digit_value(text[at]);
        // The last character may stand alone, so the second digit is read only if it exists; a
        // missing one counts as a bad digit.
        const int low = at + 1 < text.size() ? hex_digit_value(text[at + 1]) : -1;
        if (high < 0 || low < 0) {
            logText("Not hex digit for pattern\n");
            // Parsing goes on, so further bad pairs are logged as well, and the failure is
            // returned at the end.
            badDigit = true;
        }
        // Tested before writing, so a text of exactly the array's size passes and the next pair
        // fails without a write behind the end.
        if (stored == ini.filterPattern.size()) {
            return fail("FilterMaskPattern contains more than 128 bytes\n");
        }
        // A bad digit is -1 and is raised to 0 before the shift, so the stored byte stays well
        // defined although the pattern will be refused.
        ini.filterPattern[stored++] = static_cast<std::uint8_t>(std::max(high, 0) << 4 | std::max(low, 0));
        at += 2;
        if (at >= text.size()) break;
        // Pairs must not touch: in "1A2B" the '2' stands where a blank is required, and the
        // pattern is refused at once.
        if (!isBlank(text[at])) {
            return fail("The pattern should be in the format \"1A 1B 1C 1D 1E 1D 1F 2A....\"\n");
        }
        at = ini_skip_blanks(at, text);
    }
    return badDigit ? fail(nullptr) : 0;
}
