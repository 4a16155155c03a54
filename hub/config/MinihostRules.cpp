/*
 * Converts minihost rules between their "+"-separated text and the entries in hub memory. Writing
 * finds the item's row in kTables, splits and checks the whole text, and only then adds the count
 * and the entries, so a refused text leaves the records untouched. Reading goes from each table's
 * count byte to its entries and formats them as lines. Both directions spell out the byte order of
 * an entry separately, so a layout change must be made in both. minihost_rule_records dereferences
 * the looked-up row, so its name must be one that is_minihost_rule_item accepts.
 */
#include "hub/config/MinihostRules.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "hub/access/Log.h"
#include "hub/config/HubTables.h"
#include "hub/config/ItemErrors.h"

namespace {

struct RuleTable {
    std::string_view item;
    const char* start;  // key of the table
    const char* count;  // key of the count byte
    std::size_t fields;  // per rule, the index included
    std::uint32_t entrySize;
    std::uint32_t room;  // entries the table has before the next one begins
};

// The field counts must stay different from row to row, because minihost_rule_records picks the
// byte layout of an entry by them.
constexpr RuleTable kTables[] = {
    {"minihost_vidpidrule", "VIDPIDRules", "VIDPIDIndex", 5, 6, 20},
    {"minihost_vidpidmaskrule", "VIDPIDMaskRules", "VIDPIDMaskIndex", 6, 10, 10},
    {"minihost_deviceclassrule", "DeviceClassRules", "DeviceClassIndex", 4, 3, 8},
};

const RuleTable* table_of(std::string_view name) {
    for (const RuleTable& table : kTables) {
        if (table.item == name) return &table;
    }
    return nullptr;
}

// A letter in base 10 gives -1 like any other non-digit, so field_value reads the index "1A" as 1.
int digit(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Leading blanks, for base 16 an optional "0x", then digits up to the first other character, as
// an unsigned 32-bit number; nothing without a digit or beyond 32 bits.
std::optional<std::uint32_t> field_value(std::string_view field, unsigned base) {
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    // The prefix is skipped only when a hex digit follows. A bare "0x" therefore reads as 0 and
    // stops at the "x" instead of failing for lack of digits.
    if (base == 16 && field.size() - i > 2 && field[i] == '0' &&
        (field[i + 1] == 'x' || field[i + 1] == 'X') && digit(field[i + 2], 16) >= 0) {
        i += 2;
    }
    std::uint64_t value = 0;
    const std::size_t first = i;
    for (; i < field.size() && digit(field[i], base) >= 0; ++i) {
        value = value * base + static_cast<unsigned>(digit(field[i], base));
        // Leaving here keeps `value` within 32 bits before each multiplication, so the 64-bit sum
        // cannot overflow.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (i == first) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Keeps empty fields, so n separators always give n + 1 fields; field_value refuses the empty ones
// later.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t plus = text.find('+'); plus != std::string_view::npos;
         plus = text.find('+', start)) {
        fields.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
}

std::uint8_t lo(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
// Both casts drop the higher bits: 0x1234 gives 0x34 from lo and 0x12 from hi. Shifting first lets
// lo pick the upper bytes of a 32-bit mask.
std::uint8_t hi(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }

// Always returns false, so that a check can record the error, log it and leave in one statement.
bool invalid(const ItemCall& call) {
    call.record.lastError = item_error::kRawWritesUnreadable;
    LogMessage(1, "Invalid minihost rule text");
    return false;
}

std::string mode_name(std::uint8_t byte) {
    // Only the low three bits select the name, which keeps the index within 0 to 7 for whatever
    // byte the hub returns; 0x0A names mode 2.
    return std::string(kPortConnectionModeNames[byte & 7]);
}

}  // namespace

bool is_minihost_rule_item(std::string_view name) {
    return table_of(name) != nullptr;
}

bool minihost_rule_records(const ItemCall& call, ConfigRecordArray& records,
                           std::string_view name, std::string_view text) {
    const RuleTable& table = *table_of(name);
    if (text.find('+') == std::string_view::npos) return invalid(call);
    const std::vector<std::string_view> fields = split_fields(text);
    // The first field is the count and belongs to no rule. Two rules of five fields need 11 fields
    // in all: (11 - 1) % 5 is 0.
    if ((fields.size() - 1) % table.fields != 0) return invalid(call);

    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // With five fields per rule, the fields 1, 6, 11 and so on are rule indexes. Only these
        // are decimal; the count is hexadecimal like the rest, so "10" means ten as an index but
        // 16 as the count.
        const bool index = i > 0 && (i - 1) % table.fields == 0;
        const std::optional<std::uint32_t> value = field_value(fields[i], index ? 10 : 16);
        if (!value) return invalid(call);
        // The lower bound keeps `f[0] - 1` below from wrapping, the upper one keeps the entry
        // inside its table.
        if (index && (*value < 1 || *value > table.room)) return invalid(call);
        values.push_back(*value);
    }
    if (values[0] > table.room) return invalid(call);

    const std::uint16_t mask = call.W(name);
    records.write(call.A(table.count), {lo(values[0])}, mask);
    for (std::size_t g = 1; g < values.size(); g += table.fields) {
        const std::uint32_t* f = &values[g];
        // Indexes start at 1, so rule 3 of a table with 6-byte entries lies 12 bytes past the
        // start. The place depends on the index alone, not on the order of the rules in the text.
        const std::uint32_t address = call.A(table.start) + table.entrySize * (f[0] - 1);
        std::vector<std::uint8_t> bytes;
        if (table.fields == 5) {  // index, VID, PID, mode, rule ID
            // Low bytes come first, the PID before the VID and the rule ID before the mode, unlike
            // in the text. VID 1234 and PID 5678 begin the entry as 78 56 34 12.
            bytes = {lo(f[2]), hi(f[2]), lo(f[1]), hi(f[1]), lo(f[4]), lo(f[3] & 7)};
        } else if (table.fields == 6) {  // index, VID, PID, mask, mode, rule ID
            // The mask leads the entry, lowest byte first: 11223344 is stored as 44 33 22 11.
            bytes = {lo(f[3]), hi(f[3]), lo(f[3] >> 16), lo(f[3] >> 24), lo(f[2]), hi(f[2]),
                     lo(f[1]), hi(f[1]), lo(f[5]), lo(f[4] & 7)};
        } else {  // index, class, mode, rule ID
            bytes = {lo(f[1]), lo(f[3]), lo(f[2] & 7)};
        }
        records.add(address, mask, kConfigWrite, static_cast<std::uint8_t>(bytes.size()),
                    bytes.data());
    }
    return true;
}

bool read_minihost_rules(const ItemCall& call, std::string& text) {
    char line[256];
    std::uint8_t count = 0;
    // Shared by all three loops and sized for the largest entry, the 10 bytes of a mask rule.
    std::uint8_t e[10] = {};

    if (!call.readByte(call.A("VIDPIDIndex"), count)) return false;
    // A count of 0 or beyond the table is no error: the section is left out, heading included, and
    // reading goes on with the next table.
    if (count >= 1 && count <= 20) {
        text += "VID PID Rules:\n";
        for (int i = 1; i <= count; ++i) {
            if (!call.readLogged(call.A("VIDPIDRules") + 6 * (i - 1), e, 6)) return false;
            // Undoes the byte order of the write, so the bytes 34 12 print as 0x1234. The string
            // from mode_name lives until the end of this statement, which keeps its c_str() valid
            // for the call.
            std::snprintf(line, sizeof line,
                          "Rule Index:%d,VID:0x%02X%02X, PID:0x%02X%02X, Connection type:%s, "
                          "Rule Id:0x%02X\n",
                          i, e[3], e[2], e[1], e[0], mode_name(e[5]).c_str(), e[4]);
            text += line;
        }
        text += "\n";
    }

    if (!call.readByte(call.A("VIDPIDMaskIndex"), count)) return false;
    if (count >= 1 && count <= 10) {
        text += "VID PID Mask Rules:\n";
        for (int i = 1; i <= count; ++i) {
            if (!call.readLogged(call.A("VIDPIDMaskRules") + 10 * (i - 1), e, 10)) return false;
            std::snprintf(line, sizeof line,
                          "Rule Index:%d, VID:0x%02X%02X, PID:0x%02X%02X, VIDPID "
                          "Mask:0x%02X%02X%02X%02X, Connection type:%s, Rule Id:0x%02X\n",
                          i, e[7], e[6], e[5], e[4], e[3], e[2], e[1], e[0],
                          mode_name(e[9]).c_str(), e[8]);
            text += line;
        }
        text += "\n";
    }

    if (!call.readByte(call.A("DeviceClassIndex"), count)) return false;
    if (count >= 1 && count <= 5) {
        text += "Device Class Rules:\n";
        for (int i = 1; i <= count; ++i) {
            if (!call.readLogged(call.A("DeviceClassRules") + 3 * (i - 1), e, 3)) return false;
            const std::string name = call.host.GetUsbClassName(e[0]);
            // A class without a name is shown by its code, so the rule can still be identified.
            if (name.empty()) {
                std::snprintf(line, sizeof line,
                              "RuleIndex:%d, Device Class:Unknown (%02X), Connection type:%s, "
                              "Rule Id:0x%02X\n",
                              i, e[0], mode_name(e[2]).c_str(), e[1]);
            } else {
                std::snprintf(line, sizeof line,
                              "RuleIndex:%d, Device Class:%s, Connection type:%s, Rule Id:0x%02X\n",
                              i, name.c_str(), mode_name(e[2]).c_str(), e[1]);
            }
            text += line;
        }
    }
    return true;
}
