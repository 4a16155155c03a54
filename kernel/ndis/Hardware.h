#pragma once
// What a miniport of a PCI device calls to reach its hardware: the resource requirements it
// filters, its register windows, configuration space, interrupts and DMA alignment.
//
// Registers are reached through addresses NDIS gives out for a mapping (mapIoSpace) and the
// register calls below, never through a pointer: each access goes into the device model. An
// access that falls outside every live mapping stops the machine (the verifier's check).

#include <cstdint>
#include <vector>

#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/pci/PciBus.h"

namespace kern::ndis {

// ---- resource requirements as the filter handler sees them (the system's layout, x64)

struct IoResourceDescriptor {
    std::uint8_t option = 0;
    std::uint8_t type = 0;  // 1 port, 2 interrupt, 3 memory
    std::uint8_t shareDisposition = 0;
    std::uint8_t spare1 = 0;
    std::uint16_t flags = 0;
    std::uint16_t spare2 = 0;
    union {
        struct {
            std::uint32_t length;
            std::uint32_t alignment;
            std::uint64_t minimumAddress;
            std::uint64_t maximumAddress;
        } memory;
        struct {
            std::uint32_t minimumVector;
            std::uint32_t maximumVector;
            std::uint16_t affinityPolicy;
            std::uint16_t group;
            std::uint32_t priorityPolicy;
            std::uint64_t targetedProcessors;
        } interrupt;
    } u{};
};
static_assert(sizeof(IoResourceDescriptor) == 32);

// A list: version, revision, count, then `count` descriptors.
struct IoResourceListHeader {
    std::uint16_t version = 1;
    std::uint16_t revision = 1;
    std::uint32_t count = 0;
};
static_assert(sizeof(IoResourceListHeader) == 8);

// The requirements: this header, then `alternativeLists` lists one after the other; `listSize`
// counts every byte.
struct IoResourceRequirementsHeader {
    std::uint32_t listSize = 0;
    std::uint32_t interfaceType = 0;
    std::uint32_t busNumber = 0;
    std::uint32_t slotNumber = 0;
    std::uint32_t reserved[3] = {};
    std::uint32_t alternativeLists = 0;
};
static_assert(sizeof(IoResourceRequirementsHeader) == 32);

constexpr PoolTag kResourceListTag = poolTag("IoRL");

// The bus's requirements as one pool allocation (kResourceListTag) in the layout above; null
// when the pool has none.
void* encodeRequirements(const ResourceRequirements& requirements);
// Back from the layout; false when the bytes do not hold a well-formed list.
bool decodeRequirements(const void* list, ResourceRequirements& requirements);

// ---- register windows

// An address NDIS gave out for a mapping, plus an offset into it.
using IoAddress = std::uint64_t;

// Maps [physicalAddress, + length) of the adapter's device; status::kResourceConflict when no
// device decodes it.
NdisStatus mapIoSpace(IoAddress* virtualAddress, NdisHandle adapterHandle,
                      std::uint64_t physicalAddress, std::uint32_t length);
void unmapIoSpace(NdisHandle adapterHandle, IoAddress virtualAddress, std::uint32_t length);

// 32-bit accesses; the address must be 4-byte aligned and inside a live mapping.
std::uint32_t readRegisterUlong(IoAddress address);
void writeRegisterUlong(IoAddress address, std::uint32_t value);

// ---- configuration space

constexpr std::uint32_t kPciWhichSpaceConfig = 0;

// Bytes read or written from `offset`; fewer than asked past the end, 0 for another space.
std::uint32_t getBusData(NdisHandle adapterHandle, std::uint32_t whichSpace, std::uint32_t offset,
                         void* buffer, std::uint32_t length);
std::uint32_t setBusData(NdisHandle adapterHandle, std::uint32_t whichSpace, std::uint32_t offset,
                         const void* buffer, std::uint32_t length);

// ---- interrupts

// The messages NDIS connected, in the system's layout (x64): 8 + 48 bytes per message.
struct IoInterruptMessageInfoEntry {
    std::uint64_t messageAddress = 0;
    std::uint64_t targetProcessorSet = 0;
    void* interruptObject = nullptr;
    std::uint32_t messageData = 0;
    std::uint32_t vector = 0;
    std::uint8_t irql = 0;
    std::uint32_t mode = 0;      // 0 level sensitive, 1 latched
    std::uint32_t polarity = 0;
};
static_assert(sizeof(IoInterruptMessageInfoEntry) == 48);

struct IoInterruptMessageInfo {
    std::uint8_t unifiedIrql = 0;
    std::uint32_t messageCount = 0;
    IoInterruptMessageInfoEntry messageInfo[1];
};
static_assert(offsetof(IoInterruptMessageInfo, messageInfo) == 8);

// What the interrupt DPCs get as their third argument: the most lists the run may indicate
// (kIndicateAllNbls: any number). A DPC that leaves more for later sets moreNblsPending, and NDIS
// runs it again.
struct ReceiveThrottleParameters {
    std::uint32_t maxNblsToIndicate = kIndicateAllNbls;
    bool moreNblsPending = false;
};

using InterruptIsr = bool (*)(NdisHandle interruptContext, bool* queueDefaultInterruptDpc,
                              std::uint32_t* targetProcessors);
using InterruptDpc = void (*)(NdisHandle interruptContext, void* dpcContext,
                              void* receiveThrottleParameters, void* reserved);
using InterruptControl = void (*)(NdisHandle interruptContext);
using MessageIsr = bool (*)(NdisHandle interruptContext, std::uint32_t messageId,
                            bool* queueDefaultInterruptDpc, std::uint32_t* targetProcessors);
using MessageDpc = void (*)(NdisHandle interruptContext, std::uint32_t messageId, void* dpcContext,
                            void* receiveThrottleParameters, void* reserved);
using MessageControl = void (*)(NdisHandle interruptContext, std::uint32_t messageId);

enum class InterruptType : std::uint32_t { LineBased = 1, MessageBased = 2 };

struct MiniportInterruptCharacteristics {
    ObjectHeader header;  // kMiniportInterrupt, revision 1, size >= 0x60
    InterruptIsr interruptHandler = nullptr;
    InterruptDpc interruptDpcHandler = nullptr;
    InterruptControl disableInterruptHandler = nullptr;
    InterruptControl enableInterruptHandler = nullptr;
    bool msiSupported = false;
    bool msiSyncWithAllMessages = false;
    MessageIsr messageInterruptHandler = nullptr;
    MessageDpc messageInterruptDpcHandler = nullptr;
    MessageControl disableMessageInterruptHandler = nullptr;
    MessageControl enableMessageInterruptHandler = nullptr;
    // Set by NDIS: what it connected, and for messages their table (NDIS's, valid until the
    // interrupt is deregistered).
    InterruptType interruptType = InterruptType::LineBased;
    IoInterruptMessageInfo* messageInfoTable = nullptr;
};

// Connects the adapter's interrupt: message-signalled when the miniport supports it and the
// device was given messages, else its line. Each interrupt runs the ISR in a context of its own at
// device level; when the ISR asks, the DPC follows in a DPC context (one per message).
// status::kResourceConflict when the device has no interrupt to connect.
NdisStatus registerInterruptEx(NdisHandle adapterHandle, NdisHandle interruptContext,
                               MiniportInterruptCharacteristics* characteristics,
                               NdisHandle* interruptHandle);
// Disconnects it; an ISR or DPC already queued still runs first.
void deregisterInterruptEx(NdisHandle interruptHandle);
// Runs `function` at device level, serialised with the interrupt's ISR.
bool synchronizeWithInterruptEx(NdisHandle interruptHandle, std::uint32_t messageId,
                                bool (*function)(void* context), void* context);

enum class MsixTableOperation : std::uint32_t { SetTableEntry = 0, MaskTableEntry = 1,
                                                UnmaskTableEntry = 2 };
struct MsixConfigParameters {
    ObjectHeader header;  // kDefault, revision 1, size >= 0x10
    MsixTableOperation configOperation = MsixTableOperation::SetTableEntry;
    std::uint32_t tableEntry = 0;
    std::uint32_t messageNumber = 0;
};
NdisStatus configMsixTableEntry(NdisHandle adapterHandle, const MsixConfigParameters* parameters);

// ---- DMA

// The alignment of the physical addresses of the memory NDIS gives the adapter for DMA.
std::uint32_t getDmaAlignment(NdisHandle adapterHandle);

}  // namespace kern::ndis
