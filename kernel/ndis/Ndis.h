#pragma once
// The NDIS stand-in: what a miniport driver calls. The basics live here: status values, object
// headers, handles and the version; memory, the error log, configuration, and the
// synchronisation and deferred-work calls. Miniport.h holds registration and the adapter's life,
// Dma.h buffers and DMA, Hardware.h registers, bus data and interrupts.
//
// Every structure a miniport hands in starts with an object header (type, revision, size). NDIS
// checks it against the version the machine runs ([machine] ndis_version): a type that does not
// fit the call, a revision that version does not know, or a size below that revision's is
// refused as NDIS refuses it. Handles are checked too: a call with a handle NDIS never gave out,
// or one already freed, stops the machine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Event.h"
#include "kernel/Locks.h"
#include "kernel/Pool.h"
#include "kernel/Status.h"

namespace kern::ndis {

using NdisStatus = std::int32_t;
// An opaque handle: a driver, an adapter, a timer, a work item, a pool, ... as NDIS gave it out.
using NdisHandle = void*;

namespace status {
constexpr NdisStatus kSuccess = 0;
constexpr NdisStatus kPending = 0x00000103;
constexpr NdisStatus kNotAccepted = 0x00010003;
constexpr NdisStatus kHardErrors = static_cast<NdisStatus>(0x80010004);
constexpr NdisStatus kIndicationRequired = 0x40230001;
constexpr NdisStatus kMediaConnect = 0x4001000B;
constexpr NdisStatus kMediaDisconnect = 0x4001000C;
constexpr NdisStatus kLinkState = 0x40010017;
constexpr NdisStatus kFailure = static_cast<NdisStatus>(0xC0000001);
constexpr NdisStatus kInvalidParameter = static_cast<NdisStatus>(0xC000000D);
constexpr NdisStatus kResources = static_cast<NdisStatus>(0xC000009A);
constexpr NdisStatus kNotSupported = static_cast<NdisStatus>(0xC00000BB);
constexpr NdisStatus kClosing = static_cast<NdisStatus>(0xC0010002);
constexpr NdisStatus kBadVersion = static_cast<NdisStatus>(0xC0010004);
constexpr NdisStatus kBadCharacteristics = static_cast<NdisStatus>(0xC0010005);
constexpr NdisStatus kAdapterNotFound = static_cast<NdisStatus>(0xC0010006);
constexpr NdisStatus kMulticastFull = static_cast<NdisStatus>(0xC0010009);
constexpr NdisStatus kRequestAborted = static_cast<NdisStatus>(0xC001000C);
constexpr NdisStatus kResetInProgress = static_cast<NdisStatus>(0xC001000D);
constexpr NdisStatus kAdapterNotReady = static_cast<NdisStatus>(0xC0010011);
constexpr NdisStatus kInvalidLength = static_cast<NdisStatus>(0xC0010014);
constexpr NdisStatus kInvalidData = static_cast<NdisStatus>(0xC0010015);
constexpr NdisStatus kBufferTooShort = static_cast<NdisStatus>(0xC0010016);
constexpr NdisStatus kInvalidOid = static_cast<NdisStatus>(0xC0010017);
constexpr NdisStatus kAdapterRemoved = static_cast<NdisStatus>(0xC0010018);
constexpr NdisStatus kResourceConflict = static_cast<NdisStatus>(0xC001001E);
constexpr NdisStatus kPaused = static_cast<NdisStatus>(0xC023002A);
}  // namespace status

// ---- object headers

struct ObjectHeader {
    std::uint8_t type = 0;
    std::uint8_t revision = 0;
    std::uint16_t size = 0;
};

namespace object_type {
constexpr std::uint8_t kDefault = 0x80;
constexpr std::uint8_t kMiniportInitParameters = 0x81;
constexpr std::uint8_t kSgDmaDescription = 0x83;
constexpr std::uint8_t kMiniportInterrupt = 0x84;
constexpr std::uint8_t kDeviceObjectAttributes = 0x85;
constexpr std::uint8_t kRssCapabilities = 0x88;
constexpr std::uint8_t kMiniportDriverCharacteristics = 0x8A;
constexpr std::uint8_t kMiniportPnpCharacteristics = 0x92;
constexpr std::uint8_t kOidRequest = 0x96;
constexpr std::uint8_t kTimerCharacteristics = 0x97;
constexpr std::uint8_t kStatusIndication = 0x98;
constexpr std::uint8_t kRestartGeneralAttributes = 0x9D;
constexpr std::uint8_t kMiniportAdapterRegistrationAttributes = 0x9E;
constexpr std::uint8_t kMiniportAdapterGeneralAttributes = 0x9F;
constexpr std::uint8_t kMiniportAdapterOffloadAttributes = 0xA0;
constexpr std::uint8_t kMiniportAddDeviceRegistrationAttributes = 0xA4;
constexpr std::uint8_t kOffload = 0xA7;
constexpr std::uint8_t kOffloadEncapsulation = 0xA8;
constexpr std::uint8_t kConfigurationObject = 0xA9;
constexpr std::uint8_t kMiniportAdapterHardwareAssistAttributes = 0xAF;
constexpr std::uint8_t kMiniportSsCharacteristics = 0xB4;
}  // namespace object_type

// ---- version

constexpr std::uint32_t kNdisVersion60 = 0x00060000;
constexpr std::uint32_t kNdisVersion620 = 0x00060014;
constexpr std::uint32_t kNdisVersion630 = 0x0006001E;
// The version the machine runs: major << 16 | minor.
std::uint32_t getVersion();

// ---- memory

enum class PoolPriority : std::uint32_t { Low = 0, Normal = 16, High = 32 };

// Non-paged memory under `tag`, charged to `handle` (a driver or adapter handle); null when the
// pool has none. Memory an adapter handle holds must be freed by the time the adapter is removed.
void* allocateMemoryWithTagPriority(NdisHandle handle, std::uint32_t length, PoolTag tag,
                                    PoolPriority priority);
void freeMemory(void* memory);

// ---- error log

// NDIS error codes the system supplies the texts of.
namespace error_code {
constexpr std::uint32_t kResourceConflict = 0xC0001388;
constexpr std::uint32_t kOutOfResources = 0xC0001389;
constexpr std::uint32_t kHardwareFailure = 0xC000138A;
constexpr std::uint32_t kAdapterNotFound = 0xC000138B;
constexpr std::uint32_t kInterruptConnect = 0xC000138C;
constexpr std::uint32_t kTimeout = 0x8000138F;
constexpr std::uint32_t kNetworkAddress = 0xC0001390;
}  // namespace error_code

// The most values one entry carries: they travel in one I/O error log packet of at most 240
// bytes, 48 of which are the packet's fixed part.
inline constexpr std::size_t kMaxErrorLogValues = (240 - 48) / 4;

// One entry: an error code (a message id of the driver or an NDIS error code) and its values.
// An entry with more than kMaxErrorLogValues values is refused (nothing is written).
void writeErrorLogEntry(NdisHandle adapterHandle, std::uint32_t errorCode,
                        const std::vector<std::uint32_t>& values);

// ---- configuration (the adapter's driver key)

struct ConfigurationObject {
    ObjectHeader header;  // kConfigurationObject, revision 1, size >= 20
    NdisHandle ndisHandle = nullptr;  // the adapter handle
    std::uint32_t flags = 0;
};

enum class ParameterType : std::uint32_t {
    Integer = 0,
    HexInteger = 1,
    String = 2,
    MultiString = 3,
    Binary = 4,
};

// A value read: an integer, a string (UTF-16 on the machine; here its text), or bytes.
struct ConfigurationParameter {
    ParameterType type = ParameterType::Integer;
    std::uint32_t integer = 0;
    std::string string;
    std::vector<std::uint8_t> binary;
};

// Opens the adapter's driver key; the handle is closed with closeConfiguration.
NdisStatus openConfigurationEx(const ConfigurationObject* object, NdisHandle* configurationHandle);
void closeConfiguration(NdisHandle configurationHandle);
// Reads `keyword` as `type`:
//   Integer, HexInteger: a REG_DWORD as it is; a REG_SZ as a number in the type's base (decimal,
//     or hexadecimal without a prefix), read as far as digits go; a string without a digit fails.
//   String, MultiString: a REG_SZ (or REG_MULTI_SZ) as text.
//   Binary: a REG_BINARY's bytes.
// status::kFailure when the value is missing or of a type that cannot be read as asked. The
// parameter stays valid until the configuration handle is closed.
void readConfiguration(NdisStatus* result, ConfigurationParameter** parameter,
                       NdisHandle configurationHandle, std::string_view keyword,
                       ParameterType type);
// The "NetworkAddress" value: 12 hexadecimal digits (separators '-' ignored) as 6 bytes.
// status::kFailure when it is missing or not an address.
void readNetworkAddress(NdisStatus* result, std::vector<std::uint8_t>* address,
                        NdisHandle configurationHandle);

// ---- synchronisation and deferred work

// Spin locks and mutexes are the kernel's (kernel/Locks.h); an NDIS spin lock is one.
using SpinLock = kern::SpinLock;
using Event = kern::Event;

// Sleeps `microseconds` of virtual time at PASSIVE level (a bug check at DISPATCH level).
void mSleep(std::uint32_t microseconds);
// Waits for the event at most `milliseconds` (0: without a time-out); true when it was set.
bool waitEvent(Event& event, std::uint32_t milliseconds);

struct TimerCharacteristics {
    ObjectHeader header;  // kTimerCharacteristics, revision 1, size >= 24
    PoolTag allocationTag = 0;
    void (*timerFunction)(void* systemSpecific1, void* functionContext, void* systemSpecific2,
                          void* systemSpecific3) = nullptr;
    void* functionContext = nullptr;
};

NdisStatus allocateTimerObject(NdisHandle handle, const TimerCharacteristics* characteristics,
                               NdisHandle* timerObject);
// `dueTime` in 100 ns units: negative is relative to now, positive an absolute virtual time.
// `periodMs` 0: once. True when the timer was set already.
bool setTimerObject(NdisHandle timerObject, std::int64_t dueTime, std::uint32_t periodMs,
                    void* functionContext);
// True when the timer was set and is no longer; a callback already due runs all the same.
bool cancelTimerObject(NdisHandle timerObject);
// Cancels the timer and, at PASSIVE level, waits for a callback already due to end.
void freeTimerObject(NdisHandle timerObject);

using IoWorkItemRoutine = void (*)(void* workItemContext, NdisHandle workItem);
// A work item of an adapter or driver handle; null when the pool has none.
NdisHandle allocateIoWorkItem(NdisHandle handle);
void queueIoWorkItem(NdisHandle workItem, IoWorkItemRoutine routine, void* context);
// Freeing a work item that is queued is a bug check; from its own routine it is allowed.
void freeIoWorkItem(NdisHandle workItem);

// Processors the machine has active ([machine] processors) and their affinity mask.
std::uint32_t activeProcessorCount(std::uint64_t* activeProcessors);

}  // namespace kern::ndis
