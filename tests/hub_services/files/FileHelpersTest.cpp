/*
 * Exercises the file helpers on real files in the current directory: whole-file binary reads and
 * writes, the path and text conversions, the file checksum and the raw memory entries of an ini
 * file. Each test writes its input, calls one helper and compares the result, the bytes left on
 * disk and often the log. The fixture boots a simulated machine and empties the captured log
 * first, so a log check sees only what the test caused. Failures that ordinary files can't produce
 * are planned through the platform's fault list, which is cleared after each test.
 */
#include "hub/services/FileHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/services/L3Services.h"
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
    // A planned fault that no call used up would otherwise wait for the next test and fail an
    // unrelated file operation there.
    void TearDown() override { plat::faults().clearAll(); }

    static void writeBytes(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static std::string readBytes(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        // Stream buffer iterators copy raw bytes, so whitespace and zero bytes survive. A file
        // that can't be opened gives an empty string, not an error.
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

    // A buffer shorter than the file is still a success: the count becomes the 3 bytes stored, not
    // the file size of 5, and replaces the 5 left by the first call.
    std::array<std::uint8_t, 3> start{};
    ASSERT_NE(ReadBinfile("five.bin", start, count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_THAT(start, testing::ElementsAre(1, 2, 3));
}

TEST_F(FileHelpersTest, ReadBinfileFailsOnAMissingFileWithoutALogLine) {
    std::array<std::uint8_t, 4> buffer{};
    std::uint32_t count = 0;
    EXPECT_EQ(ReadBinfile("missing.bin", buffer, count), 0);
    // A missing file is reported by the return value alone, while an empty or unreadable one also
    // leaves a log line.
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
    // The old content is longer than the new, so any of its 100 bytes left behind would show in
    // the comparison.
    writeBytes("bConfig.cfg", std::string(100, 'o'));
    const std::vector<std::uint8_t> bytes{0x80, 0x30, 0x00, 0xFF};
    ASSERT_EQ(WriteBinfile("bConfig.cfg", bytes), 1);
    // The explicit length is needed because the third byte is zero; without it the expected string
    // would end after two bytes.
    EXPECT_EQ(readBytes("bConfig.cfg"), std::string("\x80\x30\x00\xFF", 4));
    const std::string log = LogCapture::newText();
    EXPECT_THAT(log, HasSubstr(" - Created the file : bConfig.cfg\n\n"));
    EXPECT_THAT(log, HasSubstr(" - WriteBinfile : Success, Data has written to the file bConfig.cfg\n"));
}

TEST_F(FileHelpersTest, WriteBinfileFailureKeepsTheOldFileAndLogsTheStepThatFailed) {
    writeBytes("bConfig.cfg", "old");
    plat::faults().failNext("WriteFile", 112);
    EXPECT_EQ(WriteBinfile("bConfig.cfg", std::vector<std::uint8_t>{1, 2}), 0);
    EXPECT_EQ(readBytes("bConfig.cfg"), "old");
    const std::string log = LogCapture::newText();
    // The creation line is logged even though the write then fails, so that line alone doesn't
    // mean the data arrived.
    EXPECT_THAT(log, HasSubstr(" - Created the file : bConfig.cfg\n\n"));
    EXPECT_THAT(log, HasSubstr(" - WriteBinfile : Failed, Data has not written to the file "
                               "bConfig.cfg\n"));
    // Looks for a leftover working file by a name part with a dot on both sides. The real
    // bConfig.cfg has neither dot, so it doesn't match and may stay.
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename().string().find(".bConfig.cfg."), std::string::npos)
            << "an unfinished new version was left behind";
    }

    // With the folder missing, the failure comes at creating the file, before any data is written,
    // and the log carries the error number 3.
    EXPECT_EQ(WriteBinfile("no/such/folder/bConfig.cfg", std::vector<std::uint8_t>{1}), 0);
    EXPECT_THAT(LogCapture::newText(),
                HasSubstr("Could not create the file : no/such/folder/bConfig.cfg for error:3\n"));
}

TEST_F(FileHelpersTest, CurrentDirWithSlashIsReadyForAName) {
    // Without the closing slash, "name" would merge with the last folder name and the paths would
    // differ.
    EXPECT_EQ(fs::path(GetCurrentDirWithSlash() + "name"), fs::current_path() / "name");
}

TEST_F(FileHelpersTest, AsciiToUtf16WritesTwoBytesACharacterAndNoTerminator) {
    std::array<std::uint8_t, 6> out;
    // The fill value marks untouched bytes. "AB" takes four bytes, low byte first, and the last
    // two must keep 0xEE. The helper gets no buffer size, so the caller has to provide two bytes
    // per character.
    out.fill(0xEE);
    AsciiToUtf16("AB", out.data());
    EXPECT_THAT(out, testing::ElementsAre(0x41, 0x00, 0x42, 0x00, 0xEE, 0xEE));
}

// The checksum of a file, as /ccs prints it.
using ChecksumTest = FileHelpersTest;

// The alias gives these tests their own suite name while they run on the same fixture, with its
// log reset and fault clearing.
TEST_F(ChecksumTest, IsTheXorOfTheFileBytes) {
    writeBytes("three.bin", "\x01\x02\x04");
    writeBytes("block.cfg", "\x80\x30\x02\x01\x5A\xFF");
    std::uint8_t checksum = 0xEE;
    ASSERT_EQ(g_hubServices.CalculateChecksum("three.bin", checksum), 1);
    EXPECT_EQ(checksum, 0x07);
    EXPECT_THAT(LogCapture::newText(), HasSubstr(" - Calculated checksum is : 0x7\n"));
    ASSERT_EQ(g_hubServices.CalculateChecksum("block.cfg", checksum), 1);
    EXPECT_EQ(checksum, 0x80 ^ 0x30 ^ 0x02 ^ 0x01 ^ 0x5A ^ 0xFF);
}

TEST_F(ChecksumTest, CountsOnlyTheFirst0x42000Bytes) {
    // Zeros leave an XOR unchanged, so only the single 0xFF beyond the limit could make the result
    // nonzero.
    writeBytes("big.bin", std::string(0x42000, '\0') + "\xFF");
    std::uint8_t checksum = 0xEE;
    ASSERT_EQ(g_hubServices.CalculateChecksum("big.bin", checksum), 1);
    EXPECT_EQ(checksum, 0x00);
}

TEST_F(ChecksumTest, TakesOnlyLowerCaseBinAndCfgAfterTheLastDot) {
    fs::create_directory("bin.d");
    for (const char* name : {"three.BIN", "three.Cfg", "three.txt", "bin.d/three"}) {
        writeBytes(name, "\x01");
        std::uint8_t checksum = 0xEE;
        EXPECT_EQ(g_hubServices.CalculateChecksum(name, checksum), 0) << name;
        // A refused name must leave the caller's byte as it was, here the 0xEE set just before the
        // call.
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

// Raw memory entries: what each key and value becomes, and where the reading stops.
TEST_F(FileHelpersTest, ReadXdataEntriesTakesEachEntryOnceInFileOrder) {
    // Three entries are to be taken: XSET, XWRE and XCLR with their values. The XWRE_3000 value
    // separates its bytes by comma, space and tab, and the XCLR value has a 0x prefix; all of
    // these forms must parse.
    writeBytes("entries.ini",
               "[OTHER]\nXWRE_10=01\n[CRESOLT_CONFIG]\nXSET_411C=02\nXWRE_3000=12, 34\t56\nXCLR_BF803000=0x80\n"
               "XWRE_20=\nkeep=this\n");
    // New records are added from index count onwards. Starting at 1 with room for 4, the three
    // entries fill indexes 1 to 3 exactly and the count ends at 4.
    std::vector<ConfigWriteRecord> records(4);
    std::int32_t count = 1;  // behind what the caller holds already
    EXPECT_EQ(ReadXdataEntries("entries.ini", count, records), 0);  // "keep" is no entry
    ASSERT_EQ(count, 4);
    const ConfigWriteRecord& set = records[1];
    EXPECT_EQ(set.address, 0x411Cu);
    EXPECT_EQ(set.mode, kConfigSetBits);
    EXPECT_EQ(set.length, 1);
    EXPECT_EQ(set.data[0], 0x02);
    EXPECT_EQ(records[2].mode, kConfigWrite);
    EXPECT_THAT(std::vector<std::uint8_t>(records[2].data, records[2].data + records[2].length),
                testing::ElementsAre(0x12, 0x34, 0x56));
    EXPECT_EQ(records[3].address, 0xBF803000u);
    EXPECT_EQ(records[3].mode, kConfigClearBits);
    EXPECT_EQ(records[3].data[0], 0x80);
    // Taken entries are gone; the empty one, the foreign key and the other section stay.
    EXPECT_EQ(readBytes("entries.ini"), "[OTHER]\nXWRE_10=01\n[CRESOLT_CONFIG]\nXWRE_20=\nkeep=this\n");
}

TEST_F(FileHelpersTest, ReadXdataEntriesStopsAtAnEntryThatIsNotOne) {
    // An empty entry string stands for the overlong line built below; capacity is the number of
    // records the caller offers.
    struct Case {
        std::string entry;
        std::size_t capacity;
    };
    const std::vector<Case> cases = {
        {"XWRE_3000=12 G4", 4},               // a token that is not hexadecimal
        {"XWRE_3Z00=12", 4},                  // nor is the address
        {"xwre_3000=12", 4},                  // the prefixes are upper case
        {"", 4},                              // 256 bytes: more than a record takes
        {"XWRE_3000=12", 1},                  // the array holds only the first entry
    };
    std::string tooLong = "XWRE_3000=";
    // Appends 256 byte values to a single entry, one piece at a time.
    for (int i = 0; i < 256; ++i) tooLong += "01 ";
    for (const Case& c : cases) {
        const std::string entry = c.entry.empty() ? tooLong : c.entry;
        SCOPED_TRACE(entry.substr(0, 24));
        // The tested entry sits between two valid ones. The first is taken and removed from the
        // file, while the tested entry and the valid one after it must both stay, which shows that
        // reading stops instead of skipping ahead.
        writeBytes("bad.ini", "[CRESOLT_CONFIG]\nXSET_411C=02\n" + entry + "\nXSET_411D=01\n");
        // With capacity 1 the second entry is well formed and is refused only because the first
        // has already filled the array.
        std::vector<ConfigWriteRecord> records(c.capacity);
        std::int32_t count = 0;
        EXPECT_EQ(ReadXdataEntries("bad.ini", count, records), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(readBytes("bad.ini"), "[CRESOLT_CONFIG]\n" + entry + "\nXSET_411D=01\n");
    }

    std::vector<ConfigWriteRecord> records(2);
    std::int32_t count = 0;
    EXPECT_EQ(ReadXdataEntries("missing.ini", count, records), 0);
    EXPECT_THAT(LogCapture::newText(),
                HasSubstr("Error: missing.ini file not found or CRESOLT_CONFIG section not found in the ini file.\n"));
    writeBytes("empty.ini", "[CRESOLT_CONFIG]\n");
    // A section that exists but holds no entries is a success with nothing added, unlike the
    // missing file above, which returns 0.
    EXPECT_EQ(ReadXdataEntries("empty.ini", count, records), 1);
    EXPECT_EQ(count, 0);
}

}  // namespace
