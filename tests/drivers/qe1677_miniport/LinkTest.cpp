// The link as the watchdog finds it on the PHY and indicates it to NDIS.

#include <cstring>

#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

#include "kernel/Context.h"

namespace qe1677::test {
namespace {

struct LinkIndication {
    std::uint32_t media = 0;
    std::uint32_t duplex = 0;
    std::uint64_t speed = 0;
    std::uint32_t pause = 0;
};

struct LinkCase {
    const char* name;
    const char* lines;
    int seconds;  // of virtual time after the adapter started
    LinkIndication last;
    std::uint32_t speedCode;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class Qe1677LinkTest : public MiniportTest, public ::testing::WithParamInterface<LinkCase> {
protected:
    std::vector<LinkIndication> linkIndications() const {
        std::vector<LinkIndication> out;
        for (const kern::ndis::Indication& i : kern::ndis::statusIndications(ndisAdapter())) {
            if (i.statusCode != kern::ndis::status::kLinkState || i.buffer.size() < 40) continue;
            LinkIndication l;
            std::memcpy(&l.media, i.buffer.data() + 4, 4);
            std::memcpy(&l.duplex, i.buffer.data() + 8, 4);
            std::memcpy(&l.speed, i.buffer.data() + 16, 8);
            std::memcpy(&l.pause, i.buffer.data() + 32, 4);
            out.push_back(l);
        }
        return out;
    }
};

TEST_P(Qe1677LinkTest, IndicatedAsNegotiated) {
    const LinkCase& c = GetParam();
    powerOn(oneAdapter(c.lines));
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    ASSERT_TRUE(ndisAdapter());
    kern::sleepFor(c.seconds * sim::kSecond);
    const std::vector<LinkIndication> indications = linkIndications();
    ASSERT_FALSE(indications.empty());
    const LinkIndication& last = indications.back();
    EXPECT_EQ(last.media, c.last.media);
    EXPECT_EQ(last.duplex, c.last.duplex);
    EXPECT_EQ(last.speed, c.last.speed);
    EXPECT_EQ(last.pause, c.last.pause);
    if (c.speedCode) {
        EXPECT_EQ(context().linkSpeed, c.speedCode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Partners, Qe1677LinkTest,
    ::testing::Values(
        // The PHY negotiates by itself from power-on; the watchdog resolves the result.
        LinkCase{"GigabitFullDuplex", "partner = 1000fd\n", 3,
                 {kMediaConnected, 2, 1'000'000'000, 0}, 0},
        LinkCase{"HundredHalfDuplex", "partner = 100hd\n", 3,
                 {kMediaConnected, 1, 100'000'000, 3}, kSpeed100},
        LinkCase{"TenFullDuplexPartnerWithoutPause", "partner = 10fd\n", 3,
                 {kMediaConnected, 2, 10'000'000, 0}, kSpeed10},
        // A forced mode needs no negotiation.
        LinkCase{"Forced100FullDuplex", "keyword.*SpeedDuplex = dword:4\n", 3,
                 {kMediaConnected, 2, 100'000'000, 3}, kSpeed100},
        // No cable: the first disconnected indication comes once the negotiation time is up.
        LinkCase{"Unplugged", "partner = none\n", 12, {kMediaDisconnected, 1, 100'000'000, 0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qe1677::test
