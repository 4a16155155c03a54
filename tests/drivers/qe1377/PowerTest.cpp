// Power through OID requests: wake-up patterns as the device's filters, the wake logic armed for
// a low-power state, and the way back to D0 with frames flowing after.

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/ndis/Protocol.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

constexpr ndis::Oid kSetPower = 0xFD010101, kAddPattern = 0xFD010103, kRemovePattern = 0xFD010104, kEnableWake = 0xFD010106;

// NDIS_PM_PACKET_PATTERN: priority, reserved, mask size, pattern offset, pattern size, flags; the
// mask after the 24 bytes, the pattern at its offset.
Bytes patternRecord(const Bytes& mask, const Bytes& pattern, std::uint32_t patternSize = 0xFFFFFFFF) {
    Bytes record(24, 0);
    const std::uint32_t fields[3] = {static_cast<std::uint32_t>(mask.size()), static_cast<std::uint32_t>(24 + mask.size()),
                                     patternSize == 0xFFFFFFFF ? static_cast<std::uint32_t>(pattern.size()) : patternSize};
    std::memcpy(record.data() + 8, fields, sizeof fields);
    record.insert(record.end(), mask.begin(), mask.end());
    record.insert(record.end(), pattern.begin(), pattern.end());
    return record;
}

// The value last written to a register, from the bus's log of vendor requests (0xA0: a write).
std::uint32_t lastWrite(UsbMachine& m, std::uint16_t address) {
    std::uint32_t value = 0xDEAD;
    for (const sim::TransferRecord& r : m.tree().transferLog()) {
        if (r.endpoint == 0 && r.setup.bRequest == 0xA0 && r.setup.wIndex == address && r.data.size() == 4) {
            std::memcpy(&value, r.data.data(), 4);
        }
    }
    return value;
}

struct Power {
    Power() : m(machineWith()) {
        kern::sleepFor(3 * sim::kSecond);
        binding = ndis::ProtocolBinding::open(m.ndisAdapter());
    }
    ndis::NdisStatus set(ndis::Oid oid, Bytes value, std::uint32_t* needed = nullptr) {
        ndis::OidRequest r;
        r.requestType = ndis::RequestType::SetInformation;
        r.oid = oid;
        r.informationBuffer = value.data();
        r.informationBufferLength = static_cast<std::uint32_t>(value.size());
        const ndis::NdisStatus status = binding->request(r);
        if (needed) *needed = r.bytesNeeded;
        return status;
    }
    ndis::NdisStatus set32(ndis::Oid oid, std::uint32_t value) {
        Bytes bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return set(oid, bytes);
    }
    UsbMachine m;
    std::unique_ptr<ndis::ProtocolBinding> binding;
};

// FF FF FF FF FF FF under mask 3F: the filter command 0x81008029 (offset 0, the CRC-16 of the six
// bytes) and mask word 0x3F reach slot 0 on the way to D3; a second add of it is refused.
TEST(Qe1377Power, WakePatternReachesTheDevice) {
    Power p;
    ASSERT_TRUE(p.binding);
    const Bytes record = patternRecord({0x3F}, Bytes(6, 0xFF));
    EXPECT_EQ(p.set(kAddPattern, record), ndis::status::kSuccess);
    EXPECT_EQ(p.set(kAddPattern, record), ndis::status::kInvalidData);
    EXPECT_EQ(p.set32(kEnableWake, 0x2), ndis::status::kSuccess);
    EXPECT_EQ(p.set32(kSetPower, 4), ndis::status::kSuccess);  // D3
    EXPECT_EQ(p.m.nic().peekRegister(0x150), 0x81008029u);
    EXPECT_EQ(p.m.nic().peekRegister(0x200), 0x3Fu);
    EXPECT_EQ(lastWrite(p.m, 0x140) & 0x44, 0x44u);
    EXPECT_EQ(p.m.adapter()->deviceSleeping, 3u);
    EXPECT_EQ(p.set(kRemovePattern, record), ndis::status::kSuccess);
    EXPECT_EQ(p.set(kRemovePattern, record), ndis::status::kNotAccepted);
}

// Magic packet alone: wake-up control 0x22, power control bit 3, the receiver left on; back in D0
// the link comes up and transmit is started again.
TEST(Qe1377Power, MagicPacketThenBack) {
    Power p;
    ASSERT_TRUE(p.binding);
    EXPECT_EQ(p.set32(kEnableWake, 0x1), ndis::status::kSuccess);
    EXPECT_EQ(p.set32(kSetPower, 4), ndis::status::kSuccess);
    EXPECT_EQ(lastWrite(p.m, 0x140) & 0x26, 0x22u);
    EXPECT_EQ(p.m.nic().peekRegister(0x14) & 0x8, 0x8u);
    EXPECT_EQ(p.m.nic().peekRegister(0x104) & 0x1, 0x1u);
    EXPECT_EQ(p.set32(kSetPower, 1), ndis::status::kSuccess);  // D0
    EXPECT_EQ(p.m.adapter()->deviceSleeping, 0u);
    kern::sleepFor(4 * sim::kSecond);
    EXPECT_FALSE(p.m.adapter()->anyFlag(flag::kLinkDown));
    EXPECT_TRUE(p.m.adapter()->anyFlag(flag::kTxStarted));
}

struct PatternCase {
    const char* name;
    Bytes record;
    ndis::NdisStatus status;
    std::uint32_t needed;
};

class Qe1377PowerPattern : public ::testing::TestWithParam<PatternCase> {};

// Patterns refused, and nothing kept of them.
TEST_P(Qe1377PowerPattern, Refused) {
    const PatternCase& c = GetParam();
    Power p;
    ASSERT_TRUE(p.binding);
    std::uint32_t needed = 0;
    EXPECT_EQ(p.set(kAddPattern, c.record, &needed), c.status);
    EXPECT_EQ(needed, c.needed);
    EXPECT_EQ(p.m.adapter()->wakeSlotsUsed, 0u);
}

Bytes truncated(Bytes record, std::size_t size) {
    record.resize(size);
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Qe1377PowerPattern,
    ::testing::Values(PatternCase{"HeaderShort", Bytes(20), ndis::status::kBufferTooShort, 24},
                      PatternCase{"PatternPastTheBuffer", truncated(patternRecord({0x3F}, Bytes(6, 0xFF)), 28),
                                  ndis::status::kBufferTooShort, 31},
                      PatternCase{"SizeWrapsAround", patternRecord({0x3F}, Bytes(6, 0xFF), 0xFFFFFFF0), ndis::status::kBufferTooShort,
                                  0xFFFFFFFF},
                      PatternCase{"PatternTooLong", patternRecord(Bytes(1, 0x1), Bytes(2049, 0x1)), ndis::status::kInvalidData, 0},
                      PatternCase{"NoMaskedByte", patternRecord({0x00}, Bytes(6, 0xFF)), ndis::status::kInvalidData, 0},
                      // Mask bits past the mask's own bytes are clear: nothing masked within it.
                      PatternCase{"MaskShorterThanPattern", patternRecord({0x00}, Bytes(16, 0xFF)), ndis::status::kInvalidData, 0},
                      PatternCase{"FirstMaskedByteAt128", patternRecord([] {
                                      Bytes mask(17, 0);
                                      mask[16] = 0x1;
                                      return mask;
                                  }(), Bytes(130, 0xFF)),
                                  ndis::status::kNotAccepted, 0}),
    [](const ::testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1377::test
