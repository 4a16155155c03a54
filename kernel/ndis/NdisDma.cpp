// Scatter-gather DMA registration and lists, shared memory, net buffer lists and send completion.

#include <algorithm>
#include <cstring>
#include <map>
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

constexpr PoolTag kDmaTag = poolTag("NDdm");
constexpr PoolTag kSharedMemoryTag = poolTag("NDsm");

bool alive(HandleObject* object) { return ndisState().live.count(object) != 0; }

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
    Adapter& adapter;
    SgDmaDescription description;
};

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

NdisStatus allocateNetBufferSgList(NdisHandle dmaHandle, NetBuffer* netBuffer, void* context) {
    auto& dma = handleAs<DmaObject>(dmaHandle, "NdisMAllocateNetBufferSGList");
    if (netBuffer->dataLength > dma.description.maximumPhysicalMapping) return status::kBufferTooShort;
    // One element per MDL piece of the data, each given a physical address for the transfer.
    std::vector<ScatterGatherElement> pieces;
    std::uint32_t left = netBuffer->dataLength;
    std::uint32_t offset = netBuffer->currentMdlOffset;
    for (Mdl* mdl = netBuffer->currentMdl; mdl && left; mdl = mdl->next, offset = 0) {
        const std::uint32_t n = std::min(left, mdl->byteCount - offset);
        if (n) pieces.push_back({placePhysical(mdl->address + offset, n), n});
        left -= n;
    }
    const std::size_t size = sizeof(ScatterGatherList) + pieces.size() * sizeof(ScatterGatherElement);
    auto* list = static_cast<ScatterGatherList*>(allocatePool(kDmaTag, size));
    if (!list) {
        for (const ScatterGatherElement& e : pieces) sim::hostMemory().remove(e.address);
        return status::kResources;
    }
    list->numberOfElements = static_cast<std::uint32_t>(pieces.size());
    list->elements = reinterpret_cast<ScatterGatherElement*>(list + 1);
    std::copy(pieces.begin(), pieces.end(), list->elements);
    const auto handler = reinterpret_cast<ProcessSgListHandler>(dma.description.processSgListHandler);
    callMiniport("MiniportProcessSGList",
                 [&] { handler(dma.adapter.functionalDevice, nullptr, list, context); });
    return status::kSuccess;
}

void freeNetBufferSgList(NdisHandle dmaHandle, ScatterGatherList* list, NetBuffer*) {
    handleAs<DmaObject>(dmaHandle, "NdisMFreeNetBufferSGList");
    for (std::uint32_t i = 0; i < list->numberOfElements; ++i) {
        sim::hostMemory().remove(list->elements[i].address);
    }
    freePool(list);
}

// ---- shared memory

void allocateSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool,
                          void** virtualAddress, std::uint64_t* physicalAddress) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMAllocateSharedMemory");
    *virtualAddress = nullptr;
    *physicalAddress = 0;
    if (length == 0) return;
    auto* memory = static_cast<std::uint8_t*>(allocatePool(kSharedMemoryTag, length));
    if (!memory) return;
    std::memset(memory, 0, length);
    ++adapter.objects.sharedMemory;
    *virtualAddress = memory;
    *physicalAddress = placePhysical(memory, length);
}

void freeSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool, void* virtualAddress,
                      std::uint64_t physicalAddress) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMFreeSharedMemory");
    std::uint8_t* host = nullptr;
    std::uint32_t placed = 0;
    if (!sim::hostMemory().block(physicalAddress, &host, &placed) || host != virtualAddress ||
        placed != length) {
        bugCheck("NdisMFreeSharedMemory of memory " + adapter.name + " was not given");
    }
    sim::hostMemory().remove(physicalAddress);
    --adapter.objects.sharedMemory;
    freePool(virtualAddress);
}

// ---- net buffer lists

namespace {

class NblPool : public HandleObject {
public:
    static constexpr Kind kKind = Kind::NblPool;
    NblPool(Adapter* owner, const NetBufferListPoolParameters& parameters)
        : HandleObject(kKind), owner(owner), parameters(parameters) {}
    Adapter* owner;
    NetBufferListPoolParameters parameters;
    int out = 0;
};

// An allocated list and its one net buffer, in one block; the context area follows it.
struct ListBlock {
    NetBufferList list;
    NetBuffer buffer;
};

NetBufferList* allocateList(NdisHandle handle, std::uint16_t contextSize, const char* call) {
    auto& pool = handleAs<NblPool>(handle, call);
    const std::size_t context = std::size_t{pool.parameters.contextSize} + contextSize;
    void* memory = allocatePool(pool.parameters.poolTag, sizeof(ListBlock) + context);
    if (!memory) return nullptr;
    auto* block = new (memory) ListBlock;
    block->list.pool = handle;
    if (context) {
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
    if (pool.out) bugCheck("NdisFreeNetBufferListPool with lists still allocated from it");
    if (pool.owner) --pool.owner->objects.nblPools;
    deleteInPool(&pool);
}

NetBufferList* allocateNetBufferAndNetBufferList(NdisHandle handle, std::uint16_t contextSize,
                                                 std::uint16_t, Mdl* mdl, std::uint32_t dataOffset,
                                                 std::size_t dataLength) {
    const char* call = "NdisAllocateNetBufferAndNetBufferList";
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
    return allocateList(pool, contextSize, "NdisAllocateNetBufferList");
}

void freeNetBufferList(NetBufferList* list) {
    auto& pool = handleAs<NblPool>(list->pool, "NdisFreeNetBufferList");
    --pool.out;
    auto* block = reinterpret_cast<ListBlock*>(list);
    block->~ListBlock();
    freePool(block);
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
