// The driver's file as the simulated machine holds it: a program linked with this object can
// load the driver for the machine's PCIe Ethernet controllers.

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Pnp.h"

namespace {

const bool g_imagePresent = [] {
    kern::registerDriverImage(qe1677::kServiceName, qe1677::DriverEntry);
    return true;
}();

}  // namespace
