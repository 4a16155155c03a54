// The string descriptor records of the families with 16-bit addresses: the primary strings, the
// USB3 strings and the hub controller's strings become write records of a configuration, and a
// controller string is read back from its chain of descriptors.
//
// A string of an area is kept (already stored where it goes: its place is passed over), given
// (written at the running address), moved (not given, but an earlier string of its area changed:
// read back and written again behind it) or left (nothing before it changed).

#include <cstdio>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/config/ItemCall.h"
#include "hub/config/ItemErrors.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FamilyItemHost.h"
#include "hub/services/L3Services.h"

namespace {

constexpr const char* kTooLong = "Total string size crossed maximum size";
// A descriptor's length byte counts 2 + 2 per character.
constexpr std::size_t kMostCharacters = 126;
// QH9207 stores the bare characters: 2 per character.
constexpr std::size_t kMostBareCharacters = 127;
// Counted in characters over the three strings of a set, not in bytes, and used for the primary
// strings and the USB3 strings alike. Three strings of 30 pass; one character more is refused.
constexpr std::size_t kMostPrimaryTotal = 90;
constexpr std::size_t kMostControllerTotal = 60;
// The primary strings of QH21XX and QH23XX lie from 0x4329 up to the USB3 strings at 0x4400.
constexpr std::uint16_t kPrimaryStringsStart = 0x4329;
// The end is exclusive: an offset of 0x43FF still counts as inside the area, 0x4400 does not.
constexpr std::uint16_t kPrimaryStringsEnd = 0x4400;

// These index both the record's stringSets and the rows of kStringNames, so the two must keep the
// same order.
constexpr std::size_t kPrimary = 0;
constexpr std::size_t kController = 1;
constexpr std::size_t kUsb3 = 2;

// The names are passed to read_widget_values as they stand. The USB3 row also builds longer keys,
// such as "usb3productaddr", and the controller row is what UpdateUDCString compares its name
// with.
constexpr const char* kStringNames[3][3] = {
    {"manufacturer", "product", "serial"},
    {"hce_manufacturer", "hce_product", "hce_serial"},
    {"usb3manufacturer", "usb3product", "usb3serial"},
};

// Refuses a set whose given strings would not fit their records, before any record is made.
bool givenStringsFit(HubRecord& record, std::size_t set, std::size_t most) {
    // Strings that are not given are not measured here, so a long text left in the set does not
    // stop the build.
    const StringDescriptorSet& strings = record.stringSets[set];
    for (int s = 0; s < 3; ++s) {
        if (strings.given[s] != 0 && strings.strings[s].size() > most) {
            LogMessage(1, "%s", kTooLong);
            record.lastError = item_error::kTooManyRecords;
            return false;
        }
    }
    return true;
}

// Called once the records are built: on a refusal the records and the advanced counter stay
// behind, and the caller must go by the result 0.
bool totalFits(HubRecord& record, std::size_t total, std::size_t most) {
    if (total <= most) return true;
    LogMessage(1, "%s", kTooLong);
    record.lastError = item_error::kTooManyRecords;
    return false;
}

// Each byte of the text becomes the low half of a 16-bit unit with a zero high half. Nothing is
// decoded, so a byte above 0x7F goes out as the code point of the same number.
std::vector<std::uint8_t> codeUnits(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (const char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// The length byte is what limits a text: 126 characters give 254, while 127 would give 256 and
// wrap to 0. "AB" becomes 06 03 41 00 42 00, and an empty text the bare header 02 03.
std::vector<std::uint8_t> descriptor(const std::string& text) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 * text.size() + 2), 0x03};
    const std::vector<std::uint8_t> units = codeUnits(text);
    bytes.insert(bytes.end(), units.begin(), units.end());
    return bytes;
}

// Fills the record the counter names and moves the counter to the next free one; the caller's
// array must have room. The byte count is passed as one byte, so a record can carry at most 255
// bytes.
void add(std::int32_t& counter, ConfigWriteRecord* records, std::uint32_t address,
         std::uint16_t mask, const std::vector<std::uint8_t>& bytes) {
    fill_config_record(records[counter++], address, mask, kConfigWrite,
                       static_cast<std::uint8_t>(bytes.size()), bytes.data(),
                       bytes.empty() ? 0 : bytes[0]);
}

// Rounds up to a multiple of 4 and keeps 16 bits: 0x4412 becomes 0x4414, and 0x4414 stays.
std::uint16_t roundUp4(std::uint32_t address) {
    return static_cast<std::uint16_t>((address + 3) & ~3u);
}

// When a primary string was given: the "stringdesc" bit, set while any of the three has text,
// written into the record the counter names, which is left on it.
void enableRecord(const ItemCall& call, const StringDescriptorSet& set, std::int32_t counter,
                  ConfigWriteRecord* records) {
    // The builders also set the given flag of a string they move, so a kept string with a moved
    // one behind it gets this record too. With no flag set, the slot is left unfilled.
    if (set.given[0] == 0 && set.given[1] == 0 && set.given[2] == 0) return;
    const bool any = !set.strings[0].empty() || !set.strings[1].empty() || !set.strings[2].empty();
    fill_config_record(records[counter], call.A("stringdesc"), call.W("stringdesc"),
                       any ? kConfigSetBits : kConfigClearBits, 1, nullptr, call.M("stringdesc"));
}

}  // namespace

// Lays the three strings back to back from 0x3016 as bare characters. A given string takes two
// records, its text and its length; a moved one takes its text alone, since its length has not
// changed. The result is 1, or 0 when a text is too long or a read fails, and records added before
// a failed read stay in the array.
std::int32_t CHubQH9207ServicesHelp::UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                                     ConfigWriteRecord* records) {
    // The hub index must have a record, since the result is dereferenced at once.
    HubRecord& record = *RecordOf(hub);
    if (!givenStringsFit(record, kPrimary, kMostBareCharacters)) return 0;
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "CHubQH9207ServicesHelp::UpdateHubString");
    StringDescriptorSet& set = record.stringSets[kPrimary];
    static constexpr const char* kLengthKeys[3] = {"manufacturerlen", "productlen", "seriallen"};
    // The bytes read are dropped. The loop makes a hub that cannot be read end the build here,
    // before the counter has moved.
    for (const char* key : kLengthKeys) {
        std::uint8_t unused = 0;
        if (!call.read(call.A(key), &unused, 1)) {
            LogMessage(3, "UpdateHubString(),Addr : %04x XDATA Read Failed;", call.A(key));
            return 0;
        }
    }
    std::uint16_t running = 0x3016;
    bool changed = false;
    for (int s = 0; s < 3; ++s) {
        std::string& text = set.strings[s];
        // Just the manufacturer and the product can be kept; for the serial the given flag alone
        // decides.
        const bool kept = s < 2 && set.kept[s] != 0;
        if (kept) {
            // The flag is used up here, so it covers one build and the next one handles the string
            // afresh.
            set.kept[s] = 0;
        } else if (set.given[s] != 0) {
            // 127 characters make 254 bytes, which still fits the record's one-byte count. An
            // empty text adds a record without bytes, and the length record below then carries 0.
            add(counter, records, running, 0xFF, codeUnits(text));
            // The length is stored in characters, not bytes: "ABC" stores 3 although it fills 6
            // bytes.
            add(counter, records, call.A(kLengthKeys[s]), call.W(kLengthKeys[s]),
                {static_cast<std::uint8_t>(text.size())});
        } else {
            // The text is read even when the string stays in place, because its length is needed
            // to find where the next one starts.
            if (read_widget_values(hub, kStringNames[kPrimary][s], text) == 0) return 0;
            set.currentLength[s] = static_cast<std::uint32_t>(text.size());
            if (changed) {
                add(counter, records, running, 0xFF, codeUnits(text));
                // Marks the string as rewritten, which enableRecord and the line below both go by.
                set.given[s] = 1;
            }
        }
        // A kept string counts as a change although it adds no record: the strings behind it may
        // have to move, so they are written again.
        changed = changed || kept || set.given[s] != 0;
        // A three-character manufacturer at 0x3016 puts the product at 0x301C.
        running = static_cast<std::uint16_t>(running + 2 * text.size());
    }
    // Must come last: it fills the next free slot without advancing, so the counter ends on the
    // last record instead of one past it.
    enableRecord(call, set, counter, records);
    return 1;
}

std::int32_t CHubQH21XXServicesHelp::UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                                     ConfigWriteRecord* records) {
    return UpdateUsb3HubString(counter, records, hub) != 0 ? 1 : 0;
}

std::int32_t CHubQH23XXServicesHelp::UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                                     ConfigWriteRecord* records) {
    return UpdateUsb3HubString(counter, records, hub) != 0 ? 1 : 0;
}

// Lays full descriptors one after the other and keeps the running address in step with each of the
// four states a string can be in. A given string takes five records, a moved one the last three of
// them. With "Hub" given as manufacturer, its 8-byte descriptor goes to 0x4329 and the product
// starts at 0x4331.
std::int32_t ServicesHelp::UpdateUsb3HubString(std::int32_t& counter, ConfigWriteRecord* records,
                                               std::uint8_t hub) {
    HubRecord& record = *RecordOf(hub);
    if (!givenStringsFit(record, kPrimary, kMostCharacters)) return 0;
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "ServicesHelp::UpdateUsb3HubString");
    StringDescriptorSet& set = record.stringSets[kPrimary];
    static constexpr const char* kLengthKeys[3] = {"manufacturerlen", "productlen", "seriallen"};
    static constexpr const char* kOffsetKeys[3] = {"manufactureroffset", "productoffset",
                                                   "serialoffset"};
    static constexpr std::uint32_t kLocations[3] = {0x426D, 0x4273, 0x4279};
    static constexpr std::uint32_t kEnables[3] = {0x3013, 0x3014, 0x3015};
    std::uint16_t current[3] = {};
    // The stored lengths are read before any record is added, so a failure here leaves the counter
    // alone. They are descriptor lengths in bytes, high byte first: 00 12 means 18 bytes, or 8
    // characters.
    for (int s = 0; s < 3; ++s) {
        std::uint8_t word[2] = {};
        if (!call.readLogged(call.A(kLengthKeys[s]), word, 2)) return 0;
        current[s] = static_cast<std::uint16_t>(word[0] << 8 | word[1]);
    }
    std::uint16_t running = kPrimaryStringsStart;
    std::size_t total = 0;
    bool changed = false;
    // Records 3 to 5 of a string: its length, its place and its descriptor there.
    const auto place = [&](int s) {
        const std::string& text = set.strings[s];
        const auto length = static_cast<std::uint8_t>(2 * text.size() + 2);
        const std::uint16_t mask = s == 0 ? 0xFF : call.W(kLengthKeys[s]);
        // Length and place are both stored high byte first. The high length byte can be a fixed 0
        // because 126 characters come to 254.
        add(counter, records, call.A(kLengthKeys[s]), 0xFF, {0x00, length});
        // The place must be recorded before the running address moves on, since both this record
        // and the descriptor use it.
        add(counter, records, call.A(kOffsetKeys[s]), 0xFF,
            {static_cast<std::uint8_t>(running >> 8), static_cast<std::uint8_t>(running)});
        add(counter, records, running, mask, descriptor(text));
        running = static_cast<std::uint16_t>(running + length);
        total += text.size();
    };
    for (int s = 0; s < 3; ++s) {
        const std::string& text = set.strings[s];
        if (s < 2 && set.kept[s] != 0) {
            set.kept[s] = 0;
            // Steps over the descriptor that is already stored, header included, and adds no
            // record. Its characters still count towards the total.
            running = static_cast<std::uint16_t>(running + ((2 * text.size() + 2) & 0xFF));
            total += text.size();
            changed = true;
        } else if (set.given[s] != 0) {
            const auto index = static_cast<std::uint8_t>(s + 1);
            add(counter, records, kLocations[s], 0xFF, {0x01, static_cast<std::uint8_t>(6 + index)});
            // The strings are numbered 1 to 3. An empty text gets 0, which in USB descriptors
            // means that there is no such string, yet its two-byte descriptor is still placed
            // below.
            add(counter, records, kEnables[s], 0xFF,
                {static_cast<std::uint8_t>(text.empty() ? 0 : index)});
            place(s);
            changed = true;
        } else if (changed) {
            // Reads into the set itself, so the place step below picks up the hub's text through
            // the same reference. The location and enable records are not repeated, as moving a
            // string changes neither.
            if (read_widget_values(hub, kStringNames[kPrimary][s], set.strings[s]) == 0) return 0;
            set.currentLength[s] = static_cast<std::uint32_t>(set.strings[s].size());
            place(s);
            set.given[s] = 1;
        } else if (s == 0 && record.familyCode == kFamilyQH23XX) {
            // The product follows the manufacturer, wherever the hub put it.
            std::uint8_t word[2] = {};
            if (!call.readLogged(call.A("productoffset"), word, 2)) return 0;
            running = static_cast<std::uint16_t>(word[0] << 8 | word[1]);
            // An empty string table reads 0: that, or any place outside the string area, is no
            // address to write a descriptor at.
            if (running < kPrimaryStringsStart || running >= kPrimaryStringsEnd) {
                LogMessage(1, "Invalid product string offset 0x%04x", running);
                record.lastError = item_error::kTooManyRecords;
                return 0;
            }
        } else {
            // The stored length is enough to pass over a string that stays, so its text is not
            // read and does not enter the total.
            running = static_cast<std::uint16_t>(running + current[s]);
        }
    }
    enableRecord(call, set, counter, records);
    return totalFits(record, total, kMostPrimaryTotal) ? 1 : 0;
}

// Works through the same four states as the primary strings, but starts where the hub already has
// the manufacturer and aligns each descriptor to 4 bytes. There is no common enable record at the
// end, so the counter is left on the first unused slot.
std::int32_t ServicesHelp::UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                            ConfigWriteRecord* records) {
    HubRecord& record = *RecordOf(hub);
    if (!givenStringsFit(record, kUsb3, kMostCharacters)) return 0;
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "ServicesHelp::UpdateHub3String");
    StringDescriptorSet& set = record.stringSets[kUsb3];
    // Size and offset (from 0x4400) of each string, little-endian, at the family's own place.
    const std::uint32_t table = call.A("usb3manufacturersize");
    // Six 16-bit words, size then offset for each string: word(1) is the manufacturer's offset and
    // word(2 * s) the size of string s. These are low byte first, unlike the primary strings'
    // lengths.
    std::uint8_t bytes[12] = {};
    if (!call.read(table, bytes, sizeof bytes)) {
        LogMessage(3, "UpdateHubString(),Addr : %04x XDATA Read Failed;", table);
        return 0;
    }
    const auto word = [&](int k) { return static_cast<std::uint16_t>(bytes[2 * k] | bytes[2 * k + 1] << 8); };
    // QH21XX numbers its USB3 strings 2, 3 and 4; the other families number them 1, 2 and 3.
    const std::uint8_t firstIndex = record.familyCode == kFamilyQH21XX ? 2 : 1;
    std::uint16_t running = static_cast<std::uint16_t>(0x4400 + word(1));
    std::size_t total = 0;
    bool changed = false;
    // A given string passes withIndex and takes four records. A moved one takes three, because its
    // number stays the same.
    const auto place = [&](int s, const std::string& text, bool withIndex) {
        const std::string name = kStringNames[kUsb3][s];
        // The table stores distances from 0x4400, so an address of 0x440C is written as 0C 00.
        const auto offset = static_cast<std::uint16_t>(running - 0x4400);
        add(counter, records, call.A(name + "addr"), call.W(name + "addr"),
            {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8)});
        if (withIndex) {
            add(counter, records, call.A(name + "enable"), call.W(name + "enable"),
                {static_cast<std::uint8_t>(text.empty() ? 0 : firstIndex + s)});
        }
        const auto length = static_cast<std::uint16_t>(2 * text.size() + 2);
        add(counter, records, call.A(name + "size"), call.W(name + "size"),
            {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
        add(counter, records, running, 0xFF, descriptor(text));
        // "Acme" at 0x4400 takes 10 bytes, and the next descriptor starts at 0x440C instead of
        // 0x440A.
        running = roundUp4(running + length);
        total += text.size();
    };
    for (int s = 0; s < 3; ++s) {
        const std::string& text = set.strings[s];
        if (s < 2 && set.kept[s] != 0) {
            set.kept[s] = 0;
            // Uses the same rounding as place, so the next string lands where it would if this one
            // had been written now.
            running = roundUp4(running + 2 * text.size() + 2);
            total += text.size();
            changed = true;
        } else if (set.given[s] != 0) {
            place(s, text, true);
            changed = true;
        } else if (changed) {
            // Read into a text of its own: the set keeps what the caller put there.
            std::string current;
            if (read_widget_values(hub, kStringNames[kUsb3][s], current) == 0) return 0;
            place(s, current, false);
            // Marks the string as rewritten, although its text in the set may differ from the one
            // just placed.
            set.given[s] = 1;
        } else {
            running = roundUp4(running + word(2 * s));
        }
    }
    return totalFits(record, total, kMostPrimaryTotal) ? 1 : 0;
}

// Rebuilds the controller's strings as a chain without gaps and gives each string its position as
// index. With an empty product given, the manufacturer gets 1, the product 0 and the serial 2. No
// kept flag is looked at here, and the counter ends on the first unused slot.
std::int32_t ServicesHelp::BuildUDCStringRecords(std::int32_t& counter, ConfigWriteRecord* records,
                                                 std::uint8_t hub) {
    HubRecord& record = *RecordOf(hub);
    if (!givenStringsFit(record, kController, kMostCharacters)) return 0;
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "ServicesHelp::BuildUDCStringRecords");
    StringDescriptorSet& set = record.stringSets[kController];
    static constexpr const char* kIndexKeys[3] = {"manufacturerDes", "productDes", "serialDes"};
    // The strings follow the language descriptor one after the other; each string's index byte
    // is its position in that chain.
    std::uint16_t running = 0x4198;
    std::uint8_t position = 0;
    std::size_t total = 0;
    for (int s = 0; s < 3; ++s) {
        std::string& text = set.strings[s];
        const bool given = set.given[s] != 0;
        // A string that is not given is read into the set, so after a successful build the set
        // holds the hub's own text for it.
        if (!given && read_widget_values(hub, kStringNames[kController][s], text) == 0) return 0;
        if (given && text.empty()) {
            // An empty given string has its index cleared and takes no room, so the next string
            // moves up into its place.
            add(counter, records, call.A(kIndexKeys[s]), 0xFF, {0x00});
            continue;
        }
        // The hub has no such string: it takes neither a position nor a record, and the ones
        // behind it close up.
        if (text.empty()) continue;
        ++position;
        // The manufacturer not given stays where it is; every later string is written again.
        if (given || s > 0) {
            add(counter, records, call.A(kIndexKeys[s]), 0xFF, {position});
            add(counter, records, running, 0xFF, descriptor(text));
            total += text.size();
        }
        // Also runs for a manufacturer that was left alone, since the product has to start behind
        // it.
        running = static_cast<std::uint16_t>(running + ((2 * text.size() + 2) & 0xFF));
    }
    return totalFits(record, total, kMostControllerTotal) ? 1 : 0;
}

// Reads from the hub and writes nothing to it: the string's index byte says how many descriptors
// to step over from the start of the chain. The text is assigned at the end, so a failed read or
// an unknown name returns 0 and leaves the caller's text as it was.
std::int32_t ServicesHelp::UpdateUDCString(std::uint8_t hub, const std::string& name,
                                           std::string& text) {
    HubRecord& record = *RecordOf(hub);
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, record, "ServicesHelp::UpdateUDCString");
    constexpr std::uint16_t kChain = 0x4194;
    if (name == "hce_languageid") {
        std::uint8_t language[4] = {};
        if (!call.readLogged(kChain, language, 4)) return 0;
        // The language ID sits behind the two header bytes, low byte first, and is returned in
        // decimal: 09 04 is 0x0409 and gives "1033".
        text = std::to_string(language[2] | language[3] << 8);
        return 1;
    }
    int string = 0;
    while (string < 3 && name != kStringNames[kController][string]) ++string;
    if (string == 3) return 0;
    const std::uint16_t indexes = record.familyCode == kFamilyQH9207 ? 0x42B8 : 0x42DC;
    std::uint8_t index = 0;
    // The three index bytes lie next to each other in the order of the names, so the name's number
    // is added to the family's address.
    if (!call.readLogged(indexes + string, &index, 1)) return 0;
    std::string result;
    std::uint16_t at = kChain;
    // Position 0 is the language descriptor, so the strings count from 1. An index of 0 skips the
    // loop and gives an empty text with result 1, as does a chain that ends too early.
    for (int position = 0; index != 0; ++position) {
        std::uint8_t length = 0;
        if (!call.readLogged(at, &length, 1)) return 0;
        // A length 0 would never move on: the chain ends there.
        if (length == 0 || (length == 1 && string == 0)) break;
        if (position == index) {
            if (length >= 2) {
                std::vector<std::uint8_t> payload(length - 2u);
                if (!payload.empty() && !call.readLogged(at + 2u, payload.data(),
                                                        static_cast<std::uint32_t>(payload.size()))) {
                    return 0;
                }
                // Keeps the low byte of each 16-bit unit, the reverse of codeUnits; a high byte
                // other than 0 is lost.
                for (std::size_t k = 0; k < payload.size(); k += 2) {
                    result.push_back(static_cast<char>(payload[k]));
                }
            }
            break;
        }
        // Each length leads to the next descriptor. For index 2 behind an 8-byte first string the
        // walk goes 0x4194, 0x4198, 0x41A0.
        at = static_cast<std::uint16_t>(at + length);
    }
    text = result;
    return 1;
}
