// The I2C and UART bridges of the hub's controller function: vendor requests on its WinUSB handle
// (interface recipient), the I2C ones in the wire form of the hub's firmware, and the UART
// receive loop with its watchdog.
//   0x70 enter I2C pass-through (wValue: the clock), 0x73 leave it
//   0x71 I2C write, 0x72 I2C read: wValue = address byte + control byte x 256
//   0x40 UART settings (6 bytes), 0x41 UART send (at most 64 bytes), 0x42 UART receive (the data,
//        then one status byte)

#include <algorithm>
#include <array>
#include <optional>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/UartReadContext.h"
#include "platform/Threads.h"
#include "platform/WinUsb.h"

namespace {

namespace req {
constexpr std::uint8_t kUartConfigure = 0x40;
constexpr std::uint8_t kUartSend = 0x41;
constexpr std::uint8_t kUartReceive = 0x42;
constexpr std::uint8_t kI2cEnter = 0x70;
constexpr std::uint8_t kI2cWrite = 0x71;
constexpr std::uint8_t kI2cRead = 0x72;
constexpr std::uint8_t kI2cExit = 0x73;
}  // namespace req

constexpr std::int32_t kInterfaceRecipient = 0;
constexpr std::uint8_t kVendorInterfaceIn = 0xC1;
constexpr std::uint8_t kVendorInterfaceOut = 0x41;
constexpr std::uint32_t kMaxI2cLength = 512;
constexpr std::uint32_t kUartConfigLength = 6;
constexpr std::uint32_t kUartPiece = 64;

// The control byte of an I2C request: stop, start, no acknowledge after the last byte read.
constexpr std::uint8_t kI2cStop = 0x01, kI2cStart = 0x02, kI2cNoAck = 0x04;

// The status byte that ends a UART receive reply.
constexpr std::uint8_t kUartStatusOk = 0x00, kUartStatusOverrun = 0x01;

std::int32_t code(HubErrorCode error) { return static_cast<std::int32_t>(error); }

// Early I2C firmware of the second generation takes the 7-bit address as it is and makes every
// request one whole transfer (control byte 2).
bool earlyI2cFirmware(const HubRecord& record) {
    return (record.asicType & 0xFF) == 4 && record.deviceRevision == 1 &&
           record.firmwareRevision <= 0x0113;
}

struct I2cWireForm {
    std::uint8_t addressByte;
    std::uint8_t control;

    std::uint16_t value() const { return static_cast<std::uint16_t>(addressByte | control << 8); }
};

// The address byte and control byte of a request, or nothing for an address the early firmware
// cannot take. The early firmware's address byte is the address itself in both directions:
// setting bit 0 for a read there would name the next slave.
std::optional<I2cWireForm> i2cWireForm(const HubRecord& record, bool read,
                                       std::uint8_t slaveAddress, std::uint8_t control) {
    if (earlyI2cFirmware(record)) {
        if ((slaveAddress & 0x80) != 0) return std::nullopt;
        return I2cWireForm{slaveAddress, kI2cStart};
    }
    return I2cWireForm{static_cast<std::uint8_t>(slaveAddress << 1 | (read ? 1 : 0)), control};
}

bool controllerOpen(const HubRecord& record) {
    return record.winUsbHandle != nullptr && record.transport == kTransportWinUsb;
}

}  // namespace

std::int32_t CLibUsbHub::I2CPassthroughEnterExit(std::uint8_t hub, std::int32_t enter) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr ||
        SendVendorCommand(record, enter != 0 ? req::kI2cEnter : req::kI2cExit, 0, 0) == 0) {
        return code(hub_error::kI2cPassthroughFailed);
    }
    return 0;
}

std::int32_t CLibUsbHub::I2CReadWrite(std::uint8_t hub, std::int32_t read,
                                      std::uint8_t slaveAddress, std::uint8_t* buffer,
                                      std::uint32_t length, std::uint32_t* count) {
    if (length > kMaxI2cLength) return code(hub_error::kOutOfRange);
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return code(hub_error::kControllerNotOpen);
    const std::uint8_t control = read != 0 ? kI2cStart | kI2cStop | kI2cNoAck : kI2cStart | kI2cStop;
    const std::optional<I2cWireForm> form = i2cWireForm(*record, read != 0, slaveAddress, control);
    if (!form) return code(hub_error::kOutOfRange);
    // A hub that is not open is no success: the caller would take its untouched buffer for data.
    if (!controllerOpen(*record)) return code(hub_error::kControllerNotOpen);
    if (length == 0) return 0;
    const bool done =
        read != 0
            ? VendorIn(record, req::kI2cRead, form->value(), 0, buffer, length, count,
                       kInterfaceRecipient) != 0
            : VendorOut(record, req::kI2cWrite, form->value(), 0, buffer, length, count,
                        kInterfaceRecipient) != 0;
    return done ? 0 : code(hub_error::kI2cTransferFailed);
}

std::int32_t CLibUsbHub::I2CTransfer(std::uint8_t hub, std::int32_t read, std::uint8_t* buffer,
                                     std::uint32_t length, std::uint8_t slaveAddress,
                                     std::int32_t start, std::int32_t stop,
                                     std::int32_t noAcknowledge) {
    if (length > kMaxI2cLength) return code(hub_error::kOutOfRange);
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return code(hub_error::kI2cTransferFailed);
    const auto control = static_cast<std::uint8_t>((start != 0 ? kI2cStart : 0) |
                                                   (stop != 0 ? kI2cStop : 0) |
                                                   (noAcknowledge != 0 ? kI2cNoAck : 0));
    const std::optional<I2cWireForm> form = i2cWireForm(*record, read != 0, slaveAddress, control);
    if (!form) return code(hub_error::kOutOfRange);
    const plat::WinUsbSetupPacket setup{read != 0 ? kVendorInterfaceIn : kVendorInterfaceOut,
                                        read != 0 ? req::kI2cRead : req::kI2cWrite, form->value(),
                                        0, static_cast<std::uint16_t>(length)};
    return plat::winUsbControlTransfer(record->winUsbHandle, setup, buffer, length, nullptr)
               ? 0
               : code(hub_error::kI2cTransferFailed);
}

std::int32_t CLibUsbHub::UartSetConfig(std::uint8_t hub, const std::uint8_t* config) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return code(hub_error::kControllerNotOpen);
    const bool done = VendorOut(record, req::kUartConfigure, 0, 0, config, kUartConfigLength,
                                nullptr, kInterfaceRecipient) != 0;
    record->lastError = done ? hub_error::kSuccess : hub_error::kUartConfigFailed;
    return code(record->lastError);
}

std::int32_t CLibUsbHub::UartSendData(std::uint8_t hub, const std::uint8_t* buffer,
                                      std::uint32_t length) {
    HubRecord* const record = GetHubRecord(hub);
    if (record == nullptr) return code(hub_error::kControllerNotOpen);
    if (length == 0) return code(record->lastError);
    HubErrorCode result = hub_error::kSuccess;
    for (std::uint32_t sent = 0; sent < length;) {
        std::uint32_t taken = 0;
        if (VendorOut(record, req::kUartSend, 0, 0, buffer + sent,
                      std::min(length - sent, kUartPiece), &taken, kInterfaceRecipient) == 0) {
            result = hub_error::kUartSendFailed;
            break;
        }
        if (taken == 0) {
            result = hub_error::kUartSendNothingAccepted;
            break;
        }
        sent += taken;
    }
    record->lastError = result;
    return code(result);
}

namespace {

// The watchdog of one receive: at most one runs, and it is always joined before the receive
// returns, so it never outlives the context it writes to.
class UartWatchdog {
public:
    explicit UartWatchdog(UartReadContext& context) : context_(context) {}
    UartWatchdog(const UartWatchdog&) = delete;
    UartWatchdog& operator=(const UartWatchdog&) = delete;
    ~UartWatchdog() { stop(); }

    bool running() const { return thread_ != nullptr; }

    bool start() {
        UartReadContext* const context = &context_;
        thread_ = plat::createThread([context] {
            if (plat::waitForSingleObject(context->event, context->timeoutMs) ==
                plat::kWaitTimeout) {
                context->timedOut = 1;
                context->status = hub_error::kUartReceiveTimeout;
            }
        });
        return thread_ != nullptr;
    }

    // Signals the event, waits for the thread to end and gives its handle up; one that has timed
    // out has ended already.
    void stop() {
        if (thread_ == nullptr) return;
        plat::setEvent(context_.event);
        plat::waitForSingleObject(thread_, plat::kInfinite);
        plat::closeHandle(thread_);
        thread_ = nullptr;
    }

private:
    UartReadContext& context_;
    plat::WaitHandle thread_ = nullptr;
};

// The receive loop; its result is the status it ended with. Each reply with data stops the
// watchdog and the next empty one starts a new one, so the time-out is one stretch without data.
HubErrorCode receiveLoop(UartReadContext& context) {
    UartWatchdog watchdog(context);
    // Replies land here, never in the caller's buffer: a reply carries a status byte after its
    // data, and only the data is the caller's.
    std::array<std::uint8_t, kUartPiece> reply{};
    while (context.receivedCount < context.requestedLength) {
        if (context.timedOut != 0) {
            context.status = hub_error::kUartReceiveTimeout;
            break;
        }
        const std::uint32_t want =
            std::min(kUartPiece, context.requestedLength - context.receivedCount + 1);
        std::uint32_t got = 0;
        if (!plat::winUsbControlTransfer(context.winUsbHandle,
                                         {kVendorInterfaceIn, req::kUartReceive, 0, 0,
                                          static_cast<std::uint16_t>(want)},
                                         reply.data(), want, &got)) {
            watchdog.stop();
            context.status = hub_error::kUartReceiveFailed;
            break;
        }
        if (got <= 1) {  // nothing yet; no reply at all is taken the same way
            plat::resetEvent(context.event);
            if (!watchdog.running() && !watchdog.start()) {
                context.status = hub_error::kUartWatchdogNotStarted;
                break;
            }
            continue;
        }
        watchdog.stop();
        const std::uint32_t data =
            std::min({got - 1, want - 1, context.requestedLength - context.receivedCount});
        std::copy_n(reply.begin(), data, context.buffer + context.receivedCount);
        context.receivedCount += data;
        const std::uint8_t status = reply[got - 1];
        if (status == kUartStatusOk) {
            context.status = hub_error::kSuccess;
            continue;
        }
        context.status = status == kUartStatusOverrun ? hub_error::kUartReceiveStatus1
                                                      : hub_error::kUartReceiveOtherStatus;
        break;
    }
    return context.status;
}

}  // namespace

std::int32_t CLibUsbHub::UartReceiveData(UartReadContext* context, std::uint32_t timeoutMs) {
    context->timeoutMs = timeoutMs;
    context->receivedCount = 0;
    context->event = plat::createEvent(true, false);
    if (context->event == nullptr) {  // no watchdog could run
        context->status = hub_error::kUartWatchdogNotStarted;
        return code(context->status);
    }
    const HubErrorCode result = receiveLoop(*context);
    plat::closeHandle(context->event);
    context->event = nullptr;
    if (context->cancelled != 0) return code(hub_error::kUartReceiveCancelled);
    if (context->receivedCount < context->requestedLength) context->status = result;
    return code(context->status);
}
