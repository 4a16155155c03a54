#pragma once
// The hub service API on a machine the test describes: DiscoveryTest's machine and bus, with the
// hooks the hub services set at start-up in place, and every hub closed again at the end.

#include <string>
#include <string_view>
#include <vector>

#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "tests/hub_discovery/DiscoveryFixture.h"

namespace services {

// Two hubs of the maker on one controller: a QH21XX at 1-1 and a QH9207 at 1-2.
inline constexpr std::string_view kTwoHubs = R"(
[host controller 1]
ports = 2
[hub a]
at = 1-1
ports = 3
vid = 0x0424
pid = 0x2166
family = QH21XX
sku = QH2166
[hub b]
at = 1-2
ports = 3
vid = 0x0424
pid = 0x9207
family = QH9207
sku = QH9206-1050
)";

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
