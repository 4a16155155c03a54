// widget_values on a described machine: each command's lines and exit status, process after
// process, with the hub's memories kept in the state folder between runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using keltra_test::ProgramRun;

// A QH9207 hub with its factory strings "Orvane" and "USB2 Hub", and a QH21XX hub whose product
// length word (256) cannot be read as a string.
constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 2
[hub qh9207]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
memory.0x3008 = 01
memory.0x3013 = 06 08 00
memory.0x3016 = 4F 00 72 00 76 00 61 00 6E 00 65 00
memory.0x3022 = 55 00 53 00 42 00 32 00 20 00 48 00 75 00 62 00
[hub qh21xx]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
memory.0x3014 = 02
memory.0x4275 = 01 00
)";

// Each test gets a folder of its own with the machine description and a values file. Every run()
// starts a new process there, so one command can see what an earlier one did only through files in
// that folder.
class WidgetValuesTest : public testing::Test {
protected:
    void SetUp() override {
        std::ofstream(folder_.path() / "machine.ini") << kMachine;
        // The space in the serial and the comma in the product are deliberate test data: both must
        // come back unchanged. The CRLF ends and the uneven spacing around the colons also have to
        // parse.
        std::ofstream(folder_.path() / "serial.json") << "{\r\n\"serial\" : \"SN 42\",\r\n\"product\":\"Hub, Two\"\r\n}\r\n";
    }
    ProgramRun run(const std::vector<std::string>& args) {
        return keltra_test::runProgram(WIDGET_VALUES, args, folder_.path(), folder_.path() / "machine.ini");
    }

    keltra_test::TempFolder folder_{"widget-values"};
};

TEST_F(WidgetValuesTest, WriteMakesTheBlockFileAndProgramsNothing) {
    // "write" sets widgetFileOnly around program_json_file, so success here means a block file and
    // no change to the hub.
    ProgramRun r = run({"0", "write", "serial.json"});
    EXPECT_EQ(r.output, "result 1 error 0x0000\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(folder_.path() / "bConfig.cfg"));
    // A second process still finds the factory product and an empty serial, which shows that the
    // JSON values never reached the hub's memory.
    r = run({"0", "read", "product", "serial"});
    EXPECT_EQ(r.output, "product=USB2 Hub\nserial=\nresult 1 error 0x0000\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(WidgetValuesTest, ProgrammedValuesAreReadByTheNextProcess) {
    EXPECT_EQ(run({"0", "program", "serial.json"}).status, 0);
    // serial.json names only product and serial, so the factory manufacturer "Orvane" must survive
    // the programming.
    ProgramRun r = run({"0", "read", "manufacturer", "product", "serial"});
    EXPECT_EQ(r.output, "manufacturer=Orvane\nproduct=Hub, Two\nserial=SN 42\nresult 1 error 0x0000\n");
    // The names go in as one argument, and each value comes back followed by a comma. The comma
    // inside "Hub, Two" is not escaped, so this text cannot simply be split at commas.
    r = run({"0", "verify", "product,serial,stringdesc,"});
    EXPECT_EQ(r.output, "Hub, Two,SN 42,0x1,\nresult 1 error 0x0000\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(WidgetValuesTest, SerialMakesTheBlockFileOnly) {
    // The named file does not exist and the command still succeeds, with its output in
    // bConfig.cfg. The fourth argument only has to be there, because "serial" is accepted with
    // exactly three operands.
    ProgramRun r = run({"0", "serial", "missing.cfg", "QH-7", "unused"});
    EXPECT_EQ(r.output, "result 1 error 0x0000\n");
    EXPECT_TRUE(fs::exists(folder_.path() / "bConfig.cfg"));
    EXPECT_EQ(run({"0", "read", "serial"}).output, "serial=\nresult 1 error 0x0000\n");
}

TEST_F(WidgetValuesTest, FailuresAndBadUsageHaveTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status;
    };
    std::ofstream(folder_.path() / "bad.json") << "{\"serial\" \"x\"}";
    // Outputs are prefixes, leaving the error code open where it ends in "0x". Hub 1 fails at its
    // product string, so only the serial line before it is printed and manufacturer is not. Hub 5
    // does not open: it prints a result line but exits 2, not 1.
    const std::vector<Case> cases = {
        {{"1", "read", "serial", "product", "manufacturer"}, "serial=\nresult 0 error 0x", 1},
        {{"0", "program", "bad.json"}, "result 0 error 0x1011\n", 1},
        {{"5", "read", "serial"}, "result 0 error 0x", 2},
        {{"0", "read"}, "", 2},
        {{"0", "serial", "a.cfg", "S1"}, "", 2},
        {{"x", "read", "serial"}, "", 2},
        {{"0", "erase"}, "", 2},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run(c.args);
        EXPECT_TRUE(r.output.starts_with(c.output)) << r.output;
        // The failure message indexes args[1], so a new row needs at least two arguments.
        EXPECT_EQ(r.status, c.status) << c.args[1];
    }
}

}  // namespace

// hub_items_tool, the same program under its second name, on a QH17XX part with MAC addresses.
constexpr std::string_view kQH17XXMachine = R"(
[host controller 1]
ports = 1
[hub qh17xx]
at = 1-1
ports = 7
vid = 0x0424
pid = 0x2729
family = QH17XX
sku = QH1727
)";

// This tool takes no hub index and works on hub 0, so the machine has a single hub.
class HubItemsToolTest : public testing::Test {
protected:
    void SetUp() override { std::ofstream(folder_.path() / "machine.ini") << kQH17XXMachine; }
    ProgramRun run(const std::vector<std::string>& args) {
        return keltra_test::runProgram(HUB_ITEMS_TOOL, args, folder_.path(), folder_.path() / "machine.ini");
    }

    keltra_test::TempFolder folder_{"hub-items-tool"};
};

TEST_F(HubItemsToolTest, ProgrammedSerialsMacAddressesAndSettingsAreReadByTheNextProcess) {
    ProgramRun r = run({"program", "in.cfg", "hce_languageid=0407", "hce1_string3=Kept"});
    EXPECT_EQ(r.output, "result 1 error 0x0000\n");
    r = run({"program-mac", "in.cfg", "SN-1", "SN-2", "02:00:00:00:00:01", "020000000002", "1"});
    EXPECT_EQ(r.output, "result 1 error 0x0000\n");
    EXPECT_EQ(r.status, 0);
    // The language was given in hexadecimal and reads back in decimal: 0407 is 4 * 256 + 7 = 1031.
    // The second MAC address went in without colons and comes back with them. "Kept" shows that
    // program-mac leaves an earlier setting alone.
    r = run({"read", "serial", "usb3serial", "hce1_macaddr", "hce2_macaddr", "hce_languageid", "hce1_string3"});
    EXPECT_EQ(r.output, "serial=SN-1\nusb3serial=SN-2\nhce1_macaddr=02:00:00:00:00:01\n"
                        "hce2_macaddr=02:00:00:00:00:02\nhce_languageid=1031\nhce1_string3=Kept\n"
                        "result 1 error 0x0000\n");

    r = run({"program-file", "--block-only", "missing.cfg", "SN-3", "SN-4"});
    EXPECT_EQ(r.output, "result 1 error 0x0000\n");
    // Decoding may print further strings and records, so the serials are searched for and only the
    // last line is fixed.
    r = run({"decode", "bConfig.cfg"});
    EXPECT_NE(r.output.find("serial=SN-3\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("usb3serial=SN-4\n"), std::string::npos) << r.output;
    EXPECT_TRUE(r.output.ends_with("result 1 error 0x0000\n")) << r.output;
    EXPECT_EQ(run({"read", "serial"}).output, "serial=SN-1\nresult 1 error 0x0000\n") << "nothing programmed";
}

TEST_F(HubItemsToolTest, AnOfflineRecordTouchesNoDevice) {
    ProgramRun r = run({"--offline", "QH65XX", "program", "out.cfg", "manufacturer=Maker", "suspendindication=2"});
    EXPECT_EQ(r.output, "result 1 error 0x0000\n");
    EXPECT_TRUE(fs::exists(folder_.path() / "out.cfg"));
    // Each offline process starts with an empty simulated register map, so out.cfg is all that
    // carries over from the first run.
    r = run({"--offline", "QH65XX", "decode", "out.cfg"});
    EXPECT_EQ(r.output, "BF800C15 1 01\nBF803008 1 10\nresult 1 error 0x0000\n") << "offline: bit operations only";
    // Items with no value in the empty map still count as read: they print "NAME=" rather than
    // "NAME failed", and the result stays 1.
    r = run({"--offline", "QH17XX", "read", "manufacturer", "minihostrulesconfigured"});
    EXPECT_EQ(r.output, "manufacturer=\nminihostrulesconfigured=\nresult 1 error 0x0000\n");
    EXPECT_FALSE(fs::exists(folder_.path() / "state")) << "no device state";
}

TEST_F(HubItemsToolTest, FailuresAndBadUsageHaveTheirStatus) {
    std::ofstream(folder_.path() / "cut.cfg", std::ios::binary) << std::string("\x80\xBF\x80", 3);
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status;
    };
    // A three-byte file gives -1 and an absent one 0, yet both exit 1, since only result 1 maps to
    // status 0. The usage rows include an unsupported offline family, program-mac with five of its
    // six operands, and program-file with two of three once --block-only is taken off.
    const std::vector<Case> cases = {
        {{"decode", "cut.cfg"}, "result -1 error 0x0000\n", 1},
        {{"decode", "missing.cfg"}, "result 0 error 0x0000\n", 1},
        {{"--offline", "QH21XX", "read", "serial"}, "", 2},
        {{"--offline"}, "", 2},
        {{"decode"}, "", 2},
        {{"program-mac", "f.cfg", "a", "b", "c", "d"}, "", 2},
        {{"program-file", "--block-only", "f.cfg", "a"}, "", 2},
        {{"erase"}, "", 2},
    };
    for (const Case& c : cases) {
        const ProgramRun r = run(c.args);
        // The whole output is compared here, so bad usage must leave it empty.
        EXPECT_EQ(r.output, c.output) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
    }
}
