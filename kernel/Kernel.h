#pragma once
// The kernel of the simulated machine as a whole.

#include <cstdint>

namespace kern {

// The interrupt time: the machine's clock since power-on in 100 ns units, as the system's shared
// user data page shows it (what a DPC reads to bound its work).
std::uint64_t interruptTime();

// Back to a machine without drivers, devices, handles, registry contents or pool allocations.
// For a new machine (tests build one per case), never while a request is under way.
void resetKernel();

}  // namespace kern
