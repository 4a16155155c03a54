// A QH23XX kept on the hub class filter (transport 2): its memory and OTP operations go through
// its channel, in the pieces the messages allow, and its register reset ends with the apply
// message.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hub/access/VsmAccess.h"
#include "platform/Time.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the hub library's memory, OTP, reset and close operations on one simulated hub whose record
// has been switched to the filter channel. The fixture enumerates the hub, opens a channel and
// stores it in record 0. Calls through hubs() then find the channel in that record, and the tests
// read the resulting pieces from the transfer log. Enumeration has to come first, because it
// supplies the device path that the channel opens.
constexpr std::string_view kMachine = R"(
[machine]
administrator = yes
[host controller 1]
ports = 4
[hub q23]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
controller_enabled = no
)";

// Fills in by hand the record fields that select the channel route, so the tests depend on neither
// enumeration nor the family's own detection to choose it.
class VsmRoutes : public DiscoveryTest {
protected:
    void SetUp() override {
        boot(kMachine);
        filtertest::bindHubFilterToUsbClass();
        kern::stopUsbBus();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
        // Fixes the configuration area at 0x2000 bytes, the bound against which the OTP range
        // check is tested.
        familyHooks().configAreaSize = [](const HubRecord&) { return std::optional<std::uint16_t>(0x2000); };
        ASSERT_EQ(hubs().EnumerateHubs(nullptr), 1);
        HubRecord& r = record(0);
        vsm_ = new CVsmAccessImpl;
        ASSERT_EQ(vsm_->Open(r.devicePath, 200), 0);
        // From here on the record owns the channel. Closing the hub deletes it, after which vsm_
        // dangles, so later code has to go through the record.
        r.vsmAccess = vsm_;
        r.transport = kTransportVsm;
        r.familyCode = kFamilyQH23XX;
        r.asicType = 5;
        r.realDevice = 1;
        // Comes last so that the transfers of enumeration and of opening the channel are not
        // counted.
        usb().clearTransferLog();
    }
    void TearDown() override {
        HubRecord& r = record(0);
        // Deletes through the record and not through vsm_: after OrvUsbClose() the record holds
        // null, and deleting null does nothing. It runs before the base class takes the machine
        // down.
        delete r.vsmAccess;
        r.vsmAccess = nullptr;
        r.transport = kTransportNone;
        DiscoveryTest::TearDown();
    }
    sim::HubFirmware& firmware() { return *usb().hub("q23")->firmware; }

    CVsmAccessImpl* vsm_ = nullptr;
};

TEST_F(VsmRoutes, MemoryGoesThroughTheChannelAndLongWritesInPiecesOf1023) {
    Bytes data(2500);
    // The period 251 does not divide 1023, so the pieces start with different values (0, 19 and
    // 38), and a repeated or misplaced piece would show in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    std::uint32_t count = 0;
    ASSERT_EQ(hubs().WriteMemory(0, 0x2000, 0, data.data(), 2500, &count, 0), 1);
    EXPECT_EQ(count, 2500u);
    const auto& log = usb().transferLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].setup.wIndex, 0x2000);
    EXPECT_EQ(log[0].setup.wLength, 1024);  // the write marker and 1023 bytes
    // The address advances by the 1023 data bytes, not by the 1024 sent. The last piece carries
    // 2500 - 2046 = 454 bytes and its marker.
    EXPECT_EQ(log[1].setup.wIndex, 0x2000 + 1023);
    EXPECT_EQ(log[2].setup.wLength, 2500 - 2 * 1023 + 1);
    Bytes back(2500);
    ASSERT_EQ(hubs().ReadMemory(0, 0x2000, 0, back.data(), 2500, &count, 0), 1);
    EXPECT_EQ(back, data);

    usb().failTransfers(sim::TransferStatus::Stall, 1);
    EXPECT_EQ(hubs().ReadMemory(0, 0x3000, 0, back.data(), 2, &count, 0), 0);
    EXPECT_EQ(record(0).lastError, hub_error::kTransferError);
}

TEST_F(VsmRoutes, OtpIsReadIn64ByteAndWrittenIn256BytePieces) {
    Bytes data(300, 0x0F);
    std::uint32_t count = 0;
    usb().clearTransferLog();
    // Success is 0 here, whereas WriteMemory() and ReadMemory() return 1.
    ASSERT_EQ(hubs().WriteOtp(0, 0x100, data.data(), 300, &count), 0u);
    EXPECT_EQ(count, 300u);
    ASSERT_EQ(usb().transferLog().size(), 2u);
    EXPECT_EQ(usb().transferLog()[1].setup.wIndex, 0x100 + 256);
    EXPECT_EQ(firmware().otp().bytes()[0x100 + 299], 0x0F);

    usb().clearTransferLog();
    Bytes back(130);
    ASSERT_EQ(hubs().ReadOtp(0, 0x100, back.data(), 130, &count), 0u);
    EXPECT_EQ(usb().transferLog().size(), 3u);  // 64, 64 and 2
    EXPECT_EQ(back, Bytes(130, 0x0F));
    // Two bytes from 0x1FFF would end at 0x2001, one past the area of 0x2000.
    EXPECT_EQ(hubs().ReadOtp(0, 0x1FFF, back.data(), 2, &count), hub_error::kOutOfRange);

    // 0x140 is 0x100 + 64, the start of the second piece, so the first one succeeds before the
    // stall.
    usb().failTransfers(sim::TransferStatus::Stall, 1,
                        [](const sim::UsbNode&, const sim::SetupPacket& s) { return s.wIndex == 0x140; });
    usb().clearTransferLog();
    EXPECT_EQ(hubs().ReadOtp(0, 0x100, back.data(), 130, &count), hub_error::kTransferError);
    EXPECT_EQ(usb().transferLog().size(), 2u);  // the failed piece ends it
}

TEST_F(VsmRoutes, TheRegisterResetEndsWithTheApplyMessage) {
    ASSERT_EQ(hubs().ResetViaRegisters(0), 0u);
    const auto& log = usb().transferLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.back().data, (Bytes{0x01, 0x02}));
    // Lets the hub leave the bus and return before its presence is checked.
    plat::sleepMs(800);
    EXPECT_TRUE(usb().node("1-1")->present());
    EXPECT_EQ(usb().node("1-1")->device(4), nullptr);  // back with its controller function still off
}

TEST_F(VsmRoutes, ClosingTheHubClosesAndDeletesItsChannel) {
    EXPECT_EQ(hubs().OrvUsbClose(0), 0);
    EXPECT_EQ(record(0).vsmAccess, nullptr);
    EXPECT_EQ(record(0).transport, kTransportVsm);  // closing leaves the transport to the next enumeration
    // Nothing holds the hub's device open any more: its stack comes down when the bus stops.
    std::uint8_t byte = 0;
    // The record still selects the channel route but has no channel, so the read has to fail with
    // 0 and not follow the null pointer. The count pointer may be null as well.
    EXPECT_EQ(hubs().ReadMemory(0, 0x3000, 0, &byte, 1, nullptr, 0), 0);
}

}  // namespace
}  // namespace discovery
