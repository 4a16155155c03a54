// The USB sections of a machine description.

#include <gtest/gtest.h>

#include "sim/usb/UsbDescription.h"

#include "SampleMachine.h"

namespace sim {
namespace {

constexpr std::string_view kControllers = R"(
[host controller 1]
ports = 4
[host controller 2]
ports = 2
description = Second Controller
)";

// Puts the two controllers in front of the hub text and runs both stages, INI syntax first and
// then the USB sections. Lines in the error count from the start of the joined text, not from the
// hub text.
bool parse(std::string_view hubs, UsbSpec& spec, IniError& error) {
    const std::string text = std::string(kControllers) + std::string(hubs);
    auto doc = IniDocument::parse(text, error);
    // A syntax error is recorded as a test failure here, so a case that expects a refusal cannot
    // pass merely because its text was not valid INI.
    EXPECT_TRUE(doc) << error.message;
    // EXPECT_TRUE lets the function go on after a failure, so the document is tested again before
    // it is dereferenced.
    return doc && parseUsbSpec(*doc, spec, error);
}

// Takes the shared sample machine whole, without the parse helper, since that text brings its own
// controllers. The sizes of the two lists are asserted before they are indexed, so a short list
// ends the test instead of being read past its end.
TEST(UsbDescription, ReadsControllersAndHubsWithTheirDefaults) {
    IniError error;
    auto doc = IniDocument::parse(test::kSampleMachine, error);
    ASSERT_TRUE(doc);
    UsbSpec spec;
    ASSERT_TRUE(parseUsbSpec(*doc, spec, error)) << error.line << ": " << error.message;

    ASSERT_EQ(spec.controllers.size(), 2u);
    EXPECT_EQ(spec.controllers[0].description, "USB eXtensible Host Controller");
    EXPECT_EQ(spec.controllers[1].description, "Second Controller");
    EXPECT_EQ(spec.controllers[1].ports, 2);

    ASSERT_EQ(spec.hubs.size(), 4u);
    const HubSpec& q = spec.hubs[0];
    // A hub with a USB 3 half has two port chains and two identities, one for each half; here the
    // halves sit on different root ports, 2 and 4.
    EXPECT_EQ(chainText(q.at), "1-2");
    EXPECT_EQ(chainText(q.superSpeedAt), "1-4");
    EXPECT_EQ(q.identity, (UsbIdentity{0x0424, 0x2734, 0x0100}));
    EXPECT_EQ(q.superSpeedIdentity, (UsbIdentity{0x0424, 0x5734, 0x0100}));
    // Must be an ASSERT, because the next line reads through the pointer, and it is null for a hub
    // that has no such entry, as hubs[2] shows.
    ASSERT_NE(q.generation, nullptr);
    EXPECT_EQ(q.generation->asicType, 4);
    EXPECT_EQ(q.firmware.firmwareRevision, 0x0121);
    EXPECT_EQ(q.firmware.deviceRevision, 0xB0);
    EXPECT_EQ(q.controller.kind, ControllerFunctionSpec::Kind::Composite);
    EXPECT_EQ(q.controller.port, 4);  // the hub's last port
    EXPECT_EQ(q.controller.identity, (UsbIdentity{0x0424, 0x2740, 0x0100}));
    EXPECT_EQ(q.controller.interfaces, (std::vector{InterfaceKind::Ports, InterfaceKind::Hid, InterfaceKind::WinUsb}));
    EXPECT_EQ(q.controller.driverDelay, 1500 * kMillisecond);
    EXPECT_EQ(q.controller.interfaceGuid, "{b35924d6-3e16-4a9e-9782-5524a4b79bac}");
    ASSERT_EQ(q.firmware.memory.size(), 1u);
    // Preset memory is kept as a start address with the run of bytes from there: 0x80 goes to
    // 0x3006 and 0x08 to 0x3007. The OTP entry has the same form.
    EXPECT_EQ(q.firmware.memory[0], (std::pair<std::uint32_t, std::vector<std::uint8_t>>{0x3006, {0x80, 0x08}}));
    EXPECT_EQ(q.firmware.otp[0], (std::pair<std::uint32_t, std::vector<std::uint8_t>>{0x10, {0x0A, 0x0B}}));

    // A hub can have the same vendor number as the first one and still get no generation; it then
    // has no controller function either.
    const HubSpec& excluded = spec.hubs[2];
    EXPECT_EQ(excluded.generation, nullptr);
    EXPECT_EQ(excluded.identity, (UsbIdentity{0x0424, 0x9240, 0x0321}));
    EXPECT_EQ(excluded.description, "Dock Hub");
    EXPECT_EQ(excluded.controller.kind, ControllerFunctionSpec::Kind::None);

    // The plain kind has a port and a product number of its own but no list of interfaces; that
    // list belongs to the composite kind.
    const HubSpec& below = spec.hubs[3];
    EXPECT_EQ(below.controller.kind, ControllerFunctionSpec::Kind::Plain);
    EXPECT_EQ(below.controller.port, 5);
    EXPECT_EQ(below.controller.identity.product, 0x494A);
    EXPECT_TRUE(below.controller.interfaces.empty());
}

TEST(UsbDescription, FaultsNameTheirLine) {
    // The message is only a part of the expected text, so wording around it may change without
    // breaking a case.
    struct Case {
        const char* text;
        int line;  // within the hub text, counting from its first line
        const char* message;
    };
    constexpr const char* kHub = "[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\n";
    // Range cases sit right at the edge: two bytes at 0xFFFF would need 0x10000, and one OTP byte
    // at 0x800 is already outside. Repeated keys are matched by number, not spelling, so i2c.80
    // repeats i2c.0x50 and gpio.0x0C repeats gpio.12, while the message quotes the key as written.
    // In the case taken twice, hub g collides with no written hub: a QH9207 gets a controller
    // function by default, on its last port, which is 1-1-4 for a hub with four ports.
    const Case cases[] = {
        {"[hub h]\nports = 4\nvid = 1\npid = 2\n", 1, "[hub h] needs at"},
        {"[hub h]\nat = 1\nports = 4\nvid = 1\npid = 2\n", 2, "at must be a port chain"},
        {"[hub h!]\nat = 1-1\nports = 4\nvid = 1\npid = 2\n", 1, "a hub name is made of"},
        {"[hub h]\nat = 1-1\nports = 16\nvid = 1\npid = 2\n", 3, "ports must be a number up to 15"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 0x10000\npid = 2\n", 4, "vid must be a number up to 65535"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\n", 1, "[hub h] needs pid"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\ncolour = red\n", 6, "[hub h] has no key 'colour'"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH99XX\n", 6, "family must be"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH23XX\n", 6, "needs its sku"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH23XX\nsku = QH2106\n", 7,
         "no QH23XX hub reports the SKU 'QH2106'"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\ncontroller = plain\n", 6, "only a hub of the maker's families"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\ncontroller_port = 5\n", 8,
         "controller_port must be a number up to 4"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\ncontroller_interfaces = winusb\n", 8,
         "only a composite controller function"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\nmemory.0xFFFF = 00 00\n", 8,
         "runs past the end of the memory"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\notp.0x800 = 00\n", 8,
         "runs past the end of the memory"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\notp.4 = 0\n", 8,
         "hexadecimal bytes expected"},
        {"[hub h]\nat = 3-1\nports = 4\nvid = 1\npid = 2\n", 1, "3-1: there is no host controller 3"},
        {"[hub h]\nat = 2-3\nports = 4\nvid = 1\npid = 2\n", 1, "2-3: the root hub has no such port"},
        {"[hub h]\nat = 1-1-2\nports = 4\nvid = 1\npid = 2\n", 1, "1-1-2: no hub sits at 1-1"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\n[hub g]\nat = 1-1-4\nports = 2\nvid = 1\npid = 3\n",
         8, "port chain 1-1-4 is taken twice"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\n[hub g]\nat = 1-1-5\nports = 2\nvid = 1\npid = 3\n", 6,
         "1-1-5: the hub at 1-1 has no such port"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nsuperspeed_at = 1-2\n[hub g]\nat = 1-2-1\nports = 2\nvid = 1\npid = 3\n",
         7, "1-2-1: a USB 2 device and a USB 3 hub half do not connect"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nsuperspeed_pid = 3\n", 6, "superspeed_pid needs superspeed_at"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\npower_state = D4\n", 6, "power_state must be D0, D1, D2 or D3"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\ncontroller_enabled = no\n", 6,
         "controller_enabled needs a controller function"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\ncontroller_enabled = off-ish\n", 8,
         "controller_enabled must be yes or no"},
        // A mailbox device has no SKU and no controller function; its flash is 64 KB.
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH2201\nsku = QH2201\n", 7, "[hub h] has no key 'sku'"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = mailbox\ncontroller = plain\n", 7,
         "only a hub of the maker's families"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = mailbox\nspi.0xFFFF = 00 00\n", 7,
         "runs past the end of the memory"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = mailbox\notp.0x800 = 00\n", 7,
         "runs past the end of the memory"},
        // The SPI flash beside a hub of a family.
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\nspi_flash = EF 30\n", 8,
         "spi_flash must be a JEDEC ID of three bytes (EF 30 14) or none"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH23XX\nsku = QH2371\nspi_flash = EF 30 14\n", 8,
         "this QH23XX has no SPI port"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH23XX\nsku = QH2371\nspi_boot = yes\n", 8,
         "spi_boot needs an SPI flash"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH65XX\nsku = QH6512\nspi_flash = none\nspi_boot = yes\n", 9,
         "spi_boot needs an SPI flash"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\nspi_fault = sometimes\n", 8,
         "spi_fault must be stays_busy"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\nspi_flash = EF 30 11\nspi.0x1FFFF = 00 00\n", 9,
         "runs past the end of the memory"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\nspi_flash = none\nspi.0 = 00\n", 8,
         "spi.OFFSET needs an SPI flash"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\ni2c.0x78 = eeprom 256\n", 8,
         "i2c.ADDRESS takes a 7-bit slave address, 0x08 to 0x77"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\ni2c.0x50 = eeprom 512\n", 8,
         "an I2C slave must be eeprom 256"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH9207\nsku = QH9207\ni2c.0x50 = eeprom 256\ni2c.80 = eeprom 256\n", 9,
         "i2c.80 is given twice"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH23XX\nsku = QH2371\nuart = loopback\n", 8,
         "only QH9207 and QH21XX have a UART"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH21XX\nsku = QH2166\nuart = echo\n", 8,
         "uart must be loopback or none"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH21XX\nsku = QH2166\ngpio.64 = none\n", 8,
         "gpio.N takes a pin number, 0 to 63"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH17XX\nsku = QH1729\ngpio.12 = pulled\n", 8,
         "gpio.N must be none, weak-up, strong-up, strong-down, low or high"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nfamily = QH17XX\nsku = QH1729\ngpio.12 = low\ngpio.0x0C = high\n", 9,
         "gpio.0x0C is given twice"},
        {"[hub h]\nat = 1-1\nports = 4\nvid = 1\npid = 2\nuart = loopback\n", 6, "[hub h] has no key 'uart'"},
    };
    for (const Case& c : cases) {
        // A fresh spec and error for each case, so that neither hubs nor a message left by the
        // case before can affect this one.
        UsbSpec spec;
        IniError error;
        EXPECT_FALSE(parse(c.text, spec, error)) << c.text;
        EXPECT_EQ(error.line, c.line + 6) << c.text;  // the controllers take the first six lines
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    }
    UsbSpec spec;
    IniError error;
    // The counter-check: the unchanged base is accepted, so the refusals above come from what each
    // case altered and not from the lines they share.
    EXPECT_TRUE(parse(kHub, spec, error)) << error.message;
}

TEST(UsbDescription, ReadsFilterOnlyDevicesPowerStatesAndDisabledControllers) {
    UsbSpec spec;
    IniError error;
    ASSERT_TRUE(parse(R"(
[hub off]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
controller_enabled = no
power_state = d2
[hub q]
at = 1-2
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi_boot = yes
spi.0xFFFA = 32 44 46 55
memory.0x4000 = 5A
[hub m]
at = 2-1
ports = 2
vid = 0x0424
pid = 0x2202
family = mailbox
)", spec, error)) << error.line << ": " << error.message;
    ASSERT_EQ(spec.hubs.size(), 3u);
    // Disabling the controller function does not remove it: its kind stays Plain, and only the
    // firmware setting tells that it is off.
    EXPECT_FALSE(spec.hubs[0].firmware.controllerEnabled);
    EXPECT_EQ(spec.hubs[0].controller.kind, ControllerFunctionSpec::Kind::Plain);
    // The state is written as d2 in the text, so its letter may be in either case; the number
    // alone is stored.
    EXPECT_EQ(spec.hubs[0].powerState, 2);
    EXPECT_FALSE(spec.hubs[0].mailbox);

    const HubSpec& q = spec.hubs[1];
    // The QH2201 and mailbox families leave generation null and fill the optional mailbox part
    // instead. Code that takes a null generation for a hub without a family would miss them.
    EXPECT_EQ(q.generation, nullptr);
    EXPECT_EQ(q.controller.kind, ControllerFunctionSpec::Kind::None);
    // Asserted, not just expected, because the lines below dereference the optional.
    ASSERT_TRUE(q.mailbox);
    // Both families fill the same mailbox structure; this flag is what tells them apart, and it is
    // false for the hub m below.
    EXPECT_TRUE(q.mailbox->qh2201);
    EXPECT_TRUE(q.mailbox->spiBoot);
    // The hexadecimal bytes 32 44 46 55 are the ASCII characters 2DFU. Four bytes from 0xFFFA end
    // at 0xFFFD, so they fit in the 64 KB flash.
    EXPECT_EQ(q.mailbox->spi[0], (std::pair<std::uint32_t, std::vector<std::uint8_t>>{0xFFFA, {'2', 'D', 'F', 'U'}}));
    EXPECT_EQ(q.mailbox->memory[0], (std::pair<std::uint32_t, std::vector<std::uint8_t>>{0x4000, {0x5A}}));
    // No power_state is given for this hub, so it starts in D0.
    EXPECT_EQ(q.powerState, 0);
    ASSERT_TRUE(spec.hubs[2].mailbox);
    EXPECT_FALSE(spec.hubs[2].mailbox->qh2201);
    EXPECT_FALSE(spec.hubs[2].mailbox->spiBoot);
}

// Four hubs cover the ways a flash is settled: the default part, an ID given in the text, a SKU
// without the port, and a port whose flash is set to none.
TEST(UsbDescription, ReadsTheSpiFlashBesideAHub) {
    UsbSpec spec;
    IniError error;
    ASSERT_TRUE(parse(R"(
[hub plain]
at = 1-1
ports = 4
vid = 1
pid = 2
family = QH21XX
sku = QH2166
[hub aai]
at = 1-2
ports = 4
vid = 1
pid = 2
family = QH9207
sku = QH9207
spi_flash = bf 25 8c
spi.0x10 = 01 02
spi_fault = stays_busy
[hub noport]
at = 1-3
ports = 4
vid = 1
pid = 2
family = QH23XX
sku = QH2371
[hub port]
at = 1-4
ports = 4
vid = 1
pid = 2
family = QH23XX
sku = QH2378
spi_flash = none
)", spec, error)) << error.line << ": " << error.message;
    ASSERT_EQ(spec.hubs.size(), 4u);
    using Id = std::array<std::uint8_t, 3>;
    EXPECT_EQ(spec.hubs[0].firmware.spiFlash, (Id{0xEF, 0x30, 0x14}));  // a generic 1 MB part by default
    EXPECT_TRUE(spec.hubs[0].firmware.spiPort);
    EXPECT_FALSE(spec.hubs[0].firmware.spiStaysBusy);
    // The ID is given in lower case in the text; hexadecimal digits are read in either case.
    EXPECT_EQ(spec.hubs[1].firmware.spiFlash, (Id{0xBF, 0x25, 0x8C}));
    EXPECT_EQ(spec.hubs[1].firmware.spi, (std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>{{0x10, {0x01, 0x02}}}));
    EXPECT_TRUE(spec.hubs[1].firmware.spiStaysBusy);
    EXPECT_FALSE(spec.hubs[2].firmware.spiPort);  // only SKUs ending in 8 have the port
    // Without the port the default part is not filled in. The next hub has the port but no flash,
    // so an empty spiFlash alone does not tell whether there is a port; spiPort has to be read
    // too.
    EXPECT_EQ(spec.hubs[2].firmware.spiFlash, std::nullopt);
    EXPECT_TRUE(spec.hubs[3].firmware.spiPort);
    EXPECT_EQ(spec.hubs[3].firmware.spiFlash, std::nullopt);
}

// The two hubs set different keys, which also shows that each hub's settings are its own and that
// what is not given stays empty or off.
TEST(UsbDescription, ReadsTheI2cSlavesTheUartLoopAndThePinStraps) {
    UsbSpec spec;
    IniError error;
    // The odd spellings are deliberate input: EEPROM in capitals with two spaces before 256, and
    // Strong-Down in mixed case, must be read like the plain forms.
    ASSERT_TRUE(parse(R"(
[hub a]
at = 1-1
ports = 4
vid = 1
pid = 2
family = QH9207
sku = QH9207
i2c.0x50 = eeprom 256
i2c.0x57 = EEPROM  256
uart = loopback
[hub b]
at = 1-2
ports = 4
vid = 1
pid = 2
family = QH65XX
sku = QH6512
gpio.12 = weak-up
gpio.13 = Strong-Down
gpio.95 = high
)", spec, error)) << error.line << ": " << error.message;
    const HubFirmwareSettings& a = spec.hubs[0].firmware;
    const HubFirmwareSettings& b = spec.hubs[1].firmware;
    EXPECT_EQ(a.i2cEeproms, (std::vector<std::uint8_t>{0x50, 0x57}));
    EXPECT_TRUE(a.uartLoopback);
    EXPECT_TRUE(a.pinStraps.empty());
    EXPECT_TRUE(b.i2cEeproms.empty());
    EXPECT_FALSE(b.uartLoopback);
    // Straps are keyed by pin number. Pin 95 is accepted on this QH65XX although the fault cases
    // refuse pin 64 on a QH21XX, so the highest pin depends on the family.
    EXPECT_EQ(b.pinStraps, (std::map<int, PinStrap>{{12, PinStrap::WeakUp}, {13, PinStrap::StrongDown}, {95, PinStrap::High}}));
}

// Parses its text directly, because the parse helper would put controllers 1 and 2 in front and
// hide the gap. For the same reason the expected line is 1, with no 6 added.
TEST(UsbDescription, ControllersAreNumberedInOrder) {
    IniError error;
    auto doc = IniDocument::parse("[host controller 2]\nports = 4\n", error);
    ASSERT_TRUE(doc);
    UsbSpec spec;
    // The section is otherwise valid, so only its number can cause the refusal: the first
    // controller must be 1, and this one says 2.
    EXPECT_FALSE(parseUsbSpec(*doc, spec, error));
    EXPECT_EQ(error.line, 1);
    // Compared whole, unlike the fault cases, so the number the message suggests is checked as
    // well.
    EXPECT_EQ(error.message, "host controllers are numbered 1, 2, ... in order; this one is 1");
}

}  // namespace
}  // namespace sim
