/*
 * Fills a configuration image from parsed INI settings, for a SuperSpeed chip and a
 * high-speed-only chip whose differences sit in two constant profiles. build_image_from_ini picks
 * the builder by chip id, and buildImage then writes the fixed fields, the USB descriptors, the
 * strings and the optional blocks in that order. The order matters: the descriptors read flag
 * bytes already in the image, and each optional block goes at work.bytesUsed, which the block
 * before it has moved on. Settings are checked along the way, so a refusal in buildImage leaves
 * the earlier writes in place.
 */
#include "QE1377/ImageFromIni.h"

#include <algorithm>
#include <array>

#include "QE1377/QE1377Image.h"
#include "hub/access/Log.h"

namespace {

using Bytes4 = std::array<std::uint8_t, 4>;

// What sets the two builders apart.
struct ChipProfile {
    bool superSpeed;               // SuperSpeed descriptors, capability and test buses
    // Held in image order, low byte first: 07 80 D1 07 stands for the word 0x07D18007.
    Bytes4 configFlags0;           // defaults before the INI's own bits
    std::uint8_t suspendSelectByte;  // byte 21 of the default ConfigFlags0 under SWModeSuspendNSelect
    Bytes4 configFlags1;
    Bytes4 configFlags3;
    // Must equal what putBos writes: 5 header bytes, 7 for the USB 2.0 extension and 10 for the
    // SuperSpeed capability give 22, or 12 without the last.
    std::uint8_t bosLength;
    // Zero means the chip has no such descriptor, and buildImage then leaves the stored pointer at
    // zero.
    std::uint8_t ssDevice;         // word pointers (before the base) of the descriptors
    std::uint8_t ssConfig;
    std::uint8_t hsDevice;
    std::uint8_t hsConfig;
    // Hosts ask for a BOS descriptor when the device reports 0x0201 or higher, so a plain 0x0200
    // here would leave the BOS unread.
    std::uint16_t hsBcdUsb;
    std::size_t stringStart;
    bool stringsHint;              // a block that does not fit also suggests shorter strings
};

// The descriptors lie back to back from byte 98: 98 + 22 = 120 = 2 * 0x3C, then 18 bytes apart at
// 138, 156 and 174. A changed length means moving the pointers behind it.
constexpr ChipProfile kQE1377Profile = {
    .superSpeed = true,
    .configFlags0 = {0x07, 0x80, 0xD1, 0x07},
    .suspendSelectByte = 0xD1,
    .configFlags1 = {0x80, 0x67, 0x01, 0x00},
    .configFlags3 = {0x0A, 0x00, 0x1E, 0x00},
    .bosLength = 22,
    .ssDevice = 0x3C,
    .ssConfig = 0x45,
    .hsDevice = 0x4E,
    .hsConfig = 0x57,
    .hsBcdUsb = 0x0210,
    .stringStart = QE1377_STRINGS_QE1377,
    .stringsHint = true,
};

// Without the SuperSpeed pair the rest moves up: 98 + 12 = 110 = 2 * 0x37, and 110 + 18 = 128 = 2
// * 0x40.
constexpr ChipProfile kQE1327Profile = {
    .superSpeed = false,
    .configFlags0 = {0x07, 0x80, 0x11, 0x00},
    .suspendSelectByte = 0x11,
    .configFlags1 = {0x80, 0x00, 0x01, 0x00},
    .configFlags3 = {0x0A, 0x00, 0x00, 0x00},
    .bosLength = 12,
    .ssDevice = 0,
    .ssConfig = 0,
    .hsDevice = 0x37,
    .hsConfig = 0x40,
    .hsBcdUsb = 0x0201,
    .stringStart = QE1377_STRINGS_QE1327,
    .stringsHint = false,
};

constexpr std::uint8_t kBosPointer = 0x31;  // byte 98, where the descriptors begin
// Fits both kinds of block: a device descriptor has 18 bytes, and a configuration descriptor of 9
// is stored with an interface descriptor of 9.
constexpr std::uint8_t kDescriptorLength = 18;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;
constexpr std::uint32_t kUsb2ExtensionDefault = 0x10E;
constexpr std::uint32_t kConfigFlags5Default = 0x4F008031;  // bytes 31 80 00 4F
// CRC 2, offset 1, flags 1 and mask 16 bytes, as wake_filter_mask lays them out.
constexpr std::size_t kWakeFilterBlock = 20;
constexpr std::size_t kLtmBeltBlock = 24;
constexpr std::size_t kTestBusBlock = 4;

// Writes little-endian fields at offsets the caller chooses. It holds a reference, so the image
// must outlive the writer, and it checks no offsets. put8 keeps the low byte alone, which lets the
// wider functions pass shifted values without masking them.
class ImageWriter {
public:
    explicit ImageWriter(LanImage& image) : image_(image) {}
    void put8(std::size_t at, std::uint32_t value) { image_[at] = static_cast<std::uint8_t>(value); }
    void put16(std::size_t at, std::uint32_t value) {
        put8(at, value);
        put8(at + 1, value >> 8);
    }
    void put32(std::size_t at, std::uint32_t value) {
        put16(at, value);
        put16(at + 2, value >> 16);
    }
    template <std::size_t N>
    void putBytes(std::size_t at, const std::array<std::uint8_t, N>& bytes) {
        std::copy(bytes.begin(), bytes.end(), image_.begin() + at);
    }
    // The length counts bytes but the pointer counts 16-bit words, so a block has to start at an
    // even byte.
    void pair(std::size_t at, std::uint8_t length, std::uint8_t pointer) {
        put8(at, length);
        put8(at + 1, pointer);
    }

private:
    LanImage& image_;
};

// Takes bit 0 of the setting and nothing else: 1 at position 5 gives 0x20, while 2 gives 0.
std::uint32_t bit(std::int32_t flag, int position) {
    return static_cast<std::uint32_t>(flag & 1) << position;
}

std::uint32_t nibble(std::int32_t high, std::int32_t low) {
    return static_cast<std::uint32_t>((high & 0xF) << 4 | (low & 0xF));
}

bool present(const LanAdapterRecord& record, LanImageString string) {
    return record.work.strings[string].has_value();
}

// Used when the INI gives no whole ConfigFlags0 word; otherwise none of the adjustments below
// reach that word.
Bytes4 defaultConfigFlags0(const LanIniSettings& ini, const ChipProfile& chip) {
    Bytes4 flags = chip.configFlags0;
    flags[0] = ini.remoteWakeupEnable != 0 ? 0x07 : 0x05;  // bit 2 (LPM) stays set
    // Bit 0 follows self power alone: wake-up on with self power off goes from 0x07 to 0x06, and
    // wake-up off with self power on stays 0x05.
    flags[0] = static_cast<std::uint8_t>(ini.selfPower != 0 ? flags[0] | 0x01 : flags[0] & ~0x01);
    if (ini.swModeSuspendNSelect != 0) {
        // The mode lands in bits 2 and 3: mode 1 on 0xD1 gives 0xD5, mode 2 on 0x11 gives 0x19.
        flags[2] = static_cast<std::uint8_t>(chip.suspendSelectByte |
                                             (ini.swModeSuspendNSelect & 3) << 2);
    }
    if (ini.swModePolarity != 0) {
        // Runs after the mode because that step replaces the whole byte; polarity 1 then turns
        // 0xD5 into 0xD7.
        flags[2] = static_cast<std::uint8_t>((flags[2] & ~0x02) | (ini.swModePolarity & 1) << 1);
    }
    return flags;
}

// Writes the 18-byte device descriptor. The string indexes are fixed by position, 1 to 3 here and
// 4 and 5 in the configuration and interface descriptors, and an absent manufacturer or product
// gets 0, which in USB means no string.
void putDevice(ImageWriter& out, std::size_t at, std::uint16_t bcdUsb, std::uint8_t maxPacket,
               const LanAdapterRecord& record) {
    const LanIniSettings& ini = record.work.ini;
    out.putBytes(at, std::array<std::uint8_t, 4>{0x12, 0x01, 0, 0});
    out.put16(at + 2, bcdUsb);
    // For SuperSpeed the packet size is an exponent, so 0x09 means 2^9 = 512 bytes; at high speed
    // 0x40 is simply 64.
    out.putBytes(at + 4, std::array<std::uint8_t, 4>{0xFF, 0x00, 0xFF, maxPacket});
    out.put16(at + 8, ini.vendorId);
    out.put16(at + 10, ini.productId);
    // The setting becomes the high byte of the release number: 2 is stored as 0x0200.
    out.put16(at + 12, static_cast<std::uint16_t>(ini.bcdDevice << 8));
    out.put8(at + 14, present(record, LAN_STRING_MANUFACTURER) ? 1 : 0);
    out.put8(at + 15, present(record, LAN_STRING_PRODUCT) ? 2 : 0);
    out.put8(at + 16, 3);  // the serial number string is always named
    out.put8(at + 17, 1);  // one configuration
}

// Configuration descriptor up to its bmAttributes. The SuperSpeed one is written before its
// power is checked, so a refused power leaves the image as far as the builder got.
void putConfigHead(ImageWriter& out, std::size_t at, std::uint16_t totalLength,
                   const LanAdapterRecord& record) {
    const LanIniSettings& ini = record.work.ini;
    // USB requires bit 7 to be set; 0x40 declares self power and 0x20 remote wake-up.
    const std::uint32_t attributes = 0x80 | (ini.selfPower != 0 ? 0x40 : 0) |
                                     (ini.remoteWakeupEnable != 0 ? 0x20 : 0);
    out.putBytes(at, std::array<std::uint8_t, 2>{0x09, 0x02});
    out.put16(at + 2, totalLength);
    out.putBytes(at + 4, std::array<std::uint8_t, 2>{0x01, 0x01});
    out.put8(at + 6, present(record, LAN_STRING_CONFIGURATION) ? 4 : 0);
    out.put8(at + 7, attributes);
}

// bMaxPower and the interface descriptor behind it.
void putConfigTail(ImageWriter& out, std::size_t at, std::uint8_t maxPower,
                   const LanAdapterRecord& record) {
    out.put8(at + 8, maxPower);
    out.putBytes(at + 9, std::array<std::uint8_t, 8>{0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0xFF});
    out.put8(at + 17, present(record, LAN_STRING_INTERFACE) ? 5 : 0);
}

// Configuration descriptor and interface descriptor.
void putConfig(ImageWriter& out, std::size_t at, std::uint16_t totalLength, std::uint8_t maxPower,
               const LanAdapterRecord& record) {
    putConfigHead(out, at, totalLength, record);
    putConfigTail(out, at, maxPower, record);
}

// Needs ConfigFlags0 in the image already, since bytes 19 and 21 decide attribute bits here.
// Reading the image rather than the INI makes the result right for both a given word and the
// defaults.
void putBos(ImageWriter& out, const LanImage& image, const LanIniSettings& ini,
            const ChipProfile& chip) {
    std::size_t at = QE1377_DESCRIPTOR_AREA;
    out.putBytes(at, std::array<std::uint8_t, 2>{0x05, 0x0F});
    out.put16(at + 2, chip.bosLength);
    out.put8(at + 4, chip.superSpeed ? 2 : 1);  // capabilities that follow
    at += 5;

    // USB 2.0 extension: its LPM bits follow ConfigFlags0's.
    std::uint32_t attributes = ini.usb2ExtAttributes.value_or(kUsb2ExtensionDefault);
    // Bits 1 and 2 are forced either way, even in a value from the INI: the default 0x10E stays as
    // it is with LPM on and becomes 0x108 with it off.
    attributes = (image[19] & 0x04) != 0 ? attributes | 0x06 : attributes & ~0x06u;
    out.putBytes(at, std::array<std::uint8_t, 3>{0x07, 0x10, 0x02});
    out.put32(at + 3, attributes);
    at += 7;
    if (!chip.superSpeed) {
        return;
    }

    out.putBytes(at, std::array<std::uint8_t, 3>{0x0A, 0x10, 0x03});
    // Bit 1 announces latency tolerance messages and follows bit 6 of byte 21, which the default
    // 0xD1 has set.
    out.put8(at + 3, (image[21] & 0x40) != 0 ? 0x02 : 0x00);
    out.put16(at + 4, ini.speedsSupported ? *ini.speedsSupported & 0xF : 0x000E);
    out.put8(at + 6, ini.functionalitySupport ? *ini.functionalitySupport & 0xF : 0x01);
    out.put8(at + 7, ini.u1ExitLatency ? *ini.u1ExitLatency & 0xF : 0x0A);
    out.put16(at + 8, ini.u2ExitLatency ? *ini.u2ExitLatency & 0xFFF : 0x05DC);
}

// Appends an optional block behind the content when the target memory has room for it.
bool appendBlock(LanAdapterRecord& record, std::size_t pair, std::size_t length,
                 std::uint8_t base, const ChipProfile& chip, void (*append)(LanAdapterRecord&)) {
    // Both limits apply, the target memory and the image buffer. With 200 bytes used and a length
    // of 20, the end is 220 and must not exceed the smaller of the two.
    const std::size_t end = record.work.bytesUsed + length;
    if (end > std::min<std::size_t>(record.work.capacity, LAN_IMAGE_SIZE)) {
        LogMessage(0, "Eeprom content (%d bytes) is larger than the actual size (%d bytes) of the EEPROM\n",
                   static_cast<int>(end), static_cast<int>(record.work.capacity));
        if (chip.stringsHint) {
            LogMessage(0, "%s", "Probably you can reduce the strings sizes and try.\n");
        }
        return false;
    }
    // The pair has to be written before the append call, which advances bytesUsed: at 200 bytes
    // used and base 0 the pointer is 100, the word where the block begins.
    ImageWriter(record.image).pair(pair, static_cast<std::uint8_t>(length),
                                   static_cast<std::uint8_t>(base + record.work.bytesUsed / 2));
    append(record);
    return true;
}

int buildImage(LanAdapterRecord& record, LanMemoryType memoryType, const ChipProfile& chip) {
    const LanIniSettings& ini = record.work.ini;
    LanImage& image = record.image;
    ImageWriter out(image);

    std::uint8_t base = 0;
    if (memoryType == LAN_MEMORY_OTP) {
        out.put8(0, record.work.targetSignature);
        // Pointers count from the start of the memory, so an image that is not the first one in
        // OTP needs its base added to them.
        base = image[0] == LAN_SIGNATURE_OTP_FIRST ? 0 : QE1377_SECOND_IMAGE_BASE;
    } else {
        out.put8(0, LAN_SIGNATURE_EEPROM);
    }

    std::copy(ini.currentMac.begin(), ini.currentMac.end(), image.begin() + 1);
    out.put16(7, ini.gpioWake);
    out.put8(9, bit(ini.gpioPmeEnable, 7) | bit(ini.gpioPmeConfiguration, 6) |
                    bit(ini.gpioPmeLength, 5) | bit(ini.gpioPmePolarity, 4) |
                    bit(ini.gpioBufferType, 3) | bit(ini.gpioPmeWolSelect, 2) |
                    bit(ini.pmeMagicPacketEnable, 1) | bit(ini.pmePerfectDaEnable, 0));
    out.put8(10, bit(ini.gpioConnectBufferType, 6) | bit(ini.gpioConnectEnable, 5) |
                     bit(ini.gpioConnectPolarity, 4) | bit(ini.pmeWuffEnable, 0));
    out.put8(11, bit(ini.led3Enable, 3) | bit(ini.led2Enable, 2) | bit(ini.led1Enable, 1) |
                     bit(ini.led0Enable, 0));
    out.put8(12, nibble(ini.led1Function, ini.led0Function));
    out.put8(13, nibble(ini.led3Function, ini.led2Function));
    out.put16(14, ini.gpioWakePolarity);
    out.put8(16, static_cast<std::uint32_t>(ini.fsPollInterval));
    out.put8(17, static_cast<std::uint32_t>(ini.hsPollInterval));

    // A nonzero SuperSpeed setting on the high-speed chip is taken as a sign of the wrong INI file
    // and refused, not ignored. For the other chip 1 to 16 is the accepted range.
    if (!chip.superSpeed) {
        if (ini.ssPollInterval != 0) {
            LogMessage(0, "%s", "Super speed parameter SSPollInterval specified, probably the wrong ini file for the device\n");
            return -1;
        }
    } else if (ini.ssPollInterval == 0) {
        LogMessage(0, "%s", "Super speed interrupt polling interval cannot be 0.\n");
        return -1;
    } else if (ini.ssPollInterval > 16) {
        LogMessage(0, "Super speed interrupt polling interval cannot exceed %d.\n", 16);
        return -1;
    }
    out.put8(18, static_cast<std::uint32_t>(ini.ssPollInterval));

    if (ini.configFlags0) {
        out.put32(19, *ini.configFlags0);
    } else {
        out.putBytes(19, defaultConfigFlags0(ini, chip));
    }
    if (ini.configFlags1) {
        out.put32(23, *ini.configFlags1);
    } else {
        out.putBytes(23, chip.configFlags1);
    }
    if (chip.superSpeed) {
        // Byte 25 is the third byte of ConfigFlags1, so this must follow that word and overrides
        // bits 4 and 5 even of a value from the INI: the default 0x01 becomes 0x31 when the
        // setting is 1.
        out.put8(25, ini.genClk125Enable == 1 ? image[25] | 0x30 : image[25] & ~0x30);
    }
    out.put32(27, ini.configFlags2.value_or(0));
    if (ini.configFlags3) {
        out.put32(31, *ini.configFlags3);
    } else {
        out.putBytes(31, chip.configFlags3);
    }

    out.put16(35, kLanguageEnglishUs);
    // Zero stays zero even with a base, or a missing descriptor would seem to exist in the second
    // image.
    const auto pointer = [base](std::uint8_t word) {
        return word == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(base + word);
    };
    const std::uint8_t ssLength = chip.superSpeed ? kDescriptorLength : 0;
    out.pair(QE1377_PAIR_BOS, chip.bosLength, pointer(kBosPointer));
    out.pair(QE1377_PAIR_SS_DEVICE, ssLength, pointer(chip.ssDevice));
    out.pair(QE1377_PAIR_SS_CONFIG, ssLength, pointer(chip.ssConfig));
    out.pair(QE1377_PAIR_HS_DEVICE, kDescriptorLength, pointer(chip.hsDevice));
    out.pair(QE1377_PAIR_HS_CONFIG, kDescriptorLength, pointer(chip.hsConfig));
    // Full speed has no descriptors of its own and points at the high speed ones.
    out.pair(QE1377_PAIR_FS_DEVICE, kDescriptorLength, pointer(chip.hsDevice));
    out.pair(QE1377_PAIR_FS_CONFIG, kDescriptorLength, pointer(chip.hsConfig));
    putBos(out, image, ini, chip);

    if (chip.superSpeed) {
        putDevice(out, 2u * chip.ssDevice, 0x0310, 0x09, record);
        // The total of 57 bytes also counts endpoints that are not stored here: 9 + 9, three
        // endpoints of 7 and three companions of 6. High speed has no companions, hence 39 (0x27)
        // below.
        putConfigHead(out, 2u * chip.ssConfig, 0x0039, record);
        // The descriptor counts units of 8 mA, so 1 to 7 would round down to 0. Zero itself is
        // accepted, and the limit of 896 gives 112.
        if (ini.ssMaxPower != 0 && ini.ssMaxPower < 8) {
            LogMessage(0, "SSMaxPower cannot be less than %dmA\n", 8);
            return -1;
        }
        if (ini.ssMaxPower > 896) {
            LogMessage(0, "SSMaxPower exceed %dmA\n", 896);
            return -1;
        }
        putConfigTail(out, 2u * chip.ssConfig, static_cast<std::uint8_t>(ini.ssMaxPower / 8),
                      record);
    } else if (ini.ssMaxPower != 0) {
        LogMessage(0, "%s", "Super speed parameter SSMaxPower specified, probably wrong ini file used for this device\n");
        return -1;
    }
    putDevice(out, 2u * chip.hsDevice, chip.hsBcdUsb, 0x40, record);
    // High speed counts units of 2 mA: 500 mA is stored as 250.
    putConfig(out, 2u * chip.hsConfig, 0x0027, static_cast<std::uint8_t>(ini.hsMaxPower / 2),
              record);

    // Cleared first, so a block that is not appended below keeps length and pointer at zero.
    out.pair(QE1377_PAIR_WAKE_FILTER, 0, 0);
    out.pair(QE1377_PAIR_LTM, 0, 0);
    out.pair(QE1377_PAIR_TEST_BUS, 0, 0);
    out.put16(67, chip.superSpeed ? ini.usb3PllTestBus.value_or(0) : 0);
    out.put8(69, ini.usb2AfeTestBus.value_or(0));
    out.put16(70, 0);
    out.put16(72, ini.gpioData);
    out.put16(74, ini.gpioDirection);
    out.put16(76, ini.gpioBuffer);
    // The image holds the enable bits inverted: enabling GPIO 0 alone, 0x0001, is stored as
    // 0xFFFE.
    out.put16(78, ~ini.gpioEnable);
    out.put32(80, chip.superSpeed ? ini.usb3AfeTestBus0.value_or(0) : 0);
    out.put32(84, chip.superSpeed ? ini.usb3AfeTestBus1.value_or(0) : 0);
    out.put16(88, ini.ledBehavior);
    out.put32(90, ini.configFlags4.value_or(0));
    out.put32(94, ini.configFlags5.value_or(kConfigFlags5Default));

    // Comes before the optional blocks, which are placed behind the strings and have to know where
    // the content ends.
    if (!layout_image_strings(record, chip.stringStart)) {
        return -1;
    }
    if (ini.pmeWuffEnable == 1 &&
        !appendBlock(record, QE1377_PAIR_WAKE_FILTER, kWakeFilterBlock, base, chip, wake_filter_mask)) {
        return -1;
    }
    if (ini.ltmBeltGiven &&
        !appendBlock(record, QE1377_PAIR_LTM, kLtmBeltBlock, base, chip, append_ltm_belt_block)) {
        return -1;
    }
    if (ini.commonTestBus &&
        !appendBlock(record, QE1377_PAIR_TEST_BUS, kTestBusBlock, base, chip, append_test_bus_block)) {
        return -1;
    }
    return 0;
}

}  // namespace

// An unknown chip id is refused before anything is written to the image.
int build_image_from_ini(LanAdapterRecord& record, LanMemoryType memoryType) {
    switch (record.chipId) {
    case 0x1377:
    case 0x1374: return build_qe1377_image_from_ini(record, memoryType);
    case 0x1327: return build_qe1327_image_from_ini(record, memoryType);
    default:
        LogMessage(0, "%s", "Invalid sku");
        return -1;
    }
}

int build_qe1377_image_from_ini(LanAdapterRecord& record, LanMemoryType memoryType) {
    return buildImage(record, memoryType, kQE1377Profile);
}

int build_qe1327_image_from_ini(LanAdapterRecord& record, LanMemoryType memoryType) {
    return buildImage(record, memoryType, kQE1327Profile);
}

// Reads exactly 128 bytes, so the caller must supply that many. The polynomial is applied when the
// data bit differs from the bit shifted out: from 0xFFFF a first bit of 0 gives 0x7FFB, a first
// bit of 1 gives 0xFFFE.
std::uint16_t wake_filter_crc16(const std::uint8_t* pattern) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < 128; ++i) {
        for (int b = 0; b < 8; ++b) {
            const bool data = (pattern[i] >> b & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (data != top) {
                crc ^= 0x8005;
            }
        }
    }
    return crc;
}

// Writes the 20-byte filter block. Its first four bytes form the little-endian word that the
// Filter items of L3QE1377Services.cpp take apart, so the two layouts must change together.
void wake_filter_mask(LanAdapterRecord& record) {
    const LanIniSettings& ini = record.work.ini;
    ImageWriter out(record.image);
    const std::size_t at = record.work.bytesUsed;
    out.put16(at, wake_filter_crc16(ini.filterPattern.data()));
    out.put8(at + 2, static_cast<std::uint32_t>(ini.filterPatternOffset));
    // Bit 7 enables the filter and bits 0 and 1 hold the address type: type 2 gives 0x82.
    out.put8(at + 3, 0x80 | (ini.filterAddressType & 3));
    for (std::size_t k = 0; k < 16; ++k) {
        std::uint32_t mask = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            // One mask bit per pattern byte, lowest first. A pattern byte of zero leaves its bit
            // clear: if just bytes 0 and 2 of a group are nonzero, its mask is 0x05.
            mask |= ini.filterPattern[8 * k + i] != 0 ? 1u << i : 0;
        }
        out.put8(at + 4 + k, mask);
    }
    record.work.bytesUsed += kWakeFilterBlock;
}

void append_ltm_belt_block(LanAdapterRecord& record) {
    ImageWriter out(record.image);
    for (std::size_t i = 0; i < record.work.ini.ltmBelt.size(); ++i) {
        out.put32(record.work.bytesUsed + 4 * i, record.work.ini.ltmBelt[i]);
    }
    // Advances by the fixed block length that appendBlock checked and stored, which has room for
    // six 32-bit words.
    record.work.bytesUsed += kLtmBeltBlock;
}

void append_test_bus_block(LanAdapterRecord& record) {
    ImageWriter(record.image).put32(record.work.bytesUsed, record.work.ini.commonTestBus.value_or(0));
    record.work.bytesUsed += kTestBusBlock;
}
