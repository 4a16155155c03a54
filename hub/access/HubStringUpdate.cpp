#include <array>
#include <optional>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/Log.h"
#include "hub/access/SimulatedRegisterMap.h"

// A configuration block run against the simulated register map: its writes land in the map, and
// the string descriptors it writes are picked out on the way, so the string programming knows
// which strings a stored configuration already provides and what they say.
//
// The walk never reads past the block's end (start offset + length): a record, a data run or a
// patch entry that would run past it ends the walk, as a missing end byte does.

namespace {

namespace block {
constexpr std::uint8_t kAddress = 0x80;
constexpr std::uint8_t kMode = 0xFE;
constexpr std::uint8_t kEnd = 0xFF;
constexpr std::uint8_t kExtendedMode = 3;  // 0xFE 0x03 and three more bytes, passed over
constexpr std::size_t kExtendedRecordTail = 3;
}  // namespace block

enum WriteMode : std::uint8_t { kWrite = 0, kSetBits = 1, kClearBits = 2, kPatchEntries = 4 };

// In patch mode, bits 4 and 5 of a data byte name a table entry of the firmware's patch tables;
// the entry takes that byte and the ones following it in the run. Each table keeps its own entry
// count in a byte of the map and takes no more than its limit.
struct PatchTable {
    std::size_t entrySize;
    std::uint32_t countAddress;
    std::uint8_t limit;
    std::uint32_t base;
};
constexpr std::array<std::optional<PatchTable>, 4> kPatchTables = {
    std::nullopt,  // kind 0: the byte alone, written nowhere
    PatchTable{6, 0xBFCF99F4, 20, 0xBFCF9900},
    PatchTable{3, 0xBFCF99FC, 5, 0xBFCF99DC},
    PatchTable{10, 0xBFCF99F8, 10, 0xBFCF9978},
};

// First-generation string registers: the lengths in characters, then the strings from 0x3016,
// one block byte in two being a character.
namespace gen1 {
constexpr std::uint32_t kManufacturerLength = 0x3013;
constexpr std::uint32_t kProductLength = 0x3014;
constexpr std::uint32_t kStrings = 0x3016;
}  // namespace gen1

// Later generations: enable registers, then descriptor tables giving each string descriptor's
// length and address; the USB3 strings' table holds offsets from 0x4400.
namespace gen2 {
constexpr std::uint32_t kManufacturerEnable = 0x3013;
constexpr std::uint32_t kProductEnable = 0x3014;
constexpr std::uint32_t kUsb3ManufacturerEnable = 0x444E;
constexpr std::uint32_t kUsb3ProductEnable = 0x444F;
constexpr std::uint32_t kManufacturerEntry = 0x426F;
constexpr std::uint32_t kProductEntry = 0x4275;
constexpr std::uint32_t kUsb3ManufacturerEntry = 0x4418;
constexpr std::uint32_t kUsb3ProductEntry = 0x441C;
constexpr std::uint32_t kUsb3Base = 0x4400;
}  // namespace gen2

constexpr std::size_t kPrimary = 0;
constexpr std::size_t kSecondary = 2;

class BlockWalk {
public:
    BlockWalk(CLibUsbHub& hubs, std::uint8_t hub, HubRecord& record, const std::uint8_t* bytes,
              std::uint64_t begin, std::uint64_t end, std::vector<std::string>& names,
              std::vector<std::string>& values)
        : hubs_(hubs), hub_(hub), record_(record), bytes_(bytes), pos_(begin), end_(end),
          names_(names), values_(values) {}

    void run() {
        while (has(1)) {
            const std::uint8_t b = bytes_[pos_++];
            if (b == block::kEnd) return;
            if (b == block::kAddress) {
                if (!takeAddress()) return;
            } else if (b == block::kMode) {
                if (!takeMode()) return;
            } else if (b > block::kAddress) {
                address_ += b - block::kAddress;
            } else if (!takeRun(b)) {
                return;
            }
        }
    }

private:
    bool has(std::uint64_t n) const { return pos_ <= end_ && end_ - pos_ >= n; }

    bool takeAddress() {
        const unsigned width =
            record_.familyCode == kFamilyQH65XX || record_.familyCode == kFamilyQH17XX ? 4 : 2;
        if (!has(width)) return false;
        address_ = 0;
        for (unsigned k = 0; k < width; ++k) address_ = address_ << 8 | bytes_[pos_++];
        return true;
    }

    bool takeMode() {
        if (!has(1)) return false;
        const std::uint8_t mode = bytes_[pos_++];
        if (mode != block::kExtendedMode) {
            mode_ = mode;
            return true;
        }
        if (!has(block::kExtendedRecordTail)) return false;
        pos_ += block::kExtendedRecordTail;
        return true;
    }

    bool takeRun(std::uint8_t count) {
        if (!has(count)) return false;
        const std::uint64_t runEnd = pos_ + count;
        while (pos_ < runEnd) {
            const std::uint8_t data = bytes_[pos_];
            switch (mode_) {
                case kWrite:
                    g_simulatedRegisterMap[address_] = data;
                    if (record_.realDevice == 1) trackStrings(data);
                    break;
                case kSetBits:
                    g_simulatedRegisterMap[address_] = SimulatedRegisterByte(address_) | data;
                    break;
                case kClearBits:
                    g_simulatedRegisterMap[address_] =
                        SimulatedRegisterByte(address_) & static_cast<std::uint8_t>(~data);
                    break;
                case kPatchEntries: {
                    const std::size_t taken = takePatchEntry(runEnd);
                    if (taken == 0) return false;
                    pos_ += taken;
                    address_ += static_cast<std::uint32_t>(taken);
                    continue;
                }
                default:
                    break;  // a mode nothing here knows changes nothing
            }
            ++pos_;
            ++address_;
        }
        return true;
    }

    // The entry at the current byte, written to its table while the table has room; the number
    // of bytes it took, 0 when it runs past its run.
    std::size_t takePatchEntry(std::uint64_t runEnd) {
        const std::uint8_t* const b = bytes_ + pos_;
        const std::optional<PatchTable>& table = kPatchTables[b[0] >> 4 & 0x03];
        if (!table) return 1;
        if (runEnd - pos_ < table->entrySize) return 0;
        const std::uint8_t count = SimulatedRegisterByte(table->countAddress);
        if (count >= table->limit) return table->entrySize;
        // Stored as the middle bytes from last to first, then the last byte, then the low bits
        // of the first.
        const std::size_t n = table->entrySize;
        std::uint32_t at = table->base + static_cast<std::uint32_t>(n * count);
        for (std::size_t k = n - 2; k >= 1; --k) g_simulatedRegisterMap[at++] = b[k];
        g_simulatedRegisterMap[at++] = b[n - 1];
        g_simulatedRegisterMap[at] = b[0] & 0x07;
        g_simulatedRegisterMap[table->countAddress] = static_cast<std::uint8_t>(count + 1);
        return n;
    }

    void trackStrings(std::uint8_t data) {
        switch (record_.familyCode) {
            case kFamilyQH9207:
                trackFirstGeneration(data);
                break;
            case kFamilyQH21XX:
            case kFamilyQH2201:
            case kFamilyQH23XX:
            case kFamilyQH17XX:
                trackDescriptorTables(data);
                break;
            default:
                break;
        }
    }

    void trackFirstGeneration(std::uint8_t data) {
        StringDescriptorSet& primary = record_.stringSets[kPrimary];
        if (address_ == gen1::kManufacturerLength) {
            primary.given[0] = 1;
            lengths_[0] = data;
            if (data != 0) {
                places_[0] = gen1::kStrings;
                places_[1] = gen1::kStrings + 2u * data;
            } else {
                found("manufacturer", "");
                primary.strings[0].clear();
                places_[1] = gen1::kStrings;
            }
        } else if (address_ == gen1::kProductLength) {
            primary.given[1] = 1;
            lengths_[1] = data;
            if (primary.given[0] == 0) {
                // The manufacturer length comes from the hub: the block leaves it as it is.
                std::uint8_t stored = 0;
                if (hubs_.ReadMemory(hub_, gen1::kManufacturerLength, 0, &stored, 1, nullptr, 0) ==
                    0) {
                    LogMessage(3, "UpdateHubString(),Addr : %04x XDATA Read Failed;",
                               gen1::kManufacturerLength);
                }
                lengths_[0] = stored;
                places_[1] = gen1::kStrings + 2u * stored;
            }
            if (data == 0) {
                found("product", "");
                primary.strings[1].clear();
            }
        } else if (primary.given[0] != 0 && lengths_[0] != 0 && address_ == places_[0]) {
            found("manufacturer", text(pos_, 0, 2u * lengths_[0]));
        } else if (primary.given[1] != 0 && lengths_[1] != 0 && address_ == places_[1]) {
            found("product", text(pos_, 0, 2u * lengths_[1]));
        }
    }

    void trackDescriptorTables(std::uint8_t data) {
        std::uint32_t* const given = record_.stringSets[kPrimary].given;
        std::uint32_t* const usb3Given = record_.stringSets[kSecondary].given;
        if (address_ == gen2::kManufacturerEnable && (data == 0 || data == 1)) {
            given[0] = 1;
        } else if (address_ == gen2::kProductEnable && (data == 0 || data == 2)) {
            given[1] = 1;
        } else if (address_ == gen2::kUsb3ManufacturerEnable && (data == 0 || data == 2)) {
            usb3Given[0] = 1;
        } else if (address_ == gen2::kUsb3ProductEnable && (data == 0 || data == 3)) {
            usb3Given[1] = 1;
        } else if (address_ == gen2::kManufacturerEntry && given[0] != 0 && has(4)) {
            takeEntry(0, bigEndian16(pos_), bigEndian16(pos_ + 2));
        } else if (address_ == gen2::kProductEntry && given[1] != 0 && has(4)) {
            takeEntry(1, bigEndian16(pos_), bigEndian16(pos_ + 2));
        } else if (address_ == gen2::kUsb3ManufacturerEntry && has(4)) {
            takeEntry(2, littleEndian16(pos_), gen2::kUsb3Base + littleEndian16(pos_ + 2));
        } else if (address_ == gen2::kUsb3ProductEntry && has(4)) {
            takeEntry(3, littleEndian16(pos_), gen2::kUsb3Base + littleEndian16(pos_ + 2));
        } else if (given[0] != 0 && address_ == places_[0]) {
            found("manufacturer", text(pos_, 2, lengths_[0]));
        } else if (given[1] != 0 && address_ == places_[1]) {
            found("product", text(pos_, 2, lengths_[1]));
        } else if (usb3Given[0] != 0 && address_ == places_[2]) {
            found("usb3manufacturer", text(pos_, 2, lengths_[2]));
        } else if (usb3Given[1] != 0 && address_ == places_[3]) {
            found("usb3product", text(pos_, 2, lengths_[3]));
        }
    }

    void takeEntry(std::size_t string, std::uint32_t length, std::uint32_t place) {
        lengths_[string] = length;
        places_[string] = place;
    }

    std::uint16_t bigEndian16(std::uint64_t at) const {
        return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
    }
    std::uint16_t littleEndian16(std::uint64_t at) const {
        return static_cast<std::uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
    }

    // Every second block byte from `first` up to `limit` bytes after `at` (the low bytes of
    // UTF-16 characters), as far as the block goes.
    std::string text(std::uint64_t at, std::uint64_t first, std::uint64_t limit) const {
        std::string result;
        for (std::uint64_t k = first; k < limit && at + k < end_; k += 2) {
            result += static_cast<char>(bytes_[at + k]);
        }
        return result;
    }

    void found(const char* name, std::string value) {
        names_.emplace_back(name);
        values_.push_back(std::move(value));
    }

    CLibUsbHub& hubs_;
    const std::uint8_t hub_;
    HubRecord& record_;
    const std::uint8_t* const bytes_;
    std::uint64_t pos_;
    const std::uint64_t end_;
    std::vector<std::string>& names_;
    std::vector<std::string>& values_;

    std::uint32_t address_ = 0;
    std::uint8_t mode_ = kWrite;
    // Manufacturer, product, USB3 manufacturer, USB3 product: length and address, as far as the
    // block has told them. An address not told yet matches nothing.
    std::uint32_t lengths_[4] = {};
    std::optional<std::uint32_t> places_[4];
};

}  // namespace

std::int32_t CLibUsbHub::UpdateHubString(std::uint32_t hubOrFamily, std::int32_t hubFlag,
                                         std::uint32_t startOffset, std::uint32_t length,
                                         const std::uint8_t* block,
                                         std::vector<std::string>& names,
                                         std::vector<std::string>& values) {
    std::uint8_t hub = 0;
    if (hubFlag != 0) {
        if (hubOrFamily >= kMaxHubs) return 0;
        hub = static_cast<std::uint8_t>(hubOrFamily);
    }
    HubRecord& record = m_hubs[hub];
    if (hubFlag == 0) record.familyCode = static_cast<HubFamilyCode>(hubOrFamily);
    for (StringDescriptorSet& set : record.stringSets) set = StringDescriptorSet{};
    if (block == nullptr) return 1;
    BlockWalk(*this, hub, record, block, startOffset, std::uint64_t{startOffset} + length, names,
              values)
        .run();
    return 1;
}
