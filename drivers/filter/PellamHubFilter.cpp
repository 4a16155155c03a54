/*
 * Answers one private control code and passes other device control requests down the stack.
 * DriverEntry registers HubFilterEvtDeviceAdd, which builds a filter device with a device
 * interface and a parallel default queue. HubFilterEvtIoDeviceControl serves that queue: it checks
 * a transfer request, decodes its setup packet and has transferToHub send it as a URB to the
 * physical device and wait. Whatever has another code goes through HubFilterForwardRequest.
 * Concurrent calls share no transfer state, because the URB, event and status block live on each
 * call's stack.
 */
#include "drivers/filter/PellamHubFilter.h"

#include <chrono>

#include "kernel/Event.h"
#include "kernel/Irp.h"
#include "kernel/usb/Urb.h"
#include "kernel/wdf/Wdf.h"

namespace pellam {

namespace {

using namespace kern;

// The framework context of each filter device.
struct DEVICE_EXTENSION {
    DeviceObject* hubPhysicalDevice;  // the device the parent hub's driver made for this hub
    wdf::Queue* defaultQueue;
};

constexpr wdf::ContextType kDeviceExtensionType{"DEVICE_EXTENSION", sizeof(DEVICE_EXTENSION)};

// A hub that has not answered by then is not going to.
constexpr auto kTransferTimeout = std::chrono::milliseconds(100);

// Reads exactly 8 bytes, so the caller must have checked the length first. The words are assembled
// low byte first, whatever the alignment: bytes 34 12 at offset 2 give wValue 0x1234.
VsmSetupPacket packetFrom(const std::uint8_t* bytes) {
    return {bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
            static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
            static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
}

// Only bit 7 of bmRequestType counts: 0xC0 gives an IN transfer, 0x40 leaves the flags 0 for OUT.
// The length comes from the caller's buffer and not from wLength, so the transfer cannot run past
// that buffer.
UrbControlVendorOrClassRequest vendorRequest(const VsmSetupPacket& packet, void* data,
                                             std::size_t length) {
    UrbControlVendorOrClassRequest urb{};
    urb.hdr.length = sizeof(UrbControlVendorOrClassRequest);
    urb.hdr.function = kUrbFunctionVendorDevice;
    urb.transferFlags = (packet.bmRequestType & 0x80) ? kUsbdTransferDirectionIn : 0;
    urb.transferBufferLength = static_cast<std::uint32_t>(length);
    urb.transferBuffer = length ? data : nullptr;
    urb.request = packet.bRequest;
    urb.value = packet.wValue;
    urb.index = packet.wIndex;
    return urb;
}

// Formatting copies the current parameters for the next lower driver and has to precede the send.
// With send-and-forget a request that was sent is no longer ours, so it is completed here only
// when the send fails.
void HubFilterForwardRequest(wdf::Device& device, wdf::Request& request,
                             std::uint32_t sendFlags) {
    wdf::requestFormatRequestUsingCurrentType(request);
    wdf::RequestSendOptions options;
    options.flags = sendFlags;
    if (!wdf::requestSend(request, wdf::deviceGetIoTarget(device), &options)) {
        // Not sent: it must not stay pending, so it ends here with the framework's reason.
        wdf::requestComplete(request, wdf::requestGetStatus(request));
    }
}

// One vendor control transfer to the hub; the request's status and Information.
IoStatusBlock transferToHub(DeviceObject& hub, const VsmSetupPacket& packet, void* data,
                            std::size_t length) {
    UrbControlVendorOrClassRequest urb = vendorRequest(packet, data, length);
    Event done(Event::Kind::Notification, false);
    IoStatusBlock iosb;
    Irp* irp = buildDeviceIoControlRequest(kIoctlInternalUsbSubmitUrb, hub, nullptr, 0, nullptr,
                                           0, true, done, iosb);
    if (!irp) return {status::kInsufficientResources, 0};
    // The next stack location is the one the hub's physical device will read as its own, so the
    // URB pointer must be in place before callDriver. The data travels through the URB, which is
    // why the request is built without buffers.
    irp->nextStackLocation().parameters.others.argument1 = &urb;

    NtStatus result = callDriver(hub, *irp);
    if (result == status::kPending) {
        if (done.wait(kTransferTimeout) == status::kTimeout) {
            // The URB, the event and the status block live in this frame: the cancelled
            // request must have come back before it ends.
            cancelIrp(*irp);
            done.wait();
            // A transfer that finishes between the timeout and the cancel is still reported as
            // timed out.
            result = status::kIoTimeout;
        } else {
            result = iosb.status;
        }
    }
    return {result, iosb.information};
}

// Each path either forwards the request or completes it exactly once; a new early return must do
// the same. The call blocks until the transfer has ended.
void HubFilterEvtIoDeviceControl(wdf::Queue& queue, wdf::Request& request,
                                 std::size_t outputBufferLength, std::size_t inputBufferLength,
                                 std::uint32_t ioControlCode) {
    wdf::Device& device = wdf::ioQueueGetDevice(queue);
    if (ioControlCode != IOCTL_HUB_VSM_TRANSFER) {
        HubFilterForwardRequest(device, request, wdf::kRequestSendOptionSendAndForget);
        return;
    }
    // A transfer reaches the hub's memory below its driver: administrators only.
    if (!wdf::requestCallerIsAdministrator(request)) {
        wdf::requestComplete(request, status::kAccessDenied);
        return;
    }
    // Input longer than 8 bytes is accepted and the excess ignored. An output length of 4096
    // passes and 4097 is refused.
    if (inputBufferLength < kVsmSetupPacketSize || outputBufferLength > kMaxTransferLength) {
        wdf::requestComplete(request, status::kInvalidParameter);
        return;
    }
    void* input = nullptr;
    NtStatus result =
        wdf::requestRetrieveInputBuffer(request, kVsmSetupPacketSize, &input, nullptr);
    if (!ntSuccess(result)) {
        wdf::requestComplete(request, result);
        return;
    }
    void* output = nullptr;
    // With no output buffer the pointer stays null and the transfer goes out without a data stage.
    if (outputBufferLength) {
        result = wdf::requestRetrieveOutputBuffer(request, outputBufferLength, &output, nullptr);
        if (!ntSuccess(result)) {
            wdf::requestComplete(request, result);
            return;
        }
    }
    const VsmSetupPacket packet = packetFrom(static_cast<const std::uint8_t*>(input));
    const IoStatusBlock outcome = transferToHub(*wdf::deviceWdmGetPhysicalDevice(device), packet,
                                                output, outputBufferLength);
    wdf::requestCompleteWithInformation(request, outcome.status, outcome.information);
}

// Entries are indexed by the numeric system state; a state not mapped here keeps the default from
// PowerCapabilities.
wdf::PowerCapabilities powerCapabilities() {
    using wdf::DevicePowerState;
    using wdf::SystemPowerState;
    wdf::PowerCapabilities caps;
    caps.deviceWake = DevicePowerState::Unspecified;
    auto map = [&](SystemPowerState system, DevicePowerState device) {
        caps.deviceState[static_cast<std::size_t>(system)] = device;
    };
    map(SystemPowerState::Working, DevicePowerState::D0);
    map(SystemPowerState::Sleeping1, DevicePowerState::D0);
    map(SystemPowerState::Sleeping2, DevicePowerState::D0);
    map(SystemPowerState::Sleeping3, DevicePowerState::D0);
    map(SystemPowerState::Hibernate, DevicePowerState::D2);
    map(SystemPowerState::Shutdown, DevicePowerState::D3);
    return caps;
}

// The filter mark and the property query work on the init structure, so they must come before
// deviceCreate, which consumes it. An error returned here fails the add for this hub only.
NtStatus HubFilterEvtDeviceAdd(wdf::Driver&, wdf::DeviceInit& init) {
    wdf::fdoInitSetFilter(init);

    // The hardware ID is only asked for: a hub that cannot answer gets no filter device.
    wdf::Memory* hardwareId = nullptr;
    NtStatus result = wdf::fdoInitAllocAndQueryProperty(init, DeviceProperty::HardwareId,
                                                        wdf::PoolType::Paged, nullptr, &hardwareId);
    if (!ntSuccess(result)) return result;
    wdf::memoryGetBuffer(*hardwareId, nullptr);
    wdf::objectDelete(*hardwareId);

    wdf::ObjectAttributes attributes;
    // Reserves the DEVICE_EXTENSION space in the device; the objectContext call below must name
    // this same type to find it.
    attributes.contextType = &kDeviceExtensionType;
    wdf::DeviceInit* deviceInit = &init;
    wdf::Device* device = nullptr;
    result = wdf::deviceCreate(deviceInit, &attributes, &device);
    if (!ntSuccess(result)) return result;

    // Neither of these stops the add: a filter is not its stack's power policy owner, and
    // the framework refuses it the idle settings.
    wdf::deviceSetPowerCapabilities(*device, powerCapabilities());
    wdf::S0IdleSettings idle(wdf::IdleCaps::CannotWakeFromS0);
    idle.dxState = wdf::DevicePowerState::D3;
    idle.idleTimeoutMs = 5000;
    idle.userControlOfIdleSettings = wdf::IdleUserControl::AllowUserControl;
    idle.enabled = wdf::TriState::False;
    idle.powerUpIdleDeviceOnSystemWake = wdf::TriState::UseDefault;
    wdf::deviceAssignS0IdleSettings(*device, idle);

    auto* extension = wdf::objectContext<DEVICE_EXTENSION>(*device, kDeviceExtensionType);
    extension->hubPhysicalDevice = wdf::deviceWdmGetPhysicalDevice(*device);
    wdf::deviceCreateDeviceInterface(*device, GUID_DEVINTERFACE_HUB_VSM);

    // Parallel dispatch, with no synchronization scope, lets other requests proceed while one
    // handler waits for its transfer. Code added to the handler must therefore lock whatever it
    // shares. Request types without a handler here are passed down by the framework, because the
    // device is marked as a filter.
    wdf::IoQueueConfig config =
        wdf::ioQueueConfigInitDefaultQueue(wdf::IoQueueDispatchType::Parallel);
    config.powerManaged = wdf::TriState::UseDefault;
    // This concerns reads and writes only; a device control request with an empty output buffer
    // still reaches the handler.
    config.allowZeroLengthRequests = false;
    config.evtIoDeviceControl = HubFilterEvtIoDeviceControl;
    wdf::ObjectAttributes queueAttributes;
    queueAttributes.synchronizationScope = wdf::SynchronizationScope::None;
    return wdf::ioQueueCreate(*device, config, &queueAttributes, &extension->defaultQueue);
}

}  // namespace

NtStatus DriverEntry(DriverObject& driver, std::string_view registryPath) {
    wdf::DriverConfig config;
    config.evtDriverDeviceAdd = HubFilterEvtDeviceAdd;
    return wdf::driverCreate(driver, registryPath, nullptr, config, nullptr);
}

}  // namespace pellam
