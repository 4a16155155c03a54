#pragma once
// A machine a benchmark describes, with its USB bus up and its first hub listed and opened
// through the hub services; all of it goes again with the object.

#include <memory>
#include <string>
#include <vector>

#include "hub/services/L3Services.h"
#include "kernel/Kernel.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Machine.h"

namespace bench {

class OpenedHub {
public:
    explicit OpenedHub(const std::string& description)
        : machine_(std::make_unique<sim::TestMachine>(description)) {
        kern::startUsbBus(sim::machine().usb());
        std::vector<std::string> listed;
        g_hubServices.get_usb_hubs(listed);
        opened_ = g_hubServices.OrvUsbOpen(0, 0, 0) != 0;
    }
    ~OpenedHub() {
        g_hubServices.OrvUsbCloseAllHubs();
        kern::stopUsbBus();
        kern::resetKernel();
    }
    OpenedHub(const OpenedHub&) = delete;
    OpenedHub& operator=(const OpenedHub&) = delete;

    // Hub 0 is open.
    bool opened() const { return opened_; }

private:
    std::unique_ptr<sim::TestMachine> machine_;
    bool opened_ = false;
};

}  // namespace bench
