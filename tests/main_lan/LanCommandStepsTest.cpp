// The Ethernet command handler in the test's own process, on the machine of the Ethernet service
// tests (USB adapters u0 and u1 at indexes 0 and 1, PCIe adapters p0 and p1 at 2 and 3): each
// control request of each command failing once, and the steps that only a failing device shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lan/LanErrors.h"
#include "main/ConsoleOutput.h"
#include "main/LanAdapters.h"
#include "main/LanCommand.h"
#include "platform/Faults.h"
#include "platform/Library.h"
#include "platform/Net.h"
#include "platform/Time.h"
#include "tests/hub_access/LogCapture.h"
#include "tests/lan/services/LanMachine.h"

namespace {

namespace fs = std::filesystem;
using lan_test::LanMachine;
using lan_test::SentRequest;

struct Outcome {
    int code;
    std::string output;
};

Outcome runCommand(const std::vector<std::string>& args) {
    g_silentMode = 0;
    g_pcieFamilyInUse = 0;
    testing::internal::CaptureStdout();
    const int code = RunLanCommand(args);
    return {code, testing::internal::GetCapturedStdout()};
}

std::vector<fs::path> dumps() {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path())) {
        if (entry.path().filename().string().starts_with("Read_")) found.push_back(entry.path());
    }
    return found;
}

void removeDumps() {
    for (const fs::path& dump : dumps()) fs::remove(dump);
}

// The control requests a command sends on a fresh machine, and its outcome.
struct CleanRun {
    std::vector<SentRequest> sent;
    Outcome outcome;
};
CleanRun cleanRun(const std::vector<std::string>& args) {
    LanMachine m(lan_test::fourAdapters());
    EXPECT_TRUE(m.ok()) << m.error();
    lan_test::takeSent();
    const Outcome outcome = runCommand(args);
    removeDumps();
    return {lan_test::takeSent(), outcome};
}

// The requests of selecting and opening adapter `index`: a "/gl" with a letter no family knows
// sends nothing more.
std::size_t selectionRequests(const std::string& index) {
    return cleanRun({"/gl", "/z", "/id", index}).sent.size();
}

// Requests whose failure the command does not depend on: the QE1377 family's unconfirmed closing
// reset (register 0x10), the write disable that only tidies up after an erase and, when the OTP is
// programmed, the EEPROM probe (a probe that fails reads as no EEPROM, as a missing part answers).
bool outcomeIndependent(const std::vector<std::string>& args, const std::vector<SentRequest>& sent, std::size_t k) {
    const SentRequest& request = sent[k];
    const bool disableAfterErase = k > 0 && request.command == LAN_CMD_EEPROM_COMMAND &&
                                   request.argument == LAN_EEPROM_WRITE_DISABLE &&
                                   sent[k - 1].argument == LAN_EEPROM_ERASE_ALL;
    const bool usb = request.path.find("QE1377") != std::string::npos;
    const bool programs = args[0] == "/pl";
    const bool otp = std::find(args.begin(), args.end(), "/o") != args.end();
    const bool reset = usb && programs && request.argument == 0x10 &&
                       (request.command == LAN_CMD_REG_READ || request.command == LAN_CMD_REG_WRITE);
    const bool probe = programs && otp &&
                       (request.command == LAN_CMD_EEPROM_READ_BYTE || request.command == LAN_CMD_EEPROM_WRITE_BYTE ||
                        request.command == LAN_CMD_EEPROM_COMMAND);
    return reset || probe || disableAfterErase;
}

class LanCommandSteps : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream("u.bin", std::ios::binary).write("\xA5\x02\x11\x22\x33\x44\x55", 7);
        std::ofstream("p.bin", std::ios::binary).write("\xA5\x02\x0A\x0B\x0C\x0D\x0E", 7);
        removeDumps();
    }
    void TearDown() override {
        plat::faults().clearAll();
        removeDumps();
    }
};

// Each control request of the command's own step failing once, as a failed call and as a driver
// status: the step's failure line with a code, that code as the exit code (never 0), no dump left.
class LanCommandStepsFailing : public LanCommandSteps,
                               public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(LanCommandStepsFailing, EachControlRequestFailingOnceFailsTheCommandWithItsCode) {
    const std::vector<std::string>& args = GetParam();
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    const auto id = std::find(args.begin(), args.end(), "/id");
    ASSERT_TRUE(id != args.end() && id + 1 != args.end());
    const std::size_t first = selectionRequests(*(id + 1));
    const CleanRun clean = cleanRun(args);
    ASSERT_EQ(clean.outcome.code, 0) << line << clean.outcome.output;
    ASSERT_GT(clean.sent.size(), first) << line;
    const std::regex failureLine("error 0x([0-9a-f]{4,})\n");
    for (const bool status : {false, true}) {
        for (std::size_t k = first; k < clean.sent.size(); ++k) {
            const std::string what = line + (status ? "driver status at " : "call failed at ") + std::to_string(k) +
                                     " (command " + std::to_string(clean.sent[k].command) + ")";
            LanMachine m(lan_test::fourAdapters());
            ASSERT_TRUE(m.ok()) << m.error();
            if (status) {
                plat::faults().answerNext("DeviceIoControl", 8, LAN_STATUS_BUSY, static_cast<int>(k));
            } else {
                plat::faults().failNext("DeviceIoControl", 31, 1, static_cast<int>(k));
            }
            const Outcome outcome = runCommand(args);
            plat::faults().clearAll();
            if (outcome.code == 0 && outcomeIndependent(args, clean.sent, k)) continue;
            EXPECT_NE(outcome.code, 0) << what << "\n" << outcome.output;
            std::string last;
            for (auto it = std::sregex_iterator(outcome.output.begin(), outcome.output.end(), failureLine);
                 it != std::sregex_iterator(); ++it) {
                last = (*it)[1];
            }
            ASSERT_FALSE(last.empty()) << what << "\n" << outcome.output;
            EXPECT_EQ(std::stoul(last, nullptr, 16), static_cast<unsigned long>(outcome.code)) << what;
            EXPECT_TRUE(dumps().empty()) << what;
            removeDumps();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LanCommandStepsFailing,
    testing::Values(
        std::vector<std::string>{"/rl", "/id", "0"}, std::vector<std::string>{"/rl", "/o", "/id", "1"},
        std::vector<std::string>{"/eel", "/id", "0"},
        std::vector<std::string>{"/rrl", "0x0", "/len", "2", "/id", "0"},
        std::vector<std::string>{"/rrl", "0x2", "/len", "2", "/phy", "/id", "0"},
        std::vector<std::string>{"/rwl", "0x1800", "/len", "2", "/val", "1", "2", "/id", "0"},
        std::vector<std::string>{"/rwl", "0x10", "/val", "1", "/phy", "/id", "1"},
        std::vector<std::string>{"/gl", "/v", "/id", "0"}, std::vector<std::string>{"/gl", "/b", "/id", "1"},
        std::vector<std::string>{"/gl", "/i", "/id", "0"}, std::vector<std::string>{"/gl", "/k", "/id", "0"},
        std::vector<std::string>{"/gl", "/l", "/id", "1"}, std::vector<std::string>{"/gl", "/o", "/id", "0"},
        std::vector<std::string>{"/gl", "/p", "/id", "0"}, std::vector<std::string>{"/gl", "/e", "/id", "0"},
        std::vector<std::string>{"/gl", "/u", "/id", "1"},
        std::vector<std::string>{"/pl", "u.bin", "/id", "0"}, std::vector<std::string>{"/pl", "u.bin", "/o", "/id", "0"},
        std::vector<std::string>{"/pl", "u.bin", "/id", "0", "/pser", "SN1", "/pmac", "02:00:00:00:00:09"},
        std::vector<std::string>{"/rl", "/id", "2"}, std::vector<std::string>{"/rl", "/o", "/id", "3"},
        std::vector<std::string>{"/eel", "/id", "2"},
        std::vector<std::string>{"/rrl", "0x0", "/len", "2", "/id", "3"},
        std::vector<std::string>{"/rrl", "0x2c", "/len", "2", "/pcie", "/id", "2"},
        std::vector<std::string>{"/rwl", "0x98", "/val", "0", "/pcie", "/id", "2"},
        std::vector<std::string>{"/rwl", "0x10", "/val", "1", "/phy", "/id", "3"},
        std::vector<std::string>{"/lm", "100fd", "/id", "2"}, std::vector<std::string>{"/ls", "down", "/id", "3"},
        std::vector<std::string>{"/gl", "/v", "/id", "2"}, std::vector<std::string>{"/gl", "/b", "/id", "3"},
        std::vector<std::string>{"/gl", "/i", "/id", "2"}, std::vector<std::string>{"/gl", "/k", "/id", "2"},
        std::vector<std::string>{"/gl", "/l", "/id", "3"}, std::vector<std::string>{"/gl", "/o", "/id", "2"},
        std::vector<std::string>{"/gl", "/p", "/id", "2"}, std::vector<std::string>{"/gl", "/e", "/id", "3"},
        std::vector<std::string>{"/pl", "p.bin", "/id", "2"}, std::vector<std::string>{"/pl", "p.bin", "/o", "/id", "3"}),
    [](const testing::TestParamInfo<std::vector<std::string>>& info) {
        std::string name;
        for (const std::string& arg : info.param) {
            for (const char c : arg) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name + "_" + std::to_string(info.index);
    });

// Adapters found again after the PCIe family was looked for, or after programming, that are
// fewer than before: the index is refused, or the adapter is taken as not back.
TEST_F(LanCommandSteps, AnAdapterMissingWhenFoundAgain) {
    // The n-th location request of the USB family for `slot` in `sent`.
    const auto location = [](const std::vector<SentRequest>& sent, std::uint32_t slot, int n) {
        for (std::size_t k = 0; k < sent.size(); ++k) {
            if (sent[k].command == LAN_CMD_LOCATION && sent[k].slot == slot &&
                sent[k].path.find("QE1377") != std::string::npos && --n == 0) {
                return static_cast<int>(k);
            }
        }
        return -1;
    };
    const std::string oneUsbAdapter = lan_test::twoFamilies("", "keyword.DrvCmdMode = dword:2");
    const struct {
        std::string machine;
        std::vector<std::string> args;
        std::uint32_t slot;
        int walk;  // the walk of the USB family in which the slot does not answer
        std::string end;
        int code;
    } cases[] = {
        // The only adapter, found again after the PCIe family was looked for.
        {oneUsbAdapter, {"/rl"}, 0, 2, "Invalid LAN Adapter index,Valid Adapter index should be less than 0\n", 2},
        {lan_test::fourAdapters(), {"/pl", "u.bin", "/cvl", "usb2vid", "/d", "10", "/id", "0"}, 0, 2,
         "Time out: Specified lan device was not found\n", 1},
    };
    for (const auto& c : cases) {
        std::vector<SentRequest> clean;
        {
            LanMachine m(c.machine);
            ASSERT_TRUE(m.ok()) << m.error();
            lan_test::takeSent();
            ASSERT_EQ(runCommand(c.args).code, 0);
            clean = lan_test::takeSent();
        }
        const int k = location(clean, c.slot, c.walk);
        ASSERT_GE(k, 0) << c.args[0];
        LanMachine m(c.machine);
        ASSERT_TRUE(m.ok()) << m.error();
        plat::faults().failNext("DeviceIoControl", 31, 1, k);
        const Outcome outcome = runCommand(c.args);
        EXPECT_TRUE(outcome.output.ends_with(c.end)) << outcome.output;
        EXPECT_EQ(outcome.code, c.code);
    }
}

// A PCI restart the system refuses (no administrator right to remove the device): the memory is
// programmed and the user is told that the change shows after a restart.
TEST_F(LanCommandSteps, ARefusedPciRestartTellsTheUserToRestart) {
    std::ofstream("KeltraConnect.ini") << "[PCIE_RESTART]\nPCIE_RESTART_RESCAN=TRUE\n";
    LanMachine m(lan_test::fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    plat::faults().failNext("CM_Query_And_Remove_SubTree", 51);
    const Outcome outcome = runCommand({"/pl", "p.bin", "/id", "2"});
    fs::remove("KeltraConnect.ini");
    EXPECT_TRUE(outcome.output.ends_with(
        "Programming in progress...\nEEPROM Block Programming failed,error 0x1b5a\n"
        "Application does not have enough access rights to reflect changes in the device.Changes will be "
        "reflected only after reboot.\n"))
        << outcome.output;
    EXPECT_EQ(outcome.code, 7002);
    EXPECT_EQ(lan_test::eepromOf("p0")[6], 0x0E);
}

// A PHY value given before "/phy" is written as given, not as 0.
TEST_F(LanCommandSteps, RegisterValuesGoToThePhyWhereverPhyStands) {
    LanMachine m(lan_test::fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(runCommand({"/rwl", "0x10", "/val", "0x1234", "/phy", "/id", "0"}).code, 0);
    const Outcome read = runCommand({"/rrl", "0x10", "/phy", "/id", "0"});
    EXPECT_NE(read.output.find("\n0x0010 :0x1234 \n"), std::string::npos) << read.output;
}

// With a link, the adapter's address is looked for 20 times, a second apart; this host has no IP
// layer, so none is found and the test fails.
TEST_F(LanCommandSteps, PingWithoutAnAddress) {
    LogCapture::open();
    LanMachine m(lan_test::fourAdapters());
    ASSERT_TRUE(m.ok()) << m.error();
    plat::sleepMs(3000);  // the negotiation the bring-up started has ended
    LogCapture::newText();
    const std::uint32_t start = plat::getTickCount();
    const Outcome outcome = runCommand({"/ping", "192.0.2.1", "/id", "2"});
    const std::uint32_t elapsed = plat::getTickCount() - start;
    EXPECT_TRUE(outcome.output.ends_with("Pinging...\nPing Operation Failed,error 0x7000\n")) << outcome.output;
    EXPECT_EQ(outcome.code, 0x7000);
    const std::string log = LogCapture::newText();
    std::size_t tries = 0;
    for (std::size_t at = 0; (at = log.find("Src IP not enabled, trying again\n", at)) != std::string::npos; ++at) ++tries;
    EXPECT_EQ(tries, 20u) << log;
    EXPECT_NE(log.find("Src IP not enabled\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Link is down"), std::string::npos) << log;
    EXPECT_GE(elapsed, 20000u);
}

// With an address the passes run over the host's IP stand-in: on a wire whose partner absorbs
// every frame, nothing answers the ping's ARP requests, and the loopback datagram never returns.
TEST_F(LanCommandSteps, PingAndLoopbackWithAnAddressAndNobodyOnTheWire) {
    LogCapture::open();
    LanMachine m(lan_test::fourAdapters({{"p0", "ip = 192.0.2.10/24\n"}}));
    ASSERT_TRUE(m.ok()) << m.error();
    LogCapture::newText();
    const Outcome ping = runCommand({"/ping", "192.0.2.1", "/id", "2"});
    EXPECT_EQ(ping.code, 0x7000);
    std::string noReply;
    for (int pass = 0; pass < 3; ++pass) noReply += "ERROR: There was no reply to pings \n";
    EXPECT_TRUE(ping.output.ends_with("Pinging...\n" + noReply + "Ping Operation Failed,error 0x7000\n")) << ping.output;
    const std::string log = LogCapture::newText();
    EXPECT_EQ(log.find("Src IP not enabled"), std::string::npos) << log;

    const Outcome loopback = runCommand({"/el", "/id", "2"});
    EXPECT_EQ(loopback.code, 0x7000);
    EXPECT_TRUE(loopback.output.ends_with("External LoopBack Failed,error 0x7000\n")) << loopback.output;
    EXPECT_NE(LogCapture::newText().find("Dest ip address=192.0.2.22\n"), std::string::npos);
    EXPECT_EQ(plat::net::openSockets(), 0);
    EXPECT_EQ(plat::net::openIcmpHandles(), 0);
    EXPECT_TRUE(plat::net::arpEntries().empty());
    EXPECT_TRUE(plat::loadedLibraries().empty());
    plat::net::resetIpStack();
}

TEST(LanMacIncrement, CarriesAndWraps) {
    const struct {
        std::array<std::uint8_t, 6> before;
        int increment;
        std::array<std::uint8_t, 6> after;
        int wrapped;
    } cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 2, {0x00, 0x11, 0x22, 0x33, 0x44, 0x57}, 0},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0xFE}, 4, {0x00, 0x11, 0x22, 0x33, 0x45, 0x02}, 0},
        {{0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}, 1, {0x00, 0x12, 0x00, 0x00, 0x00, 0x00}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 256, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 6> mac = c.before;
        g_silentMode = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(IncrementMacAddress(mac.data(), c.increment), c.wrapped);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(mac, c.after);
        EXPECT_EQ(output, c.increment > 255 ? "Mac address increment cannot exceed 255\n\n" : "");
    }
}

}  // namespace
