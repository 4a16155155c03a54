/*
 * Reads and writes the family's configuration items by name, driven by one table that gives each
 * item's place in the running controller and in the configuration image. build_widget_tables
 * spreads the table over one map per property and must run before items are looked up.
 * get_widgets_value takes the register or the image place from those maps, depending on the
 * record's offline mark, and item_text turns what it finds into text. set_widget_value goes the
 * other way but changes only the record's image. The user init entries bypass the table and have
 * their own reader and parser.
 */
#include "QE1677/L3QE1677Services.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <optional>
#include <vector>

#include "lan/LanControlClient.h"
#include "lan/LanRegisterAccess.h"
#include "lan/LanTables.h"
#include "lan/LanText.h"

namespace {

// The register mask and the image mask of a field can sit at different bit positions: L1Latency is
// bits 27 to 29 of its register but bits 4 to 6 of image byte 24. An address must therefore be
// used with the mask of the same view.
struct QE1677Item {
    std::string_view name;
    std::uint16_t registerAddress;  // MAC register, or offset in PCI configuration space
    std::uint32_t registerMask;
    std::uint8_t size;              // bytes (PCI), registers (MAC), or bytes in the image
    std::int32_t kind;              // 0 a whole value; 1 to 3 a field under the mask
    // A masked field lies wholly in this one byte; a whole value starts here and runs on, as
    // subsystemvid does over bytes 11 and 12.
    std::uint8_t imageByte;
    std::uint8_t imageMask;
    std::uint8_t flagByte;          // the load-enable bit, 255 for none
    std::uint8_t flagBit;
};

constexpr std::uint8_t kNoFlag = 255;

// One row per item in the order of the item name list; `userInitentry` has no row.
constexpr QE1677Item kItems[] = {
    {"eepromConfig",           0x0000, 0xFF,       2, 2,  0, 0xFF, 255, 255},
    {"macaddr",                0x0118, 0xFF,       6, 0,  1, 0xFF, 255, 255},
    {"subsystemvid",           0x002C, 0xFF,       2, 0, 11, 0xFF,   7, 0x01},
    {"subsystemid",            0x002E, 0xFF,       2, 0, 13, 0xFF,   7, 0x02},
    {"auxcurrent",             0x0042, 0x01C0,     2, 3, 15, 0x07,   7, 0x04},
    {"pmeSupport",             0x0042, 0xF800,     2, 3, 15, 0xF8,   7, 0x08},
    {"ClkPowerEnable",         0x007C, 0x00040000, 4, 2, 18, 0x80,   8, 0x08},
    {"ASPMControl",            0x070C, 0x40000000, 4, 2, 24, 0x80,  10, 0x10},
    {"L1Latency",              0x070C, 0x38000000, 4, 3, 24, 0x70,  10, 0x08},
    {"L0Latency",              0x070C, 0x07000000, 4, 3, 24, 0x07,  10, 0x04},
    {"LTRSupport",             0x0094, 0x0800,     2, 2, 20, 0x02,   8, 0x80},
    {"OBFFSupport",            0x0094, 0x000C0000, 4, 3, 20, 0x04,   9, 0x01},
    {"L1PMSubstates",          0x0164, 0x10,       1, 2, 21, 0x10,   9, 0x40},
    {"PciPmL1",                0x0164, 0x02,       1, 2, 21, 0x02,   9, 0x08},
    {"PciPmL2",                0x0164, 0x01,       1, 2, 21, 0x01,   9, 0x04},
    {"ASPML2",                 0x0164, 0x04,       1, 2, 21, 0x04,   9, 0x10},
    {"ASPML1",                 0x0164, 0x08,       1, 2, 21, 0x08,   9, 0x20},
    {"LED0Enable",             0x0010, 0x00100000, 4, 1, 29, 0x01, 255, 255},
    {"LED1Enable",             0x0010, 0x00200000, 4, 1, 29, 0x02, 255, 255},
    {"LED2Enable",             0x0010, 0x00400000, 4, 1, 29, 0x04, 255, 255},
    {"LED3Enable",             0x0010, 0x00800000, 4, 1, 29, 0x08, 255, 255},
    {"LED0Function",           0x0018, 0x0F,       1, 3, 31, 0x0F, 255, 255},
    {"LED1Function",           0x0018, 0xF0,       1, 3, 31, 0xF0, 255, 255},
    {"LED2Function",           0x0018, 0x0F00,     2, 3, 30, 0x0F, 255, 255},
    {"LED3Function",           0x0018, 0xF000,     2, 3, 30, 0xF0, 255, 255},
    {"LED0CombineEnable",      0x001C, 0x01,       1, 2, 33, 0x01, 255, 255},
    {"LED1CombineEnable",      0x001C, 0x02,       1, 2, 33, 0x02, 255, 255},
    {"LED2CombineEnable",      0x001C, 0x04,       1, 2, 33, 0x04, 255, 255},
    {"LED3CombineEnable",      0x001C, 0x08,       1, 2, 33, 0x08, 255, 255},
    {"LED0",                   0x001C, 0x20,       1, 2, 33, 0x20, 255, 255},
    {"LED1",                   0x001C, 0x40,       1, 2, 33, 0x40, 255, 255},
    {"LED2",                   0x001C, 0x80,       1, 2, 33, 0x80, 255, 255},
    {"LED3",                   0x001C, 0x0100,     2, 2, 32, 0x01, 255, 255},
    {"LED0Polarity",           0x0010, 0x10000000, 4, 2, 29, 0x10, 255, 255},
    {"LED1Polarity",           0x0010, 0x20000000, 4, 2, 29, 0x20, 255, 255},
    {"LED2Polarity",           0x0010, 0x40000000, 4, 2, 29, 0x40, 255, 255},
    {"LED3Polarity",           0x0010, 0x80000000, 4, 2, 29, 0x80, 255, 255},
    {"LEDActivity",            0x001C, 0x4000,     2, 2, 32, 0x40, 255, 255},
    {"LEDRate",                0x001C, 0x0C00,     2, 2, 32, 0x0C, 255, 255},
    {"LEDPulsing",             0x001C, 0x1000,     2, 2, 32, 0x10, 255, 255},
    {"macSpeedDetect",         0x0100, 0x0800,     2, 2, 27, 0x08, 255, 255},
    {"macConfiguration",       0x0100, 0x06,       1, 3, 27, 0x03, 255, 255},
    {"macDuplexMode",          0x0100, 0x08,       1, 2, 27, 0x04, 255, 255},
    {"macDuplexDetection",     0x0100, 0x1000,     1, 2, 27, 0x10, 255, 255},
    {"macDuplexPolarity",      0x0100, 0x2000,     2, 2, 27, 0x20, 255, 255},
    {"macEEETxClkStopEnable",  0x0100, 0x00040000, 4, 2, 28, 0x01, 255, 255},
    {"macRgmiiTxDelayEnable",  0x0128, 0x02,       1, 2, 28, 0x04, 255, 255},
    {"macRgmiiRxEnable",       0x0128, 0x01,       1, 2, 28, 0x02, 255, 255},
    {"macRefClk25Enable",      0x0010, 0x01000000, 4, 2, 28, 0x10, 255, 255},
    {"macClk125Enable",        0x0010, 0x02000000, 4, 2, 28, 0x20, 255, 255},
    {"macEEEEnable",           0x0100, 0x00020000, 4, 2, 27, 0x80, 255, 255},
};
// A row added or lost without changing this number stops the build; the order and the names are
// not checked.
static_assert(std::size(kItems) == 51);

// The table and the callers' item names carry no prefix, so building the maps and looking up in
// them must both add it.
constexpr std::string_view kPrefix = "QE1677_";

// The items read from PCI configuration space as a field under their mask.
constexpr std::string_view kPciFieldItems[] = {
    "auxcurrent", "pmeSupport", "ClkPowerEnable", "ASPMControl", "L1Latency", "L0Latency",
    "LTRSupport", "OBFFSupport", "L1PMSubstates", "PciPmL1", "PciPmL2", "ASPML2", "ASPML1",
};

// Device reads land in eight words cleared first: a failed read leaves 0.
using ReadBuffer = std::array<std::uint32_t, 8>;

// The byte at the lowest address becomes the lowest byte, whatever the host's order: 34 12 gives
// 0x1234. At most four bytes are taken, and size 0 gives 0.
std::uint32_t littleEndian(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = std::min<std::size_t>(size, 4); i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Through the signed cast a value from 0x80000000 up prints as negative: 0xFFFFFFFF becomes "-1".
std::string decimal(std::uint32_t value) {
    return std::to_string(static_cast<std::int32_t>(value));
}

// The adapter's own family object takes the device reads, with the driver's slot of the adapter.
// A read that fails clears `ok` and leaves 0 where it read nothing.
ReadBuffer readRegisters(LanAdapterRecord& record, std::uint16_t address, std::uint8_t count,
                         bool& ok) {
    ReadBuffer words{};
    // The tests run left to right, so an absent service object or a count above eight words ends
    // here before the read could overrun the buffer. `ok` is cleared but not set, so the caller
    // must start it at true.
    if (!record.services || count > words.size() ||
        !record.services->lan_reg_read(static_cast<int>(record.slot), address, count, words.data())) {
        ok = false;
    }
    return words;
}

ReadBuffer readConfigSpace(LanAdapterRecord& record, std::uint16_t offset, std::uint8_t size,
                           bool& ok) {
    ReadBuffer words{};
    // The limit here is in bytes, 32 in all. A read shorter than four bytes leaves the rest of the
    // first word 0, so a one-byte item such as PciPmL1 can still be masked as a word.
    if (!record.services || size > sizeof words ||
        !record.services->lan_pcie_reg_read(static_cast<int>(record.slot), offset, size,
                                            reinterpret_cast<std::uint8_t*>(words.data()))) {
        ok = false;
    }
    return words;
}

// Keeps a missing key apart from a stored 0.
std::optional<std::int32_t> find(const LanWidgetMap& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<std::int32_t>(found->second);
}

}  // namespace

// Another family code leaves the name list empty but does not touch the maps. A second run for
// this family writes the same keys with the same values.
void L3QE1677Services::build_widget_tables(std::uint32_t familyCode) {
    m_widgetNames.clear();
    if (familyCode != LAN_FAMILY_QE1677) {
        return;
    }
    m_widgetNames = lan_widget_names(kQE1677WidgetNameList);
    for (const QE1677Item& item : kItems) {
        const std::string key = std::string(kPrefix) + std::string(item.name);
        m_widgetAddressMap[key] = item.registerAddress;
        // Only the bit pattern matters: 0x80000000 of LED3Polarity is stored as a negative number,
        // and get_widgets_value casts it back to the same unsigned mask.
        m_widgetMaskMap[key] = static_cast<std::int32_t>(item.registerMask);
        m_widgetSizeMap[key] = item.size;
        m_widgetKindMap[key] = item.kind;
        m_widgetImageByteMap[key] = item.imageByte;
        m_widgetImageMaskMap[key] = item.imageMask;
        m_widgetFlagByteMap[key] = item.flagByte;
        m_widgetFlagBitMap[key] = item.flagBit;
    }
}

// Returns 1 with the item's text in `value`, or 0 when a device read failed. `value` can hold text
// even then, so the caller must go by the result.
int L3QE1677Services::get_widgets_value(int index, std::string name, std::string& value) {
    value.clear();
    LanAdapterRecord& record = lan_record(index);
    const std::string key = std::string(kPrefix) + name;
    std::int32_t kind = 0, size = 0, address = 0, mask = 0;
    if (L3LanServices* services = record.services.get()) {
        kind = lan_widget_lookup(services->get_widget_kind_map(), key);
        size = lan_widget_lookup(services->get_widget_size_map(), key);
        const bool offline = record.offline == 1;
        // Address and mask must come from the same view, the one item_text chooses by the same
        // offline mark: the register mask 0x07000000 of L0Latency laid over a single image byte
        // would always give 0.
        address = lan_widget_lookup(offline ? services->get_widget_image_byte_map()
                                            : services->get_widget_address_map(), key);
        mask = lan_widget_lookup(offline ? services->get_widget_image_mask_map()
                                         : services->get_widget_mask_map(), key);
    }
    bool ok = true;
    value = item_text(record, name, static_cast<std::uint8_t>(size),
                      static_cast<std::uint32_t>(mask), static_cast<std::uint16_t>(address), kind,
                      ok);
    // A value the device did not give is no value: the item list stops there.
    return ok ? 1 : 0;
}

// Gives the same text as get_widgets_value but drops the success mark: after a failed read a field
// shows as "0", which the caller cannot tell from a real 0.
std::string L3QE1677Services::format_pcie_widget_value(LanAdapterRecord& record,
                                                       std::string name, std::uint8_t size,
                                                       std::uint32_t mask,
                                                       std::uint16_t address,
                                                       std::int32_t kind) {
    bool ok = true;
    return item_text(record, name, size, mask, address, kind, ok);
}

// Items with a form of their own are settled by name first; the rest go by kind.
std::string L3QE1677Services::item_text(LanAdapterRecord& record, const std::string& name,
                                        std::uint8_t size, std::uint32_t mask,
                                        std::uint16_t address, std::int32_t kind, bool& ok) {
    const bool offline = record.offline == 1;
    const LanImage& image = record.image;
    if (name == "macaddr") {
        if (offline) {
            return lan_format_mac(&image[1]);
        }
        // The six address bytes come from two registers, so the count is fixed here and the
        // table's size of 6 is not used.
        const ReadBuffer words = readRegisters(record, address, 2, ok);
        return lan_mac_text(words[0], words[1]);
    }
    // The entries have no register view, so they come from the record's image for an online
    // adapter too.
    if (name == "userInitentry") {
        return user_init_text(image);
    }
    if (name == "eepromConfig") {
        // Only a MAC-only EEPROM can say 1, and only the device knows its byte 0, also for an
        // offline record.
        if (record.memoryInUse != LAN_MEMORY_EEPROM_MAC) return "0";
        std::uint8_t byte = 0;
        if (lan_eeprom_read_byte(kQE1677Family, static_cast<int>(record.slot), 0, byte) != 0) {
            ok = false;
            return "0";
        }
        return byte == LAN_SIGNATURE_EEPROM_MAC ? "1" : "0";
    }
    // In the table only eepromConfig has address 0, in both views, and it was answered above. Here
    // 0 means there is no place to read, and the text is empty.
    if (address == 0) {
        return {};
    }
    if (kind == 0) {
        if (offline) {
            return address + size <= LAN_IMAGE_SIZE ? decimal(littleEndian(&image[address], size))
                                                   : std::string("0");
        }
        const ReadBuffer words = readConfigSpace(record, address, size, ok);
        return decimal(littleEndian(reinterpret_cast<const std::uint8_t*>(words.data()), size));
    }
    // The table has no column for the address space, so the name decides it: 0x0164 of ASPML1 is a
    // configuration space offset, 0x0018 of LED0Function a MAC register. A new masked item in
    // configuration space must also be added to kPciFieldItems, or its address would be read as a
    // MAC register.
    const bool pciField = std::find(std::begin(kPciFieldItems), std::end(kPciFieldItems), name) !=
                          std::end(kPciFieldItems);
    std::uint32_t raw = 0;
    if (offline) {
        // `size` belongs to the register view and plays no part for an image field.
        raw = address < LAN_IMAGE_SIZE ? image[address] : 0;
    } else {
        raw = pciField ? readConfigSpace(record, address, size, ok)[0]
                       : readRegisters(record, address, size, ok)[0];
    }
    const int shift = get_mask_shift(mask);
    // Mask 0 is tested first because its shift would be 32, which is undefined for a 32-bit value.
    // For L1Latency a register word of 0x28000000 is shifted by 27 and masked with 7, giving 5;
    // offline, byte 0x50 under mask 0x70 gives 5 as well.
    const std::uint32_t value = mask == 0 ? 0 : ((raw >> shift) & (mask >> shift)) & 0xFF;
    if (pciField || (kind >= 1 && kind <= 3)) {
        return decimal(value);
    }
    return {};
}

// `mask` and `imageByte` must be those of the image view. The result is 0 on every path, whether
// or not the value was stored.
int L3QE1677Services::set_widget_value(LanAdapterRecord& record, std::string name,
                                       std::string value, std::uint8_t size, std::uint8_t mask,
                                       std::uint8_t imageByte, std::int32_t) {
    LanImage& image = record.image;
    const std::string key = std::string(kPrefix) + name;
    L3LanServices* services = record.services.get();

    // Writing an item read from PCI configuration space marks it for loading.
    if (services != nullptr) {
        const auto flagByte = find(services->get_widget_flag_byte_map(), key);
        const auto flagBit = find(services->get_widget_flag_bit_map(), key);
        // The flag is set before the value is looked at and is not cleared here: writing 0 to
        // ASPML2 still sets bit 0x10 of byte 9. Items marked 255, such as the LED settings, skip
        // this.
        if (flagByte && flagBit && *flagByte != kNoFlag && *flagBit != kNoFlag &&
            *flagByte >= 0 && static_cast<std::size_t>(*flagByte) < LAN_IMAGE_SIZE) {
            image[static_cast<std::size_t>(*flagByte)] |= static_cast<std::uint8_t>(*flagBit);
        }
    }

    if (name == "subsystemvid" || name == "subsystemid") {
        if (services == nullptr) return 0;
        // The position comes from the map here, not from `imageByte`.
        const std::int32_t at = lan_widget_lookup(services->get_widget_image_byte_map(), key);
        if (lan_widget_lookup(services->get_widget_image_mask_map(), key) == 0xFF && at >= 0 &&
            static_cast<std::size_t>(at) + size <= LAN_IMAGE_SIZE) {
            const std::uint32_t number = lan_parse_hex_unsigned(value);
            for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) {
                // The low byte goes first, the order in which littleEndian reads it back: 0x1234
                // for subsystemvid puts 0x34 in byte 11 and 0x12 in byte 12.
                image[static_cast<std::size_t>(at) + i] = static_cast<std::uint8_t>(number >> (8 * i));
            }
        }
        return 0;
    }
    if (name == "macaddr") {
        const LanMac mac = lan_parse_mac_groups(value);
        const std::size_t count = std::min<std::size_t>(size, mac.size());
        // An address that would run past the end of the image is left out whole rather than cut.
        if (imageByte + count <= LAN_IMAGE_SIZE) {
            std::copy(mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(count),
                      image.begin() + imageByte);
        }
        return 0;
    }
    const auto v = static_cast<std::uint8_t>(lan_parse_hex_signed(value));
    const int shift = lowest_bit_of_byte(mask);
    // Masking after the shift keeps a value that is too wide from spilling into neighbouring
    // fields: under mask 0x70, 5 becomes 0x50, while 9 becomes 0x90 and is cut to 0x10. The next
    // step clears the old field and keeps the byte's other bits.
    const auto field = static_cast<std::uint8_t>((v << shift) & mask);
    image[imageByte] = static_cast<std::uint8_t>((image[imageByte] & ~mask) | field);
    return 0;
}

// Counts the zero bits below the lowest set bit: 0x0800 gives 11. Mask 0 gives 32, so the caller
// must test for it before shifting.
int L3QE1677Services::get_mask_shift(std::uint32_t mask) {
    return std::countr_zero(mask);
}

// Walks the area byte by byte over zeros and takes six bytes as an entry at the first byte that is
// not zero. With byte 38 zero and byte 39 set, the first entry starts "START_OFFSET+27", the
// offset being hexadecimal.
std::string user_init_text(const LanImage& image) {
    std::string text;
    // The last possible start, 506, keeps image[at + 5] at 511, the final byte of the image.
    for (std::size_t at = QE1677_USER_INIT_FIRST; at <= QE1677_USER_INIT_LAST;) {
        if (image[at] == 0) {
            ++at;
            continue;
        }
        char entry[64];
        std::snprintf(entry, sizeof entry, "START_OFFSET+%02X+%02X+%02X+%02X+%02X+%02X+%02x",
                      static_cast<unsigned>(at), image[at], image[at + 1], image[at + 2],
                      image[at + 3], image[at + 4], image[at + 5]);
        text += text.empty() ? entry : std::string("+") + entry;
        at += QE1677_USER_INIT_ENTRY;
    }
    return text;
}

// Works in two passes, first parsing every entry and then storing, so that a bad offset in a later
// entry leaves the image unchanged. A text without "+" holds no entry and counts as success.
bool set_user_init_entries(LanAdapterRecord& record, std::string_view text) {
    if (text.find('+') == std::string_view::npos) {
        return true;
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        // For the last part `plus` is npos, and substr cuts the oversized count at the end of the
        // text.
        parts.push_back(text.substr(start, plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    struct Entry {
        std::size_t offset;
        std::array<std::uint8_t, QE1677_USER_INIT_ENTRY> bytes;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] != "START_OFFSET") continue;
        // An entry needs eight parts: the marker, the offset and six bytes. A shorter one ends the
        // parsing without an error, and the complete entries before it are still stored.
        if (i + 1 + QE1677_USER_INIT_ENTRY >= parts.size()) break;  // an entry cut short
        Entry entry{static_cast<std::uint16_t>(lan_parse_hex_unsigned(parts[i + 1])), {}};
        if (entry.offset < QE1677_USER_INIT_FIRST || entry.offset > QE1677_USER_INIT_LAST) {
            return false;
        }
        for (std::size_t b = 0; b < entry.bytes.size(); ++b) {
            entry.bytes[b] = static_cast<std::uint8_t>(lan_parse_hex_unsigned(parts[i + 2 + b]));
        }
        entries.push_back(entry);
        // Skips the offset and the six bytes; the loop's own step then moves past the marker to
        // the next entry.
        i += 1 + QE1677_USER_INIT_ENTRY;
    }
    // Offsets are at most 506 by now, so six bytes always fit. Where entries overlap, the later
    // one in the text wins.
    for (const Entry& entry : entries) {
        std::copy(entry.bytes.begin(), entry.bytes.end(), record.image.begin() + entry.offset);
    }
    return true;
}
