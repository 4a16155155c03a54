/*
 * Gives the configuration image of the QE1377 family a set of named items that can be read and
 * written as text. build_widget_tables spreads the item table over maps for address, mask, size
 * and kind; get_widgets_value looks an item up there and format_usb_widget_value turns its bytes
 * into text, while set_widget_value does the reverse. What address and mask mean depends on the
 * kind, and the wake-up filter items are special cases found by name. Edits to strings and power
 * flags also touch the descriptors, so that the image agrees with itself.
 */
#include "QE1377/L3QE1377Services.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <vector>

#include "QE1377/QE1377Image.h"
#include "lan/LanTables.h"
#include "lan/LanText.h"

namespace {

// The range tests from kNumber to kNibble below take number, flag, word and nibble as neighbouring
// values, with string and descriptor outside them; a new kind must respect that.
constexpr auto kNumber = QE1377_KIND_NUMBER;
constexpr auto kFlag = QE1377_KIND_FLAG;
constexpr auto kWord = QE1377_KIND_WORD;
constexpr auto kNibble = QE1377_KIND_NIBBLE;
// For the five text items the address is that of the length byte, with the pointer byte right
// behind it.
constexpr auto kString = QE1377_KIND_STRING;
// Here the address names a pair's pointer byte, and the mask column is no mask but a byte offset
// into the block: usb2vid has 0x36 and 0x08, the vendor id at byte 8 of the high speed device
// descriptor.
constexpr auto kDescriptor = QE1377_KIND_DESCRIPTOR;

// The item table, in the order the tables are filled. Rows whose names begin SS or HS, or end
// in Addr, Usb2Index or Usb3Index, belong to the string and power bookkeeping, not to the lists.
constexpr QE1377Item kItems[] = {
    {"macaddr",                0x01, 0xFF,       6, kNumber},
    {"enremwakeup",            0x13, 0x2,        1, kFlag},
    {"enselfpower",            0x13, 0x1,        1, kFlag},
    {"enbuspower",             0x13, 0x1,        1, kFlag},
    {"eepromconfigflag0",      0x13, 0xFFFFFFFF, 4, kNumber},
    {"eepromconfigflag1",      0x17, 0xFFFFFFFF, 4, kNumber},
    {"eepromconfigflag2",      0x1B, 0xFFFFFFFF, 4, kNumber},
    {"eepromconfigflag3",      0x1F, 0xFFFFFFFF, 4, kNumber},
    {"eepromconfigflag4",      0x5A, 0xFFFFFFFF, 4, kNumber},
    {"eepromconfigflag5",      0x5E, 0xFFFFFFFF, 4, kNumber},
    {"SSenremwakeup",          0x34, 0x07,       1, kDescriptor},
    {"HSenremwakeup",          0x38, 0x07,       1, kDescriptor},
    {"SSenselfpower",          0x34, 0x07,       1, kDescriptor},
    {"HSenselfpower",          0x38, 0x07,       1, kDescriptor},
    {"SSenbuspower",           0x34, 0x07,       1, kDescriptor},
    {"HSenbuspower",           0x38, 0x07,       1, kDescriptor},
    {"FSmaxpower",             0x3C, 0x08,       1, kDescriptor},
    {"HSmaxpower",             0x38, 0x08,       1, kDescriptor},
    {"SSmaxpower",             0x34, 0x08,       1, kDescriptor},
    {"FSinterruptEPinterval",  0x10, 0xFF,       1, kNumber},
    {"HSinterruptEPinterval",  0x11, 0xFF,       1, kNumber},
    {"SSinterruptEPinterval",  0x12, 0xFF,       1, kNumber},
    {"LED3Enable",             0x0B, 0x8,        1, kFlag},
    {"LED2Enable",             0x0B, 0x4,        1, kFlag},
    {"LED1Enable",             0x0B, 0x2,        1, kFlag},
    {"LED0Enable",             0x0B, 0x1,        1, kFlag},
    {"LED1Function",           0x0C, 0xF0,       1, kNibble},
    {"LED0Function",           0x0C, 0xF,        1, kNibble},
    {"LED3Function",           0x0D, 0xF0,       1, kNibble},
    {"LED2Function",           0x0D, 0xF,        1, kNibble},
    {"LED1Behavior",           0x58, 0xFF,       1, kNumber},
    {"LED2Behavior",           0x59, 0xFF,       1, kNumber},
    {"GPIOEnable",             0x4E, 0xFFF,      2, kWord},
    {"GPIOBuffer",             0x4C, 0xFFF,      2, kWord},
    {"GPIODirection",          0x4A, 0xFFF,      2, kWord},
    {"GPIOData",               0x48, 0xFFF,      2, kWord},
    {"GPIOWake",               0x07, 0xFFF,      2, kWord},
    {"GPIOWakePolarity",       0x0E, 0xFFF,      2, kWord},
    {"GPIOPMEEnable",          0x09, 0x80,       1, kWord},
    {"GPIOPMEConfiguration",   0x09, 0x40,       1, kWord},
    {"GPIOPMELength",          0x09, 0x20,       1, kWord},
    {"GPIOPMEPolarity",        0x09, 0x10,       1, kWord},
    {"GPIOBufferType",         0x09, 0x8,        1, kWord},
    {"GPIOPMEWOLSelect",       0x09, 0x4,        1, kWord},
    {"PMEMagicPacketEnable",   0x09, 0x2,        1, kWord},
    {"PMEPerfectDAEnable",     0x09, 0x1,        1, kWord},
    {"PMEBCPacketEnable",      0x0A, 0x2,        1, kFlag},
    {"GPIOConnectEnable",      0x0A, 0x20,       1, kWord},
    {"GPIOConnectBufferType",  0x0A, 0x40,       1, kWord},
    {"GPIOConnectPolarity",    0x0A, 0x10,       1, kWord},
    {"PMEWUFFEnable",          0x0A, 0x1,        1, kWord},
    {"langid",                 0x23, 0xFF,       2, kNumber},
    {"FilterEnable",           0x3E, 0x80000000, 4, kWord},
    {"FilterAddressType",      0x3E, 0x3000000,  4, kNumber},
    {"FilterPatternOffset",    0x3E, 0xFF0000,   4, kNumber},
    {"FilterCRC16",            0x3E, 0xFFFF,     4, kNumber},
    {"FilterWakeUpConfig",     0x3E, 0x00,       4, kDescriptor},
    {"FilterMaskPattern0",     0x3E, 0x04,       4, kDescriptor},
    {"FilterMaskPattern1",     0x3E, 0x08,       4, kDescriptor},
    {"FilterMaskPattern2",     0x3E, 0x0C,       4, kDescriptor},
    {"FilterMaskPattern3",     0x3E, 0x10,       4, kDescriptor},
    {"usb2vid",                0x36, 0x08,       2, kDescriptor},
    {"usb2pid",                0x36, 0x0A,       2, kDescriptor},
    {"usb2did",                0x36, 0x0C,       2, kDescriptor},
    {"usb3vid",                0x32, 0x08,       2, kDescriptor},
    {"usb3pid",                0x32, 0x0A,       2, kDescriptor},
    {"usb3did",                0x32, 0x0C,       2, kDescriptor},
    {"manufacturer",           0x25, 0xFF,       1, kString},
    {"product",                0x27, 0xFF,       1, kString},
    {"serial",                 0x29, 0xFF,       1, kString},
    {"configstring",           0x2B, 0xFF,       1, kString},
    {"interfacestring",        0x2D, 0xFF,       1, kString},
    {"manufacturerAddr",       0x26, 0xFF,       1, kString},
    {"productAddr",            0x28, 0xFF,       1, kString},
    {"serialAddr",             0x2A, 0xFF,       1, kString},
    {"configstringAddr",       0x2C, 0xFF,       1, kString},
    {"interfacestringAddr",    0x2E, 0xFF,       1, kString},
    {"manufacturerUsb2Index",  0x36, 0x0E,       1, kString},
    {"productUsb2Index",       0x36, 0x0F,       1, kString},
    {"serialUsb2Index",        0x36, 0x10,       1, kString},
    {"manufacturerUsb3Index",  0x32, 0x0E,       1, kString},
    {"productUsb3Index",       0x32, 0x0F,       1, kString},
    {"serialUsb3Index",        0x32, 0x10,       1, kString},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(kItems) == 83);

// Put before the item name in the map keys, as in QE1377_macaddr. findItem and the name
// comparisons work on the bare name.
constexpr std::string_view kPrefix = "QE1377_";

// The five strings as items, in descriptor order.
constexpr std::string_view kStringItems[LAN_STRING_COUNT] = {
    "manufacturer", "product", "serial", "configstring", "interfacestring",
};

// The configuration blocks whose bmAttributes follow the power and wake-up items.
constexpr std::size_t kConfigBlocks[] = {QE1377_PAIR_SS_CONFIG, QE1377_PAIR_HS_CONFIG};

// Exact, case-sensitive search; null when no row has the name.
const QE1377Item* findItem(std::string_view name) {
    const auto row = std::find_if(std::begin(kItems), std::end(kItems),
                                  [name](const QE1377Item& item) { return item.name == name; });
    return row == std::end(kItems) ? nullptr : row;
}

// The four wake-up filter rows with a 32-bit mask address pair 12's pointer byte: their value is
// a field of the first word of the wake-up filter block, never the pointer bytes themselves.
std::optional<std::uint32_t> filterWordMask(std::string_view name, std::uint8_t address) {
    // The full mask is fetched from the table because callers pass theirs in 8 bits, where
    // 0x80000000 would arrive as 0.
    const QE1377Item* item = findItem(name);
    // The address passed in must agree with the row as well, so a filter name combined with
    // another address is handled as an ordinary item.
    if (item == nullptr || item->kind == kDescriptor || item->kind == kString ||
        item->address != QE1377_PAIR_WAKE_FILTER + 1 || address != item->address) {
        return std::nullopt;
    }
    return item->mask;
}

// Goes from the highest byte down, so bytes 07 80 D1 07 yield 0x07D18007. Sizes above 4 would push
// the first bytes out of the result.
std::uint32_t readLittle(const LanImage& image, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = value << 8 | image[at + i];
    }
    return value;
}

// Bytes of the value beyond the size are dropped: 0x12345 in two bytes is stored as 45 23.
void writeLittle(LanImage& image, std::size_t at, std::size_t size, std::uint32_t value) {
    for (std::size_t i = 0; i < size; ++i) {
        image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Shown as signed, so a 32-bit field of all ones reads -1, while a 16-bit one reads 65535.
std::string decimal(std::uint32_t value) {
    return std::to_string(static_cast<std::int32_t>(value));
}

// Configuration flag words show their bytes from the high one down, two digits each, without
// leading zero bytes: 07 80 D1 07 reads 07D18007, 05 00 00 00 reads 05.
std::string flagWordText(std::uint32_t value) {
    // At least one byte is kept, so 0 reads 00. For 0x00018067 the top byte is dropped and three
    // remain, giving 018067.
    int bytes = 4;
    while (bytes > 1 && (value >> (8 * (bytes - 1))) == 0) --bytes;
    std::string text;
    for (int i = bytes - 1; i >= 0; --i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        text += pair;
    }
    return text;
}

bool isFlagWord(std::string_view name) {
    return name.starts_with("eepromconfigflag");
}

// The stored length includes the two header bytes of a USB string descriptor: 14 means 12 bytes of
// text, or 6 characters. A length below 2 would make the subtraction wrap around, hence the early
// return.
std::string stringText(const LanImage& image, std::uint8_t address) {
    const std::size_t length = image[address];
    if (length < 2) {
        return {};
    }
    const auto at = qe1377_block_field(image, address + 1u, 2, length - 2);
    return at ? utf16_to_text(&image[*at], length - 2) : std::string();
}

// The device descriptors that carry string indexes on this chip.
std::vector<std::size_t> indexedDevices(std::uint16_t chipId) {
    switch (chipId) {
    case 0x1377:
    case 0x1374: return {QE1377_PAIR_SS_DEVICE, QE1377_PAIR_HS_DEVICE};
    case 0x1327: return {QE1377_PAIR_HS_DEVICE};
    default: return {};
    }
}

// Setting a string lays all five out again behind the descriptors, so a longer string never runs
// into the next one; a string that does not fit leaves the image as it was.
void setString(LanAdapterRecord& record, std::size_t which, const std::string& value) {
    if (value.size() > QE1377_MAX_STRING) {
        return;
    }
    LanImage& image = record.image;
    // All five are read out before the area is written again, since the new layout may cover their
    // old places.
    LanImageStrings strings = qe1377_read_strings(image);
    // An empty value removes the string instead of storing one without text.
    strings[which] = value.empty() ? std::nullopt : std::optional<std::string>(value);
    // Has to succeed before the indexes change, or a descriptor could name a string that was never
    // stored.
    if (!qe1377_layout_strings(image, strings, qe1377_string_area_start(image), LAN_IMAGE_SIZE)) {
        return;
    }
    if (which > LAN_STRING_SERIAL) {
        return;  // configuration and interface strings have no index in a device descriptor
    }
    // Indexes follow descriptor order, manufacturer 1, product 2 and serial 3, the same numbers
    // the image builder uses. A removed string gets 0, which in USB means none.
    const auto index = static_cast<std::uint8_t>(value.empty() ? 0 : which + 1);
    for (std::size_t device : indexedDevices(record.chipId)) {
        if (const auto at = qe1377_block_field(image, device + 1,
                                               QE1377_DEVICE_INDEX_MANUFACTURER + which, 1)) {
            image[*at] = index;
        }
    }
}

// bmAttributes of both configuration blocks follow the power and remote wake-up items.
void setConfigAttribute(LanImage& image, std::uint8_t bit, bool on) {
    // A block whose field cannot be located is skipped, and the other one is still updated.
    for (std::size_t block : kConfigBlocks) {
        if (const auto at = qe1377_block_field(image, block + 1, QE1377_CONFIG_ATTRIBUTES, 1)) {
            image[*at] = static_cast<std::uint8_t>(on ? image[*at] | bit : image[*at] & ~bit);
        }
    }
}

// The order of the tests matters: zero clears the field whatever its mask, a full mask replaces
// the byte, and a nibble is shifted into place. LED1Function set to 5 puts 0x50 under mask 0xF0
// and keeps the low nibble for LED0Function.
void setByteField(LanImage& image, std::uint8_t address, std::uint8_t mask, std::uint8_t value) {
    std::uint8_t& b = image[address];
    if (value == 0) {
        b &= static_cast<std::uint8_t>(~mask);
    } else if (mask == 0xFF) {
        b = value;
    } else if (mask == 0x0F || mask == 0xF0) {
        const auto field = static_cast<std::uint8_t>((value << lowest_bit_of_byte(mask)) & mask);
        b = static_cast<std::uint8_t>((b & ~mask) | field);
    } else {
        b |= mask;  // a flag: any value other than 0 sets it
    }
}

}  // namespace

// The name list is emptied first, so another family ends up with none. The maps are filled by key,
// so a repeated call overwrites the same entries.
void L3QE1377Services::build_widget_tables(std::uint32_t familyCode) {
    m_widgetNames.clear();
    if (familyCode != LAN_FAMILY_QE1377) {
        return;
    }
    m_widgetNames = lan_widget_names(kQE1377WidgetNameList);
    for (const QE1377Item& item : kItems) {
        const std::string key = std::string(kPrefix) + std::string(item.name);
        m_widgetAddressMap[key] = item.address;
        // The mask of FilterEnable, 0x80000000, turns negative in this signed map; filterWordMask
        // goes back to the unsigned value in the table.
        m_widgetMaskMap[key] = static_cast<std::int32_t>(item.mask);
        m_widgetSizeMap[key] = item.size;
        m_widgetKindMap[key] = item.kind;
    }
}

// Lookups go through the services object held by the record, not through this object's own maps.
// Without one, address, mask, size and kind stay 0. The return value is 1 in either case.
int L3QE1377Services::get_widgets_value(int index, std::string name, std::string& value) {
    value.clear();
    LanAdapterRecord& record = lan_record(index);
    const std::string key = std::string(kPrefix) + name;
    std::int32_t address = 0, mask = 0, size = 0, kind = 0;
    if (L3LanServices* services = record.services.get()) {
        address = lan_widget_lookup(services->get_widget_address_map(), key);
        mask = lan_widget_lookup(services->get_widget_mask_map(), key);
        size = lan_widget_lookup(services->get_widget_size_map(), key);
        kind = lan_widget_lookup(services->get_widget_kind_map(), key);
    }
    // Narrowing to 8 bits shortens wide masks, 0xFFF to 0xFF for instance. Items of two to four
    // bytes are read whole without the mask, and the filter items fetch theirs again.
    value = format_usb_widget_value(record, name, static_cast<std::uint8_t>(size),
                                    static_cast<std::uint8_t>(mask),
                                    static_cast<std::uint8_t>(address), kind);
    return 1;
}

// Strings are handled first, then the filter fields. Those have size 4 and would otherwise reach
// the multi-byte branch, which would show the bytes of the pairs instead of the filter.
std::string L3QE1377Services::format_usb_widget_value(LanAdapterRecord& record, std::string name,
                                                      std::uint8_t size, std::uint8_t mask,
                                                      std::uint8_t address, std::int32_t kind) {
    const LanImage& image = record.image;
    if (kind == kString) {
        return stringText(image, address);
    }
    if (const auto wordMask = filterWordMask(name, address)) {
        const auto at = qe1377_block_field(image, address, 0, 4);
        const std::uint32_t word = at ? readLittle(image, *at, 4) : 0;
        // With the filter word 0x82101234, FilterAddressType gives 0x02000000 >> 24 = 2 and
        // FilterPatternOffset gives 0x10, shown as 16.
        return decimal((word & *wordMask) >> std::countr_zero(*wordMask));
    }
    if (size <= 1) {
        if (kind == kDescriptor) {
            // The mask parameter is the offset inside the block here; a field that cannot be
            // located reads as 0.
            const auto at = qe1377_block_field(image, address, mask, 1);
            return decimal(at ? image[*at] : 0);
        }
        if (kind < kNumber || kind > kNibble) {
            return {};
        }
        // A mask of 0 has no lowest bit to shift by, so it is answered with 0 directly.
        // GPIOPMELength, mask 0x20, shifts by 5 and reads 0 or 1.
        return decimal(mask == 0 ? 0 : (image[address] & mask) >> lowest_bit_of_byte(mask));
    }
    if (size <= 4) {
        if (kind == kDescriptor) {
            const auto at = qe1377_block_field(image, address, mask, size);
            return decimal(at ? readLittle(image, *at, size) : 0);
        }
        const std::uint32_t value = readLittle(image, address, size);
        return isFlagWord(name) ? flagWordText(value) : decimal(value);
    }
    // Of the items larger than 4 bytes only the MAC address has a text form; it sits in bytes 1 to
    // 6, behind the signature byte.
    return name == "macaddr" ? lan_format_mac(&image[1]) : std::string();
}

// Takes the same branches in the same order as format_usb_widget_value, so an item is written
// where it is read. The result is 0 on all paths, also when nothing was stored, so it does not
// tell whether the image changed.
int L3QE1377Services::set_widget_value(LanAdapterRecord& record, std::string name,
                                       std::string value, std::uint8_t size, std::uint8_t mask,
                                       std::uint8_t address, std::int32_t kind) {
    LanImage& image = record.image;
    if (kind == kString) {
        const auto which = std::find(std::begin(kStringItems), std::end(kStringItems), name);
        // The Addr and Index rows are of the string kind too but not in this list, so setting them
        // changes nothing; setString maintains those bytes itself.
        if (which != std::end(kStringItems)) {
            setString(record, static_cast<std::size_t>(which - std::begin(kStringItems)), value);
        }
        return 0;
    }
    if (const auto wordMask = filterWordMask(name, address)) {
        if (const auto at = qe1377_block_field(image, address, 0, 4)) {
            const std::uint32_t field =
                (lan_parse_hex_unsigned(value) << std::countr_zero(*wordMask)) & *wordMask;
            // Reads, changes and writes back the whole word, because enable bit, address type,
            // offset and CRC share it.
            writeLittle(image, *at, 4, (readLittle(image, *at, 4) & ~*wordMask) | field);
        }
        return 0;
    }
    if (size <= 1) {
        // Keeps the low byte of the parsed number, so 0x100 counts as 0 and clears a flag.
        const auto v = static_cast<std::uint8_t>(lan_parse_hex_signed(value));
        if (kind == kDescriptor) {
            if (const auto at = qe1377_block_field(image, address, mask, 1)) {
                image[*at] = v;
            }
        } else if (kind >= kNumber && kind <= kNibble && mask != 0) {
            // Both names stand for bit 0 of byte 0x13, and either one carries over to the
            // self-powered bit of the descriptors.
            if (name == "enselfpower" || name == "enbuspower") {
                setConfigAttribute(image, 0x40, v != 0);
            } else if (name == "enremwakeup") {
                // Remote wake-up is bit 1 in the flag byte but bit 5 in bmAttributes, so the
                // descriptors need a write of their own.
                setConfigAttribute(image, 0x20, v != 0);
            }
            setByteField(image, address, mask, v);
        }
        return 0;
    }
    if (size <= 4) {
        const std::uint32_t v = lan_parse_hex_unsigned(value);
        if (kind == kDescriptor) {
            if (const auto at = qe1377_block_field(image, address, mask, size)) {
                writeLittle(image, *at, size, v);
            }
        } else if (kind >= kNumber && kind <= kNibble) {
            // Replaces all bytes of the item; the mask is not applied, so bits outside it are
            // overwritten as well.
            writeLittle(image, address, size, v);
        }
        return 0;
    }
    if (name == "macaddr") {
        const LanMac mac = lan_parse_mac_groups(value);
        // Byte 0 is left alone, as it holds the signature.
        std::copy(mac.begin(), mac.end(), image.begin() + 1);
    }
    return 0;
}

// Keeps the low byte of each little-endian unit and drops the high one: 48 00 69 00 becomes Hi,
// but characters above U+00FF are not preserved. The count is in bytes, not characters.
std::string utf16_to_text(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; i += 2) {
        text += static_cast<char>(bytes[i]);
    }
    return text;
}
