// Programs in a 16-bit hub's RAM: which loaded bytes, overlay and run address the firmware takes,
// and what each known program does to the flash and the hub's memory.

#include <gtest/gtest.h>

#include "hub/ramprograms/RamPrograms.h"
#include "tests/sim_usb/HubFixtures.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a test its own copy of a program, which it can load or alter by a byte.
template <typename Program>
Bytes bytesOf(const Program& p) {
    return Bytes(p.begin(), p.end());
}

// The two bytes written to 0x0844 before a run; each name ends in the run address they belong to.
const Bytes kOverlay8000 = {0x10, 0x02}, kOverlayF400 = {0x5E, 0x82}, kOverlayA000 = {0x14, 0x02};

// Program and overlay must be in place before request 0x05, because the firmware judges both when
// it is told to run. The result is that of the run alone; a load that fails is reported by
// Host::write.
TransferResult run(Host& host, const Bytes& program, const Bytes& overlay, std::uint16_t at) {
    host.write(0x4800, program);
    host.write(0x0844, overlay);
    return host.out(0x05, at, 0);
}

class HubRamPrograms : public ::testing::Test {
protected:
    // The simulated clock is shared by the tests, so each one starts it afresh.
    void SetUp() override { clock().reset(); }
};

// A run succeeds when four things agree: the loaded bytes, the overlay, the run address and the
// generation. The rows change one of them at a time from a combination that works, and a mismatch
// stalls.
TEST_F(HubRamPrograms, RunOnlyKnownBytesThroughTheirOverlayOnTheirGeneration) {
    Bytes almostA = bytesOf(ram_program::ProgramA());
    // One flipped bit in the middle is enough, so the match covers the contents and not just the
    // start of the program.
    almostA[100] ^= 0x01;
    Bytes almostB = bytesOf(ram_program::ProgramB());
    almostB[0] = 0x91;
    Bytes almostInvalidation = bytesOf(ram_program::QH9207InvalidateProgram());
    // The other two altered copies differ near the start or the middle; this one differs far into
    // the program.
    almostInvalidation[473] = 0x04;  // its last jump elsewhere
    const struct Case {
        const char* what;
        const char* family;
        const char* sku;
        Bytes program;
        Bytes overlay;
        std::uint16_t at;
        TransferStatus expected;
    } cases[] = {
        {"A", "QH9207", "QH9207", bytesOf(ram_program::ProgramA()), kOverlay8000, 0x8000, TransferStatus::Ok},
        {"A, overlay of another address", "QH9207", "QH9207", bytesOf(ram_program::ProgramA()), kOverlayA000, 0x8000, TransferStatus::Stall},
        {"A, run at another address", "QH9207", "QH9207", bytesOf(ram_program::ProgramA()), kOverlay8000, 0xA000, TransferStatus::Stall},
        {"A, one bit changed", "QH9207", "QH9207", almostA, kOverlay8000, 0x8000, TransferStatus::Stall},
        {"nothing loaded", "QH9207", "QH9207", Bytes(148, 0x00), kOverlay8000, 0x8000, TransferStatus::Stall},
        {"read program", "QH9207", "QH9207", bytesOf(ram_program::ReadProgram()), kOverlay8000, 0x8000, TransferStatus::Ok},
        {"invalidation", "QH9207", "QH9207", bytesOf(ram_program::QH9207InvalidateProgram()), kOverlay8000, 0x8000, TransferStatus::Ok},
        {"I2C clock", "QH9207", "QH9207", bytesOf(ram_program::I2cClockFragment(0x9C)), kOverlayA000, 0xA000, TransferStatus::Ok},
        {"I2C clock, overlay of 0x8000", "QH9207", "QH9207", bytesOf(ram_program::I2cClockFragment(0x9C)), kOverlay8000, 0xA000, TransferStatus::Stall},
        {"B on the first generation", "QH9207", "QH9207", bytesOf(ram_program::ProgramB()), kOverlayF400, 0xF400, TransferStatus::Stall},
        {"B", "QH21XX", "QH2166", bytesOf(ram_program::ProgramB()), kOverlayF400, 0xF400, TransferStatus::Ok},
        {"B, one byte changed", "QH21XX", "QH2166", almostB, kOverlayF400, 0xF400, TransferStatus::Stall},
        {"invalidation, one byte changed", "QH9207", "QH9207", almostInvalidation, kOverlay8000, 0x8000, TransferStatus::Stall},
        {"A on the second generation", "QH21XX", "QH2166", bytesOf(ram_program::ProgramA()), kOverlay8000, 0x8000, TransferStatus::Stall},
        {"B on QH23XX", "QH23XX", "QH2378", bytesOf(ram_program::ProgramB()), kOverlayF400, 0xF400, TransferStatus::Stall},
    };
    for (const Case& c : cases) {
        // Each row gets a new hub, so a program left in RAM by an earlier row cannot make a later
        // one pass.
        auto hub = hubWith({.family = c.family, .sku = c.sku});
        Host host{*hub};
        EXPECT_EQ(run(host, c.program, c.overlay, c.at).status, c.expected) << c.what;
    }
}

// The programs copy the ID as the part gives it, even for a part the model does not know. With no
// part fitted the three bytes read zero, and the run still succeeds.
TEST_F(HubRamPrograms, ProgramsAAndBLeaveTheJedecIdAt0x2411) {
    const struct Case {
        const char* family;
        const char* sku;
        std::optional<Id> part;
        Bytes id;
    } cases[] = {
        {"QH9207", "QH9207", Id{0xEF, 0x30, 0x14}, {0xEF, 0x30, 0x14}},
        {"QH9207", "QH9207", Id{0xBF, 0x25, 0x8C}, {0xBF, 0x25, 0x8C}},
        {"QH9207", "QH9207", Id{0x12, 0x34, 0x56}, {0x12, 0x34, 0x56}},  // no row: answers its ID
        {"QH9207", "QH9207", std::nullopt, {0x00, 0x00, 0x00}},
        {"QH21XX", "QH2166", Id{0xBF, 0x25, 0x8C}, {0xBF, 0x25, 0x8C}},
        {"QH21XX", "QH2166", std::nullopt, {0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        auto hub = hubWith({.family = c.family, .sku = c.sku}, c.part);
        Host host{*hub};
        // Bits 0 and 2 are set beforehand. The program must give back 0x01: bit 2 cleared and bit
        // 0 untouched.
        host.write(0x080A, {0x05});
        const bool isA = std::string_view(c.family) == "QH9207";
        const TransferResult r = isA ? run(host, bytesOf(ram_program::ProgramA()), kOverlay8000, 0x8000)
                                     : run(host, bytesOf(ram_program::ProgramB()), kOverlayF400, 0xF400);
        ASSERT_EQ(r.status, TransferStatus::Ok) << c.family;
        EXPECT_EQ(host.read(0x2411, 3), c.id) << c.family << " " << c.part.has_value();
        EXPECT_EQ(host.read(0x080A, 1)[0], 0x01) << "bit 2 pulsed and left clear";
        // Program A also leaves the part's write enable latch set, which can be checked only when
        // a part is fitted.
        if (isA && c.part) {
            EXPECT_EQ(hub->flash().status() & SpiNorFlash::kWriteEnableLatch, SpiNorFlash::kWriteEnableLatch);
        }
    }
}

TEST_F(HubRamPrograms, TheInvalidationErasesOnlyTheSignatureSectorAndWaitsForIt) {
    for (const Id part : {Id{0xEF, 0x30, 0x14}, Id{0xBF, 0x25, 0x8C}, Id{0x1F, 0x45, 0x01}}) {
        // Zero bytes lie on both sides of each end of the sector, 0xF000 to 0xFFFF. An erase that
        // reaches too far would turn 0xEFFF or 0x10000 into 0xFF, and one that stops short would
        // leave a zero at 0xF000 or 0xFFFF.
        auto hub = hubWith({.family = "QH9207", .sku = "QH9207", .spiBoot = true}, part, false,
                           {{0xEFFF, {0x00, 0x00}}, {0xFFFF, {0x00, 0x00}}});
        Host host{*hub};
        // Taken before the run, so the difference shows that the program waited on the simulated
        // clock for at least the part's erase time.
        const Nanos start = clock().now();
        ASSERT_EQ(run(host, bytesOf(ram_program::QH9207InvalidateProgram()), kOverlay8000, 0x8000).status, TransferStatus::Ok);
        EXPECT_GE(clock().now() - start, hub->flash().part().sectorEraseTime);
        const auto cells = hub->flash().bytes();
        EXPECT_EQ(Bytes(cells.begin() + 0xEFFF, cells.begin() + 0xF002), (Bytes{0x00, 0xFF, 0xFF}));
        EXPECT_EQ(Bytes(cells.begin() + 0xFFFF, cells.begin() + 0x10001), (Bytes{0xFF, 0x00}));
        EXPECT_EQ(hub->flash().status() & 0x3F, 0x00) << "unprotected, latch used, ready";
    }
    // A part that hangs in its erase: the request stalls and the cells stay.
    auto hub = hubWith({.family = "QH9207", .sku = "QH9207"}, Id{0xEF, 0x30, 0x14}, true, {{0xF000, {0x00}}});
    Host host{*hub};
    EXPECT_EQ(run(host, bytesOf(ram_program::QH9207InvalidateProgram()), kOverlay8000, 0x8000).status, TransferStatus::Stall);
    EXPECT_EQ(hub->flash().bytes()[0xF000], 0x00);
    // Program A waits for the part before it reads the ID: it stalls too.
    EXPECT_EQ(run(host, bytesOf(ram_program::ProgramA()), kOverlay8000, 0x8000).status, TransferStatus::Stall);
}

TEST_F(HubRamPrograms, TheReadProgramCopiesAPieceThroughItsBank) {
    // Flash bytes that tell where they are: the 4 KB sector number and the low address byte.
    std::vector<std::pair<std::uint32_t, Bytes>> contents;
    // 0x20 sectors of 4 KB make 128 KB, four banks of 32 KB. The factor 7 gives each sector its
    // own first byte, for example 8 * 7 = 0x38 at 0x8000, so data from a wrong bank does not
    // match.
    for (std::uint32_t sector = 0; sector < 0x20; ++sector) {
        Bytes b(0x1000);
        for (std::uint32_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(sector * 7 + i);
        contents.emplace_back(sector * 0x1000, std::move(b));
    }
    auto hub = hubWith({.family = "QH9207", .sku = "QH9207", .spiBoot = true}, Id{0xEF, 0x30, 0x14}, false, contents);
    Host host{*hub};
    // Program and overlay are loaded once and stay in RAM for all the runs below.
    host.write(0x4800, bytesOf(ram_program::ReadProgram()));
    host.write(0x0844, kOverlay8000);
    // The offset is the address within its 32 KB bank: 0x1FC00 is 0x18000 + 0x7C00. In these rows
    // the last two bank bytes are the upper part of the bank's start, 0x01 0x80 for 0x18000.
    const struct Case {
        std::uint32_t address;
        Bytes bank;  // least significant first
        std::uint32_t offset;  // what the program leaves in the block's address field
    } cases[] = {
        {0x00400, {0x98, 0x00, 0x00, 0x00}, 0x0400},
        {0x08400, {0xBA, 0x00, 0x00, 0x80}, 0x0400},
        {0x0FC00, {0xBA, 0x00, 0x00, 0x80}, 0x7C00},
        {0x10400, {0xDC, 0x00, 0x01, 0x00}, 0x0400},
        {0x1FC00, {0xFE, 0x00, 0x01, 0x80}, 0x7C00},
    };
    for (const Case& c : cases) {
        // The parameter block holds the flash address in four bytes, high byte first, then the
        // destination 0x4C00 and the length 0x0400. The four bank bytes and a final zero follow.
        Bytes block = {static_cast<std::uint8_t>(c.address >> 24), static_cast<std::uint8_t>(c.address >> 16),
                       static_cast<std::uint8_t>(c.address >> 8), static_cast<std::uint8_t>(c.address), 0x4C, 0x00, 0x04, 0x00};
        block.insert(block.end(), c.bank.begin(), c.bank.end());
        block.push_back(0x00);
        // The block is written again for each piece because the program changes it as it runs.
        host.write(0x4032, block);
        ASSERT_EQ(host.out(0x05, 0x8000, 0).status, TransferStatus::Ok) << std::hex << c.address;
        const auto flash = hub->flash().bytes();
        EXPECT_EQ(host.read(0x4C00, 1024), Bytes(flash.begin() + c.address, flash.begin() + c.address + 1024))
            << std::hex << c.address;
        // The address field now holds the offset in the bank, and the destination has moved on by
        // the length: 0x4C00 + 0x400 = 0x5000.
        EXPECT_EQ(host.read(0x4032, 6), (Bytes{0x00, 0x00, static_cast<std::uint8_t>(c.offset >> 8),
                                              static_cast<std::uint8_t>(c.offset), 0x50, 0x00}))
            << "offset in the bank, destination advanced";
    }
}

// The fragment is accepted with different reload values in it, so this program is not matched
// against one fixed set of bytes. A later run replaces the earlier value, and a boot forgets it.
TEST_F(HubRamPrograms, TheI2cClockFragmentSetsTheReloadUntilTheNextBoot) {
    auto hub = hubWith({.family = "QH9207", .sku = "QH9207"});
    Host host{*hub};
    EXPECT_EQ(hub->i2cClockReload(), std::nullopt);
    for (const std::uint8_t reload : {0xFE, 0xF6}) {
        ASSERT_EQ(run(host, bytesOf(ram_program::I2cClockFragment(reload)), kOverlayA000, 0xA000).status, TransferStatus::Ok);
        EXPECT_EQ(hub->i2cClockReload(), reload);
    }
    hub->boot();
    EXPECT_EQ(hub->i2cClockReload(), std::nullopt);
}

}  // namespace
}  // namespace sim::test
