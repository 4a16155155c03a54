/*
 * Writes register bytes to a per-chip INI file and loads such a file into g_simulatedRegisterMap.
 * Each key is a 32-bit start address and each value a run of hexadecimal byte pairs for
 * consecutive addresses, so what CaptureDefaultValue writes, LoadDefaultValueList can read.
 */
#include "hub/access/DefaultValueFile.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/Log.h"
#include "hub/access/SimulatedRegisterMap.h"
#include "platform/Files.h"
#include "platform/Profile.h"

std::int32_t g_writeDefaultIni = 0;

namespace {

constexpr char kSection[] = "DEFAULT_VALUE_LIST";
constexpr char kMissing[] = "EMPTY";
constexpr std::uint64_t kLastAddress = 0xFFFFFFFF;

// A start address as a base-16 conversion takes it: an optional "0x", then hexadecimal digits
// only, the value within 32 bits.
std::optional<std::uint32_t> parseAddress(std::string_view key) {
    // A bare "0x" keeps its prefix and is then refused, because the conversion stops at the 'x'.
    if (key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) key.remove_prefix(2);
    std::uint32_t address = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), address, 16);
    if (key.empty() || error != std::errc{} || end != key.data() + key.size()) return std::nullopt;
    return address;
}

std::optional<std::uint8_t> parseByte(std::string_view pair) {
    std::uint8_t value = 0;
    const auto [end, error] = std::from_chars(pair.data(), pair.data() + pair.size(), value, 16);
    if (error != std::errc{} || end != pair.data() + pair.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string DefaultValueFilePath(const HubRecord& record) {
    char name[16];
    std::snprintf(name, sizeof name, "USB%x.ini", record.chipNumber);
    return plat::joinPath(plat::currentDirectory(), name);
}

bool CaptureDefaultValue(const HubRecord& record, std::uint16_t wValue, std::uint16_t wIndex,
                         const std::uint8_t* bytes, std::uint32_t length) {
    char key[16];
    // wIndex forms the upper half of the address and wValue the lower: wIndex 0x0001 with wValue
    // 0x0936 gives the key 0x00010936.
    std::snprintf(key, sizeof key, "0x%04x%04x", wIndex, wValue);
    std::string value(std::size_t{length} * 2, '\0');
    for (std::uint32_t i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        value[2 * i] = pair[0];
        value[2 * i + 1] = pair[1];
    }
    return plat::writeProfileString(kSection, key, value.c_str(), DefaultValueFilePath(record));
}

std::int32_t CLibUsbHub::LoadDefaultValueList(const std::string& path) {
    // A null key asks the profile call for the names of all keys in the section.
    const std::string keys = plat::getProfileString(kSection, nullptr, kMissing, path);
    if (keys == kMissing) {
        LogMessage(1, "Error: %s file not found or %s section not found in the ini file.\n",
                   path.c_str(), kSection);
        return 0;
    }
    for (const std::string& key : plat::splitProfileList(keys)) {
        const std::string value = plat::getProfileString(kSection, key.c_str(), kMissing, path);
        if (value.empty() || value == kMissing) continue;
        const std::optional<std::uint32_t> start = parseAddress(key);
        // Entries that can't be used are skipped, and the load still returns 1.
        if (!start) continue;
        // A pair that is not two hexadecimal digits ends the value, as does the end of the
        // address space; an odd last digit is no byte.
        for (std::uint64_t i = 0; i < value.size() / 2 && *start + i <= kLastAddress; ++i) {
            const auto byte = parseByte(std::string_view(value).substr(2 * i, 2));
            if (!byte) break;
            // Where runs overlap, the key read later overwrites the earlier byte.
            g_simulatedRegisterMap[static_cast<std::uint32_t>(*start + i)] = *byte;
        }
    }
    return 1;
}
