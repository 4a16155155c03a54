// The hub's SPI bridge: pass-through, the capture of what a cycle clocks in by family and layout,
// the headed form that waits for the chip, the hub's own sector erase and AAI programming, quad
// mode and the QH17XX pins.

#include <functional>

#include <gtest/gtest.h>

#include "tests/sim_usb/HubFixtures.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Spi {
    HubFirmware& hub;
    Host host{hub};

    std::uint32_t capture() const { return hub.generation().space32 ? 0xBFD22310 : 0x4A10; }
    TransferResult cycle(Bytes command, std::uint16_t total) { return host.out(0x61, total, 0, std::move(command)); }
    // A cycle and the capture it leaves.
    Bytes exchange(Bytes command, std::uint16_t total, std::size_t fetch) {
        EXPECT_EQ(cycle(std::move(command), total).status, TransferStatus::Ok);
        return host.read(capture(), fetch);
    }
    void pins() {  // what the host does for a QH17XX's hold and protect pins
        host.write(0xBF800C1B, {0x00, 0x00});
        host.write(0xBF80090B, {0x03});
        host.write(0xBF80092B, {0x03});
    }
    void enter() { ASSERT_EQ(host.out(0x60, 0, 0).status, TransferStatus::Ok); }
    void unprotect() {
        cycle({0x06}, 1);
        cycle({0x01, 0x00}, 2);
        clock().advance(20 * kMillisecond);
    }
    TransferResult headed(Bytes command, std::uint16_t total, std::uint8_t mask = 0x01) {
        Bytes data = {'S', 'P', 'I', 'D', mask, 0x05, 0x00, 0x00};
        data.insert(data.end(), command.begin(), command.end());
        return host.out(0x61, static_cast<std::uint16_t>(total + 8), 0x0400, std::move(data));
    }
};

class HubSpiBridge : public ::testing::Test {
protected:
    void SetUp() override { clock().reset(); }
};

TEST_F(HubSpiBridge, CyclesOnlyInPassThroughWhichABootLeaves) {
    auto hub = hubWith({.family = "QH21XX", .sku = "QH2166"});
    Spi spi{*hub};
    EXPECT_FALSE(hub->spiPassThrough());
    EXPECT_EQ(spi.cycle({0x9F}, 4).status, TransferStatus::Stall);
    spi.enter();
    EXPECT_TRUE(hub->spiPassThrough());
    EXPECT_EQ(spi.exchange({0x9F}, 4, 4), (Bytes{0xFF, 0xEF, 0x30, 0x14}));
    EXPECT_EQ(spi.host.out(0x62, 0, 0).status, TransferStatus::Ok);
    EXPECT_FALSE(hub->spiPassThrough());
    spi.enter();
    hub->boot();
    EXPECT_FALSE(hub->spiPassThrough());
}

TEST_F(HubSpiBridge, TheCaptureHoldsTheWholeCycleOnlyInTheFullDuplexLayout) {
    struct Case {
        const char* family;
        const char* sku;
        std::uint8_t revision;
        bool duplexBit;  // 0xBF800814 bit 3
        bool duplex;
    };
    const Case cases[] = {
        {"QH9207", "QH9207", 0x01, false, true},  {"QH21XX", "QH2166", 0xB0, false, true},
        {"QH23XX", "QH2371", 0xA0, false, true},  {"QH65XX", "QH6512", 0xB0, true, false},
        {"QH65XX", "QH6512", 0xB1, false, false}, {"QH65XX", "QH6512", 0xB1, true, true},
        {"QH17XX", "QH1727", 0xA0, false, false}, {"QH17XX", "QH1727", 0xB0, false, true},
    };
    for (const Case& c : cases) {
        auto hub = hubWith({.family = c.family, .sku = c.sku, .revision = c.revision});
        Spi spi{*hub};
        if (std::string_view(c.family) == "QH17XX") spi.pins();
        if (c.duplexBit) spi.host.write(0xBF800814, {0x08});
        spi.enter();
        const std::string what = std::string(c.family) + " revision " + std::to_string(c.revision);
        EXPECT_EQ(spi.exchange({0x9F}, 4, 4), c.duplex ? (Bytes{0xFF, 0xEF, 0x30, 0x14}) : (Bytes{0xEF, 0x30, 0x14, 0x00}))
            << what;
        // A status read as the tools send it: the status byte at the duplex offset.
        spi.cycle({0x06}, 1);
        EXPECT_EQ(spi.exchange({0x05, 0x00}, 3, 3)[c.duplex ? 1 : 0], 0x3E) << what;
        // A fast read of five command bytes: the data after five bytes, or first.
        const Bytes read = spi.exchange({0x0B, 0x00, 0x00, 0x00, 0x00}, 7, 7);
        EXPECT_EQ(Bytes(read.begin() + (c.duplex ? 5 : 0), read.begin() + (c.duplex ? 7 : 2)), (Bytes{0x11, 0x22})) << what;
        if (!c.duplex) {  // seven command bytes: the chip sent two data bytes during the last two
            EXPECT_EQ(spi.exchange({0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 9, 2), (Bytes{0x33, 0x44})) << what;
        }
    }
}

TEST_F(HubSpiBridge, Qh17xxAfterARomBootHearsTheChipOnlyOnceThePinsAreDriven) {
    auto hub = hubWith({.family = "QH17XX", .sku = "QH1727", .revision = 0xB0});
    Spi spi{*hub};
    spi.enter();
    EXPECT_EQ(spi.exchange({0x9F}, 4, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    spi.pins();
    EXPECT_EQ(spi.exchange({0x9F}, 4, 4), (Bytes{0xFF, 0xEF, 0x30, 0x14}));
}

TEST_F(HubSpiBridge, QuadModeNeedsTheHubTheChipAndTheQh17xxDataPinsToAgree) {
    auto hub = hubWith({.family = "QH17XX", .sku = "QH1727", .revision = 0xB0}, Id{0xBF, 0x26, 0x42});
    Spi spi{*hub};
    spi.pins();
    spi.enter();
    spi.cycle({0x38}, 1);  // the chip goes quad; the hub is still single
    EXPECT_EQ(spi.exchange({0x9F}, 4, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    spi.host.write(0xBF802400, {0x40});
    EXPECT_EQ(spi.exchange({0xAF, 0x00}, 5, 3), (Bytes{0xFF, 0xFF, 0xFF})) << "data pins not in quad";
    spi.host.write(0xBF800C1B, {0x01, 0x01});
    // In quad the capture never has the full-duplex layout: the ID after the command and dummy.
    EXPECT_EQ(spi.exchange({0xAF, 0x00}, 5, 3), (Bytes{0xBF, 0x26, 0x42}));
    spi.cycle({0xFF}, 1);
    spi.host.write(0xBF802400, {0x00});
    EXPECT_EQ(spi.exchange({0x9F}, 4, 4), (Bytes{0xFF, 0xBF, 0x26, 0x42}));
}

TEST_F(HubSpiBridge, TheHeadedFormWaitsForTheChipWhereTheHubKnowsIt) {
    for (bool known : {false, true}) {
        auto hub = hubWith({.family = "QH17XX", .sku = "QH1727", .revision = 0xB0});
        Spi spi{*hub};
        spi.pins();
        if (known) spi.host.write(0xBFD23409, {0x20});
        spi.enter();
        spi.unprotect();
        spi.cycle({0x06}, 1);
        const Nanos start = clock().now();
        ASSERT_EQ(spi.headed({0x20, 0x00, 0x10, 0x00}, 4).status, TransferStatus::Ok);
        if (known) {
            EXPECT_GE(clock().now() - start, hub->flash().part().sectorEraseTime);
            EXPECT_EQ(hub->flash().status() & 0x01, 0);
        } else {
            // A hub that does not know the header clocks it to the chip, which ignores it.
            EXPECT_LT(clock().now() - start, kMillisecond);
            EXPECT_EQ(hub->flash().status(), 0x02);
        }
    }
    auto stuck = hubWith({.family = "QH65XX", .sku = "QH6512", .revision = 0xB1}, Id{0xEF, 0x30, 0x14}, true);
    Spi spi{*stuck};
    spi.enter();
    spi.unprotect();
    spi.cycle({0x06}, 1);
    EXPECT_EQ(spi.headed({0x20, 0x00, 0x10, 0x00}, 4).status, TransferStatus::Stall);
}

TEST_F(HubSpiBridge, AChipThatDoesNotHearTheHubStallsEachWaitAfterItsTenSeconds) {
    // Without its hold and protect pins driven the QH17XX's chip is deaf: its status reads 0xFF,
    // busy with nothing under way. The hub asks again and again on the clock until it gives up.
    struct Case {
        const char* what;
        std::function<TransferResult(Spi&)> request;
    };
    const Case cases[] = {
        {"headed form", [](Spi& spi) { return spi.headed({0x20, 0x00, 0x10, 0x00}, 4); }},
        {"sector erase", [](Spi& spi) { return spi.host.out(0x63, 0, 0, {0x00, 0x00, 0x10, 0x00}); }},
        {"AAI words", [](Spi& spi) { return spi.host.out(0x64, 8, 0, {0xAD, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto hub = hubWith({.family = "QH17XX", .sku = "QH1727", .revision = 0xB0});
        Spi spi{*hub};
        spi.host.write(0xBFD23409, {0x20});
        spi.enter();
        const Nanos start = clock().now();
        EXPECT_EQ(c.request(spi).status, TransferStatus::Stall);
        EXPECT_GE(clock().now() - start, 10 * kSecond);
        EXPECT_LT(clock().now() - start, 11 * kSecond);
    }
}

TEST_F(HubSpiBridge, TheHubErasesASectorAndProgramsAaiWordsItself) {
    auto hub = hubWith({.family = "QH21XX", .sku = "QH2166"}, Id{0xBF, 0x25, 0x8C});
    Spi spi{*hub};
    spi.enter();
    spi.unprotect();
    spi.cycle({0x06}, 1);
    ASSERT_EQ(spi.host.out(0x64, 9, 0, {0xAD, 0x00, 0x20, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}).status, TransferStatus::Ok);
    EXPECT_EQ(Bytes(hub->flash().bytes().begin() + 0x2000, hub->flash().bytes().begin() + 0x2006),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0xFF}));
    EXPECT_EQ(hub->flash().status(), 0x00) << "AAI ended, latch clear";

    spi.cycle({0x06}, 1);
    ASSERT_EQ(spi.host.out(0x63, 0, 0, {0x00, 0x00, 0x20, 0x04}).status, TransferStatus::Ok);
    EXPECT_EQ(hub->flash().bytes()[0x2000], 0xFF);
    EXPECT_EQ(hub->flash().status(), 0x00);
    EXPECT_EQ(spi.host.out(0x63, 0, 0, {0x00, 0x20, 0x04}).status, TransferStatus::Stall);
}

TEST_F(HubSpiBridge, NoChipReadsZeros) {
    auto hub = hubWith({.family = "QH9207", .sku = "QH9207"}, std::nullopt);
    Spi spi{*hub};
    spi.enter();
    EXPECT_EQ(spi.exchange({0x9F}, 4, 4), (Bytes{0x00, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace sim::test
