/*
 * Checks the registry through what it keeps in the simulated machine's state: values written
 * before a kernel reset are read back after it, names match without regard to case, and deleting a
 * key removes its subtree. The fixture gives each test its own TestMachine and resets the kernel
 * before and after the body, so nothing held in memory carries over. The last test goes round the
 * registry calls and stores damaged text directly, which the next lookup then has to read.
 */
#include "kernel/Registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "kernel/Kernel.h"
#include "sim/Machine.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

constexpr char kClassKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-"
    "444553540000}";

class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        // A failure here ends SetUp, and GoogleTest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(machine_.ok());
        kern::resetKernel();
    }
    void TearDown() override { kern::resetKernel(); }

    // As a member it is built before SetUp and destroyed after TearDown, so both kernel resets run
    // while the machine exists.
    sim::TestMachine machine_{""};
};

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheNextRunOfTheMachine) {
    // Tab and newline also separate fields and records in the stored text, as the damaged sample
    // further down shows, so a value written unescaped would be split on reading.
    const std::string awkward = "tab\there, line\nbreak, 100% sure\r";
    ASSERT_TRUE(kern::setRegistryValue(kClassKey, "UpperFilters", Strings{"pellamhubfilter", ""}));
    ASSERT_TRUE(kern::setRegistryValue(kClassKey, "Text", awkward));
    ASSERT_TRUE(kern::setRegistryValue(kClassKey, "Start", std::uint32_t{0xFFFFFFFF}));
    ASSERT_TRUE(kern::setRegistryValue(kClassKey, "Blob", Bytes{0x00, 0xFF, 0x0A}));
    // An empty list is still a value: a missing one would come back as an empty optional, which
    // never equals the empty list expected below.
    ASSERT_TRUE(kern::setRegistryValue(kClassKey, "Nothing", Strings{}));

    kern::resetKernel();  // a new program run on the same machine reads its state folder again

    EXPECT_EQ(kern::registryValue(kClassKey, "UpperFilters"),
              kern::RegistryValue(Strings{"pellamhubfilter", ""}));
    EXPECT_EQ(kern::registryValue(kClassKey, "Text"), kern::RegistryValue(awkward));
    EXPECT_EQ(kern::registryValue(kClassKey, "Start"),
              kern::RegistryValue(std::uint32_t{0xFFFFFFFF}));
    EXPECT_EQ(kern::registryValue(kClassKey, "Blob"), kern::RegistryValue(Bytes{0x00, 0xFF, 0x0A}));
    EXPECT_EQ(kern::registryValue(kClassKey, "Nothing"), kern::RegistryValue(Strings{}));
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
    // No key is created first; setting a value has to create the key it names, as the next check
    // confirms.
    ASSERT_TRUE(kern::setRegistryValue("\\Registry\\Machine\\System\\Services\\PellamHubFilter",
                                       "Start", std::uint32_t{3}));
    EXPECT_TRUE(kern::registryKeyExists("\\REGISTRY\\machine\\system\\services\\pellamhubfilter"));
    EXPECT_EQ(
        kern::registryValue("\\registry\\machine\\SYSTEM\\Services\\PELLAMHUBFILTER", "start"),
        kern::RegistryValue(std::uint32_t{3}));
    EXPECT_EQ(kern::registrySubkeys("\\registry\\machine\\system\\services"),
              Strings{"PellamHubFilter"});
    EXPECT_EQ(kern::registryValueNames("\\Registry\\Machine\\System\\Services\\PellamHubFilter"),
              Strings{"Start"});
}

TEST_F(RegistryTest, DeletingAKeyTakesEverythingBelowIt) {
    // Creating the deepest key also creates those above it, so Qe1677 exists to be deleted two
    // lines on.
    ASSERT_TRUE(kern::createRegistryKey("\\Registry\\Machine\\Software\\Orvane\\Qe1677\\Params"));
    ASSERT_TRUE(kern::setRegistryValue("\\Registry\\Machine\\Software\\Orvane", "Kept", "yes"));
    ASSERT_TRUE(kern::deleteRegistryKey("\\Registry\\Machine\\Software\\Orvane\\Qe1677"));
    EXPECT_FALSE(kern::registryKeyExists("\\Registry\\Machine\\Software\\Orvane\\Qe1677\\Params"));
    EXPECT_TRUE(kern::registryValue("\\Registry\\Machine\\Software\\Orvane", "Kept").has_value());
    // Deleting what is already gone returns false, for a key here and for a value below.
    EXPECT_FALSE(kern::deleteRegistryKey("\\Registry\\Machine\\Software\\Orvane\\Qe1677"));
    EXPECT_TRUE(kern::deleteRegistryValue("\\Registry\\Machine\\Software\\Orvane", "Kept"));
    EXPECT_FALSE(kern::deleteRegistryValue("\\Registry\\Machine\\Software\\Orvane", "Kept"));
}

TEST_F(RegistryTest, PathsThatNameNoKeyAreRefused) {
    // In order: no path, a root with no name, a missing leading backslash, and an empty name
    // between two backslashes.
    for (const char* path : {"", "\\", "Registry\\Machine", "\\Registry\\\\Machine"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(kern::createRegistryKey(path));
        EXPECT_FALSE(kern::setRegistryValue(path, "Value", "text"));
    }
}

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, DamagedRegistryStopsTheMachine) {
    const std::string damaged = "key\t\\Registry\nsz\tName\tbad%zz\n";
    std::string error;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(damaged.data());
    // Nothing has touched the registry since the reset in SetUp, so the lookup below is what first
    // reads this text.
    ASSERT_TRUE(machine_.machine().state().store("registry", {bytes, damaged.size()}, error));
    EXPECT_EXIT(kern::registryKeyExists("\\Registry"), testing::ExitedWithCode(125),
                "registry .* cannot be read: it is damaged");
}

}  // namespace
