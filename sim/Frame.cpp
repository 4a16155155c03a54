#include "sim/Frame.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
    return sum;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> frameWithFcs(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> out(frame.begin(), frame.end());
    out.resize(std::max(out.size(), kMinFrameSize), 0);
    const std::uint32_t fcs = crc32(out);
    for (std::size_t i = 0; i < kFcsSize; ++i) out.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return out;
}

bool fcsGood(std::span<const std::uint8_t> frame) {
    if (frame.size() <= kFcsSize) return false;
    const std::uint32_t fcs = crc32(frame.first(frame.size() - kFcsSize));
    const auto tail = frame.last(kFcsSize);
    return std::ranges::equal(tail, std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(fcs),
                                                                static_cast<std::uint8_t>(fcs >> 8),
                                                                static_cast<std::uint8_t>(fcs >> 16),
                                                                static_cast<std::uint8_t>(fcs >> 24)});
}

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    std::uint64_t s = onesComplementSum(bytes, 0) + static_cast<std::uint64_t>(sum);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

std::uint16_t ipv4TransportChecksum(std::span<const std::uint8_t, 4> source, std::span<const std::uint8_t, 4> destination,
                                    std::uint8_t protocol, std::span<const std::uint8_t> segment) {
    std::uint32_t sum = onesComplementSum(source, 0);
    sum = onesComplementSum(destination, sum);
    sum += protocol;
    sum += static_cast<std::uint32_t>(segment.size() & 0xFFFF);
    std::uint16_t result = internetChecksum(segment, sum);
    if (result == 0 && protocol == 17) result = 0xFFFF;
    return result;
}

}  // namespace sim
