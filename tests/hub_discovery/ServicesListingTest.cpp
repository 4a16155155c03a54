// The hub service API's enumeration: the identity texts, the tree lines and the counts it leaves,
// and the close-all that ends a listing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/services/L3Services.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace discovery {
namespace {

// The hub on port 1 has a foreign vendor ID and the one on port 2 has 0x0424, so table order
// differs from port order: 1-2 gets index 0 and 1-1 index 1.
constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 2
[hub other]
at = 1-1
ports = 2
vid = 0x5A5A
pid = 0x0104
did = 0x0B12
[hub bench]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x2734
did = 0x0A01
family = QH21XX
sku = QH2166
)";

TEST_F(DiscoveryTest, GetUsbHubsNamesEachHubInTableOrder) {
    boot(kMachine);
    // The old entry must disappear, which shows that the list is replaced and not appended to.
    std::vector<std::string> hubTexts = {"stale"};
    g_hubServices.get_usb_hubs(hubTexts);
    EXPECT_EQ(hubTexts, (std::vector<std::string>{
                            R"({"Index":"0","PortChain":"1-2","VID":"0424","PID":"2734","DID":"0A01"})",
                            R"({"Index":"1","PortChain":"1-1","VID":"5A5A","PID":"0104","DID":"0B12"})",
                        }));
    EXPECT_EQ(g_hubServices.m_hubCount, 2);
    EXPECT_EQ(g_hubServices.m_pHubRecords, &record(0));
    const std::string log = LogCapture::newText();
    EXPECT_NE(log.find(" - get_usb_hubs()\n"), std::string::npos);
    EXPECT_NE(log.find(R"( - get_usb_hubs(): {"Index":"1","PortChain":"1-1","VID":"5A5A","PID":"0104","DID":"0B12"})"),
              std::string::npos);

    std::vector<std::string> tree = {"stale"};
    g_hubServices.get_usb_tree(tree);
    EXPECT_EQ(tree.front(), "MyComputer\n");
    // The root and the controller take one entry each, every device line two: 2 + 2 for each of
    // the two hubs and the controller function on port 3 of the bench hub makes 8.
    EXPECT_EQ(tree.size(), 8u);
    // The line logged during get_usb_tree carries the get_usb_hubs prefix too, but without the
    // port chain.
    EXPECT_NE(LogCapture::newText().find(R"( - get_usb_hubs(): {"Index":"0","VID":"0424","PID":"2734","DID":"0A01"})"),
              std::string::npos);
}

TEST_F(DiscoveryTest, CloseAllHubsReleasesEveryHandleAndKeepsTheStates) {
    boot(kMachine);
    std::vector<std::string> hubTexts;
    g_hubServices.get_usb_hubs(hubTexts);
    ASSERT_EQ(hubs().OpenHubByIndex(0), 1);
    // Set by hand so that the check below sees it being cleared. Only hub 0 was opened, yet the
    // loop expects both records to end without handles.
    record(0).enabledThroughFilter = 1;
    g_hubServices.OrvUsbCloseAllHubs();
    for (std::uint8_t hub : {0, 1}) {
        EXPECT_EQ(record(hub).hubDeviceHandle, 0u);
        EXPECT_EQ(record(hub).winUsbHandle, nullptr);
        EXPECT_EQ(record(hub).controllerFileHandle, 0u);
        EXPECT_EQ(record(hub).enabledThroughFilter, 0u);
        EXPECT_EQ(record(hub).state, kHubFound);
    }
    EXPECT_NE(LogCapture::newText().find(" - Close all hub handles\n"), std::string::npos);

    // A machine without hubs: the two texts still in the vector must go, and the count must drop
    // to 0.
    boot("[host controller 1]\nports = 1\n");
    g_hubServices.get_usb_hubs(hubTexts);
    EXPECT_TRUE(hubTexts.empty());
    EXPECT_EQ(g_hubServices.m_hubCount, 0);
    EXPECT_NE(LogCapture::newText().find("get_usb_hubs(): Zero Hubs found"), std::string::npos);
}

}  // namespace
}  // namespace discovery
