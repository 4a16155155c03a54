// Which part hangs off a hub, what the hub's SPI flash information says of it, and the
// stand-alone identification.

#include <gtest/gtest.h>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

// The part is named while the hub is in pass-through, and the name just returned is then handed to
// SetSpiPartFlag, so the flag checked last depends on the identification before it.
TEST_F(SpiTest, EveryKnownIdNamesItsPart) {
    struct Case {
        const char* id;
        const char* name;
    };
    // Names as the part table of the tools gives them (the second BF 26 42 row is never reached).
    const Case cases[] = {
        {"1F 45 01", "AT26DF081A"}, {"1F 46 02", "AT25DF161"},   {"EF 30 11", "W25X10"},
        {"EF 30 12", "W25X20"},     {"EF 30 13", "W25X30"},      {"EF 30 14", "W25X40"},
        {"BF 25 4B", "KSF92QF786C"}, {"BF 26 01", "KSF98QF748"}, {"BF 26 41", "KSF98QF748B"},
        {"BF 26 02", "KSF98QF709"}, {"BF 26 42", "KSF98QF709B"}, {"BF 26 43", "KSF98QF786B"},
        {"BF 26 51", "KSF98QW748B"}, {"BF 25 8C", "KSF92QFXXXX"}, {"BF 25 8E", "KSF92QFXXXX"},
        {"BF 25 8D", "KSF92QFXXXX"}, {"BF 25 49", "KSF92QF74XX"}, {"1F 84 01", "AT25SF041"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::uint8_t hub = bootHub(kQH21XX, c.id);
        ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
        std::string text;
        // Zero is success for IdentifySpiFlash, while SpiPassthroughEnterExit above reports
        // success with 1.
        EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 0, 0, 0), 0);
        EXPECT_EQ(text, c.name);
        EXPECT_EQ(info(hub).name, c.name);
        // Auto-address-increment: every KSF92 part but KSF92QF786C.
        SetSpiPartFlag(text, &record(hub));
        // KSF92QFXXXX gives 1; KSF92QF786C has the prefix but is the exception and gives 0, as
        // does W25X40, which lacks the prefix.
        const bool aai = std::string(c.name).starts_with("KSF92") && std::string(c.name) != "KSF92QF786C";
        EXPECT_EQ(info(hub).aaiProgram, aai ? 1u : 0u);
    }
}

// The third argument decides how an unknown ID ends: with 1 the call returns 0 and just reports
// the bytes, with 0 it returns 0x100A. An absent part is an error even with 1.
TEST_F(SpiTest, UnknownAndAbsentParts) {
    std::uint8_t hub = bootHub(kQH9207, "C2 20 16");
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
    std::string text;
    EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 1, 0, 0), 0);
    EXPECT_EQ(text, "JEDEC ID read as C2, 20, 16\n");
    EXPECT_EQ(info(hub).name, "Unsupported Flash");
    EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 0, 0, 0), 0x100A);
    EXPECT_EQ(text, "SPI flash chip identified as unsupported, JEDEC ID read as C2, 20, 16");

    // An ID of all ones still counts as an unknown part, not as an absent one: the results are
    // those of C2 20 16, not 0x1005.
    hub = bootHub(kQH9207, "FF FF FF");
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
    EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 1, 0, 0), 0);
    EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 0, 0, 0), 0x100A);

    hub = bootHub(kQH9207, "none");
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
    EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 1, 0, 0), 0x1005);
    EXPECT_EQ(text, "SPI Flash is absent");
    // DetectSpiFlash itself returns just 0 on failure; the cause goes to lastError, and the log
    // shows it in decimal, 0x1005 being 4101.
    EXPECT_EQ(DetectSpiFlash(hub), 0);
    EXPECT_EQ(record(hub).lastError, 0x1005u);
    EXPECT_NE(LogCapture::newText().find("No SPI Flash present 4101"), std::string::npos);
}

// The hubs all get the same W25X40, so differences in fullDuplex and hardwareBusy come from the
// hub's family and revision, while the name, interface mode, busy mask and quad mode must stay the
// same.
TEST_F(SpiTest, DetectionTellsHowEachHubTalksToThePart) {
    struct Case {
        const HubKind* kind;
        std::uint8_t fullDuplex;
        std::uint32_t hardwareBusy;
    };
    // The revision matters within a family: 0xB1 turns hardwareBusy from 0 to 1 on QH65XX, and
    // QH17XX is full duplex at 0xB0 but not at 0xA0.
    const Case cases[] = {
        {&kQH9207, 1, 0}, {&kQH21XX, 1, 0},   {&kQH23XX, 1, 0},   {&kQH65XX, 0, 0},
        {&kQH65XXB1, 0, 1}, {&kQH17XX, 1, 1}, {&kQH17XXA0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + (c.kind->revision ? c.kind->revision : ""));
        const std::uint8_t hub = bootHub(*c.kind, "EF 30 14");
        ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
        ASSERT_EQ(DetectSpiFlash(hub), 1);
        EXPECT_EQ(info(hub).name, "W25X40");
        EXPECT_EQ(info(hub).interfaceMode, 1);
        EXPECT_EQ(info(hub).busyMask, 0x01);
        EXPECT_EQ(info(hub).quadMode, 0);
        EXPECT_EQ(info(hub).fullDuplex, c.fullDuplex);
        EXPECT_EQ(info(hub).hardwareBusy, c.hardwareBusy);
        // Both QH17XX revisions must have bit 0x20 set once detection is done; the mask leaves the
        // register's other bits out of the check.
        if (record(hub).familyCode == kFamilyQH17XX) {
            std::uint8_t control = 0;
            ASSERT_TRUE(ReadRegister8(record(hub), 0xBFD23409, control));
            EXPECT_EQ(control & 0x20, 0x20);
        }
    }
}

TEST_F(SpiTest, QuadPartsOfThe32BitHubsAreUsedInSqiMode) {
    struct Case {
        const char* id;
        const char* name;
        std::uint8_t quadMode;
        std::uint8_t busyMask;
    };
    const Case cases[] = {
        {"BF 26 41", "KSF98QF748B", 1, 0x01},
        {"BF 26 42", "KSF98QF709B", 1, 0x01},
        {"BF 26 01", "KSF98QF748", 0, 0x80},
        {"BF 26 02", "KSF98QF709", 0, 0x80},
    };
    for (const HubKind* kind : {&kQH17XX, &kQH65XX}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind->family) + " " + c.id);
            const std::uint8_t hub = bootHub(*kind, c.id);
            ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
            ASSERT_EQ(DetectSpiFlash(hub), 1);
            EXPECT_EQ(info(hub).name, c.name);
            EXPECT_EQ(info(hub).interfaceMode, 2);
            // This field is narrower than SQI use: KSF98QF748 keeps 0 here although the simulated
            // part is in quad mode below. The busy mask goes with it, 0x01 where quadMode is 1 and
            // 0x80 where it is 0.
            EXPECT_EQ(info(hub).quadMode, c.quadMode);
            EXPECT_EQ(info(hub).busyMask, c.busyMask);
            EXPECT_EQ(record(hub).sqiMode, 1u);
            EXPECT_TRUE(chip().flash().quadMode());
        }
    }
    // A part of another class stays in single SPI.
    const std::uint8_t hub = bootHub(kQH17XX, "BF 26 51");
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
    ASSERT_EQ(DetectSpiFlash(hub), 1);
    EXPECT_EQ(info(hub).interfaceMode, 1);
    EXPECT_FALSE(chip().flash().quadMode());
}

// The same ID is accepted on QH21XX in EveryKnownIdNamesItsPart, so the refusal depends on the
// hub's family as well as on the part. Passing 1, which lets an unknown ID end with 0, does not
// lift it.
TEST_F(SpiTest, KSF92QF797BIsRefusedOnThe32BitHubs) {
    for (const HubKind* kind : {&kQH65XX, &kQH17XX}) {
        const std::uint8_t hub = bootHub(*kind, "BF 25 8C");
        ASSERT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 1), 1);
        std::string text;
        EXPECT_EQ(IdentifySpiFlash(&record(hub), text, 1, 0, 0), 22);
        EXPECT_NE(LogCapture::newText().find("SPI flash chip identified as KSF92QF797B"), std::string::npos);
    }
}

// SPI_GetJEDECID is called on a freshly opened hub, without entering pass-through first, and must
// leave pass-through off when it returns. An ID outside the family is still a success, with an
// empty name, so a result of 0 alone does not mean that a name was found.
TEST_F(SpiTest, StandAloneIdentificationNamesThePartFamily) {
    struct Case {
        const HubKind* kind;
        const char* id;
        const char* family;
    };
    // BF 25 49 comes out as KSF92QFXXXX here, although IdentifySpiFlash names it KSF92QF74XX.
    const Case cases[] = {
        {&kQH21XX, "BF 25 8C", "KSF92QFXXXX"}, {&kQH9207, "BF 25 49", "KSF92QFXXXX"},
        {&kQH17XX, "BF 25 8E", "KSF92QFXXXX"}, {&kQH23XX, "EF 30 14", ""},
        {&kQH65XX, "BF 26 42", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + " " + c.id);
        const std::uint8_t hub = bootHub(*c.kind, c.id);
        // The old text shows whether the name is cleared: for EF 30 14 it must become empty, not
        // stay as it was.
        std::string name = "stale";
        EXPECT_EQ(SPI_GetJEDECID(name, hub), 0u);
        EXPECT_EQ(name, c.family);
        EXPECT_FALSE(chip().spiPassThrough());
        EXPECT_EQ(g_hubServices.GetSPIFlashID(hub), 1);
    }

    // With this SKU the identification ends in 0x1014. The one-argument call returns the code
    // itself, while GetSPIFlashID returns 0 and leaves the code in lastError.
    const std::uint8_t hub = bootHub({"QH23XX", "QH2371", nullptr}, "");
    EXPECT_EQ(SPI_GetJEDECID(hub), 0x1014u);
    EXPECT_EQ(g_hubServices.GetSPIFlashID(hub), 0);
    EXPECT_EQ(record(hub).lastError, 0x1014u);
}

}  // namespace
}  // namespace spi_test
