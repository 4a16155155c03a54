// The data path through NDIS's protocol edge: what a protocol sends leaves on bulk OUT as the
// bridge's records, written out here by hand from their layout; what the device hands over on
// bulk IN comes up as frames, with their VLAN and checksum information.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernel/Context.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

// A frame of `length` bytes to a unicast address, its bytes counting up from `seed`.
Bytes frame(std::size_t length, std::uint8_t seed = 0) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    bytes[0] = 0x02;  // locally administered, unicast
    return bytes;
}

void put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A bulk OUT record: the two command words and the frame, after the pad that aligns it.
void outRecord(Bytes& transfer, std::uint32_t a, std::uint32_t b, const Bytes& bytes) {
    while (transfer.size() % 4) transfer.push_back(0);
    put32(transfer, a);
    put32(transfer, b);
    transfer.insert(transfer.end(), bytes.begin(), bytes.end());
}

// A bulk IN record: word A (with L = frame + 4 unless given), word B, the halfword, the frame and
// a check sequence, after the pad that aligns it.
void inRecord(Bytes& burst, std::uint32_t flags, std::uint32_t b, const Bytes& bytes, std::uint16_t half = 0,
              std::optional<std::uint32_t> length = std::nullopt) {
    while (burst.size() % 4) burst.push_back(0);
    put32(burst, flags | length.value_or(static_cast<std::uint32_t>(bytes.size() + 4)));
    put32(burst, b);
    burst.push_back(static_cast<std::uint8_t>(half));
    burst.push_back(static_cast<std::uint8_t>(half >> 8));
    burst.insert(burst.end(), bytes.begin(), bytes.end());
    put32(burst, 0xFCFCFCFC);
}

constexpr std::uint32_t kAlways = 1u << 22;

class DataPath {
public:
    explicit DataPath(std::string_view keys = {}, std::string_view at = "1-2-1") : m(machineWith(keys, at)) {
        if (!m.ok()) return;
        kern::sleepFor(3 * sim::kSecond);  // negotiation takes 2 s; the watchdog sees its end
        binding = ndis::ProtocolBinding::open(m.ndisAdapter());
        if (!binding) return;
        // The protocols' packet filter: directed, multicast, broadcast.
        std::uint32_t filter = 0xB;
        ndis::OidRequest request;
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = 0x0001010E;
        request.informationBuffer = &filter;
        request.informationBufferLength = 4;
        filterSet = binding->request(request) == ndis::status::kSuccess;
    }
    bool ready() { return m.ok() && binding && filterSet && m.adapter() && !m.adapter()->anyFlag(flag::kLinkDown); }

    // Sends the lists as one chain and waits until every one came back.
    std::vector<ndis::SendCompletion> send(const std::vector<ndis::SendList>& lists) {
        const std::size_t before = binding->completions().size();
        binding->send(lists);
        binding->waitForSends();
        kern::sleepFor(10 * sim::kMillisecond);
        return {binding->completions().begin() + static_cast<std::ptrdiff_t>(before), binding->completions().end()};
    }
    std::vector<ndis::ReceivedList> receive(const Bytes& burst) {
        const std::size_t before = binding->received().size();
        m.nic().receive(burst);
        kern::sleepFor(20 * sim::kMillisecond);
        return {binding->received().begin() + static_cast<std::ptrdiff_t>(before), binding->received().end()};
    }

    UsbMachine m;
    std::unique_ptr<ndis::ProtocolBinding> binding;
    bool filterSet = false;
};

ndis::SendList listOf(std::vector<Bytes> frames, std::uintptr_t tag = 0, std::uintptr_t checksum = 0, std::uintptr_t lso = 0) {
    ndis::SendList list;
    for (Bytes& bytes : frames) list.frames.push_back({std::move(bytes), {}, 0});
    list.info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)] = tag;
    list.info[static_cast<std::size_t>(ndis::NblInfo::TcpIpChecksum)] = checksum;
    list.info[static_cast<std::size_t>(ndis::NblInfo::TcpLargeSend)] = lso;
    return list;
}

// ---- send

struct SendCase {
    const char* name;
    const char* keys;
    std::vector<ndis::SendList> lists;
    std::vector<Bytes> transfers;  // built by hand
    std::vector<ndis::NdisStatus> statuses;
};

std::vector<SendCase> sendCases() {
    namespace ci = ndis::checksum_info;
    std::vector<SendCase> cases;
    {
        // 60 bytes fill 0-67, 61 bytes start at 68 without a pad, the next one 3 bytes later.
        SendCase c{"PackedWithPads", "", {listOf({frame(60, 1), frame(61, 2)}), listOf({frame(20, 3)})}, {{}}, {0, 0}};
        outRecord(c.transfers[0], 60 | kAlways, 0, frame(60, 1));
        outRecord(c.transfers[0], 61 | kAlways, 0, frame(61, 2));
        EXPECT_EQ(c.transfers[0].size(), 137u);
        outRecord(c.transfers[0], 20 | kAlways, 0, frame(20, 3));
        EXPECT_EQ(c.transfers[0].size(), 140u + 8 + 20);
        cases.push_back(std::move(c));
    }
    {
        SendCase c{"OneFramePerTransfer", "keyword.TxOnePktperTcb = dword:1\n", {listOf({frame(60, 1), frame(61, 2)})}, {{}, {}}, {0}};
        outRecord(c.transfers[0], 60 | kAlways, 0, frame(60, 1));
        outRecord(c.transfers[1], 61 | kAlways, 0, frame(61, 2));
        cases.push_back(std::move(c));
    }
    {
        // Priority 5, VLAN 10: the tag is inserted. Priority alone: carried, but no tag.
        SendCase c{"VlanTags", "keyword.*PriorityVlanTag = dword:3\n",
                   {listOf({frame(64, 1)}, ndis::ieee8021q_info::make(5, 10)), listOf({frame(64, 2)}, ndis::ieee8021q_info::make(5, 0))},
                   {{}}, {0, 0}};
        outRecord(c.transfers[0], 64 | kAlways | 3u << 23, 0xA00A, frame(64, 1));
        outRecord(c.transfers[0], 64 | kAlways, 0xA000, frame(64, 2));
        cases.push_back(std::move(c));
    }
    {
        SendCase c{"VlanIdFromKeyword", "keyword.*PriorityVlanTag = dword:3\nkeyword.VlanID = dword:100\n",
                   {listOf({frame(64, 1)}, ndis::ieee8021q_info::make(1, 0))}, {{}}, {0}};
        outRecord(c.transfers[0], 64 | kAlways | 3u << 23, 0x2064, frame(64, 1));
        cases.push_back(std::move(c));
    }
    {
        SendCase c{"Checksums", "",
                   {listOf({frame(80, 1)}, 0, ci::kIsIpv4 | ci::kTcpChecksum | ci::kIpHeaderChecksum),
                    listOf({frame(80, 2)}, 0, ci::kIsIpv4 | ci::kUdpChecksum), listOf({frame(80, 3)}, 0, ci::kIsIpv6 | ci::kTcpChecksum)},
                   {{}}, {0, 0, 0}};
        outRecord(c.transfers[0], 80 | kAlways | 1u << 25 | 1u << 26, 0, frame(80, 1));
        outRecord(c.transfers[0], 80 | kAlways | 1u << 25, 0, frame(80, 2));
        outRecord(c.transfers[0], 80 | kAlways | 1u << 25, 0, frame(80, 3));
        cases.push_back(std::move(c));
    }
    {
        // Large send, version 2, MSS 1460: segmentation asked for, no checksum bits; MSS 7 fails.
        const std::uintptr_t v2 = std::uintptr_t{1} << 30;
        SendCase c{"LargeSend", "",
                   {listOf({frame(3000, 1)}, 0, ci::kIsIpv4 | ci::kTcpChecksum, v2 | 14u << 20 | 1460), listOf({frame(3000, 2)}, 0, 0, v2 | 7)},
                   {{}}, {0, static_cast<ndis::NdisStatus>(0xC0000001)}};
        outRecord(c.transfers[0], 3000 | kAlways | 1u << 27, 1460u << 16, frame(3000, 1));
        cases.push_back(std::move(c));
    }
    {
        // Longer than *JumboPacket without large send: the list fails, the next one goes.
        SendCase c{"TooLong", "", {listOf({frame(1515, 1)}), listOf({frame(60, 2)})}, {{}}, {static_cast<ndis::NdisStatus>(0xC0000001), 0}};
        outRecord(c.transfers[0], 60 | kAlways, 0, frame(60, 2));
        cases.push_back(std::move(c));
    }
    return cases;
}

class Qe1377Send : public ::testing::TestWithParam<SendCase> {};

TEST_P(Qe1377Send, Records) {
    const SendCase& c = GetParam();
    DataPath d(c.keys);
    ASSERT_TRUE(d.ready());
    d.m.nic().takeSent();
    const auto completions = d.send(c.lists);
    ASSERT_EQ(completions.size(), c.statuses.size());
    for (std::size_t i = 0; i < completions.size(); ++i) EXPECT_EQ(completions[i].status, c.statuses[i]) << i;
    EXPECT_EQ(d.m.nic().takeSent(), c.transfers);
}

INSTANTIATE_TEST_SUITE_P(Frames, Qe1377Send, ::testing::ValuesIn(sendCases()),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// While paused every send comes back paused; after the restart frames flow again.
TEST(Qe1377SendState, PausedThenRestarted) {
    DataPath d;
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.binding->pause(), ndis::status::kSuccess);
    EXPECT_EQ(d.send({listOf({frame(60)})})[0].status, ndis::status::kPaused);
    ASSERT_EQ(d.binding->restart(), ndis::status::kSuccess);
    d.m.nic().takeSent();
    EXPECT_EQ(d.send({listOf({frame(60)})})[0].status, ndis::status::kSuccess);
    EXPECT_EQ(d.m.nic().takeSent().size(), 1u);
    d.binding.reset();
    d.m.stop();
    EXPECT_TRUE(UsbMachine::poolLeft().empty()) << ::testing::PrintToString(UsbMachine::poolLeft());
}

// A receive list the protocol holds keeps the pause waiting: the drain gives up on its read after
// a second, then 0x80070031 (step 10) each second until the list comes back.
TEST(Qe1377SendState, PauseWaitsForAHeldReceiveList) {
    DataPath d;
    ASSERT_TRUE(d.ready());
    d.binding->holdReceives(true);
    Bytes burst;
    inRecord(burst, 0, 0, frame(60, 1));
    ASSERT_EQ(d.receive(burst).size(), 1u);
    ASSERT_EQ(d.binding->receivesHeld(), 1);
    ndis::ProtocolBinding* binding = d.binding.get();
    kern::queueContext(kern::ContextKind::WorkItem, "protocol returning its list", [binding] {
        kern::sleepFor(3500 * sim::kMillisecond);
        binding->returnReceives();
    });
    const sim::Nanos started = sim::clock().now();
    EXPECT_EQ(d.binding->pause(), ndis::status::kSuccess);
    EXPECT_GE(sim::clock().now() - started, 3500 * sim::kMillisecond);
    int logged = 0;
    for (const auto& [code, values] : UsbMachine::events()) {
        if (code == 0x80070031 && !values.empty() && values[0] == 10) {
            ++logged;
            ASSERT_EQ(values.size(), 5u);
            EXPECT_EQ(values[2], values[3] + 1);  // indicated, returned
        }
    }
    EXPECT_EQ(logged, 2);
    EXPECT_EQ(d.binding->restart(), ndis::status::kSuccess);
}

// ---- receive

struct ReceiveCase {
    const char* name;
    Bytes burst;
    std::vector<Bytes> frames;  // as indicated
    // The event logged: its code and the error bits its first value must hold (0: not checked).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> event;
};

std::vector<ReceiveCase> receiveCases() {
    std::vector<ReceiveCase> cases;
    {
        ReceiveCase c{"OneRecordInPlace", {}, {frame(60, 1)}, {}};
        inRecord(c.burst, 0, 0, frame(60, 1));
        EXPECT_EQ(c.burst.size(), 74u);
        cases.push_back(std::move(c));
    }
    {
        // L = 65 then L = 64: the second record starts at 76.
        ReceiveCase c{"TwoRecordsAligned", {}, {frame(61, 1), frame(60, 2)}, {}};
        inRecord(c.burst, 0, 0, frame(61, 1));
        inRecord(c.burst, 0, 0, frame(60, 2));
        EXPECT_EQ(c.burst.size(), 76u + 74);
        cases.push_back(std::move(c));
    }
    {
        ReceiveCase c{"RecordPastTheRead", {}, {frame(60, 1)}, std::pair{0x8007004Au, 0x80u}};
        inRecord(c.burst, 0, 0, frame(60, 1));
        inRecord(c.burst, 0, 0, frame(60, 2), 0, 200);
        cases.push_back(std::move(c));
    }
    {
        // A frame shorter than its Ethernet header is corrupt, alone or in a burst.
        ReceiveCase alone{"ShortFrameAlone", {}, {}, std::pair{0x80070049u, 0u}};
        inRecord(alone.burst, 0, 0, frame(13, 1));
        cases.push_back(std::move(alone));
        ReceiveCase burst{"ShortFrameInBurst", {}, {frame(60, 1)}, std::pair{0x8007004Au, 0x400u}};
        inRecord(burst.burst, 0, 0, frame(60, 1));
        inRecord(burst.burst, 0, 0, frame(13, 2));
        cases.push_back(std::move(burst));
    }
    {
        // Halfword bits 14-15: not wanted. A multicast address not on the list: not indicated.
        // A broadcast: indicated.
        Bytes multicast = frame(60, 1);
        multicast[0] = 0x01;
        ReceiveCase c{"SoftwareFilter", {}, {frame(60, 3)}, {}};
        inRecord(c.burst, 0, 0, frame(60, 2), 0xC000);
        inRecord(c.burst, 1u << 24, 0, multicast);
        Bytes broadcast = frame(60, 3);
        std::memset(broadcast.data(), 0xFF, 6);
        inRecord(c.burst, 1u << 25, 0, broadcast);
        c.frames = {broadcast};
        cases.push_back(std::move(c));
    }
    return cases;
}

class Qe1377Receive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(Qe1377Receive, Frames) {
    const ReceiveCase& c = GetParam();
    DataPath d;
    ASSERT_TRUE(d.ready());
    std::vector<Bytes> frames;
    for (const ndis::ReceivedList& list : d.receive(c.burst)) {
        for (const Bytes& bytes : list.frames) frames.push_back(bytes);
    }
    EXPECT_EQ(frames, c.frames);
    bool logged = false;
    for (const auto& [code, values] : UsbMachine::events()) {
        if (c.event && code == c.event->first && !values.empty()) logged = logged || (values[0] & c.event->second) == c.event->second;
    }
    EXPECT_EQ(logged, c.event.has_value());
    // Frames keep flowing after a bad read.
    Bytes next;
    inRecord(next, 0, 0, frame(64, 9));
    const auto after = d.receive(next);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].frames, std::vector<Bytes>{frame(64, 9)});
}

INSTANTIATE_TEST_SUITE_P(Records, Qe1377Receive, ::testing::ValuesIn(receiveCases()),
                         [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// The stripped tag and the checksum results come up as the list's information.
TEST(Qe1377ReceiveInfo, VlanAndChecksums) {
    namespace ci = ndis::checksum_info;
    DataPath d("keyword.*PriorityVlanTag = dword:3\n");
    ASSERT_TRUE(d.ready());
    Bytes burst;
    inRecord(burst, 1u << 23 | 1u << 27, 0xA00A, frame(60, 1));             // TCP/IPv4, tag 5/10
    inRecord(burst, 2u << 27 | 1u << 30, 0, frame(60, 2));                  // UDP/IPv4, UDP sum bad
    inRecord(burst, 1u << 27 | 1u << 29 | 1u << 14, 0, frame(60, 3));       // TCP/IPv6, no result
    const auto lists = d.receive(burst);
    ASSERT_EQ(lists.size(), 3u);
    const auto info = [&](std::size_t i, ndis::NblInfo kind) { return lists[i].info[static_cast<std::size_t>(kind)]; };
    EXPECT_EQ(info(0, ndis::NblInfo::Ieee8021Q), ndis::ieee8021q_info::make(5, 10));
    EXPECT_EQ(info(0, ndis::NblInfo::TcpIpChecksum), ci::kTcpChecksumSucceeded | ci::kIpChecksumSucceeded);
    EXPECT_EQ(info(1, ndis::NblInfo::Ieee8021Q), 0u);
    EXPECT_EQ(info(1, ndis::NblInfo::TcpIpChecksum), ci::kUdpChecksumFailed | ci::kIpChecksumSucceeded);
    EXPECT_EQ(info(2, ndis::NblInfo::TcpIpChecksum), 0u);
}

// Processed in the completion routine (at DISPATCH_LEVEL): a burst comes up the same.
TEST(Qe1377ReceiveInfo, FromTheCompletion) {
    DataPath d("keyword.RxIndFromCompletion = dword:1\n");
    ASSERT_TRUE(d.ready());
    Bytes burst;
    inRecord(burst, 0, 0, frame(61, 1));
    inRecord(burst, 0, 0, frame(60, 2));
    const auto lists = d.receive(burst);
    std::vector<Bytes> frames;
    for (const auto& list : lists) frames.insert(frames.end(), list.frames.begin(), list.frames.end());
    EXPECT_EQ(frames, (std::vector<Bytes>{frame(61, 1), frame(60, 2)}));
}

// With the read pre-check a read whose records do not add up is dropped whole, and the next good
// read still comes up. The pre-check's size limits are those of the length field (L from 64, a
// 60-byte frame), also on an FPGA build whose field counts the halfword (revision 5: the frame is
// L - 6 bytes, the record L + 8).
TEST(Qe1377ReceivePreCheck, GoodReadAfterACorruptOne) {
    for (const std::uint32_t revision : {0u, 5u}) {
        SCOPED_TRACE(revision);
        const std::uint32_t shift = revision == 5 ? 2 : 0;
        DataPath d("register4 = " + std::to_string(revision) + "\nkeyword.PreProcessRcbCorruptCheck = dword:1\n");
        ASSERT_TRUE(d.ready());
        const std::string text = "device\\usbpdo-1";
        Bytes corrupt(text.begin(), text.end());
        corrupt.insert(corrupt.end(), {0xFF, 0xFF});
        EXPECT_TRUE(d.receive(corrupt).empty());
        Bytes tooShort;
        inRecord(tooShort, 0, 0, frame(59 - shift, 1), 0, 63);
        EXPECT_TRUE(d.receive(tooShort).empty());
        EXPECT_EQ(d.m.adapter()->rx.corruptedReads, 2u);
        Bytes good;
        inRecord(good, 0, 0, frame(60 - shift, 2), 0, 64);
        const auto lists = d.receive(good);
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].frames, std::vector<Bytes>{frame(60 - shift, 2)});
    }
}

// ---- loopback

// Through a loopback plug: a tagged broadcast with checksums asked for comes back byte for byte,
// its tag stripped into the list's information and its checksums found good.
TEST(Qe1377Loopback, FramesComeBackWithTheirInformation) {
    namespace ci = ndis::checksum_info;
    DataPath d("traffic = loopback\nkeyword.*PriorityVlanTag = dword:3\n");
    ASSERT_TRUE(d.ready());
    // A broadcast UDP/IPv4 datagram of 30 bytes (no padding on the wire), its checksums left for
    // the adapter to fill in.
    Bytes udp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00,
                 0x45, 0x00, 0x00, 0x3A, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 10, 0, 0, 1, 10, 0, 0, 255,
                 0x30, 0x39, 0x30, 0x39, 0x00, 0x26, 0x00, 0x00};
    for (int i = 0; i < 30; ++i) udp.push_back(static_cast<std::uint8_t>('a' + i % 26));
    const std::size_t before = d.binding->received().size();
    const auto sent = d.send({listOf({udp}, ndis::ieee8021q_info::make(3, 42), ci::kIsIpv4 | ci::kUdpChecksum | ci::kIpHeaderChecksum)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, ndis::status::kSuccess);
    kern::sleepFor(50 * sim::kMillisecond);
    ASSERT_EQ(d.binding->received().size(), before + 1);
    const ndis::ReceivedList& back = d.binding->received()[before];
    ASSERT_EQ(back.frames.size(), 1u);
    const Bytes& frame = back.frames[0];
    ASSERT_EQ(frame.size(), udp.size());
    // The headers as sent but for the two checksums the adapter wrote.
    EXPECT_TRUE(std::equal(udp.begin(), udp.begin() + 24, frame.begin()));
    EXPECT_TRUE(std::equal(udp.begin() + 26, udp.begin() + 40, frame.begin() + 26));
    EXPECT_TRUE(std::equal(udp.begin() + 42, udp.end(), frame.begin() + 42));
    EXPECT_NE(frame[24] | frame[25], 0);
    EXPECT_EQ(back.info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)], ndis::ieee8021q_info::make(3, 42));
    EXPECT_EQ(back.info[static_cast<std::size_t>(ndis::NblInfo::TcpIpChecksum)], ci::kUdpChecksumSucceeded | ci::kIpChecksumSucceeded);
}

// ---- USB error recovery

struct FaultCase {
    const char* name;
    const char* keys;
    std::uint8_t endpoint;  // 0x02 bulk OUT, 0x81 bulk IN
    sim::EndpointFailure failure;
    int count;
    std::uint32_t recoveries;  // asked for
    sim::Nanos after;  // how long the failure takes to show
};

class Qe1377Recovery : public ::testing::TestWithParam<FaultCase> {};

// A failed transfer asks for one recovery however many fail together, none when the device is
// gone; the frames of failed transfers are transmit discards; frames flow again after it.
TEST_P(Qe1377Recovery, FramesFlowAgain) {
    const FaultCase& c = GetParam();
    DataPath d(c.keys);
    ASSERT_TRUE(d.ready());
    d.m.nic().takeSent();
    d.m.nic().failEndpoint(c.endpoint, c.failure, c.count);
    if (c.endpoint == 0x02) {
        const auto done = d.send({listOf({frame(60, 1)}), listOf({frame(60, 2)}), listOf({frame(60, 3)})});
        for (const auto& completion : done) EXPECT_EQ(completion.status, ndis::status::kSuccess);  // copied
    } else {
        Bytes burst;
        inRecord(burst, 0, 0, frame(60, 1));
        d.receive(burst);
    }
    kern::sleepFor(c.after);
    EXPECT_EQ(d.m.adapter()->recoveriesQueued.load(), c.recoveries);
    if (c.endpoint == 0x02) {
        std::uint64_t discards = 0;
        ndis::OidRequest q;
        q.oid = 0x0002021C;
        q.informationBuffer = &discards;
        q.informationBufferLength = 8;
        ASSERT_EQ(d.binding->request(q), ndis::status::kSuccess);
        EXPECT_GE(discards, 1u);
    }
    if (c.recoveries == 0) return;
    d.m.nic().takeSent();
    EXPECT_EQ(d.send({listOf({frame(64, 7)})})[0].status, ndis::status::kSuccess);
    Bytes expected;
    outRecord(expected, 64 | kAlways, 0, frame(64, 7));
    EXPECT_EQ(d.m.nic().takeSent(), std::vector<Bytes>{expected});
    Bytes burst;
    inRecord(burst, 0, 0, frame(64, 8));
    const auto lists = d.receive(burst);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].frames, std::vector<Bytes>{frame(64, 8)});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Qe1377Recovery,
    ::testing::Values(FaultCase{"BulkOutStall", "", 0x02, sim::EndpointFailure::Stall, 1, 1, 100 * sim::kMillisecond},
                      FaultCase{"SeveralBulkOutStalls", "keyword.TxOnePktperTcb = dword:1\n", 0x02, sim::EndpointFailure::Stall, 1,
                                1, 100 * sim::kMillisecond},  // the halt fails the other two
                      FaultCase{"BulkOutNoAnswer", "", 0x02, sim::EndpointFailure::NoAnswer, 1, 1, 31 * sim::kSecond},
                      FaultCase{"BulkOutDeviceGone", "", 0x02, sim::EndpointFailure::Gone, 1, 0, 100 * sim::kMillisecond},
                      FaultCase{"BulkInStall", "", 0x81, sim::EndpointFailure::Stall, 1, 1, 100 * sim::kMillisecond}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- the cable and the device leaving

// Cable out and in: one link state indication each, from the watchdog within a second (in).
TEST(Qe1377Link, CableOutAndIn) {
    DataPath d;
    ASSERT_TRUE(d.ready());
    const std::size_t before = d.m.linkIndications().size();
    d.m.nic().phy().unplug();
    kern::sleepFor(1100 * sim::kMillisecond);
    EXPECT_EQ(d.m.linkIndications().size(), before + 1);
    EXPECT_EQ(d.m.linkIndications().back(), kMediaDisconnected);
    EXPECT_EQ(d.send({listOf({frame(60)})})[0].status, ndis::status::kFailure);  // link down
    d.m.nic().phy().plug();
    kern::sleepFor(sim::kAutoNegotiationTime + 1100 * sim::kMillisecond);
    EXPECT_EQ(d.m.linkIndications().size(), before + 2);
    EXPECT_EQ(d.m.linkIndications().back(), kMediaConnected);
    d.m.nic().takeSent();
    EXPECT_EQ(d.send({listOf({frame(60)})})[0].status, ndis::status::kSuccess);
    EXPECT_EQ(d.m.nic().takeSent().size(), 1u);
}

// Surprise removal with receive lists held: the halt waits for them, nothing comes back twice
// (NDIS stops the machine if it does), and every pool tag is back to zero; plugged in again the
// adapter moves frames.
TEST(Qe1377Removal, HeldListsThenReplug) {
    DataPath d;
    ASSERT_TRUE(d.ready());
    d.binding->holdReceives(true);
    Bytes burst;
    inRecord(burst, 0, 0, frame(60, 1));
    inRecord(burst, 0, 0, frame(60, 2));
    ASSERT_EQ(d.receive(burst).size(), 2u);
    d.binding->send({listOf({frame(60, 3)}), listOf({frame(60, 4)})});
    d.m.tree().unplug(d.m.device());
    kern::sleepFor(10 * sim::kMillisecond);
    d.binding->returnReceives();
    d.binding->waitForSends();
    d.binding.reset();
    kern::waitForUsbPnp();
    EXPECT_EQ(d.m.adapter(), nullptr);
    EXPECT_TRUE(driverPoolLeft().empty()) << ::testing::PrintToString(driverPoolLeft());

    d.m.tree().replug(d.m.device());
    kern::waitForUsbPnp();
    kern::sleepFor(3 * sim::kSecond);
    ASSERT_NE(d.m.adapter(), nullptr);
    d.binding = ndis::ProtocolBinding::open(d.m.ndisAdapter());
    ASSERT_TRUE(d.binding);
    d.m.nic().takeSent();
    EXPECT_EQ(d.send({listOf({frame(60, 5)})})[0].status, ndis::status::kSuccess);
    EXPECT_EQ(d.m.nic().takeSent().size(), 1u);
}

// ---- interrupt endpoint

// On demand (a USB 2 port: at SuperSpeed the mode is off), reads are posted only once the
// interrupt endpoint reports data.
TEST(Qe1377Interrupt, OnDemandReceive) {
    DataPath d("keyword.OperationalMode = dword:1\n", "1-1-1");
    ASSERT_TRUE(d.ready());
    EXPECT_FALSE(d.m.adapter()->anyFlag(flag::kRxPostingAllowed));
    EXPECT_EQ(d.m.adapter()->rx.inFlightCount.load(), 0u);
    Bytes burst;
    inRecord(burst, 0, 0, frame(60, 1));
    const auto lists = d.receive(burst);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].frames, std::vector<Bytes>{frame(60, 1)});
}

struct StatusCase {
    const char* name;
    std::uint32_t raised;
    std::uint32_t left;  // register 0x0C afterwards
    bool hardwareError;
};

class Qe1377InterruptStatus : public ::testing::TestWithParam<StatusCase> {};

// The status worker clears what the word reported, keeps bit 21 for the recovery, and marks the
// fatal conditions for a reset.
TEST_P(Qe1377InterruptStatus, Worker) {
    const StatusCase& c = GetParam();
    DataPath d("keyword.AlwaysSubmitInts = dword:1\n");
    ASSERT_TRUE(d.ready());
    d.m.nic().raiseInterrupt(c.raised);
    kern::sleepFor(50 * sim::kMillisecond);
    EXPECT_EQ(d.m.nic().peekRegister(0x0C) & c.raised, c.left);
    EXPECT_EQ(d.m.adapter()->anyFlag(flag::kHardwareError) || d.m.adapter()->resetsQueued.load() != 0, c.hardwareError);
    bool logged = false;
    for (const auto& [code, values] : UsbMachine::events()) logged = logged || (code == 0x80070046 && values == std::vector<std::uint32_t>{c.raised});
    EXPECT_EQ(logged, c.hardwareError);
}

INSTANTIATE_TEST_SUITE_P(Words, Qe1377InterruptStatus,
                         ::testing::Values(StatusCase{"ErrorCondition", 0x8000, 0, false},
                                           StatusCase{"ResetRequestKept", 0x208000, 0x200000, false},
                                           StatusCase{"Fatal", 0x2000, 0, true}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1377::test
