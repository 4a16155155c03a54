#include "QE1677/L3QE1677Services.h"
#include "lan/ImageSignature.h"
#include "lan/LanItemServices.h"

namespace {

// A QE1677 image always covers its first 255 bytes: signature, settings and user init entries.
constexpr std::uint32_t kImageBytes = 255;

// User init entries come as one text of "+"-separated parts, stored entry by entry.
bool user_init_item(LanAdapterRecord& record, const std::string& name, const std::string& value) {
    if (name != "userInitentry") return false;
    set_user_init_entries(record, value);
    return true;
}

}  // namespace

int L3QE1677Services::program_widgets_values(int index, const std::vector<std::string>& names,
                                             const std::vector<std::string>& values, int program,
                                             const std::string& path) {
    if (!lan_apply_items(*this, index, names, values, program, user_init_item)) return 0;
    LanAdapterRecord& record = lan_record(index);
    record.work.capacity = LAN_IMAGE_SIZE;
    record.work.bytesUsed = kImageBytes;
    LanImage& image = record.image;
    if (record.memoryInUse == LAN_MEMORY_OTP && record.memorySelection == LAN_MEMORY_OTP) {
        switch (image[0]) {
        case 0x00:
        case 0x01:
        // 0xF3 is left here only by a blank OTP: the image goes first, its data from byte 1.
        case LAN_SIGNATURE_OTP_FIRST:
            record.otpWriteStart = 1;
            record.work.targetSignature = LAN_SIGNATURE_OTP_FIRST;
            break;
        case LAN_SIGNATURE_OTP_SECOND:
            record.otpWriteStart = 257;
            record.work.targetSignature = LAN_SIGNATURE_OTP_SECOND;
            break;
        default: return lan_refuse_otp_signature(record);
        }
        image[0] = static_cast<std::uint8_t>(record.work.targetSignature);
    }
    set_image_signature(record, record.memorySelection);
    return lan_store_items_image(family(), index, program, path);
}
