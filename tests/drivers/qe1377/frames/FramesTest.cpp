// usb_ethernet_frames run as a user runs it: a script in, the boundaries' traffic out.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/ProgramRun.h"

namespace {

constexpr char kMachine[] =
    "[machine]\nadministrator = yes\n[host controller 1]\nports = 4\n"
    "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
    "[usb ethernet a]\nat = 1-2-1\ntraffic = loopback\n";

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// The frame check sequence as it follows a frame on the wire (CRC-32, least significant byte first).
std::string fcs(const std::string& frame) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char b : frame) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    crc = ~crc;
    return std::string{static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16), static_cast<char>(crc >> 24)};
}

keltra_test::ProgramRun run(const keltra_test::TempFolder& folder, const std::string& script) {
    std::ofstream(folder.path() / "machine.ini") << kMachine;
    std::ofstream(folder.path() / "script") << script;
    return keltra_test::runProgram("/bin/sh", {"-c", std::string(USB_ETHERNET_FRAMES) + " < script"}, folder.path(),
                                   folder.path() / "machine.ini");
}

// A broadcast of 60 bytes: one bulk OUT record out, one bulk IN record back (broadcast, its FCS),
// the frame indicated, the list completed.
TEST(Qe1377Frames, LoopbackScript) {
    keltra_test::TempFolder folder("usb_ethernet_frames");
    std::string frame(6, '\xFF');
    frame += std::string("\x02\x80\x00\x00\x00\x01\x08\x00", 8);
    for (int i = 0; i < 46; ++i) frame += static_cast<char>(i);
    const keltra_test::ProgramRun r = run(folder, "frame " + hex(frame) + "\nsend\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string out = hex(std::string("\x3C\x00\x40\x00\x00\x00\x00\x00", 8) + frame);            // word A: 60 | bit 22
    const std::string in = hex(std::string("\x40\x00\x00\x02\x00\x00\x00\x00\x00\x00", 10) + frame + fcs(frame));  // L 64, broadcast
    EXPECT_EQ(r.output, "out " + out + "\nbulkin " + in + "\nin " + hex(frame) + "\nsent 0 00000000\n");
}

// Cable out and in: one link state indication each (disconnected, then connected at 1000 Mb/s).
TEST(Qe1377Frames, CableOutAndIn) {
    keltra_test::TempFolder folder("usb_ethernet_frames");
    const keltra_test::ProgramRun r = run(folder, "cable out\nwait 2000\ncable in\nwait 4000\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output,
              "status 40010017 8001280002000000020000000000000000e1f5050000000000e1f50500000000000000000f000000\n"
              "status 40010017 8001280001000000020000000000000000ca9a3b0000000000ca9a3b00000000000000000f000000\n");
}

TEST(Qe1377Frames, NoLinkIsAnError) {
    keltra_test::TempFolder folder("usb_ethernet_frames");
    std::ofstream(folder.path() / "machine.ini") << std::string(kMachine) + "partner = none\n";
    std::ofstream(folder.path() / "script") << "";
    const keltra_test::ProgramRun r = keltra_test::runProgram(
        "/bin/sh", {"-c", std::string(USB_ETHERNET_FRAMES) + " < script"}, folder.path(), folder.path() / "machine.ini");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "usb_ethernet_frames: the adapter did not come up with its link within 20 s\n");
}

}  // namespace
