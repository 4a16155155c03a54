// The adapter's registry keywords: one table read in order, the proprietary keywords brought in
// line with the standard ones, buffer counts and bursts by USB speed, the offload masks, and the
// locally administered address.

#include <algorithm>
#include <vector>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "drivers/common/KeywordTable.h"
#include "kernel/ndis/Ndis.h"

namespace qe1377 {

namespace ndis = kern::ndis;

namespace {

using ndis::ParameterType;

using KeywordRow = lan_driver::KeywordRow<Keywords>;

constexpr ParameterType kInt = ParameterType::Integer;
constexpr ParameterType kHex = ParameterType::HexInteger;
// Serves both as the upper limit of unrestricted keywords and, where the limit is lower, as a
// default that marks the keyword as not configured.
constexpr std::uint32_t kAll = 0xFFFFFFFF;

// The order is the order of reading. A default outside its range means "not configured".
constexpr KeywordRow kKeywordTable[] = {
    {"MediaType", &Keywords::mediaType, kInt, 255, 0, 11},
    {"*SpeedDuplex", &Keywords::speedDuplex, kInt, 0, 0, 6},
    {"GigEMasterSlaveMode", &Keywords::gigEMasterSlaveMode, kInt, 2, 0, 2},
    {"AdvertisedCapabilities", &Keywords::advertisedCapabilities, kHex, 0xFF, 0, 0x1F},
    {"FlowControl", &Keywords::flowControl, kInt, 255, 0, 3},
    {"*FlowControl", &Keywords::stdFlowControl, kInt, 3, 0, 3},
    {"FCTFlowReg", &Keywords::fctFlowReg, kInt, 0, 0, kAll},
    {"FCPause", &Keywords::fcPause, kInt, 0, 0, 65535},
    {"*JumboPacket", &Keywords::jumboPacket, kInt, 1514, 1514, 9230},
    {"*PriorityVlanTag", &Keywords::priorityVlanTag, kInt, 0, 0, 3},
    {"VlanID", &Keywords::vlanId, kInt, 0, 0, 4095},
    {"NoVLANStrippingOnRx", &Keywords::noVlanStrippingOnRx, kInt, 0, 0, 1},
    {"MaxBurstBulkOut", &Keywords::maxBurstBulkOut, kInt, 255, 0, 6},
    {"MaxBurstBulkIn", &Keywords::maxBurstBulkIn, kInt, 255, 0, 7},
    {"U1SupportEn", &Keywords::u1SupportEn, kInt, 255, 0, 1},
    {"U1InitiateEn", &Keywords::u1InitiateEn, kInt, 255, 0, 1},
    {"U2SupportEn", &Keywords::u2SupportEn, kInt, 255, 0, 1},
    {"U2InitiateEn", &Keywords::u2InitiateEn, kInt, 255, 0, 1},
    {"LTMEnable", &Keywords::ltmEnable, kInt, 255, 0, 2},
    {"LTMBeltIdle0", &Keywords::ltmBeltIdle0, kHex, 0, 0, kAll},
    {"LTMBeltIdle1", &Keywords::ltmBeltIdle1, kHex, 0, 0, kAll},
    {"LTMBeltAct0", &Keywords::ltmBeltAct0, kHex, 0, 0, kAll},
    {"LTMBeltAct1", &Keywords::ltmBeltAct1, kHex, 0, 0, kAll},
    {"LTMInactive0", &Keywords::ltmInactive0, kHex, 0, 0, kAll},
    {"LTMInactive1", &Keywords::ltmInactive1, kHex, 0, 0, kAll},
    {"UsbLtmStallWorkaround", &Keywords::usbLtmStallWorkaround, kHex, 0xFF, 0, 1},
    {"LPMEnable", &Keywords::lpmEnable, kInt, 255, 0, 2},
    {"LPMNyetThreshold", &Keywords::lpmNyetThreshold, kInt, 255, 0, 15},
    {"LedEnables", &Keywords::ledEnables, kHex, kAll, 0, 0xF},
    {"LedModes", &Keywords::ledModes, kHex, kAll, 0, 0xFFFF},
    {"LedBehavior", &Keywords::ledBehavior, kHex, kAll, 0, 0xFFFF},
    {"PHYAddress", &Keywords::phyAddress, kInt, 255, 0, 255},
    {"SkipPHYIsolation", &Keywords::skipPhyIsolation, kInt, 0, 0, 1},
    {"GigMIISelect", &Keywords::gigMiiSelect, kInt, 255, 0, 1},
    {"AutoMdix", &Keywords::autoMdix, kInt, 2, 0, 2},
    {"DisableAutoMdixInFM", &Keywords::disableAutoMdixInFm, kInt, 1, 0, 1},
    {"MdioDisable", &Keywords::mdioDisable, kInt, 0, 0, 3},
    {"DefaultLinkStatus", &Keywords::defaultLinkStatus, kInt, 7, 0, 7},
    {"NoAutoDuplex", &Keywords::noAutoDuplex, kInt, 0, 0, 1},
    {"AutoDuplexPolarity", &Keywords::autoDuplexPolarity, kInt, 0, 0, 1},
    {"AllowLedReconfigure", &Keywords::allowLedReconfigure, kInt, 1, 0, 1},
    {"EnableZarvoTrConfigFixes", &Keywords::enableZarvoTrConfigFixes, kInt, 1, 0, 1},
    {"EnableZarvo100ShortCblFix", &Keywords::enableZarvo100ShortCblFix, kInt, 2, 0, 2},
    {"EnableZarvoUnhBlwFix", &Keywords::enableZarvoUnhBlwFix, kInt, 2, 0, 2},
    {"EnableZarvo10BTSigAmpTrim", &Keywords::enableZarvo10BtSigAmpTrim, kInt, 2, 0, 2},
    {"EnableZarvoAmdixTimersFix", &Keywords::enableZarvoAmdixTimersFix, kInt, 0, 0, 2},
    {"EnableZarvo100LngCblClrFix", &Keywords::enableZarvo100LngCblClrFix, kInt, 2, 0, 2},
    {"RgmiiMacTxcId", &Keywords::rgmiiMacTxcId, kInt, kAll, 0, 131071},
    {"RgmiiMacRxcId", &Keywords::rgmiiMacRxcId, kInt, kAll, 0, 131071},
    {"RgmiiPhyTxcId", &Keywords::rgmiiPhyTxcId, kInt, kAll, 0, 131071},
    {"RgmiiPhyRxcId", &Keywords::rgmiiPhyRxcId, kInt, kAll, 0, 131071},
    {"*EEE", &Keywords::eee, kInt, 1, 0, 1},
    {"EEETxLpiRequestDlyCnt", &Keywords::eeeTxLpiRequestDlyCnt, kInt, 0, 0, 16777215},
    {"EEETxLpiAutoExitDlyCnt", &Keywords::eeeTxLpiAutoExitDlyCnt, kInt, 0, 0, kAll},
    {"EEETimeWaitTxCounts", &Keywords::eeeTimeWaitTxCounts, kInt, 2162718, 2162718, kAll},
    {"EEETxClkStopEn", &Keywords::eeeTxClkStopEn, kInt, 0, 0, 1},
    {"EEETimerSpeedUp", &Keywords::eeeTimerSpeedUp, kInt, 0, 0, 1},
    {"NetDetach", &Keywords::netDetach, kInt, 2, 0, 2},
    {"NetDetachTimeout", &Keywords::netDetachTimeout, kInt, 15, 3, 60},
    {"SDReconnectGpio", &Keywords::sdReconnectGpio, kInt, 12, 0, 11},
    {"SDReconnectGpioPol", &Keywords::sdReconnectGpioPol, kInt, 0, 0, 1},
    {"PowerManagement", &Keywords::powerManagement, kInt, 1, 0, 1},
    {"WolPMSettings", &Keywords::wolPmSettings, kInt, 1, 0, 1},
    {"WolMPSettings", &Keywords::wolMpSettings, kInt, 1, 0, 2},
    {"WoLCSettings", &Keywords::wolCSettings, kInt, 1, 0, 2},
    {"LowestDxWakeState", &Keywords::lowestDxWakeState, kInt, 3, 1, 3},
    {"WakeAutoClear", &Keywords::wakeAutoClear, kInt, 2, 0, 3},
    {"NumOfWolPatterns", &Keywords::numOfWolPatterns, kInt, kAll, 0, 256},
    {"LinkWakeModes", &Keywords::linkWakeModes, kHex, 6, 0, 0x80000007},
    {"SleepPhyOnLinkDown", &Keywords::sleepPhyOnLinkDown, kInt, 0, 0, 1},
    {"OidSetPowerRetSts", &Keywords::oidSetPowerRetSts, kHex, kAll, 0, kAll},
    {"IdleNotifRetSts", &Keywords::idleNotifRetSts, kHex, kAll, 0, kAll},
    {"*IPChecksumOffloadIPv4", &Keywords::ipChecksumOffloadIPv4, kInt, 3, 0, 3},
    {"*TCPChecksumOffloadIPv4", &Keywords::tcpChecksumOffloadIPv4, kInt, 3, 0, 3},
    {"*UDPChecksumOffloadIPv4", &Keywords::udpChecksumOffloadIPv4, kInt, 3, 0, 3},
    {"*TCPUDPChecksumOffloadIPv4", &Keywords::tcpUdpChecksumOffloadIPv4, kInt, 255, 0, 3},
    {"*TCPChecksumOffloadIPv6", &Keywords::tcpChecksumOffloadIPv6, kInt, 3, 0, 3},
    {"*UDPChecksumOffloadIPv6", &Keywords::udpChecksumOffloadIPv6, kInt, 3, 0, 3},
    {"*TCPUDPChecksumOffloadIPv6", &Keywords::tcpUdpChecksumOffloadIPv6, kInt, 255, 0, 3},
    {"*LsoV1IPv4", &Keywords::lsoV1IPv4, kInt, 1, 0, 1},
    {"*LsoV2IPv4", &Keywords::lsoV2IPv4, kInt, 1, 0, 1},
    {"*LsoV2IPv6", &Keywords::lsoV2IPv6, kInt, 1, 0, 1},
    {"OperationalMode", &Keywords::operationalMode, kInt, 0, 0, 2},
    {"USBBandwidthMode", &Keywords::usbBandwidthMode, kInt, 0, 0, 2},
    {"MaxTCBs", &Keywords::maxTcbs, kInt, 4, 0, 1024},
    {"TxOnePktperTcb", &Keywords::txOnePktperTcb, kInt, 0, 0, 1},
    {"TxFifoSize", &Keywords::txFifoSize, kInt, 12288, 512, 12288},
    {"TxBurstMax", &Keywords::txBurstMax, kInt, 16384, 0, 1048576},
    {"LsoBurstMax", &Keywords::lsoBurstMax, kInt, 66560, 1032, 1048576},
    {"SingleNblPerTxComplete", &Keywords::singleNblPerTxComplete, kInt, 0, 0, 1},
    {"MaxRCBs", &Keywords::maxRcbs, kInt, 65535, 0, 1024},
    {"RxOnePktperRcb", &Keywords::rxOnePktperRcb, kInt, 0, 0, 1},
    {"LowWatermarkRCBs", &Keywords::lowWatermarkRcbs, kInt, 0, 0, 1024},
    {"MaxRxPkts", &Keywords::maxRxPkts, kInt, 0, 0, 4096},
    {"RxFifoSize", &Keywords::rxFifoSize, kInt, 12288, 512, 12288},
    {"RxBurstMax", &Keywords::rxBurstMax, kInt, 16384, 0, 65536},
    {"RxBurstCap", &Keywords::rxBurstCap, kInt, 0, 0, 130560},
    {"MEFBulkInDelay", &Keywords::mefBulkInDelay, kInt, kAll, 0, 65535},
    {"RxBadPkts", &Keywords::rxBadPkts, kInt, 0, 0, 1},
    {"RxWatchdogTruncation", &Keywords::rxWatchdogTruncation, kInt, 1, 0, 1},
    {"RxIndFromCompletion", &Keywords::rxIndFromCompletion, kInt, 0, 0, 1},
    {"SingleNblPerRxIndicate", &Keywords::singleNblPerRxIndicate, kInt, 0, 0, 1},
    {"PreProcessRcbCorruptCheck", &Keywords::preProcessRcbCorruptCheck, kInt, 0, 0, 1},
    {"ResetOnCorruptedRx", &Keywords::resetOnCorruptedRx, kInt, kAll, 0, kAll},
    {"MaxICBs", &Keywords::maxIcbs, kInt, 4, 1, 1024},
    {"LowWatermarkICBs", &Keywords::lowWatermarkIcbs, kInt, 0, 0, 1024},
    {"AlwaysSubmitInts", &Keywords::alwaysSubmitInts, kInt, 0, 0, 1},
    {"IdReg", &Keywords::idReg, kInt, 0, 0, 65535},
    {"SurpriseRemoveOK", &Keywords::surpriseRemoveOk, kInt, 1, 0, 1},
    {"ANEGCompleteTimeOut", &Keywords::anegCompleteTimeOut, kInt, 10, 1, 60},
    {"MpRstCompleteTimeOut", &Keywords::mpRstCompleteTimeOut, kInt, 10, 0, 60},
    {"GetNodeAddrFromEep", &Keywords::getNodeAddrFromEep, kInt, 1, 0, 1},
    {"GetNodeAddrFromOtp", &Keywords::getNodeAddrFromOtp, kInt, 1, 0, 1},
    {"UseRawStats", &Keywords::useRawStats, kInt, 0, 0, 1},
    {"SkipBufCountChecks", &Keywords::skipBufCountChecks, kInt, 0, 0, 1},
    {"DrvCmdMode", &Keywords::drvCmdMode, kInt, 1, 0, 2},
};
static_assert(std::size(kKeywordTable) == 116);
// Together with the row count above, this requires 116 values of 32 bits. A new keyword needs a
// field and a row, and both numbers must be raised.
static_assert(sizeof(Keywords) == 116 * sizeof(std::uint32_t));

// Returns null after logging when the configuration cannot be opened. The callers still walk the
// keyword table then, but skip closing the handle.
NdisHandle openConfiguration(UsbAdapter& adapter) {
    ndis::ConfigurationObject object;
    object.header = {ndis::object_type::kConfigurationObject, 1, 20};
    object.ndisHandle = adapter.adapterHandle;
    NdisHandle configuration = nullptr;
    if (ndis::openConfigurationEx(&object, &configuration) != ndis::status::kSuccess) {
        LogEvent(adapter, message::kRegistryOpenFailed);
        return nullptr;
    }
    return configuration;
}

// MediaType from *SpeedDuplex: 0 auto, 1 10 half, 2 10 full, 3 100 half, 4 100 full, 5 and 6
// 1000; the proprietary value wins only where it agrees.
void reconcileMediaType(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    const bool noPhy = kw.mdioDisable & 1;
    // Without a proprietary value the media type follows *SpeedDuplex directly, and nothing is
    // logged because no configured value is lost.
    if (kw.mediaType == kNotConfigured8) {
        switch (kw.speedDuplex) {
        case 0:
            kw.mediaType = 0;
            // Auto-negotiation allows only the capability bits up to 31, and the row's default of
            // 255 is above that. The cut is silent here, so the later check in
            // ReadRegistryParameters finds nothing to log.
            if (kw.advertisedCapabilities > 31) kw.advertisedCapabilities = 31;
            break;
        // The fixed speeds 1 to 4 become media types 6 to 9.
        case 1: kw.mediaType = 6; break;
        case 2: kw.mediaType = 7; break;
        case 3: kw.mediaType = 8; break;
        case 4: kw.mediaType = 9; break;
        case 5:
        case 6: kw.mediaType = 5; break;
        default: kw.mediaType = noPhy ? 9 : 0; break;
        }
        return;
    }
    const std::uint32_t old = kw.mediaType;
    switch (kw.speedDuplex) {
    case 0:
        // Under automatic speed the values 0 to 5 stand, and only 6 and above fall back to 0.
        if (old >= 6) kw.mediaType = 0;
        break;
    case 1:
        // Each fixed speed accepts two media types, its own number and that number plus 5. With
        // *SpeedDuplex 4, for example, a configured 4 or 9 stays, while 3 becomes 9 and is logged
        // as a change from 3 to 9.
        if (old != 1 && old != 6) kw.mediaType = 6;
        break;
    case 2:
        if (old != 2 && old != 7) kw.mediaType = 7;
        break;
    case 3:
        if (old != 3 && old != 8) kw.mediaType = 8;
        break;
    case 4:
        if (old != 4 && old != 9) kw.mediaType = 9;
        break;
    default:
        if (old != 5) kw.mediaType = 5;
        break;
    }
    if (kw.mediaType != old) LogEvent(adapter, message::kMediaTypeOverwritten, {old, kw.mediaType});
}

// The standard keyword decides in every case. The proprietary value serves only to tell whether a
// configured setting was overruled and should be logged.
void reconcileFlowControl(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    // Translates the numbering of *FlowControl into the one used by FlowControl: 1 becomes 2, 2
    // becomes 3 and 3 becomes 1. The table is indexed without a check, so it relies on the range 0
    // to 3 in the keyword's row.
    static constexpr std::uint32_t kFromStandard[4] = {0, 2, 3, 1};
    const std::uint32_t configured = kw.flowControl;
    kw.flowControl = kFromStandard[kw.stdFlowControl];
    if (configured != kNotConfigured8 && configured != kw.flowControl) {
        LogEvent(adapter, message::kFlowControlOverwritten, {configured, kw.flowControl});
    }
}

void deriveBuffers(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    // Sharing-friendly operation overrides even a configured MaxRCBs; the bandwidth mode matters
    // only when the keyword was left unset.
    if (adapter.forceSharingFriendly != 0) {
        kw.maxRcbs = 1;
    } else if (kw.maxRcbs == kNotConfigured16) {
        if (kw.usbBandwidthMode == 2) {
            // Bandwidth mode 2 decides by speed: 16 buffers at full speed and a single one
            // otherwise. Mode 1 means a single buffer at any speed, and mode 0 means 16.
            kw.maxRcbs = adapter.usbSpeed == kUsbFullSpeed ? 16 : 1;
        } else {
            kw.maxRcbs = kw.usbBandwidthMode == 1 ? 1 : 16;
        }
    }
    // Depends on the buffer count settled above: a single buffer gets no delay, any other count
    // gets 8192. A configured delay is kept.
    if (kw.mefBulkInDelay == kNotConfigured32) kw.mefBulkInDelay = kw.maxRcbs == 1 ? 0 : 8192;
    // On-demand receive is ruled out at SuperSpeed, so this must come before the test below. It
    // also means that no interrupt blocks are allocated there unless AlwaysSubmitInts is set.
    if (adapter.usbSpeed == kUsbSuperSpeed) kw.operationalMode = 0;
    if (kw.operationalMode == 1) adapter.onDemandReceive = 1;
}

// Turns all wake settings off when the device cannot wake the system or power management is
// disabled. The log entry records the settings as they were, so it is written before they are
// zeroed.
void deriveWake(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    const bool anyWake = kw.wolPmSettings || kw.wolMpSettings || kw.wolCSettings;
    if ((!adapter.remoteWakeCapable || kw.powerManagement == 0) && anyWake) {
        // When both reasons apply, the missing device capability is the one reported.
        if (!adapter.remoteWakeCapable) {
            LogEvent(adapter, message::kWakeNotSupportedByDevice,
                     {adapter.remoteWakeCapable, kw.wolPmSettings, kw.wolMpSettings, kw.wolCSettings});
        } else {
            LogEvent(adapter, message::kWakeDisabledByPowerManagement,
                     {0, kw.wolPmSettings, kw.wolMpSettings, kw.wolCSettings});
        }
        // The automatic clearing of wake state goes too, as it has no use without a wake source.
        kw.wolPmSettings = kw.wolMpSettings = kw.wolCSettings = kw.wakeAutoClear = 0;
    }
    if (kw.wakeAutoClear > 3) kw.wakeAutoClear = 2;
}

void deriveBursts(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    if (!kw.skipBufCountChecks) {
        // A count of 1 is kept as the single-buffer mode chosen in deriveBuffers; 0 and 2 to 7 are
        // raised to 8.
        if (kw.maxRcbs != 1 && kw.maxRcbs < 8) kw.maxRcbs = 8;
        kw.maxIcbs = std::max(kw.maxIcbs, 2u);
        kw.maxTcbs = std::max(kw.maxTcbs, 2u);
        if (kw.lowWatermarkRcbs == 0) {
            // A quarter of the buffers, but at least 4 unless there is only one: 16 buffers give
            // 4, and 8 give 2, raised to 4. A single buffer gives 0, which the interrupt
            // completion takes as no limit.
            kw.lowWatermarkRcbs = kw.maxRcbs / 4;
            if (kw.maxRcbs != 1) kw.lowWatermarkRcbs = std::max(kw.lowWatermarkRcbs, 4u);
        }
        // The default of 4 blocks gives 1, which is raised to 2.
        if (kw.lowWatermarkIcbs == 0) kw.lowWatermarkIcbs = std::max(kw.maxIcbs / 4, 2u);
    }
    // The smallest burst that is accepted in either direction. The default packet size of 1514
    // gives 2026.
    const std::uint32_t frame = kw.jumboPacket + 512;
    const bool anyLso = kw.lsoV1IPv4 || kw.lsoV2IPv4 || kw.lsoV2IPv6;
    kw.txBurstMax = std::max(kw.txBurstMax, frame);
    // One packet per buffer needs room for just one frame, but large send needs far bigger buffers
    // and so overrides this.
    if (kw.txOnePktperTcb && !anyLso) kw.txBurstMax = frame;
    // With the defaults, large send raises the transmit burst from 16384 to 66560.
    if (anyLso) kw.txBurstMax = std::max(kw.txBurstMax, kw.lsoBurstMax);
    kw.rxBurstMax = std::max(kw.rxBurstMax, frame);
    // Tested only after the burst has been raised to hold a frame, so a small configured value
    // does not count if the packet size lifts it to 0x3000 or more.
    if (kw.rxBurstMax < 0x3000 && kw.rxBadPkts) kw.rxWatchdogTruncation = 0;

    // The probe talks to the device, so register access must work by the time the keywords are
    // read. A failed access counts as no support and forces one packet per buffer, whatever the
    // keyword says.
    if (!ProbeMultiFrameBulkIn(adapter)) kw.rxOnePktperRcb = 1;
    if (kw.rxOnePktperRcb) {
        kw.maxRxPkts = 0;
        kw.rxBurstCap = 0;
        // The burst was raised to at least one frame above, so the minimum makes it exactly one
        // frame.
        kw.rxBurstMax = std::min(kw.rxBurstMax, frame);
    } else {
        struct CapRule {
            std::uint32_t unset, maximum, small;
        };
        // Holds, for each USB speed, the cap used when none is configured, the highest one
        // allowed, and the replacement for one too small to hold a packet.
        const CapRule rule = adapter.usbSpeed == kUsbSuperSpeed  ? CapRule{0x8000, 261'120, 0x8000}
                             : adapter.usbSpeed == kUsbHighSpeed ? CapRule{0x4000, 130'560, 0x4000}
                                                                 : CapRule{0x4000, 16'320, 10'240};
        // At high speed, for instance, 0 becomes 16384, and a configured 1000 is below the packet
        // size of 1514 and also becomes 16384. A value between the packet size and the maximum is
        // kept.
        if (kw.rxBurstCap == 0) {
            kw.rxBurstCap = rule.unset;
        } else if (kw.rxBurstCap > rule.maximum) {
            kw.rxBurstCap = rule.maximum;
        } else if (kw.rxBurstCap < kw.jumboPacket) {
            kw.rxBurstCap = rule.small;
        }
        // A buffer must hold whatever the cap lets the device send in one burst. At SuperSpeed
        // with the defaults the cap of 32768 raises the burst from 16384 to 32768.
        kw.rxBurstMax = std::max(kw.rxBurstMax, kw.rxBurstCap);
        if (!kw.skipBufCountChecks && kw.maxRxPkts < kw.maxRcbs) {
            // Applies when fewer packets than buffers are configured: 16 buffers give 128 packets,
            // and a single buffer gives 16.
            kw.maxRxPkts = kw.maxRcbs == 1 ? 16 : 8 * kw.maxRcbs;
        }
    }
}

// One direction's offload mask from the checksum and large-send keywords; `direction` is 1 for
// transmit, 2 for receive.
std::uint32_t offloadMask(const Keywords& kw, std::uint32_t direction) {
    // Each checksum keyword holds two bits, 1 for transmit and 2 for receive, so a value of 3
    // passes the test in both directions. With every checksum keyword at 3, the receive mask
    // becomes 0x7FF.
    std::uint32_t mask = 0;
    if (kw.ipChecksumOffloadIPv4 & direction) mask |= 0x22;
    if (kw.tcpChecksumOffloadIPv4 & direction) mask |= 0xC;
    if (kw.udpChecksumOffloadIPv4 & direction) mask |= 0x10;
    // Each IPv4 checksum group above sets at least one bit of 0x38, so 0x1 is added as soon as one
    // of them is enabled. It has to follow all three tests.
    if (mask & 0x38) mask |= 0x1;
    if (kw.tcpChecksumOffloadIPv6 & direction) mask |= 0x380;
    if (kw.udpChecksumOffloadIPv6 & direction) mask |= 0x480;
    // The same for IPv6: 0x380 contributes 0x200 and 0x480 contributes 0x400, and either one adds
    // 0x40.
    if (mask & 0x600) mask |= 0x40;
    // Large send exists only for transmit. With all three kinds enabled the bits 0x3F800 are
    // added, which turns 0x7FF into 0x3FFFF.
    if (direction == 1) {
        if (kw.lsoV1IPv4) mask |= 0x3800;
        if (kw.lsoV2IPv4) mask |= 0x4000;
        if (kw.lsoV2IPv6) mask |= 0x38000;
    }
    return mask;
}

void deriveOffloads(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    // The combined keyword has a default of 255, outside its range, so a value up to 3 means it
    // was configured. It then replaces the separate IPv4 keywords, including the IP header
    // checksum.
    if (kw.tcpUdpChecksumOffloadIPv4 <= 3) {
        kw.ipChecksumOffloadIPv4 = kw.tcpChecksumOffloadIPv4 = kw.udpChecksumOffloadIPv4 = kw.tcpUdpChecksumOffloadIPv4;
    }
    if (kw.tcpUdpChecksumOffloadIPv6 <= 3) {
        // Only two keywords are replaced here, as IPv6 has no header checksum.
        kw.tcpChecksumOffloadIPv6 = kw.udpChecksumOffloadIPv6 = kw.tcpUdpChecksumOffloadIPv6;
    }
    adapter.txOffloadMask = offloadMask(kw, 1);
    adapter.rxOffloadMask = offloadMask(kw, 2);
    // The flags are the mask without the lowest bit of each group: 0x1 and 0x40 for the checksums,
    // 0x800, 0x4000 and 0x8000 for large send. A full transmit mask of 0x3FFFF becomes 0x337BE,
    // and a full receive mask of 0x7FF becomes 0x7BE.
    adapter.txOffloadFlags = adapter.txOffloadMask & ~0xC841u;
    adapter.rxOffloadFlags = adapter.rxOffloadMask & ~0x41u;
}

// Replaces the adapter's current address only if the registry holds a usable one. On any refusal
// the address already in place stays.
void readNetworkAddress(UsbAdapter& adapter, NdisHandle configuration) {
    NdisStatus result = ndis::status::kFailure;
    std::vector<std::uint8_t> address;
    ndis::readNetworkAddress(&result, &address, configuration);
    // A missing entry or one of the wrong length is passed over without a log entry.
    if (result != ndis::status::kSuccess || address.size() != 6) return;
    const bool broadcast = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0xFF; });
    // The lowest bit of the first byte marks a group address, which a station cannot use as its
    // own.
    if ((address[0] & 0x01) || broadcast) {
        LogEvent(adapter, message::kNodeAddressInvalid);
        return;
    }
    // An address without the locally administered bit is only reported; it is still used.
    if (!(address[0] & 0x02)) LogEvent(adapter, message::kNodeAddressNotLocal);
    std::copy(address.begin(), address.end(), adapter.currentAddress.begin());
}

}  // namespace

// Reads this one keyword by itself, without the other rows or any of the derivations, so it does
// not touch the device.
void ReadSurpriseRemoveOk(UsbAdapter& adapter) {
    const NdisHandle configuration = openConfiguration(adapter);
    for (const KeywordRow& row : kKeywordTable) {
        // The row is found by the field it fills and not by its name, so renaming the keyword in
        // the table does not affect this lookup.
        if (row.target == &Keywords::surpriseRemoveOk) lan_driver::readKeyword(row, adapter.kw, configuration);
    }
    if (configuration) ndis::closeConfiguration(configuration);
}

// Finds out whether the device supports several frames in one bulk transfer by setting bit 4 of
// the hardware configuration register and checking that it sticks. Any failed register access
// gives false.
bool ProbeMultiFrameBulkIn(UsbAdapter& adapter) {
    std::uint32_t first = 0;
    std::uint32_t probed = 0;
    if (ReadMacRegister(adapter, reg::kHwConfig, &first) != 0) return false;
    // Bit 15 is cleared in the same write and stays clear in the next one, so it is off after a
    // successful probe.
    if (WriteMacRegister(adapter, reg::kHwConfig, (first & ~0x8000u) | 0x10) != 0) return false;
    if (ReadMacRegister(adapter, reg::kHwConfig, &probed) != 0) return false;
    // The trial setting is taken back before the answer is judged, so bit 4 ends up as it was
    // found.
    if (WriteMacRegister(adapter, reg::kHwConfig, first & ~0x8000u) != 0) return false;
    return (probed & 0x10) != 0;
}

// The order of the steps matters: the raw keywords are read first, contradictions are then
// removed, and the derived values come last, because they build on the corrected ones. The result
// is 0 on every path.
std::uint32_t ReadRegistryParameters(UsbAdapter& adapter) {
    Keywords& kw = adapter.kw;
    adapter.wakeFilterCount = kWakeSlots;
    const NdisHandle configuration = openConfiguration(adapter);
    for (const KeywordRow& row : kKeywordTable) lan_driver::readKeyword(row, kw, configuration);

    // Bit 1 has a meaning only together with bit 0, so a 2 by itself is dropped and a 3 is kept.
    if ((kw.mdioDisable & 3) == 2) kw.mdioDisable = 0;
    // Without management access to the PHY nothing can be negotiated, so a fixed speed is set and
    // EEE is turned off. Both speed keywords are changed before they are reconciled: a media type
    // of 3 with automatic speed becomes 9 and 4, which agree, so no overwrite is logged.
    if (kw.mdioDisable & 1) {
        if (kw.mediaType <= 5) kw.mediaType = 9;
        if (kw.speedDuplex == 0) kw.speedDuplex = 4;
        if (kw.eee == 1) kw.eee = 0;
    }
    reconcileMediaType(adapter);
    reconcileFlowControl(adapter);
    // Checked after the reconciliation, since only then is it certain whether the media type is
    // automatic.
    if (kw.mediaType == 0 && kw.advertisedCapabilities > 31) {
        kw.advertisedCapabilities = 31;
        LogEvent(adapter, message::kAdvertisedCapabilitiesOverridden, {31});
    }
    if (kw.flowControl == 1 || kw.flowControl == 2) {
        if (kw.fctFlowReg == 0) {
            // Derived from the receive FIFO size by integer division. For 12288 bytes the upper
            // part is 12288 / 5120 = 2 and the lower part 73728 / 5120 = 14, which gives 0x20E.
            kw.fctFlowReg = ((kw.rxFifoSize / 5120) & 0x7F) << 8 | ((kw.rxFifoSize * 6 / 5120) & 0x7F);
        }
        if (kw.fcPause == 0) kw.fcPause = 0xFFFF;
    } else {
        // In the other flow control modes the register value is dropped, even if it was
        // configured.
        kw.fctFlowReg = 0;
    }
    // Starting a U1 transition makes no sense when U1 support is explicitly off. Keywords left
    // unset keep their 255 and are not affected.
    if (kw.u1InitiateEn == 1 && kw.u1SupportEn == 0) kw.u1InitiateEn = 0;
    if (kw.u2InitiateEn == 1 && kw.u2SupportEn == 0) kw.u2InitiateEn = 0;
    // An unset keyword holds the largest 32-bit value and so becomes 32. Only a number below 32
    // lowers the filter count set at the top.
    if (kw.numOfWolPatterns > 256) kw.numOfWolPatterns = 32;
    if (kw.numOfWolPatterns < 32) adapter.wakeFilterCount = kw.numOfWolPatterns;
    // The FIFO size is coded in units of 512 bytes, less one: 512 gives 0 and 12288 gives 23. The
    // row's minimum of 512 keeps the subtraction from wrapping around.
    adapter.txFifoEndCode = (kw.txFifoSize - 512) / 512;
    adapter.rxFifoEndCode = (kw.rxFifoSize - 512) / 512;
    // Must run before deriveBursts, which bases its watermarks and packet counts on the buffer
    // count chosen here.
    deriveBuffers(adapter);
    deriveWake(adapter);
    deriveBursts(adapter);
    deriveOffloads(adapter);
    adapter.phyAddress = kw.phyAddress;
    // Without an open configuration there is no address to read and no handle to close.
    if (configuration) {
        readNetworkAddress(adapter, configuration);
        ndis::closeConfiguration(configuration);
    }
    return 0;
}

}  // namespace qe1377
