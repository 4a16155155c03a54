#pragma once
// Settings files (the system's private profile functions): sections of "key=value" lines.
//
// Reading, as the program relies on it:
//   - a missing file, section or key gives the caller's default (trailing blanks of the default
//     dropped, as the system does); a key present with an empty value gives "", not the default;
//   - section and key names match without regard to ASCII case; the first matching section and,
//     inside it, the first matching key count;
//   - names and values lose their surrounding blanks (spaces and tabs); a value enclosed in a
//     matching pair of double or single quotes loses the quotes; nothing else is interpreted
//     (a ';' after a value belongs to the value);
//   - a line whose first non-blank character is ';' is a comment; a line inside a section that
//     has no '=' is not a key; lines before the first section belong to no section. All of these
//     are skipped by readers and kept as they are by writers;
//   - lines may end in "\n" or "\r\n".
//
// Writing:
//   - creates the file and the section when missing (a new section goes to the end of the file,
//     a new key after the last non-blank line of its section); replaces the value of an existing
//     key, keeping the key's spelling; a nullptr value deletes the key;
//   - every other line of the file survives byte for byte; new lines take the file's line end;
//   - the file is replaced as a whole (written beside it, then renamed over it), so a process
//     that ends mid-write leaves either the old or the new file, never half of one;
//   - names lose their surrounding blanks, as on reading; a name or value that would change the
//     file's structure instead of reading back (a line break anywhere, an empty name, '=' in a
//     key or a key starting with ';' or '[', ']' in a section) is refused with error 87.
//
// Fault injection names: "GetPrivateProfileString", "GetPrivateProfileInt",
// "WritePrivateProfileString".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The value of `key` in `section`. With `key` nullptr: the key names of the section, each ended
// by a NUL, the whole list ended by one more NUL ("A\0B\0\0"); a section without keys gives "".
// A missing file or section gives the default, in both forms.
std::string getProfileString(std::string_view section, const char* key,
                             std::string_view defaultValue, const std::string& path);

// The value read as a decimal integer: leading blanks and one sign are taken, digits are read up
// to the first non-digit ("12ms" reads 12, "0x0424" reads 0, "abc" reads 0), and the result wraps
// to 32 bits. A missing key, or an empty value, gives the default.
std::int32_t getProfileInt(std::string_view section, std::string_view key,
                           std::int32_t defaultValue, const std::string& path);

// Writes `value` under `key` in `section`, or deletes the key when `value` is nullptr. Deleting
// from a missing file or section succeeds and creates nothing. False with the last error set when
// the file cannot be read or written.
bool writeProfileString(std::string_view section, std::string_view key, const char* value,
                        const std::string& path);

// Splits a NUL-separated list as getProfileString returns it with a nullptr key.
std::vector<std::string> splitProfileList(std::string_view list);

// The same rules on a settings file's text, for callers (and fuzzing) that hold it in memory.
// What getProfileString finds: the value, or the key list for a nullptr `key`; nothing for a
// missing section or key.
std::optional<std::string> lookUpProfileText(std::string_view text, std::string_view section, const char* key);
// A value found, read as getProfileInt reads it (an empty one gives the default).
std::int32_t profileIntFrom(std::string_view value, std::int32_t defaultValue);
// Whether writeProfileString accepts these names and value (it refuses the others with 87).
bool isWritableProfileEntry(std::string_view section, std::string_view key, const char* value);
// The text as writeProfileString leaves it, for an entry it accepts; nothing when the text stays
// as it is (deleting what is not there).
std::optional<std::string> profileTextWith(std::string_view text, std::string_view section, std::string_view key,
                                           const char* value);

}  // namespace plat
