// Hardware bring-up, PHY bring-up and the control device are not in the driver yet. Until they
// are, this suite links these: a bring-up that only finds the chip's own PHY (address 1, which
// negotiates by itself from power-on) and sets up the interrupt vectors, and no control device.
// Each goes when the driver's own arrives.

#include "drivers/QE1677/ndis6/Qe1677.h"

namespace qe1677 {

NdisStatus InitializeHardware(PcieAdapter& adapter) {
    if (!IdentifyChip(adapter)) return kern::ndis::status::kAdapterNotFound;
    if (InitializePhy(adapter) != 0) return kern::ndis::status::kFailure;
    return SetupInterruptVectors(adapter);
}
std::uint32_t InitializePhy(PcieAdapter& adapter) {
    adapter.phyAddressInUse = 1;
    return 0;
}
std::uint32_t ConfigureAutoNegotiation(PcieAdapter&) { return 0; }
NdisStatus RegisterControlDevice(PcieAdapter&) { return kern::ndis::status::kSuccess; }
NdisStatus DeregisterControlDevice(PcieAdapter&) { return kern::ndis::status::kSuccess; }

}  // namespace qe1677
