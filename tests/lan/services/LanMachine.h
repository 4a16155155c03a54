#pragma once
// A described machine with one PCIe adapter ("p") and one USB adapter ("u"), each brought up by
// its real driver through plug and play, for the Ethernet services as the tools run them.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan/L3LanServices.h"
#include "lan/LanControlClient.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieController.h"
#include "sim/usb/UsbEthernet.h"

namespace lan_test {

// The machine's text: `administrator` yes or no, the PCIe adapter's keys, the USB adapter's keys
// (an empty text leaves that adapter out).
std::string twoFamilies(std::string_view pcieKeys, std::string_view usbKeys,
                        bool administrator = true);

// The machine of the Ethernet service tests: two PCIe adapters, "p0" (at 1:0.0, a 512-byte
// EEPROM with a full image, MAC 00-80-0F-16-07-01, no PCI value to load) and "p1" (at 2:0.0, no EEPROM, an OTP with a
// first image, MAC 00-80-0F-16-07-02), and two USB adapters behind one hub, "u0" (a 256-byte
// EEPROM with a full image, MAC 00-80-0F-37-70-01, IDs 0424:7500) and "u1" (no EEPROM, an OTP
// holding two images, the second in use: MAC 00-80-0F-37-70-22, IDs 0424:2222; the first
// image's IDs are 0424:1111). The USB adapters take all commands (DrvCmdMode 2).
// `keys` adds lines to an adapter's section by its name; a key given again replaces the
// adapter's own (for example {"u0", "keyword.DrvCmdMode = dword:1"}).
using AdapterKeys = std::map<std::string, std::string>;
std::string fourAdapters(const AdapterKeys& keys = {}, bool administrator = true);

// An adapter's memories as the machine holds them, by the adapter's name ("p0", "u1", ...).
std::vector<std::uint8_t> eepromOf(std::string_view adapter);
std::vector<std::uint8_t> otpOf(std::string_view adapter);

// The device models of the adapters, by name.
sim::PcieController& pcieController(std::string_view adapter);
sim::UsbEthernetController& usbController(std::string_view adapter);

// One control request as it reached a driver.
struct SentRequest {
    std::uint32_t command;
    std::uint32_t slot;
    std::uint32_t argument;
    std::string path;
    std::uint32_t inputLength;
    std::uint32_t value;  // the u32 at 0x10, when the input holds one
};
// The control requests of the transfer log, in order; clears the log.
std::vector<SentRequest> takeSent();
// Their command and argument words, to compare a sequence with the one expected.
using Words = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
Words words(const std::vector<SentRequest>& sent);

// Within one operation an adapter's EEPROM is probed once until the operation writes it, and
// its OTP read once, all 512 bytes, before the operation writes it (the reads after a write check
// it on the device). What the requests did beyond that, per slot ("" when nothing):
// "slot 0: second EEPROM probe", "slot 1: OTP read of part of it", ...
std::string roundTripExcess(const std::vector<SentRequest>& sent);

class LanMachine {
public:
    explicit LanMachine(std::string_view description);
    ~LanMachine();
    bool ok() const { return error_.empty(); }
    sim::TestMachine& machine() { return *machine_; }
    // Powers the machine off and on again on the same state: the drivers halt, the buses stop,
    // and the machine of the same description comes up with the memories as they were left.
    void powerOnAgain();
    const std::string& error() const { return error_; }

private:
    void startBuses();

    std::string description_;
    std::unique_ptr<sim::TestMachine> machine_;
    std::string error_;
};

// A machine whose adapters of one family stand in the adapter table, found (as discovery leaves
// them) with their family objects, the family's control device open.
class FoundAdapters {
public:
    FoundAdapters(const std::string& description, const LanFamilyRow& family);
    ~FoundAdapters();
    bool ok() const { return machine_.ok() && error_.empty(); }
    const std::string& error() const { return machine_.ok() ? error_ : machine_.error(); }
    // The family object of adapter `index`.
    L3LanServices& services(int index);
    // A file of the machine's temporary folder holding `bytes`; its path.
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes);

private:
    LanMachine machine_;
    std::string error_;
};

}  // namespace lan_test
