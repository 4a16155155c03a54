// KeltraConnect's hub commands run as the real program in a folder of its own, on machines the
// tests describe. Expected output is written out from the command's messages; configuration
// blocks and their effect on a hub (its identity at 0x3000, 0xBF803000 on the 32-bit chips) from
// the block format and the machine's manual.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using keltra_test::ProgramRun;

// A hub of the maker, alone on its root port `at`; `extra` adds lines to its section.
std::string hub(const std::string& name, const std::string& at, const std::string& pid,
                const std::string& family, const std::string& sku, const std::string& extra = "") {
    return "[hub " + name + "]\nat = " + at + "\nports = 5\nvid = 0x0424\npid = 0x" + pid +
           "\nfamily = " + family + "\nsku = " + sku + "\n" + extra;
}

// A machine with one host controller of four ports, on a fixed date, and `hubs` on it.
std::string machine(const std::string& hubs) {
    return "[machine]\nadministrator = yes\nlocal_time = 2024-03-05 07:08:09\n"
           "[host controller 1]\nports = 4\n" + hubs;
}

const std::string kQH9207 = hub("qh9207", "1-1", "2920", "QH9207", "QH9207");
const std::string kQH21XX = hub("qh21xx", "1-2", "2166", "QH21XX", "QH2166");

// One hub of each family, each with its own configuration area.
const std::string kFamilies = machine(kQH9207 + kQH21XX + hub("qh65xx", "1-3", "2651", "QH65XX", "QH6512") +
                                      hub("qh17xx", "1-4", "2729", "QH17XX", "QH1729"));
const std::string kOneHub = machine(kQH9207);
const std::string kTwoHubs = machine(kQH9207 + kQH21XX);
const std::string kNoHub = machine("");

// The four hubs /pl refuses, in the order of its checks.
const std::string kLockRefusals =
    machine(kQH9207 + hub("from_spi", "1-2", "2166", "QH21XX", "QH2166", "spi_boot = yes\n") +
            hub("qh21xx", "1-3", "2166", "QH21XX", "QH2166") +
            hub("revision0", "1-4", "2166", "QH21XX", "QH2166", "revision = 0x00\n"));

// A device reached only through the hub class filter: no family helper.
const std::string kMailbox = machine(
    "[hub qh2201]\nat = 1-1\nports = 4\nvid = 0x0424\npid = 0x2201\nfamily = QH2201\n");

// A QH21XX whose controller function is off, on a machine without the hub class filter.
const std::string kControllerOff =
    machine(hub("off", "1-1", "2166", "QH21XX", "QH2166", "controller_enabled = no\n"));

// Blocks that give the USB 2 hub the product ID 0x1234: a run of two bytes at the identity's
// product ID, 16-bit and 32-bit address forms.
const Bytes kProductBlock16{0x80, 0x30, 0x02, 0x02, 0x34, 0x12, 0xFF};
const Bytes kProductBlock32{0x80, 0xBF, 0x80, 0x30, 0x02, 0x02, 0x34, 0x12, 0xFF};

const std::string kWaiting = "Waiting for device arrival...\n";
const std::string kInProgress = "Programming in progress...\n";
const std::string kProgrammed = "Device programmed successfully\n";

std::string detected(const std::string& pid) {
    return "New device detected - \"VID\":\"0424\",\"PID\":\"" + pid + "\",\"DID\":\"0100\"\n";
}

class HubCommandTest : public testing::Test {
protected:
    void SetUp() override {
        write("a.cfg", kProductBlock16);
        write("a32.cfg", kProductBlock32);
        write("a.json", "{\n\"pid\":\"0x1234\"\n}\n");
    }

    ProgramRun run(const std::vector<std::string>& args, const std::optional<std::string>& machine = {},
                   const std::string& keys = {}) const {
        if (!machine) return keltra_test::runKeltraConnect(args, folder_, {}, keys);
        std::ofstream(folder_ / "machine.ini") << *machine;
        return keltra_test::runKeltraConnect(args, folder_, folder_ / "machine.ini", keys);
    }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(folder_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    Bytes read(const fs::path& path) const {
        std::ifstream in(folder_ / path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string log() const { return keltra_test::readFileText(folder_ / "KeltraConnect.log"); }

    // Runs an /rspi command that must succeed on the hub of `pid` and gives its dump.
    Bytes readSpi(const std::vector<std::string>& args, const std::string& machine, const std::string& pid) const {
        const auto removeDumps = [&] {
            for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
                if (entry.path().filename().string().starts_with("Read_SPI_")) fs::remove(entry.path());
            }
        };
        removeDumps();
        const ProgramRun r = run(args, machine);
        EXPECT_EQ(r.output, kWaiting + detected(pid) + "Reading in progress...\nSPI Memory Read successfully\n");
        EXPECT_EQ(r.status, 0);
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename().string().starts_with("Read_SPI_")) {
                Bytes dump = read(entry.path().filename());
                removeDumps();
                return dump;
            }
        }
        ADD_FAILURE() << "no dump";
        return Bytes{};
    }

    keltra_test::TempFolder temp_{"keltra-cli-hubcmd"};
    const fs::path& folder_ = temp_.path();
};

struct FailureCase {
    std::vector<std::string> args;
    std::string machine;
    std::string output;
    int status;
};

// Every way the command refuses or fails before or instead of its action, with its exit code.
TEST_F(HubCommandTest, RefusalsAndFailuresPrintTheirLineAndExitWithTheirCode) {
    const std::string configType =
        "Either Input file is not mentioned or Input File type is not supported. Supported File "
        "type is .cfg or .json\n";
    const std::string dumpType =
        "Either Input file is not mentioned or Input File type is not supported. Supported File "
        "type are .cfg/.dump\n";
    const std::string binType =
        "Either Input file is not mentioned or Input File type is not supported. Supported File "
        "type is .bin\n";
    const std::string one = kWaiting + detected("2920");
    write("big.cfg", Bytes(2049, 0x01));
    write("empty.cfg", Bytes{});
    write("a.cfg.txt", kProductBlock16);
    write("f.bin.x", Bytes(16, 0xFF));
    write("a.json.cfg", kProductBlock16);
    write("f64k.bin", Bytes(0x10000, 0xFF));
    const FailureCase cases[] = {
        {{"/p", "a.cfg", "/id"}, kOneHub, "Invalid arguments\n", 2},
        {{"/p", "a.cfg", "/cv"}, kOneHub, "Invalid arguments\n", 2},
        {{"/p", "a.cfg", "/bp", "a.cfg"}, kOneHub, "Invalid arguments\n", 2},
        {{"/bp", "a.cfg", "/pspi", "f.bin"}, kOneHub, "Invalid arguments\n", 2},
        {{"/p", "a.txt"}, kOneHub, configType, 2},
        {{"/bp", "a.txt"}, kOneHub, configType, 2},
        {{"/rotp", "/p"}, kOneHub, configType, 2},
        {{"/parse", "a.txt"}, kOneHub, dumpType, 2},
        {{"/parse", "/rotp"}, kOneHub, dumpType, 2},
        {{"/pspi", "a.txt"}, kOneHub, binType, 2},
        {{"/p", "a.cfg", "/id", "12"}, kOneHub, "HubID More than 10 is invalid\n", 2},
        {{"/p", "a.cfg", "/id", "10"}, kOneHub, "HubID More than 10 is invalid\n", 2},
        {{"/p", "a.cfg", "/pser", "1", "/pser1", "2", "/pser2", "3"}, kOneHub,
         "Could not proceed. Use either /pser or (/pser1 and /pser2)\n", 2},
        {{"/p", "a.cfg", "/pser1", "2"}, kOneHub,
         "Could not proceed. Use either /pser or (/pser1 and /pser2)\n", 2},
        {{"/p", "a.cfg", "/pmac2", "2"}, kOneHub,
         "Could not proceed. Use either /pmac or (/pmac1 and /pmac2)\n", 2},
        {{"/rotp", "/devpath", "0424/2920/1-1", "/id", "0"}, kOneHub,
         "Both Index and port chain method cannot be used together\n", 2},
        {{"/rotp", "/id", "0"}, kNoHub, kWaiting + "Zero Hubs found\n", 18},
        {{"/rotp", "/dar"}, kTwoHubs,
         kWaiting + "Detected more than one hub. Need index of programmable hub\n", 18},
        {{"/rotp", "/id", "1"}, kOneHub, kWaiting + "Invalid hub index\n", 18},
        {{"/rotp", "/id", "x"}, kTwoHubs,  // not an index: none given
         kWaiting + "Detected more than one hub. Need index of programmable hub\n", 18},
        {{"/rotp", "/devpath", "0424/0/1-1"}, kOneHub, kWaiting + "Wrong Device Path 0x0012\n", 18},
        {{"/rotp", "/devpath", "0424/2920/"}, kOneHub, kWaiting + "Wrong Device Path 0x0012\n", 18},
        {{"/rotp", "/devpath", "0424/2920/1-1/5"}, kOneHub, kWaiting + "Wrong Device Path 0x0012\n", 18},
        {{"/rotp", "/devpath", "0424/2920"}, kOneHub,
         kWaiting + "No matching devices found for the devpath 0424/2920,Error 0x0001\n", 1},
        {{"/rotp", "/devpath", "0424/2920/1-2"}, kTwoHubs,
         kWaiting + "No matching devices found for the devpath 0424/2920/1-2,Error 0x0001\n", 1},
        {{"/rotp", "/id", "0"}, kControllerOff,
         kWaiting + detected("2166") +
             "Hub Controller was not enabled or Hub is not a Orvane HUB, error 0x0013\n",
         19},
        {{"/p", "a.cfg", "/pl", "/id", "0"}, kLockRefusals,
         kWaiting + detected("2920") +
             "Invalid option /pl: OTP lock is not supported for this family of hub\n",
         2},
        {{"/p", "a.cfg", "/pl", "/id", "1"}, kLockRefusals,
         kWaiting + detected("2166") + "Invalid option /pl: Device is booting from SPI\n", 2},
        {{"/pspi", "f.bin", "/pl", "/id", "2"}, kLockRefusals,
         kWaiting + detected("2166") + "Invalid option /pl is not supported along with /pspi\n", 2},
        {{"/p", "a.cfg", "/pl", "/id", "3"}, kLockRefusals,
         kWaiting + detected("2166") + "Invalid option /pl is not supported for this revision of hub\n", 2},
        {{"/p", "missing.cfg", "/id", "0"}, kOneHub,
         one + "Could not open Input file missing.cfg, Error : 0x1000\n", 2},
        {{"/p", "big.cfg"}, kOneHub, one + "Could not proceed. Invalid file size, Error : 0x1002\n", 2},
        {{"/p", "empty.cfg"}, kOneHub, one + "Could not proceed. Invalid file size, Error : 0x1002\n", 2},
        {{"/p", "a.cfg", "/pmac", "01-02-03-04-05-06"}, kOneHub,
         one + kInProgress + "Could not proceed. Invalid MAC Address format\n", 2},
        // The scan only looks for ".cfg" in the name; the last extension decides what it is.
        {{"/p", "a.cfg.txt"}, kOneHub, one + kInProgress + "Device Program Failed,error 0x1000\n", 255},
        // Without the ".bin" the scan looks for, the name of a firmware file is refused.
        {{"/pspi", "f.bin.x"}, kOneHub, one + kInProgress + binType, 2},
        // Actions that need the family helper fail as a step on a hub without one.
        {{"/defaultini", "/iv"}, kMailbox, kWaiting + detected("2201") + "INI file : failed\n", 255},
        {{"/rspi", "/iv"}, kMailbox,
         kWaiting + detected("2201") + "Reading in progress...\nSPI Memory Read Failed,error 0xffff\n", 255},
        {{"/rotp", "/iv"}, kMailbox,
         kWaiting + detected("2201") + "Reading in progress...\nOTP Memory Read Failed,error 0xffff\n", 255},
        {{"/p", "a.json", "/iv"}, kMailbox,
         kWaiting + detected("2201") + kInProgress + "Device Program Failed,error 0xffff\n", 255},
        {{"/p", "a.cfg", "/pser", "SN1", "/iv"}, kMailbox,
         kWaiting + detected("2201") + kInProgress + "Device Program Failed,error 0xffff\n", 255},
        // Its family knows no item, and nothing can be read: a check on its own fails.
        {{"/cv", "vid:0x424", "/iv"}, kMailbox,
         kWaiting + detected("2201") +
             "Verification in progress...\nConfiguration Item:vid is Invalid parameter\nVerify Failed\n",
         1},
        // A file no device takes is refused before the device is opened (and the filter
        // installed for it); one without the block marker by the filter's flow, with its code.
        {{"/p", "empty.cfg", "/iv"}, kMailbox,
         kWaiting + detected("2201") + "Could not proceed. Invalid file size, Error : 0x1002\n", 2},
        {{"/p", "a.cfg", "/iv"}, kMailbox,
         kWaiting + detected("2201") + kInProgress + "Device Program Failed,error 0x1002\n", 255},
        // Its files are refused over what the filter's own flows take.
        {{"/p", "big.cfg", "/iv"}, kMailbox,
         kWaiting + detected("2201") + "Could not proceed. Invalid file size, Error : 0x1002\n", 2},
        {{"/pspi", "f64k.bin", "/iv"}, kMailbox,
         kWaiting + detected("2201") + "Could not proceed. Invalid file size, Error : 0x1002\n", 2},
        // Both name the input file; /parse prints the one named last, and nothing is programmed.
        {{"/p", "a.json", "/parse", "a.cfg"}, kOneHub,
         "OTP Configuration (Cresolt created)\nRecord 1\n\n0x3002 [LEN:2] = 0x34 0x12 \n", 0},
        // The value of /p is examined again, and names nothing.
        {{"/p", "a.cfg", "/dar", "/id", "0", "x.cfg"}, kOneHub, one + kInProgress + kProgrammed, 0},
        // Only the text after the last '.' decides what a configuration file is (the hub has the
        // identity the row before gave it).
        {{"/p", "a.json.cfg"}, kOneHub, kWaiting + detected("1234") + kInProgress + kProgrammed, 0},
    };
    for (const FailureCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        const ProgramRun r = run(c.args, c.machine);
        EXPECT_EQ(r.output, c.output) << line;
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.errors, "") << line;
    }
}

// The numbering options of a batch are read before any hub is looked for; a batch is never
// silent, so its refusals show even with /s0.
TEST_F(HubCommandTest, BatchNumberingOptionsAreCheckedFirst) {
    const std::vector<std::string> serial = {"/bp", "a.cfg", "/pser", "x", "/s0"};
    const std::vector<std::string> mac = {"/bp", "a.cfg", "/pmac", "x"};
    const auto with = [](std::vector<std::string> line, const std::vector<std::string>& more) {
        line.insert(line.end(), more.begin(), more.end());
        return line;
    };
    const std::string startMessage =
        "Invalid arguments. Start Value can only be an integer. Use /alpha_prefix to add alphabets "
        "in the prefix\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {with(serial, {"/start_val", "1a", "/inc_val", "1", "/max_val", "3"}), startMessage},
        {with(serial, {"/start_val", "2147483648", "/inc_val", "1", "/max_val", "3"}), startMessage},
        {with(serial, {"/start_val", "1", "/inc_val", "-1", "/max_val", "3"}),
         "Invalid arguments. Increment Value can only be an integer\n"},
        {with(serial, {"/start_val", "1", "/inc_val", "1", "/max_val", "0x10"}),
         "Invalid arguments. Max Value can only be an integer\n"},
        // The sequences are signed 32-bit numbers: one past the largest is no integer of theirs.
        {with(serial, {"/start_val", "1", "/inc_val", "2147483648", "/max_val", "3"}),
         "Invalid arguments. Increment Value can only be an integer\n"},
        {with(serial, {"/start_val", "1", "/inc_val", "1", "/max_val", "2147483648"}),
         "Invalid arguments. Max Value can only be an integer\n"},
        {with(serial, {"/start_val", "1", "/inc_val", "1"}), "Invalid arguments\n"},
        {with(serial, {"/start_val", "1", "/inc_val", "1", "/max_val"}), "Invalid arguments\n"},
        {with(serial, {"/alpha_prefix", std::string(256, 'P'), "/start_val", "1", "/inc_val", "1",
                       "/max_val", "3"}),
         "Invalid arguments\n"},
        {{"/bp", "a.cfg", "/pser1", "x", "/pser2", "y", "/start_val1", "1", "/inc_val1", "1",
          "/max_val1", "3", "/start_val2", "S2", "/inc_val2", "1", "/max_val2", "3"},
         "Invalid arguments. Start Value can only be an integer. Use /alpha_prefix2 to add "
         "alphabets in the prefix\n"},
        {with(mac, {"/mac_start_val", "0a:0b:0c:0d:0e", "/mac_inc_val", "1", "/mac_max_val",
                    "0a:0b:0c:0d:0e:ff"}),
         "Could not proceed. Invalid MAC Address format\n"},
        {with(mac, {"/mac_start_val", "0a:0b:0c:0d:0e:10", "/mac_inc_val", "1", "/mac_max_val",
                    "0a:0b:0c:0d:0e:0f"}),
         "MAC Start address should be less than MAC Maximum value\n"},
        {with(mac, {"/mac_start_val", "0a:0b:0c:0d:0e:10", "/mac_inc_val", "x", "/mac_max_val",
                    "0a:0b:0c:0d:0e:ff"}),
         "Invalid arguments. Increment Value can only be an integer\n"},
        {with(mac, {"/mac_start_val", "0a:0b:0c:0d:0e:10", "/mac_inc_val", "2147483648", "/mac_max_val",
                    "0a:0b:0c:0d:0e:ff"}),
         "Invalid arguments. Increment Value can only be an integer\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(c.args, kOneHub);
        EXPECT_EQ(r.output, c.output) << c.args[5];
        EXPECT_EQ(r.status, 2) << c.args[5];
    }
}

// A silent option anywhere silences the console; the last argument decides the log.
TEST_F(HubCommandTest, SilentProgrammingPrintsNothingAndLogsAsTheLastArgumentSays) {
    ProgramRun r = run({"/p", "a.cfg", "/s0"}, kOneHub);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(folder_ / "KeltraConnect.log"));

    r = run({"/rotp", "/s0", "/id", "0"}, kOneHub);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(log().find("read_memory : Read operation success, hubid 0"), std::string::npos) << log();
}

TEST_F(HubCommandTest, AHubThatDoesNotComeBackForVerificationTimesOut) {
    // The hub is away 750 ms after its reset; the wait for it is bounded by the delay.
    const ProgramRun r = run({"/p", "a.cfg", "/cv", "vid", "/d", "100"}, kOneHub);
    EXPECT_EQ(r.output, kWaiting + detected("2920") +
                            "Verification in progress...\n"
                            "Configuration Item:vid,Value:0x424\n" +
                            kInProgress + kProgrammed + "Time out: Specified hub was not found\n");
    EXPECT_EQ(r.status, 1);
}

// A configuration block file and a JSON file, on a 16-bit and a 32-bit family: the hub comes back
// with the new identity; the JSON configuration went through "bConfig.cfg".
TEST_F(HubCommandTest, ConfigurationFilesProgramHubsOfBothAddressWidths) {
    const struct {
        std::string index, pid, file;
        Bytes block;
    } cases[] = {
        {"0", "2920", "a.cfg", kProductBlock16},   {"1", "2166", "a.json", kProductBlock16},
        {"2", "2651", "a32.cfg", kProductBlock32}, {"3", "2729", "a.json", kProductBlock32},
    };
    for (const auto& c : cases) {
        fs::remove(folder_ / "bConfig.cfg");
        ProgramRun r = run({"/p", c.file, "/id", c.index}, kFamilies);
        EXPECT_EQ(r.output, kWaiting + detected(c.pid) + kInProgress + kProgrammed) << c.index;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read("bConfig.cfg"), c.file == "a.json" ? c.block : Bytes{}) << c.index;

        r = run({"/rotp", "/id", c.index}, kFamilies);
        EXPECT_EQ(r.output, kWaiting + detected("1234") +
                                "Reading in progress...\nOTP Memory Read successfully\n")
            << c.index;
    }
}

// The dump of /rotp is the hub's configuration area as programmed, and /parse prints it.
TEST_F(HubCommandTest, ReadOtpWritesTheAreaAndParsesIt) {
    ASSERT_EQ(run({"/p", "a.cfg"}, kOneHub).status, 0);
    const ProgramRun r = run({"/rotp", "/parse"}, kOneHub);
    EXPECT_EQ(r.output, kWaiting + detected("1234") +
                            "Reading in progress...\nOTP Memory Read successfully\n"
                            "OTP Configuration (Read from Device)\n"
                            "\nRecord 0"
                            "\n0x3002 [LEN:2] = 0x34 0x12 \n");
    EXPECT_EQ(r.status, 0);
    // Local time of the machine at the read: the dump's name.
    const Bytes dump = read("Read_OTP_03_05_2024_07_08_09.dump");
    ASSERT_EQ(dump.size(), 2048u);
    EXPECT_EQ(dump, read("state/usb-hub-qh9207-otp"));
    // The block and its index record are what the dump holds.
    EXPECT_EQ(Bytes(dump.begin() + 2, dump.begin() + 2 + static_cast<long>(kProductBlock16.size())),
              kProductBlock16);
    EXPECT_EQ(Bytes(dump.end() - 8, dump.end() - 5), (Bytes{'I', 'D', 'X'}));
}

TEST_F(HubCommandTest, DevicePathNamesTheHubByIdentityAndPortChain) {
    const ProgramRun r = run({"/rotp", "/devpath", "0424/2166/1-2"}, kTwoHubs);
    EXPECT_EQ(r.output, kWaiting +
                            "Device detected - \"VID\":\"0424\",\"PID\":\"2166\",\"DID\":\"0100\"\n"
                            "Reading in progress...\nOTP Memory Read successfully\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("Read_OTP_03_05_2024_07_08_09.dump").size(), 8192u);  // the QH21XX's area
}

struct VerifyCase {
    std::string list;
    std::string lines;
    int status;
};

// /cv on its own: each item compared, its line in the colour of the outcome; a failed check
// fails the command.
TEST_F(HubCommandTest, VerifyComparesTheListedItems) {
    const VerifyCase cases[] = {
        {R"("vid:0x0424","pid:0x2920")",
         "Passed,Configuration Item:vid,Expected:0x424,Actual:0x424\n"
         "Passed,Configuration Item:pid,Expected:0x2920,Actual:0x2920\n",
         0},
        {"vid:424", "Passed,Configuration Item:vid,Expected:0x424,Actual:0x424\n", 0},
        {"vid:0x424,pid:0x9206",
         "Passed,Configuration Item:vid,Expected:0x424,Actual:0x424\n"
         "Failed,Configuration Item:pid,Expected:0x9206,Actual:0x2920\n",
         1},
        {"vid,pid", "Configuration Item:vid,Value:0x424\nConfiguration Item:pid,Value:0x2920\n", 0},
        // An item that cannot be checked is a failed check.
        {"vid:0x424,colour:7,pid:0x2920",
         "Configuration Item:colour is Invalid parameter\n"
         "Passed,Configuration Item:vid,Expected:0x424,Actual:0x424\n"
         "Passed,Configuration Item:pid,Expected:0x2920,Actual:0x2920\n",
         1},
        {"colour:7", "Configuration Item:colour is Invalid parameter\n", 1},
        {"colour", "Configuration Item:colour is Invalid parameter\n", 1},
        // Read as 32-bit numbers: a value beyond them never matches.
        {"vid:0x100000424", "Failed,Configuration Item:vid,Expected:0xffffffff,Actual:0x424\n", 1},
        {"serial:ABC", "Failed,Configuration Item:serial,Expected:ABC,Actual:NULL\n", 1},
    };
    for (const VerifyCase& c : cases) {
        const ProgramRun r = run({"/cv", c.list}, kOneHub);
        EXPECT_EQ(r.output, kWaiting + detected("2920") + "Verification in progress...\n" + c.lines)
            << c.list;
        EXPECT_EQ(r.status, c.status) << c.list;
    }
}

TEST_F(HubCommandTest, VerifyWithProgrammingShowsProgramsWaitsAndCompares) {
    const ProgramRun r = run({"/p", "a.cfg", "/cv", "vid:0x424,pid:0x1234"}, kOneHub);
    EXPECT_EQ(r.output, kWaiting + detected("2920") +
                            "Verification in progress...\n"
                            "Configuration Item:vid,Value:0x424\n"
                            "Configuration Item:pid,Value:0x2920\n" +
                            kInProgress + kProgrammed +
                            "Verification in progress...\n"
                            "Passed,Configuration Item:vid,Expected:0x424,Actual:0x424\n"
                            "Passed,Configuration Item:pid,Expected:0x1234,Actual:0x1234\n");
    EXPECT_EQ(r.status, 0);

    // A failed comparison after programming leaves the programming's code.
    const ProgramRun again = run({"/p", "a.cfg", "/cv", "pid:0x2920"}, kOneHub);
    EXPECT_NE(again.output.find("Failed,Configuration Item:pid,Expected:0x2920,Actual:0x1234\n"),
              std::string::npos)
        << again.output;
    EXPECT_EQ(again.status, 0);
}

TEST_F(HubCommandTest, AHubWhoseControllerIsOffIsProgrammedThroughAFilterInstalledForIt) {
    const ProgramRun r = run({"/p", "a.cfg", "/iv"}, kControllerOff);
    EXPECT_EQ(r.output, kWaiting + detected("2166") + kInProgress + kProgrammed);
    EXPECT_EQ(r.status, 0);
    const std::string log = this->log();
    EXPECT_NE(log.find("Installing Filter driver for the PID:0x2166"), std::string::npos) << log;
    // Closing the hubs removes the filter again.
    EXPECT_NE(log.find("VSM Filter uninstalled"), std::string::npos) << log;
    EXPECT_EQ(run({"/rotp", "/iv"}, kControllerOff).output,
              kWaiting + detected("1234") + "Reading in progress...\nOTP Memory Read successfully\n");
}

// A device without a family helper is programmed through the filter's own flows, which take a
// configuration block as large as its whole OTP (2048 bytes) and a firmware image of 0xFFFF bytes.
TEST_F(HubCommandTest, AHubWithoutAFamilyHelperTakesFilesUpToItsFilterFlowsLimits) {
    // One entry whose data fills the OTP: "CFGB", the count, kind and length (0x7F8), the data.
    Bytes block{'C', 'F', 'G', 'B', 0x01, 0x01, 0x07, 0xF8};
    block.resize(2048, 0x5A);
    write("full.cfg", block);
    ProgramRun r = run({"/p", "full.cfg", "/iv"}, kMailbox);
    EXPECT_EQ(r.output, kWaiting + detected("2201") + kInProgress + kProgrammed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read("state/usb-hub-qh2201-otp"), block);

    Bytes image(0xFFFF);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    write("fw.bin", image);
    r = run({"/pspi", "fw.bin", "/iv"}, kMailbox);
    EXPECT_EQ(r.output, kWaiting + detected("2201") + kInProgress + kProgrammed);
    EXPECT_EQ(r.status, 0);
    const Bytes flash = read("state/usb-hub-qh2201-spi");
    ASSERT_GE(flash.size(), image.size());
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<long>(image.size())), image);
}

// A QH21XX and a QH9207 whose controller functions are off.
const std::string kControllersOff =
    machine(hub("off", "1-1", "2166", "QH21XX", "QH2166", "controller_enabled = no\n") +
            hub("off9207", "1-2", "2920", "QH9207", "QH9207", "controller_enabled = no\n"));

// The filter that /iv installs for a hub is removed again however the command ends once it was
// installed: a refusal, a failed step, an open that fails, and a hub reopened for verification.
// The registry the machine keeps between runs then names it nowhere.
TEST_F(HubCommandTest, AFilterInstalledForAHubIsRemovedOnEveryExit) {
    write("huge.cfg", Bytes(8193, 0x01));  // one byte more than the QH21XX's area
    write("empty.cfg", Bytes{});
    write("a.cfg.txt", kProductBlock16);
    const std::string verified = "Verification in progress...\nConfiguration Item:vid,Value:0x424\n";
    const struct {
        std::vector<std::string> args;
        std::string pid, output;
        int status;
        bool installs = true;
    } cases[] = {
        {{"/p", "a.cfg.txt", "/iv", "/id", "0"}, "2166", kInProgress + "Device Program Failed,error 0x1000\n", 255},
        {{"/p", "huge.cfg", "/iv", "/id", "0"}, "2166", "Could not proceed. Invalid file size, Error : 0x1002\n", 2},
        // A file no device takes: refused before the hub is opened, so nothing is installed.
        {{"/p", "missing.cfg", "/iv", "/id", "0"}, "2166",
         "Could not open Input file missing.cfg, Error : 0x1000\n", 2, false},
        {{"/p", "empty.cfg", "/iv", "/id", "0"}, "2166",
         "Could not proceed. Invalid file size, Error : 0x1002\n", 2, false},
        {{"/p", "a.cfg", "/pmac", "01-02-03-04-05-06", "/iv", "/id", "0"}, "2166",
         kInProgress + "Could not proceed. Invalid MAC Address format\n", 2},
        {{"/p", "a.cfg", "/pl", "/iv", "/id", "1"}, "2920",
         "Invalid option /pl: OTP lock is not supported for this family of hub\n", 2},
        // The controller function is not back within the delay of 100 ms.
        {{"/rotp", "/d", "100", "/iv", "/id", "0"}, "2166",
         "Hub Controller was not enabled or Hub is not a Orvane HUB, error 0xffff\n", 255},
        // The hub reset by its programming is found again, listed anew, and reopened.
        {{"/p", "a.cfg", "/cv", "vid", "/d", "3000", "/iv", "/id", "0"}, "2166",
         verified + kInProgress + kProgrammed + verified, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        fs::remove(folder_ / "KeltraConnect.log");
        const ProgramRun r = run(c.args, kControllersOff);
        EXPECT_EQ(r.output, kWaiting + detected(c.pid) + c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(log().find("Installing Filter driver for the PID:0x" + c.pid) != std::string::npos, c.installs) << log();
        const std::string registry = keltra_test::readFileText(folder_ / "state" / "registry");
        EXPECT_EQ(registry.find("pellamhubfilter"), std::string::npos) << registry;
    }
}

TEST_F(HubCommandTest, DefaultIniWritesTheChipsDefaultValueFile) {
    const ProgramRun r = run({"/defaultini", "/id", "0"}, kOneHub);
    EXPECT_EQ(r.output, kWaiting + detected("2920") + "Created ini file successfully\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(folder_ / "USB9207.ini"));
}

// /bp programs one hub after another, asking between them; the end of input ends the batch. A
// silent option does not silence it, and --time counts on over the passes.
TEST_F(HubCommandTest, BatchProgrammingRunsAPassPerKeyAndTotalsItsTime) {
    const ProgramRun r = run({"/bp", "a.cfg", "--time", "/s0"}, kOneHub, "x");
    const std::string prompt =
        "Remove the device and Press any key to continue after inserting new device...\n";
    const std::regex pass(
        "Waiting for device arrival...\n"
        "New device detected - \"VID\":\"0424\",\"PID\":\"(2920|1234)\",\"DID\":\"0100\"\n"
        "Programming in progress...\n"
        "Device programmed successfully\n"
        "Total time taken for operation is ~ ([0-9]+) milliseconds\n" +
        std::regex_replace(prompt, std::regex("\\."), "\\."));
    std::vector<std::string> pids;
    std::vector<long> totals;
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), pass);
         it != std::sregex_iterator(); ++it) {
        pids.push_back((*it)[1]);
        totals.push_back(std::stol((*it)[2]));
    }
    // One key: a second pass, then the end of input. The hub reset by the first pass is back.
    ASSERT_EQ(pids.size(), 2u) << r.output;
    EXPECT_EQ(pids, (std::vector<std::string>{"2920", "1234"}));
    EXPECT_GT(totals[0], 0);
    EXPECT_GT(totals[1], totals[0]);
    EXPECT_EQ(r.status, 0);
}

const std::string kPrompt =
    "Remove the device and Press any key to continue after inserting new device...\n";

// One pass of a numbered batch on the QH9207, up to its prompt.
std::string serialPass(const std::string& pid, const std::string& serial, const std::string& outcome) {
    return kWaiting + detected(pid) + kInProgress + "Serial Number to be programmed " + serial + "\n" +
           outcome + kPrompt;
}

// Each pass programs the next serial number; the pass after the last one ends the batch without
// programming. The hub then answers with the last number.
TEST_F(HubCommandTest, BatchSerialNumbersRunToTheirMaximum) {
    const ProgramRun r = run({"/bp", "a.cfg", "/pser", "x", "/alpha_prefix", "SN",
                              "/start_val", "1", "/inc_val", "1", "/max_val", "3"},
                             kOneHub, "abc");
    EXPECT_EQ(r.output, serialPass("2920", "SN1", kProgrammed) + serialPass("1234", "SN2", kProgrammed) +
                            serialPass("1234", "SN3", kProgrammed) + kWaiting + detected("1234") +
                            kInProgress + "Reached max size of serial number end offset 4\n");
    EXPECT_EQ(r.status, 0);

    const ProgramRun check = run({"/cv", "serial:SN3"}, kOneHub);
    EXPECT_EQ(check.output, kWaiting + detected("1234") + "Verification in progress...\n" +
                                "Passed,Configuration Item:serial,Expected:SN3,Actual:SN3\n");
    EXPECT_EQ(check.status, 0);
}

// A pass that fails keeps its number for the next; the batch goes on, and its code is the
// failure's.
TEST_F(HubCommandTest, AFailedBatchPassKeepsItsSerialNumber) {
    const std::string prefix(127, 'P');  // with the number, one more character than a QH9207 string holds
    const ProgramRun r = run({"/bp", "a.cfg", "/pser", "x", "/alpha_prefix", prefix, "/start_val", "7",
                              "/inc_val", "1", "/max_val", "9"},
                             kOneHub, "a");
    const std::string failed = "Device Program Failed,error 0x0008\n";
    EXPECT_EQ(r.output, serialPass("2920", prefix + "7", failed) + serialPass("2920", prefix + "7", failed));
    EXPECT_EQ(r.status, 8);
}

// A pair of serials, each of its own sequence: on a QH21XX the second is its USB 3 serial.
TEST_F(HubCommandTest, BatchSerialPairsNumberEachFromItsOwnSequence) {
    const ProgramRun r = run({"/bp", "a.cfg", "/id", "1", "/pser1", "x", "/pser2", "y", "/alpha_prefix1", "A",
                              "/start_val1", "1", "/inc_val1", "1", "/max_val1", "9", "/alpha_prefix2", "B",
                              "/start_val2", "50", "/inc_val2", "5", "/max_val2", "60"},
                             kTwoHubs);
    EXPECT_EQ(r.output, kWaiting + detected("2166") + kInProgress +
                            "Serial Number to be programmed are A1 and B50\n" + kProgrammed + kPrompt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run({"/cv", "serial:A1,usb3serial:B50", "/id", "1"}, kTwoHubs).output,
              kWaiting + detected("1234") + "Verification in progress...\n" +
                  "Passed,Configuration Item:serial,Expected:A1,Actual:A1\n"
                  "Passed,Configuration Item:usb3serial,Expected:B50,Actual:B50\n");
}

// A QH65XX part that has MAC addresses.
const std::string kMacHub = machine(hub("qh6546", "1-1", "2651", "QH65XX", "QH6546"));

std::string macPass(const std::string& pid, const std::string& lines) {
    return kWaiting + detected(pid) + kInProgress + lines + kProgrammed + kPrompt;
}

// MAC addresses numbered pass after pass carry from byte to byte; the pass after the maximum
// ends the batch showing the last address programmed, which the hub then holds.
TEST_F(HubCommandTest, BatchMacAddressesCarryAndEndAtTheirMaximum) {
    ProgramRun r = run({"/bp", "a32.cfg", "/pmac", "x", "/mac_start_val", "0a:0b:0c:0d:0e:f8", "/mac_inc_val", "16",
                        "/mac_max_val", "0a:0b:0c:0d:0f:08"},
                       kMacHub, "ab");
    EXPECT_EQ(r.output, macPass("2651", "MAC address to be programmed 0a:0b:0c:0d:0e:f8\n") +
                            macPass("1234", "MAC address to be programmed 0a:0b:0c:0d:0f:08\n") + kWaiting +
                            detected("1234") + kInProgress + "Reached maximum MAC end offset 0a:0b:0c:0d:0f:08\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run({"/cv", "hce1_macaddr:0a:0b:0c:0d:0f:08"}, kMacHub).output,
              kWaiting + detected("1234") + "Verification in progress...\n" +
                  "Passed,Configuration Item:hce1_macaddr,Expected:0a:0b:0c:0d:0f:08,Actual:0a:0b:0c:0d:0f:08\n");

    // A start equal to the maximum: one address, then the end; serials from their own sequences
    // go with it.
    r = run({"/bp", "a32.cfg", "/pmac", "x", "/pser1", "y", "/pser2", "z", "/mac_start_val", "0a:0b:0c:0d:0e:10",
             "/mac_inc_val", "1", "/mac_max_val", "0a:0b:0c:0d:0e:10", "/alpha_prefix1", "A", "/start_val1", "1",
             "/inc_val1", "1", "/max_val1", "5", "/alpha_prefix2", "B", "/start_val2", "7", "/inc_val2", "7",
             "/max_val2", "99"},
            kMacHub, "a");
    EXPECT_EQ(r.output, macPass("1234",
                                "MAC address to be programmed 0a:0b:0c:0d:0e:10\n"
                                "Serial Number to be programmed are A1 and B7\n") +
                            kWaiting + detected("1234") + kInProgress +
                            "Reached maximum MAC end offset 0a:0b:0c:0d:0e:10\n");
    EXPECT_EQ(run({"/cv", "hce1_macaddr,serial"}, kMacHub).output,
              kWaiting + detected("1234") + "Verification in progress...\n" +
                  "Configuration Item:hce1_macaddr,Value:0a:0b:0c:0d:0e:10\n"
                  "Configuration Item:serial,Value:A1\n");
}

// A QH21XX whose flash holds four bytes from the factory, and a QH65XX.
const std::string kFlash = machine(hub("qh21xx", "1-1", "2166", "QH21XX", "QH2166", "spi.0 = 11 22 33 44\n") +
                                   hub("qh65xx", "1-2", "2651", "QH65XX", "QH6512"));

// /rspi dumps the firmware part of the flash (0x10000 bytes on the 16-bit families), with /cfg
// the whole image with its configuration area (0x42000 on the 32-bit ones); /pspi programs a
// firmware image, with /p together with a configuration block in the image's area.
TEST_F(HubCommandTest, SpiFirmwareIsProgrammedAndReadBack) {
    Bytes factory(0x10000, 0xFF);
    factory[0] = 0x11, factory[1] = 0x22, factory[2] = 0x33, factory[3] = 0x44;
    EXPECT_EQ(readSpi({"/rspi", "/id", "0"}, kFlash, "2166"), factory);
    EXPECT_EQ(readSpi({"/rspi", "/cfg", "/id", "1"}, kFlash, "2651").size(), 0x42000u);

    Bytes firmware(0x10000);
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    write("fw.bin", firmware);
    ProgramRun r = run({"/pspi", "fw.bin", "/id", "0"}, kFlash);
    EXPECT_EQ(r.output, kWaiting + detected("2166") + kInProgress + kProgrammed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readSpi({"/rspi", "/id", "0"}, kFlash, "2166"), firmware);

    // Firmware with a configuration on the QH65XX: the block in the area at 0x40000, behind the
    // area's index word (the pseudo-OTP form: one bit cleared per block), its index record at
    // the area's end.
    r = run({"/pspi", "fw.bin", "/p", "a32.cfg", "/id", "1"}, kFlash);
    EXPECT_EQ(r.output, kWaiting + detected("2651") + kInProgress + kProgrammed);
    EXPECT_EQ(r.status, 0);
    const Bytes image = readSpi({"/rspi", "/cfg", "/id", "1"}, kFlash, "2651");
    ASSERT_EQ(image.size(), 0x42000u);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 0x10000), firmware);
    const auto area = image.begin() + 0x40000;
    Bytes expected{0xFF, 0xFE};
    expected.insert(expected.end(), kProductBlock32.begin(), kProductBlock32.end());
    EXPECT_EQ(Bytes(area, area + static_cast<long>(expected.size())), expected);
    std::uint8_t check = 0;
    for (const std::uint8_t b : kProductBlock32) check ^= b;
    EXPECT_EQ(Bytes(area + 0x1FF8, area + 0x2000),
              (Bytes{'I', 'D', 'X', check, 0x00, 0x02, 0x00, static_cast<std::uint8_t>(kProductBlock32.size())}));
}

// A hub of each family with its SPI flash, the QH21XX with an auto-address-increment part, the
// QH17XX with a quad part, and a QH21XX whose part is in no table.
const std::string kSpiHubs =
    "[machine]\nadministrator = yes\nlocal_time = 2024-03-05 07:08:09\n[host controller 1]\nports = 6\n" +
    hub("qh9207", "1-1", "2920", "QH9207", "QH9207") +
    hub("qh21xx", "1-2", "2166", "QH21XX", "QH2166", "spi_flash = BF 25 8C\n") +
    hub("qh23xx", "1-3", "2378", "QH23XX", "QH2378") + hub("qh65xx", "1-4", "2651", "QH65XX", "QH6512") +
    hub("qh17xx", "1-5", "2729", "QH17XX", "QH1729", "spi_flash = BF 26 42\n") +
    hub("unknown", "1-6", "2167", "QH21XX", "QH2166", "spi_flash = C2 20 16\n");

// Programming a firmware image writes hundreds of pages, each made durable in the flash's state
// file: the command's folder lives in memory.
class SpiCommandTest : public HubCommandTest {
protected:
    static void SetUpTestSuite() {
        if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    }

    static Bytes firmware(std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + seed);
        return bytes;
    }
};

// /pspi programs a whole firmware image (the family's firmware size) and /rspi reads it back, on
// every family and on a part the tools do not know; only the KSF92QFXXXX part gets the warning
// about its programming time.
TEST_F(SpiCommandTest, FirmwareProgrammedReadsBackOnEveryFamily) {
    const std::string warning =
        "SPI Flash chip is identified as KSF92QFXXXX,programming time would take longer than usual\n";
    const struct {
        const char* id;
        const char* pid;
        std::size_t size;
        bool warned;
    } cases[] = {
        {"0", "2920", 0x10000, false}, {"1", "2166", 0x10000, true},  {"2", "2378", 0x10000, false},
        {"3", "2651", 0x40000, false}, {"4", "2729", 0x40000, false}, {"5", "2167", 0x10000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        const Bytes image = firmware(c.size, static_cast<std::uint8_t>(c.id[0]));
        write("fw.bin", image);
        const ProgramRun r = run({"/pspi", "fw.bin", "/id", c.id}, kSpiHubs);
        EXPECT_EQ(r.output, kWaiting + detected(c.pid) + (c.warned ? warning : "") + kInProgress + kProgrammed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(readSpi({"/rspi", "/id", c.id}, kSpiHubs, c.pid), image);
    }
}

// A QH21XX keeps a configuration programmed with its firmware in the flash's configuration area
// at 0x10000, in the pseudo-OTP form: the index word with one bit cleared, the block behind it,
// its index record at the area's end.
TEST_F(SpiCommandTest, FirmwareWithConfigurationOnAQH21XXPutsTheBlockInTheFlashsArea) {
    const Bytes image = firmware(0x10000, 3);
    write("fw.bin", image);
    const ProgramRun r = run({"/pspi", "fw.bin", "/p", "a.cfg", "/id", "5"}, kSpiHubs);
    EXPECT_EQ(r.output, kWaiting + detected("2167") + kInProgress + kProgrammed);
    EXPECT_EQ(r.status, 0);
    const Bytes flash = readSpi({"/rspi", "/cfg", "/id", "5"}, kSpiHubs, "2167");
    ASSERT_EQ(flash.size(), 0x12000u);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 0x10000), image);
    Bytes area{0xFF, 0xFE};
    area.insert(area.end(), kProductBlock16.begin(), kProductBlock16.end());
    area.resize(0x2000, 0xFF);
    std::uint8_t check = 0;
    for (const std::uint8_t b : kProductBlock16) check ^= b;
    const Bytes record{'I', 'D', 'X', check, 0x00, 0x02, 0x00, static_cast<std::uint8_t>(kProductBlock16.size())};
    std::copy(record.begin(), record.end(), area.end() - 8);
    EXPECT_EQ(Bytes(flash.begin() + 0x10000, flash.end()), area);
}

// Firmware with a configuration and a serial number (and a MAC address on the 32-bit families)
// on hubs that start from their flash: each comes back running the new image with the
// configuration's product ID, the serial and the MAC address.
TEST_F(SpiCommandTest, FirmwareWithConfigurationSerialAndMacStartsWithThem) {
    const std::string booting = "spi_boot = yes\n";
    const std::string hubs =
        machine(hub("qh9207", "1-1", "2920", "QH9207", "QH9207", booting) +
                hub("qh21xx", "1-2", "2166", "QH21XX", "QH2166", booting) +
                hub("qh65xx", "1-3", "2651", "QH65XX", "QH6546", booting) +
                hub("qh17xx", "1-4", "2729", "QH17XX", "QH1779", "spi_flash = BF 26 42\n" + booting));
    const struct {
        const char* id;
        const char* pid;
        std::size_t size;
        const char* block;
        bool mac;
    } cases[] = {
        {"0", "2920", 0x10000, "a.cfg", false},
        {"1", "2166", 0x10000, "a.cfg", false},
        {"2", "2651", 0x40000, "a32.cfg", true},
        {"3", "2729", 0x40000, "a32.cfg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        write("fw.bin", firmware(c.size, 5));
        std::vector<std::string> args = {"/pspi", "fw.bin", "/p", c.block, "/pser", "SER123", "/id", c.id};
        if (c.mac) args.insert(args.end(), {"/pmac", "00:11:22:33:44:55"});
        ProgramRun r = run(args, hubs);
        EXPECT_EQ(r.output, kWaiting + detected(c.pid) + kInProgress + kProgrammed);
        EXPECT_EQ(r.status, 0);
        r = run({"/cv", c.mac ? "pid,serial,hce1_macaddr" : "pid,serial", "/id", c.id}, hubs);
        EXPECT_EQ(r.output, kWaiting + detected("1234") + "Verification in progress...\n"
                                "Configuration Item:pid,Value:0x1234\nConfiguration Item:serial,Value:SER123\n" +
                                (c.mac ? "Configuration Item:hce1_macaddr,Value:00:11:22:33:44:55\n" : ""));
    }
}

// Firmware with a configuration on the 32-bit hubs keeps the blocks already in the flash's area
// and adds its own behind them; /e starts from an empty area again.
TEST_F(SpiCommandTest, EraseStartsTheFlashsConfigurationAreaAfresh) {
    const std::string hubs = machine(hub("qh65xx", "1-1", "2651", "QH65XX", "QH6546") +
                                     hub("qh17xx", "1-2", "2729", "QH17XX", "QH1729", "spi_flash = BF 26 42\n"));
    const std::size_t length = kProductBlock32.size();
    std::uint8_t check = 0;
    for (const std::uint8_t b : kProductBlock32) check ^= b;
    const auto recordAt = [&](std::size_t offset) {
        return Bytes{'I', 'D', 'X', check, 0x00, static_cast<std::uint8_t>(offset), 0x00, static_cast<std::uint8_t>(length)};
    };
    const struct {
        const char* id;
        const char* pid;
        std::size_t dataStart;
    } cases[] = {{"0", "2651", 2}, {"1", "2729", 0x12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        write("fw.bin", firmware(0x40000, 1));
        // The area as a run with and without /e leaves it: the index word, the blocks, the records.
        const auto area = [&](const std::vector<std::string>& more) {
            std::vector<std::string> args = {"/pspi", "fw.bin", "/p", "a32.cfg", "/id", c.id};
            args.insert(args.end(), more.begin(), more.end());
            const ProgramRun r = run(args, hubs);
            EXPECT_EQ(r.output, kWaiting + detected(c.pid) + kInProgress + kProgrammed);
            const Bytes flash = readSpi({"/rspi", "/cfg", "/id", c.id}, hubs, c.pid);
            return flash.size() == 0x42000 ? Bytes(flash.begin() + 0x40000, flash.end()) : Bytes{};
        };
        area({});
        const Bytes two = area({});
        Bytes expected(0x2000, 0xFF);
        expected[c.dataStart - 2] = 0xFF, expected[c.dataStart - 1] = 0xFC;
        std::copy(kProductBlock32.begin(), kProductBlock32.end(), expected.begin() + c.dataStart);
        std::copy(kProductBlock32.begin(), kProductBlock32.end(), expected.begin() + c.dataStart + length);
        const Bytes records = recordAt(c.dataStart + length);
        std::copy(records.begin(), records.end(), expected.end() - 16);
        const Bytes first = recordAt(c.dataStart);
        std::copy(first.begin(), first.end(), expected.end() - 8);
        EXPECT_EQ(two, expected);

        Bytes fresh(0x2000, 0xFF);
        fresh[c.dataStart - 2] = 0xFF, fresh[c.dataStart - 1] = 0xFE;
        std::copy(kProductBlock32.begin(), kProductBlock32.end(), fresh.begin() + c.dataStart);
        std::copy(first.begin(), first.end(), fresh.end() - 8);
        EXPECT_EQ(area({"/e"}), fresh);
    }
}

// Parts that cannot be programmed, and images that are not firmware: the step fails with its code
// and the flash keeps what it held.
TEST_F(SpiCommandTest, FailedFirmwareProgrammingLeavesTheFlashAsItWas) {
    Bytes factory(0x10000, 0xFF);
    factory[0] = 0x11, factory[1] = 0x22, factory[2] = 0x33, factory[3] = 0x44;
    const std::string fromFactory = "spi.0 = 11 22 33 44\n";
    const std::string kept = machine(hub("busy", "1-1", "2920", "QH9207", "QH9207", fromFactory + "spi_fault = stays_busy\n") +
                                     hub("short", "1-2", "2920", "QH9207", "QH9207", fromFactory));
    const std::string lost = machine(hub("absent", "1-1", "2920", "QH9207", "QH9207", "spi_flash = none\n") +
                                     hub("noport", "1-2", "2371", "QH23XX", "QH2371"));
    const std::string failed = "Device Program Failed,error ";
    const struct {
        const std::string* machine;
        const char* id;
        std::size_t size;
        std::string output;
        int status;
    } cases[] = {
        // The part never finishes its first erase.
        {&kept, "0", 0x10000, kInProgress + failed + "0x1003\n", 255},
        // An image below the family's firmware size (0x10000, less two) is not a firmware.
        {&kept, "1", 0x1000, kInProgress + failed + "0x0008\n", 8},
        {&lost, "0", 0x10000, kInProgress + failed + "0x1005\n", 255},
        // This QH23XX has no SPI port: refused before anything reaches the hub's SPI.
        {&lost, "1", 0x10000, kInProgress + failed + "0x1014\n", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.output);
        write("fw.bin", firmware(c.size, 9));
        const std::string pid = c.machine == &lost && c.id[0] == '1' ? "2371" : "2920";
        const ProgramRun r = run({"/pspi", "fw.bin", "/id", c.id}, *c.machine);
        EXPECT_EQ(r.output, kWaiting + detected(pid) + c.output);
        EXPECT_EQ(r.status, c.status);
        if (c.machine == &kept) {
            EXPECT_EQ(readSpi({"/rspi", "/id", c.id}, kept, pid), factory);
        }
    }
    const ProgramRun r = run({"/rspi", "/id", "1"}, lost);
    EXPECT_EQ(r.output, kWaiting + detected("2371") + "Reading in progress...\nSPI Memory Read Failed,error 0x1014\n");
    EXPECT_EQ(r.status, 255);
}

}  // namespace
