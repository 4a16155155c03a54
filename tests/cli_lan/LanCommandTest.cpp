// KeltraConnect's Ethernet commands run as the real program in a folder of its own, on a machine
// of two USB adapters (indexes 0 and 1) and two PCIe adapters (2 and 3). Expected output is
// written out from the commands' messages; memory contents, register and PHY values from the
// machine's description and its manual.

#include <gtest/gtest.h>

#include <algorithm>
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

// Kept apart from the adapters so that a test can join it with one family, with both, or use it
// alone as a machine without Ethernet adapters.
const std::string kMachineHead =
    "[machine]\nadministrator = yes\nlocal_time = 2024-03-05 07:08:09\n";

// Two USB adapters behind one hub: u0 with a 256-byte EEPROM whose image names a USB device
// descriptor at byte 0x80 (IDs 0424:7500); u1 without EEPROM, its OTP holding two images, the
// second in use (IDs 0424:2222).
const std::string kUsbAdapters =
    "[host controller 1]\nports = 4\n"
    "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
    "[usb ethernet u0]\nat = 1-2-1\nkeyword.DrvCmdMode = dword:2\neeprom = 256\n"
    "eeprom.0 = A5 00 80 0F 37 70 01\neeprom.54 = 40\n"
    "eeprom.0x80 = 12 01 10 03 FF FF FF 09 24 04 00 75\n"
    "mcu.0x080B = 13 77\nmcu.0x0950 = 01 02 02\n"
    "[usb ethernet u1]\nat = 1-2-2\nkeyword.DrvCmdMode = dword:2\neeprom = none\n"
    "otp.0 = F7 00 80 0F 37 70 11\notp.54 = 30\notp.0x60 = 12 01 10 03 FF FF FF 09 24 04 11 11\n"
    "otp.0x101 = 00 80 0F 37 70 22\notp.0x136 = A0\notp.0x140 = 12 01 10 03 FF FF FF 09 24 04 22 22\n";
// Two PCIe adapters: p0 with a 512-byte EEPROM image, p1 without EEPROM and a first OTP image.
const std::string kPcieAdapters =
    "[pcie p0]\nat = 1:0.0\neeprom.0 = A5 00 80 0F 16 07 01 00 00 00 00\n"
    "mcu.0x080B = 16 07\nmcu.0x0950 = 04 01 02\n"
    "[pcie p1]\nat = 2:0.0\neeprom = none\notp.0 = F3 00 80 0F 16 07 02\n";

// Built from the three strings above, which therefore have to be defined before it: strings at
// namespace scope in one source file are initialised in the order of their definitions. The
// adapters come out numbered u0 = 0, u1 = 1, p0 = 2, p1 = 3, the order of kDescriptions.
const std::string kFour = kMachineHead + kUsbAdapters + kPcieAdapters;

// Printed once a command starts looking for its adapter. An expected output without it means that
// the command line was refused earlier, or that the command, like /le, does not wait for an
// adapter.
const std::string kWaiting = "Waiting for device arrival...\n";
// The listing's description of each adapter, without its index.
const std::string kDescriptions[] = {
    R"("VID":"0424","PID":"7500","Mac":"00:80:0F:37:70:01")",
    R"("VID":"0424","PID":"2222","Mac":"00:80:0F:37:70:22")",
    R"("VID":"1055","PID":"0001","Mac":"00:80:0F:16:07:01")",
    R"("VID":"1055","PID":"0001","Mac":"00:80:0F:16:07:02")",
};
// The opening lines of a command that found its adapter. The index, 0 to 3, is not checked. The
// text shows the adapter as kFour describes it, so it no longer fits a run that follows a
// successful programming or erase in the same test; those tests spell out the new address
// themselves.
std::string detected(int index) { return kWaiting + "Device detected - " + kDescriptions[index] + "\n"; }

// A memory of `size` erased to `erased`, with `runs` (offset, bytes) written over it.
Bytes memory(std::size_t size, std::uint8_t erased, const std::vector<std::pair<std::size_t, Bytes>>& runs) {
    // The fill comes first and the runs go over it in their order, so a later run wins where two
    // overlap. Nothing checks the bounds: offset plus length of a run must stay within `size`.
    Bytes bytes(size, erased);
    for (const auto& [offset, run] : runs) std::copy(run.begin(), run.end(), bytes.begin() + static_cast<long>(offset));
    return bytes;
}

// One command line with the whole of its expected standard output and its exit code. The tables
// fill it by position, so the order of the fields matters.
struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
};

// GoogleTest makes a new fixture for each test, so every test starts in a fresh folder. Runs
// within one test share that folder, and what one run programs or erases is there for the next,
// although machine.ini is written again with the original description. The order of commands
// inside a test is therefore part of what it checks.
class LanCommandTest : public testing::Test {
protected:
    // Three small images for the programming commands. Byte 0 marks the kind of image and bytes 1
    // to 6 are the MAC address, so an adapter programmed from u.bin shows up as 02:11:22:33:44:55.
    void SetUp() override {
        write("u.bin", Bytes{0xA5, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
        write("p.bin", Bytes{0xA5, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
        // Starts with 0x00 instead of 0xA5 and is used with /mc. Its address, 02:61:62:63:64:65,
        // differs from those of the other two files, so a listing shows which file reached the
        // adapter.
        write("mac.bin", Bytes{0x00, 0x02, 0x61, 0x62, 0x63, 0x64, 0x65});
    }

    // Runs the program once in the test's folder. `keys` is the input for commands that wait for a
    // key; batch programming takes one character per prompt and ends when the input does.
    ProgramRun run(const std::vector<std::string>& args, const std::string& machine = kFour,
                   const std::string& keys = {}) const {
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the program is started and reads it.
        std::ofstream(folder_ / "machine.ini") << machine;
        return keltra_test::runKeltraConnect(args, folder_, folder_ / "machine.ini", keys);
    }
    // Compares output and exit code exactly. The arguments are joined into one line for the
    // failure message, since the cases of a table share the same source line here. EXPECT rather
    // than ASSERT lets the rest of a table run after a mismatch.
    void check(const Case& c, const std::string& machine = kFour) const {
        const ProgramRun r = run(c.args, machine);
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        EXPECT_EQ(r.output, c.output) << line;
        EXPECT_EQ(r.status, c.status) << line;
    }

    // Binary mode matters: p.bin holds a 0x0A, which a text stream on Windows would write as two
    // bytes. An empty vector still creates the file, with length 0, which the refusal test needs.
    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(folder_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Takes a name relative to the folder. The stream buffer iterator hands over raw characters,
    // so bytes that look like white space are kept; `{}` becomes the matching end iterator. A file
    // that cannot be opened gives an empty vector.
    Bytes read(const fs::path& path) const {
        std::ifstream in(folder_ / path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The dump files a run left, by their prefix.
    std::vector<fs::path> dumps(const std::string& prefix) const {
        // Collects the paths before returning, so a caller can delete the files without changing a
        // directory that is still being walked. The order of directory entries is unspecified;
        // callers ask for the number of files, or for the first when there is exactly one.
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        }
        return found;
    }
    // Reads a memory with /rl from the adapter `detectedText` announces and gives the dump.
    Bytes dump(const std::vector<std::string>& args, const std::string& detectedText, bool otp) const {
        // Dumps of earlier runs have to go first, of both kinds, or the count below would include
        // them and the file could not be assigned to this run.
        for (const fs::path& old : dumps("Read_")) fs::remove(old);
        const ProgramRun r = run(args);
        // The prefix depends on the memory the caller expects. If the program reads the other one,
        // no file matches and the check below reports it.
        const std::vector<fs::path> written = dumps(otp ? "Read_OTP_" : "Read_EEPROM_");
        // ASSERT macros return without a value and so cannot be used in a function that returns
        // bytes. The failure is recorded by hand, with the program's output to explain it.
        if (written.size() != 1) {
            ADD_FAILURE() << r.output;
            return {};
        }
        const std::string what = otp ? "OTP" : "EEPROM";
        // Only the prefix of the file name is known beforehand, so the full path is taken from the
        // folder and then looked for in the message.
        EXPECT_EQ(r.output, detectedText + "Reading in progress...\nCreated File :\"" + written[0].string() +
                                "\"\n" + what + " Memory Read successfully\n");
        EXPECT_EQ(r.status, 0);
        return read(written[0].filename());
    }

    // Has to stay declared before folder_: members are initialised in the order of declaration,
    // and folder_ refers to the path held in here.
    keltra_test::TempFolder temp_{"keltra-cli-lan"};
    const fs::path& folder_ = temp_.path();
};

TEST_F(LanCommandTest, ListsTheAdaptersOfBothFamiliesPcieAfterUsb) {
    // What the USB family prints when it has no adapter. It also opens the output on a machine
    // with PCIe adapters alone, ahead of their list.
    const std::string usbNone = "\nNo QE13XX Ethernet Bridging Devices Found\n\nCreateFile failed!  Device Not Found\n\n";
    const std::string usbList = "\nList of Connected QE13XX Ethernet Bridging Devices\n\n"
                                "|->\"Index\":\"0\"," + kDescriptions[0] + "\n"
                                "|->\"Index\":\"1\"," + kDescriptions[1] + "\n";
    // Numbering runs on across the families: USB takes 0 and 1, PCIe continues with 2 and 3. These
    // are the numbers that /id takes in the other tests.
    EXPECT_EQ(run({"/le"}).output, usbList +
                                       "\nList of Connected QE16XX Ethernet Controller Devices\n\n"
                                       "|->\"Index\":\"2\"," + kDescriptions[2] + "\n"
                                       "|->\"Index\":\"3\"," + kDescriptions[3] + "\n");
    EXPECT_EQ(run({"/le"}).status, 0);

    // The PCIe adapters alone are numbered from 0.
    const ProgramRun pcieOnly = run({"/le"}, kMachineHead + kPcieAdapters);
    EXPECT_EQ(pcieOnly.output, usbNone + "\nList of Connected QE16XX Ethernet Controller Devices\n\n"
                                         "|->\"Index\":\"0\"," + kDescriptions[2] + "\n"
                                         "|->\"Index\":\"1\"," + kDescriptions[3] + "\n");
    EXPECT_EQ(pcieOnly.status, 0);
    // The two families differ here: without PCIe adapters the output is the USB list and nothing
    // more, while a missing USB family is reported even when PCIe adapters are found.
    const ProgramRun usbOnly = run({"/le"}, kMachineHead + kUsbAdapters);
    EXPECT_EQ(usbOnly.output, usbList);
    EXPECT_EQ(usbOnly.status, 0);

    // No driver has a control device: the USB family's code for a missing one.
    const ProgramRun none = run({"/le"}, kMachineHead);
    EXPECT_EQ(none.output, usbNone + "\nNo QE16XX Ethernet Bridging Devices Found\n\n"
                                     "CreateFile failed!  Device Not Found\n\n");
    EXPECT_EQ(none.status, 1);
    // /s0 removes the text but not the result: the exit code is still 0 on the machine with four
    // adapters and 1 on the one with none.
    for (const std::string& machine : {kFour, kMachineHead}) {
        const ProgramRun silent = run({"/le", "/s0"}, machine);
        EXPECT_EQ(silent.output, "");
        EXPECT_EQ(silent.status, machine == kFour ? 0 : 1);
    }
}

// Every way a command is refused before or instead of its operation, with its exit code.
TEST_F(LanCommandTest, RefusalsPrintTheirLineAndExitWithTheirCode) {
    // Both names end in ".bin", so the program examines them before it looks for an adapter. The
    // folder exists but cannot be opened as a file and gets the message and code of a missing
    // file, 0x1000; the empty file has a code of its own, 0x1002.
    write("empty.bin", {});
    fs::create_directory(folder_ / "folder.bin");
    // Three addresses lead here: 01:00:00:00:00:00, whose lowest bit in the first byte marks a
    // group address, the address of all zeros, and one with five bytes in place of six.
    const std::string mac = "Invalid Mac Address or Mac Address must be colon seperated with valid 6 bytes\n";
    const std::string silentRefused = "Invalid arguments : Silent mode cannot be activated for reg read & write\n";
    // The beginning of each output shows how far the command got. Without kWaiting it was refused
    // on its arguments, with kWaiting it had started the search, and with detected() it had found
    // the adapter. Index 10 is refused on the arguments alone, whereas index 4 passes that check
    // and fails only after the search has counted four adapters.
    const Case cases[] = {
        {{"/pl", "missing.bin"}, "Could not open Input file missing.bin, Error : 0x1000\n", 2},
        {{"/pl", "folder.bin"}, "Could not open Input file folder.bin, Error : 0x1000\n", 2},
        {{"/pl", "empty.bin"}, "Given Input file empty.bin is empty. Error:0x1002\n", 2},
        {{"/rl", "/id"}, "Invalid arguments\n", 2},
        {{"/rl", "/id", "10"}, "LAN adapter index More than 10 is invalid\n", 2},
        {{"/rl", "/id", "-1"}, "LAN adapter index More than 10 is invalid\n", 2},
        {{"/pl", "u.bin", "/pmac"}, "Invalid arguments\n", 2},
        {{"/pl", "u.bin", "/pmac", "01:00:00:00:00:00"}, mac, 2},
        {{"/pl", "u.bin", "/pmac", "00:00:00:00:00:00"}, mac, 2},
        {{"/pl", "u.bin", "/pmac", "00:11:22:33:44"}, mac, 2},
        {{"/pl", "u.bin", "/bpl", "u.bin"}, "Invalid arguments\n", 2},
        {{"/gl", "/v", "/s0"}, silentRefused, 2},
        {{"/rrl", "0x0", "/id", "0", "/s"}, silentRefused, 2},
        {{"/rl", "/parse"}, "", 0},
        {{"/eel", "/rl", "/o", "/parse"}, kWaiting + "Detected more than one LAN adapter. Need index of LAN adapter\n", 18},
        {{"/rl", "/id", "4"}, kWaiting + "Invalid LAN Adapter index,Valid Adapter index should be less than 4\n", 2},
        {{"/lm", "10hd", "/id", "0"}, detected(0) + "Link Mode is not supported for QE13XX device family..\n", 2},
        {{"/ls", "down", "/id", "1"}, detected(1) + "Link State is not supported for QE13XX device family..\n", 2},
        {{"/ping", "192.0.2.1", "/id", "0"},
         detected(0) + "Pinging...\nPing/LoopBack command is not supported for QE13XX device family..\n", 2},
        {{"/el", "/id", "1"},
         detected(1) + "Pinging...\nPing/LoopBack command is not supported for QE13XX device family..\n", 2},
        {{"/bpl", "u.bin", "/id", "2"},
         detected(2) + "Multiple device programming is not supported for QE16XX PCIE Family\n", 2},
        {{"/pl", "u.bin", "/pser", "ABC", "/id", "3"},
         detected(3) + "Programming in progress...\nSerial Number Programming is not supported for QE16XX PCIE Family\n", 2},
    };
    for (const Case& c : cases) check(c);
    // Without any adapter /rl ends with the same code, 18, as it does when several adapters are
    // present and no index is given; the message tells the two apart.
    check({{"/rl"}, kWaiting + "\nNo QE13XX/QE16XX devices found\n", 18}, kMachineHead);
    // One adapter in all needs no index.
    check({{"/lm", "10hd"}, detected(1) + "Link Mode is not supported for QE13XX device family..\n", 2},
          kMachineHead + "[host controller 1]\nports = 4\n"
                         "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
                         "[usb ethernet u1]\nat = 1-2-2\nkeyword.DrvCmdMode = dword:2\neeprom = none\n"
                         "otp.0 = F7 00 80 0F 37 70 11\notp.0x101 = 00 80 0F 37 70 22\notp.0x136 = A0\n"
                         "otp.0x140 = 12 01 10 03 FF FF FF 09 24 04 22 22\n");
}

// The letter after /gl picks the information. Most letters are tried on one adapter of each
// family, because the values and partly the line spacing differ between them.
TEST_F(LanCommandTest, InformationOfEachLetterOnBothFamilies) {
    // The Windows device class key of network adapters. The adapter's own four-digit number
    // follows it, for example 0001 for index 1.
    const std::string driverKey = "Adapter registry key: {4d36e972-e325-11ce-bfc1-08002be10318}\\";
    const auto version = [](int major, int minor, int build) {
        return "Driver Major Version " + std::to_string(major) + "\n\nDriver Minor Version " + std::to_string(minor) +
               "\n\nDriver Build Version " + std::to_string(build) + "\n\nDriver QFE Version 0\n\n";
    };
    // The first value, 3, has bits 0 and 1 set. Both families give the same three numbers.
    const std::string masks = "Adapter Bits 00 to 31 3\n\nAdapter Bits 32 to 63 0\n\nAdapter Bits 64 to 95 0\n\n";
    // The answer to a letter the adapter's family does not have, and also to a wrong spelling:
    // "/V" in upper case and "v" without its slash both end here. The error number is the exit
    // code as well.
    const std::string getFailed2 = "Get Command Failed,error 0x0002\n";
    // The /i values come from the machine description. Bytes 13 77 at 0x080B print as 1377. At
    // 0x0950 the first byte is the minor version, the second the major one and the third the
    // flags: 04 01 02 on p0 gives version 1.4 and flags 0x02, and 01 02 02 on u0 gives 2.1. The
    // location and port of /l and /p follow the `at` lines: 1-2-2 is port 2, and 2:0.0 is bus 2.
    const Case cases[] = {
        {{"/gl", "/v", "/id", "0"}, detected(0) + version(3, 5, 3), 0},
        {{"/gl", "/v", "/id", "3"}, detected(3) + version(1, 1, 3), 0},
        {{"/gl", "/b", "/id", "1"}, detected(1) + masks, 0},
        {{"/gl", "/b", "/id", "3"}, detected(3) + masks, 0},
        // USB: straight to the console; PCIe: each line through the coloured print.
        {{"/gl", "/i", "/id", "0"},
         detected(0) + "MCU Device Version:            1377\nMCU FPGA Version:              0.0.0\n"
                       "8051 Firmware Version:         2.1\n"
                       "8051 Firmware's PlatformFlags: 0x02 (ASIC, Normal Mode)\n",
         0},
        {{"/gl", "/i", "/id", "2"},
         detected(2) + "MCU Device Version:            1607\n\nMCU FPGA Version:              0.0.0\n\n"
                       "8051 Firmware Version:         1.4\n\n"
                       "8051 Firmware's PlatformFlags: 0x02 (ASIC, Normal Mode)\n\n",
         0},
        {{"/gl", "/k", "/id", "1"}, detected(1) + driverKey + "0001\n\n", 0},
        {{"/gl", "/k", "/id", "2"}, detected(2) + driverKey + "0002\n\n", 0},
        {{"/gl", "/l", "/id", "1"}, detected(1) + "Adapter location: Port_#0002.Hub_#0003\n\n", 0},
        {{"/gl", "/l", "/id", "3"}, detected(3) + "Adapter location: PCI bus 2, device 0, function 0\n\n", 0},
        {{"/gl", "/o", "/id", "0"}, detected(0) + "Adapter PDO: \\Device\\USBPDO-3\n\n", 0},
        {{"/gl", "/o", "/id", "3"}, detected(3) + "Adapter PDO: \\Device\\NTPNP_PCI0002\n\n", 0},
        {{"/gl", "/p", "/id", "1"}, detected(1) + "Adapter port: 2\n\n", 0},
        {{"/gl", "/p", "/id", "2"}, detected(2) + "Adapter port: 0\n\n", 0},
        {{"/gl", "/u", "/id", "2"}, detected(2) + getFailed2, 2},
        {{"/gl", "/V", "/id", "0"}, detected(0) + getFailed2, 2},
        {{"/gl", "v", "/id", "0"}, detected(0) + getFailed2, 2},
    };
    for (const Case& c : cases) check(c);

    // The counters, all 0 on adapters that moved no frame: 47 named lines on both families.
    for (const std::string index : {"0", "2"}) {
        const ProgramRun r = run({"/gl", "/e", "/id", index});
        const std::string head = detected(std::stoi(index)) + "********* ETHERNET RX & TX STATISTICS *********\n\n";
        // ASSERT, because the text after the heading is cut out below: substr throws if the output
        // is shorter than the heading.
        ASSERT_TRUE(r.output.starts_with(head)) << r.output;
        EXPECT_TRUE(r.output.ends_with("   EeeTxLpiTime                = 0x00000000\n"
                                       "\n***********************************************\n"))
            << r.output;
        const std::string body = r.output.substr(head.size());
        // The 47 counter lines plus two more line ends, those of the blank line and of the closing
        // row of asterisks.
        EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 47 + 2);
        // Two neighbouring lines from the middle of the list, which fixes their order and shows
        // that the Eee counters directly follow this frame counter.
        EXPECT_NE(body.find("   RxGoodGreater1518ByteFrames = 0x00000000\n   EeeRxLpiTransitions         = 0x00000000\n"),
                  std::string::npos);
        EXPECT_EQ(r.status, 0);
    }
    // The USB link counters exist for the USB family alone; the table above has the same letter
    // failing on index 2.
    const ProgramRun link = run({"/gl", "/u", "/id", "0"});
    EXPECT_TRUE(link.output.starts_with(detected(0) + "*********** USB PHY STATISTICS ***********\n\n"
                                                      "   LtssmU0U1Count        = 0x00000000\n"))
        << link.output;
    EXPECT_TRUE(link.output.ends_with("   RxStatus7Count        = 0x00000000\n"
                                      "\n******************************************\n"))
        << link.output;
    EXPECT_EQ(link.status, 0);
}

// Register values from the manual: the PHY's identifier (00-80-0F, model 0x13), the
// advertisement with pause, the switch port's base page, the expansion and next page registers;
// PCI subsystem IDs; a storage area of the controller that reads 0 after power-on.
TEST_F(LanCommandTest, RegisterCommands) {
    // Follows a refused length or address when reading. A refused write does not print it, as the
    // two cases with address 0x2000 show.
    const std::string aborted = "Aborted - Given arguments are invalid\n";
    // Lengths are decimal and count registers, four to a row. LAN and PCIe addresses count bytes,
    // so rows are 0x10 apart and /len 20 fills five of them, 0x1800 to 0x1840; PHY addresses count
    // registers, so the row after 0x0002 is 0x0006. PHY registers 2 and 3 pack the identifier:
    // 00-80-0F gives 0x0007 and the top six bits of 0xc130, and model 0x13 with revision 0 gives
    // the rest.
    const Case cases[] = {
        {{"/rrl", "0x1800", "/len", "20", "/id", "2"},
         detected(2) + "\n<Addr> :<values>"
                       "\n0x1800 :0x00000000 0x00000000 0x00000000 0x00000000 "
                       "\n0x1810 :0x00000000 0x00000000 0x00000000 0x00000000 "
                       "\n0x1820 :0x00000000 0x00000000 0x00000000 0x00000000 "
                       "\n0x1830 :0x00000000 0x00000000 0x00000000 0x00000000 "
                       "\n0x1840 :0x00000000 0x00000000 0x00000000 0x00000000 \nLAN Register read successfully\n",
         0},
        {{"/rrl", "0x2", "/len", "6", "/phy", "/id", "0"},
         detected(0) + "\n<Addr> :<values>\n0x0002 :0x0007 0xc130 0x05e1 0xc1e1 \n0x0006 :0x0003 0x2001 \n"
                       "PHY Register read successfully\n",
         0},
        {{"/rrl", "0x02c", "/len", "2", "/pcie", "/id", "3"},
         detected(3) + "\n<Addr> :<values>\n0x002C :0x00011055 0x00000000 \nPCIE Register read successfully\n", 0},
        // No address after /rrl: the length is taken for it.
        {{"/rrl", "/phy", "/len", "2", "/id", "2"},
         detected(2) + "\n<Addr> :<values>\n0x0002 :0x0007 0xc130 \nPHY Register read successfully\n", 0},
        {{"/rrl", "0x0", "/id", "0"}, detected(0) + "\n<Addr> :<values>\n0x0000 :0x13770000 \nLAN Register read successfully\n", 0},
        {{"/rrl", "0x0", "/len", "257", "/id", "0"},
         detected(0) + "Invalid arguments, Maximum length can be 256 (256 * 32 Bits)\n" + aborted, 2},
        // "/len 300" is the address too: refused for its length, nothing is read.
        {{"/rrl", "/len", "300", "/id", "0"},
         detected(0) + "Invalid arguments, Maximum length can be 256 (256 * 32 Bits)\n" + aborted, 2},
        {{"/rrl", "0x0", "/len", "0", "/id", "0"},
         detected(0) + "Invalid arguments, Maximum length can be 256 (256 * 32 Bits)\n" + aborted, 2},
        {{"/rrl", "0x2000", "/id", "0"}, detected(0) + "Invalid Address\n" + aborted, 2},
        // Refused for its address, however well its values match its length.
        {{"/rwl", "0x2000", "/val", "0x1", "/id", "0"}, detected(0) + "Invalid Address\n", 2},
        {{"/rrl", "0x0", "/pcie", "/id", "0"}, detected(0) + "PCIE register read is not supported for QE13XX device family\n", 2},
        {{"/rwl", "0x0", "/len", "2", "/val", "0x1", "/id", "0"},
         detected(0) + "Invalid arguments, Length and given number of values are not matching\n", 2},
        {{"/rwl", "0x0", "/pcie", "/val", "0x1", "/id", "1"},
         detected(1) + "PCIE register write is not supported for QE13XX device family\n", 2},
        // The value list ends at "/id".
        {{"/rwl", "0x1800", "/val", "0x1", "/id", "2"}, detected(2) + "LAN Register write success\n", 0},
        {{"/rwl", "0x10", "/val", "0x1234", "/phy", "/id", "0"}, detected(0) + "PHY Register write success\n", 0},
        {{"/rwl", "0x98", "/len", "2", "/pcie", "/val", "0x1", "0x2", "/id", "3"},
         detected(3) + "PCIE Register write successfully\n", 0},
    };
    // The successful reads stand before the writes in the table, so no expected value depends on
    // whether a written register keeps its value until the next run.
    for (const Case& c : cases) check(c);
}

// A bare name shows the current value, a name with a value is compared, and a name with an empty
// value, as in "usb2did:", counts as bare. Unknown names do not fail the command.
TEST_F(LanCommandTest, VerificationShowsAndComparesItems) {
    const std::string head = detected(0) + "Verification in progress...\n";
    // Unknown names are reported ahead of the results wherever they stand in the list:
    // "manufacturer" is given second and printed first. The USB IDs are read from the descriptor
    // at 0x80, vendor at 0x88 and product at 0x8A, low byte first, so 24 04 is 0x424. The device
    // number at 0x8C is not in u0's description, still erased, and therefore 0xffff.
    const Case cases[] = {
        // Bare names (also mixed with a pair): the current values.
        {{"/cvl", "usb2vid,usb2pid,macaddr", "/id", "0"},
         head + "Configuration Item:usb2vid,Value:0x424\nConfiguration Item:usb2pid,Value:0x7500\n"
                "Configuration Item:macaddr,Value:00:80:0F:37:70:01\n",
         0},
        // Quotes dropped, "0x" supplied, an unknown name left out, text items compared as texts.
        {{"/cvl", R"("usb2vid:424","nothing:1","usb2pid:0x7500","macaddr:00:80:0F:37:70:01")", "/id", "0"},
         head + "Configuration Item:nothing is Invalid parameter\n"
                "Passed,Configuration Item:usb2vid,Expected:0x424,Actual:0x424\n"
                "Passed,Configuration Item:usb2pid,Expected:0x7500,Actual:0x7500\n"
                "Passed,Configuration Item:macaddr,Expected:00:80:0F:37:70:01,Actual:00:80:0F:37:70:01\n",
         0},
        // Checking alone fails the command when an item fails: an upper-case X reads as 0, a
        // number beyond 32 bits is shown as given, texts differ in case.
        {{"/cvl", "usb2vid:0X424,usb2pid:0x100007500,macaddr:00:80:0f:37:70:01,usb2did:", "/id", "0"},
         head + "Failed,Configuration Item:usb2vid,Expected:0x0,Actual:0x424\n"
                "Failed,Configuration Item:usb2pid,Expected:0x100007500,Actual:0x7500\n"
                "Failed,Configuration Item:macaddr,Expected:00:80:0f:37:70:01,Actual:00:80:0F:37:70:01\n"
                "Configuration Item:usb2did,Value:0xffff\n",
         1},
        {{"/cvl", "subsystemvid:0x1055,manufacturer:1", "/id", "2"},
         detected(2) + "Verification in progress...\nConfiguration Item:manufacturer is Invalid parameter\n"
                       "Passed,Configuration Item:subsystemvid,Expected:0x1055,Actual:0x1055\n",
         0},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(LanCommandTest, ReadsDumpTheMemories) {
    // The expected EEPROM repeats u0's description over erased 0xFF bytes. The byte at offset 54
    // holds half the descriptor's position: 0x40 times 2 is 0x80. The addresses in u1's two OTP
    // images work out the same way, 0x30 to 0x60 and, counted in the second image, 0xA0 to 0x140.
    const Bytes u0 = memory(256, 0xFF, {{0, {0xA5, 0x00, 0x80, 0x0F, 0x37, 0x70, 0x01}},
                                        {54, {0x40}},
                                        {0x80, {0x12, 0x01, 0x10, 0x03, 0xFF, 0xFF, 0xFF, 0x09, 0x24, 0x04, 0x00, 0x75}}});
    EXPECT_EQ(dump({"/rl", "/id", "0"}, detected(0), false), u0);
    // "/o" changes only what stands before it; with both memories asked for the EEPROM is read.
    EXPECT_EQ(dump({"/rl", "/o", "/rl", "/id", "0"}, detected(0), false), u0);
    // An index without digits is 0.
    EXPECT_EQ(dump({"/rl", "/id", "x"}, detected(0), false), u0);
    // An unwritten OTP byte reads 0x00, unlike the 0xFF of an erased EEPROM, and the dump covers
    // 512 bytes.
    EXPECT_EQ(dump({"/rl", "/o", "/id", "3"}, detected(3), true), memory(512, 0x00, {{0, {0xF3, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x02}}}));
    EXPECT_EQ(dump({"/rl", "/o", "/parse", "/id", "3"}, detected(3), true).size(), 512u);

    // Clears the dumps of the successful reads, so that the check for an empty list below speaks
    // about the failed read alone.
    for (const fs::path& old : dumps("Read_")) fs::remove(old);
    const ProgramRun noEeprom = run({"/rl", "/id", "3"});
    // The driver refuses to read an EEPROM that is not there.
    EXPECT_EQ(noEeprom.output, detected(3) + "Reading in progress...\nEEPROM Memory Read Failed,error 0x0006\n");
    // Small driver errors become the exit code unchanged, here 6. Larger ones, such as 0x600a or
    // 0x6005 in the tests below, end as 255.
    EXPECT_EQ(noEeprom.status, 6);
    EXPECT_TRUE(dumps("Read_").empty());
}

TEST_F(LanCommandTest, EraseLinkModeAndLinkState) {
    // Adapter 1 has no EEPROM, so erasing fails there. Link mode names are case sensitive: "100FD"
    // gets as far as the setting step and is refused with 0x7001.
    const Case cases[] = {
        {{"/eel", "/id", "1"}, detected(1) + "Erasing EEPROM content...\nFailed to erase EEPROM content,error 0x600a\n", 255},
        {{"/lm", "100fd", "/id", "2"}, detected(2) + "Setting link mode ...\nLink Mode is updated successfully.\n", 0},
        {{"/lm", "100FD", "/id", "2"}, detected(2) + "Setting link mode ...\nSetting Link Mode Failed,error 0x7001\n", 255},
        {{"/ls", "down", "/id", "3"}, detected(3) + "Setting link State...\nLink State is updated successfully.\n", 0},
        {{"/ls", "up", "/id", "3"}, detected(3) + "Setting link State...\nLink State is updated successfully.\n", 0},
    };
    for (const Case& c : cases) check(c);
    // With /rl the erase is dropped; with /cvl alone too.
    const ProgramRun both = run({"/eel", "/cvl", "usb2vid", "/id", "0"});
    EXPECT_EQ(both.output, detected(0) + "Verification in progress...\nConfiguration Item:usb2vid,Value:0x424\n");
    EXPECT_EQ(both.status, 0);
    // 0xA5 is the first byte of the original image. An erase in either of the last two commands
    // would have left 0xFF here.
    EXPECT_EQ(dump({"/rl", "/eel", "/id", "0"}, detected(0), false)[0], 0xA5);

    // The real erase comes last because it changes adapter 0 for the runs that follow; the checks
    // above rely on its original content.
    const ProgramRun erased = run({"/eel", "/id", "0"});
    EXPECT_EQ(erased.output, detected(0) + "Erasing EEPROM content...\nEEPROM Erase Success\n");
    EXPECT_EQ(erased.status, 0);
    // Erased, the adapter has no configuration: it is listed with the chip as its product, and its
    // driver gives it the maker's default address.
    EXPECT_EQ(dump({"/rl", "/id", "0"}, kWaiting + R"(Device detected - "VID":"0424","PID":"1377","Mac":"00:80:0F:11:70:00")" "\n", false),
              Bytes(256, 0xFF));
}

// Finds the adapter's line in a /le output and returns what follows the index, up to the end of
// the line. For index 0 the key is 15 characters long, and the text starts right behind it. An
// adapter that is not listed gives an empty string, which then fails the caller's comparison.
std::string listed(const std::string& run, int index) {
    const std::string key = "|->\"Index\":\"" + std::to_string(index) + "\",";
    const std::size_t at = run.find(key);
    return at == std::string::npos ? std::string() : run.substr(at + key.size(), run.find('\n', at) - at - key.size());
}

// The steps build on each other. The detection line is printed before programming, so it shows the
// address left by the previous command, and the effect of a step becomes visible in the next run.
TEST_F(LanCommandTest, ProgrammingEachMemory) {
    const std::string progress = "Programming in progress...\n";
    // EEPROM with the MAC address of the command line; the driver takes the new image up.
    check({{"/pl", "u.bin", "/id", "0", "/pmac", "02:AA:BB:CC:DD:EE"},
           detected(0) + progress + "EEPROM Block programmed successfully\n", 0});
    // The address given with /pmac replaced the 02:11:22:33:44:55 of u.bin. The product is still
    // 7500: its descriptor lies at 0x80, far beyond the seven bytes of the file.
    EXPECT_EQ(listed(run({"/le"}).output, 0), R"("VID":"0424","PID":"7500","Mac":"02:AA:BB:CC:DD:EE")");
    // With a serial number, which the image then holds.
    const std::string programmedMac = kWaiting + R"(Device detected - "VID":"0424","PID":"7500","Mac":"02:AA:BB:CC:DD:EE")" "\n";
    check({{"/pl", "u.bin", "/pser", "SN42", "/pmac", "02:AA:BB:CC:DD:EE", "/id", "0"},
           programmedMac + progress + "EEPROM Block programmed successfully\n", 0});
    check({{"/cvl", "serial", "/id", "0"}, programmedMac + "Verification in progress...\nConfiguration Item:serial,Value:SN42\n", 0});
    // "/mc": a MAC-only image on a PCIe adapter, a whole image on a USB adapter.
    check({{"/pl", "mac.bin", "/mc", "/id", "2"}, detected(2) + progress + "EEPROM Block programmed successfully\n", 0});
    // No /pmac this time, so the file's own address is written. The detection line still shows the
    // old one; 02:11:22:33:44:55 appears in the OTP step further down.
    check({{"/pl", "u.bin", "/mc", "/id", "0"},
           kWaiting + R"(Device detected - "VID":"0424","PID":"7500","Mac":"02:AA:BB:CC:DD:EE")" "\n" + progress +
               "EEPROM Block programmed successfully\n",
           0});
    const std::string afterMacOnly = kWaiting + R"(Device detected - "VID":"1055","PID":"0001","Mac":"02:61:62:63:64:65")" "\n";
    // After programming a MAC-only image the memory starts with 0xAA, neither the 0x00 of mac.bin
    // nor the 0xA5 of a whole image.
    EXPECT_EQ(dump({"/rl", "/id", "2"}, afterMacOnly, false)[0], 0xAA);
    // OTP beside a configured EEPROM, which still wins; a full OTP refuses.
    check({{"/pl", "u.bin", "/o", "/id", "0"},
           kWaiting + R"(Device detected - "VID":"0424","PID":"7500","Mac":"02:11:22:33:44:55")" "\n" + progress +
               "OTP Block programmed successfully\n",
           0});
    // u1's OTP already holds two images, so there is no room for a third. The error, 0x6005, ends
    // as exit code 255.
    check({{"/pl", "u.bin", "/o", "/id", "1"}, detected(1) + progress + "OTP Block Programming failed,error 0x6005\n", 255});
    // A path without ".bin" or ".ini" is not looked at before programming, which then fails.
    check({{"/pl", "nothing.txt", "/id", "2"}, afterMacOnly + progress + "EEPROM Block Programming failed,error 0x0012\n", 0x12});
}

// /pl with /cvl: the items before, programming, the wait, the adapter found and opened again,
// the items compared.
TEST_F(LanCommandTest, ProgrammingWithVerification) {
    // The first verification only shows the current values, even though expected ones are given;
    // comparing them then would fail, as the adapter still has its old address. The comparison
    // follows after programming and the wait of 100 ms. "1055" is accepted without its "0x".
    check({{"/pl", "p.bin", "/id", "2", "--verify", "macaddr:02:0A:0B:0C:0D:0E,subsystemvid:1055", "/d", "100"},
           detected(2) + "Verification in progress...\nConfiguration Item:macaddr,Value:00:80:0F:16:07:01\n"
                         "Configuration Item:subsystemvid,Value:0x1055\n"
                         "Programming in progress...\nEEPROM Block programmed successfully\n"
                         "Verification in progress...\n"
                         "Passed,Configuration Item:macaddr,Expected:02:0A:0B:0C:0D:0E,Actual:02:0A:0B:0C:0D:0E\n"
                         "Passed,Configuration Item:subsystemvid,Expected:0x1055,Actual:0x1055\n",
           0});
    // The PCI restart (device node removed and enumerated again) is not back within 1 ms: the
    // finder's own lines, then the time-out.
    std::ofstream(folder_ / "KeltraConnect.ini") << "[PCIE_RESTART]\nPCIE_RESTART_RESCAN=TRUE\n";
    // The detection line shows the address that the first command programmed from p.bin.
    // Programming succeeds here too, yet the exit code is 1, because the adapter was not found
    // again for the verification.
    check({{"/pl", "u.bin", "/id", "2", "/cvl", "macaddr", "/d", "1"},
           kWaiting + R"(Device detected - "VID":"1055","PID":"0001","Mac":"02:0A:0B:0C:0D:0E")" "\n"
                      "Verification in progress...\nConfiguration Item:macaddr,Value:02:0A:0B:0C:0D:0E\n"
                      "Programming in progress...\nEEPROM Block programmed successfully\n"
                      "\nNo QE16XX Ethernet Bridging Devices Found\n\nERROR : QE1677_ERROR_SUCCESS\n\n"
                      "Time out: Specified lan device was not found\n",
           1});
}

TEST_F(LanCommandTest, BatchProgrammingNumbersSerialsAndMacAddresses) {
    // The output of one pass over one device. `mac` is the address the adapter has before the
    // pass, hence the one programmed by the pass before. It is printed in upper case here, while
    // the line announcing the next address uses lower case.
    const auto pass = [](const std::string& mac, const std::string& lines) {
        return kWaiting + "Device detected - \"VID\":\"0424\",\"PID\":\"7500\",\"Mac\":\"" + mac + "\"\n" +
               "Programming in progress...\n" + lines;
    };
    // Printed after each pass, also after a failed one, but not after the pass that stops at a
    // maximum.
    const std::string next = "Remove the device and Press any key to continue after inserting new device...\n";
    const std::string programmed = "EEPROM Block programmed successfully\n";
    // The one adapter stands for each new device; a key per device.
    const ProgramRun serials =
        run({"/bpl", "u.bin", "/id", "0", "/pser", "/alpha_prefix", "ORV", "/start_val", "0", "/inc_val", "2",
             "/max_val", "4", "/pmac", "00:11:22:33:44:55", "/inc_mac", "2", "/max_mac", "0x59", "/s0"},
            kFour, "abc");
    // Serial numbers go 0, 2, 4 and the last address byte 0x55, 0x57, 0x59, the maximum itself
    // included. The third key starts a fourth pass, where the serial number would be 6 and the
    // batch ends without programming. Both limits are passed at that point and the serial number
    // is the one reported. The batch prints its lines in spite of /s0.
    EXPECT_EQ(serials.output,
              pass("00:80:0F:37:70:01", "Mac address to be programmed 00:11:22:33:44:55\nSerial Number to be programmed ORV0\n" + programmed) + next +
                  pass("00:11:22:33:44:55", "Mac address to be programmed 00:11:22:33:44:57\nSerial Number to be programmed ORV2\n" + programmed) + next +
                  pass("00:11:22:33:44:57", "Mac address to be programmed 00:11:22:33:44:59\nSerial Number to be programmed ORV4\n" + programmed) + next +
                  pass("00:11:22:33:44:59", "Reached max size of serial number,current end offset 6\n"));
    EXPECT_EQ(serials.status, 0);
    // The pass that hit the limit wrote nothing: the adapter still has the values of the third
    // one.
    const ProgramRun check = run({"/cvl", "serial,macaddr", "/id", "0"});
    EXPECT_NE(check.output.find("Configuration Item:serial,Value:ORV4\nConfiguration Item:macaddr,Value:00:11:22:33:44:59\n"),
              std::string::npos)
        << check.output;

    // MAC addresses alone: the carry into byte 4, then the maximum; the input's end ends a batch.
    const ProgramRun carry = run({"/bpl", "u.bin", "/id", "0", "/pmac", "00:11:22:33:44:FE", "/inc_mac", "4", "/max_mac", "1FF"},
                                 kFour, "a");
    // 0xFE + 4 is 0x102, so the last byte becomes 02 and the carry turns 44 into 45. The maximum,
    // read as hexadecimal even without "0x", is compared with this running offset of 0x102 and not
    // with the two address bytes 0x4502. The single key answers the first prompt; the second finds
    // the input at its end and the batch stops with success.
    EXPECT_EQ(carry.output,
              pass("00:11:22:33:44:59", "Mac address to be programmed 00:11:22:33:44:fe\n" + programmed) + next +
                  pass("00:11:22:33:44:FE", "Mac address to be programmed 00:11:22:33:45:02\n" + programmed) + next);
    EXPECT_EQ(carry.status, 0);
    const ProgramRun maximum = run({"/bpl", "u.bin", "/id", "0", "/pmac", "00:11:22:33:44:55", "/inc_mac", "2", "/max_mac", "0x57"},
                                   kFour, "ab");
    // 0x55 and 0x57 are programmed, and 0x59 would exceed the maximum of 0x57. Both keys are used
    // up by the two prompts before that third pass.
    EXPECT_EQ(maximum.output,
              pass("00:11:22:33:45:02", "Mac address to be programmed 00:11:22:33:44:55\n" + programmed) + next +
                  pass("00:11:22:33:44:55", "Mac address to be programmed 00:11:22:33:44:57\n" + programmed) + next +
                  pass("00:11:22:33:44:57", "Reached max size of mac address,current end offset 0x59\n"));
    // No increment: the same address, no line for it.
    const ProgramRun same = run({"/bpl", "u.bin", "/id", "0", "/pmac", "02:00:00:00:00:01", "/inc_mac", "0", "/max_mac", "0"},
                                kFour, "a");
    // With an increment of 0 the maximum does not stop the batch, although it is 0 and the address
    // ends in 01.
    EXPECT_EQ(same.output, pass("00:11:22:33:44:57", programmed) + next + pass("02:00:00:00:00:01", programmed) + next);

    // A failed pass keeps its serial number for the next device.
    const ProgramRun failing = run({"/bpl", "u.bin", "/o", "/id", "1", "/pser", "x", "/alpha_prefix", "ORV",
                                    "/start_val", "7", "/inc_val", "1", "/max_val", "9"},
                                   kFour, "a");
    // Both passes expect the same text: u1's OTP is full, so its address does not change and the
    // serial number stays ORV7 instead of moving on to ORV8. The failure also decides the exit
    // code of the whole batch.
    const std::string failedPass =
        kWaiting + "Device detected - " + kDescriptions[1] + "\nProgramming in progress...\nSerial Number to be programmed ORV7\n"
                   "OTP Block Programming failed,error 0x6005\n";
    EXPECT_EQ(failing.output, failedPass + next + failedPass + next);
    EXPECT_EQ(failing.status, 255);

    // All of these are refused before the search for an adapter. The first two lack their maximum,
    // the third lacks the value after /max_mac. The others are just past a limit: 100000000 in
    // hexadecimal needs 33 bits, the prefix has 256 characters, and 2147483648 is one more than
    // the largest signed 32-bit number.
    const Case refusals[] = {
        {{"/bpl", "u.bin", "/pser", "1", "/alpha_prefix", "A", "/start_val", "0", "/inc_val", "1", "/s0"},
         "All serial arguments must be given, \nE.g, KeltraConnect.exe myfile.ini /pser /alpha_prefix \"ORV\" "
         "/start_val 0 /inc_val 2 /max_val 4\n",
         2},
        {{"/bpl", "u.bin", "/pmac", "02:00:00:00:00:01", "/inc_mac", "1"},
         "All mac arguments must be given,\nE.g, KeltraConnect.exe myfile.ini /pmac \"00:11:22:33:44:55\" /inc_mac 2 "
         "/max_mac 0x59\n",
         2},
        {{"/bpl", "u.bin", "/pmac", "02:00:00:00:00:01", "/inc_mac", "1", "/max_mac"}, "Invalid arguments\n", 2},
        {{"/bpl", "u.bin", "/pmac", "02:00:00:00:00:01", "/inc_mac", "1", "/max_mac", "100000000"}, "Invalid arguments\n", 2},
        {{"/bpl", "u.bin", "/pser", "1", "/alpha_prefix", std::string(256, 'A'), "/start_val", "0", "/inc_val", "1",
          "/max_val", "9"},
         "Invalid arguments\n", 2},
        {{"/bpl", "u.bin", "/pser", "1", "/alpha_prefix", "A", "/start_val", "0", "/inc_val", "1", "/max_val",
          "2147483648"},
         "Invalid arguments\n", 2},
    };
    // `this->` is needed because the local variable `check` above hides the member function of
    // that name.
    for (const Case& c : refusals) this->check(c);
}

TEST_F(LanCommandTest, TimeAndDelayOptions) {
    // The same programming with verification, waiting 1 ms and a negative delay, which waits the
    // default 15 s before the adapter is looked for again.
    const auto milliseconds = [&](const std::string& delay) {
        const ProgramRun timed = run({"/pl", "p.bin", "/cvl", "subsystemid", "/d", delay, "--time", "/id", "2"});
        EXPECT_EQ(timed.status, 0);
        std::smatch time;
        // The pattern ends with `$`, so the time has to be the last line of the output. The match
        // refers to the text in `timed`, which stays alive until the number has been taken from
        // it.
        if (!std::regex_search(timed.output, time,
                               std::regex("\nTotal time taken for operation is ~ ([0-9]+) milliseconds\n$"))) {
            ADD_FAILURE() << timed.output;
            return 0;
        }
        return std::stoi(time[1]);
    };
    const int shortWait = milliseconds("1");
    const int defaultWait = milliseconds("-5");
    // Both runs program and verify the same things, so subtracting cancels that work and leaves
    // the difference of the waits: 15000 - 1 = 14999 ms, with 100 ms allowed either way.
    EXPECT_GE(defaultWait - shortWait, 15000 - 1 - 100);
    EXPECT_LE(defaultWait - shortWait, 15000 - 1 + 100);
}

// No cable: three polls of the link, 500 ms apart, then the test fails.
TEST_F(LanCommandTest, PingAndLoopbackWithoutLink) {
    // `partner = none` leaves the adapter without a link. No memory content is described either,
    // so it shows the same default address as an erased adapter. Being the only adapter, it needs
    // no /id.
    const std::string machine = kMachineHead + "[pcie p0]\nat = 1:0.0\npartner = none\n";
    const std::string head = kWaiting + R"(Device detected - "VID":"1055","PID":"0001","Mac":"00:80:0F:11:70:00")" "\nPinging...\n";
    check({{"/ping", "192.0.2.1"}, head + "Ping Operation Failed,error 0x7000\n", 255}, machine);
    check({{"/el"}, head + "External LoopBack Failed,error 0x7000\n", 255}, machine);
    // Read once after both commands, since the second run adds to the log of the first. The
    // loopback test logs an empty destination, as it takes no address.
    const std::string log = keltra_test::readFileText(folder_ / "KeltraConnect.log");
    EXPECT_NE(log.find(" - Destination ip addr: 192.0.2.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" - Destination ip addr: \n"), std::string::npos) << log;
    std::size_t downs = 0;
    // Counts the matches by searching again one character past each hit, until nothing more is
    // found. The two commands together log the lost link twice, so the line is not written for
    // each of the polls.
    for (std::size_t at = 0; (at = log.find(" - Link is down: 0x7000\n", at)) != std::string::npos; ++at) ++downs;
    EXPECT_EQ(downs, 2u);
}

}  // namespace
