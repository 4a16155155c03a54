#pragma once
// What a miniport calls for DMA and frames: its scatter-gather DMA registration, memory it shares
// with the device, net buffer list pools and the lists and MDLs of its own buffers, and send
// completion.

#include <cstdint>

#include "kernel/Irp.h"
#include "kernel/ndis/Ndis.h"

namespace kern::ndis {

// ---- DMA

struct SgDmaDescription {
    ObjectHeader header;  // kSgDmaDescription, revision 1, size >= 0x24
    std::uint32_t flags = 0;  // kSgDma64BitAddress
    std::uint32_t maximumPhysicalMapping = 0;
    void* processSgListHandler = nullptr;
    void* sharedMemAllocateCompleteHandler = nullptr;
    std::uint32_t scatterGatherListSize = 0;  // out
};
constexpr std::uint32_t kSgDma64BitAddress = 1;

NdisStatus registerScatterGatherDma(NdisHandle adapterHandle, SgDmaDescription* description,
                                    NdisHandle* dmaHandle);
void deregisterScatterGatherDma(NdisHandle dmaHandle);

// Memory the device and the driver share: non-paged, with a bus address. Null when the pool has
// none. It must be freed by the adapter's halt.
void allocateSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool cached,
                          void** virtualAddress, std::uint64_t* physicalAddress);
void freeSharedMemory(NdisHandle adapterHandle, std::uint32_t length, bool cached,
                      void* virtualAddress, std::uint64_t physicalAddress);

// ---- net buffer lists

struct NetBuffer {
    NetBuffer* next = nullptr;
    Mdl* currentMdl = nullptr;
    std::uint32_t currentMdlOffset = 0;
    std::uint32_t dataLength = 0;
};

struct NetBufferList {
    NetBufferList* next = nullptr;
    NetBuffer* firstNetBuffer = nullptr;
    NdisHandle sourceHandle = nullptr;
    NdisStatus status = 0;
    NdisHandle pool = nullptr;  // the pool it came from; null for a list NDIS sent
};

struct NetBufferListPoolParameters {
    ObjectHeader header;  // kDefault, revision 1, size >= 0x20
    std::uint8_t protocolId = 0;
    bool allocateNetBuffer = false;
    std::uint16_t contextSize = 0;
    PoolTag poolTag = 0;
    std::uint32_t dataSize = 0;
};

// A pool of the adapter (or driver) handle; null when the pool cannot be made. Freeing a pool
// with lists still out of it is a bug check.
NdisHandle allocateNetBufferListPool(NdisHandle handle, const NetBufferListPoolParameters* p);
void freeNetBufferListPool(NdisHandle pool);
// A list with one net buffer over `mdl` (from the pool's tag); null when the pool has none.
NetBufferList* allocateNetBufferAndNetBufferList(NdisHandle pool, std::uint16_t contextSize,
                                                 std::uint16_t contextBackFill, Mdl* mdl,
                                                 std::uint32_t dataOffset, std::size_t dataLength);
void freeNetBufferList(NetBufferList* list);
// A descriptor of driver memory; null when the pool has none.
Mdl* allocateMdl(NdisHandle handle, void* virtualAddress, std::uint32_t length);
void freeMdl(Mdl* mdl);

// The miniport hands sent lists back, each with its status.
void sendNetBufferListsComplete(NdisHandle adapterHandle, NetBufferList* lists,
                                std::uint32_t sendCompleteFlags);

}  // namespace kern::ndis
