#pragma once
// The process's log for tests: opened once, in the current directory of its own that the test
// program's main gives each process, and read back a test at a time.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hub/access/Log.h"

class LogCapture {
public:
    // Opens the log at level 2. The writer keeps the first stream it writes to for the rest of
    // the process, so the log is taken here, before any test logs a line.
    static void open() {
        if (!file().empty()) return;
        file() = std::filesystem::current_path() / "KeltraConnect.log";
        g_logLevel = 2;
        OpenLogFile();
        WriteLogText("");
    }

    static std::filesystem::path path() { return file(); }

    // Everything the log gained since the previous call.
    static std::string newText() {
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        const std::string gained = all.substr(std::min(offset(), all.size()));
        offset() = all.size();
        return gained;
    }

private:
    static std::filesystem::path& file() {
        static std::filesystem::path f;
        return f;
    }
    static std::size_t& offset() {
        static std::size_t o = 0;
        return o;
    }
};
