// The QE1377 INI reader and the image builder behind it, on any bytes.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "QE1377/ImageFromIni.h"
#include "QE1377/user/LanIni.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The one-digit checks write to the console; keep the fuzzer's own output readable.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LanAdapterRecord record;
    record.chipId = size > 0 && (data[size - 1] & 1) ? 0x1327 : 0x1377;
    record.work.capacity = size > 1 && (data[size - 2] & 1) ? 256 : 512;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_lan_ini_text(text, record);
    check_ini_sections(record);
    check_otp_signature_setting(record);
    build_image_from_ini(record, size > 2 && (data[size - 3] & 1) ? LAN_MEMORY_OTP : LAN_MEMORY_EEPROM);
    return 0;
}
