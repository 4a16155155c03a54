// Offloads the send and receive descriptors carry: checksums inserted and checked, a VLAN tag
// inserted, TCP segmentation; and the statistics the watchdog totals.

#include "tests/drivers/qe1677_datapath/DatapathFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

// The adapter's offload switches as the offload OID requests set them: every checksum both ways.
constexpr std::uint32_t kAllChecksums = 0x1 | 0x8 | 0x10 | 0x20 | 0x40 | 0x200 | 0x400;

std::uint16_t onesComplement(const Bytes& bytes, std::size_t from, std::size_t length,
                             std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < length; i += 2) {
        sum += bytes[from + i] << 8 | (i + 1 < length ? bytes[from + i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 datagram of `protocol` (6 TCP, 17 UDP) with `payload` bytes behind a header of
// `l4Header` bytes, in a frame to `destination`; every checksum 0.
Bytes ipv4Frame(const std::array<std::uint8_t, 6>& destination, std::uint8_t protocol,
                std::size_t l4Header, std::size_t payload) {
    Bytes f(14 + 20 + l4Header + payload, 0);
    std::copy(destination.begin(), destination.end(), f.begin());
    const std::uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x0B};
    std::copy(source, source + 6, f.begin() + 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<std::uint32_t>(20 + l4Header + payload));
    f[22] = 64;
    f[23] = protocol;
    const std::uint8_t addresses[8] = {192, 168, 1, 1, 192, 168, 1, 2};
    std::copy(addresses, addresses + 8, f.begin() + 26);
    put16(f, 34, 1234);
    put16(f, 36, 5678);
    if (protocol == 17) put16(f, 38, static_cast<std::uint32_t>(8 + payload));
    if (protocol == 6) f[46] = static_cast<std::uint8_t>((l4Header / 4) << 4);
    for (std::size_t i = 0; i < payload; ++i) f[14 + 20 + l4Header + i] = static_cast<std::uint8_t>(i * 7);
    return f;
}

// `frame` with its IPv4 header and TCP or UDP checksums right.
Bytes withChecksums(Bytes f) {
    const std::size_t l4At = f[23] == 17 ? 40 : 50;
    put16(f, 24, 0);
    put16(f, l4At, 0);
    put16(f, 24, onesComplement(f, 14, 20));
    const std::size_t l4 = f.size() - 34;
    std::uint32_t pseudo = 0;
    for (std::size_t i = 26; i < 34; i += 2) pseudo += f[i] << 8 | f[i + 1];
    pseudo += f[23] + static_cast<std::uint32_t>(l4);
    put16(f, l4At, onesComplement(f, 34, l4, pseudo));
    return f;
}

TEST_F(Qe1677DatapathTest, ChecksumsAreInsertedAndCheckedBothWays) {
    up("traffic = loopback\n");
    PcieAdapter& adapter = context();
    adapter.currentTxOffload = adapter.currentRxOffload = kAllChecksums;
    WriteMacRegister(adapter, 0x508, MacRegister(adapter, 0x508) | 0x1800);
    namespace ci = ndis::checksum_info;
    ndis::SendList udp = oneFrame(ipv4Frame(adapter.currentAddress, 17, 8, 40));
    udp.info[0] = ci::kIsIpv4 | ci::kUdpChecksum | ci::kIpHeaderChecksum;
    ndis::SendList tcp = oneFrame(ipv4Frame(adapter.currentAddress, 6, 20, 300));
    tcp.info[0] = ci::kIsIpv4 | ci::kTcpChecksum | ci::kIpHeaderChecksum;
    EXPECT_EQ(sendAndWait({udp, tcp}), std::vector<ndis::NdisStatus>(2, ndis::status::kSuccess));
    run(10);
    EXPECT_EQ(receivedFrames(), (std::vector<Bytes>{withChecksums(udp.frames[0].bytes),
                                                    withChecksums(tcp.frames[0].bytes)}));
    ASSERT_EQ(binding_->received().size(), 2u);
    const ndis::ReceivedList& u = binding_->received()[0];
    EXPECT_EQ(u.info[0], ci::kIpChecksumSucceeded | ci::kUdpChecksumSucceeded);
    EXPECT_EQ(u.nblFlags & 0x1E00, ndis::nbl_flags::kIsIpv4 | ndis::nbl_flags::kIsUdp);
    const ndis::ReceivedList& t = binding_->received()[1];
    EXPECT_EQ(t.info[0], ci::kIpChecksumSucceeded | ci::kTcpChecksumSucceeded);
    EXPECT_EQ(t.nblFlags & 0x1E00, ndis::nbl_flags::kIsIpv4 | ndis::nbl_flags::kIsTcp);
}

// Without the offload switched on, nothing is computed and nothing is reported.
TEST_F(Qe1677DatapathTest, ChecksumsStayAsTheyAreWithTheOffloadOff) {
    up("traffic = loopback\n");
    ndis::SendList udp = oneFrame(ipv4Frame(context().currentAddress, 17, 8, 40));
    udp.info[0] = ndis::checksum_info::kIsIpv4 | ndis::checksum_info::kUdpChecksum;
    sendAndWait({udp});
    run(10);
    EXPECT_EQ(receivedFrames(), std::vector<Bytes>{udp.frames[0].bytes});
    ASSERT_EQ(binding_->received().size(), 1u);
    EXPECT_EQ(binding_->received()[0].info[0], 0u);
}

// A large send of 2,500 payload bytes in segments of 1,000 comes back as three frames with
// their headers and checksums right.
TEST_F(Qe1677DatapathTest, ALargeSendGoesOutInSegments) {
    up("traffic = loopback\n");
    const Bytes big = ipv4Frame(context().currentAddress, 6, 20, 2500);
    ndis::SendList lso = oneFrame(big);
    lso.info[static_cast<std::size_t>(ndis::NblInfo::TcpLargeSend)] = 1000 | 34u << 20;
    EXPECT_EQ(sendAndWait({lso}), std::vector<ndis::NdisStatus>{ndis::status::kSuccess});
    run(10);
    const std::vector<Bytes> frames = receivedFrames();
    ASSERT_EQ(frames.size(), 3u);
    std::size_t payload = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t size = i < 2 ? 1000 : 500;
        ASSERT_EQ(frames[i].size(), 54 + size) << i;
        EXPECT_EQ(withChecksums(frames[i]), frames[i]) << i;
        EXPECT_EQ(Bytes(frames[i].begin() + 54, frames[i].end()),
                  Bytes(big.begin() + 54 + static_cast<std::ptrdiff_t>(payload),
                        big.begin() + 54 + static_cast<std::ptrdiff_t>(payload + size)))
            << i;
        payload += size;
    }
}

// With priority and VLAN tagging on, the list's tag goes into the frame, and the controller takes
// it out again on the way in: the received list carries it.
TEST_F(Qe1677DatapathTest, AVlanTagIsInserted) {
    up("traffic = loopback\nkeyword.*PriorityVlanTag = dword:3\n", 0x20);
    const Bytes frame = frameToSelf(80, 3);
    ndis::SendList tagged = oneFrame(frame);
    tagged.info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)] = ndis::ieee8021q_info::make(5, 42);
    EXPECT_EQ(sendAndWait({tagged}), std::vector<ndis::NdisStatus>{ndis::status::kSuccess});
    run(10);
    EXPECT_EQ(receivedFrames(), std::vector<Bytes>{frame});
    ASSERT_EQ(binding_->received().size(), 1u);
    EXPECT_EQ(binding_->received()[0].info[static_cast<std::size_t>(ndis::NblInfo::Ieee8021Q)],
              ndis::ieee8021q_info::make(5, 42));
}

// The statistics totals after frames of known sizes went out and came back: counted with FCS.
TEST_F(Qe1677DatapathTest, StatisticsTotalTheFramesThatCrossedTheMac) {
    up("traffic = loopback\n");
    sendAndWait({oneFrame(frameToSelf(60)), oneFrame(frameToSelf(100)), oneFrame(frameToSelf(1514))});
    run(10);
    PcieAdapter& adapter = context();
    UpdateStatistics(adapter);
    EXPECT_EQ(adapter.stats.txUnicastFrames.load(), 3u);
    EXPECT_EQ(adapter.stats.txUnicastBytes.load(), 64u + 104u + 1518u);
    EXPECT_EQ(adapter.stats.rxUnicastFrames.load(), 3u);
    EXPECT_EQ(adapter.stats.rxUnicastBytes.load(), 64u + 104u + 1518u);
}

}  // namespace
}  // namespace qe1677::test
