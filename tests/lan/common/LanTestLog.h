#pragma once
// What the Ethernet services said while a test step ran: the diagnostic log's messages (without
// their time stamps) and the console text. The log is routed into a temporary file before the
// first line is written, since the log writer keeps the stream it finds first.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "hub/access/Log.h"

namespace lan_test {

struct Said {
    std::vector<std::string> log;
    std::string console;
};

inline std::FILE* logStream() {
    static std::FILE* stream = [] {
        std::FILE* file = std::tmpfile();
        g_logLevel = 2;
        g_logFile = file;
        return file;
    }();
    return stream;
}

// Taken at start-up, before any test logs.
inline std::FILE* const kLogStream = logStream();

// "YYYY-MM-DD hh:mm:ss - " at `at`.
inline bool isStamp(const std::string& text, std::size_t at) {
    static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd - ";
    if (at + sizeof kShape - 1 > text.size()) return false;
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const char c = text[at + i];
        if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) {
            return false;
        }
    }
    return true;
}

inline std::vector<std::string> splitLog(const std::string& text) {
    constexpr std::size_t kStamp = 22;
    std::vector<std::string> messages;
    std::size_t at = 0;
    while (at < text.size() && isStamp(text, at)) {
        std::size_t end = text.find('\n', at + kStamp);
        while (end != std::string::npos && end + 1 < text.size() && !isStamp(text, end + 1)) {
            end = text.find('\n', end + 1);
        }
        if (end == std::string::npos) end = text.size();
        messages.push_back(text.substr(at + kStamp, end - at - kStamp));  // without the line end
        at = end + 1;
    }
    return messages;
}

template <class Step>
Said capture(Step&& step) {
    std::FILE* log = kLogStream;
    std::fflush(log);
    std::fseek(log, 0, SEEK_END);
    const long start = std::ftell(log);
    testing::internal::CaptureStdout();
    step();
    Said said;
    said.console = testing::internal::GetCapturedStdout();
    std::fflush(log);
    std::fseek(log, start, SEEK_SET);
    std::string text;
    for (int c; (c = std::fgetc(log)) != EOF;) text += static_cast<char>(c);
    said.log = splitLog(text);
    return said;
}

}  // namespace lan_test
