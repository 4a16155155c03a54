// The main of every test program. Each process runs in a fresh folder of its own: tests write
// dumps and configuration files in the current directory, and CTest runs a program's tests at the
// same time, each in its own process, from one directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "keltra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("no folder for the test process");
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::current_path(previous, ignored);
    fs::remove_all(folder, ignored);
    return result;
}
