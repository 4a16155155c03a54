#pragma once
// One brought-up adapter held still for access tests: its watchdog stopped (only the test talks
// to the device), the PHY on page 0 as the driver's page cache says, the transfer log empty.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/drivers/qe1377/UsbFixture.h"

namespace qe1377::test {

class StillAdapterTest : public ::testing::Test {
protected:
    void bringUp(const std::string& description) {
        m.reset();
        m.emplace(description);
        ASSERT_TRUE(m->ok()) << m->error();
        adapter = m->adapter();
        ASSERT_NE(adapter, nullptr);
        StopWatchdog(*adapter);
        m->nic().phy().write(31, 0);
        adapter->phyPage = 0;
        m->tree().clearTransferLog();
    }

    std::optional<UsbMachine> m;
    UsbAdapter* adapter = nullptr;
};

}  // namespace qe1377::test
