// The flash parts a hub can carry, row by row: what each class of part takes before a program or
// erase sticks, its erase map, busy bits and quad mode, and the NOR rules every part keeps.

#include <gtest/gtest.h>

#include <vector>

#include "sim/usb/SpiNorFlash.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 3>;

// The order matters: one test compares these values with the model's class as integers, and the
// erase test uses them as an index into its list of IDs.
enum class Kind { Generic, Aai, BlockProtected };

// Every part the tools know, with what the parts' data sheets give for it (written out here, not
// taken from the model's table).
struct Row {
    Id id;
    Kind kind;
    std::uint32_t size;
    // While busy the status then shows 0x81 instead of 0x01.
    bool busyBit7 = false;
    // Whether 0x98 lifts the protection in one command. A block-protected part without it needs
    // its protection register written with zeros.
    bool unlock98 = false;
    // Number of 0xFF bytes that come ahead of the ID when it is read in quad mode.
    std::size_t quadDummies = 0;
};
const Row kRows[] = {
    {{0x1F, 0x45, 0x01}, Kind::Generic, 0x100000},
    {{0x1F, 0x46, 0x02}, Kind::Generic, 0x100000},
    {{0xEF, 0x30, 0x11}, Kind::Generic, 0x20000},
    {{0xEF, 0x30, 0x12}, Kind::Generic, 0x40000},
    {{0xEF, 0x30, 0x13}, Kind::Generic, 0x80000},
    {{0xEF, 0x30, 0x14}, Kind::Generic, 0x100000},
    {{0xBF, 0x25, 0x4B}, Kind::Generic, 0x100000},
    {{0xBF, 0x26, 0x01}, Kind::BlockProtected, 0x100000, true, false, 0},
    {{0xBF, 0x26, 0x41}, Kind::BlockProtected, 0x100000, false, true, 1},
    {{0xBF, 0x26, 0x02}, Kind::BlockProtected, 0x100000, true, true, 0},
    {{0xBF, 0x26, 0x42}, Kind::BlockProtected, 0x100000, false, true, 1},
    {{0xBF, 0x26, 0x43}, Kind::Generic, 0x100000},
    {{0xBF, 0x26, 0x51}, Kind::BlockProtected, 0x100000, false, true, 1},
    {{0xBF, 0x25, 0x8C}, Kind::Aai, 0x100000},
    {{0xBF, 0x25, 0x8E}, Kind::Aai, 0x100000},
    {{0xBF, 0x25, 0x8D}, Kind::Aai, 0x100000},
    {{0xBF, 0x25, 0x49}, Kind::Aai, 0x100000},
    {{0x1F, 0x84, 0x01}, Kind::Generic, 0x100000},
};

std::string name(const Id& id) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", id[0], id[1], id[2]);
    return text;
}

// The address goes out as 24 bits, high byte first: 0x12345 becomes 01 23 45. Bits above those are
// dropped.
Bytes withAddress(std::uint8_t opcode, std::uint32_t address, Bytes tail = {}) {
    Bytes out{opcode, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
              static_cast<std::uint8_t>(address)};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A host driving one part: every command waits until the part is ready, as a careful host does.
struct Bus {
    SpiNorFlash chip;
    // How the host drives the bus, handed over with each transaction. It is separate from the mode
    // the part itself is in, so a test can make the two disagree.
    bool quad = false;

    // Without contents the part starts erased, reading 0xFF. The empty last argument is the
    // callback that would persist changes.
    explicit Bus(const SpiNorFlashPart& part, std::optional<Bytes> contents = {}) : chip(part, std::move(contents), {}) {}

    // One bare transaction: it neither sets the write latch nor waits. Tests use it directly to
    // look at a busy part or to leave the latch out.
    Bytes send(Bytes out, std::size_t in = 0) {
        Bytes reply(in);
        chip.transaction(out, reply, quad);
        return reply;
    }
    // The maximum keeps the clock from being set back when the part has long been ready.
    void settle() { clock().advanceTo(std::max(clock().now(), chip.busyUntil())); }
    // Sets the latch, sends, then lets the clock run until the part is done. A command the part
    // ignores leaves the latch set.
    void command(Bytes out) {
        send({0x06});
        send(std::move(out));
        settle();
    }
    Bytes read(std::uint32_t address, std::size_t n) { return send(withAddress(0x03, address), n); }
    std::uint8_t status() { return send({0x05}, 1)[0]; }
    // Generic and AAI parts drop their protection through a zero status write. Block-protected
    // ones take 0x98 where they know it, otherwise 0x42 with six zero register bytes.
    void unprotect(Kind kind, bool unlock98) {
        if (kind != Kind::BlockProtected) command({0x01, 0x00});
        else if (unlock98) command({0x98});
        else command({0x42, 0, 0, 0, 0, 0, 0});
    }
};

class SpiFlashParts : public ::testing::Test {
protected:
    // The clock is shared by all tests, and the parts measure their busy time on it.
    void SetUp() override { clock().reset(); }
};

TEST_F(SpiFlashParts, EveryRowAnswersItsIdAndHasItsSizeAndClass) {
    // Together with the lookup of each row below, this catches a part added to the model without a
    // row here.
    ASSERT_EQ(spiFlashParts().size(), std::size(kRows));
    for (const Row& r : kRows) {
        const SpiNorFlashPart* part = findSpiFlashPart(r.id);
        ASSERT_NE(part, nullptr) << name(r.id);
        EXPECT_EQ(part->size, r.size) << name(r.id);
        Bus bus(*part);
        EXPECT_EQ(bus.send({0x9F}, 3), Bytes(r.id.begin(), r.id.end())) << name(r.id);
        EXPECT_EQ(static_cast<int>(part->kind), static_cast<int>(r.kind)) << name(r.id);
    }
    // An ID no row has: a 1 MB generic part answering that ID.
    const SpiNorFlashPart unknown = spiFlashPartFor({0x12, 0x34, 0x56});
    EXPECT_EQ(unknown.size, 0x100000u);
    EXPECT_EQ(unknown.kind, SpiFlashClass::Generic);
    EXPECT_EQ(Bus(unknown).send({0x9F}, 3), (Bytes{0x12, 0x34, 0x56}));
}

TEST_F(SpiFlashParts, NothingSticksUntilThePartIsUnprotectedTheWayItsClassWants) {
    for (const Row& r : kRows) {
        Bus bus(*findSpiFlashPart(r.id));
        // The same program is sent three times, so only the state of the protection can explain a
        // different outcome.
        const Bytes program = withAddress(0x02, 0x1000, {0x00});
        bus.command(program);
        bus.command(withAddress(0x20, 0x2000));  // would not show on erased cells anyway
        EXPECT_EQ(bus.read(0x1000, 1), Bytes{0xFF}) << name(r.id) << ": programmed while protected";
        // The wrong way to unprotect leaves the part protected.
        if (r.kind == Kind::BlockProtected) {
            bus.command({0x01, 0x00});
            // Only for parts without this unlock; for the others it would be the right way.
            if (!r.unlock98) bus.command({0x98});
            bus.command({0x42, 0, 0, 0, 0, 0, 1});  // a register that still protects a block
        } else {
            bus.command({0x42, 0, 0, 0, 0, 0, 0});
            bus.command({0x98});
            // The commands above each sent 0x06, so the latch is dropped first; otherwise the
            // status write would be accepted and lift the protection.
            bus.send({0x04});
            bus.send({0x01, 0x00});  // without the latch
            bus.settle();
        }
        bus.command(program);
        EXPECT_EQ(bus.read(0x1000, 1), Bytes{0xFF}) << name(r.id) << ": unprotected the wrong way";
        bus.unprotect(r.kind, r.unlock98);
        bus.command(program);
        EXPECT_EQ(bus.read(0x1000, 1), Bytes{0x00}) << name(r.id);
        // Bits 2 to 5 of the status are the protection bits on these parts, and the zero write
        // must have cleared them.
        if (r.kind != Kind::BlockProtected) {
            EXPECT_EQ(bus.status() & 0x3C, 0) << name(r.id);
        }
    }
}

TEST_F(SpiFlashParts, ProtectionIsNonVolatileOnGenericPartsAndBackAtPowerOnOnBlockProtectedOnes) {
    for (const Row& r : kRows) {
        Bus bus(*findSpiFlashPart(r.id));
        // A block-protected part shows zero here although it is protected, so its status can't be
        // used to tell.
        EXPECT_EQ(bus.status() & 0x3C, r.kind == Kind::BlockProtected ? 0x00 : 0x3C) << name(r.id);
        bus.unprotect(r.kind, r.unlock98);
        // The program after this restart sticks only where the protection stayed off: 0x5A on
        // generic and AAI parts, 0xFF on block-protected ones.
        bus.chip.powerOn();
        bus.command(withAddress(0x02, 0x10, {0x5A}));
        EXPECT_EQ(bus.read(0x10, 1), Bytes{static_cast<std::uint8_t>(r.kind == Kind::BlockProtected ? 0xFF : 0x5A)})
            << name(r.id);
    }
}

TEST_F(SpiFlashParts, PageProgramsWrapInTheirPageExceptOnAaiPartsWhichTakeOneByte) {
    for (const Row& r : kRows) {
        Bus bus(*findSpiFlashPart(r.id));
        bus.unprotect(r.kind, r.unlock98);
        // Two bytes fit before the page ends at 0x1FF; the other two land at 0x100 and 0x101. An
        // AAI part takes just the 0xF0.
        bus.command(withAddress(0x02, 0x1FE, {0xF0, 0x0F, 0x3C, 0xC3}));
        // 0xF0 with 0x3F programmed over it leaves 0x30, since a program can't turn a 0 back into
        // a 1.
        bus.command(withAddress(0x02, 0x1FE, {0x3F}));  // clears bits only
        // In the order read below: 0x1FE, 0x1FF, 0x200, 0x100, 0x101. The third byte stays 0xFF
        // because nothing may spill into the next page.
        const Bytes expected = r.kind == Kind::Aai ? Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF}
                                                   : Bytes{0x30, 0x0F, 0xFF, 0x3C, 0xC3};
        Bytes got = bus.read(0x1FE, 2);
        const Bytes pageStart = bus.read(0x100, 2);
        got.push_back(bus.read(0x200, 1)[0]);
        got.insert(got.end(), pageStart.begin(), pageStart.end());
        EXPECT_EQ(got, expected) << name(r.id);
    }
}

TEST_F(SpiFlashParts, AaiPartsProgramWordsUntilWriteDisable) {
    for (const Row& r : kRows) {
        if (r.kind != Kind::Aai) continue;
        Bus bus(*findSpiFlashPart(r.id));
        bus.unprotect(r.kind, r.unlock98);
        // The latch is set once for the whole sequence, so these steps use send() and settle()
        // instead of command(), which would send 0x06 before each word.
        bus.send({0x06});
        bus.send(withAddress(0xAD, 0x0FFD, {0x11, 0x22}));  // words start at an even address
        bus.settle();
        EXPECT_EQ(bus.status() & 0x02, 0x02) << "the latch stays while AAI runs";
        // Later words carry no address; the part goes on by itself, here at 0x0FFE.
        bus.send({0xAD, 0x33, 0x44});
        bus.settle();
        bus.send(withAddress(0x03, 0x0FFC), 2);  // not a command while AAI runs
        bus.send({0xAD, 0x55, 0x66});            // crosses into the next page
        bus.settle();
        // Ends the sequence and clears the latch, so the status must be zero and reads must work
        // again.
        bus.send({0x04});
        EXPECT_EQ(bus.status(), 0x00) << name(r.id);
        EXPECT_EQ(bus.read(0x0FFC, 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66})) << name(r.id);
        bus.send({0xAD, 0x77, 0x88});  // after the end, a word without address is nothing
        bus.settle();
        EXPECT_EQ(bus.read(0x1002, 2), (Bytes{0xFF, 0xFF})) << name(r.id);
    }
    // Generic parts do not know 0xAD.
    Bus generic(*findSpiFlashPart({0xEF, 0x30, 0x14}));
    generic.unprotect(Kind::Generic, false);
    generic.command(withAddress(0xAD, 0, {0x00, 0x00}));
    EXPECT_EQ(generic.read(0, 2), (Bytes{0xFF, 0xFF}));
}

TEST_F(SpiFlashParts, EraseMapsByClass) {
    struct Case {
        Kind kind;
        std::uint8_t opcode;
        // An address anywhere inside the block, then the start and length of the block that must
        // be erased around it.
        std::uint32_t address, first, size;
    };
    // On block-protected parts the size erased by 0xD8 depends on the address: 8 KB for the cases
    // below 0x8000, 32 KB at 0x0C000 and 64 KB at 0x1ABCD. Generic and AAI parts erase 64 KB
    // throughout.
    const Case cases[] = {
        {Kind::Generic, 0x20, 0x11234, 0x11000, 0x1000},
        {Kind::Generic, 0xD8, 0x0ABCD, 0x00000, 0x10000},
        {Kind::Generic, 0xD8, 0x2FFFF, 0x20000, 0x10000},
        {Kind::Aai, 0xD8, 0x03000, 0x00000, 0x10000},
        {Kind::BlockProtected, 0x20, 0x03456, 0x03000, 0x1000},
        {Kind::BlockProtected, 0xD8, 0x00000, 0x00000, 0x2000},
        {Kind::BlockProtected, 0xD8, 0x03FFF, 0x02000, 0x2000},
        {Kind::BlockProtected, 0xD8, 0x07000, 0x06000, 0x2000},
        {Kind::BlockProtected, 0xD8, 0x0C000, 0x08000, 0x8000},
        {Kind::BlockProtected, 0xD8, 0x1ABCD, 0x10000, 0x10000},
    };
    // One part per class, in the order of Kind.
    const Id ids[] = {{0xEF, 0x30, 0x14}, {0xBF, 0x25, 0x8C}, {0xBF, 0x26, 0x42}};
    for (const Case& c : cases) {
        const SpiNorFlashPart& part = *findSpiFlashPart(ids[static_cast<int>(c.kind)]);
        // Filled with zeros, because an erase would not show on cells that already read 0xFF.
        Bus bus(part, Bytes(part.size, 0x00));
        bus.unprotect(c.kind, true);
        bus.command(withAddress(c.opcode, c.address));
        const auto bytes = bus.chip.bytes();
        const std::string what = name(part.jedecId) + " " + std::to_string(c.opcode) + " at " + std::to_string(c.address);
        // Both ends of the block must be erased and the bytes next to it untouched, which pins
        // down its start and its length.
        EXPECT_EQ(bytes[c.first], 0xFF) << what;
        EXPECT_EQ(bytes[c.first + c.size - 1], 0xFF) << what;
        // A block at address 0 has no byte before it.
        if (c.first > 0) {
            EXPECT_EQ(bytes[c.first - 1], 0x00) << what;
        }
        EXPECT_EQ(bytes[c.first + c.size], 0x00) << what;
    }
    // Chip erase: 0x60 and 0xC7 on generic and AAI parts, 0xC7 alone on block-protected ones.
    for (const Id& id : ids) {
        for (std::uint8_t opcode : {0x60, 0xC7}) {
            const SpiNorFlashPart& part = *findSpiFlashPart(id);
            Bus bus(part, Bytes(part.size, 0x00));
            // AAI parts pass as Generic here because both are unprotected by the same status
            // write.
            bus.unprotect(part.kind == SpiFlashClass::BlockProtected ? Kind::BlockProtected : Kind::Generic, true);
            bus.command({opcode});
            const bool erased = opcode == 0xC7 || part.kind != SpiFlashClass::BlockProtected;
            // A byte far from the start, so that erasing a first sector or block would not pass
            // for a chip erase.
            EXPECT_EQ(bus.chip.bytes()[0x54321], erased ? 0xFF : 0x00) << name(id) << " " << int{opcode};
        }
    }
}

TEST_F(SpiFlashParts, BusyOnTheClockShowsInItsBitsAndOnlyTheStatusReadAnswers) {
    for (const Row& r : kRows) {
        const SpiNorFlashPart& part = *findSpiFlashPart(r.id);
        Bus bus(part);
        bus.unprotect(r.kind, r.unlock98);
        bus.send({0x06});
        // Sent without settle(), so the part is still erasing during the checks that follow.
        bus.send(withAddress(0x20, 0));
        const std::uint8_t busy = r.busyBit7 ? 0x81 : 0x01;
        EXPECT_EQ(bus.status() & 0x81, busy) << name(r.id);
        EXPECT_EQ(bus.send({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF})) << name(r.id);
        bus.send({0x06});
        // Stops one step short of the end of the erase; the next step must finish it. The mask
        // 0x83 adds the latch bit, which has to stay clear because 0x06 was sent while the part
        // was busy.
        clock().advance(part.sectorEraseTime - 1);
        EXPECT_EQ(bus.status() & 0x83, busy) << name(r.id) << ": the latch was taken while busy";
        clock().advance(1);
        EXPECT_EQ(bus.status(), 0x00) << name(r.id);
    }
}

TEST_F(SpiFlashParts, QuadModeOnBlockProtectedPartsOnly) {
    for (const Row& r : kRows) {
        Bus bus(*findSpiFlashPart(r.id));
        // Still sent in single-bit mode; the host switches to quad only afterwards.
        bus.send({0x38});
        bus.quad = true;
        if (r.kind != Kind::BlockProtected) {
            EXPECT_EQ(bus.send({0xAF}, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << name(r.id) << ": a single part is deaf";
            continue;
        }
        EXPECT_EQ(bus.send({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF})) << name(r.id);
        // With one dummy, BF 26 41 is answered as FF BF 26 41; with none, the ID comes at once.
        Bytes expected(r.quadDummies, 0xFF);
        expected.insert(expected.end(), r.id.begin(), r.id.end());
        EXPECT_EQ(bus.send({0xAF}, 3 + r.quadDummies), expected) << name(r.id);
        bus.quad = false;  // a single-bit master is not heard, but its 0xFF still ends quad mode
        EXPECT_EQ(bus.send({0x9F}, 3), (Bytes{0xFF, 0xFF, 0xFF})) << name(r.id);
        bus.send({0xFF});
        EXPECT_EQ(bus.send({0x9F}, 3), Bytes(r.id.begin(), r.id.end())) << name(r.id);
    }
}

TEST_F(SpiFlashParts, ShortCommandsAreIgnoredAddressesWrapAndNoPartReadsZero) {
    const SpiNorFlashPart& part = *findSpiFlashPart({0xEF, 0x30, 0x11});  // 128 KB
    Bus bus(part, Bytes(part.size, 0x00));
    bus.unprotect(Kind::Generic, false);
    bus.command({0x20, 0x00, 0x10});  // an address byte short
    bus.command({0x02, 0x00, 0x00, 0x00});  // no data
    EXPECT_EQ(bus.status(), 0x02) << "nothing started; the latch is still there";
    EXPECT_EQ(bus.chip.bytes()[0x1000], 0x00);
    // Sent without a new 0x06: it relies on the latch the two ignored commands left set. The part
    // is 0x20000 bytes, so 0x21000 comes down to 0x1000.
    bus.send(withAddress(0x20, 0x021000));  // 0x21000 wraps to 0x1000
    bus.settle();
    EXPECT_EQ(bus.chip.bytes()[0x1000], 0xFF);
    EXPECT_EQ(bus.read(0x01FFFF, 3), (Bytes{0x00, 0x00, 0x00}));
    // The fifth byte is the dummy a fast read needs after its address. The sector erased above
    // answers with 0xFF, which shows that the address wrapped.
    EXPECT_EQ(bus.send({0x0B, 0x02, 0x10, 0x00, 0x00}, 2), (Bytes{0xFF, 0xFF}));  // fast read, wrapped

    // An absent part reads as zeros, unlike a busy or deaf one, which reads as 0xFF.
    bus.chip.setPresent(false);
    EXPECT_EQ(bus.send({0x9F}, 3), (Bytes{0x00, 0x00, 0x00}));
    EXPECT_EQ(bus.status(), 0x00);
}

TEST_F(SpiFlashParts, FaultHooks) {
    const SpiNorFlashPart& part = *findSpiFlashPart({0xEF, 0x30, 0x14});
    Bus bus(part);
    bus.unprotect(Kind::Generic, false);
    // Two cells from 0x101 on refuse to change, so only the outer two of the four programmed bytes
    // become zero.
    bus.chip.stickCells(0x101, 2);
    bus.command(withAddress(0x02, 0x100, {0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bus.read(0x100, 4), (Bytes{0x00, 0xFF, 0xFF, 0x00}));

    bus.chip.staysBusyFromNextErase();
    bus.command(withAddress(0x02, 0x2000, {0x12}));  // programs still finish
    EXPECT_EQ(bus.status(), 0x00);
    bus.send({0x06});
    // Sent without settle(); the clock is moved on by an hour instead, and the part must still be
    // busy then.
    bus.send(withAddress(0x20, 0x2000));
    clock().advance(3600 * kSecond);
    EXPECT_EQ(bus.status() & 0x01, 0x01);
    // Power-on does not end the hang either.
    bus.chip.powerOn();
    EXPECT_EQ(bus.status() & 0x01, 0x01);
    // Looks into the chip directly, since a busy part would answer a read with 0xFF.
    EXPECT_EQ(bus.chip.bytes()[0x2000], 0x12) << "the hung erase changed nothing";
}

TEST_F(SpiFlashParts, EveryChangeIsPersistedAsTheRangeItTouched) {
    const SpiNorFlashPart& part = *findSpiFlashPart({0xEF, 0x30, 0x14});
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Records the range alone. It refers to ranges, which is declared first and so outlives the
    // chip.
    SpiNorFlash chip(part, {}, [&](std::span<const std::uint8_t>, std::size_t offset, std::size_t length) {
        ranges.emplace_back(offset, length);
        return true;
    });
    Bus bus(part);
    // Bus builds its own chip without a callback, so the recording one is moved in afterwards.
    bus.chip = std::move(chip);
    bus.unprotect(Kind::Generic, false);
    bus.command(withAddress(0x02, 0x12345, {0x00}));
    bus.command(withAddress(0x20, 0x12345));
    // One programmed byte is reported as its whole 256-byte page, and the erase as its 4 KB
    // sector. Lifting the protection adds no range.
    EXPECT_EQ(ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0x12300, 0x100}, {0x12000, 0x1000}}));
}

}  // namespace
}  // namespace sim
