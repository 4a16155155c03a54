#pragma once
// The options of one Ethernet command, and the pure readings of the command line they come from:
// the option scan, the numbering options of batch programming, the register arguments and the
// item list of a verification. None of these touches an adapter or a global; the scan only opens
// the input files it names to check them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct LanCommandOptions {
    std::string inputFile;  // a file argument, then the argument after the command word
    bool singleProgramming = false;  // /pl
    bool batchProgramming = false;   // /bpl; cleared when a pass ends the batch
    bool programEeprom = false;      // /pl, /bpl; cleared by /o
    bool programOtp = false;         // /o after /pl or /bpl
    bool macOnly = false;            // /mc
    bool readEeprom = false;         // /rl; cleared by /o
    bool readOtp = false;            // /o after /rl
    bool erase = false;              // /eel
    bool list = false;               // /le
    bool info = false;               // /gl
    char infoLetter = '\0';          // the second character of /gl's value
    bool registerRead = false;       // /rrl
    bool registerWrite = false;      // /rwl
    bool linkMode = false;           // /lm
    std::string linkModeText;
    bool linkState = false;          // /ls
    std::string linkStateText;
    bool ping = false;               // /ping
    std::string pingAddress;
    bool loopback = false;           // /el
    bool verify = false;             // /cvl, --verify
    std::string verifyList;
    bool verifyListGiven = false;
    int adapterIndex = -1;           // /id, 0 to 9
    bool indexGiven = false;
    std::int32_t delayMs = 15000;    // /d
    bool timing = false;             // --time
    bool parse = false;              // /parse
    bool serial = false;             // /pser
    std::optional<std::string> serialText;  // none: /pser with an empty text
    bool mac = false;                // /pmac
    std::array<std::uint8_t, 6> macAddress{};

    // Batch numbering. Counters are wider than the 32 bits an option may give, so an advance past
    // the largest value uses the sequence up instead of wrapping.
    std::string prefix;               // /alpha_prefix
    std::int64_t serialCounter = 0;   // /start_val
    std::int64_t serialIncrement = 0; // /inc_val
    std::int64_t serialMaximum = 0;   // /max_val
    std::int64_t macIncrement = 0;    // /inc_mac
    std::uint32_t macMaximum = 0;     // /max_mac
    std::uint64_t lastOctet = 0;      // how far the MAC address's last byte has moved

    std::uint32_t result = 0;         // the last error of a failed step
    double elapsedUs = 0.0;           // --time, summed over the passes

    bool programs() const { return singleProgramming || batchProgramming; }
    bool programFlag() const { return programEeprom || programOtp; }
};

// The texts the readings refuse with; each ends the command with exit 2.
namespace lan_option_message {
inline constexpr std::string_view kInvalidArguments = "Invalid arguments";
inline constexpr std::string_view kIndexTooLarge = "LAN adapter index More than 10 is invalid";
inline constexpr std::string_view kInvalidMac =
    "Invalid Mac Address or Mac Address must be colon seperated with valid 6 bytes";
inline constexpr std::string_view kSerialArguments =
    "All serial arguments must be given, \nE.g, KeltraConnect.exe myfile.ini /pser /alpha_prefix "
    "\"ORV\" /start_val 0 /inc_val 2 /max_val 4";
inline constexpr std::string_view kMacArguments =
    "All mac arguments must be given,\nE.g, KeltraConnect.exe myfile.ini /pmac "
    "\"00:11:22:33:44:55\" /inc_mac 2 /max_mac 0x59";
}  // namespace lan_option_message

// Reads every argument (the command word included) into `options`. Returns the message that
// refuses the line, empty when it passes.
std::string ScanLanCommandOptions(const std::vector<std::string>& args, LanCommandOptions& options);

// Reads the serial and MAC sequences of batch programming (only those the serial and MAC flags
// ask for). Returns the message that refuses the line, empty when it passes.
std::string ReadLanSequenceOptions(const std::vector<std::string>& args, LanCommandOptions& options);

// The register arguments of /rrl and /rwl. Values are kept as given; a PHY access takes their low
// 16 bits, whichever side of /phy they stood on.
inline constexpr std::uint32_t kLanMaxRegisters = 256;
inline constexpr std::uint32_t kLanMaxRegisterAddress = 0x1FFF;
struct LanRegisterArguments {
    bool pcie = false;
    bool phy = false;
    std::uint32_t address = 0;
    std::uint32_t length = 1;
    std::array<std::uint32_t, kLanMaxRegisters> values{};
    bool usable = false;
    std::vector<std::string> messages;  // why they cannot be used, in order
};
LanRegisterArguments ParseRegisterArguments(const std::vector<std::string>& args);

// A decimal number as the C library's atoi reads it (leading blanks, a sign, the leading digits;
// none gives 0), kept wide: a value beyond 64 bits saturates.
std::int64_t LanDecimalValue(std::string_view text);
