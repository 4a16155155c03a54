// The PHY's wake and interrupt events by PHY model (the power transitions themselves are not
// served yet).

#include "drivers/QE1377/ndis6/PhyModels.h"
#include "drivers/QE1377/ndis6/Qe1377.h"

namespace qe1377 {

std::uint32_t SetPhyWakeEvents(UsbAdapter& adapter, std::uint32_t mode) {
    std::uint32_t value = 0;
    if (isPhyM1(adapter)) {
        // Writing the status register clears what it held; a second pass catches an event that
        // arrived in between.
        if (WritePhyRegister(adapter, 29, 0xFFFF) != 0 || ReadPhyRegister(adapter, 29, &value) != 0) return 1;
        if (value != 0 && (WritePhyRegister(adapter, 29, 0xFFFF) != 0 || ReadPhyRegister(adapter, 29, &value) != 0)) {
            return 1;
        }
        const std::uint32_t enable = (mode & 1 ? 0x10 : 0) | (mode & 2 ? 0x80 : 0) | (mode & 4 ? 0x40 : 0);
        return WritePhyRegister(adapter, 30, enable);
    }
    if (isPhyM4(adapter)) {
        if (ReadPhyRegister(adapter, 27, &value) != 0) return 1;
        const std::uint32_t enable = (mode & 1 ? 0x400 : 0) | (mode & 2 ? 0x100 : 0);
        if (WritePhyRegister(adapter, 27, enable) != 0) return 1;
        return ReadPhyRegister(adapter, 27, &value);
    }
    if (isPhyM3(adapter) || isPhyM2(adapter)) {
        const std::uint32_t enable = mode & 2 ? 0x2400 : mode & 1 ? 0x2000 : 0;
        if (WritePhyRegister(adapter, 25, enable) != 0) return 1;
        if (ReadPhyRegister(adapter, 26, &value) != 0) return 1;
        if (enable != 0) return WritePhyRegister(adapter, 25, enable | 0x8000);
    }
    return 0;
}

}  // namespace qe1377
