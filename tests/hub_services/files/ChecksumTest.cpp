/*
 * Checks the one-byte file checksum of the hub services through files written to the current
 * directory. The fixture boots a simulated machine for each test and drops the log text that
 * start-up left. Each test then calls CalculateChecksum on the shared service object and compares
 * the return value, and the output byte or the log text as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hub/services/L3Services.h"
#include "sim/Machine.h"
#include "tests/hub_access/LogCapture.h"

namespace {

using testing::HasSubstr;

class ChecksumTest : public testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::open(); }

    void SetUp() override {
        ASSERT_TRUE(machine_.ok()) << machine_.error();
        LogCapture::newText();
    }

    static void writeBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }

    sim::TestMachine machine_{""};
};

TEST_F(ChecksumTest, IsTheXorOfTheFileBytes) {
    writeBytes("three.bin", "\x01\x02\x04");
    writeBytes("block.cfg", "\x80\x30\x02\x01\x5A\xFF");
    std::uint8_t checksum = 0xEE;
    ASSERT_EQ(g_hubServices.CalculateChecksum("three.bin", checksum), 1);
    EXPECT_EQ(checksum, 0x07);
    EXPECT_THAT(LogCapture::newText(), HasSubstr(" - Calculated checksum is : 0x7\n"));
    // The output still holds 0x07 here, and the expected XOR is 0x16, so an earlier result must
    // not be folded into the next one.
    ASSERT_EQ(g_hubServices.CalculateChecksum("block.cfg", checksum), 1);
    EXPECT_EQ(checksum, 0x80 ^ 0x30 ^ 0x02 ^ 0x01 ^ 0x5A ^ 0xFF);
}

TEST_F(ChecksumTest, CountsOnlyTheFirst0x42000Bytes) {
    // The 0x42000 zero bytes XOR to 0; counting the byte after them would give 0xFF.
    writeBytes("big.bin", std::string(0x42000, '\0') + "\xFF");
    std::uint8_t checksum = 0xEE;
    ASSERT_EQ(g_hubServices.CalculateChecksum("big.bin", checksum), 1);
    EXPECT_EQ(checksum, 0x00);
}

TEST_F(ChecksumTest, TakesOnlyLowerCaseBinAndCfgAfterTheLastDot) {
    std::filesystem::create_directory("bin.d");
    // In the last name the only dot belongs to the folder, so what follows it is "d/three".
    for (const char* name : {"three.BIN", "three.Cfg", "three.txt", "bin.d/three"}) {
        writeBytes(name, "\x01");
        std::uint8_t checksum = 0xEE;
        EXPECT_EQ(g_hubServices.CalculateChecksum(name, checksum), 0) << name;
        EXPECT_EQ(checksum, 0xEE) << name;
        EXPECT_THAT(LogCapture::newText(),
                    HasSubstr(" - Input file format is not supported. Supported extensions are "
                              ".bin and .cfg\n"))
            << name;
    }
}

TEST_F(ChecksumTest, FailsForAFileThatDoesNotExist) {
    std::uint8_t checksum = 0xEE;
    EXPECT_EQ(g_hubServices.CalculateChecksum("missing.cfg", checksum), 0);
    EXPECT_THAT(LogCapture::newText(), HasSubstr(" - Input file does not exist\n"));
}

}  // namespace
