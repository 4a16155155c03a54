/*
 * Checks the ways a machine comes to be: from text through Machine::fromText, from the environment
 * through sim::machine(), and from a TestMachine that is current for one scope. Unusable text
 * makes fromText return nothing and fill an error, while sim::machine() ends the process, so those
 * cases run as exit tests. sim::machine() keeps its machine until resetMachine(), so the
 * environment has to be set before the first call, and a changed variable counts only after a
 * reset.
 */
#include "sim/Machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ScopedEnv.h"
#include "sim/Clock.h"
#include "sim/DefaultMachine.h"

namespace {

namespace fs = std::filesystem;

TEST(Machine, DescriptionTable) {
    // Dates are checked against the calendar: 2024-02-29 is a leap day and passes, 2023-02-29 does
    // not exist and fails. Hour 24 and trailing text such as UTC fail too. A section other than
    // [machine] may hold keys that would be unknown there.
    const struct {
        const char* text;
        bool administrator;
        const char* localTime;  // as stated, nullptr when not
        const char* error;      // nullptr when valid
    } cases[] = {
        {"", false, nullptr, nullptr},
        {"[machine]\nadministrator = yes\n", true, nullptr, nullptr},
        {"[Machine]\nADMINISTRATOR = No\nlocal_time = 2024-02-29 23:05:09\n", false, "2024-02-29 23:05:09", nullptr},
        {"[some device]\nanything = goes to its model\n", false, nullptr, nullptr},
        {"[machine]\nadministrator = maybe\n", false, nullptr, "m.ini:2: administrator must be yes or no"},
        {"[machine]\nlocal_time = 2023-02-29 00:00:00\n", false, nullptr, "m.ini:2: local_time must be"},
        {"[machine]\nlocal_time = 2024-01-01 24:00:00\n", false, nullptr, "m.ini:2: local_time must be"},
        {"[machine]\nlocal_time = 2024-01-01 00:00:00 UTC\n", false, nullptr, "m.ini:2: local_time must be"},
        {"[machine]\n\nadmin = yes\n", false, nullptr, "m.ini:3: unknown key 'admin' in [machine]"},
        {"[machine]\nadministrator\n", false, nullptr, "m.ini:2: expected [section] or key = value"},
    };
    for (const auto& c : cases) {
        std::string error;
        // "m.ini" is only the source name that error messages start with; the text comes from the
        // row.
        const auto m = sim::Machine::fromText(c.text, "m.ini", {}, error);
        if (c.error) {
            EXPECT_FALSE(m) << c.text;
            // rfind from position 0 can match only at the very start, so this is a prefix test: a
            // row may give just the beginning of the message, but source name and line must be
            // right.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        ASSERT_TRUE(m) << error;
        EXPECT_EQ(m->administrator(), c.administrator) << c.text;
        if (!c.localTime) {
            EXPECT_FALSE(m->localTimeAtPowerOn()) << c.text;
        } else {
            const sim::CivilTime& t = *m->localTimeAtPowerOn();
            char stated[32];
            // Zero padding gives the same form as the description, so one string comparison covers
            // all six fields. The 19 characters and the terminator fit the buffer.
            std::snprintf(stated, sizeof stated, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
            EXPECT_STREQ(stated, c.localTime);
        }
    }
}

TEST(Machine, KernelFactsTable) {
    const struct {
        const char* text;
        // Numbers may be hexadecimal: 0x40 is 64, the highest count accepted. The first row shows
        // the defaults when nothing is stated: 4 processors, alignment 8, NDIS 6.30.
        unsigned processors;
        // Both conditions count: 24 is in range but no power of two, 8192 is a power of two but
        // above 4096, and 4 is below 8.
        std::uint32_t dmaAlignment;
        // Major version in the upper 16 bits, minor in the lower, the minor read as a decimal
        // number: 6.20 gives 0x00060014, since 20 is 0x14. So 6.3 is refused rather than taken for
        // 6.30.
        std::uint32_t ndisVersion;
        const char* error;  // nullptr when valid
    } cases[] = {
        {"", 4, 8, 0x0006001E, nullptr},
        {"[machine]\nprocessors = 1\ndma_alignment = 64\nndis_version = 6.20\n", 1, 64, 0x00060014, nullptr},
        {"[machine]\nprocessors = 0x40\ndma_alignment = 4096\nndis_version = 6.30\n", 64, 4096, 0x0006001E, nullptr},
        {"[machine]\nndis_version = 6.0\n", 4, 8, 0x00060000, nullptr},
        {"[machine]\nndis_version = 5.1\n", 4, 8, 0x00050001, nullptr},
        {"[machine]\nprocessors = 0\n", 0, 0, 0, "m.ini:2: processors must be 1 to 64"},
        {"[machine]\nprocessors = 65\n", 0, 0, 0, "m.ini:2: processors must be 1 to 64"},
        {"[machine]\n\ndma_alignment = 4\n", 0, 0, 0, "m.ini:3: dma_alignment must be a power of two from 8 to 4096"},
        {"[machine]\ndma_alignment = 24\n", 0, 0, 0, "m.ini:2: dma_alignment must be a power of two"},
        {"[machine]\ndma_alignment = 8192\n", 0, 0, 0, "m.ini:2: dma_alignment must be a power of two"},
        {"[machine]\nndis_version = 6.3\n", 0, 0, 0, "m.ini:2: ndis_version must be 6.30, 6.20, 6.0, 5.1 or 5.0"},
        {"[machine]\nndis_version = 6.40\n", 0, 0, 0, "m.ini:2: ndis_version must be 6.30, 6.20, 6.0, 5.1 or 5.0"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto m = sim::Machine::fromText(c.text, "m.ini", {}, error);
        if (c.error) {
            EXPECT_FALSE(m) << c.text;
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            // The zeros in the failing rows are placeholders that are not compared.
            continue;
        }
        ASSERT_TRUE(m) << error;
        EXPECT_EQ(m->processors(), c.processors) << c.text;
        EXPECT_EQ(m->dmaAlignment(), c.dmaAlignment) << c.text;
        EXPECT_EQ(m->ndisVersion(), c.ndisVersion) << c.text;
    }
}

// Each test leaves the process without a current machine, as it found it.
class MachineFromEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        // Constructing temp_ installed its own empty machine; without this reset sim::machine()
        // would return that one and not look at the environment.
        sim::resetMachine();
        // Keeps the state inside the temporary folder, so that a test does not lock or change the
        // state folder of whoever runs it.
        env_.set("KELTRA_SIM_STATE", (temp_.folder() / "state").c_str());
    }
    // Runs before the members are destroyed, so the machine lets go of its state while the folder
    // still exists and the variables are still set.
    void TearDown() override { sim::resetMachine(); }

    std::string writeDescription(const char* name, const char* text) {
        const fs::path path = temp_.folder() / name;
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the path is returned.
        std::ofstream(path) << text;
        return path.string();
    }

    // Declared before env_ and so destroyed after it: the variables are put back before the folder
    // they point into is removed.
    sim::TestMachine temp_{""};  // only for its folder
    ScopedEnv env_;
};

TEST_F(MachineFromEnvironment, BuiltInMachineWhenNoneIsNamed) {
    env_.set("KELTRA_SIM_MACHINE", nullptr);
    EXPECT_EQ(sim::machine().source(), "built-in");
    EXPECT_TRUE(sim::machine().administrator());
    env_.set("KELTRA_SIM_MACHINE", "");
    // Without this the next line would see the machine made above, and the empty value would go
    // untested.
    sim::resetMachine();
    EXPECT_EQ(sim::machine().source(), "built-in");
}

TEST_F(MachineFromEnvironment, NamedFileIsLoadedOnceAndItsStateTakenOnFirstUse) {
    const std::string path = writeDescription("machine.ini", "[machine]\nadministrator = no\n");
    env_.set("KELTRA_SIM_MACHINE", path.c_str());
    sim::Machine& m = sim::machine();
    EXPECT_EQ(m.source(), path);
    EXPECT_FALSE(m.administrator());
    // Loading the description does not touch the state folder; the first state() call below
    // creates and locks it.
    EXPECT_FALSE(fs::exists(temp_.folder() / "state"));
    EXPECT_EQ(m.state().path(), temp_.folder() / "state");
    EXPECT_TRUE(fs::exists(temp_.folder() / "state" / ".lock"));
    // A second call returns the same object, so references stay good until a reset.
    EXPECT_EQ(&sim::machine(), &m);
}

TEST_F(MachineFromEnvironment, EmptyFileIsAMachineWithoutDevices) {
    env_.set("KELTRA_SIM_MACHINE", writeDescription("empty.ini", "").c_str());
    // An empty file is a valid description of its own and does not fall back to the built-in
    // machine, whose administrator is yes.
    EXPECT_FALSE(sim::machine().administrator());
    EXPECT_TRUE(sim::machine().description().sections().empty());
}

TEST_F(MachineFromEnvironment, UnusableMachineEndsTheProcessWithAMessage) {
    env_.set("KELTRA_SIM_MACHINE", (temp_.folder() / "missing.ini").c_str());
    // The statement runs in a child process, whose exit code and standard error are checked. The
    // parent makes no machine, so the next cases need no reset between them.
    EXPECT_EXIT(sim::machine(), ::testing::ExitedWithCode(sim::kMachineFailureExit),
                "^keltra-sim: cannot read machine description .*missing\\.ini: No such file or directory\n$");

    env_.set("KELTRA_SIM_MACHINE", temp_.folder().c_str());
    EXPECT_EXIT(sim::machine(), ::testing::ExitedWithCode(sim::kMachineFailureExit),
                "^keltra-sim: cannot read machine description .*: Is a directory\n$");

    const std::string bad = writeDescription("bad.ini", "[machine]\nadministrator yes\n");
    env_.set("KELTRA_SIM_MACHINE", bad.c_str());
    EXPECT_EXIT(sim::machine(), ::testing::ExitedWithCode(sim::kMachineFailureExit),
                "^keltra-sim: .*bad\\.ini:2: expected \\[section\\] or key = value\n$");
}

TEST_F(MachineFromEnvironment, StateHeldByAnotherEndsTheProcessWithAMessage) {
    env_.set("KELTRA_SIM_MACHINE", nullptr);
    std::string error;
    // This process takes the lock first; the child then finds the folder in use. The machine
    // itself loads, and it is state() that ends the process.
    auto holder = sim::StateFolder::open(temp_.folder() / "state", error);
    ASSERT_TRUE(holder) << error;
    EXPECT_EXIT(sim::machine().state(), ::testing::ExitedWithCode(sim::kMachineFailureExit),
                "keltra-sim: state folder .* is in use by process [0-9]+");
}

TEST(TestMachine, PowersOnAFreshMachineAndCleansUp) {
    // Moves the clock off 0, so that the check below proves that TestMachine sets it back.
    sim::clock().advance(sim::kSecond);
    // Kept outside the block so that the folder can be looked for after the machine is gone.
    fs::path folder;
    {
        sim::TestMachine machine("[machine]\nadministrator = yes\n");
        ASSERT_TRUE(machine.ok()) << machine.error();
        EXPECT_EQ(sim::clock().now(), 0);
        EXPECT_TRUE(sim::machine().administrator());
        EXPECT_EQ(sim::machine().state().path(), machine.folder() / "state");
        folder = machine.folder();
    }
    EXPECT_FALSE(fs::exists(folder));
}

// Bad text still leaves a usable machine with a state folder, so code that calls sim::machine()
// does not end the process; a test has to ask ok() to notice the error.
TEST(TestMachine, MalformedTextInstallsAnEmptyMachine) {
    sim::TestMachine machine("[machine]\nadministrator = perhaps\n");
    EXPECT_FALSE(machine.ok());
    EXPECT_EQ(machine.error(), "test machine:2: administrator must be yes or no");
    EXPECT_FALSE(sim::machine().administrator());
    EXPECT_EQ(sim::machine().state().path(), machine.folder() / "state");
}

TEST(Machine, ArchitectureAndRestart) {
    // Words are matched without regard to case (IA64, Allowed), but other names for the same thing
    // are not taken: amd64 is refused, and so is yes for restart.
    const struct {
        const char* text;
        sim::Architecture architecture;
        bool restartAllowed;
        const char* error;
    } cases[] = {
        {"", sim::Architecture::X64, true, nullptr},
        {"[machine]\narchitecture = x86\nrestart = refused\n", sim::Architecture::X86, false, nullptr},
        {"[machine]\narchitecture = IA64\nrestart = Allowed\n", sim::Architecture::Ia64, true, nullptr},
        {"[machine]\narchitecture = arm64\n", sim::Architecture::Arm64, true, nullptr},
        {"[machine]\narchitecture = amd64\n", {}, true, "m.ini:2: architecture must be x86, x64, ia64 or arm64"},
        {"[machine]\nrestart = yes\n", {}, true, "m.ini:2: restart must be allowed or refused"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto m = sim::Machine::fromText(c.text, "m.ini", {}, error);
        if (c.error) {
            EXPECT_FALSE(m) << c.text;
            // Compared whole, unlike the prefix tests above, because these rows give the full
            // message.
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(m) << error;
        EXPECT_EQ(m->architecture(), c.architecture) << c.text;
        EXPECT_EQ(m->restartAllowed(), c.restartAllowed) << c.text;
    }
}

// An error in the built-in text would otherwise show only when a process without a named
// description ends at its first sim::machine() call.
TEST(DefaultMachine, IsAValidDescription) {
    std::string error;
    const auto m = sim::Machine::fromText(sim::kDefaultMachine, "built-in", {}, error);
    ASSERT_TRUE(m) << error;
    EXPECT_TRUE(m->administrator());
}

}  // namespace
