#pragma once
// The hub's UART (QH9207, QH21XX), as the host drives it with three vendor requests:
//
//   0x40 out, 6 bytes: the baud generator: 1; the divisor layout (0: an 8-bit timer reload in
//        byte 3, the rate clock / ((256 - reload) x 384); 1: a 10-bit reload in bytes 4-5, least
//        significant first, at most 1023, the rate clock / ((1024 - reload) x 64)); the clock
//        doubling (0: 60 MHz, 1: 120 MHz); the reload bytes, the other layout's zero. Always 8
//        data bits, no parity, one stop bit. Anything else is stalled. At power-on: 9600 bits
//        per second.
//   0x41 out, at most 64 bytes: to send. The hub takes as many as its 64-byte transmit buffer has
//        room for (the request's count says how many, possibly none); each byte leaves the buffer
//        when its character time at the set rate has passed after the one before.
//   0x42 in: what has been received: at most wLength - 1 bytes, then one status byte: 0, 1 when
//        received bytes were lost because the 256-byte receive buffer was full, 2 after a line
//        error (a test's hook). A reply of the status byte alone means nothing has come. The
//        status is reported once.
//
// With the loop (`uart = loopback`) each byte sent arrives in the receive buffer at the moment it
// leaves the transmit buffer; without it the line goes nowhere. Everything is worked out from the
// virtual clock when the host asks, so nothing is scheduled.

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "sim/Clock.h"
#include "sim/usb/UsbDevice.h"

namespace sim {

bool familyHasUart(std::string_view family);

class HubUart {
public:
    static constexpr std::size_t kTransmitBuffer = 64;
    static constexpr std::size_t kReceiveBuffer = 256;
    static constexpr std::uint8_t kStatusOverrun = 1;
    static constexpr std::uint8_t kStatusLineError = 2;

    explicit HubUart(bool loopback) : loopback_(loopback) { reset(); }

    // Power-on: the default settings, both buffers empty, no status.
    void reset();

    TransferResult configure(std::span<const std::uint8_t> settings);
    TransferResult send(std::span<const std::uint8_t> bytes);
    TransferResult receive(std::span<std::uint8_t> reply);

    // The time one character takes on the line at the current settings.
    Nanos characterTime() const;

    // Test hooks: the next reply reports a line error; the next requests 0x42 are answered with
    // these replies as given (cut to the request's length), before the UART answers again.
    void lineError() { lineError_ = true; }
    void scriptReplies(std::vector<std::vector<std::uint8_t>> replies);

private:
    // The bytes whose character time has passed leave the transmit buffer (and, on the loop,
    // arrive).
    void catchUp();

    bool loopback_;
    Nanos characterTime_ = 0;
    std::deque<std::pair<Nanos, std::uint8_t>> leaving_;  // when each byte has left, in order
    std::deque<std::uint8_t> received_;
    bool overrun_ = false;
    bool lineError_ = false;
    std::deque<std::vector<std::uint8_t>> script_;
};

}  // namespace sim
