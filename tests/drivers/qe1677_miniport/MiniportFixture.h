#pragma once
// A described machine whose PCIe Ethernet controllers get this driver through plug and play.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/pci/PciBus.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieController.h"

namespace qe1677::test {

// The [machine] line of the NDIS version the image under test is built for.
inline constexpr const char* kImageNdisVersion =
    kNdisMinorVersion == 30 ? "ndis_version = 6.30\n" : "ndis_version = 6.20\n";

// One controller "nic" at 1:0.0 with `extra` lines of its section, after a [machine] section
// with `machineLines` (on the image's NDIS version unless they name one).
std::string oneAdapter(std::string_view extra = {}, std::string_view machineLines = {});

class MiniportTest : public ::testing::Test {
protected:
    void TearDown() override;

    // A new machine of `description`; its PCI bus is not started yet.
    void powerOn(const std::string& description);
    // Starts the bus: the driver loads and its adapters start. The status of the bus start.
    kern::NtStatus startBus();
    // Takes every stack down: the adapters are paused, halted and removed, the driver unloads.
    void stopBus();

    kern::PciDevice& device(std::size_t i = 0) const { return *kern::pciDevices().at(i); }
    sim::PcieController& nic(std::size_t i = 0) const { return device(i).controller(); }
    kern::ndis::NdisHandle ndisAdapter(std::size_t i = 0) const;
    // The driver's context of a running adapter.
    PcieAdapter& context(std::size_t i = 0) const;
    // The resets the adapter asked for: with NdisMResetMiniport (the NDIS 6.30 image), or by its
    // hang check answering TRUE (the NDIS 6.20 image, which never calls NdisMResetMiniport).
    int askedResets() const;
    // Error log entries written since the machine started, as (code, values).
    static std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> events();
    // Pool tags with live allocations (by their text).
    static std::map<std::string, std::size_t> poolLeft();

    std::optional<sim::TestMachine> machine_;
};

}  // namespace qe1677::test
