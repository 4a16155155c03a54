// Frames through the driver and the controller's descriptor engine to a partner on the wire and
// back, through the protocol edge.

#include "tests/drivers/qe1677_datapath/DatapathFixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "sim/phy/Phy.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

struct Interrupts {
    const char* name;
    const char* lines;
};

void PrintTo(const Interrupts& i, std::ostream* os) { *os << i.name; }

class Qe1677DatapathLoopbackTest : public Qe1677DatapathTest,
                                   public ::testing::WithParamInterface<Interrupts> {};

TEST_P(Qe1677DatapathLoopbackTest, FramesComeBackByteForByte) {
    up(std::string("traffic = loopback\n") + GetParam().lines);
    std::vector<ndis::SendList> lists;
    std::vector<Bytes> sent;
    for (std::size_t length : {14u, 60u, 61u, 1000u, 1514u}) {
        sent.push_back(frameToSelf(length, static_cast<std::uint8_t>(length)));
        lists.push_back(oneFrame(sent.back()));
    }
    EXPECT_EQ(sendAndWait(lists), std::vector<ndis::NdisStatus>(5, ndis::status::kSuccess));
    run(100);
    std::vector<Bytes> expected;
    for (const Bytes& frame : sent) expected.push_back(padded(frame));
    EXPECT_EQ(receivedFrames(), expected);
}

// Chains, lists of several net buffers and frames over several MDLs, their data starting inside
// the first, come back whole, whether the scatter-gather lists come at once or later.
TEST_P(Qe1677DatapathLoopbackTest, ListsOfSeveralBuffersComeBackWhole) {
    up(std::string("traffic = loopback\n") + GetParam().lines);
    for (const bool later : {false, true}) {
        ndis::setScatterGatherAsynchronous(ndisAdapter(), later);
        const std::size_t before = receivedFrames().size();
        ndis::SendList three;
        std::vector<Bytes> sent;
        for (std::uint8_t i = 0; i < 3; ++i) {
            sent.push_back(frameToSelf(100 + i, i));
            // The data starts 10 bytes into the first MDL.
            three.frames.push_back({sent.back(), {20, 30}, 10});
        }
        sent.push_back(frameToSelf(1514, 7));
        ndis::SendList pieces = oneFrame(sent.back());
        pieces.frames[0].pieces = {1, 13, 500, 1000};
        EXPECT_EQ(sendAndWait({three, pieces}),
                  std::vector<ndis::NdisStatus>(2, ndis::status::kSuccess));
        run(10);
        const std::vector<Bytes> all = receivedFrames();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), sent)
            << (later ? "lists later" : "lists at once");
    }
}

// Jumbo frames over 2,048-byte receive buffers: each comes back as one reassembled list, and
// every receive control block is back once the protocol returned them.
TEST_P(Qe1677DatapathLoopbackTest, JumboFramesComeBackAsOneListEach) {
    up(std::string("traffic = loopback\nkeyword.*JumboPacket = dword:9014\n") + GetParam().lines);
    const std::vector<Bytes> sent = {frameToSelf(9014, 1), frameToSelf(2049, 2), frameToSelf(4096, 3)};
    std::vector<ndis::SendList> lists;
    for (const Bytes& frame : sent) lists.push_back(oneFrame(frame));
    EXPECT_EQ(sendAndWait(lists), std::vector<ndis::NdisStatus>(3, ndis::status::kSuccess));
    run(10);
    ASSERT_EQ(binding_->received().size(), 3u);
    for (const ndis::ReceivedList& list : binding_->received()) EXPECT_EQ(list.frames.size(), 1u);
    EXPECT_EQ(receivedFrames(), sent);
    const RxQueue& rx = *context().rxQueues[0];
    EXPECT_EQ(rx.bufferSize, 2048u);
    EXPECT_EQ(rx.indicated.count + rx.ready.count + rx.chained.count + rx.inProgress.count, 0u);
    EXPECT_EQ(rx.freeRcbs.count + rx.posted.count, 512u);
}

INSTANTIATE_TEST_SUITE_P(Interrupts, Qe1677DatapathLoopbackTest,
                         ::testing::Values(Interrupts{"Msix", ""},
                                           Interrupts{"LineInterrupt", "msix_entries = 0\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The send path's refusals and failures, each with the status it completes with.
struct SendCase {
    const char* name;
    const char* lines;
    ndis::SendList list;
    ndis::NdisStatus status;
};

TEST_F(Qe1677DatapathTest, SendsThatFailCompleteWithTheirStatus) {
    up("traffic = loopback\n");
    ndis::SendList noBuffers;
    ndis::SendList tooLong = oneFrame(frameToSelf(1515));
    ndis::SendList badSegment = oneFrame(frameToSelf(200));
    badSegment.info[static_cast<std::size_t>(ndis::NblInfo::TcpLargeSend)] = 7;  // segment size 7
    EXPECT_EQ(sendAndWait({noBuffers, tooLong, badSegment, oneFrame(frameToSelf(1514))}),
              (std::vector<ndis::NdisStatus>{ndis::status::kFailure, ndis::status::kInvalidLength,
                                             ndis::status::kInvalidLength, ndis::status::kSuccess}));
    ASSERT_EQ(binding_->pause(), ndis::status::kSuccess);
    EXPECT_EQ(sendAndWait({oneFrame(frameToSelf(60))}),
              std::vector<ndis::NdisStatus>{ndis::status::kPaused});
    ASSERT_EQ(binding_->restart(), ndis::status::kSuccess);
    EXPECT_EQ(sendAndWait({oneFrame(frameToSelf(60))}),
              std::vector<ndis::NdisStatus>{ndis::status::kSuccess});
}

// A frame that needs more descriptors than the ring ever has free fails instead of blocking the
// queue for good; what follows it goes out.
TEST_F(Qe1677DatapathTest, AFrameLargerThanTheRingFailsAndTheQueueMovesOn) {
    up("traffic = loopback\nkeyword.MaxTxDmaDesc = dword:4\n");
    ndis::SendList wide = oneFrame(frameToSelf(100));
    wide.frames[0].pieces = {10, 10, 10, 10};  // five pieces, a ring of four has three free
    EXPECT_EQ(sendAndWait({wide, oneFrame(frameToSelf(100))}),
              (std::vector<ndis::NdisStatus>{ndis::status::kFailure, ndis::status::kSuccess}));
}

// Cancelled while waiting for a control block: the list completes once, with the send-aborted
// status, after both of its net buffers are taken off the queue.
TEST_F(Qe1677DatapathTest, CancelledSendsCompleteOnceAborted) {
    up("traffic = loopback\nkeyword.MaxTCBs = dword:1\n");
    ndis::setScatterGatherAsynchronous(ndisAdapter(), true);
    ndis::SendList first = oneFrame(frameToSelf(60));
    ndis::SendList cancelled;
    cancelled.frames = {{frameToSelf(60, 1), {}, 0}, {frameToSelf(60, 2), {}, 0}};
    cancelled.info[static_cast<std::size_t>(ndis::NblInfo::CancelId)] = 0x77;
    const std::vector<int> ids = binding_->send({first, cancelled});
    binding_->cancelSends(reinterpret_cast<void*>(std::uintptr_t{0x77}));
    binding_->waitForSends();
    ASSERT_EQ(binding_->completions().size(), 2u);
    for (const ndis::SendCompletion& c : binding_->completions()) {
        EXPECT_EQ(static_cast<std::uint32_t>(c.status),
                  c.id == ids[1] ? 0xC023000Cu : 0u) << c.id;
    }
}

// Frames the filter lets through and frames it keeps out, by the packet filter set.
TEST_F(Qe1677DatapathTest, ThePacketFilterDecidesWhatIsIndicated) {
    up("traffic = loopback\n", 0x1);  // directed only
    Bytes broadcast = frameToSelf(60, 1);
    std::memset(broadcast.data(), 0xFF, 6);
    Bytes multicast = frameToSelf(60, 2);
    const std::uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    std::memcpy(multicast.data(), group, 6);
    Bytes other = frameToSelf(60, 3);
    other[5] ^= 1;
    const Bytes self = frameToSelf(60, 4);
    sendAndWait({oneFrame(broadcast), oneFrame(multicast), oneFrame(other), oneFrame(self)});
    run(10);
    // The receive filter of the controller keeps broadcast frames out as well.
    EXPECT_EQ(receivedFrames(), (std::vector<Bytes>{self}));
    ASSERT_EQ(setPacketFilter(0x24), ndis::status::kSuccess);  // promiscuous, all multicast
    sendAndWait({oneFrame(multicast), oneFrame(other)});
    run(10);
    EXPECT_EQ(receivedFrames(), (std::vector<Bytes>{self, multicast, other}));
    // Source routing is not a filter of this adapter.
    EXPECT_EQ(setPacketFilter(0x10), ndis::status::kNotSupported);
}

// The partner's frames each packet filter lets through, with a multicast list of
// 01-00-5E-00-00-01 and VLAN 5: the controller's filter and the driver's together. Frames are
// told apart by their last byte.
TEST_F(Qe1677DatapathTest, PartnerFramesPassThePacketFilterAsItSays) {
    up("keyword.*PriorityVlanTag = dword:3\n", 0);
    const Bytes self(context().currentAddress.begin(), context().currentAddress.end());
    Bytes other = self;
    other[5] ^= 1;
    auto frame = [](const Bytes& destination, std::uint8_t mark, int vlan = -1) {
        Bytes f(destination);
        f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x0B});
        if (vlan >= 0) f.insert(f.end(), {0x81, 0x00, 0x00, static_cast<std::uint8_t>(vlan)});
        f.insert(f.end(), {0x88, 0xB5});
        f.resize(59, 0x33);
        f.push_back(mark);
        return f;
    };
    enum : std::uint8_t { kDirected = 1, kOther, kBroadcast, kListed, kUnlisted, kOurVlan, kOtherVlan };
    const std::vector<Bytes> frames = {
        frame(self, kDirected),
        frame(other, kOther),
        frame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kBroadcast),
        frame({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, kListed),
        frame({0x01, 0x00, 0x5E, 0x00, 0x00, 0x02}, kUnlisted),
        frame(self, kOurVlan, 5),
        frame(self, kOtherVlan, 6),
    };
    Bytes list = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    ndis::OidRequest r;
    r.requestType = ndis::RequestType::SetInformation;
    r.oid = 0x01010103;
    r.informationBuffer = list.data();
    r.informationBufferLength = 6;
    ASSERT_EQ(binding_->request(r), ndis::status::kSuccess);
    std::uint32_t vlan = 5;
    r.oid = 0x0001021C;
    r.informationBuffer = &vlan;
    r.informationBufferLength = 4;
    ASSERT_EQ(binding_->request(r), ndis::status::kSuccess);

    const struct {
        std::uint32_t filter;
        std::vector<std::uint8_t> indicated;
    } rows[] = {
        {0x00, {}},
        {0x01, {kDirected, kOurVlan}},
        {0x09, {kDirected, kBroadcast, kOurVlan}},
        {0x0B, {kDirected, kBroadcast, kListed, kOurVlan}},
        {0x0D, {kDirected, kBroadcast, kListed, kUnlisted, kOurVlan}},
        {0x20, {kDirected, kOther, kBroadcast, kListed, kUnlisted, kOurVlan, kOtherVlan}},
        {0x09, {kDirected, kBroadcast, kOurVlan}},
    };
    for (const auto& row : rows) {
        if (row.filter != 0) {
            ASSERT_EQ(setPacketFilter(row.filter), ndis::status::kSuccess) << row.filter;
        }
        const std::size_t before = receivedFrames().size();
        for (const Bytes& f : frames) nic().phy().wire().partnerSend(f);
        run(10);
        const std::vector<Bytes> all = receivedFrames();
        std::vector<std::uint8_t> marks;
        for (std::size_t i = before; i < all.size(); ++i) marks.push_back(all[i].back());
        EXPECT_EQ(marks, row.indicated) << "filter 0x" << std::hex << row.filter;
    }
}

// A small host on the wire answers an ARP request and an echo request built by hand, and the
// capture of the wire reads clean.
TEST_F(Qe1677DatapathTest, AHostPartnerAnswersArpAndEcho) {
    const std::filesystem::path capture = std::filesystem::temp_directory_path() /
                                          ("qe1677_datapath_" + std::to_string(::getpid()) + ".pcap");
    up("traffic = host\nhost_ip = 192.168.1.10\ncapture = " + capture.string() + "\n");
    const PcieAdapter& adapter = context();
    Bytes arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    arp.insert(arp.end(), adapter.currentAddress.begin(), adapter.currentAddress.end());
    const Bytes arpBody = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), arpBody.begin(), arpBody.end());
    arp.insert(arp.end(), adapter.currentAddress.begin(), adapter.currentAddress.end());
    const Bytes arpTail = {192, 168, 1, 1, 0, 0, 0, 0, 0, 0, 192, 168, 1, 10};
    arp.insert(arp.end(), arpTail.begin(), arpTail.end());

    const Bytes hostMac = {0x02, 0, 0, 0, 0, 0x0A};
    Bytes echo = hostMac;
    echo.insert(echo.end(), adapter.currentAddress.begin(), adapter.currentAddress.end());
    // IPv4, 20-byte header, total 28 + 8 data bytes, ICMP; then echo request id 1, sequence 1.
    Bytes ip = {0x45, 0, 0, 36, 0, 1, 0, 0, 64, 1, 0, 0, 192, 168, 1, 1, 192, 168, 1, 10};
    Bytes icmp = {8, 0, 0, 0, 0, 1, 0, 1, 'k', 'e', 'l', 't', 'r', 'a', '!', '!'};
    auto checksum = [](const Bytes& b, std::size_t at) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        return std::pair<std::size_t, std::uint16_t>{at, static_cast<std::uint16_t>(~sum)};
    };
    for (auto* part : {&ip, &icmp}) {
        const auto [at, sum] = checksum(*part, part == &ip ? 10 : 2);
        (*part)[at] = static_cast<std::uint8_t>(sum >> 8);
        (*part)[at + 1] = static_cast<std::uint8_t>(sum);
    }
    echo.insert(echo.end(), {0x08, 0x00});
    echo.insert(echo.end(), ip.begin(), ip.end());
    echo.insert(echo.end(), icmp.begin(), icmp.end());

    EXPECT_EQ(sendAndWait({oneFrame(arp), oneFrame(echo)}),
              std::vector<ndis::NdisStatus>(2, ndis::status::kSuccess));
    run(10);
    const std::vector<Bytes> frames = receivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Bytes(frames[0].begin() + 12, frames[0].begin() + 14), (Bytes{0x08, 0x06}));
    EXPECT_EQ(frames[0][21], 2);  // an ARP reply
    EXPECT_EQ(Bytes(frames[0].begin() + 22, frames[0].begin() + 28), hostMac);
    EXPECT_EQ(frames[1][23], 1);   // ICMP
    EXPECT_EQ(frames[1][34], 0);   // an echo reply
    EXPECT_EQ(Bytes(frames[1].begin() + 42, frames[1].begin() + 50), Bytes(icmp.begin() + 8, icmp.end()));

    binding_.reset();
    stopBus();
    const std::string command = "tcpdump -r " + capture.string() + " -vv 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    std::filesystem::remove(capture);
    EXPECT_NE(out.find("Request who-has 192.168.1.10"), std::string::npos) << out;
    EXPECT_NE(out.find("is-at 02:00:00:00:00:0a"), std::string::npos) << out;
    EXPECT_NE(out.find("ICMP echo request"), std::string::npos) << out;
    EXPECT_NE(out.find("ICMP echo reply"), std::string::npos) << out;
    EXPECT_EQ(out.find("bad cksum"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong"), std::string::npos) << out;
}

}  // namespace
}  // namespace qe1677::test
