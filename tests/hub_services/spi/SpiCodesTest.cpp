// The codes a failing flash operation leaves, each shown on the fault it names: pass-through
// that cannot be entered or left, a read-back wrong only in its last byte, a part that never
// gets ready, a RAM program that does not load as sent, a window read that fails midway; and
// the one part whose write takes words where a page program would lose bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/Time.h"
#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

constexpr std::uint32_t kSmall = 0x300;
constexpr std::uint8_t kEnter = 0x60, kLeave = 0x62, kClock = 0x61;

// A buffer of the largest merged image holding `image` at its start.
Bytes imageBuffer(const Bytes& image) {
    Bytes buffer(0x42000, 0xFF);
    std::copy(image.begin(), image.end(), buffer.begin());
    return buffer;
}

// Fails the `nth` request `bRequest` to the hub, once.
void failNth(sim::UsbTree& tree, std::uint8_t bRequest, std::size_t nth) {
    auto seen = std::make_shared<std::size_t>(0);
    tree.failTransfers(sim::TransferStatus::Stall, 1, [seen, bRequest, nth](const sim::UsbNode&, const sim::SetupPacket& s) {
        return s.bRequest == bRequest && ++*seen == nth;
    });
}

TEST_F(SpiTest, PassThroughThatCannotBeEnteredOrLeftHasItsOwnCode) {
    struct Case {
        const HubKind* kind;
        const char* id;
        std::uint8_t request;
        std::size_t nth;
        HubErrorCode code;
    };
    const Case cases[] = {
        // The check of the part before the write, then the writer's own entry (16-bit).
        {&kQH21XX, "EF 30 14", kEnter, 1, 0x1004}, {&kQH21XX, "EF 30 14", kEnter, 2, 0x1004},
        {&kQH21XX, "EF 30 14", kLeave, 1, 0x1008}, {&kQH21XX, "EF 30 14", kLeave, 2, 0x1008},
        {&kQH9207, "BF 25 49", kEnter, 2, 0x1004}, {&kQH9207, "BF 25 49", kLeave, 2, 0x1008},
        // The 32-bit writer enters once, detects the part and programs in one stretch.
        {&kQH65XX, "EF 30 14", kEnter, 1, 0x1004}, {&kQH65XX, "EF 30 14", kLeave, 1, 0x1008},
        {&kQH17XX, "BF 26 42", kEnter, 1, 0x1004}, {&kQH17XX, "BF 26 42", kLeave, 1, 0x1008},
    };
    const Bytes image = pattern(kSmall);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + (c.request == kEnter ? " enter " : " leave ") +
                     std::to_string(c.nth));
        std::uint8_t hub = bootHub(*c.kind, c.id);
        failNth(usb(), c.request, c.nth);
        Bytes buffer = imageBuffer(image);
        EXPECT_EQ(WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall), 0);
        EXPECT_EQ(record(hub).lastError, c.code) << std::hex << record(hub).lastError;
        // A leave that failed is asked again: the hub must not keep the flash from its firmware.
        EXPECT_FALSE(chip().spiPassThrough());
    }
}

TEST_F(SpiTest, AReadBackWrongOnlyInItsLastByteFailsTheWrite) {
    struct Case {
        const HubKind* kind;
        const char* id;
        std::uint32_t size;  // kSmall, or the family's whole merged image
    };
    const Case cases[] = {
        {&kQH21XX, "EF 30 14", kSmall},   {&kQH23XX, "BF 25 8D", kSmall},
        {&kQH65XXB1, "EF 30 14", kSmall}, {&kQH17XX, "BF 26 42", kSmall},
        {&kQH9207, "EF 30 14", 0x10800},  {&kQH21XX, "EF 30 14", 0x12000},
        {&kQH65XX, "EF 30 14", 0x42000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + " size " + std::to_string(c.size));
        const std::uint8_t hub = bootHub(*c.kind, c.id);
        chip().flash().stickCells(c.size - 1, 1);
        const Bytes image = pattern(c.size);
        ASSERT_NE(image.back(), 0xFF);
        if (c.size == kSmall) {
            Bytes buffer = imageBuffer(image);
            std::uint8_t index = hub;
            EXPECT_EQ(WriteSPIFlash(buffer.data(), index, nullptr, 3000, 0, 0, c.size), 0);
        } else {
            EXPECT_EQ(g_hubServices.program_spi_file(hub, 3000, 0, writeFile("merged.bin", image)), 0);
        }
        EXPECT_EQ(record(hub).lastError, 0x100Bu) << std::hex << record(hub).lastError;
        // Everything before the stuck cell did land: only the last byte tells.
        EXPECT_EQ(flash(0, c.size - 1), Bytes(image.begin(), image.end() - 1));
    }
}

// The 16-bit writers program this part in AAI words; its page program takes one byte only.
TEST_F(SpiTest, A16BitHubWritesKsf92qf74xxInWords) {
    for (const HubKind* kind : {&kQH9207, &kQH21XX}) {
        SCOPED_TRACE(kind->family);
        std::uint8_t hub = bootHub(*kind, "BF 25 49");
        const Bytes image = pattern(kSmall, 9);
        Bytes buffer = imageBuffer(image);
        usb().clearTransferLog();
        ASSERT_EQ(WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall), 1)
            << std::hex << record(hub).lastError;
        EXPECT_EQ(flash(0, kSmall), image);
        std::size_t words = 0, pages = 0;
        for (const sim::TransferRecord& t : requests(kClock)) {
            if (t.data.empty()) continue;
            words += t.data[0] == 0xAD;
            pages += t.data[0] == 0x02;
        }
        EXPECT_EQ(words, kSmall / 2);
        EXPECT_EQ(pages, 0u);
    }
}

// Each poll for the part gives up a minute after it began, on the machine's clock.
TEST_F(SpiTest, APollForAPartThatStaysBusyGivesUpAfterAMinute) {
    for (const HubKind* kind : {&kQH9207, &kQH21XX, &kQH65XX}) {
        SCOPED_TRACE(kind->family);
        std::uint8_t hub = bootHub(*kind, "EF 30 14", "spi_fault = stays_busy\n");
        Bytes buffer = imageBuffer(pattern(kSmall));
        const std::uint32_t before = plat::getTickCount();
        EXPECT_EQ(WriteSPIFlash(buffer.data(), hub, nullptr, 3000, 0, 0, kSmall), 0);
        const std::uint32_t elapsed = plat::getTickCount() - before;
        EXPECT_EQ(record(hub).lastError, 0x1003u);
        EXPECT_GE(elapsed, 60000u);
        EXPECT_LT(elapsed, 61000u);
        EXPECT_FALSE(chip().spiPassThrough());
    }
}

// Program B is read back before it runs; RAM that did not keep it is not run, and the hub's
// overlay keeps its bytes.
TEST_F(SpiTest, AProgramBThatDoesNotReadBackIsNotRun) {
    const std::uint8_t hub = bootHub(kQH21XX, "BF 25 8E", "spi_boot = yes\n");
    ASSERT_EQ(record(hub).runningFromSpi, 1);
    const Bytes overlay = {0x12, 0x34};
    chip().memory().write(0x0844, overlay);
    // One RAM cell of the program loses its value between the load and the read-back.
    usb().failTransfers(sim::TransferStatus::Stall, -1, [](const sim::UsbNode&, const sim::SetupPacket& s) {
        if (s.bRequest == 0x04 && s.wValue == 0x4800) chip().memory().write(0x4805, Bytes{0x00});
        return false;
    });
    usb().clearTransferLog();
    std::string name = "stale";
    EXPECT_EQ(SPI_GetJEDECID(name, hub), 0x100Eu);
    usb().clearFaults();
    EXPECT_EQ(name, "");
    Bytes overlayAfter(2);
    chip().memory().read(0x0844, overlayAfter);
    EXPECT_EQ(overlayAfter, overlay);
    EXPECT_TRUE(requests(0x05).empty());
}

// A piece of the memory-mapped window that cannot be read ends the read: no fill passes for
// flash contents.
TEST_F(SpiTest, AFailedWindowPieceFailsTheRead) {
    for (const HubKind* kind : {&kQH65XX, &kQH17XX}) {
        SCOPED_TRACE(kind->family);
        const std::uint8_t hub = bootHub(*kind, "", "spi_boot = yes\n");
        ASSERT_EQ(record(hub).runningFromSpi, 1);
        std::size_t seen = 0;
        usb().failTransfers(sim::TransferStatus::Stall, 1, [&seen](const sim::UsbNode&, const sim::SetupPacket& s) {
            return s.bRequest == 0x04 && (s.wIndex & 0xFFE0) == 0xBFE0 && ++seen == 3;
        });
        Bytes buffer(0x2400, 0xCC);
        EXPECT_EQ(ReadSPIRange(hub, buffer.data(), 0, 0x1FFF), 0);
        EXPECT_NE(record(hub).lastError, 0u);
        std::string path = "window.bin";
        std::filesystem::remove(path);
        seen = 0;
        usb().failTransfers(sim::TransferStatus::Stall, 1, [&seen](const sim::UsbNode&, const sim::SetupPacket& s) {
            return s.bRequest == 0x04 && (s.wIndex & 0xFFE0) == 0xBFE0 && ++seen == 3;
        });
        EXPECT_EQ(g_hubServices.read_memory(hub, 0, 0x8000, path), 0);
        EXPECT_NE(record(hub).lastError, 0u);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace
}  // namespace spi_test
