/*
 * Runs whole command lines through DispatchCommandLine and compares the exit code and everything
 * printed with what each should give. Expected help comes from text files in the test data, so a
 * change of wording there needs no change here. The commands communicate through global settings
 * such as g_silentMode and g_logLevel, which outlive a call; the fixture resets them before each
 * test, and some loops clear the silent flag again before each case. The last test covers
 * RunCatchingExceptions on its own, without the fixture.
 */
#include "main/Dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/access/Log.h"
#include "main/ConsoleOutput.h"
#include "sim/Machine.h"

namespace {

// Joins the named help files in the order given, which is the order the output must have. Binary
// mode keeps line ends as stored. A file that cannot be opened adds nothing, so it shows up as a
// mismatch in the comparison.
std::string helpText(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* name : names) {
        std::ifstream in(std::string(KELTRA_TEST_DATA) + "/help/" + name + ".txt", std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        text += contents.str();
    }
    return text;
}

struct Outcome {
    int code;
    std::string output;
};

class DispatcherTest : public testing::Test {
protected:
    // Commands log into the current directory, so the tests run in a folder of their own.
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "keltra-dispatch-XXXXXX").string();
        // mkdtemp overwrites the X's in the buffer with the name it created, so the folder's path
        // is known only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        std::filesystem::current_path(folder_);
    }
    static void TearDownTestSuite() {
        // Steps out of the folder before deleting it, so the process is not left in a directory
        // that no longer exists.
        std::filesystem::current_path(std::filesystem::temp_directory_path());
        std::filesystem::remove_all(folder_);
    }

    void SetUp() override {
        ASSERT_TRUE(machine_.ok()) << machine_.error();
        g_silentMode = 0;
        g_logLevel = 0;
        g_autoReboot = 0;
    }

    // Puts a program name in front, as in a real argument array, so an empty list arrives as a
    // count of 1. Only standard output is captured. Global settings changed by the call stay
    // changed for the next one in the same test.
    static Outcome dispatch(std::vector<const char*> args) {
        args.insert(args.begin(), "KeltraConnect");
        testing::internal::CaptureStdout();
        const int code = DispatchCommandLine(static_cast<int>(args.size()), args.data());
        return {code, testing::internal::GetCapturedStdout()};
    }

    static inline std::filesystem::path folder_;
    sim::TestMachine machine_{""};
};

TEST_F(DispatcherTest, HelpCommandsPrintTheirTextsAndSucceed) {
    const std::string all = helpText({"general", "usb", "lan"});
    const struct {
        std::vector<const char*> args;
        std::string output;
    } cases[] = {
        {{"--help"}, all},
        {{"/help"}, all},
        {{"/?"}, all},
        {{"/hu"}, helpText({"usb"})},
        {{"/hl"}, helpText({"lan"})},
        {{"/hu", "/s0"}, helpText({"usb"})},  // a silent option does not silence help
    };
    for (const auto& c : cases) {
        const Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.code, 0) << c.args[0];
        EXPECT_EQ(outcome.output, c.output) << c.args[0];
    }
}

TEST_F(DispatcherTest, NoArgumentsPrintsBothHelpTextsAndFails) {
    const Outcome outcome = dispatch({});
    EXPECT_EQ(outcome.code, 18);
    EXPECT_EQ(outcome.output, "Invalid Arguments\n" + helpText({"usb", "lan"}));
}

TEST_F(DispatcherTest, VersionPrintsOneLine) {
    for (const char* word : {"--version", "/version"}) {
        const Outcome outcome = dispatch({word});
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.output, "Keltra Connect Configurator Version \"lib_version\":\"2.0\"\n");
    }
}

TEST_F(DispatcherTest, ChecksumPrintsItsLineEvenWhenSilent) {
    // These bytes tell an exclusive or from a sum: 0x01, 0x02 and 0x04 give 0x7 either way, but
    // 0x10 with 0x10 gives 0x0 where a sum would be 0x20.
    std::ofstream("three.bin", std::ios::binary) << "\x01\x02\x04";
    std::ofstream("zero.cfg", std::ios::binary) << "\x10\x10";
    const struct {
        std::vector<const char*> args;
        int code;
        const char* output;
    } cases[] = {
        {{"/ccs", "three.bin"}, 0, "Calculated checksum is: 0x7\n"},
        {{"/ccs", "zero.cfg", "/s0"}, 0, "Calculated checksum is: 0x0\n"},
        {{"/ccs"}, 18, "Failed to calculate checksum\n"},
        {{"/ccs", "missing.bin"}, 18, "Failed to calculate checksum\n"},
        {{"/ccs", "three.BIN", "/s"}, 18, "Failed to calculate checksum\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.code, c.code) << c.args.size();
        EXPECT_EQ(outcome.output, c.output);
    }
}

TEST_F(DispatcherTest, ACommandWordWithoutItsArgumentPrintsItsHelp) {
    const struct {
        const char* word;
        std::string help;
    } cases[] = {
        {"/p", helpText({"usb"})},    {"--program_single", helpText({"usb"})},
        {"/defaultini", helpText({"usb"})}, {"/pl", helpText({"lan"})},
        {"/ping", helpText({"lan"})},
    };
    for (const auto& c : cases) {
        g_silentMode = 0;
        const Outcome outcome = dispatch({c.word});
        EXPECT_EQ(outcome.code, 18) << c.word;
        EXPECT_EQ(outcome.output, "Invalid Arguments\n" + c.help) << c.word;
    }
}

TEST_F(DispatcherTest, AnUnknownFirstArgumentFailsQuietlyWhenSilent) {
    // Runs ahead of the silent cases because g_silentMode is cleared only in SetUp for this test,
    // and the message is expected here.
    EXPECT_EQ(dispatch({"/HU"}).output, "Invalid Arguments\n");  // words are case-sensitive
    for (const std::vector<const char*>& args : {std::vector<const char*>{"/s0"},
                                                 std::vector<const char*>{"/x", "/s1"}}) {
        const Outcome outcome = dispatch(args);
        EXPECT_EQ(outcome.code, 18);
        EXPECT_EQ(outcome.output, "");
    }
}

TEST_F(DispatcherTest, TheLastArgumentSetsTheLogLevelAndAnySilentOptionSilences) {
    // The level comes from the final argument alone, while silence may come from an earlier one.
    // With "/hl /s0 x" the last word is no silent option, so the level is 2 although /s0 still
    // silences. A bare /s counts as /s0.
    const struct {
        std::vector<const char*> args;
        LogLevel level;
        int silent;
    } cases[] = {
        {{"/hl"}, 2, 0},        {{"/hl", "/s0"}, 0, 1}, {{"/hl", "/s"}, 0, 1},
        {{"/hl", "/s1"}, 1, 1}, {{"/hl", "/s2"}, 2, 1}, {{"/hl", "/s0", "x"}, 2, 1},
    };
    for (const auto& c : cases) {
        // Without this, a silent flag left by an earlier case could pass for one set by the
        // current call.
        g_silentMode = 0;
        dispatch(c.args);
        EXPECT_EQ(g_logLevel, c.level) << c.args.back();
        EXPECT_EQ(g_silentMode, c.silent) << c.args.back();
    }
}

TEST(RunCatchingExceptionsTest, TurnsAnExceptionIntoExitCode3) {
    testing::internal::CaptureStdout();
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // as returning void.
    const int code = RunCatchingExceptions([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Oops... There is a problem with previous command\n\n"
              "See log for more details in the application directory\n\n");
    EXPECT_EQ(RunCatchingExceptions([] { return 42; }), 42);
}

}  // namespace
