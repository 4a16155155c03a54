#include "kernel/Kernel.h"

#include "kernel/Pool.h"
#include "kernel/Reset.h"

namespace kern {

void resetKernel() {
    // Top down: handles let go of devices, devices of drivers, and the pool goes last.
    resetUsbBus();
    resetPnp();
    resetIoManager();
    resetObjectManager();
    resetRegistry();
    resetPool();
}

}  // namespace kern
