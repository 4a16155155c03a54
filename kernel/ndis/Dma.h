#pragma once
// What a miniport calls for DMA and frames: its scatter-gather DMA registration and lists,
// memory it shares with the device, net buffer list pools and the lists and MDLs of its own
// buffers, and send completion.
//
// Host memory a device may reach has a physical (device-visible) address in the machine's memory
// (sim/HostMemory.h): aligned to [machine] dma_alignment and to nothing larger, so a driver that
// assumes more is caught. Device models reach it through their DMA port, tests directly.

#include <cstdint>
#include <span>

#include "kernel/Irp.h"
#include "kernel/ndis/Ndis.h"

namespace kern::ndis {

// ---- DMA

// The process handler's list: its elements follow it.
struct ScatterGatherElement {
    std::uint64_t address = 0;
    std::uint32_t length = 0;
};

struct ScatterGatherList {
    std::uint32_t numberOfElements = 0;
    ScatterGatherElement* elements = nullptr;
};

// (device object, reserved, ScatterGatherList*, context)
using ProcessSgListHandler = void (*)(void* device, void* reserved, void* list, void* context);

struct SgDmaDescription {
    ObjectHeader header;  // kSgDmaDescription, revision 1, size >= 0x24
    std::uint32_t flags = 0;  // kSgDma64BitAddress
    std::uint32_t maximumPhysicalMapping = 0;
    void* processSgListHandler = nullptr;  // a ProcessSgListHandler
    void* sharedMemAllocateCompleteHandler = nullptr;
    std::uint32_t scatterGatherListSize = 0;  // out
};
constexpr std::uint32_t kSgDma64BitAddress = 1;

NdisStatus registerScatterGatherDma(NdisHandle adapterHandle, SgDmaDescription* description,
                                    NdisHandle* dmaHandle);
void deregisterScatterGatherDma(NdisHandle dmaHandle);

// Memory the device and the driver share: non-paged, zeroed, with a physical address. Null when
// the pool has none. It must be freed by the adapter's halt, exactly as it was given.
void allocateSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool cached,
                          void** virtualAddress, std::uint64_t* physicalAddress);
void freeSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool cached,
                      void* virtualAddress, std::uint64_t physicalAddress);

// ---- net buffer lists

struct NetBuffer {
    NetBuffer* next = nullptr;
    Mdl* currentMdl = nullptr;  // the MDL the data starts in
    std::uint32_t currentMdlOffset = 0;
    std::uint32_t dataLength = 0;
    Mdl* mdlChain = nullptr;
    std::uint32_t dataOffset = 0;  // from the start of the chain
    void* miniportReserved[4] = {};
};

struct NetBufferList {
    NetBufferList* next = nullptr;
    NetBuffer* firstNetBuffer = nullptr;
    NdisHandle sourceHandle = nullptr;
    NdisStatus status = 0;
    NdisHandle pool = nullptr;  // the pool it came from; null for a list NDIS sent
    void* miniportReserved[2] = {};
    std::uint8_t* context = nullptr;  // the context area asked for; null without one
    std::uint32_t contextSize = 0;
};

struct NetBufferListPoolParameters {
    ObjectHeader header;  // kDefault, revision 1, size >= 16
    std::uint8_t protocolId = 0;
    bool allocateNetBuffer = false;
    std::uint16_t contextSize = 0;
    PoolTag poolTag = 0;
    std::uint32_t dataSize = 0;
};

// A pool of the adapter (or driver) handle, charged with its lists to the parameters' tag; null
// when the pool cannot be made. Freeing a pool with lists still out of it is a bug check.
NdisHandle allocateNetBufferListPool(NdisHandle handle, const NetBufferListPoolParameters* p);
void freeNetBufferListPool(NdisHandle pool);
// A list with one net buffer describing [dataOffset, + dataLength) of the MDL chain (from a pool
// that allocates net buffers); null when the pool has none.
NetBufferList* allocateNetBufferAndNetBufferList(NdisHandle pool, std::uint16_t contextSize,
                                                 std::uint16_t contextBackFill, Mdl* mdl,
                                                 std::uint32_t dataOffset, std::size_t dataLength);
// A list without a net buffer.
NetBufferList* allocateNetBufferList(NdisHandle pool, std::uint16_t contextSize,
                                     std::uint16_t contextBackFill);
void freeNetBufferList(NetBufferList* list);
// A descriptor of driver memory (chained by `next`); null when the pool has none.
Mdl* allocateMdl(NdisHandle handle, void* virtualAddress, std::uint32_t length);
void freeMdl(Mdl* mdl);

// Maps the net buffer's data, one element per piece of an MDL, and calls the registered process
// handler with the list before returning. status::kBufferTooShort when the data is longer than
// the maximum physical mapping.
NdisStatus allocateNetBufferSgList(NdisHandle dmaHandle, NetBuffer* netBuffer, void* context);
void freeNetBufferSgList(NdisHandle dmaHandle, ScatterGatherList* list, NetBuffer* netBuffer);

// The miniport hands sent lists back, each with its status.
void sendNetBufferListsComplete(NdisHandle adapterHandle, NetBufferList* lists,
                                std::uint32_t sendCompleteFlags);

}  // namespace kern::ndis
