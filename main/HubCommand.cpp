/*
 * Runs one hub command: reads its options, refuses combinations that cannot work, then makes one
 * pass, or one per device in a batch. A pass waits for the hub, checks the files, opens the hub,
 * reads or programs it, optionally verifies it and closes everything. Two kinds of failure are
 * kept apart: a PassEnd value ends the command at once, while failStep only stores a code in the
 * options and lets the pass reach its cleanup. Once a hub was opened, early exits go through
 * exitAfterOpen or closeAllHubs, so that a filter installed for the hub does not stay behind.
 */
#include "main/HubCommand.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hub/access/DefaultValueFile.h"
#include "hub/access/DriverInstall.h"
#include "hub/access/HubRecord.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "main/BatchNumbering.h"
#include "main/CliExitCode.h"
#include "main/ConsoleOutput.h"
#include "main/Dispatcher.h"
#include "main/HubVerify.h"
#include "main/OtpDumpParser.h"
#include "main/UsbCommandOptions.h"
#include "platform/Console.h"
#include "platform/Time.h"

namespace {

// Stands for "no hub chosen": hub_ starts with it and gets it again when the index has to be
// looked up from the port chain.
constexpr std::uint8_t kNoHub = 255;
// What a failed step reports when the hub left no reason: never 0, which would read as success.
constexpr std::uint32_t kNoReason = 0xFFFF;
// Limits of the filter flows, for hubs without a family helper.
constexpr std::uint32_t kFilterConfigFileLimit = 2048;
// The limit itself is still accepted: a file of 65535 bytes passes, one of 65536 is refused.
constexpr std::uint32_t kFilterFirmwareFileLimit = 0xFFFF;
// Reported for a file that cannot be opened, and by program() for an input that is neither json
// nor cfg.
constexpr std::uint32_t kFileNotLoaded = 0x1000;
constexpr std::uint32_t kFileSizeInvalid = 0x1002;

std::string withCode(const char* format, std::uint32_t code) {
    // The first call only measures, so the text is never cut. The second gets size() + 1 because
    // snprintf also writes a terminating zero, which falls on the string's own terminator.
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, code)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, code);
    return text;
}

void say(const std::string& text) { ConsolePrint(text, g_silentMode, kColourKeep); }
void fail(const std::string& text) { ConsolePrint(text, g_silentMode, kColourError); }
void succeed(const std::string& text) { ConsolePrint(text, g_silentMode, kColourSuccess); }

// Closes nothing, so after an open its result has to be passed through exitAfterOpen.
int refuse(std::string_view message) {
    fail(std::string(message));
    return kExitBadOptions;
}

// The text after the last '.' of a file name (the whole name when it has none).
std::string_view extensionOf(std::string_view name) {
    // "fw.v2.bin" gives "bin", and so does a file named just "bin". The result is a view into the
    // argument, which must outlive it.
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The listing's identity text of a hub from the quote before its first 'V' up to its closing
// brace: "VID":"0424","PID":"2920","DID":"0100".
std::string describe(const std::string& identity) {
    // In {"VID":"0424"} the V is at 2, the quote before it at 1 and the brace at 13, so 12
    // characters from position 1 are taken. Without a 'V' or a quote before it the text starts at
    // 0; without a closing brace it runs to the end.
    const std::size_t vid = identity.find('V');
    const std::size_t start = vid == std::string::npos ? 0 : identity.rfind('"', vid);
    const std::size_t end = identity.rfind('}');
    const std::size_t from = start == std::string::npos ? 0 : start;
    return identity.substr(from, end == std::string::npos || end < from ? std::string::npos : end - from);
}

// How a step of a pass ends: a code ends the command, nothing goes on with the pass.
using PassEnd = std::optional<int>;

// One object serves the whole command, so the options, the summed time and the result carry over
// from one pass of a batch to the next.
class HubCommand {
public:
    // Only a reference is kept: the argument vector must live until run() has returned.
    explicit HubCommand(const std::vector<std::string>& args) : args_(args) {}

    int run();

private:
    PassEnd runPass();
    PassEnd selectHub();
    PassEnd openHub(bool removeFilterOnFailure);
    PassEnd checkOpenedHub();
    PassEnd checkConfigFileBeforeOpen();
    PassEnd checkFiles();
    PassEnd act();
    PassEnd program();
    PassEnd finishPass();
    void readSpi();
    void writeDefaultIni();
    void readOtp();
    void printTotalTime();

    // Ends the command once a hub was opened: every hub is closed first, so a filter installed
    // for the hub goes again.
    int exitAfterOpen(int code) {
        closeAllHubs();
        return code;
    }
    // Closing the hubs removes a filter that one of their records says was installed for it. A
    // hub reset since its open is listed anew, and its new record knows nothing of the filter
    // still bound to the device: that one is removed here.
    void closeAllHubs() {
        // Asked before the close, while the records still describe the hubs that were open.
        // Clearing filterInstalled_ at the end keeps a second call from removing the filter twice.
        const bool removedByClose = recordsKnowAFilter();
        g_hubServices.OrvUsbCloseAllHubs();
        if (filterInstalled_ && !removedByClose) UninstallDezIzizuz();
        filterInstalled_ = false;
    }
    static bool recordsKnowAFilter() {
        for (std::int32_t index = 0; index < g_hubServices.m_hubCount; ++index) {
            const HubRecord* record = RecordOf(static_cast<std::uint8_t>(index));
            if (record && record->filterInstalled == 1) return true;
        }
        return false;
    }
    // A failed step: its line with the hub's last error, which becomes the result.
    void failStep(const char* format) { failStep(format, g_hubServices.GetOrvUsbLastErr(hub_)); }
    // Returns nothing on purpose: the caller goes on to finishPass, which closes the hubs, and
    // run() returns the stored code at the end.
    void failStep(const char* format, std::uint32_t code) {
        if (code == 0) code = kNoReason;
        if (HubRecord* record = RecordOf(hub_)) record->lastError = static_cast<HubErrorCode>(code);
        fail(withCode(format, code));
        options_.result = code;
    }
    // Null for a hub without a family helper. Callers must test it: file checks then use the
    // filter limits, and reading the SPI flash or writing the ini file fails.
    ServicesHelp* helper() const {
        const HubRecord* record = RecordOf(hub_);
        return record ? record->familyHelper : nullptr;
    }
    bool programs() const { return options_.singleProgramming || options_.batchProgramming; }

    const std::vector<std::string>& args_;
    UsbCommandOptions options_;
    std::int32_t filterFlag_ = 0;  // open through a hub class filter installed for the hub
    bool filterInstalled_ = false;  // the open of this pass installed that filter
    std::uint8_t hub_ = kNoHub;
    // Identity texts from the last listing, in listing order; selectHub indexes them only after
    // checking the index against the count.
    std::vector<std::string> hubs_;
    // Saved before the SPI flash is programmed, to find the same hub again afterwards, when its
    // index may have changed.
    std::string savedPortChain_;
    std::int64_t frequency_ = 0;
    std::int64_t passStart_ = 0;
    // Adds up over the passes of a batch, so the printed time is the total so far, not that of the
    // last device.
    std::int64_t totalMicroseconds_ = 0;
};

int HubCommand::run() {
    g_writeDefaultIni = 0;
    std::int32_t retries = 0, delayOffset = 0, filterPerDeviceSetting = 0;
    // The built-in delay of 15 seconds goes in first, then ReadHubResetDelay gets the field, then
    // the option scan, so what the scan writes there is the last word.
    options_.delayMs = 15000;
    g_hubServices.ReadHubResetDelay(options_.delayMs, retries, delayOffset, filterPerDeviceSetting);
    if (const std::string_view refused = ScanUsbCommandOptions(args_, options_); !refused.empty()) {
        return refuse(refused);
    }
    if (options_.writeDefaultIni) g_writeDefaultIni = 1;
    if (options_.autoReboot) g_autoReboot = 1;
    // A filter for the single hub is needed only while no class filter is active; with one active
    // the flag stays 0.
    if (options_.filterPerDevice) filterFlag_ = IsHubClassFilterActive() != 0 ? 0 : 1;

    // True when the single form comes with both numbered ones, or when only one of the pair is
    // given. /pser alone passes, /pser1 with /pser2 passes, /pser1 alone is refused.
    const auto mixed = [](const std::array<bool, 3>& given) {
        return (given[kOne] && given[kFirst] && given[kSecond]) || given[kFirst] != given[kSecond];
    };
    if (mixed(options_.serialGiven)) {
        return refuse("Could not proceed. Use either /pser or (/pser1 and /pser2)");
    }
    if (mixed(options_.macGiven)) {
        return refuse("Could not proceed. Use either /pmac or (/pmac1 and /pmac2)");
    }
    if (options_.batchProgramming) {
        g_silentMode = 0;  // a batch always shows its operator what happens
        if (const std::string_view refused = ReadNumberingOptions(args_, options_); !refused.empty()) {
            return refuse(refused);
        }
    }
    if (options_.timing) frequency_ = plat::queryPerformanceFrequency();
    // With an SPI or OTP operation, verification survives only when firmware and a single
    // configuration are programmed together. A check requested beside a plain read is dropped.
    if (options_.programSpi || options_.readOtp || options_.readSpi) {
        options_.verify = options_.verifyRequested && options_.programSpi && options_.singleProgramming;
    }
    // After this, SPI programming means either a single configuration with the firmware or the
    // firmware alone, which program() relies on.
    if ((options_.singleProgramming && options_.batchProgramming) ||
        (options_.batchProgramming && options_.programSpi)) {
        return refuse(option_message::kInvalidArguments);
    }
    // With nothing to do the command succeeds without waiting for a hub.
    if (!programs() && !options_.programSpi && !options_.readSpi && !options_.readOtp &&
        !options_.verify && !options_.parseDump && !options_.writeDefaultIni) {
        return kExitSuccess;
    }

    for (;;) {
        if (const PassEnd end = runPass()) return *end;
        if (!options_.batchProgramming) break;
        // Keys pressed during the pass would otherwise count as the answer and start the next pass
        // before the device was changed.
        DrainKeyboardInput();
        std::cout << "Remove the device and Press any key to continue after inserting new device..."
                  << std::endl;
        // The end of input is the operator's last answer: the batch ends there.
        if (WaitForKeyPress() == plat::kEndOfInput) break;
    }
    // Set by the steps that failed. HubCommand does not clear it between passes, so a failure
    // early in a batch still shows in the exit code.
    return static_cast<int>(options_.result);
}

PassEnd HubCommand::runPass() {
    if (options_.timing) passStart_ = plat::queryPerformanceCounter();
    // Printing an existing dump needs no hub, so it ends here before any waiting. Together with an
    // OTP read, the dump is parsed after the read instead.
    if (options_.parseDump && !options_.readOtp) {
        // A file that could not be printed is a wrong input file, not a success.
        return ParseOtpDumpFile(options_.inputFile) ? kExitSuccess : kExitBadOptions;
    }
    if (const PassEnd end = selectHub()) return end;
    if (const PassEnd end = checkConfigFileBeforeOpen()) return end;
    if (const PassEnd end = openHub(true)) return end;
    if (const PassEnd end = checkOpenedHub()) return end;
    if (const PassEnd end = checkFiles()) return end;
    if (options_.verify && programs()) VerifyHubConfiguration(hub_, options_.verifyList, 1);
    if (const PassEnd end = act()) return end;
    return finishPass();
}

PassEnd HubCommand::selectHub() {
    if (options_.portChainMode && options_.indexGiven) {
        return refuse("Both Index and port chain method cannot be used together");
    }
    say("Waiting for device arrival...");
    std::uint8_t listing = kNoHub;
    const int count = WaitForHubArrival(listing, options_.delayMs, hubs_);
    if (count == 0) {
        fail("Zero Hubs found");
        return kExitInvalidArguments;
    }
    if (!options_.portChainMode) {
        hub_ = options_.indexGiven ? options_.hubIndex : 0;
        if (!options_.indexGiven && count > 1) {
            fail("Detected more than one hub. Need index of programmable hub");
            return kExitInvalidArguments;
        }
        // Must come before hubs_ is indexed: with two hubs listed, 0 and 1 are valid and 2 is
        // refused.
        if (hub_ >= count) {
            fail("Invalid hub index");
            return kExitInvalidArguments;
        }
        say("New device detected - " + describe(hubs_[hub_]));
        return std::nullopt;
    }

    const DevicePath path = ParseDevicePath(options_.devicePath);
    if (path.form == DevicePath::kMalformed) {
        g_hubServices.OrvUsbCloseAllHubs();
        fail(withCode("Wrong Device Path 0x%04x", 0x12));
        return kExitInvalidArguments;
    }
    // A path that is neither malformed nor usable skips the search and ends as "no matching
    // devices". The first record whose port chain, vendor and product all agree is taken.
    for (int index = 0; path.form == DevicePath::kUsable && index < count; ++index) {
        const HubRecord& record = *RecordOf(static_cast<std::uint8_t>(index));
        if (path.portChain == record.portChain && record.vendorId == path.vendorId &&
            record.productId == path.productId) {
            hub_ = record.index;
            say("Device detected - " + describe(hubs_[static_cast<std::size_t>(index)]));
            return std::nullopt;
        }
    }
    g_hubServices.OrvUsbCloseAllHubs();
    fail("No matching devices found for the devpath " + options_.devicePath +
         withCode(",Error 0x%04x", 1));
    return kExitHubNotFound;
}

PassEnd HubCommand::openHub(bool removeFilterOnFailure) {
    if (g_hubServices.OrvUsbOpen(hub_, filterFlag_, options_.delayMs) != 0) {
        filterInstalled_ = filterInstalled_ || recordsKnowAFilter();
        return std::nullopt;
    }
    // Fetched before any cleanup, so the code is that of the failed open. It also becomes the exit
    // code, hence the replacement for 0.
    std::uint32_t code = g_hubServices.GetOrvUsbLastErr(hub_);
    if (code == 0) code = kNoReason;
    // On the first open the filter is removed directly if one was asked for. When reopening after
    // programming, closeAllHubs does it, because filterInstalled_ may still be set from the
    // earlier open.
    if (removeFilterOnFailure) {
        if (filterFlag_ != 0) UninstallDezIzizuz();
    } else {
        closeAllHubs();
    }
    fail(withCode("Hub Controller was not enabled or Hub is not a Orvane HUB, error 0x%04x", code));
    return static_cast<int>(code);
}

PassEnd HubCommand::checkOpenedHub() {
    HubRecord& record = *RecordOf(hub_);
    if (options_.noRetry) record.noRetry = 1;
    if (!options_.otpLock) return std::nullopt;
    // Set before the checks below; a request they refuse closes the hubs and ends the command, so
    // no programming follows it.
    record.lockRequest = 1;
    std::string_view refused;
    if (record.familyCode != kFamilyQH21XX && record.familyCode != kFamilyQH17XX) {
        refused = "Invalid option /pl: OTP lock is not supported for this family of hub";
    } else if (record.runningFromSpi == 1) {
        refused = "Invalid option /pl: Device is booting from SPI";
    } else if (options_.programSpi) {
        refused = "Invalid option /pl is not supported along with /pspi";
    } else if (record.familyCode == kFamilyQH21XX && record.deviceRevision == 0) {
        refused = "Invalid option /pl is not supported for this revision of hub";
    } else {
        return std::nullopt;
    }
    return exitAfterOpen(refuse(refused));
}

// A file the configuration area or the flash image cannot take is refused before any step:
// one that cannot be opened, one longer than `limit` bytes, or with `emptyRefused` an empty one.
PassEnd refuseFile(const std::string& path, std::uintmax_t limit, bool emptyRefused) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::error_code error;
    // On some platforms a directory can be opened as a stream, so that is tested separately. The
    // error_code form keeps a failed test from throwing.
    if (!file || std::filesystem::is_directory(path, error)) {
        fail("Could not open Input file " + path + withCode(", Error : 0x%04x", kFileNotLoaded));
        return kExitBadOptions;
    }
    // The stream was opened at its end, so the position is the size in bytes.
    const auto size = static_cast<std::uintmax_t>(file.tellg());
    if (size > limit || (emptyRefused && size == 0)) {
        fail(withCode("Could not proceed. Invalid file size, Error : 0x%04x", kFileSizeInvalid));
        return kExitBadOptions;
    }
    return std::nullopt;
}

// Looks for ".cfg" anywhere in the name. A json input is not matched and gets no size check here.
bool programsConfigFile(const UsbCommandOptions& options) {
    return (options.singleProgramming || options.batchProgramming) &&
           options.inputFile.find(".cfg") != std::string::npos;
}

// A configuration file no device takes is refused before the hub is opened: opening a device
// reached only through the hub class filter installs the filter and may restart the device.
PassEnd HubCommand::checkConfigFileBeforeOpen() {
    if (!programsConfigFile(options_)) return std::nullopt;
    // The hub family is not known yet, so there is no size limit: only a file that cannot be
    // opened or is empty is refused. The length is checked after the open by checkFiles.
    const PassEnd end = refuseFile(options_.inputFile, std::numeric_limits<std::uintmax_t>::max(), true);
    return end ? exitAfterOpen(*end) : end;
}

PassEnd HubCommand::checkFiles() {
    const ServicesHelp* const help = helper();
    // Empty files are not refused here, as checkConfigFileBeforeOpen has already done that for the
    // configuration. Without a family helper, a configuration of 2048 bytes passes and one of 2049
    // does not.
    const auto check = [&](const std::string& path, std::uint32_t limit) -> PassEnd {
        if (const PassEnd end = refuseFile(path, limit, false)) return exitAfterOpen(*end);
        return std::nullopt;
    };
    if (programsConfigFile(options_)) {
        if (const PassEnd end = check(options_.inputFile, help ? help->m_areaSize : kFilterConfigFileLimit)) {
            return end;
        }
    }
    if (options_.programSpi) {
        return check(options_.firmwareFile, help ? help->m_mergedImageSize : kFilterFirmwareFileLimit);
    }
    return std::nullopt;
}

// One action per pass, the first that applies: SPI read, ini file, OTP read, then programming.
// Only programming can end the command early; the others report through failStep.
PassEnd HubCommand::act() {
    if (options_.readSpi) {
        readSpi();
    } else if (options_.writeDefaultIni) {
        writeDefaultIni();
    } else if (options_.readOtp) {
        readOtp();
    } else {
        return program();
    }
    return std::nullopt;
}

void HubCommand::readSpi() {
    say("Reading in progress...");
    const ServicesHelp* const help = helper();
    // No library call was made, so there is no last error to fetch and kNoReason is given instead.
    if (help == nullptr) {
        failStep("SPI Memory Read Failed,error 0x%04x", kNoReason);
        return;
    }
    std::string path;
    const std::uint32_t length = options_.readConfigArea ? help->m_mergedImageSize : help->m_firmwareSize;
    if (g_hubServices.read_memory(hub_, 0, length, path) != 0) {
        succeed("SPI Memory Read successfully");
    } else {
        failStep("SPI Memory Read Failed,error 0x%04x");
    }
}

void HubCommand::writeDefaultIni() {
    std::vector<std::string> names, values;
    if (helper() != nullptr) {
        g_hubServices.get_widget_names(names);
        if (g_hubServices.get_widgets_values(names, values, hub_) != 0) {
            succeed("Created ini file successfully");
            return;
        }
        failStep("INI file : failed");
        return;
    }
    failStep("INI file : failed", kNoReason);
}

void HubCommand::readOtp() {
    say("Reading in progress...");
    std::string path;
    // The 1 selects the OTP where readSpi passes 0 for the flash. Zero means failure here, as for
    // the programming calls.
    if (g_hubServices.read_memory(hub_, 1, 0, path) == 0) {
        failStep("OTP Memory Read Failed,error 0x%04x");
        return;
    }
    succeed("OTP Memory Read successfully");
    if (options_.parseDump) ParseOtpDumpFile(path);
}

// Picks the programming call from the options: SPI first, then a MAC request, then a serial
// request, then the plain file. MAC goes before serial because its calls take the serial texts
// too, with serialRequest telling whether they count.
PassEnd HubCommand::program() {
    UsbCommandOptions& o = options_;
    const bool serialRequest = o.serialRequest();
    const bool macRequest = o.macRequest();
    const auto validMacs = [&] {
        return IsValidMacText(o.macTexts[kFirst]) != 0 && IsValidMacText(o.macTexts[kSecond]) != 0;
    };
    const auto flashWarning = [&] {
        std::string name;
        g_hubServices.GetSPIFlashID(hub_, name);
        if (name == "KSF92QFXXXX") {
            ConsolePrint("SPI Flash chip is identified as " + name +
                             ",programming time would take longer than usual",
                         g_silentMode, kColourNotice);
        }
    };
    const auto inProgress = [] { say("Programming in progress..."); };

    std::int32_t programmed = 0;
    if (o.programSpi) {
        // Has to happen before programming, while hub_ still names the device; finishPass needs
        // the port chain to find it again.
        if (g_hubServices.GetHubIndexOrPortChain(hub_, savedPortChain_) == 0) {
            failStep("Device Program Failed,error 0x%04x");
            return std::nullopt;
        }
        if (o.singleProgramming && macRequest) {
            flashWarning();
            if (!validMacs()) return exitAfterOpen(refuse(option_message::kInvalidMac));
            inProgress();
            programmed = g_hubServices.ProgramSpi(hub_, o.delayMs, o.erase, o.firmwareFile, o.inputFile,
                                                  o.serialTexts[kFirst], o.serialTexts[kSecond],
                                                  o.macTexts[kFirst], o.macTexts[kSecond], serialRequest);
        } else if (o.singleProgramming && serialRequest) {
            flashWarning();
            inProgress();
            programmed = g_hubServices.ProgramSpi(hub_, o.delayMs, o.erase, o.firmwareFile, o.inputFile,
                                                  o.serialTexts[kFirst], o.serialTexts[kSecond]);
        } else {
            flashWarning();
            inProgress();
            if (o.singleProgramming) {
                programmed = g_hubServices.ProgramSpiWithCfg(o.firmwareFile, o.inputFile, hub_, o.delayMs, o.erase);
            } else if (extensionOf(o.firmwareFile) == "bin") {
                programmed = g_hubServices.program_spi_file(hub_, o.delayMs, o.erase, o.firmwareFile);
            } else {
                return exitAfterOpen(refuse(option_message::kFirmwareFileType));
            }
        }
    } else if (macRequest) {
        inProgress();
        // A sequence used up ends the batch: nothing is programmed, and no outcome is told.
        if (o.batchProgramming && !SetNumberedTexts(o, true)) return std::nullopt;
        // Checked after the numbering step, because in a batch that step sets the texts for this
        // device.
        if (!validMacs()) return exitAfterOpen(refuse(option_message::kInvalidMac));
        programmed = g_hubServices.program_file_MAC(hub_, o.inputFile, o.serialTexts[kFirst],
                                                    o.serialTexts[kSecond], o.macTexts[kFirst],
                                                    o.macTexts[kSecond], serialRequest);
        // The sequence moves on only after success, so a number is not used up by a device that
        // failed.
        if (programmed != 0 && o.batchProgramming) AdvanceNumbering(o, true);
    } else if (serialRequest) {
        inProgress();
        if (o.batchProgramming && !SetNumberedTexts(o, false)) return std::nullopt;
        programmed = g_hubServices.program_file(o.inputFile, hub_, o.serialTexts[kFirst], o.serialTexts[kSecond]);
        if (programmed != 0 && o.batchProgramming) AdvanceNumbering(o, false);
    } else if (programs()) {
        inProgress();
        const std::string_view extension = extensionOf(o.inputFile);
        if (extension == "json") {
            programmed = g_hubServices.program_json_file(o.inputFile, hub_);
        } else if (extension == "cfg") {
            programmed = g_hubServices.program_file(hub_, o.inputFile);
        } else {
            // Only the two configuration forms can be programmed.
            failStep("Device Program Failed,error 0x%04x", kFileNotLoaded);
            return std::nullopt;
        }
    } else {
        return std::nullopt;  // nothing to program
    }

    if (programmed != 0) {
        succeed("Device programmed successfully");
    } else {
        failStep("Device Program Failed,error 0x%04x");
    }
    return std::nullopt;
}

PassEnd HubCommand::finishPass() {
    if (options_.programSpi) {
        // With no index given, the saved port chain is what identifies the hub, and the call fills
        // in its present index.
        hub_ = kNoHub;
        g_hubServices.GetHubIndexOrPortChain(hub_, savedPortChain_);
    }
    if (options_.verify) {
        if (programs()) {
            // The programmed hub is closed, given the delay to restart, and awaited again, so the
            // check reads the device as it came back. Firmware without a configuration skips this.
            g_hubServices.OrvUsbClose(hub_);
            plat::sleepMs(static_cast<std::uint32_t>(options_.delayMs));
            if (WaitForHubArrival(hub_, options_.delayMs, hubs_) == 0) {
                say("Time out: Specified hub was not found");
                return exitAfterOpen(kExitHubNotFound);
            }
            if (const PassEnd end = openHub(false)) return end;
        }
        int failedItems = 0;
        const bool read = VerifyHubConfiguration(hub_, options_.verifyList, 0, &failedItems) != 0;
        // Checking alone: a failed check is the command's failure.
        if (!programs() && !options_.programSpi && (!read || failedItems > 0)) {
            options_.result = kExitCheckFailed;
        }
    }
    // Measured before the hubs are closed: waiting, programming and verifying count, closing does
    // not.
    if (options_.timing) printTotalTime();
    g_hubServices.OrvUsbClose(hub_);
    closeAllHubs();
    return std::nullopt;
}

void HubCommand::printTotalTime() {
    // The machine's counter cannot fail, and it reads 0 at power-on, when a first pass may start.
    const std::int64_t end = plat::queryPerformanceCounter();
    // The frequency is first turned into ticks per microsecond. At 10000000 ticks a second that is
    // 10, so 25000000 ticks add 2500000 microseconds and print as 2500 milliseconds.
    totalMicroseconds_ += (end - passStart_) / (frequency_ / 1000000);
    std::cout << "Total time taken for operation is ~ " << totalMicroseconds_ / 1000
              << " milliseconds\n"
              << std::flush;
}

}  // namespace

int RunUsbHubCommand(const std::vector<std::string>& args) {
    // A fresh object for each call, so no hub index, time or result is left from an earlier
    // command.
    HubCommand command(args);
    return command.run();
}
