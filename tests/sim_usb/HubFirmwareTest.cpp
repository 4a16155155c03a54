// The vendor requests a hub's controller function answers, generation by generation.

#include <gtest/gtest.h>

#include "HubFixtures.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The firmware revision comes low byte first, so 0x0231 reads 0x31 0x02, and the device revision
// 0xB1 follows. A host that asks for fewer than the six bytes gets that many instead of a stall.
TEST(HubFirmware, HubInformationNamesRevisionsGenerationAndFeatureFlag) {
    auto hub = makeHub({.family = "QH65XX", .sku = "QH6512", .revision = 0xB1, .spiBoot = true, .firmwareRevision = 0x0231});
    Host host{*hub};
    Bytes info(6);
    ASSERT_EQ(host.in(0x09, 0, 0, info).length, 6u);
    EXPECT_EQ(info, (Bytes{0x31, 0x02, 0xB1, 0x06, 0x00, 0x01}));
    Bytes shortBuffer(4);
    EXPECT_EQ(host.in(0x09, 0, 0, shortBuffer).length, 4u);
}

// The index word carries the upper half of the address. On a 16-bit hub index 1 means 0x13006,
// which lies outside its space, and a two-byte read at 0xFFFF is refused whole instead of being
// cut to one byte.
TEST(HubFirmware, MemoryAnswersBothRecipientsAndTheWholeAddressSpace) {
    auto xdata = makeHub({.family = "QH21XX", .sku = "QH2166"});
    Host h16{*xdata};
    h16.write(0x3006, {0x80, 0x08});
    Bytes b(2);
    EXPECT_EQ(h16.in(0x04, 0x3006, 0, b).status, TransferStatus::Ok);  // interface recipient
    EXPECT_EQ(b, (Bytes{0x80, 0x08}));
    EXPECT_EQ(h16.in(0x04, 0x3006, 1, b).status, TransferStatus::Stall);  // beyond XDATA
    EXPECT_EQ(h16.in(0x04, 0xFFFF, 0, b).status, TransferStatus::Stall);

    auto space32 = makeHub({.family = "QH17XX", .sku = "QH1727"});
    Host h32{*space32};
    // The address splits into value 0x3204 and index 0xBFD2. The third byte read back was not
    // written and is zero.
    h32.write(0xBFD23204, {0x12, 0x34});
    EXPECT_EQ(h32.read(0xBFD23204, 3), (Bytes{0x12, 0x34, 0x00}));
    EXPECT_EQ(h32.out(0x04, 0x3204, 0xBFD2, {0x99}, true).status, TransferStatus::Stall);  // not this generation's write
}

// Request 0x00 programs and 0x01 reads, with the offset in the value word. New data is ORed into
// the cells: 0xF0 | 0x0F = 0xFF in the first byte, and 0x0F | 0x00 = 0x0F in the second.
TEST(HubFirmware, OtpIsErasedToZeroAndProgrammingOnlySetsBits) {
    auto hub = makeHub({.family = "QH9207", .sku = "QH9207"});
    Host host{*hub};
    Bytes b(4);
    ASSERT_EQ(host.in(0x01, 0x100, 0, b).status, TransferStatus::Ok);
    EXPECT_EQ(b, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(host.out(0x00, 0x100, 0, {0xF0, 0x0F}).status, TransferStatus::Ok);
    EXPECT_EQ(host.out(0x00, 0x100, 0, {0x0F, 0x00}).status, TransferStatus::Ok);  // clearing 0x0F is lost
    ASSERT_EQ(host.in(0x01, 0x100, 0, b).status, TransferStatus::Ok);
    EXPECT_EQ(b, (Bytes{0xFF, 0x0F, 0, 0}));
}

// Two limits apply separately. A piece may have up to 1024 bytes, and it must end inside the area:
// 0x400 + 1024 = 0x800 just fits, while two bytes at 0x7FF would end at 0x801.
TEST(HubFirmware, OtpRequestsStayInsideTheAreaAndTheirPieceLimit) {
    auto hub = makeHub({.family = "QH9207", .sku = "QH9207"});  // 2 KB
    Host host{*hub};
    Bytes piece(1024), tooLong(1025), lastByte(1), beyond(2);
    EXPECT_EQ(host.in(0x01, 0x400, 0, piece).status, TransferStatus::Ok);
    EXPECT_EQ(host.in(0x01, 0, 0, tooLong).status, TransferStatus::Stall);
    EXPECT_EQ(host.out(0x00, 0, 0, tooLong).status, TransferStatus::Stall);
    EXPECT_EQ(host.in(0x01, 0x7FF, 0, lastByte).status, TransferStatus::Ok);
    EXPECT_EQ(host.in(0x01, 0x7FF, 0, beyond).status, TransferStatus::Stall);
    EXPECT_EQ(host.out(0x00, 0x7FF, 0, beyond).status, TransferStatus::Stall);
}

// The word is stored high byte first, so bit 15 is the 0x80 of its first byte. The lock takes
// effect at boot, not when it is programmed, which is why the test writes to 0x100 on both sides
// of a boot.
TEST(HubFirmware, TheLockBitOfTheIndexWordRefusesEveryLaterOtpProgramming) {
    const struct {
        const char* family;
        const char* sku;
        std::uint16_t word;  // the index word's place: two below the first block
        bool lockStep;
    } cases[] = {
        {"QH21XX", "QH2166", 0, true},
        {"QH17XX", "QH1727", 0x10, true},
        {"QH65XX", "QH6512", 0, true},
        {"QH23XX", "QH2371", 5, false},  // no lock step: bit 15 is only a block bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        auto hub = makeHub({.family = c.family, .sku = c.sku});
        Host host{*hub};
        EXPECT_EQ(host.out(0x00, c.word, 0, {0x80, 0x01}).status, TransferStatus::Ok);  // the lock itself
        EXPECT_EQ(host.out(0x00, 0x100, 0, {0x01}).status, TransferStatus::Ok);  // until the next boot
        hub->boot();
        EXPECT_EQ(host.out(0x00, 0x100, 0, {0x02}).status, c.lockStep ? TransferStatus::Stall : TransferStatus::Ok);
        // Without the lock the second write adds its bit, 0x01 | 0x02 = 0x03. With it, the cell
        // keeps 0x01.
        EXPECT_EQ(hub->otp().bytes()[0x100], c.lockStep ? 0x01 : 0x03);
    }
}

// The persist callback decides the answer to a programming request. When it returns false the
// request stalls and the cell keeps its old value, so the host is not told of data that a restart
// would lose. When it returns true it has been given the entire area, not just the changed byte.
TEST(HubFirmware, OtpProgrammingIsAcknowledgedOnlyOnceItIsDurable) {
    bool durable = false;
    std::vector<Bytes> saved;
    auto hub = makeHub({.family = "QH21XX", .sku = "QH2166"}, {}, [&](std::span<const std::uint8_t> b) {
        if (durable) saved.emplace_back(b.begin(), b.end());
        return durable;
    });
    Host host{*hub};
    EXPECT_EQ(host.out(0x00, 4, 0, {0x5A}).status, TransferStatus::Stall);
    EXPECT_EQ(hub->otp().bytes()[4], 0x00);
    durable = true;
    EXPECT_EQ(host.out(0x00, 4, 0, {0x5A}).status, TransferStatus::Ok);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].size(), 0x2000u);
    EXPECT_EQ(saved[0][4], 0x5A);
}

// With SPI boot and an image in the flash, the OTP requests and the boot-time configuration work
// on the 0x2000 bytes at flash address 0x10000 instead of the OTP. Offsets in the index record
// count from the start of that area, so 0x0002 means flash address 0x10002, and the first record
// slot is at 0x10000 + 0x1FF8.
TEST(HubFirmware, AfterAnSpiBootTheConfigurationAreaIsTheFlashs) {
    // A block that writes 0x55 to XDATA 0x3100, stored at the data start with its index record.
    const Bytes block = {0x80, 0x31, 0x00, 0x01, 0x55, 0xFF};
    Bytes record = {'I', 'D', 'X', 0x00, 0x00, 0x02, 0x00, 0x06};
    // Byte 3 starts at zero, so XORing the block's bytes into it leaves their checksum.
    for (std::uint8_t b : block) record[3] ^= b;
    Bytes flash(kHubSpiFlashSize, 0xFF);
    flash[0xF000] = 0x00;  // an image: its signature sector is not blank
    std::copy(block.begin(), block.end(), flash.begin() + 0x10000 + 2);
    std::copy(record.begin(), record.end(), flash.begin() + 0x10000 + 0x1FF8);
    std::vector<Bytes> saved;
    // This hub boots from ROM and serves as the contrast: it has no pseudo OTP. It also supplies
    // complete settings, which are then switched to SPI boot.
    const auto rom = makeHub({.family = "QH21XX", .sku = "QH2166"});
    EXPECT_FALSE(rom->pseudoOtp());
    HubFirmwareSettings spi = rom->settings();
    spi.spiBoot = true;
    // The register starts as 0xFF so that a cleared bit can be seen: 0xFF & ~0x04 = 0xFB.
    spi.memory.push_back({0x411D, {0xFF}});
    // The constructor is called directly because makeHub takes neither flash contents nor a
    // callback for saving them.
    auto hub = std::make_unique<HubFirmware>(*findHubGeneration("QH21XX"), spi, std::nullopt, OtpMemory::Persist{}, flash,
                                             [&](std::span<const std::uint8_t> b, std::size_t, std::size_t) {
                                                 saved.emplace_back(b.begin(), b.end());
                                                 return true;
                                             });
    Host host{*hub};
    EXPECT_TRUE(hub->pseudoOtp());
    EXPECT_EQ(hub->blocksApplied(), 1);
    EXPECT_EQ(host.read(0x3100, 1), Bytes{0x55});
    EXPECT_EQ(host.read(0x411D, 1), Bytes{0xFB});  // the OTP status bit reads clear

    // The first two bytes are still erased, and the block begins at offset 2.
    Bytes head(4);
    ASSERT_EQ(host.in(0x01, 0, 0, head).status, TransferStatus::Ok);
    EXPECT_EQ(head, (Bytes{0xFF, 0xFF, 0x80, 0x31}));
    // Flash programming clears bits, the reverse of OTP. The first byte goes 0xFF & 0xF0 = 0xF0;
    // the second becomes 0xFE and stays so, as 0xFE & 0xFF = 0xFE.
    EXPECT_EQ(host.out(0x00, 0, 0, {0xFF, 0xFE}).status, TransferStatus::Ok);
    EXPECT_EQ(host.out(0x00, 0, 0, {0xF0, 0xFF}).status, TransferStatus::Ok);  // setting bits is lost
    ASSERT_EQ(host.in(0x01, 0, 0, head).status, TransferStatus::Ok);
    EXPECT_EQ(head, (Bytes{0xF0, 0xFE, 0x80, 0x31}));
    // Both writes reach the callback, the second too, and the saved bytes are indexed by flash
    // address, not by offset in the area.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1][0x10000], 0xF0);
    EXPECT_EQ(hub->otp().bytes()[0], 0x00);  // the OTP itself untouched
    Bytes beyond(2);
    EXPECT_EQ(host.in(0x01, 0x1FFF, 0, beyond).status, TransferStatus::Stall);
    EXPECT_EQ(host.out(0x00, 0x1FFF, 0, beyond).status, TransferStatus::Stall);
}

// Request 0x0A selects which memory requests 0x03 and 0x04 reach: 0 is XDATA, 2 is code and 3 is a
// separate bank of 256 bytes. The choice lasts until the next 0x0A, so a test must go back to 0
// before it uses XDATA again.
TEST(HubFirmware, MemoryWindowsOfTheSecondGeneration) {
    auto hub = makeHub({.family = "QH21XX", .sku = "QH2166"});
    Host host{*hub};
    host.write(0x00B8, {0x11});
    ASSERT_EQ(host.out(0x0A, 3, 0).status, TransferStatus::Ok);
    Bytes b(1);
    ASSERT_EQ(host.in(0x04, 0xB8, 0, b).status, TransferStatus::Ok);
    EXPECT_EQ(b[0], 0x00);  // bank 3 is not XDATA
    EXPECT_EQ(host.out(0x03, 0xB8, 0, {0x02}).status, TransferStatus::Ok);
    // Two bytes from 0xFF would run past the bank's last byte.
    Bytes bankEnd(2);
    EXPECT_EQ(host.in(0x04, 0xFF, 0, bankEnd).status, TransferStatus::Stall);

    ASSERT_EQ(host.out(0x0A, 2, 0).status, TransferStatus::Ok);
    Bytes code(1024);
    // 0xFC00 + 0x400 = 0x10000, so this read ends exactly at the top of the code space. Writes to
    // this window stall.
    EXPECT_EQ(host.in(0x04, 0xFC00, 0, code).status, TransferStatus::Ok);
    EXPECT_EQ(host.out(0x03, 0x0000, 0, {0x00}).status, TransferStatus::Stall);
    // Request 0x65 has its own limit: 0x1C00 + 0x400 = 0x2000 is allowed, and one byte further is
    // not.
    EXPECT_EQ(host.in(0x65, 0x1C00, 0, code).status, TransferStatus::Ok);  // up to the end of the image
    EXPECT_EQ(host.in(0x65, 0x1C01, 0, code).status, TransferStatus::Stall);

    // The same address holds 0x11 in XDATA and 0x02 in bank 3, and both values outlast the
    // switching.
    ASSERT_EQ(host.out(0x0A, 0, 0).status, TransferStatus::Ok);
    EXPECT_EQ(host.read(0x00B8, 1)[0], 0x11);
    ASSERT_EQ(host.out(0x0A, 3, 0).status, TransferStatus::Ok);
    ASSERT_EQ(host.in(0x04, 0xB8, 0, b).status, TransferStatus::Ok);
    EXPECT_EQ(b[0], 0x02);
}

TEST(HubFirmware, RequestsAnsweredOnlyByTheGenerationsThatHaveThem) {
    struct Case {
        const char* family;
        const char* sku;
        std::uint8_t request;
        std::uint16_t value;
        TransferStatus expected;
    };
    // A request number alone does not decide the answer; the generation and the value count too.
    // Port roles use 0x08 on the 16-bit chips and 0x90 on the 32-bit ones, and each stalls on the
    // other kind. Request 0x05 with 0x8000 would run a program in RAM, which is empty here.
    const Case cases[] = {
        {"QH9207", "QH9207", 0x0A, 0, TransferStatus::Stall},  // no memory windows
        {"QH23XX", "QH2371", 0x0A, 2, TransferStatus::Ok},
        {"QH23XX", "QH2371", 0x0A, 3, TransferStatus::Stall},  // bank 3 is the second generation's
        {"QH65XX", "QH6512", 0x0A, 0, TransferStatus::Stall},
        {"QH21XX", "QH2166", 0x05, 0x8DFA, TransferStatus::Ok},  // OTP preparation
        {"QH21XX", "QH2166", 0x05, 0xA000, TransferStatus::Stall},
        {"QH23XX", "QH2371", 0x05, 0x8DFA, TransferStatus::Stall},
        {"QH21XX", "QH2166", 0x29, 1, TransferStatus::Stall},  // resets through 0x080A
        {"QH9207", "QH9207", 0x08, 0x0123, TransferStatus::Ok},  // port role, 16-bit chips
        {"QH23XX", "QH2371", 0x08, 0x0023, TransferStatus::Ok},  // bits 8-10 need the Vantrel bit
        {"QH9207", "QH9207", 0x90, 0x0123, TransferStatus::Stall},
        {"QH65XX", "QH6512", 0x90, 0x0133, TransferStatus::Ok},  // port role, 32-bit chips
        {"QH17XX", "QH1727", 0x08, 0x0021, TransferStatus::Stall},
        {"QH9207", "QH9207", 0x05, 0x8000, TransferStatus::Stall},  // no program loaded
        {"QH21XX", "QH2166", 0x05, 0x8000, TransferStatus::Stall},
        {"QH9207", "QH9207", 0x05, 0x8DFA, TransferStatus::Stall},
        {"QH17XX", "QH1727", 0x66, 0, TransferStatus::Stall},
    };
    for (const Case& c : cases) {
        // A new hub for each row keeps a bank selected or a role set by one row from changing the
        // next.
        auto hub = makeHub({.family = c.family, .sku = c.sku});
        EXPECT_EQ(Host{*hub}.out(c.request, c.value, 0).status, c.expected)
            << c.family << " request " << std::hex << int(c.request) << " value " << c.value;
    }
}

// The last accepted value replaces the one before it. A nonzero index or a data stage makes the
// request stall, and the stored role is then left as it was.
TEST(HubFirmware, PortRoleRequestKeepsItsValueUntilTheNextBoot) {
    for (const HubOptions& o : {HubOptions{.family = "QH23XX", .sku = "QH2371"}, HubOptions{.family = "QH17XX", .sku = "QH1727"}}) {
        auto hub = makeHub(o);
        Host host{*hub};
        const std::uint8_t request = o.family == "QH17XX" ? 0x90 : 0x08;
        EXPECT_EQ(hub->portRole(), std::nullopt);
        EXPECT_EQ(host.out(request, 0x5021, 0).status, TransferStatus::Ok);
        EXPECT_EQ(host.out(request, 0x0031, 0).status, TransferStatus::Ok);
        EXPECT_EQ(hub->portRole(), 0x0031) << o.family;
        EXPECT_EQ(host.out(request, 0x0032, 1).status, TransferStatus::Stall);
        EXPECT_EQ(host.out(request, 0x0033, 0, {0x01}).status, TransferStatus::Stall);
        EXPECT_EQ(hub->portRole(), 0x0031) << o.family;
        hub->boot();
        EXPECT_EQ(hub->portRole(), std::nullopt) << o.family;
    }
}

// The 16-bit chips reset when bit 0x40 is written to 0x080A; the 32-bit ones take that write as
// plain data and reset on request 0x29 with value 1. The handler here just counts, so the hub does
// not boot and its registers can still be read.
TEST(HubFirmware, ResetIsTriggeredByRegister080AOrRequest29) {
    for (const HubOptions& o : {HubOptions{.family = "QH9207", .sku = "QH9207"}, HubOptions{.family = "QH21XX", .sku = "QH2166"},
                                HubOptions{.family = "QH23XX", .sku = "QH2371"}}) {
        auto hub = makeHub(o);
        int resets = 0;
        hub->setResetHandler([&] { ++resets; });
        Host host{*hub};
        host.write(0x080A, {0x04});
        EXPECT_EQ(resets, 0) << o.family;
        // 0x44 is the reset bit plus the 0x04 already there. Once 0x40 has cleared itself, 0x04 is
        // left.
        host.write(0x080A, {0x44});
        EXPECT_EQ(resets, 1) << o.family;
        EXPECT_EQ(host.read(0x080A, 1)[0], 0x04) << o.family;  // the reset bit clears itself
    }
    for (const HubOptions& o : {HubOptions{.family = "QH65XX", .sku = "QH6512"}, HubOptions{.family = "QH17XX", .sku = "QH1727"}}) {
        auto hub = makeHub(o);
        int resets = 0;
        hub->setResetHandler([&] { ++resets; });
        Host host{*hub};
        host.write(0x080A, {0x40});
        EXPECT_EQ(resets, 0) << o.family;
        EXPECT_EQ(host.out(0x29, 0, 0).status, TransferStatus::Stall);
        EXPECT_EQ(host.out(0x29, 1, 0).status, TransferStatus::Ok);
        EXPECT_EQ(resets, 1) << o.family;
    }
}

// Programming the OTP does not change the running hub: the stored block is read at boot. The
// vendor ID is held low byte first, so the block's 0x34 0x12 gives 0x1234.
TEST(HubFirmware, BootAppliesTheConfigurationStoredInOtp) {
    auto hub = makeHub({.family = "QH23XX", .sku = "QH2371"});
    Host host{*hub};
    // A block setting idVendor to 0x1234, at the area's data start, and its index record.
    const Bytes block = {0x80, 0x30, 0x00, 0x02, 0x34, 0x12, 0xFF};
    std::uint8_t x = 0;
    for (auto b : block) x ^= b;
    ASSERT_EQ(host.out(0x00, 7, 0, block).status, TransferStatus::Ok);
    ASSERT_EQ(host.out(0x00, 0x1FF8, 0, {'I', 'D', 'X', x, 0x00, 0x07, 0x00, 0x07}).status, TransferStatus::Ok);
    // These bytes must be gone after the boot, which restores the memory before it applies the
    // block. If it did not, old writes would mix with the stored configuration.
    host.write(0x3004, {0x99, 0x99});
    EXPECT_EQ(hub->hubIdentity().vendor, 0x0424);  // stored, not yet applied

    hub->boot();
    EXPECT_EQ(hub->blocksApplied(), 1);
    EXPECT_EQ(hub->hubIdentity(), (UsbIdentity{0x1234, 0x2734, 0x0100}));  // memory back to power-on, then the block
}

// The factory contents are used when no stored image is passed in. A stored image is taken as it
// is, so its byte 0 stays 0x00 and does not get the factory's 0x80 | 0x10 = 0x90.
TEST(HubFirmware, FactoryOtpOrWhatAPreviousRunLeft) {
    auto fresh = makeHub({.family = "QH17XX", .sku = "QH1729", .revision = 0xA0});
    EXPECT_EQ(fresh->otp().bytes()[0], 0x80 | 2 << 3);  // the identification word of the part
    Bytes stored(0x2000, 0x00);
    stored[0x100] = 0x42;
    auto programmed = makeHub({.family = "QH17XX", .sku = "QH1729", .revision = 0xA0}, stored);
    EXPECT_EQ(programmed->otp().bytes()[0x100], 0x42);
    EXPECT_EQ(programmed->otp().bytes()[0], 0x00);
}

}  // namespace
}  // namespace sim::test
