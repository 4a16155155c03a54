/*
 * Sets byte 0 of an adapter's image for the memory it goes to and, where the image changes OTP
 * halves, moves its word pointers to match.
 */
#include "lan/ImageSignature.h"

namespace {

// The fifteen word pointers of a QE1377 image, bytes 38, 40, ..., 66.
constexpr std::size_t kFirstPointer = 38;
constexpr std::size_t kLastPointer = 66;
constexpr std::uint8_t kUpperHalf = 0x80;

void shiftPointers(LanAdapterRecord& record, int delta) {
    if (record.familyCode != LAN_FAMILY_QE1377) {
        return;
    }
    for (std::size_t at = kFirstPointer; at <= kLastPointer; at += 2) {
        // A zero pointer stays zero. Others move by half the byte's range: 0x20 + 0x80 = 0xA0, and
        // 0xA0 - 0x80 = 0x20 again.
        if (record.image[at] != 0) {
            record.image[at] = static_cast<std::uint8_t>(record.image[at] + delta);
        }
    }
}

}  // namespace

void set_image_signature(LanAdapterRecord& record, LanMemoryType memoryType) {
    if (memoryType == LAN_MEMORY_OTP) {
        record.image[0] = static_cast<std::uint8_t>(record.work.targetSignature);
        if (record.image[0] != LAN_SIGNATURE_OTP_FIRST) {
            shiftPointers(record, kUpperHalf);
        }
        return;
    }
    const bool macOnly = record.familyCode == LAN_FAMILY_QE1677 &&
                         record.memorySelection == LAN_MEMORY_EEPROM_MAC;
    record.image[0] = macOnly ? LAN_SIGNATURE_EEPROM_MAC : LAN_SIGNATURE_EEPROM;
    // memoryInUse is where the image came from, memoryType where it goes.
    if (record.memoryInUse == LAN_MEMORY_OTP && record.otpImage == 2) {
        shiftPointers(record, -kUpperHalf);
    }
}
