// Frames through the driver and the controller's descriptor engine to a partner on the wire and
// back, through the protocol edge.

#include "tests/drivers/qe1677_datapath/DatapathFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

struct Interrupts {
    const char* name;
    const char* lines;
};

void PrintTo(const Interrupts& i, std::ostream* os) { *os << i.name; }

class Qe1677DatapathLoopbackTest : public DatapathTest,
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

INSTANTIATE_TEST_SUITE_P(Interrupts, Qe1677DatapathLoopbackTest,
                         ::testing::Values(Interrupts{"Msix", ""},
                                           Interrupts{"LineInterrupt", "msix_entries = 0\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1677::test
