// A hub running its firmware from the flash: the image is written after the hub's signature is
// erased and the hub restarted from ROM, the part is named by the hub's own RAM programs, and the
// flash is read as the hub sees it.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

constexpr const char* kFromFlash = "spi_boot = yes\n";

struct FlashBoot {
    const HubKind* kind;
    const char* id;
    std::size_t size;
};

TEST_F(SpiTest, AHubRunningFromItsFlashIsRestartedFromRomThenProgrammed) {
    const FlashBoot cases[] = {
        {&kQH9207, "EF 30 14", 0x10000},   // the invalidation program erases the signature
        {&kQH21XX, "BF 25 8C", 0x10000},   // the hub erases the signature sector itself
        {&kQH23XX, "BF 25 8D", 0x10000},
        {&kQH65XX, "EF 30 14", 0x20000},
        {&kQH65XXB1, "BF 26 41", 0x20000}, // a boot from ROM is asked for
        {&kQH17XX, "BF 26 42", 0x40000},
    };
    for (const FlashBoot& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + (c.kind->revision ? c.kind->revision : ""));
        const std::uint8_t hub = bootHub(*c.kind, c.id, kFromFlash);
        ASSERT_EQ(record(hub).runningFromSpi, 1);
        const Bytes image = pattern(c.size, 3);
        ASSERT_EQ(g_hubServices.program_spi_file(hub, 3000, 0, writeFile("fw.bin", image)), 1)
            << std::hex << record(hub).lastError;
        EXPECT_EQ(flash(0, c.size), image);
        // The new image carries a signature: the hub restarts into it.
        sim::clock().advance(sim::kSecond);
        EXPECT_TRUE(chip().bootedFromSpi());
    }
}

TEST_F(SpiTest, RunningFromItsFlashTheHubNamesThePartWithAProgramInItsRam) {
    struct Case {
        const HubKind* kind;
        const char* id;
        std::uint32_t result;
        const char* family;
        bool ramRestored;  // the program's RAM gets its bytes back
    };
    const Case cases[] = {
        {&kQH9207, "BF 25 49", 0, "KSF92QFXXXX", true},   // program A
        {&kQH9207, "EF 30 14", 0, "", true},
        {&kQH21XX, "BF 25 8E", 0, "KSF92QFXXXX", false},  // program B
        {&kQH21XX, "BF 26 42", 0, "", false},
        {&kQH65XX, "BF 25 8C", 0, "", false},             // nothing to do
        {&kQH23XX, "BF 25 8C", 1, "", false},             // no program for it
    };
    const Bytes ram(148, 0xA5), overlay = {0x12, 0x34};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + " " + c.id);
        const std::uint8_t hub = bootHub(*c.kind, c.id, kFromFlash);
        ASSERT_EQ(record(hub).runningFromSpi, 1);
        chip().memory().write(0x4800, ram);
        chip().memory().write(0x0844, overlay);
        std::string name = "stale";
        EXPECT_EQ(SPI_GetJEDECID(name, hub), c.result);
        EXPECT_EQ(name, c.family);
        Bytes after(148), overlayAfter(2);
        chip().memory().read(0x4800, after);
        chip().memory().read(0x0844, overlayAfter);
        EXPECT_EQ(overlayAfter, overlay);
        if (c.ramRestored) {
            EXPECT_EQ(after, ram);
        }
    }
}

TEST_F(SpiTest, RunningFromItsFlashTheHubReadsItAsItSeesIt) {
    struct Case {
        const HubKind* kind;
        const char* id;
        const char* extra;
        std::uint32_t size;
        const char* road;
    };
    const Case cases[] = {
        {&kQH9207, "EF 30 14", "", 0x20000, "RAM program, every code bank"},
        {&kQH21XX, "BF 25 8C", "", 0x12000, "code memory, then the alternate read from 0x10000"},
        {&kQH23XX, "BF 25 8D", "", 0x12000, "code memory, then the alternate read from 0x10000"},
        {&kQH65XX, "EF 30 14", "", 0x20000, "memory-mapped window"},
        {&kQH17XX, "BF 26 42", "", 0x20000, "memory-mapped window"},
        {&kQH65XXB1, "EF 30 14", "", 0x20000, "memory-mapped window"},
        {&kQH65XXB1, "EF 30 14", "memory.0xBF800C00 = 01\n", 0x20000, "pass-through"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + " " + c.road);
        // Bytes in every code bank, the signature sectors of both generations among them.
        const std::uint8_t hub = bootHub(*c.kind, c.id,
                                         std::string(kFromFlash) + c.extra +
                                             "spi.0x0 = 5A\nspi.0x8001 = 77\nspi.0xF000 = A5\nspi.0x10000 = 01 02 03\n"
                                             "spi.0x18001 = 04 05\nspi.0x1F000 = A5\nspi.0x1FFFF = 06\n");
        ASSERT_EQ(record(hub).runningFromSpi, 1);
        Bytes read(c.size + 0x400, 0xCC);
        usb().clearTransferLog();
        ASSERT_EQ(ReadSPIRange(hub, read.data(), 0, c.size - 1), 1) << std::hex << record(hub).lastError;
        read.resize(c.size);
        EXPECT_EQ(read, flash(0, c.size));
        EXPECT_EQ(read[0x10002], 0x03);
        EXPECT_EQ(requests(0x60).empty(), std::string_view(c.road) != "pass-through");
    }
}

TEST_F(SpiTest, ARamProgramThatDoesNotRunFailsWhatItRanFor) {
    // What an earlier run left in RAM must not pass for this run's answer.
    const auto runFails = [] {
        usb().failTransfers(sim::TransferStatus::Stall, 1,
                            [](const sim::UsbNode&, const sim::SetupPacket& s) { return s.bRequest == 0x05; });
    };
    for (const HubKind* kind : {&kQH9207, &kQH21XX}) {
        SCOPED_TRACE(kind->family);
        const std::uint8_t hub = bootHub(*kind, "EF 30 14", kFromFlash);
        chip().memory().write(0x2410, Bytes{0xFF, 0xBF, 0x25, 0x8C});
        runFails();
        std::string name = "stale";
        EXPECT_EQ(SPI_GetJEDECID(name, hub), 0x100Eu);
        EXPECT_EQ(name, "");
    }
    const std::uint8_t hub = bootHub(kQH9207, "EF 30 14", kFromFlash);
    chip().memory().write(0x4C00, Bytes(1024, 0x77));
    runFails();
    std::filesystem::remove("dump.bin");
    std::string path = "dump.bin";
    EXPECT_EQ(g_hubServices.read_memory(hub, 0, 0x10800, path), 0);
    EXPECT_EQ(record(hub).lastError, 0x100Eu);
    EXPECT_FALSE(std::filesystem::exists("dump.bin"));
}

}  // namespace
}  // namespace spi_test
