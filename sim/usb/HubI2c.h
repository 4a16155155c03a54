#pragma once
// The hub's I2C master and what hangs on its bus.
//
// The host enters I2C pass-through with request 0x70 (its wValue sets the bus clock) and leaves
// it with 0x73; meanwhile 0x71 (out) writes and 0x72 (in) reads one piece of a transfer. Their
// wValue holds the address byte (the 7-bit slave address shifted left by one, bit 0 set for a
// read) and, in its high byte, the control bits: bit 1 start (the address goes out first), bit 0
// stop (the transfer ends after the data), bit 2 no acknowledge after the last byte read. A piece
// without start continues the transfer the previous one left open. A slave that does not answer
// its address (none there, or busy) stalls the request.
//
// Early firmware of the second generation (device revision 1, firmware 0x0113 or below) takes the
// 7-bit address itself and makes every request one whole transfer, start to stop, whatever the
// control bits say.
//
// The only slave is an EEPROM of 256 bytes with one address byte: a write's first byte sets its
// address pointer, the bytes after it are programmed at the stop, within their 16-byte page
// (bytes past the page's end wrap to its start), and for the 5 ms of that write cycle it answers
// no address. A read goes on from the pointer, wrapping at the end. A repeated start after a write
// drops the write's data bytes (the pointer stays set: the random read).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/Clock.h"
#include "sim/usb/UsbDevice.h"

namespace sim {

// Whether a hub's firmware takes the whole-transfer form.
bool earlyI2cFirmware(std::uint8_t asicType, std::uint8_t deviceRevision, std::uint16_t firmwareRevision);

class I2cEeprom {
public:
    static constexpr std::size_t kSize = 256;
    static constexpr std::size_t kPage = 16;
    static constexpr Nanos kWriteCycle = 5 * kMillisecond;

    I2cEeprom() { cells_.fill(0xFF); }

    // In its write cycle: it does not answer its address.
    bool busy() const { return clock().now() < busyUntil_; }
    void start(bool read);
    void write(std::span<const std::uint8_t> bytes);
    void read(std::span<std::uint8_t> out);
    void stop();

    std::span<const std::uint8_t> cells() const { return cells_; }
    std::uint8_t pointer() const { return pointer_; }

private:
    std::array<std::uint8_t, kSize> cells_;
    std::uint8_t pointer_ = 0;
    bool expectingAddress_ = false;
    std::vector<std::uint8_t> pending_;  // data bytes of the write under way
    Nanos busyUntil_ = 0;
};

class HubI2c {
public:
    // `eeproms`: the 7-bit addresses of the EEPROMs on the bus; `earlyFirmware`: the whole-
    // transfer form above.
    HubI2c(const std::vector<std::uint8_t>& eeproms, bool earlyFirmware);

    // Power-on: out of pass-through, no transfer open, the clock setting back to 0. The slaves
    // keep their cells.
    void reset();

    TransferResult enter(std::uint16_t clockSetting);
    TransferResult leave();
    TransferResult transfer(bool read, std::uint16_t wValue, std::span<std::uint8_t> data);

    bool passThrough() const { return passThrough_; }
    // The wValue of the last request 0x70.
    std::uint16_t clockSetting() const { return clock_; }
    I2cEeprom* eeprom(std::uint8_t address);

private:
    std::map<std::uint8_t, I2cEeprom> eeproms_;
    bool early_;
    bool passThrough_ = false;
    std::uint16_t clock_ = 0;
    struct Open {
        std::uint8_t address;
        bool read;
    };
    std::optional<Open> open_;
};

}  // namespace sim
