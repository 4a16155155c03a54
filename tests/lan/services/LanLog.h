#pragma once
// What the Ethernet services logged or printed while a test step ran. The log is the process's
// one log of the tests (LogCapture), which every suite of this program shares.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/hub_access/LogCapture.h"

namespace lan_test {

// The log text the step added: lines of "<time stamp> - <message>\n".
inline std::string logOf(const std::function<void()>& step) {
    LogCapture::open();
    LogCapture::newText();
    step();
    return LogCapture::newText();
}

// Whether the log text holds `message` as a whole message.
inline bool logged(const std::string& text, const std::string& message) {
    return text.find(" - " + message + "\n") != std::string::npos;
}

// What the step printed on the console.
inline std::string consoleOf(const std::function<void()>& step) {
    testing::internal::CaptureStdout();
    step();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace lan_test
