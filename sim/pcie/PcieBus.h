#pragma once
// The machine's PCIe Ethernet controllers, one per [pcie NAME] section, in the order of the
// description. It is what the PCI bus stand-in in kernel/ enumerates.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/pcie/PcieController.h"
#include "sim/pcie/PcieDescription.h"

namespace sim {

class StateFolder;

class PcieBus {
public:
    // The controllers of `specs`, their memories kept in `state` (may be null). Nothing, with
    // `error` set, when a controller cannot be powered on.
    static std::unique_ptr<PcieBus> create(const std::vector<PcieSpec>& specs, StateFolder* state,
                                           std::string& error);

    const std::vector<std::unique_ptr<PcieController>>& controllers() const { return controllers_; }
    PcieController* controller(std::string_view name) const;
    PcieController* controller(PciAddress address) const;

private:
    std::vector<std::unique_ptr<PcieController>> controllers_;
};

}  // namespace sim
