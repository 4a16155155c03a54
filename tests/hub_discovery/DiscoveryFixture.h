#pragma once
// A machine described by the test, with its USB bus up, and the process's hub access object on
// it. The settings file is "KeltraConnect.ini" in the current directory (the log's folder, see
// LogCapture.h). Everything goes again when the test ends: the hubs' handles, the settings file,
// the family hooks, planned faults, the bus, the kernel's objects and the machine.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/FamilySeam.h"
#include "hub/access/Settings.h"
#include "kernel/Kernel.h"
#include "kernel/usb/UsbBus.h"
#include "platform/DeviceIo.h"
#include "platform/Faults.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"
#include "tests/hub_access/LogCapture.h"

namespace discovery {

class DiscoveryTest : public ::testing::Test {
protected:
    // The access layer is tested on its own: the hooks the hub services set at start-up go.
    static void SetUpTestSuite() {
        LogCapture::open();
        familyHooks() = {};
    }

    void TearDown() override {
        powerOff();
        std::remove(SettingsFilePath().c_str());
        familyHooks() = {};
        plat::faults().clearAll();
        LogCapture::newText();
    }

    // A machine of its own for the test; one booted before goes first.
    void boot(std::string_view description) {
        powerOff();
        machine_ = std::make_unique<sim::TestMachine>(description);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
        LogCapture::newText();
    }

    static void writeSettings(std::string_view text) {
        std::ofstream(SettingsFilePath(), std::ios::binary) << text;
    }

    static CHubClassVirtual& hubs() { return *GetHubInstance(); }
    static HubRecord& record(std::uint8_t hub) { return *hubs().GetHubRecord(hub); }
    static sim::UsbTree& usb() { return sim::machine().usb(); }

    // The port chains of the table, in index order, after an enumeration.
    static std::vector<std::string> enumerateChains() {
        const std::int32_t count = hubs().EnumerateHubs(nullptr);
        std::vector<std::string> chains;
        for (std::int32_t hub = 0; hub < count; ++hub) {
            chains.emplace_back(record(static_cast<std::uint8_t>(hub)).portChain);
        }
        return chains;
    }

    // Enumerates and opens the controller function of the hub at `chain`, marking the record as
    // a real device the way the hub services do when they open a hub; its index.
    static std::uint8_t openAt(std::string_view chain) {
        const std::vector<std::string> chains = enumerateChains();
        for (std::uint8_t hub = 0; hub < chains.size(); ++hub) {
            if (chains[hub] == chain) {
                EXPECT_EQ(hubs().OpenHubByIndex(hub), 1) << chain;
                record(hub).realDevice = 1;
                return hub;
            }
        }
        ADD_FAILURE() << "no hub at " << chain;
        return 0;
    }

private:
    // The records let go of the machine's devices before the machine goes.
    void powerOff() {
        if (!machine_) return;
        for (std::uint8_t hub = 0; hub < kMaxHubs; ++hub) {
            hubs().CloseHubController(hub);
            HubRecord& r = record(hub);
            if (r.hubDeviceHandle != 0) plat::closeHandle(r.hubDeviceHandle);
            r.hubDeviceHandle = 0;
        }
        kern::stopUsbBus();
        kern::resetKernel();
        machine_.reset();
    }

    std::unique_ptr<sim::TestMachine> machine_;
};

}  // namespace discovery
