// The USB Ethernet adapter's endpoints carry transfers: bulk IN bursts end as a real device ends
// them (a short packet, or a zero-length packet after a multiple of the packet size), bulk OUT
// keeps each transfer's boundary. And the port's power: suspend, the host's resume, remote wake
// on the adapter's wake events. Packet sizes are USB's own (1024 SuperSpeed, 512 high, 64 full).

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/sim_usb/UsbEthernetFixture.h"

namespace sim::test {
namespace {

constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x02;

// A burst of `size` bytes counting up from `first`, so each burst's bytes are its own.
std::vector<std::uint8_t> burst(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

struct In {
    TransferStatus status;
    std::vector<std::uint8_t> bytes;
};

In readIn(UsbEthernetHost& host, std::size_t buffer) {
    std::vector<std::uint8_t> data(buffer);
    const TransferResult r = host.node().dataTransfer(kBulkIn, data);
    data.resize(r.length);
    return {r.status, data};
}

TEST(UsbBursts, EachInTransferEndsAtAShortPacketOrAFullBuffer) {
    const struct {
        const char* keys;
        const char* at;
        std::size_t packet;
    } speeds[] = {{"", "1-2-1", 1024}, {"speed = high\n", "1-1-1", 512}, {"speed = full\n", "1-1-1", 64}};
    for (const auto& speed : speeds) {
        SCOPED_TRACE(speed.packet);
        UsbEthernetHost host(speed.keys, speed.at);
        host.write(0x080, 0x40);  // not on demand: an empty read naks
        const std::size_t p = speed.packet;
        const auto a = burst(100, 1), b = burst(p + 1, 2), exact = burst(2 * p, 3), longer = burst(5 * p + 7, 4);
        host.device().receive(a);
        host.device().receive(b);
        host.device().receive(exact);
        host.device().receive({});  // a zero-length burst
        host.device().receive(exact);
        host.device().receive(longer);
        // Separate bursts stay separate, whatever room the buffer has.
        EXPECT_EQ(readIn(host, 8 * p).bytes, a);
        EXPECT_EQ(readIn(host, 8 * p).bytes, b);
        // A multiple of the packet size ends with a zero-length packet: one transfer.
        EXPECT_EQ(readIn(host, 8 * p).bytes, exact);
        const In zero = readIn(host, 8 * p);
        EXPECT_EQ(zero.status, TransferStatus::Ok);
        EXPECT_TRUE(zero.bytes.empty());
        // A buffer just as long is full before the zero-length packet, which ends the next one.
        EXPECT_EQ(readIn(host, 2 * p).bytes, exact);
        const In owed = readIn(host, 8 * p);
        EXPECT_EQ(owed.status, TransferStatus::Ok);
        EXPECT_TRUE(owed.bytes.empty());
        // A burst longer than the buffer goes on in the next transfer.
        const In first = readIn(host, 4 * p), rest = readIn(host, 4 * p);
        EXPECT_EQ(first.bytes, std::vector<std::uint8_t>(longer.begin(), longer.begin() + 4 * static_cast<long>(p)));
        EXPECT_EQ(rest.bytes, std::vector<std::uint8_t>(longer.begin() + 4 * static_cast<long>(p), longer.end()));
        EXPECT_EQ(readIn(host, 8 * p).status, TransferStatus::Timeout);  // nothing waits: it naks
    }
}

TEST(UsbBursts, APacketLargerThanTheRestOfTheBufferIsBabbleAndStays) {
    UsbEthernetHost host("");
    const auto bytes = burst(1024 + 300, 9);
    host.device().receive(bytes);
    const In babble = readIn(host, 1024 + 100);
    EXPECT_EQ(babble.status, TransferStatus::Babble);
    EXPECT_EQ(babble.bytes, burst(1024, 9));  // the packet before it arrived
    const In rest = readIn(host, 1024);
    EXPECT_EQ(rest.status, TransferStatus::Ok);
    EXPECT_EQ(rest.bytes, std::vector<std::uint8_t>(bytes.begin() + 1024, bytes.end()));
}

TEST(UsbBursts, BulkOutKeepsTheBoundaryOfEachTransfer) {
    UsbEthernetHost host("");
    const auto one = burst(1024, 1), two = burst(3, 7);
    std::vector<std::uint8_t> copy = one, copy2 = two, none;
    EXPECT_EQ(host.node().dataTransfer(kBulkOut, copy).length, 1024u);
    host.node().dataTransfer(kBulkOut, none);
    host.node().dataTransfer(kBulkOut, copy2);
    EXPECT_EQ(host.device().takeSent(), (std::vector<std::vector<std::uint8_t>>{one, {}, two}));
}

// ---- the port's power

struct PortWatch {
    explicit PortWatch(UsbEthernetHost& host) {
        host.tree().setWatcher([this, &host](UsbNode& n, UsbTreeEvent e) {
            if (&n == &host.node() && (e == UsbTreeEvent::Resumed || e == UsbTreeEvent::RemoteWake)) {
                events.push_back({e, clock().now()});
            }
        });
    }
    using Heard = std::vector<std::pair<UsbTreeEvent, Nanos>>;
    Heard events;
};

TransferResult feature(UsbEthernetHost& host, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index) {
    return host.node().controlTransfer({type, request, value, index, 0}, {});
}

TEST(UsbBurstsPower, RemoteWakeUpIsTheFeatureOfTheDevicesSpeed) {
    {
        UsbEthernetHost host("");  // SuperSpeed: FUNCTION_SUSPEND with the remote wake option
        EXPECT_EQ(feature(host, 0x00, 0x03, 1, 0).status, TransferStatus::Stall);
        EXPECT_EQ(feature(host, 0x01, 0x03, 0, 0x0200).status, TransferStatus::Ok);
        EXPECT_TRUE(host.device().remoteWakeEnabled());
        EXPECT_EQ(feature(host, 0x01, 0x03, 0, 0x0000).status, TransferStatus::Ok);
        EXPECT_FALSE(host.device().remoteWakeEnabled());
    }
    {
        UsbEthernetHost host("speed = high\n", "1-1-1");  // DEVICE_REMOTE_WAKEUP
        EXPECT_EQ(feature(host, 0x01, 0x03, 0, 0x0200).status, TransferStatus::Stall);
        EXPECT_EQ(feature(host, 0x00, 0x03, 1, 0).status, TransferStatus::Ok);
        EXPECT_TRUE(host.device().remoteWakeEnabled());
        EXPECT_EQ(feature(host, 0x00, 0x01, 1, 0).status, TransferStatus::Ok);
        EXPECT_FALSE(host.device().remoteWakeEnabled());
    }
    UsbEthernetHost host("remote_wake = no\n");
    EXPECT_EQ(feature(host, 0x01, 0x03, 0, 0x0200).status, TransferStatus::Stall);
    EXPECT_FALSE(host.device().remoteWakeEnabled());
}

TEST(UsbBurstsPower, ASuspendedPortAnswersNothingUntilTheHostResumesIt) {
    UsbEthernetHost host("");
    PortWatch watch(host);
    host.device().receive(burst(10, 1));
    host.tree().suspendPort(host.node());
    EXPECT_TRUE(host.node().suspended());
    EXPECT_EQ(readIn(host, 1024).status, TransferStatus::Timeout);
    std::vector<std::uint8_t> word(4);
    EXPECT_EQ(host.control(0xC0, 0xA1, 0x000, word).status, TransferStatus::Timeout);
    host.device().signalWake(0x400);  // remote wake-up not enabled: it stays suspended
    clock().advance(kPortResumeTime);
    EXPECT_TRUE(host.node().suspended());

    const Nanos start = clock().now();
    host.tree().resumePort(host.node());
    clock().advance(kPortResumeTime - 1);
    EXPECT_TRUE(host.node().suspended());
    clock().advance(1);
    EXPECT_FALSE(host.node().suspended());
    EXPECT_EQ(watch.events, (PortWatch::Heard{{UsbTreeEvent::Resumed, start + kPortResumeTime}}));
    EXPECT_EQ(readIn(host, 1024).bytes, burst(10, 1));  // the burst waited for it
}

TEST(UsbBurstsPower, AWakeEventOfASuspendedAdapterWithRemoteWakeResumesItsPort) {
    UsbEthernetHost host("");
    PortWatch watch(host);
    ASSERT_EQ(feature(host, 0x01, 0x03, 0, 0x0200).status, TransferStatus::Ok);
    host.tree().suspendPort(host.node());
    const Nanos start = clock().now();
    host.device().signalWake(0x400);  // a magic packet
    host.device().signalWake(0x400);  // one resume, however many wakes
    clock().advance(kPortResumeTime);
    EXPECT_FALSE(host.node().suspended());
    EXPECT_EQ(watch.events, (PortWatch::Heard{{UsbTreeEvent::RemoteWake, start + kPortResumeTime}}));
    // The wake reason, for the driver to read: 0x144 and 0x14 bit 0 (a frame woke it); both
    // clear where a 1 is written.
    EXPECT_EQ(host.read(0x144), 0x400u);
    EXPECT_EQ(host.read(0x014) & 0x3, 0x1u);
    host.write(0x014, host.read(0x014));
    host.write(0x144, 0x400);
    EXPECT_EQ(host.read(0x014) & 0x3, 0u);
    EXPECT_EQ(host.read(0x144), 0u);
}

TEST(UsbBurstsPower, ALinkChangeArmedAsAWakeWakesTheBus) {
    UsbEthernetHost host("");
    PortWatch watch(host);
    Phy& phy = host.device().phy();
    clock().advance(kAutoNegotiationTime);  // the link is up
    host.write(0x014, host.read(0x014) | 0x4);  // the PHY's interrupt armed as a wake
    ASSERT_EQ(feature(host, 0x01, 0x03, 0, 0x0200).status, TransferStatus::Ok);
    host.tree().suspendPort(host.node());
    phy.read(26);           // the link-up event read and cleared
    phy.write(25, 0xA000);  // this PHY model: every interrupt enabled
    phy.unplug();
    clock().advance(kPortResumeTime);
    ASSERT_EQ(watch.events.size(), 1u);
    EXPECT_EQ(watch.events[0].first, UsbTreeEvent::RemoteWake);
    EXPECT_EQ(host.read(0x144), 0x200u);
    EXPECT_EQ(host.read(0x014) & 0x3, 0x2u);
}

}  // namespace
}  // namespace sim::test
