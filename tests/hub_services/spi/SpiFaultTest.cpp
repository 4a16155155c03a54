// Faults on the way to the part: each transfer of a small write failing once, a part that stays
// busy, cells that do not take a program, a part gone from the bus, a hub that does not come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

constexpr std::uint32_t kSmall = 0x300;

struct Part {
    const HubKind* kind;
    const char* id;
};

// A buffer of the largest merged image holding `image` at its start.
Bytes imageBuffer(const Bytes& image) {
    Bytes buffer(0x42000, 0xFF);
    std::copy(image.begin(), image.end(), buffer.begin());
    return buffer;
}

// Script B on a 16-bit hub; a 32-bit hub that polls the status itself, and one whose hub waits
// for the part in SQI mode.
TEST_F(SpiTest, EveryFailingTransferOfAWriteFailsIt) {
    const Bytes image = pattern(kSmall);
    for (const Part& run : {Part{&kQH21XX, "EF 30 14"}, Part{&kQH65XX, "EF 30 14"}, Part{&kQH17XX, "BF 26 42"}}) {
        SCOPED_TRACE(run.kind->family);
        std::uint8_t hub = bootHub(*run.kind, run.id);
        Bytes buffer = imageBuffer(image);
        usb().clearTransferLog();
        ASSERT_EQ(WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall), 1);
        ASSERT_EQ(flash(0, kSmall), image);
        const std::size_t transfers = usb().transferLog().size();
        ASSERT_GT(transfers, 40u);
        for (std::size_t k = 1; k <= transfers; ++k) {
            SCOPED_TRACE("transfer " + std::to_string(k) + " of " + std::to_string(transfers));
            hub = bootHub(*run.kind, run.id);
            std::size_t seen = 0;
            usb().failTransfers(sim::TransferStatus::Stall, 1,
                                [&seen, k](const sim::UsbNode&, const sim::SetupPacket&) { return ++seen == k; });
            buffer = imageBuffer(image);
            EXPECT_EQ(WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall), 0);
            EXPECT_NE(record(hub).lastError, 0u);
            EXPECT_FALSE(chip().spiPassThrough());
        }
    }
}

// From its flash the hub is restarted and found again first; the rounds that look for it and
// the open recover from some failed transfers, so there a write may still succeed, but only
// with the image in the flash.
TEST_F(SpiTest, EveryFailingTransferOfAWriteFromFlashFailsItOrIsRecovered) {
    const Bytes image = pattern(kSmall);
    for (const Part& run : {Part{&kQH21XX, "EF 30 14"}, Part{&kQH17XX, "BF 26 42"}}) {
        SCOPED_TRACE(run.kind->family);
        std::uint8_t hub = bootHub(*run.kind, run.id, "spi_boot = yes\n");
        Bytes buffer = imageBuffer(image);
        usb().clearTransferLog();
        ASSERT_EQ(WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall), 1);
        const std::size_t transfers = usb().transferLog().size();
        for (std::size_t k = 1; k <= transfers; ++k) {
            SCOPED_TRACE("transfer " + std::to_string(k) + " of " + std::to_string(transfers));
            hub = bootHub(*run.kind, run.id, "spi_boot = yes\n");
            std::size_t seen = 0;
            usb().failTransfers(sim::TransferStatus::Stall, 1,
                                [&seen, k](const sim::UsbNode&, const sim::SetupPacket&) { return ++seen == k; });
            buffer = imageBuffer(image);
            if (WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall) == 1) {
                EXPECT_EQ(flash(0, kSmall), image);
            } else {
                EXPECT_NE(record(hub).lastError, 0u);
            }
            // A hub running from its flash keeps pass-through; one running from ROM must not.
            EXPECT_FALSE(chip().spiPassThrough() && !chip().bootedFromSpi());
        }
    }
}

TEST_F(SpiTest, APartThatStaysBusyEndsTheWriteWith0x1003) {
    for (const Part& run : {Part{&kQH9207, ""}, Part{&kQH65XX, "EF 30 14"}, Part{&kQH17XX, "BF 26 42"}}) {
        SCOPED_TRACE(run.kind->family);
        const std::uint8_t hub = bootHub(*run.kind, run.id, "spi.0x100 = 12 34\nspi_fault = stays_busy\n");
        const Bytes image = pattern(kSmall);
        Bytes buffer = imageBuffer(image);
        std::uint8_t index = hub;
        EXPECT_EQ(WriteSPIFlash(buffer.data(), index, nullptr, 3000, 0, 0, kSmall), 0);
        EXPECT_EQ(record(hub).lastError, 0x1003u);
        EXPECT_EQ(flash(0x100, 2), (Bytes{0x12, 0x34}));
        EXPECT_FALSE(chip().spiPassThrough());
    }
}

TEST_F(SpiTest, CellsThatDoNotTakeTheImageFailTheReadBack) {
    for (const Part& run : {Part{&kQH23XX, "BF 25 8D"}, Part{&kQH65XXB1, "EF 30 14"}}) {
        SCOPED_TRACE(run.kind->family);
        const std::uint8_t hub = bootHub(*run.kind, run.id);
        chip().flash().stickCells(0x123, 1);
        Bytes buffer = imageBuffer(pattern(kSmall));
        std::uint8_t index = hub;
        EXPECT_EQ(WriteSPIFlash(buffer.data(), index, nullptr, 3000, 0, 0, kSmall), 0);
        EXPECT_EQ(record(hub).lastError, 0x100Bu);
        EXPECT_NE(LogCapture::newText().find("SPI Flash Writer Error code 100b"), std::string::npos);
    }
}

TEST_F(SpiTest, AnAbsentPartIsReportedAndNothingIsWritten) {
    for (const Part& run : {Part{&kQH9207, "EF 30 14"}, Part{&kQH17XX, "BF 26 42"}}) {
        SCOPED_TRACE(run.kind->family);
        const std::uint8_t hub = bootHub(*run.kind, run.id, "spi.0x0 = 01 02 03\n");
        chip().flash().setPresent(false);
        const Bytes before = flash(0, 0x100000);
        const Bytes image = pattern(record(hub).familyCode == kFamilyQH17XX ? 0x40000 : 0x10000);
        EXPECT_EQ(g_hubServices.program_spi_file(hub, 3000, 1, writeFile("fw.bin", image)), 0);
        EXPECT_EQ(record(hub).lastError, 0x1005u);
        EXPECT_EQ(flash(0, 0x100000), before);
        EXPECT_FALSE(chip().spiPassThrough());
    }
}

TEST_F(SpiTest, WrongFileSizesAreRefusedBeforeTheFlashIsTouched) {
    struct Case {
        const HubKind* kind;
        std::size_t size;
        HubErrorCode code;
    };
    const Case cases[] = {
        {&kQH21XX, 0xFFFD, 8},        {&kQH21XX, 0x12001, 0x1002}, {&kQH65XX, 0x1FFFD, 8},
        {&kQH17XX, 0x3FFFD, 8},       {&kQH17XX, 0x42001, 0x1002},
    };
    for (const Case& c : cases) {
        const std::uint8_t hub = bootHub(*c.kind, "");
        usb().clearTransferLog();
        EXPECT_EQ(g_hubServices.program_spi_file(hub, 3000, 0, writeFile("fw.bin", Bytes(c.size, 0x11))), 0);
        EXPECT_EQ(record(hub).lastError, c.code) << c.size;
        EXPECT_TRUE(requests(0x60).empty());
    }
    const std::uint8_t hub = bootHub(kQH21XX, "");
    EXPECT_EQ(g_hubServices.program_spi_file(hub, 3000, 0, "missing.bin"), 0);
    EXPECT_EQ(record(hub).lastError, 0x1000u);
}

TEST_F(SpiTest, AHubThatDoesNotComeBackIsNotReplacedByAnother) {
    // The hub at 1-1 runs from its flash; after its signature is erased it restarts, and the
    // time-out runs out before it is back. The hub at 1-2 may then hold its old index.
    boot("[host controller 1]\nports = 4\n"
         "[hub a]\nat = 1-1\nports = 4\nvid = 0x0424\npid = 0x1234\nfamily = QH21XX\nsku = QH2166\n"
         "spi_boot = yes\n"
         "[hub b]\nat = 1-2\nports = 4\nvid = 0x0424\npid = 0x1234\nfamily = QH21XX\nsku = QH2166\n"
         "spi.0x100 = 12 34\n");
    openHubAt("1-2");
    const std::uint8_t hub = openHubAt("1-1");
    const auto otherFlash = [] {
        const auto bytes = usb().hub("b")->firmware->flash().bytes();
        return Bytes(bytes.begin(), bytes.end());
    };
    const Bytes before = otherFlash();
    usb().clearTransferLog();
    EXPECT_EQ(g_hubServices.program_spi_file(hub, 600, 0, writeFile("fw.bin", pattern(0x10000))), 0);
    EXPECT_EQ(record(hub).lastError, 1u);
    EXPECT_NE(LogCapture::newText().find("WriteSPIFlash: Timeout time is exceeded after erase and reset 600 ms"),
              std::string::npos);
    EXPECT_EQ(otherFlash(), before);
    const auto& log = usb().transferLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const sim::TransferRecord& t) {
                  return t.setup.bRequest >= 0x60 && t.setup.bRequest <= 0x64 && t.chain.rfind("1-2", 0) == 0;
              }),
              0) << "SPI requests to the other hub";
}

TEST_F(SpiTest, AHubThatDoesNotRestartOrReopenAfterItsSignatureEraseFailsTheWrite) {
    struct Case {
        const char* what;
        const HubKind* kind;
        std::size_t size;
        std::function<bool(const sim::SetupPacket&)> fails;
        HubErrorCode code;
    };
    const Case cases[] = {
        // The write of the reset bit: the transfer's error.
        {"the restart", &kQH21XX, 0x10000,
         [](const sim::SetupPacket& s) { return s.bRequest == 0x03 && s.wValue == 0x080A; }, 4},
        // The chip number the open reads for the hub's SKU.
        {"the open", &kQH65XX, 0x20000,
         [](const sim::SetupPacket& s) { return s.bRequest == 0x04 && s.wValue == 0x341E; }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint8_t hub = bootHub(*c.kind, "EF 30 14", "spi_boot = yes\n");
        const Bytes before = flash(0, 0x1000);
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [&c](const sim::UsbNode&, const sim::SetupPacket& s) { return c.fails(s); });
        EXPECT_EQ(g_hubServices.program_spi_file(hub, 3000, 0, writeFile("fw.bin", pattern(c.size))), 0);
        EXPECT_EQ(record(hub).lastError, c.code);
        EXPECT_EQ(flash(0, 0x1000), before);
    }
}

}  // namespace
}  // namespace spi_test
