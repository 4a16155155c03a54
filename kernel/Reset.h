#pragma once
// Each part of the kernel forgets its state for a new machine; resetKernel() calls them in order.

namespace kern {

void resetIoManager();
void resetObjectManager();

}  // namespace kern
