/*
 * Runs the command-line program with chosen arguments and compares exactly what comes back: exit
 * status, standard output, standard error and the log it leaves in its current directory. The
 * fixture writes a machine description before each test body, and the fixed clock in it makes the
 * time stamps in the log predictable. Runs within one test share the folder, and with it the log
 * and the machine's state; the tests of appending and of listings that write nothing depend on
 * that. Expected help output is read from the test data at run time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using keltra_test::ProgramRun;
using keltra_test::readFileText;

// Joins the texts in the order given with nothing between them, so `names` must follow the order
// in which the program prints its sections.
std::string helpText(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* name : names) {
        text += readFileText(fs::path(KELTRA_TEST_DATA) / "help" / (std::string(name) + ".txt"));
    }
    return text;
}

// Each test gets a folder of its own as the program's current directory, and a machine whose
// clock starts at a known local time, with its state beside it.
class CliTest : public testing::Test {
protected:
    void SetUp() override {
        // The stream is a temporary that dies with this statement, so the file is flushed and
        // closed before a test starts the program.
        std::ofstream(folder_ / "machine.ini") << "[machine]\nlocal_time = 2024-03-05 07:08:09\n";
    }

    ProgramRun run(const std::vector<std::string>& args) const {
        return keltra_test::runKeltraConnect(args, folder_, folder_ / "machine.ini");
    }

    fs::path log() const { return folder_ / "KeltraConnect.log"; }

    // Must stay declared before folder_, which is bound to this object's path: members are
    // initialised in declaration order.
    keltra_test::TempFolder temp_{"keltra-cli"};
    const fs::path& folder_ = temp_.path();
};

// Opens the log of each run that writes one. Its time is the local_time set in SetUp, so the two
// must change together.
constexpr const char* kVersionLine = "2024-03-05 07:08:09 - \"lib_version\":\"2.0\"\n";

TEST_F(CliTest, HelpCommandsPrintTheirTextsAndExit0) {
    const std::string all = helpText({"general", "usb", "lan"});
    const struct {
        std::string word;
        std::string output;
    } cases[] = {
        {"--help", all},
        {"/help", all},
        {"/?", all},
        {"/hu", helpText({"usb"})},
        {"/hl", helpText({"lan"})},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run({c.word});
        EXPECT_EQ(r.status, 0) << c.word;
        EXPECT_EQ(r.output, c.output) << c.word;
        EXPECT_EQ(r.errors, "") << c.word;
    }
}

TEST_F(CliTest, NoArgumentsPrintsBothHelpTextsExits18AndLogsNothing) {
    const ProgramRun r = run({});
    EXPECT_EQ(r.status, 18);
    // The general text is left out here, whereas the plain help commands put it first.
    EXPECT_EQ(r.output, "Invalid Arguments\n" + helpText({"usb", "lan"}));
    EXPECT_EQ(r.errors, "");
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(CliTest, VersionPrintsItsLine) {
    const ProgramRun r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Keltra Connect Configurator Version \"lib_version\":\"2.0\"\n");
    EXPECT_EQ(r.errors, "");
}

TEST_F(CliTest, ChecksumPrintsTheChecksumLine) {
    // 1 + 2 + 4 = 7, printed as 0x7. A zero byte could not be written this way, since << stops at
    // the end of the C string.
    std::ofstream(folder_ / "three.bin", std::ios::binary) << "\x01\x02\x04";
    ProgramRun r = run({"/ccs", "three.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Calculated checksum is: 0x7\n");
    EXPECT_EQ(r.errors, "");

    r = run({"/ccs", "missing.cfg"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(r.output, "Failed to calculate checksum\n");
    EXPECT_EQ(r.errors, "");
}

TEST_F(CliTest, AnUnknownFirstArgumentExits18) {
    ProgramRun r = run({"/unknown"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(r.output, "Invalid Arguments\n");
    EXPECT_EQ(r.errors, "");

    // A lone /s0 fails with the same status as an unknown word but prints no message.
    r = run({"/s0"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "");
}

TEST_F(CliTest, LogHoldsTheRunsLinesAndAnEmptyLineAtExit) {
    std::ofstream(folder_ / "three.bin", std::ios::binary) << "\x01\x02\x04";
    ASSERT_EQ(run({"/ccs", "three.bin"}).status, 0);
    // The log's wording has a space before the colon that standard output does not have; the two
    // texts are compared separately.
    EXPECT_EQ(readFileText(log()), std::string(kVersionLine) +
                                   "2024-03-05 07:08:09 - Calculated checksum is : 0x7\n"
                                   "\n");
}

// Every entry below `folder` with what would show a write: size, modification time, inode.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        // lstat looks at a symbolic link itself rather than its target, so a replaced link shows
        // up too.
        struct stat s {};
        ::lstat(e.path().c_str(), &s);
        // The nanoseconds are not padded with zeros, so 5 s and 20 ns reads "5.20". That is no
        // decimal fraction, but different times still give different strings, which is all the
        // comparison needs.
        entries.push_back(e.path().string() + " " + std::to_string(s.st_size) + " " +
                          std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + " " +
                          std::to_string(s.st_ino));
    }
    // Directory iteration has no specified order; without sorting, two listings of an unchanged
    // folder could differ.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A command that changes nothing writes nothing to the state folder: a listing on the built-in
// machine leaves it as the first run left it.
TEST_F(CliTest, AListingWritesNothingToTheStateFolder) {
    ASSERT_EQ(keltra_test::runKeltraConnect({"/l"}, folder_).status, 0);
    const std::vector<std::string> before = entriesOf(folder_ / "state");
    // Two empty lists would compare equal and prove nothing, so the first run must have left
    // something.
    ASSERT_FALSE(before.empty());
    const ProgramRun again = keltra_test::runKeltraConnect({"/l"}, folder_);
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(entriesOf(folder_ / "state"), before);
}

TEST_F(CliTest, RunsAppendToTheLog) {
    ASSERT_EQ(run({"/hl"}).status, 0);
    ASSERT_EQ(run({"/hl"}).status, 0);
    // /hl logs nothing of its own, so each run adds just the version line and the closing empty
    // line.
    EXPECT_EQ(readFileText(log()), std::string(kVersionLine) + "\n" + kVersionLine + "\n");
}

TEST_F(CliTest, LogLevelFollowsTheLastArgument) {
    // Opening the stream is enough to create the file with no bytes in it.
    std::ofstream(folder_ / "empty.bin", std::ios::binary);
    const std::string emptyLine = "2024-03-05 07:08:09 - Config File is Empty...!\n";
    const std::string missingLine = "2024-03-05 07:08:09 - Input file does not exist\n";
    const struct {
        std::vector<std::string> args;
        std::string log;
    } cases[] = {
        // Level 2 keeps every message, level 1 only those of level 0, level 0 writes no file.
        {{"/ccs", "empty.bin"}, kVersionLine + emptyLine + missingLine + "\n"},
        {{"/ccs", "empty.bin", "/s2"}, kVersionLine + emptyLine + missingLine + "\n"},
        {{"/ccs", "empty.bin", "/s1"}, kVersionLine + missingLine + "\n"},
        {{"/ccs", "empty.bin", "/s0"}, ""},
        {{"/ccs", "empty.bin", "/s"}, ""},
        {{"/ccs", "empty.bin", "/s0", "/x"}, kVersionLine + emptyLine + missingLine + "\n"},
    };
    for (const auto& c : cases) {
        // Runs append to the log, so the previous case's lines must go first. Removing a file that
        // is not there, as after a level 0 case, is no error.
        fs::remove(log());
        run(c.args);
        EXPECT_EQ(fs::exists(log()) ? readFileText(log()) : "", c.log) << c.args.back();
    }
}

TEST_F(CliTest, ALogThatCannotBeWrittenDoesNotStopTheProgram) {
    // A directory in the log's place makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    fs::create_directory(log());
    const ProgramRun r = run({"/hl"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, helpText({"lan"}));
    EXPECT_EQ(r.errors, "");
}

// A machine that cannot be powered on stops the program before anything is done on it; the
// reason goes to standard error, not into the command's output.
TEST_F(CliTest, AMalformedMachineStopsTheProgramWithItsReasonOnStandardError) {
    // Replaces the description from SetUp. The bad key is on the second line of the file, hence
    // the ":2:" in the expected message.
    std::ofstream(folder_ / "machine.ini") << "[host controller 1]\nports = 0\n";
    const ProgramRun r = run({"/l"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.errors, "keltra-sim: " + (folder_ / "machine.ini").string() + ":2: ports must be 1 to 15\n");
}

}  // namespace
