#pragma once
// The control channel's register, PHY, PCI configuration, link and driver information commands,
// and what is built
// on them: bytes of the bridge microcontroller's data memory (XDATA) read through the PHY's
// page-4 window, the microcontroller information, and the link a PCIe adapter's PHY reports.
// One request per register or value; each function returns the family's code (0 on success).
// The PCIe family's XDATA, microcontroller and link functions also say on the console, after
// "ERROR: ", which step failed.

#include <array>
#include <cstdint>
#include <vector>

#include "lan/LanControlClient.h"

LanLastError lan_register_read(const LanFamilyRow& family, int index, std::uint32_t address,
                               std::uint32_t& value);
LanLastError lan_register_write(const LanFamilyRow& family, int index, std::uint32_t address,
                                std::uint32_t value);
// The value has 2 or 4 bytes as the specifier says; a 2-byte value arrives with the upper half
// zero. On failure `value` is left as it was.
LanLastError lan_phy_register_read(const LanFamilyRow& family, int index, LanPhyRegSpec phyRegister,
                                   std::uint32_t& value);
// Sends 2 or 4 bytes of `value` as the specifier says.
LanLastError lan_phy_register_write(const LanFamilyRow& family, int index,
                                    LanPhyRegSpec phyRegister, std::uint32_t value);
// `length` bytes of PCI configuration space in one request; more than LAN_MAX_BLOCK is refused
// unsent (system failure).
LanLastError lan_pci_config_read(const LanFamilyRow& family, int index, std::uint16_t offset,
                                 std::uint16_t length, std::uint8_t* bytes);
// One 32-bit value at `offset`.
LanLastError lan_pci_config_write(const LanFamilyRow& family, int index, std::uint16_t offset,
                                  std::uint32_t value);
// `answer` (may be null) gets the driver's answer byte.
LanLastError lan_link_mode_set(const LanFamilyRow& family, int index, LanLinkMode mode,
                               std::uint8_t* answer = nullptr);
// 0 down, 1 up.
LanLastError lan_link_state_set(const LanFamilyRow& family, int index, std::uint32_t state);

// The driver's answers about itself and its adapters. The version and the presence masks are
// asked with slot 0.
LanLastError lan_driver_version(const LanFamilyRow& family, LanDriverVersion& version);
// Bit n of mask k: slot 32k + n holds an adapter.
LanLastError lan_adapter_masks(const LanFamilyRow& family,
                               std::array<std::uint32_t, LAN_SLOT_MASKS>& masks);
// The bus driver's address of the adapter: the port of a USB adapter, device and function of a
// PCI one.
LanLastError lan_adapter_port(const LanFamilyRow& family, int index, std::uint32_t& port);
// The Ethernet counters: 49 from the PCIe driver, 47 from the USB driver (LanEthernetStats).
LanLastError lan_statistics(const LanFamilyRow& family, int index,
                            std::vector<std::uint32_t>& counters);
// The USB 3 link counters of a bridge (USB driver only).
LanLastError lan_usb3_link_stats(const LanFamilyRow& family, int index, LanUsb3LinkStats& stats);

// The microcontroller's data memory through the PHY's page-4 window.
inline constexpr LanPhyRegSpec LAN_MCU_CONTROL = 0x00040010;  // bit 7: access enable
inline constexpr LanPhyRegSpec LAN_MCU_ADDRESS = 0x00040011;
inline constexpr LanPhyRegSpec LAN_MCU_DATA = 0x00040013;
inline constexpr std::uint16_t LAN_MCU_ACCESS_ENABLE = 0x80;

// One XDATA byte (the low byte of `value`; `value` is 0 when a step fails). 0, or the family's
// system failure code.
LanLastError lan_xdata_read(const LanFamilyRow& family, int index, std::uint16_t address,
                            std::uint16_t& value);
// XDATA 0x80B as the high byte and 0x80C as the low byte.
LanLastError lan_mcu_device_version(const LanFamilyRow& family, int index, std::uint16_t& version);

struct LanMcuInfo {
    std::uint16_t deviceVersion = 0;
    std::uint8_t fpgaMajor = 0;
    std::uint8_t fpgaMinor = 0;
    std::uint8_t fpgaBuild = 0;
    std::uint8_t platformFlags = 0;  // bit 1 ASIC (else FPGA), bit 0 simulation (else normal)
    std::uint8_t simulation = 0;     // read by the PCIe family only
    std::uint8_t firmwareMajor = 0;
    std::uint8_t firmwareMinor = 0;
};

// Halts the microcontroller (access enable), reads its information and lets it run again. The
// first failing step ends it with the fields read so far filled and access enable left set.
// 0, or the family's system failure code.
LanLastError lan_mcu_info(const LanFamilyRow& family, int index, LanMcuInfo& info);

// LanPhyLinkState: -1 link down or a failure, 0 link up with auto-negotiation still running,
// 1 to 4 10 half, 10 full, 100 half, 100 full, 5 and 6 1000 full as master and as slave.
using LanPhyLinkState = int;
// The link of a PCIe adapter as its PHY registers (page 0) tell it.
LanPhyLinkState LanPhyGetLinkState(int index);
