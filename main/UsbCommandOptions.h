#pragma once
// The options of one hub command, and the pure readings of the command line they come from: the
// option scan, the numbering options of batch programming and the device path. None of these
// touches a hub, a file or a global.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One serial number sequence of batch programming: the serial text of a pass is the prefix and
// the current value in decimal. Values are kept wider than the 32 bits an option may give, so an
// advance past the largest value uses the sequence up instead of wrapping.
struct SerialSequence {
    std::string prefix;
    std::int64_t current = 0;
    std::int64_t increment = 0;
    std::int64_t maximum = 0;
};

// One MAC address sequence: 48-bit addresses; an advance past 48 bits is above every maximum.
struct MacSequence {
    std::uint64_t current = 0;
    std::int64_t increment = 0;
    std::uint64_t maximum = 0;
};

// The serial and MAC options come as one (/pser, /pmac) or as a pair (/pser1 and /pser2, ...).
enum NumberedOption : std::size_t { kOne = 0, kFirst = 1, kSecond = 2 };

struct UsbCommandOptions {
    std::string inputFile;     // /p, /bp, /parse
    std::string firmwareFile;  // /pspi
    std::string verifyList;    // /cv
    std::string devicePath;    // /devpath
    std::uint8_t hubIndex = 255;  // 255: none
    bool indexGiven = false;
    std::int32_t delayMs = 15000;  // the settings file's RESTART_DELAY, then /d

    // Texts of /pser, /pser1, /pser2 and of /pmac, /pmac1, /pmac2 (NumberedOption order). /pser
    // and /pmac give all three; batch numbering sets them for each pass.
    std::array<std::string, 3> serialTexts;
    std::array<std::string, 3> macTexts;
    std::array<bool, 3> serialGiven{};
    std::array<bool, 3> macGiven{};
    std::array<SerialSequence, 3> serialSequences;
    std::array<MacSequence, 3> macSequences;

    bool singleProgramming = false;  // /p
    bool batchProgramming = false;   // /bp; cleared when a numbering sequence is used up
    bool programSpi = false;         // /pspi
    bool readSpi = false;            // /rspi
    bool readConfigArea = false;     // /cfg
    bool readOtp = false;            // /rotp
    bool parseDump = false;          // /parse
    bool verify = false;             // /cv; switched off again for /pspi, /rotp and /rspi
    bool verifyRequested = false;    // /cv
    bool erase = false;              // /e
    bool timing = false;             // --time
    bool noRetry = false;            // /dar
    bool otpLock = false;            // /pl
    bool filterPerDevice = false;    // /iv: install the hub class filter for the hub if needed
    bool portChainMode = false;      // /devpath
    bool writeDefaultIni = false;    // /defaultini
    bool autoReboot = false;         // /r, --auto_reboot

    std::uint32_t result = 0;  // the code of the last failed read or programming step

    // /pser, or both /pser1 and /pser2.
    bool serialRequest() const { return serialGiven[kOne] || (serialGiven[kFirst] && serialGiven[kSecond]); }
    bool macRequest() const { return macGiven[kOne] || (macGiven[kFirst] && macGiven[kSecond]); }
};

// The texts the readings refuse with; each ends the command with exit 2.
namespace option_message {
inline constexpr std::string_view kInvalidArguments = "Invalid arguments";
inline constexpr std::string_view kConfigurationFileType =
    "Either Input file is not mentioned or Input File type is not supported. Supported File type "
    "is .cfg or .json";
inline constexpr std::string_view kDumpFileType =
    "Either Input file is not mentioned or Input File type is not supported. Supported File type "
    "are .cfg/.dump";
inline constexpr std::string_view kFirmwareFileType =
    "Either Input file is not mentioned or Input File type is not supported. Supported File type "
    "is .bin";
inline constexpr std::string_view kHubIdTooLarge = "HubID More than 10 is invalid";
inline constexpr std::string_view kInvalidMac = "Could not proceed. Invalid MAC Address format";
}  // namespace option_message

// Reads every argument (the command word included) into `options`, whose delay the caller has
// set from the settings file. An argument that names no option is ignored; an option's value is
// the argument after it, which is then examined as an argument of its own unless the option
// consumes it. Returns the message that refuses the line, empty when it passes.
std::string_view ScanUsbCommandOptions(const std::vector<std::string>& args,
                                       UsbCommandOptions& options);

// Reads the numbering sequences of the serial and MAC requests `options` holds (batch
// programming). Returns the message that refuses the line, empty when it passes.
std::string_view ReadNumberingOptions(const std::vector<std::string>& args,
                                      UsbCommandOptions& options);

// A /devpath value: vendor ID, '/', product ID, '/', port chain.
struct DevicePath {
    enum Form {
        kUsable,     // both IDs non-zero, a chain
        kMalformed,  // two '/' with an ID of 0 or no chain, or more than two '/'
        kNoChain,    // fewer than two '/': matches no hub
    } form = kNoChain;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string portChain;
};
DevicePath ParseDevicePath(std::string_view text);

// A MAC text (six pairs of hexadecimal digits joined by ':') as a 48-bit value, first pair most
// significant; the caller has checked the text. And back: lower-case pairs joined by ':'.
std::uint64_t MacValueOf(std::string_view text);
std::string MacTextOf(std::uint64_t value);
