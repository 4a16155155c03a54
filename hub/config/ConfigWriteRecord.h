#pragma once
// One hub memory write of a configuration, collected with others, sorted by address and then
// encoded into a configuration block.

#include <cstdint>

enum ConfigWriteMode : std::uint32_t {
    kConfigWrite = 0,      // write the data bytes
    kConfigSetBits = 1,    // set the bits of the data byte in the hub byte
    kConfigClearBits = 2,  // clear the bits of the data byte in the hub byte
};

// The most data bytes one record holds.
constexpr std::uint32_t kConfigRecordDataSize = 259;

struct ConfigWriteRecord {
    std::uint32_t address = 0;
    std::uint16_t mask = 0;
    ConfigWriteMode mode = kConfigWrite;
    std::uint8_t length = 0;  // data bytes; 0 marks an empty record that the encoders skip
    std::uint8_t data[kConfigRecordDataSize] = {};
};
