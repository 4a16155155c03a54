// The adapter context: allocation with its work items, timer and locks, the global adapter
// list, the device's resources and register window, and recognising the chip.

#include <cstring>
#include <new>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

// Valid just for nodes embedded in an AdapterLink. The list head in DriverState is a bare
// ListEntry, so callers compare against it before converting.
PcieAdapter* fromLink(ListEntry* entry) { return static_cast<AdapterLink*>(entry)->adapter; }

// The lowest index no adapter in the list holds: an adapter inserted after another left never
// repeats a live adapter's index, and so never its default MAC address.
std::uint32_t lowestUnusedIndex(DriverState& state) {
    // With n adapters listed, the search ends at candidate n at the latest, because n adapters
    // cannot hold all the values 0 to n. If 0, 1 and 3 are taken, it returns 2. The caller has to
    // hold adaptersLock from this call until the new adapter is inserted, or two adapters could
    // get the same index.
    for (std::uint32_t candidate = 0;; ++candidate) {
        bool used = false;
        for (ListEntry* e = state.adapters.flink; e != &state.adapters; e = e->flink) {
            if (fromLink(e)->index == candidate) used = true;
        }
        if (!used) return candidate;
    }
}

// Checked twice: against the device ID in PCI configuration space, and against the upper half of
// the chip's own ID register in IdentifyChip.
constexpr bool supportedDevice(std::uint16_t id) {
    return id == 0x1607 || id == 0x1604 || id == 0x160F;
}

}  // namespace

// Needs adapterHandle, so it can be used once AllocateAdapter has stored it. The values carry a
// number that tells which step failed.
void LogEvent(PcieAdapter& adapter, std::uint32_t code, std::vector<std::uint32_t> values) {
    ndis::writeErrorLogEntry(adapter.adapterHandle, code, values);
}

// When the memory allocation fails, *out stays null. On a later failure *out points to the partly
// built adapter, and the caller has to release it with FreeAdapter. Insertion into the global list
// comes last, so other code walking that list does not meet an adapter without its work items or
// timer.
NdisStatus AllocateAdapter(NdisHandle adapterHandle, PcieAdapter** out) {
    *out = nullptr;
    void* memory = ndis::allocateMemoryWithTagPriority(adapterHandle, sizeof(PcieAdapter),
                                                       kTagAdapter, ndis::PoolPriority::Normal);
    if (!memory) {
        ndis::writeErrorLogEntry(adapterHandle, ndis::error_code::kOutOfResources, {0x301});
        return ndis::status::kFailure;
    }
    // FreeAdapter tests each handle before releasing it, so handles that a failed allocation did
    // not reach have to read as null.
    std::memset(memory, 0, sizeof(PcieAdapter));
    auto* adapter = new (memory) PcieAdapter;
    adapter->link.flink = adapter->link.blink = &adapter->link;
    adapter->link.adapter = adapter;
    // This first reference belongs to the adapter's creation; referencesDrained is not set until
    // it has been dropped as well.
    adapter->references = 1;
    adapter->adapterHandle = adapterHandle;
    *out = adapter;

    NdisStatus result = ndis::status::kSuccess;
    const std::pair<NdisHandle*, std::uint32_t> workItems[] = {
        {&adapter->resetWork.handle, 0x322},
        {&adapter->linkWatchdogWork.handle, 0x323},
        {&adapter->deferredOidWork, 0x324},
    };
    // Stops at the first failure. Work items allocated in earlier rounds stay in their fields for
    // FreeAdapter to release.
    for (const auto& [handle, step] : workItems) {
        *handle = ndis::allocateIoWorkItem(adapterHandle);
        if (!*handle) {
            LogEvent(*adapter, ndis::error_code::kOutOfResources, {step});
            return ndis::status::kFailure;
        }
    }

    ndis::TimerCharacteristics timer;
    timer.header = {ndis::object_type::kTimerCharacteristics, 1, 24};
    timer.allocationTag = kTagTimer;
    timer.timerFunction = WatchdogTimerCallback;
    timer.functionContext = adapter;
    result = ndis::allocateTimerObject(adapterHandle, &timer, &adapter->watchdogTimer);
    if (result != ndis::status::kSuccess) {
        // Whatever the failed call left in the field is cleared, so that FreeAdapter does not free
        // a timer that was not created.
        adapter->watchdogTimer = nullptr;
        LogEvent(*adapter, ndis::error_code::kOutOfResources, {0x321});
        return result;
    }

    DriverState& state = driverState();
    // Choosing the index and linking the adapter happen under one hold of the lock, so two
    // adapters being added at once cannot pick the same index. The new adapter is not in the list
    // yet and does not count itself.
    const kern::Irql irql = state.adaptersLock.acquire();
    adapter->index = lowestUnusedIndex(state);
    adapter->link.flink = &state.adapters;
    adapter->link.blink = state.adapters.blink;
    state.adapters.blink->flink = &adapter->link;
    state.adapters.blink = &adapter->link;
    ++state.adapterCount;
    state.adaptersLock.release(irql);
    return ndis::status::kSuccess;
}

// Accepts an adapter at whatever stage AllocateAdapter stopped, including one that was not put in
// the list. The adapter's memory is gone on return, so the reference must not be used afterwards.
void FreeAdapter(PcieAdapter& adapter) {
    if (adapter.watchdogTimer) ndis::freeTimerObject(adapter.watchdogTimer);
    adapter.watchdogTimer = nullptr;
    for (NdisHandle* handle :
         {&adapter.resetWork.handle, &adapter.linkWatchdogWork.handle, &adapter.deferredOidWork}) {
        if (*handle) ndis::freeIoWorkItem(*handle);
        *handle = nullptr;
    }
    adapter.restartOids.free();

    DriverState& state = driverState();
    const kern::Irql irql = state.adaptersLock.acquire();
    // Searching for the node, instead of unlinking it directly, keeps adapterCount right: an
    // adapter that failed before insertion is not found, and the count is left alone.
    for (ListEntry* e = state.adapters.flink; e != &state.adapters; e = e->flink) {
        if (e == &adapter.link) {
            e->blink->flink = e->flink;
            e->flink->blink = e->blink;
            --state.adapterCount;
            break;
        }
    }
    state.adaptersLock.release(irql);
    // The object was built with placement new in NDIS pool memory, so its destructor is run by
    // hand before the memory is returned.
    adapter.~PcieAdapter();
    ndis::freeMemory(&adapter);
}

// An address of 0 stands for "not mapped", and a failed mapping is forced to that value so that
// UnmapWindow can be called regardless.
NdisStatus MapWindow(PcieAdapter& adapter, std::uint64_t start, std::uint32_t length,
                     ndis::IoAddress& address) {
    const NdisStatus result = ndis::mapIoSpace(&address, adapter.adapterHandle, start, length);
    if (result != ndis::status::kSuccess) address = 0;
    return result;
}

// Clearing the address makes a second call do nothing. The length must be the one given to
// MapWindow.
void UnmapWindow(PcieAdapter& adapter, ndis::IoAddress& address, std::uint32_t length) {
    if (address) ndis::unmapIoSpace(adapter.adapterHandle, address, length);
    address = 0;
}

void ReferenceAdapter(PcieAdapter& adapter) { ++adapter.references; }

// Dropping the last reference signals referencesDrained and does not free the adapter; freeing is
// left to FreeAdapter.
void DereferenceAdapter(PcieAdapter& adapter) {
    if (--adapter.references == 0) adapter.referencesDrained.set();
}

// The chip ID is the upper 16 bits of the register: 0x16070001 gives 0x1607, which is supported.
// The idReg keyword admits one further value, so the keywords have to be loaded first, and the
// register window mapped.
bool IdentifyChip(PcieAdapter& adapter) {
    ReadMacRegister(adapter, 0x000, &adapter.idRev);
    const std::uint32_t chip = adapter.idRev >> 16;
    return supportedDevice(static_cast<std::uint16_t>(chip)) || chip == adapter.kw.idReg;
}

// Checks run from cheap to costly: configuration space, then assigned resources, then the mapped
// registers. Fields filled before a failure keep their values.
NdisStatus MapDeviceResources(PcieAdapter& adapter) {
    std::array<std::uint8_t, kConfigSpaceSize>& config = adapter.configSpace;
    if (ReadPciConfig(adapter, 0, kConfigSpaceSize, config.data()) < 64) {
        LogEvent(adapter, ndis::error_code::kAdapterNotFound, {0x101});
        return ndis::status::kAdapterNotFound;
    }
    // PCI configuration space is little-endian, so the bytes 55 10 at offset 0 give 0x1055. The
    // values are assembled from bytes, which avoids unaligned reads.
    auto u16 = [&](std::size_t offset) {
        return static_cast<std::uint16_t>(config[offset] | config[offset + 1] << 8);
    };
    auto u32 = [&](std::size_t offset) {
        return static_cast<std::uint32_t>(u16(offset) | static_cast<std::uint32_t>(u16(offset + 2)) << 16);
    };
    if (u16(0) != 0x1055 || !supportedDevice(u16(2))) {
        LogEvent(adapter, ndis::error_code::kAdapterNotFound, {0x103});
        return ndis::status::kFailure;
    }
    adapter.vendorId = u16(0);
    adapter.deviceId = u16(2);
    adapter.revisionId = config[8];
    adapter.subsystemVendorId = u16(0x2C);
    adapter.subsystemId = u16(0x2E);

    const std::vector<kern::AssignedResource>* resources = adapter.resources;
    if (!resources) {
        LogEvent(adapter, ndis::error_code::kResourceConflict, {0x604});
        return ndis::status::kResourceConflict;
    }
    // A memory range is a BAR's when its start, with the 64-bit type bit 2 added, is the BAR's
    // low dword and its high part the next one.
    auto isBar = [&](const kern::AssignedResource& r, std::size_t bar) {
        // Each 64-bit BAR takes two dwords, hence the indices 0, 2 and 4. A range starting at
        // 0x1F7FE0000 matches BAR 0 when offset 0x10 holds 0xF7FE0004 and offset 0x14 holds 1.
        return (static_cast<std::uint32_t>(r.start) | 4u) == u32(0x10 + 4 * bar) &&
               static_cast<std::uint32_t>(r.start >> 32) == u32(0x14 + 4 * bar);
    };
    bool interrupt = false;
    bool window = false;
    for (const kern::AssignedResource& r : *resources) {
        switch (r.type) {
        case kern::ResourceType::Port:
            adapter.ioPortStart = r.start;
            adapter.ioPortLength = r.length;
            break;
        case kern::ResourceType::Interrupt:
            interrupt = true;
            // Message and line interrupts can both be recorded. Level and vector are taken from
            // line interrupts alone.
            if (r.flags & kern::kInterruptMessage) {
                adapter.hasMessageInterrupt = true;
            } else {
                adapter.hasLineInterrupt = true;
                adapter.interruptLevel = r.level;
                adapter.interruptVector = r.vector;
            }
            break;
        case kern::ResourceType::Memory:
            if (r.length == 0x2000 && isBar(r, 0)) {
                adapter.registerStart = r.start;
                adapter.registerLength = r.length;
                window = true;
            } else if (r.length == 0x100 && isBar(r, 2)) {
                adapter.msixTableStart = r.start;
                adapter.msixTableLength = r.length;
            } else if (r.length == 0x100 && isBar(r, 4)) {
                adapter.pendingBitStart = r.start;
                adapter.pendingBitLength = r.length;
            }
            break;
        }
    }
    if (!interrupt) {
        LogEvent(adapter, ndis::error_code::kResourceConflict, {0x605});
        return ndis::status::kResourceConflict;
    }
    // The register window is required, while the MSI-X table and pending bit ranges may be missing
    // without an error.
    if (!window) {
        LogEvent(adapter, ndis::error_code::kResourceConflict, {0x606});
        return ndis::status::kResourceConflict;
    }

    // The capability list; a list that loops is cut after as many steps as it could hold.
    adapter.pmCapability = nullptr;
    // Offset 0x34 holds the first capability's offset, and each entry starts with its ID and the
    // offset of the next. A next offset of 0 ends the list, and the bound check covers both bytes
    // read. ID 1 is PCI power management.
    std::uint32_t next = config[0x34];
    for (int steps = 0; next != 0 && next + 1 < kConfigSpaceSize && steps < 64; ++steps) {
        if (config[next] == 1) {
            // Points into the adapter's own copy of configuration space, so it shows the values
            // read above, not the device's current ones.
            adapter.pmCapability = &config[next];
            break;
        }
        next = config[next + 1];
    }

    const NdisStatus mapped = MapWindow(adapter, adapter.registerStart, adapter.registerLength,
                                        adapter.registersAddress);
    if (mapped != ndis::status::kSuccess) {
        LogEvent(adapter, ndis::error_code::kResourceConflict, {0x601});
        return mapped;
    }
    // On this failure the window stays mapped, with its address in registersAddress, and has to be
    // released through UnmapWindow.
    if (!IdentifyChip(adapter)) {
        LogEvent(adapter, ndis::error_code::kAdapterNotFound, {0x104});
        return ndis::status::kAdapterNotFound;
    }
    ReadMacRegister(adapter, 0x004, &adapter.fpgaRev);
    return ndis::status::kSuccess;
}

}  // namespace qe1677
