#pragma once
// One controller of a described machine with the adapter the driver brought up on it, held
// still for access tests: its watchdog stopped, the PHY on page 0 with the page cache agreeing,
// and the adapter's PHY address the described PHY's (the production chip's bring-up always
// takes address 1).

#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "sim/pcie/PcieController.h"
#include "sim/phy/Phy.h"
#include "tests/drivers/qe1677/ControlFixture.h"

namespace qe1677::test {

// An administrator's machine with "[pcie nic]\nat = 1:0.0\n" followed by `extra` lines of that
// section.
std::string machineWith(std::string_view extra = {});

class HwFixture {
public:
    explicit HwFixture(std::string_view description);

    bool ok() const { return adapter_ != nullptr; }
    PcieAdapter& adapter() { return *adapter_; }
    sim::PcieController& nic();
    sim::Phy& phy() { return nic().phy(); }
    // Virtual time since the fixture was built.
    sim::Nanos elapsed() const;
    std::uint32_t reg(std::uint32_t offset) { return MacRegister(*adapter_, offset); }

private:
    ControlMachine machine_;
    PcieAdapter* adapter_ = nullptr;
    sim::Nanos start_ = 0;
};

}  // namespace qe1677::test
