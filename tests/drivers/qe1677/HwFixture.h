#pragma once
// One controller of a described machine and an adapter context on it that the test builds
// itself: the register window mapped, the PHY address and FPGA revision set, nothing else. The
// access routines and the PHY bring-up need no more; the driver's own initialisation is not run.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieController.h"
#include "sim/phy/Phy.h"

namespace qe1677::test {

// "[pcie nic]\nat = 1:0.0\n" followed by `extra` lines of that section.
std::string machineWith(std::string_view extra = {});

class HwFixture {
public:
    explicit HwFixture(std::string_view description);
    ~HwFixture();

    bool ok() const { return ok_; }
    PcieAdapter& adapter() { return *adapter_; }
    sim::PcieController& nic();
    sim::Phy& phy() { return nic().phy(); }
    // Virtual time since the fixture was built.
    sim::Nanos elapsed() const;
    std::uint32_t reg(std::uint32_t offset);

private:
    sim::TestMachine machine_;
    std::unique_ptr<PcieAdapter> adapter_;
    sim::Nanos start_ = 0;
    bool ok_ = false;
};

}  // namespace qe1677::test
