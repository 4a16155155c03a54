/*
 * Answers I/O control requests sent to the simulated host controller and its hubs. Two entry
 * points choose a handler by control code; a handler checks the buffer lengths, then for
 * connection requests the port and usually the device on it, and writes its answer into the system
 * buffer. Input and output share that one buffer, so a handler takes what it needs from the input
 * before it overwrites it. Each path ends in completeWith, whose status goes back to the caller,
 * and nothing is kept between requests.
 */
#include "kernel/usb/UsbRequests.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/usb/Dispatch.h"
#include "kernel/usb/UsbIoctl.h"
#include "sim/usb/UsbTree.h"

namespace kern {

namespace {

using usb::completeWith;

// Both lengths describe the same system memory: the input arrives there and the answer replaces
// it.
struct Buffers {
    std::uint8_t* system;
    std::uint32_t in;
    std::uint32_t out;
};

Buffers buffersOf(Irp& irp) {
    const auto& parameters = irp.currentStackLocation().parameters.deviceIoControl;
    return {static_cast<std::uint8_t*>(irp.systemBuffer), parameters.inputBufferLength,
            parameters.outputBufferLength};
}

// Copies bytes, so `at` need not be aligned for T. The caller must already have checked that the
// output has room.
template <class T>
void put(std::uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}

// A name behind its length word (at nameOffset - 4): whole when the output holds it, else the
// bare record with the length alone and an empty name, so the caller learns the size to ask for.
NtStatus answerName(Irp& irp, std::uint32_t nameOffset, std::string_view name) {
    // nameOffset must be at least 4, because the length word is written just before the name.
    const Buffers b = buffersOf(irp);
    const std::uint32_t bare = nameOffset + sizeof(char16_t);
    if (b.out < bare) return completeWith(irp, status::kBufferTooSmall);
    // The length counts the whole record with its terminator, not just the name. With nameOffset 8
    // and a three-letter name, bare is 10 and actual is 8 + 4 * 2 = 16; outputs of 10 to 15 bytes
    // get the length 16 and an empty name.
    const auto actual = static_cast<std::uint32_t>(nameOffset + (name.size() + 1) * sizeof(char16_t));
    put(b.system + nameOffset - 4, actual);
    if (b.out < actual) {
        put(b.system + nameOffset, char16_t{0});
        // Still a success, but only the bare bytes are reported, since nothing behind them was
        // written.
        return completeWith(irp, status::kSuccess, bare);
    }
    std::uint8_t* at = b.system + nameOffset;
    for (char c : name) {
        // Going through unsigned char stops sign extension where char is signed: 0xE9 becomes
        // 0x00E9, not 0xFFE9. One byte gives one 16-bit unit, which the size computed above relies
        // on.
        put(at, static_cast<char16_t>(static_cast<unsigned char>(c)));
        at += sizeof(char16_t);
    }
    put(at, char16_t{0});
    return completeWith(irp, status::kSuccess, actual);
}

std::uint8_t speedOf(sim::LinkSpeed speed) {
    switch (speed) {
        case sim::LinkSpeed::Full: return static_cast<std::uint8_t>(UsbSpeed::Full);
        case sim::LinkSpeed::High: return static_cast<std::uint8_t>(UsbSpeed::High);
        case sim::LinkSpeed::Super: return static_cast<std::uint8_t>(UsbSpeed::Super);
    }
    // Reached only for a value outside the enumerators handled above; it is reported as high
    // speed.
    return static_cast<std::uint8_t>(UsbSpeed::High);
}

NtStatus nodeInformation(const sim::UsbNode& hub, Irp& irp) {
    const Buffers b = buffersOf(irp);
    if (b.out < sizeof(UsbNodeInformation)) return completeWith(irp, status::kBufferTooSmall);
    const sim::HubDescriptor d = hub.hubDescriptor();
    // Zeroed first, so fields not set below, and the unused tail of the bitmaps, go out as zero.
    UsbNodeInformation info{};
    info.nodeType = kUsbNodeHub;
    UsbHubDescriptor& h = info.hubInformation.hubDescriptor;
    // The removable and power-control bitmaps: one bit per port and one for the hub, whole bytes.
    const int maskBytes = (d.ports + 1 + 7) / 8;
    // Seven fixed bytes and the two bitmaps. Four ports need (4 + 1 + 7) / 8 = 1 byte per bitmap,
    // length 9; eight ports need 2 bytes, length 11.
    h.bDescriptorLength = static_cast<std::uint8_t>(7 + 2 * maskBytes);
    h.bDescriptorType = kUsbHubDescriptorType;
    h.bNumberOfPorts = d.ports;
    h.wHubCharacteristics = d.characteristics;
    h.bPowerOnToPowerGood = d.powerOnToPowerGood;
    h.bHubControlCurrent = d.controlCurrent;
    // The second bitmap starts right behind the first, so its place depends on the port count. The
    // first stays zero; the second is all ones.
    std::fill_n(h.bRemoveAndPowerMask + maskBytes, maskBytes, std::uint8_t{0xFF});
    info.hubInformation.hubIsBusPowered = d.busPowered;
    put(b.system, info);
    return completeWith(irp, status::kSuccess, sizeof info);
}

// The port a connection request names, when the hub has it.
std::optional<int> portOf(const sim::UsbNode& hub, const Buffers& b) {
    // Callers must have checked for four input bytes. Ports count from 1: a hub with four ports
    // accepts 1 to 4. Comparing unsigned rejects huge values before the cast to int.
    std::uint32_t port = 0;
    std::memcpy(&port, b.system, sizeof port);
    if (port < 1 || port > static_cast<std::uint32_t>(hub.portCount())) return std::nullopt;
    return static_cast<int>(port);
}

NtStatus descriptorFromNodeConnection(const sim::UsbNode& hub, Irp& irp) {
    const Buffers b = buffersOf(irp);
    // The output must hold the record too, because the descriptor is placed behind it; this also
    // keeps the subtraction for wLength below from wrapping.
    if (b.in < sizeof(UsbDescriptorRequest) || b.out < sizeof(UsbDescriptorRequest)) {
        return completeWith(irp, status::kBufferTooSmall);
    }
    const std::optional<int> port = portOf(hub, b);
    if (!port) return completeWith(irp, status::kInvalidParameter);
    sim::UsbNode* device = hub.device(*port);
    if (!device) return completeWith(irp, status::kDeviceNotConnected);
    UsbDescriptorRequest request;
    std::memcpy(&request, b.system, sizeof request);
    // The hub asks for a descriptor and nothing else, whatever the packet's first two bytes say.
    sim::SetupPacket setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = kUsbRequestGetDescriptor;
    setup.wValue = request.setupPacket.wValue;
    setup.wIndex = request.setupPacket.wIndex;
    // The device is asked for no more than fits behind the record. A request for 255 bytes with
    // room for 18 goes out with wLength 18, and the result still fits 16 bits because the packet's
    // own wLength does.
    setup.wLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(
        request.setupPacket.wLength, b.out - sizeof(UsbDescriptorRequest)));
    // The device writes straight into the system buffer behind the record, which stays as the
    // caller sent it.
    const sim::TransferResult result = device->controlTransfer(
        setup, std::span(b.system + sizeof(UsbDescriptorRequest), setup.wLength));
    if (result.status != sim::TransferStatus::Ok) {
        return completeWith(irp, usb::statusOfTransfer(result.status));
    }
    // The count includes the record in front and the bytes really moved, which may be fewer than
    // asked for.
    return completeWith(irp, status::kSuccess, sizeof(UsbDescriptorRequest) + result.length);
}

// The connection requests that answer with a name of the device on the port.
template <class Record>
NtStatus connectionName(const sim::UsbNode& hub, Irp& irp,
                        std::optional<std::string> (*nameOf)(const sim::UsbNode& device)) {
    const Buffers b = buffersOf(irp);
    // Only the input is checked here; answerName checks the output once the name is known.
    if (b.in < sizeof(std::uint32_t)) return completeWith(irp, status::kBufferTooSmall);
    const std::optional<int> port = portOf(hub, b);
    if (!port) return completeWith(irp, status::kInvalidParameter);
    const sim::UsbNode* device = hub.device(*port);
    if (!device) return completeWith(irp, status::kDeviceNotConnected);
    const std::optional<std::string> name = nameOf(*device);
    // No name at all is a failure, whereas an empty name is a valid answer and goes on to
    // answerName.
    if (!name) return completeWith(irp, status::kInvalidDeviceState);
    return answerName(irp, offsetof(Record, actualLength) + 4, *name);
}

std::optional<std::string> driverKeyOf(const sim::UsbNode& device) { return device.driverKey(); }

// A device that is not a hub gives an empty string rather than nullopt, so the request succeeds
// with just the terminator: actual then equals bare.
std::optional<std::string> hubNameOf(const sim::UsbNode& device) {
    return device.isHub() ? device.symbolicName() : std::string();
}

NtStatus connectionInformationEx(const sim::UsbNode& hub, Irp& irp) {
    const Buffers b = buffersOf(irp);
    if (b.in < sizeof(std::uint32_t) || b.out < sizeof(UsbNodeConnectionInformationEx)) {
        return completeWith(irp, status::kBufferTooSmall);
    }
    const std::optional<int> port = portOf(hub, b);
    if (!port) return completeWith(irp, status::kInvalidParameter);
    // Zeroed so that an empty port reports no stale descriptor, speed or address.
    UsbNodeConnectionInformationEx info{};
    info.connectionIndex = static_cast<std::uint32_t>(*port);
    // Holds for an empty port, which is a successful answer here; the branch below replaces it
    // when a device is present.
    info.connectionStatus = kUsbNoDeviceConnected;
    if (const sim::UsbNode* device = hub.device(*port)) {
        const auto descriptor = device->deviceDescriptor().bytes();
        std::memcpy(&info.deviceDescriptor, descriptor.data(), descriptor.size());
        info.currentConfigurationValue = 1;
        info.speed = speedOf(device->speed());
        info.deviceIsHub = device->isHub();
        info.deviceAddress = device->address();
        info.connectionStatus = kUsbDeviceConnected;
    }
    // This overwrites the port number in the shared buffer, which portOf has already copied out.
    put(b.system, info);
    return completeWith(irp, status::kSuccess, sizeof info);
}

std::uint32_t codeOf(Irp& irp) {
    return irp.currentStackLocation().parameters.deviceIoControl.ioControlCode;
}

}  // namespace

// These requests read no input, so only the output length matters, and answerName checks it. The
// controller must have a root hub by the time its name is asked for.
NtStatus answerHostControllerRequest(const sim::HostController& controller, Irp& irp) {
    switch (codeOf(irp)) {
        case kIoctlGetHcdDriverKeyName:
            return answerName(irp, offsetof(UsbHcdDriverKeyName, driverKeyName), controller.driverKey);
        case kIoctlUsbGetRootHubName:
            return answerName(irp, offsetof(UsbRootHubName, rootHubName),
                              controller.rootHub->symbolicName());
        default: return completeWith(irp, status::kInvalidDeviceRequest);
    }
}

// The two name requests share connectionName and differ only in the record layout and the function
// that supplies the name. An unknown code is completed as well, so no request is left pending.
NtStatus answerHubRequest(const sim::UsbNode& hub, Irp& irp) {
    switch (codeOf(irp)) {
        case kIoctlUsbGetNodeInformation: return nodeInformation(hub, irp);
        case kIoctlUsbGetDescriptorFromNodeConnection: return descriptorFromNodeConnection(hub, irp);
        case kIoctlUsbGetNodeConnectionDriverKeyName:
            return connectionName<UsbNodeConnectionDriverKeyName>(hub, irp, driverKeyOf);
        case kIoctlUsbGetNodeConnectionName:
            return connectionName<UsbNodeConnectionName>(hub, irp, hubNameOf);
        case kIoctlUsbGetNodeConnectionInformationEx: return connectionInformationEx(hub, irp);
        default: return completeWith(irp, status::kInvalidDeviceRequest);
    }
}

}  // namespace kern
