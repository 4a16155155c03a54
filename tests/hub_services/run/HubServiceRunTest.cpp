// hub_service_run on described machines: what it prints and leaves, process after process, with
// the hubs' memories kept in the state folder between runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using keltra_test::ProgramRun;

// Three hubs on the three ports of one controller. The order of the sections gives the indexes 0
// to 2 that list prints. The fixed local_time makes the name of a dump predictable, and controller
// = none leaves 1-3 listed but impossible to open.
constexpr std::string_view kMachine = R"(
[machine]
local_time = 2024-03-01 09:30:00
[host controller 1]
ports = 3
[hub rom]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
[hub flash]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2167
family = QH21XX
sku = QH2166
spi_boot = yes
[hub silent]
at = 1-3
ports = 5
vid = 0x0424
pid = 0x2168
family = QH21XX
sku = QH2166
controller = none
)";

class HubServiceRunTest : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(folder_.path() / "machine.ini") << kMachine;
        // Address 0x30F0, a run of one byte holding 0x5A, then the end mark 0xFF. The count 6 in
        // the write below must follow any change to this array.
        const std::uint8_t block[] = {0x80, 0x30, 0xF0, 0x01, 0x5A, 0xFF};
        std::ofstream(folder_.path() / "block.cfg", std::ios::binary).write(reinterpret_cast<const char*>(block), 6);
    }
    // Each call is a process of its own, so only files in the folder carry anything from one run
    // to the next.
    ProgramRun run(const std::vector<std::string>& args) {
        return keltra_test::runProgram(HUB_SERVICE_RUN, args, folder_.path(), folder_.path() / "machine.ini");
    }
    std::string bytesOf(const std::string& name, std::size_t at, std::size_t n) {
        return keltra_test::readFileText(folder_.path() / name).substr(at, n);
    }

    keltra_test::TempFolder folder_{"hub-service-run"};
};

TEST_F(HubServiceRunTest, ListPrintsTheIdentityOfEachHub) {
    const ProgramRun r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, R"({"Index":"0","PortChain":"1-1","VID":"0424","PID":"2166","DID":"0100"})"
                        "\n"
                        R"({"Index":"1","PortChain":"1-2","VID":"0424","PID":"2167","DID":"0100"})"
                        "\n"
                        R"({"Index":"2","PortChain":"1-3","VID":"0424","PID":"2168","DID":"0100"})"
                        "\n");
}

TEST_F(HubServiceRunTest, AProgrammedBlockIsThereForTheNextRuns) {
    EXPECT_EQ(run({"1-1", "count"}).output, "blocks 0\n");
    ProgramRun r = run({"1-1", "program", "block.cfg", "--pl"});
    EXPECT_EQ(r.output, "program_file 1 0x0000\n");
    EXPECT_EQ(r.status, 0);
    r = run({"1-1", "count"});
    EXPECT_EQ(r.output, "blocks 1\n");
    EXPECT_EQ(r.status, 0);

    // The dump starts with the two bytes 0x80 0x01, and the six bytes of block.cfg follow them
    // unchanged.
    r = run({"1-1", "rotp", "area.dump"});
    EXPECT_EQ(r.output, "read_memory 1 0x0000 area.dump\n");
    EXPECT_EQ(bytesOf("area.dump", 0, 8), std::string("\x80\x01\x80\x30\xF0\x01\x5A\xFF", 8));  // locked
    r = run({"1-1", "rotp"});
    // Without a FILE argument the name comes from the machine's local_time as month, day, year and
    // time. The folder is made canonical because the program prints the resolved path.
    const fs::path dump = fs::canonical(folder_.path()) / "Read_OTP_03_01_2024_09_30_00.dump";
    EXPECT_EQ(r.output, "read_memory 1 0x0000 " + dump.string() + "\n");
    EXPECT_EQ(fs::file_size(dump), 0x2000u);
}

TEST_F(HubServiceRunTest, AHubBootingFromSpiFlashKeepsItsBlocksInTheFlash) {
    EXPECT_EQ(run({"1-2", "program", "block.cfg", "--dar"}).output, "program_file 1 0x0000\n");
    EXPECT_TRUE(fs::exists(folder_.path() / "state" / "usb-hub-flash-spi"));
    EXPECT_EQ(run({"1-2", "count"}).output, "blocks 1\n");
    EXPECT_EQ(run({"1-2", "rotp", "flash.dump"}).status, 0);
    EXPECT_EQ(bytesOf("flash.dump", 0, 2), "\xFF\xFE");
}

TEST_F(HubServiceRunTest, FailuresTellWhatFailed) {
    // A result other than 1 gives exit status 1; status 2 is kept for a hub that is not found or
    // does not open.
    ProgramRun r = run({"1-1", "program", "missing.cfg"});
    EXPECT_EQ(r.output, "program_file 0 0x1000\n");
    EXPECT_EQ(r.status, 1);
    r = run({"9-9", "count"});
    EXPECT_EQ(r.output, "no hub at 9-9\n");
    EXPECT_EQ(r.status, 2);
    r = run({"1-3", "count"});  // no controller function to open
    EXPECT_TRUE(r.output.starts_with("OrvUsbOpen 0 0x")) << r.output;
    // Comparing lengths pins the four hex digits of the error without fixing its value.
    EXPECT_EQ(r.output.size(), std::string("OrvUsbOpen 0 0x0000\n").size());
    EXPECT_EQ(r.status, 2);
    // An unknown action is refused before any hub is looked up, and the usage text goes to stderr,
    // so the output stays empty.
    r = run({"1-1", "erase"});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
