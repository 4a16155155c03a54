// The wire's keys of a machine description: the partner's traffic, its script and the capture,
// read with the rest of an adapter's section; and the machine that stops on a bad one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/phy/Phy.h"
#include "tests/sim/ScopedEnv.h"
#include "tests/support/ProgramRun.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads wire keys from small machine descriptions and checks the resulting PhySpec, the error text
// and the line it names. The WireSpec tests hand entries straight to parse, which puts them in a
// one-adapter section; WireScript first writes a script file and has the section name it, then
// runs the parsed steps on a Phy under a virtual clock. WireMachine goes through the environment
// instead: describe writes the description and points the variables at it, and has to come before
// the machine() call that reads it.
bool parse(std::string_view entries, PhySpec& spec, IniError& error) {
    const std::string text = "[pcie nic]\nat = 1:0.0\n" + std::string(entries);
    auto doc = IniDocument::parse(text, error);
    EXPECT_TRUE(doc) << error.message;
    return doc && parsePhySpec(doc->sections()[0], spec, error);
}

TEST(WireSpec, DefaultsAndEveryKey) {
    PhySpec spec;
    IniError error;
    ASSERT_TRUE(parse("", spec, error));
    EXPECT_EQ(spec.wire.traffic, PartnerTraffic::None);
    EXPECT_EQ(spec.wire.hostMac, (MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_TRUE(spec.wire.capture.empty());
    EXPECT_TRUE(spec.wire.script.empty());

    // A fresh spec, so nothing checked below can be left over from the first parse.
    spec = {};
    // Keys and values are given in mixed case, and the MAC with colons and both cases of
    // hexadecimal digit, to show that none of this matters.
    ASSERT_TRUE(parse("Traffic = HOST\nhost_ip = 10.1.2.254\nhost_mac = 02:AB:cd:00:00:01\ncapture = out/w.pcap\n"
                      "partner = 100fd, Forced\n",
                      spec, error))
        << error.message;
    EXPECT_EQ(spec.wire.traffic, PartnerTraffic::Host);
    EXPECT_EQ(spec.wire.hostIp, (std::array<std::uint8_t, 4>{10, 1, 2, 254}));
    EXPECT_EQ(spec.wire.hostMac, (MacAddress{0x02, 0xAB, 0xCD, 0x00, 0x00, 0x01}));
    EXPECT_EQ(spec.wire.capture, "out/w.pcap");
    // Compared whole rather than bit by bit: a speed left over from the default would fail here.
    EXPECT_EQ(spec.partner, kPartner100Full | kPartnerForced);
    for (const char* key : {"traffic", "HOST_IP", "host_mac", "script", "capture"}) EXPECT_TRUE(isPhyKey(key)) << key;

    // Both modes must parse without host_ip. Loopback comes last because the check after the loop
    // sees the spec of the last pass.
    for (const char* mode : {"none", "loopback"}) {
        spec = {};
        ASSERT_TRUE(parse(std::string("traffic = ") + mode + "\n", spec, error)) << error.message;
    }
    EXPECT_EQ(spec.wire.traffic, PartnerTraffic::Loopback);
}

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
        {"partner = 100fd, 100hd, forced", "a forced partner has one speed and duplex and nothing else"},
        {"partner = 100fd, pause, forced", "a forced partner has one speed and duplex and nothing else"},
        {"partner = forced", "partner offers no speed"},
        {"partner = 100fd, fixed", "partner lists 10hd, 10fd, 100hd, 100fd, 1000fd, pause, asym_pause, eee and forced"},
    };
    for (const auto& c : cases) {
        PhySpec spec;
        IniError error;
        EXPECT_FALSE(parse(std::string("; a PHY\n") + c.entry + "\n", spec, error)) << c.entry;
        EXPECT_EQ(error.line, 4) << c.entry;
        // A substring is enough, so the table can give just the start of a long message, as the
        // later host_mac cases do.
        EXPECT_NE(error.message.find(c.message), std::string::npos) << c.entry << ": " << error.message;
    }
    // Each address breaks one rule: too few parts, a part above 255, too many parts, an empty
    // part, letters, network 0, loopback, multicast, broadcast, a part of four digits, and a blank
    // value.
    const char* addresses[] = {"192.168.1", "192.168.1.256", "192.168.1.1.1", "192.168..1", "a.b.c.d", "0.1.2.3",
                               "127.0.0.1", "224.0.0.1", "255.255.255.255", "192.168.1.0010", " "};
    for (const char* address : addresses) {
        PhySpec spec;
        IniError error;
        EXPECT_FALSE(parse(std::string("traffic = host\nhost_ip = ") + address + "\n", spec, error)) << address;
        EXPECT_EQ(error.message, "host_ip must be a unicast IPv4 address such as 192.168.1.10") << address;
    }
}

class WireScript : public ::testing::Test {
protected:
    // The script in a file of the test's own folder, named by the section.
    bool parseScript(const std::string& lines, PhySpec& spec, IniError& error) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before parse opens it.
        std::ofstream(folder.path() / "s.txt") << lines;
        return parse("host_mac = 02-00-00-00-00-0B\nscript = " + (folder.path() / "s.txt").string() + "\n", spec, error);
    }
    keltra_test::TempFolder folder{"wire-script"};
};

// The partner sends the script's frames at their times, the built-in kinds built as a wake test
// needs them; a frame due before the link is up is lost like any other, and link_drop takes the
// link down for its time, after which it negotiates again.
TEST_F(WireScript, TheStepsRunAtTheirTimes) {
    PhySpec spec;
    IniError error;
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
    // Two byte frames, magic, pattern and link_drop make five; comments and the blank line make no
    // step.
    ASSERT_EQ(spec.wire.script.size(), 5u);

    Clock clock;
    Phy phy(spec, clock);
    std::vector<std::pair<Nanos, Bytes>> got;
    // The last four bytes are the FCS, cut off so that the expected frames can be written without
    // it.
    phy.wire().setReceiver([&](std::span<const std::uint8_t> f) { got.emplace_back(clock.now(), Bytes(f.begin(), f.end() - 4)); });
    // Past the pattern at 3500 ms but short of the drop at 4000 ms. The frame due at 1000 ms falls
    // within auto-negotiation and is lost.
    clock.advance(3600 * kMillisecond);
    // A header of 14 bytes, six of 0xFF and 16 copies of the address: 14 + 6 + 96 = 116 bytes.
    Bytes magic = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x08, 0x42};
    magic.insert(magic.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) magic.insert(magic.end(), {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01});
    Bytes first = {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x88, 0xB5, 0x02};
    first.resize(60);
    // The mask counts from the lowest bit: 3F selects bytes 0-5, and 30 selects bits 4 and 5 of
    // the second byte, so bytes 12-13. Bytes 6-11 are not selected and hold host_mac instead of AA
    // to FF; the unselected bytes 14-15 are inverted, 12 34 becoming ED CB, so that a filter
    // comparing them would not match.
    Bytes pattern = {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x08, 0x00, 0xED, 0xCB};
    pattern.resize(60);
    // Times: 672 ns for a short frame at 1000 Mb/s; the magic packet's 116 + 4 bytes take 1120.
    const std::vector<std::pair<Nanos, Bytes>> expected = {
        {2500 * kMillisecond + 672, first}, {3000 * kMillisecond + 1120, magic}, {3500 * kMillisecond + 672, pattern}};
    EXPECT_EQ(got, expected);

    clock.advance(400 * kMillisecond + 1);  // 4000 ms and a little
    EXPECT_FALSE(phy.link().up);
    // From 4000 ms + 1 ns this reaches 1 ns before the end of the drop and the negotiation after
    // it, the last moment the link is down.
    clock.advance(500 * kMillisecond + kAutoNegotiationTime - 2);
    EXPECT_FALSE(phy.link().up);
    clock.advance(1);
    EXPECT_TRUE(phy.link().up);  // at 6500 ms
    // The link has come up twice: after power-on and after the drop.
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
        // The error carries the line of the script key in the description; the script's own line
        // is in the message text.
        EXPECT_EQ(error.line, 4) << c.line;
        const std::string where = "script " + (folder.path() / "s.txt").string() + ":3: ";
        EXPECT_EQ(error.message.rfind(where + c.message, 0), 0u) << c.line << ": " << error.message;
    }
    PhySpec spec;
    IniError error;
    // One byte over the limit of 9014.
    Bytes jumbo(9015, 0x11);
    std::string line = "1000";
    // 0x11 is written in decimal as 17, which also reads as a two-digit hexadecimal byte, so the
    // length is the only fault.
    for (std::uint8_t b : jumbo) line += " " + std::to_string(b);
    EXPECT_FALSE(parseScript(line + "\n", spec, error));
    EXPECT_NE(error.message.find("a frame is 14 to 9014 bytes"), std::string::npos) << error.message;
}

class WireMachine : public ::testing::Test {
protected:
    // machine() is shared by the whole process; resetting it before and after keeps a test from
    // meeting a machine built from another description.
    void SetUp() override { resetMachine(); }
    void TearDown() override { resetMachine(); }
    fs::path describe(const std::string& text) {
        const fs::path ini = folder.path() / "m.ini";
        std::ofstream(ini) << text;
        env.set("KELTRA_SIM_MACHINE", ini.c_str()).set("KELTRA_SIM_STATE", (folder.path() / "state").c_str());
        return ini;
    }
    keltra_test::TempFolder folder{"wire-machine"};
    ScopedEnv env;
};

// A bad value of a wire key stops the machine like any fault of its description; a capture that
// cannot be written stops it when the adapter powers on.
TEST_F(WireMachine, BadKeysStopTheMachine) {
    describe("[pcie nic]\nat = 1:0.0\ntraffic = bridge\n");
    // The statement runs in a child process, so its exit leaves this one running and the next
    // description can be tried in the same test.
    EXPECT_EXIT(machine(), ::testing::ExitedWithCode(kMachineFailureExit),
                "^keltra-sim: .*m\\.ini:3: traffic must be none, loopback or host\n$");
    describe("[pcie nic]\nat = 1:0.0\n\nscript = " + (folder.path() / "none.txt").string() + "\n");
    EXPECT_EXIT(machine(), ::testing::ExitedWithCode(kMachineFailureExit),
                "^keltra-sim: .*m\\.ini:4: cannot read script .*none\\.txt: No such file or directory\n$");
    // The folder "no" is not created, so the file cannot be opened. The value itself is well
    // formed, which is why the message names the description without a line.
    describe("[pcie nic]\nat = 1:0.0\ncapture = " + (folder.path() / "no" / "w.pcap").string() + "\n");
    EXPECT_EXIT(machine().pcie(), ::testing::ExitedWithCode(kMachineFailureExit),
                "^keltra-sim: .*m\\.ini: cannot write capture .*w\\.pcap: .*\n$");
}

// The manual's worked example: an adapter with a loopback partner and a capture file. A frame the
// controller's MAC sends is on the wire twice, out and back, and tcpdump reads both.
TEST_F(WireMachine, LoopbackAdapterWithACapture) {
    // The capture path is relative and ends up in the current directory, where tcpdump is pointed
    // to below.
    TestMachine m("[pcie lab]\nat = 3:0.0\npartner = 1000fd, pause\ntraffic = loopback\ncapture = lab.pcap\n");
    ASSERT_TRUE(m.ok()) << m.error();
    Wire& wire = m.machine().pcie().controller("lab")->phy().wire();
    Bytes back;
    wire.setReceiver([&](std::span<const std::uint8_t> f) { back.assign(f.begin(), f.end()); });
    // The link must be up first, or the frame would be lost.
    clock().advance(kAutoNegotiationTime);
    // Just a header, 14 bytes; padding to 60 and the FCS make the 64 that come back.
    const Bytes frame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x88, 0xB5};
    wire.transmit(frame);
    clock().advance(kMillisecond);
    EXPECT_EQ(back.size(), 64u);

    // The machine is still alive here, so the frames must be in the file without waiting for the
    // capture to be closed.
    const keltra_test::ProgramRun run = keltra_test::runProgram(
        "/usr/bin/tcpdump", {"-r", (fs::current_path() / "lab.pcap").string(), "-e", "-n"}, folder.path());
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::string line = "00:80:0f:16:07:01 > 02:00:00:00:00:0a, ethertype Unknown (0x88b5), length 64";
    const std::size_t first = run.output.find(line);
    ASSERT_NE(first, std::string::npos) << run.output;
    // Searching from one past the first match finds the returned copy, which prints the same line
    // because loopback leaves the addresses as they were.
    EXPECT_NE(run.output.find(line, first + 1), std::string::npos) << run.output;
}

}  // namespace
}  // namespace sim
