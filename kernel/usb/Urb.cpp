/*
 * Plays the USB host controller for simulated devices: it turns each submitted request block into
 * control or data transfers and completes the request with both the bus's status and the kernel's.
 * answerSubmitUrb checks the block and picks a handler, which either completes the request at once
 * or leaves it pending, cancellable and listed under its device or pipe. Pending requests end
 * later through the simulated clock, by a retry, a delayed transfer or an abort, or directly when
 * the device leaves. Whoever takes the cancel routine off a pending request owns its ending, which
 * keeps two paths from completing it. Configuration must be selected before data transfers, since
 * that creates the pipes whose addresses serve as handles.
 */
#include "kernel/usb/Urb.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kernel/Irql.h"
#include "sim/Clock.h"
#include "sim/usb/UsbDevice.h"

namespace kern {

namespace {

constexpr std::uint8_t kGetDescriptor = 0x06;
// Goes into the high byte of the setup packet's value, with the descriptor index in the low byte:
// 0x02 << 8 gives 0x0200, configuration 0.
constexpr std::uint8_t kConfigurationDescriptorType = 0x02;
constexpr std::uint8_t kInterfaceDescriptorType = 0x04;
constexpr std::uint8_t kEndpointDescriptorType = 0x05;

// A test's plan for one device and how much of it is left.
struct Planned {
    UrbPlan plan;
    // Positive: uses left, counted down by nextPlan. Negative: no limit. Zero is never stored,
    // because planUrbs and nextPlan erase the entry instead.
    int remaining;
};

// One configured endpoint; its address is the handle the bus hands out.
struct Pipe {
    UsbdPipeInformation information;
    // Set by a stall or babble, cleared by a pipe reset or a port reset. While it is set,
    // dataTransfer refuses new transfers.
    bool halted = false;
    std::deque<Irp*> pending;  // IN transfers the endpoint nakked, oldest first
};

// What the bus remembers of one device, from its first pended request, configuration or port reset
// until usbDeviceLeft erases it.
struct DeviceState {
    // Each pipe has its own heap allocation, because its address is the driver's handle and must
    // not move when the vector grows.
    std::vector<std::unique_ptr<Pipe>> pipes;  // empty: not configured
    // Kept apart from the pipes: a configuration whose first interface has no endpoints is
    // selected and still leaves the vector empty.
    bool configured = false;
    std::vector<Irp*> pending;  // control transfers under way
    int portResets = 0;
};

// The host controllers' view of the devices: touched only by the context holding the baton (the
// plans also by tests, hence their lock).
struct Bus {
    std::mutex planMutex;
    // Keyed by the device's address, like the map below, and guarded by planMutex.
    std::map<const sim::UsbDevice*, Planned> plans;
    std::map<const sim::UsbDevice*, DeviceState> devices;
};

Bus& bus() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static Bus& instance = *new Bus;
    return instance;
}

// Takes the device's next planned answer, or the default plan (transfer at once) when there is
// none. With a count of 2, the first call leaves 1, the second returns the plan and erases the
// entry, and the third gets the default.
UrbPlan nextPlan(const sim::UsbDevice& device) {
    Bus& b = bus();
    std::lock_guard lock(b.planMutex);
    auto it = b.plans.find(&device);
    if (it == b.plans.end()) return {};
    const UrbPlan plan = it->second.plan;
    if (it->second.remaining > 0 && --it->second.remaining == 0) b.plans.erase(it);
    return plan;
}

// Needs a non-null block address; answerSubmitUrb refuses a null one before any handler runs.
UrbHeader& headerOf(Irp& irp) {
    return *static_cast<UrbHeader*>(irp.currentStackLocation().parameters.others.argument1);
}

// Works because every block type starts with its UrbHeader, so both share one address. T must
// match the header's function code; the handlers rely on answerSubmitUrb having matched the
// function and checked the block's length.
template <class T>
T& urbOf(Irp& irp) {
    return reinterpret_cast<T&>(headerOf(irp));
}

// The block's transfer length field, for the functions that move data.
std::uint32_t* transferLengthOf(Irp& irp) {
    switch (headerOf(irp).function) {
    case kUrbFunctionVendorDevice:
        return &urbOf<UrbControlVendorOrClassRequest>(irp).transferBufferLength;
    case kUrbFunctionGetDescriptorFromDevice:
        return &urbOf<UrbControlDescriptorRequest>(irp).transferBufferLength;
    case kUrbFunctionBulkOrInterruptTransfer:
        return &urbOf<UrbBulkOrInterruptTransfer>(irp).transferBufferLength;
    default: return nullptr;
    }
}

// Ends a request that has a block. Everything is written before completeRequest, since the
// completion routine may reuse or free the request and its block; nothing here touches them
// afterwards. Functions without a length field, such as select configuration, get only the status.
NtStatus completeUrb(Irp& irp, NtStatus status, UsbdStatus usbdStatus,
                     std::uint32_t transferred = 0) {
    headerOf(irp).status = usbdStatus;
    if (std::uint32_t* length = transferLengthOf(irp)) *length = transferred;
    irp.ioStatus = {status, transferred};
    completeRequest(irp);
    return status;
}

// For requests that carry no usable block, or whose block is refused before a handler sees it; it
// leaves the block's own fields alone.
NtStatus completeWith(Irp& irp, NtStatus status) {
    irp.ioStatus = {status, 0};
    completeRequest(irp);
    return status;
}

// Where a pending request is kept while it is under way: its scheduled completion, its device
// and its pipe (null for a control transfer).
void remember(Irp& irp, sim::Clock::EventId id, const sim::UsbDevice* device, Pipe* pipe) {
    irp.driverContext[0] = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
    irp.driverContext[1] = const_cast<sim::UsbDevice*>(device);
    irp.driverContext[2] = pipe;
}

// Zero means that no completion is scheduled, so callers test the result before cancelling it on
// the clock.
sim::Clock::EventId scheduledEvent(const Irp& irp) {
    return static_cast<sim::Clock::EventId>(reinterpret_cast<std::uintptr_t>(irp.driverContext[0]));
}

const sim::UsbDevice* deviceOfPending(const Irp& irp) {
    return static_cast<const sim::UsbDevice*>(irp.driverContext[1]);
}

Pipe* pipeOfPending(const Irp& irp) { return static_cast<Pipe*>(irp.driverContext[2]); }

// No longer under way: out of the lists that hold it.
void forget(Irp& irp) {
    // The device pointer serves only as a key here. Once usbDeviceLeft has erased the entry this
    // returns early, before the pipe pointer is followed, as that pipe is gone too.
    auto device = bus().devices.find(deviceOfPending(irp));
    if (device == bus().devices.end()) return;
    std::erase(device->second.pending, &irp);
    if (Pipe* pipe = pipeOfPending(irp)) std::erase(pipe->pending, &irp);
}

// Work the host controller finishes later runs as its DPC does: at DISPATCH level.
sim::Clock::EventId atDispatchAfter(std::int64_t delayNs, std::function<void()> work) {
    return sim::clock().scheduleAfter(delayNs, [work = std::move(work)] {
        // Held for the whole of the work, so completion routines called from it also run at
        // DISPATCH level.
        IrqlRaise asDpc(kDispatchLevel);
        work();
    });
}

// The host controller gives the transfer up: its completion, if one was due, is dropped.
void abort(Irp& irp) {
    // The caller must already have taken the cancel routine off. With the due event cancelled and
    // the request out of the lists, the event scheduled below is what completes it, so the request
    // and its block must stay valid until then.
    if (const sim::Clock::EventId due = scheduledEvent(irp)) sim::clock().cancel(due);
    forget(irp);
    atDispatchAfter(kUrbAbortTimeNs,
                    [&irp] { completeUrb(irp, status::kCancelled, kUsbdStatusCanceled); });
}

// The kernel removes the cancel routine before calling it, so ownership is already settled and the
// transfer can be given up directly.
void cancelTransfer(DeviceObject&, Irp& irp) { abort(irp); }

// Leaves the request pending, cancellable, with `completion` (0: none) scheduled.
NtStatus pend(Irp& irp, sim::Clock::EventId completion, const sim::UsbDevice& device,
              Pipe* pipe) {
    irp.markPending();
    // The context and the list entry come before the cancel routine: once that is set, a cancel
    // may run abort, which reads both.
    remember(irp, completion, &device, pipe);
    DeviceState& state = bus().devices[&device];
    if (pipe) {
        pipe->pending.push_back(&irp);
    } else {
        state.pending.push_back(&irp);
    }
    irp.setCancelRoutine(cancelTransfer);
    // Cancelled before the routine was in place: nobody else will call it.
    if (irp.cancel && irp.setCancelRoutine(nullptr)) abort(irp);
    return status::kPending;
}

// The direct pointer wins over the MDL. The result is null when the block has neither, and callers
// then transfer zero bytes.
std::uint8_t* bufferOf(void* buffer, Mdl* mdl) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    if (!bytes && mdl) bytes = systemAddressForMdl(*mdl);
    return bytes;
}

// Only a missing device keeps a status of its own; every other outcome passed in is reported as a
// stall.
NtStatus completeFailedTransfer(Irp& irp, sim::TransferStatus transfer) {
    if (transfer == sim::TransferStatus::NoDevice) {
        return completeUrb(irp, status::kDeviceNotConnected, kUsbdStatusDeviceGone);
    }
    return completeUrb(irp, status::kUnsuccessful, kUsbdStatusStallPid);
}

// A control transfer on the device, and the request's completion with its outcome.
NtStatus controlTransfer(sim::UsbDevice& device, Irp& irp, const sim::SetupPacket& setup,
                         std::uint8_t* buffer, std::uint32_t length) {
    // A null buffer becomes an empty span whatever length the block gives.
    const sim::TransferResult result = device.controlTransfer(setup, {buffer, buffer ? length : 0});
    switch (result.status) {
    case sim::TransferStatus::Ok:
        return completeUrb(irp, status::kSuccess, kUsbdStatusSuccess, result.length);
    // The device did not answer. Nothing is scheduled, so the request waits until it is cancelled
    // or the device leaves.
    case sim::TransferStatus::Timeout: return pend(irp, 0, device, nullptr);
    default: return completeFailedTransfer(irp, result.status);
    }
}

// The request type byte is 0xC0 for device to host and 0x40 for host to device, both vendor
// requests to the device itself. The direction comes from the block's flags.
NtStatus vendorTransfer(sim::UsbDevice& device, Irp& irp) {
    auto& urb = urbOf<UrbControlVendorOrClassRequest>(irp);
    const bool in = urb.transferFlags & kUsbdTransferDirectionIn;
    const sim::SetupPacket setup{static_cast<std::uint8_t>(in ? 0xC0 : 0x40), urb.request,
                                 urb.value, urb.index,
                                 static_cast<std::uint16_t>(urb.transferBufferLength)};
    return controlTransfer(device, irp, setup, bufferOf(urb.transferBuffer, urb.transferBufferMdl),
                           urb.transferBufferLength);
}

// Packs type and index into the setup value: type 3 with index 2 gives 0x0302. The language ID
// travels in the setup index. Test plans do not apply here.
NtStatus descriptorTransfer(sim::UsbDevice& device, Irp& irp) {
    auto& urb = urbOf<UrbControlDescriptorRequest>(irp);
    const sim::SetupPacket setup{0x80, kGetDescriptor,
                                 static_cast<std::uint16_t>(urb.descriptorType << 8 | urb.index),
                                 urb.languageId,
                                 static_cast<std::uint16_t>(urb.transferBufferLength)};
    return controlTransfer(device, irp, setup, bufferOf(urb.transferBuffer, urb.transferBufferMdl),
                           urb.transferBufferLength);
}

NtStatus vendorRequest(sim::UsbDevice& device, Irp& irp) {
    const auto& urb = urbOf<UrbControlVendorOrClassRequest>(irp);
    // A length without any buffer is refused before nextPlan, so a malformed block does not use up
    // a planned answer.
    if (urb.transferBufferLength && !urb.transferBuffer && !urb.transferBufferMdl) {
        return completeUrb(irp, status::kInvalidParameter, kUsbdStatusInvalidParameter);
    }
    const UrbPlan plan = nextPlan(device);
    switch (plan.kind) {
    case UrbPlan::Kind::Transfer: return vendorTransfer(device, irp);
    case UrbPlan::Kind::Fail: return completeUrb(irp, plan.status, kUsbdStatusStallPid);
    case UrbPlan::Kind::NeverComplete: return pend(irp, 0, device, nullptr);
    case UrbPlan::Kind::TransferAfter: {
        pend(irp, 0, device, nullptr);
        remember(irp, atDispatchAfter(plan.delayNs, [&device, &irp] {
                     // A null result means that a cancel or abort has already taken the request,
                     // and that path completes it.
                     if (!irp.setCancelRoutine(nullptr)) return;
                     // Off the pending list before the transfer runs, because vendorTransfer may
                     // complete the request or, on a timeout, list it again through pend.
                     forget(irp);
                     vendorTransfer(device, irp);
                 }),
                 &device, nullptr);
        return status::kPending;
    }
    }
    return status::kPending;
}

// ---- configuration

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Little-endian, as USB descriptors are: bytes 0x00, 0x02 give 0x0200, or 512. The caller must
    // make sure that both bytes are in range.
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The endpoints of the configuration's first interface (setting 0), as the descriptor
// describes them.
std::vector<UsbdPipeInformation> endpointsOf(std::span<const std::uint8_t> configuration) {
    std::vector<UsbdPipeInformation> endpoints;
    bool inFirst = false;
    bool seenInterface = false;
    // Walks the descriptors by their own length byte. A length below 2 ends the walk, since zero
    // would never advance.
    for (std::size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2;
         at += configuration[at]) {
        const std::uint8_t length = configuration[at];
        const std::uint8_t type = configuration[at + 1];
        // A descriptor cut off by the end of the data ends the walk; the endpoints found so far
        // are kept.
        if (at + length > configuration.size()) break;
        if (type == kInterfaceDescriptorType && length >= 9) {
            // Only the very first interface descriptor can open the collection, and any later one
            // closes it. With interface 0 holding two endpoints and interface 1 following, just
            // those two are returned.
            inFirst = !seenInterface && configuration[at + 3] == 0;
            seenInterface = true;
        } else if (type == kEndpointDescriptorType && length >= 7 && inFirst) {
            UsbdPipeInformation pipe;
            pipe.endpointAddress = configuration[at + 2];
            // The low two attribute bits are the transfer type and match UsbdPipeType's values:
            // 0x02 is Bulk, 0x03 Interrupt.
            pipe.pipeType = static_cast<UsbdPipeType>(configuration[at + 3] & 0x3);
            pipe.maximumPacketSize = get16(configuration, at + 4);
            pipe.interval = configuration[at + 6];
            // A fixed limit of 4 MiB reported to the driver; it does not come from the descriptor.
            pipe.maximumTransferSize = 0x400000;
            endpoints.push_back(pipe);
        }
    }
    return endpoints;
}

// Everything the pipes had under way ends cancelled; the pipes go.
void dropPipes(DeviceState& state) {
    for (const std::unique_ptr<Pipe>& pipe : state.pipes) {
        // Iterates over a copy, because abort calls forget, which erases the request from
        // pipe->pending.
        for (Irp* irp : std::vector<Irp*>(pipe->pending.begin(), pipe->pending.end())) {
            if (irp->setCancelRoutine(nullptr)) abort(*irp);
        }
    }
    // The aborted requests complete later; they no longer name their pipe.
    for (const std::unique_ptr<Pipe>& pipe : state.pipes) {
        for (Irp* irp : pipe->pending) irp->driverContext[2] = nullptr;
    }
    state.pipes.clear();
    state.configured = false;
}

// Replaces the device's configuration. The old pipes go first, so a failure further on leaves the
// device unconfigured rather than on its former pipes.
NtStatus selectConfiguration(sim::UsbDevice& device, Irp& irp) {
    auto& urb = urbOf<UrbSelectConfiguration>(irp);
    DeviceState& state = bus().devices[&device];
    dropPipes(state);
    if (!urb.configurationDescriptor) {
        urb.configurationHandle = nullptr;
        urb.numberOfPipes = 0;
        return completeUrb(irp, status::kSuccess, kUsbdStatusSuccess);
    }
    // The bus reads the configuration from the device itself, as the hub driver does.
    std::uint8_t header[9] = {};
    sim::TransferResult result = device.controlTransfer(
        {0x80, kGetDescriptor, kConfigurationDescriptorType << 8, 0, sizeof header}, header);
    if (result.status != sim::TransferStatus::Ok || result.length < sizeof header) {
        return completeFailedTransfer(irp, result.status);
    }
    // Bytes 2 and 3 of the header hold the total length, so 0x20, 0x00 makes the second read ask
    // for 32 bytes: the configuration with its interfaces and endpoints.
    std::vector<std::uint8_t> configuration(get16(header, 2));
    result = device.controlTransfer({0x80, kGetDescriptor, kConfigurationDescriptorType << 8, 0,
                                     static_cast<std::uint16_t>(configuration.size())},
                                    configuration);
    if (result.status != sim::TransferStatus::Ok) return completeFailedTransfer(irp, result.status);
    // Cut to what the device really sent, so endpointsOf does not walk the zero fill behind a
    // short answer.
    configuration.resize(result.length);
    const std::vector<UsbdPipeInformation> endpoints = endpointsOf(configuration);
    // The block has room for kUsbdMaxPipes entries. Checking before the loop keeps its writes
    // within that array and leaves no half-built configuration.
    if (endpoints.size() > kUsbdMaxPipes) {
        return completeUrb(irp, status::kInvalidParameter, kUsbdStatusInvalidParameter);
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto pipe = std::make_unique<Pipe>();
        pipe->information = endpoints[i];
        // Set before the copy into the block, so the driver receives the handle along with the
        // endpoint's data.
        pipe->information.pipeHandle = pipe.get();
        urb.pipes[i] = pipe->information;
        state.pipes.push_back(std::move(pipe));
    }
    state.configured = true;
    // The map entry's address stays put when other devices are added, and lasts until
    // usbDeviceLeft erases it.
    urb.configurationHandle = &state;
    urb.interfaceNumber = 0;
    urb.alternateSetting = 0;
    urb.numberOfPipes = static_cast<std::uint8_t>(endpoints.size());
    return completeUrb(irp, status::kSuccess, kUsbdStatusSuccess);
}

// Finds the pipe by comparing addresses and never follows the driver's handle, so a bogus value is
// simply not found. Using find rather than indexing avoids creating an entry for an unknown
// device.
Pipe* pipeOf(const sim::UsbDevice& device, UsbdPipeHandle handle) {
    auto it = bus().devices.find(&device);
    if (it == bus().devices.end()) return nullptr;
    for (const std::unique_ptr<Pipe>& pipe : it->second.pipes) {
        if (pipe.get() == handle) return pipe.get();
    }
    return nullptr;
}

// ---- data transfers

// One try of the transfer at the head of an IN pipe, or of a transfer just submitted: the status
// it completed with, or nothing when the endpoint nakked (it is still the caller's).
std::optional<NtStatus> tryDataTransfer(sim::UsbDevice& device, Pipe& pipe, Irp& irp) {
    auto& urb = urbOf<UrbBulkOrInterruptTransfer>(irp);
    std::uint8_t* buffer = bufferOf(urb.transferBuffer, urb.transferBufferMdl);
    const std::uint32_t length = buffer ? urb.transferBufferLength : 0;
    const sim::TransferResult result =
        device.dataTransfer(pipe.information.endpointAddress, {buffer, length});
    switch (result.status) {
    case sim::TransferStatus::Ok:
        return completeUrb(irp, status::kSuccess, kUsbdStatusSuccess, result.length);
    // The endpoint nakked. The request is untouched, and retryPending puts it back at the head of
    // its queue.
    case sim::TransferStatus::Timeout: return std::nullopt;
    case sim::TransferStatus::Stall:
        // Halted before completing: a completion routine that submits to this pipe again at once
        // is then refused.
        pipe.halted = true;
        return completeUrb(irp, status::kUnsuccessful, kUsbdStatusStallPid);
    case sim::TransferStatus::Babble:
        pipe.halted = true;
        return completeUrb(irp, status::kUnsuccessful, kUsbdStatusBabbleDetected, result.length);
    case sim::TransferStatus::NoDevice:
        return completeUrb(irp, status::kDeviceNotConnected, kUsbdStatusDeviceGone);
    }
    return completeUrb(irp, status::kUnsuccessful, kUsbdStatusStallPid);
}

// Checks the handle, the buffer and the halt, then queues the transfer whatever its direction. No
// data moves here; retryPending makes the actual try.
NtStatus dataTransfer(sim::UsbDevice& device, Irp& irp) {
    auto& urb = urbOf<UrbBulkOrInterruptTransfer>(irp);
    Pipe* pipe = pipeOf(device, urb.pipeHandle);
    if (!pipe) return completeUrb(irp, status::kInvalidParameter, kUsbdStatusInvalidPipeHandle);
    if (urb.transferBufferLength && !urb.transferBuffer && !urb.transferBufferMdl) {
        return completeUrb(irp, status::kInvalidParameter, kUsbdStatusInvalidParameter);
    }
    if (pipe->halted) return completeUrb(irp, status::kUnsuccessful, kUsbdStatusEndpointHalted);
    // Transfers of a pipe end in the order they were submitted, each from the host controller's
    // completion path, never inside this call.
    const bool first = pipe->pending.empty();
    pend(irp, 0, device, pipe);
    // Only a transfer that found the pipe empty schedules a try. Behind others it needs none: the
    // pass that completes those goes on to this one, or stops at a nak until the device reports
    // data.
    if (first) usbDeviceInReady(device);
    return status::kPending;
}

// The pending IN transfers of every pipe of the device, tried again from the oldest, until
// one naks.
void retryPending(sim::UsbDevice& device) {
    auto it = bus().devices.find(&device);
    if (it == bus().devices.end()) return;
    for (const std::unique_ptr<Pipe>& pipe : it->second.pipes) {
        while (!pipe->pending.empty()) {
            Irp& irp = *pipe->pending.front();
            // Cancelled meanwhile: its abort is on its way.
            if (!irp.setCancelRoutine(nullptr)) {
                pipe->pending.pop_front();
                continue;
            }
            // Taken off the queue before the try, because completion may free the request, and its
            // routine may submit a new transfer to this same pipe.
            pipe->pending.pop_front();
            // Any status, even a failure, means the request is finished, so the next in the queue
            // gets its turn.
            if (tryDataTransfer(device, *pipe, irp)) continue;
            // Back to the front, not the end, so the pipe's transfers keep their order.
            pipe->pending.push_front(&irp);
            irp.setCancelRoutine(cancelTransfer);
            // A cancel that came during the try found no routine to call. Taking the routine back
            // here makes this path responsible for the abort.
            if (irp.cancel && irp.setCancelRoutine(nullptr)) abort(irp);
            // Leaves only this pipe; the device's other pipes still get their try.
            break;
        }
    }
}

// Serves both pipe functions: a reset finishes inside this call, an abort finishes later on the
// clock.
NtStatus pipeRequest(sim::UsbDevice& device, Irp& irp) {
    auto& urb = urbOf<UrbPipeRequest>(irp);
    Pipe* pipe = pipeOf(device, urb.pipeHandle);
    if (!pipe) return completeUrb(irp, status::kInvalidParameter, kUsbdStatusInvalidPipeHandle);
    if (urb.hdr.function == kUrbFunctionSyncResetPipeAndClearStall) {
        // The device's endpoint is halted too: CLEAR_FEATURE ENDPOINT_HALT (recipient endpoint).
        pipe->halted = false;
        device.controlTransfer({0x02, 0x01, 0, pipe->information.endpointAddress, 0}, {});
        return completeUrb(irp, status::kSuccess, kUsbdStatusSuccess);
    }
    // A copy again, since each abort removes its request from the pipe's queue.
    std::vector<Irp*> pending(pipe->pending.begin(), pipe->pending.end());
    for (Irp* transfer : pending) {
        if (transfer->setCancelRoutine(nullptr)) abort(*transfer);
    }
    // The abort completes once the transfers it gave up have.
    irp.markPending();
    atDispatchAfter(kUrbAbortTimeNs,
                    [&irp] { completeUrb(irp, status::kSuccess, kUsbdStatusSuccess); });
    return status::kPending;
}

}  // namespace

NtStatus answerSubmitUrb(sim::UsbDevice& device, bool present, Irp& irp) {
    auto* header =
        static_cast<UrbHeader*>(irp.currentStackLocation().parameters.others.argument1);
    // Without a block there is nowhere to write a bus status, so only the request itself carries
    // the failure.
    if (!header) return completeWith(irp, status::kInvalidParameter);
    if (!present) {
        header->status = kUsbdStatusDeviceGone;
        if (std::uint32_t* length = transferLengthOf(irp)) *length = 0;
        return completeWith(irp, status::kDeviceNotConnected);
    }
    // Ties a function code to the smallest block it accepts and the handler that answers it.
    struct Function {
        std::uint16_t function;
        std::size_t size;
        NtStatus (*answer)(sim::UsbDevice&, Irp&);
    };
    static constexpr Function kFunctions[] = {
        {kUrbFunctionSelectConfiguration, sizeof(UrbSelectConfiguration), selectConfiguration},
        {kUrbFunctionAbortPipe, sizeof(UrbPipeRequest), pipeRequest},
        {kUrbFunctionBulkOrInterruptTransfer, sizeof(UrbBulkOrInterruptTransfer), dataTransfer},
        {kUrbFunctionGetDescriptorFromDevice, sizeof(UrbControlDescriptorRequest),
         descriptorTransfer},
        {kUrbFunctionVendorDevice, sizeof(UrbControlVendorOrClassRequest), vendorRequest},
        {kUrbFunctionSyncResetPipeAndClearStall, sizeof(UrbPipeRequest), pipeRequest},
    };
    for (const Function& f : kFunctions) {
        if (f.function != header->function) continue;
        // Handlers cast the header to the full block type, so a shorter block must stop here. A
        // longer one is accepted.
        if (header->length < f.size) return completeWith(irp, status::kInvalidParameter);
        return f.answer(device, irp);
    }
    header->status = kUsbdStatusInvalidUrbFunction;
    return completeWith(irp, status::kNotSupported);
}

NtStatus answerPortRequest(sim::UsbDevice& device, bool present, Irp& irp) {
    IoStackLocation& location = irp.currentStackLocation();
    switch (location.parameters.deviceIoControl.ioControlCode) {
    case kIoctlInternalUsbGetPortStatus: {
        auto* portStatus = static_cast<std::uint32_t*>(location.parameters.others.argument1);
        if (!portStatus) return completeWith(irp, status::kInvalidParameter);
        *portStatus = present ? kUsbdPortEnabled | kUsbdPortConnected : 0;
        return completeWith(irp, status::kSuccess);
    }
    case kIoctlInternalUsbResetPort: {
        if (!present) return completeWith(irp, status::kDeviceNotConnected);
        DeviceState& state = bus().devices[&device];
        ++state.portResets;
        // Clears the bus's own halt marks only. Pipes, handles and queued transfers stay as they
        // are, and no retry is started.
        for (const std::unique_ptr<Pipe>& pipe : state.pipes) pipe->halted = false;
        return completeWith(irp, status::kSuccess);
    }
    default: return completeWith(irp, status::kInvalidDeviceRequest);
    }
}

void usbDeviceLeft(const sim::UsbDevice& device) {
    auto it = bus().devices.find(&device);
    if (it == bus().devices.end()) return;
    // Moved out and erased before anything completes, so a completion routine that looks the
    // device up finds no pipes or configuration. The port reset count goes with it.
    DeviceState state = std::move(it->second);
    bus().devices.erase(it);
    std::vector<Irp*> pending = state.pending;
    for (const std::unique_ptr<Pipe>& pipe : state.pipes) {
        pending.insert(pending.end(), pipe->pending.begin(), pipe->pending.end());
    }
    // These requests complete directly in this call, not from a clock event, so the DISPATCH level
    // is raised here.
    IrqlRaise asDpc(kDispatchLevel);
    for (Irp* irp : pending) {
        if (!irp->setCancelRoutine(nullptr)) continue;  // its abort is on its way
        // A delayed transfer may still be due. Its event holds references to the device and the
        // request, so it must not fire once the request has completed.
        if (const sim::Clock::EventId due = scheduledEvent(*irp)) sim::clock().cancel(due);
        completeUrb(*irp, status::kDeviceNotConnected, kUsbdStatusDeviceGone);
    }
}

void usbDeviceInReady(sim::UsbDevice& device) {
    // Even with no delay the retry runs from the clock, not inside the caller. The device is
    // captured by reference and must still exist when the event fires.
    atDispatchAfter(0, [&device] { retryPending(device); });
}

void usbDeviceResumed(sim::UsbDevice& device, std::function<void()> onWake) {
    atDispatchAfter(0, [&device, onWake = std::move(onWake)] {
        retryPending(device);
        if (onWake) onWake();
    });
}

// Reads without creating an entry: a device the bus does not know, or one that has left, counts
// zero resets.
int usbPortResets(const sim::UsbDevice& device) {
    auto it = bus().devices.find(&device);
    return it == bus().devices.end() ? 0 : it->second.portResets;
}

bool usbDeviceConfigured(const sim::UsbDevice& device) {
    auto it = bus().devices.find(&device);
    return it != bus().devices.end() && it->second.configured;
}

// Replaces any earlier plan for the device; counts do not add up. A count of 0 removes the plan, 3
// covers the next three uses, and -1 lasts until it is replaced or cleared. Only vendor requests
// that pass the buffer check use plans up.
void planUrbs(const sim::UsbDevice& device, UrbPlan plan, int count) {
    Bus& b = bus();
    std::lock_guard lock(b.planMutex);
    if (count == 0) {
        b.plans.erase(&device);
    } else {
        b.plans[&device] = {plan, count};
    }
}

// Affects later requests only; those already pending under a plan stay pending.
void clearUrbPlans() {
    Bus& b = bus();
    std::lock_guard lock(b.planMutex);
    b.plans.clear();
}

}  // namespace kern
