// The driver's file as the simulated machine holds it: a program linked with this object can
// load the driver for the machine's PCIe Ethernet controllers.

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

// The driver package holds both images and installs the NDIS 6.30 one where the system runs
// NDIS 6.30, the NDIS 6.20 one below (which itself refuses to load below NDIS 6.20).
bool installedOnThisMachine() {
    const bool ndis630 = kern::ndis::getVersion() >= kern::ndis::kNdisVersion630;
    return kNdisMinorVersion == 30 ? ndis630 : !ndis630;
}

const bool g_imagePresent = [] {
    RegisterDriverImage();
    return true;
}();

}  // namespace

void RegisterDriverImage() { kern::registerDriverImage(kServiceName, DriverEntry, installedOnThisMachine); }

}  // namespace qe1677
