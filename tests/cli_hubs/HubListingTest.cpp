// KeltraConnect /l, /lp and --get_usb_hubs: the USB tree as the program prints it, on the
// built-in machine and on a machine named by KELTRA_SIM_MACHINE.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using keltra_test::ProgramRun;

class HubListingTest : public testing::Test {
protected:
    // Runs the program in the test's folder, on the machine described by `machine` (none: the
    // built-in one), with its state in the folder.
    ProgramRun run(const std::vector<std::string>& args,
                   const std::optional<std::string>& machine = {}) const {
        if (!machine) return keltra_test::runKeltraConnect(args, folder_);
        std::ofstream(folder_ / "machine.ini") << *machine;
        return keltra_test::runKeltraConnect(args, folder_, folder_ / "machine.ini");
    }

    std::string log() const { return keltra_test::readFileText(folder_ / "KeltraConnect.log"); }

    keltra_test::TempFolder temp_{"keltra-cli-hubs"};
    const fs::path& folder_ = temp_.path();
};

// The built-in machine: one hub of each family, a USB 3 hub with its companion, a docking hub
// that is never listed with a hub below it, a hub of another vendor, listed last, and two hubs
// without a controller function: a QH21XX whose function is off and a QH2201. The QH23XX hub's
// controller function has no driver yet when the program starts, so no line of its own. The USB
// Ethernet adapter below the QH17XX's USB 3 half is no hub: listed, without an index.
constexpr const char* kBuiltInTree =
    "MyComputer\n"
    "- USB eXtensible Host Controller\n"
    " |->Port:1 : USB Hub (Index:0, PortChain:1-1 ,VID:0424,PID:2920)\n"
    " | |->Port:5 : Hub Controller\n"
    " |->Port:2 : USB Hub (Index:1, PortChain:1-2 ,VID:0424,PID:2166)\n"
    " | |->Port:5 : USB Composite Device\n"
    " |->Port:3 : USB Hub\n"
    " | |->Port:2 : USB Hub (Index:2, PortChain:1-3-2 ,VID:0424,PID:2371)\n"
    " |->Port:4 : USB Hub (Index:3, PortChain:1-4 ,VID:0424,PID:2729)\n"
    " | |->Port:7 : Hub Controller\n"
    " |->Port:7 : USB 3 Hub\n"
    " |->Port:8 : USB 3 Hub\n"
    " | |->Port:1 : USB 3.0 Gigabit Ethernet Adapter\n"
    "- USB eXtensible Host Controller\n"
    " |->Port:1 : USB Hub (Index:7, PortChain:2-1 ,VID:5a5a,PID:0104)\n"
    " | |->Port:3 : USB Hub (Index:4, PortChain:2-1-3 ,VID:0424,PID:2651)\n"
    " | | |->Port:5 : Hub Controller\n"
    " |->Port:2 : USB Hub (Index:5, PortChain:2-2 ,VID:0424,PID:2167)\n"
    " |->Port:3 : USB Hub (Index:6, PortChain:2-3 ,VID:0424,PID:2201)\n";

TEST_F(HubListingTest, TheBuiltInMachinesHubsAreListedByIndexAndPortChain) {
    for (const char* word : {"/l", "/lp", "--get_usb_hubs"}) {
        const ProgramRun r = run({word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.output, kBuiltInTree) << word;
        EXPECT_EQ(r.errors, "") << word;
    }
}

TEST_F(HubListingTest, TheMachineFileDecidesWhatIsListedAndTheLogNamesEachHub) {
    const std::string machine = R"(
[machine]
local_time = 2024-03-05 07:08:09
[host controller 1]
ports = 2
description = Bench Controller
[hub bench]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x2734
did = 0x0A01
description = Bench Hub
family = QH21XX
sku = QH2166
)";
    const ProgramRun r = run({"/l"}, machine);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "MyComputer\n"
              "- Bench Controller\n"
              " |->Port:2 : Bench Hub (Index:0, PortChain:1-2 ,VID:0424,PID:2734)\n"
              " | |->Port:3 : Hub Controller\n");
    EXPECT_EQ(r.errors, "");
    const std::string log = this->log();
    EXPECT_NE(log.find("2024-03-05 07:08:09 - get_usb_hubs(): "
                       R"({"Index":"0","VID":"0424","PID":"2734","DID":"0A01"})"
                       "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" - Close all hub handles\n"), std::string::npos);

    EXPECT_EQ(run({"/l"}, "[host controller 1]\nports = 1\n").output,
              "MyComputer\n- USB eXtensible Host Controller\n");
    EXPECT_NE(this->log().find("get_usb_hubs(): Zero Hubs found"), std::string::npos);
}

TEST_F(HubListingTest, ASilentListingPrintsNothing) {
    const ProgramRun r = run({"/lp", "/s0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "");
}

}  // namespace
