#pragma once
// The receive side scaling hash as tests and benchmarks compute it on their own: Toeplitz over
// the hash input with the published verification key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace keltra_test {

inline constexpr std::array<std::uint8_t, 40> kRssVerificationKey = {
    0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
    0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
    0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// For each input bit set, XOR in the 32 key bits starting at that bit's position.
inline std::uint32_t toeplitz(const std::vector<std::uint8_t>& input) {
    const auto& key = kRssVerificationKey;
    std::uint32_t hash = 0;
    for (std::size_t bit = 0; bit < input.size() * 8; ++bit) {
        if (!(input[bit / 8] & (0x80 >> (bit % 8)))) continue;
        std::uint32_t window = 0;
        for (std::size_t k = 0; k < 32; ++k) {
            const std::size_t at = bit + k;
            const bool keyBit = at / 8 < key.size() && (key[at / 8] & (0x80 >> (at % 8)));
            window = window << 1 | (keyBit ? 1u : 0u);
        }
        hash ^= window;
    }
    return hash;
}

}  // namespace keltra_test
