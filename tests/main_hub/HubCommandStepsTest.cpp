// The hub command handler in the test's own process, on machines the tests describe: the wait for
// a hub that comes back at another index, and a failed transfer in each step of a command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hub/services/ServicesHelp.h"
#include "main/ConsoleOutput.h"
#include "main/HubCommand.h"
#include "main/HubVerify.h"
#include "platform/Time.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace {

namespace fs = std::filesystem;

// A QH21XX at 1-1 and a QH9207 at 1-2: indexes 0 and 1 while both are on the bus.
constexpr std::string_view kTwoHubs = R"(
[machine]
local_time = 2024-03-05 07:08:09
[host controller 1]
ports = 2
[hub a]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
[hub b]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x9207
family = QH9207
sku = QH9207
)";

struct Outcome {
    int code;
    std::string output;
};

class HubCommandSteps : public services::ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        g_silentMode = 0;
        boot(kTwoHubs);
        // A block that gives the USB 2 hub the product ID 0x1234.
        const char block[] = {'\x80', '\x30', '\x02', '\x02', '\x34', '\x12', '\xFF'};
        std::ofstream("steps.cfg", std::ios::binary).write(block, sizeof block);
        removeDumps();
    }
    void TearDown() override {
        removeDumps();
        fs::remove("steps.cfg");
        ServicesTest::TearDown();
    }

    static Outcome runCommand(const std::vector<std::string>& args) {
        testing::internal::CaptureStdout();
        const int code = RunUsbHubCommand(args);
        return {code, testing::internal::GetCapturedStdout()};
    }

    static std::vector<fs::path> dumps() {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("Read_OTP_") || name.starts_with("Read_SPI_")) found.push_back(entry.path());
        }
        return found;
    }
    static void removeDumps() {
        for (const fs::path& dump : dumps()) fs::remove(dump);
    }

    // Resets open hubs one after another, `apartMs` apart, and closes them; the hub table stays
    // the one they were opened from.
    static void resetHubs(const std::vector<std::uint8_t>& order, std::uint32_t apartMs) {
        listHubs();
        for (const std::uint8_t hub : order) ASSERT_EQ(g_hubServices.OrvUsbOpen(hub, 0, 0), 1);
        for (const std::uint8_t hub : order) {
            ASSERT_EQ(FamilyHelperOf(hub)->ResetHub(hub), 1) << int{hub};
            plat::sleepMs(apartMs);
        }
        for (const std::uint8_t hub : order) g_hubServices.OrvUsbClose(hub);
    }
};

// The hub waited for comes back while the hub in front of it is still away: it is found by its
// port chain at the index it has then.
TEST_F(HubCommandSteps, WaitForHubArrivalFindsAHubThatCameBackAtAnotherIndex) {
    // 1-1 is away until 400 ms after 1-2 is back.
    resetHubs({1, 0}, 400);

    std::uint8_t hub = 1;
    std::vector<std::string> listed;
    EXPECT_EQ(WaitForHubArrival(hub, 5000, listed), 1);
    EXPECT_EQ(hub, 0);
    EXPECT_EQ(std::string(RecordOf(hub)->portChain), "1-2");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find("\"PortChain\":\"1-2\""), std::string::npos) << listed[0];

    // Without an index: one listing, no wait, whatever is there (by now both are back).
    const std::uint32_t before = plat::getTickCount();
    hub = 255;
    EXPECT_EQ(WaitForHubArrival(hub, 5000, listed), 2);
    EXPECT_EQ(hub, 255);
    EXPECT_LT(plat::getTickCount() - before, 500u);
}

TEST_F(HubCommandSteps, WaitForHubArrivalGivesUpAfterItsLimit) {
    resetHubs({1}, 10);
    std::uint8_t hub = 1;
    std::vector<std::string> listed;
    EXPECT_EQ(WaitForHubArrival(hub, 600, listed), 0);
    EXPECT_EQ(hub, 1);
}

// Each device step of a command failing once: the step's failure line with the hub's last error,
// which is the exit code, never 0; no dump file stays behind.
TEST_F(HubCommandSteps, AFailedTransferInEachStepFailsTheCommandWithItsCode) {
    using sim::SetupPacket;
    using sim::UsbNode;
    const auto vendorIn = [](std::uint8_t request) {
        return [request](const UsbNode&, const SetupPacket& s) {
            return (s.bmRequestType & 0xE0) == 0xC0 && s.bRequest == request;
        };
    };
    // OTP reads once the first OTP write went out: the read-back.
    const auto readBack = [written = std::make_shared<bool>(false)](const UsbNode&, const SetupPacket& s) {
        if ((s.bmRequestType & 0xE0) == 0x40 && s.bRequest == 0x00) *written = true;
        return *written && (s.bmRequestType & 0xE0) == 0xC0 && s.bRequest == 0x01;
    };
    const struct {
        const char* step;
        std::vector<std::string> args;
        sim::UsbTree::Match match;
        std::string line;
    } cases[] = {
        {"open", {"/rotp", "/id", "1"}, vendorIn(0x09),
         "Hub Controller was not enabled or Hub is not a Orvane HUB, error 0x"},
        {"OTP read", {"/p", "steps.cfg", "/id", "1"}, vendorIn(0x01), "Device Program Failed,error 0x"},
        {"OTP write", {"/p", "steps.cfg", "/id", "1"},
         [](const UsbNode&, const SetupPacket& s) { return (s.bmRequestType & 0xE0) == 0x40 && s.bRequest == 0x00; },
         "Device Program Failed,error 0x"},
        {"read-back", {"/p", "steps.cfg", "/id", "1"}, readBack, "Device Program Failed,error 0x"},
        {"dump", {"/rotp", "/id", "1"}, vendorIn(0x01), "OTP Memory Read Failed,error 0x"},
        // The flash is read through the hub's SPI pass-through cycles.
        {"flash", {"/rspi", "/id", "1"},
         [](const UsbNode&, const SetupPacket& s) { return (s.bmRequestType & 0xE0) == 0x40 && s.bRequest == 0x61; },
         "SPI Memory Read Failed,error 0x"},
    };
    for (const auto& c : cases) {
        usb().failTransfers(sim::TransferStatus::Stall, 1, c.match);
        const Outcome outcome = runCommand(c.args);
        usb().clearFaults();
        const std::size_t at = outcome.output.rfind(c.line);
        ASSERT_NE(at, std::string::npos) << c.step << ":\n" << outcome.output;
        const std::string code = outcome.output.substr(at + c.line.size());
        EXPECT_EQ(code.size(), 5u) << c.step << ": " << code;  // four digits and the line end
        EXPECT_EQ(std::stoi(code, nullptr, 16), outcome.code) << c.step;
        EXPECT_NE(outcome.code, 0) << c.step;
        EXPECT_TRUE(dumps().empty()) << c.step;
    }
}

// Items whose values cannot be read: the check alone prints "Verify Failed" and fails; with
// programming the code stays the programming's.
TEST_F(HubCommandSteps, ItemsThatCannotBeReadFailACheckOnItsOwn) {
    using sim::SetupPacket;
    using sim::UsbNode;
    // Memory reads of the hub's identity at 0x3000, where vid is kept.
    const auto identityRead = [](const UsbNode&, const SetupPacket& s) {
        return (s.bmRequestType & 0xE0) == 0xC0 && s.bRequest == 0x04 && s.wValue == 0x3000;
    };
    const std::string found = "Waiting for device arrival...\n"
                              "New device detected - \"VID\":\"0424\",\"PID\":\"9207\",\"DID\":\"0100\"\n";
    usb().failTransfers(sim::TransferStatus::Stall, -1, identityRead);
    Outcome outcome = runCommand({"/cv", "vid:0x424", "/id", "1"});
    EXPECT_EQ(outcome.output, found + "Verification in progress...\nVerify Failed\n");
    EXPECT_EQ(outcome.code, 1);

    outcome = runCommand({"/cv", "vid", "/id", "1"});
    EXPECT_EQ(outcome.output, found + "Verification in progress...\nVerify Failed\n");
    EXPECT_EQ(outcome.code, 1);

    outcome = runCommand({"/p", "steps.cfg", "/cv", "vid:0x424", "/id", "1"});
    EXPECT_EQ(outcome.output, found + "Verification in progress...\nVerify Failed\n"
                                      "Programming in progress...\nDevice programmed successfully\n"
                                      "Verification in progress...\nVerify Failed\n");
    EXPECT_EQ(outcome.code, 0);
    usb().clearFaults();
}

}  // namespace
