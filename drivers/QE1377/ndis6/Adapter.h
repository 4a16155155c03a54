#pragma once
// The adapter context of the USB miniport: one `UsbAdapter` per bridge, from InitializeEx to the
// end of HaltEx, and the driver-wide state all adapters share.
//
// The flags word is changed only with interlocked OR and AND (setFlags/clearFlags): the watchdog,
// its work item, the control device and NDIS's handlers all change it, and a plain
// read-modify-write from two of them would lose a bit.

#include <array>
#include <atomic>
#include <cstdint>

#include "drivers/common/NdisAdapterAttributes.h"
#include "drivers/QE1377/ndis6/DataPath.h"
#include "drivers/common/NdisOffload.h"
#include "kernel/Device.h"
#include "kernel/Event.h"
#include "kernel/Locks.h"
#include "kernel/Pool.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/wdf/Wdf.h"
#include "kernel/wdf/WdfUsb.h"

namespace qe1377 {

using kern::ndis::NdisHandle;
using kern::ndis::NdisStatus;

// ---- pool tags

inline constexpr kern::PoolTag kTagAdapter = kern::poolTag("Adap");
inline constexpr kern::PoolTag kTagTimer = kern::poolTag("PTmr");
inline constexpr kern::PoolTag kTagOidList = kern::poolTag("Soid");
inline constexpr kern::PoolTag kTagWakeStorage = kern::poolTag("WolM");

// ---- the flags word

namespace flag {
inline constexpr std::uint32_t kInitialising = 0x1;
inline constexpr std::uint32_t kResetting = 0x2;
inline constexpr std::uint32_t kLinkDown = 0x4;
inline constexpr std::uint32_t kHalting = 0x8;
inline constexpr std::uint32_t kSurpriseRemoved = 0x10;
inline constexpr std::uint32_t kTxResources = 0x20;
inline constexpr std::uint32_t kRxResources = 0x40;
inline constexpr std::uint32_t kInterruptResources = 0x80;
inline constexpr std::uint32_t kInterruptReaderRunning = 0x100;
inline constexpr std::uint32_t kRxPostingAllowed = 0x1000;
inline constexpr std::uint32_t kRxStopped = 0x2000;
inline constexpr std::uint32_t kTxStarted = 0x4000;
inline constexpr std::uint32_t kWatchdogArmed = 0x8000;
inline constexpr std::uint32_t kWatchdogWorkRunning = 0x10000;
inline constexpr std::uint32_t kOidPending = 0x20000;
inline constexpr std::uint32_t kRecoveryRunning = 0x40000;
inline constexpr std::uint32_t kRecoveryDeferred = 0x80000;
inline constexpr std::uint32_t kHardwareError = 0x100000;
inline constexpr std::uint32_t kControlDeviceOwner = 0x200000;
inline constexpr std::uint32_t kControlCommandRunning = 0x400000;
inline constexpr std::uint32_t kOidCancelled = 0x800000;
inline constexpr std::uint32_t kDetaching = 0x1000000;
inline constexpr std::uint32_t kCableTestRunning = 0x2000000;
inline constexpr std::uint32_t kLowPower = 0x4000000;
inline constexpr std::uint32_t kResetCompletionOwed = 0x8000000;

// Composite tests.
inline constexpr std::uint32_t kGone = kHalting | kSurpriseRemoved;                          // 0x18
inline constexpr std::uint32_t kNoErrorRecording = kDetaching | kGone;                      // 0x1000018
inline constexpr std::uint32_t kNotReady = kDetaching | kGone | kInitialising | kResetting;  // 0x100001B
inline constexpr std::uint32_t kRecoveryOrError = kRecoveryRunning | kRecoveryDeferred | kHardwareError;
}  // namespace flag

// Data-path state.
inline constexpr std::uint32_t kDataPathPaused = 0;
inline constexpr std::uint32_t kDataPathPausing = 1;
inline constexpr std::uint32_t kDataPathRunning = 2;

// Link speed codes and duplex codes.
inline constexpr std::uint32_t kSpeedNone = 0;
inline constexpr std::uint32_t kSpeed10 = lan_driver::kSpeedCode10;
inline constexpr std::uint32_t kSpeed100 = lan_driver::kSpeedCode100;
inline constexpr std::uint32_t kSpeed1000Master = lan_driver::kSpeedCode1000Master;
inline constexpr std::uint32_t kSpeed1000Slave = lan_driver::kSpeedCode1000Slave;
inline constexpr std::uint32_t kDuplexHalf = 1;
inline constexpr std::uint32_t kDuplexFull = 2;

// Media connect states as indicated.
inline constexpr std::uint32_t kMediaUnknown = 0;
inline constexpr std::uint32_t kMediaConnected = 1;
inline constexpr std::uint32_t kMediaDisconnected = 2;

// USB speed codes.
inline constexpr std::uint32_t kUsbFullSpeed = 0;
inline constexpr std::uint32_t kUsbHighSpeed = 1;
inline constexpr std::uint32_t kUsbSuperSpeed = 2;

// A keyword left at a default outside its range is "not configured".
inline constexpr std::uint32_t kNotConfigured8 = 0xFF;
inline constexpr std::uint32_t kNotConfigured16 = 0xFFFF;
inline constexpr std::uint32_t kNotConfigured32 = 0xFFFFFFFF;

// ---- keyword values, one field per keyword, in table order

struct Keywords {
    std::uint32_t mediaType;
    std::uint32_t speedDuplex;
    std::uint32_t gigEMasterSlaveMode;
    std::uint32_t advertisedCapabilities;
    std::uint32_t flowControl;     // internal: 0 none, 1 both, 2 transmit, 3 receive
    std::uint32_t stdFlowControl;  // "*FlowControl"
    std::uint32_t fctFlowReg;
    std::uint32_t fcPause;
    std::uint32_t jumboPacket;
    std::uint32_t priorityVlanTag;
    std::uint32_t vlanId;
    std::uint32_t noVlanStrippingOnRx;
    std::uint32_t maxBurstBulkOut;
    std::uint32_t maxBurstBulkIn;
    std::uint32_t u1SupportEn;
    std::uint32_t u1InitiateEn;
    std::uint32_t u2SupportEn;
    std::uint32_t u2InitiateEn;
    std::uint32_t ltmEnable;
    std::uint32_t ltmBeltIdle0;
    std::uint32_t ltmBeltIdle1;
    std::uint32_t ltmBeltAct0;
    std::uint32_t ltmBeltAct1;
    std::uint32_t ltmInactive0;
    std::uint32_t ltmInactive1;
    std::uint32_t usbLtmStallWorkaround;
    std::uint32_t lpmEnable;
    std::uint32_t lpmNyetThreshold;
    std::uint32_t ledEnables;
    std::uint32_t ledModes;
    std::uint32_t ledBehavior;
    std::uint32_t phyAddress;
    std::uint32_t skipPhyIsolation;
    std::uint32_t gigMiiSelect;
    std::uint32_t autoMdix;
    std::uint32_t disableAutoMdixInFm;
    std::uint32_t mdioDisable;
    std::uint32_t defaultLinkStatus;
    std::uint32_t noAutoDuplex;
    std::uint32_t autoDuplexPolarity;
    std::uint32_t allowLedReconfigure;
    std::uint32_t enableZarvoTrConfigFixes;
    std::uint32_t enableZarvo100ShortCblFix;
    std::uint32_t enableZarvoUnhBlwFix;
    std::uint32_t enableZarvo10BtSigAmpTrim;
    std::uint32_t enableZarvoAmdixTimersFix;
    std::uint32_t enableZarvo100LngCblClrFix;
    std::uint32_t rgmiiMacTxcId;
    std::uint32_t rgmiiMacRxcId;
    std::uint32_t rgmiiPhyTxcId;
    std::uint32_t rgmiiPhyRxcId;
    std::uint32_t eee;
    std::uint32_t eeeTxLpiRequestDlyCnt;
    std::uint32_t eeeTxLpiAutoExitDlyCnt;
    std::uint32_t eeeTimeWaitTxCounts;
    std::uint32_t eeeTxClkStopEn;
    std::uint32_t eeeTimerSpeedUp;
    std::uint32_t netDetach;
    std::uint32_t netDetachTimeout;
    std::uint32_t sdReconnectGpio;
    std::uint32_t sdReconnectGpioPol;
    std::uint32_t powerManagement;
    std::uint32_t wolPmSettings;
    std::uint32_t wolMpSettings;
    std::uint32_t wolCSettings;
    std::uint32_t lowestDxWakeState;
    std::uint32_t wakeAutoClear;
    std::uint32_t numOfWolPatterns;
    std::uint32_t linkWakeModes;
    std::uint32_t sleepPhyOnLinkDown;
    std::uint32_t oidSetPowerRetSts;
    std::uint32_t idleNotifRetSts;
    std::uint32_t ipChecksumOffloadIPv4;
    std::uint32_t tcpChecksumOffloadIPv4;
    std::uint32_t udpChecksumOffloadIPv4;
    std::uint32_t tcpUdpChecksumOffloadIPv4;
    std::uint32_t tcpChecksumOffloadIPv6;
    std::uint32_t udpChecksumOffloadIPv6;
    std::uint32_t tcpUdpChecksumOffloadIPv6;
    std::uint32_t lsoV1IPv4;
    std::uint32_t lsoV2IPv4;
    std::uint32_t lsoV2IPv6;
    std::uint32_t operationalMode;
    std::uint32_t usbBandwidthMode;
    std::uint32_t maxTcbs;
    std::uint32_t txOnePktperTcb;
    std::uint32_t txFifoSize;
    std::uint32_t txBurstMax;
    std::uint32_t lsoBurstMax;
    std::uint32_t singleNblPerTxComplete;
    std::uint32_t maxRcbs;
    std::uint32_t rxOnePktperRcb;
    std::uint32_t lowWatermarkRcbs;
    std::uint32_t maxRxPkts;
    std::uint32_t rxFifoSize;
    std::uint32_t rxBurstMax;
    std::uint32_t rxBurstCap;
    std::uint32_t mefBulkInDelay;
    std::uint32_t rxBadPkts;
    std::uint32_t rxWatchdogTruncation;
    std::uint32_t rxIndFromCompletion;
    std::uint32_t singleNblPerRxIndicate;
    std::uint32_t preProcessRcbCorruptCheck;
    std::uint32_t resetOnCorruptedRx;
    std::uint32_t maxIcbs;
    std::uint32_t lowWatermarkIcbs;
    std::uint32_t alwaysSubmitInts;
    std::uint32_t idReg;
    std::uint32_t surpriseRemoveOk;
    std::uint32_t anegCompleteTimeOut;
    std::uint32_t mpRstCompleteTimeOut;
    std::uint32_t getNodeAddrFromEep;
    std::uint32_t getNodeAddrFromOtp;
    std::uint32_t useRawStats;
    std::uint32_t skipBufCountChecks;
    std::uint32_t drvCmdMode;
};

// ---- offload records

using lan_offload::OffloadRecord;

// ---- wake-pattern storage

inline constexpr std::uint32_t kWakeSlots = 32;
inline constexpr std::uint32_t kWakeMaskBytes = 256;
inline constexpr std::uint32_t kWakePatternBytes = 2048;

struct WakeSlot {
    std::uint32_t inUse;
    std::uint8_t index;
    std::uint8_t* pattern;
    std::uint32_t patternLength;
    std::uint8_t* mask;
    std::uint32_t maskLength;
    std::uint16_t firstMaskedByte;
    std::uint16_t lastMaskedByte;
};

// ---- work items

// The deferred-work kinds, in the order of the diagnostics of a halt that waited too long.
enum WorkKind : std::uint32_t {
    kWorkSend,
    kWorkRxSubmission,
    kWorkRxProcessing,
    kWorkInterruptStatus,
    kWorkInterruptSubmission,
    kWorkWatchdog,
    kWorkReset,
    kWorkRecovery,
    kWorkKinds,
};

// ---- the adapter

inline constexpr std::uint32_t kMulticastHashWords = 16;
inline constexpr std::uint32_t kMaxSupportedOids = 70;
inline constexpr std::uint32_t kStatisticsBytes = 188;
inline constexpr std::uint32_t kLtmValues = 6;

struct UsbAdapter {
    // 1. list head
    ListEntry list;

    // 2. in-flight references: the adapter's own, every queued work item and every control
    // command; whoever drops the count to 0 sets the event.
    std::atomic<std::int32_t> inFlight{1};
    kern::Event inFlightDrained;

    // 3. data path
    std::atomic<std::uint32_t> dataPathState{kDataPathPaused};

    // 4. device objects and handles
    kern::DeviceObject* physicalDevice = nullptr;
    kern::DeviceObject* functionalDevice = nullptr;
    kern::DeviceObject* nextDevice = nullptr;
    kern::wdf::Device* wdfDevice = nullptr;
    kern::wdf::UsbTargetDevice* usbDevice = nullptr;
    kern::DeviceObject* nextDeviceCopy = nullptr;
    NdisHandle adapterHandle = nullptr;

    // 5. flags
    std::atomic<std::uint32_t> flags{0};

    // 6. addresses
    std::array<std::uint8_t, 6> permanentAddress{};
    std::array<std::uint8_t, 6> currentAddress{};

    // 7. keywords and hardware identity
    Keywords kw{};
    std::uint32_t forceSharingFriendly = 0;
    std::uint32_t idRev = 0;      // register 0: chip ID in bits 16-31, revision below
    std::uint32_t register4 = 0;  // register 4 as bring-up read it
    std::uint8_t txPause = 0;
    std::uint8_t rxPause = 0;
    std::uint32_t deviceSleeping = 0;
    std::uint32_t powerProfile = 1;  // 1 AC, 0 battery
    std::uint32_t wakeFilterCount = kWakeSlots;
    std::uint32_t txFifoEndCode = 0;
    std::uint32_t rxFifoEndCode = 0;
    std::uint32_t onDemandReceive = 0;
    void* wakeStorage = nullptr;  // 'WolM'
    std::uint32_t wakeStorageSize = 0;
    WakeSlot* wakeSlots = nullptr;
    std::uint8_t* wakeScratchMask = nullptr;
    std::uint8_t* wakeScratchPattern = nullptr;
    std::uint32_t wakeSlotsUsed = 0;     // count
    std::uint32_t wakeSlotMask = 0;      // bit i: slot i used
    std::array<std::uint32_t, kWakeSlots> wakeFilterCommands{};
    std::array<std::uint32_t, 4 * kWakeSlots> wakeFilterMasks{};
    std::uint16_t nvmWord12 = 0;  // configuration words of the image at 12 and 88
    std::uint16_t nvmWord88 = 0;
    std::array<std::uint32_t, kLtmValues> ltmValues{};
    std::uint8_t ltmValuesPresent = 0;
    std::uint8_t ltmActive = 0;
    std::uint8_t u1Enabled = 0;
    std::uint8_t u2Enabled = 0;

    // 8. timer, locks, PHY
    NdisHandle watchdogTimer = nullptr;
    kern::SpinLock lock;       // the adapter spin lock
    kern::SpinLock timerLock;  // the watchdog timer callback's
    kern::KernelMutex phyMutex;
    std::uint32_t phyAddress = 0;  // the PHYAddress keyword, replaced by the address in use
    std::uint32_t phyPage = 0;     // cache of PHY register 31; 0 after a PHY reset
    std::uint32_t phyOui = 0;
    std::uint8_t phyModel = 0;
    std::uint8_t phyRevision = 0;
    std::uint8_t phyAsleep = 0;

    // 9. filters, link, OIDs
    std::array<std::uint32_t, kMulticastHashWords> multicastHash{};
    std::uint32_t packetFilter = 0;
    std::array<std::array<std::uint8_t, 6>, lan_driver::kMaxMulticastListSize> multicastList{};
    std::uint32_t multicastCount = 0;
    std::uint32_t linkSpeed = kSpeedNone;
    std::uint32_t linkDuplex = 0;
    std::uint32_t eeeActive = 0;
    std::uint8_t autoNegPending = 0;
    std::uint8_t autoNegSeconds = 0;
    std::uint8_t firstLinkCheck = 0;
    std::uint32_t lastMediaState = kMediaUnknown;
    kern::ndis::OidRequest* pendingOid = nullptr;  // flag 0x20000: a held query or a deferred set
    std::uint32_t previousVlanId = 0;
    std::uint32_t wakeFlags = 0;  // bit 1 pattern match, bit 2 magic packet, bit 5 link change
    std::array<std::uint8_t, 28> encapsulation{};  // the record OID_OFFLOAD_ENCAPSULATION set last
    std::array<kern::ndis::Oid, kMaxSupportedOids> supportedOids{};
    std::uint32_t supportedOidsLength = 0;  // bytes
    lan_driver::OwnedOidList restartOids;  // 'Soid': the one list handed to a restart

    // 10. work items
    WorkItemRecord resetWork;
    WorkItemRecord recoveryWork;
    WorkItemRecord watchdogWork;
    NdisHandle deferredOidWork = nullptr;

    // 11. USB description
    kern::wdf::UsbDeviceInformation usbInformation{};
    kern::wdf::UsbInterface* usbInterface = nullptr;
    std::uint32_t configuredPipes = 0;
    kern::wdf::UsbTargetPipe* bulkInPipe = nullptr;
    kern::wdf::UsbTargetPipe* bulkOutPipe = nullptr;
    kern::wdf::UsbTargetPipe* interruptPipe = nullptr;
    std::uint8_t remoteWakeCapable = 0;
    std::uint32_t usbSpeed = kUsbFullSpeed;

    // 12. offloads
    std::uint32_t txOffloadMask = 0;  // T, with its enable bits
    std::uint32_t rxOffloadMask = 0;  // R
    std::uint32_t txOffloadFlags = 0;  // T & ~0xC841
    std::uint32_t rxOffloadFlags = 0;  // R & ~0x41
    OffloadRecord hardwareOffload{};
    OffloadRecord currentOffload{};

    // 13. data path; sendsInFlight counts the TCBs whose transfer is under way
    std::atomic<std::int32_t> sendsInFlight{0};
    TxState tx;
    RxState rx;
    InterruptState irq;
    std::uint32_t lookaheadSize = 0;
    std::atomic<std::uint64_t> rxListsIndicated{0};

    // 14. control channel keywords live in kw (useRawStats, drvCmdMode)

    // 15. returned receive lists and the deferred-work counters
    std::atomic<std::uint64_t> rxListsReturned{0};
    std::array<std::atomic<std::uint32_t>, kWorkKinds> workQueued{};
    std::array<std::atomic<std::uint32_t>, kWorkKinds> workFinished{};

    // 16. reset and watchdog state
    std::uint32_t resetCompletion = 0;
    std::uint32_t linkWaitCounter = 0;
    std::uint32_t resetWaitCounter = 0;
    std::uint32_t watchdogRuns = 0;
    std::uint8_t controlRegistered = 0;  // counted by the control device until halt leaves it
    std::array<std::uint8_t, kStatisticsBytes> lastStatistics{};
    std::uint8_t statisticsBaseline = 0;  // the next block read only becomes the previous one
    StatisticsTotals statistics;
    std::uint32_t netDetachCounter = 0;
    std::atomic<std::uint32_t> resetsQueued{0}, resetsDone{0}, recoveriesQueued{0}, recoveriesDone{0};

    // Flags word access: interlocked, see above. Each answers the word as it was before.
    std::uint32_t setFlags(std::uint32_t bits) { return flags.fetch_or(bits); }
    std::uint32_t clearFlags(std::uint32_t bits) { return flags.fetch_and(~bits); }
    bool anyFlag(std::uint32_t bits) const { return (flags.load() & bits) != 0; }
    std::uint16_t chipId() const { return static_cast<std::uint16_t>(idRev >> 16); }
    std::uint16_t chipRevision() const { return static_cast<std::uint16_t>(idRev); }
};

// ---- driver-wide state

struct DriverState {
    kern::wdf::Driver* wdfDriver = nullptr;
    NdisHandle driverHandle = nullptr;
};

DriverState& driverState();

}  // namespace qe1377
