// Reading the flash back: ranges through the pass-through, and dumps of every family checked
// against the part's cells.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

// Binary mode keeps bytes that look like line ends. A file that can't be opened gives an empty
// result, which then fails the comparison with the expected contents.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts `bytes` into the part's cells as a factory would.
void preload(sim::HubFirmware& hub, std::size_t at, const Bytes& bytes) {
    ASSERT_TRUE(hub.flash().store().program(at, bytes));
}

TEST_F(SpiTest, DumpsOfEveryFamilyHoldTheFlash) {
    struct Case {
        const HubKind* kind;
        const char* id;
        std::uint32_t size;  // the family's merged image
    };
    const Case cases[] = {
        {&kQH9207, "EF 30 14", 0x10800}, {&kQH21XX, "BF 26 42", 0x12000},
        {&kQH23XX, "BF 25 8C", 0x12000}, {&kQH65XX, "EF 30 14", 0x42000},
        {&kQH65XXB1, "BF 26 41", 0x42000}, {&kQH17XX, "BF 26 42", 0x42000},
        {&kQH17XXA0, "EF 30 14", 0x42000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind->family) + (c.kind->revision ? c.kind->revision : "") + " " + c.id);
        const std::uint8_t hub = bootHub(*c.kind, c.id);
        // The pattern runs 0x1000 bytes past the image, so for a size of 0x10800 it fills 0x11800
        // cells. The dump must stop at the image size, and the later check of the cells also
        // covers those behind it.
        const Bytes contents = pattern(c.size + 0x1000, 3);
        preload(chip(), 0, contents);
        std::string path = "dump.bin";
        ASSERT_EQ(g_hubServices.read_memory(hub, 0, c.size, path), 1) << record(hub).lastError;
        EXPECT_EQ(readFile(path), Bytes(contents.begin(), contents.begin() + c.size));
        EXPECT_FALSE(chip().spiPassThrough());
        EXPECT_EQ(flash(0, contents.size()), contents);  // reading changes nothing
    }
    // Running from the flash (its factory image) the hub reads it as it sees it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("from flash ") + c.kind->family + (c.kind->revision ? c.kind->revision : ""));
        const std::uint8_t hub = bootHub(*c.kind, c.id, "spi_boot = yes\nspi.0xF000 = 01\nspi.0x1F000 = 01\n");
        ASSERT_EQ(record(hub).runningFromSpi, 1);
        preload(chip(), 0, pattern(c.size + 0x1000, 4));
        std::string path = "dump.bin";
        ASSERT_EQ(g_hubServices.read_memory(hub, 0, c.size, path), 1) << record(hub).lastError;
        // The expected bytes are taken from the cells after the preload, not from the pattern, so
        // the check holds whatever the cells contained before.
        EXPECT_EQ(readFile(path), flash(0, c.size));
    }
}

TEST_F(SpiTest, PassThroughReadsWholePieces) {
    const std::uint8_t hub = bootHub(kQH21XX, "EF 30 14");
    const Bytes contents = pattern(0x1000, 5);
    preload(chip(), 0, contents);
    Bytes buffer(1024, 0xCC);
    // The range 0x200 to 0x264 covers 100 bytes, but a whole piece of 512 is stored, cells 0x200
    // to 0x3FF. A caller's buffer needs room for the rounded-up size, not just for the range asked
    // for.
    ASSERT_EQ(ReadSPIRange(hub, buffer.data(), 0x200, 0x264), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), Bytes(contents.begin() + 0x200, contents.begin() + 0x400));
    EXPECT_EQ(buffer[512], 0xCC);
    // An end below the start is refused with error 2.
    EXPECT_EQ(ReadSPIRange(hub, buffer.data(), 0x300, 0x200), 0);
    EXPECT_EQ(record(hub).lastError, 2u);
}

TEST_F(SpiTest, APiecesDumpIsWholeOrNothing) {
    std::uint8_t hub = bootHub(kQH9207, "EF 30 14");
    std::string path = "one.bin";
    // A range of one byte returns 1 and creates the file, but no byte is written to it.
    ASSERT_EQ(g_hubServices.read_memory(hub, 0, 1, path), 1);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    hub = bootHub(kQH9207, "EF 30 14");
    std::size_t reads = 0;
    // The counter stands last in the condition, so it counts only the matching reads of more than
    // 100 bytes. The twentieth of them stalls, which puts the failure in the middle of the dump,
    // when earlier pieces have already been read.
    usb().failTransfers(sim::TransferStatus::Stall, 1, [&reads](const sim::UsbNode&, const sim::SetupPacket& s) {
        return s.bRequest == 0x04 && s.wValue == 0x4A10 && s.wLength > 100 && ++reads == 20;
    });
    path = "failed.bin";
    EXPECT_EQ(g_hubServices.read_memory(hub, 0, 0x10800, path), 0);
    EXPECT_EQ(record(hub).lastError, 0x1003u);
    // No partial file may remain after the failure, and the hub must be out of pass-through again.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(chip().spiPassThrough());
}

}  // namespace
}  // namespace spi_test
