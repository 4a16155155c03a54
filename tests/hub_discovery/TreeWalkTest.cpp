// The USB tree walk: what the tree text shows, which hubs the table records and in which order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hub/access/TreeWalk.h"
#include "kernel/Device.h"
#include "platform/Time.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

using Lines = std::vector<std::string>;

// A hub of another vendor found first, a USB 3 hub of the maker with its USB 2 half recorded, and
// on the second controller a docking hub that is never recorded with a hub of the maker below it.
constexpr std::string_view kMixedMachine = R"(
[host controller 1]
ports = 3
description = First Controller
[host controller 2]
ports = 2
description = Second Controller

[hub other]
at = 1-1
ports = 2
vid = 0x1A40
pid = 0x0101
did = 0x0111
description = Other Hub

[hub desk]
at = 1-2
superspeed_at = 1-3
ports = 3
vid = 0x0424
pid = 0x2166
superspeed_pid = 0x5166
family = QH21XX
sku = QH2166

[hub dock]
at = 2-1
ports = 2
vid = 0x0424
pid = 0x9240

[hub below]
at = 2-1-2
ports = 4
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
)";

TEST_F(DiscoveryTest, TreeTextShowsEveryDeviceAndTheTableOnlyTheHubsTheToolsReach) {
    boot(kMixedMachine);
    HubRecord* first = nullptr;
    ASSERT_EQ(hubs().EnumerateHubs(&first), 3);
    EXPECT_EQ(first, &record(0));
    EXPECT_EQ(g_hubCount, 3);
    EXPECT_EQ(GetUsbTreeText(), (Lines{
        "MyComputer\n",
        "- First Controller\n",
        " |->Port:1 : Other Hub", " (Index:2, PortChain:1-1 ,VID:1a40,PID:0101)\n",
        " |->Port:2 : USB Hub", " (Index:0, PortChain:1-2 ,VID:0424,PID:2166)\n",
        " | |->Port:3 : Hub Controller", "\n",
        " |->Port:3 : USB 3 Hub", "\n",
        "- Second Controller\n",
        " |->Port:1 : USB Hub", "\n",
        " | |->Port:2 : USB Hub", " (Index:1, PortChain:2-1-2 ,VID:0424,PID:2371)\n",
        " | | |->Port:4 : Hub Controller", "\n",
    }));

    const HubRecord& other = record(2);
    EXPECT_EQ(other.vendorId, 0x1A40);
    EXPECT_EQ(other.productId, 0x0101);
    EXPECT_EQ(other.deviceRelease, 0x0111);
    EXPECT_EQ(other.state, kHubFound);
    EXPECT_EQ(other.index, 2);
    EXPECT_STREQ(other.portChain, "1-1");
    EXPECT_NE(other.hubDeviceHandle, 0u);
    const sim::UsbNode& node = *usb().node("1-1");
    EXPECT_EQ(std::string(other.devicePath), "\\\\.\\" + node.symbolicName());
    EXPECT_EQ(std::string(other.instanceId), node.instanceId());
}

// Six hubs on one controller, in discovery order: vendors 0x1111, the maker, 0x2222, 0x1111,
// 0x3333, the maker.
constexpr std::string_view kSixVendors = R"(
[host controller 1]
ports = 6
[hub a]
at = 1-1
ports = 1
vid = 0x1111
pid = 1
[hub b]
at = 1-2
ports = 1
vid = 0x0424
pid = 2
[hub c]
at = 1-3
ports = 1
vid = 0x2222
pid = 3
[hub d]
at = 1-4
ports = 1
vid = 0x1111
pid = 4
[hub e]
at = 1-5
ports = 1
vid = 0x3333
pid = 5
[hub f]
at = 1-6
ports = 1
vid = 0x0424
pid = 6
)";

TEST_F(DiscoveryTest, TheMakersHubsLeadThenTheListedVendorsInListOrderThenDiscoveryOrder) {
    const struct {
        const char* settings;  // nullptr: no settings file
        Lines order;
        const char* logged;
    } cases[] = {
        {nullptr, {"1-2", "1-6", "1-1", "1-3", "1-4", "1-5"},
         "No valid key entry's present in the INI file"},
        {"[HUB_VID_LIST]\nHUB_VID1 = 8738\nHUB_VID2 = 4369\n",
         {"1-2", "1-6", "1-3", "1-1", "1-4", "1-5"}, nullptr},
        // Listed last, the maker's hubs still lead.
        {"[HUB_VID_LIST]\nHUB_VID1 = 4369\nHUB_VID2 = 1060\n",
         {"1-2", "1-6", "1-1", "1-4", "1-3", "1-5"}, nullptr},
        // Six keys: the sixth is not read.
        {"[HUB_VID_LIST]\nHUB_VID1=13107\nHUB_VID2=8738\nHUB_VID3=1\nHUB_VID4=2\nHUB_VID5=3\n"
         "HUB_VID6=4369\n",
         {"1-2", "1-6", "1-5", "1-3", "1-1", "1-4"}, "More than five entry key found in the INI file"},
        // Keys count by number only: the first entry is HUB_VID1, missing, so 0x0424.
        {"[HUB_VID_LIST]\nFIRST = 8738\nHUB_VID2 = 13107\n",
         {"1-2", "1-6", "1-5", "1-1", "1-3", "1-4"}, nullptr},
        // A present section without keys lists nothing, and the one ID 0x0424 applies.
        {"[HUB_VID_LIST]\n", {"1-2", "1-6", "1-1", "1-3", "1-4", "1-5"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "no settings file");
        boot(kSixVendors);
        if (c.settings) writeSettings(c.settings);
        EXPECT_EQ(enumerateChains(), c.order);
        for (std::uint8_t hub = 0; hub < c.order.size(); ++hub) EXPECT_EQ(record(hub).index, hub);
        const std::string log = LogCapture::newText();
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        TearDown();  // the next case's settings file is its own
    }
}

TEST_F(DiscoveryTest, EnumerateByVidKeepsDiscoveryOrderAndClearsTheTable) {
    boot(kSixVendors);
    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 6);
    record(5).lastError = 0x1234;
    ASSERT_EQ(hubs().EnumerateHubsByVid(0x2222), 6);
    for (std::uint8_t hub = 0; hub < 6; ++hub) {
        EXPECT_EQ(std::string(record(hub).portChain), "1-" + std::to_string(hub + 1));
        EXPECT_EQ(record(hub).index, hub);
    }
    EXPECT_EQ(record(5).lastError, 0u);
    EXPECT_EQ(GetUsbTreeText()[2 * 3 + 1], " (Index:2, PortChain:1-3 ,VID:2222,PID:0003)\n");
}

// Fifteen hubs of vendor 0x1111 on the first controller, seven of the maker on the second: the
// maker's come first, so the others take indexes up to 19, and two of the maker's find the table
// full.
TEST_F(DiscoveryTest, RenumberingRewritesIndexesOfTenAndMoreAndTheTableStopsAtTwenty) {
    std::string machine = "[host controller 1]\nports = 15\n[host controller 2]\nports = 7\n";
    auto addHub = [&](int controller, int port, const char* vid) {
        machine += "[hub h" + std::to_string(controller) + "_" + std::to_string(port) + "]\nat = " +
                   std::to_string(controller) + "-" + std::to_string(port) +
                   "\nports = 1\nvid = " + vid + "\npid = " + std::to_string(port) + "\n";
    };
    for (int port = 1; port <= 15; ++port) addHub(1, port, "0x1111");
    for (int port = 1; port <= 7; ++port) addHub(2, port, "0x0424");
    boot(machine);

    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 20);
    EXPECT_EQ(g_hubCount, 20);
    Lines expected = {"MyComputer\n", "- USB eXtensible Host Controller\n"};
    auto hubLine = [](int index, const std::string& chain, const char* vid, int pid) {
        char line[100];
        std::snprintf(line, sizeof line, " (Index:%d, PortChain:%s ,VID:%s,PID:%04x)\n", index,
                      chain.c_str(), vid, pid);
        return std::string(line);
    };
    for (int port = 1; port <= 15; ++port) {
        expected.push_back(" |->Port:" + std::to_string(port) + " : USB Hub");
        expected.push_back(hubLine(port + 4, "1-" + std::to_string(port), "1111", port));
    }
    expected.push_back("- USB eXtensible Host Controller\n");
    for (int port = 1; port <= 7; ++port) {
        expected.push_back(" |->Port:" + std::to_string(port) + " : USB Hub");
        expected.push_back(port <= 5 ? hubLine(port - 1, "2-" + std::to_string(port), "0424", port)
                                     : "\n");
    }
    EXPECT_EQ(GetUsbTreeText(), expected);
    EXPECT_STREQ(record(10).portChain, "1-6");
    EXPECT_EQ(record(19).index, 19);
}

// The references a device has from open files.
int openFiles(const std::string& objectName) {
    const kern::DeviceObject* device = kern::lookupDevice(objectName);
    return device ? device->references : -1;
}

std::string functionObjectName(const sim::UsbNode& function) {
    std::string name = function.instanceId();
    std::replace(name.begin(), name.end(), '\\', '#');
    return "\\??\\" + name + "#{b35924d6-3e16-4a9e-9782-5524a4b79bac}";
}

TEST_F(DiscoveryTest, RepeatedEnumerationsCloseWhatTheRecordsHeld) {
    boot(kMixedMachine);
    const std::string hub = "\\??\\" + usb().node("1-2")->symbolicName();
    const std::string function = functionObjectName(*usb().node("1-2-3"));
    const int hubFiles = openFiles(hub), functionFiles = openFiles(function);

    ASSERT_EQ(hubs().EnumerateHubs(nullptr), 3);
    EXPECT_EQ(openFiles(hub), hubFiles + 1);
    ASSERT_EQ(hubs().OpenHubByIndex(0), 1);
    EXPECT_EQ(openFiles(function), functionFiles + 1);
    for (int round = 0; round < 3; ++round) ASSERT_EQ(hubs().EnumerateHubs(nullptr), 3);
    EXPECT_EQ(openFiles(hub), hubFiles + 1);
    EXPECT_EQ(openFiles(function), functionFiles);
    EXPECT_EQ(record(0).winUsbHandle, nullptr);
}

// A configuration block in the hub's OTP that gives the hub vendor ID 0x1234: "0x80 + address",
// two data bytes, end; and its index record at the top of the area.
constexpr std::uint8_t kNewVendorBlock[] = {0x80, 0x30, 0x00, 0x02, 0x34, 0x12, 0xFF};

TEST_F(DiscoveryTest, AResetHubComesBackAtTheSamePortChainUnderANewIndex) {
    boot(R"(
[host controller 1]
ports = 2
[hub first]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
firmware = 0x0122
[hub second]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x2735
family = QH21XX
sku = QH2166
)");
    familyHooks().configAreaSize = [](const HubRecord&) { return std::optional<std::uint16_t>(0x2000); };
    const std::uint8_t hub = openAt("1-1");
    ASSERT_EQ(hub, 0);
    std::uint8_t xorOfBlock = 0;
    for (std::uint8_t b : kNewVendorBlock) xorOfBlock ^= b;
    const std::uint8_t index[] = {'I', 'D', 'X', xorOfBlock, 0x00, 0x02, 0x00, sizeof kNewVendorBlock};
    ASSERT_EQ(hubs().WriteOtp(hub, 2, kNewVendorBlock, sizeof kNewVendorBlock, nullptr), 0u);
    ASSERT_EQ(hubs().WriteOtp(hub, 0x2000 - 8, index, sizeof index, nullptr), 0u);

    ASSERT_EQ(hubs().ResetViaRegisters(hub), 0u);
    plat::sleepMs(1000);
    EXPECT_EQ(enumerateChains(), (Lines{"1-2", "1-1"}));
    EXPECT_EQ(record(1).vendorId, 0x1234);
}

}  // namespace
}  // namespace discovery
