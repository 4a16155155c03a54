// Scatter-gather DMA registration, shared memory, net buffer lists and send completion.

#include <vector>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/RequestBuffers.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/NdisState.h"

namespace kern::ndis {

namespace {

constexpr PoolTag kDmaTag = poolTag("NDdm");
constexpr PoolTag kSharedMemoryTag = poolTag("NDsm");

class DmaObject : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Dma;
    explicit DmaObject(Adapter& adapter) : HandleObject(kKind), adapter(adapter) {}
    Adapter& adapter;
};

bool alive(HandleObject* object) { return ndisState().live.count(object) != 0; }

}  // namespace

NdisStatus registerScatterGatherDma(NdisHandle adapterHandle, SgDmaDescription* description,
                                    NdisHandle* dmaHandle) {
    *dmaHandle = nullptr;
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMRegisterScatterGatherDma");
    if (!headerAccepted(&description->header, object_type::kSgDmaDescription) ||
        !description->processSgListHandler) {
        return status::kInvalidParameter;
    }
    auto* object = newInPool<DmaObject>(kDmaTag, adapter);
    if (!object) return status::kResources;
    // A list header and one element per page the largest mapping can touch.
    constexpr std::uint32_t kPage = 4096;
    description->scatterGatherListSize =
        16 + 24 * ((description->maximumPhysicalMapping + kPage - 1) / kPage + 1);
    ++adapter.objects.dmaRegistrations;
    *dmaHandle = handleOf(*object);
    return status::kSuccess;
}

void deregisterScatterGatherDma(NdisHandle dmaHandle) {
    auto& object = handleAs<DmaObject>(dmaHandle, "NdisMDeregisterScatterGatherDma");
    --object.adapter.objects.dmaRegistrations;
    deleteInPool(&object);
}

void allocateSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool,
                          void** virtualAddress, std::uint64_t* physicalAddress) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMAllocateSharedMemory");
    *virtualAddress = nullptr;
    *physicalAddress = 0;
    if (length == 0) return;
    void* memory = allocatePool(kSharedMemoryTag, length);
    if (!memory) return;
    ++adapter.objects.sharedMemory;
    *virtualAddress = memory;
    // The bus address the device would use; identity-mapped here.
    *physicalAddress = reinterpret_cast<std::uintptr_t>(memory);
}

void freeSharedMemory(NdisHandle adapterHandle, std::uint32_t, bool, void* virtualAddress,
                      std::uint64_t) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMFreeSharedMemory");
    if (!virtualAddress || adapter.objects.sharedMemory == 0) {
        bugCheck("NdisMFreeSharedMemory of memory " + adapter.name + " was not given");
    }
    --adapter.objects.sharedMemory;
    freePool(virtualAddress);
}

namespace {

class NblPool : public HandleObject {
public:
    static constexpr Kind kKind = Kind::NblPool;
    NblPool(Adapter* owner, PoolTag tag) : HandleObject(kKind), owner(owner), tag(tag) {}
    Adapter* owner;
    PoolTag tag;
    int out = 0;
};

// An allocated list and its one net buffer, in one block.
struct ListBlock {
    NetBufferList list;
    NetBuffer buffer;
};

Adapter* ownerOf(NdisHandle handle, const char* call) {
    auto* object = static_cast<HandleObject*>(handle);
    if (!handle || !alive(object)) {
        bugCheck(std::string(call) + " was called with a handle NDIS did not give out");
    }
    return object->kind() == HandleObject::Kind::Adapter ? static_cast<Adapter*>(object) : nullptr;
}

}  // namespace

NdisHandle allocateNetBufferListPool(NdisHandle handle, const NetBufferListPoolParameters* p) {
    Adapter* owner = ownerOf(handle, "NdisAllocateNetBufferListPool");
    static constexpr DefaultRevision kRevisions[] = {{1, 0x20, 0x00060000}};
    if (!p || !defaultHeaderAccepted(&p->header, kRevisions)) return nullptr;
    auto* pool = newInPool<NblPool>(p->poolTag, owner, p->poolTag);
    if (!pool) return nullptr;
    if (owner) ++owner->objects.nblPools;
    return handleOf(*pool);
}

void freeNetBufferListPool(NdisHandle handle) {
    auto& pool = handleAs<NblPool>(handle, "NdisFreeNetBufferListPool");
    if (pool.out) bugCheck("NdisFreeNetBufferListPool with lists still allocated from it");
    if (pool.owner) --pool.owner->objects.nblPools;
    deleteInPool(&pool);
}

NetBufferList* allocateNetBufferAndNetBufferList(NdisHandle handle, std::uint16_t, std::uint16_t,
                                                 Mdl* mdl, std::uint32_t dataOffset,
                                                 std::size_t dataLength) {
    auto& pool = handleAs<NblPool>(handle, "NdisAllocateNetBufferAndNetBufferList");
    auto* block = newInPool<ListBlock>(pool.tag);
    if (!block) return nullptr;
    block->list.firstNetBuffer = &block->buffer;
    block->list.pool = handle;
    block->buffer.currentMdl = mdl;
    block->buffer.currentMdlOffset = dataOffset;
    block->buffer.dataLength = static_cast<std::uint32_t>(dataLength);
    ++pool.out;
    return &block->list;
}

void freeNetBufferList(NetBufferList* list) {
    auto& pool = handleAs<NblPool>(list->pool, "NdisFreeNetBufferList");
    --pool.out;
    deleteInPool(reinterpret_cast<ListBlock*>(list));
}

Mdl* allocateMdl(NdisHandle handle, void* virtualAddress, std::uint32_t length) {
    ownerOf(handle, "NdisAllocateMdl");
    Mdl* mdl = newInPool<Mdl>(kMdlTag);
    if (!mdl) return nullptr;
    mdl->address = static_cast<std::uint8_t*>(virtualAddress);
    mdl->byteCount = length;
    return mdl;
}

void freeMdl(Mdl* mdl) { deleteInPool(mdl); }

void sendNetBufferListsComplete(NdisHandle adapterHandle, NetBufferList* lists, std::uint32_t) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMSendNetBufferListsComplete");
    for (NetBufferList* list = lists; list; list = list->next) {
        adapter.sendCompletions.push_back(list->status);
    }
}

std::vector<NdisStatus> sendFrames(NdisHandle adapterHandle, int count, std::uint32_t length) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "sendFrames");
    std::vector<std::uint8_t> frame(length);
    std::vector<Mdl> mdls(static_cast<std::size_t>(count));
    std::vector<ListBlock> blocks(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        mdls[i] = {frame.data(), length};
        blocks[i].list.firstNetBuffer = &blocks[i].buffer;
        blocks[i].buffer.currentMdl = &mdls[i];
        blocks[i].buffer.dataLength = length;
        if (i + 1 < blocks.size()) blocks[i].list.next = &blocks[i + 1].list;
    }
    adapter.sendCompletions.clear();
    if (blocks.empty() || adapter.state != AdapterState::Running) return {};
    callMiniport("MiniportSendNetBufferLists", [&] {
        adapter.driver->characteristics.sendNetBufferListsHandler(adapter.context,
                                                                  &blocks[0].list, 0, 0);
    });
    waitUntil([&] { return adapter.sendCompletions.size() == blocks.size(); }, std::nullopt,
              "waiting for a miniport to complete the lists sent");
    return adapter.sendCompletions;
}

}  // namespace kern::ndis
