// A hub booting from its SPI flash: only while the flash's signature sector holds something and
// no boot from ROM is pending; what follows the actual boot (feature flag, straps, configuration
// area, pass-through, code memory and the flash window).

#include <gtest/gtest.h>

#include <algorithm>

#include "hub/ramprograms/RamPrograms.h"
#include "tests/sim_usb/HubFixtures.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Contents = std::vector<std::pair<std::uint32_t, Bytes>>;

struct Family {
    const char* family;
    const char* sku;
    std::uint32_t signature;
};
const Family kFamilies[] = {
    {"QH9207", "QH9207", 0xF000}, {"QH21XX", "QH2166", 0xF000},   {"QH23XX", "QH2378", 0xF000},
    {"QH65XX", "QH6512", 0x1F000}, {"QH17XX", "QH1727", 0x1F000},
};

std::unique_ptr<HubFirmware> bootingHub(const Family& f, bool spiBoot, std::optional<Contents> contents,
                                        std::optional<std::uint8_t> revision = {}) {
    HubFirmwareSettings s = makeHub({.family = f.family, .sku = f.sku, .revision = revision, .spiBoot = spiBoot})->settings();
    if (contents) s.spi = *contents;  // else spiBoot alone: the factory image
    return std::make_unique<HubFirmware>(*findHubGeneration(f.family), std::move(s), std::nullopt, OtpMemory::Persist{});
}

class HubSpiBoot : public ::testing::Test {
protected:
    void SetUp() override { clock().reset(); }
};

TEST_F(HubSpiBoot, FromFlashOnlyWhileItsSignatureSectorHoldsSomething) {
    for (const Family& f : kFamilies) {
        const struct Case {
            const char* what;
            bool spiBoot;
            std::optional<Contents> contents;
            bool fromFlash;
        } cases[] = {
            {"factory image", true, std::nullopt, true},
            {"firmware without signature", true, Contents{{0, {0x02, 0x80}}, {f.signature + 0x1000, {0x00}}}, false},
            {"last byte of the signature sector", true, Contents{{f.signature + 0xFFF, {0xFE}}}, true},
            {"an image, but booting from ROM", false, Contents{{f.signature, {0x00}}}, false},
        };
        for (const Case& c : cases) {
            auto hub = bootingHub(f, c.spiBoot, c.contents);
            Host host{*hub};
            const std::string what = std::string(f.family) + ": " + c.what;
            EXPECT_EQ(hub->bootedFromSpi(), c.fromFlash) << what;
            EXPECT_EQ(hub->information()[5], c.fromFlash ? 1 : 0) << what;
            EXPECT_EQ(hub->pseudoOtp(), c.fromFlash) << what;
            // A 16-bit hub running from the flash cannot give it away; a QH17XX needs telling.
            const bool stalls = c.fromFlash && std::string_view(f.family) != "QH65XX";
            EXPECT_EQ(host.out(0x60, 0, 0).status, stalls ? TransferStatus::Stall : TransferStatus::Ok) << what;
        }
    }
}

TEST_F(HubSpiBoot, AnErasedSignatureOrAPendingRomBootMakesTheNextBootFromRom) {
    // 16-bit: the hub's own sector erase (QH21XX) or the invalidation program (QH9207).
    for (const Family& f : {kFamilies[0], kFamilies[1]}) {
        auto hub = bootingHub(f, true, std::nullopt);
        Host host{*hub};
        if (std::string_view(f.family) == "QH9207") {
            const auto& program = ram_program::QH9207InvalidateProgram();
            host.write(0x4800, Bytes(program.begin(), program.end()));
            host.write(0x0844, {0x10, 0x02});
            ASSERT_EQ(host.out(0x05, 0x8000, 0).status, TransferStatus::Ok);
        } else {
            ASSERT_EQ(host.out(0x63, 0, 0, {0x00, 0x00, 0xF0, 0x00}).status, TransferStatus::Ok);
        }
        EXPECT_TRUE(hub->bootedFromSpi()) << "until the next boot";
        hub->boot();
        EXPECT_FALSE(hub->bootedFromSpi()) << f.family;
    }
    // 32-bit: "DSPI" at 0xBFD227EC, then 8 at 0xBFD1DA1C; only the next boot, and only with the key.
    for (const Family& f : {kFamilies[3], kFamilies[4]}) {
        auto hub = bootingHub(f, true, std::nullopt);
        Host host{*hub};
        host.write(0xBFD1DA1C, {0x08});
        hub->boot();
        EXPECT_TRUE(hub->bootedFromSpi()) << f.family << ": no key";
        host.write(0xBFD227EC, {'D', 'S', 'P', 'I'});
        host.write(0xBFD1DA1C, {0x07});
        hub->boot();
        EXPECT_TRUE(hub->bootedFromSpi()) << f.family << ": another command";
        host.write(0xBFD227EC, {'D', 'S', 'P', 'I'});
        host.write(0xBFD1DA1C, {0x08});
        EXPECT_TRUE(hub->bootedFromSpi());
        hub->boot();
        EXPECT_FALSE(hub->bootedFromSpi()) << f.family;
        hub->boot();
        EXPECT_TRUE(hub->bootedFromSpi()) << f.family << ": the latch is spent";
    }
}

TEST_F(HubSpiBoot, CodeMemoryAndTheFlashWindowReadTheFlashOnlyAfterAFlashBoot) {
    for (const bool fromFlash : {false, true}) {
        const Contents image = {{0x1000, {0x11, 0x12}}, {0xF000, {0x5A}}, {0x10010, {0x21, 0x22}}, {0x1F000, {0xA5}}};
        auto qh21 = bootingHub(kFamilies[1], fromFlash, image);
        Host h16{*qh21};
        ASSERT_EQ(h16.out(0x0A, 2, 0).status, TransferStatus::Ok);
        EXPECT_EQ(h16.read(0x1000, 2), fromFlash ? (Bytes{0x11, 0x12}) : (Bytes{0x00, 0x00}));
        Bytes above(2);
        ASSERT_EQ(h16.in(0x65, 0x0010, 0, above).status, TransferStatus::Ok);
        EXPECT_EQ(above, fromFlash ? (Bytes{0x21, 0x22}) : (Bytes{0x00, 0x00}));

        auto qh65 = bootingHub(kFamilies[3], fromFlash, image);
        Host h32{*qh65};
        EXPECT_EQ(h32.read(0xBFE01000, 2), fromFlash ? (Bytes{0x11, 0x12}) : (Bytes{0x00, 0x00}));
        EXPECT_EQ(h32.read(0xBFE10010, 2), fromFlash ? (Bytes{0x21, 0x22}) : (Bytes{0x00, 0x00}));
    }
}

TEST_F(HubSpiBoot, StrapsFollowTheActualBoot) {
    // A QH17XX of revision 0xA0 keeps its identification word in OTP when it boots from ROM, in
    // RAM (0xBFD233F8) when it boots from flash.
    const Family& qh17 = kFamilies[4];
    const struct Case {
        std::optional<Contents> contents;
        Bytes identification;
    } cases[] = {
        {std::nullopt, {0x00, 0x00, 0x00, 0x80}},
        {Contents{{0, {0x00}}}, {0x00, 0x00, 0x00, 0x00}},  // no image: from ROM after all
    };
    for (const Case& c : cases) {
        auto hub = bootingHub(qh17, true, c.contents, 0xA0);
        Host host{*hub};
        EXPECT_EQ(host.read(0xBFD233F8, 4), c.identification) << hub->bootedFromSpi();
        std::vector<std::uint8_t> otp(4);
        ASSERT_EQ(host.in(0x01, 0, 0, otp).status, TransferStatus::Ok);
        if (!hub->bootedFromSpi()) {
            EXPECT_EQ(otp, (Bytes{0x80, 0x00, 0x00, 0x00}));
        }
    }
}

TEST_F(HubSpiBoot, ClearingTheOtpStatusBitHandsTheConfigurationAreaToTheFlashUntilTheNextBoot) {
    for (const Family& f : {kFamilies[1], kFamilies[4]}) {
        const std::uint32_t status = std::string_view(f.family) == "QH21XX" ? 0x411D : 0xBFD23400;
        const std::uint8_t bit = std::string_view(f.family) == "QH21XX" ? 0x04 : 0x20;
        const std::uint32_t area = std::string_view(f.family) == "QH21XX" ? 0x10000 : 0x40000;
        auto hub = bootingHub(f, false, Contents{{area, {0x5A}}});
        Host host{*hub};
        host.write(status, {bit});
        EXPECT_EQ(host.read(status, 1)[0], bit);
        EXPECT_FALSE(hub->pseudoOtp());
        host.write(status, {0x00});
        EXPECT_TRUE(hub->pseudoOtp()) << f.family;
        std::vector<std::uint8_t> first(1);
        ASSERT_EQ(host.in(0x01, 0, 0, first).status, TransferStatus::Ok);
        EXPECT_EQ(first[0], 0x5A) << f.family << ": the flash's area";
        hub->boot();
        EXPECT_FALSE(hub->pseudoOtp()) << f.family;
    }
    // After a boot from ROM the bit reads clear: writing it clear again hands the area over too.
    {
        auto hub = bootingHub(kFamilies[1], false, Contents{{0x10000, {0x5A}}});
        Host host{*hub};
        EXPECT_EQ(host.read(0x411D, 1)[0] & 0x04, 0);
        host.write(0x411D, {0x00});
        EXPECT_TRUE(hub->pseudoOtp());
    }
    // After a flash boot the bit reads clear whatever the register holds.
    auto hub = bootingHub(kFamilies[1], true, std::nullopt);
    Host host{*hub};
    host.write(0x411D, {0x07});
    EXPECT_EQ(host.read(0x411D, 1)[0], 0x03);
}

}  // namespace
}  // namespace sim::test
