// The USB I/O target: descriptors, configuration, control transfers and the pipes of the
// configured interface, each call as the URBs the framework submits to the device below.

#include <algorithm>
#include <cstring>

#include "kernel/BugCheck.h"
#include "kernel/wdf/WdfObjects.h"
#include "kernel/wdf/WdfUsb.h"

namespace kern::wdf {

namespace {

constexpr std::uint8_t kDeviceDescriptorType = 0x01;
constexpr std::uint8_t kConfigurationDescriptorType = 0x02;
constexpr std::uint32_t kUsbdiVersion = 0x600;

// The header's length comes from the type and the function code from the caller, so both must
// describe the same kind of URB. The rest starts at its default values, and callers fill in only
// the fields their function needs.
template <class Urb>
Urb urbOf(std::uint16_t function) {
    Urb urb{};
    urb.hdr.length = static_cast<std::uint16_t>(sizeof(Urb));
    urb.hdr.function = function;
    return urb;
}

// The URB goes in twice, as the first argument of the control code and as the URB of the send.
// Callers keep it on their stack and read results out of it afterwards, which works only because
// the send does not return while the bus still holds it.
NtStatus submitUrb(IoTarget& target, Request* request, const RequestSendOptions* options,
                   void* urb) {
    return sendSynchronously(target, request, options, kIoctlInternalUsbSubmitUrb,
                             {urb, nullptr, nullptr, nullptr}, urb, nullptr);
}

// transferBufferLength goes in as the room in the buffer and comes back as the bytes moved. A
// short answer can still be a success here, so callers check the status first and then compare
// moved with what they asked for.
NtStatus readDescriptor(IoTarget& target, std::uint8_t type, void* buffer, std::uint32_t length,
                        std::uint32_t& moved) {
    auto urb = urbOf<UrbControlDescriptorRequest>(kUrbFunctionGetDescriptorFromDevice);
    urb.descriptorType = type;
    urb.transferBuffer = buffer;
    urb.transferBufferLength = length;
    const NtStatus result = submitUrb(target, nullptr, nullptr, &urb);
    moved = urb.transferBufferLength;
    return result;
}

// USB descriptors are little-endian: the bytes 0x20 0x01 give 0x0120. Built from single bytes, the
// read needs no alignment and does not depend on the host's byte order.
std::uint16_t get16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

UsbDeviceDescriptor deviceDescriptorOf(const std::uint8_t* d) {
    UsbDeviceDescriptor descriptor;
    descriptor.bLength = d[0];
    descriptor.bDescriptorType = d[1];
    descriptor.bcdUSB = get16(d + 2);
    descriptor.bDeviceClass = d[4];
    descriptor.bDeviceSubClass = d[5];
    descriptor.bDeviceProtocol = d[6];
    descriptor.bMaxPacketSize0 = d[7];
    descriptor.idVendor = get16(d + 8);
    descriptor.idProduct = get16(d + 10);
    descriptor.bcdDevice = get16(d + 12);
    descriptor.iManufacturer = d[14];
    descriptor.iProduct = d[15];
    descriptor.iSerialNumber = d[16];
    descriptor.bNumConfigurations = d[17];
    return descriptor;
}

// Pipes go first because the list of them lives in the interface. Clearing usb.configured makes a
// second call do nothing, so callers need not know whether anything is configured. Interface and
// pipe pointers a driver got earlier are dead after this.
void freeInterface(UsbTargetDevice& usb) {
    if (!usb.configured) return;
    for (UsbTargetPipe* pipe : usb.configured->pipes) deleteInPool(pipe);
    deleteInPool(usb.configured);
    usb.configured = nullptr;
}

UsbPipeType pipeTypeOf(UsbdPipeType type) {
    switch (type) {
    case UsbdPipeType::Control: return UsbPipeType::Control;
    case UsbdPipeType::Isochronous: return UsbPipeType::Isochronous;
    case UsbdPipeType::Bulk: return UsbPipeType::Bulk;
    case UsbdPipeType::Interrupt: return UsbPipeType::Interrupt;
    }
    return UsbPipeType::Invalid;
}

// A null configuration asks the bus to unconfigure the device. handle and pipes are written only
// on success, so a refused selection leaves the caller's values as they were.
NtStatus select(UsbTargetDevice& usb, const std::uint8_t* configuration,
                UsbdConfigurationHandle& handle, std::vector<UsbdPipeInformation>& pipes) {
    auto urb = urbOf<UrbSelectConfiguration>(kUrbFunctionSelectConfiguration);
    urb.configurationDescriptor = configuration;
    const NtStatus result = submitUrb(usb.device->target, nullptr, nullptr, &urb);
    if (!ntSuccess(result)) return result;
    handle = urb.configurationHandle;
    pipes.assign(urb.pipes.begin(), urb.pipes.begin() + urb.numberOfPipes);
    return result;
}

}  // namespace

// Reads the device descriptor, the 9-byte configuration header and then the whole configuration,
// whose length only the header tells. The object is allocated after the last read, so an earlier
// failure has nothing to undo. A device has one USB target at most, and a second call is refused.
NtStatus usbTargetDeviceCreate(Device& device, const ObjectAttributes*,
                               UsbTargetDevice** usbDevice) {
    *usbDevice = nullptr;
    if (device.usb) return status::kInvalidDeviceState;
    std::uint8_t descriptor[18] = {};
    std::uint32_t moved = 0;
    NtStatus result =
        readDescriptor(device.target, kDeviceDescriptorType, descriptor, sizeof descriptor, moved);
    if (ntSuccess(result) && moved < sizeof descriptor) result = status::kDeviceDataError;
    if (!ntSuccess(result)) return result;
    std::uint8_t header[9] = {};
    result = readDescriptor(device.target, kConfigurationDescriptorType, header, sizeof header, moved);
    if (ntSuccess(result) && moved < sizeof header) result = status::kDeviceDataError;
    if (!ntSuccess(result)) return result;
    // Bytes 2 and 3 of the header hold the total length, interface and endpoint descriptors
    // included: 0x20 0x00 makes a buffer of 32 bytes. The next read starts again from the first
    // byte, so the header is in it too.
    std::vector<std::uint8_t> configuration(get16(header + 2));
    result = readDescriptor(device.target, kConfigurationDescriptorType, configuration.data(),
                            static_cast<std::uint32_t>(configuration.size()), moved);
    if (ntSuccess(result) && moved < configuration.size()) result = status::kDeviceDataError;
    if (!ntSuccess(result)) return result;

    auto* created = newInPool<UsbTargetDevice>(device.driver->tag);
    if (!created) return status::kInsufficientResources;
    created->device = &device;
    created->descriptor = deviceDescriptorOf(descriptor);
    // Kept with the target because selecting a configuration passes these bytes to the bus, and
    // the device traits are read from byte 7.
    created->configuration = std::move(configuration);
    device.usb = created;
    *usbDevice = created;
    return status::kSuccess;
}

NtStatus usbTargetDeviceSelectConfig(UsbTargetDevice& usb, const ObjectAttributes*,
                                     UsbDeviceSelectConfigParams* params) {
    if (!params) return status::kInvalidParameter;
    UsbdConfigurationHandle handle = nullptr;
    std::vector<UsbdPipeInformation> pipes;
    switch (params->type) {
    case UsbSelectConfigType::Deconfig: {
        const NtStatus result = select(usb, nullptr, handle, pipes);
        // The interface and pipes are freed only after the bus has agreed, so a refused call
        // leaves them in place.
        if (ntSuccess(result)) {
            freeInterface(usb);
            usb.configurationHandle = nullptr;
        }
        return result;
    }
    case UsbSelectConfigType::SingleInterface: {
        // Byte 4 of a configuration descriptor is its number of interfaces; the size test makes
        // sure the 9-byte header is there before it is read.
        if (usb.configuration.size() < 9 || usb.configuration[4] != 1) {
            return status::kInvalidParameter;
        }
        const NtStatus result = select(usb, usb.configuration.data(), handle, pipes);
        if (!ntSuccess(result)) return result;
        freeInterface(usb);
        auto* configured = newInPool<UsbInterface>(usb.device->driver->tag);
        if (!configured) return status::kInsufficientResources;
        for (const UsbdPipeInformation& information : pipes) {
            auto* pipe = newInPool<UsbTargetPipe>(usb.device->driver->tag);
            if (!pipe) {
                // Attaching the half-built interface lets freeInterface delete it together with
                // the pipes made so far.
                usb.configured = configured;
                freeInterface(usb);
                return status::kInsufficientResources;
            }
            pipe->information = information;
            // The pipe's target sends to the same device below as the device's own target, and
            // target.pipe ties it to this pipe. It counts as started from the outset.
            pipe->target.device = usb.device->target.device;
            pipe->target.started = true;
            pipe->target.owner = usb.device;
            pipe->target.pipe = pipe;
            configured->pipes.push_back(pipe);
        }
        usb.configured = configured;
        usb.configurationHandle = handle;
        params->numberConfiguredPipes = static_cast<std::uint8_t>(pipes.size());
        params->configuredUsbInterface = configured;
        return status::kSuccess;
    }
    default: return status::kInvalidParameter;
    }
}

NtStatus usbTargetDeviceRetrieveInformation(UsbTargetDevice& usb,
                                            UsbDeviceInformation* information) {
    if (!information || information->size != 20) return status::kInvalidParameter;
    UsbBusInformation bus;
    if (!queryUsbBusInformation(*usb.device->physicalDevice, bus)) return status::kNotSupported;
    // Byte 7 holds the attributes: 0x40 self-powered, 0x20 remote wake. With 0xE0 both tests below
    // hold and the traits are 0x1 | 0x2 = 0x3, or 0x7 at high speed. A configuration too short to
    // have the byte counts as having neither.
    const std::uint8_t attributes = usb.configuration.size() > 7 ? usb.configuration[7] : 0;
    information->usbdVersionInformation = {kUsbdiVersion, usb.descriptor.bcdUSB};
    information->hcdPortCapabilities = 0;
    information->traits = (attributes & 0x40 ? kUsbDeviceTraitSelfPowered : 0) |
                          (attributes & 0x20 ? kUsbDeviceTraitRemoteWakeCapable : 0) |
                          (bus.highSpeed ? kUsbDeviceTraitAtHighSpeed : 0);
    return status::kSuccess;
}

void usbTargetDeviceGetDeviceDescriptor(UsbTargetDevice& usb, UsbDeviceDescriptor* descriptor) {
    *descriptor = usb.descriptor;
}

NtStatus usbTargetDeviceSendControlTransferSynchronously(UsbTargetDevice& usb, Request* request,
                                                         const RequestSendOptions* options,
                                                         const UsbControlSetupPacket& setup,
                                                         const MemoryDescriptor* memory,
                                                         std::uint32_t* bytesTransferred) {
    // Cleared first so that a refused or failed transfer reports 0 bytes; only a success
    // overwrites it below.
    if (bytesTransferred) *bytesTransferred = 0;
    // Vendor requests to the device are what drivers of this machine send.
    const int type = (setup.bmRequestType >> 5) & 3;
    const int recipient = setup.bmRequestType & 0x1F;
    // 0xC0 splits into type 2 (vendor) and recipient 0 (device) and passes; 0x80, a standard
    // request, has type 0 and is refused before anything is sent.
    if (type != 2 || recipient != 0) return status::kInvalidParameter;
    auto urb = urbOf<UrbControlVendorOrClassRequest>(kUrbFunctionVendorDevice);
    // Bit 7 set means device to host. Short transfers are then allowed, so a device may answer
    // with less than the buffer holds, and the count comes back in transferBufferLength.
    if (setup.bmRequestType & 0x80) urb.transferFlags = kUsbdTransferDirectionIn | kUsbdShortTransferOk;
    // Without memory the transfer has no data stage. With it the length is memory->length;
    // setup.wLength is not read.
    if (memory) {
        urb.transferBuffer = memory->type == MemoryDescriptor::Type::Buffer
                                 ? memory->buffer
                                 : static_cast<std::uint8_t*>(memory->memory->buffer) + memory->offset;
        urb.transferBufferLength = memory->length;
    }
    urb.request = setup.bRequest;
    urb.value = setup.wValue;
    urb.index = setup.wIndex;
    const NtStatus result = submitUrb(usb.device->target, request, options, &urb);
    if (bytesTransferred && ntSuccess(result)) *bytesTransferred = urb.transferBufferLength;
    return result;
}

NtStatus usbTargetDeviceResetPortSynchronously(UsbTargetDevice& usb) {
    return sendSynchronously(usb.device->target, nullptr, nullptr, kIoctlInternalUsbResetPort, {},
                             nullptr, nullptr);
}

std::uint8_t usbInterfaceGetNumConfiguredPipes(UsbInterface& usbInterface) {
    return static_cast<std::uint8_t>(usbInterface.pipes.size());
}

// Indexes run from 0 in the order the bus listed the pipes, so a driver can count up until it gets
// null. A record of the wrong size goes to bugCheck, since the pointer returned cannot carry a
// status.
UsbTargetPipe* usbInterfaceGetConfiguredPipe(UsbInterface& usbInterface, std::uint8_t pipeIndex,
                                             UsbPipeInformation* information) {
    if (information && information->size != 20) {
        bugCheck("WdfUsbInterfaceGetConfiguredPipe with a pipe information record of size " +
                 std::to_string(information->size));
    }
    if (pipeIndex >= usbInterface.pipes.size()) return nullptr;
    UsbTargetPipe* pipe = usbInterface.pipes[pipeIndex];
    if (information) {
        const UsbdPipeInformation& i = pipe->information;
        information->maximumPacketSize = i.maximumPacketSize;
        information->endpointAddress = i.endpointAddress;
        information->interval = i.interval;
        information->settingIndex = 0;
        information->pipeType = pipeTypeOf(i.pipeType);
        information->maximumTransferSize = i.maximumTransferSize;
    }
    return pipe;
}

// Bit 7 of an endpoint address is its direction: 0x81 is an in endpoint, 0x02 an out one.
bool usbTargetPipeIsInEndpoint(UsbTargetPipe& pipe) {
    return (pipe.information.endpointAddress & 0x80) != 0;
}

bool usbTargetPipeIsOutEndpoint(UsbTargetPipe& pipe) { return !usbTargetPipeIsInEndpoint(pipe); }

UsbPipeType usbTargetPipeGetType(UsbTargetPipe& pipe) {
    return pipeTypeOf(pipe.information.pipeType);
}

void usbTargetPipeSetNoMaximumPacketSizeCheck(UsbTargetPipe& pipe) {
    pipe.noMaximumPacketSizeCheck = true;
}

UsbdPipeHandle usbTargetPipeWdmGetPipeHandle(UsbTargetPipe& pipe) {
    return pipe.information.pipeHandle;
}

IoTarget& usbTargetPipeIoTarget(UsbTargetPipe& pipe) { return pipe.target; }

// Only prepares the request; the driver sends it afterwards. request.urb points into urbMemory, so
// that memory must stay alive until the request has completed.
NtStatus usbTargetPipeFormatRequestForUrb(UsbTargetPipe& pipe, Request& request,
                                          Memory& urbMemory, const std::size_t* offset) {
    if (!request.driverCreated || request.underWay) return status::kInvalidDeviceRequest;
    const std::size_t at = offset ? *offset : 0;
    // The offset counts towards the size needed: at 16, the memory must hold 16 bytes and a
    // header.
    if (urbMemory.size < at + sizeof(UrbHeader)) return status::kInvalidParameter;
    void* urb = static_cast<std::uint8_t*>(urbMemory.buffer) + at;
    formatInternalIoctl(request, pipe.target, kIoctlInternalUsbSubmitUrb,
                        {urb, nullptr, nullptr, nullptr});
    request.urb = urb;
    return status::kSuccess;
}

NtStatus usbTargetPipeAbortSynchronously(UsbTargetPipe& pipe, Request* request,
                                         const RequestSendOptions* options) {
    auto urb = urbOf<UrbPipeRequest>(kUrbFunctionAbortPipe);
    urb.pipeHandle = pipe.information.pipeHandle;
    return submitUrb(pipe.target, request, options, &urb);
}

NtStatus usbTargetPipeResetSynchronously(UsbTargetPipe& pipe, Request* request,
                                         const RequestSendOptions* options) {
    auto urb = urbOf<UrbPipeRequest>(kUrbFunctionSyncResetPipeAndClearStall);
    urb.pipeHandle = pipe.information.pipeHandle;
    return submitUrb(pipe.target, request, options, &urb);
}

// Requests go first because a formatted one can point at a pipe's target and into a memory; then
// the pipes and the USB target go, then the memories.
void freeDeviceObjects(Device& device) {
    // Walks a copy of the list, so freeRequest may take entries off device.requests without
    // upsetting the loop.
    for (Request* request : std::vector<Request*>(device.requests)) freeRequest(*request);
    if (UsbTargetDevice* usb = device.usb) {
        freeInterface(*usb);
        deleteInPool(usb);
        device.usb = nullptr;
    }
    freeMemories(device.memories);
}

}  // namespace kern::wdf
