// ndis_frames --steps run as a user runs it: steps in, the answers out.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

constexpr char kMachine[] =
    "[machine]\nadministrator = yes\nprocessors = 4\n[pcie nic]\nat = 1:0.0\ntraffic = loopback\n";

keltra_test::ProgramRun run(const keltra_test::TempFolder& folder, const std::string& steps,
                            const std::string& machine = kMachine) {
    std::ofstream(folder.path() / "machine.ini") << machine;
    std::ofstream(folder.path() / "steps") << steps;
    return keltra_test::runProgram("/bin/sh", {"-c", std::string(NDIS_FRAMES) + " --steps < steps"}, folder.path(),
                                   folder.path() / "machine.ini");
}

// A broadcast from the partner, 60 bytes.
const std::string kBroadcast = "ffffffffffff" "00800f160702" "0800" + std::string(92, '0');

TEST(Qe1677Steps, RequestsFramesAndRegisters) {
    keltra_test::TempFolder folder("ndis_frames");
    const keltra_test::ProgramRun r = run(folder,
                                          "set 0x0001010e 08000000\n"  // broadcast only: the work item applies it
                                          "set 0x0001010e 08000000\n"  // the same again: at once
                                          "set 0x0001010e 0800\n"
                                          "query 0x0001010e 4\n"
                                          "query 0x0001010e 3\n"
                                          "frame " + kBroadcast + "\n"
                                          "rx\nrx\n"
                                          "set 0x01010103 01005e000001\n"  // the multicast list
                                          "port 135\n"
                                          "reg 0x00000508\n"
                                          "method 0x00010101 4 00000000\n"
                                          "resets\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output,
              "ready\n"
              "set 0x0001010e status=0x00000000 read=4 needed=0 pended=1\n"
              "set 0x0001010e status=0x00000000 read=4 needed=0 pended=0\n"
              "set 0x0001010e status=0xc0010014 read=0 needed=4 pended=0\n"
              "query 0x0001010e status=0x00000000 written=4 needed=0 pended=0 data=08000000\n"
              "query 0x0001010e status=0xc0010016 written=0 needed=4 pended=0 data=-\n"
              "rx cpu=0 queue=0 hashinfo=0x00000000 hash=0x00000000 data=" + kBroadcast + "\n"
              "set 0x01010103 status=0x00000000 read=6 needed=0 pended=1\n"
              "port 135 0x80000000\n"
              "reg 0x00000508 0x00000482\n"  // station address, broadcast; tags stripped
              "method 0x00010101 status=0xc0010017 read=0 written=0 needed=0 pended=0 data=-\n"
              "resets requested=0 hang=0\n");
}

// Cable out and in, sleep, power lost and wake: the link indications, the device's power state.
TEST(Qe1677Steps, CablePowerAndMessages) {
    keltra_test::TempFolder folder("ndis_frames");
    const keltra_test::ProgramRun r = run(folder,
                                          "unplug\nwait 10\nstatus\nplug\nwait 3000\nstatus\n"
                                          "set 0x0001010e 0b000000\nreg 0x00000508\n"
                                          "sleep\npower\npowerloss\nwake\npower\nreg 0x00000508\nmessages\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    // NDIS_LINK_STATE: the header, the media connect state (2 disconnected, 1 connected), full
    // duplex (2), then the transmit and receive speeds.
    const std::string disconnected = "status 0x40010017 80012800" "02000000" "02000000";
    const std::string connected = "status 0x40010017 80012800" "01000000" "02000000" "00000000"
                                  "00ca9a3b00000000" "00ca9a3b00000000";
    std::size_t at = r.output.find("ready\n" + disconnected);
    EXPECT_EQ(at, 0u) << r.output;
    at = r.output.find("\n" + connected, at);
    ASSERT_NE(at, std::string::npos) << r.output;
    // Main power lost in D3: back in D0 the driver brings the controller up anew and its receive
    // filter holds the protocol's packet filter again.
    EXPECT_NE(r.output.find("\nreg 0x00000508 0x0000048a\nsleep status=0x00000000\npower D3 pme=0\nwake status=0x00000000\npower D0 pme=0\n"
                            "reg 0x00000508 0x0000048a\nmessages ",
                            at),
              std::string::npos)
        << r.output;
}

// Bytes as a step writes them.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An NDIS object header: type 0x80 (default), revision, size.
std::vector<std::uint8_t> record(std::size_t length, std::uint8_t revision, std::uint16_t size) {
    std::vector<std::uint8_t> b(length, 0);
    b[0] = 0x80;
    b[1] = revision;
    b[2] = static_cast<std::uint8_t>(size);
    b[3] = static_cast<std::uint8_t>(size >> 8);
    return b;
}

// A VM queue gets a destination filter: frames to its address arrive on it, with its id, on the
// processor its affinity names, while it runs (state 3). Its states 1 (allocated), 4 (complete),
// 3 (filtered), 4 (filter cleared), 0 (freed, indicated as DMA stopped).
TEST(Qe1677VmqTraffic, FramesToTheFiltersAddressArriveOnItsQueueWithItsId) {
    keltra_test::TempFolder folder("ndis_frames");
    std::vector<std::uint8_t> allocate = record(1092, 2, 1092);
    put32(allocate, 8, 1);  // a VM queue
    put32(allocate, 12, 7);
    put32(allocate, 24, 0x2);  // processor 1
    std::vector<std::uint8_t> complete = record(36, 1, 20);
    put32(complete, 8, 1);
    put32(complete, 12, 20);
    put32(complete, 16, 16);
    put32(complete, 20 + 8, 7);
    std::vector<std::uint8_t> filter = record(100, 2, 44);
    put32(filter, 8, 1);  // a packet header filter
    put32(filter, 12, 7);
    put32(filter, 16, 1);
    put32(filter, 20, 44);
    put32(filter, 24, 1);
    put32(filter, 28, 56);
    put32(filter, 44 + 16, 1);  // the destination address
    const std::vector<std::uint8_t> address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    std::copy(address.begin(), address.end(), filter.begin() + 44 + 24);
    std::vector<std::uint8_t> clear = record(16, 1, 16);
    put32(clear, 8, 7);
    put32(clear, 12, 1);
    std::vector<std::uint8_t> free = record(12, 1, 12);
    put32(free, 8, 7);
    const std::string toQueue = "020000000007" "00800f160702" "0800" + std::string(92, '1');

    const keltra_test::ProgramRun r =
        run(folder,
            "set 0x0001010e 01000000\n"
            "method 0x00010223 1092 " + hex(allocate) + "\n"
            "method 0x0001022b 36 " + hex(complete) + "\n"
            "frame " + toQueue + "\nrx\n"  // complete without a filter: nothing for it yet
            "method 0x00010227 100 " + hex(filter) + "\n"
            "frame " + toQueue + "\nrx\n"
            "set 0x00010228 " + hex(clear) + "\n"
            "frame " + toQueue + "\nrx\n"
            "status\n"
            "set 0x00010224 " + hex(free) + "\n"
            "status\n",
            std::string(kMachine) + "keyword.*RssOrVmqPreference = dword:1\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string rx = "rx cpu=1 queue=7 hashinfo=0x00000000 hash=0x00000000 data=" + toQueue + "\n";
    EXPECT_NE(r.output.find("\nmethod 0x00010227 status=0x00000000 read=100 written=100 needed=0 pended=0 data=" +
                            hex(filter) + "\n" + rx + "set 0x00010228 status=0x00000000 read=16 needed=0 pended=0\n" +
                            "set 0x00010224 status=0x00000000 read=12 needed=0 pended=0\n" +
                            "status 0x4002000d " + hex(record(8, 1, 16)) + "0700000003000000\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("rx "), r.output.rfind("rx "));  // one frame in all
}

TEST(Qe1677Steps, NoAdapterAndBadSteps) {
    keltra_test::TempFolder folder("ndis_frames");
    keltra_test::ProgramRun r = run(folder, "rx\n", "[machine]\nadministrator = yes\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "no adapter\n");
    for (const char* bad : {"rx 1\n", "query 0x10114\n", "set 0x0001010e 0g\n", "reg 0x2000\n", "reg 2\n", "jump\n"}) {
        r = run(folder, std::string("rx\n") + bad + "rx\n");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.output, "ready\n") << bad;
    }
}

}  // namespace
