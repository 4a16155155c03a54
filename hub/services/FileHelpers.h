#pragma once
// Small file and text helpers shared by the hub services. They report through their result and
// the log, never through a hub's last error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hub/config/ConfigWriteRecord.h"

// Reads the start of the file, at most `buffer.size()` bytes, and sets `bytesRead`. Non-zero on
// success; 0 for a missing file (silently), one that cannot be read, or an empty one. A caller
// that must refuse a longer file asks for one byte more than it accepts.
std::int32_t ReadBinfile(const std::string& path, std::span<std::uint8_t> buffer,
                         std::uint32_t& bytesRead);

// Creates or replaces the file with `bytes`. The old file stays whole until the new one is
// complete, so an interrupted write never leaves half a file behind. 1 or 0.
std::int32_t WriteBinfile(const std::string& path, std::span<const std::uint8_t> bytes);

// The current directory with a trailing separator, ready for a file name to be appended.
std::string GetCurrentDirWithSlash();

// The text after the last '.' of a path, or the whole path when it has none ("a.cfg.txt" gives
// "txt"; the comparison callers make is exact).
std::string FileExtension(const std::string& path);

// Writes each character of `text` as UTF-16LE (the character, then 0) to `out`, which holds
// 2 * text.size() bytes. No terminator.
void AsciiToUtf16(std::string_view text, std::uint8_t* out);

// Raw memory entries of an INI file's [CRESOLT_CONFIG] section: a key "XWRE_", "XSET_" or
// "XCLR_" followed by a hexadecimal address writes, sets or clears the bytes its value lists
// (hexadecimal numbers separated by blanks, commas or tabs, the low 8 bits of each). Each entry
// goes to records[count], the count advances, and the key is deleted from the file: an entry is
// taken once. Keys with an empty value are passed over. 1 when every entry was taken (a section
// without keys too); 0 for a missing file or section, and at the first key of another kind, value
// that is not hexadecimal or does not fit a record, or entry beyond the array. The entries before
// it stay taken.
std::int32_t ReadXdataEntries(const std::string& iniPath, std::int32_t& count,
                              std::span<ConfigWriteRecord> records);

// One entry's key and value as a record; false when either is not an entry (see above).
bool ParseXdataEntry(std::string_view key, std::string_view value, ConfigWriteRecord& record);
