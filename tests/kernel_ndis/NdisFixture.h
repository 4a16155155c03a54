#pragma once
// A machine with one network adapter on a fake bus and the test miniport as its driver: the bus
// makes the physical device object and its device node (whose driver key holds the adapter's
// keywords), completes every plug and play and power request sent to it, but holds a wait-wake
// request until kern::pmeReachedHost (or its cancel).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "kernel/Device.h"
#include "kernel/ndis/AdapterControl.h"
#include "sim/Machine.h"
#include "tests/kernel_ndis/TestMiniport.h"

namespace ndistest {

// The adapter's driver key below the class key.
constexpr char kDriverKey[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}\\0007";
std::string driverKeyPath();

class NdisTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new machine of `description` with nothing on it.
    void powerOn(const char* description = "[machine]\nadministrator = yes\n");
    // Loads the test miniport and starts the adapter's stack (of pdo_, or of `pdo`); the status of
    // the start.
    kern::NtStatus startAdapter(kern::DeviceObject* pdo = nullptr);
    // Another device on the fake bus (index 0 is pdo_); null when it cannot be made.
    kern::DeviceObject* plugDevice(int index);
    // The plug and play manager's removal; `surprise` sends the surprise removal first.
    void removeAdapter(bool surprise = false);
    kern::ndis::NdisHandle adapter() const;
    // The pool's live allocations by tag text, but for the bus's own device object.
    static std::map<std::string, std::size_t> poolLeft();

    std::optional<sim::TestMachine> machine_;
    kern::DeviceObject* pdo_ = nullptr;
    kern::DriverObject* miniport_ = nullptr;
};

}  // namespace ndistest
