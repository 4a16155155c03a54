#pragma once
// The firmware of one of the maker's hubs, as its controller function answers the host: a
// register file (XDATA or a 32-bit space) with a few registers that do more than hold a byte,
// code memory and bank 3 behind memory windows, the OTP with its configuration area, the hub
// information, and a reset. Requests it does not know are stalled.
//
// Vendor requests (bmRequestType 0x40/0xC0 or 0x41/0xC1; a 32-bit address is wIndex:wValue):
//   0x00 out  OTP write at wValue, at most 1024 bytes   0x01 in  OTP read, the same
//   0x03 out  memory write                               0x04 in  memory read
//   0x04 out  memory write (first generation only)       0x05 out OTP preparation (second only)
//   0x05 out  run the program loaded at XDATA 0x4800 at code address wValue (HubRamPrograms.cpp)
//   0x08 out  port role, wValue kept (16-bit generations) 0x90 out the same (32-bit generations)
//   0x09 in   hub information (6 bytes)                  0x0A out window: 0 memory, 2 code, 3 bank 3
//   0x29 out  reset, wValue 1 (32-bit generations)       0x65 in  code memory from 0x10000 + wValue
//   0x40-0x42 UART (HubUart.h)                           0x70-0x73 I2C (HubI2c.h)
// On the 16-bit generations a write setting bit 6 of XDATA 0x080A resets the hub.
//
// The hub's own device answers the vendor-specific messages that reach it through the hub class
// filter (HubVsmRequests.cpp): memory and OTP access, hub information, and switching the
// controller function on or off. Whether the controller function is on is the firmware's own
// RAM (XDATA 0x4130, where a host might look for it, holds identification straps on the 16-bit
// generations): power-on and every reset restore the power-on value; the message that applies a
// choice restarts the hub with it.
//
// The configuration area: the OTP after a boot from ROM. After a boot from SPI flash it is the
// flash's pseudo-OTP area (at the generation's SPI configuration offset, as large as the OTP):
// requests 0x00 and 0x01 reach it instead, boot applies its blocks, and the OTP status bit reads
// clear.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/usb/HubGeneration.h"
#include "sim/usb/HubI2c.h"
#include "sim/usb/HubMemory.h"
#include "sim/usb/HubPins.h"
#include "sim/usb/HubUart.h"
#include "sim/usb/OtpMemory.h"
#include "sim/usb/SkuStraps.h"
#include "sim/usb/SpiNorFlash.h"
#include "sim/usb/UsbDevice.h"

namespace sim {

struct UsbIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0;  // bcdDevice
    bool operator==(const UsbIdentity&) const = default;
};

// What the hub is at power-on, before its OTP configuration is applied.
struct HubFirmwareSettings {
    std::uint16_t firmwareRevision = 0;
    std::uint8_t deviceRevision = 0;
    bool spiBoot = false;  // the hub boots from its SPI flash while the flash holds an image
    bool controllerEnabled = true;  // the controller function is on at power-on
    UsbIdentity hub;
    UsbIdentity superSpeed;
    UsbIdentity controller;
    SkuStraps straps;
    std::optional<SkuStraps> romStraps;  // with spiBoot: the straps of a boot from ROM
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> memory;  // applied after the above
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> otp;     // factory OTP contents
    // The SPI flash beside the hub: the JEDEC ID of its part, nothing when the hub has none;
    // whether the hub has an SPI port at all; the flash's contents as delivered (nothing given
    // and spiBoot: a factory image, factoryFlashImage()); the part hangs at its first erase.
    std::optional<std::array<std::uint8_t, 3>> spiFlash = std::array<std::uint8_t, 3>{0xEF, 0x30, 0x14};
    bool spiPort = true;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> spi;
    bool spiStaysBusy = false;
    // The serial buses and pins (HubIoBridges.cpp): EEPROMs on the I2C bus by 7-bit address; the
    // UART's loop from its transmit to its receive line; what the board wires to each pin.
    std::vector<std::uint8_t> i2cEeproms;
    bool uartLoopback = false;
    std::map<int, PinStrap> pinStraps;
};

// The part the settings put beside the hub (a generic one when there is none: it then stays
// off the bus).
SpiNorFlashPart hubFlashPart(const HubFirmwareSettings& settings);

// The image a hub that boots from flash leaves the factory with: the firmware area (up to the
// configuration area, within the part) holds a pattern, so its signature sector is not blank;
// the rest is erased. Byte a of the firmware area is (a * 0x1D + (a >> 8)) & 0xFF.
std::vector<std::uint8_t> factoryFlashImage(const HubGeneration& generation, std::uint32_t partSize);

class HubFirmware {
public:
    // `storedOtp`, `storedFlash`: the OTP and the SPI flash as a previous run left them; nothing
    // for a chip fresh from the factory and an erased flash.
    HubFirmware(const HubGeneration& generation, HubFirmwareSettings settings,
                std::optional<std::vector<std::uint8_t>> storedOtp, OtpMemory::Persist persist,
                std::optional<std::vector<std::uint8_t>> storedFlash = {},
                SpiFlashStore::Persist flashPersist = {});
    ~HubFirmware();

    const HubGeneration& generation() const { return generation_; }
    const HubFirmwareSettings& settings() const { return settings_; }

    // Power-on: memory back to its defaults, then the blocks stored in the configuration area
    // applied. The hub boots from its flash when the settings say so, the flash's signature
    // sector is not blank and no boot from ROM was asked for since the last boot.
    void boot();

    // A vendor request on the controller function; the caller has checked it is one.
    TransferResult vendorRequest(const SetupPacket& setup, std::span<std::uint8_t> data);
    // A vendor request on the hub's own device, as the hub class filter sends it.
    TransferResult ownDeviceRequest(const SetupPacket& setup, std::span<std::uint8_t> data);

    // Whether the controller function is on: it is on the bus from the hub's next arrival.
    bool controllerOn() const { return controllerOn_; }

    // Called when the host has told the hub to restart; the transfer that did it still completes.
    void setResetHandler(std::function<void()> handler) { resetHandler_ = std::move(handler); }

    // The identities the hub presents, as its memory holds them now.
    UsbIdentity hubIdentity() const { return identityAt(generation_.hubIdentity); }
    UsbIdentity superSpeedIdentity() const { return identityAt(generation_.superSpeedIdentity); }
    UsbIdentity controllerIdentity() const { return identityAt(generation_.controllerIdentity); }

    // The 6 bytes of request 0x09.
    std::array<std::uint8_t, 6> information() const;

    HubMemory& memory() { return memory_; }
    // The wValue of the last port-role request since power-on; nothing before the first.
    std::optional<std::uint16_t> portRole() const { return portRole_; }
    const OtpMemory& otp() const { return otp_; }
    // A defective OTP cell (a fault hook): the bits of `mask` at `offset` stay clear whatever is
    // programmed, and the hub still acknowledges the programming (mask 0 mends it).
    void setOtpBitsStuckClear(std::size_t offset, std::uint8_t mask) { otp_.setStuckClear(offset, mask); }
    const SpiNorFlash& flash() const { return flash_; }
    SpiNorFlash& flash() { return flash_; }
    // The I2C master and its bus; the UART, on the chips that have one.
    HubI2c& i2c() { return i2c_; }
    HubUart* uart() { return uart_ ? &*uart_ : nullptr; }
    // UART bridging (requests 0x2A on, 0x2B off, on the chips with a UART) as the host set it
    // since the last boot; nothing before.
    std::optional<bool> uartBridging() const { return uartBridging_; }
    // The dedicated charging port mode (request 0x91, QH65XX and QH17XX) the host set since the
    // last boot; nothing before.
    std::optional<std::uint16_t> dcpMode() const { return dcpMode_; }
    // SPI pass-through (requests 0x60 and 0x62): whether the host has the SPI port.
    bool spiPassThrough() const { return spiPassThrough_; }
    // Whether the hub runs from its SPI flash since its last boot (the feature flag).
    bool bootedFromSpi() const { return bootedFromSpi_; }
    // True while the configuration area is the SPI flash's: after a boot from it, or once the
    // host cleared the OTP status bit, until the next boot.
    bool pseudoOtp() const { return configInFlash_; }
    // The configuration area as it stands: the OTP, or the flash's pseudo-OTP area.
    std::span<const std::uint8_t> configArea() const;
    int blocksApplied() const { return blocksApplied_; }
    // The reload value the I2C master's clock runs from, as the I2C clock fragment set it since
    // the last boot; nothing while the firmware's own clock is in force.
    std::optional<std::uint8_t> i2cClockReload() const { return i2cClockReload_; }

private:
    struct Request;
    static const Request kRequests[];

    TransferResult writeOtp(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult readOtp(const SetupPacket&, std::span<std::uint8_t>);
    // OTP programming as the hub allows it: refused while the last boot found the OTP locked.
    bool programOtp(std::size_t offset, std::span<const std::uint8_t> data);
    TransferResult writeMemory(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult readMemory(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult writeRegister04(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult prepareOtpOrRunProgram(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult setPortRole(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult readInformation(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult selectWindow(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult resetRequest(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult readCodeAbove64k(const SetupPacket&, std::span<std::uint8_t>);
    void readCode(std::uint32_t address, std::span<std::uint8_t> data) const;
    // SPI bridge (HubSpiBridge.cpp).
    TransferResult enterSpiPassThrough(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult clockSpi(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult leaveSpiPassThrough(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult eraseSpiSector(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult writeSpiAai(const SetupPacket&, std::span<std::uint8_t>);
    // I2C, UART and pins (HubIoBridges.cpp).
    TransferResult enterI2c(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult writeI2c(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult readI2c(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult leaveI2c(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult configureUart(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult sendUart(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult receiveUart(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult bridgeUart(const SetupPacket&, std::span<std::uint8_t>);
    TransferResult setDcpMode(const SetupPacket&, std::span<std::uint8_t>);
    // Port-role bits the firmware refuses as things stand (QH23XX: bits 8-10 until enabled).
    bool portRoleRefused(std::uint16_t value) const;
    bool spiQuad() const;
    bool spiFullDuplexLayout() const;
    bool spiHeadedForm() const;
    bool spiChipReachable() const;
    // One chip-select cycle of `total` bytes, `command` first; the bytes clocked in.
    std::vector<std::uint8_t> clockChip(std::span<const std::uint8_t> command, std::size_t total);
    // The hub polls the chip's status until `mask` clears; false when it never does in time.
    bool waitForChip(std::uint8_t mask);
    bool unprotectChip();
    bool waitForChip(std::uint8_t mask, const std::function<std::uint8_t()>& readStatus);
    // RAM programs (HubRamPrograms.cpp).
    struct RamProgram;
    static const std::vector<RamProgram>& ramPrograms();
    const RamProgram* loadedProgram(std::uint16_t runAddress) const;
    TransferResult runRamProgram(std::uint16_t runAddress);
    std::vector<std::uint8_t> controllerCycle(std::span<const std::uint8_t> out, std::uint8_t total);
    bool controllerWaitReady();
    void pulseClockControl();
    bool runProgramA();
    bool runProgramB();
    bool runReadProgram();
    bool runInvalidateProgram();
    bool runI2cClockFragment();
    std::uint8_t bankedCodeByte(std::uint8_t bank, std::uint16_t address) const;
    std::uint8_t flashCodeByte(std::uint32_t address) const;
    bool flashHoldsImage() const;
    const SkuStraps& straps() const;

    std::uint8_t readByte(std::uint32_t address) const;
    void writeByte(std::uint32_t address, std::uint8_t value);
    UsbIdentity identityAt(std::uint32_t address) const;
    void writeIdentity(std::uint32_t address, const UsbIdentity& identity);
    void requestReset();
    TransferResult filterMessage(const SetupPacket&, std::span<std::uint8_t>);

    static constexpr std::uint8_t kXdataWindow = 0, kCodeWindow = 2, kBank3Window = 3;

    const HubGeneration& generation_;
    HubFirmwareSettings settings_;
    HubMemory memory_;
    OtpMemory otp_;
    SpiNorFlash flash_;
    HubI2c i2c_;
    std::optional<HubUart> uart_;
    std::optional<HubPins> pins_;
    bool bootedFromSpi_ = false;
    bool configInFlash_ = false;
    bool forceRomBoot_ = false;  // the next boot is from ROM
    bool spiPassThrough_ = false;
    std::array<std::uint8_t, 256> bank3_{};
    std::uint8_t window_ = kXdataWindow;
    bool resetPending_ = false;
    bool restartRequested_ = false;  // told to restart, not booted since
    std::optional<std::uint16_t> portRole_;
    std::optional<bool> uartBridging_;
    std::optional<std::uint16_t> dcpMode_;
    bool controllerOn_ = true;
    std::optional<bool> chosenController_;   // by the last on or off message
    std::optional<bool> appliedController_;  // what the restart that applies it boots with
    int blocksApplied_ = 0;
    bool otpLocked_ = false;  // the OTP's lock bit as the last boot found it
    std::optional<std::uint8_t> i2cClockReload_;
    std::function<void()> resetHandler_;
};

}  // namespace sim
