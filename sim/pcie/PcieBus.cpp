/*
 * Powers on one controller per described section, all or none, and finds them again by name or PCI
 * address with linear searches.
 */
#include "sim/pcie/PcieBus.h"

#include <algorithm>

namespace sim {

std::unique_ptr<PcieBus> PcieBus::create(const std::vector<PcieSpec>& specs, StateFolder* state, std::string& error) {
    std::unique_ptr<PcieBus> bus(new PcieBus);
    for (const PcieSpec& spec : specs) {
        auto controller = PcieController::create(spec, state, error);
        // Dropping `bus` here also destroys the controllers already created; `error` keeps what
        // the failing one reported.
        if (!controller) return nullptr;
        bus->controllers_.push_back(std::move(controller));
    }
    return bus;
}

PcieController* PcieBus::controller(std::string_view name) const {
    // Case is ignored, and the earliest in description order wins if two names match.
    auto it = std::ranges::find_if(controllers_, [&](const auto& c) { return equalsIgnoringCase(c->name(), name); });
    return it == controllers_.end() ? nullptr : it->get();
}

PcieController* PcieBus::controller(PciAddress address) const {
    auto it = std::ranges::find_if(controllers_, [&](const auto& c) { return c->address() == address; });
    return it == controllers_.end() ? nullptr : it->get();
}

}  // namespace sim
