#include "main/ParseCommand.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <string_view>

#include "main/CliExitCode.h"
#include "main/ConsoleOutput.h"
#include "main/OtpDumpParser.h"

namespace {

// The hub command options that matter to a /parse line: every option that takes a value (its
// value decides where the scan goes on) and every hub action. The others match nothing here and
// are ignored, which is what their effects on a /parse line amount to.
enum class Option {
    Program,
    BatchProgram,
    ProgramSpi,
    Parse,
    ReadSpi,
    ReadOtp,
    DefaultIni,
    Verify,
    Serial,
    Serial1,
    Serial2,
    Mac,
    Mac1,
    Mac2,
    Delay,
    HubId,
    DevicePath,
    Count
};

enum class Takes {
    Nothing,
    NextArgument,          // read, then examined again as an argument of its own
    NextArgumentConsumed,  // read and skipped
};

struct OptionRow {
    std::string_view name;
    Option option;
    Takes takes;
};

// In the order the hub command handler tests them; the first match wins.
constexpr std::array kOptions{
    OptionRow{"--program_single", Option::Program, Takes::NextArgument},
    OptionRow{"/p", Option::Program, Takes::NextArgument},
    OptionRow{"--batch_program", Option::BatchProgram, Takes::NextArgument},
    OptionRow{"/bp", Option::BatchProgram, Takes::NextArgument},
    OptionRow{"/parse", Option::Parse, Takes::NextArgument},
    OptionRow{"/defaultini", Option::DefaultIni, Takes::Nothing},
    OptionRow{"--program_spi_firmware", Option::ProgramSpi, Takes::NextArgument},
    OptionRow{"/pspi", Option::ProgramSpi, Takes::NextArgument},
    OptionRow{"/pmac", Option::Mac, Takes::NextArgument},
    OptionRow{"/pmac1", Option::Mac1, Takes::NextArgument},
    OptionRow{"/pmac2", Option::Mac2, Takes::NextArgument},
    OptionRow{"--set_delay", Option::Delay, Takes::NextArgumentConsumed},
    OptionRow{"/d", Option::Delay, Takes::NextArgumentConsumed},
    OptionRow{"--program_serial", Option::Serial, Takes::NextArgument},
    OptionRow{"/pser", Option::Serial, Takes::NextArgument},
    OptionRow{"/pser1", Option::Serial1, Takes::NextArgument},
    OptionRow{"/pser2", Option::Serial2, Takes::NextArgument},
    OptionRow{"hubid", Option::HubId, Takes::NextArgumentConsumed},
    OptionRow{"/id", Option::HubId, Takes::NextArgumentConsumed},
    OptionRow{"/rspi", Option::ReadSpi, Takes::Nothing},
    OptionRow{"/devpath", Option::DevicePath, Takes::NextArgumentConsumed},
    OptionRow{"/rotp", Option::ReadOtp, Takes::Nothing},
    OptionRow{"/cv", Option::Verify, Takes::NextArgumentConsumed},
    OptionRow{"--verify", Option::Verify, Takes::NextArgumentConsumed},
};

// A /parse line prints its file before any hub is looked for, whatever action it names too,
// except after /rotp, which prints the dump it reads, and with /bp, whose numbering options are
// read first: those lines are the hub command handler's.
constexpr std::array kHubActionsFirst{Option::ReadOtp, Option::BatchProgram};

// File names are only tested for the text anywhere in them.
struct FileRule {
    Option option;
    std::array<std::string_view, 2> types;  // an empty one is no type
    std::string_view message;
};
constexpr std::string_view kConfigurationFileType =
    "Either Input file is not mentioned or Input File type is not supported. Supported File type "
    "is .cfg or .json";
constexpr std::array kFileRules{
    FileRule{Option::Program, {".cfg", ".json"}, kConfigurationFileType},
    FileRule{Option::BatchProgram, {".cfg", ".json"}, kConfigurationFileType},
    FileRule{Option::Parse, {".cfg", ".dump"},
             "Either Input file is not mentioned or Input File type is not supported. Supported "
             "File type are .cfg/.dump"},
    FileRule{Option::ProgramSpi, {".bin", ""},
             "Either Input file is not mentioned or Input File type is not supported. Supported "
             "File type is .bin"},
};

const FileRule* fileRuleOf(Option option) {
    const auto rule = std::ranges::find(kFileRules, option, &FileRule::option);
    return rule == kFileRules.end() ? nullptr : &*rule;
}

bool hasFileType(std::string_view name, const FileRule& rule) {
    return std::ranges::any_of(rule.types, [&](std::string_view type) {
        return !type.empty() && name.find(type) != std::string_view::npos;
    });
}

// A hub index of decimal digits only that is 10 or more; any other value is ignored.
bool isHubIdTooLarge(std::string_view value) {
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const std::size_t firstSignificant = value.find_first_not_of('0');
    return firstSignificant != std::string_view::npos && value.size() - firstSignificant >= 2;
}

struct ScanResult {
    std::bitset<static_cast<std::size_t>(Option::Count)> given;
    std::string inputFile;
    std::string_view error;  // ends the command with exit 2 when set

    bool has(Option option) const { return given[static_cast<std::size_t>(option)]; }
};

ScanResult scan(const std::vector<std::string>& args) {
    ScanResult result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto row = std::ranges::find(kOptions, args[i], &OptionRow::name);
        if (row == kOptions.end()) {
            continue;
        }
        const Option option = row->option;
        // After /rotp, /parse names the dump /rotp writes and takes no value.
        const bool takesValue = row->takes != Takes::Nothing &&
                                !(option == Option::Parse && result.has(Option::ReadOtp));
        result.given.set(static_cast<std::size_t>(option));
        if (!takesValue) {
            continue;
        }
        const FileRule* rule = fileRuleOf(option);
        if (i + 1 == args.size()) {
            result.error = rule ? rule->message : "Invalid arguments";
            return result;
        }
        const std::string& value = args[i + 1];
        if (rule && !hasFileType(value, *rule)) {
            result.error = rule->message;
            return result;
        }
        if (option == Option::Parse || option == Option::Program ||
            option == Option::BatchProgram) {
            result.inputFile = value;
        }
        if (option == Option::HubId && isHubIdTooLarge(value)) {
            result.error = "HubID More than 10 is invalid";
            return result;
        }
        if (row->takes == Takes::NextArgumentConsumed) {
            ++i;
        }
    }
    return result;
}

// Either the one option or both numbered ones.
bool mixesOneAndTwo(const ScanResult& result, Option one, Option first, Option second) {
    return (result.has(one) && result.has(first) && result.has(second)) ||
           result.has(first) != result.has(second);
}

int refuse(std::string_view message) {
    ConsolePrint(message, g_silentMode, kColourError);
    return kExitBadOptions;
}

}  // namespace

std::optional<int> RunParseCommand(const std::vector<std::string>& args) {
    if (std::ranges::find(args, "/parse") == args.end()) {
        return std::nullopt;
    }
    const ScanResult options = scan(args);
    if (!options.error.empty()) {
        return refuse(options.error);
    }
    if (!options.has(Option::Parse)) {
        return std::nullopt;  // "/parse" was only the value of another option
    }
    if (mixesOneAndTwo(options, Option::Serial, Option::Serial1, Option::Serial2)) {
        return refuse("Could not proceed. Use either /pser or (/pser1 and /pser2)");
    }
    if (mixesOneAndTwo(options, Option::Mac, Option::Mac1, Option::Mac2)) {
        return refuse("Could not proceed. Use either /pmac or (/pmac1 and /pmac2)");
    }
    if (std::ranges::any_of(kHubActionsFirst,
                            [&](Option action) { return options.has(action); })) {
        return std::nullopt;
    }
    // A file that could not be printed is a wrong input file, not a success.
    return ParseOtpDumpFile(options.inputFile) ? kExitSuccess : kExitBadOptions;
}
