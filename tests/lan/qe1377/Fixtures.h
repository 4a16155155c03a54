#pragma once
// Small QE1377 images for the tests: a record whose image the INI builder made from settings
// given in code, and helpers to look at its string descriptors.

#include <gtest/gtest.h>

#include <string>

#include "QE1377/ImageFromIni.h"
#include "QE1377/QE1377Image.h"
#include "lan/LanAdapterRecord.h"

namespace qe1377_test {

// Settings a valid INI file could have given, for the chip.
inline void setValidSettings(LanAdapterRecord& record, std::uint16_t chipId) {
    record.chipId = chipId;
    record.work.capacity = 512;
    LanIniSettings& ini = record.work.ini;
    ini.currentMac = {0x00, 0x80, 0x0F, 0x13, 0x77, 0x01};
    ini.vendorId = 0x0424;
    ini.productId = chipId;
    ini.bcdDevice = 0x0001;
    ini.hsMaxPower = 500;
    ini.ssMaxPower = chipId == 0x1327 ? 0 : 896;
    ini.fsPollInterval = 1;
    ini.hsPollInterval = 4;
    ini.ssPollInterval = chipId == 0x1327 ? 0 : 5;
    ini.selfPower = 1;
    ini.remoteWakeupEnable = 1;
    LanImageStrings& strings = record.work.strings;
    strings[LAN_STRING_MANUFACTURER] = "Maker";
    strings[LAN_STRING_PRODUCT] = "Bridge";
    strings[LAN_STRING_SERIAL] = "0123456789";
    strings[LAN_STRING_CONFIGURATION] = "Cfg";
    strings[LAN_STRING_INTERFACE] = "If";
}

// An EEPROM image built for the chip; `adjust` may change the settings first.
template <class Adjust>
LanAdapterRecord builtRecord(std::uint16_t chipId, Adjust adjust) {
    LanAdapterRecord record;
    setValidSettings(record, chipId);
    adjust(record);
    EXPECT_EQ(build_image_from_ini(record, LAN_MEMORY_EEPROM), 0);
    return record;
}

inline LanAdapterRecord builtRecord(std::uint16_t chipId) {
    return builtRecord(chipId, [](LanAdapterRecord&) {});
}

// The byte the string pair's pointer names (image relative), checked to be a string descriptor.
inline std::size_t stringAt(const LanImage& image, std::size_t string) {
    const std::size_t pair = qe1377_string_pair(string);
    const std::size_t at = 2 * static_cast<std::size_t>(image[pair + 1] - qe1377_pointer_base(image));
    EXPECT_EQ(image[at], image[pair]);
    EXPECT_EQ(image[at + 1], 0x03);
    return at;
}

}  // namespace qe1377_test
