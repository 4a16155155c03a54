// Register access over vendor requests on a brought-up adapter (its watchdog stopped, so only
// the test talks to the device): retries, the flags a failure leaves, the chip check and the
// table port.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/Clock.h"
#include "tests/drivers/qe1377/StillFixture.h"

namespace qe1377::test {
namespace {

// The bRequest bytes of a register read and a register write. requests() matches logged set-up
// packets by them, and failRegisterAccess takes one with an address to pick the accesses that
// fail.
constexpr std::uint8_t kRead = 0xA1;
constexpr std::uint8_t kWrite = 0xA0;

class Qe1377Transport : public StillAdapterTest {
protected:
    // Each test starts on its own fresh machine with the log empty, so requests() counts from
    // zero. If an assertion in bringUp fails here, gtest skips the test body, which therefore
    // never sees a null adapter.
    void SetUp() override { bringUp(machineWith()); }
    // Vendor requests `request` to `address` since the log was last cleared.
    int requests(std::uint8_t request, std::uint16_t address) {
        // Failed attempts are in the log as well, which is what lets the tests count retries.
        // Register requests travel on endpoint 0, so transfers on other endpoints are left out;
        // each match adds 1 as a bool.
        int n = 0;
        for (const sim::TransferRecord& t : m->tree().transferLog()) {
            n += t.endpoint == 0 && t.setup.bRequest == request && t.setup.wIndex == address;
        }
        return n;
    }
};

struct ReadFailure {
    const char* name;
    sim::RegisterFailure failure;
    // How many accesses in a row fail. When this reaches `attempts`, no attempt was left to
    // succeed and the read as a whole fails.
    int count;
    int attempts;              // requests sent
    std::uint32_t flagsAfter;  // of 0x10 and 0x100000
};

void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class Qe1377RegisterRead : public Qe1377Transport, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(Qe1377RegisterRead, RetriesAndFlags) {
    const ReadFailure& c = GetParam();
    m->nic().failRegisterAccess(c.failure, c.count, kRead, 0x70);
    // A value no case expects, so that the zero a failed read must store can be told from an
    // untouched variable.
    std::uint32_t value = 0xDEAD;
    const sim::Nanos start = sim::clock().now();
    // The result is 0 for success and 1 for failure. StallTwiceThenAnswer has 2 failures for 3
    // attempts, so it expects 0; GoneAtOnce has 1 for 1, so it expects 1.
    EXPECT_EQ(ReadMacRegister(*adapter, 0x70, &value), c.count >= c.attempts ? 1u : 0u);
    if (c.count >= c.attempts) {
        EXPECT_EQ(value, 0u);
    }
    EXPECT_EQ(requests(kRead, 0x70), c.attempts);
    EXPECT_EQ(adapter->flags.load() & (flag::kSurpriseRemoved | flag::kHardwareError), c.flagsAfter);
    // Three attempts that run into their time limit must take at least 15 s of simulated time
    // together, 5 s each on average.
    if (c.failure == sim::RegisterFailure::Timeout && c.count == 3) {
        EXPECT_GE(sim::clock().now() - start, 15 * sim::kSecond);
    }
}

// Retries stop after three attempts, and at once when the device is gone. Short or missing answers
// raise kHardwareError once the attempts run out; time-outs do not, nor do stalls followed by an
// answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qe1377RegisterRead,
    ::testing::Values(ReadFailure{"TwoBytesThreeTimes", sim::RegisterFailure::TwoBytes, 3, 3, flag::kHardwareError},
                      ReadFailure{"StallTwiceThenAnswer", sim::RegisterFailure::Stall, 2, 3, 0},
                      ReadFailure{"GoneAtOnce", sim::RegisterFailure::Gone, 1, 1, flag::kSurpriseRemoved},
                      ReadFailure{"ThreeTimeOuts", sim::RegisterFailure::Timeout, 3, 3, 0},
                      ReadFailure{"NoAnswerThreeTimes", sim::RegisterFailure::NoAnswer, 3, 3, flag::kHardwareError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Qe1377Transport, WriteFailures) {
    // Time-outs come first, while kHardwareError is still clear, because the stalls after them set
    // it.
    m->nic().failRegisterAccess(sim::RegisterFailure::Timeout, 3, kWrite, 0x70);
    EXPECT_EQ(WriteMacRegister(*adapter, 0x70, 1), 1u);
    EXPECT_EQ(adapter->flags.load() & flag::kHardwareError, 0u);
    m->nic().failRegisterAccess(sim::RegisterFailure::Stall, 3, kWrite, 0x70);
    EXPECT_EQ(WriteMacRegister(*adapter, 0x70, 1), 1u);
    // Three attempts that timed out and three that stalled.
    EXPECT_EQ(requests(kWrite, 0x70), 6);
    EXPECT_TRUE(adapter->anyFlag(flag::kHardwareError));
    // Once the device is gone nothing more is sent, and no hardware error is recorded for it.
    adapter->clearFlags(flag::kHardwareError);
    m->nic().failRegisterAccess(sim::RegisterFailure::Gone, 1, kWrite, 0x70);
    EXPECT_EQ(WriteMacRegister(*adapter, 0x70, 1), 1u);
    EXPECT_EQ(WriteMacRegister(*adapter, 0x70, 1), 1u);
    std::uint32_t value = 0;
    EXPECT_EQ(ReadMacRegister(*adapter, 0x70, &value), 1u);
    // The write that found the device gone is the seventh request; the write after it fails
    // without reaching the device, and so does the read.
    EXPECT_EQ(requests(kWrite, 0x70), 7);
    EXPECT_EQ(requests(kRead, 0x70), 0);
    EXPECT_EQ(adapter->flags.load() & (flag::kSurpriseRemoved | flag::kHardwareError), flag::kSurpriseRemoved);
}

TEST_F(Qe1377Transport, BlockReadsTakeExactlyTheirLength) {
    std::uint8_t block[64] = {};
    // Counters are 4 bytes each, least significant byte first, so counter 3 starts at byte 12:
    // 0x04 lands there and 0x01 at byte 15.
    m->nic().setLinkCounter(3, 0x01020304);
    EXPECT_EQ(ReadDeviceBlock(*adapter, 0xA3, block, 64), 0u);
    EXPECT_EQ(block[12], 0x04);
    EXPECT_EQ(block[15], 0x01);
    m->tree().failTransfers(sim::TransferStatus::Stall);
    EXPECT_EQ(ReadDeviceBlock(*adapter, 0xA3, block, 64), 1u);
    std::uint8_t more[100] = {};
    EXPECT_EQ(ReadDeviceBlock(*adapter, 0xA3, more, 100), 1u);  // the device sends 64
    // Failed block reads leave this flag clear, unlike a register access that runs out of attempts
    // on stalls.
    EXPECT_EQ(adapter->flags.load() & flag::kHardwareError, 0u);
}

TEST_F(Qe1377Transport, ChipCheck) {
    EXPECT_TRUE(IsChipSupported(*adapter));
    // A nonzero value makes the check fail without touching the device: the one read of register 0
    // counted below belongs to the call before.
    adapter->deviceSleeping = 3;
    EXPECT_FALSE(IsChipSupported(*adapter));
    EXPECT_EQ(requests(kRead, 0x00), 1);
    // bringUp replaces the machine and fetches `adapter` again, so the sleeping state set above is
    // gone with the old adapter.
    bringUp(machineWith("chip = 0x137A\n"));
    EXPECT_TRUE(IsChipSupported(*adapter));
    // The IdReg keyword, 4660 in decimal, equals this chip's ID, and the check accepts the chip
    // with it.
    bringUp(machineWith("chip = 0x1234\nkeyword.IdReg = dword:4660\n"));  // 0x1234
    EXPECT_TRUE(IsChipSupported(*adapter));
    EXPECT_EQ(adapter->idRev >> 16, 0x1234u);
}

TEST_F(Qe1377Transport, TablePortBounds) {
    // 127 is the last VLAN entry and 15 the last multicast hash entry; one past either is refused.
    EXPECT_EQ(WriteVlanTableEntry(*adapter, 127, 0x5A5A), 0u);
    std::uint32_t value = 0;
    EXPECT_EQ(ReadVlanTableEntry(*adapter, 127, &value), 0u);
    EXPECT_EQ(value, 0x5A5Au);
    // Drops the requests of the accepted accesses, so that the zero below speaks for the refused
    // ones alone.
    m->tree().clearTransferLog();
    EXPECT_EQ(WriteVlanTableEntry(*adapter, 128, 1), 1u);
    EXPECT_EQ(WriteMulticastHashEntry(*adapter, 16, 1), 1u);
    EXPECT_EQ(ReadVlanTableEntry(*adapter, 128, &value), 1u);
    // An index out of range must be turned down before any of these three registers is written.
    EXPECT_EQ(requests(kWrite, 0x2C) + requests(kWrite, 0x30) + requests(kWrite, 0x28), 0);
    EXPECT_EQ(WriteMulticastHashEntry(*adapter, 15, 0xFFFF0000), 0u);
    EXPECT_EQ(requests(kWrite, 0x2C), 1);
}

}  // namespace
}  // namespace qe1377::test
