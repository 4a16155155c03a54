// The driver's file as the simulated machine holds it: a program linked with this object can
// load the driver for the machine's USB Ethernet adapters.

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "kernel/Pnp.h"

namespace {

const bool g_imagePresent = [] {
    kern::registerDriverImage(qe1377::kServiceName, qe1377::DriverEntry);
    return true;
}();

}  // namespace
