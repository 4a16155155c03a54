#pragma once
// The hub service API on a machine the test describes: DiscoveryTest's machine and bus, with the
// hooks the hub services set at start-up in place, and every hub closed again at the end.

#include <string>
#include <vector>

#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace services {

class ServicesTest : public discovery::DiscoveryTest {
protected:
    void SetUp() override { InstallServicesFamilyHooks(); }
    void TearDown() override {
        g_hubServices.OrvUsbCloseAllHubs();
        DiscoveryTest::TearDown();
    }

    // Enumerates through the services; the hub count.
    static std::int32_t listHubs() {
        std::vector<std::string> texts;
        return g_hubServices.get_usb_hubs(texts);
    }

    // Enumerates and opens the hub at `chain`; its index.
    static std::uint8_t openHubAt(const std::string& chain) {
        listHubs();
        std::uint8_t hub = 255;
        std::string wanted = chain;
        EXPECT_EQ(g_hubServices.GetHubIndexOrPortChain(hub, wanted), 1) << chain;
        EXPECT_EQ(g_hubServices.OrvUsbOpen(hub, 0, 0), 1) << chain;
        return hub;
    }
};

}  // namespace services
