// The controller answers ARP requests and neighbour solicitations itself while the adapter
// sleeps: the answers on the wire's capture are the ones the test builds from the RFCs.

#include <algorithm>

#include "tests/drivers/qe1677_power/PowerFixture.h"

namespace qe1677::test {
namespace {

namespace st = kern::ndis::status;

using Qe1677OffloadTest = Qe1677PowerTest;

TEST_F(Qe1677OffloadTest, ArpAndNeighbourSolicitationsAreAnsweredWhileAsleep) {
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidAddProtocolOffload, arpOffload(1, Bytes(4, 0), kHostIp, station())), st::kSuccess);
    ASSERT_EQ(set(kOidAddProtocolOffload, nsOffload(2, Bytes(16, 0), kSolicitedNode, station(), kHostIp6, Bytes(16, 0))),
              st::kSuccess);
    ASSERT_EQ(set(kOidPmParameters, pmParameters(0, 0x3, 0)), st::kSuccess);
    const auto w = sleepWrites();
    // The one NS offload answers through both blocks.
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(w.at(0x650 + 4 * i), w.at(0x610 + 4 * i)) << i;
    EXPECT_EQ(w.at(0x630), le32(kHostIp6, 0));
    EXPECT_EQ(w.at(0x6C4), le32(kHostIp, 0));
    EXPECT_EQ(w.at(0x600) & 0xCC, 0xCCu);

    partnerSends(arpRequest(kHostIp));
    partnerSends(neighbourSolicitation(kHostIp6));
    partnerSends(arpRequest(kPartnerIp));  // not ours: no answer
    run(10);
    const std::vector<Bytes> frames = captured(capturePath());
    EXPECT_EQ(std::ranges::count(frames, padded(arpReply(station()))), 1);
    EXPECT_EQ(std::ranges::count(frames, neighbourAdvertisement(station(), kHostIp6)), 1);
    EXPECT_EQ(frames.size(), 5u);
    // tcpdump reads them as the protocols'.
    const std::string text = tcpdump(capturePath());
    EXPECT_NE(text.find("Reply 192.0.2.10 is-at"), std::string::npos) << text;
    EXPECT_NE(text.find("neighbor advertisement"), std::string::npos) << text;
}

// Without the offloads enabled by NDIS nothing answers.
TEST_F(Qe1677OffloadTest, StoredButNotEnabledOffloadsStaySilent) {
    upWithCapture("traffic = none\n");
    ASSERT_EQ(set(kOidAddProtocolOffload, arpOffload(1, Bytes(4, 0), kHostIp, station())), st::kSuccess);
    sleep();
    partnerSends(arpRequest(kHostIp));
    run(10);
    EXPECT_EQ(captured(capturePath()).size(), 1u);
}

}  // namespace
}  // namespace qe1677::test
