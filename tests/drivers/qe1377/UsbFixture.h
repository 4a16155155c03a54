#pragma once
// A described machine whose USB Ethernet adapters get this driver through plug and play, with
// the tools' side of "\\.\QE1377_IOCTL".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "sim/Machine.h"
#include "sim/usb/UsbEthernet.h"
#include "sim/usb/UsbTree.h"
#include "tests/support/LanControl.h"

namespace qe1377::test {

// The keyword that lets the tools change the adapter (the driver's default is read-only).
inline constexpr char kToolsMayWrite[] = "keyword.DrvCmdMode = dword:2\n";

// The pool left by the driver and its adapters (their tags, NDIS's work items and the
// framework's objects of the driver): empty once every adapter is gone.
std::map<std::string, std::size_t> driverPoolLeft();

// An administrator's machine with one hub (USB 2 half at 1-1, USB 3 half at 1-2) and the adapter
// "a" at `at` with `keys`; `more` follows (further sections).
std::string machineWith(std::string_view keys = {}, std::string_view at = "1-2-1", std::string_view more = {});

class UsbMachine {
public:
    // Installs the machine of `description`; the driver loads for its adapters unless `started`
    // is false (start() does it later, after the test set its faults).
    explicit UsbMachine(std::string_view description, bool started = true);
    ~UsbMachine();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void start();
    // Takes every stack down: the adapters halt, the driver unloads.
    void stop();
    // A new machine of the same description on the same state folder (the old one goes first).
    void restart();

    sim::UsbTree& tree();
    sim::UsbEthernetAdapter& device(std::string_view name = "a");
    sim::UsbEthernetController& nic(std::string_view name = "a") { return *device(name).controller; }
    // The driver's context of the adapter on `name`, or null when it has none.
    UsbAdapter* adapter(std::string_view name = "a");
    kern::ndis::NdisHandle ndisAdapter(std::string_view name = "a");

    // The control channel, on a handle opened with write access (opened at first use).
    plat::Handle handle();
    lan_test::Reply send(LanIoctlRequest req, std::uint32_t in = LAN_IOCTL_BUFFER_SIZE,
                         std::uint32_t out = LAN_IOCTL_BUFFER_SIZE);
    lan_test::Tools tools(std::uint32_t slot = 0) { return lan_test::Tools(handle(), slot); }

    // Error log entries written since the machine started, as (code, values).
    static std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> events();
    static bool logged(std::uint32_t code, const std::vector<std::uint32_t>& values);
    // Pool tags with live allocations (by their text).
    static std::map<std::string, std::size_t> poolLeft();
    // Link state indications (connect state 1 connected, 2 disconnected) made for the adapter.
    std::vector<std::uint32_t> linkIndications(std::string_view name = "a");

private:
    std::string description_;
    std::filesystem::path folder_;
    std::unique_ptr<sim::TestMachine> machine_;
    plat::Handle handle_ = 0;
    std::string error_;
};

}  // namespace qe1377::test
