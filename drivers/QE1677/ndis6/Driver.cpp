// Driver-wide state and helpers shared by every part of the driver.

#include <bit>

#include "drivers/QE1677/ndis6/Qe1677.h"

namespace qe1677 {

DriverState& driverState() {
    // DriverEntry empties the adapter list before NDIS can hand the driver an adapter.
    static DriverState state;
    return state;
}

std::uint32_t LowestSetBitIndex(std::uint32_t value) {
    return static_cast<std::uint32_t>(std::countr_zero(value));  // 32 for 0
}

}  // namespace qe1677
