/*
 * Holds one brought-up adapter for register tests and measures virtual time from the end of its
 * setup.
 */
#include "tests/drivers/qe1677/HwFixture.h"

#include "sim/Clock.h"
#include "sim/pcie/PcieBus.h"

namespace qe1677::test {

std::string machineWith(std::string_view extra) {
    return "[machine]\nadministrator = yes\n[pcie nic]\nat = 1:0.0\n" + std::string(extra);
}

HwFixture::HwFixture(std::string_view description) : machine_(description) {
    if (!machine_.ok() || !machine_.adapter(0)) return;
    adapter_ = machine_.adapter(0);
    CancelWatchdogTimer(*adapter_);
    adapter_->phyAddressInUse = nic().phy().address();
    // This write bypasses the driver, so phyPage is set to match; a stale cache could make the
    // driver skip a needed page select.
    nic().phy().write(31, 0);
    adapter_->phyPage = 0;
    start_ = sim::clock().now();
}

sim::PcieController& HwFixture::nic() { return *sim::machine().pcie().controllers().at(0); }

sim::Nanos HwFixture::elapsed() const { return sim::clock().now() - start_; }

}  // namespace qe1677::test
