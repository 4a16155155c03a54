#pragma once
// Each part of the kernel forgets its state for a new machine; resetKernel() calls them in order.

namespace kern {

void resetPnp();     // takes down the stacks it built
void resetPciBus();  // forgets the PCI bus; its devices go with the objects
void resetUsbBus();  // forgets the bus and the device tree; the devices go with the objects
void resetIoManager();
void resetObjectManager();
void resetRegistry();
void resetWaitWakes();  // forgets the wait-wake requests buses held; the machine is awake

}  // namespace kern
