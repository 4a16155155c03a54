// The adapter's life through plug and play: load, initialise, link, removal and unload; every
// initialisation step failing once; the device leaving without warning.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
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
    sim::UsbTree::Match failedTransfer = {};  // the adapter's first transfer it accepts stalls
};

// The adapter's descriptor reads of `type`, from the one after `skip` of them.
sim::UsbTree::Match descriptorRead(std::uint8_t type, int skip = 0) {
    return [type, skip, seen = std::make_shared<int>(0)](const sim::UsbNode& node, const sim::SetupPacket& setup) {
        return node.chain() == "1-2-1" && setup.bRequest == 6 && setup.wValue >> 8 == type && (*seen)++ >= skip;
    };
}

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
    if (f.failedTransfer) m->tree().failTransfers(sim::TransferStatus::Stall, 1, f.failedTransfer);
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
        InitFault{"FrameworkDevice", "", "QE13", 1, 0xC0070005, {1}},
        // The USB target reads the device and configuration descriptors; selecting the
        // configuration reads the latter once more.
        InitFault{"UsbTarget", "", nullptr, 0, 0xC0070004, {1}, descriptorRead(1)},
        InitFault{"SelectConfiguration", "", nullptr, 0, 0xC0070004, {2}, descriptorRead(2, 2)},
        InitFault{"WatchdogTimer", "", "PTmr", 0, 0xC0070005, {2}},
        InitFault{"WakePatternStorage", "", "WolM", 0, 0xC0070003, {25}},
        InitFault{"TwoPipes", "endpoints = bulk_in, bulk_out\n", nullptr, 0, 0xC0070004, {3}},
        InitFault{"FourPipes", "endpoints = bulk_in, bulk_out, interrupt_in, bulk_out\n", nullptr, 0, 0xC0070004, {3}},
        InitFault{"TwoBulkIn", "endpoints = bulk_in, bulk_in, interrupt_in\n", nullptr, 0, 0xC0070004, {4}},
        InitFault{"UnknownChip", "chip = 0x1234\n", nullptr, 0, 0xC0070041, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The control device cannot be registered: initialisation goes on without it, the registration
// lets its lock go, so the next adapter creates the device and both answer by slot; at halt
// each adapter leaves the device as registered and nothing is left.
TEST(Qe1377Lifecycle, ControlDeviceRegistrationFails) {
    {
        UsbMachine m(machineWith(kToolsMayWrite), false);
        kern::failPoolAllocations(kern::poolTag("NDdv"));
        m.start();
        ASSERT_NE(m.adapter(), nullptr);
        EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME), 0);
        m.stop();
        EXPECT_TRUE(UsbMachine::poolLeft().empty()) << ::testing::PrintToString(UsbMachine::poolLeft());
    }
    UsbMachine m(machineWith(kToolsMayWrite, "1-2-1", std::string("[usb ethernet b]\nat = 1-2-2\n") + kToolsMayWrite),
                 false);
    kern::failPoolAllocations(kern::poolTag("NDdv"));
    m.start();
    ASSERT_NE(m.adapter("a"), nullptr);
    ASSERT_NE(m.adapter("b"), nullptr);
    for (std::uint32_t slot : {0u, 1u}) {
        EXPECT_EQ(m.send(lan_test::request(LAN_CMD_NOP, slot)).status(), LAN_STATUS_SUCCESS) << slot;
    }
    m.stop();
    EXPECT_TRUE(UsbMachine::poolLeft().empty()) << ::testing::PrintToString(UsbMachine::poolLeft());
    EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME), 0);
}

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
    m.tree().clearTransferLog();  // the driver knows the device is gone from here on
    kern::waitUntil([&] { return done; }, std::nullopt, "cable test");
    EXPECT_TRUE(test.ok);
    EXPECT_NE(test.status(), LAN_STATUS_SUCCESS);
    kern::sleepFor(sim::kSecond);
    EXPECT_EQ(m.adapter(), nullptr);
    for (const sim::TransferRecord& t : m.tree().transferLog()) EXPECT_NE(t.chain, "1-2-1");
    EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME), 0);
    EXPECT_TRUE(driverPoolLeft().empty()) << ::testing::PrintToString(driverPoolLeft());
}

// A reference still held when the adapter goes: halt logs the wait that ran out at every 45 s
// with the flags, the references and each kind of deferred work queued and finished, keeps
// waiting, and ends once the holder lets go.
TEST(Qe1377Lifecycle, HaltWaitsForAReferenceStillHeld) {
    UsbMachine m(machineWith());
    UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    kern::sleepFor(3 * sim::kSecond);  // the watchdog's work ran
    const plat::Handle open = lan_test::openControlDevice(LAN_QE1377_OPEN_NAME, false);
    ASSERT_NE(open, 0);
    plat::closeHandle(open);
    ReferenceAdapter(*adapter);
    m.tree().unplug(m.device());
    const auto waits = [] {
        Events out;
        for (const auto& event : UsbMachine::events()) {
            if (event.first == 0x80070030) out.push_back(event);
        }
        return out;
    };
    kern::sleepFor(44 * sim::kSecond);
    EXPECT_TRUE(waits().empty());
    // The control device went before the wait: no new command reaches the halting adapter.
    EXPECT_EQ(lan_test::openControlDevice(LAN_QE1377_OPEN_NAME, false), 0);
    kern::sleepFor(2 * sim::kSecond);
    const Events first = waits();
    ASSERT_EQ(first.size(), 1u);
    const std::vector<std::uint32_t>& values = first[0].second;
    ASSERT_EQ(values.size(), 19u);
    EXPECT_EQ(values[0], 7u);
    EXPECT_EQ(values[1] & (flag::kHalting | flag::kSurpriseRemoved), flag::kHalting | flag::kSurpriseRemoved);
    EXPECT_EQ(values[2], 1u);
    // Pairs of (queued, finished) for send, receive submission and processing, interrupt status
    // and submission, watchdog, reset, recovery: the reads were posted, the watchdog ran, no
    // reset or recovery was asked for, and all of it finished.
    for (std::uint32_t kind = 0; kind < 8; ++kind) EXPECT_EQ(values[3 + 2 * kind], values[4 + 2 * kind]) << kind;
    EXPECT_NE(values[3 + 2 * 1], 0u);
    EXPECT_NE(values[3 + 2 * 5], 0u);
    EXPECT_EQ(values[3 + 2 * 6], 0u);
    EXPECT_EQ(values[3 + 2 * 7], 0u);
    kern::sleepFor(45 * sim::kSecond);
    EXPECT_EQ(waits().size(), 2u);
    EXPECT_TRUE(driverPoolLeft().count("Adap"));

    DereferenceAdapter(*adapter);
    kern::waitForUsbPnp();
    EXPECT_EQ(m.adapter(), nullptr);
    EXPECT_TRUE(driverPoolLeft().empty()) << ::testing::PrintToString(driverPoolLeft());
}

// A register access as the driver made it through the control endpoint.
struct Access {
    bool write;
    std::uint16_t address;
    std::uint32_t value;
    bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os) {
    *os << (a.write ? "W " : "R ") << std::hex << a.address << " " << a.value << std::dec;
}

std::vector<Access> accessesTo(const std::vector<sim::TransferRecord>& log, std::set<std::uint16_t> addresses) {
    std::vector<Access> out;
    for (const sim::TransferRecord& t : log) {
        if (t.endpoint != 0 || (t.setup.bRequest != 0xA0 && t.setup.bRequest != 0xA1) || t.data.size() != 4) continue;
        if (!addresses.count(t.setup.wIndex)) continue;
        std::uint32_t value = 0;
        std::memcpy(&value, t.data.data(), 4);
        out.push_back({t.setup.bRequest == 0xA0, t.setup.wIndex, value});
    }
    return out;
}

// A power profile change retunes the receive side in operational mode 2 only, and only when the
// profile changes; the profile is recorded in every case. The adapter is at high speed.
TEST(Qe1377Lifecycle, PowerProfileEvent) {
    constexpr char kMode2[] = "keyword.OperationalMode = dword:2\n";
    struct Row {
        const char* name;
        const char* keys;
        std::uint8_t profile;  // 0 battery, 1 AC (the profile at initialisation)
        bool retunes;
    };
    for (const Row& row : {Row{"Battery", kMode2, 0, true}, Row{"SameProfile", kMode2, 1, false},
                           Row{"OtherMode", "keyword.OperationalMode = dword:1\n", 0, false}}) {
        SCOPED_TRACE(row.name);
        UsbMachine m(machineWith(row.keys, "1-1-1"));  // at SuperSpeed the mode is always 0
        UsbAdapter* adapter = m.adapter();
        ASSERT_NE(adapter, nullptr);
        StopWatchdog(*adapter);
        EXPECT_EQ(adapter->powerProfile, 1u);
        const std::uint32_t config = m.nic().peekRegister(0x10);
        const std::uint32_t usb = m.nic().peekRegister(0x80);
        m.tree().clearTransferLog();
        kern::ndis::deviceEvent(m.ndisAdapter(), kern::ndis::DevicePnpEvent::PowerProfileChanged, {row.profile, 0, 0, 0});
        EXPECT_EQ(adapter->powerProfile, row.profile);
        const std::set<std::uint16_t> registers = {0x10, 0x80, 0x98};
        if (!row.retunes) {
            EXPECT_TRUE(accessesTo(m.tree().transferLog(), registers).empty());
            continue;
        }
        EXPECT_EQ(accessesTo(m.tree().transferLog(), registers),
                  (std::vector<Access>{{false, 0x10, config}, {false, 0x80, usb}, {true, 0x10, config},
                                       {true, 0x98, 0x607000}, {true, 0x80, usb & ~0x40u}}));
        EXPECT_EQ(adapter->onDemandReceive, 1u);
        // Back on AC power: the other receive mode.
        m.tree().clearTransferLog();
        kern::ndis::deviceEvent(m.ndisAdapter(), kern::ndis::DevicePnpEvent::PowerProfileChanged, {1, 0, 0, 0});
        EXPECT_EQ(accessesTo(m.tree().transferLog(), registers),
                  (std::vector<Access>{{false, 0x10, config}, {false, 0x80, usb & ~0x40u}, {true, 0x10, config},
                                       {true, 0x98, 0x606000}, {true, 0x80, usb | 0x40}}));
        EXPECT_EQ(adapter->onDemandReceive, 0u);
        EXPECT_EQ(adapter->powerProfile, 1u);
    }
}

// Restart brings NDIS's general restart record to the driver's values and points it at the
// adapter's one list of its own ('Soid', replaced at each restart, freed at halt); a record of
// revision 0 or shorter than its header says is left alone.
TEST(Qe1377Lifecycle, RestartRewritesTheGeneralRecord) {
    UsbMachine m(machineWith("keyword.*JumboPacket = dword:9014\nkeyword.*PriorityVlanTag = dword:1\n"));
    UsbAdapter* adapter = m.adapter();
    ASSERT_NE(adapter, nullptr);
    const auto soid = [] { return UsbMachine::poolLeft()["Soid"]; };
    struct Row {
        const char* name;
        std::uint8_t revision;
        std::uint32_t dataLength;  // 0: the record's own size
        bool rewritten;
    };
    for (const Row& row : {Row{"Revision1", 1, 0, true}, Row{"AgainReplacesTheList", 1, 0, true},
                           Row{"Revision0", 0, 0, false}, Row{"ShorterThanItsHeader", 1, 0x7F, false}}) {
        SCOPED_TRACE(row.name);
        kern::ndis::RestartGeneralAttributes general;
        general.header = {kern::ndis::object_type::kRestartGeneralAttributes, row.revision, 0x80};
        kern::ndis::RestartAttributes entry{nullptr, kern::ndis::kOidGenMiniportRestartAttributes,
                                            row.dataLength ? row.dataLength : 0x80, &general};
        kern::ndis::MiniportRestartParameters parameters;
        parameters.restartAttributes = &entry;
        EXPECT_EQ(MpRestart(adapter, &parameters), kern::ndis::status::kSuccess);
        EXPECT_EQ(soid(), 1u);
        if (!row.rewritten) {
            EXPECT_EQ(general.mtuSize, 0u);
            EXPECT_EQ(general.supportedOidList, nullptr);
            continue;
        }
        EXPECT_EQ(general.mtuSize, 9000u);
        EXPECT_EQ(general.lookaheadSize, 9000u);
        EXPECT_EQ(general.maxXmitLinkSpeed, 1'000'000'000u);
        EXPECT_EQ(general.maxRcvLinkSpeed, 1'000'000'000u);
        EXPECT_EQ(general.macOptions, 0x2CDu);
        EXPECT_EQ(general.supportedPacketFilters, 0x2Fu);
        EXPECT_EQ(general.maxMulticastListSize, 512u);
        EXPECT_EQ(general.accessType, 2u);
        EXPECT_EQ(general.connectionType, 1u);
        EXPECT_EQ(general.supportedStatistics, 0x087FFFFFu);
        ASSERT_NE(general.supportedOidList, nullptr);
        ASSERT_EQ(general.supportedOidListLength, adapter->supportedOidsLength);
        EXPECT_EQ(general.supportedOidList[0], 0x00010101u);
        EXPECT_NE(static_cast<const void*>(general.supportedOidList), static_cast<const void*>(adapter->supportedOids.data()));
    }
    m.stop();
    EXPECT_EQ(soid(), 0u);
}

}  // namespace
}  // namespace qe1377::test
