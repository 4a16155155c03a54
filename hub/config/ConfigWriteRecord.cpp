/*
 * Collects pending configuration changes as records and turns them into calls to a block encoder.
 * ConfigRecordArray fills records in sequence and remembers when its space ran out. The free
 * functions then work on a plain array whose `last` index is inclusive: sorting by address,
 * merging single-byte bit changes, and handing the bytes over one at a time. Merged records stay
 * in the array with length 0, which the handover passes over.
 */
#include "hub/config/ConfigWriteRecord.h"

#include <algorithm>
#include <cstring>

ConfigWriteRecord& fill_config_record(ConfigWriteRecord& record, std::uint32_t address,
                                      std::uint16_t mask, ConfigWriteMode mode,
                                      std::uint8_t length, const std::uint8_t* data,
                                      std::uint8_t single) {
    record.address = address;
    record.mask = mask;
    record.mode = mode;
    record.length = length;
    // A single byte comes from `single`, and `data` is ignored. Longer records copy from `data`,
    // which must hold `length` bytes that fit the record; with a null pointer the old bytes stay.
    if (length == 1) {
        record.data[0] = single;
    } else if (data != nullptr && length != 0) {
        std::memcpy(record.data, data, length);
    }
    return record;
}

void sort_config_records(ConfigWriteRecord* records, int first, int last) {
    if (first >= last) return;
    // Stable, so changes to one address keep the order they were added in and a later one is still
    // applied later.
    std::stable_sort(records + first, records + last + 1,
                     [](const ConfigWriteRecord& a, const ConfigWriteRecord& b) {
                         return a.address < b.address;
                     });
}

namespace {

// ORs the later records of records[0..last] that equal a first one into it; `stride` is how far
// the search moves on after a merge.
void merge_records(ConfigWriteRecord* records, int last, int stride) {
    for (int i = 0; i <= last; ++i) {
        ConfigWriteRecord& kept = records[i];
        int j = i + 1;
        while (j <= last) {
            ConfigWriteRecord& other = records[j];
            if (kept.address == other.address && kept.mode == other.mode &&
                kept.mode != kConfigWrite && kept.length == 1 && other.length == 1) {
                // Two set records of 0x01 and 0x04 at one address become one of 0x05. Plain writes
                // are left out, since ORing their values would change what is written.
                kept.data[0] |= other.data[0];
                other.length = 0;
                other.address = 0;
                j += stride;
            } else {
                j += 1;
            }
        }
    }
}

}  // namespace

// Skips the record after each merged one: of three equal records the second joins the first and
// the third stays separate.
void merge_config_records(ConfigWriteRecord* records, int last) {
    merge_records(records, last, 2);
}

void merge_every_config_record(ConfigWriteRecord* records, int last) {
    merge_records(records, last, 1);
}

// Stops at the first failed append and returns 0; bytes appended before that are not taken back.
int hand_over_config_records(const ConfigWriteRecord* records, int last,
                             const BlockAppend& append) {
    static constexpr std::uint8_t kSet = 1;
    static constexpr std::uint8_t kClear = 0;
    static constexpr std::uint8_t kAllOnes = 0xFF;
    for (int i = 0; i <= last; ++i) {
        const ConfigWriteRecord& record = records[i];
        for (std::uint32_t k = 0; k < record.length; ++k) {
            const std::uint32_t address = record.address + k;
            const std::uint8_t byte = record.data[k];
            int appended = 1;
            switch (record.mode) {
            case kConfigSetBits:
                // A mask of 0xFF tells the encoder to write the whole byte, so setting all bits
                // must pass the value 0xFF. Setting 0x05 passes mask 0x05 with the value 1.
                appended = byte == 0xFF ? append(address, 0xFF, &kAllOnes)
                                        : append(address, byte, &kSet);
                break;
            case kConfigClearBits:
                // 0xFF is the encoder's write form: a write of 0x00 has the same effect.
                appended = append(address, byte, &kClear);
                break;
            case kConfigWrite:
                appended = append(address, 0xFF, &record.data[k]);
                break;
            default:
                break;
            }
            if (appended == 0) return 0;
        }
    }
    return 1;
}

ConfigRecordArray::ConfigRecordArray(std::size_t capacity) : records_(capacity) {}

// The index stays on an existing slot: with capacity 3, the third add fills the last slot, returns
// false and marks the overflow.
bool ConfigRecordArray::advance() {
    if (static_cast<std::size_t>(index_) + 1 >= records_.size()) {
        overflowed_ = true;
        return false;
    }
    ++index_;
    return true;
}

// Pulls an index that was moved out of range back to the last slot and marks the overflow.
void ConfigRecordArray::check() {
    if (index_ < 0 || static_cast<std::size_t>(index_) >= records_.size()) {
        overflowed_ = true;
        index_ = static_cast<std::int32_t>(records_.size()) - 1;
    }
}

bool ConfigRecordArray::add(std::uint32_t address, std::uint16_t mask, ConfigWriteMode mode,
                            std::uint8_t length, const std::uint8_t* data, std::uint8_t single) {
    // Once overflowed, further records are refused, so the last slot is not overwritten.
    if (overflowed_) return false;
    fill_config_record(current(), address, mask, mode, length, data, single);
    return advance();
}

bool ConfigRecordArray::set_bits(std::uint32_t address, std::uint8_t bits, std::uint16_t mask) {
    return add(address, mask, kConfigSetBits, 1, nullptr, bits);
}

bool ConfigRecordArray::clear_bits(std::uint32_t address, std::uint8_t bits, std::uint16_t mask) {
    return add(address, mask, kConfigClearBits, 1, nullptr, bits);
}

bool ConfigRecordArray::write(std::uint32_t address, std::initializer_list<std::uint8_t> bytes,
                              std::uint16_t mask) {
    const std::vector<std::uint8_t> data(bytes);
    // The first byte is passed separately because a one-byte record takes its value from there.
    return add(address, mask, kConfigWrite, static_cast<std::uint8_t>(data.size()),
               data.data(), data.empty() ? 0 : data[0]);
}
