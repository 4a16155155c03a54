// The SPI NOR flash core: what a programmer must do before a program or erase sticks, and what
// each command changes.

#include <gtest/gtest.h>

#include <vector>

#include "sim/usb/SpiNorFlash.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two 64 KB blocks, so a block erase and a chip erase differ.
constexpr SpiNorFlashPart kPart{.jedecId = {0x12, 0x34, 0x56}, .kind = SpiFlashClass::Generic, .size = 0x20000,
                                .pageProgramTime = 1 * kMillisecond, .sectorEraseTime = 40 * kMillisecond,
                                .blockEraseTime = 400 * kMillisecond, .chipEraseTime = 800 * kMillisecond,
                                .statusWriteTime = 10 * kMillisecond, .protectionBits = 0x1C, .protectedAtPowerOn = true};

class SpiNorFlashTest : public ::testing::Test {
protected:
    void SetUp() override { clock().reset(); }

    void send(Bytes out) { flash.transaction(out, {}); }
    Bytes read(std::uint32_t address, std::size_t n, std::uint8_t opcode = 0x03) {
        Bytes out{opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address)};
        if (opcode == 0x0B) out.push_back(0);  // the dummy byte
        Bytes in(n);
        flash.transaction(out, in);
        return in;
    }
    std::uint8_t status() {
        Bytes in(1);
        flash.transaction(Bytes{0x05}, in);
        return in[0];
    }
    void unprotect() {
        send({0x06});
        send({0x01, 0x00});
        clock().advance(kPart.statusWriteTime);
    }
    void program(std::uint32_t address, Bytes data) {
        send({0x06});
        Bytes out{0x02, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address)};
        out.insert(out.end(), data.begin(), data.end());
        send(out);
        clock().advance(kPart.pageProgramTime);
    }

    SpiNorFlash flash{kPart, {}, {}};
};

TEST_F(SpiNorFlashTest, NothingIsWrittenUntilTheProtectionIsClearedAndTheLatchSet) {
    EXPECT_EQ(status(), 0x1C);  // protected from power-on
    program(0x100, {0x00});
    EXPECT_EQ(read(0x100, 1), Bytes{0xFF});

    send({0x01, 0x00});  // a status write without the latch is ignored too
    EXPECT_EQ(status(), 0x1C);
    unprotect();
    EXPECT_EQ(status(), 0x00);

    send({0x02, 0x00, 0x01, 0x00, 0x00});  // no write enable
    EXPECT_EQ(read(0x100, 1), Bytes{0xFF});
    program(0x100, {0x00});
    EXPECT_EQ(read(0x100, 1), Bytes{0x00});
    EXPECT_EQ(status() & SpiNorFlash::kWriteEnableLatch, 0);  // each program uses the latch up

    flash.powerOn();
    EXPECT_EQ(status(), 0x1C);
}

TEST_F(SpiNorFlashTest, AProgramOnlyClearsBitsAndWrapsWithinItsPage) {
    unprotect();
    program(0x1FE, {0xF0, 0x0F, 0x3C, 0xC3});
    EXPECT_EQ(read(0x1FE, 2), (Bytes{0xF0, 0x0F}));
    EXPECT_EQ(read(0x100, 2), (Bytes{0x3C, 0xC3}));  // the page's start, not the next page
    EXPECT_EQ(read(0x200, 1), Bytes{0xFF});
    program(0x1FE, {0x0F});
    EXPECT_EQ(read(0x1FE, 1, 0x0B), Bytes{0x00});
}

TEST_F(SpiNorFlashTest, BusyWhileWorkingAndDeafToAllButTheStatusRead) {
    unprotect();
    send({0x06});
    send({0x02, 0x00, 0x00, 0x10, 0x00});
    EXPECT_EQ(status() & SpiNorFlash::kBusy, SpiNorFlash::kBusy);
    send({0x06});
    EXPECT_EQ(status() & SpiNorFlash::kWriteEnableLatch, 0);
    Bytes id(3);
    flash.transaction(Bytes{0x9F}, id);
    EXPECT_EQ(id, (Bytes{0xFF, 0xFF, 0xFF}));
    clock().advance(kPart.pageProgramTime);
    EXPECT_EQ(status(), 0x00);
    flash.transaction(Bytes{0x9F}, id);
    EXPECT_EQ(id, (Bytes{0x12, 0x34, 0x56}));
    EXPECT_EQ(read(0x10, 1), Bytes{0x00});
}

TEST_F(SpiNorFlashTest, EachEraseSetsItsWholeAreaToFF) {
    const struct {
        std::uint8_t opcode;
        std::uint32_t address;
        std::uint32_t first, size;  // of the erased area
        Nanos time;
    } cases[] = {
        {0x20, 0x11234, 0x11000, 0x1000, kPart.sectorEraseTime},
        {0xD7, 0x00FFF, 0x00000, 0x1000, kPart.sectorEraseTime},
        {0xD8, 0x1FFFF, 0x10000, 0x10000, kPart.blockEraseTime},
        {0xC7, 0x00000, 0x00000, 0x20000, kPart.chipEraseTime},
        {0x60, 0x00000, 0x00000, 0x20000, kPart.chipEraseTime},
    };
    for (const auto& c : cases) {
        flash = SpiNorFlash(kPart, Bytes(kPart.size, 0x00), {});
        unprotect();
        send({0x06});
        send({c.opcode, static_cast<std::uint8_t>(c.address >> 16), static_cast<std::uint8_t>(c.address >> 8),
              static_cast<std::uint8_t>(c.address)});
        clock().advance(c.time - 1);
        EXPECT_EQ(status() & SpiNorFlash::kBusy, SpiNorFlash::kBusy) << int{c.opcode};
        clock().advance(1);
        EXPECT_EQ(status() & SpiNorFlash::kBusy, 0) << int{c.opcode};
        const auto bytes = flash.bytes();
        for (std::uint32_t a : {c.first, c.first + c.size - 1}) EXPECT_EQ(bytes[a], 0xFF) << int{c.opcode} << " " << a;
        if (c.first > 0) {
            EXPECT_EQ(bytes[c.first - 1], 0x00) << int{c.opcode};
        }
        if (c.first + c.size < kPart.size) {
            EXPECT_EQ(bytes[c.first + c.size], 0x00) << int{c.opcode};
        }
    }
}

TEST_F(SpiNorFlashTest, AChangeThatCannotBeMadeDurableIsLost) {
    bool durable = true;
    std::vector<Bytes> stored;
    flash = SpiNorFlash(kPart, {}, [&](std::span<const std::uint8_t> b, std::size_t, std::size_t) {
        if (durable) stored.emplace_back(b.begin(), b.end());
        return durable;
    });
    unprotect();
    program(0, {0x55});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][0], 0x55);
    durable = false;
    program(1, {0x66});
    EXPECT_EQ(read(0, 2), (Bytes{0x55, 0xFF}));
}

// The cells as delivered are laid out only when something needs them all: single cells are
// read without it, and the first change or whole view lays every cell out once.
TEST(SpiFlashStoreTest, DeliveredCellsAreLaidOutOnlyWhenAllAreNeeded) {
    std::size_t delivered = 0;  // cells the store asked for
    SpiFlashStore store(std::nullopt, {}, 0x10000, [&](std::size_t offset, std::span<std::uint8_t> out) {
        delivered += out.size();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = offset + i == 0x1234 ? 0x5A : 0xFF;
    });
    EXPECT_EQ(store.size(), 0x10000u);
    EXPECT_EQ(store.byte(0x1234), 0x5A);
    EXPECT_EQ(store.byte(0x1235), 0xFF);
    EXPECT_EQ(delivered, 2u);
    ASSERT_TRUE(store.program(0x10, Bytes{0x0F}));
    EXPECT_EQ(delivered, 2u + 0x10000u);
    EXPECT_EQ(store.bytes()[0x1234], 0x5A);
    EXPECT_EQ(store.byte(0x10), 0x0F);
    EXPECT_EQ(delivered, 2u + 0x10000u);
    // Without a delivery the store is erased; what a previous run left is taken as it is.
    const SpiFlashStore erased(std::nullopt, {}, 16);
    EXPECT_EQ(Bytes(erased.bytes().begin(), erased.bytes().end()), Bytes(16, 0xFF));
    EXPECT_EQ(SpiFlashStore(Bytes{1, 2, 3}, {}).byte(2), 3);
}

}  // namespace
}  // namespace sim
