#pragma once
// A hub's device stack without the rest of the USB tree: a simulated hub that notes the control
// transfers it gets, a bus whose physical device object answers submitted URBs for it, and a
// hub function driver that answers its own control requests and registers the hub interface.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/Status.h"
#include "sim/usb/UsbDevice.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

constexpr kern::Guid kGuidDeviceInterfaceUsbHub{
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
constexpr char kHubInstanceId[] = "USB\\VID_0424&PID_2514\\5&2A3B4C5D&0&1";

class Hub : public sim::UsbDevice {
public:
    struct Transfer {
        sim::SetupPacket setup;
        Bytes data;  // what the host sent (host to device)
    };
    std::vector<Transfer> transfers;
    sim::TransferStatus answer = sim::TransferStatus::Ok;

    // Answers a device-to-host transfer with 0x40, 0x41, ...
    sim::TransferResult controlTransfer(const sim::SetupPacket& setup,
                                        std::span<std::uint8_t> data) override;
};

// What the hub function driver got: each control request's code, input and output length.
struct HubRequest {
    std::uint32_t code;
    Bytes input;
    std::uint32_t outputLength;
};
std::vector<HubRequest>& hubRequests();
// The hub function driver's answer to any control request (as much as fits the output).
extern const Bytes kHubAnswer;

// A physical device object of the bus for `hub`, with its device node.
kern::DeviceObject* createHubPdo(Hub& hub);
void deletePdo(kern::DeviceObject& pdo);

// Adds the hub function driver's device to the stack of `pdo` (for PnpDevice).
kern::NtStatus addHubFunctionDevice(kern::DeviceObject& pdo);

// The symbolic link of the hub interface once the stack has started, as "\\.\..." for
// CreateFile.
std::string hubPath();

}  // namespace fake
