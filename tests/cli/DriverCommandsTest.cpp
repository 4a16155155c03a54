// The driver installation commands of the real program, byte for byte: /i, /i /r, /u, /iw and
// /uw with and without administrator rights, installers that fail, a machine without a package
// folder for its architecture, the restart prompts with their keys and a refused restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using keltra_test::ProgramRun;

// A hub on the bus, so that the hub class filter, once bound, is loaded and its file in use.
constexpr const char* kHub = R"(
[host controller 1]
ports = 2
[hub a]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
)";

constexpr const char* kInstallPrompt = "Press 'y' to reboot or 'n' to cancel...\n";
constexpr const char* kUninstallPrompt = "Press 'y' to reboot or 'n' to reboot later...\n";
// /u prints this after a wrong key as well, so its first prompt offers to reboot later and the
// repeated one to cancel.
constexpr const char* kInvalidKey = "Invalid input. Press 'y' to reboot or 'n' to cancel...\n";
constexpr const char* kRestartRefused =
    "System reboot failed\nPlease close all applications and reboot the system\n";
constexpr const char* kFilterInstalled =
    "Installing vsm as class filter...\nInstallation Success. Please reboot the system\n";

// Each test describes a machine, then runs commands on it. The description can be rewritten
// between runs while the state folder stays, so what one run installs is still there for the next,
// even on a machine with other hardware.
class DriverCommandsTest : public testing::Test {
protected:
    // `machine`: the keys of [machine] after administrator; `rest`: further sections.
    void describe(const std::string& machine, const std::string& rest = kHub) const {
        // `machine` may open sections of its own after its keys, as the cases with a [program ...]
        // section do; `rest` then follows them. An earlier description is overwritten, not added
        // to.
        std::ofstream(folder_ / "machine.ini") << "[machine]\n" << machine << "\n" << rest;
    }
    // `keys` is what the operator types, one character per answer. Left empty, a prompt meets the
    // end of input at once.
    ProgramRun run(const std::vector<std::string>& args, const std::string& keys = {}) const {
        return keltra_test::runKeltraConnect(args, folder_, folder_ / "machine.ini", keys);
    }
    // The simulated system's drivers folder, kept on disk inside the state folder, so a test can
    // look at it between runs.
    fs::path filterFile() const { return folder_ / "state/windows/System32/drivers/PellamHubFilter.sys"; }

    // Declared ahead of folder_ because that reference is bound to its path.
    keltra_test::TempFolder temp_{"keltra-drivers"};
    const fs::path& folder_ = temp_.path();
};

TEST_F(DriverCommandsTest, WinUsbPackageCommandsWithAndWithoutRights) {
    // /iw exits with 17 for each failure here, whatever error it prints. /uw exits with the
    // printed error itself: 0x0014 is 20, 0x0007 is 7 and 0x0011 is 17. An installer code with bit
    // 30 set, such as 0x40000001, gives 0x0007; 0x80000001, negative as a signed 32-bit value,
    // gives 0x0011.
    const struct {
        std::string machine;
        std::string word;
        int status;
        std::string output;
    } cases[] = {
        {"administrator = yes", "/iw", 0, "Installing winusb driver...\nDriver installed successfully\n"},
        {"administrator = yes", "--install_winusb_driver", 0,
         "Installing winusb driver...\nDriver installed successfully\n"},
        {"administrator = yes", "/uw", 0, "Uninstalling winusb driver...\nDriver uninstalled successfully\n"},
        {"administrator = no", "/iw", 17,
         "Installing winusb driver...\nApplication does not have an admin privilege\n"
         "Winusb Driver installation Failed, error 0x0014\n"},
        {"administrator = no", "--uninstall_winusb_driver", 20,
         "Uninstalling winusb driver...\nApplication does not have an admin privilege, error 0x0014\n"
         "Winusb Driver uninstallation Failed\n"},
        // Bit 30 of the installer's code, then a negative code.
        {"administrator = yes\n[program package-installer]\nexit_code = 0x40000001", "/iw", 17,
         "Installing winusb driver...\nWinusb Driver installation Failed, error 0x0007\n"},
        {"administrator = yes\n[program package-installer]\nexit_code = 0x80000001", "/iw", 17,
         "Installing winusb driver...\nWinusb Driver installation Failed, error 0x0011\n"},
        {"administrator = yes\n[program package-installer]\nexit_code = 0x40000000", "/uw", 7,
         "Uninstalling winusb driver...\nWinusb Driver uninstallation Failed, error 0x0007\n"},
        // No package folder for this architecture.
        {"administrator = yes\narchitecture = arm64", "/iw", 17,
         "Installing winusb driver...\nWinusb Driver installation Failed, error 0x0011\n"},
        {"administrator = yes\narchitecture = arm64", "/uw", 17,
         "Uninstalling winusb driver...\nWinusb Driver uninstallation Failed, error 0x0011\n"},
    };
    for (const auto& c : cases) {
        // No hub is described: these commands deal with the WinUSB package alone. The cases share
        // one state folder, so the successful /uw runs after two successful installs.
        describe(c.machine, "");
        const ProgramRun r = run({c.word});
        EXPECT_EQ(r.status, c.status) << c.machine << " " << c.word;
        EXPECT_EQ(r.output, c.output) << c.machine << " " << c.word;
        EXPECT_EQ(r.errors, "");
    }
}

TEST_F(DriverCommandsTest, InstallAsksBeforeRestartingAndTakesOneKeyAtATime) {
    describe("administrator = yes\nrestart = refused");
    // An unknown key, a restart the machine refuses, then 'n'.
    const ProgramRun r = run({"/i"}, "qyn");
    EXPECT_EQ(r.status, 0);
    // 'q' brings the invalid key text and 'y' the refused restart. The program then reads 'n'
    // without printing the prompt again and finishes as a success.
    EXPECT_EQ(r.output, std::string("Installing driver...\n") + kFilterInstalled + kInstallPrompt + kInvalidKey +
                            kRestartRefused + "Drivers installed successfully\n");
    // Declining the restart does not undo the installation.
    EXPECT_TRUE(fs::exists(filterFile()));

    // The end of input answers 'n'.
    EXPECT_EQ(run({"/i"}).output,
              std::string("Installing driver...\n") + kFilterInstalled + kInstallPrompt + "Drivers installed successfully\n");
}

TEST_F(DriverCommandsTest, InstallWithRestartOptionRestartsWithoutAsking) {
    // With the restart refused, the refusal text in the output shows that a restart was tried, and
    // the program goes on to its last line.
    describe("administrator = yes\nrestart = refused");
    // /r counts only directly after /i. In the second run it comes after /s, so the prompt
    // appears, and the end of input declines it.
    EXPECT_EQ(run({"/i", "/r"}).output, std::string("Installing driver...\n") + kFilterInstalled + kRestartRefused +
                                            "Drivers installed successfully\n");
    // Anything else after /i: the operator is asked.
    EXPECT_EQ(run({"/i", "/s", "/r"}).output, std::string("Installing driver...\n") + kFilterInstalled +
                                                  kInstallPrompt + "Drivers installed successfully\n");
}

// The package is installed before the filter. In the first three cases the filter's line is
// missing from the output, because the failure ends the command before that step; only a failing
// filter installer gets that far, and it exits with 6 instead of 17.
TEST_F(DriverCommandsTest, InstallFailures) {
    const struct {
        std::string machine;
        int status;
        std::string output;
    } cases[] = {
        {"administrator = no", 17,
         "Installing driver...\nApplication does not have an admin privilege, error 0x0014\nDriver installation Failed\n"},
        {"administrator = yes\narchitecture = arm64", 17, "Installing driver...\nDriver installation Failed\n"},
        {"administrator = yes\n[program package-installer]\nexit_code = 0xFFFFFFFF", 17,
         "Installing driver...\nDriver installation Failed\n"},
        {"administrator = yes\n[program filter-installer]\nexit_code = 1", 6,
         "Installing driver...\nInstalling vsm as class filter...\nFilter Installation failed 6\n"
         "VSM Driver installation Failed\n"},
    };
    for (const auto& c : cases) {
        describe(c.machine);
        // With /r no prompt could appear, so the outputs show that a failed installation does not
        // try to restart either.
        const ProgramRun r = run({"/i", "/r"});
        EXPECT_EQ(r.status, c.status) << c.machine;
        EXPECT_EQ(r.output, c.output) << c.machine;
    }
}

TEST_F(DriverCommandsTest, UninstallLeavesAFileInUseToTheRestart) {
    describe("administrator = yes");
    ASSERT_EQ(run({"/i", "/r"}).status, 0);
    // The filter is on the hub now, so its file is in use: the restart deletes it.
    const ProgramRun r = run({"/u"}, "y");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string("Uninstalling driver...\nMandatory reboot is required.\n\n") + kUninstallPrompt);
    // Answering 'y' does not remove the file within this run; the deletion waits for the machine
    // to power on, which the next run of the program does.
    EXPECT_TRUE(fs::exists(filterFile()));
    ASSERT_EQ(run({"/l"}).status, 0);  // the machine's next power-on
    EXPECT_FALSE(fs::exists(filterFile()));

    // Nothing left in use: a clean removal.
    ASSERT_EQ(run({"/i", "/r"}).status, 0);
    // The same installed state, now on a machine without a hub: nothing loads the filter, its file
    // is not in use, and /u can delete it at once.
    describe("administrator = yes", "");
    EXPECT_EQ(run({"/u"}).output,
              std::string("Uninstalling driver...\nUninstallation Success. Please reboot the system\n") +
                  kUninstallPrompt);
    // Checked without another run in between, unlike above, so the removal happened during /u
    // itself.
    EXPECT_FALSE(fs::exists(filterFile()));
}

TEST_F(DriverCommandsTest, UninstallFailures) {
    // Only missing rights end the command before the prompt. A missing package folder is reported
    // with 0x0011, yet the command carries on to the restart question; the status is 6 in each
    // case.
    const struct {
        std::string machine;
        int status;
        std::string output;
    } cases[] = {
        {"administrator = no", 6,
         "Uninstalling driver...\nWinusb Driver uninstallation Failed, error 0x0014\n"
         "Application does not have an admin privilege, error 0x0014\n"},
        {"administrator = yes\n[program service-tool]\nexit_code = 1060", 6,
         std::string("Uninstalling driver...\nMandatory reboot is required.\n\n") + kUninstallPrompt + kInvalidKey},
        {"administrator = yes\narchitecture = arm64", 6,
         std::string("Uninstalling driver...\nWinusb Driver uninstallation Failed, error 0x0011\n"
                     "Mandatory reboot is required.\n\n") +
             kUninstallPrompt + kInvalidKey},
    };
    for (const auto& c : cases) {
        describe(c.machine, "");
        // '!' is a wrong key and brings the invalid key text; the capital 'N' is then taken as a
        // no. Without rights no prompt is shown and neither key matters.
        const ProgramRun r = run({"/u"}, "!N");
        EXPECT_EQ(r.status, c.status) << c.machine;
        EXPECT_EQ(r.output, c.output) << c.machine;
    }
}

}  // namespace
