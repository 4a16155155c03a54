#pragma once
// Each part of the kernel forgets its state for a new machine; resetKernel() calls them in order.

namespace kern {

void resetPnp();
void resetIoManager();
void resetObjectManager();
void resetRegistry();

}  // namespace kern
