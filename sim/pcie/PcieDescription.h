#pragma once
// The PCIe part of a machine description: one Ethernet controller of the maker's QE1677 family
// per [pcie NAME] section.
//
//   [pcie NAME]              NAME: letters, digits, '-' and '_'; names the controller's state files
//     at = 1:0.0             BUS:DEVICE.FUNCTION (bus 0 to 255, device 0 to 31, function 0 to 7)
//     device_id = 0x1607     PCI device ID, also the chip ID of register 0x000
//     revision = 0x10        revision ID, also bits 7:0 of register 0x000
//     subsystem_vendor_id, subsystem_id, fpga_revision
//     eeprom = 512           512, 256 or none
//     eeprom.0x0000 = A5 ... EEPROM contents at power-on of a machine without saved state
//     otp.0x0000 = F3 ...    factory OTP contents
//     msix_entries = 8       0 to 8; 0: no MSI-X capability, a line interrupt only
//     interrupt_line = 16    the raw line of its line interrupt, 16 to 31; controllers with one
//                            line share it (default 16 + its place in the description)
//     pme = d0, d3hot, d3cold   the power states PME can be signalled from, or none
//     no_soft_reset = yes    back from D3hot the controller keeps its state (no internal reset)
//     keyword.NAME = value   a value of the adapter's driver key: text, dword:N or hex:BYTES
//     phy_oui, phy_model, phy_revision, phy_address, partner   the PHY and its link partner
//                            (sim/phy/PhySpec.h)
// Numbers are decimal or 0x-prefixed hexadecimal. The full text is in docs/simulated-machine.md.

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Ini.h"
#include "sim/SectionReader.h"
#include "sim/phy/PhySpec.h"

namespace sim {

struct PciAddress {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;    // 0 to 31
    std::uint8_t function = 0;  // 0 to 7
    auto operator<=>(const PciAddress&) const = default;
};
// "01:00.0"
std::string pciAddressText(PciAddress address);

// PME_Support of the power management capability: bit 0 D0, 1 D1, 2 D2, 3 D3hot, 4 D3cold.
constexpr std::uint8_t kPmeFromD0 = 0x01;
constexpr std::uint8_t kPmeFromD3Hot = 0x08;
constexpr std::uint8_t kPmeFromD3Cold = 0x10;

constexpr std::uint16_t kPcieVendorId = 0x1055;
constexpr unsigned kPcieMaxMsixEntries = 8;
constexpr unsigned kPcieOtpSize = 512;

// The raw lines a controller's line interrupt may be wired to.
constexpr unsigned kPcieFirstInterruptLine = 16;
constexpr unsigned kPcieLastInterruptLine = 31;

struct PcieSpec {
    std::string name;
    int line = 0;  // of its section
    PciAddress at;
    std::uint16_t deviceId = 0x1607;
    std::uint8_t revision = 0x10;
    std::uint16_t subsystemVendorId = kPcieVendorId;
    std::uint16_t subsystemId = 0x0001;
    std::uint32_t fpgaRevision = 0;
    unsigned eepromSize = 512;  // 0: none fitted
    MemoryContents eeprom;
    MemoryContents otp;
    unsigned msixEntries = kPcieMaxMsixEntries;
    unsigned interruptLine = 0;  // 0: the default, 16 + its place
    std::uint8_t pmeSupport = kPmeFromD0 | kPmeFromD3Hot | kPmeFromD3Cold;
    bool noSoftReset = true;
    std::vector<KeywordValue> keywords;
    PhySpec phy;
};

// The [pcie NAME] sections of `description`, in file order; false with `error` set on the first
// fault (two controllers at one address or of one name included).
bool parsePcieSpecs(const IniDocument& description, std::vector<PcieSpec>& specs, IniError& error);

}  // namespace sim
