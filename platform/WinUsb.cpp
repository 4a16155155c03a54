/*
 * Drives a USB function through two device control codes, one that fetches its descriptors and one
 * that carries a control transfer. winUsbInitialize parses the descriptors once into a Function,
 * which the interface handles share, each with its own position in it. Queries for settings and
 * pipes are therefore answered from memory and do not reach the device. Descriptor reads and
 * control transfers go through transfer, which packs the setup packet and data for request. The
 * parsed data lives until the last handle that shares it is freed.
 */
#include "platform/WinUsb.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/Context.h"
#include "kernel/usb/WinUsbDevice.h"
#include "platform/Faults.h"
#include "platform/LastError.h"

namespace plat {

namespace {

struct AlternateSetting {
    kern::UsbInterfaceDescriptor descriptor;
    std::vector<kern::UsbEndpointDescriptor> endpoints;
};

// What WinUSB learnt of the function when it was initialised: its interfaces, in the order of the
// configuration, each with its alternate settings.
struct Function {
    Handle device;
    std::vector<std::vector<AlternateSetting>> interfaces;
};

}  // namespace

// The shared Function is const, so no handle can change what another reads, and handles can be
// freed in any order.
struct WinUsbInterface {
    std::shared_ptr<const Function> function;
    std::size_t position;  // in function->interfaces
};

namespace {

// Returns false in every case, so a check can set the error and leave in one statement.
bool fail(std::uint32_t error) {
    setLastError(error);
    return false;
}

bool request(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
             void* output, std::uint32_t outputLength, std::uint32_t& returned) {
    // The operation is started and then waited for, so the call is synchronous even on a device
    // opened for overlapped I/O. The caller's `returned` is written only on success.
    const std::shared_ptr<kern::IoOperation> operation =
        kern::startDeviceIoControl(device, code, input, inputLength, output, outputLength);
    operation->wait();
    const kern::IoStatusBlock& result = operation->result();
    if (kern::ntError(result.status)) return fail(win32ErrorFromStatus(result.status));
    returned = static_cast<std::uint32_t>(result.information);
    return true;
}

std::shared_ptr<Function> parseFunction(Handle device, const std::uint8_t* bytes, std::uint32_t size) {
    auto function = std::make_shared<Function>(Function{device, {}});
    int lastInterfaceNumber = -1;
    // Skips the leading device descriptor, then steps by the length in each descriptor's first
    // byte. A length of zero would never advance, so it ends the walk, and at + 2 <= size ensures
    // the length and type bytes can be read. Descriptors of other types are stepped over.
    for (std::uint32_t at = sizeof(kern::UsbDeviceDescriptor); at + 2 <= size && bytes[at];
         at += bytes[at]) {
        const std::uint8_t type = bytes[at + 1];
        if (type == kern::kUsbInterfaceDescriptorType && at + sizeof(kern::UsbInterfaceDescriptor) <= size) {
            AlternateSetting setting{};
            std::memcpy(&setting.descriptor, bytes + at, sizeof setting.descriptor);
            // Neighbouring descriptors with the same number are alternate settings of one
            // interface: numbers 0, 0, 1 give two interfaces, the first with two settings. The
            // starting value -1 matches no interface number, so the first descriptor always opens
            // an entry. Interfaces are later found by position, so numbers 2 and 3 sit at
            // positions 0 and 1.
            if (setting.descriptor.bInterfaceNumber != lastInterfaceNumber) {
                function->interfaces.emplace_back();
                lastInterfaceNumber = setting.descriptor.bInterfaceNumber;
            }
            function->interfaces.back().push_back(setting);
        } else if (type == kern::kUsbEndpointDescriptorType && !function->interfaces.empty() &&
                   at + sizeof(kern::UsbEndpointDescriptor) <= size) {
            kern::UsbEndpointDescriptor endpoint;
            std::memcpy(&endpoint, bytes + at, sizeof endpoint);
            // Endpoints belong to the setting described last before them. An endpoint ahead of any
            // interface is ignored, since it has no setting to join.
            function->interfaces.back().back().endpoints.push_back(endpoint);
        }
    }
    return function;
}

// No bounds check is needed, because a handle is created only after its position was found to
// exist. The reference is good while the handle's Function lives.
const std::vector<AlternateSetting>& settingsOf(WinUsbHandle handle) {
    return handle->function->interfaces[handle->position];
}

bool transfer(WinUsbHandle handle, const WinUsbSetupPacket& setup, void* buffer,
              std::uint32_t bufferLength, std::uint32_t* lengthTransferred) {
    if (!handle) return fail(err::kInvalidHandle);
    // The buffer may be larger than the packet's length but not smaller, and may be null only when
    // that length is zero.
    if (bufferLength < setup.length || (setup.length && !buffer)) return fail(err::kInvalidParameter);
    // The top bit of the request type gives the direction: set means from device to host.
    const bool in = (setup.requestType & 0x80) != 0;
    // The input is the 8 setup bytes followed by outgoing data; the output is a 4-byte count
    // followed by incoming data. Sending 4 bytes takes 12 in and 4 out, and reading 18 takes 8 in
    // and 22 out.
    std::vector<std::uint8_t> input(8 + (in ? 0 : setup.length));
    std::memcpy(input.data(), &setup, 8);
    if (!in && setup.length) std::memcpy(input.data() + 8, buffer, setup.length);
    std::vector<std::uint8_t> output(4 + (in ? setup.length : 0));
    std::uint32_t returned = 0;
    if (!request(handle->function->device, kern::kIoctlWinUsbControlTransfer, input.data(),
                 static_cast<std::uint32_t>(input.size()), output.data(),
                 static_cast<std::uint32_t>(output.size()), returned)) {
        return false;
    }
    std::uint32_t moved = 0;
    std::memcpy(&moved, output.data(), 4);
    // Only the bytes that were moved are copied: if 18 were asked for and 8 came, the rest of the
    // caller's buffer keeps its contents.
    if (in) std::memcpy(buffer, output.data() + 4, moved);
    if (lengthTransferred) *lengthTransferred = moved;
    return true;
}

}  // namespace

// transfer copies the packet as 8 raw bytes, so padding in the struct would break the layout.
static_assert(sizeof(WinUsbSetupPacket) == 8);

bool winUsbInitialize(Handle device, WinUsbHandle& interfaceHandle) {
    if (failsByInjection("WinUsb_Initialize")) return false;
    std::vector<std::uint8_t> descriptors(kern::kWinUsbMaxDescriptorBytes);
    std::uint32_t returned = 0;
    if (!request(device, kern::kIoctlWinUsbQueryDescriptors, nullptr, 0, descriptors.data(),
                 static_cast<std::uint32_t>(descriptors.size()), returned)) {
        return false;
    }
    // Only the returned bytes are parsed; the rest of the buffer is unused space.
    std::shared_ptr<Function> function = parseFunction(device, descriptors.data(), returned);
    // A handle at position 0 needs an interface there, or settingsOf would index an empty list.
    if (function->interfaces.empty()) return fail(err::kNoMoreItems);
    interfaceHandle = new WinUsbInterface{std::move(function), 0};
    return true;
}

bool winUsbGetAssociatedInterface(WinUsbHandle interfaceHandle, std::uint8_t associatedIndex,
                                  WinUsbHandle& associated) {
    if (failsByInjection("WinUsb_GetAssociatedInterface")) return false;
    if (!interfaceHandle) return fail(err::kInvalidHandle);
    // Index 0 means the second interface: with three interfaces, 0 and 1 are valid and 2 gives
    // position 3, which is refused. The sum is made in size_t, so index 255 becomes 256 and does
    // not wrap to the first interface.
    const std::size_t position = std::size_t{1} + associatedIndex;
    if (position >= interfaceHandle->function->interfaces.size()) return fail(err::kNoMoreItems);
    associated = new WinUsbInterface{interfaceHandle->function, position};
    return true;
}

bool winUsbQueryInterfaceSettings(WinUsbHandle interfaceHandle, std::uint8_t alternateIndex,
                                  kern::UsbInterfaceDescriptor& descriptor) {
    if (failsByInjection("WinUsb_QueryInterfaceSettings")) return false;
    if (!interfaceHandle) return fail(err::kInvalidHandle);
    const std::vector<AlternateSetting>& settings = settingsOf(interfaceHandle);
    // The index counts settings in descriptor order; it is not compared with the alternate setting
    // number in the descriptor.
    if (alternateIndex >= settings.size()) return fail(err::kNoMoreItems);
    descriptor = settings[alternateIndex].descriptor;
    return true;
}

bool winUsbQueryPipe(WinUsbHandle interfaceHandle, std::uint8_t alternateIndex,
                     std::uint8_t pipeIndex, WinUsbPipeInformation& pipe) {
    if (failsByInjection("WinUsb_QueryPipe")) return false;
    if (!interfaceHandle) return fail(err::kInvalidHandle);
    const std::vector<AlternateSetting>& settings = settingsOf(interfaceHandle);
    // The setting is checked first, because the pipe check already indexes with it.
    if (alternateIndex >= settings.size() || pipeIndex >= settings[alternateIndex].endpoints.size()) {
        return fail(err::kNoMoreItems);
    }
    const kern::UsbEndpointDescriptor& e = settings[alternateIndex].endpoints[pipeIndex];
    // The low two bits of the attributes are the transfer type and match the values of
    // UsbdPipeType: 0x02 is Bulk.
    pipe = {static_cast<UsbdPipeType>(e.bmAttributes & 3), e.bEndpointAddress, e.wMaxPacketSize,
            e.bInterval};
    return true;
}

bool winUsbGetDescriptor(WinUsbHandle interfaceHandle, std::uint8_t descriptorType,
                         std::uint8_t index, std::uint16_t languageId, void* buffer,
                         std::uint32_t bufferLength, std::uint32_t* lengthTransferred) {
    if (failsByInjection("WinUsb_GetDescriptor")) return false;
    // The descriptor type goes in the high byte of the value and the index in the low byte: type
    // 3, index 2 gives 0x0302. The packet's length has 16 bits, so a buffer of 70000 bytes asks
    // for 65535. A null handle is caught in transfer.
    const WinUsbSetupPacket setup{0x80, kern::kUsbRequestGetDescriptor,
                                  static_cast<std::uint16_t>(descriptorType << 8 | index), languageId,
                                  static_cast<std::uint16_t>(std::min<std::uint32_t>(bufferLength, 0xFFFF))};
    return transfer(interfaceHandle, setup, buffer, bufferLength, lengthTransferred);
}

bool winUsbControlTransfer(WinUsbHandle interfaceHandle, const WinUsbSetupPacket& setup,
                           void* buffer, std::uint32_t bufferLength,
                           std::uint32_t* lengthTransferred) {
    if (failsByInjection("WinUsb_ControlTransfer")) return false;
    // The result is kept while the other threads take their turn, which they get after a failed
    // transfer too. An injected failure returns before that.
    const bool done = transfer(interfaceHandle, setup, buffer, bufferLength, lengthTransferred);
    // The caller was blocked for the transfer's time on the bus: the program's other threads
    // whose wait ran out meanwhile have run by the time it returns.
    kern::yieldToReady();
    return done;
}

bool winUsbFree(WinUsbHandle interfaceHandle) {
    if (failsByInjection("WinUsb_Free")) return false;
    if (!interfaceHandle) return fail(err::kInvalidHandle);
    // Frees this handle alone; associated handles stay usable, even after the first interface's
    // handle is gone.
    delete interfaceHandle;
    return true;
}

}  // namespace plat
