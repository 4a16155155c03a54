#pragma once
// Reads of an adapter's configuration memories that one operation shares. Discovery of an
// adapter, programming, restoring, dumping, erasing and the item operations each look at the
// EEPROM size and at the OTP several times; within one operation the EEPROM is probed once and
// the OTP read once, all 512 bytes, and both are reused until the operation writes that memory.
// Outside an operation every read goes to the device.

#include <cstdint>

#include "lan/LanAdapterRecord.h"
#include "lan/LanControlClient.h"

// Marks an operation on the record for its lifetime. Nested operations share the outer one's
// view; the outermost starts with nothing known and forgets everything at its end.
class LanMemoryOperation {
public:
    explicit LanMemoryOperation(LanAdapterRecord& record);
    ~LanMemoryOperation();
    LanMemoryOperation(const LanMemoryOperation&) = delete;
    LanMemoryOperation& operator=(const LanMemoryOperation&) = delete;

private:
    LanAdapterRecord& record_;
};

// The EEPROM size (256 or 512; 0 with the failing step's code), and byte 0 when there is an
// EEPROM (may be null).
LanLastError lan_probe_once(const LanFamilyRow& family, int index, std::uint32_t& size,
                            std::uint8_t* byte0 = nullptr);

// `length` OTP bytes from `offset` (within the 512), taken from one read of the whole OTP.
LanLastError lan_otp_read_once(const LanFamilyRow& family, int index, std::uint16_t offset,
                               std::uint16_t length, std::uint8_t* bytes);

// The second OTP image into `image`, held image-relative: OTP byte 256 + k is image byte k,
// the other half of `image` zero, byte 0 the second image's signature. The read's code.
LanLastError lan_otp_read_second_image(const LanFamilyRow& family, int index, LanImage& image);

// The operation wrote that memory: what was learned of it is no longer true.
void lan_memory_written(LanAdapterRecord& record, LanMemoryType memory);
