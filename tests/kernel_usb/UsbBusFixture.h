#pragma once
// A machine whose USB bus is up: the test's description, with the bus stand-in started on the
// machine's USB tree. Everything goes again when the test ends: the bus, the kernel's objects,
// planned faults and the machine.
//
// The request records are packed, so the tests read their wider fields by value
// (`+record.field`): the reference an assertion would bind to one may be misaligned.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "kernel/Kernel.h"
#include "kernel/usb/UsbBus.h"
#include "platform/Faults.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace usbtest {

// Two controllers; on port 3 of the first a hub of the maker with a plain controller function on
// its port 4, and below that hub's port 2 a hub whose composite function (a serial port and a
// WinUSB interface) sits on port 3 and gets its driver 1.5 s after it arrives.
constexpr std::string_view kMachine = R"(
[host controller 1]
ports = 4
description = First Controller
[host controller 2]
ports = 2
description = Second Controller

[hub top]
at = 1-3
ports = 4
vid = 0x0424
pid = 0x2734
description = Top Hub
family = QH21XX
sku = QH2166

[hub below]
at = 1-3-2
ports = 3
vid = 0x0424
pid = 0x2517
description = Lower Hub
family = QH65XX
sku = QH6512
controller = composite
controller_interfaces = ports, winusb
controller_driver_delay_ms = 1500
)";

class UsbBusTest : public ::testing::Test {
protected:
    void SetUp() override { boot(kMachine); }
    void TearDown() override {
        kern::stopUsbBus();
        kern::resetKernel();
        plat::faults().clearAll();
        machine_.reset();
    }

    void boot(std::string_view description) {
        machine_ = std::make_unique<sim::TestMachine>(description);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        ASSERT_EQ(kern::startUsbBus(usb()), kern::status::kSuccess);
    }

    static sim::UsbTree& usb() { return sim::machine().usb(); }
    static sim::UsbNode& node(std::string_view chain) {
        sim::UsbNode* n = usb().node(chain);
        EXPECT_NE(n, nullptr) << chain;
        return *n;
    }

private:
    std::unique_ptr<sim::TestMachine> machine_;
};

}  // namespace usbtest
