/*
 * Caches what one operation learns of an adapter's memories in the record's memoryView, so that
 * repeated lookups cost one device read. LanMemoryOperation counts the nested operations there,
 * and the read functions use the view only while that count is above zero. lan_memory_written has
 * to follow a write, so that the next read goes to the device again.
 */
#include "lan/LanMemory.h"

#include <algorithm>

#include "lan/L3LanServices.h"

LanMemoryOperation::LanMemoryOperation(LanAdapterRecord& record) : record_(record) {
    // The reset clears the count as well, so it is set back to 1 afterwards.
    if (record_.memoryView.operations++ == 0) {
        record_.memoryView = LanMemoryView{};
        record_.memoryView.operations = 1;
    }
}

LanMemoryOperation::~LanMemoryOperation() {
    if (--record_.memoryView.operations == 0) record_.memoryView = LanMemoryView{};
}

LanLastError lan_probe_once(const LanFamilyRow& family, int index, std::uint32_t& size,
                            std::uint8_t* byte0) {
    LanMemoryView& view = lan_record(index).memoryView;
    if (view.operations == 0 || !view.probed) {
        std::uint8_t first = 0;
        const LanLastError code = lan_probe_eeprom_size(family, index, size, &first);
        if (byte0) *byte0 = first;
        if (view.operations == 0) return code;
        // A failed probe is kept too: later calls get the same code without asking the device
        // again.
        view.probed = true;
        view.probeCode = code;
        view.eepromSize = size;
        view.eepromByte0 = first;
        return code;
    }
    size = view.eepromSize;
    if (byte0) *byte0 = view.eepromByte0;
    return view.probeCode;
}

LanLastError lan_otp_read_once(const LanFamilyRow& family, int index, std::uint16_t offset,
                               std::uint16_t length, std::uint8_t* bytes) {
    LanMemoryView& view = lan_record(index).memoryView;
    // Comparing the length with the space left catches a range that runs past the end: offset 500
    // with length 20 exceeds the remaining 12 and goes to the device directly.
    if (offset > view.otp.size() || length > view.otp.size() - offset) {
        return lan_otp_read_block(family, index, offset, length, bytes);
    }
    if (view.operations == 0) return lan_otp_read_block(family, index, offset, length, bytes);
    if (!view.otpRead) {
        view.otpCode = lan_otp_read_block(
            family, index, 0, static_cast<std::uint16_t>(view.otp.size()), view.otp.data());
        view.otpRead = true;
    }
    if (view.otpCode == 0) std::copy_n(view.otp.begin() + offset, length, bytes);
    return view.otpCode;
}

LanLastError lan_otp_read_second_image(const LanFamilyRow& family, int index, LanImage& image) {
    constexpr std::uint16_t kHalf = LAN_IMAGE_SIZE / 2;
    const LanLastError code = lan_otp_read_once(family, index, kHalf, kHalf, image.data());
    if (code != 0) return code;
    std::fill(image.begin() + kHalf, image.begin() + LAN_IMAGE_SIZE, 0);
    image[0] = LAN_SIGNATURE_OTP_SECOND;
    return 0;
}

void lan_memory_written(LanAdapterRecord& record, LanMemoryType memory) {
    if (memory == LAN_MEMORY_OTP) {
        record.memoryView.otpRead = false;
    } else {
        record.memoryView.probed = false;
    }
}
