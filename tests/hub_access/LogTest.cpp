/*
 * Drives the log writer on a simulated machine with a fixed clock and compares the text that
 * reaches the log file with the exact lines expected. The level and stream are globals, and
 * LogCapture's read position is shared as well, so state passes from one test to the next. The
 * suite therefore opens the log once before its first message, and before each test the level
 * returns to 2 and unread text is dropped.
 */
#include "hub/access/Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sim/Machine.h"
#include "tests/hub_access/LogCapture.h"

namespace {

class LogTest : public testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::open(); }

    void SetUp() override {
        ASSERT_TRUE(machine_.ok()) << machine_.error();
        g_logLevel = 2;
        LogCapture::newText();
    }

    // The machine's clock starts at its stated local time, so every line below carries it.
    sim::TestMachine machine_{"[machine]\nlocal_time = 2024-03-05 07:08:09\n"};
};

TEST_F(LogTest, WritesTheLocalTimeADashAndTheFormattedMessageAsOneLine) {
    LogMessage(0, "OrvUsbOpen Success : hub index %d", 4);
    EXPECT_EQ(LogCapture::newText(), "2024-03-05 07:08:09 - OrvUsbOpen Success : hub index 4\n");
}

TEST_F(LogTest, LogLevelFiltersByMessageLevel) {
    struct Case {
        LogLevel logLevel;
        int messageLevel;
        bool written;
    };
    const Case cases[] = {
        {0, 0, false}, {0, 3, false},                                 //
        {1, 0, true},  {1, 1, false}, {1, 3, false}, {1, 4, false},  //
        {2, 0, true},  {2, 1, true},  {2, 3, true},  {2, 4, true},
    };
    // newText() moves the read position on, so each round sees the output of its own message
    // alone.
    for (const Case& c : cases) {
        g_logLevel = c.logLevel;
        LogMessage(c.messageLevel, "message");
        EXPECT_EQ(LogCapture::newText().empty(), !c.written)
            << "log level " << c.logLevel << ", message level " << c.messageLevel;
    }
}

TEST_F(LogTest, AMessageEndingInALineEndLeavesAnEmptyLineAfterIt) {
    LogMessage(1, "Unable to retrieve driver key\n");
    EXPECT_EQ(LogCapture::newText(), "2024-03-05 07:08:09 - Unable to retrieve driver key\n\n");
}

// The 22 characters of time and dash do not count towards the limit: the line is 22 + 1999
// characters and a line end.
TEST_F(LogTest, AMessageIsCutAt1999Characters) {
    const std::string longText(3000, 'x');
    LogMessage(0, "%s", longText.c_str());
    EXPECT_EQ(LogCapture::newText(), "2024-03-05 07:08:09 - " + std::string(1999, 'x') + "\n");
}

TEST_F(LogTest, TheFirstStreamWrittenToStaysTheLogForTheRestOfTheProcess) {
    std::FILE* const open = g_logFile;
    g_logFile = nullptr;
    LogMessage(0, "still logged");
    g_logFile = open;
    EXPECT_EQ(LogCapture::newText(), "2024-03-05 07:08:09 - still logged\n");
}

TEST_F(LogTest, ALogThatCannotBeOpenedLeavesTheFileStreamNull) {
    // A folder in the way of the file stops the open even for a privileged user.
    const std::filesystem::path folder = LogCapture::path().parent_path() / "blocked";
    std::filesystem::create_directories(folder / "KeltraConnect.log");
    // OpenLogFile() sets g_logFile to null when it fails, so the working stream is kept here and
    // put back at the end, as is the directory, for the tests that follow.
    std::FILE* const open = g_logFile;
    std::filesystem::current_path(folder);
    OpenLogFile();
    EXPECT_EQ(g_logFile, nullptr);
    std::filesystem::current_path(LogCapture::path().parent_path());
    g_logFile = open;
}

}  // namespace
