// `/ping` and `/el` of the real program over the PCIe adapter's wire, the capture read by tcpdump:
// the partner a small host that answers, nobody, or a loopback plug.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using keltra_test::ProgramRun;

// One PCIe adapter, MAC 00-80-0F-16-07-01, its wire captured; `keys` add to its section.
std::string oneAdapter(const std::string& keys) {
    // `keys` comes last, so its lines belong to the adapter's section. It may also open further
    // sections, but only after this adapter's own keys.
    return "[machine]\nadministrator = yes\n"
           "[pcie p0]\nat = 1:0.0\neeprom.0 = A5 00 80 0F 16 07 01 00 00 00 00\ncapture = p0.pcap\n" + keys;
}

const std::string kHost = "traffic = host\nhost_ip = 192.0.2.1\nip = 192.0.2.10/24\n";
const std::string kDetected =
    "Waiting for device arrival...\nDevice detected - \"VID\":\"1055\",\"PID\":\"0001\",\"Mac\":\"00:80:0F:16:07:01\"\n"
    "Pinging...\n";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by the whole match, so overlapping matches are not counted: "aa" is found twice in
    // "aaaa". `what` must not be empty, or the position would stand still and the loop would not
    // end.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class LanPingWire : public testing::Test {
protected:
    ProgramRun run(const std::vector<std::string>& args, const std::string& machine) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the program starts.
        std::ofstream(folder.path() / "machine.ini") << machine;
        return keltra_test::runKeltraConnect(args, folder.path(), folder.path() / "machine.ini");
    }
    // The capture as tcpdump prints it, every header checked ("bad" or "wrong" when one is not).
    std::string capture(const std::string& name = "p0.pcap") {
        // -n keeps addresses numeric, -vv makes tcpdump check and report checksums, and -x adds
        // the hexadecimal bytes that the payload checks search for.
        const ProgramRun dump =
            keltra_test::runProgram("/usr/bin/tcpdump", {"-r", (folder.path() / name).string(), "-vv", "-n", "-x"},
                                    folder.path());
        EXPECT_EQ(dump.status, 0) << dump.errors;
        EXPECT_EQ(dump.output.find("bad"), std::string::npos) << dump.output;
        EXPECT_EQ(dump.output.find("wrong"), std::string::npos) << dump.output;
        return dump.output;
    }
    std::string log() { return keltra_test::readFileText(folder.path() / "KeltraConnect.log"); }

    keltra_test::TempFolder folder{"lan-ping-wire"};
};

TEST_F(LanPingWire, AHostThatAnswersIsPingedOncePerPassAfterOneResolution) {
    const ProgramRun r = run({"/ping", "192.0.2.1"}, oneAdapter(kHost));
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    // The program makes three passes, so a success is printed three times.
    EXPECT_TRUE(r.output.starts_with(kDetected + repeat("Pinged 192.0.2.1 successfully.\n", 3))) << r.output;
    const std::string wire = capture();
    // The answer to the first request is kept, so the two later passes need no ARP.
    EXPECT_EQ(count(wire, "ARP, Ethernet (len 6), IPv4 (len 4), Request who-has 192.0.2.1 tell 192.0.2.10"), 1u) << wire;
    EXPECT_EQ(count(wire, "Reply 192.0.2.1 is-at 02:00:00:00:00:0a"), 1u) << wire;
    EXPECT_EQ(count(wire, "IP (tos 0x0, ttl 10, id "), 3u) << wire;
    EXPECT_EQ(count(wire, "192.0.2.10 > 192.0.2.1: ICMP echo request"), 3u) << wire;
    EXPECT_EQ(count(wire, "192.0.2.1 > 192.0.2.10: ICMP echo reply"), 3u) << wire;
    EXPECT_EQ(count(wire, ", length 40"), 6u) << wire;  // 8 bytes of ICMP header and 32 of data
    // The 32 bytes of 0x45, in each request and reply.
    EXPECT_GE(count(wire, "4545 4545 4545 4545"), 12u) << wire;
}

TEST_F(LanPingWire, AnAddressNobodyHasIsAskedForThreeTimesAPass) {
    const ProgramRun r = run({"/ping", "192.0.2.99"}, oneAdapter(kHost));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, kDetected + repeat("ERROR: There was no reply to pings \n", 3) +
                            "Ping Operation Failed,error 0x7000\n");
    const std::string wire = capture();
    // Three passes with three requests each make nine.
    EXPECT_EQ(count(wire, "Request who-has 192.0.2.99 tell 192.0.2.10"), 9u) << wire;
    EXPECT_EQ(count(wire, "ICMP"), 0u) << wire;
}

TEST_F(LanPingWire, TextsThatAreNotAddressesPutNothingOnTheWire) {
    for (const char* text : {"192.0.2.256", "192.0.2.1.1", "0.0.2.1", "192.0.2.0001", "host"}) {
        const ProgramRun r = run({"/ping", text}, oneAdapter(kHost));
        EXPECT_EQ(r.status, 255) << text;
        // The error text has no line break, so the three passes run together on one line with the
        // final message.
        EXPECT_EQ(r.output, kDetected + repeat("ERROR: ***Invalid IP address.***", 3) +
                                "Ping Operation Failed,error 0x7000\n")
            << text;
        const std::string wire = capture();
        // tcpdump puts " > " between source and destination of an IP packet but not in its ARP
        // lines, so ARP needs the check of its own.
        EXPECT_EQ(wire.find(" > "), std::string::npos) << text << wire;
        EXPECT_EQ(wire.find("ARP"), std::string::npos) << text << wire;
    }
}

TEST_F(LanPingWire, TheLoopbackTestPassesOnlyThroughAPlug) {
    // With a plug the adapter receives what it sends. Three passes with one datagram out and one
    // in make six, each 52 bytes long: 20 of IP header and 32 of data.
    const ProgramRun plug = run({"/el"}, oneAdapter("traffic = loopback\nip = 192.0.2.10/24\n"));
    EXPECT_EQ(plug.status, 0) << plug.output;
    EXPECT_EQ(plug.output, kDetected + "External LoopBack success.\n\n");
    const std::string wire = capture();
    // Each pass: the datagram out to the made-up neighbour and back in, protocol 0, 32 bytes.
    EXPECT_EQ(count(wire, "proto Options (0), length 52)"), 6u) << wire;
    EXPECT_EQ(count(wire, "192.0.2.10 > 192.0.2.22:  ip-proto-0 32"), 6u) << wire;
    EXPECT_EQ(count(wire, "ARP"), 0u) << wire;

    // A host that answers pings is no substitute for a plug, since it does not send the datagram
    // back. kHost already sets `ip`, so the key is added for the silent partner alone.
    for (const std::string& partner : {std::string("traffic = none\n"), kHost}) {
        const ProgramRun r = run({"/el"}, oneAdapter(partner + (partner == kHost ? "" : "ip = 192.0.2.10/24\n")));
        EXPECT_EQ(r.status, 255) << partner;
        EXPECT_EQ(r.output, kDetected + "External LoopBack Failed,error 0x7000\n") << partner;
        // Three tries a pass, each one datagram out.
        EXPECT_EQ(count(capture(), "192.0.2.10 > 192.0.2.22:  ip-proto-0 32"), 9u) << partner;
    }
}

TEST_F(LanPingWire, WithoutACableTheLinkIsDownAfterThreePolls) {
    const ProgramRun r = run({"/ping", "192.0.2.1"}, oneAdapter("partner = none\nip = 192.0.2.10/24\n"));
    EXPECT_EQ(r.status, 255);
    // No reply error is printed, unlike with an address nobody answers for: the link check fails
    // first and no ping is tried. The cause appears in the log.
    EXPECT_EQ(r.output, kDetected + "Ping Operation Failed,error 0x7000\n");
    EXPECT_NE(log().find("Link is down: 0x7000"), std::string::npos) << log();
    EXPECT_EQ(capture().find(" > "), std::string::npos);
}

TEST_F(LanPingWire, TwoAdaptersEachPingFromTheirOwnAddress) {
    const std::string machine =
        oneAdapter(kHost) +
        "[pcie p1]\nat = 2:0.0\neeprom.0 = A5 00 80 0F 16 07 02 00 00 00 00\ncapture = p1.pcap\n"
        "traffic = host\nhost_ip = 198.51.100.1\nip = 198.51.100.10/24\n";
    // /id 1 picks the second adapter, whose network holds the destination, so p0 carries no IP
    // packet.
    const ProgramRun r = run({"/ping", "198.51.100.1", "/id", "1"}, machine);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(capture("p1.pcap"), "198.51.100.10 > 198.51.100.1: ICMP echo request"), 3u);
    EXPECT_EQ(capture("p0.pcap").find(" > "), std::string::npos);
    // The echo goes where the destination's route leads, whichever adapter the test names.
    const ProgramRun across = run({"/ping", "192.0.2.1", "/id", "1"}, machine);
    EXPECT_EQ(across.status, 0) << across.output;
    EXPECT_EQ(count(capture("p0.pcap"), "192.0.2.10 > 192.0.2.1: ICMP echo request"), 3u);
    // p1.pcap carried three pings in the run before. Finding none now shows that a run starts its
    // captures afresh, so the counts concern the latest run.
    EXPECT_EQ(capture("p1.pcap").find(" > "), std::string::npos);
}

}  // namespace
