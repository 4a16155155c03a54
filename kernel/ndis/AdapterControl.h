#pragma once
// NDIS's side towards the rest of the system: what the protocols and the system ask of an
// adapter (OID requests, pause and restart, reset), and what NDIS recorded of it (status
// indications, error log entries). The plug and play manager drives the adapter's life through
// the driver object; tests drive the rest here and read the records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Device.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/usb/DeviceTree.h"

namespace kern::ndis {

enum class AdapterState : std::uint8_t { Halted, Initializing, Paused, Restarting, Running, Pausing };

// Every adapter NDIS has, whatever its state, in the order their devices were added: what the
// system's protocols (the IP stand-in) bind to.
std::vector<NdisHandle> allAdapters();
const DeviceObject& adapterPhysicalDevice(NdisHandle adapterHandle);
// The current MAC address the miniport gave in its general attributes; none before it did, or
// when it is not 6 bytes long.
std::optional<std::array<std::uint8_t, 6>> adapterCurrentAddress(NdisHandle adapterHandle);

// The adapter NDIS made for the physical device object; null when none.
NdisHandle adapterOf(const DeviceObject& physicalDevice);
// The miniport's adapter context of an adapter (from its registration attributes).
NdisHandle adapterContext(NdisHandle adapterHandle);
AdapterState adapterState(NdisHandle adapterHandle);

// Pauses a running adapter, or restarts a paused one, waiting for a completion the miniport
// owes. Restart passes the restart attributes NDIS builds from the general attributes.
NdisStatus pauseAdapter(NdisHandle adapterHandle);
NdisStatus restartAdapter(NdisHandle adapterHandle);
// The restart attributes' general record as the miniport left it at the last restart.
std::optional<RestartGeneralAttributes> lastRestartAttributes(NdisHandle adapterHandle);

// Tells the miniport of a device event (its device PnP event handler), as the system does for
// a power profile change; `information` is the event's buffer. A surprise removal comes through
// the plug and play manager instead.
void deviceEvent(NdisHandle adapterHandle, DevicePnpEvent event,
                 const std::vector<std::uint8_t>& information);

// Sends one OID request to the miniport and waits for it: the status it answered, or the one it
// completed a pending request with. Requests from several contexts queue: one at a time reaches
// the miniport, in the order they came. When the request's timeout (seconds, 0: none) passes
// first, NDIS asks the miniport to cancel it and waits on for its completion. Once the adapter's
// removal has begun, a request that has not reached the miniport ends with status::kClosing.
NdisStatus oidRequest(NdisHandle adapterHandle, OidRequest& request);

struct ResetResult {
    NdisStatus status = 0;
    bool addressingReset = false;
};
// Asks the miniport to reset and waits for it to complete.
ResetResult resetAdapter(NdisHandle adapterHandle);

// How many resets the miniport asked NDIS for, and the results of those NDIS carried out (asked
// for, or after a check for hang that found the adapter hung). NDIS asks a miniport with a
// check-for-hang handler every CheckForHangTimeInSeconds of its registration attributes (0: 2 s)
// while the adapter runs awake; an answer of true brings the reset handler. hangsReported counts
// those answers.
int resetRequests(NdisHandle adapterHandle);
int hangsReported(NdisHandle adapterHandle);
std::vector<ResetResult> requestedResetResults(NdisHandle adapterHandle);

// Sends `count` frames of `length` bytes (bytes 0, 1, 2, ... of a counter) through the miniport,
// one list each, from a binding of its own, and answers the statuses it completed them with, in
// order.
std::vector<NdisStatus> sendFrames(NdisHandle adapterHandle, int count, std::uint32_t length);

// The receive throttle NDIS gives the adapter's interrupt DPCs: the most lists a run may
// indicate (kIndicateAllNbls: no limit, the default). A DPC that says more are pending runs again.
void setReceiveThrottle(NdisHandle adapterHandle, std::uint32_t maxNblsToIndicate);
// Whether scatter-gather lists of the adapter reach its process handler later, from a DPC,
// instead of before allocateNetBufferSgList returns (the default).
void setScatterGatherAsynchronous(NdisHandle adapterHandle, bool asynchronous);

// The adapter's register accesses through NDIS's register calls (each with its offset in its
// window), recorded from the call that turns recording on (which starts a new record); and how
// many times NDIS ran its interrupt service routine. For benchmarks that count what a driver does.
struct RegisterAccess {
    std::uint32_t offset = 0;
    bool write = false;
    std::uint32_t value = 0;
};
void recordRegisterAccesses(NdisHandle adapterHandle, bool on);
std::vector<RegisterAccess> registerAccesses(NdisHandle adapterHandle);
std::uint64_t interruptsServiced(NdisHandle adapterHandle);

// A status indication as NDIS received it.
struct Indication {
    NdisStatus statusCode = 0;
    PortNumber portNumber = 0;
    void* requestId = nullptr;
    std::vector<std::uint8_t> buffer;  // a copy of the status buffer
};
std::vector<Indication> statusIndications(NdisHandle adapterHandle);

// An error log entry; `adapter` names the adapter it was written for ("adapter 1", ...).
struct ErrorLogEntry {
    std::string adapter;
    std::uint32_t errorCode = 0;
    std::vector<std::uint32_t> values;
    friend bool operator==(const ErrorLogEntry&, const ErrorLogEntry&) = default;
};
std::vector<ErrorLogEntry> errorLog();

// Power. The adapter's device takes IRP_MJ_POWER: a system state becomes a device state request
// NDIS sends down its own stack (D0 while working, D3 otherwise). Going to low power, NDIS tells
// the protocols, pauses the adapter (unless the miniport registered no pause on suspend), sends a
// wait-wake request to the bus when a protocol enabled wake-up (OID_PNP_ENABLE_WAKE_UP with events,
// or OID_PM_PARAMETERS with wake packets or wake-up flags), sends OID_PNP_SET_POWER, and passes
// the request down; back to D0 it passes the request down first, cancels its wait-wake, sends
// OID_PNP_SET_POWER and restarts the adapter. A wake (the bus completing the wait-wake request,
// kern::pmeReachedHost) brings the device back to D0. What protocols send from the start of the
// way down to the end of the way back is held and goes down then, in order; a removal meanwhile
// completes it with status::kPaused.
DevicePowerState devicePower(NdisHandle adapterHandle);
// How many times the adapter's device woke the machine.
int wakeCount(NdisHandle adapterHandle);

// Selective suspend. It is on for an adapter whose miniport registered the selective suspend
// handlers, said so in its PM capabilities (flag 0x2) and whose driver key has *SelectiveSuspend
// 1 (a string or a number; absent: off). After *SSIdleTimeout seconds (absent or 0: 10) without
// a send or a receive NDIS calls the idle notification handler; a miniport that confirms gets
// OID_PM_PARAMETERS (the protocols' record, or an empty revision 2 one, with wake-up flag 0x10
// added) and then the confirmed device state, armed for wake. A wake or a send brings it back to
// D0 (the send is held until then); then the cancel handler, whose completion ends the cycle:
// OID_PM_PARAMETERS with the protocols' record again, and the idle time counts anew. A
// notification the miniport does not pend is asked again after another idle time. The calls
// below drive it by hand: notify (the handler's status) and cancel (bringing the device back to
// D0 first when the miniport had confirmed, and waiting for it to complete).
NdisStatus notifyIdle(NdisHandle adapterHandle, bool forceIdle);
void cancelIdle(NdisHandle adapterHandle);

// Forgets every driver, adapter and record: a new machine.
void resetNdis();

}  // namespace kern::ndis
