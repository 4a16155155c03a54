#pragma once
// The IPv4 texts of the ping test: dotted addresses as the test accepts them, and the made-up
// neighbour the external loopback test sends to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The four parts of a dotted IPv4 text the test accepts: at most 15 characters, only digits and
// dots, exactly three dots, four non-empty parts of at most three decimal digits (leading zeros
// allowed: "010" is 10) each at most 255, the first at least 1, and the last three not all 0.
std::optional<std::array<std::uint8_t, 4>> ipv4_parts(std::string_view text);
bool is_valid_ipv4_text(std::string_view text);

// The loopback destination of a source address: the same first three parts and a last part of
// "21" when the source's is "22", else "22", so it always differs from the source. None (logged)
// when the source is not an address the test accepts.
std::optional<std::string> get_loopback_dest_ip(std::string_view source);
