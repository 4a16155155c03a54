#pragma once
// The USB Ethernet part of a machine description: one USB 3.0 Gigabit Ethernet bridge of the
// maker's QE1377 family per [usb ethernet NAME] section.
//
//   [usb ethernet NAME]      NAME: letters, digits, '-' and '_'; names the adapter's state files
//     at = 1-8-1             port chain: on a port of a described hub (either half of a USB 3 hub)
//     speed = super          full, high (a USB 2 hub's port) or super (a USB 3 half's); default:
//                            super on a USB 3 half, high otherwise
//     description = text     the device description (default "USB 3.0 Gigabit Ethernet Adapter")
//     vid = 0x0424, pid, did the identity; pid defaults to the chip ID, did (bcdDevice) to 0x0100
//     chip = 0x1377          chip ID (register 0 bits 16-31); revision: register 0 bits 0-15
//     register4 = 0          what register 4 reads (it selects the OTP controller and more)
//     eeprom = 512           512, 256, 128 or none
//     eeprom.0x0000 = A5 ... EEPROM contents at power-on of a machine without saved state
//     otp.0x0000 = F3 ...    factory OTP contents
//     endpoints = bulk_in, bulk_out, interrupt_in   the interface's endpoints, in order
//     remote_wake = yes      the configuration offers remote wake-up
//     multi_frame = yes      several frames may share one bulk IN transfer (register 0x10 bit 4)
//     keyword.NAME = value   a value of the adapter's driver key: text, dword:N or hex:BYTES
//     phy_oui, phy_model, phy_revision, phy_address, partner   the PHY and its link partner
//                            (sim/phy/PhySpec.h)
// Numbers are decimal or 0x-prefixed hexadecimal. The full text is in docs/simulated-machine.md.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Ini.h"
#include "sim/SectionReader.h"
#include "sim/usb/BusTime.h"
#include "sim/phy/PhySpec.h"

namespace sim {

constexpr unsigned kUsbEthernetOtpSize = 512;

enum class EndpointKind { BulkIn, BulkOut, InterruptIn };

struct UsbEthernetSpec {
    std::string name;
    int line = 0;  // of its section
    std::vector<int> at;
    LinkSpeed speed = LinkSpeed::High;
    bool speedGiven = false;  // false: the speed of the hub half it is on
    std::string description = "USB 3.0 Gigabit Ethernet Adapter";
    std::uint16_t vendor = 0x0424;
    std::uint16_t product = 0x1377;
    std::uint16_t release = 0x0100;
    std::uint16_t chip = 0x1377;
    std::uint16_t revision = 0;
    std::uint32_t register4 = 0;
    unsigned eepromSize = 512;  // 0: none fitted
    MemoryContents eeprom;
    MemoryContents otp;
    std::vector<EndpointKind> endpoints = {EndpointKind::BulkIn, EndpointKind::BulkOut, EndpointKind::InterruptIn};
    bool remoteWake = true;
    bool multiFrame = true;
    std::vector<KeywordValue> keywords;
    PhySpec phy;
};

// One [usb ethernet NAME] section; false with `error` set on the first fault. Where the adapter
// sits is checked with the rest of the tree (UsbDescription.h).
bool parseUsbEthernetSpec(const IniSection& section, UsbEthernetSpec& spec, IniError& error);

constexpr std::string_view kUsbEthernetSection = "usb ethernet ";

}  // namespace sim
