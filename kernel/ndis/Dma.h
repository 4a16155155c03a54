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
#include "kernel/ndis/Miniport.h"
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

// A net buffer: one frame, the bytes [dataOffset, + dataLength) of its MDL chain. The current MDL
// is the one the data starts in, at currentMdlOffset; the bytes before dataOffset are back-fill
// space a layer may put a header in.
struct NetBuffer {
    NetBuffer* next = nullptr;
    Mdl* currentMdl = nullptr;
    std::uint32_t currentMdlOffset = 0;
    std::uint32_t dataLength = 0;
    Mdl* mdlChain = nullptr;
    std::uint32_t dataOffset = 0;
    void* protocolReserved[6] = {};
    void* miniportReserved[4] = {};
};

// The out-of-band information of a list: one pointer-sized value per kind.
enum class NblInfo : std::uint32_t {
    TcpIpChecksum = 0,  // checksum_info bits
    IpsecOffload = 1,
    TcpLargeSend = 2,   // large_send_info bits
    ClassificationHandle = 3,
    Ieee8021Q = 4,      // ieee8021q_info bits
    CancelId = 5,       // the id MiniportCancelSend names
    MediaSpecific = 6,
    FrameType = 7,      // the frame's EtherType, network order
    HashValue = 8,      // the receive hash
    HashInfo = 9,       // its type and function
    FilteringInfo = 15,  // filtering_info: the VMQ receive queue and filter a frame came through
};
constexpr std::size_t kMaxNblInfo = 20;

// TcpIpChecksum: what a send asks of the hardware, and what a receive found.
namespace checksum_info {
constexpr std::uintptr_t kIsIpv4 = 1u << 0;  // send
constexpr std::uintptr_t kIsIpv6 = 1u << 1;
constexpr std::uintptr_t kTcpChecksum = 1u << 2;
constexpr std::uintptr_t kUdpChecksum = 1u << 3;
constexpr std::uintptr_t kIpHeaderChecksum = 1u << 4;
constexpr unsigned kTcpHeaderOffsetShift = 16;  // 10 bits
constexpr std::uintptr_t kTcpChecksumFailed = 1u << 0;  // receive
constexpr std::uintptr_t kUdpChecksumFailed = 1u << 1;
constexpr std::uintptr_t kIpChecksumFailed = 1u << 2;
constexpr std::uintptr_t kTcpChecksumSucceeded = 1u << 3;
constexpr std::uintptr_t kUdpChecksumSucceeded = 1u << 4;
constexpr std::uintptr_t kIpChecksumSucceeded = 1u << 5;
}  // namespace checksum_info

// FilteringInfo: the filter id in bits 15:0, the receive queue id in bits 31:16.
namespace filtering_info {
constexpr unsigned kQueueIdShift = 16;
constexpr std::uintptr_t make(std::uint16_t filterId, std::uint16_t queueId) {
    return std::uintptr_t{filterId} | std::uintptr_t{queueId} << kQueueIdShift;
}
}  // namespace filtering_info

// Ieee8021Q: the tag a send asks for, or the one a receive had.
namespace ieee8021q_info {
constexpr unsigned kUserPriorityShift = 0;  // 3 bits
constexpr unsigned kCanonicalFormatIdShift = 3;
constexpr unsigned kVlanIdShift = 4;  // 12 bits
constexpr std::uintptr_t make(unsigned priority, unsigned vlanId) {
    return (priority & 7u) << kUserPriorityShift | (vlanId & 0xFFFu) << kVlanIdShift;
}
}  // namespace ieee8021q_info

// TcpLargeSend (version 1 and 2 on send): the segment size and where the TCP header starts.
namespace large_send_info {
constexpr unsigned kMssShift = 0;  // 20 bits
constexpr unsigned kTcpHeaderOffsetShift = 20;  // 10 bits
constexpr unsigned kTypeShift = 30;  // 0: version 1, 1: version 2
}  // namespace large_send_info

// A list's NDIS flags (nblFlags).
namespace nbl_flags {
constexpr std::uint32_t kSendReadOnly = 0x1;
constexpr std::uint32_t kRecvReadOnly = 0x2;
constexpr std::uint32_t kIsIpv4 = 0x200;
constexpr std::uint32_t kIsIpv6 = 0x400;
constexpr std::uint32_t kIsTcp = 0x800;
constexpr std::uint32_t kIsUdp = 0x1000;
}  // namespace nbl_flags

struct NetBufferList {
    NetBufferList* next = nullptr;
    NetBuffer* firstNetBuffer = nullptr;
    std::uint32_t flags = 0;     // the owner's own
    std::uint32_t nblFlags = 0;  // nbl_flags
    NdisHandle sourceHandle = nullptr;  // a receive's: the adapter that indicated it
    NdisStatus status = 0;
    NdisHandle pool = nullptr;  // the pool it came from; null for a list a protocol built
    void* protocolReserved[4] = {};
    void* miniportReserved[2] = {};
    std::uint8_t* context = nullptr;  // the context area asked for; null without one
    std::uint32_t contextSize = 0;
    std::uintptr_t info[kMaxNblInfo] = {};

    std::uintptr_t& infoOf(NblInfo kind) { return info[static_cast<std::size_t>(kind)]; }
    std::uintptr_t infoOf(NblInfo kind) const { return info[static_cast<std::size_t>(kind)]; }
};

// Flags of the calls that hand lists over: each says whether its caller runs at DISPATCH level,
// and NDIS checks that it says so truly.
constexpr std::uint32_t kSendFlagsDispatchLevel = 0x1;          // MiniportSendNetBufferLists
constexpr std::uint32_t kSendCompleteFlagsDispatchLevel = 0x1;  // NdisMSendNetBufferListsComplete
constexpr std::uint32_t kReturnFlagsDispatchLevel = 0x1;        // MiniportReturnNetBufferLists
namespace receive_flags {
constexpr std::uint32_t kDispatchLevel = 0x1;
// The miniport needs its lists back when the call returns: whoever keeps the data copies it.
constexpr std::uint32_t kResources = 0x2;
constexpr std::uint32_t kSingleEtherType = 0x100;
constexpr std::uint32_t kSingleVlan = 0x200;
constexpr std::uint32_t kPerfectFiltered = 0x400;
constexpr std::uint32_t kSingleQueue = 0x800;
constexpr std::uint32_t kMoreNbls = 0x2000;
}  // namespace receive_flags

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
// One list with one net buffer over the data of every net buffer of `fragments` (chained by
// their `next`), in order, the first `startOffset` bytes left out: NDIS's own MDLs describe the
// pieces, the data starting at offset 0. Null when the pool has none. No back-fill is offered
// (the offset delta, back-fill and flags are taken as 0). Such a list is freed only with
// freeReassembledNetBufferList, before the lists it describes are reused.
NetBufferList* allocateReassembledNetBufferList(NetBufferList* fragments, NdisHandle pool, std::uint32_t startOffset,
                                                std::uint32_t dataOffsetDelta = 0, std::uint32_t dataBackFill = 0,
                                                std::uint32_t flags = 0);
void freeReassembledNetBufferList(NetBufferList* list);
// A descriptor of driver memory (chained by `next`); null when the pool has none.
Mdl* allocateMdl(NdisHandle handle, void* virtualAddress, std::uint32_t length);
void freeMdl(Mdl* mdl);

// Flags of a scatter-gather list.
constexpr std::uint32_t kSgListWriteToDevice = 0x1;

// Maps the net buffer's data: one element per piece of an MDL within one page, its address
// keeping the byte's offset in the page, from the start of the current MDL (the caller skips
// currentMdlOffset bytes itself) to the end of the data. The list is built in the caller's buffer when one is
// given and large enough (else in NDIS's own), and handed to the registered process handler:
// before the call returns, or later from a DPC when the adapter maps asynchronously
// (setScatterGatherAsynchronous in AdapterControl.h). status::kBufferTooShort when the data is
// longer than the maximum physical mapping.
NdisStatus allocateNetBufferSgList(NdisHandle dmaHandle, NetBuffer* netBuffer, void* context,
                                   std::uint32_t flags = kSgListWriteToDevice,
                                   void* sgListBuffer = nullptr, std::uint32_t sgListBufferSize = 0);
void freeNetBufferSgList(NdisHandle dmaHandle, ScatterGatherList* list, NetBuffer* netBuffer);

// The miniport hands sent lists back, each with its status, each exactly once and to the
// adapter it was sent to; a list NDIS did not send there stops the machine.
void sendNetBufferListsComplete(NdisHandle adapterHandle, NetBufferList* lists,
                                std::uint32_t sendCompleteFlags);

// The miniport indicates received lists (chained, `numberOfLists` of them) to the protocols
// bound to it. With receive_flags::kResources they are the miniport's again when the call
// returns; otherwise each comes back through its return handler once every protocol is done
// with it. Indicating while paused, or a list still indicated, stops the machine.
void indicateReceiveNetBufferLists(NdisHandle adapterHandle, NetBufferList* lists,
                                   PortNumber portNumber, std::uint32_t numberOfLists,
                                   std::uint32_t receiveFlags);

}  // namespace kern::ndis
