#pragma once
// The PHYs the driver treats specially, by the identity the PHY bring-up derived, and the rule
// of the Zarvo fix keywords.

#include "drivers/QE1377/ndis6/Adapter.h"

namespace qe1377 {

// M1: OUI 0x800F model 0x0E.
inline bool isPhyM1(const UsbAdapter& adapter) { return adapter.phyOui == 0x800F && adapter.phyModel == 0x0E; }
// M2: OUI 0x800F model 0x13, the family's internal PHY.
inline bool isPhyM2(const UsbAdapter& adapter) { return adapter.phyOui == 0x800F && adapter.phyModel == 0x13; }
// M3: OUI 0x8083 model 0x23.
inline bool isPhyM3(const UsbAdapter& adapter) { return adapter.phyOui == 0x8083 && adapter.phyModel == 0x23; }
// M4: OUI 0x10A1 model 0x22.
inline bool isPhyM4(const UsbAdapter& adapter) { return adapter.phyOui == 0x10A1 && adapter.phyModel == 0x22; }

// A Zarvo fix keyword applies when it is 1, or when it is 2 and the PHY is M3 or M2 of one of
// `m2Revisions` (a bit per revision).
inline bool zarvoFixApplies(const UsbAdapter& adapter, std::uint32_t keyword, std::uint32_t m2Revisions) {
    if (keyword == 1) return true;
    if (keyword != 2) return false;
    return isPhyM3(adapter) || (isPhyM2(adapter) && adapter.phyRevision < 32 &&
                                (m2Revisions >> adapter.phyRevision) & 1);
}

}  // namespace qe1377
