// Resources, register windows, configuration space and interrupts of a PCI adapter.

#include <bit>
#include <cstring>
#include <map>
#include <memory>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/Deferred.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/NdisState.h"
#include "sim/Machine.h"

namespace kern::ndis {

// ---- requirements in the system's layout

void* encodeRequirements(const ResourceRequirements& requirements) {
    // The size is worked out first because everything goes into one block: the header, then for
    // each alternative a list header followed by its descriptors. Two alternatives with 3 and 2
    // requirements need the header, two list headers and five descriptors.
    std::size_t size = sizeof(IoResourceRequirementsHeader);
    for (const ResourceList& list : requirements.alternatives) {
        size += sizeof(IoResourceListHeader) + list.size() * sizeof(IoResourceDescriptor);
    }
    auto* bytes = static_cast<std::uint8_t*>(allocatePool(kResourceListTag, size));
    if (!bytes) return nullptr;
    std::memset(bytes, 0, size);
    IoResourceRequirementsHeader header;
    header.listSize = static_cast<std::uint32_t>(size);
    header.interfaceType = requirements.interfaceType;
    header.busNumber = requirements.busNumber;
    header.slotNumber = requirements.slotNumber;
    header.alternativeLists = static_cast<std::uint32_t>(requirements.alternatives.size());
    std::memcpy(bytes, &header, sizeof header);
    // Moves by the same steps the size was added up with, so it ends exactly at the end of the
    // block.
    std::size_t at = sizeof header;
    for (const ResourceList& list : requirements.alternatives) {
        IoResourceListHeader listHeader;
        listHeader.count = static_cast<std::uint32_t>(list.size());
        std::memcpy(bytes + at, &listHeader, sizeof listHeader);
        at += sizeof listHeader;
        for (const ResourceRequirement& r : list) {
            IoResourceDescriptor d;
            d.option = r.option;
            d.type = static_cast<std::uint8_t>(r.type);
            d.shareDisposition = r.shareDisposition;
            d.flags = r.flags;
            // The descriptor's union has one layout for interrupts and one used here for all other
            // types; decodeRequirements makes the same choice from the type, so the two must
            // change together.
            if (r.type == ResourceType::Interrupt) {
                d.u.interrupt = {r.minimumVector, r.maximumVector, r.affinityPolicy, r.group,
                                 r.priorityPolicy, r.targetedProcessors};
            } else {
                d.u.memory = {r.length, r.alignment, r.minimumAddress, r.maximumAddress};
            }
            std::memcpy(bytes + at, &d, sizeof d);
            at += sizeof d;
        }
    }
    return bytes;
}

bool decodeRequirements(const void* list, ResourceRequirements& requirements) {
    const auto* bytes = static_cast<const std::uint8_t*>(list);
    IoResourceRequirementsHeader header;
    std::memcpy(&header, bytes, sizeof header);
    // The size the list states is the bound for every later check, so it must at least cover the
    // header already read.
    if (header.listSize < sizeof header) return false;
    // From here on the caller's structure is overwritten. A later failure leaves it partly filled,
    // so it may be used only when the result is true.
    requirements = {};
    requirements.interfaceType = header.interfaceType;
    requirements.busNumber = header.busNumber;
    requirements.slotNumber = header.slotNumber;
    std::size_t at = sizeof header;
    for (std::uint32_t l = 0; l < header.alternativeLists; ++l) {
        IoResourceListHeader listHeader;
        if (at + sizeof listHeader > header.listSize) return false;
        std::memcpy(&listHeader, bytes + at, sizeof listHeader);
        at += sizeof listHeader;
        // Checks all of this list's descriptors at once, so the loop below can read without a
        // check of its own. The product is taken in std::size_t so that a large count does not
        // wrap at 32 bits where that type is wider.
        if (at + std::size_t{listHeader.count} * sizeof(IoResourceDescriptor) > header.listSize) {
            return false;
        }
        ResourceList& out = requirements.alternatives.emplace_back();
        for (std::uint32_t i = 0; i < listHeader.count; ++i) {
            IoResourceDescriptor d;
            std::memcpy(&d, bytes + at, sizeof d);
            at += sizeof d;
            ResourceRequirement r;
            r.type = static_cast<ResourceType>(d.type);
            r.option = d.option;
            r.shareDisposition = d.shareDisposition;
            r.flags = d.flags;
            // The type tells which part of the union was filled in; all types other than
            // interrupts are read as address ranges.
            if (r.type == ResourceType::Interrupt) {
                r.minimumVector = d.u.interrupt.minimumVector;
                r.maximumVector = d.u.interrupt.maximumVector;
                r.affinityPolicy = d.u.interrupt.affinityPolicy;
                r.group = d.u.interrupt.group;
                r.priorityPolicy = d.u.interrupt.priorityPolicy;
                r.targetedProcessors = d.u.interrupt.targetedProcessors;
            } else {
                r.length = d.u.memory.length;
                r.alignment = d.u.memory.alignment;
                r.minimumAddress = d.u.memory.minimumAddress;
                r.maximumAddress = d.u.memory.maximumAddress;
            }
            out.push_back(r);
        }
    }
    return true;
}

NtStatus assignAdapterResources(Adapter& adapter) {
    // An adapter that is not on PCI has nothing to assign, which counts as success.
    if (!adapter.pci) return kern::status::kSuccess;
    ResourceRequirements requirements = resourceRequirements(*adapter.pci);
    const MiniportDriver& driver = *adapter.driver;
    // The filter is optional. Without it the requirements go to the assignment as the device gave
    // them.
    if (driver.pnp && driver.pnp->miniportFilterResourceRequirementsHandler) {
        void* list = encodeRequirements(requirements);
        if (!list) return kern::status::kInsufficientResources;
        Irp* irp = allocateIrp(1);
        if (!irp) {
            // The list has not been handed to anyone yet, so it is freed here.
            freePool(list);
            return kern::status::kInsufficientResources;
        }
        // The list travels in the request's information field, where the miniport can change it or
        // put another in its place.
        irp->ioStatus = {kern::status::kSuccess, reinterpret_cast<std::uintptr_t>(list)};
        const NdisStatus result = callMiniport("MiniportFilterResourceRequirements", [&] {
            return driver.pnp->miniportFilterResourceRequirementsHandler(adapter.addDeviceContext,
                                                                         *irp);
        });
        // The list the request holds now is the one that counts (the miniport may have put its
        // own there, from its adapter's memory, and freed the old one); the system frees it once
        // it has read it, so the miniport's adapter no longer holds it.
        void* filtered = reinterpret_cast<void*>(irp->ioStatus.information);
        // The list's address was taken out above, since the request cannot be read once it is
        // freed.
        freeIrp(irp);
        const bool decoded = filtered && decodeRequirements(filtered, requirements);
        // The list is freed before either result is looked at, so a failing miniport or an
        // unreadable list does not leak it.
        freeMemory(filtered);
        // The miniport's own failure is reported ahead of a list that could not be decoded.
        if (!ntSuccess(result)) return result;
        if (!decoded) return kern::status::kInvalidParameter;
    }
    std::uint64_t active = 0;
    activeProcessorCount(&active);
    AssignedResources assigned;
    const NtStatus result = assignResources(*adapter.pci, requirements, active, assigned);
    // The adapter's resources change only on success; a failed assignment leaves them as they
    // were.
    if (ntSuccess(result)) adapter.translated = assigned.translated;
    return result;
}

void releaseAdapterResources(Adapter& adapter) {
    if (!adapter.pci) return;
    releaseResources(*adapter.pci);
    // The translated resources describe what has just been given back, so they may not outlive the
    // release.
    adapter.translated.clear();
}

// ---- register windows

namespace {

struct Mapping {
    Adapter* adapter;
    MappedRegisters registers;
};

constexpr IoAddress kFirstMapping = 0xFFFFC00000000000;
// Mappings start 4 GiB apart and a length has 32 bits, so no mapping reaches the next. The first
// base has its low 32 bits clear and so have all later ones, which lets the register calls find a
// base by masking the address.
constexpr IoAddress kMappingSpan = IoAddress{1} << 32;

struct Mappings {
    std::map<IoAddress, Mapping> byBase;
    // Only moves forward, also after an unmap or a reset, so an old address does not fall into a
    // newer mapping.
    IoAddress next = kFirstMapping;
};

Mappings& mappings() {
    // Created on first use and never destroyed, so it stays usable while other static objects are
    // torn down at exit.
    static Mappings& instance = *new Mappings;
    return instance;
}

const Mapping& mappingOf(IoAddress address, const char* call) {
    const auto& byBase = mappings().byBase;
    // This finds the first base above the address, so the mapping just before it is the only one
    // that can hold the address. If the result is already the first mapping, every base lies above
    // the address.
    auto it = byBase.upper_bound(address);
    if (it != byBase.begin()) {
        --it;
        const IoAddress offset = address - it->first;
        // All four bytes of the register must lie inside the mapping, not just the first.
        if (it->second.registers.contains(offset, 4)) return it->second;
    }
    bugCheck(std::string(call) + " at an address outside every register mapping");
}

}  // namespace

// Forgets the mappings without changing the adapters' counts of them.
void resetMappings() { mappings().byBase.clear(); }

NdisStatus mapIoSpace(IoAddress* virtualAddress, NdisHandle adapterHandle,
                      std::uint64_t physicalAddress, std::uint32_t length) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMMapIoSpace");
    *virtualAddress = 0;
    MappedRegisters registers;
    // Nothing is reserved or counted until the range has been mapped, so a refusal needs no
    // cleanup.
    if (!ntSuccess(kern::mapIoSpace(physicalAddress, length, registers))) {
        return status::kResourceConflict;
    }
    Mappings& all = mappings();
    const IoAddress base = all.next;
    all.next += kMappingSpan;
    // The adapter is kept with the registers so that unmapIoSpace can check ownership and the
    // register calls know where to record.
    all.byBase.emplace(base, Mapping{&adapter, registers});
    ++adapter.objects.mappings;
    *virtualAddress = base;
    return status::kSuccess;
}

void unmapIoSpace(NdisHandle adapterHandle, IoAddress virtualAddress, std::uint32_t length) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMUnmapIoSpace");
    auto& byBase = mappings().byBase;
    auto it = byBase.find(virtualAddress);
    // The base, the adapter and the full length must all match; a mapping cannot be released in
    // part or through another adapter.
    if (it == byBase.end() || it->second.adapter != &adapter ||
        it->second.registers.length() != length) {
        bugCheck("NdisMUnmapIoSpace of a range that is not one of the adapter's mappings");
    }
    byBase.erase(it);
    --adapter.objects.mappings;
}

std::uint32_t readRegisterUlong(IoAddress address) {
    const Mapping& mapping = mappingOf(address, "NdisReadRegisterUlong");
    // For address 0xFFFFC00100000010 the mask clears the low 32 bits, which gives the base
    // 0xFFFFC00100000000 and the offset 0x10.
    const IoAddress base = address & ~(kMappingSpan - 1);
    const auto offset = static_cast<std::uint32_t>(address - base);
    const std::uint32_t value = mapping.registers.read32(offset);
    // Recorded after the read, because the entry includes the value that came back.
    if (mapping.adapter->recordingRegisters) {
        mapping.adapter->registerAccesses.push_back({offset, false, value});
    }
    return value;
}

void writeRegisterUlong(IoAddress address, std::uint32_t value) {
    const Mapping& mapping = mappingOf(address, "NdisWriteRegisterUlong");
    const IoAddress base = address & ~(kMappingSpan - 1);
    const auto offset = static_cast<std::uint32_t>(address - base);
    // Recorded before the write is made, so this entry comes ahead of accesses the write itself
    // may set off.
    if (mapping.adapter->recordingRegisters) {
        mapping.adapter->registerAccesses.push_back({offset, true, value});
    }
    mapping.registers.write32(offset, value);
}

// ---- configuration space

std::uint32_t getBusData(NdisHandle adapterHandle, std::uint32_t whichSpace, std::uint32_t offset,
                         void* buffer, std::uint32_t length) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMGetBusData");
    // Zero is the number of bytes read: another space, or an adapter that is not on PCI, gives no
    // data and leaves the buffer alone.
    if (whichSpace != kPciWhichSpaceConfig || !adapter.pci) return 0;
    return readBusData(*adapter.pci, offset, {static_cast<std::uint8_t*>(buffer), length});
}

std::uint32_t setBusData(NdisHandle adapterHandle, std::uint32_t whichSpace, std::uint32_t offset,
                         const void* buffer, std::uint32_t length) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMSetBusData");
    // As with getBusData, zero says that nothing was transferred.
    if (whichSpace != kPciWhichSpaceConfig || !adapter.pci) return 0;
    return writeBusData(*adapter.pci, offset, {static_cast<const std::uint8_t*>(buffer), length});
}

// ---- interrupts

namespace {

constexpr PoolTag kInterruptTag = poolTag("NDin");

// Ties the miniport's interrupt handlers to the bus. In message mode arrived queues a context for
// each ISR, while in line mode the bus calls serviceLine directly; both queue a DPC when the
// miniport asks, and it ends in runDpc. The callbacks hold this object's address, so it may be
// deleted only after the interrupts are disconnected and idle is true.
class InterruptObject : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Interrupt;
    InterruptObject(Adapter& adapter, NdisHandle context,
                    const MiniportInterruptCharacteristics& handlers)
        : HandleObject(kKind), adapter(adapter), context(context), handlers(handlers) {}

    Adapter& adapter;
    NdisHandle context;
    MiniportInterruptCharacteristics handlers;
    // True only when message interrupts were really connected, not merely supported by the driver;
    // it decides which DPC handler runs.
    bool messages = false;
    std::vector<std::unique_ptr<kern::Dpc>> dpcs;  // one per message; one for a line
    // Shared with the miniport and freed at deregistration. It stays null for a line, and also
    // when its memory could not be had.
    IoInterruptMessageInfo* table = nullptr;
    // ISR contexts queued but not started yet.
    int isrsQueued = 0;

    // A message arrived (inside the register access or clock event that sent it): its ISR runs
    // in a context of its own, on the lowest of the message's target processors, and so does the
    // DPC it queues. A line's ISR and DPC run on processor 0.
    std::uint32_t processorOf(std::uint32_t message) const {
        // Processor 0 stands in for a line, a missing table or a message number outside the table.
        if (!messages || !table || message >= table->messageCount) return 0;
        const std::uint64_t targets = table->messageInfo[message].targetProcessorSet;
        // The lowest set bit is the lowest processor: a target set of binary 1100 gives processor
        // 2.
        return targets ? static_cast<std::uint32_t>(std::countr_zero(targets)) : 0;
    }

    void arrived(std::uint32_t message) {
        // Raised on arrival and lowered when the ISR's context starts, so idle sees an interrupt
        // that is waiting to run.
        ++isrsQueued;
        const std::uint32_t processor = processorOf(message);
        queueContext(ContextKind::Interrupt, adapter.name + " interrupt", [this, message, processor] {
            --isrsQueued;
            ++adapter.interruptsServiced;
            bool queueDpc = false;
            std::uint32_t targets = 0;
            callMiniport("MiniportMessageInterrupt", [&] {
                return handlers.messageInterruptHandler(context, message, &queueDpc, &targets);
            });
            // The miniport decides in its ISR whether more work is needed. The DPC has the
            // message's own number and is sent to the processor the ISR ran on.
            if (queueDpc) {
                kern::Dpc& dpc = *dpcs[message];
                dpc.setTargetProcessor(processor);
                dpc.queue();
            }
        }, processor);
    }

    // The line's ISR, which the PCI bus runs in the line's interrupt context: whether the
    // miniport recognised the interrupt as its device's.
    bool serviceLine() {
        ++adapter.interruptsServiced;
        bool queueDpc = false;
        std::uint32_t targets = 0;
        const bool recognized = callMiniport("MiniportInterrupt", [&] {
            return handlers.interruptHandler(context, &queueDpc, &targets);
        });
        // A line has one DPC, at index 0.
        if (queueDpc) dpcs[0]->queue();
        return recognized;
    }

    void runDpc(std::uint32_t message) {
        // Tells the miniport how many lists it may indicate in this pass; the flag starts false
        // and is the miniport's to set.
        ReceiveThrottleParameters throttle{adapter.maxNblsToIndicate, false};
        if (messages) {
            callMiniport("MiniportMessageInterruptDpc", [&] {
                handlers.messageInterruptDpcHandler(context, message, nullptr, &throttle, nullptr);
            });
        } else {
            callMiniport("MiniportInterruptDpc",
                         [&] { handlers.interruptDpcHandler(context, nullptr, &throttle, nullptr); });
        }
        // When the miniport reports more lists waiting, the same DPC is queued again rather than
        // called in a loop, so other queued contexts can run in between.
        if (throttle.moreNblsPending) dpcs[messages ? message : 0]->queue();
    }

    // The queued ISRs are checked as well as the DPCs, because an ISR that has yet to run may
    // still queue a DPC.
    bool idle() const {
        if (isrsQueued) return false;
        for (const auto& dpc : dpcs) {
            if (dpc->queued()) return false;
        }
        return true;
    }
};

}  // namespace

NdisStatus registerInterruptEx(NdisHandle adapterHandle, NdisHandle interruptContext,
                               MiniportInterruptCharacteristics* c, NdisHandle* interruptHandle) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMRegisterInterruptEx");
    *interruptHandle = nullptr;
    // The line handlers are required even from a driver that supports messages, because
    // registration falls back to the line when messages cannot be connected.
    if (!c || !headerAccepted(&c->header, object_type::kMiniportInterrupt) ||
        !c->interruptHandler || !c->interruptDpcHandler ||
        (c->msiSupported && (!c->messageInterruptHandler || !c->messageInterruptDpcHandler))) {
        return status::kInvalidParameter;
    }
    if (!adapter.pci) return status::kResourceConflict;
    auto* interrupt = newInPool<InterruptObject>(kInterruptTag, adapter, interruptContext, *c);
    if (!interrupt) return status::kResources;

    std::vector<InterruptMessage> messages;
    bool connected = false;
    if (c->msiSupported) {
        connected = ntSuccess(connectMessageInterrupts(
            *adapter.pci, [interrupt](std::uint32_t message) { interrupt->arrived(message); },
            messages));
        // Stays false when the connection failed, so the line set up below is treated as a line
        // everywhere.
        interrupt->messages = connected;
    }
    if (!connected) {
        connected = ntSuccess(
            connectLineInterrupt(*adapter.pci, [interrupt] { return interrupt->serviceLine(); }));
    }
    if (!connected) {
        // Neither kind could be connected, so no bus callback holds the object and it can go at
        // once.
        deleteInPool(interrupt);
        return status::kResourceConflict;
    }
    // Four messages get DPCs 0 to 3, each passing its own number to runDpc; a line gets just
    // number 0.
    const std::size_t dpcCount = interrupt->messages ? messages.size() : 1;
    for (std::uint32_t m = 0; m < dpcCount; ++m) {
        interrupt->dpcs.push_back(std::make_unique<kern::Dpc>(
            adapter.name + " DPC", [interrupt, m] { interrupt->runDpc(m); }));
    }
    // The result goes back in the caller's own structure, which is how the miniport learns which
    // kind of interrupt it got.
    c->interruptType = interrupt->messages ? InterruptType::MessageBased : InterruptType::LineBased;
    c->messageInfoTable = nullptr;
    if (interrupt->messages) {
        // The entries start at the messageInfo member, so measuring from its offset avoids
        // counting entries declared inside the structure twice.
        const std::size_t size =
            offsetof(IoInterruptMessageInfo, messageInfo) + messages.size() * sizeof(IoInterruptMessageInfoEntry);
        auto* table = static_cast<IoInterruptMessageInfo*>(allocatePool(kInterruptTag, size));
        // Without memory for the table the registration still succeeds, and the caller sees a null
        // table pointer.
        if (table) {
            std::memset(static_cast<void*>(table), 0, size);
            table->unifiedIrql = kDeviceLevel;
            table->messageCount = static_cast<std::uint32_t>(messages.size());
            for (std::size_t i = 0; i < messages.size(); ++i) {
                IoInterruptMessageInfoEntry& e = table->messageInfo[i];
                e.messageAddress = messages[i].address;
                e.targetProcessorSet = messages[i].targetProcessors;
                e.messageData = messages[i].data;
                e.vector = messages[i].vector;
                e.irql = messages[i].irql;
                e.mode = 1;  // latched
            }
        }
        // Taken from the connected messages and not from the table, so the adapter knows the
        // targets even without a table.
        for (const InterruptMessage& m : messages) adapter.messageTargets.push_back(m.targetProcessors);
        interrupt->table = table;
        c->messageInfoTable = table;
    }
    ++adapter.objects.interrupts;
    *interruptHandle = handleOf(*interrupt);
    return status::kSuccess;
}

void deregisterInterruptEx(NdisHandle interruptHandle) {
    auto& interrupt = handleAs<InterruptObject>(interruptHandle, "NdisMDeregisterInterruptEx");
    // Disconnected first so that no new interrupt can arrive; otherwise the wait below might not
    // end, or an ISR could start on a deleted object.
    disconnectInterrupts(*interrupt.adapter.pci);
    // Queued ISRs and DPCs hold the object's address, so they must finish before it is freed.
    // There is no time limit.
    waitUntil([&] { return interrupt.idle(); }, std::nullopt,
              "NdisMDeregisterInterruptEx waiting for its ISR and DPCs");
    --interrupt.adapter.objects.interrupts;
    interrupt.adapter.messageTargets.clear();
    // The miniport was given this same table, so its pointer ends with the registration.
    if (interrupt.table) freePool(interrupt.table);
    deleteInPool(&interrupt);
}

bool synchronizeWithInterruptEx(NdisHandle interruptHandle, std::uint32_t,
                                bool (*function)(void* context), void* context) {
    handleAs<InterruptObject>(interruptHandle, "NdisMSynchronizeWithInterruptEx");
    // Only one context runs at a time: raising to the ISR's level is all the serialising needed.
    IrqlRaise atDeviceLevel(std::max(currentIrql(), kDeviceLevel));
    // The raised level lasts until this function returns, so the callback runs entirely at it.
    // Taking the maximum above means a caller already at a higher level is not lowered.
    return function(context);
}

NdisStatus configMsixTableEntry(NdisHandle adapterHandle, const MsixConfigParameters* p) {
    auto& adapter = handleAs<Adapter>(adapterHandle, "NdisMConfigMSIXTableEntry");
    static constexpr DefaultRevision kRevisions[] = {{1, 0x10, 0x00060000}};
    // An adapter without PCI has no MSI-X table, so it is refused together with a bad header.
    if (!p || !defaultHeaderAccepted(&p->header, kRevisions) || !adapter.pci) {
        return status::kInvalidParameter;
    }
    switch (p->configOperation) {
    case MsixTableOperation::SetTableEntry:
        // The only operation that uses the message number; masking and unmasking need just the
        // table entry.
        return setMsixTableEntry(*adapter.pci, p->tableEntry, p->messageNumber);
    case MsixTableOperation::MaskTableEntry:
        return maskMsixTableEntry(*adapter.pci, p->tableEntry, true);
    case MsixTableOperation::UnmaskTableEntry:
        return maskMsixTableEntry(*adapter.pci, p->tableEntry, false);
    }
    // Reached when the caller passes an operation value outside the enumeration.
    return status::kInvalidParameter;
}

std::uint32_t getDmaAlignment(NdisHandle adapterHandle) {
    // Called only for its check of the handle; the alignment belongs to the machine and is the
    // same for every adapter.
    handleAs<Adapter>(adapterHandle, "NdisMGetDmaAlignment");
    return sim::machine().dmaAlignment();
}

}  // namespace kern::ndis
