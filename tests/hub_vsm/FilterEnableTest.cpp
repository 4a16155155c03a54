// Enabling a hub's controller function through the hub class filter, against the real filter
// driver: the chip generations the device information names, the QH23XX kept on the filter, the
// QH2201 rebooted into DFU mode, and every way the operation can fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/access/FilterEnable.h"
#include "hub/access/VsmAccess.h"
#include "platform/Time.h"
#include "tests/drivers/filter/HubFilterBinding.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kMachine = R"(
[machine]
administrator = yes
[host controller 1]
ports = 6
[hub q21]
at = 1-1
ports = 4
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
controller_enabled = no
[hub q17]
at = 1-2
ports = 4
vid = 0x0424
pid = 0x1727
family = QH17XX
sku = QH1727
controller_enabled = no
[hub q23]
at = 1-3
ports = 4
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
controller_enabled = no
[hub q22]
at = 1-4
ports = 2
vid = 0x0424
pid = 0x2201
family = QH2201
spi_boot = yes
[hub asleep]
at = 1-5
ports = 4
vid = 0x0424
pid = 0x2517
family = QH65XX
sku = QH6512
controller_enabled = no
power_state = D2
)";

const Bytes kOn{0x01, 0x00}, kOff{0x02, 0x00}, kApply{0x01, 0x02};

class FilterEnable : public DiscoveryTest {
protected:
    void SetUp() override { bootWith(true); }

    void bootWith(bool filter) {
        boot(kMachine);
        if (filter) {
            filtertest::bindHubFilterToUsbClass();
            kern::stopUsbBus();
            ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
        }
    }
    void TearDown() override {
        for (std::uint8_t hub = 0; hub < kMaxHubs; ++hub) {
            delete record(hub).vsmAccess;
            record(hub).vsmAccess = nullptr;
            record(hub).transport = kTransportNone;
        }
        DiscoveryTest::TearDown();
    }
    // The hub at `chain` after a fresh enumeration, with the transfer log emptied.
    std::uint8_t hubAt(std::string_view chain) {
        const std::vector<std::string> chains = enumerateChains();
        usb().clearTransferLog();
        for (std::uint8_t hub = 0; hub < chains.size(); ++hub) {
            if (chains[hub] == chain) return hub;
        }
        ADD_FAILURE() << "no hub at " << chain;
        return 0;
    }
    // The two-byte messages written to the channel's buffer, in order.
    static std::vector<Bytes> messages() {
        std::vector<Bytes> sent;
        for (const sim::TransferRecord& t : usb().transferLog()) {
            if (t.setup.bmRequestType == 0x40 && t.setup.bRequest == 0x02 && t.data.size() == 2) sent.push_back(t.data);
        }
        return sent;
    }
    static std::optional<std::uint8_t> controllerHubAt(std::string_view chain) {
        const std::vector<std::string> chains = enumerateChains();
        for (std::uint8_t hub = 0; hub < chains.size(); ++hub) {
            if (chains[hub] == chain && hubs().OpenHubByIndex(hub) == 1) return hub;
        }
        return std::nullopt;
    }
};

TEST_F(FilterEnable, Asic4And7HubsAreEnabledUntilTheirControllerReturns) {
    const struct {
        const char* chain;
        HubFamilyCode family;
    } cases[] = {{"1-1", kFamilyQH21XX}, {"1-2", kFamilyQH17XX}};
    for (const auto& c : cases) {
        const std::uint8_t hub = hubAt(c.chain);
        EXPECT_EQ(controllerHubAt(c.chain), std::nullopt) << c.chain;
        usb().clearTransferLog();
        EXPECT_EQ(hubs().EnableHubController(hub, 0), 0u) << c.chain;
        EXPECT_EQ(record(hub).familyCode, c.family) << c.chain;
        EXPECT_EQ(record(hub).enabledThroughFilter, 1u) << c.chain;
        EXPECT_EQ(record(hub).vsmAccess, nullptr) << c.chain;
        EXPECT_EQ(messages(), (std::vector<Bytes>{kOn, kApply})) << c.chain;
        plat::sleepMs(2000);
        EXPECT_NE(controllerHubAt(c.chain), std::nullopt) << c.chain;
    }
}

TEST_F(FilterEnable, AQH23XXWithoutItsEnableBitStaysOnTheFilter) {
    const std::uint8_t hub = hubAt("1-3");
    EXPECT_EQ(hubs().EnableHubController(hub, 0), 0u);
    const HubRecord& r = record(hub);
    EXPECT_EQ(r.familyCode, kFamilyQH23XX);
    EXPECT_EQ(r.transport, kTransportVsm);
    ASSERT_NE(r.vsmAccess, nullptr);
    EXPECT_EQ(r.asicType & 0xFF, 5);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(r.enabledThroughFilter, 0u);
    // The kept channel still reaches the hub.
    std::uint8_t strap = 0xEE;
    EXPECT_EQ(r.vsmAccess->ReadMemory(0x4130, 1, &strap), 1);
    EXPECT_EQ(strap & 0x01, 0);
}

TEST_F(FilterEnable, AQH2201RunningFromSpiIsRebootedIntoDfu) {
    const std::uint8_t hub = hubAt("1-4");
    const std::uint32_t start = plat::getTickCount();
    EXPECT_EQ(hubs().EnableHubController(hub, 0), 0u);
    EXPECT_GE(plat::getTickCount() - start, 10000u);  // the reboot's settling time
    EXPECT_EQ(record(hub).familyCode, kFamilyQH2201);
    EXPECT_EQ(record(hub).configInSpi, 1);
    EXPECT_EQ(record(hub).vsmAccess, nullptr);
    EXPECT_EQ(std::ranges::count(messages(), kOn), 0);  // no controller to switch on
    bool rebooted = false;
    for (const sim::TransferRecord& t : usb().transferLog()) {
        // Register 0 written with 0x8009, its high byte first.
        rebooted |= t.setup.bmRequestType == 0x40 && t.setup.bRequest == 0x00 && t.setup.wValue == 0x0980;
    }
    EXPECT_TRUE(rebooted);
}

TEST_F(FilterEnable, RefusalsAndFailures) {
    // Powered down: nothing is sent.
    std::uint8_t hub = hubAt("1-5");
    EXPECT_EQ(hubs().EnableHubController(hub, 0), 21u);
    EXPECT_EQ(record(hub).lastError, 21u);
    EXPECT_TRUE(usb().transferLog().empty());

    // The channel never opens: three attempts 900 ms apart, a transfer error.
    hub = hubAt("1-1");
    plat::faults().failNext("CreateFile", 2, 3);
    const std::uint32_t start = plat::getTickCount();
    EXPECT_EQ(hubs().EnableHubController(hub, 0), 4u);
    EXPECT_EQ(record(hub).lastError, 4u);
    EXPECT_GE(plat::getTickCount() - start, 2700u);
    plat::faults().failNext("CreateFile", 2, 3);
    EXPECT_EQ(hubs().SetHubControllerVsm(1, hub), 4);
    plat::faults().failNext("CreateFile", 2, 3);
    EXPECT_EQ(hubs().SendVSMCommand(hub, 0xC0, nullptr, 0x03, 1, 0, 0), 0);

    // The device information cannot be read; then each message refused in turn.
    usb().failTransfers(sim::TransferStatus::Stall, 4,
                        [](const sim::UsbNode&, const sim::SetupPacket& s) { return s.bRequest == 0x03; });
    EXPECT_EQ(hubs().EnableHubController(hub, 0), 1u);
    EXPECT_EQ(record(hub).lastError, 1u);
    for (const int refused : {1, 2}) {  // the choice, then the apply message
        usb().clearFaults();
        auto written = std::make_shared<int>(0);
        usb().failTransfers(sim::TransferStatus::Stall, 1, [=](const sim::UsbNode&, const sim::SetupPacket& s) {
            return s.bmRequestType == 0x40 && s.bRequest == 0x02 && s.wLength == 2 && ++*written == refused;
        });
        record(hub).enabledThroughFilter = 0;
        EXPECT_NE(hubs().EnableHubController(hub, 0), 0u) << refused;
        EXPECT_EQ(record(hub).enabledThroughFilter, 0u) << refused;
    }
}

TEST_F(FilterEnable, WithoutTheFilterNothingIsSent) {
    bootWith(false);
    const std::uint8_t hub = hubAt("1-1");
    EXPECT_EQ(hubs().EnableHubController(hub, 0), 19u);
    EXPECT_EQ(record(hub).lastError, 19u);
    EXPECT_TRUE(usb().transferLog().empty());
}

TEST_F(FilterEnable, ControllerStateAndRawMessages) {
    const std::uint8_t hub = hubAt("1-1");
    std::uint8_t info[6] = {};
    EXPECT_EQ(hubs().SendVSMCommand(hub, 0xC0, info, 0x03, 1, 0, 6), 1);
    EXPECT_EQ(info[3], 4);  // the ASIC type of a QH21XX
    EXPECT_EQ(hubs().SendVSMCommand(hub, 0xC0, info, 0x7E, 0, 0, 6), 0);  // stalled

    usb().clearTransferLog();
    EXPECT_EQ(hubs().SetHubControllerVsm(0, hub), 0);
    EXPECT_EQ(messages(), (std::vector<Bytes>{kOff, kApply}));
}

}  // namespace
}  // namespace discovery
