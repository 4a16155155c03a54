/*
 * Exercises console printing and key reading through their visible effects. Printing is judged
 * from captured standard output and from the console attribute left after a call. For key reading,
 * a pipe takes the place of standard input, so bytes a test writes arrive as key presses, and
 * closing the write end becomes end of input.
 */
#include "main/ConsoleOutput.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/Console.h"

namespace {

TEST(ConsolePrintTest, PrintsTheTextAndALineEndUnlessSilent) {
    testing::internal::CaptureStdout();
    ConsolePrint("Device programmed successfully", 0, kColourSuccess);
    ConsolePrint("hidden", 1, kColourError);
    ConsolePrint("plain", 0, kColourKeep);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Device programmed successfully\nplain\n");
}

TEST(ConsolePrintTest, RestoresTheColourItFound) {
    plat::setConsoleAttribute(plat::kAttributeBrightYellow);
    // The attribute set above is not the default, so a print that merely reset to the default
    // would fail. The call is silent, and must still leave the colour as found.
    ConsolePrint("x", 1, kColourError);
    EXPECT_EQ(plat::getConsoleAttribute(), plat::kAttributeBrightYellow);
    plat::setConsoleAttribute(plat::kDefaultConsoleAttribute);
}

// Standard input replaced by a pipe for the object's lifetime.
class PipedInput {
public:
    PipedInput() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
        // Keeps the real standard input open, since the dup2 below closes that descriptor; the
        // destructor restores it from this copy.
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(readEnd_, STDIN_FILENO);
    }
    ~PipedInput() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(readEnd_);
        endInput();
    }
    void type(const std::string& keys) {
        EXPECT_EQ(::write(writeEnd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void endInput() {
        // The -1 makes a repeated call do nothing, as when the destructor follows a test that
        // already ended its input.
        if (writeEnd_ >= 0) ::close(writeEnd_);
        writeEnd_ = -1;
    }

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    int saved_ = -1;
};

// From a pipe the bytes are a script of answers: each wait takes the next one, and nothing is
// discarded between them (a terminal's type-ahead is, see the platform's console tests).
TEST(KeyInputTest, FromAPipeEachWaitTakesTheNextKey) {
    PipedInput input;
    input.type("yes");
    EXPECT_EQ(WaitForKeyPress(), 'y');
    DrainKeyboardInput();
    EXPECT_EQ(WaitForKeyPress(), 'e');
    EXPECT_EQ(WaitForKeyPress(), 's');
    input.type("n");
    EXPECT_EQ(WaitForKeyPress(), 'n');
}

TEST(KeyInputTest, EndOfInputEndsTheWait) {
    PipedInput input;
    input.type("ab");
    input.endInput();
    EXPECT_EQ(WaitForKeyPress(), 'a');
    EXPECT_EQ(WaitForKeyPress(), 'b');
    EXPECT_EQ(WaitForKeyPress(), plat::kEndOfInput);
}

TEST(KeyInputTest, DrainKeyboardInputDoesNotWait) {
    PipedInput input;
    // Nothing is typed yet and the write end is open, so a drain that read the pipe would block
    // here.
    DrainKeyboardInput();
    input.type("abc");
    DrainKeyboardInput();
    EXPECT_EQ(WaitForKeyPress(), 'a');
}

}  // namespace
