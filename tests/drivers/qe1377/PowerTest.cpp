// Power through OID requests and through NDIS's device power path: wake-up patterns as the
// device's filters, the wake logic armed for a low-power state, the machine asleep and woken by
// each armed event, the adapter alone in D3, failed transitions, and the way back to D0 with
// frames flowing after.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "kernel/Pnp.h"
#include "kernel/Power.h"
#include "kernel/ndis/AdapterControl.h"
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

// Sends one frame and tells whether it left on bulk OUT and came back as sent.
bool frameFlows(Power& p) {
    p.m.nic().takeSent();
    const std::size_t before = p.binding->completions().size();
    ndis::SendList list;
    list.frames.push_back({Bytes(60, 0x02), {}, 0});
    p.binding->send({list});
    kern::sleepFor(100 * sim::kMillisecond);
    return p.binding->completions().size() == before + 1 && p.binding->completions().back().status == ndis::status::kSuccess &&
           p.m.nic().takeSent().size() == 1;
}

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
    EXPECT_TRUE(frameFlows(p));  // the first bulk OUT after it leaves at once
}

std::uint64_t query64(Power& p, ndis::Oid oid) {
    std::uint64_t value = 0;
    ndis::OidRequest r;
    r.requestType = ndis::RequestType::QueryInformation;
    r.oid = oid;
    r.informationBuffer = &value;
    r.informationBufferLength = sizeof value;
    p.binding->request(r);
    return value;
}

// A magic packet for the adapter's address, as the model holds it.
Bytes magicPacket(UsbMachine& m) {
    const std::uint32_t low = m.nic().peekRegister(0x11C), high = m.nic().peekRegister(0x118);
    const Bytes address{static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low >> 16),
                        static_cast<std::uint8_t>(low >> 24), static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(high >> 8)};
    Bytes frame(12, 0xFF);
    frame.insert(frame.end(), {0x08, 0x42});
    frame.insert(frame.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) frame.insert(frame.end(), address.begin(), address.end());
    return frame;
}

struct WakeCase {
    const char* name;
    std::uint32_t enable;                    // OID_PNP_ENABLE_WAKE_UP
    std::function<void(UsbMachine&)> event;  // none: nothing wakes it (deep suspend)
};

class Qe1377PowerSleep : public ::testing::TestWithParam<WakeCase> {};

// The machine sleeps: NDIS pauses the adapter and puts it in D3, its port suspended. Each armed
// event wakes the machine and the adapter, and frames flow after; with nothing armed the device
// sleeps deep, and back in S0 it is brought up anew without a jump in its statistics.
TEST_P(Qe1377PowerSleep, WokenAndFramesFlow) {
    const WakeCase& c = GetParam();
    Power p;
    ASSERT_TRUE(p.binding);
    if (c.enable & 0x2) {
        ASSERT_EQ(p.set(kAddPattern, patternRecord({0x3F}, Bytes(6, 0xFF))), ndis::status::kSuccess);
    }
    ASSERT_EQ(p.set32(kEnableWake, c.enable), ndis::status::kSuccess);
    ASSERT_TRUE(frameFlows(p));
    kern::sleepFor(2 * sim::kSecond);  // the statistics block counted the frame
    const std::uint64_t sentBefore = query64(p, 0x00020101);
    EXPECT_GE(sentBefore, 1u);

    ASSERT_EQ(kern::sleepMachine(kern::SystemPowerState::Sleeping3), kern::status::kSuccess);
    EXPECT_EQ(ndis::devicePower(p.m.ndisAdapter()), kern::DevicePowerState::D3);
    EXPECT_TRUE(p.m.device().node->suspended());
    EXPECT_EQ(p.m.adapter()->deviceSleeping, 3u);
    const std::uint32_t pm = p.m.nic().peekRegister(0x14);
    switch (c.enable) {
        case 0x1: EXPECT_EQ(lastWrite(p.m, 0x140) & 0x26, 0x22u); break;
        case 0x2:
            EXPECT_EQ(p.m.nic().peekRegister(0x150), 0x81008029u);
            EXPECT_EQ(p.m.nic().peekRegister(0x200), 0x3Fu);
            break;
        case 0x4: EXPECT_EQ(pm & 0x4, 0x4u); break;
        default: EXPECT_EQ((pm >> 5) & 3, 2u);  // deep
    }
    if (c.event) {
        c.event(p.m);
        kern::sleepFor(100 * sim::kMillisecond);
        EXPECT_EQ(kern::machinePowerState(), kern::SystemPowerState::Working);
        EXPECT_EQ(ndis::wakeCount(p.m.ndisAdapter()), 1);
    } else {
        kern::sleepFor(2 * sim::kSecond);
        EXPECT_EQ(kern::machinePowerState(), kern::SystemPowerState::Sleeping3);
        ASSERT_EQ(kern::wakeMachine(), kern::status::kSuccess);
    }
    EXPECT_EQ(ndis::devicePower(p.m.ndisAdapter()), kern::DevicePowerState::D0);
    EXPECT_FALSE(p.m.device().node->suspended());
    EXPECT_EQ(p.m.adapter()->deviceSleeping, 0u);
    kern::sleepFor(sim::kAutoNegotiationTime + 2 * sim::kSecond);
    EXPECT_TRUE(frameFlows(p));
    kern::sleepFor(2 * sim::kSecond);
    const std::uint64_t sentAfter = query64(p, 0x00020101);
    EXPECT_GE(sentAfter, sentBefore + 1);
    EXPECT_LE(sentAfter, sentBefore + 10);  // no counter's whole range added
}

INSTANTIATE_TEST_SUITE_P(
    Events, Qe1377PowerSleep,
    ::testing::Values(WakeCase{"MagicPacket", 0x1, [](UsbMachine& m) { m.nic().phy().wire().partnerSend(magicPacket(m)); }},
                      WakeCase{"Pattern", 0x2,
                               [](UsbMachine& m) {
                                   Bytes frame(60, 0x11);
                                   std::fill_n(frame.begin(), 6, 0xFF);
                                   m.nic().phy().wire().partnerSend(frame);
                               }},
                      WakeCase{"LinkChange", 0x4,
                               [](UsbMachine& m) {
                                   m.nic().phy().unplug();
                                   kern::sleepFor(100 * sim::kMillisecond);
                                   m.nic().phy().plug();
                               }},
                      WakeCase{"NoneDeepSuspend", 0x0, {}}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// The adapter loses its power while the machine sleeps: nothing wakes it (its remote wake-up went
// with the power), and back in S0 the driver finds its configuration gone (the marker register),
// brings it up anew and indicates the link again, without a jump in its statistics.
TEST(Qe1377Power, PowerLostWhileAsleep) {
    Power p;
    ASSERT_TRUE(p.binding);
    ASSERT_EQ(p.set32(kEnableWake, 0x1), ndis::status::kSuccess);
    ASSERT_TRUE(frameFlows(p));
    kern::sleepFor(2 * sim::kSecond);
    const std::uint64_t sentBefore = query64(p, 0x00020101);
    ASSERT_EQ(kern::sleepMachine(kern::SystemPowerState::Sleeping3), kern::status::kSuccess);
    p.m.nic().losePower();
    p.m.nic().phy().wire().partnerSend(magicPacket(p.m));
    kern::sleepFor(1 * sim::kSecond);
    EXPECT_EQ(kern::machinePowerState(), kern::SystemPowerState::Sleeping3);
    const std::size_t indications = p.m.linkIndications().size();
    ASSERT_EQ(kern::wakeMachine(), kern::status::kSuccess);
    kern::sleepFor(sim::kAutoNegotiationTime + 2 * sim::kSecond);
    ASSERT_GT(p.m.linkIndications().size(), indications);
    EXPECT_EQ(p.m.linkIndications().back(), kMediaConnected);
    EXPECT_TRUE(frameFlows(p));
    kern::sleepFor(2 * sim::kSecond);
    const std::uint64_t sentAfter = query64(p, 0x00020101);
    EXPECT_GE(sentAfter, sentBefore + 1);
    EXPECT_LE(sentAfter, sentBefore + 10);
}

// The adapter alone in low power, as selective suspend puts it: an NDIS 6.0 miniport has no idle
// handlers, so NDIS's idle notification is not supported; a device power request down its own
// stack suspends its port and no other, and D0 brings frames back.
TEST(Qe1377Power, AdapterAloneSuspended) {
    Power p;
    ASSERT_TRUE(p.binding);
    EXPECT_EQ(ndis::notifyIdle(p.m.ndisAdapter(), false), ndis::status::kNotSupported);
    kern::DeviceObject* pdo = nullptr;
    for (kern::DeviceObject* stack : kern::deviceStacks()) {
        if (ndis::adapterOf(*stack) == p.m.ndisAdapter()) pdo = stack;
    }
    ASSERT_NE(pdo, nullptr);
    const auto setDevicePower = [&](kern::DevicePowerState state) {
        return kern::sendPowerRequest(kern::attachedDeviceTop(*pdo), kern::kIrpMnSetPower,
                                      {kern::PowerStateType::Device, static_cast<std::uint32_t>(state)});
    };
    ASSERT_EQ(setDevicePower(kern::DevicePowerState::D3), kern::status::kSuccess);
    EXPECT_EQ(p.m.adapter()->deviceSleeping, 3u);
    EXPECT_TRUE(p.m.device().node->suspended());
    EXPECT_FALSE(p.m.tree().node("1-2")->suspended());
    EXPECT_EQ(kern::machinePowerState(), kern::SystemPowerState::Working);
    ASSERT_EQ(setDevicePower(kern::DevicePowerState::D0), kern::status::kSuccess);
    EXPECT_FALSE(p.m.device().node->suspended());
    kern::sleepFor(sim::kAutoNegotiationTime + 2 * sim::kSecond);
    EXPECT_TRUE(frameFlows(p));
}

// A transition the device cannot make: its requests find it gone, the port check then finds it not
// connected, and the transition ends with 0x80070047 (the sleeping indicator, the state asked for):
// NOT_ACCEPTED for a low-power state, success for D0.
TEST(Qe1377Power, FailedTransitions) {
    struct Step {
        std::uint32_t state;  // NdisDeviceState
        std::uint32_t code;
        ndis::NdisStatus status;
    };
    for (const Step& step : {Step{4, 3, ndis::status::kNotAccepted}, Step{2, 1, ndis::status::kNotAccepted},
                             Step{1, 0, ndis::status::kSuccess}}) {
        SCOPED_TRACE(step.state);
        Power p;
        ASSERT_TRUE(p.binding);
        if (step.code == 0) {
            ASSERT_EQ(p.set32(kSetPower, 4), ndis::status::kSuccess);
        }
        const std::uint32_t sleeping = p.m.adapter()->deviceSleeping;
        p.m.nic().failRegisterAccess(sim::RegisterFailure::Gone, -1);
        EXPECT_EQ(p.set32(kSetPower, step.state), step.status);
        EXPECT_TRUE(UsbMachine::logged(0x80070047, {sleeping, step.code}));
        p.m.nic().clearFaults();
    }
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
