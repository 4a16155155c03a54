/*
 * Carries one Ethernet command from its argument list to its exit code. The options are settled
 * once, then a pass picks an adapter from the two families, opens it, erases it if asked, carries
 * out one operation, verifies and closes; a batch repeats the pass for further devices. A step
 * either hands back a code, which ends the whole command, or nothing, and then a failure is kept
 * in options_.result while the pass runs on to its closing. The steps share index_, options_ and
 * the global family flag, so selectAdapter has to set index and flag before services() or pcie()
 * can be relied on.
 */
#include "main/LanCommand.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "lan/L3LanServices.h"
#include "lan/LanErrors.h"
#include "lan/LanFamilyServices.h"
#include "main/CliExitCode.h"
#include "main/ConsoleOutput.h"
#include "main/LanAdapters.h"
#include "main/LanCommandOptions.h"
#include "main/LanVerify.h"
#include "platform/Console.h"
#include "platform/Time.h"

namespace {

// What a failed step reports when the adapter left no reason: "FAIL" in both families' tables,
// never 0, which would read as success.
constexpr LanLastError kNoReason = 1;
// The limit keeps the carry test of IncrementMacAddress valid: adding 256 would leave the last
// byte as it was, and the lost carry could not be seen.
constexpr int kMaxMacIncrement = 255;

// These four follow g_silentMode at the moment of the call. Messages that must appear even in
// silent mode call ConsolePrint directly with 0 instead.
void say(const std::string& text) { ConsolePrint(text, g_silentMode, kColourKeep); }
void fail(const std::string& text) { ConsolePrint(text, g_silentMode, kColourError); }
void succeed(const std::string& text) { ConsolePrint(text, g_silentMode, kColourSuccess); }
void notice(const std::string& text) { ConsolePrint(text, g_silentMode, kColourNotice); }

// How a step of a pass ends: a code ends the command, nothing goes on with the pass.
using PassEnd = std::optional<int>;

// State of one command. Options, result and sequence counters live across the passes of a batch,
// while the adapter index, description and start time are set anew by a pass.
class LanCommand {
public:
    explicit LanCommand(const std::vector<std::string>& args) : args_(args) {}

    int run();

private:
    // Of the steps below, those returning PassEnd can stop the command; the void ones report
    // failure through options_.result alone.
    PassEnd runPass();
    PassEnd selectAdapter();
    PassEnd openAdapter();
    PassEnd operate();
    PassEnd program();
    bool nextSerialNumber(std::string& serial);
    bool macWithinMaximum();
    bool advanceMac();
    void readMemory(int otp);
    void readRegisters();
    void writeRegisters();
    void setLink(bool mode);
    void ping();
    PassEnd verifyAfterOperation();
    void finishPass();

    // Looked up afresh at each call, because a finder refills the adapter table: a pointer kept
    // across a search could belong to the wrong record. It can be null, which the code checks
    // after a search and before opening.
    L3LanServices* services() const { return lan_record(index_).services.get(); }
    bool pcie() const { return g_pcieFamilyInUse != 0; }
    void closeFamily() const { pcie() ? OrvPCIECloseAll() : OrvLANCloseAll(); }
    // The adapter is closed before its family, and the family is closed even when the record has
    // no services.
    void closeAdapters() {
        if (L3LanServices* open = services()) open->OrvLANClose(index_);
        closeFamily();
    }
    // Ends the command once the adapter is open: it and its family are closed first.
    int exitAfterOpen(int code) {
        closeAdapters();
        return code;
    }
    // A failed step: its line with the adapter's last error, which becomes the result.
    void failStep(const char* pattern) {
        // The code is both printed and stored, so a later failed step in the same command replaces
        // an earlier one. A missing reason becomes 1, which keeps the exit code from reading as
        // success.
        LanLastError code = GetOrvLANLastErr(index_);
        if (code == 0) code = kNoReason;
        fail(FormatText(pattern, code));
        options_.result = code;
    }
    // A request this family cannot carry out, or arguments that cannot be used.
    void refuseStep(const std::string& text) {
        fail(text);
        options_.result = kExitBadOptions;
    }

    // A reference, not a copy: the argument list must outlive the command object. It is read again
    // later for the sequence options and the register arguments.
    const std::vector<std::string>& args_;
    // Also carries what a batch passes from device to device: the serial counter, the MAC address,
    // the running last octet and the total time.
    LanCommandOptions options_;
    int index_ = 0;  // within the family of the selected adapter
    std::string description_;
    // Ticks per second, read once and only with --time; finishPass divides by it, so it must be
    // set before the first timed pass.
    std::int64_t frequency_ = 0;
    std::int64_t passStart_ = 0;
};

// Settles conflicts between options first and touches an adapter only afterwards. The order of the
// tests matters, since some of them switch options off that later ones look at.
int LanCommand::run() {
    if (const std::string refused = ScanLanCommandOptions(args_, options_); !refused.empty()) {
        fail(refused);
        return kExitBadOptions;
    }
    LanCommandOptions& o = options_;
    // Listing wins over whatever else was given and needs no adapter to be selected.
    if (o.list) return ListLanAdapters();
    // Register values and adapter information are the output itself, so silence is refused. This
    // stands before the batch clears g_silentMode, so a batch does not escape the test.
    if (g_silentMode != 0 && (o.registerRead || o.registerWrite || o.info)) {
        ConsolePrint("Invalid arguments : Silent mode cannot be activated for reg read & write", 0, kColourError);
        return kExitBadOptions;
    }
    if (o.batchProgramming) {
        g_silentMode = 0;  // a batch always shows its operator what happens
        // The sequence options are read only for a batch, after the first scan, because they
        // depend on the serial and MAC options found there.
        if (const std::string refused = ReadLanSequenceOptions(args_, o); !refused.empty()) {
            fail(refused);
            return kExitBadOptions;
        }
    }
    if (o.timing) frequency_ = plat::queryPerformanceFrequency();
    // Both reads can be set at once: in "/rl /o /rl" the "/o" turns the first into an OTP read and
    // the second asks for the EEPROM again. Verification is then dropped unless a single
    // programming came with its own list.
    if (o.readOtp && o.readEeprom && !(o.singleProgramming && o.verifyListGiven)) o.verify = false;
    // A read must not find the memory erased by the same command, so reading or register access
    // cancels the erase.
    if (o.readOtp || o.readEeprom || o.registerRead || o.registerWrite) o.erase = false;
    // Erase and verify without programming leaves just the check; erasing first would destroy what
    // is to be checked.
    if (!o.programFlag() && o.erase && o.verify) o.erase = false;
    if (o.singleProgramming && o.batchProgramming) {
        fail(std::string(lan_option_message::kInvalidArguments));
        return kExitBadOptions;
    }
    // Nothing left to do counts as success, and no adapter is searched for. The test comes after
    // the cancellations above, so it sees what really remains.
    if (!o.batchProgramming && !o.programFlag() && !o.readOtp && !o.readEeprom && !o.verify && !o.parse &&
        !o.registerRead && !o.registerWrite && !o.info && !o.erase && !o.linkMode && !o.linkState &&
        !o.ping && !o.loopback) {
        return kExitSuccess;
    }
    // The argument right after the command word replaces any file name the scan picked up; for
    // these commands the position decides, not the extension.
    if (o.programs() || o.parse) o.inputFile = args_.size() > 1 ? args_[1] : std::string();

    for (;;) {
        // A code leaves at once, even in the middle of a batch, so a step returning one has to do
        // its own closing.
        if (const PassEnd end = runPass()) return *end;
        if (!o.batchProgramming) break;
        // Keys pressed while the device was being programmed are thrown away; otherwise one of
        // them would answer the prompt and start the next pass before the device was changed.
        DrainKeyboardInput();
        std::cout << "Remove the device and Press any key to continue after inserting new device..."
                  << std::endl;
        // The end of input is the operator's last answer: the batch ends there.
        if (WaitForKeyPress() == plat::kEndOfInput) break;
    }
    // The flag is global and outlives this object, so it goes back to the USB family once the
    // passes are over.
    g_pcieFamilyInUse = 0;
    return static_cast<int>(o.result);
}

// One device from search to closing. A failed erase or operation still reaches finishPass, which
// is what closes the adapter.
PassEnd LanCommand::runPass() {
    if (options_.timing) passStart_ = plat::queryPerformanceCounter();
    if (options_.parse && !options_.readOtp) return kExitSuccess;
    say("Waiting for device arrival...");
    if (const PassEnd end = selectAdapter()) return end;
    say("Device detected - " + description_);
    // The family is known only after the selection, so a PCIe batch is refused here. The adapter
    // is not open yet, hence only the family is closed.
    if (options_.batchProgramming && pcie()) {
        closeFamily();
        fail("Multiple device programming is not supported for QE16XX PCIE Family");
        return kExitBadOptions;
    }
    if (const PassEnd end = openAdapter()) return end;
    bool erased = true;
    if (options_.erase) {
        say("Erasing EEPROM content...");
        erased = EraseLanEeprom(index_) != 0;
        if (erased) {
            succeed("EEPROM Erase Success");
        } else {
            failStep("Failed to erase EEPROM content,error 0x%04x");
        }
    }
    // After a failed erase the operation is skipped, so nothing is programmed over a half-erased
    // memory, but the steps after it still run.
    if (erased) {
        // The list is also gone through before programming, with 1 as the third argument and no
        // failure count; the later check passes 0 and a count. The answer is not used here.
        if (options_.verify && options_.programs()) {
            (pcie() ? VerifyPcieLanConfiguration : VerifyUsbLanConfiguration)(options_.verifyList, index_, 1, nullptr);
        }
        if (const PassEnd end = operate()) return end;
    }
    if (const PassEnd end = verifyAfterOperation()) return end;
    finishPass();
    return std::nullopt;
}

// Turns the number given with /id, which counts USB adapters first and PCIe ones after them, into
// a family and an index within it. With one USB and two PCIe adapters, /id 2 becomes index 1 of
// the PCIe family.
PassEnd LanCommand::selectAdapter() {
    std::vector<std::string> usb, pcieList;
    // The finders' own not-found lines stay silent here.
    const int silent = g_silentMode;
    // The caller's setting is kept in `silent` and must be put back before any message of this
    // method, or its own errors would be swallowed too.
    g_silentMode = 1;
    FindUsbLanAdapters(usb);
    // Adapters are counted by the texts listed: a finder that found none returns its reason.
    const int l = static_cast<int>(usb.size());
    // An index that already falls among the USB adapters makes the PCIe search needless, and the
    // table then still holds the USB family. Without /id both families have to be counted.
    const bool usbIndex = options_.indexGiven && options_.adapterIndex < l;
    if (usbIndex) {
        g_pcieFamilyInUse = 0;
    } else {
        FindPcieLanAdapters(pcieList);
    }
    g_silentMode = silent;
    const int w = static_cast<int>(pcieList.size());

    if (l + w == 0) {
        ConsolePrint("\nNo QE13XX/QE16XX devices found", 0, kColourError);
        return kExitInvalidArguments;
    }
    // Without an index the choice must be unambiguous: exactly one adapter over both families,
    // which is then number 0.
    if (!options_.indexGiven && l + w != 1) {
        ConsolePrint("Detected more than one LAN adapter. Need index of LAN adapter", 0, kColourError);
        return kExitInvalidArguments;
    }
    const int chosen = options_.indexGiven ? options_.adapterIndex : 0;
    const auto badIndex = [](int count) {
        fail(FormatText("Invalid LAN Adapter index,Valid Adapter index should be less than %d", count));
        return kExitBadOptions;
    };
    // The scan has refused negative numbers, so only the upper end is tested. With three adapters
    // /id 3 is refused and the message names 3 as the bound.
    if (chosen >= l + w) return badIndex(l + w);
    if (chosen < l) {
        index_ = chosen;
        g_pcieFamilyInUse = 0;
        if (!usbIndex) {
            // The PCIe family took the table over: the USB family is found again.
            g_silentMode = 1;
            FindUsbLanAdapters(usb);
            g_silentMode = silent;
            // An adapter can vanish between the two searches, so the index is tested against the
            // new list before the record is used.
            if (index_ >= static_cast<int>(usb.size()) || services() == nullptr) {
                return badIndex(static_cast<int>(usb.size()) + w);
            }
        }
    } else {
        index_ = chosen - l;
        g_pcieFamilyInUse = 1;
    }
    // The description without its index member and its closing brace.
    const std::string& text = (pcie() ? pcieList : usb)[static_cast<std::size_t>(index_)];
    // From {"Index":"0","VID":"0424","PID":"7500"} this keeps "VID":"0424","PID":"7500". A text
    // without a comma is kept from its start, and one with nothing between the two ends gives an
    // empty description.
    const std::size_t comma = text.find(',');
    const std::size_t from = comma == std::string::npos ? 0 : comma + 1;
    const std::size_t end = text.ends_with('}') ? text.size() - 1 : text.size();
    description_ = from < end ? text.substr(from, end - from) : std::string();
    return std::nullopt;
}

// Success is a nonzero answer from OrvLANOpen. After it services() is known to be non-null, which
// the operations rely on without testing again. On failure the adapter is not open, so only the
// family is closed and the code ends the command.
PassEnd LanCommand::openAdapter() {
    L3LanServices* adapter = services();
    if (adapter != nullptr && adapter->OrvLANOpen(index_) != 0) return std::nullopt;
    LanLastError code = GetOrvLANLastErr(index_);
    if (code == 0) code = kNoReason;
    fail(FormatText("Failed get handle of the device, error 0x%04x", code));
    closeFamily();
    return static_cast<int>(code);
}

// One operation per pass, and the order of the tests is the priority: register access, reads,
// link, ping, information, programming. A command with both /rl and /pl therefore only reads.
PassEnd LanCommand::operate() {
    LanCommandOptions& o = options_;
    if (o.registerRead) {
        readRegisters();
    } else if (o.registerWrite) {
        writeRegisters();
    } else if (o.readEeprom) {
        readMemory(0);
    } else if (o.readOtp) {
        readMemory(1);
    } else if (o.linkMode || o.linkState) {
        // With both /lm and /ls given this passes true, so the link mode is set and the link state
        // is left alone.
        setLink(o.linkMode);
    } else if (o.ping || o.loopback) {
        ping();
    } else if (o.info) {
        const int code = pcie() ? ShowPcieLanAdapterInfo(o.infoLetter, index_)
                                : ShowUsbLanAdapterInfo(o.infoLetter, index_);
        if (code != 0) {
            fail(FormatText("Get Command Failed,error 0x%04x", code));
            o.result = static_cast<std::uint32_t>(code);
        }
    } else if (o.programFlag()) {
        return program();
    }
    return std::nullopt;
}

// `otp` is 1 for the OTP memory and 0 for the EEPROM. The service chooses the output file and
// hands its name back in `path`, which is shown only after success.
void LanCommand::readMemory(int otp) {
    say("Reading in progress...");
    std::string path;
    if (services()->read_memory(index_, otp, 0, path) == 0) {
        failStep(otp ? "OTP Memory Read Failed,error 0x%04x" : "EEPROM Memory Read Failed,error 0x%04x");
        return;
    }
    notice("Created File :\"" + path + "\"");
    succeed(otp ? "OTP Memory Read successfully" : "EEPROM Memory Read successfully");
}

// /lm or /ls: PCIe adapters only.
void LanCommand::setLink(bool mode) {
    const char* family = mode ? "Link Mode is not supported for QE13XX device family.."
                              : "Link State is not supported for QE13XX device family..";
    if (!pcie()) {
        refuseStep(family);
        return;
    }
    say(mode ? "Setting link mode ..." : "Setting link State...");
    const int set = mode ? services()->OrvLANSetLinkMode(index_, options_.linkModeText.c_str())
                         : services()->OrvLANSetLinkState(index_, options_.linkStateText.c_str());
    if (set != 0) {
        succeed(mode ? "Link Mode is updated successfully." : "Link State is updated successfully.");
    } else {
        failStep(mode ? "Setting Link Mode Failed,error 0x%04x" : "Setting link State Failed,error 0x%04x");
    }
}

void LanCommand::ping() {
    say("Pinging...");
    if (!pcie()) {
        refuseStep("Ping/LoopBack command is not supported for QE13XX device family..");
        return;
    }
    const LanCommandOptions& o = options_;
    // /ping and /el go out as one request: the address stays empty for a loopback alone, and with
    // both given the messages speak of the ping.
    if (services()->OrvLANPing(index_, o.ping ? o.pingAddress : std::string(), o.loopback ? 1 : 0) == 0) {
        failStep(o.ping ? "Ping Operation Failed,error 0x%04x" : "External LoopBack Failed,error 0x%04x");
        return;
    }
    // Written straight to the stream, so this line appears in silent mode as well.
    std::cout << (o.ping ? "Pinged " + o.pingAddress + " successfully.\n" : "External LoopBack success.\n")
              << std::flush;
    succeed("");
}

// Programs one device and moves the batch sequences on only after success, so after a failure the
// next device gets the same serial number and MAC address. Failures are left in options_.result;
// the one code returned is for a serial number on a PCIe adapter.
PassEnd LanCommand::program() {
    LanCommandOptions& o = options_;
    const bool otp = o.programOtp;
    const char* failed = otp ? "OTP Block Programming failed,error 0x%04x" : "EEPROM Block Programming failed,error 0x%04x";
    const char* programmed = otp ? "OTP Block programmed successfully" : "EEPROM Block programmed successfully";
    // Null when no /pmac was given.
    const std::uint8_t* mac = o.mac ? o.macAddress.data() : nullptr;
    say("Programming in progress...");
    if (o.serial) {
        // An empty serial text arrives here as no value, not as an empty string. In a batch the
        // numbered text takes its place.
        std::optional<std::string> serial = o.serialText;
        if (o.batchProgramming) {
            std::string numbered;
            if (!nextSerialNumber(numbered)) return std::nullopt;
            serial = numbered;
        }
        if (pcie()) {
            fail("Serial Number Programming is not supported for QE16XX PCIE Family");
            return exitAfterOpen(kExitBadOptions);
        }
        if (program_file_with_serial(index_, otp ? LAN_MEMORY_OTP : LAN_MEMORY_EEPROM, o.inputFile, serial, mac) == 0) {
            failStep(failed);
            return std::nullopt;
        }
        succeed(programmed);
        // An address that wrapped ends the batch; the serial number is then not used up.
        if (o.batchProgramming && (o.macIncrement == 0 || advanceMac())) o.serialCounter += o.serialIncrement;
        return std::nullopt;
    }

    // The serial branch makes this test inside nextSerialNumber, so it is needed here just for
    // batches without serial numbers.
    if (o.batchProgramming && o.macIncrement != 0 && !macWithinMaximum()) return std::nullopt;
    // OTP comes first. /mc narrows the access to the MAC address only for the EEPROM of a PCIe
    // adapter; with a USB adapter it still asks for the plain EEPROM type.
    const LanMemoryType access = otp ? LAN_MEMORY_OTP : o.macOnly && pcie() ? LAN_MEMORY_EEPROM_MAC : LAN_MEMORY_EEPROM;
    if (services()->program_file(index_, access, o.inputFile, mac) == 0) {
        // failStep has to run before the comparison below, because that reads the code it stores
        // in the result.
        failStep(failed);
        // The memory is programmed, but the device could not be restarted to take it up.
        if (o.result == QE1677_ERROR_REMOVAL_REFUSED) {
            notice(otp ? "Application requires admin privilege to reflect the changes in the system.Please "
                         "reboot the system to reflect the changes."
                       : "Application does not have enough access rights to reflect changes in the "
                         "device.Changes will be reflected only after reboot.");
        }
        return std::nullopt;
    }
    succeed(programmed);
    // The answer can be ignored: on a wrap advanceMac has already ended the batch.
    if (o.batchProgramming && o.macIncrement != 0) advanceMac();
    return std::nullopt;
}

// The serial number of this pass, after its MAC address line; false when a sequence is used up,
// which ends the batch with nothing programmed.
bool LanCommand::nextSerialNumber(std::string& serial) {
    LanCommandOptions& o = options_;
    // The maximum itself is still used: start 8, increment 1 and maximum 10 number three devices
    // 8, 9 and 10, and the fourth pass stops at 11. Clearing batchProgramming makes run() leave
    // its loop after this pass is closed.
    if (o.serialCounter > o.serialMaximum) {
        fail(FormatText("Reached max size of serial number,current end offset %lld", static_cast<long long>(o.serialCounter)));
        o.batchProgramming = false;
        return false;
    }
    // The number is not padded: prefix AB and counter 7 give AB7.
    serial = o.prefix + std::to_string(o.serialCounter);
    if (o.macIncrement != 0 && !macWithinMaximum()) return false;
    notice("Serial Number to be programmed " + serial);
    return true;
}

// Compares the running total in lastOctet, not the last byte of the address, because the byte
// wraps and would look small again. Starting at fe with increment 1 and maximum ff, the third pass
// has byte 00 but total 0x100 and is refused.
bool LanCommand::macWithinMaximum() {
    LanCommandOptions& o = options_;
    if (o.lastOctet > o.macMaximum) {
        fail(FormatText("Reached max size of mac address,current end offset 0x%02llx",
                    static_cast<unsigned long long>(o.lastOctet)));
        o.batchProgramming = false;
        return false;
    }
    const std::array<std::uint8_t, 6>& m = o.macAddress;
    notice(FormatText("Mac address to be programmed %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]));
    return true;
}

// The next device's MAC address; false when the whole address wrapped, which ends the batch.
bool LanCommand::advanceMac() {
    LanCommandOptions& o = options_;
    // The address is changed in place, carry included, and the total follows it only when the
    // address did not wrap.
    if (IncrementMacAddress(o.macAddress.data(), static_cast<int>(o.macIncrement)) != 0) {
        fail("Mac address overflow");
        o.batchProgramming = false;
        return false;
    }
    o.lastOctet += static_cast<std::uint64_t>(o.macIncrement);
    return true;
}

// Parses the arguments itself rather than using options_. A missing address can leave them
// unusable without any message, hence the extra "Aborted" line.
void LanCommand::readRegisters() {
    const LanRegisterArguments r = ParseRegisterArguments(args_);
    for (const std::string& message : r.messages) fail(message);
    if (!r.usable) {
        refuseStep("Aborted - Given arguments are invalid");
        return;
    }
    std::array<std::uint32_t, kLanMaxRegisters> values{};
    if (r.pcie) {
        if (!pcie()) {
            refuseStep("PCIE register read is not supported for QE13XX device family");
            return;
        }
        std::array<std::uint8_t, kLanMaxRegisters * 4> bytes{};
        // The PCIe read counts bytes. At most 256 registers pass the parser, so this is at most
        // 1024, which fits both 16 bits and the buffer.
        const auto byteCount = static_cast<std::uint16_t>(r.length * 4);
        if (services()->lan_pcie_reg_read(index_, r.address, byteCount, bytes.data()) == 0) {
            failStep("PCIE Register read Failed,error 0x%04x");
            return;
        }
        std::memcpy(values.data(), bytes.data(), byteCount);  // little-endian, as the bus gives them
        // Given the byte count with its flag set, the printer divides by 4 again.
        PrintRegisterDump(values.data(), r.address, false, true, byteCount);
        succeed("PCIE Register read successfully");
    } else if (r.phy) {
        std::array<std::uint16_t, kLanMaxRegisters> phy{};
        if (services()->lan_phy_read(index_, r.address, r.length, phy.data()) == 0) {
            failStep("PHY Register read Failed,error 0x%04x");
            return;
        }
        // PHY registers are 16 bits wide and are widened here so that one printer serves all three
        // kinds.
        std::copy_n(phy.begin(), r.length, values.begin());
        PrintRegisterDump(values.data(), r.address, true, false, r.length);
        succeed("PHY Register read successfully");
    } else {
        if (services()->lan_reg_read(index_, r.address, r.length, values.data()) == 0) {
            failStep("LAN Register read Failed,error 0x%04x");
            return;
        }
        PrintRegisterDump(values.data(), r.address, false, false, r.length);
        succeed("LAN Register read successfully");
    }
}

void LanCommand::writeRegisters() {
    const LanRegisterArguments r = ParseRegisterArguments(args_);
    for (const std::string& message : r.messages) fail(message);
    // No extra line is needed as in the read: a refused write has already given its reason in the
    // messages.
    if (!r.usable) {
        options_.result = kExitBadOptions;
        return;
    }
    if (r.pcie) {
        if (!pcie()) {
            refuseStep("PCIE register write is not supported for QE13XX device family");
        } else if (services()->lan_pcie_reg_write(index_, r.address, static_cast<std::uint16_t>(r.length),
                                                  r.values.data()) != 0) {
            succeed("PCIE Register write successfully");
        } else {
            failStep("PCIE Register write Failed,error 0x%04x");
        }
    } else if (r.phy) {
        std::array<std::uint16_t, kLanMaxRegisters> phy{};
        // Only the low 16 bits reach a PHY register: 0x12345678 is written as 0x5678.
        std::transform(r.values.begin(), r.values.end(), phy.begin(),
                       [](std::uint32_t value) { return static_cast<std::uint16_t>(value); });
        if (services()->lan_phy_write(index_, r.address, r.length, phy.data()) != 0) {
            succeed("PHY Register write success");
        } else {
            failStep("PHY Register write failed,error 0x%04x");
        }
    } else if (services()->lan_reg_write(index_, r.address, r.length, r.values.data()) != 0) {
        succeed("LAN Register write success");
    } else {
        failStep("LAN Register write failed,error 0x%04x");
    }
}

// Checks the adapter against the verify list. After programming it must be closed, waited for,
// found and opened again first, since the search refills the table and the old handle no longer
// serves.
PassEnd LanCommand::verifyAfterOperation() {
    LanCommandOptions& o = options_;
    if (!o.verify) return std::nullopt;
    if (o.programs()) {
        // The adapter restarts to take up what was programmed: it is looked for again.
        if (L3LanServices* open = services()) open->OrvLANClose(index_);
        plat::sleepMs(static_cast<std::uint32_t>(o.delayMs));
        std::vector<std::string> list;
        pcie() ? FindPcieLanAdapters(list) : FindUsbLanAdapters(list);
        // The same index is expected after the restart; a shorter list means that the device has
        // not come back within the delay.
        if (index_ >= static_cast<int>(list.size()) || services() == nullptr) {
            say("Time out: Specified lan device was not found");
            return exitAfterOpen(kExitHubNotFound);
        }
        if (const PassEnd end = openAdapter()) return end;
    }
    // Counts failed items, which matter to the exit code only when nothing was programmed and no
    // earlier step has failed.
    int failedItems = 0;
    const int answered = (pcie() ? VerifyPcieLanConfiguration : VerifyUsbLanConfiguration)(o.verifyList, index_, 0,
                                                                                        &failedItems);
    // Checking alone: a failed check is the command's failure.
    if (!o.programs() && (answered == 0 || failedItems > 0) && o.result == 0) o.result = kExitCheckFailed;
    return std::nullopt;
}

void LanCommand::finishPass() {
    if (options_.timing) {
        // The machine's counter cannot fail, and it reads 0 at power-on, when a first pass may start.
        const std::int64_t end = plat::queryPerformanceCounter();
        // Whole ticks per microsecond come first: at 10,000,000 ticks a second, 25,000,000 ticks
        // divided by 10 give 2,500,000 microseconds, shown as 2500 milliseconds. The sum grows
        // over a batch, without the time spent waiting for a key.
        options_.elapsedUs += static_cast<double>((end - passStart_) / (frequency_ / 1000000));
        std::cout << "Total time taken for operation is ~ " << static_cast<int>(options_.elapsedUs) / 1000
                  << " milliseconds\n"
                  << std::flush;
    }
    closeAdapters();
}

}  // namespace

// The command object lives no longer than this call, so its reference to `args` stays valid.
int RunLanCommand(const std::vector<std::string>& args) {
    LanCommand command(args);
    return command.run();
}

int IncrementMacAddress(std::uint8_t mac[6], int increment) {
    if (increment > kMaxMacIncrement) {
        if (g_silentMode == 0) {
            std::cout << "Mac address increment cannot exceed " << kMaxMacIncrement << "\n" << std::endl;
        }
        return 0;
    }
    // With at most 255 added, the byte wrapped exactly when it came out smaller than before: fe
    // plus 3 gives 01.
    const std::uint8_t old = mac[5];
    mac[5] = static_cast<std::uint8_t>(mac[5] + increment);
    if (mac[5] >= old) return 0;
    // The carry runs towards the first byte and stops at the first one that does not become 0.
    // From 00:00:00:00:ff:fe, adding 3 gives 00:00:00:01:00:01; running off the front means that
    // the whole address wrapped.
    for (int byte = 4; byte >= 0; --byte) {
        if (++mac[byte] != 0) return 0;
    }
    return 1;
}

void PrintRegisterDump(const std::uint32_t* values, std::uint32_t start, bool sixteenBit, bool byteCount,
                       std::uint32_t count) {
    if (byteCount) count /= 4;
    std::printf("\n<Addr> :<values>");
    std::uint32_t row = start;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A new row starts at every fourth value. Six 32-bit values from 0x100 print four at
        // 0x0100 and two at 0x0110; PHY rows from 4 are labelled 0x0004 and 0x0008.
        if (i % 4 == 0) {
            std::printf("\n0x%04X :", row);
            row += sixteenBit ? 4 : 16;
        }
        std::printf(sixteenBit ? "0x%04x " : "0x%08x ", sixteenBit ? values[i] & 0xFFFF : values[i]);
    }
    std::printf("\n");
    // Pushed out now so that the dump stands before the success line its caller prints next.
    std::fflush(stdout);
}
