// What the adapter tells NDIS about itself at initialisation: general attributes with the
// supported OID list and power capabilities, and the offload attributes.

#include <algorithm>
#include <iterator>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/common/NdisAdapterAttributes.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1377 {

namespace ndis = kern::ndis;

namespace {

// Registration data is assembled from the adapter's keywords and offload masks, so both must be
// settled before it is built. The OID list is written into the adapter itself and the general
// attributes then point at it, which ties the list's lifetime to the adapter. The offload
// attributes go to NDIS in a separate call, but the same two masks also decide whether the offload
// OIDs are listed.
constexpr ndis::Oid kBaseOids[] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010107,
    0x00010207, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D,
    0x00010116, 0x0001010E, 0x0001010F, 0x00010110, 0x00010111, 0x00010113, 0x00010114,
    0x0001028A, 0x00010115, 0x0001021C, 0x00020101, 0x00020102, 0x00020103, 0x00020104,
    0x00020105, 0x00010209, 0x00010208, 0x00020106, 0x0002020D, 0x0002020E, 0x00010202,
    0x00020201, 0x00020202, 0x00020203, 0x00020204, 0x00020205, 0x00020206, 0x00020207,
    0x00020208, 0x00020209, 0x0002020A, 0x0002020B, 0x0002020C, 0x01010101, 0x01010102,
    0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x01020201, 0x01020202,
    0x01020203, 0x01020204, 0x01020205, 0x01020206, 0x01020207,
};
static_assert(std::size(kBaseOids) == 61);

constexpr ndis::Oid kOidPnpCapabilities = 0xFD010100;
constexpr ndis::Oid kOidPnpSetPower = 0xFD010101;
constexpr ndis::Oid kOidPnpQueryPower = 0xFD010102;
constexpr ndis::Oid kOidPnpAddWakeUpPattern = 0xFD010103;
constexpr ndis::Oid kOidPnpRemoveWakeUpPattern = 0xFD010104;
constexpr ndis::Oid kOidPnpEnableWakeUp = 0xFD010106;
constexpr ndis::Oid kOffloadOids[] = {0x0101010A, 0xFC01020F, 0xFC01020C};

constexpr std::uint32_t kEncapsulation = 0x12;  // IEEE 802.3 and LLC SNAP routed

// Only the bits in 0xC841 (transmit) and 0x41 (receive) count as an offload being on. A transmit
// mask of 0x40 answers true, while 0x2 with a receive mask of 0 answers false.
bool offloadConfigured(const UsbAdapter& adapter) {
    return (adapter.txOffloadMask & 0xC841) || (adapter.rxOffloadMask & 0x41);
}

void buildSupportedOids(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    std::uint32_t count = 0;
    // Nothing checks the index against the array. The fullest list is 61 base + 3 power + 2
    // pattern + 1 wake enable + 3 offload = 70, exactly kMaxSupportedOids, so a further OID needs
    // a larger array.
    const auto add = [&](ndis::Oid oid) { adapter.supportedOids[count++] = oid; };
    // Clears the tail too, so a shorter list built later leaves no old entries behind it.
    adapter.supportedOids.fill(0);
    for (ndis::Oid oid : kBaseOids) add(oid);
    if (kw.powerManagement != 0) {
        add(kOidPnpCapabilities);
        add(kOidPnpSetPower);
        add(kOidPnpQueryPower);
        if (kw.wolPmSettings != 0) {
            add(kOidPnpAddWakeUpPattern);
            add(kOidPnpRemoveWakeUpPattern);
        }
        // Any one wake kind is enough here, while the pattern OIDs need pattern wake itself: with
        // magic packet alone, 61 + 3 + 1 = 65 entries precede the offload OIDs.
        if (kw.wolPmSettings != 0 || kw.wolMpSettings != 0 || kw.wolCSettings != 0) add(kOidPnpEnableWakeUp);
    }
    if (offloadConfigured(adapter)) {
        for (ndis::Oid oid : kOffloadOids) add(oid);
    }
    adapter.supportedOidsLength = count * static_cast<std::uint32_t>(sizeof(ndis::Oid));
}

}  // namespace

// Reads the lookahead size and the OID array as they stand, so SetGeneralAttributes fills both
// before calling it.
lan_driver::AdapterValues GeneralValues(const UsbAdapter& adapter) {
    // Speed and pause are unknown while the link is being negotiated or the adapter resets.
    const bool unresolved = adapter.autoNegPending != 0 || adapter.anyFlag(flag::kResetting);
    return lan_driver::adapterValues(adapter, adapter.lookaheadSize, unresolved, GetLinkSpeed(adapter) * 100,
                                     adapter.supportedOids.data());
}

NdisStatus SetGeneralAttributes(UsbAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    buildSupportedOids(adapter);
    // Takes the 14-byte Ethernet header off the frame size: 1514 gives 1500. The subtraction is
    // unsigned, so the keyword must be at least 14.
    adapter.lookaheadSize = kw.jumboPacket - 14;

    ndis::MiniportAdapterGeneralAttributes g{};
    g.header = {ndis::object_type::kMiniportAdapterGeneralAttributes, 1, 216};
    lan_driver::fillGeneralAttributes(g, GeneralValues(adapter));
    // Declared outside the condition because g keeps a pointer to it, which must stay valid until
    // setMiniportAttributes returns.
    ndis::PnpCapabilities pnp{};
    if (kw.powerManagement != 0) {
        pnp.flags = 1;
        // A wake kind that is switched off reports 0, the unspecified power state, and the others
        // share the one lowest state.
        pnp.minMagicPacketWakeUp = kw.wolMpSettings ? kw.lowestDxWakeState : 0;
        pnp.minPatternWakeUp = kw.wolPmSettings ? kw.lowestDxWakeState : 0;
        pnp.minLinkChangeWakeUp = kw.wolCSettings ? kw.lowestDxWakeState : 0;
        g.powerManagementCapabilities = &pnp;
    }
    g.recvScaleCapabilities = nullptr;
    return ndis::setMiniportAttributes(adapter.adapterHandle, &g.header);
}

// lsoBurstMax must be at least 1024, or the unsigned size passed on wraps to a huge value.
NdisStatus SetOffloadAttributes(UsbAdapter& adapter) {
    return lan_offload::setOffloadAttributes(adapter.adapterHandle, adapter.hardwareOffload, adapter.currentOffload,
                                             kEncapsulation, adapter.kw.lsoBurstMax - 1024, adapter.txOffloadMask,
                                             adapter.rxOffloadMask);
}

}  // namespace qe1377
