/*
 * Checks where the state folder is looked for and what it promises: blobs under plain names,
 * replaced whole, kept when the process ends abruptly, and one holder at a time. StateFolder::open
 * creates the folder and takes its lock, and destroying the returned object releases it. Failures
 * come back as a result plus an error text, so a test can go on and look at what is left on disk.
 */
#include "sim/State.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ScopedEnv.h"
#include "sim/Machine.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(StateFolderFromEnvironment, ExplicitThenXdgThenHome) {
    // An empty variable counts as unset, and a relative XDG_STATE_HOME is passed over for HOME.
    // KELTRA_SIM_STATE is used as it stands, while the other two get a subfolder added.
    const struct {
        const char* state;
        const char* xdg;
        const char* home;
        const char* folder;  // nullptr: none
    } cases[] = {
        {"/s", "/x", "/h", "/s"},
        {"", "/x", "/h", "/x/keltra-sim"},
        {nullptr, "/x", "/h", "/x/keltra-sim"},
        {nullptr, "relative", "/h", "/h/.local/state/keltra-sim"},
        {nullptr, "", "/h", "/h/.local/state/keltra-sim"},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the real HOME and the rest are back before the next one.
        ScopedEnv env;
        env.set("KELTRA_SIM_STATE", c.state).set("XDG_STATE_HOME", c.xdg).set("HOME", c.home);
        std::string error;
        const std::optional<fs::path> folder = sim::stateFolderFromEnvironment(error);
        if (c.folder) {
            EXPECT_EQ(folder, fs::path(c.folder));
        } else {
            EXPECT_FALSE(folder);
            EXPECT_NE(error.find("KELTRA_SIM_STATE"), std::string::npos);
        }
    }
}

class State : public ::testing::Test {
protected:
    sim::TestMachine machine_{""};
    // Needs machine_ to be constructed first. The extra level "a" keeps it apart from the
    // machine's own state folder and makes open create a missing parent.
    fs::path folder_ = machine_.folder() / "a" / "state";
};

TEST_F(State, StoredBlobsReadBackAndReplaceWhole) {
    std::string error;
    auto state = sim::StateFolder::open(folder_, error);
    ASSERT_TRUE(state) << error;
    EXPECT_TRUE(fs::is_directory(folder_));

    EXPECT_EQ(state->load("hub-1-3.otp").status, sim::BlobRead::Status::Missing);
    ASSERT_TRUE(state->store("hub-1-3.otp", Bytes(2048, 0x00), error)) << error;
    // Much shorter than the 2048 bytes before it, so any remainder of the old contents would show
    // in the read below.
    ASSERT_TRUE(state->store("hub-1-3.otp", Bytes{0x12, 0x34}, error)) << error;
    const sim::BlobRead read = state->load("hub-1-3.otp");
    EXPECT_EQ(read.status, sim::BlobRead::Status::Found);
    EXPECT_EQ(read.bytes, (Bytes{0x12, 0x34}));
    ASSERT_TRUE(state->store("empty", Bytes{}, error));
    // A blob of no bytes exists: Found with nothing in it, not Missing.
    EXPECT_EQ(state->load("empty").status, sim::BlobRead::Status::Found);

    ASSERT_TRUE(state->remove("hub-1-3.otp", error));
    EXPECT_EQ(state->load("hub-1-3.otp").status, sim::BlobRead::Status::Missing);
    EXPECT_TRUE(state->remove("hub-1-3.otp", error));  // already gone
    // Nothing but the blobs and the lock: no temporary left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".lock", "empty"}));
}

TEST_F(State, AFailedStoreLeavesTheOldContents) {
    std::string error;
    auto state = sim::StateFolder::open(folder_, error);
    ASSERT_TRUE(state) << error;
    ASSERT_TRUE(state->store("spi.bin", Bytes{1, 2, 3}, error));
    // A directory under the temporary's name makes the store fail before it reaches spi.bin.
    fs::create_directory(folder_ / ".spi.bin.tmp");  // the temporary cannot be made
    EXPECT_FALSE(state->store("spi.bin", Bytes{9}, error));
    EXPECT_NE(error.find(".spi.bin.tmp"), std::string::npos) << error;
    EXPECT_EQ(state->load("spi.bin").bytes, (Bytes{1, 2, 3}));
}

TEST_F(State, OnlyPlainNamesAreBlobs) {
    std::string error;
    auto state = sim::StateFolder::open(folder_, error);
    ASSERT_TRUE(state) << error;
    // The lock and the temporaries start with a dot, so refusing such names keeps blobs from
    // colliding with them.
    for (const char* name : {"", ".lock", "../escape", "a/b", "a b", ".hidden", "x\n"}) {
        EXPECT_FALSE(sim::StateFolder::validBlobName(name)) << name;
        EXPECT_FALSE(state->store(name, Bytes{1}, error)) << name;
        // Failed, not Missing: a bad name must not look like a blob that was never stored.
        EXPECT_EQ(state->load(name).status, sim::BlobRead::Status::Failed) << name;
        EXPECT_FALSE(state->remove(name, error)) << name;
    }
    EXPECT_FALSE(fs::exists(folder_.parent_path() / "escape"));
    EXPECT_TRUE(sim::StateFolder::validBlobName("QH9207_1-3.eeprom"));
}

TEST_F(State, OneHolderAtATime) {
    std::string error;
    auto first = sim::StateFolder::open(folder_, error);
    ASSERT_TRUE(first) << error;
    // The lock also shuts out a second open in the same process, which is why the message names
    // our own process id.
    EXPECT_FALSE(sim::StateFolder::open(folder_, error));
    EXPECT_EQ(error, "state folder " + folder_.string() + " is in use by process " + std::to_string(::getpid()));
    first.reset();
    EXPECT_TRUE(sim::StateFolder::open(folder_, error)) << error;
}

TEST_F(State, AnAcknowledgedStoreSurvivesTheProcessEndingAtOnce) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Assertions made in the child would not reach the parent's results, so the outcome travels in
    // the exit code: 0 only if both open and store succeeded.
    if (child == 0) {
        std::string error;
        auto state = sim::StateFolder::open(folder_, error);
        const bool stored = state && state->store("eeprom.bin", Bytes{0xA5, 0x5A}, error);
        ::_exit(stored ? 0 : 1);  // no destructor runs: the lock is dropped by the process ending
    }
    int status = 0;
    // Waiting comes first, as the child may hold the lock until it has ended and the open below
    // would then fail.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string error;
    auto state = sim::StateFolder::open(folder_, error);
    ASSERT_TRUE(state) << error;
    EXPECT_EQ(state->load("eeprom.bin").bytes, (Bytes{0xA5, 0x5A}));
}

}  // namespace
