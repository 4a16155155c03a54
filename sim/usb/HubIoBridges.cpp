// The I2C and UART bridges of the controller function, and the port-role rule that the Vantrel
// enable bit gates.

#include "sim/usb/HubFirmware.h"

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
// QH23XX takes the port-role bits 8 to 10 only once its Vantrel enable bit is set.
constexpr std::uint16_t kGatedPortRoleBits = 0x0700;
constexpr std::uint32_t kVantrelEnableRegister = 0x4177;
constexpr std::uint8_t kVantrelEnableBit = 0x40;

}  // namespace

TransferResult HubFirmware::enterI2c(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0 || !data.empty()) return kStall;
    return i2c_.enter(s.wValue);
}

TransferResult HubFirmware::leaveI2c(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0 || !data.empty()) return kStall;
    return i2c_.leave();
}

TransferResult HubFirmware::writeI2c(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0) return kStall;
    return i2c_.transfer(false, s.wValue, data);
}

TransferResult HubFirmware::readI2c(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.wIndex != 0) return kStall;
    return i2c_.transfer(true, s.wValue, data);
}

TransferResult HubFirmware::configureUart(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!uart_ || s.wValue != 0 || s.wIndex != 0) return kStall;
    return uart_->configure(data);
}

TransferResult HubFirmware::sendUart(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!uart_ || s.wValue != 0 || s.wIndex != 0) return kStall;
    return uart_->send(data);
}

TransferResult HubFirmware::receiveUart(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (!uart_ || s.wValue != 0 || s.wIndex != 0) return kStall;
    return uart_->receive(data);
}

// UART bridging: 0x2A switches it on, 0x2B off, always with wValue 0x20.
TransferResult HubFirmware::bridgeUart(const SetupPacket& s, std::span<std::uint8_t> data) {
    constexpr std::uint16_t kUartFunction = 0x20;
    if (!uart_ || s.wValue != kUartFunction || s.wIndex != 0 || !data.empty()) return kStall;
    uartBridging_ = s.bRequest == 0x2A;
    return {TransferStatus::Ok, 0};
}

TransferResult HubFirmware::setDcpMode(const SetupPacket& s, std::span<std::uint8_t> data) {
    const bool hasDcp = generation_.family == "QH65XX" || generation_.family == "QH17XX";
    if (!hasDcp || s.wIndex != 0 || !data.empty()) return kStall;
    dcpMode_ = s.wValue;
    return {TransferStatus::Ok, 0};
}

// A hub told to restart takes the request as it stands until it has: the host that has just
// programmed the enable bit and reset the hub sends it at once.
bool HubFirmware::portRoleRefused(std::uint16_t value) const {
    return generation_.family == "QH23XX" && (value & kGatedPortRoleBits) != 0 && !restartRequested_ &&
           (memory_.read(kVantrelEnableRegister) & kVantrelEnableBit) == 0;
}

}  // namespace sim
