#pragma once
// Small file and text helpers shared by the hub services. They report through their result and
// the log, never through a hub's last error.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Writes each character of `text` as UTF-16LE (the character, then 0) to `out`, which holds
// 2 * text.size() bytes. No terminator.
void AsciiToUtf16(std::string_view text, std::uint8_t* out);
