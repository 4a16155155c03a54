// Decoding a configuration block of the QH65XX and QH17XX families: the bytes it leaves in hub
// memory, the strings it configures (found through their enable bytes and location records), and
// the records of every other byte, which a new block carries over. The bytes that the string
// records of a new block write again (descriptors, location records, enable bytes, the string
// areas) are dropped.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/config/ItemCall.h"
#include "hub/config/StringLayout.h"
#include "hub/services/ConfigImage.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FamilyItemHost.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"

std::map<std::uint32_t, std::uint8_t> g_configImageMap;

namespace {

constexpr std::size_t kMostImageBytes = 8191;
constexpr std::uint32_t kFirstAddress = 0xBF803000;
constexpr std::uint32_t kUsb3Block = 0xBFCF8000;

struct StringItem {
    std::string_view name;
    int set;
    int slot;
};

constexpr StringItem kQH17XXItems[] = {
    {"manufacturer", 0, 0},      {"product", 0, 1},          {"serial", 0, 2},
    {"usb3manufacturer", 2, 0},  {"usb3product", 2, 1},      {"usb3serial", 2, 2},
    {"hce_manufacturer", 1, 0},  {"hce_product", 1, 1},      {"hce_serial", 1, 2},
    {"hce1_manufacturer", 3, 0}, {"hce1_product", 3, 1},     {"hce1_string3", 3, 2},
    {"hce1_macaddr", 3, 3},      {"hce1_string5", 3, 4},     {"hce2_manufacturer", 4, 0},
    {"hce2_product", 4, 1},      {"hce2_string3", 4, 2},     {"hce2_macaddr", 4, 3},
    {"hce2_string5", 4, 4},
};
constexpr StringItem kQH65XXItems[] = {
    {"manufacturer", 0, 0},           {"product", 0, 1},           {"serial", 0, 2},
    {"secondary_manufacturer", 2, 0}, {"secondary_product", 2, 1}, {"secondary_serial", 2, 2},
    {"hce_manufacturer", 1, 0},       {"hce_product", 1, 1},       {"hce_serial", 1, 2},
    {"hce1_manufacturer", 3, 0},      {"hce1_product", 3, 1},      {"hce1_string3", 3, 2},
    {"hce1_macaddr", 3, 3},           {"hce1_string5", 3, 4},      {"hce2_manufacturer", 4, 0},
    {"hce2_product", 4, 1},           {"hce2_string3", 4, 2},      {"hce2_macaddr", 4, 3},
    {"hce2_string5", 4, 4},
};

// Where QH65XX keeps the enables and location records of its first two strings of each USB2 set,
// whatever its register map says: enable address and value, location record.
struct FixedPlace {
    std::string_view name;
    std::uint32_t enable;
    std::uint8_t value;
    std::uint32_t location;
};
constexpr FixedPlace kQH65XXFixed[] = {
    {"manufacturer", 0xBF803013, 1, 0xBFD23468},
    {"product", 0xBF803014, 2, 0xBFD23470},
    {"secondary_manufacturer", 0xBF803813, 1, 0xBFD23490},
    {"secondary_product", 0xBF803814, 2, 0xBFD23498},
};

struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// One data byte of the block: its address, the mode it was written in, and its value.
struct DataByte {
    std::uint32_t address;
    std::uint8_t mode;
    std::uint8_t value;
};

std::uint32_t big_endian32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The data bytes of the block in `data`, in block order. False when the block is cut off: a
// record reaching past the data, or no end mark.
bool walk_block(std::span<const std::uint8_t> data, std::vector<DataByte>& bytes) {
    std::uint32_t address = kFirstAddress;
    std::uint8_t mode = 0;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::uint8_t lead = data[at];
        const std::size_t left = data.size() - at;
        if (lead == 0xFF) return true;
        if (lead == 0x80) {
            if (left < 5) return false;
            address = big_endian32(&data[at + 1]);
            at += 5;
        } else if (lead == 0xFE) {
            if (left < 2) return false;
            if (data[at + 1] == 3) {
                // An extended record of three more bytes, not for this decoder.
                if (left < 5) return false;
                at += 5;
            } else {
                mode = data[at + 1];
                at += 2;
            }
        } else if (lead > 0x80) {
            address += lead & 0x7F;
            at += 1;
        } else {
            if (left < 1u + lead) return false;
            for (std::uint32_t k = 0; k < lead; ++k) {
                bytes.push_back({address + k, mode, data[at + 1 + k]});
            }
            address += lead;
            at += 1u + lead;
        }
    }
    return false;
}

class ImageDecoder {
public:
    ImageDecoder(ServicesHelp& helper, std::uint8_t hub, HubRecord& record)
        : host_(helper), call_(host_, hub, record, "DecodeConfigImage"), record_(record) {
        const bool qh17 = record.familyCode == kFamilyQH17XX;
        const std::span<const StringItem> items = qh17 ? std::span<const StringItem>(kQH17XXItems)
                                                       : std::span<const StringItem>(kQH65XXItems);
        for (std::size_t i = 0; i < items.size(); ++i) {
            Item& item = items_[i];
            item.item = items[i];
            const std::string name(item.item.name);
            item.enable = call_.A(name + "enable");
            item.enableValue = static_cast<std::uint8_t>(call_.W(name + "enable"));
            item.location = call_.A(name + "_memoffset");
            item.usb3 = qh17 && item.item.set == 2;
            if (!qh17) {
                for (const FixedPlace& fixed : kQH65XXFixed) {
                    if (fixed.name != item.item.name) continue;
                    item.enable = fixed.enable;
                    item.enableValue = fixed.value;
                    item.location = fixed.location;
                }
            }
            // The location record: 8 bytes, the decoder meets its length byte first; the QH17XX
            // USB3 ones are 4 bytes, length first.
            dropped_.push_back({item.location, item.location + (item.usb3 ? 3u : 7u)});
            if (!item.usb3) item.location += 2;
        }
        for (const StringGroup& group : string_layout_groups(record.familyCode)) {
            const std::uint32_t start = call_.A(group.names[0]);
            dropped_.push_back(
                {start, start + 2 * group.limit + 2 * static_cast<std::uint32_t>(group.names.size()) - 1});
        }
        dropped_.push_back({call_.A("newstrlocation"), string_area_end(record.familyCode) - 1});
        if (qh17) {
            dropped_.insert(dropped_.end(), {{0xBFCF80B0, 0xBFCF8BFF}, {0xBFD232CC, 0xBFD232CD},
                                             {0xBF803015, 0xBF803017}, {0xBFCF8014, 0xBFCF801F},
                                             {0xBFCF804E, 0xBFCF8050}});
        } else {
            dropped_.insert(dropped_.end(), {{0xBF803015, 0xBF803015}, {0xBF803815, 0xBF803815}});
        }
    }

    // False when the block is cut off (decoded as far as it goes).
    bool decode(std::span<const std::uint8_t> data, std::vector<std::string>& names,
                std::vector<std::string>& texts, std::int32_t& count, ConfigWriteRecord* records) {
        for (StringDescriptorSet& set : record_.stringSets) set = {};
        g_configImageMap.clear();
        std::vector<DataByte> bytes;
        bool whole = walk_block(data, bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const DataByte& b = bytes[i];
            std::uint8_t& image = g_configImageMap[b.address];
            switch (b.mode) {
            case kConfigSetBits:
                image |= b.value;
                keep(b, count, records);
                break;
            case kConfigClearBits:
                image &= static_cast<std::uint8_t>(~b.value);
                keep(b, count, records);
                break;
            case kConfigWrite:
                image = b.value;
                if (record_.realDevice == 1 && !classify(bytes, i)) {
                    if (!location(bytes, i, whole)) keep(b, count, records);
                }
                break;
            default:
                break;
            }
        }
        report(names, texts);
        return whole;
    }

private:
    struct Item {
        StringItem item;
        std::uint32_t enable = 0;
        std::uint8_t enableValue = 0;
        std::uint32_t location = 0;  // of the descriptor length
        bool usb3 = false;
        bool off = false;  // its enable byte was written 0
        std::uint32_t length = 0;
        std::uint32_t descriptor = 0;
    };

    std::uint32_t& given(const Item& item) {
        return record_.stringSets[item.item.set].given[item.item.slot];
    }

    // An enable byte: the string is configured (on, or off for 0). True when it was one.
    bool classify(const std::vector<DataByte>& bytes, std::size_t i) {
        const DataByte& b = bytes[i];
        for (Item& item : items_) {
            if (b.address == item.enable && (b.value == item.enableValue || b.value == 0)) {
                given(item) = 1;
                item.off = b.value == 0;
                return true;
            }
        }
        return false;
    }

    // A location record's length byte: the length and address are the data bytes written at it
    // and the addresses after it. True when it was one, or when the byte is dropped.
    bool location(const std::vector<DataByte>& bytes, std::size_t i, bool& whole) {
        const DataByte& b = bytes[i];
        for (Item& item : items_) {
            if (b.address != item.location || (!item.usb3 && given(item) == 0)) continue;
            const std::size_t size = item.usb3 ? 4 : 6;
            std::array<std::uint8_t, 6> v{};
            for (std::size_t k = 0; k < size; ++k) {
                if (i + k >= bytes.size() || bytes[i + k].address != b.address + k ||
                    bytes[i + k].mode != kConfigWrite) {
                    whole = false;
                    return true;
                }
                v[k] = bytes[i + k].value;
            }
            item.length = v[0] | v[1] << 8;
            item.descriptor = item.usb3 ? kUsb3Block + (v[2] | v[3] << 8)
                                        : static_cast<std::uint32_t>(v[2] | v[3] << 8 | v[4] << 16 |
                                                                     v[5] << 24);
            return true;
        }
        return std::any_of(dropped_.begin(), dropped_.end(), [&b](const Range& r) {
            return b.address >= r.first && b.address <= r.last;
        });
    }

    void keep(const DataByte& b, std::int32_t& count, ConfigWriteRecord* records) {
        // The last place stays free; past it the count still moves, for the caller to see.
        if (count >= 0 && static_cast<std::size_t>(count) + 1 < ConfigRecordArray::kRecords32) {
            ConfigWriteRecord& r = records[count];
            fill_config_record(r, b.address, r.mask, static_cast<ConfigWriteMode>(b.mode), 1,
                               nullptr, b.value);
        }
        ++count;
    }

    void report(std::vector<std::string>& names, std::vector<std::string>& texts) {
        for (Item& item : items_) {
            if (given(item) == 0) continue;
            std::string text;
            if (!item.off) {
                for (std::uint32_t offset = 2; offset < item.length; offset += 2) {
                    const auto it = g_configImageMap.find(item.descriptor + offset);
                    text.push_back(static_cast<char>(it == g_configImageMap.end() ? 0 : it->second));
                }
            }
            names.emplace_back(item.item.name);
            texts.push_back(std::move(text));
        }
    }

    FamilyItemHost host_;
    ItemCall call_;
    HubRecord& record_;
    std::array<Item, 19> items_;
    std::vector<Range> dropped_;
};

}  // namespace

void ServicesHelp::DecodeConfigImage(std::uint8_t, std::uint32_t, std::uint32_t,
                                     const std::uint8_t*, std::vector<std::string>&,
                                     std::vector<std::string>&, std::int32_t&,
                                     ConfigWriteRecord*) {}

void CHubQH65XXServicesHelp::DecodeConfigImage(std::uint8_t hub, std::uint32_t startOffset,
                                               std::uint32_t dataLength, const std::uint8_t* data,
                                               std::vector<std::string>& names,
                                               std::vector<std::string>& texts,
                                               std::int32_t& recordCount,
                                               ConfigWriteRecord* keptRecords) {
    ImageDecoder decoder(*this, hub, *RecordOf(hub));
    m_configImageWhole = decoder.decode({data + startOffset, dataLength - startOffset}, names,
                                        texts, recordCount, keptRecords);
}

void CHubQH17XXServicesHelp::DecodeConfigImage(std::uint8_t hub, std::uint32_t startOffset,
                                               std::uint32_t dataLength, const std::uint8_t* data,
                                               std::vector<std::string>& names,
                                               std::vector<std::string>& texts,
                                               std::int32_t& recordCount,
                                               ConfigWriteRecord* keptRecords) {
    ImageDecoder decoder(*this, hub, *RecordOf(hub));
    m_configImageWhole = decoder.decode({data + startOffset, dataLength - startOffset}, names,
                                        texts, recordCount, keptRecords);
}

ConfigImageLoad LoadConfigImage(std::uint8_t hub, const std::string& path,
                                std::vector<std::string>& names, std::vector<std::string>& texts,
                                std::int32_t& count, ConfigWriteRecord* records) {
    // One byte more than a file may hold, so a longer file is told apart.
    std::vector<std::uint8_t> bytes(kMostImageBytes + 1);
    std::uint32_t size = 0;
    if (ReadBinfile(path, bytes, size) == 0) {
        LogMessage(0, "Could not Read Input file %s", path.c_str());
        return kConfigImageUnreadable;
    }
    if (size == 0 || size > kMostImageBytes) {
        LogMessage(0, "Invalid file size");
        return kConfigImageUnreadable;
    }
    HubRecord* const record = RecordOf(hub);
    ServicesHelp* const helper = record != nullptr ? record->familyHelper : nullptr;
    if (helper == nullptr) return kConfigImageUnreadable;
    helper->m_configImageWhole = true;
    helper->DecodeConfigImage(hub, 0, size, bytes.data(), names, texts, count, records);
    if (!helper->m_configImageWhole) {
        LogMessage(0, "Invalid config block");
        return kConfigImageMalformed;
    }
    return kConfigImageDecoded;
}
