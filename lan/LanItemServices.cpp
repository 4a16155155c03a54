/*
 * Reads, changes, previews and verifies an adapter's named configuration values by way of the
 * image held in its record. A read fills the image from the memory in use and looks each name up
 * in it. A change goes the other way: lan_apply_items puts the values into the image, then
 * lan_store_items_image writes it to a file and, outside a preview, into the selected EEPROM or
 * OTP. These steps share the record's image, its imageLoaded flag and the mode text that marks a
 * preview. Values can also be read from an image file with no device, using record 0.
 */
#include "lan/LanItemServices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "hub/access/Log.h"
#include "hub/services/FileHelpers.h"
#include "lan/ImageSignature.h"
#include "lan/LanErrors.h"
#include "lan/LanFamilyServices.h"
#include "lan/LanMemory.h"
#include "lan/LanRegisterAccess.h"
#include "lan/LanText.h"
#include "platform/Files.h"

namespace {

bool is_pcie(const LanFamilyRow& family) {
    return family.familyCode == LAN_FAMILY_QE1677;
}

// Checks the range only. Callers also compare the record's family code before they touch the
// device.
bool valid_index(int index) {
    return index >= 0 && index < LAN_MAX_ADAPTERS;
}

constexpr char kConfigurationFile[] = "bLANConfig.bin";
constexpr char kPreview[] = "PREVIEW";

std::string configuration_path() {
    return GetCurrentDirWithSlash() + kConfigurationFile;
}

bool previewing(const LanAdapterRecord& record) {
    // The comparison takes in the terminating zero, so the marker fills all 8 bytes of the mode
    // text. Any other content, such as the 0xFF fill left after a preview, means real programming.
    return std::memcmp(record.work.modeText.data(), kPreview, sizeof kPreview) == 0;
}

// The items whose values are texts rather than numbers.
constexpr std::string_view kQE1377TextItems[] = {
    "manufacturer", "product", "serial", "configstring", "interfacestring", "macaddr",
};
constexpr std::string_view kQE1677TextItems[] = {"macaddr"};

bool text_item(const LanFamilyRow& family, std::string_view name) {
    // Generic because the two lists are arrays of different lengths.
    const auto contains = [name](const auto& items) {
        return std::find(std::begin(items), std::end(items), name) != std::end(items);
    };
    return is_pcie(family) ? contains(kQE1677TextItems) : contains(kQE1377TextItems);
}

// The QE1377 configuration flag words read out as hexadecimal digits without a prefix.
bool hexadecimal_item(const LanFamilyRow& family, std::string_view name) {
    // The prefix is 16 characters long, so the digit stands at index 16: eepromconfigflag0 to
    // eepromconfigflag5 match, eepromconfigflag6 does not. The length test comes first and keeps
    // name[16] in range.
    return !is_pcie(family) && name.size() == 17 && name.starts_with("eepromconfigflag") &&
           name[16] >= '0' && name[16] <= '5';
}

}  // namespace

// Picks the source from memoryInUse and, for OTP, from otpImage, which must be 1 or 2. Any other
// state gives false, as does a failed read. The block reads return 0 on success, hence the
// comparisons. imageLoaded is left to the caller.
bool lan_read_device_image(const LanFamilyRow& family, int index) {
    LanAdapterRecord& record = lan_record(index);
    LanImage& image = record.image;
    const bool eeprom = record.memoryInUse == LAN_MEMORY_EEPROM ||
                        (record.memoryInUse == LAN_MEMORY_EEPROM_MAC && family.macOnlyEeprom);
    if (eeprom) {
        return lan_eeprom_read_block(family, index, 0, LAN_IMAGE_SIZE, image.data()) == 0;
    }
    if (record.memoryInUse != LAN_MEMORY_OTP) return false;
    if (record.otpImage == 1) {
        return lan_otp_read_once(family, index, 0, LAN_IMAGE_SIZE, image.data()) == 0;
    }
    return record.otpImage == 2 && lan_otp_read_second_image(family, index, image) == 0;
}

bool lan_item_lists_match(const char* operation, const std::vector<std::string>& names,
                          const std::vector<std::string>& values) {
    // Names and values are paired by position, so lists of unequal length would make the item loop
    // read past the shorter one.
    if (names.size() == values.size()) return true;
    LogMessage(0, "%s : %zu item names but %zu values", operation, names.size(), values.size());
    return false;
}

// Values are appended in the order of the names, without clearing the vector first, so callers
// should pass an empty one. On QE1677 the first failed name ends the loop and adds no value; on
// QE1377 the loop goes on and still adds an entry, which keeps positions aligned. An empty name
// list returns 0.
int LanFamilyServices::get_widgets_values(int index, const std::vector<std::string>& names,
                                          std::vector<std::string>& values) {
    const LanFamilyRow& family = this->family();
    LogMessage(3, "get_widgets_values() : serviced by iterating through get_widgets_value");
    if (!valid_index(index)) return 0;
    LanAdapterRecord& record = lan_record(index);
    if (record.familyCode != family.familyCode) return 0;
    LanMemoryOperation operation(record);
    if (!lan_read_device_image(family, index)) return 0;
    // While this is set, set_widgets_values and preview_set_widgets_values start from this image
    // instead of reading the device again.
    record.imageLoaded = 1;
    int result = 0;
    for (const std::string& name : names) {
        std::string value;
        result = get_widgets_value(index, name, value);
        if (result == 0 && is_pcie(family)) {
            LogMessage(0, "get_widgets_values : Failed to obtain value");
            break;
        }
        values.push_back(value);
    }
    return result;
}

int LanFamilyServices::set_widgets_values(int index, const std::vector<std::string>& names,
                                          const std::vector<std::string>& values) {
    const LanFamilyRow& family = this->family();
    const std::string path = configuration_path();
    LogMessage(3, "set_widgets_values(), lan index : %d", index);
    if (!valid_index(index) || !lan_item_lists_match("set_widgets_values", names, values)) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    if (record.familyCode != family.familyCode) return 0;
    LanMemoryOperation operation(record);
    if (record.imageLoaded == 0 && !lan_read_device_image(family, index)) return 0;
    const int programmed = program_widgets_values(index, names, values, 1, path);
    // Cleared on success and failure alike: the image may now hold changed values, so the next
    // call has to fetch the device's content afresh.
    record.imageLoaded = 0;
    if (!programmed) return 0;
    // The outcome of the reset becomes the result, so a 0 from here does not mean that the memory
    // was left unwritten.
    return reset_device(index);
}

int LanFamilyServices::preview_set_widgets_values(int index, const std::vector<std::string>& names,
                                                  const std::vector<std::string>& values) {
    const LanFamilyRow& family = this->family();
    if (!valid_index(index)) return 0;
    LanAdapterRecord& record = lan_record(index);
    std::array<char, 8>& mode = record.work.modeText;
    // Set before programming starts, because lan_store_items_image looks at this marker to stop
    // once the file is written.
    std::memcpy(mode.data(), kPreview, sizeof kPreview);
    const std::string path = configuration_path();
    LogMessage(3, "preview_set_widgets_values(), lan index : %d", index);
    int result = 0;
    if (record.familyCode == family.familyCode &&
        lan_item_lists_match("preview_set_widgets_values", names, values)) {
        LanMemoryOperation operation(record);
        if (record.imageLoaded != 0 || lan_read_device_image(family, index)) {
            result = program_widgets_values(index, names, values, 1, path);
        }
    }
    // Every path after the marker was set has to come through here, which is why failures above
    // only leave result at 0 instead of returning. A marker left behind would make a later
    // lan_store_items_image report success without programming the device.
    mode.fill(static_cast<char>(0xFF));
    return result;
}

// Applies the items to the image only; storing it is a separate step. False means that the index,
// the list lengths or the signature check refused the request before any item was written.
bool lan_apply_items(L3LanServices& self, int index, const std::vector<std::string>& names,
                     const std::vector<std::string>& values, int program, LanOwnItem ownItem) {
    if (!valid_index(index) || !lan_item_lists_match("program_widgets_values", names, values)) {
        return false;
    }
    LanAdapterRecord& record = lan_record(index);
    // The lookup tables come from the adapter's own family object when it has one, while the
    // signature check and the item writes go through self.
    L3LanServices& own = record.services ? *record.services : self;
    const bool pcie = record.familyCode == LAN_FAMILY_QE1677;
    // Copies: the item writes below may build the tables of the object again.
    const LanWidgetMap places = pcie ? own.get_widget_image_byte_map() : own.get_widget_address_map();
    const LanWidgetMap masks = pcie ? own.get_widget_image_mask_map() : own.get_widget_mask_map();
    const LanWidgetMap sizes = own.get_widget_size_map();
    const LanWidgetMap kinds = own.get_widget_kind_map();
    if (!self.check_image_signature(index, program)) {
        LogMessage(3, "Programming failed %x", record.lastError);
        return false;
    }
    const std::string prefix = pcie ? "QE1677_" : "QE1377_";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The callback has first say on each item; returning true means it has dealt with the item
        // and the table-driven write is skipped.
        if (ownItem != nullptr && ownItem(record, names[i], values[i])) continue;
        const std::string key = prefix + names[i];
        // Size, mask and place are narrowed to one byte each, so table entries must stay within 0
        // to 255.
        self.set_widget_value(record, names[i], values[i],
                              static_cast<std::uint8_t>(lan_widget_lookup(sizes, key)),
                              static_cast<std::uint8_t>(lan_widget_lookup(masks, key)),
                              static_cast<std::uint8_t>(lan_widget_lookup(places, key)),
                              lan_widget_lookup(kinds, key));
    }
    return true;
}

// The file comes first, and failing to write it keeps the device untouched. A selection that is
// neither a usable EEPROM nor OTP also ends in success with just the file written.
int lan_store_items_image(const LanFamilyRow& family, int index, int program,
                          const std::string& path) {
    LanAdapterRecord& record = lan_record(index);
    const LanImage& image = record.image;
    const std::uint32_t used = record.work.bytesUsed;
    // Length bytes may add up to more than the image holds: the file never reads past it.
    const std::size_t fileBytes = std::min<std::size_t>(used, LAN_IMAGE_SIZE);
    if (!WriteBinfile(path, std::span<const std::uint8_t>(image.data(), fileBytes))) {
        LogMessage(0, "Configuration file generation failed");
        return 0;
    }
    LogMessage(0, "Configuration file generation success");
    if (program != 1 || previewing(record)) return 1;

    const LanMemoryType selection = record.memorySelection;
    if (selection == LAN_MEMORY_EEPROM ||
        (selection == LAN_MEMORY_EEPROM_MAC && family.macOnlyEeprom)) {
        if (used > record.eepromSize) {
            LogMessage(0, "The size of binary image is greater than available EEPROM size\n");
            record.lastError = LAN_ERROR_IMAGE_TOO_LARGE;
            return 0;
        }
        // Writes the full EEPROM size rather than the used bytes, so the image must hold valid
        // content up to eepromSize, beyond the part the items occupy.
        const LanLastError code = lan_eeprom_write_block(
            family, index, static_cast<std::uint16_t>(record.eepromSize), image.data());
        // Noted before the result is examined, since a failed write may already have changed part
        // of the memory.
        lan_memory_written(record, LAN_MEMORY_EEPROM);
        record.lastError = code;
        if (code != 0) {
            LogMessage(0, "EEPROM Write block Failed, error: 0x%x", code);
            return 0;
        }
        return 1;
    }
    if (selection != LAN_MEMORY_OTP) return 1;
    const std::uint32_t start = record.otpWriteStart;
    // Byte 0 is the signature and is written separately, so the data block is one byte shorter:
    // 100 used bytes give 99, taken from image[1] on.
    const std::uint32_t length = used - 1;
    // With used at 0 the length above wraps round, so that case is refused first. A start of 0
    // would put data on the signature byte. Testing start against the capacity before subtracting
    // avoids another wrap. With capacity 1024 and start 513 there is room for 511 bytes: 512 used
    // bytes fit, 513 do not.
    if (used == 0 || start == 0 || start > record.work.capacity ||
        length > record.work.capacity - start) {
        LogMessage(0, "The size of binary image is greater than available OTP size\n");
        record.lastError = LAN_ERROR_IMAGE_TOO_LARGE;
        return 0;
    }
    // The data first: until the signature byte is programmed the device still loads what it
    // loaded before, so a write that fails half-way leaves no new signature over broken data.
    lan_memory_written(record, LAN_MEMORY_OTP);
    LanLastError code = lan_otp_write_block(family, index, static_cast<std::uint16_t>(start),
                                            static_cast<std::uint16_t>(length), &image[1]);
    record.lastError = code;
    if (code != 0) {
        LogMessage(0, "Failed to program device OTP offset %d, size = %d\n", static_cast<int>(start),
                   static_cast<int>(length));
        return 0;
    }
    code = lan_otp_write_block(family, index, 0, 1, &image[0]);
    record.lastError = code;
    if (code != 0) {
        LogMessage(0, "Failed to program device OTP offset 0 (Signature byte). Error: %d\n",
                   static_cast<int>(code));
        return 0;
    }
    return 1;
}

// The error code tells whether the adapter has an EEPROM to fall back on, a size of 0 meaning
// none. Returns 0 so that a caller can return the call directly.
int lan_refuse_otp_full(LanAdapterRecord& record) {
    LogMessage(0, "No free bytes in OTP");
    record.lastError = record.eepromSize == 0 ? LAN_ERROR_OTP_FULL : LAN_ERROR_OTP_FULL_EEPROM;
    return 0;
}

int lan_refuse_otp_signature(LanAdapterRecord& record) {
    LogMessage(0, "Invalid signature in OTP");
    record.lastError =
        record.eepromSize == 0 ? LAN_ERROR_OTP_SIGNATURE : LAN_ERROR_OTP_SIGNATURE_EEPROM;
    return 0;
}

// An empty text becomes NULL so that it stays visible between commas. Numbers come out in one form
// whatever their input base: the hexadecimal digits 1f give 0x1f. The text flag takes precedence
// over the hexadecimal one.
std::string lan_verify_value(std::string_view value, bool stringItem, bool hexadecimal) {
    if (stringItem) return value.empty() ? std::string("NULL") : std::string(value);
    const std::uint32_t number =
        hexadecimal ? lan_parse_hex_unsigned(value) : lan_parse_number_unsigned(value);
    // The longest result is 0xffffffff, 10 characters and the terminating zero.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", number);
    return text;
}

// The result mirrors the input, with one value and a comma for each name, in the same order. It is
// cleared once the adapter proves ready and stays empty on a later failure.
int LanFamilyServices::VerifyWidgetValues(int index, const std::string& names,
                                          std::string& result) {
    const LanFamilyRow& family = this->family();
    if (!lan_adapter_ready(family, index, "VerifyWidgetValues Failed : Invalid Driver handle",
                           "VerifyWidgetValues Failed : Invalid lan adapter index ")) {
        return 0;
    }
    const bool pcie = is_pcie(family);
    LogMessage(3, pcie ? "VerifyWidgetValues : PCIE index %d" : "VerifyWidgetValues : lan index %d",
               index);
    result.clear();
    // Every name ends with a comma; what follows the last one is no name.
    std::vector<std::string> list;
    // For example, "macaddr,serial,x" yields macaddr and serial. A string without a comma yields
    // no names, and get_widgets_values then returns 0, so the verification fails.
    for (std::size_t start = 0, comma; (comma = names.find(',', start)) != std::string::npos;
         start = comma + 1) {
        list.push_back(names.substr(start, comma - start));
    }
    LanAdapterRecord& record = lan_record(index);
    if (pcie) build_widget_tables(record.familyCode);
    std::vector<std::string> values;
    if (get_widgets_values(index, list, values) == 0) {
        LogMessage(0, pcie ? "VerifyWidgetValues : Failed pcie index %d"
                           : "VerifyWidgetValues : Failed lan index %d",
                   index);
        return 0;
    }
    if (pcie) {
        bool failed = false;
        for (const std::string& name : list) {
            // A lookup of 0 counts as an unknown name, so no QE1677 item can have address 0 in
            // this map. The loop runs to the end to log each invalid name before failing.
            if (lan_widget_lookup(get_widget_address_map(), "QE1677_" + name) == 0) {
                LogMessage(0, "VerifyWidgetValues : Invalid parameter, pcie index %d", index);
                failed = true;
            }
        }
        if (failed) {
            LogMessage(0, "VerifyWidgetValues : Failed, lan index %d", index);
            return 0;
        }
    }
    for (std::size_t i = 0; i < list.size() && i < values.size(); ++i) {
        result += lan_verify_value(values[i], text_item(family, list[i]),
                                   hexadecimal_item(family, list[i]));
        result += ",";
    }
    LogMessage(0, "VerifyWidgetValues : Passed, lan index %d", index);
    return 1;
}

// Index 0 serves as the work record for both the load and the lookups, so no adapter index is
// asked for. The SKU matters only when the path is empty.
int LanFamilyServices::offline_get_widgets_values(std::string sku,
                                                  const std::vector<std::string>& names,
                                                  std::vector<std::string>& values,
                                                  const std::string& path) {
    if (path.empty()) {
        // The SKU becomes part of a file name below, so its form is checked first; that also keeps
        // path separators out of it.
        if (!lan_default_image_sku(sku)) {
            LogMessage(0, "offline_get_widgets_values: Failed to load default value");
            return 0;
        }
        std::string file(sku);
        // Default images have lower-case names: QE1377 leads to qe1377.bin in the UI directory.
        std::transform(file.begin(), file.end(), file.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        const std::string defaults = plat::joinPath(GetCurrentDirWithSlash() + "UI", file + ".bin");
        if (!load_input_file(0, 1, LAN_MEMORY_EEPROM, defaults)) {
            LogMessage(0, "offline_get_widgets_values: Failed to load default value");
            return 0;
        }
    } else if (!load_input_file(0, 1, LAN_MEMORY_EEPROM, path)) {
        LogMessage(0, "offline_get_widgets_values: Failed to load given Input file %s", path.c_str());
        return 0;
    }
    // Starts at 1, so an empty name list succeeds once the file is loaded, unlike in
    // get_widgets_values.
    int result = 1;
    for (const std::string& name : names) {
        std::string value;
        result = get_widgets_value(0, name, value);
        values.push_back(value);
    }
    return result;
}

// Accepts a capital QE and four hexadecimal digits of either case: QE1377 passes, qe1377 and QE137
// do not. The length test comes first, so the iterator two places in is valid.
bool lan_default_image_sku(std::string_view sku) {
    return sku.size() == 6 && sku.starts_with("QE") &&
           std::all_of(sku.begin() + 2, sku.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}
