#pragma once
// The hub service API on a machine the test describes: DiscoveryTest's machine and bus, with the
// hooks the hub services set at start-up in place, and every hub closed again at the end.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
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

// Lines added to the section of the hub named first.
using HubKeys = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// One hub of each family with a family helper, each alone on a root port of controller 1 (chains
// 1-1 to 1-5, names qh9207, qh21xx, qh23xx, qh65xx, qh17xx); the controller has `ports` ports,
// `more` adds further sections and `keys` further lines to the hubs' sections.
inline std::string fiveFamilies(int ports = 5, std::string_view more = {}, HubKeys keys = {}) {
    static constexpr std::string_view kHubs = R"(
[hub qh9207]
at = 1-1
ports = 5
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
[hub qh21xx]
at = 1-2
ports = 5
vid = 0x0424
pid = 0x2734
family = QH21XX
sku = QH2166
[hub qh23xx]
at = 1-3
ports = 5
vid = 0x0424
pid = 0x2371
family = QH23XX
sku = QH2371
[hub qh65xx]
at = 1-4
ports = 5
vid = 0x0424
pid = 0x2651
family = QH65XX
sku = QH6142
[hub qh17xx]
at = 1-5
ports = 5
vid = 0x0424
pid = 0x7040
family = QH17XX
sku = QH1729
)";
    std::string hubs(kHubs);
    for (const auto& [name, lines] : keys) {
        const std::string header = "[hub " + std::string(name) + "]\n";
        hubs.insert(hubs.find(header) + header.size(), lines);
    }
    return "[host controller 1]\nports = " + std::to_string(ports) + "\n" + hubs +
           std::string(more);
}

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
