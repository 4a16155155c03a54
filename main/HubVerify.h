#pragma once
// Verifying configuration items of an open hub against the values a user expects, and waiting
// for a hub to come back after a reset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A /cv list: items separated by ',', each name:value. Double quotes anywhere are dropped first.
// A list of bare names (no values) asks for the current values: `values` is then empty.
struct VerifyList {
    std::vector<std::string> names;
    std::vector<std::string> values;
};
VerifyList ParseVerifyList(std::string_view text);

// A value as a number of an automatic base ("0x" hexadecimal, a leading 0 octal, else decimal),
// up to its first other character; nothing when it does not fit 32 bits.
std::optional<std::uint32_t> ReadVerifyNumber(std::string_view text);

// Keeps the listed items the open hub's family knows (each other one is reported and skipped),
// reads their values and prints one line per item: with `showOnly` the current value, else
// Passed or Failed against the expected value (or the current value when none was given).
// Returns 1 when the values could be read, 0 after "Verify Failed". `failedItems`, when given,
// counts the Failed lines.
int VerifyHubConfiguration(std::uint8_t hub, const std::string& list, int showOnly,
                           int* failedItems = nullptr);

// Lists the hubs into `hubs`. With `hub` 255: once, returning the number listed. Otherwise waits,
// listing every 500 ms for at most `limitMs`, until a hub has the port chain hub `hub` had; `hub`
// becomes its index and the number listed is returned. 0 after the time limit (`hub` unchanged).
int WaitForHubArrival(std::uint8_t& hub, std::int32_t limitMs, std::vector<std::string>& hubs);
