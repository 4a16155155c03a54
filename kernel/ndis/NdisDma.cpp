// Scatter-gather DMA registration and lists, shared memory, net buffer lists and send completion.

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/RequestBuffers.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/NdisState.h"
#include "sim/HostMemory.h"
#include "sim/Machine.h"

namespace kern::ndis {

namespace {

// Gives a miniport driver memory its device can reach, and the structures that describe packets. A
// DMA registration turns a net buffer's MDL chain into a scatter-gather list, placing each piece
// in the simulated machine's memory, and passes the list to the driver's handler;
// freeNetBufferSgList removes the placements. Shared memory is zeroed pool with a physical
// address. Net buffer lists come from pools that count the lists still out, and a reassembled list
// points at the data of other net buffers without copying it.
constexpr PoolTag kDmaTag = poolTag("NDdm");
constexpr PoolTag kSharedMemoryTag = poolTag("NDsm");

bool alive(HandleObject* object) { return ndisState().live.count(object) != 0; }

// Any live handle is accepted, but only an adapter handle gives an owner; for other kinds the
// result is null and the caller counts nothing.
Adapter* ownerOf(NdisHandle handle, const char* call) {
    auto* object = static_cast<HandleObject*>(handle);
    if (!handle || !alive(object)) {
        bugCheck(std::string(call) + " was called with a handle NDIS did not give out");
    }
    return object->kind() == HandleObject::Kind::Adapter ? static_cast<Adapter*>(object) : nullptr;
}

// Host memory a device may reach gets a physical address in the machine's memory, aligned to
// the machine's DMA alignment and to nothing larger.
std::uint64_t placePhysical(std::uint8_t* host, std::uint32_t length) {
    return sim::hostMemory().place(host, length, sim::machine().dmaAlignment());
}

class DmaObject : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Dma;
    DmaObject(Adapter& adapter, const SgDmaDescription& description)
        : HandleObject(kKind), adapter(adapter), description(description) {}
    // A reference, so the registration must be gone before the adapter is.
    Adapter& adapter;
    // Copied before registration fills in scatterGatherListSize, so that field is up to date only
    // in the caller's structure.
    SgDmaDescription description;
    std::set<ScatterGatherList*> ownLists;  // lists NDIS allocated (not in a caller's buffer)
};

constexpr std::uint32_t kPageSize = 4096;

}  // namespace

// ---- scatter-gather DMA

NdisStatus registerScatterGatherDma(NdisHandle adapterHandle, SgDmaDescription* description,
                                    NdisHandle* dmaHandle) {
    *dmaHandle = nullptr;
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMRegisterScatterGatherDma");
    if (!headerAccepted(&description->header, object_type::kSgDmaDescription) ||
        !description->processSgListHandler) {
        return status::kInvalidParameter;
    }
    auto* object = newInPool<DmaObject>(kDmaTag, adapter, *description);
    if (!object) return status::kResources;
    // A list header and one element per page the largest mapping can touch.
    description->scatterGatherListSize = static_cast<std::uint32_t>(
        sizeof(ScatterGatherList) +
        sizeof(ScatterGatherElement) * ((description->maximumPhysicalMapping + kPageSize - 1) / kPageSize + 1));
    // With a largest mapping of 9000 bytes the size above has room for (9000 + 4095) / 4096 + 1 =
    // 4 elements: 9000 bytes that start at the last byte of a page touch four pages.
    ++adapter.objects.dmaRegistrations;
    *dmaHandle = handleOf(*object);
    return status::kSuccess;
}

void deregisterScatterGatherDma(NdisHandle dmaHandle) {
    auto& object = handleAs<DmaObject>(dmaHandle, "NdisMDeregisterScatterGatherDma");
    // The adapter is reached through the object, so the count goes down before the deletion.
    --object.adapter.objects.dmaRegistrations;
    deleteInPool(&object);
}

NdisStatus allocateNetBufferSgList(NdisHandle dmaHandle, NetBuffer* netBuffer, void* context,
                                   std::uint32_t flags, void* sgListBuffer, std::uint32_t sgListBufferSize) {
    auto& dma = handleAs<DmaObject>(dmaHandle, "NdisMAllocateNetBufferSGList");
    // Only the data length is held against the limit; the bytes before the current MDL offset are
    // mapped as well but do not count.
    if (netBuffer->dataLength > dma.description.maximumPhysicalMapping) return status::kBufferTooShort;
    // One element per piece of an MDL within one page, mapped where the page's bytes keep their
    // offset in it, from the start of the current MDL (the driver skips the current MDL offset
    // itself) to the end of the data. A buffer for the device to read (a send) is not the
    // device's to write.
    const bool deviceWritable = !(flags & kSgListWriteToDevice);
    // The pieces are gathered first, because their number decides how large the list is and
    // whether the caller's buffer can hold it.
    std::vector<ScatterGatherElement> pieces;
    // The mapping starts at the beginning of the MDL, so the offset is added: an offset of 14 and
    // 100 bytes of data map 114 bytes.
    std::uint32_t left = netBuffer->currentMdlOffset + netBuffer->dataLength;
    std::uint32_t offset = 0;
    // Ends when the data is covered or the chain runs out; a chain shorter than the data gives a
    // list of what is there.
    for (Mdl* mdl = netBuffer->currentMdl; mdl && left; mdl = mdl->next, offset = 0) {
        std::uint32_t inMdl = std::min(left, mdl->byteCount - offset);
        left -= inMdl;
        std::uint8_t* at = mdl->address + offset;
        while (inMdl) {
            const auto inPage = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at) % kPageSize);
            // A piece stops at the page boundary: 1000 bytes starting 4000 bytes into a page
            // become pieces of 96 and 904 bytes.
            const std::uint32_t n = std::min(inMdl, kPageSize - inPage);
            pieces.push_back({sim::hostMemory().place(at, n, kPageSize, inPage, deviceWritable), n});
            at += n;
            inMdl -= n;
        }
    }
    // The list goes in the caller's buffer when it holds it, else in NDIS's own.
    const std::size_t size = sizeof(ScatterGatherList) + pieces.size() * sizeof(ScatterGatherElement);
    // A buffer that is too small is no error: NDIS allocates the list itself and leaves the
    // caller's buffer unused.
    const bool own = !sgListBuffer || sgListBufferSize < size;
    auto* list = static_cast<ScatterGatherList*>(own ? allocatePool(kDmaTag, size) : sgListBuffer);
    if (!list) {
        // The pieces are already placed in the machine's memory, and with no list to name them
        // nothing could remove them later.
        for (const ScatterGatherElement& e : pieces) sim::hostMemory().remove(e.address);
        return status::kResources;
    }
    list->numberOfElements = static_cast<std::uint32_t>(pieces.size());
    // The elements follow the header in the same block, so freeing the list frees them too.
    list->elements = reinterpret_cast<ScatterGatherElement*>(list + 1);
    std::copy(pieces.begin(), pieces.end(), list->elements);
    // Remembered so that freeNetBufferSgList can tell a list it must free from one in a caller's
    // buffer.
    if (own) dma.ownLists.insert(list);
    const auto handler = reinterpret_cast<ProcessSgListHandler>(dma.description.processSgListHandler);
    DeviceObject* device = dma.adapter.functionalDevice;
    // Everything is captured by value, because in the asynchronous case this runs after the
    // function has returned.
    auto process = [handler, device, list, context] {
        callMiniport("MiniportProcessSGList", [&] { handler(device, nullptr, list, context); });
    };
    // In this mode the handler has already run when the call returns success; in the other it runs
    // later from a DPC.
    if (!dma.adapter.sgAsynchronous) {
        process();
        return status::kSuccess;
    }
    HandleObject* registration = &dma;
    queueContext(ContextKind::Dpc, dma.adapter.name + " scatter-gather", [registration, process] {
        // The registration may have been removed while the DPC was queued. Its address is only
        // looked up in the live set, not followed, and the handler is skipped if it is gone.
        if (ndisState().live.count(registration)) process();
    });
    return status::kSuccess;
}

void freeNetBufferSgList(NdisHandle dmaHandle, ScatterGatherList* list, NetBuffer*) {
    auto& dma = handleAs<DmaObject>(dmaHandle, "NdisMFreeNetBufferSGList");
    // The addresses are stored in the list, so the placements are removed before the list's memory
    // is freed.
    for (std::uint32_t i = 0; i < list->numberOfElements; ++i) {
        sim::hostMemory().remove(list->elements[i].address);
    }
    // The erase finds only lists NDIS allocated; one in the caller's buffer stays the caller's to
    // release.
    if (dma.ownLists.erase(list)) freePool(list);
}

// ---- shared memory

void allocateSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool,
                          void** virtualAddress, std::uint64_t* physicalAddress) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMAllocateSharedMemory");
    *virtualAddress = nullptr;
    *physicalAddress = 0;
    // A length of zero leaves both results at null and 0, just as a failed allocation does, and
    // nothing is counted. The call has no status, so the null pointer is how the caller learns of
    // it.
    if (length == 0) return;
    auto* memory = static_cast<std::uint8_t*>(allocateZeroedPool(kSharedMemoryTag, length));
    if (!memory) return;
    ++adapter.objects.sharedMemory;
    *virtualAddress = memory;
    *physicalAddress = placePhysical(memory, length);
}

void freeSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool, void* virtualAddress,
                      std::uint64_t physicalAddress) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMFreeSharedMemory");
    std::uint8_t* host = nullptr;
    std::uint32_t placed = 0;
    // All three must match what was given out: a block at this physical address, the same virtual
    // address and the full length. Part of an allocation cannot be freed.
    if (!sim::hostMemory().block(physicalAddress, &host, &placed) || host != virtualAddress ||
        placed != length) {
        bugCheck("NdisMFreeSharedMemory of memory " + adapter.name + " was not given");
    }
    // Removed from the machine's memory before the pool is freed, so no physical address is left
    // leading to freed memory.
    sim::hostMemory().remove(physicalAddress);
    --adapter.objects.sharedMemory;
    freePool(virtualAddress);
}

// ---- net buffer lists

namespace {

// The handle behind a pool of net buffer lists: a copy of the caller's parameters and a count, not
// a store of ready lists. Each list is a pool allocation of its own.
class NblPool : public HandleObject {
public:
    static constexpr Kind kKind = Kind::NblPool;
    NblPool(Adapter* owner, const NetBufferListPoolParameters& parameters)
        : HandleObject(kKind), owner(owner), parameters(parameters) {}
    Adapter* owner;
    NetBufferListPoolParameters parameters;
    // Lists allocated and not yet freed. Each holds this pool's handle, so the pool may not be
    // freed until this is back at zero.
    int out = 0;
};

// An allocated list and its one net buffer, in one block; the context area follows it. A
// reassembled list's MDLs are NDIS's own, freed with it.
struct ListBlock {
    // Must stay the first member: the code casts between a pointer to the list and a pointer to
    // the whole block.
    NetBufferList list;
    NetBuffer buffer;
    bool reassembled = false;
};

NetBufferList* allocateList(NdisHandle handle, std::uint16_t contextSize, const char* call) {
    auto& pool = handleAs<NblPool>(handle, call);
    // The pool's context size and the caller's are added together: 16 from the pool and 8 from the
    // call give one area of 24 bytes.
    const std::size_t context = std::size_t{pool.parameters.contextSize} + contextSize;
    void* memory = allocatePool(pool.parameters.poolTag, sizeof(ListBlock) + context);
    if (!memory) return nullptr;
    // Built in raw pool memory, which is why freeNetBufferList runs the destructor by hand before
    // freeing it.
    auto* block = new (memory) ListBlock;
    // The way back to the pool when the list is freed, since freeNetBufferList gets only the list.
    block->list.pool = handle;
    if (context) {
        // The context area starts right behind the block, in the same allocation.
        block->list.context = reinterpret_cast<std::uint8_t*>(block + 1);
        std::memset(block->list.context, 0, context);
        block->list.contextSize = static_cast<std::uint32_t>(context);
    }
    ++pool.out;
    return &block->list;
}

}  // namespace

NdisHandle allocateNetBufferListPool(NdisHandle handle, const NetBufferListPoolParameters* p) {
    Adapter* owner = ownerOf(handle, "NdisAllocateNetBufferListPool");
    static constexpr DefaultRevision kRevisions[] = {{1, 16, 0x00060000}};
    if (!p || !defaultHeaderAccepted(&p->header, kRevisions)) return nullptr;
    auto* pool = newInPool<NblPool>(p->poolTag, owner, *p);
    if (!pool) return nullptr;
    if (owner) ++owner->objects.nblPools;
    return handleOf(*pool);
}

void freeNetBufferListPool(NdisHandle handle) {
    auto& pool = handleAs<NblPool>(handle, "NdisFreeNetBufferListPool");
    // The lists still out keep this handle and would use it when they are freed.
    if (pool.out) bugCheck("NdisFreeNetBufferListPool with lists still allocated from it");
    if (pool.owner) --pool.owner->objects.nblPools;
    deleteInPool(&pool);
}

NetBufferList* allocateNetBufferAndNetBufferList(NdisHandle handle, std::uint16_t contextSize,
                                                 std::uint16_t, Mdl* mdl, std::uint32_t dataOffset,
                                                 std::size_t dataLength) {
    const char* call = "NdisAllocateNetBufferAndNetBufferList";
    // Only a pool set up to allocate net buffers with its lists may serve this call; any other
    // gives null before memory is taken.
    if (!handleAs<NblPool>(handle, call).parameters.allocateNetBuffer) return nullptr;
    NetBufferList* list = allocateList(handle, contextSize, call);
    if (!list) return nullptr;
    NetBuffer& buffer = reinterpret_cast<ListBlock*>(list)->buffer;
    buffer.mdlChain = mdl;
    buffer.dataOffset = dataOffset;
    buffer.dataLength = static_cast<std::uint32_t>(dataLength);
    // The current MDL is the one the data starts in.
    Mdl* current = mdl;
    std::uint32_t offset = dataOffset;
    // With MDLs of 100 and 200 bytes an offset of 150 ends in the second at 50, and an offset of
    // exactly 100 in the second at 0. The last MDL is never passed, so an offset beyond the chain
    // stays there.
    while (current && offset >= current->byteCount && current->next) {
        offset -= current->byteCount;
        current = current->next;
    }
    buffer.currentMdl = current;
    buffer.currentMdlOffset = offset;
    list->firstNetBuffer = &buffer;
    return list;
}

NetBufferList* allocateNetBufferList(NdisHandle pool, std::uint16_t contextSize, std::uint16_t) {
    // The block still has room for a net buffer, but it is not linked into the list here.
    return allocateList(pool, contextSize, "NdisAllocateNetBufferList");
}

void freeNetBufferList(NetBufferList* list) {
    auto& pool = handleAs<NblPool>(list->pool, "NdisFreeNetBufferList");
    auto* block = reinterpret_cast<ListBlock*>(list);
    // Only freeReassembledNetBufferList walks the MDL chain NDIS made, and it clears the flag
    // before it comes here.
    if (block->reassembled) bugCheck("NdisFreeNetBufferList of a reassembled list: its MDLs would leak");
    --pool.out;
    block->~ListBlock();
    freePool(block);
}

NetBufferList* allocateReassembledNetBufferList(NetBufferList* fragments, NdisHandle pool, std::uint32_t startOffset,
                                                std::uint32_t, std::uint32_t, std::uint32_t) {
    const char* call = "NdisAllocateReassembledNetBufferList";
    // The pieces of data: each net buffer's bytes from its current MDL offset, the first
    // `startOffset` bytes of the whole skipped.
    std::vector<std::pair<std::uint8_t*, std::uint32_t>> pieces;
    std::uint32_t skip = startOffset;
    for (NetBuffer* nb = fragments ? fragments->firstNetBuffer : nullptr; nb; nb = nb->next) {
        std::uint32_t left = nb->dataLength, offset = nb->currentMdlOffset;
        for (Mdl* mdl = nb->currentMdl; mdl && left; mdl = mdl->next, offset = 0) {
            std::uint32_t n = std::min(left, mdl->byteCount - offset);
            left -= n;
            // With a startOffset of 50 and pieces of 30 and 100 bytes, the first is skipped whole
            // and 20 bytes of the second, which leaves 80. A piece skipped whole gets no entry.
            const std::uint32_t skipped = std::min(skip, n);
            skip -= skipped;
            if (n > skipped) pieces.push_back({mdl->address + offset + skipped, n - skipped});
        }
    }
    NetBufferList* list = allocateList(pool, 0, call);
    if (!list) return nullptr;
    auto* block = reinterpret_cast<ListBlock*>(list);
    // Set before the first MDL is added, so the failure path below can already use the matching
    // free call.
    block->reassembled = true;
    // Points at the link to fill next, so the MDLs are appended in data order without a special
    // case for the first.
    Mdl** tail = &block->buffer.mdlChain;
    for (const auto& [address, length] : pieces) {
        Mdl* mdl = newInPool<Mdl>(kMdlTag);
        if (!mdl) {
            // Each MDL is linked as soon as it is made, so this frees the ones made so far, then
            // the list.
            freeReassembledNetBufferList(list);
            return nullptr;
        }
        // The new MDL describes the fragment's own bytes, so the fragments must stay allocated as
        // long as the reassembled list is in use.
        mdl->address = address;
        mdl->byteCount = length;
        *tail = mdl;
        tail = &mdl->next;
        block->buffer.dataLength += length;
    }
    block->buffer.currentMdl = block->buffer.mdlChain;
    list->firstNetBuffer = &block->buffer;
    list->sourceHandle = fragments->sourceHandle;
    return list;
}

void freeReassembledNetBufferList(NetBufferList* list) {
    auto* block = reinterpret_cast<ListBlock*>(list);
    if (!block->reassembled) bugCheck("NdisFreeReassembledNetBufferList of a list that was not reassembled");
    for (Mdl* mdl = block->buffer.mdlChain; mdl;) {
        // The link has to be read before the MDL that holds it is deleted.
        Mdl* next = mdl->next;
        deleteInPool(mdl);
        mdl = next;
    }
    block->reassembled = false;
    freeNetBufferList(list);
}

Mdl* allocateMdl(NdisHandle handle, void* virtualAddress, std::uint32_t length) {
    // Called only to check the handle; MDLs are not counted against an adapter.
    ownerOf(handle, "NdisAllocateMdl");
    Mdl* mdl = newInPool<Mdl>(kMdlTag);
    if (!mdl) return nullptr;
    // The MDL describes the caller's memory and does not own it.
    mdl->address = static_cast<std::uint8_t*>(virtualAddress);
    mdl->byteCount = length;
    return mdl;
}

// Frees this one MDL, not the memory it describes or the MDLs chained after it.
void freeMdl(Mdl* mdl) { deleteInPool(mdl); }

}  // namespace kern::ndis
