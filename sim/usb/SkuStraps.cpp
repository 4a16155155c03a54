#include "sim/usb/SkuStraps.h"

#include <array>

namespace sim {

namespace {

// The digits a host prints for a count of 0 to 4 set bits.
constexpr std::string_view kCountDigits = "74906";
// The last digit of the first generation's plain parts, by the number of its port strap flags.
constexpr std::string_view kStrapCountDigits = "60947";

constexpr std::uint32_t kModeSelect = 0x0802;  // bits 3 and 4: the part's mode; bit 7: strap view
constexpr std::uint32_t kBondStraps = 0x080E;
constexpr std::uint32_t kStrapView = 0x080F;
constexpr std::uint32_t kPortMap = 0x30FB;       // and 0x30FC: port map nibbles, a zero nibble is a flag
constexpr std::uint32_t kMarkers = 0x413C;       // four bytes of 0xD7 mark the -1050 part
constexpr std::uint32_t kSuffixMarker = 0x4130;  // 2 marks the -1070 parts
constexpr std::uint32_t kPortMode = 0x6103;      // bit 2: the port mode of the QH36876

std::optional<int> countOf(char digit, std::string_view digits) {
    const std::size_t i = digits.find(digit);
    return i == std::string_view::npos ? std::nullopt : std::optional<int>(static_cast<int>(i));
}

std::uint8_t lowBits(int from, int count) {
    return static_cast<std::uint8_t>(((1u << count) - 1) << from);
}

// A number as "%x" prints it: lower-case hexadecimal without leading zeros.
std::optional<std::uint8_t> printedHexByte(std::string_view text) {
    if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9', letter = c >= 'a' && c <= 'f';
        if (!digit && !letter) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit ? c - '0' : c - 'a' + 10);
    }
    return static_cast<std::uint8_t>(value);
}

// Two bytes that "%x%x" prints as `text`, the first as long as it can be.
std::optional<std::pair<std::uint8_t, std::uint8_t>> printedHexPair(std::string_view text) {
    for (std::size_t split : {2, 1}) {
        if (text.size() <= split) continue;
        auto first = printedHexByte(text.substr(0, split));
        auto second = printedHexByte(text.substr(split));
        if (first && second) return std::pair{*first, *second};
    }
    return std::nullopt;
}

bool cutSuffix(std::string_view& sku, std::string_view suffix) {
    if (!sku.ends_with(suffix)) return false;
    sku.remove_suffix(suffix.size());
    return true;
}

// The 8051-style first generation: a mode from two bond straps, then either port strap flags
// or a bond pattern whose bits give the third and fourth digits.
std::optional<SkuStraps> firstGeneration(std::string_view sku) {
    SkuStraps s;
    if (sku == "QH36876") {
        s.memory = {{kModeSelect, 0x08}, {kPortMode, 0x04}};
        return s;
    }
    const bool with1050 = cutSuffix(sku, "-1050");
    const bool with1070 = !with1050 && cutSuffix(sku, "-1070");
    if (sku.size() != 6 || !sku.starts_with("QH")) return std::nullopt;

    if (sku.substr(2, 3) == "920") {
        const auto flags = countOf(sku[5], kStrapCountDigits);
        if (!flags || with1070 || (with1050 && *flags != 0)) return std::nullopt;
        // Nibbles in flag order: 0x30FB low, 0x30FB high, 0x30FC low, 0x30FC high.
        std::array<std::uint8_t, 4> nibble{1, 2, 3, 4};
        for (int i = 0; i < *flags; ++i) nibble[i] = 0;
        s.memory = {{kPortMap, static_cast<std::uint8_t>(nibble[0] | nibble[1] << 4)},
                    {kPortMap + 1, static_cast<std::uint8_t>(nibble[2] | nibble[3] << 4)}};
        if (with1050) {
            for (std::uint32_t i = 0; i < 4; ++i) s.memory.emplace_back(kMarkers + i, 0xD7);
        }
        return s;
    }

    // "08"/"03" take the mode with bit 7 of the pattern; "68"/"62" the one with bit 6.
    const std::string_view family = sku.substr(2, 2);
    const bool upper = family == "08" || family == "03";
    if (with1050 || !(upper || family == "68" || family == "62")) return std::nullopt;
    const bool bit0 = family[1] == '8';
    const auto third = countOf(sku[4], kCountDigits);
    const auto fourth = countOf(sku[5], kCountDigits);
    // The upper mode drops bit 4 from the bond count and forces it into the free count.
    const int top = upper ? 3 : 4;
    if (!third || !fourth || *third > top || *fourth < *third || *fourth > top) return std::nullopt;

    const std::uint8_t bond = static_cast<std::uint8_t>((bit0 ? 1 : 0) | lowBits(1, *third));
    const std::uint8_t free = lowBits(1 + *third, top - *fourth);
    s.memory = {{kModeSelect, static_cast<std::uint8_t>(upper ? 0x10 : 0x08)}, {kBondStraps, bond}};
    if (with1070) s.memory.emplace_back(kSuffixMarker, 0x02);
    s.view = StrapView{.address = kStrapView, .selectAddress = kModeSelect, .selectBit = 0x80,
                       .whenSet = 0x00, .whenClear = free};
    return s;
}

// The second and fourth generations print two identification registers with "%x%x".
std::optional<SkuStraps> printedRegisters(std::string_view sku, std::uint32_t first, std::uint32_t second) {
    if (!sku.starts_with("QH")) return std::nullopt;
    const auto bytes = printedHexPair(sku.substr(2));
    if (!bytes) return std::nullopt;
    SkuStraps s;
    s.memory = {{first, bytes->first}, {second, bytes->second}};
    return s;
}

std::optional<SkuStraps> thirdGeneration(std::string_view sku) {
    SkuStraps s;
    if (sku == "QH2") {
        s.memory = {{0x4130, 0x00}};
        return s;
    }
    if (sku.size() != 6 || !sku.starts_with("QH2")) return std::nullopt;
    std::uint8_t v = 0x80;
    switch (sku[3]) {
        case '5': v |= 0x10; break;
        case '3': break;
        default: return std::nullopt;
    }
    switch (sku[4]) {
        case '9': v |= 0x60; break;
        case '4': v |= 0x20; break;
        case '7': break;
        default: return std::nullopt;
    }
    switch (sku[5]) {
        case '8': v |= 0x01; break;
        case '1': break;
        default: return std::nullopt;
    }
    s.memory = {{0x4130, v}};
    return s;
}

// The first revision booting from ROM carries its identification word in OTP, not in RAM.
std::optional<SkuStraps> fifthGeneration(std::string_view sku, std::uint8_t deviceRevision, bool spiBoot) {
    const bool identificationInOtp = deviceRevision == 0xA0 && !spiBoot;
    constexpr std::uint32_t kBond = 0xBF800804;         // little-endian word, kind in bits 5 to 8
    constexpr std::uint32_t kIdentification = 0xBFD233F8;
    // Parts of kind 1 are told apart by bits 27 to 29 of the identification word.
    struct Part {
        std::string_view sku;
        unsigned kind;
        std::uint32_t code;
    };
    constexpr std::array kParts = {
        Part{"QH1779", 0, 0}, Part{"QH172X", 1, 5}, Part{"QH1727", 1, 0},
        Part{"QH1724", 1, 1}, Part{"QH1729", 1, 2}, Part{"QH1728", 2, 0},
    };
    for (const Part& p : kParts) {
        if (p.sku != sku) continue;
        SkuStraps s;
        const std::uint32_t bond = p.kind << 5;
        const std::uint32_t id = 0x80000000u | p.code << 27;
        for (std::uint32_t i = 0; i < 4; ++i) {
            s.memory.emplace_back(kBond + i, static_cast<std::uint8_t>(bond >> (8 * i)));
            if (identificationInOtp) {
                s.otp.emplace_back(static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(id >> (8 * (3 - i))));
            } else {
                s.memory.emplace_back(kIdentification + i, static_cast<std::uint8_t>(id >> (8 * i)));
            }
        }
        return s;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SkuStraps> skuStraps(const HubGeneration& generation, std::string_view sku,
                                   std::uint8_t deviceRevision, bool spiBoot, std::string& why) {
    std::optional<SkuStraps> straps;
    switch (generation.asicType) {
        case 2: straps = firstGeneration(sku); break;
        case 4: straps = printedRegisters(sku, 0x4120, 0x4121); break;
        case 5: straps = thirdGeneration(sku); break;
        case 6: straps = printedRegisters(sku, 0xBFD2341E, 0xBFD2341F); break;
        case 7: straps = fifthGeneration(sku, deviceRevision, spiBoot); break;
    }
    if (!straps) {
        why = "no " + std::string(generation.family) + " hub reports the SKU '" + std::string(sku) + "'";
    }
    return straps;
}

}  // namespace sim
