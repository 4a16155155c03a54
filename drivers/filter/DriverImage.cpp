// The filter's driver file as the simulated machine holds it: a program linked with this object
// can load the filter wherever the registry names it as an upper filter of the USB class.

#include "drivers/filter/PellamHubFilter.h"
#include "kernel/Pnp.h"

namespace {

const bool g_imagePresent = [] {
    kern::registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
    return true;
}();

}  // namespace
