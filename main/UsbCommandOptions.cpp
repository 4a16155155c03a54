/*
 * Turns the words of a hub command line into the fields of UsbCommandOptions, and converts device
 * paths and MAC addresses between text and numbers. ScanUsbCommandOptions looks each argument up
 * in a table and hands the matching option and its value to apply, which checks the value and sets
 * the fields. ReadNumberingOptions then walks the same arguments again for the numbering
 * sequences; it relies on the serialGiven and macGiven flags set by the scan, so the scan has to
 * run first. A refusal travels back as a message and ends the reading at once, leaving the fields
 * set before it as they are.
 */
#include "main/UsbCommandOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>

#include "hub/services/L3Services.h"

namespace {

using namespace option_message;

// The long and short spellings of an option share one value, so apply needs one case for both.
enum class Option {
    Program,
    NoRetry,
    OtpLock,
    BatchProgram,
    Timing,
    Parse,
    DefaultIni,
    AutoReboot,
    ProgramSpi,
    Mac,
    Mac1,
    Mac2,
    Delay,
    Serial,
    Serial1,
    Serial2,
    FilterPerDevice,
    Erase,
    HubId,
    ReadSpi,
    DevicePath,
    ReadConfigArea,
    ReadOtp,
    Verify,
};

// With NextArgument the value is looked up in the table too: "/pser /e" stores "/e" as the serial
// text and also sets erase. With NextArgumentConsumed the scan steps over the value.
enum class Takes {
    Nothing,
    NextArgument,          // read, then examined again as an argument of its own
    NextArgumentConsumed,  // read and skipped
};

struct OptionRow {
    std::string_view name;
    Option option;
    Takes takes;
    std::string_view missingValue;  // the message when the option stands last
};

// In the order each argument is tested; names are compared exactly.
constexpr OptionRow kOptions[] = {
    {"--program_single", Option::Program, Takes::NextArgument, kConfigurationFileType},
    {"/p", Option::Program, Takes::NextArgument, kConfigurationFileType},
    {"--dar", Option::NoRetry, Takes::Nothing, {}},
    {"/dar", Option::NoRetry, Takes::Nothing, {}},
    {"/pl", Option::OtpLock, Takes::Nothing, {}},
    {"--batch_program", Option::BatchProgram, Takes::NextArgument, kConfigurationFileType},
    {"/bp", Option::BatchProgram, Takes::NextArgument, kConfigurationFileType},
    {"--time", Option::Timing, Takes::Nothing, {}},
    {"/parse", Option::Parse, Takes::NextArgument, kDumpFileType},
    {"/defaultini", Option::DefaultIni, Takes::Nothing, {}},
    {"--auto_reboot", Option::AutoReboot, Takes::Nothing, {}},
    {"/r", Option::AutoReboot, Takes::Nothing, {}},
    {"--program_spi_firmware", Option::ProgramSpi, Takes::NextArgument, kFirmwareFileType},
    {"/pspi", Option::ProgramSpi, Takes::NextArgument, kFirmwareFileType},
    {"/pmac", Option::Mac, Takes::NextArgument, kInvalidArguments},
    {"/pmac1", Option::Mac1, Takes::NextArgument, kInvalidArguments},
    {"/pmac2", Option::Mac2, Takes::NextArgument, kInvalidArguments},
    {"--set_delay", Option::Delay, Takes::NextArgumentConsumed, kInvalidArguments},
    {"/d", Option::Delay, Takes::NextArgumentConsumed, kInvalidArguments},
    {"--program_serial", Option::Serial, Takes::NextArgument, kInvalidArguments},
    {"/pser", Option::Serial, Takes::NextArgument, kInvalidArguments},
    {"/pser1", Option::Serial1, Takes::NextArgument, kInvalidArguments},
    {"/pser2", Option::Serial2, Takes::NextArgument, kInvalidArguments},
    {"/iv", Option::FilterPerDevice, Takes::Nothing, {}},
    {"--erase_config", Option::Erase, Takes::Nothing, {}},
    {"/e", Option::Erase, Takes::Nothing, {}},
    {"hubid", Option::HubId, Takes::NextArgumentConsumed, kInvalidArguments},
    {"/id", Option::HubId, Takes::NextArgumentConsumed, kInvalidArguments},
    {"/rspi", Option::ReadSpi, Takes::Nothing, {}},
    {"/devpath", Option::DevicePath, Takes::NextArgumentConsumed, kInvalidArguments},
    {"/cfg", Option::ReadConfigArea, Takes::Nothing, {}},
    {"/rotp", Option::ReadOtp, Takes::Nothing, {}},
    {"/cv", Option::Verify, Takes::NextArgumentConsumed, kInvalidArguments},
    {"--verify", Option::Verify, Takes::NextArgumentConsumed, kInvalidArguments},
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The test for empty text is needed because all_of is true for an empty range.
bool allDigits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, and no more than the largest signed 32-bit value.
std::optional<std::int64_t> readCount(std::string_view text) {
    if (!allDigits(text)) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        // Checking after each digit keeps value below about 2^35, so text of any length cannot
        // overflow the 64-bit sum. "2147483647" is accepted, "2147483648" is not, and "007" gives
        // 7.
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return value;
}

// The /d value as a decimal number after optional blanks and sign, up to its first other
// character. 0, a negative number, no number or one beyond 32 bits is the default delay.
std::int32_t readDelay(std::string_view text) {
    constexpr std::int32_t kDefaultDelayMs = 15000;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // One sign is taken at most. In "+-5" the digit loop stops at once on the '-', value stays 0
    // and the default applies.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) return kDefaultDelayMs;
    }
    // "250ms" gives 250, while "-200", "0" and "abc" all give 15000.
    return value == 0 || negative ? kDefaultDelayMs : static_cast<std::int32_t>(value);
}

// The /id value: decimal digits only give the index, anything else is ignored. An index of 10 or
// more is refused.
std::string_view readHubId(std::string_view value, UsbCommandOptions& options) {
    // Returning empty here lets the line pass with hubIndex still at its earlier value and
    // indexGiven unchanged.
    if (!allDigits(value)) return {};
    // Leading zeros are dropped before the digits are counted: "007" becomes "7" and is index 7,
    // "010" becomes "10" and is refused. A value of nothing but zeros has no significant digit and
    // stands for index 0.
    const std::size_t significant = value.find_first_not_of('0');
    const std::string_view digits =
        significant == std::string_view::npos ? std::string_view("0") : value.substr(significant);
    if (digits.size() >= 2) return kHubIdTooLarge;
    options.hubIndex = static_cast<std::uint8_t>(digits[0] - '0');
    options.indexGiven = true;
    return {};
}

// Sets what an option without a value, or with `value`, stands for. Returns the message that
// refuses the line.
std::string_view apply(Option option, std::string_view value, UsbCommandOptions& options) {
    // Each case returns by itself. The value is empty for options that take none.
    switch (option) {
    case Option::Program:
    case Option::BatchProgram:
        // The ending is looked for anywhere in the value and in lower case, so "a.json" passes and
        // "A.CFG" is refused.
        if (!contains(value, ".cfg") && !contains(value, ".json")) return kConfigurationFileType;
        // /p, /bp and /parse share inputFile, so the one named last on the line wins.
        options.inputFile = value;
        (option == Option::Program ? options.singleProgramming : options.batchProgramming) = true;
        return {};
    case Option::Parse:
        options.parseDump = true;
        // This holds when /rotp stands before /parse; the scan then passes an empty value, which
        // the test below would refuse. With /parse first, a file name is still required.
        if (options.readOtp) return {};  // /rotp names the dump itself
        if (!contains(value, ".cfg") && !contains(value, ".dump")) return kDumpFileType;
        options.inputFile = value;
        return {};
    case Option::ProgramSpi:
        if (!contains(value, ".bin")) return kFirmwareFileType;
        options.firmwareFile = value;
        options.programSpi = true;
        return {};
    case Option::Mac:
        // All three texts are filled but one flag is set, so numbering later reads just the
        // unnumbered sequence. A /pmac1 or /pmac2 further along the line replaces its own slot.
        options.macTexts.fill(std::string(value));
        options.macGiven[kOne] = true;
        return {};
    case Option::Mac1:
    case Option::Mac2: {
        const NumberedOption which = option == Option::Mac1 ? kFirst : kSecond;
        options.macTexts[which] = value;
        options.macGiven[which] = true;
        return {};
    }
    case Option::Serial:
        options.serialTexts.fill(std::string(value));
        options.serialGiven[kOne] = true;
        return {};
    case Option::Serial1:
    case Option::Serial2: {
        const NumberedOption which = option == Option::Serial1 ? kFirst : kSecond;
        options.serialTexts[which] = value;
        options.serialGiven[which] = true;
        return {};
    }
    case Option::Delay: options.delayMs = readDelay(value); return {};
    case Option::HubId: return readHubId(value, options);
    case Option::DevicePath:
        options.devicePath = value;
        options.portChainMode = true;
        return {};
    case Option::Verify:
        options.verifyList = value;
        // Two flags are kept because verify may be switched off later, while verifyRequested still
        // tells that the option was given.
        options.verify = options.verifyRequested = true;
        return {};
    case Option::NoRetry: options.noRetry = true; return {};
    case Option::OtpLock: options.otpLock = true; return {};
    case Option::Timing: options.timing = true; return {};
    case Option::DefaultIni: options.writeDefaultIni = true; return {};
    case Option::AutoReboot: options.autoReboot = true; return {};
    case Option::FilterPerDevice: options.filterPerDevice = true; return {};
    case Option::Erase: options.erase = true; return {};
    case Option::ReadSpi: options.readSpi = true; return {};
    case Option::ReadConfigArea: options.readConfigArea = true; return {};
    case Option::ReadOtp: options.readOtp = true; return {};
    }
    // An Option added without a case of its own would end up here and be accepted with no effect.
    return {};
}

// The numbering options of one sequence, each taking the argument after it.
struct SerialSequenceOptions {
    std::string_view prefix, start, increment, maximum, startMessage;
};
// Indexed by NumberedOption, so the rows must stay in the order kOne, kFirst, kSecond.
constexpr SerialSequenceOptions kSerialOptions[] = {
    {"/alpha_prefix", "/start_val", "/inc_val", "/max_val",
     "Invalid arguments. Start Value can only be an integer. Use /alpha_prefix to add alphabets "
     "in the prefix"},
    {"/alpha_prefix1", "/start_val1", "/inc_val1", "/max_val1",
     "Invalid arguments. Start Value can only be an integer. Use /alpha_prefix1 to add alphabets "
     "in the prefix"},
    {"/alpha_prefix2", "/start_val2", "/inc_val2", "/max_val2",
     "Invalid arguments. Start Value can only be an integer. Use /alpha_prefix2 to add alphabets "
     "in the prefix"},
};
struct MacSequenceOptions {
    std::string_view start, increment, maximum;
};
// Same row order as kSerialOptions, for the same reason.
constexpr MacSequenceOptions kMacOptions[] = {
    {"/mac_start_val", "/mac_inc_val", "/mac_max_val"},
    {"/mac_start_val1", "/mac_inc_val1", "/mac_max_val1"},
    {"/mac_start_val2", "/mac_inc_val2", "/mac_max_val2"},
};
constexpr std::string_view kIncrementNotInteger =
    "Invalid arguments. Increment Value can only be an integer";
constexpr std::string_view kMaximumNotInteger = "Invalid arguments. Max Value can only be an integer";
constexpr std::size_t kLongestPrefix = 255;

// Scans the whole line for the four names of one sequence and skips everything else, so the
// options may come in any order. A repeated option overwrites the earlier value.
std::string_view readSerialSequence(const std::vector<std::string>& args,
                                    const SerialSequenceOptions& names, SerialSequence& sequence) {
    // Flags record what was given because 0 is an accepted number and cannot mark a missing
    // option.
    bool start = false, increment = false, maximum = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg != names.prefix && arg != names.start && arg != names.increment &&
            arg != names.maximum) {
            continue;
        }
        if (i + 1 == args.size()) return kInvalidArguments;
        // Stepping onto the value keeps it from being tested as an option name in the next round.
        const std::string& value = args[++i];
        if (arg == names.prefix) {
            // A prefix of 255 characters is accepted, one of 256 is refused.
            if (value.size() > kLongestPrefix) return kInvalidArguments;
            sequence.prefix = value;
            continue;
        }
        // Converted once for the three numeric options; each branch below picks its own message
        // when the text is no count.
        const std::optional<std::int64_t> number = readCount(value);
        if (arg == names.start) {
            if (!number) return names.startMessage;
            sequence.current = *number;
            start = true;
        } else if (arg == names.increment) {
            if (!number) return kIncrementNotInteger;
            sequence.increment = *number;
            increment = true;
        } else {
            if (!number) return kMaximumNotInteger;
            sequence.maximum = *number;
            maximum = true;
        }
    }
    // The prefix may be left out and stays as it was; start, increment and maximum are all
    // required.
    return start && increment && maximum ? std::string_view{} : kInvalidArguments;
}

// Works like readSerialSequence without a prefix: the increment is a decimal count, while start
// and maximum are MAC addresses.
std::string_view readMacSequence(const std::vector<std::string>& args,
                                 const MacSequenceOptions& names, MacSequence& sequence) {
    bool start = false, increment = false, maximum = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg != names.start && arg != names.increment && arg != names.maximum) continue;
        if (i + 1 == args.size()) return kInvalidArguments;
        const std::string& value = args[++i];
        if (arg == names.increment) {
            const std::optional<std::int64_t> number = readCount(value);
            if (!number) return kIncrementNotInteger;
            sequence.increment = *number;
            increment = true;
            continue;
        }
        // This check has to come before MacValueOf, which converts characters without testing
        // them.
        if (IsValidMacText(value) == 0) return kInvalidMac;
        (arg == names.start ? sequence.current : sequence.maximum) = MacValueOf(value);
        (arg == names.start ? start : maximum) = true;
    }
    if (!start || !increment || !maximum) return kInvalidArguments;
    // Equal values pass, so a range of a single address is accepted. The comparison waits until
    // here because the maximum may precede the start on the line.
    if (sequence.current > sequence.maximum) {
        return "MAC Start address should be less than MAC Maximum value";
    }
    return {};
}

// The hexadecimal number at the start of `text` after optional blanks and "0x", as a 32-bit
// reading would give it (a number too large for 32 bits reads as the largest).
std::uint32_t readHexNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // The "0x" is skipped only if a hexadecimal digit follows; a bare "0x" reads as 0, stopping at
    // the 'x'. The length test keeps text[i + 2] inside the text.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        i += 2;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        const char c = text[i];
        // Setting bit 0x20 turns an upper-case letter into lower case: 'B' becomes 'b', and 'b' -
        // 'a' + 10 is 11.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // Capping at each step leaves value * 16 far inside 64 bits, and once the cap is reached
        // further digits keep it there.
        value = std::min<std::uint64_t>(value * 16 + static_cast<unsigned>(digit), 0xFFFFFFFFu);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view ScanUsbCommandOptions(const std::vector<std::string>& args,
                                       UsbCommandOptions& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto row = std::ranges::find(kOptions, args[i], &OptionRow::name);
        if (row == std::end(kOptions)) continue;
        // After /rotp, /parse takes no value and may therefore stand last on the line.
        const bool takesValue =
            row->takes != Takes::Nothing && !(row->option == Option::Parse && options.readOtp);
        if (takesValue && i + 1 == args.size()) return row->missingValue;
        // The view points into args, so apply copies what it keeps into the strings of options.
        const std::string_view value = takesValue ? std::string_view(args[i + 1]) : std::string_view{};
        if (const std::string_view refused = apply(row->option, value, options); !refused.empty()) {
            return refused;
        }
        // Skipping the value keeps "/devpath /e" from also setting erase.
        if (takesValue && row->takes == Takes::NextArgumentConsumed) ++i;
    }
    return {};
}

// Serial sequences are read before MAC sequences, so a serial refusal is the one reported when
// both are wrong. Sequences whose request was not given are left untouched.
std::string_view ReadNumberingOptions(const std::vector<std::string>& args,
                                      UsbCommandOptions& options) {
    for (const NumberedOption which : {kOne, kFirst, kSecond}) {
        if (!options.serialGiven[which]) continue;
        const std::string_view refused =
            readSerialSequence(args, kSerialOptions[which], options.serialSequences[which]);
        if (!refused.empty()) return refused;
    }
    for (const NumberedOption which : {kOne, kFirst, kSecond}) {
        if (!options.macGiven[which]) continue;
        const std::string_view refused =
            readMacSequence(args, kMacOptions[which], options.macSequences[which]);
        if (!refused.empty()) return refused;
    }
    return {};
}

// Splits at the first two slashes. "0x12/0x34/5" has them at 4 and 9, giving vendor 0x12, product
// 0x34 and chain "5".
DevicePath ParseDevicePath(std::string_view text) {
    DevicePath path;
    const std::size_t first = text.find('/');
    // Without a first slash, second becomes npos as well, so one test covers both missing slashes.
    const std::size_t second = first == std::string_view::npos ? first : text.find('/', first + 1);
    if (second == std::string_view::npos) return path;  // kNoChain
    // The cast keeps the low 16 bits: "0x10012" gives 0x12, and "0x10000" gives 0, which makes the
    // path malformed.
    path.vendorId = static_cast<std::uint16_t>(readHexNumber(text.substr(0, first)));
    path.productId = static_cast<std::uint16_t>(readHexNumber(text.substr(first + 1, second - first - 1)));
    path.portChain = text.substr(second + 1);
    const bool moreSlashes = path.portChain.find('/') != std::string::npos;
    path.form = moreSlashes || path.vendorId == 0 || path.productId == 0 || path.portChain.empty()
                    ? DevicePath::kMalformed
                    : DevicePath::kUsable;
    return path;
}

// Shifts in four bits per digit and skips colons: "00:00:00:00:01:0a" gives 0x10a, or 266.
std::uint64_t MacValueOf(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c == ':') continue;
        // Assumes a hexadecimal digit; other characters would give a meaningless number.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

std::string MacTextOf(std::uint64_t value) {
    // Six pairs and five colons make 17 characters, plus the terminating zero. Bits above the 48th
    // are masked away, so the text cannot grow longer.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>(value >> 40 & 0xFF), static_cast<unsigned>(value >> 32 & 0xFF),
                  static_cast<unsigned>(value >> 24 & 0xFF), static_cast<unsigned>(value >> 16 & 0xFF),
                  static_cast<unsigned>(value >> 8 & 0xFF), static_cast<unsigned>(value & 0xFF));
    return text;
}
