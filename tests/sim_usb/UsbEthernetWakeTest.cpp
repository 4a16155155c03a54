// The USB Ethernet adapter asleep: what its suspend mode (0x014 bits 5-6) keeps, the wake events
// (magic packet, wake filters matched by their CRC-16, the PHY's interrupt), their status bits,
// remote wake-up, leaving the bus (0x010 bit 14); and the fault hooks of its endpoints.

#include <gtest/gtest.h>

#include <vector>

#include "sim/Frame.h"
#include "tests/sim_usb/UsbEthernetFixture.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kOwn = {0x00, 0x80, 0x0F, 0x37, 0x70, 0x01};  // the adapter's address (its EEPROM below)
const Bytes kOther = {0x00, 0x80, 0x0F, 0x37, 0x70, 0x02};
const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes frame(const Bytes& destination, const Bytes& payload) {
    Bytes f = destination;
    f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x09, 0x08, 0x42});
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(std::max<std::size_t>(f.size(), 60), 0);
    return f;
}

Bytes magic(const Bytes& address) {
    Bytes payload(6, 0xFF);
    for (int i = 0; i < 16; ++i) payload.insert(payload.end(), address.begin(), address.end());
    return frame(kBroadcast, payload);
}

class UsbEthernetWake : public ::testing::Test {
protected:
    void SetUp() override {
        host.linkUp();
        host.tree().setWatcher([this](UsbNode& n, UsbTreeEvent e) {
            if (&n == &host.node() && e == UsbTreeEvent::RemoteWake) ++wakes;
        });
    }
    void enableRemoteWake() {
        ASSERT_EQ(host.node().controlTransfer({0x01, 0x03, 0, 0x0200, 0}, {}).status, TransferStatus::Ok);
    }
    // Suspends the port with 0x014 = `pm`, 0x140 = `control`; the frame arrives; the port's
    // resume signalling, if any, ends.
    void sleepAndReceive(std::uint32_t pm, std::uint32_t control, const Bytes& f) {
        host.write(0x014, pm);
        host.write(0x140, control);
        host.tree().suspendPort(host.node());
        host.device().phy().wire().partnerSend(f);
        clock().advance(kPortResumeTime + kMillisecond);
    }
    void filter(unsigned i, std::uint32_t command, std::uint32_t mask0) {
        host.write(static_cast<std::uint16_t>(0x150 + 4 * i), command);
        host.write(static_cast<std::uint16_t>(0x200 + 16 * i), mask0);
    }

    UsbEthernetHost host{"eeprom.0x0000 = A5 00 80 0F 37 70 01\n"};
    int wakes = 0;
};

// Frame wakes need mode 00, 0x014 bit 3 and their enable in 0x140; a wake filter with bit 24
// clear takes only frames to the adapter's own address. Filter: the six bytes FF at offset 0,
// mask 0x3F, CRC-16 0x8029.
TEST_F(UsbEthernetWake, FramesWakeByMagicPacketOrWakeFilter) {
    const struct {
        const char* what;
        std::uint32_t pm, control, command;
        Bytes frame;
        std::uint32_t status;  // 0x144 afterwards: 0, no wake
    } cases[] = {
        {"magic packet", 0x08, 0x02, 0, magic(kOwn), 0x400},
        {"magic packet, another address", 0x08, 0x02, 0, magic(kOther), 0},
        {"magic packet, not enabled", 0x08, 0x04, 0, magic(kOwn), 0},
        {"magic packet, 0x014 bit 3 clear", 0x00, 0x02, 0, magic(kOwn), 0},
        {"magic packet, PHY-only mode", 0x28, 0x02, 0, magic(kOwn), 0},
        {"filter, any address", 0x08, 0x04, 0x81008029, frame(kBroadcast, {}), 0x100},
        {"filter, own address only", 0x08, 0x04, 0x80008029, frame(kBroadcast, {}), 0},
        {"filter, wrong CRC", 0x08, 0x04, 0x81008028, frame(kBroadcast, {}), 0},
        {"filter off (bit 31)", 0x08, 0x04, 0x01008029, frame(kBroadcast, {}), 0},
        {"filter, not enabled", 0x08, 0x02, 0x81008029, frame(kBroadcast, {}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        wakes = 0;
        enableRemoteWake();
        filter(5, c.command, 0x3F);
        sleepAndReceive(c.pm, c.control, c.frame);
        EXPECT_EQ(wakes, c.status ? 1 : 0);
        EXPECT_EQ(host.node().suspended(), c.status == 0);
        if (host.node().suspended()) {
            host.tree().resumePort(host.node());
            clock().advance(kPortResumeTime);
        }
        EXPECT_EQ(host.read(0x144), c.status);
        EXPECT_EQ(host.read(0x014) & 0x3, c.status ? 0x1u : 0u);
        host.write(0x144, 0xFFFFFFFF);
        host.write(0x014, 0x3);
    }
}

// A filter over the type field: offset 12, mask 0x3, the CRC-16 of 08 06 (0x614E).
TEST_F(UsbEthernetWake, AFilterMatchesItsMaskedBytesAtItsOffset) {
    enableRemoteWake();
    filter(31, 0x810C614E, 0x3);
    Bytes arp = frame(kOther, {});
    arp[13] = 0x06;
    arp[12] = 0x08;
    sleepAndReceive(0x08, 0x04, frame(kOther, {}));
    EXPECT_EQ(wakes, 0);
    host.device().phy().wire().partnerSend(arp);
    clock().advance(kPortResumeTime + kMillisecond);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(host.read(0x144), 0x100u);
}

// Without remote wake-up a wake only sets its bits.
TEST_F(UsbEthernetWake, WithoutRemoteWakeUpOnlyTheBitsRise) {
    sleepAndReceive(0x08, 0x02, magic(kOwn));
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(host.node().suspended());
    host.tree().resumePort(host.node());
    clock().advance(kPortResumeTime);
    EXPECT_EQ(host.read(0x144), 0x400u);
    EXPECT_EQ(host.read(0x014) & 0x3, 0x1u);
}

// The PHY's interrupt wakes in modes 00 and 01 with 0x014 bit 2 (0x144 bit 9, 0x014 bit 1); deep
// suspend (1x) wakes on nothing.
TEST_F(UsbEthernetWake, ThePhyWakesUnlessDeepAsleep) {
    for (std::uint32_t mode : {0x00u, 0x20u, 0x40u, 0x60u}) {
        SCOPED_TRACE(mode);
        SetUp();
        wakes = 0;
        Phy& phy = host.device().phy();
        phy.read(26);
        phy.write(25, 0xA000);  // this PHY model: every interrupt enabled
        enableRemoteWake();
        host.write(0x014, 0x04 | mode);
        host.tree().suspendPort(host.node());
        phy.unplug();
        clock().advance(kPortResumeTime + kMillisecond);
        const bool woke = mode < 0x40;
        EXPECT_EQ(wakes, woke ? 1 : 0);
        if (!woke) {
            host.tree().resumePort(host.node());
            clock().advance(kPortResumeTime);
        }
        EXPECT_EQ(host.read(0x144), woke ? 0x200u : 0u);
        EXPECT_EQ(host.read(0x014) & 0x3, woke ? 0x2u : 0u);
        host.write(0x014, 0x3);
        host.write(0x144, 0xFFFFFFFF);
        phy.plug();
    }
}

// Deep suspend keeps only 0x014: at resume every other register is at its power-on value (the
// loader has run again) and the statistics counters are 0.
TEST_F(UsbEthernetWake, DeepSuspendLosesAllBut0x014) {
    host.write(0x0B0, 0x402);
    host.write(0x104, 0x05EE0001);
    host.write(0x11C, 0x12345678);
    host.device().count(10, 5);
    host.write(0x014, 0x40 | 0x08);
    host.tree().suspendPort(host.node());
    host.tree().resumePort(host.node());
    clock().advance(kPortResumeTime);
    EXPECT_EQ(host.read(0x0B0), 0u);
    EXPECT_EQ(host.read(0x104), 0x2u);          // stopped, as at power-on
    EXPECT_EQ(host.read(0x11C), 0x370F8000u);   // the loader's address again
    EXPECT_EQ(host.read(0x014) & 0x7F, 0x48u);
    Bytes block(188);
    ASSERT_EQ(host.control(0xC0, 0xA2, 0, block).status, TransferStatus::Ok);
    EXPECT_EQ(block, Bytes(188, 0));

    // Modes 00 and 01 keep everything.
    host.write(0x0B0, 0x402);
    host.write(0x014, 0x20);
    host.tree().suspendPort(host.node());
    host.tree().resumePort(host.node());
    clock().advance(kPortResumeTime);
    EXPECT_EQ(host.read(0x0B0), 0x402u);
}

// Power lost while suspended: the adapter is as at power-on (0x014 too, remote wake-up off), its
// port still suspended.
TEST_F(UsbEthernetWake, PowerLostWhileSuspended) {
    enableRemoteWake();
    host.write(0x0B0, 0x402);
    host.write(0x014, 0x08);
    host.tree().suspendPort(host.node());
    host.device().losePower();
    EXPECT_TRUE(host.node().suspended());
    EXPECT_FALSE(host.device().remoteWakeEnabled());
    host.tree().resumePort(host.node());
    clock().advance(kPortResumeTime);
    EXPECT_EQ(host.read(0x0B0), 0u);
    EXPECT_EQ(host.read(0x014) & 0x08, 0u);
}

// 0x010 bit 14: the adapter leaves the bus; it comes back powered on anew once its PHY has a link
// to a partner again.
TEST_F(UsbEthernetWake, LeavingTheBusUntilAPartnerIsBack) {
    Phy& phy = host.device().phy();
    phy.unplug();
    host.write(0x0B0, 0x402);
    host.write(0x010, host.read(0x010) | 1u << 14);
    clock().advance(kMillisecond);
    EXPECT_FALSE(host.node().present());
    phy.plug();
    clock().advance(kAutoNegotiationTime - kMillisecond);
    EXPECT_FALSE(host.node().present());
    clock().advance(2 * kMillisecond);
    ASSERT_TRUE(host.node().present());
    EXPECT_EQ(host.read(0x0B0), 0u);
    EXPECT_EQ(host.read(0x010) & 1u << 14, 0u);
}

class UsbEthernetFramingHooks : public UsbEthernetWake {};

// Per data endpoint: a stall halts it until CLEAR_FEATURE ENDPOINT_HALT, no answer and device
// gone fail the next transfers as counted.
TEST_F(UsbEthernetFramingHooks, EndpointFailuresAndTheHalt) {
    host.write(0x080, 0x40);
    Bytes buffer(64);
    auto bulkIn = [&] { return host.node().dataTransfer(0x81, buffer).status; };
    auto bulkOut = [&] { return host.node().dataTransfer(0x02, buffer).status; };
    host.device().failEndpoint(0x81, EndpointFailure::Stall);
    EXPECT_EQ(bulkIn(), TransferStatus::Stall);
    EXPECT_EQ(bulkIn(), TransferStatus::Stall);  // halted
    EXPECT_EQ(bulkOut(), TransferStatus::Ok);    // the other endpoint goes on
    EXPECT_EQ(host.node().controlTransfer({0x02, 0x01, 0, 0x81, 0}, {}).status, TransferStatus::Ok);
    EXPECT_EQ(bulkIn(), TransferStatus::Timeout);  // nothing to send: it naks again
    EXPECT_EQ(host.node().controlTransfer({0x02, 0x01, 0, 0x84, 0}, {}).status, TransferStatus::Stall);

    host.device().failEndpoint(0x02, EndpointFailure::NoAnswer, 2);
    EXPECT_EQ(bulkOut(), TransferStatus::Timeout);
    EXPECT_EQ(bulkOut(), TransferStatus::Timeout);
    EXPECT_EQ(bulkOut(), TransferStatus::Ok);
    host.device().failEndpoint(0x83, EndpointFailure::Gone, -1);
    host.device().raiseInterrupt(1u << 12);
    EXPECT_EQ(host.node().dataTransfer(0x83, buffer).status, TransferStatus::NoDevice);
    EXPECT_EQ(host.node().dataTransfer(0x83, buffer).status, TransferStatus::NoDevice);
    host.device().clearFaults();
    EXPECT_EQ(host.node().dataTransfer(0x83, buffer).status, TransferStatus::Ok);
}

// Interrupt words of any length; device errors in 0x114 with 0x0C bit 15; 0xA8 bit 5.
TEST_F(UsbEthernetFramingHooks, InterruptWordsErrorsAndLinkPower) {
    host.write(0x00C, 0xFFFFFFFF);
    for (std::size_t length : {std::size_t{2}, std::size_t{8}}) {
        host.device().setInterruptWordLength(length);
        host.write(0x00C, 0xFFFFFFFF);
        host.device().raiseErrorStatus(0x5);
        Bytes word(16, 0xAA);
        const TransferResult r = host.node().dataTransfer(0x83, word);
        ASSERT_EQ(r.status, TransferStatus::Ok);
        word.resize(r.length);
        EXPECT_EQ(word, length == 2 ? Bytes({0x00, 0x80}) : Bytes({0x00, 0x80, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(host.read(0x114), 0x5u);
        host.write(0x114, 0x5);
    }
    host.device().signalUsbLinkChange();
    EXPECT_EQ(host.read(0x0A8) & 0x20, 0x20u);
}

}  // namespace
}  // namespace sim::test
