#pragma once
// The adapter context of the PCIe miniport: one `PcieAdapter` per controller, from InitializeEx to
// HaltEx, and the driver-wide state all adapters share. Every routine of the driver works on it.
//
// The flags word is changed only with interlocked operations (setFlags/clearFlags): the timer
// callback, the work items, the control device and NDIS's handlers all change it, and a plain
// read-modify-write from two of them would lose a bit.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "drivers/QE1677/ndis6/OidRecords.h"
#include "drivers/QE1677/ndis6/Power.h"
#include "drivers/common/NdisAdapterAttributes.h"
#include "drivers/common/NdisOffload.h"
#include "kernel/Device.h"
#include "kernel/Event.h"
#include "kernel/Locks.h"
#include "kernel/Pool.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Miniport.h"

namespace qe1677::inline QE1677_IMAGE {

using kern::ndis::NdisHandle;
using kern::ndis::NdisStatus;

// ---- pool tags

inline constexpr kern::PoolTag kTagAdapter = kern::poolTag("Adap");
inline constexpr kern::PoolTag kTagTimer = kern::poolTag("PTmr");
inline constexpr kern::PoolTag kTagOidList = kern::poolTag("Soid");
inline constexpr kern::PoolTag kTagMessageInfo = kern::poolTag("MsiR");
inline constexpr kern::PoolTag kTagMessageArrays = kern::poolTag("MMIM");
inline constexpr kern::PoolTag kTagTxQueue = kern::poolTag("TxQS");
inline constexpr kern::PoolTag kTagRxQueue = kern::poolTag("RxQS");
inline constexpr kern::PoolTag kTagTcb = kern::poolTag("TcbS");
inline constexpr kern::PoolTag kTagRcb = kern::poolTag("RcbS");
inline constexpr kern::PoolTag kTagTxSgBuffers = kern::poolTag("TSGM");
inline constexpr kern::PoolTag kTagRxNblPool = kern::poolTag("Rnlp");
inline constexpr kern::PoolTag kTagWakePacket = kern::poolTag("Wpkt");
inline constexpr kern::PoolTag kTagWakeStorage = kern::poolTag("WolM");
inline constexpr kern::PoolTag kTagAddDevice = kern::poolTag("AddD");
inline constexpr kern::PoolTag kTagResourceList = kern::poolTag("ResL");

// ---- the flags word

namespace flag {
inline constexpr std::uint32_t kInitialising = 0x1;
inline constexpr std::uint32_t kResetting = 0x2;
inline constexpr std::uint32_t kLinkDown = 0x4;
inline constexpr std::uint32_t kHalting = 0x8;
inline constexpr std::uint32_t kSurpriseRemoved = 0x10;
inline constexpr std::uint32_t kTxQueuesSetUp = 0x20;
inline constexpr std::uint32_t kRxQueuesSetUp = 0x40;
inline constexpr std::uint32_t kRxChannel0Running = 0x100;  // << channel, channels 0 to 3
inline constexpr std::uint32_t kTxChannelRunning = 0x1000;
inline constexpr std::uint32_t kWatchdogRunning = 0x10000;
inline constexpr std::uint32_t kLinkWatchdogQueued = 0x20000;
inline constexpr std::uint32_t kOidPending = 0x40000;
inline constexpr std::uint32_t kOidCancelled = 0x80000;
inline constexpr std::uint32_t kResetNeeded = 0x100000;
inline constexpr std::uint32_t kResetCompletionOwed = 0x200000;
inline constexpr std::uint32_t kLowPowerTransition = 0x400000;
inline constexpr std::uint32_t kControlDeviceOwner = 0x1000000;
inline constexpr std::uint32_t kControlCommandRunning = 0x2000000;
inline constexpr std::uint32_t kCableTestRunning = 0x4000000;

// Composite tests.
inline constexpr std::uint32_t kGone = kHalting | kSurpriseRemoved;                   // 0x18
inline constexpr std::uint32_t kNotReady = kInitialising | kResetting | kGone;       // 0x1B
inline constexpr std::uint32_t kResetPendingOrRunning = kResetNeeded | kResetting;  // 0x100002
}  // namespace flag

// Data-path state.
inline constexpr std::uint32_t kDataPathPaused = 0;
inline constexpr std::uint32_t kDataPathRunning = 2;

// Link-wait state.
enum class LinkWait : std::uint32_t {
    None = 0,
    Restarted = 1,       // restarted, waiting for link
    ResetIssued = 2,     // reset issued, its completion waits for link
    ResetNotReady = 4,   // reset completed as failed or not ready
};

// Resolved link speed codes.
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

// ---- keyword values, one field per keyword, in the order they are read

struct Keywords {
    std::uint32_t mediaType;
    std::uint32_t speedDuplex;
    std::uint32_t gigEMasterSlaveMode;
    std::uint32_t advertisedCapabilities;
    std::uint32_t flowControl;      // internal: 0 none, 1 both, 2 transmit, 3 receive
    std::uint32_t stdFlowControl;   // "*FlowControl"
    std::uint32_t disableEthFcBeforeFctFcChg;
    std::uint32_t fctFlowReg;
    std::uint32_t fcPause;
    std::uint32_t jumboPacket;
    std::uint32_t priorityVlanTag;
    std::uint32_t vlanId;
    std::uint32_t noVlanStrippingOnRx;
    std::uint32_t enableVlanFse;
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
    std::uint32_t enableZarvo100BtxSigAmpTrim;
    std::uint32_t enableZarvoAmdixTimersFix;
    std::uint32_t enableZarvo100LngCblClrFix;
    std::uint32_t enableJan2017EeeFixes;
    std::uint32_t enableZeroDetectDelay;
    std::uint32_t zarvoEeeInhibitTimeOut;
    std::uint32_t enableSwRegAdjustment;
    std::uint32_t rgmiiMacTxcId;
    std::uint32_t rgmiiMacRxcId;
    std::uint32_t rgmiiPhyTxcId;
    std::uint32_t rgmiiPhyRxcId;
    std::uint32_t allowEeeOnQp5704;
    std::uint32_t allowAsymFcOnQp5704;
    std::uint32_t eee;
    std::uint32_t eeeTxLpiRequestDlyCnt;
    std::uint32_t eeeTxLpiAutoExitDlyCnt;
    std::uint32_t eeeTimeWaitTxCounts;
    std::uint32_t eeeTxClkStopEn;
    std::uint32_t eeeTimerSpeedUp;
    std::uint32_t powerManagement;
    std::uint32_t wolPmSettings;
    std::uint32_t wolMpSettings;
    std::uint32_t wolCSettings;
    std::uint32_t wakeMediaConDisConnect;
    std::uint32_t lowestDxWakeState;  // after reading: the device power state 2, 3 or 4
    std::uint32_t wakeAutoClear;
    std::uint32_t numOfWolPatterns;
    std::uint32_t wakeOnPattern;
    std::uint32_t tcpSynType;
    std::uint32_t wakeOnMagicPacket;
    std::uint32_t deviceSleepOnDisconnect;
    std::uint32_t pmArpOffload;
    std::uint32_t pmNsOffload;
    std::uint32_t selectiveSuspend;
    std::uint32_t ssIdleTimeout;
    std::uint32_t wakeReasonIndication;
    std::uint32_t sleepPhyOnLinkDown;
    std::uint32_t oidSetPowerRetSts;
    std::uint32_t idleNotifRetSts;
    std::uint32_t disablePcieLinkCtrlCpm;
    std::uint32_t rxAtb1;
    std::uint32_t rxElecIdleFilterDisable;
    std::uint32_t rxElecIdleFilterMode;
    std::uint32_t rxElecIdleFilterTime;
    std::uint32_t pmtCtlHiOnSleepOverride;
    std::uint32_t gpioSetup;
    std::uint32_t gpioNumberForWake;
    std::uint32_t gpioPolarityForWake;
    std::uint32_t gpioCfg0;
    std::uint32_t gpioCfg1;
    std::uint32_t gpioCfg2;
    std::uint32_t gpioCfg3;
    std::uint32_t gpioWake;
    std::uint32_t ltrCtrl;
    std::uint32_t ltrHigh10;
    std::uint32_t ltrHigh100;
    std::uint32_t ltrHigh1000;
    std::uint32_t ltrLow10;
    std::uint32_t ltrLow100;
    std::uint32_t ltrLow1000;
    std::uint32_t irqAbsDeassertionConfig;
    std::uint32_t irqAbsDeassertionTime;
    std::uint32_t maxMessageIds;
    std::uint32_t defaultMessageId;
    std::uint32_t defaultMsiHwVector;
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
    std::uint32_t lsoPayloadMax;
    std::uint32_t rss;
    std::uint32_t numRssQueues;
    std::uint32_t numRssIndTblEntries;
    std::uint32_t testRssHashTypes;
    std::uint32_t vmq;
    std::uint32_t vmqMacfilterType;
    std::uint32_t rssOrVmqPreference;
    std::uint32_t forceRfePriSelRegValue;
    std::uint32_t forceRfeDiffServ0RegValue;
    std::uint32_t forceRfeDiffServ1RegValue;
    std::uint32_t forceRfeDiffServ2RegValue;
    std::uint32_t forceRfeDiffServ3RegValue;
    std::uint32_t forceRfeDiffServ4RegValue;
    std::uint32_t forceRfeDiffServ5RegValue;
    std::uint32_t forceRfeDiffServ6RegValue;
    std::uint32_t forceRfeDiffServ7RegValue;
    std::uint32_t dmaDspace;
    std::uint32_t dmaAlignment;
    std::uint32_t dmaBurstLen;
    std::uint32_t dmaConfig;
    std::uint32_t dmaCoalescingTimeout;
    std::uint32_t dmaRxCoalescingThreshold;
    std::uint32_t dmaTxCoalescingThreshold;
    std::uint32_t dmaObffRxThreshold;
    std::uint32_t dmaObffTxThreshold;
    std::uint32_t dmaRxWritebackThreshold;
    std::uint32_t dmaRxPrefetchThreshold;
    std::uint32_t dmaRxPrefetchPriThreshold;
    std::uint32_t dmaTxPrefetchThreshold;
    std::uint32_t dmaTxPrefetchPriThreshold;
    std::uint32_t dmaTxHpWritebackThreshold;
    std::uint32_t dmaRxRelTmr;
    std::uint32_t dmaRxAbsTmr;
    std::uint32_t dmaTxRelTmr;
    std::uint32_t dmaTxAbsTmr;
    std::uint32_t dmaCoalescingDisableInD3;
    std::uint32_t dmaCompletionRetries;
    std::uint32_t txDefaultChannel;
    std::uint32_t maxTcbs;
    std::uint32_t maxTxDmaDesc;
    std::uint32_t txFifoSize;
    std::uint32_t rxDefaultChannel;
    std::uint32_t maxRcbs;
    std::uint32_t rcbDataSize;
    std::uint32_t rcbDataSizeMode;
    std::uint32_t maxRxDmaDesc;
    std::uint32_t rxFifoSize;
    std::uint32_t rxWatchdogTruncation;
    std::uint32_t rxDescRldAvailThresPct;
    std::uint32_t rxBadPkts;
    std::uint32_t rxLenFldCheckDisable;
    std::uint32_t rxLenFldLtCheckEnable;
    std::uint32_t idReg;
    std::uint32_t anegCompleteTimeOut;
    std::uint32_t mpRstCompleteTimeOut;
    std::uint32_t getNodeAddrFromEep;
    std::uint32_t getNodeAddrFromOtp;
    std::uint32_t useRawStats;
    std::uint32_t drvCmdMode;
    std::uint32_t dumpRegisters;
};

// ---- queues

struct PcieAdapter;

// A doubly linked list entry (the system's LIST_ENTRY): a head points at itself when empty.
struct ListEntry {
    ListEntry* flink = nullptr;
    ListEntry* blink = nullptr;
};

// What one DMA channel is: its register block and its bits in the shared registers. Built by
// the queue set-up and copied into the queue object.
struct ChannelParameters {
    std::uint32_t objectSize = 0;
    std::uint32_t channel = 0;
    std::array<char, 16> name{};
    std::uint32_t interruptBit = 0;         // 0x780 / 0x788 / 0x78C
    std::uint32_t stoppedBit = 0;           // 0x0A0
    std::uint32_t enableBit = 0;            // 0xC0C
    std::uint32_t disableBit = 0;           // 0xC0C
    std::uint32_t drainBit = 0;             // 0xC0C
    std::uint32_t idleBit = 0;              // 0xC10
    std::uint32_t channelInterruptBit = 0;  // 0xC14 / 0xC18
    std::uint32_t coalescingEnableBit = 0;  // receive: 0xC20
    std::uint32_t channelSelect = 0;        // receive: 0xC1C / 0xC20
    std::uint32_t startBit = 0;             // 0x0C4 (transmit), 0x0AC (receive)
    std::uint32_t stopBit = 0;
    std::uint32_t resetBit = 0;
    std::uint32_t fifoFieldMask = 0;        // 0x0C8 (transmit), 0x0B0 (receive)
    std::uint32_t runningFlag = 0;          // adapter flag while the channel is configured
    std::array<std::uint32_t, 10> registers{};  // configuration ... tenth register
    std::uint32_t queueRegister = 0;        // receive: 0xB4 + 4n
    std::uint32_t controlBlockCount = 0;    // TCBs or RCBs
    std::uint32_t descriptorCount = 0;
    std::uint32_t fifoSizeCode = 0;
};

// Shared memory block: what the DMA engine sees and what the driver writes.
struct SharedBlock {
    void* virtualAddress = nullptr;
    std::uint64_t physicalAddress = 0;
    std::uint32_t size = 0;
};

// A transmit control block: one frame on its way out, from mapping to completion.
struct Tcb {
    ListEntry link;
    std::uint32_t index = 0;
    PcieAdapter* adapter = nullptr;
    struct TxQueue* queue = nullptr;
    kern::ndis::NetBuffer* netBuffer = nullptr;
    kern::ndis::NetBufferList* netBufferList = nullptr;
    void* sgBuffer = nullptr;  // this TCB's own slice of the scatter-gather block
    kern::ndis::ScatterGatherList* sgList = nullptr;
    std::uint32_t firstDescriptor = 0;
    std::uint32_t lastDescriptor = 0;
    std::uint64_t largeSendInfo = 0;
};
static_assert(sizeof(Tcb) == 88);

// A receive control block: one buffer of the ring, and the frame it starts while one is up.
struct Rcb {
    ListEntry link;
    std::atomic<std::int32_t> references{0};
    std::uint32_t index = 0;
    PcieAdapter* adapter = nullptr;
    struct RxQueue* queue = nullptr;
    kern::Mdl* mdl = nullptr;
    kern::ndis::NetBufferList* netBufferList = nullptr;  // its own, or the reassembled one
    std::uint32_t firstDescriptor = 0;
    std::uint32_t lastDescriptor = 0;
    void* buffer = nullptr;
    std::uint64_t bufferPhysical = 0;
    std::array<std::uint32_t, 4> descriptor{};  // as written back (a chain's: its last)
    kern::ndis::NetBufferList* ownNetBufferList = nullptr;  // while a reassembled one is out
    std::array<std::uint32_t, 4> firstWords{};  // a chain's first descriptor
    Rcb* nextInFrame = nullptr;
};
static_assert(sizeof(Rcb) == 128);

// A list of control blocks and how many it holds.
struct ControlBlockList {
    ListEntry head;
    std::uint32_t count = 0;
};

struct TxQueue {
    PcieAdapter* adapter = nullptr;
    ChannelParameters params;
    Tcb* tcbs = nullptr;
    std::uint32_t tcbArraySize = 0;
    void* sgBlock = nullptr;
    std::uint32_t sgBlockSize = 0;
    SharedBlock ring;
    void* ringStart = nullptr;
    std::uint64_t ringStartPhysical = 0;
    std::uint32_t* headWriteBack = nullptr;
    std::uint64_t headWriteBackPhysical = 0;
    std::uint32_t message = 0;          // the granted message count: none assigned yet
    std::uint32_t moderationTimer = 0;
    std::uint8_t softwareClear = 1;
    std::uint8_t doorbellReenable = 0;
    std::uint32_t head = 0;  // the controller's consumption point as last processed
    std::uint32_t tail = 0;  // the next descriptor to fill
    // Net buffers waiting for a TCB, linked through their first two miniport-reserved pointers.
    kern::ndis::NetBuffer* pendingFirst = nullptr;
    kern::ndis::NetBuffer* pendingLast = nullptr;
    ControlBlockList freeTcbs;
    ControlBlockList awaitingSgList;
    ControlBlockList mapped;  // mapped, waiting for ring space
    ControlBlockList onRing;
    std::uint8_t mappingInProgress = 0;
    std::uint8_t doorbellOwed = 0;  // the tail moved under a mapping run, not written yet
    std::atomic<std::int32_t> completing{0};
    std::uint8_t unmaskOwed = 0;
    kern::SpinLock lock;
};

struct RxQueue {
    PcieAdapter* adapter = nullptr;
    ChannelParameters params;
    Rcb* rcbs = nullptr;
    std::uint32_t rcbArraySize = 0;
    std::uint32_t bufferSize = 0;
    SharedBlock buffers;
    SharedBlock ring;
    void* ringStart = nullptr;
    std::uint64_t ringStartPhysical = 0;
    std::uint32_t* headWriteBack = nullptr;
    std::uint64_t headWriteBackPhysical = 0;
    std::uint32_t message = 0;
    std::uint32_t moderationTimer = 0;
    std::uint8_t softwareClear = 1;
    std::uint8_t doorbellReenable = 0;
    NdisHandle nblPool = nullptr;
    ControlBlockList freeRcbs;
    ControlBlockList posted;
    ControlBlockList ready;
    ControlBlockList inProgress;
    ControlBlockList chained;  // second and later buffers of ready frames
    ControlBlockList indicated;
    std::uint32_t head = 0;  // the next descriptor to examine
    std::uint32_t tail = 0;  // the next descriptor to post
    std::atomic<std::int32_t> completing{0};
    std::uint8_t unmaskOwed = 0;
    std::uint32_t vmqId = 0;
    std::uint8_t singleQueue = 0;
    kern::SpinLock lock;
    std::uint32_t queueState = 0;
};

inline constexpr std::uint32_t kMaxRxQueues = 4;
inline constexpr std::uint32_t kWakeSlots = 32;

// ---- work items

struct WorkItemRecord {
    NdisHandle handle = nullptr;
    std::atomic<std::uint32_t> busy{0};  // exchanged to 1 before queueing, cleared by the worker
    std::uint32_t queued = 0;
    std::uint32_t completed = 0;
};

// ---- statistics

inline constexpr std::size_t kRxCounters = 24;
inline constexpr std::size_t kTxCounters = 25;

struct StatisticsTotals {
    std::array<std::uint32_t, kRxCounters> rxSnapshot{};
    std::array<std::uint32_t, kTxCounters> txSnapshot{};
    // 64-bit totals: frames and bytes per class.
    std::atomic<std::uint64_t> rxUnicastFrames{0}, rxBroadcastFrames{0}, rxMulticastFrames{0};
    std::atomic<std::uint64_t> rxUnicastBytes{0}, rxBroadcastBytes{0}, rxMulticastBytes{0};
    std::atomic<std::uint64_t> rxGoodFrames{0};
    std::atomic<std::uint64_t> txUnicastFrames{0}, txBroadcastFrames{0}, txMulticastFrames{0};
    std::atomic<std::uint64_t> txUnicastBytes{0}, txBroadcastBytes{0}, txMulticastBytes{0};
    std::atomic<std::uint64_t> txGoodFrames{0};
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    // 32-bit error totals.
    std::uint32_t rxCrcErrors = 0, rxAlignmentErrors = 0, rxFragmentErrors = 0;
    std::uint32_t rxJabberErrors = 0, rxRuntErrors = 0, rxDropped = 0;
    std::uint32_t rxLpiTransitions = 0, rxLpiTime = 0;
    std::uint32_t txExcessiveDeferral = 0, txCarrierErrors = 0, txSingleCollisions = 0;
    std::uint32_t txMultipleCollisions = 0, txExcessiveCollisions = 0, txLateCollisions = 0;
    std::uint32_t txPauseFrames = 0, txLpiTransitions = 0, txLpiTime = 0;
    // Data-path byte counters.
    std::atomic<std::uint64_t> dataTxBytes{0}, dataRxBytes{0};
};

// ---- the adapter

inline constexpr std::uint32_t kConfigSpaceSize = 4096;
inline constexpr std::uint32_t kMsixWindowSize = 256;
inline constexpr std::uint32_t kMulticastHashWords = 16;
inline constexpr std::uint32_t kFilterSlots = 33;
inline constexpr std::uint32_t kMaxMessages = 8;
inline constexpr std::uint32_t kNoVector = 8;

// The offload record NDIS hands on to the protocols (drivers/common/NdisOffload.h).
using lan_offload::OffloadRecord;

struct ReceiveFilterCapabilities {
    kern::ndis::ObjectHeader header;
    std::uint32_t flags;
    std::uint32_t enabledFilterTypes;
    std::uint32_t enabledQueueTypes;
    std::uint32_t numQueues;
    std::uint32_t supportedQueueProperties;
    std::uint32_t supportedFilterTests;
    std::uint32_t supportedHeaders;
    std::uint32_t supportedMacHeaderFields;
    std::uint32_t maxMacHeaderFilters;
    std::uint32_t reserved[11];
};

// The power management features the adapter supports, as OID_PM_PARAMETERS reports them.
struct PmParameters {
    kern::ndis::ObjectHeader header;
    std::uint32_t wakePacketPatterns;
    std::uint32_t protocolOffloads;
    std::uint32_t wakeUpFlags;
    std::uint32_t mediaSpecificWakeUpEvents;
};

inline constexpr std::size_t kMaxSupportedOids = 80;

struct FilterSlot {
    std::uint32_t low = 0;   // the filter's low register value
    std::uint32_t high = 0;  // its high register value
    std::uint32_t queue = 0;
};

// An adapter's entry in the driver's adapter list, with the way back to its adapter.
struct AdapterLink : ListEntry {
    PcieAdapter* adapter = nullptr;
};

struct PcieAdapter {
    // 1. list linkage and life
    AdapterLink link;
    std::uint32_t index = 0;  // lowest unused when inserted; its low byte ends the default MAC
    std::atomic<std::int32_t> references{1};
    kern::Event referencesDrained;  // set when a release drops the count to 0

    // 2. states
    std::atomic<std::uint32_t> dataPathState{kDataPathPaused};
    std::atomic<std::uint32_t> flags{0};
    std::atomic<LinkWait> linkWait{LinkWait::None};

    // 3. handles
    NdisHandle adapterHandle = nullptr;
    NdisHandle driverContext = nullptr;
    kern::ndis::MiniportInitParameters* initParameters = nullptr;
    const std::vector<kern::AssignedResource>* resources = nullptr;  // translated, from NDIS
    NdisHandle watchdogTimer = nullptr;
    kern::SpinLock timerLock;
    kern::DeviceObject* physicalDevice = nullptr;
    kern::DeviceObject* functionalDevice = nullptr;
    kern::DeviceObject* nextDevice = nullptr;

    // 4. PCI identity
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::uint8_t revisionId = 0;
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;

    // 5. chip identity
    std::uint32_t idRev = 0;      // register 0x000
    std::uint32_t fpgaRev = 0;    // register 0x004; 0 on the production chip

    // 6. resources
    std::uint64_t ioPortStart = 0;
    std::uint32_t ioPortLength = 0;
    std::uint64_t registerStart = 0;
    std::uint32_t registerLength = 0;
    // Each window of device memory is reached through NDIS's register calls at the address of
    // its mapping (0 while unmapped).
    kern::ndis::IoAddress registersAddress = 0;  // the register window
    std::uint64_t msixTableStart = 0;
    std::uint32_t msixTableLength = 0;
    kern::ndis::IoAddress msixTableAddress = 0;
    std::uint64_t pendingBitStart = 0;
    std::uint32_t pendingBitLength = 0;
    kern::ndis::IoAddress pendingBitsAddress = 0;
    std::uint32_t interruptLevel = 0;
    std::uint32_t interruptVector = 0;
    bool hasLineInterrupt = false;
    bool hasMessageInterrupt = false;
    const std::uint8_t* pmCapability = nullptr;  // inside configSpace; null without one
    std::uint32_t activeProcessors = 0;
    std::uint64_t activeProcessorMask = 0;

    // 7. keyword values and what is derived from them
    Keywords kw{};
    std::uint32_t wakePatternSlots = kWakeSlots;
    std::uint32_t txFifoSizeCode = 0;
    std::uint32_t rxFifoSizeCode = 0;
    std::uint32_t rxRefillThreshold = 0;
    std::uint32_t wakeCapabilities = 0;        // the wake capability word W
    std::uint32_t configuredTxOffload = 0;     // T
    std::uint32_t configuredRxOffload = 0;     // R
    std::uint32_t currentTxOffload = 0;
    std::uint32_t currentRxOffload = 0;
    bool testRssKeyPresent = false;

    // 8. addresses and filters
    std::array<std::uint8_t, 6> permanentAddress{};
    std::array<std::uint8_t, 6> currentAddress{};
    std::uint32_t packetFilter = 0;
    std::array<std::uint32_t, kMulticastHashWords> multicastHash{};

    // 9. PHY and link state
    std::uint32_t phyId = 0;  // the OUI bits of registers 2 and 3 (0x800F: the maker's)
    std::uint8_t phyModel = 0;
    std::uint8_t phyRevision = 0;
    std::uint16_t phyMmd806D = 0;
    std::uint32_t phyAddressInUse = 0;  // the adapter's PHY address (from `PHYAddress` or found)
    std::uint8_t phyAsleep = 0;
    std::uint8_t phyLinkResolved1000 = 0;  // maker PHY model 14
    kern::KernelMutex mdioMutex;           // every PHY access
    kern::KernelMutex linkSequenceMutex;   // taken before the MDIO mutex by link sequences
    std::uint32_t phyPage = 0;             // last value written to PHY register 31
    // The link: speed code (kSpeed...) and duplex (kDuplex...). A forced mode sets them at PHY
    // bring-up, the resolution after negotiation sets them once the link is up; both are one
    // link, so the forced names are the same fields.
    std::uint32_t linkSpeed = 0;
    std::uint32_t linkDuplex = 0;
    std::uint32_t& forcedSpeed = linkSpeed;
    std::uint32_t& forcedDuplex = linkDuplex;
    std::uint8_t txPause = 0;
    std::uint8_t rxPause = 0;
    std::uint32_t eeeInUse = 0;
    std::uint32_t lastMediaState = kMediaUnknown;

    // 10. link counters
    std::uint32_t linkCounter = 0;
    std::uint32_t resetCounter = 0;
    std::uint32_t eeeInhibitCountdown = 0;
    std::uint8_t pendingLinkMode = 0;
    std::uint8_t pendingLinkSeconds = 0;

    // 11. configuration words of the EEPROM or OTP image
    std::uint16_t nvmWordA = 0;
    std::uint16_t nvmWordB = 0;

    // 12. power and wake
    std::uint32_t wakeFilterCount = 0;  // wake-frame slots in use
    std::array<std::uint32_t, kWakeSlots> wakeFilterRegisters{};     // command word of slot i
    std::array<std::uint32_t, 4 * kWakeSlots> wakePatternMasks{};  // four mask words a slot
    std::uint32_t powerTransition = 0;
    PmParameters supportedPm{};
    void* wakeStorage = nullptr;      // 'WolM'
    std::uint32_t wakeStorageSize = 0;
    void* spareWakeMask = nullptr;
    void* spareWakePattern = nullptr;
    void* wakePacket = nullptr;       // 'Wpkt': the wake reason with the wake frame
    std::uint32_t wakePacketSize = 0;
    PowerRecords power;

    // 13. offload, RSS and VMQ
    std::uint32_t offloadConfiguration = 0;
    OffloadRecord hardwareOffload{};
    OffloadRecord currentOffload{};
    ReceiveFilterCapabilities hardwareReceiveFilters{};
    ReceiveFilterCapabilities currentReceiveFilters{};
    std::uint32_t rssFlags = 0;
    std::array<FilterSlot, kFilterSlots> filters{};
    std::uint64_t macFilterMask = 0;  // bit k: slot k, 0 to 32
    std::uint32_t macFilterCount = 1;
    std::uint32_t priorityFilterMask = 0;
    std::uint32_t priorityFilterCount = 0;
    OidRecords oid;  // what the OID requests keep

    // 14. OID dispatch
    kern::SpinLock lock;  // the adapter spin lock
    void* pendingOid = nullptr;
    std::array<kern::ndis::Oid, kMaxSupportedOids> supportedOidList{};
    kern::ndis::Oid* supportedOids = nullptr;
    std::uint32_t supportedOidsLength = 0;  // bytes
    std::uint32_t currentLookahead = 0;
    lan_driver::OwnedOidList restartOids;  // 'Soid': the one copy handed to a restart

    // 15. queues and DMA
    std::array<TxQueue*, 1> txQueues{};
    std::uint32_t txQueueCount = 0;
    std::array<RxQueue*, kMaxRxQueues> rxQueues{};
    std::uint32_t rxQueueCount = 0;
    std::uint32_t rxChannelMask = 0;
    NdisHandle dmaHandle = nullptr;
    std::uint32_t sgListSize = 0;
    std::uint32_t dmaAlignment = 0;
    std::uint32_t descriptorStride = 16;
    std::atomic<std::int32_t> sendsOutstanding{0};  // net buffers submitted, not yet completed

    // Interrupts: registration and the per-message arrays.
    NdisHandle interruptHandle = nullptr;
    std::uint32_t messageInterrupts = 0;  // 1 when NDIS connected messages
    void* messageInfo = nullptr;          // 'MsiR' copy of the message table
    std::uint32_t messageInfoSize = 0;
    std::uint32_t messageCount = 0;
    void* messageArrays = nullptr;        // 'MMIM'
    std::uint32_t messageArraysSize = 0;
    std::uint32_t* messageSourceMask = nullptr;
    std::uint32_t* messageVector = nullptr;
    std::uint8_t* messageInUse = nullptr;
    std::uint8_t* messageResume = nullptr;
    std::uint8_t* messageIsrMustMask = nullptr;
    std::uint64_t* messageHandler = nullptr;
    std::uint64_t* messageHandlerContext = nullptr;
    std::uint32_t vectorsInUse = 0;  // 8 bits
    std::uint32_t vectorsAssigned = 0;
    std::uint32_t defaultMessage = 0;
    std::uint32_t defaultVector = 0;
    std::uint8_t lineResume = 0;  // the line interrupt's resume byte

    // 16. work items
    WorkItemRecord resetWork;
    WorkItemRecord linkWatchdogWork;
    NdisHandle deferredOidWork = nullptr;

    // 17. statistics
    StatisticsTotals stats;

    // 19. saved MSI-X table window and the configuration space copy
    std::array<std::uint8_t, kMsixWindowSize> savedMsixTable{};
    std::array<std::uint8_t, kConfigSpaceSize> configSpace{};

    // Flags word access: interlocked, see above. Each answers the word as it was before.
    std::uint32_t setFlags(std::uint32_t bits) { return flags.fetch_or(bits); }
    std::uint32_t clearFlags(std::uint32_t bits) { return flags.fetch_and(~bits); }
    bool anyFlag(std::uint32_t bits) const { return (flags.load() & bits) != 0; }
};

// ---- the add-device context: one per device, from MpAddDevice to MpRemoveDevice

struct AddDeviceContext {
    NdisHandle adapterHandle;
    // The requirements list the filter built and handed to the system, which frees it once it has
    // read it: kept only to tell that the multiplied list was built for this device.
    void* rebuiltList;
};

// ---- driver-wide state

struct DriverState {
    ListEntry adapters;       // every adapter context, from AllocateAdapter to FreeAdapter
    kern::SpinLock adaptersLock;
    std::uint32_t adapterCount = 0;
    NdisHandle driverHandle = nullptr;
    // The control device finds an adapter's slot, tests that it is not halting and takes its
    // reference under this lock; halt marks the adapter halting under it. So no command starts
    // on an adapter whose halt has begun, and the halt's wait sees every command that did.
    kern::SpinLock controlLock;
    // Machine-wide parameters.
    std::uint32_t disableMsiMsix = 0;
    std::uint32_t setMsixAffinity = 1;
    std::uint32_t addMsixResources = 1;
};

DriverState& driverState();

}  // namespace qe1677
