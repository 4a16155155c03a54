// The widget services of the hub service API: programming widget values (from lists or a flat
// JSON file), reading them back, the verification text, and the string widgets of a
// configuration file.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/HubRecord.h"
#include "hub/access/Log.h"
#include "hub/config/ItemErrors.h"
#include "hub/config/QH21XXDefaultBlock.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/FlatJson.h"
#include "hub/services/L3Services.h"
#include "hub/services/OtpBinConfig.h"
#include "hub/services/ServicesHelp.h"

namespace {

// Carries widget names and values between callers, the family helper of a hub and files, as two
// parallel lists in which equal positions belong together. program_json_file tidies the JSON pairs
// and hands them to set_widgets_values, which calls the helper with the path of bConfig.cfg and
// then programs the hub from that path. VerifyWidgetValues splits its name text and builds on
// get_widgets_values; both need a record in state kHubOpen. LoadConfigFile starts from a file
// instead and passes its blocks to UpdateHubString. A zero result means failure, and several
// failures leave a reason in the record's lastError.
constexpr HubErrorCode kNotOpen = 3;
constexpr HubErrorCode kJsonUnreadable = 0x1011;
constexpr std::size_t kMostJsonBytes = 8192;
constexpr std::size_t kMostConfigFileBytes = 8192;

// String widgets: their JSON values keep their blanks.
constexpr std::array<std::string_view, 23> kJsonStringWidgets = {
    "xdataprogram",      "manufacturer",      "product",           "serial",
    "hce_manufacturer",  "hce_product",       "hce_serial",        "hce1_manufacturer",
    "hce1_product",      "hce1_string5",      "hce1_macaddr",      "hce1_string3",
    "hce2_manufacturer", "hce2_product",      "hce2_string5",      "hce2_macaddr",
    "hce2_string3",      "usb3manufacturer",  "usb3product",       "usb3serial",
    "secondary_manufacturer", "secondary_product", "secondary_serial",
};

// Widgets the verification text gives as they read; every other widget is a number there.
constexpr std::array<std::string_view, 32> kVerifyTextWidgets = {
    "manufacturer",      "product",           "serial",            "hce_manufacturer",
    "hce_product",       "hce_serial",        "usb3manufacturer",  "usb3product",
    "usb3serial",        "secondary_manufacturer", "secondary_product", "secondary_serial",
    "hce1_manufacturer", "hce1_product",      "hce1_string5",      "hce1_macaddr",
    "hce1_string3",      "hce2_manufacturer", "hce2_product",      "hce2_string5",
    "hce2_macaddr",      "hce2_string3",      "minihostrulesconfigured", "usb3uuid",
    "secondary_usb2uuid", "usb2uuid",         "port1type",         "port2type",
    "port3type",         "port4type",         "port5type",         "port6type",
};

// Compares whole names and minds case, so "Serial" is not found though "serial" is listed. N lets
// one search serve both tables in spite of their different lengths.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Works on its own copy and drops spaces and tabs wherever they stand, not just at the ends: " 0x
// 10" becomes "0x10". Line breaks stay.
std::string without_blanks(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
    return text;
}

// A number as the verification reads it: "0x" hexadecimal, a leading 0 octal, else decimal, up
// to the first character that is no digit of its base; unsigned 32-bit, too large gives
// 0xFFFFFFFF.
std::uint32_t verify_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned base = 10;
    // Here i is at most text.size(), so substr cannot throw, and an empty or blank text stays
    // decimal and ends as 0. The hexadecimal prefix is skipped, while an octal text keeps its
    // leading 0, which adds nothing to the value.
    if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // A character that is no digit leaves digit equal to base and so ends the loop below, as
        // does a digit too large for the base. "0x1F" gives 1 * 16 + 15 = 31; "019" is octal and
        // stops at the 9 with the value 1.
        unsigned digit = base;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        if (digit >= base) break;
        // The 64-bit product cannot wrap, since value is at most 0xFFFFFFFF before it and base at
        // most 16. Once the ceiling is reached, further digits keep it there.
        value = std::min<std::uint64_t>(value * base + digit, 0xFFFF'FFFFULL);
    }
    return static_cast<std::uint32_t>(value);
}

// The index check of the widget services: below the hub count, else the operation's line and
// last error 3 on the record when the index names one.
bool valid_index(std::uint8_t hub, const char* operation) {
    if (hub < g_hubServices.m_hubCount) return true;
    LogMessage(0, "%s : Invalid hub index %d,Total Hubs were found %d", operation, hub,
               g_hubServices.m_hubCount);
    if (HubRecord* record = RecordOf(hub)) record->lastError = kNotOpen;
    return false;
}

// Started with a stored checksum, the result is 0 exactly when that checksum equals the XOR of the
// block: for the bytes 0x12 and 0x34 the checksum is 0x26, and 0x26 ^ 0x12 ^ 0x34 is 0. An empty
// block gives the start value back.
std::uint8_t block_xor(std::uint8_t checksum, std::span<const std::uint8_t> block) {
    for (const std::uint8_t b : block) checksum ^= b;
    return checksum;
}

}  // namespace

std::int32_t L3Services::program_json_file(const std::string& path, std::uint8_t hub) {
    if (IsDevIDIsValid(hub) == 0) return 0;
    HubRecord& record = *RecordOf(hub);
    std::vector<std::uint8_t> buffer(kMostJsonBytes);
    std::uint32_t count = 0;
    if (ReadBinfile(path, buffer, count) == 0) {
        LogMessage(1, "Load binary file failed %d\n", 1);
        record.lastError = kJsonUnreadable;
        return 0;
    }
    const std::string_view whole(reinterpret_cast<const char*>(buffer.data()), count);
    // The text ends at the first zero byte; without one, find gives npos and substr keeps the
    // count bytes that were read. A file that begins with a zero byte therefore counts as empty.
    const std::string_view text = whole.substr(0, whole.find('\0'));
    if (text.empty()) {
        LogMessage(1, "Json File is Empty...!");
        record.lastError = item_error::kTooManyRecords;
        return 0;
    }
    const std::optional<std::vector<FlatJsonPair>> pairs = ReadFlatJson(text);
    if (!pairs) {
        LogMessage(1, "Json File is not valid...!");
        record.lastError = kJsonUnreadable;
        return 0;
    }
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const FlatJsonPair& pair : *pairs) {
        names.push_back(without_blanks(pair.name));
        // The lookup uses the name already freed of blanks, so "ser ial" is still recognised as
        // serial and its value keeps its spaces. One push to each list per pair keeps the
        // positions matched, and a repeated name is passed on in the order ReadFlatJson gave.
        values.push_back(listed(kJsonStringWidgets, names.back()) ? pair.value
                                                                   : without_blanks(pair.value));
    }
    return set_widgets_values(hub, names, values);
}

std::int32_t L3Services::set_widgets_values(std::uint8_t hub,
                                            const std::vector<std::string>& names,
                                            const std::vector<std::string>& values) {
    if (!valid_index(hub, "set_widgets_values")) return 0;
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        record.lastError = kNotOpen;
        return 0;
    }
    record.realDevice = 1;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    const std::string path = GetCurrentDirWithSlash() + "bConfig.cfg";
    std::int32_t result = helper->program_widgets_values(hub, names, values, 1, path);
    // Programming reads the path the helper was just given, so the helper has to come first, and
    // its failure skips this step. With widgetFileOnly set the step is skipped as well, and the
    // helper's own result is returned.
    if (result != 0 && record.widgetFileOnly == 0) {
        result = ProgramConfigBlockFromFile(path, hub);
        LogMessage(0, result != 0 ? "otp config block programmed successfully\n"
                                  : "otp config block programmed failed\n");
    }
    // Reached after success and failure alike, since nothing returns between the helper call and
    // here. The pointer is cleared with the delete so that the member does not keep naming an
    // object that was given up.
    DeleteOtpBinConfig(m_pOtpBinConfig);
    m_pOtpBinConfig = nullptr;
    return result;
}

std::int32_t L3Services::get_widgets_values(const std::vector<std::string>& names,
                                            std::vector<std::string>& values, std::uint8_t hub) {
    LogMessage(3, "get_widgets_values() : serviced by iterating through get_widgets_value");
    if (!valid_index(hub, "get_widgets_values")) return 0;
    HubRecord& record = *RecordOf(hub);
    record.realDevice = 1;
    if (record.state != kHubOpen) {
        record.lastError = kNotOpen;
        return 0;
    }
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    std::string value;
    for (const std::string& name : names) {
        // The first widget that cannot be read ends the call. The list is appended to and not
        // cleared, so it keeps the values read before the failure, and a caller that pairs values
        // with names by position has to pass it empty.
        if (helper->read_widget_values(hub, name, value) == 0) {
            LogMessage(0, "get_widgets_values : Failed to obtain value");
            return 0;
        }
        values.push_back(value);
    }
    return 1;
}

void L3Services::get_widget_names(std::vector<std::string>& names) {
    names.insert(names.end(), m_widgetNameList.begin(), m_widgetNameList.end());
}

std::int32_t L3Services::VerifyWidgetValues(std::string& text, std::uint8_t hub,
                                            const std::string& namesText) {
    if (!valid_index(hub, "VerifyWidgetValues")) return 0;
    HubRecord& record = *RecordOf(hub);
    if (record.state != kHubOpen) {
        LogMessage(0, "VerifyWidgetValues : hub index %d, Device was not opened", hub);
        record.lastError = kNotOpen;
        return 0;
    }
    LogMessage(3, "VerifyWidgetValues : hub index %d", hub);
    // Cleared only after the hub checks, so an invalid or closed hub leaves the caller's text as
    // it was, while a failed read leaves it empty.
    text.clear();
    // Every name is followed by ","; a text after the last "," is no name.
    std::vector<std::string> names;
    // "a,b," gives a and b, but "a,b" gives only a. An empty name between two commas is kept and
    // passed on to the read.
    for (std::size_t start = 0, comma; (comma = namesText.find(',', start)) != std::string::npos;
         start = comma + 1) {
        names.push_back(namesText.substr(start, comma - start));
    }
    std::vector<std::string> values;
    if (get_widgets_values(names, values, hub) == 0) {
        LogMessage(0, "VerifyWidgetValues : Failed hub index %d", hub);
        return 0;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (listed(kVerifyTextWidgets, names[i])) {
            text += values[i].empty() ? "NULL" : values[i];
        } else {
            // Sixteen bytes hold the longest result, "0xffffffff" and its closing zero. The value
            // "10" is written as 0xa and "010" as 0x8; an empty value becomes 0x0, not the NULL
            // used for text widgets.
            char number[16];
            std::snprintf(number, sizeof number, "0x%x", verify_number(values[i]));
            text += number;
        }
        text += ',';
    }
    LogMessage(0, "VerifyWidgetValues : Passed, hub index %d", hub);
    return 1;
}

std::int32_t L3Services::LoadConfigFile(std::uint8_t hub, const std::string& path,
                                        std::vector<std::string>& names,
                                        std::vector<std::string>& values) {
    return LoadConfigFile(values, path, hub, 1, names);
}

std::int32_t L3Services::LoadConfigFile(std::vector<std::string>& values, const std::string& path,
                                        std::uint32_t hubOrFamily, std::int32_t hubFlag,
                                        std::vector<std::string>& names) {
    const bool ofHub = hubFlag != 0;
    // The index is tested before it is narrowed to 8 bits, because 256 would turn into 0. With
    // hubFlag 0 the number is a family: it goes on unchanged, and record 0 only has to exist,
    // since nothing here reads or changes it.
    if (ofHub && hubOrFamily >= kMaxHubs) return 0;
    const std::uint8_t hub = ofHub ? static_cast<std::uint8_t>(hubOrFamily) : 0;
    HubRecord* const record = RecordOf(hub);
    CHubClassVirtual* const hubs = GetHubInstance();
    if (record == nullptr || hubs == nullptr) return 0;
    if (ofHub) record->defaultMatch = 0;
    LogMessage(0, "Loading Configuration from Input file %s", path.c_str());
    // One byte more than a file may hold, so a longer file is told apart.
    std::vector<std::uint8_t> bytes(kMostConfigFileBytes + 1);
    std::uint32_t size = 0;
    if (ReadBinfile(path, bytes, size) == 0) {
        LogMessage(0, "Could not Read Input file %s", path.c_str());
        return 0;
    }
    if (size == 0 || size > kMostConfigFileBytes) {
        LogMessage(0, "Invalid file size");
        return 0;
    }
    bytes.resize(size);
    // The size alone decides the form. 2048 or 8192 bytes are walked as an area with index
    // records; any other size is taken as one block, so a 300-byte file is passed on with offset 0
    // and length 300.
    if (size != 2048 && size != 8192) {
        hubs->UpdateHubString(hubOrFamily, hubFlag, 0, size, bytes.data(), names, values);
        return 1;
    }

    // A whole configuration area image. On QH21XX the stored blocks are compared with the
    // family's default block.
    std::vector<std::uint8_t> defaultBlock;
    // The default block is loaded before the walk, so when its file cannot be read the call fails
    // before a name or value has been handed over.
    const bool compare = ofHub && size == 8192 && record->familyCode == kFamilyQH21XX;
    if (compare) {
        const std::string defaultPath = default_block_path(GetCurrentDirWithSlash());
        defaultBlock.resize(kMostDefaultBlockBytes);
        std::uint32_t n = 0;
        if (ReadBinfile(defaultPath, defaultBlock, n) == 0) {
            LogMessage(0, "Could not Read Input file %s", defaultPath.c_str());
            return 0;
        }
        defaultBlock.resize(n);
    }
    int number = 0;
    const int walked = walk_idx_records(bytes, [&](const IdxRecordView& idx) {
        const int current = number++;
        // A record without a block, or with a checksum that does not match, is logged and passed
        // over; returning true lets the walk go on. The number was advanced before this test, so
        // bad records count in the logged numbering too.
        if (!idx.block || block_xor(idx.checksum, *idx.block) != 0) {
            LogMessage(0, "Record %d : Checksum Invalid", current);
            return true;
        }
        hubs->UpdateHubString(hubOrFamily, hubFlag, idx.offset, idx.length, bytes.data(), names,
                              values);
        // Once a block has matched, defaultMatch stays 1 and later blocks are not compared. A
        // block shorter than the default one is not compared at all.
        if (compare && record->defaultMatch == 0 && idx.length >= defaultBlock.size()) {
            record->defaultMatch = holds_default_block(*idx.block, defaultBlock) ? 1 : 0;
        }
        return true;
    });
    return walked > 0 ? 1 : 0;
}
