#include "kernel/Kernel.h"

#include "kernel/Context.h"
#include "kernel/Pool.h"
#include "kernel/Reset.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/usb/Urb.h"
#include "sim/Clock.h"

namespace kern {

std::uint64_t interruptTime() { return static_cast<std::uint64_t>(sim::clock().now()) / 100; }

void resetKernel() {
    // Top down: stacks come down, handles let go of devices, devices of drivers, and the pool
    // goes last. Contexts still queued then are dropped, those still waiting abandoned.
    resetPnp();
    resetPciBus();
    resetWaitWakes();
    resetUsbBus();
    clearUrbPlans();
    resetIoManager();
    resetObjectManager();
    resetRegistry();
    ndis::resetNdis();
    resetPool();
    resetContexts();
}

}  // namespace kern
