// g_hubServices is built during start-up, in whatever order the files' initialisers run; the
// tables it reads are constant-initialised, so it must find them complete.

#include <gtest/gtest.h>

#include "hub/services/L3Services.h"

namespace {

TEST(HubServicesStartup, SkuFamilyMapIsFilledBeforeMain) {
    const auto& map = g_hubServices.m_skuFamilyMap;
    EXPECT_EQ(map.size(), 49u);
    EXPECT_EQ(map.at("QH9649"), "BRANTIX");
    EXPECT_EQ(map.at("QH17"), "QH17XX");
}

}  // namespace
