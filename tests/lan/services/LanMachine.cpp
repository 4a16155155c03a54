/*
 * Turns text descriptions into simulated machines with Ethernet adapters, starts the drivers on
 * them, and lets a test inspect the adapters' memories and the control requests sent. A
 * description goes from fourAdapters or twoFamilies into LanMachine, which installs the machine
 * and starts its buses; FoundAdapters then fills the adapter table on top of that. After a step,
 * takeSent drains the transfer log and roundTripExcess judges the requests. The kernel, the
 * installed machine, the log and the adapter table belong to the whole process, so building a
 * second machine changes what helpers and an earlier object see.
 */
#include "tests/lan/services/LanMachine.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/IoManager.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/UsbBus.h"
#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "lan/LanControlClient.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/usb/UsbEthernet.h"
#include "sim/usb/UsbTree.h"

namespace lan_test {

// Keys are appended as given, without the replacing of duplicates that fourAdapters does. The host
// controller and hub are written only along with the USB adapter, whose place 1-2-1 is port 1
// under the hub's superspeed side at 1-2.
std::string twoFamilies(std::string_view pcieKeys, std::string_view usbKeys, bool administrator) {
    std::string text = std::string("[machine]\nadministrator = ") + (administrator ? "yes" : "no") + "\n";
    if (!pcieKeys.empty()) text += "[pcie p]\nat = 1:0.0\n" + std::string(pcieKeys) + "\n";
    if (!usbKeys.empty()) {
        text += "[host controller 1]\nports = 4\n"
                "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
                "[usb ethernet u]\nat = 1-2-1\n" + std::string(usbKeys) + "\n";
    }
    return text;
}

namespace {

struct Adapter {
    const char* name;
    const char* section;  // the section's header line
    const char* keys;     // "key = value" lines
};

// A USB device descriptor at word 0x40 (byte 0x80) of a 256-byte EEPROM: idVendor 0x0424,
// idProduct 0x7500 at bytes 0x88-0x8B.
constexpr Adapter kAdapters[] = {
    {"p0", "[pcie p0]", "at = 1:0.0\neeprom.0 = A5 00 80 0F 16 07 01 00 00 00 00\n"},
    {"p1", "[pcie p1]", "at = 2:0.0\neeprom = none\notp.0 = F3 00 80 0F 16 07 02\n"},
    {"u0", "[usb ethernet u0]",
     "at = 1-2-1\nkeyword.DrvCmdMode = dword:2\neeprom = 256\n"
     "eeprom.0 = A5 00 80 0F 37 70 01\neeprom.54 = 40\neeprom.0x80 = 12 01 10 03 FF FF FF 09 24 04 00 75\n"},
    // OTP: the first image's pointer (byte 54) names word 0x30, its IDs 0424:1111 at 0x68; the
    // second image's pointer (byte 0x136) names word 0xA0, its IDs 0424:2222 at 0x148.
    {"u1", "[usb ethernet u1]",
     "at = 1-2-2\nkeyword.DrvCmdMode = dword:2\neeprom = none\n"
     "otp.0 = F7 00 80 0F 37 70 11\notp.54 = 30\notp.0x60 = 12 01 10 03 FF FF FF 09 24 04 11 11\n"
     "otp.0x101 = 00 80 0F 37 70 22\notp.0x136 = A0\n"
     "otp.0x140 = 12 01 10 03 FF FF FF 09 24 04 22 22\n"},
};

// `base` with the lines of `extra` added; a key of `extra` replaces the same key of `base`.
std::string merged(std::string_view base, std::string_view extra) {
    std::map<std::string, std::string> lines;
    // The map sorts its keys, so this keeps the order of first appearance; a replacing line takes
    // the place of the one it replaces.
    std::vector<std::string> order;
    const auto add = [&](std::string_view text) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string line(text.substr(0, end));
            // A last line without a newline has to end the loop here: npos + 1 wraps to 0, and
            // substr(0) would yield the same text for ever.
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            if (line.empty()) continue;
            // Keys are compared as text, so "otp.0" and "otp.0x0" are two keys. A line without "
            // =" is its own key, since find then gives npos and the whole line is taken.
            const std::string key = line.substr(0, line.find(" ="));
            if (!lines.contains(key)) order.push_back(key);
            lines[key] = line;
        }
    };
    add(base);
    add(extra);
    std::string text;
    for (const std::string& key : order) text += lines[key] + "\n";
    return text;
}

}  // namespace

std::string fourAdapters(const AdapterKeys& keys, bool administrator) {
    std::string text = std::string("[machine]\nadministrator = ") + (administrator ? "yes" : "no") +
                       "\nlocal_time = 2026-12-18 04:05:06\n"
                       "[host controller 1]\nports = 4\n"
                       "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n";
    for (const Adapter& adapter : kAdapters) {
        // A name in `keys` that is none of the four is ignored. The conditional below makes a
        // temporary std::string, which outlives the call to merged that views it.
        const auto found = keys.find(adapter.name);
        text += std::string(adapter.section) + "\n" +
                merged(adapter.keys, found == keys.end() ? "" : found->second);
    }
    return text;
}

namespace {

// The first letter picks the bus: "p" is PCIe, anything else USB. `memory` must accept both
// controller types, hence the generic lambdas of the callers. An adapter the machine lacks gives
// an empty vector.
template <typename Memory>
std::vector<std::uint8_t> memoryOf(std::string_view adapter, Memory memory) {
    if (adapter.starts_with("p")) {
        const sim::PcieController* controller = sim::machine().pcie().controller(adapter);
        if (!controller) return {};
        // Held in a variable because both iterators must come from the same object.
        const auto bytes = memory(*controller);
        return {bytes.begin(), bytes.end()};
    }
    const sim::UsbEthernetAdapter* found = sim::machine().usb().ethernet(adapter);
    if (!found) return {};
    const auto bytes = memory(*found->controller);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// The adapter must exist, as the pointer is not checked, unlike in eepromOf. Fetch the reference
// again after powerOnAgain, which installs another machine.
sim::PcieController& pcieController(std::string_view adapter) {
    return *sim::machine().pcie().controller(adapter);
}

sim::UsbEthernetController& usbController(std::string_view adapter) {
    return *sim::machine().usb().ethernet(adapter)->controller;
}

std::vector<std::uint8_t> eepromOf(std::string_view adapter) {
    return memoryOf(adapter, [](const auto& controller) { return controller.eeprom(); });
}

std::vector<std::uint8_t> otpOf(std::string_view adapter) {
    return memoryOf(adapter, [](const auto& controller) { return controller.otp(); });
}

// Empties the whole log, including the records it skips (other codes, inputs shorter than the
// header), so a call before a step discards earlier traffic.
std::vector<SentRequest> takeSent() {
    std::vector<SentRequest> sent;
    for (const kern::TransferRecord& record : kern::transferLog()) {
        if (record.code != IOCTL_LAN_CONTROL || record.input.size() < LAN_IOCTL_HEADER_SIZE) continue;
        // Copied with memcpy since the input is plain bytes with no promise of alignment for a
        // u32.
        const auto word = [&](std::size_t at) {
            std::uint32_t value = 0;
            std::memcpy(&value, record.input.data() + at, sizeof value);
            return value;
        };
        const auto inputLength = static_cast<std::uint32_t>(record.input.size());
        // With fewer than 4 bytes after the header `value` is 0; only inputLength tells that from
        // a zero that was sent.
        sent.push_back({word(4), word(8), word(12), record.path, inputLength,
                        inputLength >= LAN_IOCTL_HEADER_SIZE + 4 ? word(LAN_IOCTL_HEADER_SIZE) : 0});
    }
    kern::clearTransferLog();
    return sent;
}

// The slot is dropped, so equal requests to different adapters compare equal.
Words words(const std::vector<SentRequest>& sent) {
    Words out;
    for (const SentRequest& request : sent) out.emplace_back(request.command, request.argument);
    return out;
}

// Pass the requests of a single operation: the flags run through the whole list, so two operations
// joined would report the second one's probe as excess.
std::string roundTripExcess(const std::vector<SentRequest>& sent) {
    struct Known {
        bool probed = false;
        bool otpRead = false;
        bool otpWritten = false;  // the reads that follow check the write: they go to the device
    };
    std::map<std::uint32_t, Known> slots;
    std::string excess;
    const auto note = [&](std::uint32_t slot, const char* what) {
        excess += "slot " + std::to_string(slot) + ": " + what + "\n";
    };
    for (const SentRequest& r : sent) {
        Known& known = slots[r.slot];
        switch (r.command) {
        case LAN_CMD_EEPROM_READ_BYTE:
            // A probe reads byte 256 first of all; nothing else reads that byte alone.
            if ((r.argument & 0xFFFF) != 256) break;
            if (known.probed) note(r.slot, "second EEPROM probe");
            known.probed = true;
            break;
        // The write makes what the probe learned stale, so one more probe is allowed. Only block
        // writes and erase-all do this; other EEPROM commands leave the flag alone.
        case LAN_CMD_EEPROM_WRITE_BLOCK: known.probed = false; break;
        case LAN_CMD_EEPROM_COMMAND:
            if (r.argument == LAN_EEPROM_ERASE_ALL) known.probed = false;
            break;
        case LAN_CMD_OTP_READ_BLOCK:
            if (known.otpWritten) break;
            // The upper half of the argument is the length and the lower half the start, so the
            // one accepted value is 0x02000000. 256 bytes from 0x100 would be 0x01000100 and is
            // noted, yet still counts as the first read.
            if (r.argument != 512u << 16) note(r.slot, "OTP read of part of it");
            if (known.otpRead) note(r.slot, "second OTP read");
            known.otpRead = true;
            break;
        // Noted even after an OTP write, unlike the block reads.
        case LAN_CMD_OTP_READ_BYTE: note(r.slot, "OTP read of one byte"); break;
        case LAN_CMD_OTP_WRITE_BLOCK: known.otpWritten = true; break;
        default: break;
        }
    }
    return excess;
}

// The text is copied because powerOnAgain needs it after the caller's view may be gone. A
// description that fails leaves error_ set and the buses unstarted.
LanMachine::LanMachine(std::string_view description) : description_(description) {
    // Every acknowledged EEPROM or OTP write is synced to the state folder: keep it in memory.
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    kern::resetKernel();
    machine_ = std::make_unique<sim::TestMachine>(description);
    if (!machine_->ok()) {
        error_ = machine_->error();
        return;
    }
    startBuses();
}

// The drivers are registered before the buses start, so that they are there when devices are
// found, and again on each power-on because the kernel was reset. The wait lets USB plug and play
// finish before callers look for adapters.
void LanMachine::startBuses() {
    kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
    kern::registerDriverImage(qe1377::kServiceName, qe1377::DriverEntry);
    if (kern::startPciBus(sim::machine().pcie()) != kern::status::kSuccess) error_ = "PCI bus";
    if (kern::startUsbBus(sim::machine().usb()) != kern::status::kSuccess) error_ = "USB bus";
    kern::waitForUsbPnp();
}

// machine_ is kept throughout, as its folder holds the state that the new machine loads. If that
// machine cannot be built, error_ is set and the buses stay stopped.
void LanMachine::powerOnAgain() {
    lan_close_driver(kQE1377Family);
    lan_close_driver(kQE1677Family);
    kern::stopUsbBus();
    kern::stopPciBus();
    kern::resetKernel();
    std::string error;
    std::unique_ptr<sim::Machine> again =
        sim::Machine::fromText(description_, "test machine", machine_->folder() / "state", error);
    if (!again) {
        error_ = error;
        return;
    }
    sim::installMachine(std::move(again));
    startBuses();
}

// Also runs after a failed description, since the constructor returned normally. The machine goes
// last because the buses were started on its pcie() and usb() objects.
LanMachine::~LanMachine() {
    lan_close_driver(kQE1377Family);
    lan_close_driver(kQE1677Family);
    kern::stopUsbBus();
    kern::stopPciBus();
    kern::resetKernel();
    machine_.reset();
}

// The family is recognised by address, so pass kQE1377Family itself; a copy would get QE1677
// objects. Index, slot and open index are equal: 0 is p0 or u0, 1 is p1 or u1.
FoundAdapters::FoundAdapters(const std::string& description, const LanFamilyRow& family)
    : machine_(description) {
    for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
    if (!machine_.ok()) return;
    if (lan_open_driver(family) != 0) error_ = "the control device does not open";
    const bool usb = &family == &kQE1377Family;
    *family.adapterCount = 2;
    for (int index = 0; index < 2; ++index) {
        LanAdapterRecord& record = lan_record(index);
        record.services = usb ? LanServicesPtr(new L3QE1377Services) : LanServicesPtr(new L3QE1677Services);
        record.slot = static_cast<std::uint32_t>(index);
        record.state = LAN_ADAPTER_FOUND;
        record.openIndex = index;
        record.familyCode = family.familyCode;
        record.chipId = usb ? 0x1377 : 0x1607;
    }
}

// This body runs before machine_ is destroyed, so the records are cleared while the drivers are
// still up. Both counts are zeroed because the family is not remembered.
FoundAdapters::~FoundAdapters() {
    for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
    g_qe1377AdapterCount = 0;
    g_qe1677AdapterCount = 0;
}

std::string FoundAdapters::file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = machine_.machine().folder() / name;
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned. Empty `bytes` still create an empty file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// Valid for 0 and 1 once ok() is true; the reference ends with this object, whose destructor
// clears the record.
L3LanServices& FoundAdapters::services(int index) {
    return *lan_record(index).services;
}

}  // namespace lan_test
