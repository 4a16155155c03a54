// Handles, memory, the error log, the version and the header checks.

#include "kernel/ndis/Ndis.h"

#include <algorithm>
#include <cstring>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/ndis/NdisState.h"
#include "sim/HostMemory.h"
#include "sim/Machine.h"

namespace kern::ndis {

// Everything in the namespace reaches the shared state through this call. The first call creates
// it, and later calls return the same object, so handles, memory owners and log entries recorded
// by one function are seen by the others.
NdisState& ndisState() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static NdisState& instance = *new NdisState;
    return instance;
}

// Registers the object's address as a live handle, and the destructor takes it out again.
// Membership in `live` is what makes a pointer acceptable to checkedHandle.
HandleObject::HandleObject(Kind kind) : kind_(kind) { ndisState().live.insert(this); }

HandleObject::~HandleObject() { ndisState().live.erase(this); }

HandleObject& checkedHandle(NdisHandle handle, HandleObject::Kind kind, const char* call) {
    auto* object = static_cast<HandleObject*>(handle);
    const NdisState& state = ndisState();
    // The order matters: `live` is searched by address alone, and `kind()` is read only once the
    // object is known to exist. Testing the kind first would dereference a freed or made-up
    // pointer.
    if (!handle || !state.live.count(object) || object->kind() != kind) {
        bugCheck(std::string(call) + " was called with a handle NDIS did not give out for it");
    }
    return *object;
}

// The handle is the address of the HandleObject base, which checkedHandle casts back from `void*`.
// Converting a derived pointer straight to `void*` could give another address if the base did not
// come first.
NdisHandle handleOf(HandleObject& object) { return &object; }

std::uint32_t getVersion() { return sim::machine().ndisVersion(); }

std::uint32_t activeProcessorCount(std::uint64_t* activeProcessors) {
    const unsigned count = sim::machine().processors();
    // The mask sets the lowest `count` bits: 4 processors give (1 << 4) - 1 = 0xF. From 64 on it
    // is all ones, because shifting a 64-bit value by 64 is undefined. A null pointer asks for the
    // count only.
    if (activeProcessors) {
        *activeProcessors = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    }
    return count;
}

// ---- memory

void* allocateMemoryWithTagPriority(NdisHandle handle, std::uint32_t length, PoolTag tag,
                                    PoolPriority) {
    NdisState& state = ndisState();
    // Any live handle passes, whatever its kind, so this tests `live` directly instead of calling
    // checkedHandle, which wants one exact kind.
    if (!handle || !state.live.count(static_cast<HandleObject*>(handle))) {
        bugCheck("NdisAllocateMemoryWithTagPriority was called with a handle NDIS did not give out");
    }
    void* memory = allocatePool(tag, length);
    // Only a successful allocation gets an owner, so a failed one never counts in memoryHeldBy.
    if (memory) state.memoryOwners[memory] = handle;
    return memory;
}

void freeMemory(void* memory) {
    if (!memory) return;
    // The owner entry has to go with the block, or memoryHeldBy would go on charging the handle
    // for it.
    ndisState().memoryOwners.erase(memory);
    freePool(memory);
}

// Counts blocks, not bytes: two allocations of 100 bytes still held give 2. It scans every owner
// entry.
std::size_t memoryHeldBy(NdisHandle handle) {
    const NdisState& state = ndisState();
    return static_cast<std::size_t>(std::count_if(state.memoryOwners.begin(),
                                                  state.memoryOwners.end(),
                                                  [&](const auto& m) { return m.second == handle; }));
}

// ---- error log

void writeErrorLogEntry(NdisHandle adapterHandle, std::uint32_t errorCode,
                        const std::vector<std::uint32_t>& values) {
    const Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisWriteErrorLogEntry");
    // The limit is (240 - 48) / 4 = 48 values: 48 are logged, 49 drop the whole entry without
    // telling the caller.
    if (values.size() > kMaxErrorLogValues) return;
    ndisState().errorLog.push_back({adapter.name, errorCode, values});
}

// Returns a copy, so entries written later do not show up in it.
std::vector<ErrorLogEntry> errorLog() { return ndisState().errorLog; }

// ---- header checks

namespace {

struct HeaderRule {
    std::uint8_t type;
    std::uint8_t revision;
    // A lower bound: a larger structure is accepted too, while the revision must match exactly.
    std::uint16_t minimumSize;
    std::uint32_t sinceVersion;
};

// Per structure (the caller says which by the type it expects): each revision NDIS knows, the
// size it needs at least, and the NDIS version that brought it.
constexpr HeaderRule kHeaderRules[] = {
    {object_type::kMiniportDriverCharacteristics, 1, 136, kNdisVersion60},
    {object_type::kMiniportDriverCharacteristics, 2, 152, kNdisVersion620},
    {object_type::kMiniportAdapterRegistrationAttributes, 1, 0x1C, kNdisVersion60},
    {object_type::kMiniportAdapterRegistrationAttributes, 2, 0x1C, kNdisVersion630},
    {object_type::kMiniportAdapterGeneralAttributes, 1, 216, kNdisVersion60},
    {object_type::kMiniportAdapterGeneralAttributes, 2, 224, kNdisVersion620},
    {object_type::kMiniportAdapterOffloadAttributes, 1, 0x28, kNdisVersion60},
    {object_type::kMiniportAdapterHardwareAssistAttributes, 1, 0x28, kNdisVersion620},
    {object_type::kMiniportAdapterHardwareAssistAttributes, 2, 0x30, kNdisVersion620},
    {object_type::kMiniportAdapterHardwareAssistAttributes, 3, 0x50, kNdisVersion630},
    {object_type::kMiniportAddDeviceRegistrationAttributes, 1, 0x14, kNdisVersion60},
    {object_type::kMiniportPnpCharacteristics, 1, 0x2C, kNdisVersion60},
    {object_type::kMiniportSsCharacteristics, 1, 0x18, kNdisVersion630},
    {object_type::kConfigurationObject, 1, 0x14, kNdisVersion60},
    {object_type::kTimerCharacteristics, 1, 24, kNdisVersion60},
    {object_type::kDeviceObjectAttributes, 1, 0x38, kNdisVersion60},
    {object_type::kStatusIndication, 1, 112, kNdisVersion60},
    {object_type::kSgDmaDescription, 1, 0x24, kNdisVersion60},
    {object_type::kMiniportInterrupt, 1, 0x60, kNdisVersion60},
    {object_type::kRssCapabilities, 1, 0x10, kNdisVersion60},
    {object_type::kRssCapabilities, 2, 0x12, kNdisVersion630},
    {object_type::kOffload, 1, 0x70, kNdisVersion60},
};

}  // namespace

bool headerAccepted(const ObjectHeader* header, std::uint8_t type) {
    return headerAccepted(header, type, getVersion());
}

bool headerAccepted(const ObjectHeader* header, std::uint8_t type, std::uint32_t version) {
    if (!header || header->type != type) return false;
    for (const HeaderRule& rule : kHeaderRules) {
        if (rule.type == type && rule.revision == header->revision) {
            // The first row matching type and revision decides. Driver characteristics revision 2
            // with size 152 fail on 6.0 (0x00060000 < 0x00060014) and pass on 6.20; with size 151
            // they fail on both. A revision without a row is refused.
            return version >= rule.sinceVersion && header->size >= rule.minimumSize;
        }
    }
    return false;
}

// Structures of type kDefault cannot be told apart by type, so the caller passes the revisions of
// the one it expects. An empty list refuses every header.
bool defaultHeaderAccepted(const ObjectHeader* header, std::span<const DefaultRevision> revisions) {
    if (!header || header->type != object_type::kDefault) return false;
    const std::uint32_t version = getVersion();
    for (const DefaultRevision& known : revisions) {
        if (known.revision == header->revision) {
            return version >= known.sinceVersion && header->size >= known.minimumSize;
        }
    }
    return false;
}

void resetNdis() {
    NdisState& state = ndisState();
    // Drivers and adapters a machine left behind go with their own memory; the other objects
    // go with the pool (resetPool frees without destructors), so only forgetting them is left.
    for (MiniportDriver* driver : std::vector<MiniportDriver*>(state.drivers)) {
        // Both loops walk copies of the lists, so they stay valid if unbinding or deleting changes
        // the originals. Adapters go before their driver, whose list is still being read here.
        for (Adapter* adapter : std::vector<Adapter*>(driver->adapters)) {
            unbindAll(*adapter);
            deleteInPool(adapter);
        }
        deleteInPool(driver);
    }
    // Cleared after the deletions, since a HandleObject destructor also erases from `live`.
    // Handles left over from before the reset are then refused by checkedHandle.
    state.live.clear();
    state.drivers.clear();
    state.memoryOwners.clear();
    state.errorLog.clear();
    state.nextAdapter = 1;
    sim::hostMemory().reset();
    resetMappings();
}

}  // namespace kern::ndis
