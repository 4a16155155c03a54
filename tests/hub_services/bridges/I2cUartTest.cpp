// The hub's I2C and UART bridges through the access object: the wire form of each request, the
// length and address checks, the UART's pieces, and the receive loop with its watchdog on the
// virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "hub/access/UartReadContext.h"
#include "platform/Faults.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "tests/hub_services/bridges/BridgesFixture.h"

namespace services {
namespace {

constexpr std::uint8_t kEeprom = 0x50;

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- I2C ----

TEST_F(BridgesTest, I2cReadAndWriteReachTheEepromInTheShiftedWireForm) {
    const std::uint8_t hub = open("1-1");
    CHubClassVirtual& access = hubs();
    ASSERT_EQ(access.I2CPassthroughEnterExit(hub, 1), 0);
    Bytes data = {0x10, 0xA5, 0x5A};
    std::uint32_t count = 0;
    ASSERT_EQ(access.I2CReadWrite(hub, 0, kEeprom, data.data(), 3, &count), 0);
    EXPECT_EQ(count, 3u);
    plat::sleepMs(5);  // the EEPROM's write cycle
    Bytes pointer = {0x10};
    ASSERT_EQ(access.I2CReadWrite(hub, 0, kEeprom, pointer.data(), 1, &count), 0);
    Bytes read(2);
    ASSERT_EQ(access.I2CReadWrite(hub, 1, kEeprom, read.data(), 2, &count), 0);
    EXPECT_EQ(read, (Bytes{0xA5, 0x5A}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(access.I2CPassthroughEnterExit(hub, 0), 0);
    EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x70, 0x0000, 0, {}},
                                                {0x41, 0x71, 0x03A0, 0, data},
                                                {0x41, 0x71, 0x03A0, 0, pointer},
                                                {0xC1, 0x72, 0x07A1, 0, {}},
                                                {0x41, 0x73, 0x0000, 0, {}}}));
    EXPECT_FALSE(firmware("qh9207").i2c().passThrough());
}

TEST_F(BridgesTest, I2cLengthsAndFailures) {
    const std::uint8_t hub = open("1-1");
    CHubClassVirtual& access = hubs();
    access.I2CPassthroughEnterExit(hub, 1);
    requests();
    Bytes big(513, 0x00);
    std::uint32_t count = 0;
    // Too long is refused, and nothing to move is no transfer at all.
    EXPECT_EQ(access.I2CReadWrite(hub, 0, kEeprom, big.data(), 513, &count), 2);
    EXPECT_EQ(access.I2CTransfer(hub, 1, big.data(), 513, kEeprom, 1, 1, 1), 2);
    EXPECT_EQ(access.I2CReadWrite(hub, 0, kEeprom, big.data(), 0, &count), 0);
    EXPECT_TRUE(requests().empty());
    // 512 bytes are one request.
    EXPECT_EQ(access.I2CReadWrite(hub, 0, kEeprom, big.data(), 512, &count), 0);
    EXPECT_EQ(requests().size(), 1u);
    plat::sleepMs(5);
    // No slave at 0x51: the hub stalls.
    Bytes read(2);
    EXPECT_EQ(access.I2CReadWrite(hub, 1, 0x51, read.data(), 2, &count), 0x2002);
    EXPECT_EQ(access.I2CTransfer(hub, 1, read.data(), 2, 0x51, 1, 1, 1), 0x2002);
    // Outside pass-through the hub stalls transfers; so does a hub refusing the enter.
    EXPECT_EQ(access.I2CPassthroughEnterExit(hub, 0), 0);
    EXPECT_EQ(access.I2CReadWrite(hub, 1, kEeprom, read.data(), 2, &count), 0x2002);
    stallNext(request(0x70));
    EXPECT_EQ(access.I2CPassthroughEnterExit(hub, 1), 0x2000);
}

TEST_F(BridgesTest, I2cOnAHubNotOpenFailsWithoutATransferAndLeavesTheBufferAlone) {
    const std::uint8_t hub = open("1-1");
    g_hubServices.OrvUsbClose(hub);
    usb().clearTransferLog();
    Bytes read(4, 0x77);
    std::uint32_t count = 0;
    EXPECT_EQ(hubs().I2CReadWrite(hub, 1, kEeprom, read.data(), 4, &count), 3);
    EXPECT_EQ(hubs().I2CReadWrite(hub, 0, kEeprom, read.data(), 0, &count), 3);
    EXPECT_EQ(read, Bytes(4, 0x77));
    EXPECT_EQ(hubs().I2CPassthroughEnterExit(hub, 1), 0x2000);
    EXPECT_EQ(hubs().I2CTransfer(hub, 1, read.data(), 4, kEeprom, 1, 1, 1), 0x2002);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(hubs().I2CReadWrite(kMaxHubs, 1, kEeprom, read.data(), 4, &count), 3);
    EXPECT_EQ(hubs().I2CPassthroughEnterExit(kMaxHubs, 1), 0x2000);
    EXPECT_EQ(hubs().I2CTransfer(kMaxHubs, 1, read.data(), 4, kEeprom, 1, 1, 1), 0x2002);
}

TEST_F(BridgesTest, I2cTransferBuildsTheControlByteFromItsFlags) {
    const std::uint8_t hub = open("1-1");
    CHubClassVirtual& access = hubs();
    access.I2CPassthroughEnterExit(hub, 1);
    requests();
    Bytes address = {0x30};
    Bytes value = {0x99};
    Bytes read(1);
    // A write cut in two pieces, then a random read: address without stop, repeated start.
    ASSERT_EQ(access.I2CTransfer(hub, 0, address.data(), 1, kEeprom, 1, 0, 0), 0);
    ASSERT_EQ(access.I2CTransfer(hub, 0, value.data(), 1, kEeprom, 0, 1, 0), 0);
    plat::sleepMs(5);
    ASSERT_EQ(access.I2CTransfer(hub, 0, address.data(), 1, kEeprom, 1, 0, 0), 0);
    ASSERT_EQ(access.I2CTransfer(hub, 1, read.data(), 1, kEeprom, 1, 1, 1), 0);
    EXPECT_EQ(read, value);
    EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x71, 0x02A0, 0, address},
                                                {0x41, 0x71, 0x01A0, 0, value},
                                                {0x41, 0x71, 0x02A0, 0, address},
                                                {0xC1, 0x72, 0x07A1, 0, {}}}));
}

TEST_F(BridgesTest, EarlyFirmwareTakesTheBareAddressWithControlByte2InBothDirections) {
    const std::uint8_t hub = open("1-6");
    CHubClassVirtual& access = hubs();
    access.I2CPassthroughEnterExit(hub, 1);
    requests();
    Bytes data = {0x20, 0x42};
    std::uint32_t count = 0;
    ASSERT_EQ(access.I2CReadWrite(hub, 0, kEeprom, data.data(), 2, &count), 0);
    plat::sleepMs(5);
    Bytes pointer = {0x20};
    ASSERT_EQ(access.I2CReadWrite(hub, 0, kEeprom, pointer.data(), 1, &count), 0);
    Bytes read(1);
    ASSERT_EQ(access.I2CReadWrite(hub, 1, kEeprom, read.data(), 1, &count), 0);
    EXPECT_EQ(read, Bytes{0x42});
    // The flags of a transfer do not matter there.
    ASSERT_EQ(access.I2CTransfer(hub, 1, read.data(), 1, kEeprom, 0, 0, 1), 0);
    // An address with bit 7 set is refused before any request.
    EXPECT_EQ(access.I2CReadWrite(hub, 0, 0x80, data.data(), 2, &count), 2);
    EXPECT_EQ(access.I2CTransfer(hub, 1, read.data(), 1, 0x80, 1, 1, 1), 2);
    EXPECT_EQ(requests(), (std::vector<Request>{{0x41, 0x71, 0x0250, 0, data},
                                                {0x41, 0x71, 0x0250, 0, pointer},
                                                {0xC1, 0x72, 0x0250, 0, {}},
                                                {0xC1, 0x72, 0x0250, 0, {}}}));
}

// ---- UART ----

class UartTest : public BridgesTest {
protected:
    void SetUp() override {
        BridgesTest::SetUp();
        hub_ = open("1-1");
    }

    // The hub's baud generator: 1, layout, clock doubling, 8-bit reload, 10-bit reload (low
    // byte first).
    using Setting = std::array<std::uint8_t, 6>;
    static constexpr Setting kFastest = {1, 1, 1, 0, 0xFF, 0x03};  // 120 MHz / 64: 1.875 Mbit/s
    static constexpr Setting k9765 = {1, 0, 0, 0xF0, 0, 0};         // 60 MHz / (16 x 384)
    static constexpr Setting k117187 = {1, 1, 0, 0, 0xF8, 0x03};    // 60 MHz / (8 x 64)
    std::int32_t setRate(const Setting& setting) {
        return hubs().UartSetConfig(hub_, setting.data());
    }

    // A context for `length` bytes into a buffer of exactly that size, as a caller passes it: a
    // byte written past it is caught by the address sanitizer.
    struct Receive {
        std::unique_ptr<std::uint8_t[]> buffer;
        UartReadContext context;

        Bytes data() const { return Bytes(buffer.get(), buffer.get() + context.receivedCount); }
    };
    std::unique_ptr<Receive> receiver(std::uint32_t length) {
        auto r = std::make_unique<Receive>();
        r->buffer = std::make_unique<std::uint8_t[]>(length);
        r->context.winUsbHandle = record(hub_).winUsbHandle;
        r->context.buffer = r->buffer.get();
        r->context.requestedLength = length;
        return r;
    }
    static sim::HubUart& uart() { return *firmware("qh9207").uart(); }

    std::uint8_t hub_ = 0;
};

TEST_F(UartTest, SendGoesIn64BytePiecesUntilTheHubTakesNone) {
    ASSERT_EQ(setRate(kFastest), 0);
    requests();
    const Bytes data(150, 0x5A);
    EXPECT_EQ(hubs().UartSendData(hub_, data.data(), 150), 0);
    std::vector<std::size_t> pieces;
    for (const Request& r : requests(0x41)) pieces.push_back(r.data.size());
    // Each piece offers at most 64 bytes; the hub takes what its buffer has room for, and the
    // next piece starts behind that.
    EXPECT_EQ(pieces.front(), 64u);
    EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), 64u);
    EXPECT_GE(pieces.size(), 3u);

    // At 9765 bits per second the transmit buffer is still full when the next piece comes.
    ASSERT_EQ(setRate(k9765), 0);
    EXPECT_EQ(hubs().UartSendData(hub_, data.data(), 150), 0x4002);
    EXPECT_EQ(record(hub_).lastError, 0x4002u);
    // Nothing to send leaves the last error as it was.
    EXPECT_EQ(hubs().UartSendData(hub_, data.data(), 0), 0x4002);
    // Settings the hub refuses, and a failed send.
    const std::uint8_t noRate[6] = {0, 0, 0, 0, 8, 0};
    EXPECT_EQ(hubs().UartSetConfig(hub_, noRate), 0x4001);
    EXPECT_EQ(record(hub_).lastError, 0x4001u);
    stallNext(request(0x41));
    EXPECT_EQ(hubs().UartSendData(hub_, data.data(), 1), 0x4003);
    EXPECT_EQ(record(hub_).lastError, 0x4003u);
}

TEST_F(UartTest, ReceiveGetsWhatTheLoopReturnsIntoExactlyTheRequestedBytes) {
    ASSERT_EQ(setRate(k117187), 0);
    const Bytes hello = {'h', 'e', 'l', 'l', 'o', '!'};
    ASSERT_EQ(hubs().UartSendData(hub_, hello.data(), 6), 0);
    requests();
    auto r = receiver(6);
    EXPECT_EQ(hubs().UartReceiveData(&r->context, 100), 0);
    EXPECT_EQ(r->data(), hello);
    EXPECT_EQ(r->context.status, 0u);
    EXPECT_EQ(r->context.event, nullptr);
    // Each request asks for what is still wanted and its status byte, at most 64 bytes.
    std::uint32_t asked = 0;
    for (const sim::TransferRecord& t : usb().transferLog()) {
        if (t.setup.bRequest != 0x42) continue;
        EXPECT_LE(t.setup.wLength, 7u);
        EXPECT_GE(t.setup.wLength, 2u);
        asked = t.setup.wLength;
    }
    EXPECT_GT(asked, 0u);
}

TEST_F(UartTest, RepliesCountByTheirStatusByte) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        std::uint32_t requested;
        std::int32_t result;
        Bytes data;
    };
    const Case cases[] = {
        {"status 0 goes on", {{1, 2, 3, 4, 0}, {5, 6, 0}}, 6, 0, {1, 2, 3, 4, 5, 6}},
        {"status 1 is an overrun", {{1, 2, 1}}, 6, 0x4004, {1, 2}},
        {"another status is an error", {{1, 2, 3, 7}}, 6, 0x4005, {1, 2, 3}},
        // The reply fills the request: its status byte is one past the caller's buffer.
        {"a full reply", {{9, 8, 7, 6, 0}}, 4, 0, {9, 8, 7, 6}},
        {"empty replies first", {{}, {0}, {4, 0}}, 1, 0, {4}},
        {"a 64-byte piece", {joined(Bytes(63, 0xAB), {0}), {0xCD, 0}}, 64, 0,
         joined(Bytes(63, 0xAB), {0xCD})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uart().scriptReplies(c.replies);
        auto r = receiver(c.requested);
        EXPECT_EQ(hubs().UartReceiveData(&r->context, 100), c.result);
        EXPECT_EQ(r->context.status, static_cast<std::uint32_t>(c.result));
        EXPECT_EQ(r->data(), c.data);
        uart().scriptReplies({});
    }
}

TEST_F(UartTest, AnOverrunOfTheHubsReceiveBufferEndsTheReceive) {
    // 300 bytes looped back while nobody reads: the 256-byte receive buffer loses the rest.
    ASSERT_EQ(setRate(kFastest), 0);
    const Bytes data(300, 0x33);
    for (std::size_t sent = 0; sent < data.size(); sent += 50) {
        ASSERT_EQ(hubs().UartSendData(hub_, data.data() + sent, 50), 0);
        plat::sleepMs(1);
    }
    auto r = receiver(300);
    EXPECT_EQ(hubs().UartReceiveData(&r->context, 100), 0x4004);
    EXPECT_GT(r->context.receivedCount, 0u);
    EXPECT_LT(r->context.receivedCount, 300u);
}

TEST_F(UartTest, TheTimeOutIsOneStretchWithoutData) {
    // Nothing comes: the watchdog gives up after the time-out.
    auto r = receiver(10);
    const std::uint32_t start = plat::getTickCount();
    EXPECT_EQ(hubs().UartReceiveData(&r->context, 50), 0x400B);
    EXPECT_EQ(r->context.status, 0x400Bu);
    EXPECT_EQ(r->context.timedOut, 1u);
    const std::uint32_t took = plat::getTickCount() - start;
    EXPECT_GE(took, 50u);
    EXPECT_LE(took, 55u);

    // A byte every 30 ms: each stretch is shorter than the 50 ms time-out, the whole far longer.
    ASSERT_EQ(setRate(k117187), 0);
    const std::uint8_t hub = hub_;
    plat::WaitHandle sender = plat::createThread([hub] {
        for (std::uint8_t i = 0; i < 6; ++i) {
            plat::sleepMs(30);
            hubs().UartSendData(hub, &i, 1);
        }
    });
    ASSERT_NE(sender, nullptr);
    auto slow = receiver(6);
    EXPECT_EQ(hubs().UartReceiveData(&slow->context, 50), 0);
    EXPECT_EQ(slow->data(), (Bytes{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(slow->context.timedOut, 0u);
    plat::waitForSingleObject(sender, plat::kInfinite);
    plat::closeHandle(sender);
}

TEST_F(UartTest, CancelAndFailuresEndTheReceiveWithTheWatchdogJoined) {
    // Cancelled from another thread while nothing comes.
    auto r = receiver(8);
    UartReadContext* context = &r->context;
    plat::WaitHandle canceller = plat::createThread([context] {
        plat::sleepMs(10);
        context->cancelled = 1;
    });
    EXPECT_EQ(hubs().UartReceiveData(context, 40), 0x4007);
    EXPECT_EQ(context->event, nullptr);
    plat::waitForSingleObject(canceller, plat::kInfinite);
    plat::closeHandle(canceller);

    struct Case {
        const char* what;
        std::function<void()> fault;
        std::int32_t result;
    };
    const Case cases[] = {
        {"the request fails while the watchdog runs",
         [] { stallNext(request(0x42), 2); }, 0x4009},
        {"no event", [] { plat::faults().failNext("CreateEvent", 8); }, 0x4006},
        {"no watchdog thread", [] { plat::faults().failNext("CreateThread", 8); }, 0x4006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto failing = receiver(8);
        c.fault();
        const std::uint32_t start = plat::getTickCount();
        EXPECT_EQ(hubs().UartReceiveData(&failing->context, 40), c.result);
        EXPECT_EQ(failing->context.timedOut, 0u);
        EXPECT_LT(plat::getTickCount() - start, 40u) << "ended at once";
        EXPECT_EQ(failing->context.event, nullptr);
    }
}

}  // namespace
}  // namespace services
