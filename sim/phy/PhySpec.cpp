/*
 * Turns the PHY, partner and wire entries of one description section into a PhySpec, and tells
 * which keys belong to that job. parsePhySpec walks the entries and hands the longer values to a
 * reader, which checks the text, stores the result in the spec and returns true, or fills the
 * IniError with the entry's line and returns false. The first fault ends the parse, and what
 * earlier entries stored stays in the spec. Rules that span several keys are checked after the
 * walk, when the order of the entries no longer matters. The script file comes last, because its
 * frames are built here from the partner's address.
 */
#include "sim/phy/PhySpec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sim/Frame.h"
#include "sim/SectionReader.h"

namespace sim {

namespace {

// A key listed here also needs a branch in parsePhySpec, whose loop passes over a key it does not
// handle without an error. script is the one handled after that loop.
constexpr std::string_view kKeys[] = {"phy_oui", "phy_model", "phy_revision", "phy_address", "partner",
                                      "traffic", "host_ip",   "host_mac",     "script",      "capture",
                                      "ip"};
constexpr std::string_view kMcuPrefix = "mcu.";
// Valid addresses are 0 to 0xFFFF, so an address that passed the check in readMcuBytes fits the
// 16-bit index used there.
constexpr std::uint32_t kMcuMemorySize = 0x10000;

struct Token {
    std::string_view name;
    std::uint32_t ability;
};
// readPartner's error text spells these names out by hand, so a new token has to be added there
// too.
constexpr Token kPartnerTokens[] = {
    {"10hd", kPartner10Half},   {"10fd", kPartner10Full}, {"100hd", kPartner100Half},
    {"100fd", kPartner100Full}, {"1000fd", kPartner1000Full}, {"pause", kPartnerPause},
    {"asym_pause", kPartnerAsymPause}, {"eee", kPartnerEee}, {"forced", kPartnerForced},
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `count` bytes written as pairs of hexadecimal digits between '-' (or ':', the same throughout):
// "00-80-0F", "02:00:00:00:00:0A".
std::optional<std::vector<std::uint8_t>> parseDashedBytes(std::string_view text, std::size_t count) {
    // Three bytes take 8 characters and six take 17. The length is tested first so that text[2]
    // exists, which needs a count of at least 2; the callers pass 3 and 6.
    if (text.size() != 3 * count - 1 || (text[2] != '-' && text[2] != ':')) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::string_view pair = text.substr(i, 2);
        // std::stoul alone would also take a sign or leading blanks, such as "+5", so both
        // characters must be hexadecimal digits before it runs.
        if (!std::ranges::all_of(pair, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
        // The last pair has no separator after it. Every other one must equal the first, so
        // "00-80:0F" is refused.
        if (i + 2 < text.size() && text[i + 2] != text[2]) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(pair), nullptr, 16)));
    }
    return bytes;
}

// "00-80-0F" (or with ':'), or one number up to 0xFFFFFF.
std::optional<std::uint32_t> parseOui(std::string_view text) {
    // "00-80-0F" gives 0x00 << 16 | 0x80 << 8 | 0x0F, which is 0x00800F. Text of any other shape
    // falls through to the plain number.
    if (const auto bytes = parseDashedBytes(text, 3)) return (*bytes)[0] << 16 | (*bytes)[1] << 8 | (*bytes)[2];
    const auto n = parseIniNumber(text);
    if (!n || *n > 0xFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// The constant false lets a reader report and leave in one statement: return fail(...).
bool fail(IniError& error, const IniEntry& entry, std::string message) {
    error = IniError{entry.line, std::move(message)};
    return false;
}

// max must not exceed 255, or the cast to eight bits would cut the value. The callers pass 63, 15
// and 31, the widths of the 6-bit model, 4-bit revision and 5-bit address.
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
    // The subtraction cannot wrap, because the first test has already put the address below the
    // size. At 0xFFFE two bytes fit and a third is refused.
    if (*address >= kMcuMemorySize || bytes->size() > kMcuMemorySize - *address) {
        return fail(error, entry, "'" + entry.key + "' runs past the end of the microcontroller's 64 KB");
    }
    // A byte given again by a later entry replaces the earlier one.
    for (std::size_t i = 0; i < bytes->size(); ++i) spec.mcu[static_cast<std::uint16_t>(*address + i)] = (*bytes)[i];
    return true;
}

bool readPartner(const IniEntry& entry, PhySpec& spec, IniError& error) {
    std::string_view rest = entry.value;
    // none is the only value that takes the cable away; it is looked for before the list is split,
    // so it has to be the whole value.
    if (equalsIgnoringCase(trim(rest), "none")) {
        spec.cable = false;
        spec.partner = 0;
        return true;
    }
    std::uint32_t abilities = 0;
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a further comma, npos makes substr take all that is left. An empty item, from an
        // empty value or a trailing comma, matches no token and fails below.
        const std::string_view item = trim(rest.substr(0, comma));
        const auto token = std::ranges::find_if(kPartnerTokens, [&](const Token& t) { return equalsIgnoringCase(t.name, item); });
        if (token == std::end(kPartnerTokens)) {
            if (equalsIgnoringCase(item, "none")) return fail(error, entry, "partner = none stands alone");
            return fail(error, entry,
                        "partner lists 10hd, 10fd, 100hd, 100fd, 1000fd, pause, asym_pause, eee and forced, or is none");
        }
        abilities |= token->ability;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!(abilities & kPartnerSpeeds)) return fail(error, entry, "partner offers no speed (no cable: partner = none)");
    // A partner that does not negotiate runs one mode and has no page to offer pause or EEE in.
    const std::uint32_t speeds = abilities & kPartnerSpeeds;
    // speeds & (speeds - 1) clears the lowest set bit, so anything left means more than one mode:
    // 0b0110 & 0b0101 leaves 0b0100. The second test refuses every bit besides the speed and
    // kPartnerForced.
    if ((abilities & kPartnerForced) && ((speeds & (speeds - 1)) != 0 || abilities != (speeds | kPartnerForced))) {
        return fail(error, entry, "a forced partner has one speed and duplex and nothing else (no pause, asym_pause or eee)");
    }
    // Stored only after all checks, so a refused list leaves the cable and partner as they were.
    spec.cable = true;
    spec.partner = abilities;
    return true;
}

bool readTraffic(const IniEntry& entry, WireSpec& wire, IniError& error) {
    constexpr std::pair<std::string_view, PartnerTraffic> kModes[] = {
        {"none", PartnerTraffic::None}, {"loopback", PartnerTraffic::Loopback}, {"host", PartnerTraffic::Host}};
    for (const auto& [name, mode] : kModes) {
        if (equalsIgnoringCase(name, entry.value)) {
            wire.traffic = mode;
            return true;
        }
    }
    return fail(error, entry, "traffic must be none, loopback or host");
}

// Dotted IPv4 text: four decimal parts of one to three digits, each up to 255.
std::optional<std::array<std::uint8_t, 4>> parseDotted(std::string_view rest) {
    std::array<std::uint8_t, 4> ip{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The fourth part takes all the remaining text, so in "1.2.3.4.5" it is "4.5" and the dot
        // fails the digit test.
        const std::size_t dot = i < 3 ? rest.find('.') : rest.size();
        const std::string_view part = rest.substr(0, dot);
        if (dot == std::string_view::npos || part.empty() || part.size() > 3 ||
            !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // At most three digits reach std::stoi, so it cannot overflow. It reads them as decimal
        // even with leading zeros: "010" is 10.
        const int value = std::stoi(std::string(part));
        if (value > 255) return std::nullopt;
        ip[i] = static_cast<std::uint8_t>(value);
        // After the last part dot + 1 is one past the end of the text; std::min keeps
        // remove_prefix within it.
        rest.remove_prefix(std::min(rest.size(), dot + 1));
    }
    return ip;
}

// The first byte decides alone. From 224 up lie multicast, the reserved range and 255.255.255.255.
bool isUnicast(const std::array<std::uint8_t, 4>& ip) { return ip[0] != 0 && ip[0] != 127 && ip[0] < 224; }

// A unicast address (not "this network", loopback, multicast or broadcast).
bool readHostIp(const IniEntry& entry, WireSpec& wire, IniError& error) {
    const auto ip = parseDotted(entry.value);
    if (!ip || !isUnicast(*ip)) {
        return fail(error, entry, "host_ip must be a unicast IPv4 address such as 192.168.1.10");
    }
    wire.hostIp = *ip;
    return true;
}

// The adapter's own address and prefix length, as the host's IP stand-in gives its interface.
bool readIp(const IniEntry& entry, PhySpec& spec, IniError& error) {
    if (equalsIgnoringCase(entry.value, "none")) {
        spec.ip.reset();
        return true;
    }
    const std::string_view value = entry.value;
    const std::size_t slash = value.find('/');
    // A missing slash leaves ip empty, which the test below refuses, so the prefix length is not
    // optional.
    const auto ip = slash == std::string_view::npos ? std::nullopt : parseDotted(value.substr(0, slash));
    const std::string_view length = slash == std::string_view::npos ? "" : value.substr(slash + 1);
    const bool digits = !length.empty() && length.size() <= 2 &&
                        std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; });
    // 0 stands for a length that is missing or not one or two digits. It can serve as that mark
    // because the accepted range starts at 1.
    const int prefix = digits ? std::stoi(std::string(length)) : 0;
    if (!ip || !isUnicast(*ip) || prefix < 1 || prefix > 30) {
        return fail(error, entry, "ip must be A.B.C.D/N with N from 1 to 30, or none");
    }
    spec.ip = InterfaceAddress{*ip, static_cast<std::uint8_t>(prefix)};
    return true;
}

bool readHostMac(const IniEntry& entry, WireSpec& wire, IniError& error) {
    const auto bytes = parseDashedBytes(entry.value, 6);
    // Bit 0 of the first byte marks a group address, which cannot be a sender: 01-... is refused,
    // 02-... is accepted.
    if (!bytes || ((*bytes)[0] & 0x01)) {
        return fail(error, entry, "host_mac must be a unicast MAC address such as 02-00-00-00-00-0A");
    }
    std::ranges::copy(*bytes, wire.hostMac.begin());
    return true;
}

// 14 bytes of Ethernet header and 9000 of payload.
constexpr std::size_t kMaxScriptFrame = 9014;  // a jumbo frame without FCS

// A magic packet for `mac`: to everyone, EtherType 0x0842, six bytes 0xFF and the address 16 times.
std::vector<std::uint8_t> magicPacket(const MacAddress& from, std::span<const std::uint8_t> mac) {
    // The result is 116 bytes: 14 of header, 6 of 0xFF and 96 of repeated address.
    std::vector<std::uint8_t> frame(6, 0xFF);
    frame.insert(frame.end(), from.begin(), from.end());
    frame.insert(frame.end(), {0x08, 0x42});
    frame.insert(frame.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) frame.insert(frame.end(), mac.begin(), mac.end());
    return frame;
}

// A frame that matches a wake pattern: the bytes the mask selects (bit i, from bit 0 of the first
// byte, selects frame byte i) are the pattern's; every other byte differs from the pattern's (its
// complement), but for an unselected destination (broadcast, so the MAC takes the frame) and
// source (the partner's address). At least a header long.
std::vector<std::uint8_t> patternFrame(const MacAddress& from, std::span<const std::uint8_t> mask,
                                       std::span<const std::uint8_t> pattern) {
    // The vector starts as zeros, and bytes past both the pattern and the two addresses stay 0. A
    // 4-byte pattern still gives a 14-byte frame.
    std::vector<std::uint8_t> frame(std::max(pattern.size(), kEthernetHeaderSize));
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Frame byte 10 is governed by bit 2 of mask[1]. Bytes beyond the mask count as
        // unselected.
        const bool selected = i / 8 < mask.size() && (mask[i / 8] >> (i % 8) & 1);
        // pattern[i] is in range only if the mask selects nothing past the pattern's end;
        // parseScriptLine checks that before it calls this function.
        if (selected) frame[i] = pattern[i];
        else if (i < 6) frame[i] = 0xFF;
        else if (i < 12) frame[i] = from[i - 6];
        else if (i < pattern.size()) frame[i] = static_cast<std::uint8_t>(~pattern[i]);
    }
    return frame;
}

// One line of a script: TIME, then hexadecimal frame bytes, magic MAC, pattern MASK / BYTES or
// link_drop [MS]. An empty optional with `message` set on a fault.
std::optional<ScriptStep> parseScriptLine(std::string_view line, const WireSpec& wire, std::string& message) {
    const std::size_t blank = line.find_first_of(" \t");
    const auto ms = parseIniNumber(line.substr(0, blank));
    const std::string_view action = blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank));
    // The limit also keeps the product with kMillisecond small: 10^9 ms is 10^15 ns, well inside
    // 64 bits.
    constexpr std::uint64_t kMaxMs = 1'000'000'000;  // some eleven days: far past any run
    if (!ms || *ms > kMaxMs || action.empty()) {
        message = "a line is a time in milliseconds, then frame bytes in hexadecimal, magic MAC, "
                  "pattern MASK / BYTES or link_drop [MS]";
        return std::nullopt;
    }
    ScriptStep step;
    step.at = static_cast<Nanos>(*ms) * kMillisecond;
    const std::size_t word = action.find_first_of(" \t");
    const std::string_view verb = action.substr(0, word);
    const std::string_view args = word == std::string_view::npos ? std::string_view{} : trim(action.substr(word));
    if (equalsIgnoringCase(verb, "link_drop")) {
        // The duration is optional, and leaving it out counts as 0.
        const auto down = args.empty() ? std::optional<std::uint64_t>(0) : parseIniNumber(args);
        if (!down || *down > kMaxMs) {
            message = "link_drop takes the milliseconds the link stays down";
            return std::nullopt;
        }
        step.linkDown = static_cast<Nanos>(*down) * kMillisecond;
        return step;
    }
    if (equalsIgnoringCase(verb, "magic")) {
        const auto mac = parseDashedBytes(args, 6);
        if (!mac) {
            message = "magic takes a MAC address such as 00-80-0F-16-07-01";
            return std::nullopt;
        }
        // The sender is copied into the frame now, so wire.hostMac must already have its final
        // value.
        step.frame = magicPacket(wire.hostMac, *mac);
        return step;
    }
    if (equalsIgnoringCase(verb, "pattern")) {
        const std::size_t slash = args.find('/');
        const auto mask = slash == std::string_view::npos ? std::nullopt : parseHexBytes(args.substr(0, slash));
        const auto bytes = slash == std::string_view::npos ? std::nullopt : parseHexBytes(args.substr(slash + 1));
        if (!mask || !bytes || bytes->size() > kMaxScriptFrame) {
            message = "pattern takes a mask and up to 9014 pattern bytes in hexadecimal: pattern MASK / BYTES";
            return std::nullopt;
        }
        // Starts at the first mask bit without a pattern byte. With 10 pattern bytes and a 2-byte
        // mask, bits 10 to 15 must be clear; a mask that is merely longer than needed passes.
        for (std::size_t i = bytes->size(); i < 8 * mask->size(); ++i) {
            if ((*mask)[i / 8] >> (i % 8) & 1) {
                message = "the pattern's mask selects bytes past its end";
                return std::nullopt;
            }
        }
        step.frame = patternFrame(wire.hostMac, *mask, *bytes);
        return step;
    }
    // The whole action is parsed here, not just its first word. No verb can be mistaken for frame
    // bytes, since each contains letters that are not hexadecimal digits.
    const auto frame = parseHexBytes(action);
    if (!frame || frame->size() < kEthernetHeaderSize || frame->size() > kMaxScriptFrame) {
        message = "a frame is 14 to 9014 bytes in hexadecimal (without FCS)";
        return std::nullopt;
    }
    step.frame = *frame;
    return step;
}

// The script file `entry` names, read now, so a fault in it stops the machine like one of the
// description. Blank lines and lines starting with '#' or ';' are skipped.
bool readScript(const IniEntry& entry, WireSpec& wire, IniError& error) {
    if (entry.value.empty()) return fail(error, entry, "script names a file of timed frames");
    // Not a device or a pipe, which could keep the machine from ever starting.
    std::error_code ignored;
    // A path that does not exist passes this test on purpose: opening it then fails and reports
    // the system's reason.
    if (std::filesystem::exists(entry.value, ignored) && !std::filesystem::is_regular_file(entry.value, ignored)) {
        return fail(error, entry, "script " + entry.value + " is not a file");
    }
    std::ifstream in(entry.value);
    if (!in) return fail(error, entry, "cannot read script " + entry.value + ": " + std::strerror(errno));
    std::string line;
    // Skipped lines are counted too, so the number in an error message is the line's place in the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        // std::getline leaves the '\r' of a CRLF line ending in place, and trim removes only
        // blanks and tabs.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        std::string message;
        auto step = parseScriptLine(text, wire, message);
        if (!step) return fail(error, entry, "script " + entry.value + ":" + std::to_string(number) + ": " + message);
        // Steps are kept in file order; nothing here sorts them by time.
        wire.script.push_back(std::move(*step));
    }
    // The loop ends the same way at the end of the file and on a read error; bad() tells them
    // apart, so a script cut short by an error is not taken as complete.
    if (in.bad()) return fail(error, entry, "cannot read script " + entry.value + ": " + std::strerror(errno));
    return true;
}

}  // namespace

// Any key that starts with "mcu." counts; whether an address follows is checked only in
// readMcuBytes.
bool isPhyKey(std::string_view key) {
    return startsWithIgnoringCase(key, kMcuPrefix) ||
           std::ranges::any_of(kKeys, [&](std::string_view k) { return equalsIgnoringCase(k, key); });
}

// Keys that are absent leave their fields of spec as the caller passed them in.
bool parsePhySpec(const IniSection& section, PhySpec& spec, IniError& error) {
    for (const IniEntry& entry : section.entries) {
        if (equalsIgnoringCase(entry.key, "phy_oui")) {
            const auto oui = parseOui(entry.value);
            if (!oui) return fail(error, entry, "phy_oui must be three bytes such as 00-80-0F");
            // The mask covers bits 0 and 1 of the first byte: 00-80-0F passes, while 02-80-0F
            // leaves 0x020000 and is refused.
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
        } else if (equalsIgnoringCase(entry.key, "traffic")) {
            if (!readTraffic(entry, spec.wire, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "host_ip")) {
            if (!readHostIp(entry, spec.wire, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "ip")) {
            if (!readIp(entry, spec, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "host_mac")) {
            if (!readHostMac(entry, spec.wire, error)) return false;
        } else if (equalsIgnoringCase(entry.key, "capture")) {
            if (entry.value.empty()) return fail(error, entry, "capture names the pcap file to write");
            spec.wire.capture = entry.value;
        }
    }
    // Looked up after the loop because traffic and host_ip may come in either order.
    const IniEntry* hostIp = section.find("host_ip");
    if (spec.wire.traffic == PartnerTraffic::Host && !hostIp) {
        // The traffic entry is dereferenced for its line number, so spec must not come in with
        // Host already set when the section has no traffic key.
        return fail(error, *section.find("traffic"), "traffic = host needs host_ip");
    }
    if (spec.wire.traffic != PartnerTraffic::Host && hostIp) {
        return fail(error, *hostIp, "host_ip is the address of traffic = host");
    }
    // Last: the frames it builds come from host_mac.
    const IniEntry* script = section.find("script");
    // A section without a script is complete at this point and succeeds.
    return !script || readScript(*script, spec.wire, error);
}

}  // namespace sim
