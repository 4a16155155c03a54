// Configuration write records: the sort by address, the merge of single-byte bit operations and
// the hand-over of each byte to the block encoder, checked on small tables.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "hub/config/ConfigWriteRecord.h"

namespace {

// Tables of records are built with make(), passed to the sort, merge or hand-over function, and
// compared as short tuples. The array functions take the index of the last record rather than a
// count, so the calls pass size() - 1. Sort and merge edit the array in place and leave its size
// alone; a record absorbed by a merge is left with length 0, which entries() filters out.
// Hand-over is observed through a callback standing in for the block encoder, whose return value
// decides whether the next byte is offered.
ConfigWriteRecord make(std::uint32_t address, ConfigWriteMode mode,
                       std::vector<std::uint8_t> bytes, std::uint16_t mask = 0xFF) {
    ConfigWriteRecord record{};
    fill_config_record(record, address, mask, mode, static_cast<std::uint8_t>(bytes.size()),
                       bytes.data(), bytes.empty() ? 0 : bytes[0]);
    return record;
}

// (address, mode, byte) of a non-empty record's first byte, in array order.
using Entry = std::tuple<std::uint32_t, int, int>;

std::vector<Entry> entries(const std::vector<ConfigWriteRecord>& records) {
    std::vector<Entry> out;
    for (const ConfigWriteRecord& r : records) {
        // Only the first byte is kept, so a two-byte record {0x02, 0x01} shows up as 0x02.
        if (r.length != 0) out.emplace_back(r.address, r.mode, r.data[0]);
    }
    return out;
}

// With length 1 the value comes from the last argument, so the data pointer may be null. With
// length 3 the bytes come from the array and the last argument, 0x99, is ignored.
TEST(ConfigWriteRecordTest, FillTakesTheSingleByteForOneByteAndCopiesLongerData) {
    ConfigWriteRecord record{};
    fill_config_record(record, 0x3006, 0x80, kConfigSetBits, 1, nullptr, 0x20);
    EXPECT_EQ(record.data[0], 0x20);
    const std::uint8_t bytes[3] = {1, 2, 3};
    fill_config_record(record, 0x3108, 0xFFFF, kConfigWrite, 3, bytes, 0x99);
    EXPECT_EQ(record.length, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(record.data, record.data + 3),
              (std::vector<std::uint8_t>{1, 2, 3}));
}

// The address 0xBF803009 has its top bit set, so a signed comparison would put it first instead of
// last. The three records at 0x3008 carry A1, A2 and A3 to show that the sort is stable, which
// matters because a later write to the same address must stay later.
TEST(ConfigWriteRecordTest, SortOrdersByUnsignedAddressAndKeepsTheOrderOfEqualAddresses) {
    std::vector<ConfigWriteRecord> records = {
        make(0x4130, kConfigWrite, {0x01}), make(0x3008, kConfigWrite, {0xA1}),
        make(0xBF803009, kConfigSetBits, {0x02}), make(0x30FB, kConfigWrite, {0x00}),
        make(0x3008, kConfigWrite, {0xA2}), make(0x3008, kConfigWrite, {0xA3})};
    sort_config_records(records.data(), 0, static_cast<int>(records.size()) - 1);
    EXPECT_EQ(entries(records), (std::vector<Entry>{{0x3008, 0, 0xA1},
                                                    {0x3008, 0, 0xA2},
                                                    {0x3008, 0, 0xA3},
                                                    {0x30FB, 0, 0x00},
                                                    {0x4130, 0, 0x01},
                                                    {0xBF803009, 1, 0x02}}));
}

TEST(ConfigWriteRecordTest, SortLeavesRecordsOutsideItsInclusiveRangeAlone) {
    std::vector<ConfigWriteRecord> records = {
        make(0x5000, kConfigWrite, {1}), make(0x4000, kConfigWrite, {2}),
        make(0x3000, kConfigWrite, {3}), make(0x2000, kConfigWrite, {4})};
    // Both bounds are inclusive: only 0x4000 and 0x3000 trade places, while 0x5000 and 0x2000 stay
    // at the ends although they are out of order.
    sort_config_records(records.data(), 1, 2);
    EXPECT_EQ(entries(records), (std::vector<Entry>{{0x5000, 0, 1},
                                                    {0x3000, 0, 3},
                                                    {0x4000, 0, 2},
                                                    {0x2000, 0, 4}}));
}

struct MergeCase {
    const char* what;
    std::vector<ConfigWriteRecord> records;
    std::vector<Entry> merged;
    // Because an empty list means "same as merged", a case cannot use it to expect that no record
    // is left.
    std::vector<Entry> mergedEvery;  // without the skip; empty: as `merged`
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, MergesAsWritten) {
    // A copy is needed since the merge writes into the records and the parameter is const.
    std::vector<ConfigWriteRecord> records = GetParam().records;
    merge_config_records(records.data(), static_cast<int>(records.size()) - 1);
    EXPECT_EQ(entries(records), GetParam().merged);
}

TEST_P(MergeTest, MergingEveryEqualRecordSkipsNone) {
    std::vector<ConfigWriteRecord> records = GetParam().records;
    merge_every_config_record(records.data(), static_cast<int>(records.size()) - 1);
    const std::vector<Entry>& every = GetParam().mergedEvery;
    // The two merges differ only where three or more records match, so most cases leave
    // mergedEvery empty and share one expectation.
    EXPECT_EQ(entries(records), every.empty() ? GetParam().merged : every);
}

// Merging ORs the bytes into the earliest matching record, which keeps its place. With four equal
// records 01, 02, 04, 08, the first takes 02 (giving 03), passes over 04 and takes 08, ending at
// 0B with 04 left alone; without the skip everything lands in one 0F. Address, mode and a length
// of one must all match, and plain writes stay separate even then.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"two set-bits bytes at one address",
                  {make(0x3009, kConfigSetBits, {0x02}), make(0x3009, kConfigSetBits, {0x04})},
                  {{0x3009, 1, 0x06}}, {}},
        MergeCase{"set and clear stay apart",
                  {make(0x3009, kConfigSetBits, {0x02}), make(0x3009, kConfigClearBits, {0x04})},
                  {{0x3009, 1, 0x02}, {0x3009, 2, 0x04}}, {}},
        MergeCase{"writes never merge",
                  {make(0x3009, kConfigWrite, {0x02}), make(0x3009, kConfigWrite, {0x04})},
                  {{0x3009, 0, 0x02}, {0x3009, 0, 0x04}}, {}},
        MergeCase{"the record after a merged one is skipped: three give two",
                  {make(0x3C51, kConfigClearBits, {0x01}), make(0x3C51, kConfigClearBits, {0x02}),
                   make(0x3C51, kConfigClearBits, {0x04})},
                  {{0x3C51, 2, 0x03}, {0x3C51, 2, 0x04}},
                  {{0x3C51, 2, 0x07}}},
        MergeCase{"four equal records: two pairs, or one",
                  {make(0x3C51, kConfigSetBits, {0x01}), make(0x3C51, kConfigSetBits, {0x02}),
                   make(0x3C51, kConfigSetBits, {0x04}), make(0x3C51, kConfigSetBits, {0x08})},
                  {{0x3C51, 1, 0x0B}, {0x3C51, 1, 0x04}},
                  {{0x3C51, 1, 0x0F}}},
        MergeCase{"a later equal record that is not a neighbour merges",
                  {make(0x30FB, kConfigSetBits, {0x03}), make(0x30FB, kConfigClearBits, {0x0C}),
                   make(0x30FB, kConfigSetBits, {0x20})},
                  {{0x30FB, 1, 0x23}, {0x30FB, 2, 0x0C}}, {}},
        MergeCase{"multi-byte records never merge",
                  {make(0x3009, kConfigSetBits, {0x02, 0x01}), make(0x3009, kConfigSetBits, {0x04})},
                  {{0x3009, 1, 0x02}, {0x3009, 1, 0x04}}, {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// (address, mode, byte) as the encoder is asked: mode 0 write, 1 set bits, 2 clear bits.
std::vector<Entry> handed(const std::vector<ConfigWriteRecord>& records) {
    std::vector<Entry> out;
    hand_over_config_records(records.data(), static_cast<int>(records.size()) - 1,
                             [&](std::uint32_t address, std::uint32_t value,
                                 const std::uint8_t* flag) {
                                 // A value of 0xFF marks a plain write whose byte is behind the
                                 // pointer. Any other value is the bit mask itself, and the
                                 // pointed-to byte only tells set (non-zero) from clear (zero).
                                 if (value == 0xFF) {
                                     out.emplace_back(address, 0, *flag);
                                 } else {
                                     out.emplace_back(address, *flag != 0 ? 1 : 2, value);
                                 }
                                 // Non-zero accepts the byte; returning 0 here would end the
                                 // hand-over early.
                                 return 1;
                             });
    return out;
}

// Since the value 0xFF is taken as the mark of a write, a full bit mask cannot be passed as a bit
// operation: setting FF becomes a write of FF, and clearing FF a write of 00. A multi-byte record
// advances the address per byte, 0x3108 to 0x310A. The zero-length record and the one with mode 3
// produce no call, but a set with mask 00 is still handed over.
TEST(ConfigWriteRecordTest, HandOverGivesEveryByteAndTurnsFullBitBytesIntoWrites) {
    const std::vector<ConfigWriteRecord> records = {
        make(0x30FB, kConfigSetBits, {0xFF}), make(0x30FC, kConfigClearBits, {0xFF}),
        make(0x3108, kConfigWrite, {0x02, 0x10, 0x33}), ConfigWriteRecord{},
        make(0x3009, kConfigSetBits, {0x00}), make(0x4000, static_cast<ConfigWriteMode>(3), {1})};
    EXPECT_EQ(handed(records), (std::vector<Entry>{{0x30FB, 0, 0xFF},
                                                   {0x30FC, 0, 0x00},
                                                   {0x3108, 0, 0x02},
                                                   {0x3109, 0, 0x10},
                                                   {0x310A, 0, 0x33},
                                                   {0x3009, 1, 0x00}}));
}

TEST(ConfigWriteRecordTest, HandOverStopsWhenTheEncoderRefusesAByte) {
    const std::vector<ConfigWriteRecord> records = {make(0x3000, kConfigWrite, {1, 2, 3})};
    int calls = 0;
    EXPECT_EQ(hand_over_config_records(records.data(), 0,
                                       [&](std::uint32_t, std::uint32_t, const std::uint8_t*) {
                                           // The second of three bytes is refused, so the third
                                           // must not be offered and the 0 is passed back to the
                                           // caller.
                                           return ++calls == 2 ? 0 : 1;
                                       }),
              0);
    EXPECT_EQ(calls, 2);
}

TEST(ConfigWriteRecordTest, ArrayKeepsItsLastPlaceFreeAndOverflowsPastIt) {
    ConfigRecordArray records(ConfigRecordArray::kRecords);
    // Repeating one address and bit still uses a new place each time, as nothing is merged while
    // records are being added.
    for (int i = 0; i < 2047; ++i) ASSERT_TRUE(records.set_bits(0x3000, 1)) << i;
    EXPECT_EQ(records.index(), 2047);
    EXPECT_FALSE(records.overflowed());
    // The refused call sets the overflow flag but leaves the index at 2047, and advance() fails
    // from there as well.
    EXPECT_FALSE(records.set_bits(0x3000, 1));
    EXPECT_TRUE(records.overflowed());
    EXPECT_EQ(records.index(), 2047);
    EXPECT_FALSE(records.advance());
}

}  // namespace
