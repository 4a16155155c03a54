#include "QE1677/ping/CPing.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/LastError.h"
#include "platform/Time.h"

namespace {

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kEchoHeaderBytes = 12;  // type, code, checksum, identifier, sequence, ticks
constexpr std::uint32_t kUnexpectedNetworkError = 59;

void store16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

std::uint16_t CPing::FillIcmpEcho(std::uint8_t* packet, std::size_t size, std::uint16_t sequence,
                                  std::uint16_t identifier) {
    if (size < kEchoHeaderBytes) return 0;
    packet[0] = kEchoRequest;
    packet[1] = 0;
    store16(packet + 2, 0);
    store16(packet + 4, identifier);
    store16(packet + 6, sequence);
    const std::uint32_t ticks = plat::getTickCount();
    std::memcpy(packet + 8, &ticks, sizeof ticks);
    std::fill(packet + kEchoHeaderBytes, packet + size, kPingPayloadByte);
    const std::uint16_t checksum = IcmpChecksum(packet, size);
    store16(packet + 2, checksum);
    return checksum;
}

bool CPing::ComparePayload(const std::uint8_t* packet, std::size_t length, const std::uint8_t* expected,
                           std::size_t count) {
    const std::size_t header = length > 0 ? static_cast<std::size_t>(packet[0] & 0x0F) * 4 : 0;
    if (length == 0 || length < header + count) {
        plat::setLastError(kUnexpectedNetworkError);
        return false;
    }
    return std::equal(expected, expected + count, packet + header);
}

std::uint16_t CPing::IcmpChecksum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8);
    if (i < length) sum += bytes[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum);
}

void CPing::FillPayload(std::uint8_t* packet, std::size_t size) {
    if (size > kIpv4HeaderBytes) std::fill(packet + kIpv4HeaderBytes, packet + size, kPingPayloadByte);
}

int get_loopback_arp_mac(std::uint8_t mac[6]) {
    constexpr std::uint8_t kNeighbour[6] = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::copy(std::begin(kNeighbour), std::end(kNeighbour), mac);
    return 0;
}
