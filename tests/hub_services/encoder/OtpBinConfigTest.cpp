/*
 * Encodes lists of configuration writes into a block and compares the result byte for byte, then
 * checks the capacity limit and the file output. Writes go through OtpBlockAppend in list order,
 * because each record depends on the address and mode left by the write before it. OtpBlockFinish
 * then closes the block with the end byte 0xFF, and only after that is the block read back or
 * handed to CreateOtpBinFile. The block object holds the buffer and its write offset, so each test
 * starts with a fresh one.
 */
#include "hub/services/OtpBinConfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One configuration write as the family operations hand it to the encoder.
struct Write {
    std::uint32_t address;
    // Also selects the kind of write: 0xFF, 0xFFFF and 0xFFFFFF store one, two or three bytes
    // taken from `bytes`, while another one-byte value is a bit mask whose direction comes from
    // the flag byte.
    std::uint32_t value;
    Bytes bytes;  // the flag byte of a set/clear write, or the written bytes
};

// The mask must not be 0xFF here or in clear: set(a, 0xFF) builds the same Write as put(a, 1) and
// would be encoded as a stored byte.
Write set(std::uint32_t address, std::uint8_t bits) { return {address, bits, {1}}; }
Write clear(std::uint32_t address, std::uint8_t bits) { return {address, bits, {0}}; }
Write put(std::uint32_t address, std::uint8_t byte) { return {address, 0xFF, {byte}}; }

// `count` written bytes 0, 1, 2, ... from `address` on.
std::vector<Write> putRun(std::uint32_t address, int count) {
    // Lengths around 127 matter because a run header counts at most 127 bytes. When a run reaches
    // 127, the next header byte is reserved at once. A 128th byte uses it as 0x01, Finish turns it
    // into 0xFF, and a skip or mode change leaves it behind as 0x00, an empty run.
    std::vector<Write> writes;
    for (int i = 0; i < count; ++i) {
        writes.push_back(put(address + i, static_cast<std::uint8_t>(i)));
    }
    return writes;
}

// Must produce the same values as putRun, since it supplies the expected payload for those writes.
Bytes runBytes(int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<Write> then(std::vector<Write> writes, std::initializer_list<Write> more) {
    writes.insert(writes.end(), more);
    return writes;
}

Bytes encode(const std::vector<Write>& writes) {
    COtpBinConfig block;
    for (const Write& write : writes) {
        // The encoder gets a bare pointer without a length, so `bytes` must hold as many bytes as
        // the value calls for. EXPECT rather than ASSERT is used because gtest's fatal assertions
        // need a function returning void.
        EXPECT_EQ(OtpBlockAppend(write.address, write.value, block, write.bytes.data()), 1);
    }
    EXPECT_EQ(OtpBlockFinish(block), 1);
    // The offset is read after Finish so that the end byte is part of the comparison.
    return Bytes(block.m_pBinConfig, block.m_pBinConfig + block.m_wDataOffset);
}

struct EncoderCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters and
    // digits.
    const char* name;
    std::vector<Write> writes;
    // For set(0x411C, 0x02) this is 0x80 and the address 41 1C, then FE 01 for set mode, a run
    // header 01, the mask 02 and the end byte FF. Clear mode is FE 02, and FE 00 returns to plain
    // bytes.
    Bytes block;
};

class EncoderTable : public testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderTable, EncodesTheBlockExactly) {
    EXPECT_EQ(encode(GetParam().writes), GetParam().block);
}

// Addresses above 0xFFFF take four bytes after 0x80, high byte first, and smaller ones two. A
// forward gap of 1 to 125 bytes becomes one skip byte, 0x80 plus the gap: from 0x3001 to 0x3005
// three bytes are passed over, giving 0x83. A gap of 126 would give 0xFE, which is the mode
// marker, so it gets a full address record, as do a repeated or lower address. Adjacency is judged
// on all 32 bits: 0x1FFFF and 0x20000 share a run, 0x3000 and 0xBFD23001 do not.
INSTANTIATE_TEST_SUITE_P(
    OtpBinConfig, EncoderTable,
    testing::Values(
        EncoderCase{"SetBits16", {set(0x411C, 0x02)},
                    {0x80, 0x41, 0x1C, 0xFE, 0x01, 0x01, 0x02, 0xFF}},
        EncoderCase{"ClearBits16", {clear(0x4177, 0x01)},
                    {0x80, 0x41, 0x77, 0xFE, 0x02, 0x01, 0x01, 0xFF}},
        EncoderCase{"SetBits32", {set(0xBFD23409, 0xAB)},
                    {0x80, 0xBF, 0xD2, 0x34, 0x09, 0xFE, 0x01, 0x01, 0xAB, 0xFF}},
        EncoderCase{"WritesWithSkip",
                    {put(0x3000, 0x12), put(0x3001, 0x34), put(0x3005, 0x56)},
                    {0x80, 0x30, 0x00, 0x02, 0x12, 0x34, 0x83, 0x01, 0x56, 0xFF}},
        EncoderCase{"FirstAddressOneStillGetsAnAddressRecord", {put(0x0001, 0xAA)},
                    {0x80, 0x00, 0x01, 0x01, 0xAA, 0xFF}},
        EncoderCase{"GapOf125IsASkip", {put(0x3000, 0xA1), put(0x3000 + 126, 0xB2)},
                    {0x80, 0x30, 0x00, 0x01, 0xA1, 0xFD, 0x01, 0xB2, 0xFF}},
        EncoderCase{"GapOf126IsAnAddress", {put(0x3000, 0xA1), put(0x3000 + 127, 0xB2)},
                    {0x80, 0x30, 0x00, 0x01, 0xA1, 0x80, 0x30, 0x7F, 0x01, 0xB2, 0xFF}},
        EncoderCase{"BackwardsIsAnAddress", {put(0x3005, 0xA1), put(0x3000, 0xB2)},
                    {0x80, 0x30, 0x05, 0x01, 0xA1, 0x80, 0x30, 0x00, 0x01, 0xB2, 0xFF}},
        EncoderCase{"SameAddressTwiceIsAnAddress", {set(0x4177, 0x40), clear(0x4177, 0x01)},
                    {0x80, 0x41, 0x77, 0xFE, 0x01, 0x01, 0x40,
                     0x80, 0x41, 0x77, 0xFE, 0x02, 0x01, 0x01, 0xFF}},
        EncoderCase{"Low16OneAboveButOtherHigh16",
                    {put(0x3000, 0xA1), put(0xBFD23001, 0xB2)},
                    {0x80, 0x30, 0x00, 0x01, 0xA1,
                     0x80, 0xBF, 0xD2, 0x30, 0x01, 0x01, 0xB2, 0xFF}},
        EncoderCase{"ConsecutiveAcross64KiB", {put(0x1FFFF, 0xA1), put(0x20000, 0xB2)},
                    {0x80, 0x00, 0x01, 0xFF, 0xFF, 0x02, 0xA1, 0xB2, 0xFF}},
        EncoderCase{"ModeChangesWithinARun",
                    {put(0x3000, 0xA1), set(0x3001, 0x01), put(0x3002, 0xB2)},
                    {0x80, 0x30, 0x00, 0x01, 0xA1, 0xFE, 0x01, 0x01, 0x01,
                     0xFE, 0x00, 0x01, 0xB2, 0xFF}},
        EncoderCase{"SetValueZero", {set(0x4000, 0x00)},
                    {0x80, 0x40, 0x00, 0xFE, 0x01, 0x01, 0x00, 0xFF}},
        EncoderCase{"ValueWithZeroLowByteAddsNothing",
                    {put(0x3000, 0xA1), {0x3001, 0x100, {0xEE}}},
                    {0x80, 0x30, 0x00, 0x01, 0xA1, 0xFF}},
        EncoderCase{"TwoByteValue", {{0x3000, 0xFFFF, {0xA1, 0xB2}}},
                    {0x80, 0x30, 0x00, 0x02, 0xA1, 0xB2, 0xFF}},
        EncoderCase{"ThreeByteValue", {{0x3000, 0xFFFFFF, {0xA1, 0xB2, 0xC3}}},
                    {0x80, 0x30, 0x00, 0x03, 0xA1, 0xB2, 0xC3, 0xFF}},
        EncoderCase{"Run127EndsWithTheReservedHeader", putRun(0x3000, 127),
                    cat({{0x80, 0x30, 0x00, 0x7F}, runBytes(127), {0xFF}})},
        EncoderCase{"Run128StartsASecondRun", putRun(0x3000, 128),
                    cat({{0x80, 0x30, 0x00, 0x7F}, runBytes(127), {0x01, 127, 0xFF}})},
        EncoderCase{"Run127ThenSkipLeavesAnEmptyRun",
                    then(putRun(0x3000, 127), {put(0x3000 + 128, 0xB2)}),
                    cat({{0x80, 0x30, 0x00, 0x7F}, runBytes(127),
                         {0x00, 0x81, 0x01, 0xB2, 0xFF}})},
        EncoderCase{"Run127ThenModeLeavesAnEmptyRun",
                    then(putRun(0x3000, 127), {set(0x3000 + 127, 0x04)}),
                    cat({{0x80, 0x30, 0x00, 0x7F}, runBytes(127),
                         {0x00, 0xFE, 0x01, 0x01, 0x04, 0xFF}})}),
    [](const testing::TestParamInfo<EncoderCase>& info) { return std::string(info.param.name); });

TEST(OtpBinConfig, FinishNeedsTwoBytes) {
    COtpBinConfig block;
    EXPECT_EQ(OtpBlockFinish(block), 0);
    EXPECT_EQ(block.m_wDataOffset, 0);

    const std::uint8_t flag = 1;
    // The low byte of 0x100 is zero, so the append succeeds without storing anything and Finish
    // still sees an empty block.
    EXPECT_EQ(OtpBlockAppend(0x3000, 0x100, block, &flag), 1);  // adds nothing
    EXPECT_EQ(OtpBlockFinish(block), 0);
}

// 3 address bytes, 63 full runs of 128 bytes and a run of 123 bytes plus its header and the end
// byte make exactly 8192 bytes; one byte more does not fit.
TEST(OtpBinConfig, BlockThatWouldOverflowFails) {
    // 8124 consecutive addresses, so one address record is enough and the rest of the space goes
    // to runs.
    constexpr int kFitting = 63 * 127 + 123;
    COtpBinConfig block;
    const std::uint8_t byte = 0x5A;
    for (int i = 0; i < kFitting; ++i) {
        ASSERT_EQ(OtpBlockAppend(0x3000 + i, 0xFF, block, &byte), 1) << i;
    }
    // 8191 at this point: 3 + 63 * 128 + 124. The one byte left is kept for the end byte, which is
    // why the next append is refused although the buffer is not yet full.
    const std::uint16_t used = block.m_wDataOffset;
    EXPECT_EQ(OtpBlockAppend(0x3000 + kFitting, 0xFF, block, &byte), 0);
    // A write that needs a new address and a mode change must fail as well, and neither refusal
    // may leave part of a record behind.
    EXPECT_EQ(OtpBlockAppend(0x9000, 0x01, block, &byte), 0);
    EXPECT_EQ(block.m_wDataOffset, used);

    ASSERT_EQ(OtpBlockFinish(block), 1);
    ASSERT_EQ(block.m_wDataOffset, kOtpBlockCapacity);
    EXPECT_EQ(block.m_pBinConfig[kOtpBlockCapacity - 1], 0xFF);
    EXPECT_EQ(block.m_pBinConfig[kOtpBlockCapacity - 2 - 123], 123);  // the last run's header
}

// 84 single bytes two addresses apart (5 bytes for the first, 3 for each skip, header and byte)
// take 254 bytes; a skip then starts a run whose header lies at 255, and 62 full runs of 128
// bytes end with the 127th byte at 8190 and the next run's reserved header at 8191. That header
// becomes the end byte, so the finished block fills the buffer exactly.
TEST(OtpBinConfig, SplitHeaderInTheLastByteBecomesTheEndByte) {
    constexpr int kSingles = 84;
    constexpr int kRunBytes = 62 * 127;
    COtpBinConfig block;
    const std::uint8_t byte = 0x5A;
    std::uint32_t address = 0x3000;
    // The address also advances after the last single, so the long run below starts one address
    // past a gap and opens with a skip byte at offset 254.
    for (int i = 0; i < kSingles; ++i, address += 2) {
        ASSERT_EQ(OtpBlockAppend(address, 0xFF, block, &byte), 1) << i;
    }
    for (int i = 0; i < kRunBytes; ++i, ++address) {
        ASSERT_EQ(OtpBlockAppend(address, 0xFF, block, &byte), 1) << i;
    }
    ASSERT_EQ(block.m_wDataOffset, kOtpBlockCapacity);  // the reserved header included

    EXPECT_EQ(OtpBlockFinish(block), 1);
    ASSERT_EQ(block.m_wDataOffset, kOtpBlockCapacity);
    EXPECT_EQ(block.m_pBinConfig[kOtpBlockCapacity - 1], 0xFF);
    EXPECT_EQ(block.m_pBinConfig[kOtpBlockCapacity - 2], 0x5A);
    // Offset 8063, which is 255 + 61 * 128: the header of the 62nd full run.
    EXPECT_EQ(block.m_pBinConfig[kOtpBlockCapacity - 2 - 127], 0x7F);  // the last run's header
    EXPECT_EQ(OtpBlockFinish(block), 0);  // nothing is written past the buffer
}

class CreateOtpBinFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The test name in the path gives each test its own folder, so one test's TearDown cannot
        // delete another's files when they run in parallel processes.
        dir_ = std::filesystem::temp_directory_path() /
               ("otp_bin_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(CreateOtpBinFileTest, WritesTheBlockBytes) {
    COtpBinConfig block;
    const std::uint8_t flag = 1;
    ASSERT_EQ(OtpBlockAppend(0x411C, 0x02, block, &flag), 1);
    ASSERT_EQ(OtpBlockFinish(block), 1);

    const std::string path = (dir_ / "bConfig.cfg").string();
    ASSERT_EQ(CreateOtpBinFile(block, path), 1);
    // Binary mode keeps the stream from translating line ends, so the bytes compare as stored.
    std::ifstream in(path, std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, (Bytes{0x80, 0x41, 0x1C, 0xFE, 0x01, 0x01, 0x02, 0xFF}));
}

TEST_F(CreateOtpBinFileTest, RefusesAnEmptyBlockOrAMissingFolder) {
    COtpBinConfig block;
    const std::string path = (dir_ / "bConfig.cfg").string();
    // An empty block is refused before a file appears, even though the folder exists and the path
    // is usable.
    EXPECT_EQ(CreateOtpBinFile(block, path), 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::uint8_t flag = 1;
    ASSERT_EQ(OtpBlockAppend(0x411C, 0x02, block, &flag), 1);
    ASSERT_EQ(OtpBlockFinish(block), 1);
    // The block is finished and valid here, so the missing folder alone causes the failure; the
    // folder is not created on demand.
    EXPECT_EQ(CreateOtpBinFile(block, (dir_ / "missing" / "bConfig.cfg").string()), 0);
}

}  // namespace
