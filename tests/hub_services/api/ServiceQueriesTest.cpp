// The small queries of the service API: port chains, last errors, the settings of the reset
// delays, MAC texts, and what an operation does on a hub whose family has no helper.

#include <gtest/gtest.h>

#include <typeinfo>

#include "hub/services/FamilyHelpers.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

// Port chains and indexes are looked up in the table that listHubs fills. Listing is enough for
// this: neither direction needs the hub to be open.
TEST_F(ServicesTest, GetHubIndexOrPortChainGoesBothWays) {
    boot(kTwoHubs);
    listHubs();
    std::uint8_t hub = 1;
    std::string chain;
    ASSERT_EQ(g_hubServices.GetHubIndexOrPortChain(hub, chain), 1);
    EXPECT_EQ(chain, "1-2");

    // Index 255 selects the reverse lookup: the chain is then the input and the index the result.
    // A chain that matches no hub leaves 255 in place, so callers must check the return value
    // before using the index.
    hub = 255;
    chain = "1-2";
    ASSERT_EQ(g_hubServices.GetHubIndexOrPortChain(hub, chain), 1);
    EXPECT_EQ(hub, 1);
    hub = 255;
    chain = "1-2-1";
    EXPECT_EQ(g_hubServices.GetHubIndexOrPortChain(hub, chain), 0);
    EXPECT_EQ(hub, 255);
    EXPECT_NE(LogCapture::newText().find("Unable to find the device from the given port chain 1-2-1"),
              std::string::npos);

    // The open matters: a hub that was only listed answered above, while one opened and closed
    // again is refused with last error 3.
    ASSERT_EQ(g_hubServices.OrvUsbOpen(1, 0, 0), 1);
    g_hubServices.OrvUsbClose(1);
    hub = 1;
    EXPECT_EQ(g_hubServices.GetHubIndexOrPortChain(hub, chain), 0);  // closed again: state 3
    EXPECT_EQ(record(1).lastError, 3u);
    hub = 2;
    EXPECT_EQ(g_hubServices.GetHubIndexOrPortChain(hub, chain), 0);
    EXPECT_NE(LogCapture::newText().find("GetHubIndexOrPortChain : Invalid hub index 2,Total Hubs were found 2"),
              std::string::npos);
    // The refused index 2 did not disturb the error kept for hub 1. An index outside the table has
    // no record to read, and the answer is then 1.
    EXPECT_EQ(g_hubServices.GetOrvUsbLastErr(1), 3u);
    EXPECT_EQ(g_hubServices.GetOrvUsbLastErr(5), 1u);
}

// Opening attaches the helper; listing alone does not. The hub at 1-2 has product id 0x9207 but
// SKU QH9206-1050, and the expected chip number 0x9206 agrees with the SKU.
TEST_F(ServicesTest, CheckAndEnableUDCGivesEachFamilyItsHelperAndChipNumber) {
    boot(kTwoHubs);
    listHubs();
    ASSERT_EQ(g_hubServices.OrvUsbOpen(1, 0, 0), 1);
    const HubRecord& r = record(1);
    ASSERT_NE(r.familyHelper, nullptr);
    EXPECT_EQ(typeid(*r.familyHelper), typeid(CHubQH9207ServicesHelp));
    EXPECT_EQ(r.familyCode, kFamilyQH9207);
    EXPECT_EQ(r.chipNumber, 0x9206);
    EXPECT_EQ(r.familyHelper->m_areaSize, 0x800);
    EXPECT_EQ(r.familyHelper->m_lastIndexRecord, 0x7F8);
    EXPECT_EQ(g_hubServices.m_skuText, "QH9206-1050");
    EXPECT_NE(LogCapture::newText().find("CheckAndEnableUDC hubid(1)  , sku:QH9206-1050"), std::string::npos);
}

TEST_F(ServicesTest, HceOpenAndEnumerationsTakeTheHelpersTheRecordsHeld) {
    boot(kTwoHubs);
    // HCEOpen reports success as 0, the opposite of the service calls, where 1 is success. Its
    // table holds one hub although the machine has two.
    ASSERT_EQ(hubs().HCEOpen(0x0424, 0x2740, 0, 3000), 0);
    const HubRecord& r = record(0);
    EXPECT_EQ(r.state, kHubOpen);
    ASSERT_NE(r.familyHelper, nullptr);
    EXPECT_EQ(typeid(*r.familyHelper), typeid(CHubQH21XXServicesHelp));
    EXPECT_EQ(r.chipNumber, 0x2166);
    EXPECT_EQ(g_hubServices.m_hubCount, 1);
    ASSERT_EQ(hubs().HCEOpen(0x0424, 0x2740, 0, 3000), 0);  // the first helper went with the table
    listHubs();
    EXPECT_EQ(record(0).familyHelper, nullptr);
}

TEST_F(ServicesTest, AnOperationOnAHubWithoutFamilyHelperFails) {
    boot(kTwoHubs);
    listHubs();
    // A family the SKU table knows but that has no helper class: the open stands without one.
    g_hubServices.m_skuFamilyMap["QH21"] = "VESKARD";
    ASSERT_EQ(g_hubServices.OrvUsbOpen(0, 0, 0), 1);
    // The service object is global and outlives this test, so the changed entry must go back. The
    // record keeps its null helper because the choice was made during the open.
    g_hubServices.m_skuFamilyMap["QH21"] = "QH21XX";
    EXPECT_EQ(record(0).familyHelper, nullptr);
    std::string path;
    EXPECT_EQ(g_hubServices.read_memory(0, 1, 0, path), 0);
    EXPECT_EQ(record(0).lastError, 0xFFFFu);
    EXPECT_NE(LogCapture::newText().find("Operation Failed: hub index 0 has no family helper"), std::string::npos);
    // The 7 is a marker: a failed call must leave the caller's variable untouched.
    std::uint8_t mode = 7;
    EXPECT_EQ(g_hubServices.OrvUsbConfigMode(0, &mode), 0);
    EXPECT_EQ(mode, 7);
}

TEST_F(ServicesTest, ReadHubResetDelayTakesItsDefaultsAndOnlyAnExactTrue) {
    struct Case {
        std::string section;
        std::int32_t delay, retry, offset, vsm;
    };
    const std::vector<Case> cases = {
        {"", 15000, 0, 3000, 0},  // no section: every default; AUTO_RETRY "FALSE" gives 0 retries
        {"[HUB_RESET_DELAY]\nRESTART_DELAY=2000\nAUTO_RETRY=TRUE\nRESTART_DELAY_OFFSET=10\n"
         "VSM_DEVICE_SPECIFIC_INSTALL=TRUE\n", 2000, 3, 10, 1},
        {"[HUB_RESET_DELAY]\nAUTO_RETRY=true\nVSM_DEVICE_SPECIFIC_INSTALL=True\n", 15000, 0, 3000, 0},
        {"[HUB_RESET_DELAY]\nAUTO_RETRY=\n", 15000, 42, 3000, 0},  // an empty value leaves it
        {"[HUB_RESET_DELAY]\nRESTART_DELAY=-2000\n", 15000, 0, 3000, 0},  // as /d: the default
        {"[HUB_RESET_DELAY]\nRESTART_DELAY=0\n", 15000, 0, 3000, 0},
        {"[HUB_RESET_DELAY]\nRESTART_DELAY=1\n", 1, 0, 3000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        writeSettings(c.section);
        // Start values differ from the expected results, so a value that was never written shows.
        // Only the empty AUTO_RETRY keeps its 42; vsm goes from 5 to 0 even without a section.
        std::int32_t delay = 0, retry = 42, offset = 0, vsm = 5;
        g_hubServices.ReadHubResetDelay(delay, retry, offset, vsm);
        EXPECT_EQ(delay, c.delay);
        EXPECT_EQ(retry, c.retry);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(vsm, c.vsm);
    }
    EXPECT_NE(LogCapture::newText().find("No valid key entry's present in the INI file"), std::string::npos);
}

TEST_F(ServicesTest, IsValidMacTextWantsSixHexPairsBetweenColons) {
    EXPECT_EQ(IsValidMacText("00:1a:2B:3c:4D:5e"), 1);
    EXPECT_EQ(IsValidMacText("FF:FF:FF:FF:FF:FF"), 1);
    // Each text breaks one rule: a trailing space, dashes, one digit short, a non-hex digit,
    // misplaced colons, nothing at all. The fifth has the right length of 17 and five colons, so
    // counting alone would accept it.
    for (const char* bad : {"00:1a:2B:3c:4D:5e ", "00-1a-2B-3c-4D-5e", "00:1a:2B:3c:4D:5", "0g:1a:2B:3c:4D:5e",
                            "001a:2B:3c:4D:5e:", ""}) {
        EXPECT_EQ(IsValidMacText(bad), 0) << bad;
    }
}

}  // namespace
}  // namespace services
