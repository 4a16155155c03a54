#pragma once
// Configuration write records: every change the configuration code makes to hub memory is first
// one of these (write these bytes, set these bits, clear these bits at this address). A
// programming call collects them in its own array, sorts them by address, merges single-byte bit
// operations on one address and hands every byte to the configuration block encoder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

enum ConfigWriteMode : std::uint32_t {
    kConfigWrite = 0,      // write the data bytes
    kConfigSetBits = 1,    // set the bits of the data byte in the hub byte
    kConfigClearBits = 2,  // clear the bits of the data byte in the hub byte
};

// The most data bytes one record holds.
constexpr std::uint32_t kConfigRecordDataSize = 259;

// A plain value type, copied whole.
struct ConfigWriteRecord {
    std::uint32_t address = 0;  // of data byte 0; byte k belongs to address + k
    std::uint16_t mask = 0;     // of the widget it came from; informational only
    ConfigWriteMode mode = kConfigWrite;
    std::uint8_t length = 0;  // data bytes; 0 marks an empty record that the encoders skip
    std::uint8_t data[kConfigRecordDataSize] = {};
};

// Stores address, mask, mode and length. With length 1 `single` becomes data byte 0 and `data`
// is ignored; otherwise `length` bytes are copied from `data` when it is not null.
ConfigWriteRecord& fill_config_record(ConfigWriteRecord& record, std::uint32_t address,
                                      std::uint16_t mask, ConfigWriteMode mode,
                                      std::uint8_t length, const std::uint8_t* data,
                                      std::uint8_t single);

// Sorts records[first] to records[last], both included, by address (unsigned). Records with one
// address keep the order they were made in, so of two writes to one byte the later item wins.
void sort_config_records(ConfigWriteRecord* records, int first, int last);

// ORs every later single-byte set-bits (or clear-bits) record of records[0..last] into the first
// one of the same address and mode, and empties it. After a merge the record right behind the
// emptied one is not compared with the same record: a third equal record stays on its own.
void merge_config_records(ConfigWriteRecord* records, int last);

// The same merge without the skip: every later equal record is ORed into the first one, so any
// number of equal records becomes one.
void merge_every_config_record(ConfigWriteRecord* records, int last);

// The block encoder's append in its own form: `value` below 0xFF is one bit operation (set bits
// when `*flag` is non-zero, clear bits when 0); 0xFF writes the byte `*flag`. 1, or 0 when the
// block is full.
using BlockAppend =
    std::function<int(std::uint32_t address, std::uint32_t value, const std::uint8_t* flag)>;

// Hands every data byte of the non-empty records[0..last] to `append`, in order. A set-bits or
// clear-bits byte of 0xFF goes as a write of 0xFF or 0x00, since the encoder takes the value 0xFF
// as its write form. 1, or 0 when `append` refused a byte.
int hand_over_config_records(const ConfigWriteRecord* records, int last, const BlockAppend& append);

// The record array of one programming call and its record index, the next record to fill.
// Sorting and merging take the record at the index into their range, so the last place always
// stays free: an array of 2048 holds 2047 records. A builder that would step past it makes the
// array overflowed instead, and the call fails.
class ConfigRecordArray {
public:
    static constexpr std::size_t kRecords = 2048;
    static constexpr std::size_t kRecords32 = 8192;  // QH65XX and QH17XX

    explicit ConfigRecordArray(std::size_t capacity = kRecords);

    std::int32_t index() const { return index_; }
    // The index for the builders that take a counter and the array; after they ran, check().
    std::int32_t& counter() { return index_; }
    // Marks the array overflowed when a builder left the index past its last place.
    void check();
    ConfigWriteRecord* data() { return records_.data(); }
    std::span<ConfigWriteRecord> all() { return records_; }
    ConfigWriteRecord& operator[](int i) { return records_[static_cast<std::size_t>(i)]; }
    ConfigWriteRecord& current() { return records_[static_cast<std::size_t>(index_)]; }

    // Moves the index to the next record. False, with the array overflowed and the index left
    // on the last place, when there is none.
    bool advance();
    // Fills the current record and advances; false when the array overflowed.
    bool add(std::uint32_t address, std::uint16_t mask, ConfigWriteMode mode,
             std::uint8_t length, const std::uint8_t* data, std::uint8_t single = 0);
    bool set_bits(std::uint32_t address, std::uint8_t bits, std::uint16_t mask = 0xFF);
    bool clear_bits(std::uint32_t address, std::uint8_t bits, std::uint16_t mask = 0xFF);
    bool write(std::uint32_t address, std::initializer_list<std::uint8_t> bytes,
               std::uint16_t mask = 0xFF);

    bool overflowed() const { return overflowed_; }

private:
    std::vector<ConfigWriteRecord> records_;
    std::int32_t index_ = 0;
    bool overflowed_ = false;
};
