// What the adapter tells NDIS about itself at initialisation: general attributes with the
// supported OID list and power capabilities, offload attributes and receive filter capabilities.

#include <array>
#include <cstring>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/NdisAdapterAttributes.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// Reported in every configuration; buildSupportedOids appends the optional groups after it.
constexpr ndis::Oid kBaseOids[] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010107,
    0x00010209, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D,
    0x00010116, 0x0001010E, 0x0001010F, 0x00010110, 0x00010111, 0x00010113, 0x00010114,
    0x00010207, 0x00010115, 0x0001021C, 0x00020101, 0x00020102, 0x00020103, 0x00020104,
    0x00020105, 0x0001020B, 0x0001020A, 0x00020106, 0x0002020D, 0x0002020E, 0x00010202,
    0x00020201, 0x00020202, 0x00020203, 0x00020204, 0x00020205, 0x00020206, 0x00020207,
    0x00020208, 0x00020209, 0x0002020A, 0x0002020B, 0x0002020C, 0x01010101, 0x01010102,
    0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x01020201, 0x01020202,
    0x01020203, 0x01020204, 0x01020205, 0x01020206, 0x01020207,
};
// Catches an entry dropped or added by accident. A deliberate change to the list has to change
// this number, and the totals in buildSupportedOids with it.
static_assert(std::size(kBaseOids) == 61);

constexpr ndis::Oid kPowerOidsNoWake[] = {0xFD010101, 0xFD010102, 0xFD01010D, 0xFD01010F};
// Holds the four entries of the list without wake-up plus three more, so buildSupportedOids
// appends one list or the other and no OID appears twice.
constexpr ndis::Oid kPowerOidsWake[] = {0xFD010101, 0xFD010102, 0xFD010109, 0xFD01010A,
                                        0xFD01010B, 0xFD01010D, 0xFD01010F};
constexpr ndis::Oid kOffloadOids[] = {0x0101010A, 0xFC01020F, 0xFC01020C};
constexpr ndis::Oid kReceiveFilterOids[] = {0x00010223, 0x00010226, 0x00010224,
                                            0x00010227, 0x00010228, 0x0001022B};
constexpr ndis::Oid kRssOids[] = {0x00010203, 0x00010204, 0x0001021F};

// True when either setting has at least one of the tested bits: 0, 6, 11, 14 or 15 for transmit, 0
// or 6 for receive. Other bits do not bring in the offload OIDs.
bool offloadConfigured(const PcieAdapter& adapter) {
    return (adapter.configuredTxOffload & 0xC841) || (adapter.configuredRxOffload & 0x41);
}

// The adapter's supported OID list, rebuilt in place: it lives as long as the adapter.
void buildSupportedOids(PcieAdapter& adapter) {
    std::vector<ndis::Oid> oids(std::begin(kBaseOids), std::end(kBaseOids));
    const Keywords& kw = adapter.kw;
    if (kw.powerManagement) {
        // A single nonzero wake setting is enough to select the longer list.
        if (kw.wolPmSettings == 0 && kw.wolMpSettings == 0 && kw.wolCSettings == 0) {
            oids.insert(oids.end(), std::begin(kPowerOidsNoWake), std::end(kPowerOidsNoWake));
        } else {
            oids.insert(oids.end(), std::begin(kPowerOidsWake), std::end(kPowerOidsWake));
        }
    }
    if (offloadConfigured(adapter)) {
        oids.insert(oids.end(), std::begin(kOffloadOids), std::end(kOffloadOids));
    }
    oids.insert(oids.end(), std::begin(kReceiveFilterOids), std::end(kReceiveFilterOids));
    if (kw.rss) oids.insert(oids.end(), std::begin(kRssOids), std::end(kRssOids));
    // Clears entries left from an earlier, longer list. The copy below has no bounds check, so the
    // array must hold the largest case: 61 + 7 + 3 + 6 + 3 = 80 OIDs.
    adapter.supportedOidList.fill(0);
    std::copy(oids.begin(), oids.end(), adapter.supportedOidList.begin());
    adapter.supportedOids = adapter.supportedOidList.data();
    // The length is in bytes, not entries: with every optional group left out, 67 OIDs give 268.
    adapter.supportedOidsLength = static_cast<std::uint32_t>(oids.size() * sizeof(ndis::Oid));
}

// Fills two records from the same wakeCapabilities bits: pm, which is reported to NDIS, and
// supportedPm, kept in the adapter. A new capability usually has to be set in both. The caller
// passes pm zeroed, since many fields are built up with |= and some are written just when their
// bit is set.
void fillPmCapabilitiesEx(PcieAdapter& adapter, ndis::PmCapabilities& pm) {
    const std::uint32_t w = adapter.wakeCapabilities;
    const Keywords& kw = adapter.kw;
    PmParameters& supported = adapter.supportedPm;
    supported = {};
    // NDIS 6.20's records end before the media specific wake-up events, and its capabilities
    // before the wake-up events.
    if constexpr (kNdisMinorVersion == 30) {
        supported.header = {ndis::object_type::kDefault, 2, 20};
        pm.header = {ndis::object_type::kDefault, 2, 0x3C};
    } else {
        supported.header = {ndis::object_type::kDefault, 1, 16};
        pm.header = {ndis::object_type::kDefault, 1, 0x34};
    }
    if (w & 0x100) pm.flags |= 0x1;
    if (w & 0x80) {
        pm.flags |= 0x2;
        supported.wakeUpFlags |= 0x10;
    }
    // Pairs a wakeCapabilities bit with the pattern bits it stands for. Bits 0x4 and 0x8 each
    // bring two, so a value of 0xC yields 0x204 | 0x808 = 0xA0C.
    const std::pair<std::uint32_t, std::uint32_t> patterns[] = {
        {0x1, 0x1}, {0x2, 0x2}, {0x4, 0x204}, {0x8, 0x808}};
    for (const auto& [bit, pattern] : patterns) {
        if (w & bit) {
            pm.supportedWoLPacketPatterns |= pattern;
            supported.wakePacketPatterns |= pattern;
        }
    }
    // This line assigns and the next two add, so it has to come first. With bits 0x1, 0x4 and 0x8
    // set and numOfWolPatterns at 8, the total is 10. Bit 0x2 adds nothing to the count.
    if (w & 0x1) pm.numTotalWoLPatterns = kw.numOfWolPatterns;
    if (w & 0x4) pm.numTotalWoLPatterns += 1;
    if (w & 0x8) pm.numTotalWoLPatterns += 1;
    pm.maxWoLPatternSize = 128;
    pm.maxWoLPatternOffset = 255;
    // Without bit 0x100 no packet is saved and the size is 0. Otherwise a jumboPacket of 1514
    // gives 1522, or 1514 when enableVlanFse is set.
    pm.maxWoLPacketSaveBuffer = (w & 0x100) ? kw.jumboPacket + (kw.enableVlanFse ? 0 : 8) : 0;
    if (w & 0x20) {
        pm.supportedProtocolOffloads |= 0x1;
        pm.numArpOffloadIPv4Addresses = 1;
        supported.protocolOffloads |= 0x1;
    }
    if (w & 0x40) {
        pm.supportedProtocolOffloads |= 0x2;
        pm.numNSOffloadIPv6Addresses = 2;
        supported.protocolOffloads |= 0x2;
    }
    pm.minMagicPacketWakeUp = (w & 0x2) ? kw.lowestDxWakeState : 0;
    // 0xD covers bits 0x1, 0x4 and 0x8. Bit 0x2 is left out because it controls the magic packet
    // state above.
    pm.minPatternWakeUp = (w & 0xD) ? kw.lowestDxWakeState : 0;
    if constexpr (kNdisMinorVersion == 30) {
        // For NDIS 6.30 the hardware bit and the keyword are both needed; the 6.20 branch looks at
        // the hardware bit alone.
        const bool linkChange = (w & 0x10) && kw.wakeMediaConDisConnect;
        pm.minLinkChangeWakeUp = linkChange ? kw.lowestDxWakeState : 0;
        if (linkChange) {
            pm.supportedWakeUpEvents = 0x3;
            supported.wakeUpFlags |= 0x3;
        }
    } else if (w & 0x10) {  // wake on link change, without media connect and disconnect events
        pm.minLinkChangeWakeUp = kw.lowestDxWakeState;
        supported.wakeUpFlags |= 0x1;
    }
}

// Called just when the rss keyword is on. Besides filling the record it sets bit 0x10 in the
// adapter's rssFlags, so it is not a pure query.
void fillRssCapabilities(PcieAdapter& adapter, ndis::ReceiveScaleCapabilities& rss) {
    const bool messages = adapter.messageInterrupts != 0;
    if constexpr (kNdisMinorVersion == 30) {
        rss.header = {ndis::object_type::kRssCapabilities, 2, 0x12};
        // The two values differ in bit 0x08000000 alone, which is reported when message interrupts
        // are in use.
        rss.capabilitiesFlags = messages ? 0x29000701 : 0x21000701;
        rss.numberOfIndirectionTableEntries =
            static_cast<std::uint16_t>(adapter.kw.numRssIndTblEntries);
    } else {
        // NDIS 6.20 has no MSI-X capability flags and no indirection table size.
        rss = {};
        rss.header = {ndis::object_type::kRssCapabilities, 1, 0x10};
        rss.capabilitiesFlags = messages ? 0x09000701 : 0x01000701;
    }
    // Added when there is at least one message for each receive queue. With 0x29000701 from above,
    // the result is 0x2F000701.
    if (adapter.messageCount >= adapter.kw.numRssQueues) rss.capabilitiesFlags |= 0x06000000;
    rss.numberOfInterruptMessages = messages ? 8 : 1;
    rss.numberOfReceiveQueues = adapter.kw.numRssQueues;
    adapter.rssFlags |= 0x10;
}

}  // namespace

std::uint64_t GetLinkSpeed(const PcieAdapter& adapter) {
    return lan_driver::linkSpeedUnits(adapter.anyFlag(flag::kLinkDown), adapter.linkSpeed);
}

// Starts from an all-zero record, so with power management off the caller gets no flags and no
// wake-up states. Each wake state depends on its own keyword and otherwise stays 0.
void FillPmCapabilities(PcieAdapter& adapter, ndis::PnpCapabilities& capabilities) {
    capabilities = {};
    const Keywords& kw = adapter.kw;
    if (kw.powerManagement == 0) return;
    capabilities.flags = 1;
    capabilities.minMagicPacketWakeUp = kw.wolMpSettings ? kw.lowestDxWakeState : 0;
    capabilities.minPatternWakeUp = kw.wolPmSettings ? kw.lowestDxWakeState : 0;
    // Before NDIS 6.30 the wakeMediaConDisConnect keyword is not consulted, so wolCSettings alone
    // decides about waking on link change.
    const bool mediaEvents = kNdisMinorVersion < 30 || kw.wakeMediaConDisConnect;
    capabilities.minLinkChangeWakeUp = kw.wolCSettings && mediaEvents ? kw.lowestDxWakeState : 0;
}

// Reads currentLookahead and supportedOids, so both have to be set before this is called;
// SetGeneralAttributes does that first. GetLinkSpeed is scaled by 100 because NDIS attributes
// carry bits per second: 10,000,000 becomes 1,000,000,000.
lan_driver::AdapterValues GeneralValues(const PcieAdapter& adapter) {
    const bool unresolved = adapter.pendingLinkMode || adapter.anyFlag(flag::kResetting);
    return lan_driver::adapterValues(adapter, adapter.currentLookahead, unresolved, GetLinkSpeed(adapter) * 100,
                                     adapter.supportedOids);
}

NdisStatus SetGeneralAttributes(PcieAdapter& adapter) {
    const Keywords& kw = adapter.kw;
    // Takes off the 14-byte Ethernet header: a jumboPacket of 1514 gives a lookahead of 1500.
    adapter.currentLookahead = kw.jumboPacket - 14;
    buildSupportedOids(adapter);
    ndis::MiniportAdapterGeneralAttributes g{};
    g.header = {ndis::object_type::kMiniportAdapterGeneralAttributes, 2, 0xE0};
    lan_driver::fillGeneralAttributes(g, GeneralValues(adapter));
    // pnp, rss and pm are locals that g points to, so they must stay in this scope until
    // setMiniportAttributes has returned.
    ndis::PnpCapabilities pnp;
    FillPmCapabilities(adapter, pnp);
    // A null pointer tells NDIS that the adapter has no such capabilities; the same is done for
    // RSS below.
    g.powerManagementCapabilities = kw.powerManagement ? &pnp : nullptr;
    ndis::ReceiveScaleCapabilities rss;
    if (kw.rss) fillRssCapabilities(adapter, rss);
    // The adapter keeps its own copy because the local record ends with this call. With RSS off
    // the copy is an empty record, which also replaces an earlier one.
    adapter.oid.rssCapabilities = kw.rss ? rss : ndis::ReceiveScaleCapabilities{};
    g.recvScaleCapabilities = kw.rss ? &rss : nullptr;
    ndis::PmCapabilities pm{};
    fillPmCapabilitiesEx(adapter, pm);
    g.powerManagementCapabilitiesEx = &pm;
    return ndis::setMiniportAttributes(adapter.adapterHandle, &g.header);
}

// The segmentation limit passed on is 1024 below the keyword, so an lsoPayloadMax of 65536 is
// given as 64512. Both configured settings go along, next to the adapter's hardware and current
// offload records.
NdisStatus SetOffloadAttributes(PcieAdapter& adapter) {
    return lan_offload::setOffloadAttributes(adapter.adapterHandle, adapter.hardwareOffload, adapter.currentOffload,
                                             0x1A, adapter.kw.lsoPayloadMax - 1024, adapter.configuredTxOffload,
                                             adapter.configuredRxOffload);
}

NdisStatus SetHardwareAssistAttributes(PcieAdapter& adapter) {
    ReceiveFilterCapabilities hw{};
    // NDIS 6.20's capabilities end at the lookahead split size, and know fewer queue properties.
    hw.header = kNdisMinorVersion == 30 ? ndis::ObjectHeader{ndis::object_type::kDefault, 2, 0x54}
                                        : ndis::ObjectHeader{ndis::object_type::kDefault, 1, 0x38};
    hw.enabledFilterTypes = 1;
    hw.enabledQueueTypes = 1;
    hw.numQueues = 3;
    hw.supportedQueueProperties = kNdisMinorVersion == 30 ? 0x1B : 0x3;
    hw.supportedFilterTests = 1;
    hw.supportedHeaders = 1;
    // The keyword picks which MAC header field is filtered on. Value 2 lowers the limit from 32
    // filters to 8, and values other than 1 and 2 take the default.
    switch (adapter.kw.vmqMacfilterType) {
    case 1: hw.supportedMacHeaderFields = 0x2; hw.maxMacHeaderFilters = 32; break;
    case 2: hw.supportedMacHeaderFields = 0x10; hw.maxMacHeaderFilters = 8; break;
    default: hw.supportedMacHeaderFields = 0x1; hw.maxMacHeaderFilters = 32; break;
    }
    // Both records start out equal. With the vmq keyword at 0, the current one loses its enabled
    // types while the hardware one still shows what the device can do.
    adapter.hardwareReceiveFilters = hw;
    adapter.currentReceiveFilters = hw;
    if (adapter.kw.vmq == 0) {
        adapter.currentReceiveFilters.enabledFilterTypes = 0;
        adapter.currentReceiveFilters.enabledQueueTypes = 0;
    }
    ndis::MiniportAdapterHardwareAssistAttributes a;
    a.header = kNdisMinorVersion == 30
                   ? ndis::ObjectHeader{ndis::object_type::kMiniportAdapterHardwareAssistAttributes, 3, 0x50}
                   : ndis::ObjectHeader{ndis::object_type::kMiniportAdapterHardwareAssistAttributes, 2, 0x30};
    // Points at records inside the adapter, not at the local hw, so they remain valid after this
    // method returns.
    a.hardwareReceiveFilterCapabilities = &adapter.hardwareReceiveFilters.header;
    a.currentReceiveFilterCapabilities = &adapter.currentReceiveFilters.header;
    return ndis::setMiniportAttributes(adapter.adapterHandle, &a.header);
}

}  // namespace qe1677
