// The hub's own device, as the hub class filter reaches it: the vendor-specific messages a hub
// answers whether or not its controller function is on. Every transfer the filter sends is a
// vendor request to the device (bmRequestType 0x40 or 0xC0):
//   0xC0 0x01  memory read at wIndex
//   0x40 0x02  first data byte 0x03: memory write at wIndex of the bytes after it
//              first data byte 0x04: OTP write at wIndex of the bytes after it
//              two bytes 01 00 / 02 00: the controller function on / off, from the next 01 02;
//              01 02: apply, the hub leaves the bus and returns as after a reset, its controller
//              function as chosen (as it is when nothing was chosen)
//   0xC0 0x03  wValue 1: the 6 bytes of hub information; wValue 2: OTP read at wIndex
// Anything else is stalled.

#include <algorithm>

#include "sim/usb/HubFirmware.h"

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};
constexpr std::uint8_t kMemoryWrite = 0x03, kOtpWrite = 0x04;

TransferResult ok(std::size_t length) { return {TransferStatus::Ok, static_cast<std::uint32_t>(length)}; }

}  // namespace

TransferResult HubFirmware::ownDeviceRequest(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (s.bmRequestType == 0xC0 && s.bRequest == 0x01) {
        if (!memory_.contains(s.wIndex, data.size())) return kStall;
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = readByte(s.wIndex + static_cast<std::uint32_t>(i));
        return ok(data.size());
    }
    if (s.bmRequestType == 0x40 && s.bRequest == 0x02) return filterMessage(s, data);
    if (s.bmRequestType == 0xC0 && s.bRequest == 0x03 && s.wValue == 1) {
        const auto info = information();
        const std::size_t n = std::min(data.size(), info.size());
        std::copy_n(info.begin(), n, data.begin());
        return ok(n);
    }
    if (s.bmRequestType == 0xC0 && s.bRequest == 0x03 && s.wValue == 2) {
        if (std::size_t{s.wIndex} + data.size() > otp_.size()) return kStall;
        std::copy_n(otp_.bytes().begin() + s.wIndex, data.size(), data.begin());
        return ok(data.size());
    }
    return kStall;
}

TransferResult HubFirmware::filterMessage(const SetupPacket& s, std::span<std::uint8_t> data) {
    if (data.empty()) return kStall;
    const std::span<const std::uint8_t> bytes = data.subspan(1);
    if (data[0] == kMemoryWrite) {
        if (!memory_.contains(s.wIndex, bytes.size())) return kStall;
        for (std::size_t i = 0; i < bytes.size(); ++i) writeByte(s.wIndex + static_cast<std::uint32_t>(i), bytes[i]);
        if (resetPending_) requestReset();
        return ok(data.size());
    }
    if (data[0] == kOtpWrite) return programOtp(s.wIndex, bytes) ? ok(data.size()) : kStall;
    if (data.size() != 2) return kStall;
    if (data[1] == 0x00 && (data[0] == 0x01 || data[0] == 0x02)) {
        chosenController_ = data[0] == 0x01;
        return ok(data.size());
    }
    if (data[0] == 0x01 && data[1] == 0x02) {
        appliedController_ = chosenController_.value_or(controllerOn());
        requestReset();
        return ok(data.size());
    }
    return kStall;
}

}  // namespace sim
