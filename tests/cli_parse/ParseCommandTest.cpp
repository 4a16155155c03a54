// KeltraConnect /parse, run as the real program in a folder of its own. The expected listings
// are worked out by hand from the dump format, not taken from a run of the printer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    while (times-- > 0) {
        all += text;
    }
    return all;
}

// Index record of a configuration area at `at`: "IDX", check byte, offset, length.
void putIdxRecord(Bytes& area, std::size_t at, std::uint8_t check, std::uint16_t offset,
                  std::uint16_t length) {
    const Bytes record{'I', 'D', 'X', check,
                       static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::copy(record.begin(), record.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
}

std::uint8_t xorOf(const Bytes& bytes) {
    std::uint8_t check = 0;
    for (const std::uint8_t b : bytes) {
        check ^= b;
    }
    return check;
}

// A configuration area as a hub stores it: erased OTP (0x00), the blocks one after the other
// from offset 2, their index records from the end down. A block listed in `damaged` gets a
// wrong check byte.
Bytes area(std::size_t size, const std::vector<Bytes>& blocks, std::vector<int> damaged = {}) {
    Bytes image(size, 0x00);
    image[1] = static_cast<std::uint8_t>((1u << blocks.size()) - 1);
    std::size_t offset = 2;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Bytes& block = blocks[k];
        std::copy(block.begin(), block.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        const bool bad = std::find(damaged.begin(), damaged.end(), k) != damaged.end();
        putIdxRecord(image, size - 8 * (k + 1), xorOf(block) ^ (bad ? 0x5A : 0x00),
                     static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(block.size()));
        offset += block.size();
    }
    return image;
}

// Blocks and what each prints.
const Bytes kSetBit{0x80, 0x41, 0x1C, 0xFE, 0x01, 0x01, 0x02, 0xFF};
const std::string kSetBitListing = "\n0x411C [LEN:1] |= 0x02 \n";

const Bytes kWritesWithSkip{0x80, 0x30, 0x00, 0x02, 0x12, 0x34, 0x83, 0x01, 0x56, 0xFF};
const std::string kWritesWithSkipListing =
    "\n0x3000 [LEN:2] = 0x12 0x34 \n"
    "\n0x3005 [LEN:1] = 0x56 \n";

// A 32-bit first address makes every later address of the block 32-bit.
const Bytes kWideAddresses{0x80, 0xBF, 0x80, 0x24, 0x00, 0xFE, 0x01, 0x01, 0x40,
                           0x80, 0x00, 0x01, 0x23, 0x45, 0xFE, 0x00, 0x01, 0x22, 0xFF};
const std::string kWideAddressesListing =
    "\n0xBF802400 [LEN:1] |= 0x40 \n"
    "\n0x12345 [LEN:1] = 0x22 \n";

// Starts at 0x3000 with 16-bit addresses whatever the block before did; a code address entry,
// clear mode, a skip, a mode without operator, a run longer than 16 bytes.
const Bytes kMixed = cat({{0x01, 0x77},
                          {0xFE, 0x03, 0x12, 0x34, 0x5A},
                          {0xFE, 0x02, 0x01, 0x0F},
                          {0x81},
                          {0xFE, 0x07, 0x01, 0x01},
                          {0xFE, 0x00, 0x11, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10},
                          {0x80, 0x41, 0x00, 0x01, 0x99},
                          {0xFF}});
const std::string kMixedListing =
    "\n0x3000 [LEN:1] = 0x77 \n"
    "\nCode Address = 0x1234, Flags = 5A\n"
    "\n0x3001 [LEN:1] &= ~0x0F \n"
    "\n0x3003 [LEN:1]0x01 \n"
    "\n0x3004 [LEN:17] = \r\n"
    "0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D 0x0E 0x0F \r\n"
    "0x10 \n"
    "\n0x4100 [LEN:1] = 0x99 \n";

// The 6-byte table's count register set to 2, then two table-mode runs: one entry of each
// table and one of no table, then one more 6-byte entry. Counts carry over from run to run;
// the kept entries do not.
const Bytes kTables = cat({{0x80, 0xBF, 0xCF, 0x99, 0xF4, 0x01, 0x02},
                           {0xFE, 0x04},
                           {0x14,
                            0x13, 0x01, 0x02, 0x03, 0x04, 0x05,
                            0x35, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                            0x22, 0x21, 0x22,
                            0x07},
                           {0x07, 0x13, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x07},
                           {0xFF}});
const std::string kTablesListing =
    "\n0xBFCF99F4 [LEN:1] = 0x02 \n"
    // first run
    "\n0xBFCF99F4 [LEN:1] = 0x03 "
    "\n0xBFCF9906 [LEN:18] = 0x04 0x03 0x02 0x01 0x05 0x03 " + repeat("0x00 ", 12) + "\n"
    "\n0xBFCF99F8 [LEN:1] = 0x01 "
    "\n0xBFCF9978 [LEN:10] = 0x18 0x17 0x16 0x15 0x14 0x13 0x12 0x11 0x19 0x05 \n"
    "\n0xBFCF99FC [LEN:1] = 0x01 "
    "\n0xBFCF99DC [LEN:3] = 0x21 0x22 0x02 \n"
    "\n"
    // second run
    "\n0xBFCF99F4 [LEN:1] = 0x04 "
    "\n0xBFCF990C [LEN:24] = 0xDD 0xCC 0xBB 0xAA 0xEE 0x03 " + repeat("0x00 ", 18) + "\n"
    "\n0xBFCF99F8 [LEN:1] = 0x01 "
    "\n0xBFCF9978 [LEN:10] = " + repeat("0x00 ", 10) + "\n"
    "\n0xBFCF99FC [LEN:1] = 0x01 "
    "\n0xBFCF99DC [LEN:3] = 0x00 0x00 0x00 \n"
    "\n";

// 22 entries of the 6-byte table in one run (header 0x84: a run, not a skip, in table mode):
// more than the table holds, so nothing but the run's end is printed.
Bytes tableOverflow() {
    Bytes block{0xFE, 0x04, 0x84};
    for (int i = 0; i < 22; ++i) {
        block.insert(block.end(), {0x13, 0x01, 0x02, 0x03, 0x04, 0x05});
    }
    block.push_back(0xFF);
    return block;
}

// Index records all the way down to the start of the area, each naming an empty block past
// its end.
Bytes indexDownToTheStart() {
    Bytes image(2048, 0x00);
    for (std::size_t at = 0; at < image.size(); at += 8) {
        putIdxRecord(image, at, 0x00, 0x0800, 0x0000);
    }
    return image;
}

std::string everyRecordOf(int count) {
    std::string listing;
    for (int k = 0; k < count; ++k) {
        listing += "\nRecord " + std::to_string(k);
    }
    return listing;
}

// A block without an end byte that runs into its own index record, which reads as a run of
// 0x49 bytes that the area does not have.
Bytes blockIntoTheIndex() {
    Bytes image(2048, 0x00);
    const Bytes block{0x03, 0x11, 0x22, 0x33};
    std::copy(block.begin(), block.end(), image.begin() + 2036);
    putIdxRecord(image, 2040, xorOf(block), 2036, 4);
    return image;
}

Bytes withSize(Bytes bytes, std::size_t size) {
    bytes.resize(size, 0x00);
    return bytes;
}

const std::string kFromDevice = "OTP Configuration (Read from Device)\n";
const std::string kFromTool = "OTP Configuration (Cresolt created)\nRecord 1\n";
const std::string kParseFileType =
    "Either Input file is not mentioned or Input File type is not supported. Supported File "
    "type are .cfg/.dump\n";

struct ParseCase {
    const char* name;
    const char* fileName;  // null: no file
    Bytes file;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
};

// gtest names a failing case by its name and arguments instead of the record's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& arg : c.args) *os << " " << arg;
}

class ParseCommand : public testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                (std::string("cli_parse_") + std::to_string(::getpid()) + "_" + GetParam().name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
    }
    void TearDown() override { fs::remove_all(root_); }

    void writeFile(const std::string& name, const Bytes& bytes) {
        std::ofstream out(root_ / "work" / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // The program with `args`, in the work folder, on a state folder of its own.
    keltra_test::ProgramRun run(const std::vector<std::string>& args) {
        return keltra_test::runKeltraConnect(args, root_ / "work");
    }

    fs::path root_;
};

TEST_P(ParseCommand, PrintsTheListing) {
    const ParseCase& c = GetParam();
    if (c.fileName != nullptr) {
        writeFile(c.fileName, c.file);
    }
    const keltra_test::ProgramRun r = run(c.args);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(r.errors, "");  // every message, error or not, is part of the listing's output
    EXPECT_EQ(r.status, c.exitCode);
}

const std::vector<std::string> kParse{"/parse", "in.dump"};

INSTANTIATE_TEST_SUITE_P(
    Dumps, ParseCommand,
    testing::Values(
        ParseCase{"Area2048", "in.dump", area(2048, {kSetBit, kWritesWithSkip}), kParse,
                  kFromDevice + "\nRecord 0" + kSetBitListing + "\nRecord 1" +
                      kWritesWithSkipListing,
                  0},
        ParseCase{"Area8192WithADamagedRecord", "in.dump",
                  area(8192, {kWideAddresses, kSetBit, kMixed}, {1}), kParse,
                  kFromDevice + "\nRecord 0" + kWideAddressesListing +
                      "Record 1 : Checksum Invalid\n" + "\nRecord 2" + kMixedListing,
                  0},
        ParseCase{"AreaWithoutIndexRecord", "in.dump", Bytes(2048, 0x00), kParse, kFromDevice, 0},
        ParseCase{"ShortConfigurationFile", "in.dump", withSize(kWritesWithSkip, 20), kParse,
                  kFromTool + kWritesWithSkipListing, 0},
        ParseCase{"TableMode", "in.dump", kTables, kParse, kFromTool + kTablesListing, 0},
        ParseCase{"TableModeBeyondTheLargestCount", "in.dump", tableOverflow(), kParse, kFromTool + "\n", 0},
        ParseCase{"SilentPrintsOnlyTheBytes", "in.dump", kSetBit, {"/parse", "in.dump", "/s0"},
                  "0x02 \n", 0},
        ParseCase{"EmptyFile", "in.dump", {}, kParse, "Invalid file size\n", 2},
        ParseCase{"MissingFile", nullptr, {}, {"/parse", "none.dump"}, "Could not Read Input file\n", 2},
        ParseCase{"FileLongerThanAnArea", "in.dump", Bytes(8193, 0x00), kParse, "Invalid file size\n", 2},
        ParseCase{"RunCutOffByTheFileEnd", "in.dump", {0x80, 0x30, 0x00, 0x05, 0x01, 0x02}, kParse,
                  kFromTool, 0},
        ParseCase{"AddressCutOffByTheFileEnd", "in.dump", {0x01, 0xAA, 0x80, 0x30}, kParse,
                  kFromTool + "\n0x3000 [LEN:1] = 0xAA \n", 0},
        ParseCase{"BlockOffsetPastTheArea", "in.dump",
                  [] {
                      Bytes image(2048, 0x00);
                      putIdxRecord(image, 2040, 0x00, 0xFFF0, 0x0004);
                      return image;
                  }(),
                  kParse, kFromDevice + "\nRecord 0", 0},
        ParseCase{"BlockRunsIntoItsIndexRecord", "in.dump", blockIntoTheIndex(), kParse,
                  kFromDevice + "\nRecord 0" + "\n0x3000 [LEN:3] = 0x11 0x22 0x33 \n", 0},
        ParseCase{"IndexRecordsDownToTheStart", "in.dump", indexDownToTheStart(), kParse,
                  kFromDevice + everyRecordOf(256), 0}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Options, ParseCommand,
    testing::Values(
        ParseCase{"FileTypeNotCfgOrDump", "in.bin", kSetBit, {"/parse", "in.bin"}, kParseFileType, 2},
        ParseCase{"CfgAnywhereInTheName", "in.cfg.txt", kSetBit, {"/parse", "in.cfg.txt"},
                  kFromTool + kSetBitListing, 0},
        ParseCase{"RotpAfterParseIsTheFileName", "in.dump", kSetBit, {"/parse", "/rotp"}, kParseFileType, 2},
        ParseCase{"HubIdTooLarge", "in.dump", kSetBit, {"/parse", "in.dump", "/id", "10"},
                  "HubID More than 10 is invalid\n", 2},
        ParseCase{"HubIdNotANumberIsIgnored", "in.dump", kSetBit, {"/parse", "in.dump", "/id", "1x"},
                  kFromTool + kSetBitListing, 0},
        ParseCase{"OptionValueMissing", "in.dump", kSetBit, {"/parse", "in.dump", "/d"},
                  "Invalid arguments\n", 2},
        ParseCase{"SerialOptionsMixed", "in.dump", kSetBit, {"/parse", "in.dump", "/pser", "A", "/pser1", "B"},
                  "Could not proceed. Use either /pser or (/pser1 and /pser2)\n", 2},
        // Printing comes before any hub action: the input file named last is printed, by /p
        // too, and nothing else is done.
        ParseCase{"ProgramFileNamedLastIsPrinted", "in.cfg", kSetBit,
                  {"/parse", "none.dump", "/p", "in.cfg"}, kFromTool + kSetBitListing, 0},
        ParseCase{"ParseAfterAProgramCommand", "in.dump", kSetBit,
                  {"/p", "none.cfg", "/parse", "in.dump", "/cv", "items"},
                  kFromTool + kSetBitListing, 0},
        ParseCase{"ParseWithReadSpiTouchesNoHub", "in.dump", kSetBit, {"/rspi", "/parse", "in.dump"},
                  kFromTool + kSetBitListing, 0},
        ParseCase{"ProgramFileTypeCheckedBeforeParse", "in.dump", kSetBit,
                  {"/p", "in.txt", "/parse", "in.dump"},
                  "Either Input file is not mentioned or Input File type is not supported. "
                  "Supported File type is .cfg or .json\n",
                  2}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
