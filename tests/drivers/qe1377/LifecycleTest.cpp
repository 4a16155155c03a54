// The adapter's life through plug and play: load, initialise, link, removal and unload; every
// initialisation step failing once; the device leaving without warning.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {
namespace {

using Events = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// The whole life on the described adapter: the driver loads, brings the bridge up, the link
// comes up once the partner negotiated, and removal leaves no pool behind.
TEST(Qe1377Lifecycle, LoadInitialiseLinkRemoveUnload) {
    UsbMachine m(machineWith());
    ASSERT_TRUE(m.ok()) << m.error();
    UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(kern::ndis::adapterState(m.ndisAdapter()), kern::ndis::AdapterState::Running);
    EXPECT_EQ(adapter->flags.load() & (flag::kInitialising | flag::kHalting), 0u);
    EXPECT_EQ(adapter->usbSpeed, kUsbSuperSpeed);
    EXPECT_EQ(adapter->idRev >> 16, 0x1377u);
    EXPECT_EQ(m.nic().peekRegister(0x70), kBringUpMarker);
    // A blank EEPROM and OTP: the maker's default address.
    EXPECT_EQ(adapter->permanentAddress, (std::array<std::uint8_t, 6>{0x00, 0x80, 0x0F, 0x11, 0x70, 0x00}));
    EXPECT_TRUE(adapter->anyFlag(flag::kLinkDown));
    EXPECT_EQ(UsbMachine::events(), Events{});

    kern::sleepFor(3 * sim::kSecond);  // negotiation takes 2 s; the watchdog sees its end
    EXPECT_FALSE(adapter->anyFlag(flag::kLinkDown));
    EXPECT_EQ(adapter->linkSpeed == kSpeed1000Master || adapter->linkSpeed == kSpeed1000Slave, true);
    EXPECT_EQ(adapter->linkDuplex, kDuplexFull);
    EXPECT_EQ(m.linkIndications(), std::vector<std::uint32_t>{kMediaConnected});
    EXPECT_NE(m.handle(), 0);

    m.stop();
    EXPECT_TRUE(UsbMachine::poolLeft().empty()) << ::testing::PrintToString(UsbMachine::poolLeft());
    EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME), 0);
}

// The driver is an NDIS 6.0 miniport: an older NDIS refuses it before anything is made, a 6.0
// machine runs it.
TEST(Qe1377Lifecycle, NdisVersions) {
    for (const auto& [version, loads] : {std::pair{"5.1", false}, std::pair{"6.0", true}}) {
        std::string description = machineWith();
        description.insert(description.find("administrator"), std::string("ndis_version = ") + version + "\n");
        UsbMachine m(description);
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m.adapter() != nullptr, loads) << version;
        EXPECT_EQ(UsbMachine::events(), Events{}) << version;
        if (!loads) {
            EXPECT_TRUE(driverPoolLeft().empty()) << version << ::testing::PrintToString(driverPoolLeft());
        }
        m.stop();
        EXPECT_TRUE(UsbMachine::poolLeft().empty()) << version << ::testing::PrintToString(UsbMachine::poolLeft());
    }
}

// One step of the initialisation fails: its one event, no adapter, and nothing left.
struct InitFault {
    const char* name;
    std::string keys;    // of the adapter's section
    const char* tag;     // a pool tag whose allocation fails once, or null
    int skip;            // allocations under the tag that succeed first
    std::uint32_t code;  // the first entry logged
    std::vector<std::uint32_t> values;
};

void PrintTo(const InitFault& f, std::ostream* os) { *os << f.name; }

class Qe1377InitFault : public ::testing::TestWithParam<InitFault> {};

TEST_P(Qe1377InitFault, FailsWithItsEventAndLeavesNothing) {
    const InitFault& f = GetParam();
    std::optional<UsbMachine> m;
    m.emplace(machineWith(f.keys), false);
    ASSERT_TRUE(m->ok()) << m->error();
    if (f.tag) {
        const char tag[5] = {f.tag[0], f.tag[1], f.tag[2], f.tag[3], 0};
        kern::failPoolAllocations(kern::poolTag(tag), 1, f.skip);
    }
    m->start();
    EXPECT_EQ(m->adapter(), nullptr);
    const Events events = UsbMachine::events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (Events::value_type{f.code, f.values}));
    m->stop();
    EXPECT_TRUE(UsbMachine::poolLeft().empty()) << ::testing::PrintToString(UsbMachine::poolLeft());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, Qe1377InitFault,
    ::testing::Values(
        InitFault{"AdapterMemory", "", "Adap", 0, 0xC0070003, {1}},
        InitFault{"ResetWorkItem", "", "NDwi", 0, 0xC0070006, {1}},
        InitFault{"RecoveryWorkItem", "", "NDwi", 1, 0xC0070006, {2}},
        InitFault{"WatchdogWorkItem", "", "NDwi", 2, 0xC0070006, {3}},
        InitFault{"OidWorkItem", "", "NDwi", 3, 0xC0070006, {4}},
        InitFault{"WatchdogTimer", "", "PTmr", 0, 0xC0070005, {2}},
        InitFault{"WakePatternStorage", "", "WolM", 0, 0xC0070003, {25}},
        InitFault{"TwoPipes", "endpoints = bulk_in, bulk_out\n", nullptr, 0, 0xC0070004, {3}},
        InitFault{"FourPipes", "endpoints = bulk_in, bulk_out, interrupt_in, bulk_out\n", nullptr, 0, 0xC0070004, {3}},
        InitFault{"TwoBulkIn", "endpoints = bulk_in, bulk_in, interrupt_in\n", nullptr, 0, 0xC0070004, {4}},
        InitFault{"UnknownChip", "chip = 0x1234\n", nullptr, 0, 0xC0070041, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A lite reset that never ends: after 100 sleeps of 10 ms the bring-up gives up with the reset
// event, whose values are the last read's answer, the sleeps and the two registers as last read.
TEST(Qe1377Lifecycle, StuckLiteResetFailsTheInitialisation) {
    UsbMachine m(machineWith(), false);
    m.nic().setFault(sim::UsbEthernetFault::LiteResetStuck);
    m.start();
    EXPECT_EQ(m.adapter(), nullptr);
    const Events events = UsbMachine::events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 0xC0070040u);
    ASSERT_EQ(events[0].second.size(), 4u);
    EXPECT_EQ(events[0].second[0], 0u);
    EXPECT_EQ(events[0].second[1], 100u);
    EXPECT_EQ(events[0].second[2] & 0x2, 0x2u);
    EXPECT_EQ(events[0].second[3] & 0x80, 0u);
    m.stop();
    EXPECT_TRUE(UsbMachine::poolLeft().empty());
}

// The device leaves without warning: no transfer reaches it afterwards, the halt skips the
// shutdown and the deconfiguration, the control device goes, the driver unloads.
TEST(Qe1377Lifecycle, SurpriseRemoval) {
    UsbMachine m(machineWith());
    ASSERT_NE(m.adapter(), nullptr);
    m.tree().clearTransferLog();
    m.tree().unplug(m.device());
    kern::waitForUsbPnp();
    kern::sleepFor(2 * sim::kSecond);
    EXPECT_EQ(m.adapter(), nullptr);
    for (const sim::TransferRecord& t : m.tree().transferLog()) EXPECT_NE(t.chain, "1-2-1");
    EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME), 0);
    EXPECT_TRUE(driverPoolLeft().empty()) << ::testing::PrintToString(driverPoolLeft());
    for (const auto& [code, values] : UsbMachine::events()) EXPECT_NE(code, 0xC0070004u);
    m.stop();
    EXPECT_TRUE(UsbMachine::poolLeft().empty()) << ::testing::PrintToString(UsbMachine::poolLeft());
}

// Removal during a command: the command ends (the device is gone under it) before the adapter
// goes, and nothing is left.
TEST(Qe1377Lifecycle, SurpriseRemovalDuringACommand) {
    UsbMachine m(machineWith(kToolsMayWrite));
    kern::sleepFor(3 * sim::kSecond);
    ASSERT_NE(m.adapter(), nullptr);
    lan_test::Reply test;
    bool done = false;
    const plat::Handle handle = m.handle();
    kern::queueContext(kern::ContextKind::User, "tool", [&] {
        test = lan_test::send(handle, lan_test::request(LAN_CMD_CABLE_TEST));
        done = true;
    });
    kern::sleepFor(500 * sim::kMillisecond);
    ASSERT_FALSE(done) << test.status() << " " << test.returned;
    m.tree().unplug(m.device());
    kern::waitForUsbPnp();
    kern::waitUntil([&] { return done; }, std::nullopt, "cable test");
    EXPECT_TRUE(test.ok);
    EXPECT_NE(test.status(), LAN_STATUS_SUCCESS);
    kern::sleepFor(sim::kSecond);
    EXPECT_EQ(m.adapter(), nullptr);
    EXPECT_TRUE(driverPoolLeft().empty()) << ::testing::PrintToString(driverPoolLeft());
}

}  // namespace
}  // namespace qe1377::test
