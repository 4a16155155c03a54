#pragma once
// What the serial number and MAC address programming flows share: the block they build from
// their write records, kept in g_hubServices.m_pOtpBinConfig while the flow runs.

#include <cstdint>
#include <span>

#include "hub/config/ConfigWriteRecord.h"

// Owns g_hubServices.m_pOtpBinConfig for one flow: whatever block it holds is deleted and the
// member set back to null when the flow leaves, on every path.
class SerialBlockScope {
public:
    SerialBlockScope() = default;
    ~SerialBlockScope();
    SerialBlockScope(const SerialBlockScope&) = delete;
    SerialBlockScope& operator=(const SerialBlockScope&) = delete;

    // The finished block's bytes, end mark included; empty before EncodeSerialRecords succeeded.
    std::span<const std::uint8_t> bytes() const;
};

// Sorts records[0..last] by address, merges them (`mergeEqual`: every later single-byte set-bits
// or clear-bits record of one address and mode is ORed into the first, as the 32-bit flows do),
// hands every byte to a new block in g_hubServices.m_pOtpBinConfig and finishes it. False, after
// "otp config block generation failed\n", when a byte did not fit or the block holds fewer than
// 2 bytes.
bool EncodeSerialRecords(ConfigWriteRecord* records, int last, bool mergeEqual);
