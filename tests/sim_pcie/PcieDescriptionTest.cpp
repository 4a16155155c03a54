// [pcie NAME] sections of a machine description: what they give a controller, and every fault
// stopping the machine with the file and line.

#include <gtest/gtest.h>

#include <string>

#include "sim/DefaultMachine.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieDescription.h"

namespace sim {
namespace {

// Checks how [pcie NAME] sections become PcieSpec values, at two levels. The value tests go
// through the helper here, which runs the INI parser and parsePcieSpecs directly and hands back
// the specs, plus any fault as "line: message". The fault table goes through Machine::fromText
// instead, so the file name in front of the line is covered too. The last test builds the default
// machine and parses its description a second time to see what it carries. Tests share no state;
// each brings its own error string, which must start empty because success leaves it untouched.
std::vector<PcieSpec> parse(const std::string& text, std::string& error) {
    IniError iniError;
    auto doc = IniDocument::parse(text, iniError);
    EXPECT_TRUE(doc) << iniError.message;
    std::vector<PcieSpec> specs;
    // On failure the specs collected so far are still returned, so callers look at error before
    // they index the result.
    if (!parsePcieSpecs(*doc, specs, iniError)) error = std::to_string(iniError.line) + ": " + iniError.message;
    return specs;
}

// The section "plain" gives only its address, so every other value expected of it is a default;
// "full" sets values that differ from those defaults, so a key that is ignored shows up.
TEST(PcieEthernetDescription, DefaultsAndEveryKey) {
    std::string error;
    auto specs = parse(R"([pcie plain]
at = 1:0.0

[pcie full]
at = 0x10:31.7
device_id = 0x1604
revision = 0x21
subsystem_vendor_id = 0x1234
subsystem_id = 0xBEEF
fpga_revision = 0x4403
eeprom = 256
eeprom.0x0 = A5 00 80 0F
eeprom.0xFE = 12 34
otp.0x1FF = F3
msix_entries = 2
interrupt_line = 31
pme = D3hot, d0
no_soft_reset = no
keyword.*JumboPacket = 9014
keyword.IdReg = dword:0x1607
keyword.NetworkBlob = hex:01 02 03
keyword.Empty = hex:
phy_model = 0x0E
partner = 1000fd, pause
)",
                       error);
    // Fatal, as are the size checks below: indexing specs after a failed parse would read past the
    // end of the vector.
    ASSERT_EQ(error, "");
    ASSERT_EQ(specs.size(), 2u);
    const PcieSpec& plain = specs[0];
    EXPECT_EQ(plain.name, "plain");
    EXPECT_EQ(plain.at, (PciAddress{1, 0, 0}));
    EXPECT_EQ(plain.deviceId, 0x1607);
    EXPECT_EQ(plain.revision, 0x10);
    EXPECT_EQ(plain.subsystemVendorId, 0x1055);
    EXPECT_EQ(plain.subsystemId, 0x0001);
    EXPECT_EQ(plain.fpgaRevision, 0u);
    EXPECT_EQ(plain.eepromSize, 512u);
    EXPECT_EQ(plain.msixEntries, 8u);
    EXPECT_EQ(plain.interruptLine, 0u);  // the bus's default for its place
    EXPECT_EQ(plain.pmeSupport, 0x19);  // D0, D3hot, D3cold
    EXPECT_TRUE(plain.noSoftReset);
    EXPECT_EQ(plain.phy, PhySpec{});

    const PcieSpec& full = specs[1];
    // Numbers in an address may be decimal or 0x-prefixed, so 0x10:31.7 is bus 16, device 31,
    // function 7. The text form prints bus and device as two hexadecimal digits, hence 10:1F.7.
    EXPECT_EQ(full.at, (PciAddress{16, 31, 7}));
    EXPECT_EQ(pciAddressText(full.at), "10:1F.7");
    EXPECT_EQ(full.deviceId, 0x1604);
    EXPECT_EQ(full.revision, 0x21);
    EXPECT_EQ(full.subsystemVendorId, 0x1234);
    EXPECT_EQ(full.subsystemId, 0xBEEF);
    EXPECT_EQ(full.fpgaRevision, 0x4403u);
    EXPECT_EQ(full.eepromSize, 256u);
    EXPECT_EQ(full.interruptLine, 31u);
    // Each entry is a pair of start address and bytes, kept in file order. The second puts two
    // bytes at 0xFE, which ends exactly at the 256-byte size and is still accepted.
    ASSERT_EQ(full.eeprom.size(), 2u);
    EXPECT_EQ(full.eeprom[1].first, 0xFEu);
    ASSERT_EQ(full.otp.size(), 1u);
    // The highest OTP address accepted; the fault table shows 0x200 refused.
    EXPECT_EQ(full.otp[0].first, 0x1FFu);
    EXPECT_EQ(full.msixEntries, 2u);
    // D0 is bit 0 and D3hot bit 3, so 0x01 + 0x08 = 0x09. The list is accepted in either order and
    // letter case.
    EXPECT_EQ(full.pmeSupport, 0x09);
    EXPECT_FALSE(full.noSoftReset);
    // The prefix of the value picks its type: none keeps text, even for digits such as 9014,
    // dword: gives a 32-bit number and hex: gives bytes. std::get throws if the parser chose
    // another type, which fails the test.
    ASSERT_EQ(full.keywords.size(), 4u);
    EXPECT_EQ(full.keywords[0].name, "*JumboPacket");
    EXPECT_EQ(std::get<std::string>(full.keywords[0].value), "9014");
    EXPECT_EQ(std::get<std::uint32_t>(full.keywords[1].value), 0x1607u);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(full.keywords[2].value), (std::vector<std::uint8_t>{1, 2, 3}));
    // hex: with nothing after it is a valid empty value, unlike hex:0, whose half byte is a fault.
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(full.keywords[3].value).empty());
    EXPECT_EQ(full.phy.model, 0x0E);
    EXPECT_EQ(full.phy.partner, kPartner1000Full | kPartnerPause);
}

// "none" is stored as zero, both for the EEPROM size and for the PME mask, and zero MSI-X entries
// is a legal count.
TEST(PcieEthernetDescription, NoEepromAndNoPme) {
    std::string error;
    auto specs = parse("[pcie a]\nat = 0:1.0\neeprom = none\npme = none\nmsix_entries = 0\n", error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(specs[0].eepromSize, 0u);
    EXPECT_EQ(specs[0].pmeSupport, 0);
    EXPECT_EQ(specs[0].msixEntries, 0u);
}

// Each fault stops the machine with the file and the line of the faulty entry.
TEST(PcieEthernetDescription, EveryBadKeyOrValueStopsTheMachine) {
    struct Row {
        const char* keys;  // after "[pcie nic]" on line 1
        // The whole expected message, or null where the text comes from the PHY's parser and only
        // the file and line are compared.
        const char* error;
    };
    const Row rows[] = {
        {"", "m.ini:1: [pcie nic] needs at"},
        {"at = 1:0", "m.ini:2: at must be BUS:DEVICE.FUNCTION such as 1:0.0 (device up to 31, function up to 7)"},
        {"at = 1:32.0", "m.ini:2: at must be BUS:DEVICE.FUNCTION such as 1:0.0 (device up to 31, function up to 7)"},
        {"at = 256:0.0", "m.ini:2: at must be BUS:DEVICE.FUNCTION such as 1:0.0 (device up to 31, function up to 7)"},
        {"at = 1:0.8", "m.ini:2: at must be BUS:DEVICE.FUNCTION such as 1:0.0 (device up to 31, function up to 7)"},
        {"at = 1:0.0\ncolour = red", "m.ini:3: [pcie nic] has no key 'colour'"},
        {"at = 1:0.0\ndevice_id = 0x10000", "m.ini:3: device_id must be a number up to 65535"},
        {"at = 1:0.0\nrevision = 256", "m.ini:3: revision must be a number up to 255"},
        {"at = 1:0.0\nsubsystem_id = x", "m.ini:3: subsystem_id must be a number up to 65535"},
        {"at = 1:0.0\nfpga_revision = 0x100000000", "m.ini:3: fpga_revision must be a number up to 4294967295"},
        {"at = 1:0.0\neeprom = 1024", "m.ini:3: eeprom must be 512, 256 or none"},
        {"at = 1:0.0\neeprom.0x1FF = 00 00", "m.ini:3: 'eeprom.0x1FF' runs past the end of the memory"},
        {"at = 1:0.0\neeprom = 256\neeprom.0x100 = 00", "m.ini:4: 'eeprom.0x100' runs past the end of the memory"},
        {"at = 1:0.0\neeprom = none\neeprom.0 = A5", "m.ini:4: a controller without an EEPROM has no EEPROM contents"},
        {"at = 1:0.0\neeprom.0 = A5 0", "m.ini:3: eeprom.ADDRESS = hexadecimal bytes expected"},
        {"at = 1:0.0\notp.0x200 = 00", "m.ini:3: 'otp.0x200' runs past the end of the memory"},
        {"at = 1:0.0\nmsix_entries = 9", "m.ini:3: msix_entries must be a number up to 8"},
        {"at = 1:0.0\ninterrupt_line = 15", "m.ini:3: interrupt_line must be 16 to 31"},
        {"at = 1:0.0\ninterrupt_line = 32", "m.ini:3: interrupt_line must be 16 to 31"},
        {"at = 1:0.0\ninterrupt_line = x", "m.ini:3: interrupt_line must be 16 to 31"},
        {"at = 1:0.0\npme = d1", "m.ini:3: pme lists d0, d3hot and d3cold, or is none"},
        {"at = 1:0.0\nno_soft_reset = sometimes", "m.ini:3: no_soft_reset must be yes or no"},
        {"at = 1:0.0\nkeyword.X = dword:0x100000000", "m.ini:3: dword: must be followed by a 32-bit number"},
        {"at = 1:0.0\nkeyword.X = hex:0", "m.ini:3: hex: must be followed by hexadecimal bytes"},
        {"at = 1:0.0\nkeyword. = 1", "m.ini:3: keyword.NAME needs a name"},
        {"at = 1:0.0\nphy_model = 64", nullptr},
        {"at = 1:0.0\npartner = 2500fd", nullptr},
        {"at = 1:0.0\n[pcie other]\nat = 1:0.0", "m.ini:3: PCI address 01:00.0 is taken by nic"},
    };
    for (const Row& row : rows) {
        // Fresh for each row, so a message left by the row before cannot satisfy this one.
        std::string error;
        const std::string text = std::string("[pcie nic]\n") + row.keys + "\n";
        EXPECT_FALSE(Machine::fromText(text, "m.ini", {}, error)) << row.keys;
        if (row.error) {
            EXPECT_EQ(error, row.error) << row.keys;
        } else {
            EXPECT_TRUE(error.starts_with("m.ini:3: ")) << error;  // the PHY's own message
        }
    }
    std::string error;
    // Kept out of the table because its rows all share the valid header [pcie nic]; here the
    // header itself is at fault, through the dot in the name.
    EXPECT_FALSE(Machine::fromText("[pcie a.b]\nat = 1:0.0\n", "m.ini", {}, error));
    EXPECT_EQ(error, "m.ini:1: a controller name is made of letters, digits, '-' and '_'");
}

// The built-in machine carries one QE1607 with a programmed EEPROM and a pause-capable partner.
TEST(PcieEthernetDescription, TheBuiltInMachineHasAQe1607) {
    std::string error;
    auto machine = Machine::fromText(kDefaultMachine, "built-in", {}, error);
    ASSERT_TRUE(machine) << error;
    std::vector<PcieSpec> specs;
    IniError iniError;
    // Reads the description the machine holds, so the specs checked are those of the machine that
    // was built.
    ASSERT_TRUE(parsePcieSpecs(machine->description(), specs, iniError));
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].name, "qe1607");
    EXPECT_EQ(specs[0].deviceId, 0x1607);
    EXPECT_EQ(pciAddressText(specs[0].at), "01:00.0");
    ASSERT_EQ(specs[0].eeprom.size(), 2u);
    EXPECT_EQ(specs[0].eeprom[0].second, (std::vector<std::uint8_t>{0xA5, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}));
    // The rest of the image's head: nothing to load into configuration space, the four LEDs on.
    std::vector<std::uint8_t> head(31, 0);
    // The second entry starts at EEPROM address 7, so address 29 is index 22 of its bytes. Its 31
    // bytes cover addresses 7 to 37, directly after the seven bytes of the first entry.
    head[29 - 7] = 0x0F;
    EXPECT_EQ(specs[0].eeprom[1], (std::pair<std::uint32_t, std::vector<std::uint8_t>>{7, head}));
    EXPECT_EQ(specs[0].phy.partner, kPartner1000Full | kPartnerPause);
}

}  // namespace
}  // namespace sim
