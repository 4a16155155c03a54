// Opening and closing hubs through the service API: states, family helpers, and what a close,
// a close-all or a new enumeration leaves behind.

#include <gtest/gtest.h>

#include <typeinfo>

#include "hub/access/ControllerFunction.h"
#include "hub/services/FamilyHelpers.h"
#include "tests/hub_services/api/ServicesFixture.h"

namespace services {
namespace {

TEST_F(ServicesTest, OpenTakesFoundOrClosedHubsAndRefusesAnOpenOne) {
    boot(kTwoHubs);
    const std::uint8_t hub = openHubAt("1-1");
    HubRecord& r = record(hub);
    EXPECT_EQ(r.state, kHubOpen);
    EXPECT_EQ(r.realDevice, 1u);
    EXPECT_EQ(r.familyCode, kFamilyQH21XX);
    EXPECT_EQ(r.chipNumber, 0x2166);
    // Must stop the test on null, since typeid on a dereferenced null pointer throws. On a live
    // object it yields the dynamic type, which shows the exact helper class.
    ASSERT_NE(r.familyHelper, nullptr);
    EXPECT_EQ(typeid(*r.familyHelper), typeid(CHubQH21XXServicesHelp));
    EXPECT_EQ(g_hubServices.m_skuText, "QH2166");
    EXPECT_NE(LogCapture::newText().find("OrvUsbOpen Success : hub index 0"), std::string::npos);

    EXPECT_EQ(g_hubServices.OrvUsbOpen(hub, 0, 0), 0);  // already open
    EXPECT_EQ(r.lastError, 1u);
    EXPECT_NE(LogCapture::newText().find("OrvUsbOpen Failed: hub index 0,Device was not initialized"),
              std::string::npos);

    // Closing drops the helper and the handle but keeps the record, which is why the same index
    // can be opened again below without a new enumeration.
    g_hubServices.OrvUsbClose(hub);
    EXPECT_EQ(r.state, kHubClosed);
    EXPECT_EQ(r.familyHelper, nullptr);
    EXPECT_EQ(r.winUsbHandle, nullptr);
    // A second close does not crash or change the state back; it only leaves error 3 in the
    // record.
    g_hubServices.OrvUsbClose(hub);
    EXPECT_EQ(r.lastError, 3u);

    EXPECT_EQ(g_hubServices.OrvUsbOpen(hub, 0, 0), 1);  // from state 3
    EXPECT_EQ(r.state, kHubOpen);
    EXPECT_EQ(g_hubServices.OrvUsbOpen(7, 0, 0), 0);
    EXPECT_NE(LogCapture::newText().find("OrvUsbOpen Failed : Invalid hub index 7,Total Hubs were found 2"),
              std::string::npos);
}

TEST_F(ServicesTest, CloseAllAndANewEnumerationLeaveNoHelperBehind) {
    boot(kTwoHubs);
    openHubAt("1-1");
    openHubAt("1-2");  // the enumeration before it already took the first hub's helper
    // Each openHubAt enumerates again, so only the hub opened last still has a helper. Pointers to
    // a helper must not be kept across an enumeration.
    EXPECT_EQ(record(0).familyHelper, nullptr);
    const std::uint8_t second = 1;
    ASSERT_NE(record(second).familyHelper, nullptr);
    g_hubServices.OrvUsbCloseAllHubs();
    for (std::uint8_t hub : {0, 1}) {
        EXPECT_EQ(record(hub).familyHelper, nullptr);
        EXPECT_EQ(record(hub).winUsbHandle, nullptr);
    }
    // After a close-all the state still reads open although helper and handle are gone, so the
    // state alone does not prove that a hub can be used.
    EXPECT_EQ(record(second).state, kHubOpen);  // states stay
}

TEST_F(ServicesTest, CheckAndEnableUDCFailsOnAnSkuPrefixWithoutFamily) {
    boot(R"(
[host controller 1]
ports = 1
[hub a]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
)");
    // Only lists the hubs; the open is called directly because its refusal is what is being
    // tested.
    listHubs();
    // The map is keyed by the first four characters of the SKU, so QH2166 is looked up as QH21.
    g_hubServices.m_skuFamilyMap.erase("QH21");
    EXPECT_EQ(g_hubServices.OrvUsbOpen(0, 0, 0), 0);
    // The service object is global, so the entry must be put back before anything can leave the
    // test early, or later tests could not open a QH21XX hub.
    g_hubServices.m_skuFamilyMap["QH21"] = "QH21XX";
    EXPECT_NE(LogCapture::newText().find(":CheckAndEnableUDC,Failed Get hub family name"),
              std::string::npos);
    // A failed open leaves the hub in the found state, from which an open may be tried again.
    EXPECT_EQ(record(0).state, kHubFound);
    EXPECT_EQ(record(0).familyHelper, nullptr);
}

TEST_F(ServicesTest, CheckAndEnableUDCWaitsFiveSecondsForATimeOutOfZero) {
    // The two delays lie on either side of the 5000 ms default: a controller appearing after 4900
    // ms is still caught, one after 5200 ms is not. The second number is the expected result of
    // the open.
    for (const auto& [delayMs, opens] : {std::pair{4900, 1}, std::pair{5200, 0}}) {
        SCOPED_TRACE(delayMs);
        boot("[host controller 1]\nports = 1\n[hub a]\nat = 1-1\nports = 3\nvid = 0x0424\npid = 0x2166\n"
             "family = QH21XX\nsku = QH2166\ncontroller_driver_delay_ms = " + std::to_string(delayMs) + "\n");
        listHubs();
        EXPECT_EQ(g_hubServices.OrvUsbOpen(0, 0, 0), opens);
        // The global holds the time-out really used, not the zero passed in, and does so whether
        // or not the open succeeds.
        EXPECT_EQ(g_hceOpenTimeout, 5000);
        EXPECT_NE(LogCapture::newText().find("Opening Hub Controller,Timeout 5000"), std::string::npos);
    }
}

}  // namespace
}  // namespace services
