#pragma once
// A device the tools reach only through the hub class filter, with no controller function: its
// firmware runs commands that the host leaves in a mailbox. It has 16-bit mailbox registers
// (register 0: the command, then its status; registers 1 and 2: parameters), a 4 KB buffer the
// commands take their parameters from and leave their results in, 64 KB of XDATA, 256 byte
// registers, 2 KB of OTP and a 64 KB SPI NOR flash (SpiNorFlash.h).
//
// Vendor requests on the device (anything else is stalled):
//   0x40 0x00  register write: wIndex = 2 x register, the value in wValue with its high byte in
//              packet byte 2 (the low byte of wValue), no data
//   0xC0 0x01  register read: wIndex = 2 x register, 2 bytes, high byte first
//   0x40 0x02  buffer write at offset wValue + wIndex (wIndex: what the host's call moved before)
//   0xC0 0x03  buffer read at offset wValue + wIndex
//
// A command word written to register 0 stays there while the command runs (virtual time, see
// kCommandTimes) and is then replaced by 1 (done) or an error status. Commands and their buffer
// layouts, from offset 0:
//   0x8001 program OTP: a "CFGB" block at offset 30 ("CFGB", n, n entries of kind and an 11-bit
//          length in two bytes, then the data) is appended behind the last programmed OTP byte
//   0x8002 read OTP: the 2 KB of OTP to offset 0
//   0x8003 SPI: read flag, command length (1 to 8), 8 command bytes, data length (big-endian,
//          up to 1024), data from 12; read data to 12
//   0x8004 XDATA: read flag, length (1 to 128), address (big-endian), data from 4
//   0x8005 byte registers: read flag, length (1 to 128), address, data from 3
//   0x8006 code memory read: 0, length, address (big-endian); data to 4 (the flash while the
//          firmware runs from SPI, zeros from ROM)
//   0x8007 one byte register: read flag, address, value (writes); read value to 2
//   0x8008 load and execute: the code at offset 0, register 2 its length (1 to 2048)
//   0x8009 reboot into the ROM's DFU mode, 0x800A reset: the device leaves the bus and returns
// Statuses: 2 unknown command, 3 a parameter out of range, 5 no "CFGB" block at offset 30 or one
// that runs past the buffer, 6 no room in the OTP (bit 0x20 of XDATA 0x523A is then set), 4 the
// OTP could not be programmed.
//
// Byte register 0xF9 reads 0x88 while the firmware runs from SPI flash and 0x00 from ROM.
// XDATA 0x3150 is non-zero on a QH2201 and zero on other mailbox devices.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/Clock.h"
#include "sim/usb/HubMemory.h"
#include "sim/usb/OtpMemory.h"
#include "sim/usb/SpiNorFlash.h"
#include "sim/usb/UsbDevice.h"

namespace sim {

struct MailboxSettings {
    bool qh2201 = false;  // XDATA 0x3150 non-zero
    bool spiBoot = false;  // runs its firmware from SPI flash after power-on and reset
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> memory;  // XDATA at power-on
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> otp;     // factory OTP
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> spi;     // flash as delivered
};

class MailboxDevice {
public:
    static constexpr std::size_t kBufferSize = 4096, kOtpSize = 2048;
    static constexpr std::uint32_t kFlashSize = 0x10000;
    static const SpiNorFlashPart kFlashPart;

    // What the device needs from the bus it sits on: running work later on the clock, and
    // leaving the bus to come back as after a reset.
    struct Bus {
        std::function<void(Nanos, std::function<void()>)> schedule;
        std::function<void()> restart;
    };

    // `storedOtp`, `storedFlash`: the memories as a previous run left them; nothing for a device
    // fresh from the factory.
    MailboxDevice(MailboxSettings settings, std::optional<std::vector<std::uint8_t>> storedOtp,
                  OtpMemory::Persist otpPersist, std::optional<std::vector<std::uint8_t>> storedFlash,
                  SpiFlashStore::Persist flashPersist);

    void setBus(Bus bus) { bus_ = std::move(bus); }

    // Power-on, and the return after a restart: RAM and registers cleared, the flash's protection
    // set; the firmware runs from SPI when `spi_boot` says so, unless the restart was into DFU.
    void boot();

    TransferResult vendorRequest(const SetupPacket& setup, std::span<std::uint8_t> data);

    const MailboxSettings& settings() const { return settings_; }
    bool runningFromSpi() const { return fromSpi_; }
    std::uint16_t reg(std::size_t number) const { return registers_.at(number); }
    const HubMemory& xdata() const { return xdata_; }
    const OtpMemory& otp() const { return otp_; }
    const SpiNorFlash& flash() const { return flash_; }
    std::span<const std::uint8_t> buffer() const { return buffer_; }

private:
    TransferResult writeRegister(const SetupPacket& setup);
    void start(std::uint16_t command);
    std::uint16_t run(std::uint16_t command);
    std::uint16_t programOtp();
    std::uint16_t spi();
    std::uint16_t xdataAccess();
    std::uint16_t byteRegisterAccess(bool single);
    std::uint16_t codeRead();
    std::uint8_t byteRegister(std::size_t address) const;

    MailboxSettings settings_;
    HubMemory xdata_;
    OtpMemory otp_;
    SpiNorFlash flash_;
    std::array<std::uint8_t, kBufferSize> buffer_{};
    std::array<std::uint16_t, 16> registers_{};
    std::array<std::uint8_t, 256> byteRegisters_{};
    bool fromSpi_ = false;
    bool nextBootFromRom_ = false;
    std::uint64_t generation_ = 0;  // a command finishing after a restart is dropped
    Bus bus_;
};

}  // namespace sim
