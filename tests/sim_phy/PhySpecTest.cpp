// The PHY keys of a machine description, and those of the partner's traffic on the wire: its
// traffic, script and capture.

#include <gtest/gtest.h>

#include <fstream>

#include "sim/phy/Phy.h"
#include "sim/phy/PhySpec.h"
#include "tests/support/ProgramRun.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wraps the entries in a minimal section and reads them into `spec`. It does not reset `spec`, so
// a second call works on top of the first one's values; tests that need defaults clear it
// themselves.
bool parse(std::string_view entries, PhySpec& spec, IniError& error) {
    const std::string text = "[pcie nic]\nat = 1:0.0\n" + std::string(entries);
    auto doc = IniDocument::parse(text, error);
    EXPECT_TRUE(doc) << error.message;
    // A text that is not valid INI has already failed the test above, but execution goes on, so
    // `doc` is checked again before it is dereferenced.
    return doc && parsePhySpec(doc->sections()[0], spec, error);
}

TEST(PhySpec, DefaultsAreTheInternalPhyAndAGigabitSwitchPort) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("", spec, error));
    EXPECT_EQ(spec.oui, 0x00800Fu);
    EXPECT_EQ(spec.model, 0x13);
    EXPECT_EQ(spec.revision, 0);
    EXPECT_EQ(spec.address, 1);
    EXPECT_TRUE(spec.cable);
    // 1000 Mb/s comes in full duplex alone; the partner key has no 1000hd.
    EXPECT_EQ(spec.partner, kPartner10Half | kPartner10Full | kPartner100Half | kPartner100Full | kPartner1000Full);
}

TEST(PhySpec, ReadsEveryKeyAndLeavesTheOthersToTheSection) {
    PhySpec spec;
    IniError error;
    // Key and list names match in any case, blanks around list items are dropped, and the OUI
    // accepts lower-case digits. Revision 15 and address 31 are the highest values allowed.
    ASSERT_TRUE(parse("PHY_OUI = 00-10-a1\nphy_model = 0x22\nphy_revision = 15\nphy_address = 31\n"
                      "partner = 100FD, pause , asym_pause,eee\n",
                      spec, error))
        << error.message;
    EXPECT_EQ(spec.oui, 0x0010A1u);
    EXPECT_EQ(spec.model, 0x22);
    EXPECT_EQ(spec.revision, 15);
    EXPECT_EQ(spec.address, 31);
    EXPECT_TRUE(spec.cable);
    // The list replaces the default abilities instead of adding to them: 10 and 1000 Mb/s are
    // gone.
    EXPECT_EQ(spec.partner, kPartner100Full | kPartnerPause | kPartnerAsymPause | kPartnerEee);

    // Any key starting with "mcu." is claimed here in either case. Whether the address is usable
    // is decided later, when the section is parsed.
    for (const char* key : {"phy_oui", "Phy_Model", "phy_revision", "phy_address", "PARTNER", "mcu.0x950", "MCU.12"}) {
        EXPECT_TRUE(isPhyKey(key)) << key;
    }
    // Near misses must stay with the section: a shared prefix such as phy_id or a missing dot as
    // in mcu_0x950 is not enough.
    for (const char* key : {"at", "phy", "phy_id", "partners", "mcu", "mcu_0x950"}) EXPECT_FALSE(isPhyKey(key)) << key;
}

// Microcontroller bytes from their address on; a later entry overwrites an earlier one.
TEST(PhySpec, McuBytesFillTheMicrocontrollersMemory) {
    PhySpec spec;
    IniError error;
    // The entries apply in order: 04 01 02 fills 0x0950 to 0x0952, then 03 replaces the 01 at
    // 0x0951. A single byte at 0xFFFF is the last that fits.
    ASSERT_TRUE(parse("mcu.0x080B = 16 07\nMCU.0x0950 = 04 01 02\nmcu.0x0951 = 03\nmcu.0xFFFF = AA\n", spec, error))
        << error.message;
    EXPECT_EQ(spec.mcu, (std::map<std::uint16_t, std::uint8_t>{
                            {0x080B, 0x16}, {0x080C, 0x07}, {0x0950, 0x04}, {0x0951, 0x03}, {0x0952, 0x02}, {0xFFFF, 0xAA}}));
}

TEST(PhySpec, OuiAsNumberAndNoCable) {
    PhySpec spec;
    IniError error;
    // As a number the OUI has its first byte highest, so 0x008083 means 00-80-83. `none` clears
    // both the cable and the abilities.
    ASSERT_TRUE(parse("phy_oui = 0x008083\npartner = None\n", spec, error)) << error.message;
    EXPECT_EQ(spec.oui, 0x008083u);
    EXPECT_FALSE(spec.cable);
    EXPECT_EQ(spec.partner, 0u);

    // A later description of a plugged partner brings the cable back.
    ASSERT_TRUE(parse("partner = 10hd\n", spec, error));
    EXPECT_TRUE(spec.cable);
    EXPECT_EQ(spec.partner, kPartner10Half);
}

// Every case has to fail, and the error has to carry both the line of the entry and the text that
// explains it.
TEST(PhySpec, BadValuesNameTheirLine) {
    struct Case {
        const char* entry;
        const char* message;
    };
    const Case cases[] = {
        {"phy_oui = 00-80", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 00-80:0F", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 0G-80-0F", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 0x1000000", "phy_oui must be three bytes such as 00-80-0F"},
        {"phy_oui = 02-80-0F", "the two lowest bits of its first byte are not part of a PHY identifier"},
        {"phy_oui = 0x01800F", "the two lowest bits of its first byte are not part of a PHY identifier"},
        {"phy_model = 64", "phy_model must be a number up to 63"},
        {"phy_model = -1", "phy_model must be a number up to 63"},
        {"phy_revision = 0x10", "phy_revision must be a number up to 15"},
        {"phy_address = 32", "phy_address must be a number up to 31"},
        {"phy_address =", "phy_address must be a number up to 31"},
        {"partner = 1000hd", "partner lists 10hd, 10fd, 100hd, 100fd, 1000fd, pause, asym_pause, eee and forced, or is none"},
        {"partner = 100fd,,pause", "partner lists"},
        {"partner =", "partner lists"},
        {"partner = 100fd, none", "partner = none stands alone"},
        {"partner = pause, eee", "partner offers no speed (no cable: partner = none)"},
        {"mcu.0x950 = 4", "mcu.ADDRESS = hexadecimal bytes expected"},
        {"mcu.0x950 =", "mcu.ADDRESS = hexadecimal bytes expected"},
        {"mcu.x = 04", "mcu.ADDRESS = hexadecimal bytes expected"},
        {"mcu.0xFFFF = 01 02", "'mcu.0xFFFF' runs past the end of the microcontroller's 64 KB"},
        {"mcu.0x10000 = 01", "runs past the end of the microcontroller's 64 KB"},
    };
    for (const Case& c : cases) {
        PhySpec spec;
        IniError error;
        EXPECT_FALSE(parse(std::string("; a PHY\n") + c.entry + "\n", spec, error)) << c.entry;
        EXPECT_EQ(error.line, 4) << c.entry;
        // The expected text may be any part of the message, so some cases give just its beginning.
        EXPECT_NE(error.message.find(c.message), std::string::npos) << c.entry << ": " << error.message;
    }
}

TEST(WireSpec, DefaultsAndEveryKey) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("", spec, error));
    EXPECT_EQ(spec.wire.traffic, PartnerTraffic::None);
    EXPECT_EQ(spec.wire.hostMac, (MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_TRUE(spec.wire.capture.empty());
    EXPECT_TRUE(spec.wire.script.empty());

    // Without the reset, values from the first parse could pass for ones read here.
    spec = {};
    ASSERT_TRUE(parse("Traffic = HOST\nhost_ip = 10.1.2.254\nhost_mac = 02:AB:cd:00:00:01\ncapture = out/w.pcap\n"
                      "partner = 100fd, Forced\n",
                      spec, error))
        << error.message;
    EXPECT_EQ(spec.wire.traffic, PartnerTraffic::Host);
    EXPECT_EQ(spec.wire.hostIp, (std::array<std::uint8_t, 4>{10, 1, 2, 254}));
    EXPECT_EQ(spec.wire.hostMac, (MacAddress{0x02, 0xAB, 0xCD, 0x00, 0x00, 0x01}));
    EXPECT_EQ(spec.wire.capture, "out/w.pcap");
    // `forced` is accepted because exactly one speed and duplex goes with it.
    EXPECT_EQ(spec.partner, kPartner100Full | kPartnerForced);
    for (const char* key : {"traffic", "HOST_IP", "host_mac", "script", "capture"}) EXPECT_TRUE(isPhyKey(key)) << key;

    // Both modes have to parse without a host_ip. The check after the loop sees the last one,
    // loopback.
    for (const char* mode : {"none", "loopback"}) {
        spec = {};
        ASSERT_TRUE(parse(std::string("traffic = ") + mode + "\n", spec, error)) << error.message;
    }
    EXPECT_EQ(spec.wire.traffic, PartnerTraffic::Loopback);
}

// Besides malformed values this covers keys that depend on each other: traffic = host needs
// host_ip, and host_ip needs traffic = host. A script must be a regular file, since reading a
// device such as /dev/zero would never end.
TEST(WireSpec, BadValuesNameTheirLine) {
    const struct {
        const char* entry;
        const char* message;
    } cases[] = {
        {"traffic = bridge", "traffic must be none, loopback or host"},
        {"traffic =", "traffic must be none, loopback or host"},
        {"traffic = host", "traffic = host needs host_ip"},
        {"host_ip = 10.0.0.1", "host_ip is the address of traffic = host"},
        {"host_mac = 02-00-00-00-00", "host_mac must be a unicast MAC address such as 02-00-00-00-00-0A"},
        {"host_mac = 02-00-00:00-00-0A", "host_mac must be a unicast MAC address"},
        {"host_mac = 01-00-5E-00-00-01", "host_mac must be a unicast MAC address"},
        {"capture =", "capture names the pcap file to write"},
        {"script =", "script names a file of timed frames"},
        {"script = no-such-script.txt", "cannot read script no-such-script.txt: No such file or directory"},
        {"script = /dev/zero", "script /dev/zero is not a file"},
        {"partner = 100fd, 100hd, forced", "a forced partner has one speed and duplex and nothing else"},
        {"partner = 100fd, pause, forced", "a forced partner has one speed and duplex and nothing else"},
        {"partner = forced", "partner offers no speed"},
        {"partner = 100fd, fixed", "partner lists 10hd, 10fd, 100hd, 100fd, 1000fd, pause, asym_pause, eee and forced"},
    };
    for (const auto& c : cases) {
        PhySpec spec;
        IniError error;
        EXPECT_FALSE(parse(std::string("; a PHY\n") + c.entry + "\n", spec, error)) << c.entry;
        // This holds for the dependent keys too: a missing host_ip is reported at the line of the
        // traffic entry, the one that requires it.
        EXPECT_EQ(error.line, 4) << c.entry;
        EXPECT_NE(error.message.find(c.message), std::string::npos) << c.entry << ": " << error.message;
    }
    // Wrong counts of parts, an empty part, 256, letters and a four-digit part are malformed. The
    // well-formed ones are refused because they are not unicast host addresses: 0.x, loopback,
    // multicast and broadcast.
    const char* addresses[] = {"192.168.1", "192.168.1.256", "192.168.1.1.1", "192.168..1", "a.b.c.d", "0.1.2.3",
                               "127.0.0.1", "224.0.0.1", "255.255.255.255", "192.168.1.0010", " "};
    for (const char* address : addresses) {
        PhySpec spec;
        IniError error;
        // traffic = host is given as well, so the complaint is about the address itself and not
        // about a host_ip without its mode.
        EXPECT_FALSE(parse(std::string("traffic = host\nhost_ip = ") + address + "\n", spec, error)) << address;
        EXPECT_EQ(error.message, "host_ip must be a unicast IPv4 address such as 192.168.1.10") << address;
    }
}

// The machine's own address on the adapter, which the host's IP stand-in gives its interface.
TEST(PhySpec, TheAdaptersOwnAddress) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("", spec, error));
    // No address is the default, and `none` below returns to that state after one has been set.
    EXPECT_FALSE(spec.ip);
    ASSERT_TRUE(parse("IP = 192.0.2.10/24\n", spec, error)) << error.message;
    ASSERT_TRUE(spec.ip);
    EXPECT_EQ(spec.ip->address, (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    EXPECT_EQ(spec.ip->prefixLength, 24);
    // 1 and 30 are the ends of the permitted prefix range; 0 and 31 are among the rejected values
    // below.
    ASSERT_TRUE(parse("ip = 10.0.0.1/1\n", spec, error)) << error.message;
    EXPECT_EQ(spec.ip->prefixLength, 1);
    ASSERT_TRUE(parse("ip = None\n", spec, error)) << error.message;
    EXPECT_FALSE(spec.ip);
    ASSERT_TRUE(parse("ip = 10.0.0.1/30\n", spec, error)) << error.message;
    EXPECT_EQ(spec.ip->prefixLength, 30);
    EXPECT_TRUE(isPhyKey("ip"));
    // Besides the prefix range this covers a missing or empty prefix, trailing characters, a
    // prefix with a leading zero, and addresses that are incomplete or not unicast.
    for (const char* value : {"192.0.2.10", "192.0.2.10/0", "192.0.2.10/31", "192.0.2.10/", "192.0.2.10/2x",
                              "192.0.2/24", "192.0.2.256/24", "127.0.0.1/8", "224.0.0.1/4", "0.1.2.3/8", "",
                              "/24", "192.0.2.10/024"}) {
        IniError bad;
        EXPECT_FALSE(parse(std::string("ip = ") + value + "\n", spec, bad)) << value;
        EXPECT_EQ(bad.message, "ip must be A.B.C.D/N with N from 1 to 30, or none") << value;
        EXPECT_EQ(bad.line, 3) << value;
    }
}

class WireScript : public ::testing::Test {
protected:
    // The script in a file of the test's own folder, named by the section.
    bool parseScript(const std::string& lines, PhySpec& spec, IniError& error) {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // written and closed before parse() opens it.
        std::ofstream(folder.path() / "s.txt") << lines;
        return parse("host_mac = 02-00-00-00-00-0B\nscript = " + (folder.path() / "s.txt").string() + "\n", spec, error);
    }
    // GoogleTest creates a new fixture object for each test, so each gets its own TempFolder
    // object.
    keltra_test::TempFolder folder{"wire-script"};
};

// The partner sends the script's frames at their times, the built-in kinds built as a wake test
// needs them; a frame due before the link is up is lost like any other, and link_drop takes the
// link down for its time, after which it negotiates again.
TEST_F(WireScript, TheStepsRunAtTheirTimes) {
    PhySpec spec;
    IniError error;
    // The script also exercises the syntax: both comment signs, an empty line, a carriage return
    // at a line's end, leading blanks and a keyword in capitals.
    ASSERT_TRUE(parseScript("# wake frames\n"
                            "1000 00 80 0F 16 07 01 02 00 00 00 00 0B 88 B5 01\n"
                            "\n"
                            "2500 00 80 0F 16 07 01 02 00 00 00 00 0B 88 B5 02\r\n"
                            "  3000 magic 00-80-0F-16-07-01\n"
                            "; bytes 0-5 and 12-13 of 16 chosen\n"
                            "3500 pattern 3F 30 / 00 80 0F 16 07 01 AA BB CC DD EE FF 08 00 12 34\n"
                            "4000 LINK_DROP 500\n",
                            spec, error))
        << error.message;
    // Comments and the empty line produce no step: two raw frames, one magic, one pattern and the
    // link drop remain.
    ASSERT_EQ(spec.wire.script.size(), 5u);

    Clock clock;
    Phy phy(spec, clock);
    std::vector<std::pair<Nanos, Bytes>> got;
    // The receiver is in place before the clock moves. It notes the arrival time and cuts off the
    // 4 FCS bytes, so the expected frames are written without them.
    phy.wire().setReceiver([&](std::span<const std::uint8_t> f) { got.emplace_back(clock.now(), Bytes(f.begin(), f.end() - 4)); });
    // Stops between the pattern at 3500 ms and the link drop at 4000 ms. The frame due at 1000 ms
    // falls before the link is up.
    clock.advance(3600 * kMillisecond);
    Bytes magic = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x08, 0x42};
    // Six FF bytes and 16 copies of the address follow the 14-byte header: 14 + 6 + 96 = 116
    // bytes, so this frame needs no padding.
    magic.insert(magic.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) magic.insert(magic.end(), {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01});
    Bytes first = {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x88, 0xB5, 0x02};
    first.resize(60);
    // Mask 3F 30 has bits 0 to 5 and 12 to 13 set, lowest bit first, and those bytes are copied
    // from the pattern. The source address is host_mac instead of AA to FF, and the unselected 12
    // 34 arrive inverted as ED CB, so a match can rest on the chosen bytes alone.
    Bytes pattern = {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x08, 0x00, 0xED, 0xCB};
    pattern.resize(60);
    // Times: 672 ns for a short frame at 1000 Mb/s; the magic packet's 116 + 4 bytes take 1120.
    const std::vector<std::pair<Nanos, Bytes>> expected = {
        {2500 * kMillisecond + 672, first}, {3000 * kMillisecond + 1120, magic}, {3500 * kMillisecond + 672, pattern}};
    // Comparing the whole list also proves that the 1000 ms frame never arrived. The times count 8
    // bytes of preamble and 12 of gap at 8 ns a byte: (64 + 20) * 8 = 672 and (120 + 20) * 8 =
    // 1120.
    EXPECT_EQ(got, expected);

    clock.advance(400 * kMillisecond + 1);  // 4000 ms and a little
    EXPECT_FALSE(phy.link().up);
    // The clock stood 1 ns past 4000 ms, so this ends 1 ns before the 500 ms drop and the new
    // negotiation are over. The last nanosecond below must bring the link up.
    clock.advance(500 * kMillisecond + kAutoNegotiationTime - 2);
    EXPECT_FALSE(phy.link().up);
    clock.advance(1);
    EXPECT_TRUE(phy.link().up);  // at 6500 ms
    // The link has now come up a second time: after power-on and after the drop.
    EXPECT_EQ(phy.linkGeneration(), 2u);
}

TEST_F(WireScript, BadLinesNameTheFileAndLine) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"magic 00-80-0F-16-07-01", "a line is a time in milliseconds, then frame bytes in hexadecimal"},
        {"1000", "a line is a time in milliseconds"},
        {"-5 link_drop", "a line is a time in milliseconds"},
        {"1000 magic 00-80-0F", "magic takes a MAC address such as 00-80-0F-16-07-01"},
        {"1000 pattern FF", "pattern takes a mask and up to 9014 pattern bytes in hexadecimal"},
        {"1000 pattern 01 02 / 00", "the pattern's mask selects bytes past its end"},
        {"1000 00 11 22", "a frame is 14 to 9014 bytes in hexadecimal (without FCS)"},
        {"1000 frame 00 11", "a frame is 14 to 9014 bytes"},
        {"1000 link_drop soon", "link_drop takes the milliseconds the link stays down"},
    };
    for (const auto& c : cases) {
        PhySpec spec;
        IniError error;
        EXPECT_FALSE(parseScript(std::string("# first\n2000 link_drop\n") + c.line + "\n", spec, error)) << c.line;
        // Two positions are reported: error.line is the line of the script key in the description,
        // and the message carries the line within the script.
        EXPECT_EQ(error.line, 4) << c.line;
        const std::string where = "script " + (folder.path() / "s.txt").string() + ":3: ";
        // rfind with position 0 matches at the very start and nowhere else, so the message has to
        // begin with the file and line.
        EXPECT_EQ(error.message.rfind(where + c.message, 0), 0u) << c.line << ": " << error.message;
    }
    PhySpec spec;
    IniError error;
    // One byte over the limit of 9014.
    Bytes jumbo(9015, 0x11);
    std::string line = "1000";
    // to_string writes 0x11 in decimal, and "17" is a valid pair of hexadecimal digits as well.
    // The number of bytes is what matters here, not their value.
    for (std::uint8_t b : jumbo) line += " " + std::to_string(b);
    EXPECT_FALSE(parseScript(line + "\n", spec, error));
    EXPECT_NE(error.message.find("a frame is 14 to 9014 bytes"), std::string::npos) << error.message;
}

}  // namespace
}  // namespace sim
