#include "sim/phy/PhySpec.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "sim/SectionReader.h"

namespace sim {

namespace {

constexpr std::string_view kKeys[] = {"phy_oui", "phy_model", "phy_revision", "phy_address", "partner"};
constexpr std::string_view kMcuPrefix = "mcu.";
constexpr std::uint32_t kMcuMemorySize = 0x10000;

struct Token {
    std::string_view name;
    std::uint32_t ability;
};
constexpr Token kPartnerTokens[] = {
    {"10hd", kPartner10Half},   {"10fd", kPartner10Full}, {"100hd", kPartner100Half},
    {"100fd", kPartner100Full}, {"1000fd", kPartner1000Full}, {"pause", kPartnerPause},
    {"asym_pause", kPartnerAsymPause}, {"eee", kPartnerEee},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "00-80-0F" (or with ':'), or one number up to 0xFFFFFF.
std::optional<std::uint32_t> parseOui(std::string_view text) {
    if (text.size() == 8 && (text[2] == '-' || text[2] == ':') && text[5] == text[2]) {
        std::uint32_t oui = 0;
        for (std::size_t i = 0; i < 8; i += 3) {
            const std::string_view pair = text.substr(i, 2);
            if (!std::ranges::all_of(pair, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                return std::nullopt;
            }
            oui = oui << 8 | static_cast<std::uint32_t>(std::stoul(std::string(pair), nullptr, 16));
        }
        return oui;
    }
    const auto n = parseIniNumber(text);
    if (!n || *n > 0xFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

bool fail(IniError& error, const IniEntry& entry, std::string message) {
    error = IniError{entry.line, std::move(message)};
    return false;
}

bool readNumber(const IniEntry& entry, std::string_view key, unsigned max, std::uint8_t& out, IniError& error) {
    const auto n = parseIniNumber(entry.value);
    if (!n || *n > max) return fail(error, entry, std::string(key) + " must be a number up to " + std::to_string(max));
    out = static_cast<std::uint8_t>(*n);
    return true;
}

bool readMcuBytes(const IniEntry& entry, PhySpec& spec, IniError& error) {
    const auto address = parseIniNumber(std::string_view(entry.key).substr(kMcuPrefix.size()));
    const auto bytes = parseHexBytes(entry.value);
    if (!address || !bytes || bytes->empty()) return fail(error, entry, "mcu.ADDRESS = hexadecimal bytes expected");
    if (*address >= kMcuMemorySize || bytes->size() > kMcuMemorySize - *address) {
        return fail(error, entry, "'" + entry.key + "' runs past the end of the microcontroller's 64 KB");
    }
    for (std::size_t i = 0; i < bytes->size(); ++i) spec.mcu[static_cast<std::uint16_t>(*address + i)] = (*bytes)[i];
    return true;
}

bool readPartner(const IniEntry& entry, PhySpec& spec, IniError& error) {
    std::string_view rest = entry.value;
    if (equalsIgnoringCase(trim(rest), "none")) {
        spec.cable = false;
        spec.partner = 0;
        return true;
    }
    std::uint32_t abilities = 0;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trim(rest.substr(0, comma));
        const auto token = std::ranges::find_if(kPartnerTokens, [&](const Token& t) { return equalsIgnoringCase(t.name, item); });
        if (token == std::end(kPartnerTokens)) {
            if (equalsIgnoringCase(item, "none")) return fail(error, entry, "partner = none stands alone");
            return fail(error, entry,
                        "partner lists 10hd, 10fd, 100hd, 100fd, 1000fd, pause, asym_pause and eee, or is none");
        }
        abilities |= token->ability;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!(abilities & kPartnerSpeeds)) return fail(error, entry, "partner offers no speed (no cable: partner = none)");
    spec.cable = true;
    spec.partner = abilities;
    return true;
}

}  // namespace

bool isPhyKey(std::string_view key) {
    return startsWithIgnoringCase(key, kMcuPrefix) ||
           std::ranges::any_of(kKeys, [&](std::string_view k) { return equalsIgnoringCase(k, key); });
}

bool parsePhySpec(const IniSection& section, PhySpec& spec, IniError& error) {
    for (const IniEntry& entry : section.entries) {
        if (equalsIgnoringCase(entry.key, "phy_oui")) {
            const auto oui = parseOui(entry.value);
            if (!oui) return fail(error, entry, "phy_oui must be three bytes such as 00-80-0F");
            if (*oui & 0x030000) {
                return fail(error, entry, "phy_oui: the two lowest bits of its first byte are not part of a PHY identifier");
            }
            spec.oui = *oui;
        } else if (equalsIgnoringCase(entry.key, "phy_model")) {
            if (!readNumber(entry, "phy_model", 63, spec.model, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "phy_revision")) {
            if (!readNumber(entry, "phy_revision", 15, spec.revision, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "phy_address")) {
            if (!readNumber(entry, "phy_address", 31, spec.address, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "partner")) {
            if (!readPartner(entry, spec, error)) return false;
        } else if (startsWithIgnoringCase(entry.key, kMcuPrefix)) {
            if (!readMcuBytes(entry, spec, error)) return false;
        }
    }
    return true;
}

}  // namespace sim
