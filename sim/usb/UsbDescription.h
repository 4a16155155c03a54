#pragma once
// The USB part of a machine description: host controllers and hubs, read from their sections.
//
//   [host controller N]      N = 1, 2, ... in the order of the file; the controller number of
//     ports = 8              port chains. ports: root hub ports (1 to 15).
//     description = text
//
//   [hub NAME]               NAME: letters, digits, '-' and '_'; names the hub's saved state.
//     at = 1-3-2             port chain: controller number, then a port of each hub on the way
//     ports, vid, pid        required; did (bcdDevice) defaults to 0x0100
//     description = text
//     superspeed_at = 1-7    the USB 3 half of the hub and where it sits; superspeed_pid
//     family = QH21XX        one of the maker's chips: QH9207, QH21XX, QH23XX, QH65XX, QH17XX,
//                            or a device reached only through the filter: QH2201, mailbox
//     sku = QH2166           the part a host's SKU detection is to read (required with family)
//     firmware, revision, spi_boot     hub information: firmware and device revision, feature flag
//     controller = plain     the built-in controller function: plain, composite or none
//     controller_port, controller_pid, controller_interfaces = ports, winusb,
//     controller_driver_delay_ms, controller_interface_guid
//     controller_enabled = no   the controller function is off at power-on
//     power_state = D2       the hub's device power state (D0 to D3)
//     memory.0x3006 = 80     power-on memory contents from that address, hexadecimal bytes
//     otp.0x0000 = 00 01     factory OTP contents from that offset
//     spi_flash = EF 30 14   the SPI flash part beside a hub of a family, by JEDEC ID, or none
//     spi.0x0000 = 02 10     flash contents as delivered
//     spi_fault = stays_busy the part's first erase never ends
//     i2c.0x50 = eeprom 256  an EEPROM on the hub's I2C bus at that 7-bit address
//     uart = loopback        the UART's lines looped (QH9207, QH21XX), or none
//     gpio.12 = weak-up      what the board wires to a pin: none, weak-up, strong-up,
//                            strong-down, low, high
//
//   [usb ethernet NAME]      an Ethernet adapter on a hub's port (UsbEthernetDescription.h)
// Numbers are decimal or 0x-prefixed hexadecimal. The full text is in docs/simulated-machine.md.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "sim/Ini.h"
#include "sim/usb/HubFirmware.h"
#include "sim/usb/MailboxDevice.h"
#include "sim/usb/UsbEthernetDescription.h"

namespace sim {

struct HostControllerSpec {
    int number = 0;
    int ports = 0;
    std::string description;
};

// The kinds of interface a composite controller function offers, by the driver that takes them.
enum class InterfaceKind { WinUsb, Ports, Hid };

struct ControllerFunctionSpec {
    enum class Kind { None, Plain, Composite };
    Kind kind = Kind::None;
    int port = 0;
    UsbIdentity identity;
    std::vector<InterfaceKind> interfaces;  // composite only
    Nanos driverDelay = 0;                  // from arrival until its driver is installed
    std::string interfaceGuid;              // the device interface class its WinUSB interface has
};

struct HubSpec {
    std::string name;
    int line = 0;  // of its section
    std::vector<int> at;  // controller number, then ports
    int ports = 0;
    UsbIdentity identity;
    std::string description;
    std::vector<int> superSpeedAt;  // empty: no USB 3 half
    UsbIdentity superSpeedIdentity;
    const HubGeneration* generation = nullptr;  // null: a hub without the maker's firmware
    std::string sku;
    HubFirmwareSettings firmware;
    ControllerFunctionSpec controller;
    std::optional<MailboxSettings> mailbox;  // a mailbox device (no generation, no controller)
    int powerState = 0;                      // D0 to D3
};

struct UsbSpec {
    std::vector<HostControllerSpec> controllers;
    std::vector<HubSpec> hubs;
    std::vector<UsbEthernetSpec> ethernet;
};

// The USB sections of `description`; false with `error` set on the first fault.
bool parseUsbSpec(const IniDocument& description, UsbSpec& spec, IniError& error);

// {1, 3, 2} for "1-3-2"; nothing unless every port is 1 to 255.
std::optional<std::vector<int>> parsePortChain(std::string_view text);
// "1-3-2" for {1, 3, 2}.
std::string chainText(const std::vector<int>& chain);

}  // namespace sim
