// The driver on described machines: loading through plug and play, the adapter's initialisation
// and halt, and every resource step of the initialisation failing once.

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include <algorithm>

#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/ndis/Dma.h"

namespace qe1677::test {
namespace {

using kern::ndis::AdapterState;

// Adds nothing to MiniportTest; the derived name only gives these tests a suite of their own.
class Qe1677BringUpTest : public MiniportTest {};

// One whole life cycle on a single machine. The order matters: the adapter's state can only be
// read between startBus and stopBus, and the pool is checked last because a running driver still
// holds allocations.
TEST_F(Qe1677BringUpTest, LoadsThroughPnpRunsAndLeavesNothingAfterRemoval) {
    powerOn(oneAdapter());
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    // An assertion rather than an expectation, since the calls below use this handle and would
    // mean nothing without an adapter.
    ASSERT_TRUE(ndisAdapter());
    EXPECT_EQ(kern::ndis::adapterState(ndisAdapter()), AdapterState::Running);
    EXPECT_TRUE(events().empty());

    const PcieAdapter& adapter = context();
    EXPECT_EQ(adapter.deviceId, 0x1607);
    EXPECT_EQ(adapter.dataPathState.load(), kDataPathRunning);
    EXPECT_FALSE(adapter.anyFlag(flag::kInitialising));
    EXPECT_TRUE(adapter.anyFlag(flag::kWatchdogRunning));

    // What NDIS passed to the restart, as the driver left it.
    const auto restart = kern::ndis::lastRestartAttributes(ndisAdapter());
    // Stops the test here if no attributes were recorded, before they are dereferenced below.
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->mtuSize, 1500u);
    EXPECT_EQ(restart->lookaheadSize, 1500u);
    EXPECT_EQ(restart->macOptions, 0x8Du);
    EXPECT_EQ(restart->supportedPacketFilters, 0x2Fu);

    // Without a link a send comes back failed at once.
    EXPECT_EQ(kern::ndis::sendFrames(ndisAdapter(), 3, 60),
              std::vector<kern::ndis::NdisStatus>(3, kern::ndis::status::kFailure));
    // Every receive buffer has its list, the adapter as its source; the ring holds 127 of them
    // (one slot of 128 stays empty).
    const RxQueue& rx = *adapter.rxQueues[0];
    EXPECT_EQ(rx.posted.count, 127u);
    // Posted and free blocks must add up to all 512: 127 are in the ring, so 385 are left here. A
    // block lost or counted twice during initialisation breaks the sum.
    EXPECT_EQ(rx.freeRcbs.count, 512u - 127u);
    // Index 511 is the last of the 512 blocks, so a fill loop that ended early would show here.
    EXPECT_EQ(static_cast<kern::ndis::NetBufferList*>(rx.rcbs[511].netBufferList)->sourceHandle,
              ndisAdapter());

    stopBus();
    EXPECT_FALSE(kern::findDriver(kServiceName));
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

// Where the permanent address comes from, as the attributes carry it.
struct AddressCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // characters GoogleTest accepts there.
    const char* name;
    const char* lines;
    std::array<std::uint8_t, 6> address;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AddressCase. Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class Qe1677AddressTest : public MiniportTest, public ::testing::WithParamInterface<AddressCase> {};

// Checks the same address at two points: in the driver's own context, then in the restart
// attributes that NDIS holds.
TEST_P(Qe1677AddressTest, PermanentAddressInTheAttributes) {
    const AddressCase& c = GetParam();
    powerOn(oneAdapter(c.lines));
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    ASSERT_TRUE(ndisAdapter());
    ASSERT_EQ(kern::ndis::adapterState(ndisAdapter()), AdapterState::Running);
    EXPECT_EQ(context().permanentAddress, c.address);
    const auto restart = kern::ndis::lastRestartAttributes(ndisAdapter());
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->macAddressLength, 6);
    // Compares just the six bytes of the expected address, so whatever the attribute's array holds
    // beyond them has no effect.
    EXPECT_TRUE(std::equal(c.address.begin(), c.address.end(), restart->currentMacAddress.begin()));
}

// In the OTP cases the address starts at offset 1 for the first image and at offset 257, which is
// 256 + 1, for the second. The last two cases expect one and the same fallback address.
INSTANTIATE_TEST_SUITE_P(
    Sources, Qe1677AddressTest,
    ::testing::Values(
        AddressCase{"EepromImage", "eeprom.0 = A5 00 80 0F 11 22 33\n",
                    {0x00, 0x80, 0x0F, 0x11, 0x22, 0x33}},
        AddressCase{"OtpFirstImage", "eeprom = none\notp.0 = F3 02 11 22 33 44 55\n",
                    {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        AddressCase{"OtpSecondImage", "eeprom = none\notp.0 = F7\notp.257 = 02 66 77 88 99 AA\n",
                    {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA}},
        AddressCase{"NoImageAnywhere", "eeprom = none\n", {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00}},
        AddressCase{"ErasedEeprom", "", {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// One resource of the initialisation fails once.
struct InitFault {
    const char* name;
    const char* tag;  // the pool tag whose allocation fails
    // Needed where several allocations share a tag: "NDwi" with skip 1 lets the first work item
    // succeed and fails the second, which is reported with value 0x323.
    int skip;         // allocations under the tag that succeed first
    std::uint32_t code;
    std::vector<std::uint32_t> values;  // the one entry; code 0: no entry at all
};

// Reads exactly four characters, so a shorter tag has to be padded in the table, as "Mdl " is;
// without its space the fourth character would be the terminator and the tag a different one.
kern::PoolTag tagOf(const char* text) {
    char tag[5] = {text[0], text[1], text[2], text[3], 0};
    return kern::poolTag(tag);
}

void PrintTo(const InitFault& f, std::ostream* os) { *os << f.name; }

class Qe1677InitFaultTest : public MiniportTest, public ::testing::WithParamInterface<InitFault> {};

// Each case must meet three conditions: the adapter does not reach Running, the event log holds
// exactly the expected entry or nothing, and after the bus stops no pool allocation is left from
// the steps that had succeeded.
TEST_P(Qe1677InitFaultTest, FailsWithItsOneEventAndLeavesNothing) {
    const InitFault& f = GetParam();
    powerOn(oneAdapter());
    // Armed before startBus, because the allocations to fail are made while the driver loads and
    // initialises. One allocation fails, after f.skip successful ones.
    kern::failPoolAllocations(tagOf(f.tag), 1, f.skip);
    // The status is not checked, as the outcome is judged by the adapter's state and the events.
    startBus();
    const kern::ndis::NdisHandle adapter = ndisAdapter();
    // Either no adapter exists or it exists without running; the null test comes first so that
    // adapterState is asked only about a real handle.
    EXPECT_TRUE(!adapter || kern::ndis::adapterState(adapter) != AdapterState::Running);
    using Entries = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
    // Comparing whole lists also catches a second, unwanted entry. A code with empty values still
    // expects one entry, just without data.
    const Entries expected = f.code ? Entries{{f.code, f.values}} : Entries{};
    EXPECT_EQ(events(), expected);
    stopBus();
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

constexpr std::uint32_t kOutOfResources = 0xC0001389;
constexpr std::uint32_t kResourceConflict = 0xC0001388;
constexpr std::uint32_t kInterruptConnect = 0xC000138C;

// The skip counts follow the order in which the driver allocates: under "NDsm" 0 is the transmit
// ring, 1 the receive ring and 2 the receive buffers. A new allocation under a shared tag shifts
// the later cases, which then fail a different step than their name says. Two cases both expect
// 806, so that value alone does not tell the list pool from the buffer descriptor.
INSTANTIATE_TEST_SUITE_P(
    EachStep, Qe1677InitFaultTest,
    ::testing::Values(
        InitFault{"AdapterMemory", "Adap", 0, kOutOfResources, {0x301}},
        InitFault{"ResetWorkItem", "NDwi", 0, kOutOfResources, {0x322}},
        InitFault{"LinkWatchdogWorkItem", "NDwi", 1, kOutOfResources, {0x323}},
        InitFault{"DeferredOidWorkItem", "NDwi", 2, kOutOfResources, {0x324}},
        InitFault{"WatchdogTimer", "PTmr", 0, kOutOfResources, {0x321}},
        InitFault{"InterruptRegistration", "NDin", 0, kInterruptConnect, {}},
        InitFault{"MessageInfoCopy", "MsiR", 0, 0, {}},
        InitFault{"MessageArrays", "MMIM", 0, 0, {}},
        InitFault{"DmaRegistration", "NDdm", 0, kResourceConflict, {0x325}},
        InitFault{"TransmitQueue", "TxQS", 0, kOutOfResources, {770}},
        InitFault{"TransmitControlBlocks", "TcbS", 0, kOutOfResources, {771}},
        InitFault{"TransmitSgBuffers", "TSGM", 0, kOutOfResources, {772}},
        InitFault{"TransmitRing", "NDsm", 0, kOutOfResources, {773}},
        InitFault{"ReceiveQueue", "RxQS", 0, kOutOfResources, {774}},
        InitFault{"ReceiveRing", "NDsm", 1, kOutOfResources, {776}},
        InitFault{"ReceiveControlBlocks", "RcbS", 0, kOutOfResources, {775}},
        InitFault{"ReceiveBuffers", "NDsm", 2, kOutOfResources, {777}},
        InitFault{"ReceiveListPool", "Rnlp", 0, kOutOfResources, {806}},
        InitFault{"ReceiveBufferDescriptor", "Mdl ", 0, kOutOfResources, {806}},
        InitFault{"ReceiveList", "Rnlp", 1, kOutOfResources, {807}},
        InitFault{"WakePacketBuffer", "Wpkt", 0, kOutOfResources, {800}},
        InitFault{"WakePatternStorage", "WolM", 0, kOutOfResources, {783}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1677::test
