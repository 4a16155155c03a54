/*
 * Applies item values to the record's image, settles whether an OTP gets its first or second
 * image, and passes the result to the shared store step. A refusal returns before that step.
 */
#include "QE1377/L3QE1377Services.h"
#include "QE1377/QE1377Image.h"
#include "lan/ImageSignature.h"
#include "lan/LanItemServices.h"

int L3QE1377Services::program_widgets_values(int index, const std::vector<std::string>& names,
                                             const std::vector<std::string>& values, int program,
                                             const std::string& path) {
    if (!lan_apply_items(*this, index, names, values, program, nullptr)) return 0;
    LanAdapterRecord& record = lan_record(index);
    LanImage& image = record.image;
    if (record.memoryInUse == LAN_MEMORY_OTP && record.memorySelection == LAN_MEMORY_OTP) {
        // Byte 0 tells how full the OTP is: 0x00 or 0x01 takes a first image from 1, a first
        // signature takes a second image from 257 if the first leaves room, and a second signature
        // means full.
        switch (image[0]) {
        case 0x00:
        case 0x01:
            record.otpWriteStart = 1;
            record.work.targetSignature = LAN_SIGNATURE_OTP_FIRST;
            break;
        case LAN_SIGNATURE_OTP_FIRST:
            if (!qe1377_second_image_fits(image.data())) return lan_refuse_otp_full(record);
            record.otpWriteStart = 257;
            record.work.targetSignature = LAN_SIGNATURE_OTP_SECOND;
            break;
        case LAN_SIGNATURE_OTP_SECOND: return lan_refuse_otp_full(record);
        default: return lan_refuse_otp_signature(record);
        }
        image[0] = static_cast<std::uint8_t>(record.work.targetSignature);
    }
    record.work.capacity = LAN_IMAGE_SIZE;
    // Must follow lan_apply_items, since the size is summed from length bytes that the items may
    // have changed.
    record.work.bytesUsed = static_cast<std::uint32_t>(qe1377_image_size(image.data()));
    set_image_signature(record, record.memorySelection);
    return lan_store_items_image(family(), index, program, path);
}
