// The hub's I2C master with an EEPROM on its bus, the UART and its loop, the pin registers with
// what the board wires to the pins, and the port-role bits QH23XX gates.

#include <gtest/gtest.h>

#include <optional>

#include "tests/sim_usb/HubFixtures.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStart = 0x02, kStop = 0x01, kNoAck = 0x04;

std::unique_ptr<HubFirmware> hubWith(const HubOptions& o, const std::function<void(HubFirmwareSettings&)>& change) {
    HubFirmwareSettings s = makeHub(o)->settings();
    change(s);
    return std::make_unique<HubFirmware>(*findHubGeneration(o.family), std::move(s), std::nullopt, OtpMemory::Persist{});
}

const HubOptions kFamilies[] = {
    {.family = "QH9207", .sku = "QH9207"}, {.family = "QH21XX", .sku = "QH2166"}, {.family = "QH23XX", .sku = "QH2371"},
    {.family = "QH65XX", .sku = "QH6512"}, {.family = "QH17XX", .sku = "QH1729"},
};

struct I2c {
    HubFirmware& hub;
    Host host{hub};

    TransferResult write(std::uint8_t address, std::uint8_t control, Bytes data) {
        return host.out(0x71, static_cast<std::uint16_t>(address << 1 | control << 8), 0, std::move(data));
    }
    TransferResult read(std::uint8_t address, std::uint8_t control, Bytes& data) {
        return host.in(0x72, static_cast<std::uint16_t>(address << 1 | 1 | control << 8), 0, data);
    }
    Bytes readAt(std::uint8_t address, std::uint8_t at, std::size_t n) {
        EXPECT_EQ(write(address, kStart, {at}).status, TransferStatus::Ok);
        Bytes data(n);
        EXPECT_EQ(read(address, kStart | kStop | kNoAck, data).status, TransferStatus::Ok);
        return data;
    }
};

TEST(HubI2cBridge, EveryFamilyReachesAnEepromOnlyInPassThroughAndStallsAnAbsentSlave) {
    for (const HubOptions& o : kFamilies) {
        SCOPED_TRACE(o.family);
        clock().reset();
        auto hub = hubWith(o, [](HubFirmwareSettings& s) { s.i2cEeproms = {0x50}; });
        I2c i2c{*hub};
        Bytes data(2);
        EXPECT_EQ(i2c.write(0x50, kStart | kStop, {0x00, 0x11}).status, TransferStatus::Stall);
        EXPECT_EQ(i2c.read(0x50, kStart | kStop, data).status, TransferStatus::Stall);

        ASSERT_EQ(i2c.host.out(0x70, 0xFB83, 0).status, TransferStatus::Ok);
        EXPECT_TRUE(hub->i2c().passThrough());
        EXPECT_EQ(hub->i2c().clockSetting(), 0xFB83);
        EXPECT_EQ(i2c.write(0x50, kStart | kStop, {0x20, 0x11, 0x22}).status, TransferStatus::Ok);
        clock().advance(I2cEeprom::kWriteCycle);
        EXPECT_EQ(i2c.readAt(0x50, 0x20, 3), (Bytes{0x11, 0x22, 0xFF}));
        EXPECT_EQ(i2c.write(0x51, kStart | kStop, {0x00}).status, TransferStatus::Stall);
        EXPECT_EQ(i2c.read(0x51, kStart | kStop, data).status, TransferStatus::Stall);
        // A read request carrying a write's address byte is no read.
        EXPECT_EQ(i2c.host.in(0x72, 0x50 << 1 | kStart << 8 | kStop << 8, 0, data).status, TransferStatus::Stall);

        ASSERT_EQ(i2c.host.out(0x73, 0, 0).status, TransferStatus::Ok);
        EXPECT_EQ(i2c.read(0x50, kStart | kStop, data).status, TransferStatus::Stall);
        // A boot leaves pass-through too; the EEPROM keeps its cells.
        i2c.host.out(0x70, 0, 0);
        hub->boot();
        EXPECT_FALSE(hub->i2c().passThrough());
        EXPECT_EQ(hub->i2c().eeprom(0x50)->cells()[0x21], 0x22);
    }
}

TEST(HubI2cBridge, EepromPagesWrapAndItAnswersNoAddressDuringItsWriteCycle) {
    clock().reset();
    auto hub = hubWith({.family = "QH9207", .sku = "QH9207"}, [](HubFirmwareSettings& s) { s.i2cEeproms = {0x50}; });
    I2c i2c{*hub};
    i2c.host.out(0x70, 0, 0);
    // Six bytes from 0x1D: three to the end of page 0x10, the rest wrap to its start.
    ASSERT_EQ(i2c.write(0x50, kStart | kStop, {0x1D, 1, 2, 3, 4, 5, 6}).status, TransferStatus::Ok);
    const I2cEeprom& rom = *hub->i2c().eeprom(0x50);
    EXPECT_EQ((Bytes{rom.cells()[0x1D], rom.cells()[0x1E], rom.cells()[0x1F]}), (Bytes{1, 2, 3}));
    EXPECT_EQ((Bytes{rom.cells()[0x10], rom.cells()[0x11], rom.cells()[0x12], rom.cells()[0x20]}), (Bytes{4, 5, 6, 0xFF}));

    Bytes one(1);
    clock().advance(I2cEeprom::kWriteCycle - 1);
    EXPECT_EQ(i2c.read(0x50, kStart | kStop, one).status, TransferStatus::Stall);
    EXPECT_EQ(i2c.write(0x50, kStart | kStop, {0x00, 0x77}).status, TransferStatus::Stall);
    clock().advance(1);
    // The pointer stands after the last byte written: a current-address read goes on from there.
    ASSERT_EQ(i2c.read(0x50, kStart | kStop | kNoAck, one).status, TransferStatus::Ok);
    EXPECT_EQ(one, Bytes{0xFF});
    EXPECT_EQ(rom.pointer(), 0x14);

    // Only the address byte (the random read's first half) starts no write cycle; data bytes cut
    // off by a repeated start are never programmed.
    ASSERT_EQ(i2c.write(0x50, kStart | kStop, {0x40}).status, TransferStatus::Ok);
    ASSERT_EQ(i2c.write(0x50, kStart, {0x40, 0xAA}).status, TransferStatus::Ok);
    Bytes two(2);
    ASSERT_EQ(i2c.read(0x50, kStart | kStop | kNoAck, two).status, TransferStatus::Ok);
    EXPECT_EQ(two, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(rom.cells()[0x40], 0xFF);

    // Pieces without start go on with the open transfer; with none open they stall.
    ASSERT_EQ(i2c.write(0x50, kStart, {0x60, 0x01}).status, TransferStatus::Ok);
    ASSERT_EQ(i2c.write(0x50, 0, {0x02}).status, TransferStatus::Ok);
    ASSERT_EQ(i2c.write(0x50, kStop, {0x03}).status, TransferStatus::Ok);
    EXPECT_EQ((Bytes{rom.cells()[0x60], rom.cells()[0x61], rom.cells()[0x62]}), (Bytes{1, 2, 3}));
    clock().advance(I2cEeprom::kWriteCycle);
    EXPECT_EQ(i2c.write(0x50, kStop, {0x04}).status, TransferStatus::Stall);
}

TEST(HubI2cBridge, EarlyQh21xxFirmwareTakesTheBareAddressAndWholeTransfers) {
    struct Case {
        std::uint16_t firmware;
        std::uint8_t revision;
        bool early;
    };
    const Case cases[] = {{0x0113, 1, true}, {0x0100, 1, true}, {0x0114, 1, false}, {0x0113, 0xB0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firmware << " rev " << int{c.revision});
        clock().reset();
        auto hub = hubWith({.family = "QH21XX", .sku = "QH2166", .revision = c.revision, .firmwareRevision = c.firmware},
                           [](HubFirmwareSettings& s) { s.i2cEeproms = {0x50}; });
        Host host{*hub};
        host.out(0x70, 0, 0);
        // Control byte 2 alone: a whole transfer on the early firmware, an open one otherwise.
        ASSERT_EQ(host.out(0x71, c.early ? 0x0250 : 0x02A0, 0, {0x08, 0x5A}).status, TransferStatus::Ok);
        EXPECT_EQ(hub->i2c().eeprom(0x50)->cells()[0x08], c.early ? 0x5A : 0xFF);
        EXPECT_EQ(host.out(0x71, 0x02D0, 0, {0x00}).status, TransferStatus::Stall);  // 0xD0: bit 7 or 0x68
    }
}

struct Uart {
    HubFirmware& hub;
    Host host{hub};

    // The baud generator: 1, layout, clock doubling, 8-bit reload, 10-bit reload (low byte first).
    TransferResult configure(std::uint8_t layout, std::uint8_t doubling, std::uint16_t reload) {
        const bool wide = layout == 1;
        return host.out(0x40, 0, 0, {1, layout, doubling, static_cast<std::uint8_t>(wide ? 0 : reload),
                                     static_cast<std::uint8_t>(wide ? reload : 0), static_cast<std::uint8_t>(wide ? reload >> 8 : 0)});
    }
    std::uint32_t send(Bytes bytes) {
        const TransferResult r = host.out(0x41, 0, 0, std::move(bytes));
        EXPECT_EQ(r.status, TransferStatus::Ok);
        return r.length;
    }
    Bytes receive(std::uint16_t length = 64) {
        Bytes reply(length);
        const TransferResult r = host.in(0x42, 0, 0, reply);
        EXPECT_EQ(r.status, TransferStatus::Ok);
        reply.resize(r.length);
        return reply;
    }
};

TEST(HubUartBridge, OnlyQh9207AndQh21xxHaveOne) {
    for (const HubOptions& o : kFamilies) {
        SCOPED_TRACE(o.family);
        auto hub = hubWith(o, [](HubFirmwareSettings&) {});
        Uart uart{*hub};
        const bool has = o.family == "QH9207" || o.family == "QH21XX";
        EXPECT_EQ(hub->uart() != nullptr, has);
        const TransferStatus expected = has ? TransferStatus::Ok : TransferStatus::Stall;
        EXPECT_EQ(uart.configure(0, 0, 0xF0).status, expected);
        EXPECT_EQ(uart.host.out(0x41, 0, 0, {0x55}).status, expected);
        Bytes reply(4);
        EXPECT_EQ(uart.host.in(0x42, 0, 0, reply).status, expected);
    }
}

// UART bridging on (0x2A) and off (0x2B), and the dedicated charging port mode (0x91): each
// chip that has it keeps what the host set until its next boot; the others stall.
TEST(HubUartBridge, BridgingAndChargingModeLastUntilTheNextBoot) {
    for (const HubOptions& o : kFamilies) {
        SCOPED_TRACE(o.family);
        auto hub = hubWith(o, [](HubFirmwareSettings&) {});
        Host host{*hub};
        const bool bridges = o.family == "QH9207" || o.family == "QH21XX";
        const bool charges = o.family == "QH65XX" || o.family == "QH17XX";
        const TransferStatus bridging = bridges ? TransferStatus::Ok : TransferStatus::Stall;
        const TransferStatus charging = charges ? TransferStatus::Ok : TransferStatus::Stall;
        EXPECT_EQ(hub->uartBridging(), std::nullopt);
        EXPECT_EQ(host.out(0x2A, 0x0020, 0).status, bridging);
        EXPECT_EQ(hub->uartBridging(), bridges ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(host.out(0x2B, 0x0020, 0).status, bridging);
        EXPECT_EQ(hub->uartBridging(), bridges ? std::optional<bool>(false) : std::nullopt);
        EXPECT_EQ(host.out(0x2A, 0x0021, 0).status, TransferStatus::Stall);
        EXPECT_EQ(host.out(0x2A, 0x0020, 0, {0x01}).status, TransferStatus::Stall);
        EXPECT_EQ(host.out(0x91, 0x0002, 0).status, charging);
        EXPECT_EQ(hub->dcpMode(), charges ? std::optional<std::uint16_t>(2) : std::nullopt);
        EXPECT_EQ(host.out(0x91, 0x0002, 1).status, TransferStatus::Stall);
        host.out(0x2A, 0x0020, 0);
        hub->boot();
        EXPECT_EQ(hub->uartBridging(), std::nullopt);
        EXPECT_EQ(hub->dcpMode(), std::nullopt);
    }
}

TEST(HubUartBridge, TheLoopReturnsEachByteAfterItsTimeAtTheSetRate) {
    struct Case {
        std::uint8_t layout, doubling;
        std::uint16_t reload;
        Nanos character;  // 10 bits (8N1) over the rate, rounded up
    };
    const Case cases[] = {
        {0, 0, 0xF0, 1'024'000},  // 60 MHz / (16 x 384): 9765.625 bits per second
        {1, 0, 1016, 85'334},     // 60 MHz / (8 x 64): 117187.5
        {1, 1, 1023, 5'334},      // 120 MHz / 64: 1875000
        {0, 1, 0x00, 8'192'000},  // 120 MHz / (256 x 384)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.character);
        clock().reset();
        auto hub = hubWith({.family = "QH21XX", .sku = "QH2166"}, [](HubFirmwareSettings& s) { s.uartLoopback = true; });
        Uart uart{*hub};
        ASSERT_EQ(uart.configure(c.layout, c.doubling, c.reload).status, TransferStatus::Ok);
        EXPECT_EQ(hub->uart()->characterTime(), c.character);
        const Nanos sent = clock().now();
        ASSERT_EQ(uart.send({0x41, 0x42, 0x43}), 3u);
        clock().advanceTo(sent + 2 * c.character - 1);
        EXPECT_EQ(uart.receive(), (Bytes{0x41, 0x00}));
        clock().advanceTo(sent + 3 * c.character);
        EXPECT_EQ(uart.receive(), (Bytes{0x42, 0x43, 0x00}));
        EXPECT_EQ(uart.receive(), (Bytes{0x00})) << "the status alone: nothing more has come";
    }
}

TEST(HubUartBridge, BuffersRepliesSettingsAndTheLineWithoutLoop) {
    clock().reset();
    auto hub = hubWith({.family = "QH9207", .sku = "QH9207"}, [](HubFirmwareSettings& s) { s.uartLoopback = true; });
    Uart uart{*hub};
    const Nanos character = hub->uart()->characterTime();

    // The transmit buffer holds 64 bytes until they have left.
    EXPECT_EQ(uart.host.out(0x41, 0, 0, Bytes(65, 0x11)).status, TransferStatus::Stall);
    EXPECT_EQ(uart.send(Bytes(64, 0x11)), 64u);
    EXPECT_EQ(uart.send({0x22}), 0u);
    clock().advance(character);
    EXPECT_EQ(uart.send({0x22, 0x33}), 1u);

    // A reply holds at most wLength - 1 bytes before its status; the rest wait.
    clock().advance(65 * character);
    EXPECT_EQ(uart.receive(4), (Bytes{0x11, 0x11, 0x11, 0x00}));
    EXPECT_EQ(uart.receive(1), (Bytes{0x00}));
    EXPECT_EQ(uart.receive(64).size(), 63u);  // the other 61 of the first 64 and 0x22, then the status
    EXPECT_EQ(uart.receive(), (Bytes{0x00}));

    // The receive buffer holds 256 bytes: the ones after are lost, and the next reply says so once.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(uart.send(Bytes(60, static_cast<std::uint8_t>(i))), 60u);
        clock().advance(60 * character);
    }
    Bytes all;
    for (Bytes reply = uart.receive(); reply.size() > 1; reply = uart.receive()) {
        all.insert(all.end(), reply.begin(), reply.end() - 1);
        if (all.size() == 63) {
            EXPECT_EQ(reply.back(), HubUart::kStatusOverrun);
        }
    }
    EXPECT_EQ(all.size(), 256u);
    EXPECT_EQ(all.back(), 4);
    EXPECT_EQ(uart.receive(), (Bytes{0x00}));

    // A line error is reported once; settings out of range are refused.
    hub->uart()->lineError();
    EXPECT_EQ(uart.receive(), (Bytes{HubUart::kStatusLineError}));
    EXPECT_EQ(uart.receive(), (Bytes{0x00}));
    const Bytes refused[] = {
        {0, 0, 0, 0xF0, 0, 0},     // not 1 first
        {1, 2, 0, 0xF0, 0, 0},     // no third layout
        {1, 0, 2, 0xF0, 0, 0},     // no third clock
        {1, 0, 0, 0xF0, 0x01, 0},  // a 10-bit reload with the 8-bit layout
        {1, 1, 0, 0x01, 0xF8, 3},  // an 8-bit reload with the 10-bit layout
        {1, 1, 0, 0, 0x00, 0x04},  // 1024 is no 10-bit reload
        {1, 0, 0, 0xF0, 0},        // short
    };
    for (const Bytes& setting : refused) {
        EXPECT_EQ(uart.host.out(0x40, 0, 0, setting).status, TransferStatus::Stall) << testing::PrintToString(setting);
    }
    EXPECT_EQ(hub->uart()->characterTime(), character) << "refused settings change nothing";

    // Without the loop the bytes go out and nothing comes back.
    auto open = hubWith({.family = "QH9207", .sku = "QH9207"}, [](HubFirmwareSettings&) {});
    Uart line{*open};
    EXPECT_EQ(line.send({1, 2, 3}), 3u);
    clock().advance(10 * character);
    EXPECT_EQ(line.receive(), (Bytes{0x00}));
}

// The strap pattern of GPIO 12 as the host samples it on a 32-bit chip: pulls down, pulls up,
// drives low, drives high, lets go. The pins' bytes of bank 0 are at 0xBF800901 (bit 12 = 0x10).
int strapPattern(Host& host) {
    auto set = [&](std::uint32_t a) { host.write(a, {static_cast<std::uint8_t>(host.read(a, 1)[0] | 0x10)}); };
    auto clear = [&](std::uint32_t a) { host.write(a, {static_cast<std::uint8_t>(host.read(a, 1)[0] & ~0x10)}); };
    auto sample = [&] { return (host.read(0xBF800931, 1)[0] & 0x10) ? 1 : 0; };
    set(0xBF800911);
    clear(0xBF800901);
    set(0xBF800951);
    clear(0xBF800941);
    int pattern = sample() << 4;
    set(0xBF800941);
    clear(0xBF800951);
    pattern |= sample() << 3;
    clear(0xBF800941);
    clear(0xBF800921);
    set(0xBF800901);
    pattern |= sample() << 2;
    set(0xBF800921);
    pattern |= sample() << 1;
    clear(0xBF800901);
    pattern |= sample();
    clear(0xBF800911);
    return pattern;
}

TEST(HubPins, StrapsReadTheirPatterns) {
    const std::pair<PinStrap, int> rows[] = {
        {PinStrap::None, 10}, {PinStrap::WeakUp, 11}, {PinStrap::StrongUp, 2},
        {PinStrap::StrongDown, 27}, {PinStrap::Low, 0}, {PinStrap::High, 31},
    };
    for (const char* family : {"QH65XX", "QH17XX"}) {
        for (const auto& [strap, pattern] : rows) {
            SCOPED_TRACE(testing::Message() << family << " pattern " << pattern);
            auto hub = hubWith({.family = family, .sku = family == std::string("QH65XX") ? "QH6512" : "QH1729"},
                               [&](HubFirmwareSettings& s) { s.pinStraps = {{12, strap}, {13, PinStrap::High}}; });
            Host host{*hub};
            EXPECT_EQ(strapPattern(host), pattern);
        }
    }
}

TEST(HubPins, InputRegistersReadThePinsInEachFamilysLayout) {
    struct Case {
        const char* family;
        const char* sku;
        int pin;
        std::uint32_t direction, inputEnable, output, input;  // the pin's byte of each (0: none)
        std::uint8_t bit;
    };
    const Case cases[] = {
        {"QH9207", "QH9207", 5, 0x0833, 0, 0x0837, 0x083B, 0x20},
        {"QH9207", "QH9207", 41, 0x0932, 0, 0x0936, 0x093A, 0x02},
        {"QH21XX", "QH2166", 17, 0x0831, 0x0881, 0x0835, 0x0839, 0x02},
        {"QH23XX", "QH2371", 64, 0x0973, 0x0993, 0x0977, 0x097B, 0x01},
        {"QH23XX", "QH2371", 40, 0x0932, 0x0952, 0x0936, 0x093A, 0x01},
        {"QH65XX", "QH6512", 47, 0xBF800905, 0xBF800915, 0xBF800925, 0xBF800935, 0x80},
        {"QH17XX", "QH1729", 95, 0xBF80090B, 0xBF80091B, 0xBF80092B, 0xBF80093B, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << " PIO " << c.pin);
        auto hub = hubWith({.family = c.family, .sku = c.sku},
                           [&](HubFirmwareSettings& s) { s.pinStraps = {{c.pin, PinStrap::WeakUp}}; });
        Host host{*hub};
        auto input = [&] { return host.read(c.input, 1)[0]; };
        // Input enabled where the chip has enables; not driven, the board's pull-up shows.
        if (c.inputEnable) {
            EXPECT_EQ(input(), 0) << "an input not enabled reads 0";
            host.write(c.inputEnable, {c.bit});
        }
        EXPECT_EQ(input(), c.bit);
        host.write(c.direction, {c.bit});
        EXPECT_EQ(input(), 0) << "driven low";
        host.write(c.output, {c.bit});
        EXPECT_EQ(input(), c.bit) << "driven high";
        host.write(c.input, {0x00});
        EXPECT_EQ(input(), c.bit) << "writes to an input register are lost";
    }
}

TEST(HubPortRole, Qh23xxTakesBits8To10OnlyOnceItsVantrelBitIsSet) {
    for (const HubOptions& o : kFamilies) {
        SCOPED_TRACE(o.family);
        auto hub = hubWith(o, [](HubFirmwareSettings&) {});
        Host host{*hub};
        const std::uint8_t request = hub->generation().space32 ? 0x90 : 0x08;
        const bool gated = o.family == "QH23XX";
        EXPECT_EQ(host.out(request, 0x0023, 0).status, TransferStatus::Ok);
        EXPECT_EQ(host.out(request, 0x0400, 0).status, gated ? TransferStatus::Stall : TransferStatus::Ok);
        EXPECT_EQ(hub->portRole(), gated ? 0x0023 : 0x0400);
        if (!gated) continue;
        host.write(0x4177, {0x40});
        EXPECT_EQ(host.out(request, 0x0723, 0).status, TransferStatus::Ok);
        EXPECT_EQ(hub->portRole(), 0x0723);
        // Told to restart (bit 6 of 0x080A), it takes them as they stand until it has.
        host.write(0x4177, {0x00});
        host.write(0x080A, {0x40});
        EXPECT_EQ(host.out(request, 0x0100, 0).status, TransferStatus::Ok);
        hub->boot();
        EXPECT_EQ(host.out(request, 0x0100, 0).status, TransferStatus::Stall);
    }
}

}  // namespace
}  // namespace sim::test
