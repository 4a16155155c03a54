// The pin operations of the family helpers on every family: where a pin's bits are, driving and
// reading pins the board wires, switching pins to GPIO, and the failures of each step.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/hub_services/bridges/BridgesFixture.h"

namespace services {
namespace {

using Writes = std::vector<std::pair<std::uint32_t, std::uint8_t>>;

// The one-byte memory writes (request 0x03) since the last look, by address.
Writes byteWrites(const std::vector<Request>& seen) {
    // Longer writes are split into one entry per byte, in the order sent. Comparing the result
    // therefore checks the order of register accesses as well as their values.
    Writes writes;
    for (const Request& r : seen) {
        if (r.request != 0x03) continue;
        for (std::size_t i = 0; i < r.data.size(); ++i) {
            // The index carries the upper half of the address and the value the lower: 0xBF80 and
            // 0x0C00 give 0xBF800C00. Widening before the shift matters, since 0xBF80 shifted by
            // 16 does not fit a signed int.
            writes.emplace_back((std::uint32_t{r.index} << 16 | r.value) + i, r.data[i]);
        }
    }
    return writes;
}

TEST_F(BridgesTest, GpioSetDrivesThePinThenGetLetsItGo) {
    const std::uint8_t hub = open("1-1");
    sim::HubMemory& memory = firmware("qh9207").memory();
    ASSERT_EQ(helper(hub).OrvUsbGpioSet(hub, 5, 1), 1);
    // Bit 5 of the direction word at 0x0830 and of the output word at 0x0834, most significant
    // byte first; the other bytes stay.
    EXPECT_EQ(byteWrites(requests()), (Writes{{0x0830, 0x00}, {0x0831, 0x00}, {0x0832, 0x00},
                                              {0x0833, 0x20}, {0x0834, 0x00}, {0x0835, 0x00},
                                              {0x0836, 0x00}, {0x0837, 0x20}}));
    EXPECT_TRUE(logged("OrvUsbGpioSet : Success, Hubid : " + std::to_string(hub) +
                       ", PIONumber: 5,Pinstate: 1"));
    // Driving low clears only the output bit; the direction bit stays set, so the pin is still an
    // output.
    ASSERT_EQ(helper(hub).OrvUsbGpioSet(hub, 5, 0), 1);
    EXPECT_EQ(memory.read(0x0837), 0x00);
    EXPECT_EQ(memory.read(0x0833), 0x20);

    std::uint32_t level = 7;
    // Reading is not passive: it clears the pin's direction bit first, so a get after a set stops
    // driving the pin.
    ASSERT_EQ(helper(hub).OrvUsbGpioGet(hub, 5, level), 1);
    EXPECT_EQ(level, 0u) << "an input again, and nothing pulls it up";
    EXPECT_EQ(memory.read(0x0833), 0x00);
    EXPECT_TRUE(logged("OrvUsbGpioGet : Success, Hubid : " + std::to_string(hub) +
                       ", PIONumber: 5"));
}

TEST_F(BridgesTest, GpioGetReadsThePinWhereItsFamilyKeepsIt) {
    struct Case {
        const char* chain;
        const char* name;
        std::uint8_t pio;
        // Byte order depends on the family. QH21XX stores the most significant byte first, so bit
        // 17 is in byte 0x0830 + 3 - 2 = 0x0831 as 0x02. QH65XX stores the lowest first: pin 47 is
        // bit 15 of the word at 0xBF800904, hence byte 0xBF800905 and bit 0x80.
        std::uint32_t direction, inputEnable;  // the byte holding the pin's bit in each
        std::uint8_t bit;
    };
    // Each pin is wired so that it reads 1 only as an input with its input enabled.
    const Case cases[] = {
        {"1-2", "qh21xx", 17, 0x0831, 0x0881, 0x02},                // bit 17 of 0x0830 / 0x0880
        {"1-3", "qh23xx", 64, 0x0973, 0x0993, 0x01},                // bank 2: 0x0970 / 0x0990
        {"1-4", "qh65xx", 47, 0xBF800905, 0xBF800915, 0x80},        // bit 15 of bank 1, low first
        {"1-5", "qh17xx", 66, 0xBF800908, 0xBF800918, 0x04},        // bit 2 of bank 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t hub = open(c.chain);
        sim::HubMemory& memory = firmware(c.name).memory();
        memory.write(c.direction, 0xFF);  // driven before, with its neighbours
        // Both bytes start opposite to what a read needs: the pin is driven and only its own input
        // enable is off. The checks below then prove that one bit changed in each byte and the
        // neighbours kept theirs.
        memory.write(c.inputEnable, static_cast<std::uint8_t>(~c.bit));
        std::uint32_t level = 9;
        ASSERT_EQ(helper(hub).OrvUsbGpioGet(hub, c.pio, level), 1);
        EXPECT_EQ(level, 1u);
        EXPECT_EQ(memory.read(c.direction), static_cast<std::uint8_t>(~c.bit));
        EXPECT_EQ(memory.read(c.inputEnable), 0xFF);
        g_hubServices.OrvUsbCloseAllHubs();
    }
}

TEST_F(BridgesTest, GpioRefusesPinsAndStatesBeforeTouchingARegister) {
    struct Case {
        const char* chain;
        std::uint8_t pio;
    };
    // Outside the family's list for driving and reading, though IsValidPIO takes some of them.
    const Case cases[] = {{"1-1", 11}, {"1-2", 16}, {"1-3", 16}, {"1-4", 15}, {"1-5", 16},
                          {"1-5", 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chain << " PIO " << int{c.pio});
        const std::uint8_t hub = open(c.chain);
        EXPECT_EQ(helper(hub).OrvUsbGpioSet(hub, c.pio, 1), 0);
        EXPECT_EQ(record(hub).lastError, 0x5000u);
        char line[64];
        // The message prints the pin in hexadecimal, so PIO 16 appears as 10 and PIO 96 as 60,
        // while the trace above shows decimal.
        std::snprintf(line, sizeof line, "OrvUsbGpioSet :  Failed. Invalid PIO Number: %x", c.pio);
        EXPECT_TRUE(logged(line));
        std::uint32_t level = 0;
        EXPECT_EQ(helper(hub).OrvUsbGpioGet(hub, c.pio, level), 0);
        std::snprintf(line, sizeof line, "OrvUsbGpioGet :  Failed. Invalid PIO Number: %x", c.pio);
        // Each look at the log consumes it, so every message has to be checked before the next
        // call whose message matters.
        EXPECT_TRUE(logged(line));
        EXPECT_TRUE(requests().empty());
        g_hubServices.OrvUsbCloseAllHubs();
    }

    // A pin state other than 0 or 1 leaves the pin as it was.
    const std::uint8_t hub = open("1-2");
    record(hub).lastError = 0;
    // Pin 6 itself is accepted here; the message shows that the state 2 is what gets refused,
    // again without a single request to the hub.
    EXPECT_EQ(helper(hub).OrvUsbGpioSet(hub, 6, 2), 0);
    EXPECT_TRUE(logged("OrvUsbGpioSet : Failed, Given Pin State 2 is Invalid"));
    EXPECT_TRUE(requests().empty());
}

TEST_F(BridgesTest, GpioFailuresNameTheirStep) {
    struct Case {
        const char* chain;
        bool set;
        std::uint8_t pio;
        // This is the start of the register word, not the byte holding the pin's bit: pin 47 fails
        // at 0xBF800904 although its bit is in 0xBF800905.
        std::uint32_t failingAddress;  // the register whose access fails
        std::uint8_t failingRequest;   // 0x04 read, 0x03 write
        const char* step;
    };
    // Rows follow the order of the steps. A set goes through direction, input enable where the
    // family has one, then output; a get clears the direction, enables the input and reads the
    // level last, at 0x0838 for pin 5 of QH9207.
    const Case cases[] = {
        {"1-1", true, 5, 0x0830, 0x04, "OrvUsbGpioSet : Read direction Failed"},
        {"1-4", true, 47, 0xBF800904, 0x04, "OrvUsbGpioSet : Read PIO out enable Failed"},
        {"1-2", true, 5, 0x0830, 0x03, "OrvUsbGpioSet : Write dir mask Failed"},
        {"1-3", true, 5, 0x0850, 0x04, "OrvUsbGpioSet :Read input enable Failed"},
        {"1-4", true, 47, 0xBF800914, 0x03, "OrvUsbGpioSet : Write input enable Failed"},
        {"1-5", true, 66, 0xBF800928, 0x04, "OrvUsbGpioSet : Read OUT Reg Failed"},
        {"1-1", true, 41, 0x0934, 0x03, "OrvUsbGpioSet : Failed"},
        {"1-1", false, 5, 0x0830, 0x04, "OrvUsbGpioGet : Read direction Failed"},
        {"1-2", false, 5, 0x0830, 0x03, "OrvUsbGpioGet : Set direction Failed"},
        {"1-5", false, 66, 0xBF800908, 0x04, "OrvUsbGpioGet : Read out enable Failed"},
        {"1-4", false, 47, 0xBF800904, 0x03, "OrvUsbGpioGet : Clear out enable filed"},
        {"1-3", false, 64, 0x0990, 0x04, "OrvUsbGpioGet : Read Inp Enable Failed"},
        {"1-2", false, 17, 0x0880, 0x03, "OrvUsbGpioGet : Write Inp Enable Failed"},
        {"1-1", false, 5, 0x0838, 0x04, "OrvUsbGpioGet : Read PIO direction Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const std::uint8_t hub = open(c.chain);
        // One transfer stalls, picked by request and address, so the steps before it succeed and
        // the message must name exactly this one. The address is split as on the wire: 0xBF800904
        // is index 0xBF80 and value 0x0904.
        stallNext([c](const sim::SetupPacket& s) {
            return s.bRequest == c.failingRequest && s.wValue == (c.failingAddress & 0xFFFF) &&
                   s.wIndex == c.failingAddress >> 16;
        });
        std::uint32_t level = 0;
        EXPECT_EQ(c.set ? helper(hub).OrvUsbGpioSet(hub, c.pio, 1)
                        : helper(hub).OrvUsbGpioGet(hub, c.pio, level),
                  0);
        EXPECT_EQ(record(hub).lastError, 0xFFFFu);
        // The whole message is compared, spacing included. The error is printed in hexadecimal
        // without a prefix, hub and pin in decimal, and only a set adds the pin state.
        std::string line = std::string(c.step) + ", Error : ffff ,Hubid : " + std::to_string(hub) +
                           ", PIONumber: " + std::to_string(c.pio);
        if (c.set) line += ", Pinstate: 1";
        EXPECT_TRUE(logged(line)) << line;
        g_hubServices.OrvUsbCloseAllHubs();
    }

    // A hub that is not open: last error 3.
    const std::uint8_t hub = open("1-4");
    ServicesHelp& pins = helper(hub);
    record(hub).state = kHubClosed;
    std::uint32_t level = 0;
    EXPECT_EQ(pins.OrvUsbGpioGet(hub, 47, level), 0);
    EXPECT_EQ(record(hub).lastError, 3u);
    // Only the record was marked closed. Restoring the state lets TearDown close the hub as the
    // open one it still is.
    record(hub).state = kHubOpen;
}

TEST_F(BridgesTest, ConfigureGpioSwitchesEachFamilysMultiplexer) {
    struct Case {
        const char* chain;
        const char* name;
        std::uint8_t pio;
        Writes before;  // memory as the case finds it
        std::int32_t result;
        Writes writes;
    };
    // Registers are read, changed and written back, so the preset shows which bits survive. For
    // pin 4 of QH21XX, 0x080A goes from 0x38 to 0x30, 0x20 and finally 0x24: bits 3 and 4 are
    // cleared one at a time and bit 2 is set after the write to 0x0B11. An empty list with result
    // 1 is a pin accepted without any write; with result 0 it is a refused pin.
    const Case cases[] = {
        {"1-1", "qh9207", 16, {{0x3C00, 0xFF}}, 1, {{0x3C40, 0x02}, {0x3C00, 0x7F}, {0x3C20, 0x02}}},
        {"1-1", "qh9207", 42, {}, 1, {{0x3C04, 0x04}}},
        {"1-1", "qh9207", 45, {{0x0954, 0xFF}}, 1, {{0x0954, 0xFC}}},
        {"1-1", "qh9207", 3, {}, 1, {}},
        {"1-1", "qh9207", 11, {}, 0, {}},
        {"1-2", "qh21xx", 4, {{0x080A, 0x38}}, 1,
         {{0x080A, 0x30}, {0x080A, 0x20}, {0x0B11, 0x00}, {0x080A, 0x24}}},
        {"1-2", "qh21xx", 11, {{0x0A17, 0xFF}}, 1, {{0x0A17, 0x00}}},
        {"1-2", "qh21xx", 18, {}, 1, {{0x3C04, 0x00}, {0x3C24, 0x00}}},
        {"1-2", "qh21xx", 16, {}, 0, {}},
        {"1-3", "qh23xx", 71, {{0x080A, 0x10}}, 1, {{0x0A1E, 0x00}, {0x080A, 0x00}}},
        {"1-3", "qh23xx", 22, {}, 1, {{0x3C14, 0x00}, {0x3C34, 0x00}}},
        {"1-3", "qh23xx", 23, {}, 1, {{0x0A17, 0x00}, {0x3C18, 0x00}, {0x3C38, 0x00}}},
        {"1-3", "qh23xx", 66, {}, 1, {{0x0A15, 0x00}}},
        {"1-3", "qh23xx", 72, {}, 1, {}},
        {"1-3", "qh23xx", 16, {}, 0, {}},
        {"1-4", "qh65xx", 4, {}, 1, {{0xBF800C00, 0x01}}},
        {"1-4", "qh65xx", 11, {}, 1, {{0xBF800C0A, 0x00}}},
        {"1-4", "qh65xx", 20, {}, 1, {{0xBF803C0C, 0x00}, {0xBF803C2C, 0x00}}},
        {"1-4", "qh65xx", 78, {}, 1, {{0xBF800C19, 0x00}}},
        {"1-4", "qh65xx", 48, {{0xBF802400, 0x41}}, 1, {{0xBF802400, 0x41}}},
        {"1-4", "qh65xx", 47, {{0xBF802400, 0x01}}, 1, {}},
        {"1-4", "qh65xx", 12, {}, 0, {}},
        {"1-5", "qh17xx", 70, {}, 1, {{0xBF800C09, 0x00}}},
        {"1-5", "qh17xx", 95, {}, 1, {{0xBF800C22, 0x00}}},
        {"1-5", "qh17xx", 5, {}, 1, {}},
        {"1-5", "qh17xx", 12, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " PIO " << int{c.pio});
        const std::uint8_t hub = open(c.chain);
        // Presets go straight into the simulated memory, so they never appear among the requests
        // compared below.
        for (const auto& [address, value] : c.before) firmware(c.name).memory().write(address, value);
        // Success is checked by the last error staying 0, so whatever was there before must be
        // cleared.
        record(hub).lastError = 0;
        EXPECT_EQ(helper(hub).ConfigureGPIO(hub, c.pio, 0), c.result);
        EXPECT_EQ(byteWrites(requests()), c.writes);
        EXPECT_EQ(record(hub).lastError, c.result == 0 ? 0x5000u : 0u);
        g_hubServices.OrvUsbCloseAllHubs();
    }
}

TEST_F(BridgesTest, ConfigureGpioOnQh65xxKeepsTheFlashPinsWhileTheConfigurationIsThere) {
    const std::uint8_t hub = open("1-4");
    // With this flag set, pin 5 is refused outright and pin 48 is accepted without a write,
    // whereas the table above, where the flag was not set by the test, expects writes for pin 48.
    record(hub).configInSpi = 1;
    EXPECT_EQ(helper(hub).ConfigureGPIO(hub, 5, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x5000u);
    firmware("qh65xx").memory().write(0xBF802400, 0x40);
    EXPECT_EQ(helper(hub).ConfigureGPIO(hub, 48, 0), 1);
    EXPECT_TRUE(byteWrites(requests()).empty());
    // PIO 7 is switched even so; a failed switch is refused.
    record(hub).lastError = 0;
    EXPECT_EQ(helper(hub).ConfigureGPIO(hub, 7, 0), 1);
    EXPECT_EQ(byteWrites(requests()), (Writes{{0xBF800C00, 0x01}}));
    // The condition matches any write, so the switch of pin 9 fails at its first one. With the
    // configuration in flash this counts as a refusal, with last error 0x5000.
    stallNext(request(0x03));
    EXPECT_EQ(helper(hub).ConfigureGPIO(hub, 9, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x5000u);
    // Without the configuration in flash a failed switch is only a failure.
    record(hub).configInSpi = 0;
    // The refusal above left 0x5000 behind; without clearing it the check for a different error
    // would mean nothing.
    record(hub).lastError = 0;
    stallNext(request(0x03));
    EXPECT_EQ(helper(hub).ConfigureGPIO(hub, 9, 0), 0);
    EXPECT_NE(record(hub).lastError, 0x5000u);
    // A failed read of the flash pins' byte is refused.
    stallNext(request(0x04));
    // The previous failure ended with an error other than 0x5000, so the value checked next comes
    // from this call.
    EXPECT_EQ(helper(hub).ConfigureGPIO(hub, 47, 0), 0);
    EXPECT_EQ(record(hub).lastError, 0x5000u);
}

TEST_F(BridgesTest, ValidPiosPerFamily) {
    struct Case {
        const char* chain;
        std::vector<std::uint8_t> valid, invalid;
    };
    // Most values sit on both sides of a range's edge: QH9207 takes 14 and 16 but not 15, and 41
    // but not 40. This check is separate from the lists used for driving and reading: QH17XX
    // refuses pin 66 here, yet OrvUsbGpioGet reads it.
    const Case cases[] = {
        {"1-1", {0, 10, 14, 16, 20, 41, 45}, {11, 13, 15, 21, 40, 46}},
        {"1-2", {1, 12, 16, 20}, {0, 13, 15, 21}},
        {"1-3", {1, 11, 16, 23, 64, 72}, {0, 12, 15, 24, 63, 73}},
        {"1-4", {1, 14, 16, 20, 47, 48, 64, 78}, {0, 15, 21, 46, 49, 63, 79}},
        {"1-5", {}, {1, 66}},  // QH17XX has no list of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        const std::uint8_t hub = open(c.chain);
        for (std::uint8_t pio : c.valid) EXPECT_EQ(helper(hub).IsValidPIO(hub, pio), 1) << int{pio};
        for (std::uint8_t pio : c.invalid) EXPECT_EQ(helper(hub).IsValidPIO(hub, pio), 0) << int{pio};
        g_hubServices.OrvUsbCloseAllHubs();
    }
    // The loop closed every hub, so one is opened again, with a fresh log. The message names
    // OrvUsbGpioGet although IsValidPIO was called directly, and it prints the pin in decimal.
    const std::uint8_t hub = open("1-2");
    EXPECT_EQ(helper(hub).IsValidPIO(hub, 13), 0);
    EXPECT_EQ(record(hub).lastError, 0x5000u);
    EXPECT_TRUE(logged("OrvUsbGpioGet Failed: Invalid PIO Number 13"));
}

TEST_F(BridgesTest, PioRegisterOfEachBank) {
    struct Case {
        const char* chain;
        std::uint8_t pio;
        std::uint32_t base, mask;
    };
    // The mask is the pin's bit within its bank of 32: pin 45 is bit 13 of bank 1, giving 0x2000,
    // and pin 95 is bit 31 of bank 2. Banks lie 4 bytes apart on QH65XX and QH17XX. Pin 0 of
    // QH21XX gets an answer although IsValidPIO refuses it, so the caller has to check the pin
    // first.
    const Case cases[] = {
        {"1-1", 45, 0x0900, 0x00002000}, {"1-2", 0, 0x0800, 0x00000001},
        {"1-3", 70, 0x0940, 0x00000040}, {"1-4", 31, 0xBF800900, 0x80000000},
        {"1-5", 95, 0xBF800908, 0x80000000},
    };
    for (const Case& c : cases) {
        const std::uint8_t hub = open(c.chain);
        std::uint32_t base = 0, mask = 0;
        // The direction, output and other registers lie at offsets from this base: for pin 45 of
        // QH9207 the base is 0x0900, and the output word of that bank is at 0x0934.
        helper(hub).GetPioRegister(c.pio, base, mask);
        EXPECT_EQ(base, c.base) << c.chain;
        EXPECT_EQ(mask, c.mask) << c.chain;
        g_hubServices.OrvUsbCloseAllHubs();
    }
}

}  // namespace
}  // namespace services
