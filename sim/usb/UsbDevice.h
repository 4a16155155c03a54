#pragma once
// What every simulated USB device offers the bus: control transfers on endpoint 0, and
// transfers on the data endpoints of the devices that have them.
// The bus stand-ins in kernel/ and the platform's WinUSB stand-in reach devices only this way,
// so a transfer log and fault injection can sit in one place.

#include <cstdint>
#include <span>

namespace sim {

struct SetupPacket {
    std::uint8_t bmRequestType = 0;  // bit 7: device to host
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool deviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

enum class TransferStatus {
    Ok,
    Stall,         // the device refused the request
    NoDevice,      // the device has left the bus (reset, unplugged)
    Timeout,       // the device never answered
    Babble,        // an IN transfer: the device sent a packet larger than what was left of the buffer
};

struct TransferResult {
    TransferStatus status = TransferStatus::Ok;
    std::uint32_t length = 0;  // bytes moved in the data stage
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // `data` holds wLength bytes: filled by the device for IN transfers, read by it for OUT.
    // The device charges the transfer's bus time to the virtual clock.
    virtual TransferResult controlTransfer(const SetupPacket& setup, std::span<std::uint8_t> data) = 0;
    // A bulk or interrupt transfer on `endpoint` (bit 7: IN): `data` is filled (IN) or taken
    // (OUT) as one transfer. An IN transfer ends at a short packet (a zero-length one included)
    // or when `data` is full; an IN endpoint with nothing to send answers Timeout: it naks until
    // it has. A device without the endpoint stalls.
    virtual TransferResult dataTransfer(std::uint8_t /*endpoint*/, std::span<std::uint8_t> /*data*/) {
        return {TransferStatus::Stall, 0};
    }
};

}  // namespace sim
