#pragma once
// The tools' side of the Ethernet drivers' control channel, for driver tests: a control device
// opened as the tools open it, one request buffer of 4096 bytes per call, and the tools' EEPROM
// and OTP sequences built from single requests as they build them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "drivers/common/LanIoctl.h"
#include "platform/DeviceIo.h"

namespace lan_test {

// The answer of one call.
struct Reply {
    bool ok = false;             // the call succeeded
    std::uint32_t error = 0;     // the last error when it did not
    std::uint32_t returned = 0;  // bytes the driver answered
    LanIoctlRequest buffer{};    // the buffer after the call (only `returned` bytes are the driver's)
    std::uint32_t status() const { return buffer.status(); }
};

// Whether `command`'s answer is its status alone (no data of its own at 0x10).
bool statusOnly(std::uint32_t command);

// A request as the tools build it: zeroed, version 2.1, the command and slot; with a block or a
// u32 argument.
LanIoctlRequest request(LanIoctlCommand command, std::uint32_t slot = 0);
LanIoctlRequest block(LanIoctlCommand command, std::uint16_t offset, std::uint16_t length, std::uint32_t slot = 0);
LanIoctlRequest word(LanIoctlCommand command, std::uint32_t argument, std::uint32_t slot = 0);

// "\\.\NAME" opened for reading and, with `write`, writing; 0 when the open fails.
plat::Handle openControlDevice(std::string_view openName, bool write = true);
// Sends `req` with input `in` and output `out` bytes. The buffer beyond `in` is filled with 0xCC
// before the call, so an answer byte the driver did not write shows.
Reply send(plat::Handle handle, LanIoctlRequest req, std::uint32_t in = LAN_IOCTL_BUFFER_SIZE,
           std::uint32_t out = LAN_IOCTL_BUFFER_SIZE);

// The tools' sequences on one adapter slot.
class Tools {
public:
    Tools(plat::Handle handle, std::uint32_t slot = 0) : handle_(handle), slot_(slot) {}

    Reply send(LanIoctlRequest req, std::uint32_t in = LAN_IOCTL_BUFFER_SIZE) const;
    // A command word (EEPROM or OTP command) with input 17: whether it answered status 0.
    bool command(LanIoctlCommand c, std::uint32_t argument) const;
    // Write enable, the block write, write disable.
    bool eepromWrite(std::uint16_t offset, const std::vector<std::uint8_t>& data) const;
    // The byte functions: one byte request (write between enable and disable).
    bool eepromWriteByte(std::uint16_t offset, std::uint8_t value) const;
    int eepromReadByte(std::uint16_t offset) const;  // -1 on failure
    // Write enable, erase all.
    bool eepromErase() const;
    // Power up for programming, the block write, power down.
    bool otpWrite(std::uint16_t offset, const std::vector<std::uint8_t>& data) const;
    // Power up for reading, the block read, power down.
    std::vector<std::uint8_t> otpRead(std::uint16_t offset, std::uint16_t length) const;
    // A block read of either memory (empty on failure).
    std::vector<std::uint8_t> read(LanIoctlCommand c, std::uint16_t offset, std::uint16_t length) const;
    // The size probe through the byte functions: 0xFF and back at 0, the complement at 256, then
    // whether 0 followed it; 0 when a step failed.
    int probeSize() const;

private:
    plat::Handle handle_;
    std::uint32_t slot_;
};

}  // namespace lan_test
