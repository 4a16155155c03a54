// OID requests through the protocol edge: queries and their lengths, held link queries, sets
// with what they program into the controller, receive side scaling and virtual machine queues.
// Expected values are written out from the requests' definitions; registers and the table data
// port are read on the device's side.

#include <cstring>
#include <memory>
#include <optional>

#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "kernel/ndis/Oid.h"
#include "kernel/ndis/Protocol.h"
#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;
namespace oid = kern::ndis::oid;
namespace st = kern::ndis::status;
using Bytes = std::vector<std::uint8_t>;
using ndis::RequestType;

// A nonzero filler for the bytes after a request's buffer. The buffer itself starts as zeros, so a
// stray write of zeros past its end shows up as well.
constexpr std::uint8_t kGuard = 0xEE;

// Copies the object's bytes in host order, so the expected values below hold on a little-endian
// machine: 5 as a 32-bit value becomes 05 00 00 00. T must be trivially copyable.
template <typename T>
Bytes bytesOf(const T& value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

Bytes u32(std::uint32_t v) { return bytesOf(v); }

// Copies instead of casting the pointer, as `at` need not be aligned. There is no bounds check:
// `at` + 4 must not exceed b.size(), so tests assert a buffer's status or size first where it may
// be short.
std::uint32_t wordAt(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Like put16, it overwrites bytes in place and does not grow the vector. The caller sizes the
// record first, and fields that are not written stay zero.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
// Writes the four-byte header that opens an NDIS record: type, revision, 16-bit size. header(p,
// 0x80, 1, 32) gives 80 01 20 00. The size is stored as passed, not taken from b, so a test can
// make the two disagree.
void header(Bytes& b, std::uint8_t type, std::uint8_t revision, std::uint16_t size) {
    b[0] = type;
    b[1] = revision;
    put16(b, 2, size);
}

// What the driver reported next to what the buffer holds. `data` has the full buffer length even
// when `written` is smaller or the request failed; after a set it is the input as the driver left
// it.
struct Result {
    NdisStatus status = 0;
    std::uint32_t written = 0, read = 0, needed = 0;
    Bytes data;  // the buffer after the request, `length` bytes
};

// Sends requests through a real protocol binding, as a protocol driver would, and then checks the
// result on the controller's side. A test calls bringUp first, and one that needs a second machine
// closes the binding before it calls bringUp again.
class Qe1677OidTest : public MiniportTest {
protected:
    // The binding is open on the adapter, so it is closed before the base class tears down. Left
    // to the member's destructor, it would go only with the fixture object, after TearDown.
    void TearDown() override {
        binding_.reset();
        MiniportTest::TearDown();
    }

    // Returns void because the ASSERT macros need it. The order is fixed: the adapter exists only
    // once the bus has started, and the binding opens on that adapter.
    void bringUp(std::string_view lines = {}, std::string_view machineLines = {}, bool waitForLink = true) {
        powerOn(oneAdapter(lines, machineLines));
        ASSERT_EQ(startBus(), kern::status::kSuccess);
        // Simulated time for the link to come up. Tests that want a query to arrive during
        // negotiation, or that have no use for a link, pass false.
        if (waitForLink) kern::sleepFor(4 * sim::kSecond);
        binding_ = ndis::ProtocolBinding::open(ndisAdapter());
        ASSERT_TRUE(binding_);
    }

    // One request with a buffer of `length` bytes holding `in` (zeros after it), followed by
    // guard bytes that must come back untouched.
    Result request(RequestType type, ndis::Oid id, const Bytes& in, std::uint32_t length, std::uint32_t output = 0,
                   std::uint32_t timeout = 0) {
        // The driver is told of `length` bytes only; the 16 bytes after them belong to the guard.
        Bytes buffer(length + 16, 0);
        // Input longer than `length` is cut, and shorter input leaves zeros behind it.
        std::copy(in.begin(), in.begin() + std::min<std::size_t>(in.size(), length), buffer.begin());
        std::fill(buffer.begin() + length, buffer.end(), kGuard);
        ndis::OidRequest r;
        r.requestType = type;
        r.oid = id;
        // The request's own address serves as its identifier. The cancel test hands this
        // identifier to the driver's cancel handler.
        r.requestId = &r;
        r.timeout = timeout;
        r.informationBuffer = buffer.data();
        r.informationBufferLength = length;
        r.outputBufferLength = output;
        Result result;
        // Returns only when the request has finished, also if the driver held it for a while. That
        // is required here, since both the request and its buffer live on this stack frame.
        result.status = binding_->request(r);
        // Checked whatever the status, so a refused request that writes past the end is caught
        // too.
        for (std::size_t i = length; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "byte " << i << " past the buffer";
        result.written = r.bytesWritten;
        result.read = r.bytesRead;
        result.needed = r.bytesNeeded;
        // Leaves the guard bytes out, so `data` can be compared directly with an expected value.
        result.data.assign(buffer.begin(), buffer.begin() + length);
        return result;
    }
    // 256 bytes are enough for most answers here, but not for the supported list, which asks for
    // more.
    Result query(ndis::Oid id, std::uint32_t length = 256) { return request(RequestType::QueryInformation, id, {}, length); }
    // The buffer length is the value's own size, so a test checks a length rule by passing a
    // vector that is too short or too long.
    Result set(ndis::Oid id, const Bytes& value) {
        return request(RequestType::SetInformation, id, value, static_cast<std::uint32_t>(value.size()));
    }
    // Input and answer share one buffer of in.size() bytes. The large default for `output` keeps
    // the output length from being the limit, yet an answer longer than the input would run into
    // the guard bytes.
    Result method(ndis::Oid id, const Bytes& in, std::uint32_t output = 0xFFFF) {
        return request(RequestType::Method, id, in, static_cast<std::uint32_t>(in.size()), output);
    }
    // Reads the register from the device, at a byte offset into the register BAR, so the result
    // shows what reached the controller and not what the driver remembers.
    std::uint32_t reg(std::uint32_t offset) {
        return nic().memoryRead32(nic().barAddress(sim::PcieBar::Registers) + offset);
    }

    std::unique_ptr<ndis::ProtocolBinding> binding_;
};

using Qe1677RssTest = Qe1677OidTest;
using Qe1677VmqTest = Qe1677OidTest;

// ---- queries

struct QueryRow {
    ndis::Oid oid;
    Bytes value;
};

// Each row is queried twice, once with exactly the answer's length and once with one byte less.
// The variable and longer records follow, checked field by field.
TEST_F(Qe1677OidTest, QueriesAnswerTheirValueAndLengthAndRefuseOneByteLess) {
    // The six EEPROM bytes after the first are the station address that both address rows expect,
    // and the first four of them also make up the vendor ID.
    bringUp("eeprom.0 = A5 00 80 0F 11 22 33\npartner = 1000fd, pause\nkeyword.*PriorityVlanTag = dword:3\n");
    Bytes description(std::begin("Orvane Technology Inc."), std::end("Orvane Technology Inc."));
    // A 12-byte record: header (type 0x80, revision 1, size 12), then a word of 0 and a word of 1.
    Bytes interruptModeration = {0x80, 1, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // Link speed is in units of 100 bit/s, so 1 Gb/s is 10000000. The 1514-byte sizes are the
    // 1500-byte frame plus its 14-byte Ethernet header. The driver version has its minor number in
    // the low byte: 0x1E is 30, 0x14 is 20.
    const QueryRow rows[] = {
        {oid::kGenHardwareStatus, u32(0)},
        {oid::kGenMediaSupported, u32(0)},
        {oid::kGenMediaInUse, u32(0)},
        {oid::kGenMaximumLookahead, u32(1500)},
        {oid::kGenCurrentLookahead, u32(1500)},
        {oid::kGenMaximumFrameSize, u32(1500)},
        {oid::kGenLinkSpeed, u32(10000000)},
        {oid::kGenTransmitBufferSpace, u32(0)},
        {oid::kGenReceiveBufferSpace, u32(0)},
        {oid::kGenTransmitBlockSize, u32(1514)},
        {oid::kGenReceiveBlockSize, u32(1514)},
        {oid::kGenMaximumTotalSize, u32(1514)},
        {oid::kGenVendorId, u32(0x170F8000)},  // 00 80 0F 11 as a little-endian word, OR 0x16000000
        {oid::kGenVendorDescription, description},
        {oid::kGenCurrentPacketFilter, u32(0)},
        {oid::kGenDriverVersion, {kNdisMinorVersion == 30 ? std::uint8_t{0x1E} : std::uint8_t{0x14}, 0x06}},
        {oid::kGenMacOptions, u32(0x2CD)},
        {oid::kGenMediaConnectStatus, u32(0)},
        {oid::kGenMediaConnectStatusEx, u32(1)},
        {oid::kGenMaximumSendPackets, u32(0)},
        {oid::kGenVendorDriverVersion, u32(0x00010001)},
        {oid::kGenPhysicalMedium, u32(14)},
        {oid::kGenInterruptModeration, interruptModeration},
        {oid::kGenVlanId, u32(0)},
        {oid::k8023PermanentAddress, {0x00, 0x80, 0x0F, 0x11, 0x22, 0x33}},
        {oid::k8023CurrentAddress, {0x00, 0x80, 0x0F, 0x11, 0x22, 0x33}},
        {oid::k8023MaximumListSize, u32(512)},
        {oid::kOffloadEncapsulation, u32(0)},
    };
    for (const QueryRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.oid);
        const auto size = static_cast<std::uint32_t>(row.value.size());
        Result r = query(row.oid, size);
        EXPECT_EQ(r.status, st::kSuccess);
        EXPECT_EQ(r.written, size);
        EXPECT_EQ(r.data, row.value);
        // One byte less must fail with the full size in `needed` and nothing written; a partial
        // answer would be an error.
        r = query(row.oid, size - 1);
        EXPECT_EQ(r.status, st::kBufferTooShort);
        EXPECT_EQ(r.needed, size);
        EXPECT_EQ(r.written, 0u);
    }
    // The empty multicast list answers no bytes.
    EXPECT_EQ(query(oid::k8023MulticastList, 0).status, st::kSuccess);

    // NDIS_LINK_STATE: connected, full duplex, 1 Gb/s both ways, pause both ways, negotiated.
    Result link = query(oid::kGenLinkState, 40);
    ASSERT_EQ(link.status, st::kSuccess);
    EXPECT_EQ(link.written, 40u);
    // The header read as one word: size 0x28 (40), revision 1, type 0x80.
    EXPECT_EQ(wordAt(link.data, 0), 0x00280180u);
    EXPECT_EQ(wordAt(link.data, 4), 1u);
    EXPECT_EQ(wordAt(link.data, 8), 2u);
    // The speeds are 64-bit fields, aligned to 8, which leaves bytes 12 to 15 as padding. Reading
    // the low word is enough, as 1000000000 fits in 32 bits.
    EXPECT_EQ(wordAt(link.data, 16), 1000000000u);
    EXPECT_EQ(wordAt(link.data, 24), 1000000000u);
    EXPECT_EQ(wordAt(link.data, 32), 3u);
    EXPECT_EQ(wordAt(link.data, 36), 0xFu);
    EXPECT_EQ(query(oid::kGenLinkState, 39).needed, 40u);
    // 152 bytes are the header, a word of supported bits and 18 counters of 8 bytes: 8 + 18 * 8.
    EXPECT_EQ(query(oid::kGenStatistics, 151).needed, 152u);
    // The supported PM parameters: NDIS 6.20's record is 16 bytes, 6.30's 20.
    const std::uint32_t pmSize = kNdisMinorVersion == 30 ? 20 : 16;
    EXPECT_EQ(query(oid::kPmParameters, pmSize - 1).needed, pmSize);
    EXPECT_EQ(query(oid::kPmParameters, 64).written, pmSize);
    EXPECT_EQ(query(oid::kGenLinkParameters, 31).needed, 32u);

    // Not answered by this adapter.
    for (ndis::Oid id : {oid::kTcpTaskOffload, oid::kPnpCapabilities, oid::kGenReceiveScaleCapabilities, 0x00FFFFFFu}) {
        // The receive scaling capabilities are refused because this machine does not set *RSS;
        // with the keyword on, the supported list gains them. The last value stands for an unknown
        // OID.
        EXPECT_EQ(query(id).status, st::kNotSupported) << std::hex << id;
    }
    // A zero-length buffer gets a different status from one that is merely too short: 3 bytes
    // below give kBufferTooShort with 4 needed.
    EXPECT_EQ(query(oid::kPnpQueryPower, 0).status, st::kInvalidLength);
    // Power management on: 4 bytes of 0, and nothing written into a shorter buffer.
    EXPECT_EQ(query(oid::kPnpQueryPower, 4).data, u32(0));
    const Result power = query(oid::kPnpQueryPower, 3);
    EXPECT_EQ(power.status, st::kBufferTooShort);
    EXPECT_EQ(power.needed, 4u);
}

// The counters are 64 bits wide but accept a 4-byte buffer. `needed` stays 8 even when such a
// query succeeds, which tells the caller that the value may be cut.
TEST_F(Qe1677OidTest, CountersGiveTheLowHalfInFourBytesAndAlwaysNeedEight) {
    bringUp();
    Result r = query(oid::kGenXmitOk, 3);
    EXPECT_EQ(r.status, st::kBufferTooShort);
    EXPECT_EQ(r.needed, 8u);
    r = query(oid::kGenRcvOk, 4);
    EXPECT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.written, 4u);
    EXPECT_EQ(r.needed, 8u);
    // A larger buffer does not lead to a longer answer: 8 of the 16 bytes are written.
    r = query(oid::k8023XmitLateCollisions, 16);
    EXPECT_EQ(r.written, 8u);
    EXPECT_EQ(r.needed, 8u);

    // Counted by the controller: 3 multicast frames of 100 bytes received, 2 broadcast sent.
    Bytes multicast(100, 0);
    // The low bit of the first destination byte marks a group address. Only an address of six FF
    // bytes counts as broadcast, so the two frames go to different counters.
    multicast[0] = 0x01;
    Bytes broadcast(64, 0xFF);
    // The first argument is the direction: false counts a received frame, true a sent one.
    for (int i = 0; i < 3; ++i) nic().countGoodFrame(false, multicast);
    for (int i = 0; i < 2; ++i) nic().countGoodFrame(true, broadcast);
    r = query(oid::kGenMulticastFramesRcv, 8);
    EXPECT_EQ(wordAt(r.data, 0), 3u);
    r = query(oid::kGenBroadcastFramesXmit, 8);
    EXPECT_EQ(wordAt(r.data, 0), 2u);
    Result statistics = query(oid::kGenStatistics, 152);
    ASSERT_EQ(statistics.status, st::kSuccess);
    EXPECT_EQ(statistics.written, 152u);
    EXPECT_EQ(wordAt(statistics.data, 0), 0x00980180u);
    EXPECT_EQ(wordAt(statistics.data, 4), 0x003F87FFu);
    // Counters start at byte 8 and take 8 bytes each, so index 8 is at byte 72 and index 9 at byte
    // 80.
    EXPECT_EQ(wordAt(statistics.data, 8 + 8 * 4), 3u);  // ifHCInMulticastPkts
    EXPECT_EQ(wordAt(statistics.data, 8 + 8 * 9), 2u);  // ifHCOutBroadcastPkts
}

// The list is compared as a whole vector, so order and duplicates matter as well as content. A new
// OID in the driver has to be added here at the same position.
TEST_F(Qe1677OidTest, SupportedListFollowsTheKeywords) {
    const std::vector<std::uint32_t> base = {
        0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010107, 0x00010209,
        0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D, 0x00010116, 0x0001010E,
        0x0001010F, 0x00010110, 0x00010111, 0x00010113, 0x00010114, 0x00010207, 0x00010115, 0x0001021C,
        0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x0001020B, 0x0001020A, 0x00020106,
        0x0002020D, 0x0002020E, 0x00010202, 0x00020201, 0x00020202, 0x00020203, 0x00020204, 0x00020205,
        0x00020206, 0x00020207, 0x00020208, 0x00020209, 0x0002020A, 0x0002020B, 0x0002020C, 0x01010101,
        0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x01020201, 0x01020202,
        0x01020203, 0x01020204, 0x01020205, 0x01020206, 0x01020207};
    const std::vector<std::uint32_t> filters = {0x00010223, 0x00010226, 0x00010224, 0x00010227, 0x00010228, 0x0001022B};
    const std::vector<std::uint32_t> offload = {0x0101010A, 0xFC01020F, 0xFC01020C};
    const std::vector<std::uint32_t> powerNoWake = {0xFD010101, 0xFD010102, 0xFD01010D, 0xFD01010F};
    const std::vector<std::uint32_t> rss = {0x00010203, 0x00010204, 0x0001021F};
    // Joins the groups in the order given. The power group comes between the base and offload
    // groups, and the scaling group comes last.
    const auto join = [](std::initializer_list<std::vector<std::uint32_t>> parts) {
        std::vector<std::uint32_t> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The first case turns power management off and loses the power group entirely. The second
    // keeps it but turns the three wake settings off, and adds receive side scaling.
    struct Case {
        const char* lines;
        std::vector<std::uint32_t> list;
    } cases[] = {
        {"keyword.PowerManagement = dword:0\n", join({base, offload, filters})},
        {"keyword.WolPMSettings = dword:0\nkeyword.WolMPSettings = dword:0\nkeyword.WoLCSettings = dword:0\n"
         "keyword.*RSS = dword:1\n",
         join({base, powerNoWake, offload, filters, rss})},
    };
    for (const Case& c : cases) {
        bringUp(c.lines, {}, false);
        // The default 256 bytes would be too short: the first case has 61 + 3 + 6 = 70 entries, or
        // 280 bytes, and the second has 77, or 308 bytes.
        const Result r = query(oid::kGenSupportedList, 1024);
        ASSERT_EQ(r.status, st::kSuccess) << c.lines;
        // The count comes from the bytes written, so the zeros in the rest of the buffer do not
        // become list entries.
        std::vector<std::uint32_t> got(r.written / 4);
        std::memcpy(got.data(), r.data.data(), got.size() * 4);
        EXPECT_EQ(got, c.list) << c.lines;
        // The next pass replaces the machine, so the binding to the old adapter must be closed
        // first.
        binding_.reset();
    }
}

// ---- held link queries

TEST_F(Qe1677OidTest, ALinkQueryDuringNegotiationCompletesOnceWithTheLink) {
    // Without the wait for the link, the query below arrives while negotiation is still running
    // and the driver holds it.
    bringUp("partner = 1000fd\n", {}, false);
    const sim::Nanos asked = sim::clock().now();
    Result r = query(oid::kGenLinkState, 40);
    EXPECT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.written, 40u);
    EXPECT_EQ(wordAt(r.data, 4), 1u);  // connected
    EXPECT_EQ(wordAt(r.data, 16), 1000000000u);
    EXPECT_GT(sim::clock().now(), asked + 100 * sim::kMillisecond);  // it waited for the link
    // A finished request must free the driver's single slot for held requests: both flags clear
    // and the pointer null. A leftover would affect the next request that is held.
    EXPECT_FALSE(context().anyFlag(flag::kOidPending | flag::kOidCancelled));
    EXPECT_EQ(context().pendingOid, nullptr);
}

TEST_F(Qe1677OidTest, AHeldQueryCancelledByTimeOutIsAbortedAndTheNextStartsUncancelled) {
    // With no partner the link does not come up, so only the time-out given as the last argument
    // can end the held query.
    bringUp("partner = none\n", {}, false);
    // An aborted query must leave the byte count at 0, since no answer was produced.
    Result r = request(RequestType::QueryInformation, oid::kGenLinkSpeed, {}, 4, 0, 1);
    EXPECT_EQ(r.status, st::kRequestAborted);
    EXPECT_EQ(r.written, 0u);
    // A buffer too short for the answer is refused at once, held or not.
    r = query(oid::kGenLinkSpeed, 3);
    EXPECT_EQ(r.status, st::kBufferTooShort);
    EXPECT_EQ(r.needed, 4u);
    EXPECT_EQ(context().pendingOid, nullptr);
}

// The deferred set's work item meets what happened since the set pended: a cancel (the request
// is aborted and nothing is applied), a reset (it fails, nothing applied). Whoever acts runs in a
// work item queued before the set, which waits until the set is held.
TEST_F(Qe1677OidTest, ADeferredSetMeetingACancelOrAResetAppliesNothing) {
    // Both passes follow the same path until the set is held. They differ in who meets it and
    // therefore in the status the set returns.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "cancel");
        binding_.reset();
        bringUp("keyword.*PriorityVlanTag = dword:3\n");
        // The work item changes these two locals by reference, so this pass must not end before
        // the work item is done with them.
        ndis::OidRequest* held = nullptr;
        std::optional<ndis::ResetResult> resetResult;
        // Queued before the set because set() blocks this thread until the request completes;
        // whatever cancels or resets has to run from elsewhere. It first waits for pendingOid,
        // since acting sooner would find no request to meet.
        kern::queueContext(kern::ContextKind::WorkItem, "meets the set", [&] {
            kern::waitUntil([&] { return context().pendingOid != nullptr; }, std::nullopt, "the set held");
            held = static_cast<ndis::OidRequest*>(context().pendingOid);
            if (reset) {
                resetResult = ndis::resetAdapter(ndisAdapter());
            } else {
                // Calls the driver's cancel handler directly with the held request's identifier,
                // so the cancel takes effect at this exact point and does not depend on a
                // time-out.
                MpCancelOidRequest(&context(), held->requestId);
            }
        });
        const Result r = set(oid::kGenVlanId, u32(5));
        // Shows that the work item really found the set held. Without this, a set that completed
        // at once could hide that nothing was tested.
        EXPECT_NE(held, nullptr);
        EXPECT_EQ(r.status, reset ? st::kFailure : st::kRequestAborted);
        // In the reset pass the set can return before the reset has finished, and the checks below
        // need the adapter back. In the cancel pass the condition is true at once.
        kern::waitUntil([&] { return !reset || resetResult.has_value(); }, sim::clock().now() + 30 * sim::kSecond,
                        "the reset");
        // Nothing applied means three places: the driver's stored ID, the VLAN table word and the
        // tag bits in register 0x508.
        EXPECT_EQ(query(oid::kGenVlanId, 4).data, u32(0));
        EXPECT_EQ(nic().portWord(0), 0u);  // VLAN 5: word 0, bit 5
        EXPECT_EQ(reg(0x508) & 0x60, 0u);
        EXPECT_EQ(context().pendingOid, nullptr);
        EXPECT_FALSE(context().anyFlag(flag::kOidPending | flag::kOidCancelled));
        // The next set is taken as usual.
        EXPECT_EQ(set(oid::kGenVlanId, u32(5)).status, st::kSuccess);
        // VLAN 5 sets bit 5 of word 0, so the same word that had to stay 0 above now changes.
        EXPECT_EQ(nic().portWord(0), 1u << 5);
    }
}

// The adapter is removed while a link query is held: the query completes once, the halt finds
// nothing left.
TEST_F(Qe1677OidTest, HaltWithAQueryHeldCompletesItOnce) {
    bringUp("partner = none\n", {}, false);
    // Declared outside the work item, so the result can be read after the request completes. An
    // empty optional means the query has not returned yet.
    std::optional<Result> r;
    // The query has to wait in a work item of its own; called directly it would block the test,
    // which still has to take the adapter down.
    kern::queueContext(kern::ContextKind::WorkItem, "held query", [&] { r = query(oid::kGenLinkState, 40); });
    kern::sleepFor(100 * sim::kMillisecond);
    // Both checks are needed before the halt: the caller is still waiting, and the driver is the
    // one holding the request.
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(context().pendingOid, nullptr);
    // The binding closes while its query is still held, and only then is the stack taken down.
    binding_.reset();
    stopBus();
    ASSERT_TRUE(r.has_value());
    // The query needs a final status that reports failure. Success would claim an answer that was
    // not given, and pending would mean it was not completed.
    EXPECT_NE(r->status, st::kSuccess);
    EXPECT_NE(r->status, st::kPending);
    EXPECT_EQ(r->written, 0u);
    // After the driver has unloaded, a pool tag still listed here would be an allocation it did
    // not free.
    EXPECT_TRUE(poolLeft().empty()) << ::testing::PrintToString(poolLeft());
}

// ---- sets

TEST_F(Qe1677OidTest, VlanIdIsAppliedByTheWorkItemAndRefusedPast4095) {
    bringUp("keyword.*PriorityVlanTag = dword:3\n");
    // 4096 is the first value that does not fit the 12-bit VLAN ID. At 32 IDs per table word it
    // would give word 128, which already belongs to the multicast hash.
    Result r = set(oid::kGenVlanId, u32(4096));
    EXPECT_EQ(r.status, st::kInvalidData);
    EXPECT_EQ(query(oid::kGenVlanId, 4).data, u32(0));
    EXPECT_EQ(nic().portWord(128 + 15), 0u);  // the hash word a word index of 128 would hit
    EXPECT_EQ(set(oid::kGenVlanId, {1, 0, 0}).needed, 4u);

    r = set(oid::kGenVlanId, u32(100));
    EXPECT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.read, 4u);
    EXPECT_EQ(nic().portWord(3), 1u << 4);  // 100 = word 3, bit 4
    EXPECT_EQ(reg(0x508) & 0x60, 0x60u);
    // A new ID replaces the old one: the bit for 100 is cleared and 33 sets word 1, bit 1, as 33 =
    // 32 + 1.
    EXPECT_EQ(set(oid::kGenVlanId, u32(33)).status, st::kSuccess);
    EXPECT_EQ(nic().portWord(3), 0u);
    EXPECT_EQ(nic().portWord(1), 1u << 1);
    // ID 0 means no VLAN. It clears the last table bit and also the two bits in register 0x508
    // that a nonzero ID turns on.
    EXPECT_EQ(set(oid::kGenVlanId, u32(0)).status, st::kSuccess);
    EXPECT_EQ(nic().portWord(1), 0u);
    EXPECT_EQ(reg(0x508) & 0x60, 0u);
}

// The multicast hash bit of an address: CRC-32 (reflected 0xEDB88320, initial all ones, no final
// inversion) over its six bytes; the low nine bits of the register in reverse order.
std::uint32_t hashIndex(const std::array<std::uint8_t, 6>& address) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : address) {
        for (int i = 0; i < 8; ++i) {
            // Takes the address bits from the lowest up and compares each with the low bit of the
            // CRC, as the reflected polynomial requires.
            const bool bit = ((crc ^ (b >> i)) & 1) != 0;
            crc >>= 1;
            if (bit) crc ^= 0xEDB88320;
        }
    }
    std::uint32_t index = 0;
    // CRC bit 0 becomes bit 8 of the index and CRC bit 8 becomes bit 0. Nine bits give 0 to 511,
    // one for each bit of the 16 hash words.
    for (int i = 0; i < 9; ++i) index = index << 1 | ((crc >> i) & 1);
    return index;
}

TEST_F(Qe1677OidTest, MulticastListsBuildTheHashTable) {
    bringUp();
    // Checks the helper itself against a fixed value before the test relies on it. 255 is word 7,
    // bit 31, the bit that is checked again in `expected` below.
    ASSERT_EQ(hashIndex({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}), 255u);
    Bytes list = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    Result r = set(oid::k8023MulticastList, list);
    EXPECT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.read, 12u);
    // Built from the list independently of the driver. The addresses are ORed in, so two that
    // share an index would set one bit.
    std::array<std::uint32_t, 16> expected{};
    for (std::size_t i = 0; i < list.size(); i += 6) {
        std::array<std::uint8_t, 6> a;
        std::copy(list.begin() + i, list.begin() + i + 6, a.begin());
        const std::uint32_t n = hashIndex(a);
        expected[n / 32] |= 1u << (n % 32);
    }
    EXPECT_EQ(expected[7] & 0x80000000u, 0x80000000u);
    // The hash table occupies data port words 128 to 143, after the 128 words of the VLAN table.
    for (std::uint32_t w = 0; w < 16; ++w) EXPECT_EQ(nic().portWord(128 + w), expected[w]) << w;
    EXPECT_EQ(query(oid::k8023MulticastList, 12).data, list);

    Bytes full(3072);
    // 3072 bytes are 512 addresses, the maximum the adapter reports. Each one starts with 1, which
    // makes it a multicast address.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i % 6 == 0 ? 1 : i * 7);
    EXPECT_EQ(set(oid::k8023MulticastList, full).status, st::kSuccess);
    // 513 addresses: a whole number of them, but one too many, so the status differs from the
    // 7-byte list below, which is not a multiple of six.
    r = set(oid::k8023MulticastList, Bytes(3078, 1));
    EXPECT_EQ(r.status, st::kMulticastFull);
    EXPECT_EQ(r.needed, 3072u);
    EXPECT_EQ(set(oid::k8023MulticastList, Bytes(7, 1)).status, st::kInvalidLength);
    EXPECT_EQ(query(oid::k8023MulticastList, 4096).written, 3072u);  // the refused lists changed nothing
    // An empty list is a valid set. It clears the table rather than leaving the old addresses in
    // place.
    EXPECT_EQ(set(oid::k8023MulticastList, {}).status, st::kSuccess);
    for (std::uint32_t w = 0; w < 16; ++w) EXPECT_EQ(nic().portWord(128 + w), 0u) << w;
}

// The multicast hash cannot be written (the data port never finishes): the new packet filter
// fails and the old one stays, in the driver and in the controller.
TEST_F(Qe1677OidTest, AFailedMulticastTableWriteKeepsTheOldFilter) {
    bringUp();
    // In NDIS packet filter bits, 0x9 is directed plus broadcast, and 0xB adds multicast. Only the
    // second one needs the hash table.
    ASSERT_EQ(set(oid::kGenCurrentPacketFilter, u32(0x9)).status, st::kSuccess);
    // The whole register is kept, so the check after the failure notices a change in any bit and
    // not just in the filter bits.
    const std::uint32_t control = reg(0x508);
    EXPECT_EQ(control & 0x40A, 0x402u);  // station address and broadcast, no hash
    nic().injectFault(sim::PcieFault::DataPortStuck, -1);
    EXPECT_EQ(set(oid::kGenCurrentPacketFilter, u32(0xB)).status, st::kFailure);
    EXPECT_EQ(query(oid::kGenCurrentPacketFilter, 4).data, u32(0x9));
    EXPECT_EQ(reg(0x508), control);
    nic().clearFaults();
    // The same request succeeds once the fault is gone, so the failure came from the data port and
    // left nothing behind that blocks a retry.
    EXPECT_EQ(set(oid::kGenCurrentPacketFilter, u32(0xB)).status, st::kSuccess);
    EXPECT_EQ(reg(0x508) & 0x8, 0x8u);
}

// 100 Mb/s full duplex, negotiated (advertised alone) or forced: the watchdog resets the adapter
// once and the link comes back at 100 Mb/s with a partner that has 100 Mb/s (a gigabit switch
// port); an equal repeat changes nothing. A partner offering 1000 Mb/s alone has no 100 Mb/s to
// link at, negotiated or by parallel detection: the link stays down, and the adapter answers.
TEST_F(Qe1677OidTest, ALinkParameterChangeResetsAndRenegotiatesOnceAndAnEqualRepeatDoesNot) {
    const struct {
        const char* what;
        const char* partner;
        std::uint32_t negotiation;
        bool link;
    } cases[] = {
        {"negotiated, switch port", "", 0xF, true},
        {"forced, switch port", "", 0, true},
        {"negotiated, 1000 Mb/s partner", "partner = 1000fd\n", 0xF, false},
        {"forced, 1000 Mb/s partner", "partner = 1000fd\n", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        binding_.reset();
        bringUp(c.partner);
        // The link parameters record. Fields not written below stay zero, including the high half
        // of the 64-bit speed at byte 8.
        Bytes p(32, 0);
        header(p, 0x80, 1, 32);
        put32(p, 4, 2);           // full duplex
        put32(p, 8, 100000000);   // 100 Mb/s
        put32(p, 24, 3);          // pause both ways
        put32(p, 28, c.negotiation);
        // Resets are compared with a count taken just before the set, so any that happened during
        // bring-up do not matter.
        const int before = askedResets();
        Result r = set(oid::kGenLinkParameters, p);
        EXPECT_EQ(r.status, st::kSuccess);
        EXPECT_EQ(r.read, 32u);
        // The watchdog resets; the link is negotiated anew, or a forced mode waits 500 polls for
        // it and the reset completes as not ready when it does not come.
        kern::sleepFor(30 * sim::kSecond);
        EXPECT_EQ(askedResets(), before + 1);
        // This speed is expected in every case, with or without a link; the connect status is what
        // tells them apart.
        EXPECT_EQ(query(oid::kGenLinkSpeed, 4).data, u32(1000000));  // 100 Mb/s, in 100 bit/s
        EXPECT_EQ(query(oid::kGenMediaConnectStatus, 4).data, u32(c.link ? 0 : 1));  // connected: 0
        // The last indication has to describe the final link state. An older one, such as the 1
        // Gb/s link from before the reset, must not come after it.
        const ndis::Indication& last = binding_->statuses().back();
        ASSERT_EQ(last.statusCode, ndis::status::kLinkState);
        EXPECT_EQ(wordAt(last.buffer, 4), c.link ? 1u : 2u);  // connected, disconnected
        // The speed in the indication is checked only for a link that came up.
        if (c.link) {
            EXPECT_EQ(wordAt(last.buffer, 16), 100000000u);
        }
        // The repeat succeeds but must not ask for a reset. The 3 seconds give the watchdog time
        // to start one if the driver had asked.
        EXPECT_EQ(set(oid::kGenLinkParameters, p).status, st::kSuccess);
        kern::sleepFor(3 * sim::kSecond);
        EXPECT_EQ(askedResets(), before + 1);
    }
    EXPECT_EQ(set(oid::kGenLinkParameters, Bytes(31, 0)).needed, 32u);
}

TEST_F(Qe1677OidTest, OffloadParametersProgramTheReceiveChecksumsAndIndicateTheRecord) {
    bringUp();
    // NDIS names the encapsulation first: IEEE 802.3 (2) for IPv4 and IPv6.
    Bytes e(28, 0);
    // Two pairs of words follow the header, for IPv4 at 4 and for IPv6 at 16; each is an enable of
    // 1 and the encapsulation type.
    header(e, 0xA8, 1, 28);
    put32(e, 4, 1);
    put32(e, 8, 2);
    put32(e, 16, 1);
    put32(e, 20, 2);
    ASSERT_EQ(set(oid::kOffloadEncapsulation, e).status, st::kSuccess);
    Bytes p(20, 0);
    header(p, 0x80, 1, 20);
    // Each offload has one byte: 0 leaves it as it is, 1 turns both directions off, 3 turns on
    // receive alone. The other bytes stay 0, so only the IPv4 checksum changes.
    p[4] = 3;  // IPv4Checksum: receive on only
    Result r = set(oid::kTcpOffloadParameters, p);
    ASSERT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.read, 20u);
    EXPECT_EQ(reg(0x508) & 0x800, 0x800u);
    const auto& statuses = binding_->statuses();
    ASSERT_FALSE(statuses.empty());
    const ndis::Indication& last = statuses.back();
    EXPECT_EQ(last.statusCode, 0x40020006);
    ASSERT_EQ(last.buffer.size(), kNdisMinorVersion == 30 ? 156u : 144u);  // NDIS 6.20's record is shorter
    // IPv4 transmit group at 4, receive group at 28: IpChecksum is each group's sixth word.
    EXPECT_EQ(wordAt(last.buffer, 4 + 20), 2u);
    // The receive word at byte 48 reads 1 for on, while the transmit word at byte 24 reads 2 for
    // off, matching the receive-only request.
    EXPECT_EQ(wordAt(last.buffer, 28 + 20), 1u);
    p[4] = 1;
    EXPECT_EQ(set(oid::kTcpOffloadParameters, p).status, st::kSuccess);
    EXPECT_EQ(reg(0x508) & 0x800, 0u);
    // Revision 0 with a correct length is refused for its content, whereas 19 bytes are refused
    // for their length with the needed size reported.
    header(p, 0x80, 0, 20);
    EXPECT_EQ(set(oid::kTcpOffloadParameters, p).status, st::kInvalidData);
    EXPECT_EQ(set(oid::kTcpOffloadParameters, Bytes(19, 0)).needed, 20u);
}

TEST_F(Qe1677OidTest, EverySetAfterSurpriseRemovalIsNotAccepted) {
    bringUp();
    // Sets the driver's flag directly, without removing the simulated device.
    context().setFlags(flag::kSurpriseRemoved);
    EXPECT_EQ(set(oid::kGenCurrentLookahead, u32(100)).status, st::kNotAccepted);
    EXPECT_EQ(query(oid::kGenHardwareStatus, 4).status, st::kNotAccepted);
    // Without the flag, this request gives kNotSupported on a machine with queues off.
    // kNotAccepted here shows that removal is tested before the feature and before the input.
    EXPECT_EQ(method(oid::kReceiveFilterAllocateQueue, Bytes(1096, 0)).status, st::kNotAccepted);
    // Cleared again so that the teardown runs as it does for a device that is present.
    context().clearFlags(flag::kSurpriseRemoved);
}

// ---- receive side scaling

// NDIS_RECEIVE_SCALE_PARAMETERS (revision 2, 40 bytes) with the key at 40 and the table after it.
Bytes rssParameters(std::uint16_t flags, std::uint32_t hashInformation, const std::vector<std::uint8_t>& processors,
                    std::uint16_t keySize = 40) {
    // The layout is 40 bytes of record, 40 bytes of key, then four bytes per table entry. With 128
    // processors that makes 80 + 512 = 592 bytes.
    Bytes p(40 + 40 + 4 * processors.size(), 0);
    header(p, 0x80, 2, 40);
    put16(p, 4, flags);
    put32(p, 8, hashInformation);
    put16(p, 12, static_cast<std::uint16_t>(4 * processors.size()));
    put32(p, 16, 80);
    // Only the size field follows `keySize`; the buffer still contains 40 key bytes. A wrong key
    // size is thus refused for its value and not because the data is missing.
    put16(p, 20, keySize);
    put32(p, 24, 40);
    for (std::size_t i = 0; i < 40; ++i) p[40 + i] = static_cast<std::uint8_t>(i + 1);
    // A table entry is a processor group (2 bytes), the processor number and a reserved byte, so
    // the number is at offset 2 of each entry: the one for entry 1 is byte 86.
    for (std::size_t i = 0; i < processors.size(); ++i) p[80 + 4 * i + 2] = processors[i];
    return p;
}

constexpr const char* kRss = "keyword.*RSS = dword:1\n";

TEST_F(Qe1677RssTest, RssWritesKeyTableAndTypes) {
    bringUp(std::string(kRss) + "keyword.NumRSSIndTblEntries = dword:64\n");
    // The caller passes 128 entries although the keyword limits the controller's table to 64, so
    // only part of them may reach the registers.
    std::vector<std::uint8_t> processors(128);
    for (std::size_t i = 0; i < processors.size(); ++i) processors[i] = static_cast<std::uint8_t>(i % 4);
    const Result r = set(oid::kGenReceiveScaleParameters, rssParameters(0, 0x301, processors));  // TCP/IPv4, IPv4
    ASSERT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.read, 80u + 512u);
    // The hash types of 0x301 appear unchanged as 0x300; its low bit names the hash function and
    // is not part of the type bits.
    EXPECT_EQ(reg(0x554), 0x300u | 0xC0 | 0x7);  // 64 entries
    // The key bytes 01 02 03 04 read as a little-endian word. The key takes ten registers, so its
    // last four bytes, 25 to 28 in hex, are at 0x558 + 36 = 0x57C.
    EXPECT_EQ(reg(0x558), 0x04030201u);
    EXPECT_EQ(reg(0x57C), 0x28272625u);
    // 16 registers written with four processors' queues; the rest untouched.
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_NE(reg(0x580 + 4 * i), 0u) << i;
    // One register holds four entries, so 64 entries fill 16 registers. A driver that copied all
    // 128 would write these as well.
    for (std::uint32_t i = 16; i < 32; ++i) EXPECT_EQ(reg(0x580 + 4 * i), 0u) << i;
    const Result stored = query(oid::kGenReceiveScaleParameters, 40);
    EXPECT_EQ(stored.written, 40u);
    EXPECT_EQ(wordAt(stored.data, 8), 0x301u);

    // DISABLE_RSS: 0x554 = 0, and the parameters are kept.
    EXPECT_EQ(set(oid::kGenReceiveScaleParameters, rssParameters(0x10, 0x301, processors)).status, st::kSuccess);
    EXPECT_EQ(reg(0x554), 0u);
    // Byte 4 is the low byte of the flags, so the stored record is the new one, including its
    // disable flag.
    EXPECT_EQ(query(oid::kGenReceiveScaleParameters, 40).data[4], 0x10);
}

// With TestRssHashKey configured, the key written is the driver's own: the keyword's 40 bytes,
// or the published verification key when the keyword holds another size; the caller's key
// (bytes 1 to 40) never reaches the controller.
TEST_F(Qe1677RssTest, TheTestKeyReplacesTheCallersKey) {
    const std::vector<std::uint8_t> processors(128, 0);
    std::string key40 = "hex:";
    // Prints 10 to 49 in decimal, but the keyword reads the digits as hex: the bytes are 0x10 to
    // 0x19, then 0x20 and so on up to 0x49. The first four therefore read back as 0x13121110.
    for (int i = 0; i < 40; ++i) key40 += std::to_string(10 * (i / 10 + 1) + i % 10) + " ";  // 10 11 .. 49
    // The second row points into key40, so that string must not be changed or destroyed while the
    // cases are in use.
    const struct {
        const char* keyword;
        std::uint32_t first, last;  // 0x558, 0x57C
    } cases[] = {
        // The verification key: 6d 5a 56 da ... be ac 01 fa.
        {"hex:00", 0xda565a6d, 0xfa01acbe},
        {key40.c_str(), 0x13121110, 0x49484746},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        binding_.reset();
        bringUp(std::string(kRss) + "keyword.TestRssHashKey = " + c.keyword + "\n");
        ASSERT_EQ(set(oid::kGenReceiveScaleParameters, rssParameters(0, 0x301, processors)).status, st::kSuccess);
        EXPECT_EQ(reg(0x558), c.first);
        EXPECT_EQ(reg(0x57C), c.last);
    }
}

TEST_F(Qe1677RssTest, RssWithATableSizeThatIsNoPowerOfTwoLeavesHashingOff) {
    bringUp(std::string(kRss) + "keyword.NumRSSIndTblEntries = dword:100\n");
    // The set itself succeeds, as the caller's request is valid; the configured size of 100 only
    // keeps hashing off in the controller.
    EXPECT_EQ(set(oid::kGenReceiveScaleParameters, rssParameters(0, 0x301, std::vector<std::uint8_t>(128, 0))).status,
              st::kSuccess);
    EXPECT_EQ(reg(0x554), 0u);
}

TEST_F(Qe1677RssTest, ReceiveHashKeepsFramesOnTheDefaultQueueWithTheirHash) {
    bringUp(kRss);
    // A 20-byte record followed by a 40-byte key, which stays zero.
    Bytes h(60, 0);
    header(h, 0x80, 1, 20);
    put32(h, 4, 1);          // enable
    put32(h, 8, 0x1301);     // Toeplitz, TCP/IPv4, IPv4, TCP/IPv6
    put16(h, 12, 40);
    put32(h, 16, 20);
    // Before RSS is disabled, receive hashing is refused.
    EXPECT_EQ(set(oid::kGenReceiveHash, h).status, st::kInvalidOid);
    // Flag 0x10 disables receive side scaling. The two features share register 0x554, and each is
    // refused while the other is on.
    ASSERT_EQ(set(oid::kGenReceiveScaleParameters, rssParameters(0x10, 0x301, {0})).status, st::kSuccess);
    ASSERT_EQ(set(oid::kGenReceiveHash, h).status, st::kSuccess);
    EXPECT_EQ(reg(0x554), 0x1300u | 0x20 | 0x7);
    // The first two table entries lead to queue 0: frames get a hash but are not spread over
    // queues.
    EXPECT_EQ(reg(0x580) & 0xFFFF, 0u);
    EXPECT_EQ(query(oid::kGenReceiveHash, 20).written, 20u);
    // Now RSS is refused while hashing is on.
    EXPECT_EQ(set(oid::kGenReceiveScaleParameters, rssParameters(0, 0x301, {0})).status, st::kInvalidOid);
}

TEST_F(Qe1677RssTest, BadRssParametersChangeNothing) {
    bringUp(kRss);
    struct Case {
        const char* what;
        Bytes request;
        NdisStatus status;
    };
    Bytes shortKey = rssParameters(0, 0x301, {0, 1}, 36);
    Bytes keyPast = rssParameters(0, 0x301, {0, 1});
    put32(keyPast, 24, 0xFFFFFFF0);  // offset + 40 wraps in 32 bits
    Bytes tablePast = rssParameters(0, 0x301, {0, 1});
    // The table has two entries, or 8 bytes, and 0xFFFFFFFC + 8 wraps to 4, which a 32-bit sum
    // would take as inside the buffer.
    put32(tablePast, 16, 0xFFFFFFFC);
    // 0x001 has a hash function but no type, 0x10301 adds a type bit that is not known, and 0x302
    // changes the function while its types are valid.
    Bytes noTypes = rssParameters(0, 0x001, {0, 1});
    Bytes badType = rssParameters(0, 0x10301, {0, 1});
    Bytes badFunction = rssParameters(0, 0x302, {0, 1});
    Bytes shortHeader = rssParameters(0, 0x301, {0, 1});
    header(shortHeader, 0x80, 2, 39);
    const Case cases[] = {
        {"a 36-byte key", shortKey, st::kInvalidData},
        {"a key offset past the buffer", keyPast, st::kInvalidData},
        {"a table offset past the buffer", tablePast, st::kInvalidLength},
        {"no hash type", noTypes, st::kInvalidData},
        {"a type outside the six", badType, st::kInvalidData},
        {"another hash function", badFunction, st::kInvalidData},
        {"a revision 2 header under 40", shortHeader, st::kInvalidLength},
        {"27 bytes", Bytes(27, 0), st::kInvalidLength},
    };
    // All cases run on one adapter, so a refused request that left something behind would also
    // fail the cases after it. The query writes 0 bytes as long as no parameters have been
    // accepted.
    for (const Case& c : cases) {
        const Result r = set(oid::kGenReceiveScaleParameters, c.request);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.read, 0u) << c.what;
        EXPECT_EQ(reg(0x554), 0u) << c.what;
        EXPECT_EQ(reg(0x558), 0u) << c.what;
        EXPECT_EQ(query(oid::kGenReceiveScaleParameters, 40).written, 0u) << c.what;
    }
}

// ---- virtual machine queues

constexpr const char* kVmq = "keyword.*RssOrVmqPreference = dword:1\n";

// A 1092-byte queue record of revision 2. The affinity is a 64-bit mask at byte 24, and the
// default 0x2 selects processor 1.
Bytes queueParameters(std::uint32_t queueId, std::uint64_t affinity = 0x2) {
    Bytes p(1092, 0);
    header(p, 0x80, 2, 1092);
    put32(p, 8, 1);  // VM queue
    put32(p, 12, queueId);
    std::memcpy(p.data() + 24, &affinity, 8);
    // 516 bytes without a terminating zero, so code that searched for the end of the name would
    // run on past its field.
    for (std::size_t i = 568; i < 1084; ++i) p[i] = 'q';  // a name filling its whole field
    return p;
}

Bytes filterParameters(std::uint32_t queueId, std::uint32_t filterId, std::uint32_t headerField,
                       std::array<std::uint8_t, 6> value) {
    // The 44-byte filter record is followed by one 56-byte field element. Offset, count and
    // element size are written separately at 20, 24 and 28, so a test can spoil one of them and
    // keep the rest valid.
    Bytes p(44 + 56, 0);
    header(p, 0x80, 2, 44);
    put32(p, 8, 1);  // packet header filter
    put32(p, 12, queueId);
    put32(p, 16, filterId);
    put32(p, 20, 44);
    put32(p, 24, 1);
    put32(p, 28, 56);
    put32(p, 44 + 16, headerField);
    // Six bytes at offset 24 of the element. A destination address uses them all; for a priority
    // filter only the first is given and the others are zero.
    std::copy(value.begin(), value.end(), p.begin() + 44 + 24);
    return p;
}

Bytes completeArray(std::vector<std::uint32_t> queueIds) {
    Bytes p(20 + 16 * queueIds.size(), 0);
    header(p, 0x80, 1, 20);
    put32(p, 8, static_cast<std::uint32_t>(queueIds.size()));
    put32(p, 12, 20);
    put32(p, 16, 16);
    // Each element has the queue ID at byte 8. The driver writes that queue's own status at byte
    // 12, which the caller reads from the same buffer.
    for (std::size_t i = 0; i < queueIds.size(); ++i) put32(p, 20 + 16 * i + 8, queueIds[i]);
    return p;
}

Bytes clearParameters(std::uint32_t queueId, std::uint32_t filterId) {
    Bytes p(16, 0);
    header(p, 0x80, 1, 16);
    put32(p, 8, queueId);
    put32(p, 12, filterId);
    return p;
}

Bytes freeParameters(std::uint32_t queueId) {
    Bytes p(12, 0);
    header(p, 0x80, 1, 12);
    put32(p, 8, queueId);
    return p;
}

TEST_F(Qe1677VmqTest, VmqQueueLivesThroughAllocationFiltersAndRelease) {
    bringUp(kVmq);
    ASSERT_EQ(method(oid::kReceiveFilterAllocateQueue, queueParameters(7)).status, st::kSuccess);
    // Queue 9 was not allocated. The request as a whole succeeds even so, and the failure is
    // reported only in that queue's element.
    Result r = method(oid::kReceiveFilterQueueAllocationComplete, completeArray({7, 9}));
    ASSERT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(wordAt(r.data, 20 + 12), 0u);                       // queue 7: success
    EXPECT_EQ(wordAt(r.data, 36 + 12), static_cast<std::uint32_t>(st::kNotAccepted));  // no queue 9
    const std::array<std::uint8_t, 6> address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    ASSERT_EQ(method(oid::kReceiveFilterSetFilter, filterParameters(7, 1, 1, address)).status, st::kSuccess);
    // Complete (paused) takes a filter at once: slot 1, valid, queue bit 18, the queue's channel.
    EXPECT_EQ(reg(0x404 + 8), 0x00000002u);
    // The mask hides bits 16 and 17, the channel. What remains is the valid bit, queue bit 18 and
    // the last two address bytes, 00 07, as 0x0700; register 0x404 + 8 holds the first four.
    EXPECT_EQ(reg(0x400 + 8) & ~0x30000u, 0x80040700u);
    EXPECT_EQ(freeParameters(7).size(), 12u);
    // A queue that still has a filter cannot be freed; its filter would go on pointing at a queue
    // that no longer exists. Hence the order of clear first, then free.
    EXPECT_EQ(set(oid::kReceiveFilterFreeQueue, freeParameters(7)).status, st::kInvalidParameter);
    ASSERT_EQ(set(oid::kReceiveFilterClearFilter, clearParameters(7, 1)).status, st::kSuccess);
    EXPECT_EQ(reg(0x400 + 8), 0u);
    EXPECT_EQ(reg(0x404 + 8), 0u);
    r = set(oid::kReceiveFilterFreeQueue, freeParameters(7));
    EXPECT_EQ(r.status, st::kSuccess);
    EXPECT_EQ(r.read, 12u);
    const ndis::Indication& last = binding_->statuses().back();
    EXPECT_EQ(last.statusCode, 0x4002000D);
    ASSERT_EQ(last.buffer.size(), 16u);
    EXPECT_EQ(wordAt(last.buffer, 8), 7u);
    EXPECT_EQ(wordAt(last.buffer, 12), 3u);  // DMA stopped
    // After the release the ID is unknown again, so freeing it twice gives the same status as for
    // a queue that was not there.
    EXPECT_EQ(set(oid::kReceiveFilterFreeQueue, freeParameters(7)).status, st::kInvalidParameter);
}

TEST_F(Qe1677VmqTest, TheThirtyThirdMacFilterFails) {
    bringUp(kVmq);
    ASSERT_EQ(method(oid::kReceiveFilterAllocateQueue, queueParameters(3)).status, st::kSuccess);
    for (std::uint8_t i = 1; i <= 32; ++i) {
        const Result r = method(oid::kReceiveFilterSetFilter, filterParameters(3, i, 1, {0x02, 0, 0, 0, 1, i}));
        ASSERT_EQ(r.status, st::kSuccess) << int{i};
    }
    // Uses a new filter ID and a new address, so the only thing wrong with it is that the 32 slots
    // are taken.
    EXPECT_EQ(method(oid::kReceiveFilterSetFilter, filterParameters(3, 33, 1, {0x02, 0, 0, 0, 2, 1})).status,
              st::kFailure);
    // Not yet complete: nothing is programmed; completing programs all 32.
    EXPECT_EQ(reg(0x400 + 8 * 32), 0u);
    // The filters were only stored until now. Completion has to go through all of them, which the
    // last slot shows.
    ASSERT_EQ(method(oid::kReceiveFilterQueueAllocationComplete, completeArray({3})).status, st::kSuccess);
    EXPECT_EQ(reg(0x404 + 8 * 32), 0x00000002u);
    // The last two address bytes are 01 and 0x20 (32), read as a little-endian half word.
    EXPECT_EQ(reg(0x400 + 8 * 32) & 0xFFFF, 0x2001u);
}

TEST_F(Qe1677VmqTest, PriorityFiltersProgramTheSelectAndTheLastClearedEmptiesIt) {
    // With this keyword value the queues are chosen by priority instead of destination address.
    bringUp(std::string(kVmq) + "keyword.VMQMacfilterType = dword:2\n");
    ASSERT_EQ(method(oid::kReceiveFilterAllocateQueue, queueParameters(5)).status, st::kSuccess);
    ASSERT_EQ(method(oid::kReceiveFilterQueueAllocationComplete, completeArray({5})).status, st::kSuccess);
    // A destination-address filter is the wrong kind here.
    EXPECT_EQ(method(oid::kReceiveFilterSetFilter, filterParameters(5, 1, 1, {2, 0, 0, 0, 0, 1})).status, st::kFailure);
    ASSERT_EQ(method(oid::kReceiveFilterSetFilter, filterParameters(5, 1, 5, {3})).status, st::kSuccess);
    // Each priority has a two-bit field in this register: priority 3 uses bits 22 and 23, priority
    // 6 bits 28 and 29, so the field starts at 16 + 2 * priority.
    const std::uint32_t select = reg(0x50C);
    EXPECT_EQ(select & 0x2, 0x2u);
    EXPECT_NE(select & (0x3u << 22), 0u);  // priority 3's queue: not the default channel
    // A second priority on the running queue is programmed at once as well.
    ASSERT_EQ(method(oid::kReceiveFilterSetFilter, filterParameters(5, 2, 5, {6})).status, st::kSuccess);
    // Both priorities belong to queue 5, so their fields must hold the same value.
    EXPECT_EQ((reg(0x50C) >> 28) & 0x3, (select >> 22) & 0x3);
    // Priority 6 already has a filter; a new filter ID does not make it available again.
    EXPECT_EQ(method(oid::kReceiveFilterSetFilter, filterParameters(5, 3, 5, {6})).status, st::kFailure);
    ASSERT_EQ(set(oid::kReceiveFilterClearFilter, clearParameters(5, 1)).status, st::kSuccess);
    // Clearing one filter empties its own field only, and the register stays nonzero for the
    // other. Once that one is cleared too, the enable bit 0x2 also goes.
    EXPECT_EQ(reg(0x50C) & (0x3u << 22), 0u);
    EXPECT_NE(reg(0x50C), 0u);
    ASSERT_EQ(set(oid::kReceiveFilterClearFilter, clearParameters(5, 2)).status, st::kSuccess);
    EXPECT_EQ(reg(0x50C), 0u);
    EXPECT_EQ(set(oid::kReceiveFilterClearFilter, clearParameters(5, 2)).status, st::kNotAccepted);
}

TEST_F(Qe1677VmqTest, BadQueueRequestsAreRefusedBeforeAnythingIsDone) {
    bringUp(kVmq);
    // Queue 4 exists so that each malformed filter is refused for its own fault and not for a
    // missing queue.
    ASSERT_EQ(method(oid::kReceiveFilterAllocateQueue, queueParameters(4)).status, st::kSuccess);
    Bytes arrayPast = filterParameters(4, 1, 1, {2, 0, 0, 0, 0, 1});
    // 0xFFFFFFF0 + 56 wraps to 40, which would look like an offset inside the 100-byte input.
    put32(arrayPast, 20, 0xFFFFFFF0);
    Bytes smallElement = filterParameters(4, 1, 1, {2, 0, 0, 0, 0, 1});
    put32(smallElement, 28, 12);
    Bytes twoFields = filterParameters(4, 1, 1, {2, 0, 0, 0, 0, 1});
    put32(twoFields, 24, 2);
    Bytes otherQueue = filterParameters(6, 1, 1, {2, 0, 0, 0, 0, 1});
    Bytes completePast = completeArray({4});
    put32(completePast, 12, 0xFFFFFFF8);
    Bytes completeCount = completeArray({4});
    // 0x40000000 elements of 16 bytes are 2^34 bytes, which is 0 in 32 bits and would pass a plain
    // length check.
    put32(completeCount, 8, 0x40000000);  // the count times the size wraps in 32 bits
    Bytes affinity = queueParameters(8, 0x100);  // processor 8 of 4
    Bytes shortQueue = queueParameters(8);
    shortQueue.resize(1091);
    struct Case {
        const char* what;
        ndis::Oid oid;
        Bytes request;
        NdisStatus status;
    } cases[] = {
        {"field array past the input", oid::kReceiveFilterSetFilter, arrayPast, st::kInvalidLength},
        {"field element under its record", oid::kReceiveFilterSetFilter, smallElement, st::kInvalidLength},
        {"two fields", oid::kReceiveFilterSetFilter, twoFields, st::kInvalidLength},
        {"a queue not allocated", oid::kReceiveFilterSetFilter, otherQueue, st::kInvalidParameter},
        {"elements past the input", oid::kReceiveFilterQueueAllocationComplete, completePast, st::kInvalidLength},
        {"a count that wraps", oid::kReceiveFilterQueueAllocationComplete, completeCount, st::kInvalidLength},
        {"an inactive processor", oid::kReceiveFilterAllocateQueue, affinity, st::kInvalidParameter},
        {"1091 bytes of revision 2", oid::kReceiveFilterAllocateQueue, shortQueue, st::kInvalidLength},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(method(c.oid, c.request).status, c.status) << c.what;
        // Looks at all 32 filter slots after each refusal, as a filter programmed by mistake could
        // be in any of them.
        for (std::uint32_t k = 1; k <= 32; ++k) EXPECT_EQ(reg(0x400 + 8 * k), 0u) << c.what;
    }
    // Queue 4 is still there and still without filters: freeing it succeeds.
    EXPECT_EQ(set(oid::kReceiveFilterFreeQueue, freeParameters(4)).status, st::kSuccess);
    // The length is sufficient, but the header is all zero and so claims a size of 0, which is
    // refused.
    EXPECT_EQ(method(oid::kReceiveFilterAllocateQueue, Bytes(1096, 0)).status, st::kInvalidLength);
}

TEST_F(Qe1677OidTest, VmqAndRssRequestsAreNotSupportedWithTheFeatureOff) {
    bringUp();
    EXPECT_EQ(method(oid::kReceiveFilterAllocateQueue, queueParameters(1)).status, st::kNotSupported);
    EXPECT_EQ(set(oid::kGenReceiveScaleParameters, rssParameters(0, 0x301, {0})).status, st::kNotSupported);
    // This OID can only be queried, so using it as a method gives kInvalidOid and not
    // kNotSupported.
    EXPECT_EQ(method(0x00010101, Bytes(4, 0)).status, st::kInvalidOid);
    // An unknown OID is kInvalidOid in a set, while a query for the same one gives kNotSupported.
    EXPECT_EQ(set(0x00FFFFFF, u32(0)).status, st::kInvalidOid);
    EXPECT_EQ(set(oid::kGenInterruptModeration, Bytes(12, 0)).status, st::kInvalidData);
    EXPECT_EQ(set(oid::kPnpEnableWakeUp, u32(1)).status, st::kNotSupported);
}

}  // namespace
}  // namespace qe1677::test
