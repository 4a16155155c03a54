// The optional handlers: selective suspend's idle notification, and the plug and play handlers
// that give each device an add-device context and rewrite its resource requirements so that the
// MSI-X messages are spread over the active processors.

#include <algorithm>
#include <cstring>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

using Descriptor = ndis::IoResourceDescriptor;
using ListHeader = ndis::IoResourceListHeader;
using RequirementsHeader = ndis::IoResourceRequirementsHeader;

constexpr std::uint8_t kTypeInterrupt = 2;
constexpr std::uint16_t kInterruptMessage = 0x2;
constexpr std::uint32_t kMessageToken = 0xFFFFFFFE;
constexpr std::uint16_t kPolicySpecifiedProcessors = 4;

bool isMessage(const Descriptor& d) { return d.type == kTypeInterrupt && (d.flags & kInterruptMessage); }

template <typename T>
T readAt(const std::uint8_t* bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

template <typename T>
void writeAt(std::uint8_t* bytes, std::size_t at, const T& value) {
    std::memcpy(bytes + at, &value, sizeof value);
}

// Calls `visit(list index, offset of the list's header, its header)` for each alternative list
// that lies wholly inside the requirements' ListSize bytes.
template <typename Visit>
void forEachList(const std::uint8_t* requirements, Visit visit) {
    const auto header = readAt<RequirementsHeader>(requirements, 0);
    std::size_t at = sizeof header;
    for (std::uint32_t l = 0; l < header.alternativeLists; ++l) {
        if (at + sizeof(ListHeader) > header.listSize) return;
        const auto list = readAt<ListHeader>(requirements, at);
        const std::size_t end = at + sizeof list + std::size_t{list.count} * sizeof(Descriptor);
        if (end > header.listSize) return;
        visit(l, at, list);
        at = end;
    }
}

// What the first pass learnt: the message descriptors seen over all lists, and the first list in
// which some descriptors were given one processor each, with their indices.
struct FirstPass {
    std::uint32_t messages = 0;
    std::uint32_t singleList = 0;
    std::vector<std::uint32_t> singles;
};

// Points every message descriptor that the system may place at processors of the driver's
// choosing: the first two of each list at all of them, each later one at one processor, in turn.
FirstPass targetMessages(std::uint8_t* requirements, std::uint64_t active) {
    FirstPass pass;
    const bool setAffinity = driverState().setMsixAffinity != 0;
    forEachList(requirements, [&](std::uint32_t l, std::size_t at, const ListHeader& list) {
        std::uint32_t placed = 0;
        std::uint64_t processor = 0;
        std::vector<std::uint32_t> singles;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            const std::size_t where = at + sizeof list + i * sizeof(Descriptor);
            auto d = readAt<Descriptor>(requirements, where);
            if (!isMessage(d)) continue;
            ++pass.messages;
            if (!setAffinity || d.u.interrupt.affinityPolicy == kPolicySpecifiedProcessors) continue;
            d.u.interrupt.affinityPolicy = kPolicySpecifiedProcessors;
            d.u.interrupt.group = 0;
            d.u.interrupt.targetedProcessors = active;
            if (d.u.interrupt.minimumVector == kMessageToken && ++placed > 2) {
                processor = NextSetBit(active, processor);
                d.u.interrupt.targetedProcessors = processor;
                singles.push_back(i);
            }
            writeAt(requirements, where, d);
        }
        if (pass.singles.empty() && !singles.empty()) {
            pass.singleList = l;
            pass.singles = std::move(singles);
        }
    });
    return pass;
}

// A zeroed list of `size` bytes with the header of `requirements`.
std::uint8_t* newRequirements(const AddDeviceContext& context, const std::uint8_t* requirements,
                              std::uint32_t size) {
    auto* bytes = static_cast<std::uint8_t*>(ndis::allocateMemoryWithTagPriority(
        context.adapterHandle, size, kTagResourceList, ndis::PoolPriority::Normal));
    if (!bytes) return nullptr;
    std::memset(bytes, 0, size);
    auto header = readAt<RequirementsHeader>(requirements, 0);
    header.listSize = size;
    writeAt(bytes, 0, header);
    return bytes;
}

// Copies every list, each descriptor through `copy(list index, descriptor index, descriptor,
// out)`, which appends what it writes; each list's Count becomes the number written.
template <typename Copy>
void copyLists(const std::uint8_t* from, std::uint8_t* to, Copy copy) {
    std::size_t out = sizeof(RequirementsHeader);
    forEachList(from, [&](std::uint32_t l, std::size_t at, const ListHeader& list) {
        const std::size_t headerAt = out;
        out += sizeof list;
        std::vector<Descriptor> written;
        for (std::uint32_t i = 0; i < list.count; ++i) {
            copy(l, i, readAt<Descriptor>(from, at + sizeof list + i * sizeof(Descriptor)), written);
        }
        for (const Descriptor& d : written) {
            writeAt(to, out, d);
            out += sizeof d;
        }
        ListHeader copied{list.version, list.revision, static_cast<std::uint32_t>(written.size())};
        writeAt(to, headerAt, copied);
    });
}

}  // namespace

std::uint64_t NextSetBit(std::uint64_t mask, std::uint64_t previous) {
    if (mask == 0) return 0;
    const std::uint64_t above = previous == 0 ? mask : mask & ~((previous << 1) - 1);
    const std::uint64_t from = above != 0 ? above : mask;
    return from & (~from + 1);
}

NdisStatus MpSetOptions(NdisHandle driverHandle, NdisHandle) {
    NdisStatus result = ndis::status::kSuccess;
    if constexpr (kSelectiveSuspend) {
        ndis::MiniportSsCharacteristics ss{};
        ss.header = {ndis::object_type::kMiniportSsCharacteristics, 1, 0x18};
        ss.idleNotificationHandler = MpIdleNotification;
        ss.cancelIdleNotificationHandler = MpCancelIdleNotification;
        result |= ndis::setOptionalHandlers(driverHandle, &ss.header);
    }
    ndis::MiniportPnpCharacteristics pnp{};
    pnp.header = {ndis::object_type::kMiniportPnpCharacteristics, 1, 0x2C};
    pnp.miniportAddDeviceHandler = MpAddDevice;
    pnp.miniportRemoveDeviceHandler = MpRemoveDevice;
    pnp.miniportFilterResourceRequirementsHandler = MpFilterResourceRequirements;
    pnp.miniportStartDeviceHandler = MpStartDevice;
    pnp.flags = 0;
    result |= ndis::setOptionalHandlers(driverHandle, &pnp.header);
    return result;
}

NdisStatus MpIdleNotification(NdisHandle adapterContext, bool) {
    PcieAdapter& adapter = *static_cast<PcieAdapter*>(adapterContext);
    // A test setting: every notification answers with it and the adapter never goes idle.
    if (adapter.kw.idleNotifRetSts != 0xFFFFFFFF) return static_cast<NdisStatus>(adapter.kw.idleNotifRetSts);
    ndis::idleNotificationConfirm(adapter.adapterHandle, kern::DevicePowerState::D3);
    return ndis::status::kPending;
}

void MpCancelIdleNotification(NdisHandle adapterContext) {
    ndis::idleNotificationComplete(static_cast<PcieAdapter*>(adapterContext)->adapterHandle);
}

NdisStatus MpAddDevice(NdisHandle adapterHandle, NdisHandle) {
    auto* context = static_cast<AddDeviceContext*>(ndis::allocateMemoryWithTagPriority(
        adapterHandle, sizeof(AddDeviceContext), kTagAddDevice, ndis::PoolPriority::Normal));
    // Without a context the device still works: the filter then only retargets the messages.
    if (!context) return ndis::status::kSuccess;
    std::memset(context, 0, sizeof *context);
    context->adapterHandle = adapterHandle;
    ndis::MiniportAddDeviceRegistrationAttributes attributes{};
    attributes.header = {ndis::object_type::kMiniportAddDeviceRegistrationAttributes, 1, 0x14};
    attributes.miniportAddDeviceContext = context;
    attributes.flags = 0;
    const NdisStatus result = ndis::setMiniportAttributes(adapterHandle, &attributes.header);
    if (result != ndis::status::kSuccess) ndis::freeMemory(context);
    return result;
}

void MpRemoveDevice(NdisHandle addDeviceContext) {
    // The rebuilt list went to the system with the filter request; it is not ours to free.
    if (addDeviceContext) ndis::freeMemory(addDeviceContext);
}

NdisStatus MpStartDevice(NdisHandle, kern::Irp&) { return ndis::status::kSuccess; }

NdisStatus MpFilterResourceRequirements(NdisHandle addDeviceContext, kern::Irp& irp) {
    auto* requirements = reinterpret_cast<std::uint8_t*>(irp.ioStatus.information);
    if (!requirements) return ndis::status::kSuccess;
    auto* context = static_cast<AddDeviceContext*>(addDeviceContext);
    std::uint64_t active = 0;
    const std::uint32_t processors = ndis::activeProcessorCount(&active);
    const FirstPass pass = targetMessages(requirements, active);
    const DriverState& driver = driverState();
    const std::uint32_t listSize = readAt<RequirementsHeader>(requirements, 0).listSize;

    std::uint8_t* rebuilt = nullptr;
    if (driver.disableMsiMsix != 0 && pass.messages != 0 && context) {
        rebuilt = newRequirements(*context, requirements,
                                  listSize - static_cast<std::uint32_t>(sizeof(Descriptor)) * pass.messages);
        if (rebuilt) {
            copyLists(requirements, rebuilt, [](std::uint32_t, std::uint32_t, const Descriptor& d,
                                                std::vector<Descriptor>& out) {
                if (!isMessage(d)) out.push_back(d);
            });
        }
    } else if (driver.addMsixResources != 0 && context && !context->rebuiltList &&
               !pass.singles.empty() && processors >= 2) {
        const auto copies = static_cast<std::uint32_t>(sizeof(Descriptor)) * (processors - 1) *
                            static_cast<std::uint32_t>(pass.singles.size());
        rebuilt = newRequirements(*context, requirements, listSize + copies);
        if (rebuilt) {
            copyLists(requirements, rebuilt, [&](std::uint32_t l, std::uint32_t i, const Descriptor& d,
                                                 std::vector<Descriptor>& out) {
                out.push_back(d);
                if (l != pass.singleList || std::ranges::find(pass.singles, i) == pass.singles.end()) return;
                // Every other active processor gets a copy, going on from the one this one has.
                Descriptor copy = d;
                for (std::uint32_t n = 1; n < processors; ++n) {
                    copy.u.interrupt.targetedProcessors = NextSetBit(active, copy.u.interrupt.targetedProcessors);
                    out.push_back(copy);
                }
            });
        }
    }
    if (rebuilt) {
        context->rebuiltList = rebuilt;
        irp.ioStatus.information = reinterpret_cast<std::uintptr_t>(rebuilt);
        ndis::freeMemory(requirements);
    }
    return ndis::status::kSuccess;
}

}  // namespace qe1677
