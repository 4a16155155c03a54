#include "platform/Console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Time.h"

namespace plat {

namespace {

std::atomic<std::uint16_t> g_attribute{kDefaultConsoleAttribute};

constexpr int kTerminalLingerMs = 20;
constexpr std::int64_t kShortestAnswerMs = 1000;

bool colourWanted() {
    const char* noColor = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) == 1 && !(noColor && *noColor);
}

// The ANSI colour of an attribute's foreground: red, green and blue bits map to the ANSI colour
// number, the bright bit to the bright range. The default attribute is a reset, so the terminal
// returns to the user's own colours rather than to a grey we picked.
std::string ansiSequence(std::uint16_t attribute) {
    const unsigned fg = attribute & 0x0F;
    if (fg == kDefaultConsoleAttribute) return "\x1b[0m";
    const unsigned colour = ((fg & 4) ? 1 : 0) | ((fg & 2) ? 2 : 0) | ((fg & 1) ? 4 : 0);
    return "\x1b[" + std::to_string(((fg & 8) ? 90 : 30) + colour) + "m";
}

// Keys arrive one at a time and unechoed while this lives; the user's settings come back after.
// On anything but a terminal it does nothing (there are no settings to get).
class RawTerminal {
public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::uint16_t getConsoleAttribute() { return g_attribute; }

void setConsoleAttribute(std::uint16_t attribute) {
    g_attribute = attribute;
    if (!colourWanted()) return;
    std::fputs(ansiSequence(attribute).c_str(), stdout);
    std::fflush(stdout);
}

bool keyPending() {
    const RawTerminal raw(STDIN_FILENO);
    // On a terminal the check lingers a moment when nothing is pending: a loop waiting for a key
    // then neither burns the processor nor spends most of its time between checks, where the
    // terminal is back in its own mode and would echo the key.
    const int lingerMs = ::isatty(STDIN_FILENO) == 1 ? kTerminalLingerMs : 0;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&input, 1, lingerMs);
    } while (ready < 0 && errno == EINTR);
    // Data, end of input, an error or a closed descriptor: in every case a read will not wait.
    return ready != 0;
}

namespace {

int readKey() {
    const RawTerminal raw(STDIN_FILENO);
    unsigned char key = 0;
    ssize_t n = 0;
    do {
        n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? key : kEndOfInput;
}

}  // namespace

int readKeyNoEcho() {
    const auto start = std::chrono::steady_clock::now();
    const int key = readKey();
    if (key != kEndOfInput) {
        // The machine lives on while its operator answers: a hub reset just before the prompt is
        // back by the time the key comes, however fast a script types it.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        sleepMs(static_cast<std::uint32_t>(std::max<std::int64_t>(waited.count(), kShortestAnswerMs)));
    }
    return key;
}

void discardPendingKeys() {
    // Keys come ahead of a prompt only from an impatient operator at a terminal; from a pipe or a
    // file every byte is an answer, kept for the prompt it belongs to.
    if (::isatty(STDIN_FILENO) != 1) return;
    while (keyPending() && readKey() != kEndOfInput) {
    }
}

}  // namespace plat
