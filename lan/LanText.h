#pragma once
// Value texts of the configuration items: numbers are taken in as hexadecimal the way the C
// library's strtol and strtoul read them on a system whose long is 32 bits, and MAC addresses
// travel as hexadecimal groups joined by ":".

#include <cstdint>
#include <string>
#include <string_view>

#include "lan/LanAdapterRecord.h"

// Leading white space, an optional sign, an optional "0x" or "0X", then hexadecimal digits up to
// the first other character; no digits give 0. A minus negates in two's complement.
// Out of range saturates to 0x7FFFFFFF or 0x80000000.
std::int32_t lan_parse_hex_signed(std::string_view text);
// Out of range gives 0xFFFFFFFF.
std::uint32_t lan_parse_hex_unsigned(std::string_view text);
// As lan_parse_hex_unsigned with the base the text names: "0x" or "0X" hexadecimal, a leading
// 0 octal, else decimal ("1A2B3C4D" reads 1).
std::uint32_t lan_parse_number_unsigned(std::string_view text);

// A ":" is appended and the text cut at each ":"; at most seven groups are read, each as an
// unsigned hexadecimal number of which the low byte counts. The first six make the address;
// groups the text does not give are 0.
LanMac lan_parse_mac_groups(std::string_view text);

// "%02X:%02X:%02X:%02X:%02X:%02X"
std::string lan_format_mac(const std::uint8_t* mac);
