#pragma once
// A small miniport for testing the NDIS stand-in (not a product driver). It registers with NDIS,
// brings an adapter up with the attributes a plain Ethernet adapter gives, keeps a periodic
// watchdog timer that queues a work item, answers a few OIDs (one of them later, from a timer),
// pauses and resets through work items, and can be told to break a rule, so the verifier's checks
// can be seen firing. It notes each handler NDIS calls, in order.
//
// One device at a time; a fake bus (FakeBus.h) gives it its physical device object.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Device.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Miniport.h"

namespace testmp {

constexpr char kService[] = "TestMiniport";
constexpr kern::PoolTag kAdapterTag = kern::poolTag("TAdp");
constexpr kern::PoolTag kTimerTag = kern::poolTag("TTmr");
constexpr kern::PoolTag kAddDeviceTag = kern::poolTag("TAdd");
constexpr kern::PoolTag kReceiveTag = kern::poolTag("TRcv");

// OIDs it answers.
constexpr kern::ndis::Oid kOidAnswered = 0x00010106;  // current lookahead: answered at once
constexpr kern::ndis::Oid kOidLater = 0x00010202;     // answered 5 ms later, from a timer
constexpr kern::ndis::Oid kOidNever = 0x00010203;     // held until NDIS cancels it
constexpr kern::ndis::Oid kOidPacketFilter = 0x0001010E;  // noted in packetFilters

// How the miniport completes the lists it is sent.
enum class SendCompletion {
    AtOnce,        // in its send handler
    Later,         // 5 ms later, from a timer (at DISPATCH level)
    Twice,         // at once, and then once more
    WrongLevelFlag,  // at once, but claiming DISPATCH level
    OtherAdapter,    // at once, but to the adapter initialised last
};

// What the next adapter does; set before the device starts.
struct Script {
    std::uint8_t minorNdisVersion = 30;
    kern::ndis::ObjectHeader characteristicsHeader{0x8A, 2, 0x98};
    kern::ndis::ObjectHeader registrationHeader{0x9E, 2, 0x20};
    kern::ndis::ObjectHeader generalHeader{0x9F, 2, 0xE0};
    bool pauseLater = false;       // the pause completes from a work item
    bool powerLater = false;       // OID_PNP_SET_POWER completes 5 ms later, from a timer
    bool resetLater = true;        // the reset completes from a work item after 10 ms
    bool indicateLinkOnRestart = true;
    SendCompletion sendCompletion = SendCompletion::AtOnce;
    // A check-for-hang handler, asked every `checkForHangSeconds` (0: NDIS's default); it says
    // the adapter hangs while `hangs` is set.
    bool checkForHang = false;
    std::uint32_t checkForHangSeconds = 0;
    bool hangs = false;
    // Power: the registration's no-pause-on-suspend flag; selective suspend handlers, which
    // confirm D2 from a work item and complete a cancel from another.
    bool noPauseOnSuspend = false;
    bool selectiveSuspend = false;   // also said in its PM capabilities
    kern::ndis::NdisStatus idleStatus = 0x103;  // what the idle handler answers (pending: it confirms)
    // How many more runs the interrupt DPC asks for (more lists pending) before it is done.
    int dpcMoreRuns = 0;
    // Rule breaking, for the verifier.
    bool leakTimerAtHalt = false;
    bool holdSpinLockInOid = false;
    bool completeOidTwice = false;  // kOidLater's timer completes it twice
    bool sleepInTimer = false;
    // On a PCI device: map the 8 KB register window and connect the interrupt (message-signalled
    // when `messages`), noting "isr", "dpc" (or "isr m<N>", "dpc m<N>") as they run.
    bool useHardware = false;
    bool messages = false;
    bool readOutsideMapping = false;  // one register read past the window, in InitializeEx
    // Runs for each net buffer sent, with its bytes, after it is noted: a peer on the wire.
    std::function<void(const std::vector<std::uint8_t>&)> onSend;
    // Runs at the end of InitializeEx (before it returns its status), with the adapter handle.
    std::function<kern::ndis::NdisStatus(kern::ndis::NdisHandle)> onInitialize;
};

struct State {
    Script script;
    std::vector<std::string> calls;  // "initialize", "halt 3", ...
    kern::ndis::NdisHandle driverHandle = nullptr;
    kern::ndis::NdisHandle adapterHandle = nullptr;
    int watchdogTicks = 0;
    std::vector<std::int64_t> workItemTimesMs;  // when the watchdog's work item ran
    std::uint32_t idRegister = 0;  // register 0x000, read at initialisation
    kern::ndis::InterruptType interruptType = kern::ndis::InterruptType::LineBased;
    std::uint32_t messageCount = 0;
    std::vector<kern::Irql> interruptLevels;  // of each ISR and DPC, in order
    // Each net buffer sent, as the miniport read it, with its list's out-of-band information.
    struct Sent {
        std::vector<std::uint8_t> bytes;
        std::uintptr_t checksum = 0;
        std::uintptr_t vlan = 0;
        std::uint32_t sendFlags = 0;
    };
    std::vector<Sent> sent;
    std::vector<std::uint32_t> throttles;  // the most lists each DPC run was given
    int receivesReturned = 0;  // lists that came back through the return handler
    std::uint32_t returnFlags = 0;  // of the last return
    std::vector<void*> cancelIds;   // what the cancel-send handler was asked for
    bool oidsOverlapped = false;  // a request came while another was held
    std::vector<std::uint32_t> packetFilters;  // each OID_GEN_CURRENT_PACKET_FILTER set, in order
};

// Indicates each frame as a list of its own, in one call from a context of `from` (a DPC: at
// DISPATCH level), always with the dispatch-level flag added to `receiveFlags`; lists indicated
// with the resources flag are freed when the call returns, the others when they come back.
void indicateReceives(const std::vector<std::vector<std::uint8_t>>& frames, std::uint32_t receiveFlags,
                      kern::ContextKind from = kern::ContextKind::Dpc);
// Indicates a status from a DPC.
void indicateStatus(kern::ndis::NdisStatus code, std::vector<std::uint8_t> buffer);

State& state();
// A fresh state: a new test.
void reset();

// The driver's entry point, for loadDriver or the machine's driver images.
kern::NtStatus driverEntry(kern::DriverObject& driver, std::string_view registryPath);

}  // namespace testmp
