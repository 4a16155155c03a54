// The SPI requests of the hub access object: their wire form, and what the hub does with them.

#include <gtest/gtest.h>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

// The log is cleared only once detection and unprotecting are done, so the single 0x63 request
// counted below belongs to the erase. Address 0x00041000 must travel as 00 04 10 00, and a swapped
// order would erase another sector.
TEST_F(SpiTest, SectorEraseSendsTheAddressMostSignificantFirst) {
    const std::uint8_t hub = bootHub(kQH21XX, "EF 30 14", "spi.0x41000 = 11 22 33\nspi.0x42000 = 44\n");
    HubRecord& r = record(hub);
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&r, 1), 1);
    ASSERT_EQ(DetectSpiFlash(hub), 1);
    ASSERT_TRUE(SpiUnprotect(&r));
    usb().clearTransferLog();
    EXPECT_EQ(hubs().SpiEraseSector(&r, 0x00041000), 1);
    const auto sent = requests(0x63);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (Bytes{0x00, 0x04, 0x10, 0x00}));
    EXPECT_EQ(flash(0x41000, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(flash(0x42000, 1), (Bytes{0x44}));  // the next sector stays
}

// Asking to leave (0) reports success, yet the transfer log stays empty: the hub needs its flash,
// so the call returns before it sends anything.
TEST_F(SpiTest, AHubRunningFromItsFlashKeepsPassThrough) {
    const std::uint8_t hub = bootHub(kQH65XX, "EF 30 14", "spi_boot = yes\n");
    usb().clearTransferLog();
    EXPECT_EQ(hubs().SpiPassthroughEnterExit(&record(hub), 0), 1);
    EXPECT_TRUE(usb().transferLog().empty());
}

// The direct call sends one 0x62 request, returns 0 and leaves the hub in pass-through.
// SpiLeavePassThrough sends a second one, which ends the mode, but still returns false, so a
// caller can't read false as "still in pass-through".
TEST_F(SpiTest, AFailedLeaveIsAskedOnceMoreByTheEngineOnly) {
    const std::uint8_t hub = bootHub(kQH21XX, "EF 30 14");
    HubRecord& r = record(hub);
    // The stall is armed for one matching transfer only, so a repeated 0x62 request gets through.
    // It has to be armed again before each half of the test.
    const auto failNextLeave = [] {
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [](const sim::UsbNode&, const sim::SetupPacket& s) { return s.bRequest == 0x62; });
    };
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&r, 1), 1);
    failNextLeave();
    usb().clearTransferLog();
    EXPECT_EQ(hubs().SpiPassthroughEnterExit(&r, 0), 0);
    EXPECT_EQ(requests(0x62).size(), 1u);
    EXPECT_TRUE(chip().spiPassThrough());

    failNextLeave();
    usb().clearTransferLog();
    EXPECT_FALSE(SpiLeavePassThrough(r));  // the failure stands
    EXPECT_EQ(requests(0x62).size(), 2u);
    EXPECT_FALSE(chip().spiPassThrough());
}

TEST_F(SpiTest, TheHeadedFormCarriesTheWaitOfTheHub) {
    const std::uint8_t hub = bootHub(kQH65XXB1, "EF 30 14");
    HubRecord& r = record(hub);
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&r, 1), 1);
    usb().clearTransferLog();
    std::uint8_t readStatus[2] = {0x05, 0x00};
    // The two command bytes 05 00 come last in the data, behind an eight-byte header that starts
    // with SPID.
    EXPECT_NE(hubs().SpiPassthroughTransfer(&r, 0, readStatus, 2, 3, 0x80, 1, 0), 0);
    const auto sent = requests(0x61);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.wValue, 11);
    EXPECT_EQ(sent[0].setup.wIndex, 0x0400);
    // Revision 0xB1 with bit 3 of 0xBF800814 clear replies half duplex.
    EXPECT_EQ(sent[0].data, (Bytes{'S', 'P', 'I', 'D', 0x80, 0x05, 0x01, 0x00, 0x05, 0x00}));

    // Other hubs clock the command as it is.
    const std::uint8_t plain = bootHub(kQH21XX, "EF 30 14");
    HubRecord& p = record(plain);
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&p, 1), 1);
    usb().clearTransferLog();
    // The same two bytes go out without a header here, and wIndex stays 0.
    EXPECT_NE(hubs().SpiPassthroughTransfer(&p, 0, readStatus, 2, 3, 0x80, 1, 1), 0);
    ASSERT_EQ(requests(0x61).size(), 1u);
    EXPECT_EQ(requests(0x61)[0].setup.wIndex, 0);
    EXPECT_EQ(requests(0x61)[0].data, (Bytes{0x05, 0x00}));
}

TEST_F(SpiTest, TheHubProgramsAutoAddressIncrementWordsItself) {
    const std::uint8_t hub = bootHub(kQH65XX, "BF 25 8D");
    HubRecord& r = record(hub);
    ASSERT_EQ(hubs().SpiPassthroughEnterExit(&r, 1), 1);
    ASSERT_EQ(DetectSpiFlash(hub), 1);
    ASSERT_TRUE(SpiUnprotect(&r));
    // Write enable (0x06) has to come first, since a flash part ignores a program command without
    // it.
    ASSERT_TRUE(SpiSendByte(r, 0x06));
    const std::uint8_t words[] = {0xAD, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(hubs().SpiWrite(&r, 0, words, sizeof words, sizeof words), 1);
    // One request holds the command AD, the address 00 10 00 and four data bytes, which is two
    // words. All four land from 0x1000 on, and the FF at 0x1004 shows that programming stops with
    // the data.
    EXPECT_EQ(flash(0x1000, 5), (Bytes{0x01, 0x02, 0x03, 0x04, 0xFF}));
}

}  // namespace
}  // namespace spi_test
