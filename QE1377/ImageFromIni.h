#pragma once
// Turning the settings of a QE1377 INI file into a configuration image: the fixed fields with
// their defaults, the USB descriptors the bridge serves, the strings and the optional blocks
// behind them.

#include <cstdint>

#include "lan/LanAdapterRecord.h"

// Chooses the builder by the record's chip: 0x1377 and 0x1374 (SuperSpeed descriptors) or 0x1327
// (high speed only). 0, or -1 with the image partly written.
int build_image_from_ini(LanAdapterRecord& record, LanMemoryType memoryType);
int build_qe1377_image_from_ini(LanAdapterRecord& record, LanMemoryType memoryType);
int build_qe1327_image_from_ini(LanAdapterRecord& record, LanMemoryType memoryType);

// CRC-16 of the 128 pattern bytes: register 0xFFFF, polynomial 0x8005, data bits least
// significant first, no reflection of the result and no final exclusive-or.
std::uint16_t wake_filter_crc16(const std::uint8_t* pattern);

// Append their block at `bytesUsed` and advance it; the caller has checked the room.
void wake_filter_mask(LanAdapterRecord& record);
void append_ltm_belt_block(LanAdapterRecord& record);
void append_test_bus_block(LanAdapterRecord& record);
