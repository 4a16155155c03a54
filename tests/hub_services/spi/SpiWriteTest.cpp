// Writing firmware images into the flash beside a hub, from ROM and from the flash itself, and
// checking each against the part's cells.

#include <gtest/gtest.h>

#include "tests/hub_services/spi/SpiFixture.h"

namespace spi_test {
namespace {

struct WriteCase {
    const HubKind* kind;
    const char* id;
    std::size_t size;
};

std::string traceOf(const WriteCase& c) {
    return std::string(c.kind->family) + (c.kind->revision ? c.kind->revision : "") + " " + c.id;
}

TEST_F(SpiTest, FirmwareFilesLandInTheFlashOfEveryFamilyAndClass) {
    const WriteCase cases[] = {
        {&kQH9207, "EF 30 14", 0x10000},   // script B, pages
        {&kQH21XX, "BF 26 42", 0x10000},   // script A
        {&kQH23XX, "BF 25 8D", 0x10000},   // auto-address-increment words
        {&kQH21XX, "C2 20 16", 0xFFFF},    // a part in no table: generic
        {&kQH65XX, "EF 30 14", 0x20000},   // pages, status polled
        {&kQH65XXB1, "BF 26 41", 0x20000}, // quad, the hub waits
        {&kQH17XX, "BF 26 42", 0x40000},   // quad, the hub waits
        {&kQH17XXA0, "BF 25 49", 0x40000}, // auto-address-increment through the hub
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(traceOf(c));
        const std::uint8_t hub = bootHub(*c.kind, c.id);
        const Bytes image = pattern(c.size);
        EXPECT_EQ(g_hubServices.program_spi_file(hub, 3000, 0, writeFile("fw.bin", image)), 1);
        EXPECT_EQ(record(hub).lastError, 0u);
        EXPECT_EQ(flash(0, c.size), image);
        EXPECT_FALSE(chip().spiPassThrough());
    }
}

}  // namespace
}  // namespace spi_test
