#pragma once
// The QE1377 INI configuration file: sections of "key = value" lines read byte by byte into an
// adapter record's LanIniSettings, with the value checks and their messages. Messages go to the
// diagnostic log; the one-digit checks write theirs on the console after "ERROR: ".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lan/LanAdapterRecord.h"

// A file's contents and the reading position: the reader's open file.
struct IniStream {
    std::string_view data;
    std::size_t position = 0;
};

// At most this many characters of a line count; the rest is read and dropped.
inline constexpr std::size_t INI_LINE_MAX = 256;

// 0 when the file was read to its end; -1 when it cannot be opened or a section failed.
// The settings read before a failure stay in the record.
int read_lan_ini(const std::string& path, LanAdapterRecord& record);
// The same on the contents of a file.
int read_lan_ini_text(std::string_view text, LanAdapterRecord& record);

// -1 when a mandatory section was not read or the LPM settings disagree.
int check_ini_sections(LanAdapterRecord& record);

// For an OTP target: settles the signature from the file's [OtpConfig] and the OTP's state;
// -1 when the file asks for a first image on an OTP that already holds one.
int check_otp_signature_setting(LanAdapterRecord& record);

// One line without its LF or CR LF: 0, or -2 when the end of the file ended it (a partial last
// line is in `line`). Lines whose first character is "#" are skipped whole.
int ini_read_line(IniStream& file, std::string& line);

// The position of the first character at or after `position` that is not a space or tab.
std::size_t ini_skip_blanks(std::size_t position, std::string_view text);

// The value of `key` = value when the line at `position` holds that key and a non-empty value
// (which runs to the end of the line, trailing blanks included); else an empty view.
std::string_view ini_find_key_value(std::string_view line, std::string_view key,
                                    std::size_t position);

// The value up to its first space or tab.
std::string_view ini_cut_at_blank(std::string_view value);

// "0x" or "0X" and hexadecimal digits, at most `maximum` characters once cut at a blank: 0, else
// -1. The value is cut in place.
int ini_check_hex(std::string_view& value, std::size_t maximum);
// Decimal digits, at most `maximum` once cut at a blank: 0, else -1. Cuts in place.
int ini_check_decimal(std::string_view& value, std::size_t maximum);

// "0x" or "0X" and hexadecimal digits ended by a blank, the whole value at most 6 characters.
int parse_hex16(std::string_view value, std::uint16_t& target);
// 0 to 15, or -1 for a character that is no hexadecimal digit.
int hex_digit_value(char c);

// Exactly 17 characters: six two-digit hexadecimal bytes separated by ":" or "-".
int parse_mac_text(std::string_view text, LanMac& mac);
// 0 for a group address (bit 0 of the first byte) or all zeros, else 1.
int is_valid_mac_address(const std::uint8_t* mac);
// 1, -1 or 0 as the first differing byte of `a` is greater, smaller, or there is none.
int compare_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

// Turns the wake filter's pattern text ("1A 1B 1C ...") into the 128 pattern bytes: 0 or -1.
int ini_parse_mask_pattern(LanAdapterRecord& record);
