// OID requests through the protocol edge: answers, lengths and statuses; held link queries; sets
// deferred to the device, and bad input that changes nothing.

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/ndis/Protocol.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

// The status and counts come from the finished request, and bytes is the whole buffer after the
// call, so only its first written bytes are an answer.
struct Reply {
    ndis::NdisStatus status;
    std::uint32_t written, read, needed;
    Bytes bytes;
};

// The buffer is taken by value and its storage lent to the request, so it has to outlive
// binding.request; it is copied into the Reply only after that call returns.
Reply request(ndis::ProtocolBinding& binding, ndis::RequestType type, ndis::Oid oid, Bytes buffer) {
    ndis::OidRequest r;
    r.header = {0x96, 1, sizeof r};
    r.requestType = type;
    r.oid = oid;
    r.informationBuffer = buffer.data();
    r.informationBufferLength = static_cast<std::uint32_t>(buffer.size());
    const ndis::NdisStatus status = binding.request(r);
    return {status, r.bytesWritten, r.bytesRead, r.bytesNeeded, buffer};
}
// The buffer starts zero-filled and its size is the length offered, so a length of 0 makes a
// request without a buffer.
Reply query(ndis::ProtocolBinding& b, ndis::Oid oid, std::size_t length) {
    return request(b, ndis::RequestType::QueryInformation, oid, Bytes(length));
}
Reply set(ndis::ProtocolBinding& b, ndis::Oid oid, Bytes value) { return request(b, ndis::RequestType::SetInformation, oid, std::move(value)); }
// Little-endian whatever the host: u32(0x1234) is 34 12 00 00.
Bytes u32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }
// Takes at most eight of the bytes written and leaves the rest zero, so a four-byte answer widens
// without sign. The 23-byte vendor description yields just its first eight characters. The copy
// puts the first byte lowest, which needs a little-endian host.
std::uint64_t valueOf(const Reply& r) {
    std::uint64_t v = 0;
    std::memcpy(&v, r.bytes.data(), std::min<std::size_t>(r.written, 8));
    return v;
}

class Qe1377Oid : public ::testing::Test {
protected:
    void SetUp() override { up(""); }
    // SetUp calls this with no keys; a test that needs others calls it again and gets a fresh
    // machine in place of the first.
    void up(std::string_view keys) {
        // The binding is closed before the machine whose adapter it was opened on, and the old
        // machine is gone before the next is built.
        binding.reset();
        m.reset();
        m = std::make_unique<UsbMachine>(machineWith(keys));
        ASSERT_TRUE(m->ok()) << m->error();
        // Gives link negotiation time to end, so link queries are answered at once.
        // LinkSpeedHeldDuringNegotiation leaves this wait out and finds autoNegPending set.
        kern::sleepFor(3 * sim::kSecond);
        binding = ndis::ProtocolBinding::open(m->ndisAdapter());
        ASSERT_TRUE(binding);
    }
    // Declared before the binding because members are destroyed in reverse order: the binding goes
    // first, as in up().
    std::unique_ptr<UsbMachine> m;
    std::unique_ptr<ndis::ProtocolBinding> binding;
};

struct QueryCase {
    const char* name;
    ndis::Oid oid;
    std::size_t length;
    ndis::NdisStatus status;
    std::uint32_t written, needed;
    std::uint64_t value;  // the first bytes written, little-endian
};

class Qe1377OidQuery : public Qe1377Oid, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(Qe1377OidQuery, Answer) {
    const QueryCase& c = GetParam();
    const Reply r = query(*binding, c.oid, c.length);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.needed, c.needed);
    // A refused query has no value to compare; those rows just carry 0.
    if (c.status == 0) {
        EXPECT_EQ(valueOf(r), c.value);
    }
}

// Rows with this status expect nothing written and the full size in needed: TotalSizeShort offers
// 3 bytes and is told 4.
constexpr ndis::NdisStatus kShort = static_cast<ndis::NdisStatus>(0xC0010016);
constexpr ndis::NdisStatus kNotSupported = static_cast<ndis::NdisStatus>(0xC00000BB);

// Link speed counts units of 100 bit/s, so 10,000,000 is 1 Gbit/s. The two connect states number
// differently: connected is 0 in the older OID and 1 in the Ex one. A counter offered 6 bytes
// succeeds with 4 written but still reports 8 needed, while 3 bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Qe1377OidQuery,
    ::testing::Values(QueryCase{"HardwareStatus", 0x00010102, 4, 0, 4, 0, 0},
                      QueryCase{"MaximumFrameSize", 0x00010106, 4, 0, 4, 0, 1500},
                      QueryCase{"TotalSizeShort", 0x00010111, 3, kShort, 0, 4, 0},
                      QueryCase{"LinkSpeedGigabit", 0x00010107, 4, 0, 4, 0, 10'000'000},
                      QueryCase{"ConnectStatus", 0x00010114, 4, 0, 4, 0, 0},
                      QueryCase{"ConnectStatusEx", 0x0001028A, 4, 0, 4, 0, 1},
                      QueryCase{"VendorId", 0x0001010C, 4, 0, 4, 0, 0x130F8000},  // 00:80:0F:11 little-endian, 0x13 or-ed into its top byte
                      QueryCase{"VendorDescription", 0x0001010D, 64, 0, 23, 0, 0x5420656E6176724F},  // "Orvane T"
                      QueryCase{"DriverVersion", 0x00010110, 2, 0, 2, 0, 0x0600},
                      QueryCase{"MacOptions", 0x00010113, 4, 0, 4, 0, 0x8D},
                      QueryCase{"MaximumListSize", 0x01010104, 4, 0, 4, 0, 512},
                      QueryCase{"CounterInSixBytes", 0x00020101, 6, 0, 4, 8, 0},
                      QueryCase{"CounterInThreeBytes", 0x00020101, 3, kShort, 0, 8, 0},
                      QueryCase{"StatisticsShort", 0x00020106, 100, kShort, 0, 152, 0},
                      QueryCase{"VlanIdWithoutTags", 0x0001021C, 4, kNotSupported, 0, 0, 0},
                      QueryCase{"QueryPowerWithoutBuffer", 0xFD010102, 0, static_cast<ndis::NdisStatus>(0xC0010014), 0, 0, 0},
                      QueryCase{"Unknown", 0x00FFFFFF, 4, kNotSupported, 0, 0, 0}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

struct SetCase {
    const char* name;
    ndis::Oid oid;
    Bytes value;
    ndis::NdisStatus status;
    std::uint32_t read, needed;
};

class Qe1377OidRefusedSet : public Qe1377Oid, public ::testing::WithParamInterface<SetCase> {};

// Refused sets: their status and lengths, and nothing changed on the device.
TEST_P(Qe1377OidRefusedSet, ChangesNothing) {
    const SetCase& c = GetParam();
    // Replaces the machine from SetUp. With the default keys the VLAN OID is not supported at all
    // when queried; this keyword lets the set of 4096 get as far as the range check.
    up("keyword.*PriorityVlanTag = dword:3\n");
    // Bring-up has filled the log with its own transfers, and the check after the set wants it
    // empty.
    m->tree().clearTransferLog();
    const Reply r = set(*binding, c.oid, c.value);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.needed, c.needed);
    EXPECT_TRUE(m->tree().transferLog().empty());
    EXPECT_EQ(m->adapter()->kw.vlanId, 0u);
    EXPECT_EQ(m->adapter()->packetFilter, 0u);
}

// A multicast list is whole six-byte addresses, so 7 bytes fail on length. 3078 bytes are 513
// addresses, one more than the 512 that MaximumListSize reports, and needed names the limit, 512 *
// 6 = 3072. Note that read is not always 0 on a refusal: some rows report the full length offered.
INSTANTIATE_TEST_SUITE_P(
    Table, Qe1377OidRefusedSet,
    ::testing::Values(SetCase{"FilterLength", 0x0001010E, Bytes(5), static_cast<ndis::NdisStatus>(0xC0010014), 0, 4},
                      SetCase{"FilterBits", 0x0001010E, u32(0x40), kNotSupported, 4, 0},
                      SetCase{"VlanIdPast4095", 0x0001021C, u32(4096), static_cast<ndis::NdisStatus>(0xC0010015), 4, 0},
                      SetCase{"MulticastNotWhole", 0x01010103, Bytes(7), static_cast<ndis::NdisStatus>(0xC0010014), 7, 0},
                      SetCase{"MulticastFull", 0x01010103, Bytes(3078), static_cast<ndis::NdisStatus>(0xC0010009), 3078, 3072},
                      SetCase{"LinkParametersShort", 0x00010208, Bytes(31), static_cast<ndis::NdisStatus>(0xC0010014), 0, 32},
                      SetCase{"InterruptModeration", 0x00010209, Bytes(12), static_cast<ndis::NdisStatus>(0xC0010015), 0, 0},
                      SetCase{"UnknownOid", 0x00FFFFFF, Bytes(4), static_cast<ndis::NdisStatus>(0xC0010017), 0, 0}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// The multicast hash: 01:00:5E:00:00:01 is index 255, bit 31 of word 7 of the device's table.
TEST_F(Qe1377Oid, MulticastHashThroughTheTablePort) {
    const Bytes address = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    EXPECT_EQ(set(*binding, 0x01010103, address).status, ndis::status::kSuccess);
    EXPECT_EQ(set(*binding, 0x0001010E, u32(0x3)).status, ndis::status::kSuccess);
    UsbAdapter& a = *m->adapter();
    std::uint32_t select = 0, word = 0;
    // The table is reached indirectly: 0x2C takes 128 plus the word number, here 135, and 0x30
    // then holds the word. Index 255 is 7 * 32 + 31, hence word 7 and the value 0x80000000.
    ASSERT_EQ(WriteMacRegister(a, 0x24, 1), 0u);
    ASSERT_EQ(WriteMacRegister(a, 0x2C, 128 + 7), 0u);
    ASSERT_EQ(WriteMacRegister(a, 0x28, 0), 0u);
    ASSERT_EQ(ReadMacRegister(a, 0x24, &select), 0u);
    // Bit 31 has to be set before 0x30 is read, or the word compared below would mean nothing.
    ASSERT_TRUE(select & 0x80000000);
    ASSERT_EQ(ReadMacRegister(a, 0x30, &word), 0u);
    EXPECT_EQ(word, 0x80000000u);
    EXPECT_EQ(m->nic().peekRegister(0xB0) & 0x8, 0x8u);  // hash filtering on
    const Reply list = query(*binding, 0x01010103, 6);
    EXPECT_EQ(list.bytes, address);
    // Setting the filter it has: done at once, nothing sent to the device.
    m->tree().clearTransferLog();
    EXPECT_EQ(set(*binding, 0x0001010E, u32(0x3)).status, ndis::status::kSuccess);
    EXPECT_TRUE(m->tree().transferLog().empty());
}

// A link query during negotiation is held, and answered by the watchdog when it ends.
TEST_F(Qe1377Oid, LinkSpeedHeldDuringNegotiation) {
    // The fixture's machine has already negotiated, so a new one is opened without the wait in
    // up().
    binding.reset();
    m.reset();
    m = std::make_unique<UsbMachine>(machineWith());
    binding = ndis::ProtocolBinding::open(m->ndisAdapter());
    ASSERT_TRUE(binding);
    ASSERT_TRUE(m->adapter()->autoNegPending);
    // A buffer that is too short is refused even while negotiation is pending, instead of being
    // held.
    const Reply tooShort = query(*binding, 0x00010107, 2);
    EXPECT_EQ(tooShort.status, kShort);
    EXPECT_EQ(tooShort.needed, 4u);
    const Reply held = query(*binding, 0x00010107, 4);  // waits for the completion
    EXPECT_EQ(held.status, ndis::status::kSuccess);
    EXPECT_EQ(held.written, 4u);
    EXPECT_EQ(valueOf(held), 10'000'000u);
    // The completion must also clear the pending mark, not just fill the buffer.
    EXPECT_FALSE(m->adapter()->anyFlag(flag::kOidPending));
}

// Statistics follow the device's counters, a 20-bit wrap counted once.
TEST_F(Qe1377Oid, StatisticsFromTheCounters) {
    // Leaves the counter 16 short of its 20-bit limit.
    m->nic().count(10, 0xFFFF0);  // received unicast frames
    // The driver must have taken in the large count before the baseline is read, or it would show
    // up in the difference.
    kern::sleepFor(1100 * sim::kMillisecond);
    const std::uint64_t before = valueOf(query(*binding, 0x00020208, 8));
    // The sum 0x100010 loses its top bit, and 0x10 - 0xFFFF0 modulo 2^20 is 0x20 again, the true
    // number of frames.
    m->nic().count(10, 0x20);  // 0xFFFF0 -> 0x00010
    kern::sleepFor(1100 * sim::kMillisecond);
    EXPECT_EQ(valueOf(query(*binding, 0x00020208, 8)) - before, 0x20u);
    // The total of received frames is measured against the unicast baseline, which works because
    // no other kind of frame was counted.
    EXPECT_EQ(valueOf(query(*binding, 0x00020102, 8)) - before, 0x20u);
}

}  // namespace
}  // namespace qe1377::test
