#pragma once
// The kernel of the simulated machine as a whole.

namespace kern {

// Back to a machine without drivers, devices, handles, registry contents or pool allocations.
// For a new machine (tests build one per case), never while a request is under way.
void resetKernel();

}  // namespace kern
