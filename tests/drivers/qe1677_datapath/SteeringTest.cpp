// Receive side scaling over the wire: flows sent to a loopback partner come back on the processor
// the indirection table names for their hash, with the hash value, type and function. The hash
// is the test's own Toeplitz, checked first against the published verification values.

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/ndis/Oid.h"
#include "tests/drivers/qe1677_datapath/DatapathFixture.h"
#include "tests/support/Toeplitz.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

using keltra_test::toeplitz;
// enableRss() hands this key to the adapter; the expected hashes computed here match only while
// toeplitz() works with the same bytes.
constexpr const auto& kKey = keltra_test::kRssVerificationKey;

// Joins the fields in the order given. RSS hashes the source address, the destination address and
// then the two ports, so swapping parts changes the result.
Bytes tuple(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Ports go in as big-endian bytes, as on the wire: {0x0A, 0xEA} is 2794 and {0x06, 0xE6} is 1766.
// Each address pair is checked without and with ports, the two input shapes flow() produces.
TEST(Qe1677RssToeplitz, TheTestsOwnHashGivesTheVerificationValues) {
    const Bytes source = {66, 9, 149, 187}, destination = {161, 142, 100, 80};
    EXPECT_EQ(toeplitz(tuple({source, destination})), 0x323e8fc2u);
    EXPECT_EQ(toeplitz(tuple({source, destination, {0x0A, 0xEA}, {0x06, 0xE6}})), 0x51ccc178u);
    const Bytes source6 = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x1f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x07};
    const Bytes destination6 = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(toeplitz(tuple({source6, destination6})), 0x2cc18cd5u);
    EXPECT_EQ(toeplitz(tuple({source6, destination6, {0x0A, 0xEA}, {0x06, 0xE6}})), 0x40207d3du);
}

class Qe1677RssTrafficTest : public Qe1677DatapathTest {
protected:
    // RSS on with the verification key, TCP and plain hashing over IPv4 and IPv6, and a table of
    // 128 entries naming `processors` in turn.
    void enableRss(const std::vector<std::uint8_t>& processors) {
        // 592 bytes: the 40-byte fixed part, the key at offset 40 and the table at offset 80. The
        // offsets written below must agree with this layout.
        Bytes p(40 + 40 + 512, 0);
        p[0] = 0x80;
        p[1] = 2;
        p[2] = 40;
        // The Toeplitz function (0x1) with the hash types IPv4, TCP over IPv4, IPv6 and TCP over
        // IPv6.
        const std::uint32_t information = 0x1 | 0x100 | 0x200 | 0x400 | 0x1000;
        std::memcpy(&p[8], &information, 4);
        const std::uint16_t tableSize = 512, keySize = 40;
        const std::uint32_t tableOffset = 80, keyOffset = 40;
        std::memcpy(&p[12], &tableSize, 2);
        std::memcpy(&p[16], &tableOffset, 4);
        std::memcpy(&p[20], &keySize, 2);
        std::memcpy(&p[24], &keyOffset, 4);
        std::copy(kKey.begin(), kKey.end(), p.begin() + 40);
        // An entry is a 4-byte processor number whose byte 2 is the number within its group; the
        // group stays 0. With {1, 3}, even entries name processor 1 and odd ones 3.
        for (std::size_t n = 0; n < 128; ++n) p[80 + 4 * n + 2] = processors[n % processors.size()];
        ndis::OidRequest r;
        r.requestType = ndis::RequestType::SetInformation;
        r.oid = ndis::oid::kGenReceiveScaleParameters;
        r.informationBuffer = p.data();
        r.informationBufferLength = static_cast<std::uint32_t>(p.size());
        ASSERT_EQ(binding_->request(r), ndis::status::kSuccess);
        processors_ = processors;
    }

    // A TCP or UDP segment to the adapter from `source`:`port`, over IPv4 or IPv6; its RSS input.
    Bytes flow(bool ipv6, bool tcp, std::uint8_t host, std::uint16_t port, Bytes& input) const {
        // Only the Ethernet header comes from the fixture; its type field is then set to match the
        // IP version.
        Bytes frame = frameToSelf(14);
        frame[12] = ipv6 ? 0x86 : 0x08;
        frame[13] = ipv6 ? 0xDD : 0x00;
        const std::uint8_t protocol = tcp ? 6 : 17;
        Bytes source, destination;
        if (ipv6) {
            source = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host};
            destination = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            frame.insert(frame.end(), {0x60, 0, 0, 0, 0, 20, protocol, 64});
        } else {
            source = {10, 0, 0, host};
            destination = {10, 0, 0, 1};
            // The total length of 40 is this 20-byte header and a 20-byte segment. Don't-fragment
            // is set with offset 0, so the packet is no fragment and its ports can be hashed.
            frame.insert(frame.end(), {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, protocol, 0, 0});
        }
        frame.insert(frame.end(), source.begin(), source.end());
        frame.insert(frame.end(), destination.begin(), destination.end());
        const Bytes ports = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x00, 0x50};
        frame.insert(frame.end(), ports.begin(), ports.end());
        // Four port bytes and 16 zeros make up the 20-byte segment both IP headers announce.
        frame.resize(frame.size() + 16);
        // UDP has no RSS type of its own: its addresses alone are hashed.
        input = tcp ? tuple({source, destination, ports}) : tuple({source, destination});
        return frame;
    }

    std::vector<std::uint8_t> processors_;
};

TEST_F(Qe1677RssTrafficTest, EveryFlowArrivesOnTheProcessorItsEntryNames) {
    for (const std::vector<std::uint8_t>& processors : {std::vector<std::uint8_t>{0, 1, 2, 3}, {1, 3}}) {
        up("traffic = loopback\nkeyword.*RSS = dword:1\n");
        enableRss(processors);
        struct Sent {
            Bytes frame;
            std::uint32_t hash;
            std::uintptr_t type;
        };
        std::vector<Sent> sent;
        std::vector<ndis::SendList> lists;
        for (bool ipv6 : {false, true}) {
            for (bool tcp : {false, true}) {
                // Six hosts for each of the four kinds give 24 flows. No two frames are alike,
                // which the lookup by content below depends on.
                for (std::uint8_t host = 2; host < 8; ++host) {
                    Bytes input;
                    const Bytes frame = flow(ipv6, tcp, host, static_cast<std::uint16_t>(1000 + 7 * host), input);
                    lists.push_back(oneFrame(frame));
                    const std::uintptr_t type = ipv6 ? (tcp ? 0x1000 : 0x400) : (tcp ? 0x200 : 0x100);
                    // An IPv4 frame here has 54 bytes, below Ethernet's minimum, so the padded
                    // form is what can be compared with the frame received.
                    sent.push_back({padded(frame), toeplitz(input), type});
                }
            }
        }
        for (const ndis::SendList& l : lists) ASSERT_EQ(sendAndWait({l}), std::vector<ndis::NdisStatus>{ndis::status::kSuccess});
        // A completed send does not mean that the looped-back frame has been indicated yet.
        run(100);
        const auto& received = binding_->received();
        ASSERT_EQ(received.size(), sent.size());
        for (const ndis::ReceivedList& r : received) {
            ASSERT_EQ(r.frames.size(), 1u);
            // Matched by content, not position, since different processors may indicate the flows
            // in another order.
            const auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.frame == r.frames[0]; });
            ASSERT_NE(it, sent.end());
            const std::size_t i = static_cast<std::size_t>(it - sent.begin());
            SCOPED_TRACE(i);
            EXPECT_EQ(r.info[static_cast<std::size_t>(ndis::NblInfo::HashValue)], sent[i].hash);
            // The type and the function share one value: TCP over IPv4 gives 0x201.
            EXPECT_EQ(r.info[static_cast<std::size_t>(ndis::NblInfo::HashInfo)], sent[i].type | 0x1);
            // The hash's low seven bits select one of the 128 entries. A hash ending in 0x45
            // selects entry 69: processor 1 with {0, 1, 2, 3}, processor 3 with {1, 3}.
            EXPECT_EQ(r.processor, processors[(sent[i].hash & 127) % processors.size()]);
        }
        binding_.reset();
    }
}

}  // namespace
}  // namespace qe1677::test
