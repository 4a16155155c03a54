/*
 * Exercises the console colour and key functions against real descriptors. Each test puts a pipe
 * or a pseudo-terminal in place of standard output or input, calls the functions, and checks what
 * arrives at the other end, what key comes back or how the terminal is set. The descriptors, the
 * attribute and NO_COLOR belong to the whole process, so Redirect and the fixture put them back.
 * In each scope a Redirect is declared after the Pty it uses, so the standard descriptor is
 * restored before the terminal closes.
 */
#include "platform/Console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/Time.h"

namespace {

// Puts `replacement` in place of standard input or output for the object's lifetime.
class Redirect {
public:
    // The duplicate keeps the original stream open while `target` points elsewhere; without it the
    // destructor would have nothing to restore.
    Redirect(int target, int replacement) : target_(target), saved_(::dup(target)) {
        // Text still buffered belongs to the old output and would otherwise come out in the
        // replacement.
        if (target == STDOUT_FILENO) std::fflush(stdout);
        ::dup2(replacement, target);
    }
    ~Redirect() {
        // Text printed during the redirection has to leave the buffer before the descriptor is
        // switched back, or it would go to the real output.
        if (target_ == STDOUT_FILENO) std::fflush(stdout);
        ::dup2(saved_, target_);
        ::close(saved_);
    }

private:
    int target_;
    int saved_;
};

// A pseudo-terminal: the program's side is `device`, the user's side `controller`.
struct Pty {
    Pty() {
        controller = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The controller must be granted and unlocked before its device can be opened. If a step
        // fails, `device` stays -1, which the tests check first.
        if (controller >= 0 && ::grantpt(controller) == 0 && ::unlockpt(controller) == 0) {
            device = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
        }
    }
    ~Pty() {
        if (device >= 0) ::close(device);
        if (controller >= 0) ::close(controller);
    }
    // What the terminal shows, without waiting for more.
    std::string shown() const {
        std::string text;
        pollfd p{controller, POLLIN, 0};
        char buffer[256];
        // A timeout of 0 makes this return at once when nothing is waiting. The text is consumed,
        // so a second call gives only what was shown since.
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(controller, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // -1 means not opened, and the destructor closes only what was opened.
    int controller = -1;
    int device = -1;
};

class Console : public ::testing::Test {
protected:
    // A NO_COLOR inherited from the caller's environment would suppress the sequences the tests
    // expect.
    void SetUp() override { ::unsetenv("NO_COLOR"); }
    void TearDown() override {
        plat::setConsoleAttribute(plat::kDefaultConsoleAttribute);
        ::unsetenv("NO_COLOR");
    }
};

TEST_F(Console, ColoursOnATerminalAsAnsiAndResetForTheDefault) {
    Pty pty;
    ASSERT_GE(pty.device, 0);
    {
        Redirect out(STDOUT_FILENO, pty.device);
        const struct {
            std::uint16_t attribute;
            const char* ansi;
        } cases[] = {
            {plat::kAttributeBrightRed, "\x1b[91m"},
            {plat::kAttributeBrightGreen, "\x1b[92m"},
            {plat::kAttributeBrightYellow, "\x1b[93m"},
            {plat::kDefaultConsoleAttribute, "\x1b[0m"},
        };
        for (const auto& c : cases) {
            plat::setConsoleAttribute(c.attribute);
            EXPECT_EQ(plat::getConsoleAttribute(), c.attribute);
            // The comparison is exact and the test flushes nothing itself, so the sequence must
            // have reached the terminal when setConsoleAttribute returns.
            EXPECT_EQ(pty.shown(), c.ansi) << c.attribute;
        }
        ::setenv("NO_COLOR", "", 1);  // empty counts as unset
        // NO_COLOR changes twice while the program runs and each change must count at the next
        // call, so its value can't be remembered from the first one.
        plat::setConsoleAttribute(plat::kAttributeBrightRed);
        EXPECT_EQ(pty.shown(), "\x1b[91m");
        ::setenv("NO_COLOR", "1", 1);
        plat::setConsoleAttribute(plat::kAttributeBrightGreen);
        // The attribute is still recorded when no sequence is sent.
        EXPECT_EQ(plat::getConsoleAttribute(), plat::kAttributeBrightGreen);
        EXPECT_EQ(pty.shown(), "");
    }
}

TEST_F(Console, NoColourWhenOutputIsNotATerminal) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        Redirect out(STDOUT_FILENO, pipeFds[1]);
        plat::setConsoleAttribute(plat::kAttributeBrightRed);
        // This stays in the stdio buffer until Redirect's destructor flushes it into the pipe, so
        // the read comes after the scope.
        std::fputs("text", stdout);
    }
    ::close(pipeFds[1]);
    char buffer[64] = {};
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(pipeFds[0], buffer, sizeof buffer))), "text");
    ::close(pipeFds[0]);
    EXPECT_EQ(plat::getConsoleAttribute(), plat::kAttributeBrightRed);
}

TEST_F(Console, KeysFromAPipeThenEndOfInputAnswersAtOnce) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Redirect in(STDIN_FILENO, pipeFds[0]);
    ::close(pipeFds[0]);
    EXPECT_FALSE(plat::keyPending());  // the writer is still there
    ASSERT_EQ(::write(pipeFds[1], "yN", 2), 2);
    ::close(pipeFds[1]);
    EXPECT_TRUE(plat::keyPending());
    EXPECT_EQ(plat::readKeyNoEcho(), 'y');
    EXPECT_EQ(plat::readKeyNoEcho(), 'N');
    // Ended input counts as pending, so a loop waiting for a key gets kEndOfInput instead of
    // waiting forever. The second round shows that the end is reported repeatedly.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(plat::keyPending());
        EXPECT_EQ(plat::readKeyNoEcho(), plat::kEndOfInput);
    }
}

TEST_F(Console, TerminalKeysComeUnechoedWithoutALineEndAndSettingsAreRestored) {
    Pty pty;
    ASSERT_GE(pty.device, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.device, &before), 0);
    // Both flags must be on at the start: the user thread waits for ECHO to go off, and the final
    // comparison means something only if there was a setting to restore.
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ICANON);
    Redirect in(STDIN_FILENO, pty.device);

    // The user presses the key once the program is reading, as at a prompt.
    std::thread user([&] {
        // ECHO going off is the sign that readKeyNoEcho has changed the terminal. A key written
        // earlier would be echoed and show up in the check after the join.
        termios now = before;
        while (now.c_lflag & ECHO) ::tcgetattr(pty.device, &now);
        EXPECT_EQ(::write(pty.controller, "y", 1), 1);
    });
    EXPECT_EQ(plat::readKeyNoEcho(), 'y');
    user.join();
    EXPECT_EQ(pty.shown(), "");

    // A key typed between checks, with no line end after it, is still a pending key.
    ASSERT_EQ(::write(pty.controller, "n", 1), 1);
    // In line mode a terminal reports no input until the line ends, so a plain poll would miss
    // this key.
    EXPECT_TRUE(plat::keyPending());
    EXPECT_EQ(plat::readKeyNoEcho(), 'n');

    termios after{};
    ASSERT_EQ(::tcgetattr(pty.device, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Keys typed at a terminal ahead of a prompt are dropped; a pipe's bytes are answers and stay.
TEST_F(Console, PendingKeysAreDiscardedOnlyAtATerminal) {
    {
        Pty pty;
        ASSERT_GE(pty.device, 0);
        Redirect in(STDIN_FILENO, pty.device);
        ASSERT_EQ(::write(pty.controller, "ab", 2), 2);
        // Makes sure there is something to discard, so the check after it can't pass on an empty
        // queue.
        ASSERT_TRUE(plat::keyPending());
        plat::discardPendingKeys();
        EXPECT_FALSE(plat::keyPending());
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Redirect in(STDIN_FILENO, pipeFds[0]);
    ::close(pipeFds[0]);
    ASSERT_EQ(::write(pipeFds[1], "ab", 2), 2);
    ::close(pipeFds[1]);
    plat::discardPendingKeys();
    // The first byte is still there, so nothing was taken from the pipe.
    EXPECT_EQ(plat::readKeyNoEcho(), 'a');
}

// The machine lives on while the program waits for its operator: at least a second per key, and
// nothing once input has ended.
TEST_F(Console, AKeyLetsTheMachinesTimeRun) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Redirect in(STDIN_FILENO, pipeFds[0]);
    ::close(pipeFds[0]);
    ASSERT_EQ(::write(pipeFds[1], "k", 1), 1);
    ::close(pipeFds[1]);
    const std::uint32_t before = plat::getTickCount();
    EXPECT_EQ(plat::readKeyNoEcho(), 'k');
    const std::uint32_t afterKey = plat::getTickCount();
    EXPECT_GE(afterKey - before, 1000u);
    EXPECT_LT(afterKey - before, 60000u);
    EXPECT_EQ(plat::readKeyNoEcho(), plat::kEndOfInput);
    // Equality and not a bound: reading the end of input must add no time at all.
    EXPECT_EQ(plat::getTickCount(), afterKey);
}

}  // namespace
