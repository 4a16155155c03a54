#pragma once
// The hub class filter installed as its installer leaves it: its driver image on the machine, its
// service key, and its name in the UpperFilters of the USB device class. Stacks built from then
// on carry it; a suite restarts the bus for the stacks already there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/filter/PellamHubFilter.h"
#include "kernel/Pnp.h"
#include "kernel/Registry.h"

namespace filtertest {

inline void bindHubFilterToUsbClass() {
    kern::registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
    ASSERT_TRUE(kern::createRegistryKey(kern::serviceKey(pellam::kServiceName)));
    ASSERT_TRUE(kern::setRegistryValue(kern::classKey(kern::kGuidDevClassUsb), "UpperFilters",
                                       std::vector<std::string>{pellam::kServiceName}));
}

}  // namespace filtertest
