#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/IoManager.h"
#include "lan/LanErrors.h"
#include "lan/LanRegisterClient.h"
#include "platform/DeviceIo.h"
#include "platform/Faults.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/phy/Phy.h"
#include "tests/lan/services/LanLog.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

struct Family {
    const char* name;
    const LanFamilyRow& row;
    LanLastError badIndex, noHandle, driverStatus, systemFailure;
    const char* mac0;  // the MAC address of adapter 0's image
};
// Adapter 1 of each family carries another chip than adapter 0.
std::string registerMachine(AdapterKeys keys = {}) {
    keys["p1"] += "device_id = 0x1604\n";
    keys["u1"] += "chip = 0x1374\n";
    return fourAdapters(keys);
}

const Family kFamilies[] = {
    {"QE1677", kQE1677Family, 4, 3, 6, 1, "00:80:0F:16:07:01"},
    {"QE1377", kQE1377Family, 2, 3, 0x6001, 0x6002, "00:80:0F:37:70:01"},
};

L3LanServices& services(int index) {
    return *lan_record(index).services;
}

// Registers are read one request each, in address order, and the MAC address text comes from
// the two MAC registers as the loader filled them from the image.
TEST(LanRegisters, RegisterReadsInOrderAndMacText) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine(), f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        kern::clearTransferLog();
        std::uint32_t values[3] = {};
        ASSERT_EQ(services(0).lan_reg_read(0, 0x118, 3, values), 1);
        const std::vector<SentRequest> sent = takeSent();
        ASSERT_EQ(sent.size(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sent[i].command, LAN_CMD_REG_READ);
            EXPECT_EQ(sent[i].argument, 0x118 + 4 * i);
            EXPECT_EQ(sent[i].slot, 0u);
        }
        EXPECT_EQ(lan_record(0).lastError, 0u);
        std::string mac = "untouched";
        ASSERT_EQ(services(0).get_mac_address(0, mac), 1);
        EXPECT_EQ(mac, f.mac0);
        // Register 0 of adapter 1 names its chip.
        ASSERT_EQ(services(1).lan_reg_read(1, 0, 1, values), 1);
        EXPECT_EQ(values[0] >> 16, &f.row == &kQE1677Family ? 0x1604u : 0x1374u);
        takeSent();

        // A write runs one request per value and lands in the registers.
        const std::uint32_t mac2[2] = {0x0000EEDD, 0xCCBBAA00};
        ASSERT_EQ(services(0).lan_reg_write(0, 0x118, 2, mac2), 1);
        EXPECT_EQ(takeSent().size(), 2u);
        ASSERT_EQ(services(0).get_mac_address(0, mac), 1);
        EXPECT_EQ(mac, "00:AA:BB:CC:DD:EE");

        // Count 0 sends nothing and fails, the last error kept.
        takeSent();
        lan_record(0).lastError = 0x77;
        EXPECT_EQ(services(0).lan_reg_read(0, 0x118, 0, values), 0);
        EXPECT_EQ(services(0).lan_reg_write(0, 0x118, 0, values), 0);
        EXPECT_EQ(services(0).lan_phy_read(0, 2, 0, nullptr), 0);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(lan_record(0).lastError, 0x77u);
    }
}

// PHY registers: specifier + i for value i, the value's size by the specifier.
TEST(LanRegisters, PhySpecifierPlusIndex) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine(), f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        kern::clearTransferLog();
        std::uint16_t id[2] = {};
        ASSERT_EQ(services(0).lan_phy_read(0, 2, 2, id), 1);
        EXPECT_EQ(id[0], 0x0007);  // OUI 00-80-0F, model 0x13, revision 0
        EXPECT_EQ(id[1], 0xC130);
        std::vector<SentRequest> sent = takeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].argument, 2u);
        EXPECT_EQ(sent[1].argument, 3u);

        const std::uint16_t vendor[2] = {0x1234, 0x5678};
        ASSERT_EQ(services(0).lan_phy_write(0, 0x10, 2, vendor), 1);
        sent = takeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].argument, 0x11u);
        EXPECT_EQ(sent[0].inputLength, 18u);  // a 2-byte value
        std::uint16_t back[2] = {};
        ASSERT_EQ(services(0).lan_phy_read(0, 0x10, 2, back), 1);
        EXPECT_EQ(back[0], 0x1234);
        EXPECT_EQ(back[1], 0x5678);

        // Bits 31 and 29 without 30 still carry a 2-byte value; bit 31 alone four bytes.
        takeSent();
        services(0).lan_phy_write(0, 0xA0000010, 1, vendor);
        services(0).lan_phy_write(0, 0x80000010, 1, vendor);
        sent = takeSent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].inputLength, 18u);
        EXPECT_EQ(sent[1].inputLength, 20u);
    }
}

// PCI configuration space: a read fetches its bytes in one request and fills exactly them; a
// write sends a dword per value and stops at the first the driver refuses (the BARs), the
// writes before it taken.
TEST(LanRegisters, PciConfigurationBytes) {
    // The image's head loads the subsystem vendor alone (load-enable byte 7 bit 0).
    FoundAdapters m(registerMachine({{"p0", "eeprom.7 = 01 00 00 00 AB 12\n"}}), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    kern::clearTransferLog();
    std::uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(services(0).lan_pcie_reg_read(0, 0x2C, 2, bytes), 1);
    EXPECT_EQ(bytes[0], 0xAB);  // subsystem vendor 0x12AB, loaded from the image (flag set)
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(bytes[2], 0xEE);
    std::vector<SentRequest> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, LAN_CMD_BUS_READ);
    EXPECT_EQ(sent[0].argument, 0x0002002Cu);
    EXPECT_EQ(services(0).lan_pcie_reg_read(0, 0x2C, 0, bytes), 0);
    EXPECT_TRUE(takeSent().empty());

    // Cache line size and latency timer take a write; BAR0 behind them is the system's.
    const std::uint32_t values[2] = {0x00004010, 0xFFFFFFFF};
    std::uint8_t bar[4] = {};
    ASSERT_EQ(services(0).lan_pcie_reg_read(0, 0x10, 4, bar), 1);
    takeSent();
    EXPECT_EQ(services(0).lan_pcie_reg_write(0, 0x0C, 2, values), 0);
    EXPECT_EQ(lan_record(0).lastError, 6u);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, LAN_CMD_BUS_WRITE);
    EXPECT_EQ(sent[0].argument, 0x0004000Cu);
    EXPECT_EQ(sent[0].inputLength, 20u);
    EXPECT_EQ(sent[1].argument, 0x00040010u);
    std::uint8_t now[6] = {};
    ASSERT_EQ(services(0).lan_pcie_reg_read(0, 0x0C, 6, now), 1);
    EXPECT_EQ(now[0], 0x10);
    EXPECT_EQ(now[1], 0x40);
    EXPECT_EQ(std::memcmp(&now[4], bar, 2), 0);
    // A read longer than a request carries is refused unsent.
    std::vector<std::uint8_t> big(4096);
    takeSent();
    EXPECT_EQ(services(0).lan_pcie_reg_read(0, 0, 4081, big.data()), 0);
    EXPECT_EQ(lan_record(0).lastError, 1u);
    EXPECT_TRUE(takeSent().empty());
}

// The USB bridge family has no PCI configuration or link operations: they fail unsent.
TEST(LanRegisters, BridgeHasNoPciOrLinkOperations) {
    FoundAdapters m(registerMachine(), kQE1377Family);
    ASSERT_TRUE(m.ok()) << m.error();
    kern::clearTransferLog();
    std::uint8_t bytes[2] = {};
    const std::uint32_t value = 0;
    EXPECT_EQ(services(0).lan_pcie_reg_read(0, 0x2C, 2, bytes), 0);
    EXPECT_EQ(services(0).lan_pcie_reg_write(0, 0x0C, 1, &value), 0);
    EXPECT_EQ(services(0).OrvLANSetLinkMode(0, "100fd"), 0);
    EXPECT_EQ(services(0).OrvLANSetLinkState(0, "up"), 0);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(lan_record(0).lastError, 0u);
}

// Link mode and state texts: exact, case-sensitive; no text sends the record's mode, or down.
TEST(LanRegisters, LinkTexts) {
    FoundAdapters m(registerMachine(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    struct Case {
        bool mode;
        const char* text;
        int result;
        LanLastError lastError;
        int sentValue;  // -1: nothing sent
        LanLinkMode recordMode;
    };
    const Case cases[] = {
        {true, "100FD", 0, 0x7001, -1, LAN_LINK_MODE_NONE},
        {true, "100fd", 1, 0, 4, LAN_LINK_100_FULL},
        {true, "10hd", 1, 0, 1, LAN_LINK_10_HALF},
        {true, nullptr, 1, 0, 1, LAN_LINK_10_HALF},
        {true, "1000fd ", 0, 0x7001, -1, LAN_LINK_10_HALF},
        {true, "1000fd", 1, 0, 5, LAN_LINK_1000_FULL},
        {false, "up", 1, 0, 1, LAN_LINK_1000_FULL},
        {false, "Up", 0, 0x7001, -1, LAN_LINK_1000_FULL},
        {false, nullptr, 1, 0, 0, LAN_LINK_1000_FULL},
        {false, "down", 1, 0, 0, LAN_LINK_1000_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode ? "mode " : "state ") + (c.text ? c.text : "(none)"));
        kern::clearTransferLog();
        const int result = c.mode ? services(0).OrvLANSetLinkMode(0, c.text)
                                  : services(0).OrvLANSetLinkState(0, c.text);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(lan_record(0).lastError, c.lastError);
        EXPECT_EQ(lan_record(0).linkMode, c.recordMode);
        const std::vector<SentRequest> sent = takeSent();
        if (c.sentValue < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].command, c.mode ? LAN_CMD_SET_LINK_MODE : LAN_CMD_SET_LINK_STATE);
            EXPECT_EQ(sent[0].value, static_cast<std::uint32_t>(c.sentValue));
            EXPECT_EQ(sent[0].inputLength, 20u);
        }
    }
    // A mode the driver refuses still stays the record's.
    plat::faults().failNext("DeviceIoControl", 31);
    EXPECT_EQ(services(0).OrvLANSetLinkMode(0, "100hd"), 0);
    EXPECT_EQ(lan_record(0).lastError, 1u);
    EXPECT_EQ(lan_record(0).linkMode, LAN_LINK_100_HALF);
}

// Every operation checks the driver handle, then the index, and sends nothing when either fails.
TEST(LanRegisters, EntryChecks) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine(), f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        L3LanServices& s = services(0);
        std::uint32_t words[2] = {};
        std::uint16_t halves[2] = {};
        std::uint8_t bytes[2] = {};
        const bool pcie = &f.row == &kQE1677Family;
        const std::vector<std::function<int(int)>> operations = {
            [&](int i) { return s.lan_reg_read(i, 0, 1, words); },
            [&](int i) { return s.lan_reg_write(i, 0x100, 1, words); },
            [&](int i) { return s.lan_phy_read(i, 2, 1, halves); },
            [&](int i) { return s.lan_phy_write(i, 0x10, 1, halves); },
            [&](int i) { return pcie ? s.lan_pcie_reg_read(i, 0, 2, bytes) : 0; },
            [&](int i) { return pcie ? s.lan_pcie_reg_write(i, 0x0C, 1, words) : 0; },
            [&](int i) { return pcie ? s.OrvLANSetLinkMode(i, "100fd") : 0; },
            [&](int i) { return pcie ? s.OrvLANSetLinkState(i, "up") : 0; },
        };
        for (std::size_t op = 0; op < operations.size(); ++op) {
            SCOPED_TRACE(op);
            if (!pcie && op >= 4) continue;
            kern::clearTransferLog();
            EXPECT_EQ(operations[op](2), 0);
            EXPECT_EQ(lan_record(2).lastError, f.badIndex);
            EXPECT_EQ(operations[op](-1), 0);  // no record to keep a code: nothing breaks
            const LanDriverHandle open = *f.row.driver;
            *f.row.driver = 0;
            EXPECT_EQ(operations[op](0), 0);
            EXPECT_EQ(lan_record(0).lastError, f.noHandle);
            *f.row.driver = open;
            EXPECT_TRUE(takeSent().empty());
        }
        // The MAC address text is left alone when its read fails.
        std::string mac = "untouched";
        EXPECT_EQ(services(1).get_mac_address(2, mac), 0);
        EXPECT_EQ(mac, "untouched");
    }
}

// What the drivers tell of themselves: version, presence masks, the adapter's bus address and
// its counters, and a bridge's USB 3 link counters.
TEST(LanRegisters, DriverAnswers) {
    struct Case {
        const Family& family;
        LanDriverVersion version;
        std::size_t counters;
    };
    const Case cases[] = {{kFamilies[0], {1, 1, 3, 0}, 49}, {kFamilies[1], {3, 5, 3, 0}, 47}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family.name);
        FoundAdapters m(registerMachine(), c.family.row);
        ASSERT_TRUE(m.ok()) << m.error();
        kern::clearTransferLog();
        LanDriverVersion version{};
        ASSERT_EQ(lan_driver_version(c.family.row, version), 0u);
        EXPECT_EQ(std::memcmp(&version, &c.version, sizeof version), 0);
        std::array<std::uint32_t, LAN_SLOT_MASKS> masks{};
        ASSERT_EQ(lan_adapter_masks(c.family.row, masks), 0u);
        EXPECT_EQ(masks, (std::array<std::uint32_t, LAN_SLOT_MASKS>{0x3, 0, 0}));
        for (const SentRequest& sent : takeSent()) EXPECT_EQ(sent.slot, 0u);
        std::uint32_t port = 0xEEEE;
        ASSERT_EQ(lan_adapter_port(c.family.row, 1, port), 0u);
        if (&c.family.row == &kQE1377Family) {
            EXPECT_EQ(port, 2u);  // u1 sits on the hub's port 2
        }
        std::vector<std::uint32_t> counters;
        ASSERT_EQ(lan_statistics(c.family.row, 0, counters), 0u);
        EXPECT_EQ(counters.size(), c.counters);
        LanUsb3LinkStats link{};
        EXPECT_EQ(lan_usb3_link_stats(c.family.row, 0, link),
                  &c.family.row == &kQE1377Family ? 0u : c.family.driverStatus);
        EXPECT_EQ(lan_adapter_port(c.family.row, 5, port), c.family.systemFailure);
    }
}

// The log names the operation and what went wrong.
TEST(LanRegisters, Messages) {
    FoundAdapters m(registerMachine(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    std::uint32_t word = 0x00004010;
    EXPECT_TRUE(logged(logOf([&] { services(0).lan_reg_read(2, 0, 1, &word); }),
                       "lan_reg_read : Invalid lan adapter index 2,Total lan adapters were found 2"));
    plat::faults().failNext("DeviceIoControl", 31);
    EXPECT_TRUE(logged(logOf([&] { services(0).lan_pcie_reg_write(0, 0x0C, 1, &word); }),
                       "lan_pcie_reg_write : failed,Error : 0x1"));
    EXPECT_TRUE(logged(logOf([&] { services(0).OrvLANSetLinkMode(0, "fast"); }),
                       "Link mode should be 10hd, 10fd, 100hd,100fd or 1000fd\n"));
    EXPECT_TRUE(logged(logOf([&] { services(0).OrvLANSetLinkState(0, "off"); }),
                       "Link state should be down,up \n"));
    plat::faults().failNext("DeviceIoControl", 31);
    EXPECT_TRUE(logged(logOf([&] { services(0).OrvLANSetLinkState(0, "up"); }),
                       "Failed to set Link mode Error: 1\n"));
    EXPECT_TRUE(logged(logOf([&] { services(0).OrvLANSetLinkState(3, "up"); }),
                       "OrvLANSetLinkMode : Invalid LAN adapter index 3,Total lan adapters were found 2"));
    const LanDriverHandle open = g_qe1677Driver;
    g_qe1677Driver = 0;
    EXPECT_TRUE(logged(logOf([&] { services(0).lan_phy_write(0, 0x10, 1, nullptr); }),
                       "lan_phy_write : Invalid Driver handle"));
    g_qe1677Driver = open;
}

// A cable test that another context runs on the adapter makes it busy: the operation fails with
// the family's driver status code; the other adapter of the driver answers meanwhile.
TEST(LanRegisters, BusyDuringAnotherContextsCableTest) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine(), f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        kern::sleepFor(3 * sim::kSecond);
        const plat::Handle handle = static_cast<plat::Handle>(*f.row.driver);
        bool done = false;
        kern::queueContext(kern::ContextKind::User, "cable test", [&] {
            LanIoctlRequest request{};
            request.version = LAN_IOCTL_VERSION;
            request.command = LAN_CMD_CABLE_TEST;
            plat::deviceIoControl(handle, IOCTL_LAN_CONTROL, &request, LAN_IOCTL_BUFFER_SIZE,
                                  &request, LAN_IOCTL_BUFFER_SIZE, nullptr);
            done = true;
        });
        kern::sleepFor(500 * sim::kMillisecond);
        ASSERT_FALSE(done);
        std::uint32_t value = 0;
        EXPECT_EQ(services(0).lan_reg_read(0, 0, 1, &value), 0);
        EXPECT_EQ(lan_record(0).lastError, f.driverStatus);
        EXPECT_EQ(services(1).lan_reg_read(1, 0, 1, &value), 1);
        kern::waitUntil([&] { return done; }, std::nullopt, "cable test");
        EXPECT_EQ(services(0).lan_reg_read(0, 0, 1, &value), 1);
    }
}

// The link as the PHY registers tell it: negotiated with the partner, or forced by the control
// register; a link that is down gives -1 and says nothing.
TEST(LanRegisters, LinkStates) {
    struct Case {
        const char* name;
        const char* partner;
        std::uint16_t control;   // 0: negotiate (restart)
        std::uint16_t gigabit;   // register 9
        LanPhyLinkState state;
    };
    const Case cases[] = {
        {"negotiated 1000 slave", "1000fd, 100fd", 0, 0x0200, 6},
        {"negotiated 1000 master", "1000fd", 0, 0x1A00, 5},
        {"negotiated 100 full", "100fd, 100hd, 10fd", 0, 0x0200, 4},
        {"negotiated 100 half", "100hd, 10hd", 0, 0x0200, 3},
        {"negotiated 10 full", "10fd, 10hd", 0, 0x0200, 2},
        {"negotiated 10 half", "10hd", 0, 0x0200, 1},
        {"forced 1000 master", "1000fd", 0x0140, 0x1800, 5},
        {"forced 1000 slave", "1000fd", 0x0140, 0x1000, 6},
        {"forced 100 full", "100fd", 0x2100, 0x0200, 4},
        {"forced 100 half", "100hd", 0x2000, 0x0200, 3},
        {"forced 10 full", "10fd", 0x0100, 0x0200, 2},
        {"forced 10 half", "10hd", 0x0000, 0x0200, 1},
        {"no cable", "none", 0, 0x0200, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoundAdapters m(registerMachine({{"p0", std::string("partner = ") + c.partner + "\n"}}),
                        kQE1677Family);
        ASSERT_TRUE(m.ok()) << m.error();
        const std::uint16_t gigabit = c.gigabit;
        ASSERT_EQ(services(0).lan_phy_write(0, 9, 1, &gigabit), 1);
        const std::uint16_t control = c.control ? c.control : 0x1340;  // negotiate, restart
        ASSERT_EQ(services(0).lan_phy_write(0, 0, 1, &control), 1);
        kern::sleepFor(3 * sim::kSecond);
        LanPhyLinkState state = 99;
        EXPECT_EQ(consoleOf([&] { state = LanPhyGetLinkState(0); }), "");
        EXPECT_EQ(state, c.state);
    }
}

// A link that is up while the PHY has not yet reported its negotiation complete: 0.
TEST(LanRegisters, LinkStateWhileNegotiationRuns) {
    FoundAdapters m(registerMachine(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    kern::sleepFor(3 * sim::kSecond);
    pcieController("p0").phy().setNegotiationCompleteLate(true);
    EXPECT_EQ(consoleOf([] { EXPECT_EQ(LanPhyGetLinkState(0), 0); }), "");
}

// Reads that fail print the step's message after "ERROR: " and give -1.
TEST(LanRegisters, LinkStateReadFailures) {
    FoundAdapters m(registerMachine(), kQE1677Family);
    ASSERT_TRUE(m.ok()) << m.error();
    kern::sleepFor(3 * sim::kSecond);
    ASSERT_EQ(LanPhyGetLinkState(0), 6);
    const char* messages[] = {
        "failed reading PHY_CTRL.",  "failed 1st reading PHY_BMS_REG.",
        "failed 2nd reading PHY_BMS_REG.", "failed reading PHY_ANLPA_REG",
        "failed reading PHY_BMC_REG.", "failed reading PHY_AUTONEG_ADV.",
        "failed reading PHY_1000T_CTRL.", "failed reading PHY_1000T_STATUS.",
    };
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        plat::faults().failNext("DeviceIoControl", 31, 1, k);
        LanPhyLinkState state = 99;
        const std::string text = consoleOf([&] { state = LanPhyGetLinkState(0); });
        EXPECT_EQ(state, -1);
        EXPECT_EQ(text, std::string("ERROR: ERROR:  LanPhyGetLinkState() ") + messages[k] + "\n");
        plat::faults().clearAll();
    }
}

// The microcontroller's information through the PHY's page-4 window; the PCIe family also reads
// the simulation register. Access enable is cleared again so that the microcontroller runs.
TEST(LanRegisters, McuInformation) {
    const std::string mcu = "mcu.0x080B = 16 07\nmcu.0x0810 = 01 02 03\nmcu.0x0940 = 5A\n"
                            "mcu.0x0950 = 04 01 02\n";
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine({{"p0", mcu}, {"u0", mcu}}), f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        LanMcuInfo info;
        info.simulation = 0xEE;
        ASSERT_EQ(lan_mcu_info(f.row, 0, info), 0u);
        EXPECT_EQ(info.deviceVersion, 0x1607);
        EXPECT_EQ(info.fpgaMajor, 1);
        EXPECT_EQ(info.fpgaMinor, 2);
        EXPECT_EQ(info.fpgaBuild, 3);
        EXPECT_EQ(info.firmwareMinor, 4);
        EXPECT_EQ(info.firmwareMajor, 1);
        EXPECT_EQ(info.platformFlags, 2);
        EXPECT_EQ(info.simulation, &f.row == &kQE1677Family ? 0x5A : 0xEE);
        std::uint16_t control = 0xFFFF;
        ASSERT_EQ(services(0).lan_phy_read(0, LAN_MCU_CONTROL, 1, &control), 1);
        EXPECT_EQ(control & LAN_MCU_ACCESS_ENABLE, 0);
        std::uint16_t version = 0;
        EXPECT_EQ(lan_mcu_device_version(f.row, 0, version), 0u);
        EXPECT_EQ(version, 0x1607);
    }
}

// A failing step ends the information: the PCIe family prints the XDATA read's line and the
// step's, the bridge prints nothing; both leave access enable set and the fields read so far.
TEST(LanRegisters, McuInformationFailure) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine({{"p0", "mcu.0x080B = 16 07\n"}, {"u0", "mcu.0x080B = 16 07\n"}}),
                        f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        LanMcuInfo info;
        // Request 2 is the first XDATA read's address write.
        plat::faults().failNext("DeviceIoControl", 31, 1, 1);
        LanLastError code = 0;
        const std::string text = consoleOf([&] { code = lan_mcu_info(f.row, 0, info); });
        EXPECT_EQ(code, f.systemFailure);
        EXPECT_EQ(text, &f.row == &kQE1677Family
                            ? "ERROR: Failed writing SMI_ORV_VPM_BT_ADDR_REG = 0x080b\n"
                              "ERROR: Failed reading MCU_XDATA_DEV_ID_HI\n"
                            : "");
        std::uint16_t control = 0;
        ASSERT_EQ(services(0).lan_phy_read(0, LAN_MCU_CONTROL, 1, &control), 1);
        EXPECT_EQ(control & LAN_MCU_ACCESS_ENABLE, LAN_MCU_ACCESS_ENABLE);
        // A failure in the middle keeps the fields read before it.
        plat::faults().failNext("DeviceIoControl", 31, 1, 1 + 3 * 3);
        consoleOf([&] { lan_mcu_info(f.row, 0, info); });
        EXPECT_EQ(info.deviceVersion, 0x1607);
        plat::faults().clearAll();
    }
}

// Each request of an operation failing once, as a failed call or as a driver status: the
// operation fails with the family's code, never succeeds.
TEST(LanFaults, RegisterOperations) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        FoundAdapters m(registerMachine(), f.row);
        ASSERT_TRUE(m.ok()) << m.error();
        const bool pcie = &f.row == &kQE1677Family;
        std::uint32_t words[3] = {};
        std::uint16_t halves[2] = {0x1111, 0x2222};
        std::uint8_t bytes[4] = {};
        std::string mac;
        LanMcuInfo info;
        struct Operation {
            const char* name;
            std::function<bool()> run;  // true: success
            std::function<LanLastError()> code;
        };
        const auto lastError = [] { return lan_record(0).lastError; };
        std::vector<Operation> operations = {
            {"reg read", [&] { return services(0).lan_reg_read(0, 0x118, 3, words) == 1; }, lastError},
            {"reg write", [&] { return services(0).lan_reg_write(0, 0x120, 2, words) == 1; }, lastError},
            {"phy read", [&] { return services(0).lan_phy_read(0, 2, 2, halves) == 1; }, lastError},
            {"phy write", [&] { return services(0).lan_phy_write(0, 0x10, 2, halves) == 1; }, lastError},
            {"mac", [&] { return services(0).get_mac_address(0, mac) == 1; }, lastError},
        };
        LanLastError mcuCode = 0;
        operations.push_back({"mcu", [&] { return (mcuCode = lan_mcu_info(f.row, 0, info)) == 0; },
                              [&] { return mcuCode; }});
        if (pcie) {
            operations.push_back({"pci read", [&] { return services(0).lan_pcie_reg_read(0, 0x2C, 4, bytes) == 1; }, lastError});
            operations.push_back({"link", [&] { return services(0).OrvLANSetLinkState(0, "up") == 1; }, lastError});
        }
        for (const Operation& op : operations) {
            SCOPED_TRACE(op.name);
            kern::clearTransferLog();
            ASSERT_TRUE(op.run());
            const std::size_t requests = takeSent().size();
            ASSERT_GT(requests, 0u);
            for (std::size_t k = 0; k < requests; ++k) {
                SCOPED_TRACE(k);
                plat::faults().failNext("DeviceIoControl", 31, 1, static_cast<int>(k));
                EXPECT_FALSE(op.run());
                EXPECT_EQ(op.code(), f.systemFailure);
                plat::faults().clearAll();
                plat::faults().failNext("DeviceIoControl", 5, 1, static_cast<int>(k));
                EXPECT_FALSE(op.run());
                plat::faults().clearAll();
            }
        }
    }
}

}  // namespace
}  // namespace lan_test
