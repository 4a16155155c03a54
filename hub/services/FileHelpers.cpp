/*
 * Moves small files between disk and memory and turns the text of INI entries into configuration
 * write records. ReadXdataEntries lists the keys of one section, has ParseXdataEntry decode each
 * key and value, and removes a key once its record is stored; ParseXdataEntry in turn relies on
 * hexNumber for the address and for each byte. The functions share no state: results go to buffers
 * and counters that the caller owns.
 */
#include "hub/services/FileHelpers.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "hub/access/Log.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Profile.h"

std::int32_t ReadBinfile(const std::string& path, std::span<std::uint8_t> buffer,
                         std::uint32_t& bytesRead) {
    // Without this test a missing file would reach the read below and be logged as one that cannot
    // be opened.
    if (!plat::fileExists(path)) {
        return 0;
    }
    const std::optional<std::string> contents = plat::readFile(path);
    if (!contents) {
        LogMessage(1, "Cannot not open OTP config File %s\n", path.c_str());
        return 0;
    }
    if (contents->empty()) {
        LogMessage(1, "Config File is Empty...!");
        return 0;
    }
    // The smaller size wins: a 10-byte file read into a 4-byte buffer yields 4 bytes and bytesRead
    // 4. On the failure paths above, bytesRead keeps the caller's value.
    const std::size_t count = std::min(contents->size(), buffer.size());
    std::copy_n(contents->begin(), count, buffer.begin());
    bytesRead = static_cast<std::uint32_t>(count);
    return 1;
}

std::int32_t WriteBinfile(const std::string& path, std::span<const std::uint8_t> bytes) {
    // The new contents replace the file only once all of them are written, so an interrupted
    // write never leaves half a configuration behind.
    std::optional<plat::ReplacementFile> file = plat::ReplacementFile::create(path);
    if (!file) {
        LogMessage(1, "Could not create the file : %s for error:%d\n", path.c_str(),
                   static_cast<int>(plat::getLastError()));
        return 0;
    }
    LogMessage(1, "Created the file : %s\n", path.c_str());
    const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The commit is tried only after a complete write, since it is the step that puts the new
    // contents in place of the old file.
    if (!file->write(contents) || !file->commit()) {
        LogMessage(1, "WriteBinfile : Failed, Data has not written to the file %s", path.c_str());
        return 0;
    }
    LogMessage(1, "WriteBinfile : Success, Data has written to the file %s", path.c_str());
    return 1;
}

std::string GetCurrentDirWithSlash() {
    return plat::joinPath(plat::currentDirectory(), "");
}

std::string FileExtension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// Characters are widened, not decoded: "AB" becomes 41 00 42 00, and a byte above 7F keeps its
// value with a zero after it.
void AsciiToUtf16(std::string_view text, std::uint8_t* out) {
    for (const char c : text) {
        *out++ = static_cast<std::uint8_t>(c);
        *out++ = 0;
    }
}

namespace {

constexpr const char* kXdataSection = "CRESOLT_CONFIG";

struct XdataPrefix {
    std::string_view text;
    ConfigWriteMode mode;
};
// Matching is case-sensitive, and no prefix begins another, so the order of the rows does not
// matter.
constexpr XdataPrefix kXdataPrefixes[] = {
    {"XWRE_", kConfigWrite},
    {"XSET_", kConfigSetBits},
    {"XCLR_", kConfigClearBits},
};

// A hexadecimal number with an optional "0x", as its low 32 bits; nothing for anything else.
std::optional<std::uint32_t> hexNumber(std::string_view text) {
    // The size must exceed 2 so that a digit is left: a bare "0x" keeps its x and is refused by
    // the digit test.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        // Digits beyond the last eight are shifted out at the top: "123456789" gives 0x23456789.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

}  // namespace

bool ParseXdataEntry(std::string_view key, std::string_view value, ConfigWriteRecord& record) {
    const auto prefix = std::find_if(std::begin(kXdataPrefixes), std::end(kXdataPrefixes),
                                     [&](const XdataPrefix& p) { return key.starts_with(p.text); });
    if (prefix == std::end(kXdataPrefixes)) return false;
    const std::optional<std::uint32_t> address = hexNumber(key.substr(prefix->text.size()));
    if (!address) return false;
    // Built in a local and copied out at the end, so a refused entry leaves the caller's record
    // untouched.
    ConfigWriteRecord parsed;
    parsed.address = *address;
    parsed.mode = prefix->mode;
    constexpr std::string_view kSeparators = " ,\t";
    std::size_t length = 0;
    // Runs of separators count as one: "1F, 0x20" gives the bytes 1F and 20 with length 2.
    for (std::size_t at = value.find_first_not_of(kSeparators); at != std::string_view::npos;
         at = value.find_first_not_of(kSeparators, at)) {
        // The last number has no separator after it; the minimum turns npos into the end of the
        // value.
        const std::size_t end = std::min(value.find_first_of(kSeparators, at), value.size());
        const std::optional<std::uint32_t> byte = hexNumber(value.substr(at, end - at));
        // The length field holds at most 255 bytes.
        if (!byte || length == 255) return false;
        parsed.data[length++] = static_cast<std::uint8_t>(*byte);
        at = end;
    }
    parsed.length = static_cast<std::uint8_t>(length);
    record = parsed;
    return true;
}

std::int32_t ReadXdataEntries(const std::string& iniPath, std::int32_t& count,
                              std::span<ConfigWriteRecord> records) {
    // A null key asks for the list of key names. The default text tells a missing file or section
    // from a section without keys.
    const std::string keys = plat::getProfileString(kXdataSection, nullptr, "EMPTY", iniPath);
    if (keys == "EMPTY") {
        LogMessage(1, "Error: %s file not found or %s section not found in the ini file.\n",
                   iniPath.c_str(), kXdataSection);
        return 0;
    }
    // The key list was fetched before the loop, so deleting keys does not disturb the iteration.
    for (const std::string& key : plat::splitProfileList(keys)) {
        const std::string value =
            plat::getProfileString(kXdataSection, key.c_str(), "EMPTY", iniPath);
        if (value.empty() || value == "EMPTY") continue;
        // The span does not check its index. A count above zero on entry is allowed and appends
        // after the records already there.
        if (count < 0 || static_cast<std::size_t>(count) >= records.size()) return 0;
        if (!ParseXdataEntry(key, value, records[static_cast<std::size_t>(count)])) return 0;
        ++count;
        // A null value deletes the key. This comes after the parse, so a refused entry stays in
        // the file.
        plat::writeProfileString(kXdataSection, key, nullptr, iniPath);
    }
    return 1;
}
