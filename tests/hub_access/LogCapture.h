#pragma once
// The process's log for tests: opened once, in a temporary folder that becomes the current
// directory for the rest of the process (and is deleted when it ends), and read back a test at a
// time.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <sstream>
#include <string>

#include "hub/access/Log.h"

class LogCapture {
public:
    // Opens the log at level 2. The writer keeps the first stream it writes to for the rest of
    // the process, so the log is taken here, before any test logs a line.
    static void open() {
        if (!folder().empty()) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "keltra-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder() = pattern;
        std::filesystem::current_path(folder());
        g_logLevel = 2;
        OpenLogFile();
        WriteLogText("");
    }

    static std::filesystem::path path() { return folder() / "KeltraConnect.log"; }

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
    struct Folder {
        std::filesystem::path path;
        ~Folder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static std::filesystem::path& folder() {
        static Folder f;
        return f.path;
    }
    static std::size_t& offset() {
        static std::size_t o = 0;
        return o;
    }
};
