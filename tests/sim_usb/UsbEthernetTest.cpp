// The USB Ethernet adapter model: its description, vendor requests, image loader, EEPROM and OTP
// controllers, MII port, table port, enable and interrupt bits, endpoints and fault hooks.
// Register numbers, bits and command words are written out as the driver sends them, so a
// misreading the model shares with the driver still shows.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>

#include "sim/DefaultMachine.h"
#include "sim/State.h"
#include "sim/usb/UsbEthernetDescription.h"
#include "UsbEthernetFixture.h"

namespace sim::test {
namespace {

// Builds one description line, key, four-digit offset and bytes, ending in a newline so that
// results can be joined into one text: key "otp", offset 257 and byte 0x01 give "otp.0x0101 = 01".
// The head buffer has room for a key of 22 characters beside the nine of ".0x0101 =" and the final
// zero; a longer key would be cut short.
std::string bytesLine(const std::string& key, std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
    char head[32];
    std::snprintf(head, sizeof head, "%s.0x%04X =", key.c_str(), at);
    std::string line = head;
    for (std::uint8_t b : bytes) {
        // A space, two hex digits and the terminating zero fill these four bytes exactly.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    return line + "\n";
}

// An image's first 65 bytes: signature, MAC, and the LTM pair at 63-64.
std::vector<std::uint8_t> imageHead(std::uint8_t signature, std::uint8_t ltmLength, std::uint8_t ltmPointer) {
    std::vector<std::uint8_t> head(65, 0);
    head[0] = signature;
    // The loader puts these bytes into registers in little-endian order: 00 80 0F 37 read back as
    // 0x370F8000 at 0x11C, and 70 01 as 0x0170 in the low half of 0x118. Tests throughout this
    // suite compare with those two values, so they change together with this array.
    const std::uint8_t mac[] = {0x00, 0x80, 0x0F, 0x37, 0x70, 0x01};
    std::copy(std::begin(mac), std::end(mac), head.begin() + 1);
    // The length counts bytes but the pointer counts 16-bit words: length 24 is the size of
    // kLtmBlock, and pointer 0x90 is word 144, byte 0x120, where the tests place that block.
    head[63] = ltmLength;
    head[64] = ltmPointer;
    return head;
}

// Six little-endian 32-bit words for registers 0x0E0 to 0x0F4 in steps of four. The first, 06 0C
// 06 0C, becomes 0x0C060C06 at 0x0E0; the third becomes 0x04820711 at 0x0E8; the sixth becomes 2
// at 0x0F4.
const std::vector<std::uint8_t> kLtmBlock = {0x06, 0x0C, 0x06, 0x0C, 0x06, 0x0C, 0, 0, 0x11, 0x07, 0x82, 0x04,
                                             0xF8, 0x08, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};

// ---- description

TEST(UsbEthernetDescription, DefaultsAndWhereTheAdapterSits) {
    UsbEthernetHost host("");
    UsbEthernetAdapter& a = host.adapter();
    EXPECT_EQ(a.spec.vendor, 0x0424);
    EXPECT_EQ(a.spec.product, 0x1377);
    EXPECT_EQ(host.read(0x000), 0x13770000u);
    EXPECT_EQ(host.read(0x004), 0u);
    EXPECT_EQ(host.device().eeprom().size(), 512u);
    // Blank cells differ by memory: an unwritten EEPROM byte reads 0xFF, an unwritten OTP byte
    // 0x00. The OTP tests rely on this, since programming there can only turn zeros into ones.
    EXPECT_TRUE(std::ranges::all_of(host.device().eeprom(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::ranges::all_of(host.device().otp(), [](std::uint8_t b) { return b == 0x00; }));
    EXPECT_EQ(host.node().speed(), LinkSpeed::Super);
    EXPECT_EQ(host.node().description(), "USB 3.0 Gigabit Ethernet Adapter");
    EXPECT_EQ(host.node().driverKey()->substr(0, 38), "{4d36e972-e325-11ce-bfc1-08002be10318}");
    // Port chain 1-2-1 means port 1 of the hub at 1-2, so the hub must hand back this very node.
    EXPECT_EQ(host.tree().node("1-2")->device(1), &host.node());
    EXPECT_EQ(host.device().phy().link().speed, 0);  // negotiating
    // The link comes up on simulated time, so it stays at speed 0 until the clock is moved
    // forward; no real waiting takes place.
    clock().advance(3 * kSecond);
    EXPECT_EQ(host.device().phy().link().speed, 1000);

    // On a USB 2 half: high speed, unless the description says full.
    UsbEthernetHost usb2("", "1-1-2");
    EXPECT_EQ(usb2.node().speed(), LinkSpeed::High);
    UsbEthernetHost full("speed = full\n", "1-1-2");
    EXPECT_EQ(full.node().speed(), LinkSpeed::Full);
}

TEST(UsbEthernetDescription, KeysGiveIdentityChipMemoriesEndpointsAndPhy) {
    UsbEthernetHost host(
        "chip = 0x137A\nrevision = 2\nregister4 = 0x4010\nvid = 0x1234\ndid = 0x0200\n"
        "eeprom = 256\neeprom.0x0010 = 11 22\notp.0x01FF = 80\nendpoints = bulk_in, bulk_out\nremote_wake = no\n"
        "multi_frame = no\nkeyword.DrvCmdMode = 2\nkeyword.NetworkAddress = 02AABBCCDDEE\nphy_address = 3\n"
        "partner = 100fd\ndescription = Lab adapter\n");
    const UsbEthernetSpec& s = host.adapter().spec;
    // The chip ID fills the upper half of register 0 and the revision the lower half.
    EXPECT_EQ(host.read(0x000), 0x137A0002u);
    EXPECT_EQ(host.read(0x004), 0x4010u);
    // The vid key sets the vendor only. With no key for the product ID, that follows the chip key,
    // while did goes into the device release number checked below.
    EXPECT_EQ(s.vendor, 0x1234);
    EXPECT_EQ(s.product, 0x137A);  // the chip ID
    EXPECT_EQ(host.node().deviceDescriptor().bytes()[12], 0x00);  // bcdDevice 0x0200
    EXPECT_EQ(host.node().deviceDescriptor().bytes()[13], 0x02);
    ASSERT_EQ(host.device().eeprom().size(), 256u);
    EXPECT_EQ(host.device().eeprom()[0x11], 0x22);
    // 0x1FF is the last OTP cell; a line that reaches 0x200 is refused, as the fault cases show.
    EXPECT_EQ(host.device().otp()[0x1FF], 0x80);
    // Bit 7 of an endpoint address marks the direction to the host, which gives 0x81 for bulk in
    // and 0x02 for bulk out. Leaving interrupt_in out of the key removes 0x83.
    EXPECT_EQ(host.device().endpointAddresses(), (std::vector<std::uint8_t>{0x81, 0x02}));
    const std::vector<std::uint8_t> config = host.node().configurationDescriptor();
    // In the attributes byte of a configuration descriptor bit 7 is fixed at one and bit 5
    // announces remote wake, so 0x80 means that bit 5 is clear.
    EXPECT_EQ(config[7], 0x80);  // no remote wake
    // The configuration descriptor takes nine bytes and the interface descriptor follows it; byte
    // 4 of the latter is its endpoint count.
    EXPECT_EQ(config[9 + 4], 2);  // two endpoints
    ASSERT_EQ(s.keywords.size(), 2u);
    EXPECT_EQ(s.keywords[0].name, "DrvCmdMode");
    // A keyword value without the dword: prefix is kept as a string, even when it looks like a
    // number.
    EXPECT_EQ(std::get<std::string>(s.keywords[0].value), "2");
    EXPECT_EQ(s.phy.address, 3);
    EXPECT_EQ(host.node().description(), "Lab adapter");
    host.write(0x010, 1u << 4);
    EXPECT_EQ(host.read(0x010) & (1u << 4), 0u);  // no multi-frame support
}

TEST(UsbEthernetDescription, FaultsStopTheMachineWithTheirLine) {
    struct Case {
        std::string keys;
        std::string at;
        std::string message;
    };
    // Each row pairs description keys with a port chain, because some errors depend on where the
    // adapter sits: 1-2 is the SuperSpeed hub half and 1-1 the USB 2 half. The row with eeprom =
    // 128 puts two bytes at 0x7F; the first fits in the last cell and the second would land on
    // offset 128, one past the end.
    const Case cases[] = {
        {"colour = red\n", "1-2-1", "has no key 'colour'"},
        {"eeprom = 1024\n", "1-2-1", "eeprom must be 512, 256, 128 or none"},
        {"eeprom = none\neeprom.0x0000 = A5\n", "1-2-1", "without an EEPROM has no EEPROM contents"},
        {"eeprom = 128\neeprom.0x007F = A5 00\n", "1-2-1", "runs past the end"},
        {"otp.0x0200 = 01\n", "1-2-1", "runs past the end"},
        {"endpoints = bulk_in, isochronous\n", "1-2-1", "endpoints lists bulk_in, bulk_out and interrupt_in"},
        {"speed = warp\n", "1-2-1", "speed must be full, high or super"},
        {"speed = high\n", "1-2-1", "a USB 3 hub half has only SuperSpeed ports"},
        {"speed = super\n", "1-1-1", "only a USB 3 hub half has a SuperSpeed port"},
        {"chip = 0x10000\n", "1-2-1", "chip must be a number up to 65535"},
        {"remote_wake = maybe\n", "1-2-1", "remote_wake must be yes or no"},
        {"phy_model = 64\n", "1-2-1", "phy_model must be a number up to 63"},
        {"keyword.X = dword:0x100000000\n", "1-2-1", "dword: must be followed by a 32-bit number"},
        {"", "1-3", "at must be a port of a hub"},
        {"", "1-1-9", "the hub at 1-1 has no such port"},
        {"", "1-3-1", "no hub sits at 1-3"},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::string text = ethernetMachine(c.keys, c.at);
        EXPECT_EQ(Machine::fromText(text, "m.ini", {}, error), nullptr) << c.keys;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.keys << " gave " << error;
        // Searching backwards from position 0 can match only at the start, so this demands that
        // the message opens with the file name.
        EXPECT_EQ(error.rfind("m.ini:", 0), 0u) << error;
    }
    // Two devices on one port.
    std::string error;
    // The expected 11 counts lines of the whole text, so it moves if ethernetMachine starts to
    // write more or fewer lines ahead of the appended section.
    EXPECT_EQ(Machine::fromText(ethernetMachine("") + "[usb ethernet b]\nat = 1-2-1\n", "m.ini", {}, error), nullptr);
    EXPECT_NE(error.find("m.ini:11: port chain 1-2-1 is taken twice"), std::string::npos) << error;
}

// ---- vendor requests

TEST(UsbEthernetRequests, RegistersStatisticsAndLinkStatisticsElseStall) {
    UsbEthernetHost host("");
    host.write(0x070, 0xCAFEF00D);
    EXPECT_EQ(host.read(0x070), 0xCAFEF00Du);

    // 47 counters; the byte and LPI counters (7-9, 21-22, 26, 31-33, 45-46) wrap at 32 bits,
    // the others at 20.
    host.device().count(0, 0xFFFFF);
    // 0xFFFFF + 2 is 0x100001; cut to 20 bits, that leaves 1.
    host.device().count(0, 2);
    host.device().count(7, 0xFFFFFFFF);
    // This counter keeps all 32 bits: 0xFFFFFFFF + 3 wraps to 2.
    host.device().count(7, 3);
    // Bit 20 is set here, which a 20-bit counter would drop. It shows as 0x10 in the third byte of
    // counter 46.
    host.device().count(46, 0x100005);
    // 47 counters of four bytes each make 188.
    std::vector<std::uint8_t> stats(188);
    TransferResult r = host.control(0xC0, 0xA2, 0, stats);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    EXPECT_EQ(r.length, 188u);
    EXPECT_EQ(stats[0], 1);
    EXPECT_EQ(stats[7 * 4], 2);
    EXPECT_EQ(stats[46 * 4 + 2], 0x10);

    // Sixteen counters of four bytes make 64, so counter 15 starts at offset 60. Its lowest byte,
    // 0x04, comes first and its highest, 0x01, sits at 63.
    host.device().setLinkCounter(15, 0x01020304);
    std::vector<std::uint8_t> link(64);
    r = host.control(0xC0, 0xA3, 0, link);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    EXPECT_EQ(r.length, 64u);
    EXPECT_EQ(link[60], 0x04);
    EXPECT_EQ(link[63], 0x01);

    struct Refused {
        std::uint8_t type, request;
        std::size_t length;
    };
    // Each row breaks one condition: an unknown request, a read request sent as a write, a write
    // request sent as a read, a register write of two bytes, statistics sent as a write, and a
    // request type addressed to an interface instead of the device.
    for (const Refused& c : {Refused{0xC0, 0xA4, 4}, Refused{0x40, 0xA1, 4}, Refused{0xC0, 0xA0, 4},
                             Refused{0x40, 0xA0, 2}, Refused{0x40, 0xA2, 188}, Refused{0xC1, 0xA1, 4}}) {
        std::vector<std::uint8_t> data(c.length);
        EXPECT_EQ(host.control(c.type, c.request, 0x070, data).status, TransferStatus::Stall)
            << std::hex << int(c.type) << " " << int(c.request);
    }
    // The refused writes carried zeros for this same register, so the old value shows that a
    // stalled request changes nothing.
    EXPECT_EQ(host.read(0x070), 0xCAFEF00Du);
}

// ---- power-on, lite reset and the image loader

TEST(UsbEthernetLoader, ImageSourcesGiveMacAndLtm) {
    struct Case {
        std::string name;
        std::string memories;
        bool loaded;
        bool ltm;
    };
    const auto eepromImage = bytesLine("eeprom", 0, imageHead(0xA5, 24, 0x90)) + bytesLine("eeprom", 0x120, kLtmBlock);
    const auto otpFirst = "eeprom = none\n" + bytesLine("otp", 0, imageHead(0xF3, 24, 0x90)) + bytesLine("otp", 0x120, kLtmBlock);
    // The second image: image byte k at OTP 256 + k; its pointer counts words of the whole OTP.
    std::vector<std::uint8_t> second = imageHead(0, 24, 0xD0);
    // The second image has no signature byte of its own: 0xF7 at OTP 0 selects it. Dropping byte 0
    // makes image byte 1 the first element, which therefore goes to 257. Pointer 0xD0 is word 208
    // of the whole OTP, byte 0x1A0, where the block is placed.
    second.erase(second.begin());
    const auto otpSecond = bytesLine("otp", 0, {0xF7}) + bytesLine("otp", 257, second) + bytesLine("otp", 0x1A0, kLtmBlock);
    // A length of 23 instead of 24 leaves the LTM registers alone but still loads the MAC. In the
    // row where both memories hold a signature, the OTP has 0x02 as first MAC byte, so a loader
    // that preferred the OTP would show up in 0x11C.
    const Case cases[] = {
        {"EEPROM image", eepromImage, true, true},
        {"EEPROM image without LTM", bytesLine("eeprom", 0, imageHead(0xA5, 23, 0x90)), true, false},
        {"EEPROM blank, first OTP image", otpFirst, true, true},
        {"second OTP image", otpSecond, true, true},
        {"EEPROM signature wins over OTP", eepromImage + bytesLine("otp", 0, {0xF3, 0x02}), true, true},
        {"nothing", "", false, false},
        {"OTP not configured", bytesLine("otp", 0, {0x01, 0x02, 0x03}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbEthernetHost host(c.memories);
        if (c.loaded) {
            EXPECT_EQ(host.read(0x11C), 0x370F8000u);
            EXPECT_EQ(host.read(0x118) & 0xFFFF, 0x0170u);
        } else {
            // Without an image the address registers stay at all ones, which is how a test can
            // tell "nothing loaded" from any loaded address.
            EXPECT_EQ(host.read(0x11C), 0xFFFFFFFFu);
            EXPECT_EQ(host.read(0x118) & 0xFFFF, 0xFFFFu);
        }
        // Two bits tell of a loaded image, bit 12 of 0x010 and bit 9 of 0x040, and they must
        // agree.
        EXPECT_EQ((host.read(0x010) >> 12) & 1, c.loaded ? 1u : 0u);
        EXPECT_EQ((host.read(0x040) >> 9) & 1, c.loaded ? 1u : 0u);
        // Bit 8 of 0x084 follows the LTM block, not the image as a whole: an image with a wrong
        // block length loads its MAC and leaves this bit clear.
        EXPECT_EQ((host.read(0x084) >> 8) & 1, c.ltm ? 1u : 0u);
        EXPECT_EQ(host.read(0x0E0), c.ltm ? 0x0C060C06u : 0u);
        EXPECT_EQ(host.read(0x0E8), c.ltm ? 0x04820711u : 0u);
        EXPECT_EQ(host.read(0x0F4), c.ltm ? 2u : 0u);
    }
}

TEST(UsbEthernetLoader, LiteResetRestoresPowerOnValuesAndLoadsAgain) {
    UsbEthernetHost host(bytesLine("eeprom", 0, imageHead(0xA5, 0, 0)));
    // The address, the scratch value and the "loaded" bit are all changed first, so that each
    // later check can pass only if the reset or the loader put the value back.
    host.write(0x11C, 0x11111111);
    host.write(0x070, 0x5A5A5A5A);
    host.write(0x040, 0x200);  // clear "loaded"
    const std::uint32_t cfg = host.read(0x010);
    host.write(0x010, cfg | 0x2);
    // The reset takes simulated time: until kLiteResetTime has passed, bit 1 of 0x010 stays set
    // and bit 7 of 0x014, the ready bit, stays clear.
    EXPECT_EQ(host.read(0x010) & 0x2, 0x2u);
    EXPECT_EQ(host.read(0x014) & 0x80, 0u);
    host.write(0x070, 1);  // a MAC in reset takes nothing
    clock().advance(kLiteResetTime);
    EXPECT_EQ(host.read(0x010) & 0x2, 0u);
    EXPECT_EQ(host.read(0x014) & 0x80, 0x80u);
    // Zero proves two things: the reset wiped 0x5A5A5A5A, and the write of 1 made during the reset
    // was dropped, not held back and applied afterwards.
    EXPECT_EQ(host.read(0x070), 0u);
    EXPECT_EQ(host.read(0x11C), 0x370F8000u);
    EXPECT_EQ(host.read(0x040) & 0x200, 0x200u);

    host.device().setFault(UsbEthernetFault::LiteResetStuck);
    host.write(0x010, host.read(0x010) | 0x2);
    // A full second of simulated time; with the fault set, the reset bit must still be up and the
    // ready bit still down.
    clock().advance(100 * 10 * kMillisecond);
    EXPECT_EQ(host.read(0x010) & 0x2, 0x2u);
    EXPECT_EQ(host.read(0x014) & 0x80, 0u);
}

// Register 0x10 bit 0 runs the loader as at power-on and clears itself; nothing else is reset.
TEST(UsbEthernetLoader, ReloadBitLoadsTheImageAgainAndResetsNothing) {
    UsbEthernetHost host(bytesLine("eeprom", 0, imageHead(0xA5, 0, 0)));
    host.write(0x11C, 0x11111111);
    host.write(0x070, 0x5A5A5A5A);
    host.write(0x040, 0x200);  // clear "loaded"
    host.write(0x010, host.read(0x010) | 0x1);
    // The loader finishes within the write itself, so no clock step is needed before this read.
    EXPECT_EQ(host.read(0x010) & 0x1, 0u);
    EXPECT_EQ(host.read(0x014) & 0x80, 0x80u);  // no reset ran
    EXPECT_EQ(host.read(0x11C), 0x370F8000u);
    EXPECT_EQ(host.read(0x040) & 0x200, 0x200u);
    EXPECT_EQ(host.read(0x070), 0x5A5A5A5Au);
}

// ---- EEPROM controller

struct EepromSequences : UsbEthernetHost {
    using UsbEthernetHost::UsbEthernetHost;

    // The pins the EEPROM shares with LED outputs (0x10 bits 20-21) are released first.
    void releasePins() { write(0x010, read(0x010) & ~0x00300000u); }
    // Starts `command` and polls like the driver: at most 301 reads, bit 10 a failure.
    bool run(std::uint32_t command) {
        // Bit 10 clears when a one is written to it. A failure left over from an earlier command
        // would otherwise end the loop below at its first read.
        write(0x040, 0x400);
        write(0x040, command);
        for (int i = 0; i < 301; ++i) {
            const std::uint32_t v = read(0x040);
            // The failure bit has to be tested before the busy bit. A command that times out ends
            // with bit 31 clear and bit 10 set, so the other order would report it as a success.
            if (v & 0x400) return false;
            if (!(v & 0x80000000u)) return true;
        }
        // Still busy after 301 reads counts as a failure too.
        return false;
    }
    // A command word of the tools (write enable 0x20000000, ...), as the driver starts it.
    bool command(std::uint32_t word) { return run(0x80000000u | word); }
    // An empty result means that the command failed. A blank cell gives 0xFF, which is a valid
    // byte, so callers can tell the two apart.
    std::optional<std::uint8_t> readByte(std::uint16_t offset) {
        if (!run(0x80000000u | offset)) return std::nullopt;
        return static_cast<std::uint8_t>(read(0x044));
    }
    bool writeByte(std::uint16_t offset, std::uint8_t byte) {
        write(0x040, 0x400);
        // The data register must be filled before the command starts, since the command takes the
        // byte from there. 0xB0000000 is the busy bit 0x80000000 together with the write command
        // 0x30000000; the offset goes in the low bits.
        write(0x044, byte);
        return run(0xB0000000u | offset);
    }
};

TEST(UsbEthernetEeprom, WritesNeedTheLatchAndHoldBusyForTheirCycleAtAnySpeed) {
    for (const char* speed : {"super", "high", "full"}) {
        SCOPED_TRACE(speed);
        const bool super = std::string(speed) == "super";
        // The slower speeds need a port on the USB 2 half, because the SuperSpeed half refuses any
        // other speed when the description is read.
        EepromSequences host(std::string("speed = ") + speed + "\n", super ? "1-2-1" : "1-1-1");
        host.releasePins();
        // The write still reports success, since the controller raises no error for a latched-off
        // part. Only reading the byte back shows that nothing was stored.
        EXPECT_TRUE(host.writeByte(5, 0x42));  // no latch: the part ignores it
        EXPECT_EQ(host.readByte(5), 0xFF);

        ASSERT_TRUE(host.command(0x20000000));  // write enable
        const Nanos start = clock().now();
        EXPECT_TRUE(host.writeByte(5, 0x42));
        // Nothing here advances the clock by hand: the register transfers of the polling loop do
        // it. The 301 reads must therefore outlast the write cycle even at super speed.
        EXPECT_GE(clock().now() - start, kUsbEepromCycleTime);
        EXPECT_EQ(host.readByte(5), 0x42);
        EXPECT_EQ(host.device().eeprom()[5], 0x42);

        // The latch set above is still on, so the erase takes effect without another write enable.
        EXPECT_TRUE(host.command(0x60000000));  // erase all
        EXPECT_EQ(host.readByte(5), 0xFF);
        ASSERT_TRUE(host.command(0x10000000));  // write disable
        EXPECT_TRUE(host.writeByte(6, 0x00));
        EXPECT_EQ(host.readByte(6), 0xFF);
    }
}

// A lost cycle runs and ends as usual, without an error bit; the cells keep their bytes.
TEST(UsbEthernetEeprom, FaultHookLosesWriteCyclesSilently) {
    // The cell starts at 0x11, which is neither the byte written below nor the 0xFF of an erased
    // cell, so a write or an erase that got through could not go unnoticed.
    EepromSequences host("eeprom.0x0005 = 11\n");
    host.releasePins();
    ASSERT_TRUE(host.command(0x20000000));
    host.device().setFault(UsbEthernetFault::EepromWriteLost);
    const Nanos start = clock().now();
    EXPECT_TRUE(host.writeByte(5, 0x42));
    EXPECT_GE(clock().now() - start, kUsbEepromCycleTime);
    EXPECT_TRUE(host.command(0x60000000));  // erase all
    EXPECT_EQ(host.readByte(5), 0x11);
    // Passing false withdraws this one fault. The latch was set before the fault and is still on,
    // so the next write is stored without a new write enable.
    host.device().setFault(UsbEthernetFault::EepromWriteLost, false);
    EXPECT_TRUE(host.writeByte(5, 0x42));
    EXPECT_EQ(host.readByte(5), 0x42);
}

TEST(UsbEthernetEeprom, SmallerPartsAliasAbsentPartsTimeOutAndTheStatusBitsClearByOne) {
    EepromSequences small("eeprom = 256\n");
    small.releasePins();
    ASSERT_TRUE(small.command(0x20000000));
    ASSERT_TRUE(small.writeByte(0, 0x5A));
    EXPECT_EQ(small.readByte(256), 0x5A);  // offset 256 is offset 0 again
    // Aliasing works for writes as well: 256 + 3 is 259, which wraps to cell 3 of a 256-byte part.
    ASSERT_TRUE(small.writeByte(256 + 3, 0x33));
    EXPECT_EQ(small.readByte(3), 0x33);

    EepromSequences none("eeprom = none\n");
    none.releasePins();
    EXPECT_EQ(none.read(0x040) & 0x400, 0x400u);  // the loader found no part
    EXPECT_EQ(none.readByte(0), std::nullopt);
    // Busy clear and bit 10 set show that the controller itself gave up; readByte did not merely
    // run out of reads.
    EXPECT_EQ(none.read(0x040) & 0x80000400u, 0x400u);
    none.write(0x040, 0x400);
    EXPECT_EQ(none.read(0x040) & 0x400, 0u);

    // Chip 0x1377 drives LEDs on the EEPROM's pins until 0x10 bits 20-21 are cleared; either bit.
    for (std::uint32_t pins : {0x00100000u, 0x00200000u}) {
        EepromSequences host("");
        // Exactly one of the two pin bits is left set on each pass, so each is shown to block the
        // EEPROM alone.
        host.write(0x010, (host.read(0x010) & ~0x00300000u) | pins);
        EXPECT_EQ(host.readByte(0), std::nullopt);
    }
    // This chip reads its EEPROM without releasePins.
    EepromSequences other("chip = 0x1374\n");
    EXPECT_EQ(other.readByte(0), 0xFF);
}

TEST(UsbEthernetEeprom, ReloadRunsTheLoaderAndContentsPersist) {
    EepromSequences host("");
    host.releasePins();
    ASSERT_TRUE(host.command(0x20000000));
    const std::vector<std::uint8_t> head = imageHead(0xA5, 0, 0);
    // The signature and the six MAC bytes take offsets 0 to 6, which is enough for the loader to
    // accept the image; the other cells keep 0xFF.
    for (std::size_t i = 0; i < 7; ++i) ASSERT_TRUE(host.writeByte(static_cast<std::uint16_t>(i), head[i]));
    // Writing cells does not touch the address registers. They change only when the loader runs.
    EXPECT_EQ(host.read(0x11C), 0xFFFFFFFFu);
    host.write(0x040, 0x400);
    // Clearing the "loaded" bit first means that the bit seen below can come only from this
    // reload.
    host.write(0x040, 0x200);
    ASSERT_TRUE(host.run(0xF0000000));  // reload
    EXPECT_EQ(host.read(0x040) & 0x200, 0x200u);
    EXPECT_EQ(host.read(0x11C), 0x370F8000u);

    // A new power-on of the machine on the same state reads what was written.
    std::string error;
    // The new machine is given the state folder of the first one, so the EEPROM contents come from
    // there and not from the description.
    auto again = Machine::fromText(ethernetMachine(""), "again", host.machine().folder() / "state", error);
    ASSERT_TRUE(again) << error;
    installMachine(std::move(again));
    UsbEthernetController& d = *machine().usb().ethernet("a")->controller;
    // Offset 4 holds the fourth MAC byte, since the signature takes offset 0.
    EXPECT_EQ(d.eeprom()[4], 0x37);
    EXPECT_EQ(d.peekRegister(0x11C), 0x370F8000u);
}

// ---- OTP controllers

struct OtpHost : UsbEthernetHost {
    using UsbEthernetHost::UsbEthernetHost;
    // The word controller's command, polled as the driver does.
    std::uint32_t command(std::uint32_t word) {
        write(0x900, word);
        // The status is read before it is acknowledged: writing 0x80 clears the completion and
        // error bits, and a caller could no longer see them afterwards.
        const std::uint32_t status = read(0x904);
        write(0x904, 0x80);
        return status;
    }
};

TEST(UsbEthernetOtp, RegisterFourChoosesTheController) {
    struct Case {
        std::uint32_t register4;
        bool word;
    };
    // The choice is no plain threshold: 0x22 selects the word controller, 0x23 and 0x1FF the byte
    // controller, and 0x4010 the word controller again.
    for (const Case c : {Case{0x22, true}, Case{0x4010, true}, Case{0x23, false}, Case{0, false}, Case{0x1FF, false}}) {
        SCOPED_TRACE(c.register4);
        char keys[64];
        std::snprintf(keys, sizeof keys, "register4 = 0x%X\notp.0x0004 = 11 22 33 44\n", c.register4);
        OtpHost host(keys);
        // Read mode in either controller's terms, then offset 4.
        host.write(0x900, 0x02000000);
        host.write(0x1000, 0);  // byte controller: power up
        host.write(0x1004, 0);
        // The same addresses mean different things to each controller. To the byte controller
        // 0x1004 and 0x1008 take the high and low part of the offset. To the word controller they
        // lie in a window where OTP offset n appears at 0x1000 + n, and these writes are
        // programming attempts that read mode ignores.
        host.write(0x1008, 4);
        host.write(0x1020, 1);
        host.write(0x1028, 1);
        if (c.word) {
            // Offset 4 is read straight from the window, as one little-endian word made of 11 22
            // 33 44.
            EXPECT_EQ(host.read(0x1004), 0x44332211u);
        } else {
            EXPECT_EQ(host.read(0x1018), 0x11u);
            EXPECT_EQ(host.read(0x1030) & 1, 0u);
        }
    }
}

TEST(UsbEthernetOtp, WordControllerModesProgrammingAndErrors) {
    OtpHost host("register4 = 0x22\notp.0x0010 = 0F\n");
    EXPECT_EQ(host.read(0x904), 0u);
    // Programming outside program mode changes nothing and sets an error bit.
    host.write(0x1010, 0xF0);
    // The test asks only for some bit in 8 to 11, so the model may choose which error bit it sets.
    EXPECT_NE(host.read(0x904) & 0xF00, 0u);
    host.write(0x904, 0x80);
    EXPECT_EQ(host.read(0x904), 0u);
    EXPECT_EQ(host.device().otp()[0x10], 0x0F);

    // Read mode: completion bit 2, no error; the data.
    EXPECT_EQ(host.command(0x02000000) & 0xF05, 0x4u);
    EXPECT_EQ(host.read(0x1010), 0x0000000Fu);
    EXPECT_EQ(host.read(0x904) & 0xF01, 0u);

    // Program mode: bits 1 or 7 and bit 2; programming only sets bits.
    const std::uint32_t status = host.command(0x06000002);
    EXPECT_EQ(status & 0xF01, 0u);
    EXPECT_NE(status & 0x4, 0u);
    EXPECT_NE(status & 0x82, 0u);
    // The cell holds 0x0F from the description, and 0x0F combined with 0xF0 gives 0xFF.
    host.write(0x1010, 0x000000F0);
    // Done means bit 0 clear and bit 7 set, within 13001 reads.
    ASSERT_TRUE(host.poll(0x904, 0x81, 0x80, 13001));
    EXPECT_EQ(host.read(0x904) & 0xF00, 0u);
    // Without this acknowledgement bit 7 would still be up and the next poll could end on the old
    // completion.
    host.write(0x904, 0x80);
    host.write(0x1010, 0x00000001);  // clearing bits is lost
    ASSERT_TRUE(host.poll(0x904, 0x81, 0x80, 13001));
    EXPECT_EQ(host.device().otp()[0x10], 0xFF);
    // The zero bytes of a programmed word leave their cells as they were.
    EXPECT_EQ(host.device().otp()[0x11], 0x00);

    // Power down: bits 1 and 2 clear; reading then is an error.
    EXPECT_EQ(host.command(0x01000000) & 0x7, 0u);
    EXPECT_EQ(host.read(0x1010), 0u);
    EXPECT_NE(host.read(0x904) & 0xF00, 0u);
    // A command word the controller does not know: an error bit.
    host.write(0x904, 0);
    host.write(0x900, 0x00000003);
    EXPECT_NE(host.read(0x904) & 0xF00, 0u);

    // Programmed cells must reach the stored state as well as the model's memory. The blob's name
    // contains the adapter's name, a.
    BlobRead saved = host.machine().machine().state().load("usb-ethernet-a-otp");
    ASSERT_EQ(saved.status, BlobRead::Status::Found);
    EXPECT_EQ(saved.bytes[0x10], 0xFF);

    // A defective cell: the word is reported programmed with the stuck bit clear.
    host.device().setOtpBitsStuckClear(0x13, 0x80);
    host.write(0x904, 0);
    EXPECT_EQ(host.command(0x06000002) & 0xF01, 0u);
    host.write(0x904, 0x80);
    host.write(0x1010, 0xFF000000);
    ASSERT_TRUE(host.poll(0x904, 0x81, 0x80, 13001));
    EXPECT_EQ(host.read(0x904) & 0xF00, 0u);
    EXPECT_EQ(host.device().otp()[0x13], 0x7F);

    host.device().setFault(UsbEthernetFault::OtpStuck);
    host.write(0x900, 0x02000000);
    // With the fault set, busy bit 0 never clears, so the poll must run out of reads.
    EXPECT_FALSE(host.poll(0x904, 0x1, 0x0, 50));
}

TEST(UsbEthernetOtp, ByteControllerReadsAndProgramsWhilePoweredUp) {
    OtpHost host("otp.0x0101 = 0C\n");
    auto go = [&](std::uint16_t offset, std::optional<std::uint8_t> program) {
        // The offset is split over two registers: 0x101 gives 1 in the high one and 1 in the low
        // one. A byte to program goes into 0x1010 before 0x1024 selects programming, otherwise
        // 0x1020 selects reading. Writing 0x1028 starts either, and bit 0 of 0x1030 stays set
        // until it is finished.
        host.write(0x1004, offset >> 8);
        host.write(0x1008, offset & 0xFF);
        if (program) {
            host.write(0x1010, *program);
            host.write(0x1024, 8);
        } else {
            host.write(0x1020, 1);
        }
        host.write(0x1028, 1);
        EXPECT_TRUE(host.poll(0x1030, 1, 0, 3201));
    };
    // Powered down at power-on: refused.
    go(0x101, 0x30);
    // In 0x102C a 2 means stored and a 1 means that the cell does not match the byte asked for.
    // For a refused attempt it matters only that it is not 2.
    EXPECT_NE(host.read(0x102C), 2u);
    EXPECT_EQ(host.device().otp()[0x101], 0x0C);

    host.write(0x1000, 0);  // power up (command word bit 24 clear)
    host.write(0x1014, 1);
    go(0x101, std::nullopt);
    EXPECT_EQ(host.read(0x1018) & 0xFF, 0x0Cu);
    go(0x101, 0x3C);  // the bits already set, and two more
    EXPECT_EQ(host.read(0x102C), 2u);
    // The cell holds 0x3C, and programming 0x01 can only add a bit, giving 0x3D. That differs from
    // 0x01, hence result 1, yet the added bit stays.
    go(0x101, 0x01);  // a bit that would have to clear: the result shows it
    EXPECT_EQ(host.read(0x102C), 1u);
    EXPECT_EQ(host.device().otp()[0x101], 0x3D);

    // A defective cell: its stuck bit stays clear, yet the result says stored.
    host.device().setOtpBitsStuckClear(0x1FF, 0x04);
    // 0x5F without the stuck bit 0x04 is 0x5B.
    go(0x1FF, 0x5F);
    EXPECT_EQ(host.read(0x102C), 2u);
    EXPECT_EQ(host.device().otp()[0x1FF], 0x5B);
}

// ---- MII port and the bridge's page-4 block

std::uint16_t miiRead(UsbEthernetHost& host, unsigned address, unsigned reg) {
    // The command word carries the PHY address from bit 11, the register from bit 6, and the start
    // bit 0, which reads as one until the cycle ends. Register 19 at address 16 gives 0x8000 +
    // 0x4C0 + 1 = 0x84C1. The data may be read only after the poll.
    host.write(0x120, address << 11 | reg << 6 | 1);
    EXPECT_TRUE(host.poll(0x120, 1, 0, 4));
    return static_cast<std::uint16_t>(host.read(0x124));
}
void miiWrite(UsbEthernetHost& host, unsigned address, unsigned reg, std::uint16_t value) {
    // The value has to be in the data register before the command starts the cycle. The command is
    // as for a read, with bit 1 added to make it a write.
    host.write(0x124, value);
    host.write(0x120, address << 11 | reg << 6 | 3);
    EXPECT_TRUE(host.poll(0x120, 1, 0, 4));
}

TEST(UsbEthernetMii, CyclesReachThePhyAndAddressSixteenIsTheBridgeWithRegisterFour) {
    UsbEthernetHost host("");
    EXPECT_EQ(miiRead(host, 1, 2), 0x0007);  // OUI 00-80-0F
    EXPECT_EQ(miiRead(host, 1, 3), 0xC130);  // model 0x13, revision 0
    EXPECT_EQ(miiRead(host, 2, 2), 0xFFFF);  // nobody at 2
    miiWrite(host, 1, 31, 4);
    EXPECT_EQ(miiRead(host, 1, 31), 4);
    EXPECT_EQ(miiRead(host, 16, 2), 0xFFFF);  // register 4 is 0: address 16 is the PHY bus's

    // The mcu line describes two neighbouring bytes, 0x13 at 0x080B and 0x77 at 0x080C. The PHY is
    // moved to address 3, so answers from it and from the bridge at 16 cannot be confused.
    UsbEthernetHost bridged("register4 = 0x4010\nphy_address = 3\nmcu.0x080B = 13 77\n");
    // Page 4 must be selected before the block can be used. After that register 16 opens access,
    // 17 takes the address and 19 returns the byte.
    miiWrite(bridged, 16, 31, 4);
    miiWrite(bridged, 16, 16, 0x80);     // access enable
    miiWrite(bridged, 16, 17, 0x080B);   // XDATA address: device ID, high byte
    EXPECT_EQ(miiRead(bridged, 16, 19), 0x13);
    miiWrite(bridged, 16, 17, 0x080C);
    EXPECT_EQ(miiRead(bridged, 16, 19), 0x77);
    miiWrite(bridged, 16, 17, 0x080D);
    EXPECT_EQ(miiRead(bridged, 16, 19), 0x00);  // nothing described there
    EXPECT_EQ(miiRead(bridged, 3, 31), 0);  // the PHY's page is its own
    EXPECT_EQ(miiRead(bridged, 3, 2), 0x0007);

    // The bridge's page-4 cable test register tests the PHY's cable; the result is on the PHY's
    // page 1.
    miiWrite(bridged, 16, 29, 0x8000);
    // Bit 15 starts the test and reads as one while it runs. The link is down for that time, and
    // two seconds on the simulated clock are enough to finish.
    EXPECT_EQ(miiRead(bridged, 16, 29) & 0x8000, 0x8000);
    EXPECT_FALSE(bridged.device().phy().link().up);
    clock().advance(2 * kSecond);
    EXPECT_EQ(miiRead(bridged, 16, 29) & 0x8000, 0);
    miiWrite(bridged, 3, 31, 1);
    EXPECT_EQ(miiRead(bridged, 3, 24), 0x1111);
    EXPECT_EQ(miiRead(bridged, 3, 25), 0x0303);
}

TEST(UsbEthernetMii, PhyResetThroughTheBridgeAndStuckFaults) {
    UsbEthernetHost host("");
    // A page other than 0 serves as a marker: reading 0 later proves that the PHY was really
    // reset.
    miiWrite(host, 1, 31, 2);
    host.write(0x014, host.read(0x014) | 0x10);
    EXPECT_EQ(host.read(0x014) & 0x10, 0x10u);
    // Both conditions must hold in one read: reset bit 4 gone and ready bit 7 set.
    const std::optional<int> reads = host.poll(0x014, 0x90, 0x80, 100000);
    ASSERT_TRUE(reads);
    EXPECT_EQ(miiRead(host, 1, 31), 0);  // the PHY is back at its power-on values

    host.device().setFault(UsbEthernetFault::PhyResetStuck);
    host.write(0x014, 0x10);
    clock().advance(50 * 10 * kMillisecond);
    EXPECT_EQ(host.read(0x014) & 0x10, 0x10u);
    host.device().clearFaults();

    host.device().setFault(UsbEthernetFault::MiiStuck);
    // The read cycle for register 2 of PHY 1 is written by hand, because miiRead expects its poll
    // to succeed and would fail the test here.
    host.write(0x120, 1 << 11 | 2 << 6 | 1);
    EXPECT_FALSE(host.poll(0x120, 1, 0, 4));
    host.device().clearFaults();

    UsbEthernetHost absent("");
    absent.device().setFault(UsbEthernetFault::PhyAbsent);
    // The cycle still completes, as miiRead checks. An absent PHY shows only in the all-ones data,
    // just like an address where nobody answers.
    EXPECT_EQ(miiRead(absent, 1, 2), 0xFFFF);
}

// ---- table port, enable bits, interrupt status

TEST(UsbEthernetRegisters, TablePortHoldsVlanAndHashWords) {
    UsbEthernetHost host("");
    auto access = [&](std::uint32_t index, std::uint32_t command, std::uint32_t value) {
        // Index and value have to be in place before the command goes to 0x028, where 1 writes the
        // table and 0 reads it. Bit 31 of 0x024 reports completion, awaited for at most 11 reads.
        host.write(0x024, 1);
        host.write(0x02C, index);
        host.write(0x030, value);
        host.write(0x028, command);
        return host.poll(0x024, 0x80000000u, 0x80000000u, 11).has_value();
    };
    EXPECT_TRUE(access(3, 1, 0x10));         // VLAN word 3
    EXPECT_TRUE(access(128 + 15, 1, 0xABCD));  // hash word 15
    // The read-back passes 0 as value, which overwrites 0x030 first, so the 0x10 found there must
    // come from the table and not from the earlier write.
    EXPECT_TRUE(access(3, 0, 0));
    EXPECT_EQ(host.read(0x030), 0x10u);
    EXPECT_TRUE(access(143, 0, 0));
    EXPECT_EQ(host.read(0x030), 0xABCDu);
    // The hash words end at 128 + 15 = 143, so 144 is the first index without a word.
    EXPECT_FALSE(access(144, 0, 0));  // no such word: never done
}

TEST(UsbEthernetRegisters, EnableBitsSetStoppedBitsWhenTurnedOff) {
    struct Case {
        std::uint16_t address;
        std::uint32_t enable, stopped;
    };
    // The registers come in two layouts: 0x104 and 0x108 use bit 0 for enable and bit 1 for
    // stopped, while 0x0C0 and 0x0C4 use bits 31 and 20.
    for (const Case c : {Case{0x104, 1u << 0, 1u << 1}, Case{0x108, 1u << 0, 1u << 1},
                         Case{0x0C0, 1u << 31, 1u << 20}, Case{0x0C4, 1u << 31, 1u << 20}}) {
        SCOPED_TRACE(c.address);
        UsbEthernetHost host("");
        EXPECT_EQ(host.read(c.address) & (c.enable | c.stopped), c.stopped);  // stopped at power-on
        host.write(c.address, c.enable | c.stopped);                       // on, and clear stopped
        EXPECT_EQ(host.read(c.address) & (c.enable | c.stopped), c.enable);
        host.write(c.address, c.enable);  // a 0 leaves stopped alone, a 1 rewritten is no change
        EXPECT_EQ(host.read(c.address) & (c.enable | c.stopped), c.enable);
        // Only the change of enable from one to zero raises the stopped bit.
        host.write(c.address, 0);
        EXPECT_EQ(host.read(c.address) & (c.enable | c.stopped), c.stopped);
        // Enable is already off, so this write is no new stop: it clears the stopped bit and
        // leaves both at zero.
        host.write(c.address, c.stopped);
        EXPECT_EQ(host.read(c.address) & (c.enable | c.stopped), 0u);
    }
}

TEST(UsbEthernetRegisters, InterruptStatusClearsByOneAndEachRiseSendsAWord) {
    UsbEthernetHost host("");
    std::vector<std::uint8_t> word(4);
    EXPECT_EQ(host.node().dataTransfer(0x83, word).status, TransferStatus::Timeout);  // naks
    host.device().raiseInterrupt(1u << 15);
    EXPECT_EQ(host.read(0x00C), 1u << 15);
    TransferResult r = host.node().dataTransfer(0x83, word);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    EXPECT_EQ(r.length, 4u);
    // Bit 15 is 0x00008000, sent with the lowest byte first.
    EXPECT_EQ(word, (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x00}));
    host.device().raiseInterrupt(1u << 15);  // no rise: no word
    EXPECT_EQ(host.node().dataTransfer(0x83, word).status, TransferStatus::Timeout);
    // Zeros clear nothing in this register; a bit goes away only when a one is written to it.
    host.write(0x00C, 0);
    EXPECT_EQ(host.read(0x00C), 1u << 15);
    host.write(0x00C, 1u << 15);
    EXPECT_EQ(host.read(0x00C), 0u);

    // Data for the host rises bit 12; a PHY interrupt rises bit 17.
    const std::uint8_t frame[] = {1, 2, 3};
    // Bit 15 was cleared above, so the next word holds bit 12 alone in its second byte: 0x1000
    // gives 0x10 there.
    host.device().receive(frame);
    EXPECT_EQ(host.node().dataTransfer(0x83, word).status, TransferStatus::Ok);
    EXPECT_EQ(word[1], 0x10);
}

// ---- endpoints

TEST(UsbEthernetEndpoints, BulkOutTakesTransfersAndUnknownEndpointsStall) {
    UsbEthernetHost host("");
    std::vector<std::uint8_t> out = {9, 8, 7, 6};
    const Nanos start = clock().now();
    TransferResult r = host.node().dataTransfer(0x02, out);
    EXPECT_EQ(r.status, TransferStatus::Ok);
    EXPECT_EQ(r.length, 4u);
    // The transfer must cost exactly the time computed for four bytes at super speed.
    EXPECT_EQ(clock().now() - start, dataTransferTime(LinkSpeed::Super, 4));
    std::vector<std::uint8_t> none;
    // A transfer of zero bytes is recorded as an entry of its own, neither dropped nor merged with
    // its neighbours.
    host.node().dataTransfer(0x02, none);
    host.node().dataTransfer(0x02, out);
    EXPECT_EQ(host.device().takeSent(), (std::vector<std::vector<std::uint8_t>>{out, {}, out}));
    // takeSent hands the list over and empties it.
    EXPECT_TRUE(host.device().takeSent().empty());

    std::vector<std::uint8_t> in(3);
    EXPECT_EQ(host.node().dataTransfer(0x85, in).status, TransferStatus::Stall);
    // A stalled transfer is logged all the same.
    EXPECT_EQ(host.tree().transferLog().back().endpoint, 0x85);
}

// ---- fault hooks

TEST(UsbEthernetFaults, RegisterAccessesFailAsPlanned) {
    struct Case {
        RegisterFailure failure;
        TransferStatus status;
        std::uint32_t length;
    };
    // Two rows report Ok and yet bring fewer than four bytes, so a caller that looks only at the
    // status would take them for good reads. That is why the length is checked as well.
    const Case cases[] = {
        {RegisterFailure::Stall, TransferStatus::Stall, 0},     {RegisterFailure::Gone, TransferStatus::NoDevice, 0},
        {RegisterFailure::Timeout, TransferStatus::Timeout, 0}, {RegisterFailure::NoAnswer, TransferStatus::Ok, 0},
        {RegisterFailure::TwoBytes, TransferStatus::Ok, 2},
    };
    for (const Case& c : cases) {
        UsbEthernetHost host("");
        // The failure is planned for one access that matches both the request and the register;
        // the accesses to 0x070 below do not match and so do not use it up.
        host.device().failRegisterAccess(c.failure, 1, 0xA1, 0x000);
        std::vector<std::uint8_t> data(4);
        host.write(0x070, 1);  // another register, another request: untouched
        EXPECT_EQ(host.read(0x070), 1u);
        const TransferResult r = host.control(0xC0, 0xA1, 0x000, data);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(host.read(0x000), 0x13770000u);  // once
        // A write that fails leaves the register as it was.
        host.device().failRegisterAccess(c.failure, 1, 0xA0);
        std::vector<std::uint8_t> value = {2, 0, 0, 0};
        EXPECT_EQ(host.control(0x40, 0xA0, 0x070, value).status, c.status);
        // The old value must survive even for the failures whose status is Ok.
        EXPECT_EQ(host.read(0x070), 1u);
    }
}

TEST(UsbEthernetFaults, UnplugAndReplugPowerOnAnew) {
    UsbEthernetHost host("");
    std::vector<UsbTreeEvent> events;
    host.tree().setWatcher([&](UsbNode& n, UsbTreeEvent e) {
        if (&n == &host.node()) events.push_back(e);
    });
    host.write(0x070, 7);
    // The address is noted now because the replugged device has to be given a different one.
    const std::uint8_t address = host.node().address();
    host.tree().unplug(host.adapter());
    EXPECT_FALSE(host.node().present());
    EXPECT_EQ(host.tree().node("1-2")->device(1), nullptr);
    std::vector<std::uint8_t> data(4);
    EXPECT_EQ(host.control(0xC0, 0xA1, 0x070, data).status, TransferStatus::NoDevice);
    host.tree().replug(host.adapter());
    EXPECT_TRUE(host.node().present());
    EXPECT_NE(host.node().address(), address);
    // The 7 written before the unplug is gone: the registers are back at their power-on values.
    EXPECT_EQ(host.read(0x070), 0u);
    EXPECT_EQ(events, (std::vector<UsbTreeEvent>{UsbTreeEvent::Left, UsbTreeEvent::Arrived}));
}

// ---- the built-in machine

TEST(UsbEthernetBuiltIn, AnAdapterAtSuperSpeedBelowTheQh17xxWithAFullImage) {
    TestMachine m(kDefaultMachine);
    ASSERT_TRUE(m.ok()) << m.error();
    // This chain is fixed by the built-in description; if the adapter moves to another port there,
    // it has to change here too.
    UsbNode* node = m.machine().usb().node("1-8-1");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->ethernet(), nullptr);
    EXPECT_EQ(node->speed(), LinkSpeed::Super);
    UsbEthernetController& d = *node->ethernet()->controller;
    EXPECT_EQ(d.peekRegister(0x11C), 0x370F8000u);  // 00-80-0F-37-70-01
    EXPECT_EQ(d.peekRegister(0x118) & 0xFFFF, 0x0170u);
    EXPECT_EQ(d.peekRegister(0x084) & 0x100, 0x100u);
    // This equals the first word of kLtmBlock, so the built-in image carries an LTM block as well
    // as a MAC.
    EXPECT_EQ(d.peekRegister(0x0E0), 0x0C060C06u);
    const auto& keywords = node->ethernet()->spec.keywords;
    ASSERT_EQ(keywords.size(), 1u);
    EXPECT_EQ(keywords[0].name, "DrvCmdMode");
    EXPECT_EQ(std::get<std::string>(keywords[0].value), "2");
}

}  // namespace
}  // namespace sim::test
