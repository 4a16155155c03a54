#pragma once
// What a hub does at boot with the configuration stored in its OTP: it walks the index records
// at the top of the configuration area and runs every intact block against its memory. This is
// the device's own reading of the stored format, kept apart from anything that writes it, so a
// fault in a writer is not mirrored here.
//
// A block is a stream of records, each told by its first byte:
//   0x80 + address (2 bytes, or 4 on the 32-bit generations, most significant first)
//   0x81..0xFD     skip: the address advances by (byte - 0x80)
//   0xFE m         mode for the data that follow: 0 write, 1 set bits, 2 clear bits;
//                  0xFE 0x03 and three further bytes are an extended record, passed over
//   0x00..0x7F     a run of that many data bytes, each for the current address, which then
//                  advances by one
//   0xFF           end
// The area: blocks from the data start upward; from the top down one 8-byte index record per
// block, "IDX", the XOR of the block, its offset and its length (both big-endian). A record
// whose XOR does not match its block is passed over: that is how a writer invalidates one.
// One early firmware revision keeps 5-byte records instead: XOR, offset, length.

#include <cstdint>
#include <span>

#include "sim/usb/HubMemory.h"

namespace sim {

enum class IndexRecordForm { Full, Short };

// Applies `block` to `memory`; a block that ends without its end byte is applied as far as it
// goes. Addresses outside the memory are passed over.
void applyConfigBlock(std::span<const std::uint8_t> block, bool address32, HubMemory& memory);

// Applies the blocks named by the area's index records, in the order they were stored.
// Returns the number of blocks applied.
int applyConfigArea(std::span<const std::uint8_t> area, std::uint16_t dataStart, IndexRecordForm form,
                    bool address32, HubMemory& memory);

}  // namespace sim
