/*
 * Hashes a text to 32 bits with FNV-1a and spells the result in hexadecimal, taking the digits
 * lowest first and reversing them at the end.
 */
#include "sim/InstanceId.h"

#include <cstdint>

namespace sim {

std::string instanceIdHash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    // In upper-case hexadecimal without leading zeros.
    char out[8];
    std::size_t n = 0;
    // Runs at least once, so a hash of 0 gives "0"; 32 bits fill at most the 8 digits of out.
    do {
        out[n++] = "0123456789ABCDEF"[h & 0xF];
        h >>= 4;
    } while (h != 0);
    return std::string(std::make_reverse_iterator(out + n), std::make_reverse_iterator(out));
}

}  // namespace sim
