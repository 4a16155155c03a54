#include "hub/services/FileHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Faults.h"
#include "sim/Machine.h"
#include "tests/hub_access/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class FileHelpersTest : public testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::open(); }

    void SetUp() override {
        ASSERT_TRUE(machine_.ok()) << machine_.error();
        LogCapture::newText();
    }
    void TearDown() override { plat::faults().clearAll(); }

    static void writeBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static std::string readBytes(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    sim::TestMachine machine_{""};
};

TEST_F(FileHelpersTest, ReadBinfileReadsTheFileUpToTheBufferSize) {
    writeBytes("five.bin", "\x01\x02\x03\x04\x05");
    std::array<std::uint8_t, 8> whole{};
    std::uint32_t count = 0;
    ASSERT_NE(ReadBinfile("five.bin", whole, count), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_THAT(whole, testing::ElementsAre(1, 2, 3, 4, 5, 0, 0, 0));

    std::array<std::uint8_t, 3> start{};
    ASSERT_NE(ReadBinfile("five.bin", start, count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_THAT(start, testing::ElementsAre(1, 2, 3));
}

TEST_F(FileHelpersTest, ReadBinfileFailsOnAMissingFileWithoutALogLine) {
    std::array<std::uint8_t, 4> buffer{};
    std::uint32_t count = 0;
    EXPECT_EQ(ReadBinfile("missing.bin", buffer, count), 0);
    EXPECT_EQ(LogCapture::newText(), "");
}

TEST_F(FileHelpersTest, ReadBinfileFailsOnAnEmptyFile) {
    writeBytes("empty.bin", "");
    std::array<std::uint8_t, 4> buffer{};
    std::uint32_t count = 0;
    EXPECT_EQ(ReadBinfile("empty.bin", buffer, count), 0);
    EXPECT_THAT(LogCapture::newText(), HasSubstr(" - Config File is Empty...!\n"));
}

TEST_F(FileHelpersTest, ReadBinfileFailsOnAFileThatCannotBeRead) {
    writeBytes("locked.bin", "x");
    plat::faults().failNext("ReadFile", 5);
    std::array<std::uint8_t, 4> buffer{};
    std::uint32_t count = 0;
    EXPECT_EQ(ReadBinfile("locked.bin", buffer, count), 0);
    EXPECT_THAT(LogCapture::newText(), HasSubstr(" - Cannot not open OTP config File locked.bin\n\n"));
}

TEST_F(FileHelpersTest, WriteBinfileReplacesTheWholeFile) {
    writeBytes("bConfig.cfg", std::string(100, 'o'));
    const std::vector<std::uint8_t> bytes{0x80, 0x30, 0x00, 0xFF};
    ASSERT_EQ(WriteBinfile("bConfig.cfg", bytes), 1);
    EXPECT_EQ(readBytes("bConfig.cfg"), std::string("\x80\x30\x00\xFF", 4));
    const std::string log = LogCapture::newText();
    EXPECT_THAT(log, HasSubstr(" - Created the file : bConfig.cfg\n\n"));
    EXPECT_THAT(log, HasSubstr(" - WriteBinfile : Success, Data has written to the file bConfig.cfg\n"));
}

TEST_F(FileHelpersTest, WriteBinfileFailureKeepsTheOldFileAndLogsTheError) {
    writeBytes("bConfig.cfg", "old");
    plat::faults().failNext("WriteFile", 112);
    EXPECT_EQ(WriteBinfile("bConfig.cfg", std::vector<std::uint8_t>{1, 2}), 0);
    EXPECT_EQ(readBytes("bConfig.cfg"), "old");
    EXPECT_THAT(LogCapture::newText(),
                HasSubstr(" - Could not create the file : bConfig.cfg for error:112\n\n"));

    EXPECT_EQ(WriteBinfile("no/such/folder/bConfig.cfg", std::vector<std::uint8_t>{1}), 0);
    EXPECT_THAT(LogCapture::newText(),
                HasSubstr("Could not create the file : no/such/folder/bConfig.cfg for error:3\n"));
}

TEST_F(FileHelpersTest, CurrentDirWithSlashIsReadyForAName) {
    EXPECT_EQ(fs::path(GetCurrentDirWithSlash() + "name"), fs::current_path() / "name");
}

TEST_F(FileHelpersTest, AsciiToUtf16WritesTwoBytesACharacterAndNoTerminator) {
    std::array<std::uint8_t, 6> out;
    out.fill(0xEE);
    AsciiToUtf16("AB", out.data());
    EXPECT_THAT(out, testing::ElementsAre(0x41, 0x00, 0x42, 0x00, 0xEE, 0xEE));
}

}  // namespace
