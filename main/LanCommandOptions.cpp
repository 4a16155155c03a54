/*
 * Turns the command line into options, in up to three separate walks over the same arguments.
 * ScanLanCommandOptions runs first and fills the general options; ReadLanSequenceOptions adds the
 * numbering of a batch and relies on the serial and MAC options set by the first;
 * ParseRegisterArguments stands alone and is used for register access. The first two answer with
 * an empty text for success or the message to show, while the third collects messages and a usable
 * flag. Numbers are read leniently, so range tests do the refusing.
 */
#include "main/LanCommandOptions.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "QE1377/user/LanIni.h"
#include "lan/LanText.h"
#include "main/ConsoleOutput.h"
#include "main/HubVerify.h"

namespace {

// These two codes appear only in the message text; the command's exit code is set by the caller.
constexpr std::uint32_t kFileNotOpened = 0x1000;
constexpr std::uint32_t kFileEmpty = 0x1002;
constexpr std::size_t kMaxPrefix = 255;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Sequence numbers are held in 64 bits but accepted only within 32, which leaves ample room for
// adding increments without overflow.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// An input file named on the line must open and hold something.
std::string checkInputFile(const std::string& name) {
    // The error code form of is_directory does not throw. The directory test is needed because
    // some platforms let a directory be opened as a stream.
    std::error_code error;
    std::ifstream file(name, std::ios::binary | std::ios::ate);
    if (!file || std::filesystem::is_directory(name, error)) {
        return FormatText("Could not open Input file %s, Error : 0x%04x", name.c_str(), kFileNotOpened);
    }
    // Opened at its end, the file gives its size as the position; 0 is an empty file and a
    // negative answer a failed query.
    if (file.tellg() <= 0) {
        return FormatText("Given Input file %s is empty. Error:0x%04x", name.c_str(), kFileEmpty);
    }
    return {};
}

}  // namespace

// Skips white space, takes one sign, then reads digits up to the first other character. "12abc"
// gives 12, and text without digits gives 0 rather than an error, so callers cannot tell it from a
// real 0.
std::int64_t LanDecimalValue(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t value = 0;
    // The largest value that can take one more digit, even a 9, without overflowing 64 bits.
    constexpr std::int64_t kLimit = (std::numeric_limits<std::int64_t>::max() - 9) / 10;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // An overlong number is held at kLimit or above, far outside the ranges the callers
        // accept, instead of wrapping to a small one.
        value = value > kLimit ? kLimit : value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

// Walks all arguments from the command word on; unknown ones are passed over without an error.
// Options are set as they are met, so on a refusal `o` can be partly filled.
std::string ScanLanCommandOptions(const std::vector<std::string>& args, LanCommandOptions& o) {
    const std::string invalid(lan_option_message::kInvalidArguments);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasNext = i + 1 < args.size();
        // A view that can be pointed at another argument, which /gl does further down.
        std::string_view arg = args[i];
        if (arg == "/pl") {
            o.singleProgramming = o.programEeprom = true;
        } else if (arg == "/bpl") {
            o.batchProgramming = o.programEeprom = true;
        } else if (arg == "--time") {
            o.timing = true;
        } else if (arg == "/parse") {
            o.parse = true;
        } else if (arg == "/mc") {
            o.macOnly = true;
        } else if (arg == "/pser") {
            // The text is not consumed: it is scanned as an argument in its turn.
            if (!hasNext) return invalid;
            o.serial = true;
            // An empty text is stored as no value, which is how the programming step tells it from
            // a given serial number.
            o.serialText = args[i + 1].empty() ? std::nullopt : std::optional<std::string>(args[i + 1]);
        } else if (arg == "/id") {
            if (!hasNext) return invalid;
            const std::int64_t index = LanDecimalValue(args[++i]);
            // Accepts 0 to 9. Text without digits reads as 0 and so selects the first adapter.
            if (index < 0 || index >= 10) return std::string(lan_option_message::kIndexTooLarge);
            o.adapterIndex = static_cast<int>(index);
            o.indexGiven = true;
        } else if (arg == "/rl") {
            o.readEeprom = true;
        } else if (arg == "/lm" || arg == "/ls" || arg == "/ping") {
            if (!hasNext) return invalid;
            const std::string& value = args[++i];
            if (arg == "/lm") {
                o.linkMode = true;
                o.linkModeText = value;
            } else if (arg == "/ls") {
                o.linkState = true;
                o.linkStateText = value;
            } else {
                o.ping = true;
                o.pingAddress = value;
            }
        } else if (arg == "/el") {
            o.loopback = true;
        } else {
            // "/o" changes only what stands before it; the tests then go on with it.
            if (arg == "/o") {
                // Position counts: "/rl /o" reads the OTP memory, while "/o /rl" finds no read to
                // change and leaves the EEPROM.
                if (o.readEeprom) {
                    o.readEeprom = false;
                    o.readOtp = true;
                }
                if (o.singleProgramming || o.batchProgramming) {
                    o.programEeprom = false;
                    o.programOtp = true;
                }
            }
            if (arg == "/cvl" || arg == "--verify") {
                if (!hasNext) return invalid;
                // verifyListGiven records that a list was named, which run() needs apart from
                // whether verification is on.
                o.verify = o.verifyListGiven = true;
                o.verifyList = args[++i];
                continue;
            }
            if (arg == "/gl") {
                // The letter is the value's second character; the value is then tested in place of
                // "/gl".
                if (!hasNext) return invalid;
                o.info = true;
                arg = args[++i];
                // The value "/m" gives the letter m; a value of fewer than two characters gives a
                // null character.
                o.infoLetter = arg.size() > 1 ? arg[1] : '\0';
            }
            // Worked out again because /gl may have moved `i` on, which makes the earlier hasNext
            // stale.
            const bool hasValue = i + 1 < args.size();
            if (arg == "/le") o.list = true;
            if (arg == "/rrl") o.registerRead = true;
            if (arg == "/rwl") o.registerWrite = true;
            if (arg == "/d") {
                if (!hasValue) return invalid;
                const std::int64_t delay = LanDecimalValue(args[++i]);
                // No delay and a negative one wait the default time.
                constexpr std::int64_t kLongest = std::numeric_limits<std::int32_t>::max();
                // "/d 0" waits 15000 milliseconds, and a delay too large for 32 bits is cut to
                // 2147483647.
                o.delayMs = delay <= 0 ? 15000 : static_cast<std::int32_t>(std::min(delay, kLongest));
                continue;
            }
            // The ending may stand anywhere in the argument, so "a.bin.old" is tested as an input
            // file too. With several names the last one is kept.
            if (contains(arg, ".bin") || contains(arg, ".ini")) {
                const std::string name(arg);
                if (std::string refused = checkInputFile(name); !refused.empty()) return refused;
                o.inputFile = name;
            }
            if (arg == "/pmac") {
                // The address is not consumed: it is scanned as an argument in its turn.
                if (!hasValue) return invalid;
                LanMac mac{};
                // The two helpers answer in opposite senses: 0 means success from the parser, but
                // an unusable address from the validity test. The options change only after both
                // have passed.
                if (parse_mac_text(args[i + 1], mac) != 0 || is_valid_mac_address(mac.data()) == 0) {
                    return std::string(lan_option_message::kInvalidMac);
                }
                o.macAddress = mac;
                o.mac = true;
            } else if (arg == "/eel") {
                o.erase = true;
            }
        }
    }
    return {};
}

// Collects the numbering of a batch: four serial options when a serial number is programmed, two
// MAC options when an address was given. Each set must be complete; without its leading option the
// set is not looked at.
std::string ReadLanSequenceOptions(const std::vector<std::string>& args, LanCommandOptions& o) {
    const std::string invalid(lan_option_message::kInvalidArguments);
    if (o.serial) {
        bool prefix = false, start = false, increment = false, maximum = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // The pointer does two jobs: it marks the option as given and then tells which field
            // receives the number.
            bool* given = arg == "/alpha_prefix" ? &prefix
                          : arg == "/start_val"  ? &start
                          : arg == "/inc_val"    ? &increment
                          : arg == "/max_val"    ? &maximum
                                                 : nullptr;
            if (given == nullptr) continue;
            if (i + 1 >= args.size()) return invalid;
            // The next argument is taken as the value even when it looks like an option itself.
            const std::string& value = args[++i];
            *given = true;
            if (given == &prefix) {
                if (value.size() > kMaxPrefix) return invalid;
                o.prefix = value;
                continue;
            }
            const std::int64_t number = LanDecimalValue(value);
            // Tested before it is stored. The saturated result of an overlong number fails here as
            // well.
            if (!fitsInt32(number)) return invalid;
            (given == &start ? o.serialCounter : given == &increment ? o.serialIncrement : o.serialMaximum) = number;
        }
        if (!prefix || !start || !increment || !maximum) {
            return std::string(lan_option_message::kSerialArguments);
        }
    }
    if (o.mac) {
        bool increment = false, maximum = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg != "/inc_mac" && arg != "/max_mac") {
                // The running total starts at the address's last byte: an address ending in 10
                // starts it at 16.
                o.lastOctet = o.macAddress[5];
                continue;
            }
            if (i + 1 >= args.size()) return invalid;
            const std::string& value = args[++i];
            if (arg == "/inc_mac") {
                const std::int64_t number = LanDecimalValue(value);
                if (!fitsInt32(number)) return invalid;
                o.macIncrement = number;
                increment = true;
            } else {
                // Hexadecimal with or without its "0x".
                const bool prefixed = value.size() > 1 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
                // The prefix is added when missing so that "ff" and "0xff" both give 255 instead
                // of "ff" being refused or read as decimal.
                const std::optional<std::uint32_t> number = ReadVerifyNumber(prefixed ? value : "0x" + value);
                if (!number) return invalid;
                o.macMaximum = *number;
                maximum = true;
            }
        }
        if (!increment || !maximum) return std::string(lan_option_message::kMacArguments);
    }
    return {};
}

// For "/rwl 100 /len 2 /val 1 2" the 100 becomes the address, the length is 2 and two values are
// stored; the counts match, so the write is usable. The length is read as decimal, while address
// and values go through lan_parse_hex_unsigned.
LanRegisterArguments ParseRegisterArguments(const std::vector<std::string>& args) {
    LanRegisterArguments r;
    bool readSeen = false, writeSeen = false, addressExpected = false;
    bool valueMode = false, lengthMode = false;
    std::uint32_t valueCount = 0;
    for (const std::string& arg : args) {
        if (arg == "/rrl" || arg == "/rwl") {
            (arg == "/rrl" ? readSeen : writeSeen) = true;
            addressExpected = true;
        } else if (arg == "/val") {
            valueMode = true;
        } else if (arg == "/len") {
            lengthMode = true;
        } else if (arg == "/phy") {
            r.phy = true;
        } else if (arg == "/pcie") {
            r.pcie = true;
        } else {
            if (lengthMode) {
                const std::int64_t length = LanDecimalValue(arg);
                // Out of range either way: refused after the walk.
                r.length = length < 0 || length > kLanMaxRegisters ? kLanMaxRegisters + 1
                                                                   : static_cast<std::uint32_t>(length);
                // /len takes a single argument and also ends the value list, so numbers after it
                // are not counted as values unless /val comes again.
                lengthMode = valueMode = false;
            } else if (valueMode) {
                // An argument with a slash that is no keyword here ends the values and is skipped
                // altogether, so it cannot become the address.
                if (contains(arg, "/")) {
                    valueMode = false;
                    continue;
                }
                // Counting goes on after the array is full: 300 values store 256 but count 300,
                // which can match no allowed length and is refused below.
                if (valueCount < kLanMaxRegisters) r.values[valueCount] = lan_parse_hex_unsigned(arg);
                ++valueCount;
            }
            // The first argument after the command word that is no keyword is the address, whatever
            // else it was taken for.
            if (addressExpected) {
                r.address = lan_parse_hex_unsigned(arg);
                addressExpected = false;
                // A read needs nothing more than an address at this point; a write becomes usable
                // only after its values have been counted.
                if (readSeen) r.usable = true;
            }
        }
    }
    // Clears usable again, because the walk may already have set it for a read, and returns a copy
    // with the message added.
    const auto refuse = [&r](const char* message) {
        r.messages.emplace_back(message);
        r.usable = false;
        return r;
    };
    // A length the value buffers cannot take, or none at all, is refused whatever else was given.
    if (r.length == 0 || r.length > kLanMaxRegisters) {
        return refuse("Invalid arguments, Maximum length can be 256 (256 * 32 Bits)");
    }
    if (r.address > kLanMaxRegisterAddress) return refuse("Invalid Address");
    if (writeSeen) {
        // Must be equal, not merely enough: the device call takes `length` values from the array,
        // and a surplus would otherwise be dropped unnoticed.
        if (valueCount != r.length) {
            return refuse("Invalid arguments, Length and given number of values are not matching");
        }
        r.usable = true;
    }
    return r;
}
