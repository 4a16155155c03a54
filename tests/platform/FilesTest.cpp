/*
 * Checks the file helpers for results and for the error they leave behind. The path tests need no
 * files; the others work in the folder of a simulated machine made anew for each test. Failures
 * come from paths that don't exist or from a fault armed just before the call, and are then read
 * back through getLastError.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Machine.h"

namespace {

namespace fs = std::filesystem;

// An empty folder gives the bare name, since a separator before it would turn a relative path into
// one from the root.
TEST(Files, JoinPathPutsOneSeparatorBetween) {
    const struct {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/work", "KeltraConnect.ini", "/work/KeltraConnect.ini"},
        {"/work/", "KeltraConnect.ini", "/work/KeltraConnect.ini"},
        {"/", "x", "/x"},
        {"", "x", "x"},
        {"a/b", "c/d.bin", "a/b/c/d.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::joinPath(c.folder, c.name), c.joined) << c.folder;
}

TEST(Files, CurrentDirectoryHasNoTrailingSeparator) {
    EXPECT_EQ(plat::currentDirectory(), fs::current_path().string());
}

class FilesInFolder : public ::testing::Test {
protected:
    // The faults are shared by the process, so one left armed would strike in a later test.
    void TearDown() override { plat::faults().clearAll(); }
    std::string at(const char* name) const { return (machine_.folder() / name).string(); }

    sim::TestMachine machine_{""};
};

TEST_F(FilesInFolder, WriteReplacesTheWholeFileAndKeepsItsMode) {
    const std::string path = at("bConfig.cfg");
    // The length is given because the content holds a zero byte, at which a plain literal would
    // end.
    ASSERT_TRUE(plat::writeFile(path, std::string("\x01\x00\xFF", 3)));
    EXPECT_EQ(plat::readFile(path), std::string("\x01\x00\xFF", 3));
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(plat::writeFile(path, "new"));
    EXPECT_EQ(plat::readFile(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode set by chmod must survive the second write, even if the content is replaced by way
    // of a new file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(machine_.folder()), fs::directory_iterator()), 1);
}

TEST_F(FilesInFolder, FailedWriteLeavesTheOldFile) {
    const std::string path = at("KeltraConnect.ini");
    ASSERT_TRUE(plat::writeFile(path, "old"));
    plat::faults().failNext("WriteFile", plat::err::kDiskFull);
    EXPECT_FALSE(plat::writeFile(path, "new"));
    EXPECT_EQ(plat::getLastError(), plat::err::kDiskFull);
    // A write that fails must not have truncated or partly replaced the old content.
    EXPECT_EQ(plat::readFile(path), "old");
}

TEST_F(FilesInFolder, FailuresCarryTheSystemErrors) {
    const struct {
        const char* name;
        bool ok;
        std::uint32_t error;
    } cases[] = {
        {"missing.bin", false, plat::err::kFileNotFound},
        {"missing-folder/x.bin", false, plat::err::kPathNotFound},
        {"", false, plat::err::kAccessDenied},  // the folder itself
    };
    for (const auto& c : cases) {
        // Cleared for each case, so an error left by the previous one can't satisfy the check.
        plat::setLastError(0);
        EXPECT_FALSE(plat::readFile(at(c.name))) << c.name;
        EXPECT_EQ(plat::getLastError(), c.error) << c.name;
    }
    EXPECT_FALSE(plat::removeFile(at("missing.bin")));
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
    EXPECT_FALSE(plat::writeFile(at("missing-folder/x.bin"), "x"));
    EXPECT_EQ(plat::getLastError(), plat::err::kPathNotFound);
    EXPECT_FALSE(plat::renameReplacing(at("missing.bin"), at("other.bin")));
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
}

TEST_F(FilesInFolder, ExistsRemoveAndRenameOver) {
    const std::string a = at("a.bin");
    const std::string b = at("b.bin");
    ASSERT_TRUE(plat::writeFile(a, "A"));
    ASSERT_TRUE(plat::writeFile(b, "B"));
    EXPECT_TRUE(plat::fileExists(a));
    // A folder exists on disk but doesn't count as a file.
    EXPECT_FALSE(plat::fileExists(machine_.folder().string()));
    // The target already exists, so this must replace it: afterwards b holds "A" and a is gone.
    ASSERT_TRUE(plat::renameReplacing(a, b));
    EXPECT_FALSE(plat::fileExists(a));
    EXPECT_EQ(plat::readFile(b), "A");
    ASSERT_TRUE(plat::removeFile(b));
    EXPECT_FALSE(plat::fileExists(b));
}

}  // namespace
