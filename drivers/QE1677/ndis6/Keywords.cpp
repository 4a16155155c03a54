// The adapter's registry keywords: one table read in order, then the settings derived from them.

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/KeywordTable.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

using kern::ndis::ParameterType;

// Rows whose upper limit is kAny - 1 keep this value outside their range, so a later test against
// kAuto cannot mistake a configured number for an unset keyword.
constexpr std::uint32_t kAuto = 0xFFFFFFFF;
// Same bits as kAuto but used as an upper limit: a row that ends here accepts the full 32-bit
// range from its minimum.
constexpr std::uint32_t kAny = 0xFFFFFFFF;

using KeywordRow = lan_driver::KeywordRow<Keywords>;

constexpr ParameterType kInt = ParameterType::Integer;
constexpr ParameterType kHex = ParameterType::HexInteger;

// The order is the order of reading. A default outside its range means "chosen automatically".
constexpr KeywordRow kKeywordTable[] = {
    {"MediaType", &Keywords::mediaType, kInt, 255, 0, 11},
    {"*SpeedDuplex", &Keywords::speedDuplex, kInt, 0, 0, 6},
    {"GigEMasterSlaveMode", &Keywords::gigEMasterSlaveMode, kInt, 2, 0, 2},
    {"AdvertisedCapabilities", &Keywords::advertisedCapabilities, kHex, 0xFF, 0x0, 0x1F},
    {"FlowControl", &Keywords::flowControl, kInt, 255, 0, 3},
    {"*FlowControl", &Keywords::stdFlowControl, kInt, 3, 0, 3},
    {"DisableEthFCBeforeFctFCChg", &Keywords::disableEthFcBeforeFctFcChg, kInt, 0, 0, 1},
    {"FCTFlowReg", &Keywords::fctFlowReg, kInt, 0, 0, kAny},
    {"FCPause", &Keywords::fcPause, kInt, 0, 0, 65535},
    {"*JumboPacket", &Keywords::jumboPacket, kInt, 1514, 1514, 9220},
    {"*PriorityVlanTag", &Keywords::priorityVlanTag, kInt, 0, 0, 3},
    {"VlanID", &Keywords::vlanId, kInt, 0, 0, 4095},
    {"NoVLANStrippingOnRx", &Keywords::noVlanStrippingOnRx, kInt, 0, 0, 1},
    {"EnableVlanFSE", &Keywords::enableVlanFse, kInt, 1, 0, 1},
    {"LedEnables", &Keywords::ledEnables, kHex, kAuto, 0x0, 0xF},
    {"LedModes", &Keywords::ledModes, kHex, kAuto, 0x0, 0xFFFF},
    {"LedBehavior", &Keywords::ledBehavior, kHex, kAuto, 0x0, 0xFFFF},
    {"PHYAddress", &Keywords::phyAddress, kInt, 255, 0, 255},
    {"SkipPHYIsolation", &Keywords::skipPhyIsolation, kInt, 0, 0, 1},
    {"GigMIISelect", &Keywords::gigMiiSelect, kInt, kAuto, 0, 1},
    {"AutoMdix", &Keywords::autoMdix, kInt, 1, 0, 1},
    {"DisableAutoMdixInFM", &Keywords::disableAutoMdixInFm, kInt, 0, 0, 1},
    {"MdioDisable", &Keywords::mdioDisable, kInt, 0, 0, 3},
    {"DefaultLinkStatus", &Keywords::defaultLinkStatus, kInt, 7, 0, 7},
    {"NoAutoDuplex", &Keywords::noAutoDuplex, kInt, kAuto, 0, 1},
    {"AutoDuplexPolarity", &Keywords::autoDuplexPolarity, kInt, 1, 0, 1},
    {"AllowLedReconfigure", &Keywords::allowLedReconfigure, kInt, 0, 0, 1},
    {"EnableZarvoTrConfigFixes", &Keywords::enableZarvoTrConfigFixes, kInt, 1, 0, 1},
    {"EnableZarvo100ShortCblFix", &Keywords::enableZarvo100ShortCblFix, kInt, 1, 0, 1},
    {"EnableZarvoUnhBlwFix", &Keywords::enableZarvoUnhBlwFix, kInt, 1, 0, 1},
    {"EnableZarvo10BTSigAmpTrim", &Keywords::enableZarvo10BtSigAmpTrim, kInt, 1, 0, 1},
    {"EnableZarvo100BTXSigAmpTrim", &Keywords::enableZarvo100BtxSigAmpTrim, kInt, 1, 0, 1},
    {"EnableZarvoAmdixTimersFix", &Keywords::enableZarvoAmdixTimersFix, kInt, 1, 0, 1},
    {"EnableZarvo100LngCblClrFix", &Keywords::enableZarvo100LngCblClrFix, kInt, 2, 0, 2},
    {"EnableJan2017EEEFixes", &Keywords::enableJan2017EeeFixes, kInt, 1, 0, 1},
    {"EnableZeroDetectDelay", &Keywords::enableZeroDetectDelay, kInt, 1, 0, 1},
    {"ZarvoEEEInhibitTimeOut", &Keywords::zarvoEeeInhibitTimeOut, kInt, 0, 0, 60},
    {"EnableSwRegAdjustment", &Keywords::enableSwRegAdjustment, kInt, 2, 0, 2},
    {"RgmiiMacTxcId", &Keywords::rgmiiMacTxcId, kInt, kAuto, 0, 0x1FFFF},
    {"RgmiiMacRxcId", &Keywords::rgmiiMacRxcId, kInt, kAuto, 0, 0x1FFFF},
    {"RgmiiPhyTxcId", &Keywords::rgmiiPhyTxcId, kInt, kAuto, 0, 0x1FFFF},
    {"RgmiiPhyRxcId", &Keywords::rgmiiPhyRxcId, kInt, kAuto, 0, 0x1FFFF},
    {"AllowEEEonQP5704", &Keywords::allowEeeOnQp5704, kInt, 0, 0, 1},
    {"AllowAsymFConQP5704", &Keywords::allowAsymFcOnQp5704, kInt, 0, 0, 1},
    {"*EEE", &Keywords::eee, kInt, 1, 0, 1},
    {"EEETxLpiRequestDlyCnt", &Keywords::eeeTxLpiRequestDlyCnt, kInt, kAuto, 0, kAny - 1},
    {"EEETxLpiAutoExitDlyCnt", &Keywords::eeeTxLpiAutoExitDlyCnt, kInt, kAuto, 0, kAny - 1},
    {"EEETimeWaitTxCounts", &Keywords::eeeTimeWaitTxCounts, kInt, kAuto, 0, kAny - 1},
    {"EEETxClkStopEn", &Keywords::eeeTxClkStopEn, kInt, kAuto, 0, 1},
    {"EEETimerSpeedUp", &Keywords::eeeTimerSpeedUp, kInt, 0, 0, 1},
    {"PowerManagement", &Keywords::powerManagement, kInt, 1, 0, 1},
    {"WolPMSettings", &Keywords::wolPmSettings, kInt, 1, 0, 1},
    {"WolMPSettings", &Keywords::wolMpSettings, kInt, 1, 0, 2},
    {"WoLCSettings", &Keywords::wolCSettings, kInt, 1, 0, 2},
    {"WakeMediaConDisConnect", &Keywords::wakeMediaConDisConnect, kInt, 1, 0, 1},
    {"LowestDxWakeState", &Keywords::lowestDxWakeState, kInt, 3, 1, 3},
    {"WakeAutoClear", &Keywords::wakeAutoClear, kInt, 0, 0, 3},
    {"NumOfWolPatterns", &Keywords::numOfWolPatterns, kInt, kAuto, 0, 256},
    {"*WakeOnPattern", &Keywords::wakeOnPattern, kInt, 1, 0, 1},
    {"TcpSynType", &Keywords::tcpSynType, kInt, 3, 0, 3},
    {"*WakeOnMagicPacket", &Keywords::wakeOnMagicPacket, kInt, 1, 0, 1},
    {"*DeviceSleepOnDisconnect", &Keywords::deviceSleepOnDisconnect, kInt, 0, 0, 1},
    {"*PMARPOffload", &Keywords::pmArpOffload, kInt, 1, 0, 1},
    {"*PMNSOffload", &Keywords::pmNsOffload, kInt, 1, 0, 1},
    {"*SelectiveSuspend", &Keywords::selectiveSuspend, kInt, 1, 0, 1},
    {"*SSIdleTimeout", &Keywords::ssIdleTimeout, kInt, 10, 1, 60},
    {"WakeReasonIndication", &Keywords::wakeReasonIndication, kInt, 1, 0, 1},
    {"SleepPhyOnLinkDown", &Keywords::sleepPhyOnLinkDown, kInt, 0, 0, 1},
    {"OidSetPowerRetSts", &Keywords::oidSetPowerRetSts, kHex, kAuto, 0x0, kAny},
    {"IdleNotifRetSts", &Keywords::idleNotifRetSts, kHex, kAuto, 0x0, kAny},
    {"DisablePCIeLinkCtrlCPM", &Keywords::disablePcieLinkCtrlCpm, kInt, 0, 0, 1},
    {"RX_ATB1", &Keywords::rxAtb1, kHex, kAuto, 0x0, kAny - 1},
    {"RxElecIdleFilterDisable", &Keywords::rxElecIdleFilterDisable, kInt, 0, 0, 1},
    {"RxElecIdleFilterMode", &Keywords::rxElecIdleFilterMode, kInt, 0, 0, 3},
    {"RxElecIdleFilterTime", &Keywords::rxElecIdleFilterTime, kHex, kAuto, 0x0, kAny - 1},
    {"PmtCtlHiOnSleepOverride", &Keywords::pmtCtlHiOnSleepOverride, kHex, kAuto, 0x0, kAny - 1},
    {"GpioSetup", &Keywords::gpioSetup, kInt, 0, 0, 2},
    {"GpioNumberForWake", &Keywords::gpioNumberForWake, kInt, kAuto, 0, 31},
    {"GpioPolarityForWake", &Keywords::gpioPolarityForWake, kInt, 0, 0, 1},
    {"GpioCfg0", &Keywords::gpioCfg0, kHex, 0x0, 0x0, kAny},
    {"GpioCfg1", &Keywords::gpioCfg1, kHex, 0x0, 0x0, kAny},
    {"GpioCfg2", &Keywords::gpioCfg2, kHex, 0x0, 0x0, kAny},
    {"GpioCfg3", &Keywords::gpioCfg3, kHex, 0x0, 0x0, kAny},
    {"GpioWake", &Keywords::gpioWake, kHex, 0x0, 0x0, kAny},
    {"LtrCtrl", &Keywords::ltrCtrl, kHex, 0x1F, 0x0, 0x1F},
    {"LtrHigh10", &Keywords::ltrHigh10, kHex, 0x0, 0x0, kAny},
    {"LtrHigh100", &Keywords::ltrHigh100, kHex, 0x0, 0x0, kAny},
    {"LtrHigh1000", &Keywords::ltrHigh1000, kHex, 0x0, 0x0, kAny},
    {"LtrLow10", &Keywords::ltrLow10, kHex, 0x0, 0x0, kAny},
    {"LtrLow100", &Keywords::ltrLow100, kHex, 0x0, 0x0, kAny},
    {"LtrLow1000", &Keywords::ltrLow1000, kHex, 0x0, 0x0, kAny},
    {"IRQAbsDeassertionConfig", &Keywords::irqAbsDeassertionConfig, kHex, kAuto, 0x0, 0x3},
    {"IRQAbsDeassertionTime", &Keywords::irqAbsDeassertionTime, kInt, kAuto, 0, 8191},
    {"MaxMessageIds", &Keywords::maxMessageIds, kInt, kAuto, 1, kAny},
    {"DefaultMessageId", &Keywords::defaultMessageId, kInt, kAuto, 0, 7},
    {"DefaultMsiHwVector", &Keywords::defaultMsiHwVector, kInt, 0, 0, 7},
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
    {"LsoPayloadMax", &Keywords::lsoPayloadMax, kInt, 0x10400, 1032, 0x100000},
    {"*RSS", &Keywords::rss, kInt, 0, 0, 1},
    {"*NumRSSQueues", &Keywords::numRssQueues, kInt, 4, 1, 4},
    {"NumRSSIndTblEntries", &Keywords::numRssIndTblEntries, kInt, 128, 2, 128},
    {"TestRssHashTypes", &Keywords::testRssHashTypes, kHex, kAuto, 0x0, 0xFFFF00},
    {"*VMQ", &Keywords::vmq, kInt, 1, 0, 1},
    {"VMQMacfilterType", &Keywords::vmqMacfilterType, kInt, 0, 0, 2},
    {"*RssOrVmqPreference", &Keywords::rssOrVmqPreference, kInt, 0, 0, 1},
    {"ForceRfePriSelRegValue", &Keywords::forceRfePriSelRegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ0RegValue", &Keywords::forceRfeDiffServ0RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ1RegValue", &Keywords::forceRfeDiffServ1RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ2RegValue", &Keywords::forceRfeDiffServ2RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ3RegValue", &Keywords::forceRfeDiffServ3RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ4RegValue", &Keywords::forceRfeDiffServ4RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ5RegValue", &Keywords::forceRfeDiffServ5RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ6RegValue", &Keywords::forceRfeDiffServ6RegValue, kHex, 0x0, 0x0, kAny},
    {"ForceRfeDiffServ7RegValue", &Keywords::forceRfeDiffServ7RegValue, kHex, 0x0, 0x0, kAny},
    {"DmaDspace", &Keywords::dmaDspace, kInt, 0, 16, 128},
    {"DmaAlignment", &Keywords::dmaAlignment, kInt, kAuto, 1, 128},
    {"DmaBurstLen", &Keywords::dmaBurstLen, kInt, 0, 0, 255},
    {"DmaConfig", &Keywords::dmaConfig, kHex, 0x80000000, 0x0, 0xFFF3F07},
    {"DmaCoalescingTimeout", &Keywords::dmaCoalescingTimeout, kInt, kAuto, 0, 0x63F9C},
    {"DmaRxCoalescingThreshold", &Keywords::dmaRxCoalescingThreshold, kInt, kAuto, 0, 255},
    {"DmaTxCoalescingThreshold", &Keywords::dmaTxCoalescingThreshold, kInt, kAuto, 0, 255},
    {"DmaObffRxThreshold", &Keywords::dmaObffRxThreshold, kInt, kAuto, 0, 255},
    {"DmaObffTxThreshold", &Keywords::dmaObffTxThreshold, kInt, kAuto, 0, 255},
    {"DmaRxWritebackThreshold", &Keywords::dmaRxWritebackThreshold, kInt, kAuto, 0, 255},
    {"DmaRxPrefetchThreshold", &Keywords::dmaRxPrefetchThreshold, kInt, 0, 0, 255},
    {"DmaRxPrefetchPriThreshold", &Keywords::dmaRxPrefetchPriThreshold, kInt, 0, 0, 255},
    {"DmaTxPrefetchThreshold", &Keywords::dmaTxPrefetchThreshold, kInt, 0, 0, 255},
    {"DmaTxPrefetchPriThreshold", &Keywords::dmaTxPrefetchPriThreshold, kInt, 0, 0, 255},
    {"DmaTxHPWritebackThreshold", &Keywords::dmaTxHpWritebackThreshold, kInt, kAuto, 0, 255},
    {"DmaRxRelTmr", &Keywords::dmaRxRelTmr, kInt, 0, 0, kAny - 1},
    {"DmaRxAbsTmr", &Keywords::dmaRxAbsTmr, kInt, 0, 0, kAny - 1},
    {"DmaTxRelTmr", &Keywords::dmaTxRelTmr, kInt, 0, 0, kAny - 1},
    {"DmaTxAbsTmr", &Keywords::dmaTxAbsTmr, kInt, 0, 0, kAny - 1},
    {"DmaCoalescingDisableInD3", &Keywords::dmaCoalescingDisableInD3, kInt, kAuto, 0, 1},
    {"DmaCompletionRetries", &Keywords::dmaCompletionRetries, kInt, 0, 0, 7},
    {"TxDefaultChannel", &Keywords::txDefaultChannel, kInt, 0, 0, 0},
    {"MaxTCBs", &Keywords::maxTcbs, kInt, 512, 0, 8192},
    {"MaxTxDmaDesc", &Keywords::maxTxDmaDesc, kInt, 128, 2, 1024},
    {"TxFifoSize", &Keywords::txFifoSize, kInt, 20480, 512, 20480},
    {"RxDefaultChannel", &Keywords::rxDefaultChannel, kInt, 0, 0, 3},
    {"MaxRCBs", &Keywords::maxRcbs, kInt, 512, 0, 8192},
    {"RCBDataSize", &Keywords::rcbDataSize, kInt, 2048, 0, 15400},
    {"RCBDataSizeMode", &Keywords::rcbDataSizeMode, kInt, 1, 0, 2},
    {"MaxRxDmaDesc", &Keywords::maxRxDmaDesc, kInt, 128, 2, 1024},
    {"RxFifoSize", &Keywords::rxFifoSize, kInt, 32768, 512, 32768},
    {"RxWatchdogTruncation", &Keywords::rxWatchdogTruncation, kInt, 0, 0, 1},
    {"RxDescRldAvailThresPct", &Keywords::rxDescRldAvailThresPct, kInt, 75, 0, 100},
    {"RxBadPkts", &Keywords::rxBadPkts, kInt, 0, 0, 1},
    {"RxLenFldCheckDisable", &Keywords::rxLenFldCheckDisable, kInt, 0, 0, 1},
    {"RxLenFldLtCheckEnable", &Keywords::rxLenFldLtCheckEnable, kInt, 0, 0, 1},
    {"IdReg", &Keywords::idReg, kHex, 0x0, 0x0, 0xFFFF},
    {"ANEGCompleteTimeOut", &Keywords::anegCompleteTimeOut, kInt, 10, 1, 60},
    {"MpRstCompleteTimeOut", &Keywords::mpRstCompleteTimeOut, kInt, 10, 0, 60},
    {"GetNodeAddrFromEep", &Keywords::getNodeAddrFromEep, kInt, 1, 0, 1},
    {"GetNodeAddrFromOtp", &Keywords::getNodeAddrFromOtp, kInt, 1, 0, 1},
    {"UseRawStats", &Keywords::useRawStats, kInt, 0, 0, 1},
    {"DrvCmdMode", &Keywords::drvCmdMode, kInt, 2, 0, 2},
    {"DumpRegisters", &Keywords::dumpRegisters, kInt, 0, 0, 1},
};
// Adding or removing a row breaks the build until this count is changed, and with it the per-image
// counts asserted below inImage.
static_assert(std::size(kKeywordTable) == 167);

// Whether the image reads the row: the NDIS 6.20 image has no selective suspend, no wake reason
// and no media connect and disconnect wake events, and none of their keywords.
constexpr bool inImage(const KeywordRow& row) {
    // A string_view makes the comparisons below compare characters rather than pointers, and lets
    // the static_assert evaluate them at compile time.
    const std::string_view name = row.name;
    // The idle timeout has no use without selective suspend, so the two keywords come and go
    // together.
    if (name == "*SelectiveSuspend" || name == "*SSIdleTimeout") return kSelectiveSuspend;
    if (name == "WakeReasonIndication") return kWakeReason;
    if (name == "WakeMediaConDisConnect") return kNdisMinorVersion == 30;
    // A new row is read in both images unless its name is listed above.
    return true;
}
// The four names tested in inImage account for the difference: 167 rows with NDIS 6.30, 167 - 4 =
// 163 otherwise. A misspelt name in inImage would match no row and fail here.
static_assert(std::ranges::count_if(kKeywordTable, inImage) == (kNdisMinorVersion == 30 ? 167 : 163));

// The key the system publishes for verifying receive hashes; adapters share it.
std::array<std::uint8_t, 40> g_rssKey = {
    0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
    0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
    0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// Fills adapter.kw row by row. The handle is null when ReadRegistryParameters could not open the
// configuration, and the walk over the table still takes place.
void readTable(PcieAdapter& adapter, NdisHandle configuration) {
    for (const KeywordRow& row : kKeywordTable) {
        // A skipped row leaves its field as it was, so later code must test the image constant
        // before it trusts such a field, as derive does with kSelectiveSuspend.
        if (inImage(row)) lan_driver::readKeyword(row, adapter.kw, configuration);
    }
}

// *SpeedDuplex 0..6 -> the link mode it asks for.
constexpr std::uint32_t kMediaTypeFor[] = {0, 6, 7, 8, 9, 5, 5};

// Tells derive whether an explicitly configured link mode fits the standard keyword. Modes 10 and
// 11 lie inside the table's range but agree with no *SpeedDuplex value, so derive replaces them.
bool mediaTypeAgrees(std::uint32_t speedDuplex, std::uint32_t mediaType) {
    // With automatic speed and duplex, modes 0 to 5 are accepted as they stand and the fixed modes
    // from 6 up are not.
    if (speedDuplex == 0) return mediaType <= 5;
    // 5 and 6 both ask for mode 5, matching the last two entries of kMediaTypeFor.
    if (speedDuplex >= 5) return mediaType == 5;
    // Speeds 1 to 4 accept two modes each: 4 agrees with 4 and with 9, while kMediaTypeFor itself
    // picks the higher one, 9.
    return mediaType == speedDuplex || mediaType == speedDuplex + 5;
}

// Builds the offload mask for one direction. The checksum keywords hold 0 to 3 with bit 0 for
// transmit and bit 1 for receive, so derive passes 1 or 2. With everything on, the result is
// 0x7FF: 0x3F from IPv4, 0x780 from TCP and UDP over IPv6, and 0x40.
std::uint32_t checksumBits(std::uint32_t direction, const Keywords& kw) {
    auto on = [direction](std::uint32_t value) { return (value & direction) != 0; };
    std::uint32_t bits = 0;
    if (on(kw.ipChecksumOffloadIPv4)) bits |= 0x22;
    if (on(kw.tcpChecksumOffloadIPv4)) bits |= 0xC;
    if (on(kw.udpChecksumOffloadIPv4)) bits |= 0x10;
    // Bits 0x20, 0x8 and 0x10 come from the IP, TCP and UDP tests above, so one enabled IPv4
    // checksum is enough to set bit 0. This has to follow all three tests.
    if (bits & 0x38) bits |= 0x1;
    if (on(kw.tcpChecksumOffloadIPv6)) bits |= 0x380;
    if (on(kw.udpChecksumOffloadIPv6)) bits |= 0x480;
    // 0x200 comes from TCP and 0x400 from UDP, so bit 6 does for IPv6 what bit 0 does for IPv4.
    // The shared bits 0x180 are left out of the test because they do not tell which protocol set
    // them.
    if (bits & 0x600) bits |= 0x40;
    return bits;
}

// Reads the PCI power management capability to see whether the device can raise a wake event. A
// device without that capability counts as unable to wake.
bool deviceCanWake(const PcieAdapter& adapter) {
    if (!adapter.pmCapability) return false;
    std::uint16_t capabilities = 0;
    // The capabilities word lies two bytes into the structure, after the capability ID and the
    // next pointer. Copying it avoids assumptions about the alignment of the pointer.
    std::memcpy(&capabilities, adapter.pmCapability + 2, sizeof capabilities);
    // In the PCI layout these bits declare PME support from D0, D3hot and D3cold. A device that
    // declares it for D1 or D2 alone is treated as unable to wake.
    return (capabilities & ((1u << 11) | (1u << 14) | (1u << 15))) != 0;
}

// Rewrites adapter.kw in place, so the order of the steps matters: later ones read what earlier
// ones settled. The table's ranges are preconditions, since several fields are used as array
// indexes or in unsigned subtractions without a further check. It must run once per table read,
// because lowestDxWakeState is incremented.
void derive(PcieAdapter& adapter) {
    Keywords& kw = adapter.kw;

    // 1. No PHY management forces a fixed 100 Mb/s full-duplex link without EEE.
    if ((kw.mdioDisable & 1) == 0) kw.mdioDisable &= ~2u;
    // Bit 1 has been dropped if bit 0 is clear, so a configured 2 is now 0 and just 1 and 3 enter
    // this branch.
    if (kw.mdioDisable & 1) {
        // An unset mode (255) is left alone here; step 2 turns it into 9 as well once speedDuplex
        // is 4.
        if (kw.mediaType <= 5) kw.mediaType = 9;
        // 4 pairs with mode 9 in mediaTypeAgrees, so step 2 finds no conflict and logs nothing for
        // these forced values.
        if (kw.speedDuplex == 0) kw.speedDuplex = 4;
        if (kw.eee == 1) kw.eee = 0;
    }

    // 2. The link mode against the standard keyword.
    if (kw.mediaType == 255) {
        // 255 is the default outside the range 0 to 11, so no mode was configured and the standard
        // keyword alone decides. Its range 0 to 6 keeps the index inside the seven entries.
        kw.mediaType = kMediaTypeFor[kw.speedDuplex];
        // The default 0xFF is outside the range too. It becomes the full mask without an event,
        // because nothing the user configured is being overruled.
        if (kw.speedDuplex == 0 && kw.advertisedCapabilities > 0x1F) {
            kw.advertisedCapabilities = 0x1F;
        }
    } else if (!mediaTypeAgrees(kw.speedDuplex, kw.mediaType)) {
        // The old mode is kept because the event reports both the configured value and its
        // replacement.
        const std::uint32_t old = kw.mediaType;
        // The standard keyword wins: mode 2 with *SpeedDuplex 3 fits neither 3 nor 8, so the mode
        // becomes 8.
        kw.mediaType = kMediaTypeFor[kw.speedDuplex];
        LogEvent(adapter, message::kMediaTypeOverwritten, {old, kw.mediaType});
    }

    // 3.
    if (kw.noAutoDuplex > 1) kw.noAutoDuplex = adapter.deviceId == 0x1607 ? 0 : 1;

    // 4. The internal pause setting follows the standard one.
    constexpr std::uint32_t kFlowControlFor[] = {0, 2, 3, 1};
    // Standard values 1, 2 and 3 mean transmit, receive and both, while internally 2, 3 and 1 mean
    // the same. The standard default 3 therefore gives 1.
    const std::uint32_t derivedFlow = kFlowControlFor[kw.stdFlowControl];
    // 255 marks FlowControl as unset, so an event is logged just for a configured value that
    // differs.
    if (kw.flowControl != 255 && kw.flowControl != derivedFlow) {
        LogEvent(adapter, message::kFlowControlOverwritten, {kw.flowControl, derivedFlow});
    }
    // The assignment is unconditional: FlowControl survives only where it equals the derived
    // value.
    kw.flowControl = derivedFlow;

    // 5.
    if (kw.mediaType == 0 && kw.advertisedCapabilities > 0x1F) {
        // An unset mode that became 0 had its mask limited in step 2. This branch is reached when
        // the mode was configured as 0, or was replaced by 0 after a conflict, and then the change
        // is logged.
        kw.advertisedCapabilities = 0x1F;
        LogEvent(adapter, message::kAdvertisedCapabilitiesOverridden, {0x1F});
    }

    // 6.
    adapter.txFifoSizeCode = (kw.txFifoSize - 512) / 512;
    // The code is the number of 512-unit blocks minus one: 32768 gives 63 and 512 gives 0. The
    // table's minimum of 512 keeps the subtraction from wrapping, and a size between two blocks is
    // rounded down.
    adapter.rxFifoSizeCode = (kw.rxFifoSize - 512) / 512;

    // 7. Transmit pause needs FIFO thresholds and a pause time.
    if (kw.flowControl == 1 || kw.flowControl == 2) {
        // A non-zero register value from the registry is taken as it is. Zero asks for thresholds
        // computed from frame and FIFO size.
        if (kw.fctFlowReg == 0) kw.fctFlowReg = FCTFlowReg(kw.jumboPacket, kw.rxFifoSize);
        // Zero stands for unset here and becomes the longest pause the 16-bit field can carry.
        if (kw.fcPause == 0) kw.fcPause = 0xFFFF;
    } else {
        // Without transmit pause a configured register value is discarded too.
        kw.fctFlowReg = 0;
    }

    // 8. Defaults that depend on the chip revision.
    const bool v = ((adapter.idRev >> 4) & 0xF) != 0;
    // When the configuration is left automatic and the revision nibble of idRev is zero, the time
    // is forced to 0 even if it was configured. With a configured setting, or a later revision, a
    // configured time is kept.
    if (kw.irqAbsDeassertionConfig == kAuto) {
        kw.irqAbsDeassertionConfig = 0;
        if (!v) kw.irqAbsDeassertionTime = 0;
    }
    // The time may still be unset at this point; 330 applies where the revision nibble is
    // non-zero.
    if (kw.irqAbsDeassertionTime == kAuto) kw.irqAbsDeassertionTime = v ? 330 : 0;
    // Bit 31 belongs to the default 0x80000000 and lies above the largest permitted value
    // 0xFFF3F07, so it marks the keyword as unset.
    if (kw.dmaConfig & 0x80000000) kw.dmaConfig = v ? 0xF3141 : 0x3002;
    // Each field listed here has kAuto as its table default. A field added without that default
    // would never take the value given beside it.
    const std::pair<std::uint32_t Keywords::*, std::uint32_t> revisionDefaults[] = {
        {&Keywords::dmaCoalescingTimeout, 100},   {&Keywords::dmaRxWritebackThreshold, 7},
        {&Keywords::dmaRxCoalescingThreshold, 12}, {&Keywords::dmaObffRxThreshold, 10},
        {&Keywords::dmaTxHpWritebackThreshold, 7}, {&Keywords::dmaTxCoalescingThreshold, 10},
        {&Keywords::dmaObffTxThreshold, 8},
    };
    for (const auto& [field, value] : revisionDefaults) {
        // A configured 0 is kept, since kAuto alone counts as unset. On revision nibble 0 the
        // unset fields all become 0.
        if (kw.*field == kAuto) kw.*field = v ? value : 0;
    }
    // Unset resolves to 0 just when the revision nibble is non-zero and fpgaRev is either 0 or has
    // a low byte of at least 4. So 0x104 gives 0 and 0x103 gives 1.
    if (kw.dmaCoalescingDisableInD3 == kAuto) {
        kw.dmaCoalescingDisableInD3 =
            !v ? 1 : (adapter.fpgaRev == 0 || (adapter.fpgaRev & 0xFF) >= 4) ? 0 : 1;
    }

    // 9.
    adapter.rxRefillThreshold = (kw.maxRxDmaDesc - 1) * kw.rxDescRldAvailThresPct / 100;

    // 10. Receive side scaling and virtual machine queues exclude each other.
    if (kw.rssOrVmqPreference == 1) {
        // Preference 1 keeps the virtual machine queues as configured and drops receive side
        // scaling.
        kw.rss = 0;
    } else {
        // The preference defaults to 0, so *VMQ, though on by default, ends up off unless
        // *RssOrVmqPreference is set to 1.
        kw.vmq = 0;
    }
    // A forced queue selection value survives just when neither feature is left on, which is why
    // this comes after the choice above.
    if (kw.rss || kw.vmq) kw.forceRfePriSelRegValue = 0;

    // Without media connect and disconnect wake events, wake on link change stays only when it
    // is forced (2) or the device sleeps on disconnect.
    if (kNdisMinorVersion < 30 && kw.wolCSettings != 2 && kw.deviceSleepOnDisconnect == 0) kw.wolCSettings = 0;

    // 11. D1, D2, D3 as device power states.
    kw.lowestDxWakeState += 1;

    // 12.
    if (kw.numOfWolPatterns > 256) kw.numOfWolPatterns = 32;
    // This can only lower the slot count, which ReadRegistryParameters set to kWakeSlots
    // beforehand. An unset keyword has already become 32, and a configured 0 leaves no slots.
    if (kw.numOfWolPatterns < kWakeSlots) adapter.wakePatternSlots = kw.numOfWolPatterns;

    // 13. Wake needs a device that can signal it and power management left on.
    const bool canWake = deviceCanWake(adapter);
    if (!(canWake && kw.powerManagement)) {
        // The constant comes first because the keyword is not read in the image without selective
        // suspend.
        const bool suspend = kSelectiveSuspend && kw.selectiveSuspend == 1;
        // With all of these off there is nothing to withdraw, so no event is written.
        if (kw.wolPmSettings || kw.wolMpSettings || kw.wolCSettings || suspend) {
            // The values are collected before they are cleared, because the events report what was
            // configured.
            std::vector<std::uint32_t> settings = {kw.wolPmSettings, kw.wolMpSettings, kw.wolCSettings};
            if (kSelectiveSuspend) settings.push_back(kw.selectiveSuspend);
            if (!canWake) LogEvent(adapter, message::kWakeNotSupportedByDevice, settings);
            if (kw.powerManagement == 0) {
                // The second event carries powerManagement in front of the same values. The
                // insertion has to follow the first event, which does not include it; both events
                // appear when both causes hold.
                settings.insert(settings.begin(), kw.powerManagement);
                LogEvent(adapter, message::kWakeDisabledByPowerManagement, settings);
            }
            // Clearing the settings here keeps their bits out of the capability word built in step
            // 14. The ARP and NS offload settings are not touched, so their bits can still be set.
            kw.wolPmSettings = kw.wolMpSettings = kw.wolCSettings = 0;
            kw.selectiveSuspend = kw.wakeAutoClear = 0;
        }
    }

    // 14. The wake capability word.
    std::uint32_t w = 0;
    // The SYN type, 0 to 3, occupies bits 2 and 3 and counts only with pattern wake on: the
    // default 3 gives 0x1 | 0xC = 0xD.
    if (kw.wolPmSettings) w |= 0x1 | (kw.tcpSynType << 2);
    if (kw.wolMpSettings) w |= 0x2;
    if (kw.wolCSettings) w |= 0x10;
    if (kw.pmArpOffload) w |= 0x20;
    if (kw.pmNsOffload) w |= 0x40;
    if (kSelectiveSuspend && kw.selectiveSuspend) w |= 0x80;
    if (kWakeReason && kw.wakeReasonIndication) w |= 0x100;
    // With default keywords and a device that can wake, the word is 0x1FF in the 6.30 image. In
    // the other image it is 0x6F, without link change wake, selective suspend and wake reason.
    adapter.wakeCapabilities = w;

    // 15. Checksum and large-send offload masks.
    if (kw.tcpUdpChecksumOffloadIPv4 <= 3) {
        // A combined value within 0 to 3 overrides the separate keywords, the IP header checksum
        // included. The default 255 leaves them alone. It must happen before checksumBits reads
        // them.
        kw.ipChecksumOffloadIPv4 = kw.tcpChecksumOffloadIPv4 = kw.udpChecksumOffloadIPv4 =
            kw.tcpUdpChecksumOffloadIPv4;
    }
    if (kw.tcpUdpChecksumOffloadIPv6 <= 3) {
        // IPv6 has no header checksum, so there are just two fields to override.
        kw.tcpChecksumOffloadIPv6 = kw.udpChecksumOffloadIPv6 = kw.tcpUdpChecksumOffloadIPv6;
    }
    // Transmit is direction 1. The large-send bits are added afterwards because they exist for
    // transmit alone.
    std::uint32_t t = checksumBits(1, kw);
    if (kw.lsoV1IPv4) t |= 0x3800;
    if (kw.lsoV2IPv4) t |= 0x4000;
    if (kw.lsoV2IPv6) t |= 0x38000;
    adapter.configuredTxOffload = t;
    adapter.configuredRxOffload = checksumBits(2, kw);
    // The mask clears bits 0, 6, 11, 14 and 15. With everything configured on, 0x3FFFF becomes
    // 0x337BE.
    adapter.currentTxOffload = t & 0xFFFF37BE;
    // Receive has no large-send bits, so only bits 0 and 6 are cleared: 0x7FF becomes 0x7BE.
    adapter.currentRxOffload = adapter.configuredRxOffload & 0xFFFFFFBE;
}

// Takes over an address set in the registry. Until the final copy currentAddress is untouched, so
// each early return leaves the adapter with the address it had.
void readNetworkAddress(PcieAdapter& adapter, NdisHandle configuration) {
    NdisStatus result = kern::ndis::status::kFailure;
    std::vector<std::uint8_t> address;
    kern::ndis::readNetworkAddress(&result, &address, configuration);
    // A missing override is the ordinary case and passes without an event, as does one that is not
    // six bytes long. The length check also guards the index and the copy below.
    if (result != kern::ndis::status::kSuccess || address.size() != 6) return;
    if (address[0] & 0x01) {  // a group address, the broadcast address among them
        LogEvent(adapter, kern::ndis::error_code::kNetworkAddress);
        return;
    }
    std::copy(address.begin(), address.end(), adapter.currentAddress.begin());
    // Bit 1 of the first byte marks a locally administered address. One without it is reported but
    // still used.
    if ((address[0] & 0x02) == 0) LogEvent(adapter, message::kNodeAddressNotLocal);
}

// Lets a registry value replace the shared hash key. It has to run while the configuration is
// open, since the value is reached through that handle.
void readTestRssKey(PcieAdapter& adapter, NdisHandle configuration) {
    NdisStatus result = kern::ndis::status::kFailure;
    kern::ndis::ConfigurationParameter* parameter = nullptr;
    kern::ndis::readConfiguration(&result, &parameter, configuration, "TestRssHashKey",
                                  ParameterType::Binary);
    if (result != kern::ndis::status::kSuccess || !parameter) return;
    adapter.testRssKeyPresent = true;
    // Only a value of exactly 40 bytes replaces the key; any other length leaves it unchanged. The
    // flag above records merely that the value exists.
    if (parameter->binary.size() == g_rssKey.size()) {
        std::copy(parameter->binary.begin(), parameter->binary.end(), g_rssKey.begin());
    }
}

}  // namespace

// Packs two receive FIFO thresholds into one register value. For frames of 1514 and a FIFO of
// 32768 the rooms are 3584 and 5120, the thresholds 29184 and 27648, and the result 0x36B9.
std::uint32_t FCTFlowReg(std::uint32_t jumboPacket, std::uint32_t rxFifoSize) {
    // Two frames plus 400, rounded up to a multiple of 512: 3028 + 400 = 3428 becomes 3584. The
    // constant 911 is 400 + 511.
    const std::uint32_t highRoom = (2 * jumboPacket + 911) & ~511u;
    const std::uint32_t lowRoom = (3 * jumboPacket + 911) & ~511u;
    // A FIFO that cannot hold the frame allowance has no thresholds to give; a wrapped
    // difference would program nonsense.
    if (rxFifoSize < lowRoom) return 0;
    // lowRoom is at least as large as highRoom, so the one check above keeps both subtractions
    // from wrapping.
    const std::uint32_t a = rxFifoSize - highRoom;
    const std::uint32_t b = rxFifoSize - lowRoom;
    // After the shifts, the higher threshold in units of 512 sits in the low seven bits, bit 7
    // comes from 0x10000, and the lower threshold in the same units starts at bit 8. The example
    // gives 0x39 | 0x80 | 0x3600.
    return (((a | 0x10000) >> 8) | (b & 0xFFFFFE01)) >> 1;
}

// Hands out a reference to the shared array, so a key replaced later by readTestRssKey is visible
// through it.
const std::array<std::uint8_t, 40>& RssKey() { return g_rssKey; }

// Reports success even when the configuration cannot be opened: the failure is logged, and the
// table and derive steps still run. The address and the hash key need an open handle and are
// skipped then.
NdisStatus ReadRegistryParameters(PcieAdapter& adapter) {
    // Must precede derive, which only ever lowers this count.
    adapter.wakePatternSlots = kWakeSlots;
    kern::ndis::ConfigurationObject object;
    object.header = {kern::ndis::object_type::kConfigurationObject, 1, 0x14};
    object.ndisHandle = adapter.adapterHandle;
    NdisHandle configuration = nullptr;
    if (kern::ndis::openConfigurationEx(&object, &configuration) != kern::ndis::status::kSuccess) {
        LogEvent(adapter, message::kRegistryOpenFailed);
        // Whatever the failed call left in the handle is dropped, because the null test below
        // decides on further reads and on closing.
        configuration = nullptr;
    }
    readTable(adapter, configuration);
    derive(adapter);
    if (configuration) {
        readNetworkAddress(adapter, configuration);
        readTestRssKey(adapter, configuration);
        // Both readers have copied what they need by now, so nothing refers to the configuration
        // after it is closed.
        kern::ndis::closeConfiguration(configuration);
    }
    return kern::ndis::status::kSuccess;
}

}  // namespace qe1677
