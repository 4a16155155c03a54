// The write records of the strings of the QH65XX and QH17XX families. Every descriptor is found
// through its location record (id, length, address); a set's descriptors lie back to back from
// its base address, so a string that changes length moves the strings behind it.

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/config/ConfigItemHost.h"
#include "hub/config/HubTables.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

namespace {

constexpr std::size_t kMaxStringCharacters = 126;
// The location records of the USB3 strings hold 16-bit distances from this address, not full
// addresses.
constexpr std::uint32_t kUsb3Block = 0xBFCF8000;
constexpr std::uint32_t kUsb3FreeOffset = 0xBFD232CC;
constexpr HubErrorCode kStringTooLong = 8;

// The order in each list must match the order of the strings in its set. The names also build keys
// such as "product_memoffset" and "productenable".
constexpr std::string_view kPrimary[] = {"manufacturer", "product", "serial"};
constexpr std::string_view kSecondary[] = {"secondary_manufacturer", "secondary_product",
                                           "secondary_serial"};
constexpr std::string_view kHce[] = {"hce_manufacturer", "hce_product", "hce_serial"};
// This set and the next have five strings, so loops over a set must go by the list's size and not
// by three.
constexpr std::string_view kHce1[] = {"hce1_manufacturer", "hce1_product", "hce1_string3",
                                      "hce1_macaddr", "hce1_string5"};
constexpr std::string_view kHce2[] = {"hce2_manufacturer", "hce2_product", "hce2_string3",
                                      "hce2_macaddr", "hce2_string5"};
constexpr std::string_view kUsb3[] = {"usb3manufacturer", "usb3product", "usb3serial"};

// The records of one builder call and the hub reads they need.
class StringRecordWriter {
public:
    StringRecordWriter(std::uint8_t hub, std::int32_t& counter, ConfigWriteRecord* records,
                       const char* method)
        : record_(*RecordOf(hub)),
          prefix_(family_prefix(static_cast<std::int32_t>(record_.familyCode)).value_or("")),
          counter_(counter),
          records_(records),
          method_(method) {}

    // Leaves the counter on the last record written.
    ~StringRecordWriter() {
        // While records are added the counter names the next free slot. Stepping back here covers
        // every return, failures included; with nothing written the counter keeps its starting
        // value.
        if (written_ > 0) --counter_;
    }

    // A name missing from the map gives 0, not an error, and the same holds for W.
    std::uint32_t A(std::string_view name) const { return lookup(g_hubServices.m_widgetAddressMap, name); }
    std::uint16_t W(std::string_view name) const {
        return static_cast<std::uint16_t>(lookup(g_hubServices.m_widgetMaskMap, name));
    }

    bool read(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) const {
        // ReadMemory32 reports success as non-zero.
        if (GetHubInstance()->ReadMemory32(&record_, address, buffer, length, nullptr) != 0) {
            return true;
        }
        LogMessage(1, "Failed : %s", method_);
        return false;
    }

    void add(std::uint32_t address, std::uint16_t mask, const std::vector<std::uint8_t>& bytes) {
        fill_config_record(records_[counter_], address, mask, kConfigWrite,
                           static_cast<std::uint8_t>(bytes.size()), bytes.data(),
                           bytes.empty() ? 0 : bytes[0]);
        ++counter_;
        ++written_;
    }

    // The descriptor of a text: its length, type 3 and one code unit per character.
    static std::vector<std::uint8_t> descriptor(const std::string& text) {
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 * text.size() + 2), 0x03};
        for (char c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(0);
        }
        return bytes;
    }

    // A descriptor length is one byte: a longer text cannot be described.
    bool fits(const std::string* texts, std::size_t count) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (texts[i].size() > kMaxStringCharacters) {
                record_.lastError = kStringTooLong;
                LogMessage(1, "Total string size execeeds Maximum supported limit\n");
                return false;
            }
        }
        return true;
    }

    HubRecord& record() { return record_; }

private:
    template <typename Map>
    std::uint32_t lookup(const Map& map, std::string_view name) const {
        // The maps hold all names with a family prefix. If the family has none, the bare name is
        // looked up.
        const auto it = map.find(std::string(prefix_) + std::string(name));
        return it == map.end() ? 0 : static_cast<std::uint32_t>(it->second);
    }

    HubRecord& record_;
    std::string_view prefix_;
    std::int32_t& counter_;
    ConfigWriteRecord* records_;
    const char* method_;
    int written_ = 0;
};

// Low byte first: 0xBFCF8000 becomes 00 80 CF BF.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::uint32_t round_up4(std::uint32_t v) { return (v + 3) & ~3u; }

}  // namespace

// Walks one set from its base address and compares where each string should lie with what the hub
// has. A location record holds the id at +0, the length at +2 and the address at +4. USB3 strings
// have a builder of their own, and a kind not listed returns 0 with no record added.
std::int32_t ServicesHelp::UpdateHubString32(std::uint8_t hub, std::int32_t kind,
                                             std::int32_t& counter, ConfigWriteRecord* records) {
    StringRecordWriter out(hub, counter, records, "ServicesHelp::UpdateHubString");
    std::span<const std::string_view> names;
    int setIndex = 0;
    switch (kind) {
    case 1: names = kPrimary; setIndex = 0; break;
    case 3: names = kSecondary; setIndex = 2; break;
    case 4: names = kHce; setIndex = 1; break;
    case 5: names = kHce1; setIndex = 3; break;
    case 6: names = kHce2; setIndex = 4; break;
    default: return 0;
    }
    // This is a copy, so the build leaves the given and kept flags of the hub's record as they
    // are.
    const StringDescriptorSet set = out.record().stringSets[setIndex];
    if (!out.fits(set.strings, names.size())) return 0;
    const bool qh17 = out.record().familyCode == kFamilyQH17XX;

    std::uint32_t running = set.descriptorBaseAddress;
    bool earlierGiven = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        const std::string& text = set.strings[i];
        const auto size = static_cast<std::uint8_t>(2 * text.size() + 2);
        const std::uint32_t location = out.A(name + "_memoffset");
        // Here the mask map's entry holds the string's id, which is stored high byte first: 0x0301
        // would be written as 03 01.
        const std::uint16_t id = out.W(name + "_memoffset");
        const std::uint8_t idBytes[2] = {static_cast<std::uint8_t>(id >> 8),
                                         static_cast<std::uint8_t>(id)};
        const bool given = set.given[i] != 0;
        // On QH17XX this serial has an address of its own outside the chain, so changes to the
        // strings before it do not move it. It is the last of its set, so redirecting the running
        // address affects no other string.
        if (qh17 && name == "hce_serial") {
            if (!given) continue;
            running = set.controllerSerialAddress;
        }
        // Location length and address, then the descriptor, at the running address.
        const auto place = [&] {
            out.add(location + 2, id, {size, 0});
            out.add(location + 4, id, le32(running));
            out.add(running, 0xFF, StringRecordWriter::descriptor(text));
            running += size;
        };
        // A kept string adds no record but still counts as given below, so the strings behind it
        // are written again.
        if (given && set.kept[i] != 0) {
            running += size;
        } else if (given) {
            std::uint8_t current[2] = {};
            // The value is not used: the read ends the build if the hub cannot answer, before this
            // string adds a record.
            if (!out.read(out.A(name + "enable"), current, 1)) return 0;
            const std::uint16_t enableMask = out.W(name + "enable");
            // The value is the mask itself, which sets all of its bits, or 0 for an empty text.
            // The two-byte descriptor of an empty text is still placed.
            out.add(out.A(name + "enable"), enableMask,
                    {static_cast<std::uint8_t>(text.empty() ? 0 : enableMask)});
            if (!out.read(location, current, 2)) return 0;
            // The id is written just when the hub holds a different one, which saves a record.
            if (std::memcmp(current, idBytes, 2) != 0) out.add(location, id, {idBytes[0], idBytes[1]});
            place();
        } else if (i == 0) {
            std::uint8_t head[4] = {};
            if (!out.read(location, head, 4)) return 0;
            // Nothing lies before the first string, so it stays where it is and its stored length,
            // the byte at +2, leads to the next one.
            running += head[2];
        } else if (earlierGiven) {
            // The text comes from the set and is not read from the hub here, so the caller must
            // have filled it in for strings that are not given as well.
            out.add(location, id, {idBytes[0], idBytes[1]});
            place();
        } else {
            std::uint8_t stored[8] = {};
            if (!out.read(location, stored, 8)) return 0;
            const std::uint32_t address = static_cast<std::uint32_t>(
                stored[4] | stored[5] << 8 | stored[6] << 16 | stored[7] << 24);
            // With no change before it, a string already at the expected address is left alone. At
            // any other address it is placed again, so that the set is back to back.
            if (address == running) {
                running += stored[2];
            } else {
                place();
            }
        }
        earlierGiven = earlierGiven || given;
    }
    return 1;
}

// Rebuilds the USB3 chain from the manufacturer's present offset, with each descriptor aligned to
// 4 bytes. Strings behind a given one are written again, whether they grew, shrank or just moved.
std::int32_t CHubQH17XXServicesHelp::UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                                      ConfigWriteRecord* records) {
    StringRecordWriter out(hub, counter, records, "CHubQH17XXServicesHelp::UpdateHub3String");
    StringDescriptorSet& set = out.record().stringSets[2];
    if (!out.fits(set.strings, 3)) return 0;

    std::uint8_t word[4] = {};
    // The location record holds the size in its first two bytes and the offset in the next two.
    if (!out.read(out.A("usb3manufacturer_memoffset") + 2, word, 2)) return 0;
    std::uint32_t running = kUsb3Block + static_cast<std::uint32_t>(word[0] | word[1] << 8);
    bool earlierGiven = false;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name(kUsb3[i]);
        const std::uint32_t location = out.A(name + "_memoffset");
        const std::uint16_t locationMask = out.W(name + "_memoffset");
        const bool given = set.given[i] != 0;
        // The manufacturer is not read because no string before it can make it move. The others
        // are fetched into the set in advance, and a text from the hub must pass the same length
        // limit before it is stored.
        if (!given && i > 0) {
            std::string text;
            if (read_widget_values(hub, name, text) == 0) return 0;
            if (!out.fits(&text, 1)) return 0;
            set.strings[i] = text;
        }
        const std::string& text = set.strings[i];
        const auto size = static_cast<std::uint32_t>(2 * text.size() + 2);
        const auto place = [&] {
            const std::uint32_t offset = running - kUsb3Block;
            out.add(location, locationMask,
                    {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                     static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8)});
            out.add(running, 0xFF, StringRecordWriter::descriptor(text));
            // A 10-byte descriptor moves the running address on by 12 when it starts on a multiple
            // of 4.
            running = round_up4(running + size);
        };
        if (given && !text.empty()) {
            out.add(out.A(name + "enable"), out.W(name + "enable"),
                    {static_cast<std::uint8_t>(out.W(name + "enable"))});
            place();
        } else if (given) {
            out.add(out.A(name + "enable"), out.W(name + "enable"), {0});
            // A cleared string gets size and offset 0 and no descriptor. The running address
            // stays, so the next string takes over its place.
            out.add(location, locationMask, {0, 0, 0, 0});
        } else if (earlierGiven) {
            place();
        } else {
            // The low size byte is enough, since a descriptor's length is itself a single byte.
            if (!out.read(location, word, 1)) return 0;
            running = round_up4(running + word[0]);
        }
        earlierGiven = earlierGiven || given;
    }
    // The first free offset behind the last string is recorded even when no string was given. A
    // running address of 0xBFCF8120 gives 0x0120, written as 20 01.
    const std::uint32_t free = running - kUsb3Block;
    out.add(kUsb3FreeOffset, 0xFFFF,
            {static_cast<std::uint8_t>(free), static_cast<std::uint8_t>(free >> 8)});
    return 1;
}
